// File objects: open and positioned I/O per kind. The kind-3 block cache is in
// fileobj_blockcache.cpp, the virtual-file registry in fileobj_vfile.cpp.
//
// The block cache (kind 3) keeps one window of whole blocks. Two rules keep it from ever
// inventing data: a window that grows for a write reads from the device only the blocks it
// newly covers (blocks already in the window may hold unwritten data), and for regular
// files and devices the object tracks the logical end, so reads never return the zero
// padding of the last block and write-back never writes past the last byte of the file.
#include "foundation/fileobj.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/belog.h"
#include "foundation/fileobj_internal.h"
#include "foundation/status.h"

namespace {

// Bytes of stdio buffer each stream gets in open_stream through setvbuf: 0x20000, that is 128 KiB.
constexpr size_t kStreamBuffer = 0x20000;
// Smallest block size for the block cache; open_descriptor also uses it when no size is given for
// a regular file, and raises smaller device sectors to it.
constexpr int kMinBlock = 512;
// Largest block size, 1 MiB; sizes outside 512..1 MiB are refused with kVKStatusNoScan, and
// file_write keeps this much headroom below INT64_MAX.
constexpr int kMaxBlock = 1 << 20;
// Largest window, 1 GiB, that file_set_buffer_size accepts for the block cache.
constexpr size_t kMaxWindow = size_t{1} << 30;
// file_write_zeros writes from a static zero buffer of this size, one file_write per piece: 100000
// zeros go as 32768, 32768, 32768 and then 1696.
constexpr size_t kZeroPiece = 32 * 1024;
// Only this many characters of the caller's mode string are kept in f->mode.
constexpr size_t kModeChars = 7;
// gzread and gzwrite take an unsigned length and return an int, so gzip I/O is cut into pieces of
// at most 1 GiB, which fits both.
constexpr int64_t kGzChunk = 1 << 30;

// Values of f->lastStreamOp. stdio needs a seek between reading and writing on one stream, so
// file_read, file_read_line and file_write record the last direction and fseeko to f->position
// when it changes; file_seek sets it back to none.
enum { kStreamNone = 0, kStreamRead = 1, kStreamWrite = 2 };


// Byte size of a block device via BLKGETSIZE64; on false *size is untouched and errno is the
// ioctl's.
bool block_device_size(int fd, int64_t *size) {
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
  *size = static_cast<int64_t>(bytes);
  return true;
}

// ---- open ----

// Builds the stdio mode for a normalised mode: R and W become r and w.
std::string stream_mode(const char *mode, int flags) {
  // Starts from 'r'; a leading 'w' or 'W' gives 'w', a leading 'a' gives 'a'. Examples: "r+" with
  // O_RDWR gives "r+b", "wb" gives "wb", "W" gives "wb".
  char base = 'r';
  if (mode && (mode[0] == 'w' || mode[0] == 'W')) base = 'w';
  if (mode && mode[0] == 'a') base = 'a';
  std::string s(1, base);
  // The '+' comes from the flags mode_bits made, not from the mode text, so every mode it turned
  // into O_RDWR opens a read-write stream.
  if ((flags & O_ACCMODE) == O_RDWR) s += '+';
  s += 'b';
  return s;
}

// Process-wide fallback for opens refused with a permission error; atomic so
// file_set_access_fallback may swap it while other threads open files.
std::atomic<FileAccessFallback> g_accessFallback{nullptr};

int open_with_fallback(const char *path, int flags) {
  int fd;
  do {
    // Retried on EINTR; O_CLOEXEC keeps the descriptor out of child processes, and 0666 (less the
    // umask) applies only when O_CREAT creates the file.
    fd = ::open(path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  FileAccessFallback fallback = g_accessFallback.load();
  // The fallback is tried only for plain read-only opens: writing, creating or truncating never
  // goes through it. When it fails too, the first errno is put back so callers see the permission
  // error.
  if (fd < 0 && (errno == EACCES || errno == EPERM) && fallback && (flags & O_ACCMODE) == O_RDONLY &&
      !(flags & (O_CREAT | O_TRUNC))) {
    int e = errno;
    fd = fallback(path, flags);
    if (fd < 0) errno = e;
  }
  return fd;
}

// open_with_fallback plus a trace line and an error record on failure; errno is saved around both,
// since they may change it, and given back to the caller.
int xopen(const char *path, int flags) {
  int fd = open_with_fallback(path, flags);
  if (fd < 0) {
    int e = errno;
    trace_report("%s: Can't open %s mode %d: %s (%d)", "xopen", path, flags, std::strerror(e), e);
    add_error(kErrOpenFile);
    errno = e;
  }
  return fd;
}

// Releases whatever handle the object holds for its kind and sets *result to kVKStatusWriteFailed
// on any failure, never resetting it, so callers can gather results. Afterwards the object is
// closed whatever failed.
void close_own(FileObj *f, int *result) {
  switch (f->kind) {
    case FILE_KIND_FD:
    case FILE_KIND_BLOCK:
      // The block cache writes its dirty window back before the descriptor goes; a failed
      // write-back is reported but the close goes on.
      if (f->kind == FILE_KIND_BLOCK && fo_window_write_back(f) < 0) *result = kVKStatusWriteFailed;
      if (f->fd >= 0 && ::close(f->fd) != 0 && errno != EINTR) {
        f->lastError = errno;
        *result = kVKStatusWriteFailed;
      }
      break;
    case FILE_KIND_STREAM:
      // fclose flushes buffered data, so a full disk can first show here; it is counted as a write
      // error.
      if (f->stream && std::fclose(f->stream) != 0) {
        f->lastError = errno;
        trace_report("fclose: %s", std::strerror(errno));
        fo_note_write_error(f);
        *result = kVKStatusWriteFailed;
      }
      break;
    case FILE_KIND_GZIP:
      if (f->gz) {
        int r = gzclose(f->gz);
        if (r != Z_OK) {
          f->lastError = errno;
          trace_report("gzclose failed");
          // O_RDONLY is 0, so a failed gzclose counts as a write error only for gzip files opened
          // for writing.
          if (f->openFlags & O_ACCMODE) fo_note_write_error(f);
          *result = kVKStatusWriteFailed;
        }
      }
      break;
    default:
      break;
  }
  // From here every handle field is reset and the window's memory is given back (shrink_to_fit),
  // so a later reopen starts empty.
  f->kind = FILE_KIND_CLOSED;
  f->fd = -1;
  f->stream = nullptr;
  f->gz = nullptr;
  f->lastStreamOp = kStreamNone;
  f->window.clear();
  f->window.shrink_to_fit();
  f->dirty.clear();
  f->anyDirty = false;
  fo_window_empty(f, 0);
}

// Opens, or adopts givenFd, for the FD and block kinds. The descriptor is stored before later
// steps can fail, so a caller that gets a nonzero status must close f->fd. For the block kind it
// also sets up the window and logical end.
int open_descriptor(FileObj *f, int kind, int flags, int givenFd, int blockSize) {
  int openFlags = flags;
  if (kind == FILE_KIND_BLOCK) {
    // Write-back reads partial blocks first, and positions writes itself.
    if ((openFlags & O_ACCMODE) == O_WRONLY) openFlags = (openFlags & ~O_ACCMODE) | O_RDWR;
    // Linux pwrite appends on an O_APPEND descriptor whatever offset it is given, so write-back at
    // window offsets needs the flag gone.
    openFlags &= ~O_APPEND;
  }
  // An adopted descriptor is used as given; flags then only steer append positioning and the block
  // setup.
  int fd = givenFd >= 0 ? givenFd : xopen(f->path.c_str(), openFlags);
  if (fd < 0) {
    f->lastError = errno;
    return kVKStatusFailed;
  }
  f->fd = fd;
  struct stat st {};
  bool haveStat = ::fstat(fd, &st) == 0;
  // Size stays -1 for pipes, character devices or a failed fstat; block devices are asked through
  // the ioctl.
  int64_t size = -1;
  if (haveStat && S_ISREG(st.st_mode)) size = st.st_size;
  if (haveStat && S_ISBLK(st.st_mode) && !block_device_size(fd, &size)) size = -1;
  // Append mode starts the position at the current end, so file_tell reports where writes go.
  if ((flags & O_APPEND) && size >= 0) f->position = size;
  if (kind != FILE_KIND_BLOCK) return 0;

  // An explicit block size wins. Otherwise regular files get 512 and block devices their logical
  // sector size raised to at least 512: a 4096-byte sector gives 4096, a reported 256 gives 512.
  int bs = blockSize;
  if (bs <= 0) {
    bs = kMinBlock;
    int sector = 0;
    if (haveStat && S_ISBLK(st.st_mode)) {
      // A successful ioctl always gives at least 512, so only a failed ioctl reaches the zero
      // branch, which logs it and falls back to 512.
      bs = ::ioctl(fd, BLKSSZGET, &sector) == 0 ? std::max(sector, kMinBlock) : 0;
      if (bs == 0) {
        trace_report("block size was zero for %s", f->path.c_str());
        add_error(kErrBlockSize);
        bs = kMinBlock;
      }
    }
  }
  // Only explicit sizes can fail this check, since the derived ones are 512 or more and a sector
  // size above 1 MiB is refused too.
  if (bs < kMinBlock || bs > kMaxBlock) return kVKStatusNoScan;
  // The window holds kFoWindowBlocks whole blocks of the chosen size.
  if (fo_window_alloc(f, bs, static_cast<size_t>(bs) * kFoWindowBlocks) < 0) return kVKStatusNoMemory;
  // The logical end stays -1 when the size is unknown; for block devices and regular files it
  // bounds reads and write-back.
  f->logicalEnd = size;
  return 0;
}

FILE *open_stream_path(FileObj *f, const std::string &smode) {
  // The "e" flag is a glibc extension that opens the stream with O_CLOEXEC.
  std::string m = smode + "e";
  FILE *s = std::fopen(f->path.c_str(), m.c_str());
  if (!s) {
    int e = errno;
    trace_report("Can't open %s mode %s: %s", f->path.c_str(), smode.c_str(), std::strerror(e));
    errno = e;
  }
  return s;
}

// Opens the stdio kinds. Mode 'W' (write an existing file without creating or truncating) has no
// stdio form, so the file is opened with mode_bits' flags and wrapped by fdopen, which does not
// truncate.
int open_stream(FileObj *f, const char *mode, int flags) {
  std::string smode = stream_mode(mode, flags);
  FILE *s = nullptr;
  if (mode && mode[0] == 'W') {
    int fd = xopen(f->path.c_str(), flags);
    if (fd < 0) {
      f->lastError = errno;
      return kVKStatusFailed;
    }
    s = ::fdopen(fd, smode.c_str());
    if (!s) {
      f->lastError = errno;
      ::close(fd);
      return kVKStatusFailed;
    }
  } else {
    s = open_stream_path(f, smode);
    // Only exact "w" and "wb" retry: a file refused with EACCES is unlinked and created again, so
    // a read-only file in a writable folder gets replaced.
    if (!s && errno == EACCES && mode && (!std::strcmp(mode, "w") || !std::strcmp(mode, "wb"))) {
      ::unlink(f->path.c_str());
      s = open_stream_path(f, smode);
    }
    if (!s) {
      f->lastError = errno;
      return kVKStatusFailed;
    }
  }
  // setvbuf must come before any I/O on the stream, which is why it runs right after the open.
  std::setvbuf(s, nullptr, _IOFBF, kStreamBuffer);
  f->stream = s;
  // The descriptor under the stream is kept for fstat, ftruncate and file_descriptor.
  f->fd = ::fileno(s);
  if (flags & O_APPEND) {
    // fopen's "a" writes at the end anyway; seeking there makes f->position and file_tell agree
    // with it.
    if (::fseeko(s, 0, SEEK_END) == 0) f->position = ::ftello(s);
  }
  return 0;
}

// On success gzdopen owns the descriptor and gzclose will close it; on failure it is closed here.
// zlib may fail without setting errno, hence EINVAL.
int open_gzip(FileObj *f, const char *mode, int flags, int givenFd) {
  int fd = givenFd >= 0 ? givenFd : xopen(f->path.c_str(), flags);
  if (fd < 0) {
    f->lastError = errno;
    return kVKStatusFailed;
  }
  std::string gmode = stream_mode(mode, flags);
  gzFile gz = gzdopen(fd, gmode.c_str());
  if (!gz) {
    f->lastError = errno ? errno : EINVAL;
    ::close(fd);
    return kVKStatusFailed;
  }
  f->fd = fd;
  f->gz = gz;
  return 0;
}

// Creates a missing file for mode "R" so that the read-only open that follows succeeds.
int create_missing(const char *path) {
  // Creates an empty file without O_TRUNC; it runs only after stat reported ENOENT.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return kVKStatusFailed;
  ::close(fd);
  return 0;
}

// Only objects this open allocated are deleted; a caller's existing object is left closed for the
// caller to reuse or free.
FileObj *fail_open(FileObj *f, bool allocated) {
  if (allocated) delete f;
  return nullptr;
}

}  // namespace

void fo_note_write_error(FileObj *f) {
  // Relaxed order is enough: the sink only counts failures, and it may be shared by many objects.
  if (f->writeErrors) f->writeErrors->count.fetch_add(1, std::memory_order_relaxed);
}

// Positioned read of up to len bytes; loops over short reads until the end. -1 with errno.
int64_t fo_sys_pread(FileObj *f, void *buf, int64_t len, int64_t off) {
  // A refused fault check or device_read hook fails the read before any byte is read.
  if (!fo_fault_check(f, len, off)) return kVKStatusFailed;
  if (f->hooks.device_read != nullptr && f->hooks.device_read(f, f->hookData, off, len) < 0) return kVKStatusFailed;
  int64_t got = 0;
  // Loops until len bytes or end of file. With 10 bytes left and len 4096, the first pread gives
  // 10 and the second 0, so 10 is returned; both calls count in stats.reads.
  while (got < len) {
    ssize_t n = ::pread(f->fd, static_cast<char *>(buf) + got, static_cast<size_t>(len - got),
                        off + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kVKStatusFailed;
    }
    f->stats.reads++;
    if (n == 0) break;
    got += n;
    f->stats.bytesRead += static_cast<uint64_t>(n);
  }
  return got;
}

// Positioned write of all len bytes. -1 with errno (ENOSPC when the device takes nothing).
int64_t fo_sys_pwrite(FileObj *f, const void *buf, int64_t len, int64_t off) {
  int64_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(f->fd, static_cast<const char *>(buf) + done,
                         static_cast<size_t>(len - done), off + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kVKStatusFailed;
    }
    f->stats.writes++;
    // A zero-byte pwrite would loop for ever, so it is reported as ENOSPC.
    if (n == 0) {
      errno = ENOSPC;
      return kVKStatusFailed;
    }
    done += n;
    f->stats.bytesWritten += static_cast<uint64_t>(n);
  }
  return done;
}

// The first character picks the access: 'r'/'R' read, 'w' create and truncate, 'W' write an
// existing file, 'a' create and append. A '+' second, or third after 'b', makes it O_RDWR: "rb+"
// and "r+b" both read and write. Null or unknown modes give O_RDONLY.
int mode_bits(const char *mode, bool *binary) {
  if (binary) *binary = true;
  if (!mode) {
    trace_report("%s: NULL mode given", "mode_bits");
    return O_RDONLY;
  }
  int flags;
  switch (mode[0]) {
    case 'r':
    case 'R':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'W':
      flags = O_WRONLY;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      trace_report("%s: Unknown mode character", "mode_bits");
      return O_RDONLY;
  }
  if (mode[1] == '+' || (mode[1] == 'b' && mode[2] == '+')) {
    flags = (flags & ~O_ACCMODE) | O_RDWR;
  }
  // binary reports whether a 'b' appears anywhere after the first character.
  if (binary) *binary = std::strchr(mode + 1, 'b') != nullptr;
  return flags;
}

// Opens path into a new or reused object. Low three bits of kind pick the kind,
// FILE_KIND_OPEN_FLAG is kept aside. Order: stat, flags, object, field reset, virtual-file ops,
// creation for 'R', then the virtual open or the kind's own open. Returns the object or null.
FileObj *file_open_full(const char *mode, const char *path, FileObj *existing, int kind,
                        int blockSize, const VFileOps *ops, void *opsData, int fd) {
  if (!path) return nullptr;
  // The range check keeps k between FILE_KIND_FD and FILE_KIND_GZIP in enum order.
  int k = kind & 7;
  if (k < FILE_KIND_FD || k > FILE_KIND_GZIP) return nullptr;
  struct stat st {};
  // The stat errno becomes the initial lastError, so an open that creates the file may still
  // report ENOENT from file_last_error.
  int statErr = ::stat(path, &st) == 0 ? 0 : errno;

  int flags = mode_bits(mode);
  bool allocated = false;
  FileObj *f = existing;
  if (!f) {
    f = new (std::nothrow) FileObj;
    if (!f) {
      add_error(kErrObjectAlloc);
      return nullptr;
    }
    allocated = true;
  } else if (file_is_open(f)) {
    // A reused object is closed through file_close, so its hooks and virtual close run first.
    file_close(f);
  }
  f->kind = FILE_KIND_CLOSED;
  f->savedKind = k;
  f->openFlag = (kind & FILE_KIND_OPEN_FLAG) != 0;
  f->path = path;
  f->mode = mode ? std::string(mode).substr(0, kModeChars) : std::string();
  f->openFlags = flags;
  f->position = 0;
  f->eof = false;
  f->lastError = statErr;
  f->logicalEnd = -1;

  // Given ops are registered under the path, so later opens of that path find them through
  // vfile_lookup; otherwise the lookup decides whether the path is virtual.
  if (ops) {
    vfile_register(path, ops, opsData);
    f->ops = ops;
    f->opsData = opsData;
  } else {
    const VFileOps *found = nullptr;
    void *foundData = nullptr;
    vfile_lookup(path, &found, &foundData);
    f->ops = found;
    f->opsData = foundData;
  }

  // 'R' reads, creating the file first when it is missing; not for adopted descriptors or virtual
  // opens.
  if (mode && mode[0] == 'R' && statErr == ENOENT && fd < 0 && !(f->ops && f->ops->open)) {
    if (create_missing(path) != 0) {
      f->lastError = errno;
      trace_report("%s: Can't open %s mode %d: %s (%d)", "xopen", path, flags,
                   std::strerror(errno), errno);
      add_error(kErrOpenFile);
      return fail_open(f, allocated);
    }
  }

  // The kind is set before a virtual open so the open sees it; a failed virtual open puts it back
  // to closed.
  f->kind = k;
  if (f->ops && f->ops->open) {
    if (f->ops->open(f, f->opsData, mode) != 0) {
      f->kind = FILE_KIND_CLOSED;
      return fail_open(f, allocated);
    }
    return f;
  }

  int r = 0;
  switch (k) {
    case FILE_KIND_FD:
    case FILE_KIND_BLOCK:
      r = open_descriptor(f, k, flags, fd, blockSize);
      break;
    case FILE_KIND_STREAM:
      r = open_stream(f, mode, flags);
      break;
    case FILE_KIND_GZIP:
      r = open_gzip(f, mode, flags, fd);
      break;
  }
  if (r != 0) {
    int dummy = 0;
    // A partial open, such as a block file whose window allocation failed after the descriptor
    // opened, still holds a handle; close_own releases it and its result is dropped.
    if (f->fd >= 0 || f->stream || f->gz) {
      close_own(f, &dummy);
    } else {
      f->kind = FILE_KIND_CLOSED;
    }
    return fail_open(f, allocated);
  }
  return f;
}

// The fallback is read on each open, so a change applies only to opens that start afterwards.
void file_set_access_fallback(FileAccessFallback fallback) { g_accessFallback.store(fallback); }

int file_open_descriptor(const char *path, int flags) { return open_with_fallback(path, flags); }

FileObj *file_open(const char *path, const char *mode, int kind) {
  return file_open_full(mode, path, nullptr, kind, 0, nullptr, nullptr, -1);
}

// Reopens a closed object. With a mode it is a full open on the same path and block size; without
// one the saved flags are reused for the FD, block and stream kinds, and gzip gets
// kVKStatusNoFileSystem. Open objects give kVKStatusAlreadyOpen.
int file_reopen(FileObj *f, const char *mode, int kind) {
  if (!f) return kVKStatusNoScan;
  if (f->ops && f->ops->reopen) return f->ops->reopen(f, f->opsData, mode, kind);
  if (f->below) return file_reopen(f->below, mode, kind);
  if (f->kind != FILE_KIND_CLOSED) {
    trace_report("file_reopen: already open");
    return kVKStatusAlreadyOpen;
  }
  // A kind with nonzero low bits replaces the saved kind; otherwise the saved one is used.
  int k = (kind & 7) ? kind : f->savedKind;
  if (mode) {
    // Copies are needed because file_open_full assigns f->path and f->mode from these pointers,
    // which would otherwise point into those same strings.
    std::string path = f->path;
    std::string m = mode;
    return file_open_full(m.c_str(), path.c_str(), f, k, f->blockSize, nullptr, nullptr, -1)
               ? 0
               : kVKStatusFailed;
  }
  // Reopening never truncates: "w" would otherwise throw away what was written before the
  // close.
  int flags = f->openFlags & ~(O_TRUNC | O_CREAT);
  switch (f->savedKind) {
    case FILE_KIND_FD:
    case FILE_KIND_BLOCK: {
      int r = open_descriptor(f, f->savedKind, flags, -1,
                              f->savedKind == FILE_KIND_BLOCK ? f->blockSize : 0);
      if (r != 0) {
        // open_descriptor leaves a failed descriptor in f->fd; it is closed here and the object
        // stays closed.
        if (f->fd >= 0) ::close(f->fd);
        f->fd = -1;
        return r;
      }
      f->kind = f->savedKind;
      f->eof = false;
      return 0;
    }
    case FILE_KIND_STREAM: {
      std::string m = f->mode;
      // 'w' becomes 'W' so the stream opens through xopen without truncation; O_CREAT and O_TRUNC
      // are already gone from flags.
      if (!m.empty() && m[0] == 'w') m[0] = 'W';
      if (open_stream(f, m.c_str(), flags) != 0) return kVKStatusFailed;
      f->kind = FILE_KIND_STREAM;
      // Streams without append restart at 0; open_stream already put append streams at the end.
      f->position = f->openFlags & O_APPEND ? f->position : 0;
      f->eof = false;
      return 0;
    }
    default:
      return kVKStatusNoFileSystem;
  }
}

// Dispatch order: a before_read hook (a nonzero result is returned as it is), virtual ops, the
// object below, then the own kind. Reads at f->position and advances it by the bytes got; a short
// read sets eof.
int64_t file_read(FileObj *f, void *buf, int64_t length) {
  if (!f) {
    trace_report("file_read f = 0");
    return kVKStatusNoScan;
  }
  if (f->hooks.before_read) {
    int64_t r = f->hooks.before_read(f, f->hookData, buf, length);
    if (r != 0) return r;
  }
  if (f->ops && f->ops->read) return f->ops->read(f, f->opsData, buf, length);
  if (f->below) return file_read(f->below, buf, length);
  if (!buf || length < 0 || f->position < 0) return kVKStatusFailed;
  if (length == 0) return 0;
  // Clamping keeps position plus length from passing INT64_MAX.
  length = std::min(length, INT64_MAX - f->position);
  char *out = static_cast<char *>(buf);
  int64_t got = 0;
  switch (f->kind) {
    case FILE_KIND_FD:
      got = fo_sys_pread(f, out, length, f->position);
      if (got < 0) {
        int e = errno;
        f->lastError = e;
        // quietReadErrors only silences the trace and error record; the failure and lastError
        // still stand.
        if (!f->quietReadErrors) {
          trace_report("%s: Can't pread %lu: %s (%d)", "file_read", static_cast<unsigned long>(length),
                       std::strerror(e), e);
          trace_report("Can't read %d @ %llx from %s", fo_clamp_int(length),
                       static_cast<unsigned long long>(f->position), f->path.c_str());
          errno = e;
          add_error_errno(kErrReadErrno);
        }
        errno = e;
        return kVKStatusFailed;
      }
      break;
    case FILE_KIND_STREAM: {
      if (f->lastStreamOp == kStreamWrite && ::fseeko(f->stream, f->position, SEEK_SET) != 0) {
        f->lastError = errno;
        return kVKStatusFailed;
      }
      f->lastStreamOp = kStreamRead;
      got = static_cast<int64_t>(std::fread(out, 1, static_cast<size_t>(length), f->stream));
      // An error after some bytes keeps those bytes as a short read, which then sets eof; the
      // stream's error flag is cleared.
      if (got < length && std::ferror(f->stream)) {
        f->lastError = errno;
        trace_report("Can't read %d @ %llx", fo_clamp_int(length),
                     static_cast<unsigned long long>(f->position + got));
        add_error(kErrStreamRead);
        std::clearerr(f->stream);
        if (got == 0) return kVKStatusFailed;
      }
      break;
    }
    case FILE_KIND_BLOCK:
      got = fo_block_read(f, out, length);
      if (got < 0) return kVKStatusFailed;
      break;
    case FILE_KIND_GZIP:
      // Reads in pieces of at most 1 GiB; an error after some data returns what came so far.
      while (got < length) {
        unsigned piece = static_cast<unsigned>(std::min(length - got, kGzChunk));
        int n = gzread(f->gz, out + got, piece);
        if (n < 0) {
          int errnum = 0;
          const char *text = gzerror(f->gz, &errnum);
          if (errnum == Z_ERRNO) {
            f->lastError = errno;
            trace_report("Can't gzread %d: errno=%d", piece, errno);
            add_error(kErrGzRead);
          } else {
            f->lastError = EIO;
            trace_report("Can't gzread %d: %s", piece, text);
            add_error(kErrGzReadData);
          }
          gzclearerr(f->gz);
          if (got == 0) return kVKStatusFailed;
          break;
        }
        if (n == 0) break;
        got += n;
      }
      break;
    default:
      return kVKStatusNoFileSystem;
  }
  // Any short read sets eof, including one cut short by an error.
  if (got < length) f->eof = true;
  f->position += got;
  return got;
}

// Streams only: reads one line of at most size-1 characters, strips a trailing newline and returns
// the length without it. "ab\n" gives "ab", returns 2 and moves the position by 3. End of file
// sets eof and fails.
int file_read_line(FileObj *f, char *buf, size_t size) {
  if (!f) {
    trace_report("file_read_line f = 0");
    return kVKStatusNoScan;
  }
  if (f->ops && f->ops->read_line) return f->ops->read_line(f, f->opsData, buf, size);
  if (f->below) return file_read_line(f->below, buf, size);
  if (f->kind != FILE_KIND_STREAM) return kVKStatusNoFileSystem;
  if (!buf || size < 2) return kVKStatusFailed;
  if (f->lastStreamOp == kStreamWrite && ::fseeko(f->stream, f->position, SEEK_SET) != 0) {
    f->lastError = errno;
    return kVKStatusFailed;
  }
  f->lastStreamOp = kStreamRead;
  // fgets takes an int size, so huge buffers are clamped to INT_MAX.
  int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
  if (!std::fgets(buf, chunk, f->stream)) {
    if (std::ferror(f->stream)) {
      f->lastError = errno;
      std::clearerr(f->stream);
    } else {
      f->eof = true;
    }
    return kVKStatusFailed;
  }
  size_t n = std::strlen(buf);
  f->position += static_cast<int64_t>(n);
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
  return static_cast<int>(n);
}

// Same dispatch as file_read, with a before_write hook. Succeeds only when all bytes are taken,
// and only then advances the position by length.
int64_t file_write(FileObj *f, const void *buf, int64_t length) {
  if (!f) return kVKStatusNoScan;
  if (f->hooks.before_write) {
    int64_t r = f->hooks.before_write(f, f->hookData, const_cast<void *>(buf), length);
    if (r != 0) return r;
  }
  if (f->ops && f->ops->write) return f->ops->write(f, f->opsData, buf, length);
  if (f->below) return file_write(f->below, buf, length);
  if (!buf || length < 0 || f->position < 0) return kVKStatusWriteFailed;
  if (length == 0) return 0;
  // The block cache rounds the end of a write up to a whole block.
  if (f->position > INT64_MAX - kMaxBlock || length > INT64_MAX - kMaxBlock - f->position) {
    return kVKStatusWriteFailed;
  }
  const char *in = static_cast<const char *>(buf);
  switch (f->kind) {
    case FILE_KIND_FD:
      if (fo_sys_pwrite(f, in, length, f->position) < 0) {
        int e = errno;
        f->lastError = e;
        trace_report("%s: Can't write %lu: %d", "file_write", static_cast<unsigned long>(length), e);
        add_error(kErrWriteFile);
        fo_note_write_error(f);
        return kVKStatusWriteFailed;
      }
      break;
    case FILE_KIND_STREAM: {
      // Switching from reading to writing needs a seek to f->position first.
      if (f->lastStreamOp == kStreamRead && ::fseeko(f->stream, f->position, SEEK_SET) != 0) {
        f->lastError = errno;
        fo_note_write_error(f);
        return kVKStatusWriteFailed;
      }
      f->lastStreamOp = kStreamWrite;
      size_t n = std::fwrite(in, 1, static_cast<size_t>(length), f->stream);
      // A short fwrite fails the call; the bytes stdio did take are not added to the position.
      if (n < static_cast<size_t>(length)) {
        int e = errno;
        f->lastError = e;
        trace_report("Can't write %zu x %zu: %d", static_cast<size_t>(length), size_t{1}, e);
        std::clearerr(f->stream);
        fo_note_write_error(f);
        return kVKStatusWriteFailed;
      }
      break;
    }
    case FILE_KIND_BLOCK:
      if (fo_block_write(f, in, length) < 0) return kVKStatusWriteFailed;
      break;
    case FILE_KIND_GZIP: {
      int64_t done = 0;
      while (done < length) {
        unsigned piece = static_cast<unsigned>(std::min(length - done, kGzChunk));
        int n = gzwrite(f->gz, in + done, piece);
        // gzwrite reports an error as 0 or less, so both stop the loop.
        if (n <= 0) {
          int errnum = 0;
          const char *text = gzerror(f->gz, &errnum);
          if (errnum == Z_ERRNO) {
            f->lastError = errno;
            trace_report("Can't gzwrite %d: errno=%d", piece, errno);
            add_error(kErrGzWrite);
          } else {
            f->lastError = EIO;
            trace_report("Can't gzwrite %d: %s", piece, text);
            add_error(kErrGzWriteData);
          }
          fo_note_write_error(f);
          return kVKStatusWriteFailed;
        }
        done += n;
      }
      break;
    }
    default:
      return kVKStatusNoFileSystem;
  }
  f->position += length;
  return length;
}

// Copies a regular file's bytes to out inside the kernel, without f->position. Only plain FD or
// block objects with no virtual ops, stacking, dirty window or read hooks qualify, since those
// would change what is read. -1 means the copy can't be used; otherwise the count copied, possibly
// short.
int64_t file_copy_to_descriptor(FileObj *f, int64_t offset, int out, int64_t length) {
  if (f == nullptr || out < 0 || offset < 0 || length <= 0 || f->fd < 0) return -1;
  if (f->kind != FILE_KIND_FD && f->kind != FILE_KIND_BLOCK) return -1;
  if (f->ops != nullptr || f->below != nullptr || f->anyDirty) return -1;
  if (f->hooks.before_read != nullptr || f->hooks.device_read != nullptr) return -1;
  struct stat st {};
  if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // A refused fault check yields 0 bytes copied rather than -1.
  if (!fo_fault_check(f, length, offset)) return 0;
  int64_t done = 0;
  bool splice = false;  // copy_file_range refused the pair: sendfile from then on
  while (done < length) {
    const auto want = static_cast<size_t>(std::min<int64_t>(length - done, 1 << 30));
    ssize_t n;
    if (!splice) {
      loff_t in = offset + done;
      n = ::copy_file_range(f->fd, &in, out, nullptr, want, 0);
      // These errors mean copy_file_range can't serve this pair of descriptors; the same chunk is
      // tried again with sendfile, and sendfile is used from then on.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS ||
                    errno == EBADF || errno == EPERM)) {
        splice = true;
        continue;
      }
    } else {
      off_t in = offset + done;
      n = ::sendfile(out, f->fd, &in, want);
      // sendfile unusable before any byte moved gives -1; after a partial copy the loop just ends
      // and returns the count.
      if (n < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return -1;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file (0) or any other error ends the copy with what was done so far.
    if (n <= 0) break;
    done += n;
    f->stats.reads++;
    f->stats.bytesRead += static_cast<uint64_t>(n);
  }
  return done;
}

// Writes and then pushes the data out of user-space buffers. A stream is flushed first so earlier
// buffered data lands before this write; the FD kind has no buffer and skips the flush.
int64_t file_write_through(FileObj *f, const void *buf, int64_t length) {
  if (!f) return kVKStatusNoScan;
  if (f->ops && f->ops->write_through) return f->ops->write_through(f, f->opsData, buf, length);
  if (f->below) return file_write_through(f->below, buf, length);
  if (f->kind == FILE_KIND_STREAM && file_flush(f) < 0) return kVKStatusWriteFailed;
  int64_t r = file_write(f, buf, length);
  if (r < 0) return r;
  if (f->kind != FILE_KIND_FD && file_flush(f) < 0) return kVKStatusWriteFailed;
  return r;
}

// Goes through file_write, so hooks, virtual ops and the block cache all see the zeros.
int file_write_zeros(FileObj *f, uint64_t count) {
  static const char zeros[kZeroPiece] = {};
  while (count > 0) {
    int64_t piece = static_cast<int64_t>(std::min<uint64_t>(count, kZeroPiece));
    if (file_write(f, zeros, piece) != piece) return kVKStatusWriteFailed;
    count -= static_cast<uint64_t>(piece);
  }
  return 0;
}

// FD and block objects only move f->position, which pread, pwrite and the block cache read from;
// streams and gzip seek their handles. Every kind clears eof on success.
int file_seek(FileObj *f, int64_t position) {
  if (!f) return kVKStatusNoScan;
  if (f->hooks.before_seek) {
    int64_t r = f->hooks.before_seek(f, f->hookData, nullptr, position);
    if (r != 0) return static_cast<int>(r);
  }
  if (f->ops && f->ops->seek) return f->ops->seek(f, f->opsData, position);
  if (f->below) return file_seek(f->below, position);
  if (position < 0) return kVKStatusNoScan;
  switch (f->kind) {
    case FILE_KIND_FD:
    case FILE_KIND_BLOCK:
      break;
    case FILE_KIND_STREAM:
      if (::fseeko(f->stream, position, SEEK_SET) != 0) {
        f->lastError = errno;
        return kVKStatusFailed;
      }
      f->lastStreamOp = kStreamNone;
      break;
    case FILE_KIND_GZIP:
      if (gzseek64(f->gz, position, SEEK_SET) != position) {
        f->lastError = errno ? errno : EINVAL;
        gzclearerr(f->gz);
        return kVKStatusBeyondEnd;
      }
      break;
    default:
      return kVKStatusNoFileSystem;
  }
  f->position = position;
  f->eof = false;
  return 0;
}

int file_seek_relative(FileObj *f, int64_t delta) {
  if (!f) return kVKStatusNoScan;
  int64_t here = file_tell(f);
  if (here < 0) return static_cast<int>(here);
  // Refuses overflow and negative targets: at 10 with delta -20 the result -10 gets
  // kVKStatusNoScan.
  if ((delta > 0 && here > INT64_MAX - delta) || here + delta < 0) return kVKStatusNoScan;
  return file_seek(f, here + delta);
}

int64_t file_tell(FileObj *f) {
  if (!f) return kVKStatusNoScan;
  if (f->ops && f->ops->tell) return f->ops->tell(f, f->opsData);
  if (f->below) return file_tell(f->below);
  return f->position;
}

// Open objects use fstat, after a stream flush so buffered bytes count; block devices use the
// ioctl, and the block kind takes the logical end when larger, since the window may hold data past
// what the device has. Closed objects stat the path.
int64_t file_size(FileObj *f) {
  if (!f) return kVKStatusNoScan;
  if (f->ops && f->ops->size) return f->ops->size(f, f->opsData);
  if (f->below) return file_size(f->below);
  if (f->kind != FILE_KIND_CLOSED && f->fd >= 0) {
    if (f->kind == FILE_KIND_STREAM) std::fflush(f->stream);
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) {
      f->lastError = errno;
      return kVKStatusFailed;
    }
    int64_t size = st.st_size;
    if (S_ISBLK(st.st_mode) && !block_device_size(f->fd, &size)) {
      f->lastError = errno;
      return kVKStatusFailed;
    }
    if (f->kind == FILE_KIND_BLOCK && f->logicalEnd > size) size = f->logicalEnd;
    return size;
  }
  if (f->path.empty()) return kVKStatusFailed;
  struct stat st {};
  if (::stat(f->path.c_str(), &st) != 0) {
    f->lastError = errno;
    return kVKStatusFailed;
  }
  if (S_ISBLK(st.st_mode)) {
    // A closed block device is opened just for the ioctl; -1 is returned when the ioctl fails.
    int fd = ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      f->lastError = errno;
      return kVKStatusFailed;
    }
    int64_t size = -1;
    if (!block_device_size(fd, &size)) f->lastError = errno;
    ::close(fd);
    return size;
  }
  return st.st_size;
}

// Writes back and empties the block window first, so no cached block outlives the cut; streams are
// flushed. Gzip and closed objects get kVKStatusNoFileSystem.
int file_set_size(FileObj *f, int64_t size) {
  if (!f) return kVKStatusNoScan;
  if (f->below) return file_set_size(f->below, size);
  if (size < 0) return kVKStatusNoScan;
  switch (f->kind) {
    case FILE_KIND_BLOCK:
      if (fo_window_write_back(f) < 0) return kVKStatusWriteFailed;
      fo_window_empty(f, 0);
      break;
    case FILE_KIND_STREAM:
      if (std::fflush(f->stream) != 0) {
        f->lastError = errno;
        fo_note_write_error(f);
        return kVKStatusWriteFailed;
      }
      break;
    case FILE_KIND_FD:
      break;
    default:
      return kVKStatusNoFileSystem;
  }
  if (::ftruncate(f->fd, size) != 0) {
    f->lastError = errno;
    fo_note_write_error(f);
    return kVKStatusWriteFailed;
  }
  // The new logical end keeps block reads from going past the new size.
  if (f->kind == FILE_KIND_BLOCK) f->logicalEnd = size;
  return 0;
}

// Block objects write back their window, streams fflush, writable gzip files sync-flush; the FD
// kind is unbuffered, so there is nothing to do.
int file_flush(FileObj *f) {
  if (!f) return kVKStatusNoScan;
  if (f->below) return file_flush(f->below);
  switch (f->kind) {
    case FILE_KIND_BLOCK:
      return fo_window_write_back(f);
    case FILE_KIND_STREAM:
      // A full card or disk shows up here for small buffered writes.
      if (std::fflush(f->stream) != 0) {
        f->lastError = errno;
        trace_report("Can't write %zu x %zu: %d", size_t{0}, size_t{1}, errno);
        std::clearerr(f->stream);
        fo_note_write_error(f);
        return kVKStatusWriteFailed;
      }
      return 0;
    case FILE_KIND_GZIP:
      if ((f->openFlags & O_ACCMODE) != O_RDONLY && gzflush(f->gz, Z_SYNC_FLUSH) != Z_OK) {
        f->lastError = errno;
        fo_note_write_error(f);
        return kVKStatusWriteFailed;
      }
      return 0;
    case FILE_KIND_FD:
      return 0;
    default:
      return kVKStatusNoFileSystem;
  }
}

// The window is written back before fo_window_alloc sets it up for the new block size.
int file_set_block_size(FileObj *f, int blockSize) {
  if (!f) return kVKStatusNoScan;
  if (f->ops && f->ops->set_block_size) return f->ops->set_block_size(f, f->opsData, blockSize);
  if (f->below) return file_set_block_size(f->below, blockSize);
  if (f->kind != FILE_KIND_BLOCK) return kVKStatusNoFileSystem;
  if (blockSize < kMinBlock || blockSize > kMaxBlock) return kVKStatusNoScan;
  if (fo_window_write_back(f) < 0) return kVKStatusWriteFailed;
  return fo_window_alloc(f, blockSize, static_cast<size_t>(blockSize) * kFoWindowBlocks);
}

// Streams flush and take a new stdio buffer; the block cache writes back and takes a window of the
// given bytes, at most 1 GiB.
int file_set_buffer_size(FileObj *f, size_t bytes) {
  if (!f) return kVKStatusNoScan;
  if (f->ops && f->ops->set_buffer_size) return f->ops->set_buffer_size(f, f->opsData, bytes);
  if (f->below) return file_set_buffer_size(f->below, bytes);
  switch (f->kind) {
    case FILE_KIND_STREAM:
      // stdio allows a new buffer only before I/O; after a flush glibc accepts it.
      if (std::fflush(f->stream) != 0) return kVKStatusWriteFailed;
      return std::setvbuf(f->stream, nullptr, _IOFBF, bytes) == 0 ? 0 : kVKStatusFailed;
    case FILE_KIND_BLOCK:
      if (bytes > kMaxWindow) return kVKStatusNoScan;
      if (fo_window_write_back(f) < 0) return kVKStatusWriteFailed;
      return fo_window_alloc(f, f->blockSize, bytes);
    default:
      return kVKStatusNoFileSystem;
  }
}

// A before_close hook may refuse; then virtual ops or the object below close instead. The object
// stays allocated and can be opened again with file_reopen.
int file_close(FileObj *f) {
  if (!f) return kVKStatusNoScan;
  if (f->hooks.before_close) {
    int64_t r = f->hooks.before_close(f, f->hookData, nullptr, 0);
    if (r != 0) return static_cast<int>(r);
  }
  if (f->ops && f->ops->close) return f->ops->close(f, f->opsData);
  if (f->below) return file_close(f->below);
  int result = 0;
  close_own(f, &result);
  return result;
}

namespace {

// A stacked object lets its ops free and unstack, then frees the object below through file_free.
// Otherwise ops free or file_close runs, and close_own releases any handle left. The object is
// deleted either way.
int destroy(FileObj *f) {
  int result = 0;
  if (f->below) {
    if (f->ops && f->ops->free) f->ops->free(f, f->opsData);
    if (f->ops && f->ops->unstack) f->ops->unstack(f, f->opsData);
    result = file_free(&f->below);
  } else {
    if (f->ops && f->ops->free) {
      f->ops->free(f, f->opsData);
    } else {
      result = file_close(f);
    }
    close_own(f, &result);
  }
  delete f;
  return result;
}

}  // namespace

int file_free(FileObj **ref) {
  if (!ref || !*ref) return kVKStatusNoScan;
  FileObj *f = *ref;
  // A before_free hook or a free lock stops the free and leaves *ref as it was.
  if (f->hooks.before_free) {
    int64_t r = f->hooks.before_free(f, f->hookData, nullptr, 0);
    if (r != 0) return static_cast<int>(r);
  }
  if (f->freeLockOwner) {
    trace_report("can't free file");
    return kVKStatusFailed;
  }
  *ref = nullptr;
  destroy(f);
  return 0;
}

int file_free_and_unlink(FileObj **ref) {
  if (!ref || !*ref) return kVKStatusNoScan;
  // The path is copied because file_free deletes the object; unlink runs only after a successful
  // free.
  std::string path = (*ref)->path;
  int r = file_free(ref);
  if (r != 0) return r;
  if (!path.empty() && ::unlink(path.c_str()) != 0) return kVKStatusFailed;
  return 0;
}

bool file_is_open(FileObj *f) {
  if (!f) return false;
  if (f->ops && f->ops->is_open) return f->ops->is_open(f, f->opsData) != 0;
  // Virtual ops decide first, then the object below, then the own kind.
  if (f->below) return file_is_open(f->below);
  return f->kind != FILE_KIND_CLOSED;
}

int file_last_error(FileObj *f) {
  if (!f) return kVKStatusNoScan;
  if (f->ops && f->ops->last_error) return f->ops->last_error(f, f->opsData);
  if (f->below) return file_last_error(f->below);
  return f->lastError;
}

int file_descriptor(FileObj *f) {
  if (!f) return kVKStatusNoScan;
  if (f->below) return file_descriptor(f->below);
  switch (f->kind) {
    case FILE_KIND_FD:
    case FILE_KIND_BLOCK:
    case FILE_KIND_STREAM:
    case FILE_KIND_GZIP:
      return f->fd >= 0 ? f->fd : kVKStatusNoFileSystem;
    default:
      return kVKStatusNoFileSystem;
  }
}

// One owner at a time; while a lock is set file_free refuses, and only file_free_owner with the
// same owner gets past it.
int file_free_lock(FileObj *f, const void *owner) {
  if (!f || !owner) return kVKStatusNoScan;
  if (f->freeLockOwner) {
    trace_report("file already free locked");
    return kVKStatusFailed;
  }
  f->freeLockOwner = owner;
  return 0;
}

int file_free_owner(FileObj **ref, const void *owner) {
  if (!ref || !*ref) return kVKStatusNoScan;
  FileObj *f = *ref;
  if (f->freeLockOwner && f->freeLockOwner != owner) {
    trace_report("file bad free lock");
    return kVKStatusFailed;
  }
  const void *saved = f->freeLockOwner;
  f->freeLockOwner = nullptr;
  int r = file_free(ref);
  // When a before_free hook refused, *ref is still set and the lock is given back to its owner.
  if (*ref) (*ref)->freeLockOwner = saved;  // a hook refused the free
  return r;
}

void file_set_hooks(FileObj *f, const FileHooks &hooks, void *userData) {
  if (!f) return;
  // The hooks are stored by value and userData is passed to each of them.
  f->hooks = hooks;
  f->hookData = userData;
}

void file_set_write_errors(FileObj *f, FileWriteErrors *sink) {
  // Write failures of this object are then counted in the sink, which other objects may share.
  if (f) f->writeErrors = sink;
}


