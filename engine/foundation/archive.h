// Keyed archives: the files in which the engine saves structured state (a scan context, the
// description of a medium, a found file system, the state of a file module, an open output
// file) and from which it restores it, possibly in another run or on another machine.
//
// An archive is a stream of named, typed items grouped into named, nestable blocks, followed
// by a table of blocks and a trailer (all numbers little-endian):
//
//     "arch" 01 00 33 11                              header, 8 bytes
//     'n' u32 L name\0   type value                    items, back to back
//     48-byte block entries                           at offset T
//     B1AC B1AC, u32 count, u64 T, u32 0, B1AC B1AC    trailer, 24 bytes
//
// The writer appends items to a temporary file beside the target and replaces the target
// only when archive_free has written everything and synced it, so a failed save leaves the
// previous archive in place. The reader loads and checks the whole file when it opens it and
// then answers lookups by name inside the innermost block it has entered: items with the same
// name in one block come back in the order they were written, which is how lists are stored.
// A file without a (consistent) trailer, as older writers made, is read item by item in
// file order and its blocks are ignored.
//
// Status codes: 0 success, -1 not found or not convertible, -3 a write failed or an item was
// refused, -15 wrong mode or block mismatch, -16 the file is not a readable archive.
//
// An archive is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Archive;
struct FileObj;

enum ArchiveMode {
  ARCHIVE_READ = 1,
  ARCHIVE_WRITE = 2,
};

// The largest name, string or data length a reader accepts; writers refuse anything longer
// so that nothing unreadable is ever saved.
inline constexpr uint32_t ARCHIVE_MAX_ITEM_LENGTH = 0x800000;
// Block ids are 16 bits wide.
inline constexpr int ARCHIVE_MAX_BLOCKS = 65535;
// Block names are stored NUL-terminated in 16 bytes.
inline constexpr size_t ARCHIVE_MAX_BLOCK_NAME = 15;

// Opens an archive. Write mode creates a temporary file beside path (path itself is
// untouched until archive_free succeeds) and writes the header; read mode reads and checks
// the whole file. `version` is accepted for callers' symmetry; the header's format version is
// always 1. Returns null on failure, with the status in *status when given (-1 the file
// cannot be opened or created, -16 it is not a readable archive).
Archive *archive_new(const char *path, ArchiveMode mode, int version = 1, int *status = nullptr);

// archive_new on directory + "/" + name. The joined path is never cut.
Archive *archive_open_in(const char *directory, const char *name, ArchiveMode mode,
                         int *status = nullptr);

// Closes the archive and frees it. Write mode: ends blocks left open, appends the block
// table and the trailer, flushes, syncs and renames the temporary file over the target.
// When any put or block operation of this archive failed with -3/-1, or any of these steps
// fails, the temporary file is removed, the previous target is left as it was, and the
// status is -3. Then the functions registered with archive_on_free run (in registration
// order). Null is accepted and gives 0.
int archive_free(Archive *archive);

// Registers a function to call with data when the archive is freed.
void archive_on_free(Archive *archive, void (*fn)(void *data), void *data);

// For read-only use where the status of the close does not matter.
struct ArchiveCloser {
  void operator()(Archive *archive) const { archive_free(archive); }
};
using ArchivePtr = std::unique_ptr<Archive, ArchiveCloser>;

// True when the archive was read with a block table (false for files of older writers and
// for archives in write mode).
bool archive_has_block_table(const Archive *archive);

// Write mode: starts a block named name (at most 15 bytes) of the given kind (1 in this
// system) inside the innermost open block. Fails (-1) past 65,535 blocks or on a longer name.
// Read mode: enters the first block of that name, not entered before, that is nested in the
// innermost open block (any block when none is open); -1 when there is none. Without a block
// table it does nothing and succeeds.
int archive_start_block(Archive *archive, const char *name, int kind = 1);
// Ends the innermost open block, which must have this name; otherwise -15 and the block
// stays open. In read mode the block's remaining items can no longer be looked up.
int archive_end_block(Archive *archive, const char *name);

// Appends one item: 0, -15 in read mode, -3 when the write fails or a string or data item is
// longer than ARCHIVE_MAX_ITEM_LENGTH. A null string is written as the empty string.
int archive_put_char(Archive *archive, const char *name, int8_t value);
int archive_put_short(Archive *archive, const char *name, int16_t value);
int archive_put_int(Archive *archive, const char *name, int32_t value);
int archive_put_int64(Archive *archive, const char *name, int64_t value);
int archive_put_float(Archive *archive, const char *name, float value);
int archive_put_double(Archive *archive, const char *name, double value);
int archive_put_string(Archive *archive, const char *name, const char *value);
int archive_put_bytes(Archive *archive, const char *name, const void *data, size_t length);

// Typed getters. Each finds the first unconsumed item of that name in the innermost open
// block, marks it consumed (also when it then cannot be converted) and converts it:
//
//   getter        accepts                 fails when the value is outside
//   char          'c' 'h' 'l' 'q'         -128 .. 255
//   short         'c' 'h' 'l' 'q'         -32768 .. 65535
//   int           'c' 'h' 'l' 'q'         -2^31 .. 2^32-1 (any 32-bit pattern)
//   int64         'c' 'h' 'l' 'q'         never
//   float, double 'c' 'h' 'l' 'q' 'f' 'd' never
//
// Stored 'c', 'h' and 'l' values are signed: a byte stored as 200 (0xC8) reads back as -56
// through the short, int and int64 getters, and as 0xC8 through the char getter. Results
// outside the signed range of the out type keep their bit pattern (65535 -> short -1).
// Returns 0, -1 when not found or not convertible (out untouched), -15 in write mode.
int archive_get_char(Archive *archive, const char *name, int8_t *out);
int archive_get_short(Archive *archive, const char *name, int16_t *out);
int archive_get_int(Archive *archive, const char *name, int32_t *out);
int archive_get_int64(Archive *archive, const char *name, int64_t *out);
int archive_get_float(Archive *archive, const char *name, float *out);
int archive_get_double(Archive *archive, const char *name, double *out);

// The text of an 's' item (up to its first NUL); "" with *status -1 when not found or not a
// string, -15 in write mode.
std::string archive_get_string(Archive *archive, const char *name, int *status = nullptr);
// The bytes of a 'b' item. *data points into the archive and stays valid until it is freed.
int archive_get_bytes(Archive *archive, const char *name, const uint8_t **data, size_t *length);
// Copies a 'b' item into a destination of exactly size bytes: a shorter item leaves the rest
// zero, a longer one is cut; either mismatch is logged ("unarchive_bytes_copy: count=S n=N").
// 0, or the getter's status (destination untouched).
int unarchive_bytes_copy(Archive *archive, const char *name, void *destination, size_t size);

// The name of the next unconsumed item of the innermost open block (without a block table:
// the item after the last one found), without consuming it; null when there is none. The
// text lives as long as the archive.
const char *archive_peek_name(Archive *archive);

// One item as archive_list reports it.
struct ArchiveListItem {
  std::string name;
  char type = 0;           // 'c' 'h' 'l' 'q' 'f' 'd' 's' 'b'
  int block = 0;           // id of the innermost block holding it, 0 for none
  int64_t integer = 0;     // 'c' 'h' 'l' 'q' (sign-extended)
  double real = 0;         // 'f' 'd'
  std::vector<uint8_t> data;  // 's' (the text without its NUL) and 'b'
};

// Reads every item of the archive at path. 0, or non-zero with error set to
// "Couldn't open archive file <path>" or "Couldn't unarchive item <index>".
int archive_list(const char *path, std::vector<ArchiveListItem> &items, std::string &error);

// The file reference record: block "fp" with "fp_exist", then, for an existing file, "mode",
// "io_type", "pos" and "name". archive_fp stores the file's path relative to base when it lies
// inside base (base may be null: the path is stored as it is). unarchive_fp reopens the file:
// a relative name is joined to base; a name that does not resolve inside base (after lexical
// normalisation; ".." components are refused outright) is refused with -16. A mode starting
// with "w" reopens with "W" so the file is not emptied; the position is restored. *file is
// null when the record holds no file. Statuses: 0, the archive's status, -16 unsafe name, -1
// the file cannot be reopened.
int archive_fp(Archive *archive, FileObj *file, const char *base);
int unarchive_fp(Archive *archive, FileObj **file, const char *base);
