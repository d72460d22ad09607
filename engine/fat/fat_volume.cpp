// The FAT volume parser (see fat_volume.h).
#include "fat/fat_volume.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "foundation/belog.h"

namespace {

// A FAT copy cached whole up to this many bytes (a 2 TB FAT32 card with 32 KiB clusters).
constexpr uint64_t kFatWholeLimit = 256ull << 20;
// When the FAT is too large to cache whole, or its whole read failed, only this many sectors of
// copy 0 are kept.
constexpr size_t kFatLruSectors = 256;

inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool is_pow2(uint32_t x) { return x && !(x & (x - 1)); }

// Bytes of FAT copy 0 that entries 0 .. cluster count + 1 occupy.
uint64_t fat_needed_bytes(const FatVolume *v) {
  // Entries 0 and 1 are reserved, so the table has cluster count + 2 entries. FAT12 packs two
  // entries into 3 bytes: 4000 clusters give 4002 entries, and (12006 + 1) / 2 = 6003 bytes.
  uint64_t entries = v->cluster_count + 2;
  switch (v->type) {
    case FAT_TYPE_12: return (entries * 3 + 1) / 2;
    case FAT_TYPE_16: return entries * 2;
    default: return entries * 4;
  }
}

uint64_t fat_copy_offset(const FatVolume *v, unsigned k) {
  // Copy k starts after the reserved sectors and the k copies before it. Example: 32 reserved
  // sectors, 1000 sectors per FAT and 512-byte sectors put copy 1 at (32 + 1000) * 512 = 528384.
  return (v->reserved_sectors + k * v->sectors_per_fat) * v->bytes_per_sector;
}

// n bytes at byte off of FAT copy 0, through the cache.
bool fat_cached_bytes(FatVolume *v, uint64_t off, uint8_t *out, size_t n) {
  // fat_state is 0 when untried, 1 when the copy is held whole, and 2 for the sector LRU. It is
  // set to 2 before the attempt, so a read that fails or is too large is never tried again.
  if (v->fat_state == 0) {
    uint64_t need = fat_needed_bytes(v);
    v->fat_state = 2;
    if (need <= kFatWholeLimit) {
      try {
        v->fat.resize(need);
        if (v->stream->read_at(fat_copy_offset(v, 0), v->fat.data(), need)) {
          v->fat_state = 1;
        } else {
          std::vector<uint8_t>().swap(v->fat);  // a short stream: read sector by sector
        }
      } catch (const std::bad_alloc &) {
        std::vector<uint8_t>().swap(v->fat);
      }
    }
  }
  if (v->fat_state == 1) {
    // The bound is written as n > size - off so that off + n cannot overflow.
    if (off > v->fat.size() || n > v->fat.size() - off) return false;
    std::memcpy(out, v->fat.data() + off, n);
    return true;
  }
  // Sector LRU.
  const uint64_t bps = v->bytes_per_sector;
  // A request may cross a sector boundary. A FAT12 entry at byte 511 of a 512-byte sector takes 1
  // byte from that sector and 1 from the next.
  while (n > 0) {
    uint64_t sector = off / bps;
    size_t in = static_cast<size_t>(off % bps);
    size_t take = std::min<size_t>(n, bps - in);
    auto it = v->lru_index.find(sector);
    if (it != v->lru_index.end()) {
      // A hit moves to the front, so the back of the list is always the least recently used
      // sector.
      v->lru.splice(v->lru.begin(), v->lru, it->second);
    } else {
      std::vector<uint8_t> buf(bps);
      if (!v->stream->read_at(fat_copy_offset(v, 0) + sector * bps, buf.data(), bps)) return false;
      v->lru.emplace_front(sector, std::move(buf));
      v->lru_index[sector] = v->lru.begin();
      // Eviction drops the back sector from both the list and the index, keeping the two in step.
      if (v->lru.size() > kFatLruSectors) {
        v->lru_index.erase(v->lru.back().first);
        v->lru.pop_back();
      }
    }
    // The front is the sector just found or just loaded.
    std::memcpy(out, v->lru.front().second.data() + in, take);
    out += take;
    off += take;
    n -= take;
  }
  return true;
}

// The raw (unnormalised, FAT32 masked) entry of cluster c in copy k.
bool fat_raw_entry(FatVolume *v, uint64_t c, unsigned k, uint32_t *out) {
  uint8_t b[4] = {};
  uint64_t off;
  size_t n;
  switch (v->type) {
    // FAT12 entry c starts at byte c + c/2. Two bytes are read and split by the parity of c below:
    // c = 5 reads bytes 7 and 8 and keeps the top 12 bits.
    case FAT_TYPE_12: off = c + c / 2; n = 2; break;
    case FAT_TYPE_16: off = c * 2; n = 2; break;
    case FAT_TYPE_32: off = c * 4; n = 4; break;
    default: return false;
  }
  bool ok = k == 0 ? fat_cached_bytes(v, off, b, n)
                   : v->stream->read_at(fat_copy_offset(v, k) + off, b, n);
  if (!ok) {
    trace_report("%s: Can't seek and read FAT%d entry of cluster %u\n", "fat_raw_entry",
                 v->type == FAT_TYPE_12 ? 12 : v->type == FAT_TYPE_16 ? 16 : 32,
                 static_cast<unsigned>(c));
    return false;
  }
  switch (v->type) {
    case FAT_TYPE_12: {
      uint16_t w = le16(b);
      *out = (c & 1) ? (w >> 4) : (w & 0x0FFF);
      break;
    }
    case FAT_TYPE_16: *out = le16(b); break;
    // The top four bits of a FAT32 entry are reserved and are masked off here.
    default: *out = le32(b) & 0x0FFFFFFF; break;
  }
  return true;
}

// Visited bits of file-chain walks (one walk at a time per volume).
class ChainVisit {
 public:
  explicit ChainVisit(FatVolume *v) : v_(v) {
    // There is one bit per entry 0 .. cluster count + 1. The vector lives on the volume and is
    // reused by each walk.
    size_t words = static_cast<size_t>((v->cluster_count + 2 + 63) / 64);
    if (v_->visit_bits.size() != words) v_->visit_bits.assign(words, 0);
  }
  ~ChainVisit() {
    // Only the bits this walk set are cleared, so ending a short walk costs its own length, not
    // the volume's size.
    for (uint32_t c : v_->visit_touched) v_->visit_bits[c / 64] = 0;
    v_->visit_touched.clear();
  }
  // True the first time c is seen.
  bool first(uint32_t c) {
    // The caller must pass c within the table; chain_extents checks it through fat_cluster_offset
    // first.
    uint64_t &w = v_->visit_bits[c / 64];
    uint64_t bit = uint64_t{1} << (c % 64);
    if (w & bit) return false;
    w |= bit;
    v_->visit_touched.push_back(c);
    return true;
  }

 private:
  FatVolume *v_;
};

// Code-page letters (0x80 and above) are valid: a computer writes "CAFÉ~1.TXT" with them,
// and refusing the entry would lose the file.
bool valid_name_byte(uint8_t b) {
  if (b >= 0x80) return true;
  if (b >= '0' && b <= '9') return true;
  if (b >= 'A' && b <= 'Z') return true;
  if (b == ' ') return true;
  // The b != 0 test is needed because strchr would match a zero byte against the string's
  // terminator.
  return b != 0 && std::strchr("$%'-_@~`!(){}^#&", b) != nullptr;
}

bool valid_short_name(const uint8_t *name, bool deleted) {
  // Dot entries hold '.', which valid_name_byte refuses, so they are accepted here by exact match.
  if (std::memcmp(name, ".          ", 11) == 0 || std::memcmp(name, "..         ", 11) == 0)
    return true;
  for (int i = 0; i < 11; ++i) {
    uint8_t b = name[i];
    if (valid_name_byte(b)) continue;
    // A first byte of 0x05 stands for a name starting with 0xE5. The deleted mark is allowed only
    // when the caller walks deleted entries.
    if (i == 0 && (b == 0x05 || (deleted && b == 0xE5))) continue;
    return false;
  }
  return true;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

const int kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Adds a long-name slot to the state; false when the slot is refused.
bool lfn_add_slot(const uint8_t *raw, bool deleted, FatLfnState *s) {
  // A long-name slot must have zero in byte 12 and in its cluster field, or it is refused.
  if (raw[12] != 0 || le16(raw + 26) != 0) return false;
  int sum = raw[13];
  // A different checksum means another name, so slots gathered for an earlier name are dropped.
  if (sum != s->checksum) s->clear();
  int slot;
  if (deleted) {
    if (++s->deleted_slots > FAT_LFN_SLOTS) return false;
    // A deleted slot's sequence byte is overwritten, so slots are placed from the end backwards.
    // The first one seen goes to the last slot, the next one below it, and so on; fat_decode_entry
    // reads from the lowest slot filled.
    slot = FAT_LFN_SLOTS - s->deleted_slots;
  } else {
    int n = raw[0] & 0x3F;
    if (n < 1 || n > FAT_LFN_SLOTS) return false;
    // The 0x40 bit marks the first slot stored, the name's last part, and starts a fresh name. Any
    // other live slot must be numbered one below the previous slot, or the name is dropped.
    if (raw[0] & 0x40) {
      s->clear();
    } else if (n != s->last_seq - 1) {
      s->clear();
      return false;
    }
    s->last_seq = n;
    slot = n - 1;
  }
  // A live 20th slot ends the 255-unit field; deleted slots may land anywhere, so slot 19
  // takes a whole slot's units there (the buffer has room for them).
  int units = (!deleted && slot == FAT_LFN_SLOTS - 1) ? 8 : 13;
  for (int i = 0; i < units; ++i) s->units[slot * 13 + i] = le16(raw + kLfnOffsets[i]);
  s->checksum = sum;
  return true;
}

void lfn_take(const uint16_t *from, int max, FatDirEntry *out) {
  int n = 0;
  // Copying stops at a zero unit, at max, or at FAT_LONG_NAME_MAX, whichever comes first.
  while (n < max && n < FAT_LONG_NAME_MAX && from[n] != 0) {
    out->long_name[n] = from[n];
    ++n;
  }
  out->long_len = static_cast<uint8_t>(n);
}

std::string utf16_to_utf8(const uint16_t *units, int count) {
  if (count <= 0) return {};
  // Each UTF-16 unit needs at most 3 bytes of UTF-8, so this buffer always fits. Unpaired
  // surrogates become U+FFFD instead of failing the conversion.
  std::string out(static_cast<size_t>(count) * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len,
                     reinterpret_cast<const UChar *>(units), count, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

bool name_equal_ascii_case(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

}  // namespace

// ---- Streams -----------------------------------------------------------------------------

bool FatMemoryStream::seek(uint64_t pos) {
  if (pos > size_) return false;
  pos_ = pos;
  return true;
}

bool FatMemoryStream::read(void *buf, size_t n) {
  // seek keeps pos_ at or below size_, so size_ - pos_ cannot wrap around.
  if (n > size_ - pos_) return false;
  if (n) std::memcpy(buf, data_ + pos_, n);
  pos_ += n;
  return true;
}

FatFdStream::FatFdStream(int fd, uint64_t base) : fd_(fd), base_(base) {
  struct stat st {};
  // The size counts only the bytes after base, and is zero when the file is no longer than base.
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > base)
    size_ = static_cast<uint64_t>(st.st_size) - base;
}

bool FatFdStream::seek(uint64_t pos) {
  if (pos > size_) return false;
  pos_ = pos;
  return true;
}

bool FatFdStream::read(void *buf, size_t n) {
  if (n > size_ - pos_) return false;
  auto *p = static_cast<uint8_t *>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd_, p + done, n - done, static_cast<off_t>(base_ + pos_ + done));
    // A read cut short by a signal is retried. End of file or an error fails the read and leaves
    // pos_ unchanged.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  pos_ += n;
  return true;
}

// ---- Extents -----------------------------------------------------------------------------

void FatExtentList::add(uint64_t start, uint64_t length) {
  // Zero-length pieces are ignored.
  if (length == 0) return;
  if (!extents_.empty()) {
    FatExtent &last = extents_.back();
    uint64_t end = last.start + last.length;
    // A piece starting inside the last extent or right at its end extends it, and total_ grows
    // only by the new bytes. Example: last {1000, 512} and add(1512, 512) gives {1000, 1024} with
    // total +512. Only the last extent is checked.
    if (start >= last.start && start <= end) {
      uint64_t new_end = start + length;
      if (new_end > end) {
        total_ += new_end - end;
        last.length = new_end - last.start;
      }
      return;
    }
  }
  extents_.push_back({start, length});
  total_ += length;
}

void FatLfnState::clear() {
  std::memset(units, 0, sizeof units);
  last_seq = 0;
  // A checksum of -1 matches no byte, so the next slot always starts a fresh name.
  checksum = -1;
  deleted_slots = 0;
}

// ---- Boot sector -------------------------------------------------------------------------

bool fat_parse_boot_sector(FatVolume *v, const uint8_t *sector, size_t len, int *type) {
  // Every cached item is reset first, so a failed parse leaves an unparsed volume with nothing
  // left over from an earlier one.
  uint8_t buf[512];
  v->parsed = false;
  v->type = FAT_TYPE_NONE;
  v->fat_state = 0;
  v->fat.clear();
  v->lru.clear();
  v->lru_index.clear();
  v->visit_bits.clear();
  v->root_label_done = false;
  v->root_label.clear();
  // Without a sector given, the first 512 bytes of the stream are parsed.
  if (!sector) {
    if (!v->stream || !v->stream->read_at(0, buf, sizeof buf)) {
      trace_report("%s: Can't seek and read boot sector\n", "fat_parse_boot_sector");
      return false;
    }
    sector = buf;
    len = sizeof buf;
  }
  if (len < 512) return false;
  const uint8_t *b = sector;
  // The sector must begin with a boot jump: 0xEB with 0x90 two bytes on, or 0xE9.
  if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) return false;
  if (b[510] != 0x55 && b[511] != 0xAA) return false;
  uint32_t bps = le16(b + 11);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  uint32_t spc = b[13];
  // A cluster is a power-of-two number of sectors, at most 128, and no more than 32 KiB.
  if (!is_pow2(spc) || spc > 128 || spc * bps > 32768) return false;
  uint32_t reserved = le16(b + 14);
  uint32_t fats = b[16];
  if (reserved == 0 || fats == 0) return false;
  uint8_t media = b[21];
  // The media byte must be 0xF0 or 0xF8 and above.
  if (media != 0xF0 && media < 0xF8) return false;
  uint32_t total16 = le16(b + 19), total32 = le32(b + 32);
  // Exactly one of the 16-bit and 32-bit total sector counts may be set.
  if ((total16 != 0) == (total32 != 0)) return false;

  // The 16-bit sectors-per-FAT field is used when set; otherwise the 32-bit field is used.
  uint64_t spf = le16(b + 22) ? le16(b + 22) : le32(b + 36);
  uint64_t total = total16 ? total16 : total32;
  uint32_t root_entries = le16(b + 17);
  if (spf == 0) return false;
  // The fixed root holds 32-byte entries, rounded up to whole sectors: 512 entries at 512 bytes
  // per sector give 32 sectors.
  uint64_t root_sectors = (uint64_t{root_entries} * 32 + bps - 1) / bps;
  // The data area starts after the reserved sectors, every FAT copy and the fixed root.
  uint64_t fds = root_sectors + spf * fats + reserved;
  if (fds >= total) return false;
  uint64_t cc = (total - fds) / spc;
  if (cc == 0) return false;
  // The type follows from the cluster count alone: 3000 clusters make FAT12, 60000 make FAT16, and
  // 70000 make FAT32.
  int t = cc < 4085 ? FAT_TYPE_12 : cc < 65525 ? FAT_TYPE_16 : FAT_TYPE_32;
  // Cluster numbers above 0x0FFFFFF6 would read as marks.
  if (cc + 1 >= FAT_CLUSTER_BAD) return false;

  v->bytes_per_sector = bps;
  v->sectors_per_cluster = spc;
  v->reserved_sectors = reserved;
  v->num_fats = fats;
  v->root_entries = root_entries;
  v->media = media;
  v->sectors_per_fat = spf;
  v->total_sectors = total;
  v->first_data_sector = fds;
  v->cluster_count = cc;
  v->cluster_size = spc * bps;
  v->type = t;
  // The FAT must hold an entry for every cluster.
  if (fat_needed_bytes(v) > spf * bps) {
    v->type = FAT_TYPE_NONE;
    return false;
  }
  const uint8_t *label;
  if (t == FAT_TYPE_32) {
    v->root_cluster = le32(b + 44);
    v->root_dir_offset = 0;
    v->root_dir_sectors = 0;
    // The label field sits at a different place in FAT32 boot sectors than in FAT12/16 ones.
    label = b + 71;
  } else {
    v->root_cluster = 0;
    // A FAT12/16 root directory lies right after the reserved sectors and all FAT copies.
    v->root_dir_offset = (reserved + spf * fats) * bps;
    v->root_dir_sectors = root_sectors;
    label = b + 43;
  }
  std::memcpy(v->boot_label, label, 11);
  v->boot_label[11] = '\0';
  // Trailing spaces of the label are cut.
  for (int i = 10; i >= 0 && v->boot_label[i] == ' '; --i) v->boot_label[i] = '\0';
  v->parsed = true;
  if (type) *type = t;
  return true;
}

bool fat_valid(FatVolume *v) {
  // The boot sector is parsed on demand when the volume has not been parsed yet.
  if (!v->parsed && !fat_parse_boot_sector(v, nullptr, 0, nullptr)) return false;
  // Entries 0 and 1 read directly: checking a volume never loads its whole FAT.
  uint8_t b[8];
  if (!v->stream->read_at(fat_copy_offset(v, 0), b, sizeof b)) return false;
  uint32_t e0, e1;
  switch (v->type) {
    case FAT_TYPE_12: e0 = le16(b) & 0x0FFF; e1 = le16(b + 1) >> 4; break;
    case FAT_TYPE_16: e0 = le16(b); e1 = le16(b + 2); break;
    default: e0 = le32(b) & 0x0FFFFFFF; e1 = le32(b + 4) & 0x0FFFFFFF; break;
  }
  // Entry 1's top bits are the clean-shutdown and no-error flags on FAT16/32: a card taken
  // out of a camera while writing has them cleared and is still a sound volume.
  switch (v->type) {
    // Entry 0 holds the media byte under set high bits, so media 0xF8 gives 0xFF8 on FAT12 and
    // 0xFFF8 on FAT16. Entry 1 must read as an end mark.
    case FAT_TYPE_12: return e0 == v->media + 0xF00u && e1 >= 0xFF8;
    // ORing in 0xC000 sets the two flag bits, so a volume with cleared flags still passes.
    case FAT_TYPE_16: return e0 == v->media + 0xFF00u && (e1 | 0xC000) >= 0xFFF8;
    case FAT_TYPE_32:
      return e0 == v->media + 0x0FFFFF00u && ((e1 | 0x0C000000) & 0x0FFFFFFF) > 0x0FFFFFF7;
    default: return false;
  }
}

bool fat_next_cluster(FatVolume *v, uint32_t c, unsigned k, uint32_t *out) {
  // An out-of-range cluster or copy fails before any read.
  if (!v->parsed || !fat_cluster_in_range(v, c) || k >= v->num_fats) return false;
  uint32_t e;
  if (!fat_raw_entry(v, c, k, &e)) return false;
  switch (v->type) {
    case FAT_TYPE_12:
      // FAT12 and FAT16 marks are mapped to the FAT32-sized constants, so callers compare against
      // one set.
      if (e == 0xFF7) e = FAT_CLUSTER_BAD;
      else if (e >= 0xFF8) e = FAT_CLUSTER_END;
      break;
    case FAT_TYPE_16:
      if (e == 0xFFF7) e = FAT_CLUSTER_BAD;
      else if (e >= 0xFFF8) e = FAT_CLUSTER_END;
      break;
    default:
      // FAT32 values above the bad mark are end-of-chain marks.
      if (e > FAT_CLUSTER_BAD) e = FAT_CLUSTER_END;
      break;
  }
  *out = e;
  return true;
}

bool fat_cluster_offset(const FatVolume *v, uint32_t c, uint64_t *out) {
  if (!v->parsed || !fat_cluster_in_range(v, c)) return false;
  *out = (uint64_t{v->sectors_per_cluster} * (c - 2) + v->first_data_sector) * v->bytes_per_sector;
  return true;
}

// ---- Entries -----------------------------------------------------------------------------

uint8_t fat_short_checksum(const uint8_t name[11]) {
  uint8_t sum = 0;
  // Each step rotates the sum right by one bit and adds the next name byte.
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

int64_t fat_time(uint16_t date, uint16_t time) {
  if (date == 0) return 0;
  // A DOS date packs day in 5 bits, month in 4, and years from 1980. Seconds are stored in
  // 2-second units.
  int day = date & 0x1F, month = (date >> 5) & 0x0F, year = 1980 + (date >> 9);
  int hour = time >> 11, minute = (time >> 5) & 0x3F, second = 2 * (time & 0x1F);
  // A zero date or an out-of-range field gives 0, meaning no time.
  if (day < 1 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return 0;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The stored time is taken as UTC.
  return static_cast<int64_t>(timegm(&tm));
}

bool fat_decode_entry(const uint8_t raw[32], unsigned options, FatLfnState *lfn,
                      FatDirEntry *out) {
  *out = FatDirEntry{};
  const bool with_deleted = options & FAT_WALK_DELETED;
  out->attributes = raw[11];
  // A zero first byte reads as a free entry; the walk goes on rather than stopping there.
  if (raw[0] == 0x00) {
    out->kind = FAT_KIND_FREE;
    return true;
  }
  bool deleted = false;
  if (raw[0] == 0xE5) {
    // Without FAT_WALK_DELETED, deleted entries read as free.
    if (!with_deleted) {
      out->kind = FAT_KIND_FREE;
      return true;
    }
    deleted = true;
    out->flags |= FAT_ENTRY_DELETED;
  }
  if (raw[11] == 0x0F) {
    out->kind = FAT_KIND_LONG_SLOT;
    // A refused slot returns false, which walk_block skips.
    return lfn_add_slot(raw, deleted, lfn);
  }
  if (raw[11] & 0x02) out->flags |= FAT_ENTRY_HIDDEN;
  // A refused short entry clears the long-name state, so its slots cannot attach to the next
  // entry.
  if (!valid_short_name(raw, with_deleted)) {
    lfn->clear();
    return false;
  }

  // The long name.
  uint8_t name[11];
  std::memcpy(name, raw, 11);
  int first_char = -1;
  // A deleted entry has lost its first byte. Each printable valid letter is tried in its place
  // until the short checksum matches the slots' checksum; that letter gives back both the long
  // name and the short name's first character.
  if (deleted && lfn->deleted_slots > 0) {
    for (int c = 32; c <= 126 && first_char < 0; ++c) {
      if (c == ' ' || !valid_name_byte(static_cast<uint8_t>(c))) continue;
      name[0] = static_cast<uint8_t>(c);
      if (fat_short_checksum(name) == lfn->checksum) first_char = c;
    }
    // The long name starts at the lowest slot filled and runs to the end of the buffer.
    if (first_char >= 0 && lfn->deleted_slots <= FAT_LFN_SLOTS) {
      int first = FAT_LFN_SLOTS - lfn->deleted_slots;
      lfn_take(lfn->units + first * 13, FAT_LFN_SLOTS * 13 - first * 13, out);
    }
  } else if (!deleted && lfn->last_seq == 1 && fat_short_checksum(raw) == lfn->checksum) {
    lfn_take(lfn->units, FAT_LONG_NAME_MAX, out);
  }
  // The state is cleared after every short entry, so slots never carry over to a later one.
  lfn->clear();

  // The first cluster's high 16 bits are at byte 20 and its low 16 bits at byte 26.
  out->first_cluster = uint32_t{le16(raw + 20)} << 16 | le16(raw + 26);
  out->size = le32(raw + 28);
  out->created = fat_time(le16(raw + 16), le16(raw + 14));
  out->modified = fat_time(le16(raw + 24), le16(raw + 22));
  // The access field holds a date only.
  out->accessed = fat_time(le16(raw + 18), 0);

  // A volume-label entry keeps its 11 raw bytes, with trailing spaces cut and no dot added.
  if (raw[11] & 0x08) {
    out->kind = FAT_KIND_LABEL;
    std::memcpy(out->short_name, raw, 11);
    for (int i = 10; i >= 0 && out->short_name[i] == ' '; --i) out->short_name[i] = '\0';
    return true;
  }
  int n = 0;
  for (int i = 0; i < 8 && raw[i] != ' '; ++i) {
    char c = static_cast<char>(raw[i]);
    // A stored 0x05 stands for a first character of 0xE5.
    if (i == 0 && raw[0] == 0x05) c = static_cast<char>(0xE5);
    // A deleted entry's first character is the recovered letter, or '?' when none matched.
    if (i == 0 && deleted) c = first_char >= 0 ? static_cast<char>(first_char) : '?';
    // Flag bits in byte 12 lowercase the base name (0x08) and the extension (0x10).
    out->short_name[n++] = (raw[12] & 0x08) ? lower_ascii(c) : c;
  }
  if (raw[8] != ' ') {
    out->short_name[n++] = '.';
    for (int i = 8; i < 11 && raw[i] != ' '; ++i) {
      char c = static_cast<char>(raw[i]);
      out->short_name[n++] = (raw[12] & 0x10) ? lower_ascii(c) : c;
    }
  }
  // Without the directory bit the entry is a file; with it, the dot entries are told apart from
  // real folders.
  if (!(raw[11] & 0x10)) {
    out->kind = FAT_KIND_FILE;
  } else if (std::memcmp(raw, ".          ", 11) == 0) {
    out->kind = FAT_KIND_DOT;
  } else if (std::memcmp(raw, "..         ", 11) == 0) {
    out->kind = FAT_KIND_DOTDOT;
  } else {
    out->kind = FAT_KIND_DIR;
  }
  return true;
}

std::string fat_entry_name(const FatDirEntry &e) {
  // A long name, when present, is preferred over the short one.
  if (e.long_len > 0) return utf16_to_utf8(e.long_name, e.long_len);
  size_t len = std::strlen(e.short_name);
  bool ascii = std::all_of(e.short_name, e.short_name + len,
                           [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  if (ascii) return std::string(e.short_name, len);
  // Short names are in the DOS code page.
  char out[64];
  UErrorCode err = U_ZERO_ERROR;
  // A non-ASCII short name is converted from code page 437. On failure, or when the result would
  // not fit in 64 bytes, the raw bytes are returned.
  int32_t n = ucnv_convert("UTF-8", "ibm-437", out, sizeof out, e.short_name,
                           static_cast<int32_t>(len), &err);
  if (U_FAILURE(err) || n >= static_cast<int32_t>(sizeof out)) return std::string(e.short_name, len);
  return std::string(out, static_cast<size_t>(n));
}

// ---- Directories -------------------------------------------------------------------------

namespace {

// Decodes the entries of one block of directory bytes; false when the callback stopped.
bool walk_block(FatVolume *v, const uint8_t *data, size_t len, unsigned options,
                FatLfnState *lfn, FatDirCallback cb, const FatDirEntry *dir, void *user) {
  FatDirEntry e;
  // Each 32-byte entry is decoded in turn. Refused entries are skipped, and a callback that
  // returns 0 stops the walk.
  for (size_t off = 0; off + 32 <= len; off += 32) {
    if (!fat_decode_entry(data + off, options, lfn, &e)) continue;
    if (cb(v, options, &e, dir, user) == 0) return false;
  }
  return true;
}

}  // namespace

bool fat_parse_directory(FatVolume *v, uint32_t start, const FatDirEntry *dir,
                         FatDirCallback cb, void *user, unsigned options) {
  static const char *const kFn = "fat_parse_directory";
  if (!v->parsed) {
    trace_report("%s: Invalid type\n", kFn);
    return false;
  }
  FatLfnState lfn;
  // The root is meant when start is 0 with no dir, or when dir is of kind ROOT.
  bool root = (start == 0 && !dir) || (dir && dir->kind == FAT_KIND_ROOT);
  // A FAT12/16 root is a fixed run of sectors, not a cluster chain.
  if (root && v->type != FAT_TYPE_32) {
    if (v->type != FAT_TYPE_12 && v->type != FAT_TYPE_16) {
      trace_report("%s: Invalid type\n", kFn);
      return false;
    }
    if (v->root_dir_offset == 0) {
      trace_report("%s: Can't get root dir offset\n", kFn);
      return false;
    }
    std::vector<uint8_t> buf(v->bytes_per_sector);
    for (uint64_t s = 0; s < v->root_dir_sectors; ++s) {
      if (!v->stream->read_at(v->root_dir_offset + s * v->bytes_per_sector, buf.data(),
                              buf.size())) {
        trace_report("%s: Can't seek and read directory sector\n", kFn);
        return false;
      }
      // A callback stop counts as success, not as an error.
      if (!walk_block(v, buf.data(), buf.size(), options, &lfn, cb, dir, user)) return true;
    }
    return true;
  }
  uint32_t c;
  // The walk starts at the root cluster, at dir's first cluster, or otherwise at start.
  if (root) {
    c = v->root_cluster;
  } else if (dir && dir->kind == FAT_KIND_DIR) {
    c = dir->first_cluster;
  } else {
    c = start;
  }
  if (!fat_cluster_in_range(v, c)) {
    trace_report("%s: Invalid input\n", kFn);
    return false;
  }
  std::vector<uint8_t> buf(v->cluster_size);
  std::unordered_set<uint32_t> seen;
  // A folder holds at most 65536 entries: a longer chain is damage, and stopping there keeps
  // what one level of a nested walk holds bounded.
  const uint64_t max_clusters = std::max<uint64_t>(1, (65536ull * 32) / v->cluster_size);
  for (;;) {
    uint64_t off;
    if (!fat_cluster_offset(v, c, &off)) {
      trace_report("%s: Can't get cluster offset %u\n", kFn, c);
      return false;
    }
    // A loop ends the walk with success, keeping the entries already reported.
    if (!seen.insert(c).second) {
      trace_report("%s: chain loops at cluster %u\n", kFn, c);
      return true;
    }
    if (seen.size() > max_clusters) {
      trace_report("%s: folder chain longer than 65536 entries at cluster %u\n", kFn, c);
      return true;
    }
    if (!v->stream->read_at(off, buf.data(), buf.size())) {
      trace_report("%s: Can't seek and read directory sector\n", kFn);
      return false;
    }
    if (!walk_block(v, buf.data(), buf.size(), options, &lfn, cb, dir, user)) return true;
    // FAT_WALK_FIRST_CLUSTER reads only the first cluster.
    if (options & FAT_WALK_FIRST_CLUSTER) return true;
    uint32_t next;
    if (!fat_next_cluster(v, c, 0, &next)) return true;
    if (next == FAT_CLUSTER_BAD || next == FAT_CLUSTER_END) return true;
    // Deleted walks stop at an out-of-range next cluster instead of failing on its offset.
    if ((options & FAT_WALK_DELETED) && !fat_cluster_in_range(v, next)) return true;
    c = next;
  }
}

// A cluster counts as intact when its first two entries are the "." and ".." folders and "."
// points back to c itself.
bool fat_dir_cluster_intact(FatVolume *v, uint32_t c) {
  uint64_t off;
  uint8_t b[64];
  if (!fat_cluster_offset(v, c, &off) || !v->stream->read_at(off, b, sizeof b)) return false;
  if (std::memcmp(b, ".          ", 11) != 0 || !(b[11] & 0x10)) return false;
  if (std::memcmp(b + 32, "..         ", 11) != 0 || !(b[32 + 11] & 0x10)) return false;
  uint32_t self = uint32_t{le16(b + 20)} << 16 | le16(b + 26);
  return self == c;
}

// ---- Extents, space ----------------------------------------------------------------------

namespace {

// The extents of a live file's chain in copy k of the table, covering at most its size.
// *whole: the chain covers the size. False on a read error.
bool chain_extents(FatVolume *v, const FatDirEntry &e, unsigned k, FatExtentList *out, bool *whole) {
  // whole stays false unless the chain covers the size.
  out->clear();
  *whole = false;
  uint64_t left = e.size;
  uint32_t c = e.first_cluster;
  ChainVisit visit(v);
  while (left > 0) {
    uint64_t off;
    // An out-of-range cluster ends the chain without an error, so whole ends false.
    if (!fat_cluster_offset(v, c, &off)) break;
    if (!visit.first(c)) {
      trace_report("%s: chain of cluster %u loops at %u (table %u)\n", "fat_file_extents",
                   e.first_cluster, c, k + 1);
      break;
    }
    // The last cluster gives only the bytes still left: 70000 bytes with 32 KiB clusters give
    // 32768, 32768 and 4464.
    uint64_t n = std::min<uint64_t>(v->cluster_size, left);
    out->add(off, n);
    left -= n;
    if (left == 0) break;
    uint32_t next;
    // A read error returns false, unlike the other early ends.
    if (!fat_next_cluster(v, c, k, &next)) return false;
    if (next == FAT_CLUSTER_END || next == FAT_CLUSTER_BAD) break;
    c = next;
  }
  *whole = left == 0;
  return true;
}

}  // namespace

bool fat_file_extents(FatVolume *v, const FatDirEntry &e, FatExtentList *out) {
  out->clear();
  if (!v->parsed) return false;
  bool whole = false;
  if (!chain_extents(v, e, 0, out, &whole)) return false;
  // When the chain is whole, or there is no second copy, the first copy's result stands, even if
  // partial.
  if (whole || v->num_fats < 2) return true;
  // The first table's chain is broken (it loops, ends early or leaves the volume), as a
  // failing card's flipped bits leave it. The copy beside it is written in step with it: where
  // it gives a chain that covers the file, that chain is the file's.
  FatExtentList other;
  bool other_whole = false;
  // The second copy replaces the first only when it covers the whole file; otherwise the partial
  // first chain is kept.
  if (chain_extents(v, e, 1, &other, &other_whole) && other_whole) {
    trace_report("%s: the chain of cluster %u is broken in the first table and whole in the second: "
                 "the second gives the file\n",
                 "fat_file_extents", e.first_cluster);
    *out = std::move(other);
  }
  return true;
}

bool fat_deleted_extents(FatVolume *v, const FatDirEntry &e, FatExtentList *out, bool *damaged) {
  out->clear();
  *damaged = false;
  if (!v->parsed) return false;
  // A zero size or an out-of-range start gives no extents, and this is not an error.
  if (e.size == 0 || !fat_cluster_in_range(v, e.first_cluster)) return true;
  // The clusters are taken as one run from the first cluster, rounded up: 70000 bytes with 32 KiB
  // clusters take 3 clusters.
  uint64_t clusters = (uint64_t{e.size} + v->cluster_size - 1) / v->cluster_size;
  // The run is clipped at the volume's last cluster, so the extents may cover less than the size.
  uint64_t last = std::min<uint64_t>(uint64_t{e.first_cluster} + clusters - 1,
                                     v->cluster_count + 1);
  uint64_t left = e.size;
  for (uint64_t c = e.first_cluster; c <= last && left > 0; ++c) {
    uint32_t value;
    if (!fat_raw_entry(v, c, 0, &value)) return false;
    // A nonzero entry means the cluster is no longer free. The file is flagged damaged, but the
    // cluster is still included.
    if (value != 0) *damaged = true;
    uint64_t off;
    fat_cluster_offset(v, static_cast<uint32_t>(c), &off);
    uint64_t n = std::min<uint64_t>(v->cluster_size, left);
    out->add(off, n);
    left -= n;
  }
  return true;
}

bool fat_free_used_bytes(FatVolume *v, uint64_t *free_bytes, uint64_t *used_bytes) {
  if (!v->parsed) return false;
  uint64_t free_count = 0, used_count = 0;
  // Every cluster's entry is read. Only 0 counts as free; every other value, marks included,
  // counts as used.
  for (uint64_t c = 2; c <= v->cluster_count + 1; ++c) {
    uint32_t value;
    if (!fat_raw_entry(v, c, 0, &value)) return false;
    (value == 0 ? free_count : used_count)++;
  }
  *free_bytes = free_count * v->cluster_size;
  *used_bytes = used_count * v->cluster_size;
  return true;
}

// ---- Label, lookup, geometry -------------------------------------------------------------

std::string fat_volume_label(FatVolume *v) {
  if (!v->parsed) return {};
  if (!v->root_label_done) {
    // The flag is set before the walk, so the lookup runs once even when it finds no label or
    // fails.
    v->root_label_done = true;
    fat_parse_directory(
        v, 0, nullptr,
        [](FatVolume *vol, unsigned, const FatDirEntry *e, const FatDirEntry *, void *) {
          // The first label entry stops the walk.
          if (e->kind != FAT_KIND_LABEL) return 1;
          vol->root_label = e->short_name;
          return 0;
        },
        nullptr, 0);
  }
  // The root directory's label is preferred over the boot sector's.
  return v->root_label.empty() ? std::string(v->boot_label) : v->root_label;
}

bool fat_list(FatVolume *v, const char *path, std::vector<FatDirEntry> *out) {
  FatDirEntry dir;
  if (!fat_lookup(v, path, &dir)) return false;
  // Only folders and the root can be listed.
  if (dir.kind != FAT_KIND_DIR && dir.kind != FAT_KIND_ROOT) return false;
  out->clear();
  return fat_parse_directory(
      v, 0, &dir,
      [](FatVolume *, unsigned, const FatDirEntry *e, const FatDirEntry *, void *user) {
        // Only files and folders are kept; dot entries, labels, free entries and slots are
        // dropped.
        if (e->kind == FAT_KIND_FILE || e->kind == FAT_KIND_DIR)
          static_cast<std::vector<FatDirEntry> *>(user)->push_back(*e);
        return 1;
      },
      out, 0);
}

bool fat_lookup(FatVolume *v, const char *path, FatDirEntry *out) {
  // Only absolute paths are accepted.
  if (!v->parsed || !path || path[0] != '/') return false;
  FatDirEntry cur;
  cur.kind = FAT_KIND_ROOT;
  std::string rest(path + 1);
  int depth = 0;
  while (!rest.empty()) {
    if (cur.kind != FAT_KIND_DIR && cur.kind != FAT_KIND_ROOT) return false;
    // At most 64 components are followed, which bounds the lookup's depth.
    if (++depth > 64) return false;
    size_t slash = rest.find('/');
    std::string comp = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // Empty components, from "//" or a trailing slash, are skipped.
    if (comp.empty()) continue;
    struct Find {
      const std::string *name;
      FatDirEntry found;
      bool ok = false;
    } find{&comp, {}, false};
    fat_parse_directory(
        v, 0, &cur,
        [](FatVolume *, unsigned, const FatDirEntry *e, const FatDirEntry *, void *user) {
          auto *f = static_cast<Find *>(user);
          if (e->kind != FAT_KIND_FILE && e->kind != FAT_KIND_DIR) return 1;
          // A name matches when it equals the short or long name ignoring ASCII case; the first
          // match wins.
          if (name_equal_ascii_case(e->short_name, *f->name) ||
              (e->long_len && name_equal_ascii_case(fat_entry_name(*e), *f->name))) {
            f->found = *e;
            f->ok = true;
            return 0;
          }
          return 1;
        },
        &find, 0);
    if (!find.ok) return false;
    cur = find.found;
  }
  *out = cur;
  return true;
}

bool fat_geometry(const FatVolume *v, int item, uint64_t *out) {
  if (!v->parsed) return false;
  switch (item) {
    case FAT_GEO_BYTES_PER_SECTOR: *out = v->bytes_per_sector; return true;
    case FAT_GEO_SECTORS_PER_CLUSTER: *out = v->sectors_per_cluster; return true;
    case FAT_GEO_RESERVED_SECTORS: *out = v->reserved_sectors; return true;
    case FAT_GEO_TOTAL_SECTORS: *out = v->total_sectors; return true;
    case FAT_GEO_NUM_FATS: *out = v->num_fats; return true;
    case FAT_GEO_SECTORS_PER_FAT: *out = v->sectors_per_fat; return true;
    case FAT_GEO_ROOT_OFFSET:
      // A FAT32 root's offset is computed from its cluster.
      if (v->type == FAT_TYPE_32) return fat_cluster_offset(v, v->root_cluster, out);
      *out = v->root_dir_offset;
      return true;
    case FAT_GEO_CLUSTER_COUNT: *out = v->cluster_count; return true;
    default: return false;
  }
}

int cs_cvt_to_utf8(const void *bytes, int count, int encoding, char *out, size_t out_len) {
  if (!out || out_len == 0) return kVKStatusFailed;
  out[0] = '\0';
  const char *name;
  switch (encoding) {
    // Only these encoding codes have a converter; any other code fails.
    case 2: name = "macintosh"; break;
    case 5: name = "UTF-16BE"; break;
    case 6: name = "UTF-16LE"; break;
    case 7: name = "ISO-8859-1"; break;
    default: name = nullptr; break;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  if (name && count >= 0)
    n = ucnv_convert("UTF-8", name, out, static_cast<int32_t>(out_len), static_cast<const char *>(bytes),
                     count, &err);
  // A result that fills out_len is a failure too, so that the terminator always fits.
  if (!name || count < 0 || U_FAILURE(err) || static_cast<size_t>(n) >= out_len) {
    trace_report("%s: Couldn't convert %d bytes to utf8 from %d\n", "cs_cvt_to_utf8", count,
                 encoding);
    out[0] = '\0';
    return kVKStatusFailed;
  }
  out[n] = '\0';
  return 0;
}
