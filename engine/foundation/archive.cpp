// Keyed archives: writer, reader and typed getters.
//
// The reader takes the whole file into memory, checks every length against the end of the
// item area before using it, and keeps items as offsets into that image. Lookups go through a
// per-block index (name -> queue of items in file order), so reading back a list of N
// repeated items costs O(N). Files come from saved-scans files that users move between
// machines, so nothing read from them is trusted: every offset is checked in 64 bits.
//
// The writer appends through a buffer to a temporary file beside the target; archive_free
// syncs it and renames it over the target only when every step succeeded.
#include "foundation/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/status.h"

namespace {

// ---- Little-endian encoding -------------------------------------------------------------

template <typename T>
void put_le(uint8_t *p, T value) {
  // Converts through the unsigned type of the same width before widening, so an int16_t of -1
  // becomes 65535 rather than a sign-extended 64-bit value; only sizeof(T) is passed on as the
  // byte count.
  cur_put_le(p, static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value)), sizeof(T));
}

// ---- On-disk records ----------------------------------------------------------------------

constexpr uint8_t kHeader[8] = {'a', 'r', 'c', 'h', 1, 0, 0x33, 0x11};
// Written twice in the trailer, at its first and last four bytes; the reader treats the file as
// having a block table only when both copies match.
constexpr uint32_t kTrailerMagic = 0xACB1ACB1u;

// One table entry per block, with every multi-byte field little-endian. The writer
// zero-initializes each record, so the zero fields and the name padding go out as zeros.
struct BlockEntryRecord {
  uint8_t magic[4];   // "blk0"
  uint8_t zero0[4];
  uint8_t kind[4];
  uint8_t id[2];
  uint8_t zero1[2];
  // The writer copies at most 15 bytes, so the zeroed record always supplies the NUL; the reader
  // rejects an entry whose 16 bytes contain no NUL.
  char name[16];      // NUL-terminated
  // Item indexes count every item in the file from 0, so first and end form a half-open range over
  // the whole file, not over the block's own items.
  uint8_t first[4];   // index of the first item inside the block
  uint8_t end[4];     // index one past the last item inside the block
  uint8_t zero2[8];
};
static_assert(sizeof(BlockEntryRecord) == 48);

// The last 24 bytes of a file that has a block table. table_offset points at count consecutive
// entries, which must end exactly where the trailer begins.
struct TrailerRecord {
  uint8_t magic0[4];
  uint8_t count[4];
  uint8_t table_offset[8];
  uint8_t zero[4];
  uint8_t magic1[4];
};
static_assert(sizeof(TrailerRecord) == 24);

constexpr uint64_t kEntrySize = sizeof(BlockEntryRecord);
constexpr uint64_t kBlockNameSize = sizeof BlockEntryRecord::name;
constexpr uint64_t kTrailerSize = sizeof(TrailerRecord);
// Appends that still fit in a buffer of this size are collected in memory; a single append of this
// size or more is written straight to the file.
constexpr size_t kWriteBuffer = 128 * 1024;

// The fixed numbers logged with "%s: error on line %d", one per check.
enum CheckNumber {
  kNewOpen = 101,
  kNewNotRegular = 102,
  kNewRead = 103,
  kNewHeader = 104,
  kNewCreate = 105,
  kNewWriteHeader = 106,
  kNewNoMemory = 107,
  kNewMode = 108,
  kItemTag = 111,
  kItemNameLength = 112,
  kItemNameEnd = 113,
  kItemType = 114,
  kItemValueLength = 115,
  kItemStringEnd = 116,
  kItemShort = 117,
  kItemCount = 118,
  kTableMagic = 201,
  kTableCount = 202,
  kTableOffset = 203,
  kTableSize = 204,
  kEntryMagic = 211,
  kEntryRange = 212,
  kEntryName = 213,
  kEntryDuplicateId = 214,
  kFreeOpenBlocks = 301,
  kFreeWrite = 302,
  kFreeSync = 303,
  kFreeClose = 304,
  kFreeRename = 305,
  kFreeEarlierFailure = 306,
  kStartAfterFailure = 401,
  kStartName = 402,
  kStartTooMany = 403,
  kStartNotFound = 404,
  kEndNotOpen = 501,
  kEndMismatch = 502,
  kCurrentNoBlock = 601,
};

void check_failed(const char *function, int number) {
  trace_report("%s: error on line %d", function, number);
}

// In write mode, first is the item count when the block starts and end is filled in when it ends.
// In read mode, all fields come from a checked table entry.
struct Block {
  uint32_t kind = 1;
  uint16_t id = 0;
  std::string name;
  uint32_t first = 0;
  uint32_t end = 0;
};

// Both offsets point into Archive::image, so an Item is only meaningful together with the image it
// was parsed from.
struct Item {
  uint64_t name_offset;   // into the image; the name is followed by its NUL
  uint32_t name_length;   // without the NUL
  uint8_t type;
  // Set by assign_owners. An item with owner -1 is never returned by a block lookup.
  int32_t owner;          // index into the block table, -1 outside every block
  // Set by find_item on every successful lookup; archive_peek_name skips consumed items when it
  // walks a block.
  bool consumed;
  uint64_t value_offset;  // payload (after the length word of 's' and 'b')
  uint32_t value_length;
};

// The items of one block by name, in file order, with the position of the next unconsumed one.
struct NameQueue {
  // Item indexes in ascending file order. Repeated lookups of one name return them one at a time:
  // with three "x" items, the first three gets return them in order and a fourth get fails.
  std::vector<uint32_t> items;
  size_t next = 0;
};

// The blocks of one name in table order; blocks before next have all been entered.
struct NamedBlocks {
  // next only moves past a leading run of entered blocks; entered blocks further along are skipped
  // one by one during the scan in archive_start_block.
  std::vector<size_t> blocks;
  size_t next = 0;
};

// Built once by assign_owners. The map keys are views into the image, so no item name is copied.
struct BlockIndex {
  std::unordered_map<std::string_view, NameQueue> names;
  std::vector<uint32_t> order;  // all items of the block in file order, for peeking
  // Only moves forward, past consumed items. A peek therefore never returns an item that an
  // earlier lookup has already taken.
  size_t peek = 0;
  // Set once when archive_start_block enters the block and never cleared, so each block can be
  // entered at most once per open archive.
  bool entered = false;
};

}  // namespace

// One struct serves both modes, and mode decides which group of fields is used. Read-mode lookups
// and write-mode block ends both depend on stack holding the currently open blocks.
struct Archive {
  ArchiveMode mode = ARCHIVE_READ;
  std::string path;
  std::vector<Block> blocks;
  std::vector<size_t> stack;  // indexes into blocks of the open blocks, innermost last
  // In write mode this is the number of items written so far, which becomes the first and end of
  // blocks. In read mode it is the number of items parsed, which bounds every block range.
  uint32_t item_count = 0;
  // Run by archive_free in registration order, after any write has finished or failed.
  std::vector<std::pair<void (*)(void *), void *>> on_free;

  // Write mode.
  std::string temp_path;
  int fd = -1;
  std::vector<uint8_t> buffer;
  // offset plus buffer.size() is the file position of the next byte, which is how finish_writing
  // finds the table offset.
  uint64_t offset = 0;  // bytes handed to the file so far
  // Once this is set, later puts return at once and archive_free removes the temporary file
  // instead of renaming it.
  int failure = 0;      // first failure; the save is then discarded

  // Read mode.
  std::vector<uint8_t> image;
  // Chooses the lookup scheme: the per-block index when true, and the sequential name map
  // otherwise.
  bool has_table = false;
  std::vector<Item> items;
  std::vector<BlockIndex> index;  // one per block
  std::unordered_map<std::string, NamedBlocks> blocks_by_name;
  // Without a block table: every item by name, and the last item found.
  std::unordered_map<std::string_view, std::vector<uint32_t>> sequential;
  // Item index of the last sequential lookup. Sequential lookups and peeks start just after it,
  // and -1 means start from item 0.
  int64_t last_found = -1;

  // Returns a view into the image, without the NUL, and makes no copy.
  std::string_view item_name(const Item &item) const {
    return {reinterpret_cast<const char *>(image.data() + item.name_offset), item.name_length};
  }
};

namespace {

// ---- Writing --------------------------------------------------------------------------------

bool write_all(int fd, const uint8_t *data, size_t length) {
  // Keeps writing until every byte is out or an error occurs, and retries after EINTR. A write
  // that returns zero is reported as EIO so the loop cannot spin.
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// offset advances by the buffered size and the buffer is cleared whether or not the write
// succeeded.
bool flush_buffer(Archive *a) {
  if (a->buffer.empty()) return true;
  bool ok = write_all(a->fd, a->buffer.data(), a->buffer.size());
  a->offset += a->buffer.size();
  a->buffer.clear();
  return ok;
}

// Large payloads bypass the buffer.
bool append(Archive *a, const void *data, size_t length) {
  // Example: with 100 KiB buffered, a 40 KiB append flushes the 100 KiB and then buffers the 40
  // KiB; a 200 KiB append flushes and then writes the 200 KiB directly.
  auto p = static_cast<const uint8_t *>(data);
  if (a->buffer.size() + length <= kWriteBuffer) {
    a->buffer.insert(a->buffer.end(), p, p + length);
    return true;
  }
  if (!flush_buffer(a)) return false;
  if (length < kWriteBuffer) {
    a->buffer.insert(a->buffer.end(), p, p + length);
    return true;
  }
  if (!write_all(a->fd, p, length)) return false;
  a->offset += length;
  return true;
}

// Keeps only the first failure, so later errors do not overwrite the status that archive_free
// reports.
void set_failure(Archive *a, int status) {
  if (a->failure == 0) a->failure = status;
}

// Item layout: 'n', a 4-byte little-endian name length that includes the NUL, the name and its
// NUL, the type byte, then for 's' and 'b' a 4-byte length, then the value, then for 's' a NUL
// that is counted in that length. Example: the int item "w" takes 1+4+2+1+4 = 12 bytes.
int put_item(Archive *a, const char *name, uint8_t type, const void *value, size_t value_length,
             bool with_length) {
  if (a == nullptr) return kVKStatusNoScan;
  if (a->mode != ARCHIVE_WRITE) return kVKStatusNoFileSystem;
  if (a->failure != 0) return kVKStatusWriteFailed;
  // A null name is stored as the empty name, a single NUL with a length of 1, which the reader
  // accepts.
  if (name == nullptr) name = "";
  size_t name_length = std::strlen(name) + 1;
  // Example: the string "abc" is stored with length 4, because its NUL is counted.
  size_t stored_length = value_length + (type == 's' ? 1 : 0);
  // Fixed-size values need no length check because they are at most 8 bytes. The count limit keeps
  // item indexes within uint32_t.
  if (name_length > ARCHIVE_MAX_ITEM_LENGTH ||
      (with_length && stored_length > ARCHIVE_MAX_ITEM_LENGTH) || a->item_count == UINT32_MAX) {
    trace_report("%s: item \"%.64s\" too long (%zu bytes)", "put_item", name,
                 std::max(name_length, stored_length));
    set_failure(a, kVKStatusWriteFailed);
    return kVKStatusWriteFailed;
  }
  uint8_t head[5];
  head[0] = 'n';
  put_le<uint32_t>(head + 1, static_cast<uint32_t>(name_length));
  // The && chain stops at the first failed append, so no later part of the record is written after
  // a failure.
  bool ok = append(a, head, 5) && append(a, name, name_length) && append(a, &type, 1);
  if (ok && with_length) {
    uint8_t len[4];
    put_le<uint32_t>(len, static_cast<uint32_t>(stored_length));
    ok = append(a, len, 4);
  }
  if (ok) ok = append(a, value, value_length);
  if (ok && type == 's') {
    uint8_t nul = 0;
    ok = append(a, &nul, 1);
  }
  if (!ok) {
    print_message_errno("%s: Can't write item \"%.64s\" to %s", "put_item", name,
                        a->temp_path.c_str());
    set_failure(a, kVKStatusWriteFailed);
    return kVKStatusWriteFailed;
  }
  // The count grows only after the whole record is appended, so block ranges never include a
  // failed item.
  ++a->item_count;
  return 0;
}

// T is the stored width. Floats and doubles arrive here as their bit patterns, so put_le encodes
// them like integers of the same size.
template <typename T>
int put_number(Archive *a, const char *name, uint8_t type, T value) {
  uint8_t bytes[sizeof(T)];
  put_le(bytes, value);
  return put_item(a, name, type, bytes, sizeof(T), false);
}

// Shared by every archive in the process and incremented atomically, so concurrent writers in one
// process get different temporary names.
std::atomic<unsigned> g_temp_counter{0};

Archive *create_for_writing(const char *path, int *status) {
  auto a = std::make_unique<Archive>();
  a->mode = ARCHIVE_WRITE;
  a->path = path;
  // O_EXCL never opens an existing file. On EEXIST another name is tried, up to 100 times, and any
  // other error stops the loop at once.
  for (int attempt = 0; attempt < 100 && a->fd < 0; ++attempt) {
    a->temp_path = a->path + ".tmp." + std::to_string(::getpid()) + "." +
                   std::to_string(g_temp_counter.fetch_add(1));
    a->fd = ::open(a->temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (a->fd < 0 && errno != EEXIST) break;
  }
  if (a->fd < 0) {
    print_message_errno("%s: Can't create %s", "archive_new", a->temp_path.c_str());
    check_failed("archive_new", kNewCreate);
    if (status) *status = kVKStatusFailed;
    return nullptr;
  }
  a->buffer.reserve(kWriteBuffer);
  if (!append(a.get(), kHeader, sizeof kHeader)) {
    check_failed("archive_new", kNewWriteHeader);
    ::close(a->fd);
    ::unlink(a->temp_path.c_str());
    if (status) *status = kVKStatusWriteFailed;
    return nullptr;
  }
  if (status) *status = 0;
  return a.release();
}

// Examples: "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string parent_directory(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Appends the table and trailer, syncs and renames. Returns 0 or -3.
int finish_writing(Archive *a) {
  // Blocks still open are logged and then closed at the current item count; this alone does not
  // fail the save.
  if (!a->stack.empty()) {
    check_failed("archive_free", kFreeOpenBlocks);
    while (!a->stack.empty()) {
      a->blocks[a->stack.back()].end = a->item_count;
      a->stack.pop_back();
    }
  }
  // Includes the bytes still buffered, because the table starts right after them.
  uint64_t table_offset = a->offset + a->buffer.size();
  bool ok = true;
  for (const Block &b : a->blocks) {
    BlockEntryRecord r{};
    std::memcpy(r.magic, "blk0", 4);
    put_le<uint32_t>(r.kind, b.kind);
    put_le<uint16_t>(r.id, b.id);
    // Names longer than 15 bytes are cut to 15 so that the zeroed last byte remains the
    // terminator.
    std::memcpy(r.name, b.name.data(), std::min(b.name.size(), sizeof r.name - 1));
    put_le<uint32_t>(r.first, b.first);
    put_le<uint32_t>(r.end, b.end);
    ok = ok && append(a, &r, sizeof r);
  }
  TrailerRecord t{};
  put_le<uint32_t>(t.magic0, kTrailerMagic);
  put_le<uint32_t>(t.count, static_cast<uint32_t>(a->blocks.size()));
  put_le<uint64_t>(t.table_offset, table_offset);
  put_le<uint32_t>(t.magic1, kTrailerMagic);
  // The trailer must be flushed before fsync, since fsync covers only bytes already handed to the
  // file.
  ok = ok && append(a, &t, sizeof t) && flush_buffer(a);
  if (!ok) {
    print_message_errno("%s: Can't write %s", "archive_free", a->temp_path.c_str());
    check_failed("archive_free", kFreeWrite);
    return kVKStatusWriteFailed;
  }
  // The data is synced before the rename, so the target path names either the old file or a
  // complete new one, never a partial one.
  if (::fsync(a->fd) != 0) {
    print_message_errno("%s: Can't sync %s", "archive_free", a->temp_path.c_str());
    check_failed("archive_free", kFreeSync);
    return kVKStatusWriteFailed;
  }
  // fd is cleared before close, so archive_free does not close the descriptor a second time even
  // if close fails.
  int fd = a->fd;
  a->fd = -1;
  if (::close(fd) != 0) {
    print_message_errno("%s: Can't close %s", "archive_free", a->temp_path.c_str());
    check_failed("archive_free", kFreeClose);
    return kVKStatusWriteFailed;
  }
  if (::rename(a->temp_path.c_str(), a->path.c_str()) != 0) {
    print_message_errno("%s: Can't rename %s to %s", "archive_free", a->temp_path.c_str(),
                        a->path.c_str());
    check_failed("archive_free", kFreeRename);
    return kVKStatusWriteFailed;
  }
  // Clearing the temporary path stops archive_free from unlinking that name now that the file has
  // moved to the target.
  a->temp_path.clear();
  // The rename itself must survive a crash too; a failure here loses nothing already written.
  int dir = ::open(parent_directory(a->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

// ---- Reading --------------------------------------------------------------------------------

enum class OpenFailure { kNone, kOpen, kFormat, kItem };

// bad_item is the index of the item that could not be parsed, which equals the number of items
// read before it.
struct ReadResult {
  OpenFailure failure = OpenFailure::kNone;
  uint32_t bad_item = 0;
};

// Reads the whole regular file; directories, pipes and other non-regular files are rejected. The
// size comes from fstat, so bytes appended after the fstat are not read, and a file that shrank is
// kept at the length actually read.
bool read_file(const char *path, std::vector<uint8_t> &image, ReadResult &result) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    print_message_errno("%s: Can't open %s", "archive_new", path);
    check_failed("archive_new", kNewOpen);
    result.failure = OpenFailure::kOpen;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    check_failed("archive_new", kNewNotRegular);
    ::close(fd);
    result.failure = OpenFailure::kOpen;
    return false;
  }
  try {
    // A huge st_size can make this allocation throw, which is reported as an open failure rather
    // than propagated.
    image.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc &) {
    check_failed("archive_new", kNewNoMemory);
    ::close(fd);
    result.failure = OpenFailure::kOpen;
    return false;
  }
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::read(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      print_message_errno("%s: Can't read %s", "archive_new", path);
      check_failed("archive_new", kNewRead);
      ::close(fd);
      result.failure = OpenFailure::kOpen;
      return false;
    }
    if (n == 0) break;  // the file shrank while being read: take what is there
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  image.resize(done);
  return true;
}

// Finds the table from the trailer. Sets *table_offset and *count only when the trailer is
// consistent with the file size; otherwise the file has no table (an older writer's file).
bool locate_block_table(const std::vector<uint8_t> &image, uint64_t *table_offset,
                        uint32_t *count) {
  // A file with a table needs at least the 8-byte header and the 24-byte trailer; anything smaller
  // is read as a file with no table.
  uint64_t size = image.size();
  if (size < sizeof kHeader + kTrailerSize) return false;
  const ByteCursor file(image.data(), size);
  const uint64_t t = size - kTrailerSize;
  uint32_t magic0 = 0;
  uint32_t magic1 = 0;
  uint32_t count_field = 0;
  uint64_t offset = 0;
  if (!file.le32(t + offsetof(TrailerRecord, magic0), &magic0) ||
      !file.le32(t + offsetof(TrailerRecord, magic1), &magic1) || magic0 != kTrailerMagic ||
      magic1 != kTrailerMagic) {
    return false;  // the usual case for older writers: not worth a log line
  }
  if (!file.le32(t + offsetof(TrailerRecord, count), &count_field) ||
      !file.le64(t + offsetof(TrailerRecord, table_offset), &offset)) {
    return false;
  }
  // A count with its top bit set, for example 0x80000000, becomes negative here and is rejected.
  int32_t n = static_cast<int32_t>(count_field);
  if (n < 0) {
    check_failed("locate_block_table", kTableCount);
    return false;
  }
  // The table must start after the header and no later than the trailer; an offset equal to the
  // trailer position means a table with zero blocks.
  if (offset < sizeof kHeader || offset > size - kTrailerSize) {
    check_failed("locate_block_table", kTableOffset);
    return false;
  }
  uint64_t table_bytes = 0;
  uint64_t expected = 0;
  // Example: a header, 100 bytes of items and 2 entries give offset 108, 96 table bytes and a
  // 24-byte trailer, so the file must be exactly 228 bytes long. Every sum is checked for 64-bit
  // overflow.
  if (__builtin_mul_overflow(static_cast<uint64_t>(n), kEntrySize, &table_bytes) ||
      __builtin_add_overflow(offset, table_bytes, &expected) ||
      __builtin_add_overflow(expected, kTrailerSize, &expected) || expected != size) {
    check_failed("locate_block_table", kTableSize);
    return false;
  }
  *table_offset = offset;
  *count = static_cast<uint32_t>(n);
  return true;
}

// Parses the items in [8, end). On failure result names the item that could not be read.
bool parse_items(Archive *a, uint64_t end, ReadResult &result) {
  // The cursor ends at the table offset, so no item can extend into the table or the trailer.
  const ByteCursor image(a->image.data(), std::min<uint64_t>(end, a->image.size()));
  uint64_t pos = sizeof kHeader;
  auto fail = [&](int check) {
    check_failed("archive_new", check);
    result.failure = OpenFailure::kItem;
    result.bad_item = static_cast<uint32_t>(a->items.size());
    return false;
  };
  // Each check keeps pos + n <= end, so no sum below can wrap.
  auto available = [&](uint64_t n) { return n <= end - pos; };
  while (pos < end) {
    // Stops before item indexes, and therefore block ranges, would leave uint32_t.
    if (a->items.size() >= UINT32_MAX) return fail(kItemCount);
    if (!image.equals(pos, "n", 1)) return fail(kItemTag);
    uint32_t name_length = 0;
    if (!available(5) || !image.le32(pos + 1, &name_length)) return fail(kItemShort);
    pos += 5;
    // The stored length includes the NUL, so 0 is impossible and a valid name has at least one
    // byte.
    if (name_length == 0 || name_length > ARCHIVE_MAX_ITEM_LENGTH) return fail(kItemNameLength);
    if (!available(name_length)) return fail(kItemShort);
    uint8_t name_end = 0;
    if (!image.u8(pos + name_length - 1, &name_end)) return fail(kItemShort);
    if (name_end != 0) return fail(kItemNameEnd);
    Item item{};
    item.name_offset = pos;
    // The stored length excludes the NUL, but the NUL stays in the image, so the name can also be
    // used as a C string.
    item.name_length = name_length - 1;
    item.owner = -1;
    pos += name_length;
    if (!available(1) || !image.u8(pos, &item.type)) return fail(kItemShort);
    pos++;
    uint64_t fixed = 0;
    // Fixed-size types get their width here. 's' and 'b' keep fixed at 0 and read their length
    // from the file.
    switch (item.type) {
      case 'c': fixed = 1; break;
      case 'h': fixed = 2; break;
      case 'l': case 'f': fixed = 4; break;
      case 'q': case 'd': fixed = 8; break;
      case 's': case 'b': break;
      default: return fail(kItemType);
    }
    if (fixed == 0) {
      uint32_t length = 0;
      if (!available(4) || !image.le32(pos, &length)) return fail(kItemShort);
      pos += 4;
      if (length > ARCHIVE_MAX_ITEM_LENGTH) return fail(kItemValueLength);
      // A string always stores at least its NUL, so a length of 0 cannot come from put_item.
      if (item.type == 's' && length == 0) return fail(kItemValueLength);
      if (!available(length)) return fail(kItemShort);
      uint8_t string_end = 0;
      // length is at least 1 here, so pos + length - 1 is the last byte of the value and lies
      // inside the checked range.
      if (item.type == 's' && !image.u8(pos + length - 1, &string_end)) return fail(kItemShort);
      if (item.type == 's' && string_end != 0) return fail(kItemStringEnd);
      fixed = length;
    } else if (!available(fixed)) {
      return fail(kItemShort);
    }
    item.value_offset = pos;
    // Fits in 32 bits, because it is either at most 8 or was read from a 32-bit field.
    item.value_length = static_cast<uint32_t>(fixed);
    pos += fixed;
    a->items.push_back(item);
  }
  a->item_count = static_cast<uint32_t>(a->items.size());
  return true;
}

// Reads every table entry and checks its magic, its fields, first <= end <= item_count, a NUL
// within the 16 name bytes and an id not seen before. The 65536 flags cover every 16-bit id, and
// any failed entry rejects the whole file.
bool load_block_table(Archive *a, uint64_t table_offset, uint32_t count) {
  std::vector<bool> seen_id(65536, false);
  a->blocks.reserve(count);
  const ByteCursor file(a->image.data(), a->image.size());
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t r = table_offset + uint64_t{i} * kEntrySize;  // inside the file: see locate_block_table
    if (!file.equals(r + offsetof(BlockEntryRecord, magic), "blk0", 4)) {
      check_failed("locate_block_table", kEntryMagic);
      return false;
    }
    Block b;
    // A null view is treated like a failed field read by the check below.
    const char *name = reinterpret_cast<const char *>(file.ptr(r + offsetof(BlockEntryRecord, name), kBlockNameSize));
    if (!file.le32(r + offsetof(BlockEntryRecord, kind), &b.kind) ||
        !file.le16(r + offsetof(BlockEntryRecord, id), &b.id) ||
        !file.le32(r + offsetof(BlockEntryRecord, first), &b.first) ||
        !file.le32(r + offsetof(BlockEntryRecord, end), &b.end) || !name) {
      check_failed("locate_block_table", kEntryMagic);
      return false;
    }
    // Ranges are checked against the parsed items, which later lets assign_owners index
    // items[first..end) without further checks.
    if (b.first > b.end || b.end > a->item_count) {
      check_failed("locate_block_table", kEntryRange);
      return false;
    }
    size_t name_length = strnlen(name, kBlockNameSize);
    if (name_length == kBlockNameSize) {
      check_failed("locate_block_table", kEntryName);
      return false;
    }
    if (seen_id[b.id]) {
      check_failed("locate_block_table", kEntryDuplicateId);
      return false;
    }
    seen_id[b.id] = true;
    b.name.assign(name, name_length);
    a->blocks.push_back(std::move(b));
  }
  return true;
}

// Each item belongs to the covering block with the highest id. Blocks are visited from the
// highest id down and every item is assigned once, skipping assigned runs, so a crafted
// table of many overlapping blocks costs no more than a real one.
void assign_owners(Archive *a) {
  // Example: block A with id 1 covers items 0..9, and block B with id 2 covers 3..4. B is visited
  // first and takes items 3 and 4. A then takes 0, 1 and 2, and find(3) jumps to 5, so A takes 5
  // through 9 and no item is assigned twice.
  std::vector<size_t> by_id(a->blocks.size());
  for (size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::sort(by_id.begin(), by_id.end(),
            [&](size_t x, size_t y) { return a->blocks[x].id > a->blocks[y].id; });
  // next[i]: the first index >= i that may still be unassigned (path-halving find).
  std::vector<uint32_t> next(a->items.size() + 1);
  // There are items.size() + 1 slots, so the sentinel at the end lets find(b.end) stop without
  // reading past the vector.
  for (size_t i = 0; i < next.size(); ++i) next[i] = static_cast<uint32_t>(i);
  auto find = [&](uint32_t i) {
    while (next[i] != i) {
      next[i] = next[next[i]];
      i = next[i];
    }
    return i;
  };
  for (size_t bi : by_id) {
    const Block &b = a->blocks[bi];
    for (uint32_t i = find(b.first); i < b.end; i = find(i)) {
      a->items[i].owner = static_cast<int32_t>(bi);
      next[i] = i + 1;
    }
  }
  a->index.resize(a->blocks.size());
  // Blocks of the same name are listed in table order, which is the order archive_start_block
  // tries them in.
  for (size_t b = 0; b < a->blocks.size(); ++b) {
    a->blocks_by_name[a->blocks[b].name].blocks.push_back(b);
  }
  // Items are added in ascending order, so each name queue and the peek order follow the file.
  for (uint32_t i = 0; i < a->items.size(); ++i) {
    const Item &item = a->items[i];
    if (item.owner < 0) continue;  // outside every block: never found
    BlockIndex &bx = a->index[static_cast<size_t>(item.owner)];
    bx.names[a->item_name(item)].items.push_back(i);
    bx.order.push_back(i);
  }
}

// Indexes every item by name in ascending order, which the lower_bound in find_item relies on.
// Without a table, every item can be found.
void index_sequential(Archive *a) {
  for (uint32_t i = 0; i < a->items.size(); ++i) {
    a->sequential[a->item_name(a->items[i])].push_back(i);
  }
}

// Steps, in order: read the file, check the header, look for the trailer, parse items up to the
// table or to the end of the file, then either load the table and assign owners or build the
// sequential index. Running out of memory at any step makes the file unreadable.
Archive *open_for_reading(const char *path, int *status, ReadResult &result) {
  auto a = std::make_unique<Archive>();
  a->mode = ARCHIVE_READ;
  a->path = path;
  if (!read_file(path, a->image, result)) {
    if (status) *status = kVKStatusFailed;
    return nullptr;
  }
  // A check of 0 means the failing step has already logged its own number; an item failure also
  // logs the index of the bad item.
  auto format_error = [&](int check) -> Archive * {
    if (check != 0) check_failed("archive_new", check);
    if (result.failure == OpenFailure::kNone) result.failure = OpenFailure::kFormat;
    if (result.failure == OpenFailure::kItem) {
      trace_report("Couldn't unarchive item %d", static_cast<int>(result.bad_item));
    }
    if (status) *status = kVKStatusArchiveUnreadable;
    return nullptr;
  };
  if (a->image.size() < sizeof kHeader ||
      std::memcmp(a->image.data(), kHeader, sizeof kHeader) != 0) {
    return format_error(kNewHeader);
  }
  try {
    uint64_t table_offset = 0;
    uint32_t count = 0;
    a->has_table = locate_block_table(a->image, &table_offset, &count);
    // Without a table, every byte after the header is parsed as items.
    uint64_t items_end = a->has_table ? table_offset : a->image.size();
    if (!parse_items(a.get(), items_end, result)) return format_error(0);
    if (a->has_table) {
      if (!load_block_table(a.get(), table_offset, count)) return format_error(0);
      assign_owners(a.get());
    } else {
      index_sequential(a.get());
    }
  } catch (const std::bad_alloc &) {
    return format_error(kNewNoMemory);
  }
  if (status) *status = 0;
  return a.release();
}

// The innermost open block that lookups may search, or -1 (logged) when there is none.
int current_block(Archive *a) {
  // Lookups in a file with a table fail until a block has been entered.
  if (a->stack.empty()) {
    check_failed("current_block", kCurrentNoBlock);
    return kVKNoIndex;
  }
  return static_cast<int>(a->stack.back());
}

// Finds and consumes the next item of that name. -1 when not found, -15 in write mode.
int find_item(Archive *a, const char *name, const Item **found) {
  // With a table, only items owned by the innermost open block are found, so items of a nested
  // block are not visible from its parent. Without a table, the search runs forward through the
  // whole file.
  if (a == nullptr) return kVKStatusNoScan;
  if (a->mode != ARCHIVE_READ) return kVKStatusNoFileSystem;
  if (name == nullptr) return kVKStatusFailed;
  std::string_view key(name);
  if (!a->has_table) {
    auto it = a->sequential.find(key);
    if (it == a->sequential.end()) return kVKStatusFailed;
    // Lookups continue after the item found last, as an older reader walked the file.
    auto from = static_cast<uint32_t>(a->last_found + 1);
    // Example: "x" at items 2 and 7 and "y" at item 5. Getting x returns 2, getting y returns 5,
    // and getting x again returns 7. After that, y fails, because nothing named y lies after item
    // 7.
    auto pos = std::lower_bound(it->second.begin(), it->second.end(), from);
    if (pos == it->second.end()) return kVKStatusFailed;
    Item &item = a->items[*pos];
    item.consumed = true;
    a->last_found = *pos;
    *found = &item;
    return 0;
  }
  int b = current_block(a);
  if (b < 0) return kVKStatusFailed;
  BlockIndex &bx = a->index[static_cast<size_t>(b)];
  auto it = bx.names.find(key);
  if (it == bx.names.end()) return kVKStatusFailed;
  NameQueue &q = it->second;
  // Fails once every item of that name in the block has been returned; it does not wrap around.
  if (q.next >= q.items.size()) return kVKStatusFailed;
  Item &item = a->items[q.items[q.next++]];
  item.consumed = true;
  *found = &item;
  return 0;
}

// Sign-extends each width to 64 bits. Float, double, string and byte items return false.
bool integer_value(const Archive *a, const Item &item, int64_t *value) {
  const ByteCursor file(a->image.data(), a->image.size());
  const uint64_t at = item.value_offset;
  uint8_t v8 = 0;
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  switch (item.type) {
    case 'c': if (!file.u8(at, &v8)) return false; *value = static_cast<int8_t>(v8); return true;
    case 'h': if (!file.le16(at, &v16)) return false; *value = static_cast<int16_t>(v16); return true;
    case 'l': if (!file.le32(at, &v32)) return false; *value = static_cast<int32_t>(v32); return true;
    case 'q': if (!file.le64(at, &v64)) return false; *value = static_cast<int64_t>(v64); return true;
    default: return false;
  }
}

// Integer items are converted to double, and 'f' values are widened from float, so any numeric
// item can be read as a real.
bool real_value(const Archive *a, const Item &item, double *value) {
  int64_t integer = 0;
  if (integer_value(a, item, &integer)) {
    *value = static_cast<double>(integer);
    return true;
  }
  const ByteCursor file(a->image.data(), a->image.size());
  uint32_t bits32 = 0;
  uint64_t bits64 = 0;
  if (item.type == 'f' && file.le32(item.value_offset, &bits32)) {
    *value = std::bit_cast<float>(bits32);
    return true;
  }
  if (item.type == 'd' && file.le64(item.value_offset, &bits64)) {
    *value = std::bit_cast<double>(bits64);
    return true;
  }
  return false;
}

// The range check runs on the sign-extended value, so an item of another integer width is accepted
// if its value fits.
int get_ranged(Archive *a, const char *name, int64_t low, int64_t high, int64_t *value) {
  const Item *item = nullptr;
  int status = find_item(a, name, &item);
  if (status != 0) return status;
  if (!integer_value(a, *item, value) || *value < low || *value > high) return kVKStatusFailed;
  return 0;
}

}  // namespace

// ---- Public interface ------------------------------------------------------------------------

Archive *archive_new(const char *path, ArchiveMode mode, int version, int *status) {
  (void)version;  // the format version in the header is always 1
  // Both the read and write paths need a non-empty path; any mode other than read or write is
  // rejected after this.
  if (path == nullptr || *path == '\0') {
    check_failed("archive_new", kNewOpen);
    if (status) *status = kVKStatusFailed;
    return nullptr;
  }
  if (mode == ARCHIVE_WRITE) return create_for_writing(path, status);
  if (mode != ARCHIVE_READ) {
    check_failed("archive_new", kNewMode);
    if (status) *status = kVKStatusFailed;
    return nullptr;
  }
  ReadResult result;
  return open_for_reading(path, status, result);
}

// Joins the two parts with a single slash and opens the result as format version 1.
Archive *archive_open_in(const char *directory, const char *name, ArchiveMode mode,
                         int *status) {
  if (directory == nullptr || name == nullptr) {
    if (status) *status = kVKStatusFailed;
    return nullptr;
  }
  std::string path = std::string(directory) + "/" + name;
  return archive_new(path.c_str(), mode, 1, status);
}

// Finishes the save only when no earlier step failed. In either case the temporary file is closed
// and removed if it is still present, and then the callbacks run. The return value is 0 or the
// save failure.
int archive_free(Archive *archive) {
  if (archive == nullptr) return 0;
  std::unique_ptr<Archive> a(archive);
  int status = 0;
  if (a->mode == ARCHIVE_WRITE) {
    if (a->failure != 0) {
      check_failed("archive_free", kFreeEarlierFailure);
      status = kVKStatusWriteFailed;
    } else {
      status = finish_writing(a.get());
    }
    // After a successful finish both of these are already cleared, so this cleanup acts only on a
    // failed or abandoned save.
    if (a->fd >= 0) ::close(a->fd);
    if (!a->temp_path.empty()) ::unlink(a->temp_path.c_str());
  }
  for (auto &[fn, data] : a->on_free) fn(data);
  return status;
}

// Calls with a null archive or a null function are ignored.
void archive_on_free(Archive *archive, void (*fn)(void *data), void *data) {
  if (archive != nullptr && fn != nullptr) archive->on_free.emplace_back(fn, data);
}

// False in write mode, even though the writer always produces a table.
bool archive_has_block_table(const Archive *archive) {
  return archive != nullptr && archive->mode == ARCHIVE_READ && archive->has_table;
}

// In write mode the new block takes an id one greater than the number of blocks before it, so ids
// start at 1 and grow in creation order. In read mode the block is chosen from the table by name.
int archive_start_block(Archive *a, const char *name, int kind) {
  if (a == nullptr) return kVKStatusNoScan;
  if (name == nullptr) {
    check_failed("archive_start_block", kStartName);
    return kVKStatusFailed;
  }
  if (a->mode == ARCHIVE_WRITE) {
    int check = 0;
    if (a->failure != 0) {
      check = kStartAfterFailure;
    } else if (std::strlen(name) > ARCHIVE_MAX_BLOCK_NAME) {
      check = kStartName;
    } else if (a->blocks.size() >= static_cast<size_t>(ARCHIVE_MAX_BLOCKS)) {
      check = kStartTooMany;
    }
    if (check != 0) {
      check_failed("archive_start_block", check);
      set_failure(a, kVKStatusFailed);
      return kVKStatusFailed;
    }
    Block b;
    b.kind = static_cast<uint32_t>(kind);
    b.id = static_cast<uint16_t>(a->blocks.size() + 1);
    b.name = name;
    b.first = a->item_count;
    a->blocks.push_back(std::move(b));
    a->stack.push_back(a->blocks.size() - 1);
    return 0;
  }
  // Without a table, blocks are ignored, and starting one always succeeds.
  if (!a->has_table) return 0;
  auto named = a->blocks_by_name.find(name);
  if (named == a->blocks_by_name.end()) {
    check_failed("archive_start_block", kStartNotFound);
    return kVKStatusFailed;
  }
  NamedBlocks &candidates = named->second;
  // Skips the leading candidates that were already entered, so repeated starts of a name cost no
  // rescanning.
  while (candidates.next < candidates.blocks.size() &&
         a->index[candidates.blocks[candidates.next]].entered) {
    ++candidates.next;
  }
  const Block *parent = a->stack.empty() ? nullptr : &a->blocks[a->stack.back()];
  for (size_t k = candidates.next; k < candidates.blocks.size(); ++k) {
    size_t i = candidates.blocks[k];
    const Block &b = a->blocks[i];
    if (a->index[i].entered) continue;
    // Inside an open block, a candidate must have a higher id and a range within the parent's; a
    // same-named block elsewhere is passed over.
    if (parent != nullptr &&
        !(b.id > parent->id && b.first >= parent->first && b.end <= parent->end)) {
      continue;
    }
    // Marks the block so that the next start of the same name moves on to the following block of
    // that name.
    a->index[i].entered = true;
    a->stack.push_back(i);
    return 0;
  }
  check_failed("archive_start_block", kStartNotFound);
  return kVKStatusFailed;
}

// Closes the innermost block, but only when the given name matches it; a mismatch leaves the stack
// unchanged.
int archive_end_block(Archive *a, const char *name) {
  if (a == nullptr) return kVKStatusNoScan;
  // Reading a file without a table never pushed a block, so there is nothing to pop.
  if (a->mode == ARCHIVE_READ && !a->has_table) return 0;
  if (a->stack.empty()) {
    check_failed("archive_end_block", kEndNotOpen);
    return kVKStatusNoFileSystem;
  }
  size_t b = a->stack.back();
  if (name == nullptr || a->blocks[b].name != name) {
    check_failed("archive_end_block", kEndMismatch);
    return kVKStatusNoFileSystem;
  }
  // A block read to its end is never entered again, so its remaining items stay unread.
  if (a->mode == ARCHIVE_WRITE) a->blocks[b].end = a->item_count;
  a->stack.pop_back();
  return 0;
}

int archive_put_char(Archive *a, const char *name, int8_t value) {
  return put_number(a, name, 'c', value);
}
int archive_put_short(Archive *a, const char *name, int16_t value) {
  return put_number(a, name, 'h', value);
}
int archive_put_int(Archive *a, const char *name, int32_t value) {
  return put_number(a, name, 'l', value);
}
int archive_put_int64(Archive *a, const char *name, int64_t value) {
  return put_number(a, name, 'q', value);
}
// Stores the float's bit pattern under type 'f'; the reader turns it back with bit_cast.
int archive_put_float(Archive *a, const char *name, float value) {
  return put_number(a, name, 'f', std::bit_cast<uint32_t>(value));
}
int archive_put_double(Archive *a, const char *name, double value) {
  return put_number(a, name, 'd', std::bit_cast<uint64_t>(value));
}
int archive_put_string(Archive *a, const char *name, const char *value) {
  // A null string is stored as the empty string, with a stored length of 1.
  if (value == nullptr) value = "";
  return put_item(a, name, 's', value, std::strlen(value), true);
}
int archive_put_bytes(Archive *a, const char *name, const void *data, size_t length) {
  if (data == nullptr && length != 0) return kVKStatusWriteFailed;
  return put_item(a, name, 'b', data, length, true);
}

// Accepts both the signed and unsigned spans of one byte. Example: 200 passes and comes back as
// int8_t -56, while 300 fails.
int archive_get_char(Archive *a, const char *name, int8_t *out) {
  int64_t v = 0;
  int status = get_ranged(a, name, -128, 255, &v);
  if (status == 0) *out = static_cast<int8_t>(static_cast<uint8_t>(v));
  return status;
}

int archive_get_short(Archive *a, const char *name, int16_t *out) {
  int64_t v = 0;
  int status = get_ranged(a, name, -32768, 65535, &v);
  if (status == 0) *out = static_cast<int16_t>(static_cast<uint16_t>(v));
  return status;
}

// As with char, a value from INT32_MIN to UINT32_MAX passes; 4294967295 comes back as -1.
int archive_get_int(Archive *a, const char *name, int32_t *out) {
  int64_t v = 0;
  int status = get_ranged(a, name, INT32_MIN, UINT32_MAX, &v);
  if (status == 0) *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return status;
}

int archive_get_int64(Archive *a, const char *name, int64_t *out) {
  return get_ranged(a, name, INT64_MIN, INT64_MAX, out);
}

// Accepts every numeric type; an 'l' value of 7 comes back as 7.0.
int archive_get_double(Archive *a, const char *name, double *out) {
  const Item *item = nullptr;
  int status = find_item(a, name, &item);
  if (status != 0) return status;
  double v = 0;
  if (!real_value(a, *item, &v)) return kVKStatusFailed;
  *out = v;
  return 0;
}

// Reads through the double path and then narrows, so a large 'q' or 'd' value may lose precision.
int archive_get_float(Archive *a, const char *name, float *out) {
  double v = 0;
  int status = archive_get_double(a, name, &v);
  if (status == 0) *out = static_cast<float>(v);
  return status;
}

// Returns an empty string on any failure, with the status set. The text is cut at its first NUL.
std::string archive_get_string(Archive *a, const char *name, int *status) {
  const Item *item = nullptr;
  int s = find_item(a, name, &item);
  if (s == 0 && item->type != 's') s = kVKStatusFailed;
  if (status) *status = s;
  if (s != 0) return {};
  auto text = reinterpret_cast<const char *>(a->image.data() + item->value_offset);
  return std::string(text, strnlen(text, item->value_length));
}

// The pointer goes into the archive's image, so it stays valid only until archive_free.
int archive_get_bytes(Archive *a, const char *name, const uint8_t **data, size_t *length) {
  const Item *item = nullptr;
  int status = find_item(a, name, &item);
  if (status != 0) return status;
  if (item->type != 'b') return kVKStatusFailed;
  *data = a->image.data() + item->value_offset;
  *length = item->value_length;
  return 0;
}

// A size mismatch is only logged. Example: with 6 bytes stored and size 10, 6 bytes are copied and
// the other 4 are zeroed; with size 4, only the first 4 are copied.
int unarchive_bytes_copy(Archive *a, const char *name, void *destination, size_t size) {
  const uint8_t *data = nullptr;
  size_t n = 0;
  int status = archive_get_bytes(a, name, &data, &n);
  if (status != 0) return status;
  if (n != size) {
    trace_report("%s: count=%d n=%d", "unarchive_bytes_copy", static_cast<int>(size),
                 static_cast<int>(n));
  }
  size_t copy = std::min(n, size);
  if (copy > 0) std::memcpy(destination, data, copy);
  if (size > copy) std::memset(static_cast<uint8_t *>(destination) + copy, 0, size - copy);
  return 0;
}

// Returns the name of the item that a lookup would most likely return next, without consuming it.
// Without a table this is the item after the last one found, whether consumed or not. The pointer
// goes into the image and is NUL-terminated.
const char *archive_peek_name(Archive *a) {
  if (a == nullptr || a->mode != ARCHIVE_READ) return nullptr;
  const Item *item = nullptr;
  if (!a->has_table) {
    uint64_t next = static_cast<uint64_t>(a->last_found + 1);
    if (next >= a->items.size()) return nullptr;
    item = &a->items[next];
  } else {
    if (a->stack.empty()) return nullptr;
    BlockIndex &bx = a->index[a->stack.back()];
    while (bx.peek < bx.order.size() && a->items[bx.order[bx.peek]].consumed) ++bx.peek;
    if (bx.peek >= bx.order.size()) return nullptr;
    item = &a->items[bx.order[bx.peek]];
  }
  return reinterpret_cast<const char *>(a->image.data() + item->name_offset);
}

// Opens the file on its own and lists every parsed item, including those outside every block, with
// block id 0 in that case. Integers fill integer, floats and doubles fill real, and strings and
// bytes fill data.
int archive_list(const char *path, std::vector<ArchiveListItem> &items, std::string &error) {
  items.clear();
  error.clear();
  ReadResult result;
  int status = 0;
  // A null path skips the open, so status stays 0 and the general open error is reported below.
  std::unique_ptr<Archive> a(path ? open_for_reading(path, &status, result) : nullptr);
  if (!a) {
    if (result.failure == OpenFailure::kItem) {
      // Item failures give the index of the bad item, and every other failure gives the path.
      error = cx_format("Couldn't unarchive item %d", static_cast<int>(result.bad_item));
    } else {
      error = cx_format("Couldn't open archive file %s", path ? path : "(null)");
    }
    // Returns the open status when one was set, and the general failure otherwise.
    return status != 0 ? status : kVKStatusFailed;
  }
  items.reserve(a->items.size());
  for (const Item &item : a->items) {
    ArchiveListItem out;
    out.name = std::string(a->item_name(item));
    out.type = static_cast<char>(item.type);
    out.block = item.owner >= 0 ? a->blocks[static_cast<size_t>(item.owner)].id : 0;
    if (!integer_value(a.get(), item, &out.integer)) {
      if (item.type == 'f' || item.type == 'd') {
        real_value(a.get(), item, &out.real);
      } else {
        const uint8_t *p = a->image.data() + item.value_offset;
        // Strings drop their trailing NUL, so data holds only the text.
        size_t n = item.value_length - (item.type == 's' ? 1 : 0);
        out.data.assign(p, p + n);
      }
    }
    items.push_back(std::move(out));
  }
  return 0;
}
