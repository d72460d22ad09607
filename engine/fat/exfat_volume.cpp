// The exFAT volume parser (see exfat_volume.h).
#include "fat/exfat_volume.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "foundation/belog.h"

namespace {

// Upper bound, 64 MiB, on caching the whole FAT in memory; a larger FAT is never cached, and
// exfat_next_cluster then reads each 4-byte entry from the stream.
constexpr size_t kWholeFatMax = 64u << 20;
// One bitmap bit per cluster for the largest cluster count exfat_parse_boot_sector accepts
// (0xFFFFFFF5), rounded up to whole bytes.
constexpr uint64_t kMaxBitmapBytes = (0xFFFFFFF5ull + 7) / 8;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Byte offset of the cluster heap in the stream, where cluster 2 begins; widened first so
// heap_offset times the sector size cannot overflow 32 bits.
uint64_t heap_bytes(const ExfatVolume *v) { return static_cast<uint64_t>(v->heap_offset) * v->bytes_per_sector; }

// Reads length bytes of data from first into out. The extents must lie inside the stream
// before anything is allocated: a boot sector may declare far more than the card holds.
bool read_data(ExfatVolume *v, uint32_t first, uint64_t length, bool contiguous,
               std::vector<uint8_t> *out) {
  // The extents come from exfat_data_extents, so their total is already bounded by length and by
  // the clusters the volume has.
  FatExtentList ext;
  if (!exfat_data_extents(v, first, length, contiguous, &ext)) return false;
  const uint64_t size = v->stream->size();
  // Checked as x.length > size - x.start rather than x.start + x.length > size, so the test itself
  // cannot wrap around.
  for (const FatExtent &x : ext.all())
    if (x.start > size || x.length > size - x.start) return false;
  // The buffer takes the extents' total, which is less than length when the chain ended early;
  // callers that need the full length compare the size themselves, as load_bitmap does.
  out->assign(static_cast<size_t>(ext.total()), 0);
  size_t at = 0;
  for (const FatExtent &x : ext.all()) {
    if (!v->stream->read_at(x.start, out->data() + at, static_cast<size_t>(x.length))) return false;
    at += static_cast<size_t>(x.length);
  }
  return true;
}

// Decodes one entry set starting at raw[0] (a file entry) with count entries available.
// Returns the entries used (>= 1), and *ok when e holds a file or folder.
size_t decode_set(const uint8_t *raw, size_t count, bool deleted, ExfatEntry *e, bool *ok) {
  *ok = false;
  const uint8_t secondary = raw[1];
  // The set needs 2 to 18 secondaries (stream entry plus 1 to 17 name entries), and all of them
  // must lie in the count entries buffered; otherwise only the primary is consumed.
  if (secondary < 2 || secondary > 18 || secondary >= count) return 1;
  // Deleted sets carry the same types with the in-use bit 0x80 cleared.
  const uint8_t stream_type = deleted ? 0x40 : 0xC0;
  const uint8_t name_type = deleted ? 0x41 : 0xC1;
  // The stream extension entry is always the first secondary, 32 bytes after the primary.
  const uint8_t *s = raw + 32;
  if (s[0] != stream_type) return 1;
  const int name_len = s[3];
  // Each name entry holds 15 UTF-16 units, so for example a 20-unit name needs (20 + 14) / 15 = 2
  // name entries, starting at the third entry of the set.
  const int name_entries = (name_len + 14) / 15;
  if (name_len == 0 || name_entries > secondary - 1) return 1;
  for (int i = 0; i < name_entries; ++i)
    if (raw[64 + 32 * i] != name_type) return 1;
  // Further secondaries (vendor extensions) must at least be secondaries of the same state.
  for (int i = 1 + name_entries; i <= secondary; ++i) {
    uint8_t t = raw[32 * i];
    // Bit 0x40 marks a secondary type; the in-use bit 0x80 must be clear for a deleted set and set
    // for a live one.
    if ((t & 0x40) == 0 || ((t & 0x80) != 0) == deleted) return 1;
  }
  // The checksum covers the primary and every secondary the primary declares, including any vendor
  // entries.
  uint16_t sum = exfat_set_checksum(raw, static_cast<size_t>(secondary) + 1);
  bool sum_ok = sum == le16(raw + 2);
  // A deleted set is listed when its name and stream entries are sound (checked above).
  *e = ExfatEntry();
  e->attributes = le16(raw + 4);
  if (deleted) e->flags |= EXFAT_ENTRY_DELETED;
  // A deleted set is not flagged for a failed checksum, since it is listed on the strength of its
  // type checks alone.
  if (!sum_ok && !deleted) e->flags |= EXFAT_ENTRY_BAD_CHECKSUM;
  if (e->attributes & 0x10) e->flags |= EXFAT_ENTRY_DIR;
  if (e->attributes & 0x02) e->flags |= EXFAT_ENTRY_HIDDEN;
  if (s[1] & 0x02) e->flags |= EXFAT_ENTRY_NO_FAT_CHAIN;
  e->valid_length = le64(s + 8);
  e->first_cluster = le32(s + 20);
  e->data_length = le64(s + 24);
  // Each timestamp has its own UTC-offset byte at 22, 23 and 24; only creation and modification
  // have 10 ms increments, at 20 and 21.
  e->created = exfat_time(le32(raw + 8), raw[20], raw[22]);
  e->modified = exfat_time(le32(raw + 12), raw[21], raw[23]);
  e->accessed = exfat_time(le32(raw + 16), 0, raw[24]);
  // The whole increment is kept here, seconds included: 150 gives 1500 ms, while exfat_time adds
  // only its whole second.
  e->created_ms = static_cast<uint16_t>(std::min<int>(raw[20], 199) * 10);
  e->modified_ms = static_cast<uint16_t>(std::min<int>(raw[21], 199) * 10);
  e->name.reserve(static_cast<size_t>(name_len));
  // Reads units only up to name_len, so the unused tail of the last name entry is dropped.
  for (int i = 0; i < name_entries; ++i)
    for (int k = 0; k < 15 && static_cast<int>(e->name.size()) < name_len; ++k)
      e->name.push_back(le16(raw + 64 + 32 * i + 2 + 2 * k));
  *ok = true;
  // Consumed entries are the primary plus its secondaries, which lets the walk skip past the whole
  // set.
  return static_cast<size_t>(secondary) + 1;
}

// A folder read through a window: whatever the folder's size and however deep the walk, one
// level holds kWindow bytes plus its chain position. A chained folder's clusters are counted
// once before the walk (a chain that loops is cut where it meets itself), so the window
// follows the chain without a visited set of its own.
class FolderCursor {
 public:
  // A 64 KiB window, so one open folder holds this much memory however large it is.
  static constexpr size_t kWindow = 64u << 10;
  // Asking ensure for this many bytes guarantees that a complete entry set of 19 entries sits in
  // the window unless the folder ends first.
  static constexpr size_t kSetBytes = 19 * 32;  // the largest entry set

  // dir null: the root.
  bool open(ExfatVolume *v, const ExfatEntry *dir) {
    v_ = v;
    if (dir == nullptr) {
      cluster_ = v->root_cluster;
      // The root is read along its chain only, capped at EXFAT_MAX_DIR_BYTES.
      left_ = EXFAT_MAX_DIR_BYTES;  // the root has no length: its chain, bounded
      contiguous_ = false;
    } else {
      cluster_ = dir->first_cluster;
      left_ = std::min<uint64_t>(dir->data_length, EXFAT_MAX_DIR_BYTES);
      // Trims to whole 32-byte entries: a data length of 100 leaves 96 bytes, three entries.
      left_ -= left_ % 32;
      // A deleted folder's chain is freed: its clusters are read as one run.
      contiguous_ = (dir->flags & EXFAT_ENTRY_NO_FAT_CHAIN) || dir->deleted();
    }
    // An empty folder returns before the window is sized, so ensure reads nothing and available()
    // stays 0.
    if (left_ == 0) return true;
    if (!exfat_cluster_in_range(v, cluster_)) return false;
    const uint64_t cs = v->cluster_size;
    uint64_t clusters = (left_ + cs - 1) / cs;
    if (contiguous_) {
      // A contiguous run cannot go past the last cluster, numbered cluster_count + 1, so at most
      // cluster_count + 2 - cluster_ clusters are read.
      clusters = std::min<uint64_t>(clusters, static_cast<uint64_t>(v->cluster_count) + 2 - cluster_);
    } else if (!chain_clusters(clusters, &clusters)) {
      return false;
    }
    // Caps the bytes to read at what the counted clusters hold, so ensure never follows the chain
    // past the clusters chain_clusters accepted.
    left_ = std::min(left_, clusters * cs);
    // Starting at 0 makes the first ensure read from cluster_ itself rather than advancing first.
    in_cluster_ = 0;
    buf_.resize(kWindow);
    return true;
  }

  // Makes at least want bytes available from data() (fewer only at the folder's end).
  // False on a read error.
  bool ensure(size_t want) {
    if (have_ - pos_ >= want) return true;
    // Keeps any unconsumed bytes by moving them to the front, so a set split across two refills
    // stays whole.
    if (have_ > pos_) std::memmove(buf_.data(), buf_.data() + pos_, have_ - pos_);
    have_ -= pos_;
    pos_ = 0;
    while (have_ < buf_.size() && left_ > 0) {
      const uint64_t cs = v_->cluster_size;
      // The current cluster is used up: step to the next, by number when contiguous or through the
      // FAT otherwise.
      if (in_cluster_ == cs) {
        if (contiguous_) {
          ++cluster_;
        } else {
          uint32_t next = 0;
          if (!exfat_next_cluster(v_, cluster_, &next)) return false;
          cluster_ = next;
        }
        in_cluster_ = 0;
      }
      uint64_t at = 0;
      if (!exfat_cluster_offset(v_, cluster_, &at)) {
        left_ = 0;  // the chain left the volume: the folder ends here
        break;
      }
      // Each read stops at the free space of the window, the end of the current cluster, or the
      // end of the folder, whichever is nearest.
      size_t take = static_cast<size_t>(std::min<uint64_t>({buf_.size() - have_, cs - in_cluster_, left_}));
      if (!v_->stream->read_at(at + in_cluster_, buf_.data() + have_, take)) return false;
      have_ += take;
      in_cluster_ += take;
      left_ -= take;
    }
    return true;
  }
  const uint8_t *data() const { return buf_.data() + pos_; }
  size_t available() const { return have_ - pos_; }
  // Clipped to the buffered bytes, so advancing past the end cannot move pos_ beyond have_.
  void advance(size_t n) { pos_ += std::min(n, have_ - pos_); }

 private:
  // The clusters of the chain from cluster_, at most max, up to where it ends, leaves the
  // volume or meets itself.
  bool chain_clusters(uint64_t max, uint64_t *out) {
    std::unordered_set<uint32_t> seen;
    uint32_t c = cluster_;
    uint64_t n = 0;
    // Stops when max clusters are counted, when the next link is outside 2 .. cluster count + 1
    // (end and bad markers included), or when a cluster repeats.
    while (n < max && exfat_cluster_in_range(v_, c) && seen.insert(c).second) {
      ++n;
      // The FAT entry of the last counted cluster is not read, since no further cluster is needed.
      if (n == max) break;
      uint32_t next = 0;
      if (!exfat_next_cluster(v_, c, &next)) return false;
      c = next;
    }
    // Only a stop on a cluster already seen is reported; a chain that simply ended is not.
    if (n < max && exfat_cluster_in_range(v_, c) && seen.count(c) != 0)
      trace_report("%s: the chain of folder cluster %u loops at %u\n", "exfat_parse_directory",
                   cluster_, c);
    *out = n;
    return true;
  }

  ExfatVolume *v_ = nullptr;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  size_t pos_ = 0;
  uint32_t cluster_ = 0;
  uint64_t in_cluster_ = 0;   // bytes of the current cluster read
  uint64_t left_ = 0;         // bytes of the folder not yet read
  bool contiguous_ = false;
};

// No file holds more than the volume's cluster heap: a larger data length is damage (or an
// attack on the sums made from it) and is clipped and flagged.
void clip_to_volume(const ExfatVolume *v, ExfatEntry *e) {
  // The heap size in bytes: cluster count times cluster size, computed in 64 bits.
  const uint64_t heap = static_cast<uint64_t>(v->cluster_count) * v->cluster_size;
  if (e->data_length > heap) {
    e->data_length = heap;
    e->flags |= EXFAT_ENTRY_BAD_SIZE;
  }
  // Valid length never exceeds the data length, including after the clip above.
  e->valid_length = std::min(e->valid_length, e->data_length);
}

bool load_fat(ExfatVolume *v) {
  // Loads at most once: a failed load is cached too, and later calls then return false without
  // retrying.
  if (v->fat_loaded) return !v->fat.empty();
  v->fat_loaded = true;
  // The FAT holds cluster_count + 2 four-byte entries, since entries 0 and 1 precede cluster 2.
  uint64_t need = (static_cast<uint64_t>(v->cluster_count) + 2) * 4;
  const uint64_t at = static_cast<uint64_t>(v->fat_offset) * v->bytes_per_sector;
  if (need > kWholeFatMax || at > v->stream->size() || need > v->stream->size() - at) return false;
  v->fat.resize(static_cast<size_t>(need));
  if (!v->stream->read_at(static_cast<uint64_t>(v->fat_offset) * v->bytes_per_sector, v->fat.data(),
                          v->fat.size()))
    v->fat.clear();
  return !v->fat.empty();
}

bool load_bitmap(ExfatVolume *v) {
  if (v->bitmap_loaded) return !v->bitmap.empty();
  v->bitmap_loaded = true;
  // One bit per cluster: for example, 1000 clusters need 125 bytes.
  uint64_t need = (static_cast<uint64_t>(v->cluster_count) + 7) / 8;
  // The bitmap entry must declare at least one bit per cluster; only that many bytes are read,
  // from contiguous clusters.
  if (v->bitmap_cluster == 0 || v->bitmap_length < need || need > kMaxBitmapBytes) return false;
  std::vector<uint8_t> data;
  if (!read_data(v, v->bitmap_cluster, need, true, &data) || data.size() != need) return false;
  v->bitmap = std::move(data);
  return true;
}

void load_upcase(ExfatVolume *v) {
  if (v->upcase_loaded) return;
  v->upcase_loaded = true;
  // At most 0x20000 two-byte units are accepted; a missing or unreadable table leaves upcase
  // empty, and exfat_upcase then folds ASCII only.
  if (v->upcase_cluster == 0 || v->upcase_length < 2 || v->upcase_length > 0x20000 * 2) return;
  std::vector<uint8_t> data;
  if (!read_data(v, v->upcase_cluster, v->upcase_length, true, &data)) return;
  std::vector<uint16_t> table(65536);
  // Starts as the identity, so units the table does not reach map to themselves.
  for (uint32_t i = 0; i < 65536; ++i) table[i] = static_cast<uint16_t>(i);
  // Compressed: 0xFFFF n skips n identity-mapped units.
  uint32_t ch = 0;
  for (size_t i = 0; i + 1 < data.size() && ch < 65536; i += 2) {
    uint16_t u = le16(&data[i]);
    // For example, units 0041 FFFF 0005 0042 map unit 0 to 0x41, skip units 1 to 5, then map unit
    // 6 to 0x42.
    if (u == 0xFFFF && i + 3 < data.size()) {
      ch += le16(&data[i + 2]);
      i += 2;
    } else {
      table[ch++] = u;
    }
  }
  v->upcase = std::move(table);
}

}  // namespace

// ---- Checksums and times ---------------------------------------------------------------------

uint32_t exfat_boot_checksum(const uint8_t *region, uint32_t bps) {
  uint32_t sum = 0;
  for (uint64_t i = 0; i < 11ull * bps; ++i) {
    // Bytes 106 and 107 hold the volume flags and 112 the percentage in use, both excluded from
    // the boot checksum as exFAT defines it.
    if (i == 106 || i == 107 || i == 112) continue;
    // A rotate-right by one bit, then the byte added.
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  return sum;
}

uint16_t exfat_set_checksum(const uint8_t *entries, size_t count) {
  uint16_t sum = 0;
  for (size_t i = 0; i < count * 32; ++i) {
    // Bytes 2 and 3 of the primary entry hold this checksum itself.
    if (i == 2 || i == 3) continue;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + entries[i]);
  }
  return sum;
}

uint16_t exfat_name_hash(const uint16_t *up, size_t count) {
  uint16_t h = 0;
  for (size_t i = 0; i < count; ++i) {
    // Each unit is hashed low byte first, then high byte, with the same rotate-and-add.
    h = static_cast<uint16_t>(((h & 1) ? 0x8000 : 0) + (h >> 1) + (up[i] & 0xFF));
    h = static_cast<uint16_t>(((h & 1) ? 0x8000 : 0) + (h >> 1) + (up[i] >> 8));
  }
  return h;
}

int64_t exfat_time(uint32_t ts, uint8_t increment, uint8_t utc) {
  int64_t t = fat_time(static_cast<uint16_t>(ts >> 16), static_cast<uint16_t>(ts & 0xFFFF));
  // A zero FAT time means the field is unset, and no offset is applied to it.
  if (t == 0) return 0;
  // The increment counts 10 ms, so 0 .. 199 adds 0 or 1 second; larger values are ignored.
  if (increment < 200) t += increment / 100;
  // Bit 7 marks the offset as valid; without it the local time is returned unchanged.
  if (utc & 0x80) {
    int off = utc & 0x7F;
    if (off & 0x40) off -= 0x80;  // seven-bit signed, in 15-minute steps
    // An offset of 0x04 (plus one hour) subtracts 3600 s to reach UTC; 0x7C becomes -4 and adds
    // 3600 s.
    t -= static_cast<int64_t>(off) * 15 * 60;
  }
  return t;
}

// ---- Volume ----------------------------------------------------------------------------------

bool exfat_parse_boot_sector(ExfatVolume *v, const uint8_t *b, size_t len) {
  v->parsed = false;
  if (b == nullptr || len < 512) return false;
  if (std::memcmp(b + 3, "EXFAT   ", 8) != 0 || b[510] != 0x55 || b[511] != 0xAA) return false;
  // Bytes 11 .. 63 must be zero in an exFAT boot sector.
  for (int i = 11; i < 64; ++i)
    if (b[i] != 0) return false;
  uint8_t bps_shift = b[108], spc_shift = b[109];
  // Sectors are 512 to 4096 bytes, and a cluster is at most 2^25 bytes (32 MiB).
  if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift) return false;
  uint64_t vol = le64(b + 72);
  uint32_t fat_off = le32(b + 80), fat_len = le32(b + 84), heap = le32(b + 88);
  uint32_t count = le32(b + 92), root = le32(b + 96);
  uint8_t fats = b[110];
  // The FAT must lie past the 24 sectors of the main and backup boot regions; the cluster count
  // cannot reach the bad and end markers.
  if (fats < 1 || fats > 2 || fat_off < 24 || count == 0 || count > 0xFFFFFFF5u) return false;
  // The FAT must hold an entry for every cluster plus the two reserved entries.
  if (static_cast<uint64_t>(fat_len) << bps_shift < (static_cast<uint64_t>(count) + 2) * 4) return false;
  if (static_cast<uint64_t>(heap) < static_cast<uint64_t>(fat_off) + static_cast<uint64_t>(fat_len) * fats)
    return false;
  // The heap's last cluster must end within the declared volume sectors.
  if (static_cast<uint64_t>(heap) + (static_cast<uint64_t>(count) << spc_shift) > vol) return false;
  if (root < 2 || root > static_cast<uint64_t>(count) + 1) return false;
  v->volume_sectors = vol;
  v->fat_offset = fat_off;
  v->fat_length = fat_len;
  v->heap_offset = heap;
  v->cluster_count = count;
  v->root_cluster = root;
  v->serial = le32(b + 100);
  v->volume_flags = le16(b + 106);
  v->num_fats = fats;
  v->bytes_per_sector = 1u << bps_shift;
  v->cluster_size = 1u << (bps_shift + spc_shift);
  v->parsed = true;
  return true;
}

namespace {

// A boot region of 12 sectors at byte at whose checksum sector holds; bps, when not 0, is the
// sector size the region must declare.
bool region_sound(FatStream *stream, uint64_t at, uint32_t bps, ExfatVolume *out) {
  uint8_t sector[512];
  ExfatVolume probe(stream);
  // Only the first 512 bytes are parsed at first, since the sector size is not known until the
  // boot sector gives it.
  if (!stream->read_at(at, sector, sizeof sector) || !exfat_parse_boot_sector(&probe, sector, 512))
    return false;
  if (bps != 0 && probe.bytes_per_sector != bps) return false;
  // Once known, the declared sector size sets the size of the region read next.
  bps = probe.bytes_per_sector;
  std::vector<uint8_t> region(12ull * bps);
  if (!stream->read_at(at, region.data(), region.size())) return false;
  uint32_t sum = exfat_boot_checksum(region.data(), bps);
  // Sector 11 of the region is the checksum sector: every 32-bit word in it must equal the
  // checksum of sectors 0 .. 10.
  for (uint32_t i = 0; i < bps / 4; ++i)
    if (le32(&region[11ull * bps + 4 * i]) != sum) return false;
  *out = std::move(probe);
  return true;
}

}  // namespace

bool exfat_open(ExfatVolume *v) {
  FatStream *stream = v->stream;
  *v = ExfatVolume(stream);
  if (stream == nullptr) return false;
  bool ok = region_sound(stream, 0, 0, v);
  // The backup region sits 12 sectors on, in the volume's own sector size.
  for (uint32_t shift = 9; shift <= 12 && !ok; ++shift) {
    // The backup's offset depends on the sector size it should declare, so each size from 512 to
    // 4096 is tried; a 4096-byte volume has its backup at 49152.
    ok = region_sound(stream, 12ull << shift, 1u << shift, v);
    v->from_backup = ok;
  }
  if (!ok) return false;
  // The root's bitmap, up-case and label entries.
  FolderCursor root;
  // A root whose first entry cannot be read fails the open.
  if (!root.open(v, nullptr) || !root.ensure(32) || root.available() < 32) return false;
  for (; root.ensure(32) && root.available() >= 32; root.advance(32)) {
    const uint8_t *e = root.data();
    // A zero entry type ends the folder.
    if (e[0] == 0x00) break;
    if (e[0] == 0x81) {
      // With two FATs, each has its bitmap; the volume flags name the active one.
      bool second = e[1] & 1;
      // With one FAT only the bitmap entry whose flag bit is clear is taken.
      bool want_second = v->num_fats == 2 && (v->volume_flags & 1);
      if (second == want_second) {
        v->bitmap_cluster = le32(e + 20);
        v->bitmap_length = le64(e + 24);
      }
    } else if (e[0] == 0x82) {
      v->upcase_cluster = le32(e + 20);
      v->upcase_length = le64(e + 24);
    } else if (e[0] == 0x83) {
      ExfatEntry tmp;
      // The label entry holds up to 11 units after its count byte.
      for (int k = 0; k < std::min<int>(e[1], 11); ++k) tmp.name.push_back(le16(e + 2 + 2 * k));
      v->label = exfat_name(tmp);
    }
  }
  return true;
}

bool exfat_cluster_offset(const ExfatVolume *v, uint32_t c, uint64_t *out) {
  if (!v->parsed || !exfat_cluster_in_range(v, c)) return false;
  *out = heap_bytes(v) + static_cast<uint64_t>(c - 2) * v->cluster_size;
  return true;
}

bool exfat_next_cluster(ExfatVolume *v, uint32_t c, uint32_t *out) {
  if (!v->parsed || !exfat_cluster_in_range(v, c)) return false;
  if (load_fat(v)) {
    *out = le32(&v->fat[static_cast<size_t>(c) * 4]);
    return true;
  }
  uint8_t b[4];
  // Without the cache, reads the single 4-byte entry at the FAT offset plus 4 × c.
  if (!v->stream->read_at(static_cast<uint64_t>(v->fat_offset) * v->bytes_per_sector + 4ull * c, b, 4))
    return false;
  *out = le32(b);
  return true;
}

bool exfat_cluster_in_use(ExfatVolume *v, uint32_t c) {
  if (!exfat_cluster_in_range(v, c) || !load_bitmap(v)) return false;
  uint32_t i = c - 2;
  // Cluster c is bit c - 2, least significant first: cluster 10 is bit 0 of byte 1.
  return (v->bitmap[i / 8] >> (i % 8)) & 1;
}

bool exfat_data_extents(ExfatVolume *v, uint32_t first, uint64_t length, bool contiguous,
                        FatExtentList *out) {
  out->clear();
  if (!v->parsed) return false;
  // A zero length succeeds with no extents, before the first cluster is checked.
  if (length == 0) return true;
  if (!exfat_cluster_in_range(v, first)) return false;
  const uint64_t cs = v->cluster_size;
  if (contiguous) {
    // Bytes from first to the heap end, which clip the single contiguous extent.
    uint64_t avail = (static_cast<uint64_t>(v->cluster_count) + 2 - first) * cs;
    uint64_t start = 0;
    exfat_cluster_offset(v, first, &start);
    out->add(start, std::min(length, avail));
    return true;
  }
  std::unordered_set<uint32_t> seen;
  uint32_t c = first;
  uint64_t left = length;
  // One extent per cluster, the last one shorter when length is not a cluster multiple; a chain
  // that leaves the range or repeats a cluster ends the list and still succeeds.
  while (left > 0 && exfat_cluster_in_range(v, c) && seen.insert(c).second) {
    uint64_t start = 0;
    exfat_cluster_offset(v, c, &start);
    uint64_t take = std::min(left, cs);
    out->add(start, take);
    left -= take;
    if (left == 0) break;
    uint32_t next = 0;
    if (!exfat_next_cluster(v, c, &next)) return false;
    c = next;
  }
  return true;
}

bool exfat_file_extents(ExfatVolume *v, const ExfatEntry &e, FatExtentList *out) {
  return exfat_data_extents(v, e.first_cluster, e.data_length, e.flags & EXFAT_ENTRY_NO_FAT_CHAIN, out);
}

bool exfat_deleted_extents(ExfatVolume *v, const ExfatEntry &e, FatExtentList *out, bool *damaged) {
  *damaged = false;
  // A deleted file's chain entries are freed, so its data is taken as contiguous from its first
  // cluster.
  if (!exfat_data_extents(v, e.first_cluster, e.data_length, true, out)) return false;
  if (out->count() == 0) return true;
  uint64_t clusters = (out->total() + v->cluster_size - 1) / v->cluster_size;
  for (uint64_t i = 0; i < clusters && !*damaged; ++i)
    *damaged = exfat_cluster_in_use(v, static_cast<uint32_t>(e.first_cluster + i));
  return true;
}

bool exfat_parse_directory(ExfatVolume *v, const ExfatEntry *dir, ExfatDirCallback cb, void *user,
                           unsigned options) {
  if (!v->parsed || cb == nullptr) return false;
  FolderCursor cur;
  if (!cur.open(v, dir)) return false;
  const bool with_deleted = options & EXFAT_WALK_DELETED;
  for (;;) {
    if (!cur.ensure(FolderCursor::kSetBytes)) return false;
    // Counts only whole entries in the window; zero means the folder is exhausted.
    const size_t count = cur.available() / 32;
    if (count == 0) break;
    const uint8_t *raw = cur.data();
    if (raw[0] == 0x00) break;  // end of the folder
    bool live = raw[0] == 0x85, gone = raw[0] == 0x05;
    // Other entry types, including secondaries outside a set and deleted sets without
    // EXFAT_WALK_DELETED, are skipped one entry at a time.
    if (!live && !(gone && with_deleted)) {
      cur.advance(32);
      continue;
    }
    ExfatEntry e;
    bool ok = false;
    size_t used = decode_set(raw, count, gone, &e, &ok);
    if (ok) clip_to_volume(v, &e);
    // The callback may walk a subfolder: the window is left as it is meanwhile.
    if (ok && cb(v, e, user) == 0) return true;
    // A set that fails decoding advances one entry only; its secondaries are then skipped as
    // non-primary types.
    cur.advance(32 * (ok ? used : 1));
  }
  return true;
}

bool exfat_free_used_bytes(ExfatVolume *v, uint64_t *free_bytes, uint64_t *used_bytes) {
  if (!v->parsed || !load_bitmap(v)) return false;
  uint64_t used = 0;
  // Counts set bits for clusters 0 .. cluster_count - 1 only, ignoring padding bits in the last
  // byte.
  for (uint32_t i = 0; i < v->cluster_count; ++i) used += (v->bitmap[i / 8] >> (i % 8)) & 1;
  *used_bytes = used * v->cluster_size;
  *free_bytes = (static_cast<uint64_t>(v->cluster_count) - used) * v->cluster_size;
  return true;
}

std::string exfat_name(const ExfatEntry &e) {
  FatDirEntry tmp;
  // Names beyond FAT_LONG_NAME_MAX units are truncated before conversion.
  size_t n = std::min<size_t>(e.name.size(), FAT_LONG_NAME_MAX);
  std::copy_n(e.name.begin(), n, tmp.long_name);
  tmp.long_len = static_cast<uint8_t>(n);
  return n == 0 ? std::string() : fat_entry_name(tmp);
}

uint16_t exfat_upcase(ExfatVolume *v, uint16_t u) {
  load_upcase(v);
  if (!v->upcase.empty()) return v->upcase[u];
  // Without a table, only ASCII a .. z are folded.
  return u >= 'a' && u <= 'z' ? static_cast<uint16_t>(u - 32) : u;
}

namespace {

struct Find {
  std::vector<uint16_t> want;  // up-cased
  ExfatEntry found;
  bool hit = false;
};

// Sizes are compared first; the first entry whose up-cased units all match wins and stops the walk
// by returning 0.
int find_cb(ExfatVolume *v, const ExfatEntry &e, void *user) {
  auto *f = static_cast<Find *>(user);
  if (e.name.size() != f->want.size()) return 1;
  for (size_t i = 0; i < e.name.size(); ++i)
    if (exfat_upcase(v, e.name[i]) != f->want[i]) return 1;
  f->found = e;
  f->hit = true;
  return 0;
}

}  // namespace

bool exfat_lookup(ExfatVolume *v, const char *path, ExfatEntry *out) {
  if (!v->parsed || path == nullptr) return false;
  ExfatEntry cur;
  // A synthetic root entry, so "/" or an empty path returns it directly.
  cur.flags = EXFAT_ENTRY_DIR;
  cur.first_cluster = v->root_cluster;
  bool at_root = true;
  std::string p(path);
  size_t pos = 0;
  int depth = 0;
  while (pos < p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(pos, slash - pos);
    pos = slash + 1;
    // Empty parts are skipped, so repeated or trailing slashes are ignored.
    if (part.empty()) continue;
    // A path can descend only through folders, at most 64 levels.
    if (!cur.is_dir() || ++depth > 64) return false;
    UChar buf[512];
    int32_t n = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(buf, 512, &n, part.data(), static_cast<int32_t>(part.size()), 0xFFFD,
                         nullptr, &err);
    // Invalid UTF-8 becomes U+FFFD; a part over 255 UTF-16 units, the longest exFAT name, cannot
    // match and fails.
    if (U_FAILURE(err) || n > 255) return false;
    Find f;
    for (int32_t i = 0; i < n; ++i) f.want.push_back(exfat_upcase(v, buf[i]));
    // The root is walked with dir null, since its entry has no length; options 0 lists live
    // entries only.
    if (!exfat_parse_directory(v, at_root ? nullptr : &cur, find_cb, &f, 0) || !f.hit) return false;
    cur = f.found;
    at_root = false;
  }
  *out = cur;
  return true;
}
