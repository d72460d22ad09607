// The FAT volume parser: a small, read-only reader of FAT12, FAT16 and FAT32 volumes.
//
// It checks a boot sector and the first two FAT entries, follows cluster chains, walks
// directories (the fixed root of FAT12/16 and cluster-chained directories), decodes short
// names, long names and, on request, deleted entries, and turns a file's chain into byte
// extents on the stream. It reads through a FatStream and never writes.
//
// Everything it reads is untrusted card data: geometry is computed in 64 bits and
// cross-checked before a volume is accepted, every chain walk is bounded (a visited set and
// the cluster count), and reads outside the stream fail instead of touching memory.
//
// FAT sectors are read through a cache held by the volume: the whole first FAT when it is
// small enough (every card up to hundreds of gigabytes), else an LRU of sectors.
//
// A FatVolume is used by one thread at a time. Its stream must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/status.h"

// ---- Byte streams ------------------------------------------------------------------------

// The four operations the parser reads through. read succeeds only when all n bytes came.
class FatStream {
 public:
  virtual ~FatStream() = default;
  virtual uint64_t size() = 0;
  virtual bool seek(uint64_t pos) = 0;
  virtual bool read(void *buf, size_t n) = 0;
  virtual uint64_t tell() = 0;
  // seek + read.
  bool read_at(uint64_t pos, void *buf, size_t n) { return seek(pos) && read(buf, n); }
};

// A stream over bytes in memory (the bytes must outlive the stream).
class FatMemoryStream : public FatStream {
 public:
  FatMemoryStream(const uint8_t *data, size_t size) : data_(data), size_(data ? size : 0) {}
  uint64_t size() override { return size_; }
  bool seek(uint64_t pos) override;
  bool read(void *buf, size_t n) override;
  uint64_t tell() override { return pos_; }

 private:
  const uint8_t *data_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

// A stream over an open file descriptor (not owned), from byte base on.
class FatFdStream : public FatStream {
 public:
  FatFdStream(int fd, uint64_t base = 0);
  uint64_t size() override { return size_; }
  bool seek(uint64_t pos) override;
  bool read(void *buf, size_t n) override;
  uint64_t tell() override { return pos_; }

 private:
  int fd_;
  uint64_t base_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

// ---- Records -----------------------------------------------------------------------------

enum FatType : int { FAT_TYPE_12 = 0, FAT_TYPE_16 = 1, FAT_TYPE_32 = 2, FAT_TYPE_NONE = -1 };

enum FatEntryKind : uint8_t {
  FAT_KIND_FREE = 0,      // free entry or end marker
  FAT_KIND_FILE = 1,
  FAT_KIND_DIR = 2,
  FAT_KIND_LABEL = 3,
  FAT_KIND_LONG_SLOT = 4,
  FAT_KIND_DOT = 5,
  FAT_KIND_DOTDOT = 6,
  FAT_KIND_ROOT = 7,      // only from lookup by path
};

enum : uint8_t {
  FAT_ENTRY_DELETED = 0x01,
  FAT_ENTRY_HIDDEN = 0x02,
};

// Directory walk options.
enum : unsigned {
  FAT_WALK_DELETED = 0x1,         // include deleted entries (flagged FAT_ENTRY_DELETED)
  FAT_WALK_FIRST_CLUSTER = 0x100, // read only the directory's first cluster (freed chains)
};

// Normalised chain values of fat_next_cluster.
inline constexpr uint32_t FAT_CLUSTER_BAD = 0x0FFFFFF7;
inline constexpr uint32_t FAT_CLUSTER_END = 0x0FFFFFFF;

inline constexpr int FAT_LONG_NAME_MAX = 255;  // UTF-16 units
inline constexpr int FAT_LFN_SLOTS = 20;

// One decoded 32-byte directory entry, zero-filled per entry.
struct FatDirEntry {
  uint8_t kind = FAT_KIND_FREE;
  uint8_t flags = 0;             // FAT_ENTRY_*
  uint8_t attributes = 0;        // the raw attribute byte
  char short_name[13] = {};      // "NAME.EXT", or the label for FAT_KIND_LABEL; bytes >= 0x80
                                 // are code-page bytes (fat_entry_name converts them)
  uint16_t long_name[FAT_LONG_NAME_MAX] = {};
  uint8_t long_len = 0;          // 0: no long name
  uint32_t first_cluster = 0;
  uint32_t size = 0;
  int64_t created = 0;           // camera clock time as seconds since 1970; 0 when unset
  int64_t modified = 0;
  int64_t accessed = 0;
};

// One byte range of a file on the stream.
struct FatExtent {
  uint64_t start = 0;
  uint64_t length = 0;
};

// An ordered list of extents; add merges a range that continues or overlaps the last one.
class FatExtentList {
 public:
  void add(uint64_t start, uint64_t length);
  size_t count() const { return extents_.size(); }
  uint64_t total() const { return total_; }
  const FatExtent &get(size_t i) const { return extents_[i]; }
  const std::vector<FatExtent> &all() const { return extents_; }
  void clear() { extents_.clear(); total_ = 0; }

 private:
  std::vector<FatExtent> extents_;
  uint64_t total_ = 0;
};

// The long-name state of one directory walk: 20 slots of 13 UTF-16 units.
struct FatLfnState {
  uint16_t units[FAT_LFN_SLOTS * 13] = {};
  int last_seq = 0;        // sequence number of the last live slot taken; 0 none
  int checksum = -1;       // of the slots collected; -1 none
  int deleted_slots = 0;   // deleted slots met (more than 20: no name)
  void clear();
};

struct FatVolume {
  explicit FatVolume(FatStream *stream) : stream(stream) {}

  FatStream *stream;
  // Boot sector fields.
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t reserved_sectors = 0;
  uint32_t num_fats = 0;
  uint32_t root_entries = 0;
  uint8_t media = 0;
  uint64_t sectors_per_fat = 0;
  uint64_t total_sectors = 0;
  uint32_t root_cluster = 0;
  char boot_label[12] = {};
  // Derived.
  uint64_t first_data_sector = 0;
  uint64_t cluster_count = 0;
  uint64_t root_dir_offset = 0;   // FAT12/16
  uint64_t root_dir_sectors = 0;  // FAT12/16
  uint32_t cluster_size = 0;
  int type = FAT_TYPE_NONE;
  bool parsed = false;
  // Root label, looked for once.
  bool root_label_done = false;
  std::string root_label;

  // FAT cache (copy 0).
  std::vector<uint8_t> fat;       // the whole FAT (the bytes its clusters need)
  int fat_state = 0;              // 0 not loaded, 1 whole, 2 sectors
  std::list<std::pair<uint64_t, std::vector<uint8_t>>> lru;
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, std::vector<uint8_t>>>::iterator>
      lru_index;
  // Visited bits of file-chain walks, cleared after each walk through the touched list.
  std::vector<uint64_t> visit_bits;
  std::vector<uint32_t> visit_touched;
};

// ---- Volume ------------------------------------------------------------------------------

// Parses the given boot sector (len >= 512), or reads 512 bytes at stream offset 0 when
// sector is null. True and *type (optional) on a sound boot sector with sound geometry.
bool fat_parse_boot_sector(FatVolume *v, const uint8_t *sector, size_t len, int *type);
// Boot sector parsed and the FAT's first two entries check out.
bool fat_valid(FatVolume *v);

// The entry of cluster c (2 .. cluster count + 1) in FAT copy k, normalised (bad and end
// marks as FAT_CLUSTER_BAD / FAT_CLUSTER_END). False on a read failure or a bad argument.
bool fat_next_cluster(FatVolume *v, uint32_t c, unsigned k, uint32_t *out);
// Byte offset of cluster c on the stream; false outside 2 .. cluster count + 1.
bool fat_cluster_offset(const FatVolume *v, uint32_t c, uint64_t *out);
inline bool fat_cluster_in_range(const FatVolume *v, uint64_t c) {
  return c >= 2 && c <= v->cluster_count + 1;
}

// Called for every decoded entry; dir is the entry of the directory walked (null for the
// root or a bare cluster). Returning 0 stops the walk after this entry.
using FatDirCallback = int (*)(FatVolume *v, unsigned options, const FatDirEntry *entry,
                               const FatDirEntry *dir, void *user);
// Walks a directory: the root when start is 0 and dir is null or dir's kind is
// FAT_KIND_ROOT; else the chain from start, or from dir's first cluster. False on a read
// or input error. Chains are followed once per cluster.
bool fat_parse_directory(FatVolume *v, uint32_t start, const FatDirEntry *dir,
                         FatDirCallback cb, void *user, unsigned options);
// True when cluster c begins with the "." entry pointing at c and a ".." entry (a folder
// whose chain was freed is walked only while this holds).
bool fat_dir_cluster_intact(FatVolume *v, uint32_t c);

// A live file's extents from its chain, covering at most its size. A chain that ends early,
// loops or leaves the volume gives the extents before that point, unless the second copy of
// the table (when there is one) gives a chain that covers the size: then that one. False on
// a read error.
bool fat_file_extents(FatVolume *v, const FatDirEntry &e, FatExtentList *out);
// A deleted file's extents: ceil(size / cluster size) contiguous clusters from its first
// cluster, clipped to the volume. *damaged: one of them is in use now.
bool fat_deleted_extents(FatVolume *v, const FatDirEntry &e, FatExtentList *out, bool *damaged);

bool fat_free_used_bytes(FatVolume *v, uint64_t *free_bytes, uint64_t *used_bytes);
// The root directory's label entry (the first found), else the boot-sector label.
std::string fat_volume_label(FatVolume *v);
// "/" gives the root (kind 7); "/DCIM/100CANON/IMG_0001.JPG" matches short or long names
// ignoring ASCII case.
bool fat_lookup(FatVolume *v, const char *path, FatDirEntry *out);
// The file and directory entries of a directory path.
bool fat_list(FatVolume *v, const char *path, std::vector<FatDirEntry> *out);

enum FatGeometryItem : int {
  FAT_GEO_BYTES_PER_SECTOR = 0,
  FAT_GEO_SECTORS_PER_CLUSTER = 1,
  FAT_GEO_RESERVED_SECTORS = 2,
  FAT_GEO_TOTAL_SECTORS = 3,
  FAT_GEO_NUM_FATS = 4,
  FAT_GEO_SECTORS_PER_FAT = 5,
  FAT_GEO_ROOT_OFFSET = 6,   // FAT32: offset of the root cluster
  FAT_GEO_CLUSTER_COUNT = 7,
};
bool fat_geometry(const FatVolume *v, int item, uint64_t *out);

// ---- Entries and names -------------------------------------------------------------------

// Decodes one raw entry with the walk's long-name state. False when the entry fails
// (an invalid name, a refused long-name slot).
bool fat_decode_entry(const uint8_t raw[32], unsigned options, FatLfnState *lfn,
                      FatDirEntry *out);
// The 8.3 checksum of 11 name bytes.
uint8_t fat_short_checksum(const uint8_t name[11]);
// Seconds since 1970 of a FAT date and time read as clock time (no time zone); 0 when the
// date is unset or impossible.
int64_t fat_time(uint16_t date, uint16_t time);
// The entry's name in UTF-8: the long name (unpaired surrogates become U+FFFD) or the short
// name (code-page bytes read as Latin-1).
std::string fat_entry_name(const FatDirEntry &e);

// Text conversion of the foundation's encodings (2 macroman, 5 utf16be, 6 utf16le,
// 7 latin1) into UTF-8 in a caller buffer, always terminated. 0, or -1 when it did not fit or
// could not be converted ("%s: Couldn't convert %d bytes to utf8 from %d").
int cs_cvt_to_utf8(const void *bytes, int count, int encoding, char *out, size_t out_len);
