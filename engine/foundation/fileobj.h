// File objects: the one layer through which the engine reaches every file and device.
//
// A file object names a path and an access kind and keeps its own 64-bit position:
//
//   kind 1  plain descriptor; every read and write is positioned (pread/pwrite), so the
//           descriptor's own offset never moves and several objects may share a device
//   kind 2  stdio stream with a 128 KiB buffer (text files, line reads)
//   kind 3  block-buffered descriptor: a window of 256 blocks with a dirty flag per block;
//           only contiguous runs of dirty blocks are written back
//   kind 4  gzip stream (zlib), 64-bit positions
//
// A path can be redirected to a registered virtual-file handler (disk images, RAID sets),
// and an object can be stacked on another one; an operation the handler table lacks falls
// through to the object below (stacked objects) or to the object's own kind.
//
// Operations return 0 or a byte count on success and a negative status on failure:
//   -1 read failure, -3 write failure, -10 no memory, -12 null object or bad argument
//   (negative position), -15 not available for this kind, -18 gzip seek failure,
//   -19 reopen of an open object.
// Failures also add an engine error number to the error accumulator (belog.h) and keep the
// errno of the failure as the object's last error.
//
// A file object belongs to one thread at a time; the handler registry has its own mutex.
#pragma once

#include <sys/types.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct FileObj;

enum : int {
  FILE_KIND_CLOSED = 0,
  FILE_KIND_FD = 1,
  FILE_KIND_STREAM = 2,
  FILE_KIND_BLOCK = 3,
  FILE_KIND_GZIP = 4,
  FILE_KIND_OPEN_FLAG = 0x10,  // kept with the object as its open flag bit
};

// Operation table of a virtual-file handler. Every slot is optional; `data` is the data
// registered with the table. A handler reads the object's position from f->position and
// moves it itself.
struct VFileOps {
  int (*open)(FileObj *f, void *data, const char *mode);
  int (*reopen)(FileObj *f, void *data, const char *mode, int kind);
  int64_t (*read)(FileObj *f, void *data, void *buf, int64_t length);
  int64_t (*write)(FileObj *f, void *data, const void *buf, int64_t length);
  int64_t (*write_through)(FileObj *f, void *data, const void *buf, int64_t length);
  int (*seek)(FileObj *f, void *data, int64_t position);
  int64_t (*tell)(FileObj *f, void *data);
  int64_t (*size)(FileObj *f, void *data);
  int (*is_open)(FileObj *f, void *data);
  int (*last_error)(FileObj *f, void *data);
  int (*close)(FileObj *f, void *data);
  int (*free)(FileObj *f, void *data);
  int (*read_line)(FileObj *f, void *data, char *buf, size_t size);
  int (*set_block_size)(FileObj *f, void *data, int blockSize);
  int (*set_buffer_size)(FileObj *f, void *data, size_t bytes);
  // Called by vfile_stack on the new object (f->below is set); non-zero refuses the stack.
  int (*stack)(FileObj *f, void *data);
  // Called when a stacked object is freed, before the object below is freed.
  int (*unstack)(FileObj *f, void *data);
};

// Hooks run before the operation; a non-zero result is returned instead of doing it.
// `arg` is the length for read and write, the position for seek, 0 otherwise; `buf` is the
// caller's buffer for read and write.
using FileHookFn = int64_t (*)(FileObj *f, void *userData, void *buf, int64_t arg);
struct FileHooks {
  // Runs before each read of the descriptor itself (kinds 1 and 3) with its offset and length;
  // a negative result (errno set) fails that read as a failing device would. Tests.
  int64_t (*device_read)(FileObj *f, void *userData, int64_t offset, int64_t length) = nullptr;
  FileHookFn before_read = nullptr;
  FileHookFn before_write = nullptr;
  FileHookFn before_seek = nullptr;
  FileHookFn before_close = nullptr;
  FileHookFn before_free = nullptr;
};

// Counters of the system reads and writes an object made (kinds 1, 3 and 4 count their
// descriptor calls); they let tests and benchmarks see what the block cache does.
struct FileIoStats {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
};

// A place that counts failed writes of the objects that point to it. An owner (a scan)
// gives its own objects one and samples it.
struct FileWriteErrors {
  std::atomic<uint64_t> count{0};
};

struct FileObj {
  int kind = FILE_KIND_CLOSED;    // FILE_KIND_*, 0 when closed
  int savedKind = 0;              // kind to reopen with
  bool openFlag = false;          // the 0x10 bit of the kind argument
  int fd = -1;
  FILE *stream = nullptr;         // kind 2
  gzFile gz = nullptr;            // kind 4
  std::string path;
  std::string mode;               // as given, at most 7 characters
  int openFlags = 0;              // from mode_bits
  int64_t position = 0;
  bool eof = false;
  int lastError = 0;
  // Failed system reads are not written to the log: the owner counts and reports them itself
  // (a clone of a failing card meets thousands).
  bool quietReadErrors = false;

  // kind 3
  int blockSize = 0;
  size_t bufferBytes = 0;         // window capacity, a whole number of blocks
  std::vector<unsigned char> window;
  int64_t winStart = 0;           // byte offsets; winEnd - winStart is a multiple of blockSize
  int64_t winEnd = 0;
  std::vector<bool> dirty;        // one flag per block of the window
  bool anyDirty = false;
  int64_t logicalEnd = -1;        // size of a regular file or device including unwritten
                                  // blocks; -1 when unknown

  // kind 2: direction of the last stream operation, so that a switch re-seeks the stream
  int lastStreamOp = 0;

  // virtual-file binding
  const VFileOps *ops = nullptr;
  void *opsData = nullptr;
  FileObj *below = nullptr;       // stacked objects: the object underneath (owned)

  FileHooks hooks;
  void *hookData = nullptr;

  const void *freeLockOwner = nullptr;
  FileWriteErrors *writeErrors = nullptr;
  FileIoStats stats;
};

// Open flags of a mode string (see file_open). *binary tells whether the mode asked for
// binary access, a distinction this platform does not make. A null mode ("%s: NULL mode
// given") and an unknown first character ("%s: Unknown mode character") yield read-only.
int mode_bits(const char *mode, bool *binary = nullptr);

// The long form of open. mode: "r" read; "R" read, creating a missing file first; "w" write,
// create and truncate; "W" write in place (an existing file or device, never truncated);
// "a" append. "+" second (or "b+" second and third) gives read and write access.
// kind: FILE_KIND_FD..FILE_KIND_GZIP, optionally with FILE_KIND_OPEN_FLAG. existing: an
// object to open again (it keeps its identity), or null to allocate one. blockSize: kind 3
// block size, 0 for the default. ops/opsData: a handler table to register for the path, or
// null to use a registered one. fd: a descriptor to use (kinds 1 and 3; the object takes it
// over), or -1. Returns the object, or null on failure (an allocated object is freed).
FileObj *file_open_full(const char *mode, const char *path, FileObj *existing, int kind,
                        int blockSize, const VFileOps *ops, void *opsData, int fd);
FileObj *file_open(const char *path, const char *mode, int kind);

// Another way to a descriptor when the system refuses a read-only open (EACCES, EPERM): the
// platform installs one that asks the desktop's disk service for a card's device. It gets the
// path and the open flags and returns a descriptor, or -1 with errno set. Null removes it.
using FileAccessFallback = int (*)(const char *path, int flags);
void file_set_access_fallback(FileAccessFallback fallback);
// open(2) with O_CLOEXEC, retried on EINTR, and the access fallback for read-only opens.
// The descriptor, or -1 with errno.
int file_open_descriptor(const char *path, int flags);
// Opens a closed object again: with a mode as a full open with the saved kind and block
// size; without one with the saved flags, never truncating. -19 when already open.
int file_reopen(FileObj *f, const char *mode, int kind);

// Bytes read, 0 at the end, or -1. A short read sets f->eof.
int64_t file_read(FileObj *f, void *buf, int64_t length);
// Kind 2 (or a handler): reads one line of at most size - 1 bytes into buf, removes a
// trailing newline and returns the line's length; -1 at the end or on failure.
int file_read_line(FileObj *f, char *buf, size_t size);
// Bytes written, or -3.
int64_t file_write(FileObj *f, const void *buf, int64_t length);
// Copies length bytes of f from offset to the descriptor out, at out's position, inside the
// kernel (copy_file_range, else sendfile), for a plain regular file read through its own
// descriptor (kinds 1 and 3 with no handler, stack, hooks or unwritten blocks). Bytes copied:
// fewer at the file's end, at a read or write error, or where an unreadable area is
// registered (the caller reads from there its usual way); -1 when the object or out does
// not allow the copy (nothing was copied).
int64_t file_copy_to_descriptor(FileObj *f, int64_t offset, int out, int64_t length);
// A write that reaches the system at once: kind 1 positioned write, kind 2 flushed before
// and after, kind 3 written back after the copy.
int64_t file_write_through(FileObj *f, const void *buf, int64_t length);
// Writes count zero bytes at the position in pieces of 32 KiB. 0 or -3.
int file_write_zeros(FileObj *f, uint64_t count);

int file_seek(FileObj *f, int64_t position);
int file_seek_relative(FileObj *f, int64_t delta);
int64_t file_tell(FileObj *f);
// The size of the open file (a block device: its byte length), else of the path; -1 on
// failure or for an empty path.
int64_t file_size(FileObj *f);
int file_set_size(FileObj *f, int64_t size);
int file_flush(FileObj *f);
int file_set_block_size(FileObj *f, int blockSize);
int file_set_buffer_size(FileObj *f, size_t bytes);

// Writes back and closes; the object stays and can be reopened.
int file_close(FileObj *f);
// Closes and destroys *ref and clears the reference. A free-locked object is not freed.
int file_free(FileObj **ref);
int file_free_and_unlink(FileObj **ref);
bool file_is_open(FileObj *f);
int file_last_error(FileObj *f);
// The descriptor; -15 for a closed object or a kind without one, -12 for null.
int file_descriptor(FileObj *f);

// Only `owner` may free a locked object, through file_free_owner.
int file_free_lock(FileObj *f, const void *owner);
int file_free_owner(FileObj **ref, const void *owner);

void file_set_hooks(FileObj *f, const FileHooks &hooks, void *userData);
void file_set_write_errors(FileObj *f, FileWriteErrors *sink);

// Virtual files, matched by exact path. Registering a path again replaces its table and data.
int vfile_register(const char *path, const VFileOps *ops, void *data);
bool vfile_lookup(const char *path, const VFileOps **ops, void **data);
int vfile_unregister(const char *path);
// A new object over `below`, which it owns from then on; null on failure (below untouched).
FileObj *vfile_stack(FileObj *below, const VFileOps *ops, void *data);


// ---- Unreadable and slow areas of a file, by path.
//
// A system read of a file object (kinds 1 and 3) that touches a failing area fails as a
// device does on a bad sector: -1 with EIO, nothing read. A read touching a slow area takes
// delayMs longer first. Two users: an image file saved from a failing card registers the
// areas its map calls unreadable, so that what lies there reads as unreadable and not as the
// zeros the image holds; and tests make a file behave like a failing card.
struct FileFaultArea {
  int64_t start = 0;
  int64_t length = 0;
  bool fails = true;   // false: readable, only slow
  int delayMs = 0;
};
// Replaces the areas of the path (exact path, as the object was opened); an empty list
// removes them.
void file_set_faults(const std::string &path, std::vector<FileFaultArea> areas);
void file_clear_all_faults();
