// The exFAT volume parser: a small, read-only reader of exFAT volumes beside the FAT one.
//
// It checks the boot region against its checksum sector (falling back to the backup region),
// reads the FAT, the allocation bitmap, the up-case table and the volume label, walks
// directories as entry sets (file, stream extension, names) with their set checksum, and
// turns a file into byte extents, contiguous ("NoFatChain") or chained. It shares FAT's
// streams and extent lists and never writes.
//
// Everything it reads is untrusted card data: geometry is cross-checked before a volume is
// accepted, chains are bounded by the cluster count and a visited set, directory sizes are
// capped, and every entry set is checked against the end of its folder.
//
// An ExfatVolume is used by one thread at a time. Its stream must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat/fat_volume.h"

inline constexpr uint32_t EXFAT_CLUSTER_BAD = 0xFFFFFFF7;
inline constexpr uint32_t EXFAT_CLUSTER_END = 0xFFFFFFFF;
// The largest folder read (exFAT allows 256 MiB).
inline constexpr uint64_t EXFAT_MAX_DIR_BYTES = 256ull << 20;

enum : uint8_t {
  EXFAT_ENTRY_DELETED = 0x01,
  EXFAT_ENTRY_HIDDEN = 0x02,
  EXFAT_ENTRY_BAD_CHECKSUM = 0x04,  // a live set whose set checksum fails
  EXFAT_ENTRY_NO_FAT_CHAIN = 0x08,  // the data is contiguous, the FAT not used
  EXFAT_ENTRY_DIR = 0x10,
  EXFAT_ENTRY_BAD_SIZE = 0x20,      // the set's data length exceeded the volume: clipped to it
};

struct ExfatEntry {
  uint8_t flags = 0;                 // EXFAT_ENTRY_*
  uint16_t attributes = 0;
  std::vector<uint16_t> name;        // UTF-16, at most 255 units
  uint32_t first_cluster = 0;
  uint64_t data_length = 0;
  uint64_t valid_length = 0;         // bytes past it are not data
  int64_t created = 0;               // seconds since 1970: UTC when the set carries a UTC
  int64_t modified = 0;              // offset, else camera clock time; 0 when unset
  int64_t accessed = 0;
  uint16_t created_ms = 0;           // the 10 ms increments, in milliseconds (0 .. 1990)
  uint16_t modified_ms = 0;
  bool is_dir() const { return flags & EXFAT_ENTRY_DIR; }
  bool deleted() const { return flags & EXFAT_ENTRY_DELETED; }
};

struct ExfatVolume {
  explicit ExfatVolume(FatStream *stream) : stream(stream) {}

  FatStream *stream;
  // Boot sector fields.
  uint64_t volume_sectors = 0;
  uint32_t fat_offset = 0;          // sectors
  uint32_t fat_length = 0;          // sectors
  uint32_t heap_offset = 0;         // sectors
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  uint32_t serial = 0;
  uint16_t volume_flags = 0;
  uint8_t num_fats = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t cluster_size = 0;
  bool parsed = false;
  bool from_backup = false;         // the main boot region failed its checksum
  // Root metadata, read by exfat_open.
  uint32_t bitmap_cluster = 0;
  uint64_t bitmap_length = 0;
  uint32_t upcase_cluster = 0;
  uint64_t upcase_length = 0;
  std::string label;                // UTF-8
  // Caches.
  std::vector<uint8_t> fat;         // the whole FAT when small enough
  bool fat_loaded = false;
  std::vector<uint8_t> bitmap;
  bool bitmap_loaded = false;
  std::vector<uint16_t> upcase;     // 65536 units when loaded
  bool upcase_loaded = false;
};

// Checks one boot sector (len >= 512) and fills the geometry. No reads.
bool exfat_parse_boot_sector(ExfatVolume *v, const uint8_t *sector, size_t len);
// The boot region checksum of 11 sectors of bytes_per_sector bytes.
uint32_t exfat_boot_checksum(const uint8_t *region, uint32_t bytes_per_sector);
// The set checksum of count entries of 32 bytes.
uint16_t exfat_set_checksum(const uint8_t *entries, size_t count);
// A name's hash from its up-cased UTF-16 units.
uint16_t exfat_name_hash(const uint16_t *upcased, size_t count);
// Opens the volume at stream offset 0: the main boot region when its checksum holds, else the
// backup region; then the root's bitmap, up-case and label entries. False when neither region
// is sound or the root cannot be read.
bool exfat_open(ExfatVolume *v);

// The FAT entry of cluster c (2 .. cluster count + 1). False on a read error or bad argument.
bool exfat_next_cluster(ExfatVolume *v, uint32_t c, uint32_t *out);
bool exfat_cluster_offset(const ExfatVolume *v, uint32_t c, uint64_t *out);
inline bool exfat_cluster_in_range(const ExfatVolume *v, uint64_t c) {
  return c >= 2 && c <= static_cast<uint64_t>(v->cluster_count) + 1;
}
// Whether the allocation bitmap marks cluster c in use (false when unreadable).
bool exfat_cluster_in_use(ExfatVolume *v, uint32_t c);

// Extents of length bytes of data from first, contiguous or along the chain, bounded by the
// cluster count and a visited set. A chain that ends early or loops gives what came before.
bool exfat_data_extents(ExfatVolume *v, uint32_t first, uint64_t length, bool contiguous,
                        FatExtentList *out);
// A live file's extents (its data length).
bool exfat_file_extents(ExfatVolume *v, const ExfatEntry &e, FatExtentList *out);
// A deleted file's extents: ceil(size / cluster size) contiguous clusters from its first
// cluster, clipped to the volume. *damaged: one of them is in use now.
bool exfat_deleted_extents(ExfatVolume *v, const ExfatEntry &e, FatExtentList *out,
                           bool *damaged);

enum : unsigned { EXFAT_WALK_DELETED = 0x1 };
// Called for each file or folder entry set; returning 0 stops the walk.
using ExfatDirCallback = int (*)(ExfatVolume *v, const ExfatEntry &e, void *user);
// Walks the folder of dir (the root when dir is null). False on a read or input error.
// The folder is read through a small window, so a walk that recurses from the callback holds
// a fixed amount per level whatever the folders' sizes. An entry whose data length exceeds
// the volume's cluster heap comes clipped to it and flagged EXFAT_ENTRY_BAD_SIZE.
bool exfat_parse_directory(ExfatVolume *v, const ExfatEntry *dir, ExfatDirCallback cb, void *user,
                           unsigned options);

bool exfat_free_used_bytes(ExfatVolume *v, uint64_t *free_bytes, uint64_t *used_bytes);
// UTF-8 of a name (unpaired surrogates become U+FFFD).
std::string exfat_name(const ExfatEntry &e);
// Folds a unit through the volume's up-case table (ASCII when it has none).
uint16_t exfat_upcase(ExfatVolume *v, uint16_t unit);
// "/" gives the root (an entry with EXFAT_ENTRY_DIR and first cluster the root's);
// "/DCIM/100CANON/IMG_0001.JPG" matches names through the up-case table. Live entries only.
bool exfat_lookup(ExfatVolume *v, const char *path, ExfatEntry *out);
// Seconds since 1970 of a timestamp, its 10 ms increment and its UTC offset byte.
int64_t exfat_time(uint32_t timestamp, uint8_t increment, uint8_t utc_offset);
