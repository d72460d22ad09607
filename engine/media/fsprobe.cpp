// File-system probe: boot-sector recognition of FAT12/16/32, exFAT and NTFS and their volume
// labels.
//
// FAT follows the boot-sector checks of the FAT parser (jump, signature, geometry, media
// byte, one total-sector field) and takes the type from the cluster count; the label is the
// root directory's label entry when there is one, else the boot sector's (not "NO NAME",
// which formatters write for "no label"). exFAT keeps its label only in the root directory;
// NTFS in the $Volume record (MFT record 3), read with its update-sequence fixups applied.
#include "media/fsprobe.h"

#include <cstring>
#include <vector>

#include "foundation/cx_printf.h"
#include "foundation/cursor.h"

namespace {

constexpr size_t kSector = 512;
constexpr int64_t kMaxDirectoryRead = 64 * 1024;
constexpr size_t kMaxLabelBytes = 127;

void put_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Up to `units` UTF-16LE code units at `at`; the text ends at a zero unit or the view's end.
std::string utf16le_to_utf8(const ByteCursor &c, uint64_t at, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; i++) {
    uint16_t u = 0;
    if (!c.le16(at + 2 * i, &u) || u == 0) break;
    uint16_t lo = 0;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && c.le16(at + 2 * (i + 1), &lo)) {
      if (lo >= 0xDC00 && lo < 0xE000) {
        put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i++;
        continue;
      }
    }
    put_utf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

// FAT labels are in the volume's OEM code page; bytes above 0x7F are taken as Latin-1 so
// that the result is always valid UTF-8.
std::string fat_label(const ByteCursor &c, uint64_t at) {
  const uint8_t *p = c.ptr(at, 11);
  if (!p) return std::string();
  size_t n = 11;
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) n--;
  std::string out;
  for (size_t i = 0; i < n; i++) put_utf8(out, p[i]);
  return out == "NO NAME" ? std::string() : out;
}

void trim_label(std::string &label) {
  while (!label.empty() && label.back() == ' ') label.pop_back();
  cx_utf8_cut(label, kMaxLabelBytes);
}

// Reads up to `want` bytes of a directory at `offset` (bounded by the medium).
bool read_directory(const PmReadFn &read, int64_t size, int64_t offset, int64_t want,
                    std::vector<unsigned char> &buf) {
  if (offset < 0 || offset >= size) return false;
  if (want > kMaxDirectoryRead) want = kMaxDirectoryRead;
  if (want > size - offset) want = size - offset;
  want -= want % 32;
  if (want <= 0) return false;
  buf.resize(static_cast<size_t>(want));
  return read(offset, buf.data(), buf.size());
}

bool probe_fat(const PmReadFn &read, int64_t size, const ByteCursor &b, FsProbeResult *out) {
  uint8_t jump = 0;
  uint8_t nop = 0;
  if (!b.u8(0, &jump) || !b.u8(2, &nop) || !((jump == 0xEB && nop == 0x90) || jump == 0xE9)) return false;
  uint8_t sig0 = 0;
  uint8_t sig1 = 0;
  if (!b.u8(510, &sig0) || !b.u8(511, &sig1) || (sig0 != 0x55 && sig1 != 0xAA)) return false;
  uint16_t bps16 = 0;
  uint8_t spc8 = 0;
  uint16_t reserved16 = 0;
  uint8_t fats8 = 0;
  uint16_t rootEntries16 = 0;
  uint16_t total16 = 0;
  uint8_t mediaByte = 0;
  uint16_t spf16 = 0;
  uint32_t total32 = 0;
  uint32_t spf32 = 0;
  if (!b.le16(11, &bps16) || !b.u8(13, &spc8) || !b.le16(14, &reserved16) || !b.u8(16, &fats8) ||
      !b.le16(17, &rootEntries16) || !b.le16(19, &total16) || !b.u8(21, &mediaByte) ||
      !b.le16(22, &spf16) || !b.le32(32, &total32) || !b.le32(36, &spf32)) {
    return false;
  }
  uint32_t bps = bps16;
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  uint32_t spc = spc8;
  if (spc == 0 || (spc & (spc - 1)) != 0 || spc > 128 || spc * bps > 32768) return false;
  uint32_t reserved = reserved16;
  uint32_t fats = fats8;
  if (reserved == 0 || fats == 0) return false;
  if (mediaByte != 0xF0 && mediaByte < 0xF8) return false;
  if ((total16 != 0) == (total32 != 0)) return false;
  uint64_t total = total16 ? total16 : total32;
  uint32_t rootEntries = rootEntries16;
  uint64_t spf = spf16 ? spf16 : spf32;
  uint64_t firstData = (static_cast<uint64_t>(rootEntries) * 32 + bps - 1) / bps + spf * fats + reserved;
  if (total < firstData) return false;
  uint64_t clusters = (total - firstData) / spc;
  bool fat32 = clusters >= 65525;
  out->code = clusters < 4085 ? FS_FAT12 : fat32 ? FS_FAT32 : FS_FAT16;

  // Root directory: the fixed area of FAT12/16, the first cluster of FAT32's root chain.
  int64_t rootOffset = 0;
  int64_t rootBytes = 0;
  if (fat32) {
    uint32_t rootCluster32 = 0;
    uint64_t rootCluster = b.le32(44, &rootCluster32) ? rootCluster32 : 0;
    if (rootCluster >= 2 && rootCluster < clusters + 2) {
      rootOffset = static_cast<int64_t>(((rootCluster - 2) * spc + firstData) * bps);
      rootBytes = static_cast<int64_t>(spc) * bps;
    }
  } else {
    rootOffset = static_cast<int64_t>((reserved + spf * fats) * bps);
    rootBytes = static_cast<int64_t>(rootEntries) * 32;
  }
  std::vector<unsigned char> dir;
  if (rootBytes > 0 && read_directory(read, size, rootOffset, rootBytes, dir)) {
    ByteCursor d(dir.data(), dir.size());
    uint8_t first = 0;
    uint8_t attr = 0;
    for (uint64_t at = 0; d.u8(at, &first) && d.u8(at + 11, &attr) && d.has(at, 32); at += 32) {
      if (first == 0x00) break;
      if (first == 0xE5 || attr == 0x0F || (attr & 0x08) == 0) continue;
      out->label = fat_label(d, at);
      if (!out->label.empty()) return true;
      break;
    }
  }
  uint64_t sigAt = fat32 ? 66 : 38;
  uint64_t labelAt = fat32 ? 71 : 43;
  uint8_t extended = 0;
  if (b.u8(sigAt, &extended) && extended == 0x29) out->label = fat_label(b, labelAt);
  return true;
}

bool probe_exfat(const PmReadFn &read, int64_t size, const ByteCursor &b, FsProbeResult *out) {
  if (!b.equals(3, "EXFAT   ", 8) || !b.equals(510, "\x55\xAA", 2)) return false;
  uint8_t bpsShift8 = 0;
  uint8_t spcShift8 = 0;
  uint32_t heap32 = 0;
  uint32_t clusterCount32 = 0;
  uint32_t root32 = 0;
  if (!b.u8(108, &bpsShift8) || !b.u8(109, &spcShift8) || !b.le32(88, &heap32) ||
      !b.le32(92, &clusterCount32) || !b.le32(96, &root32)) {
    return false;
  }
  unsigned bpsShift = bpsShift8;
  unsigned spcShift = spcShift8;
  if (bpsShift < 9 || bpsShift > 12 || bpsShift + spcShift > 25) return false;
  out->code = FS_EXFAT;
  int64_t bps = int64_t{1} << bpsShift;
  int64_t clusterSize = bps << spcShift;
  uint64_t heap = heap32;
  uint64_t clusterCount = clusterCount32;
  uint64_t root = root32;
  if (root < 2 || root >= clusterCount + 2) return true;
  // heap < 2^32 sectors of at most 4 KiB, root < 2^32 clusters of at most 32 MiB: < 2^58.
  int64_t offset = static_cast<int64_t>(heap) * bps + static_cast<int64_t>(root - 2) * clusterSize;
  std::vector<unsigned char> dir;
  if (!read_directory(read, size, offset, clusterSize, dir)) return true;
  ByteCursor d(dir.data(), dir.size());
  uint8_t kind = 0;
  for (uint64_t at = 0; d.has(at, 32) && d.u8(at, &kind); at += 32) {
    if (kind == 0x00) break;
    if (kind != 0x83) continue;
    uint8_t length = 0;
    if (d.u8(at + 1, &length)) out->label = utf16le_to_utf8(d, at + 2, length > 11 ? 11 : length);
    break;
  }
  return true;
}

bool probe_ntfs(const PmReadFn &read, int64_t size, const ByteCursor &b, FsProbeResult *out) {
  uint16_t bps16 = 0;
  uint8_t raw8 = 0;
  uint8_t perRecord8 = 0;
  uint64_t mftCluster = 0;
  if (!b.equals(3, "NTFS    ", 8) || !b.le16(11, &bps16) || !b.u8(13, &raw8) || !b.u8(64, &perRecord8) ||
      !b.le64(48, &mftCluster)) {
    return false;
  }
  uint32_t bps = bps16;
  if (bps < 256 || bps > 4096 || (bps & (bps - 1)) != 0) return false;
  unsigned raw = raw8;
  int64_t spc = 0;
  if (raw >= 1 && raw <= 128 && (raw & (raw - 1)) == 0) {
    spc = raw;
  } else if (raw >= 0xF4) {
    spc = int64_t{1} << (256 - raw);  // newer formatters store -log2 for large clusters
  } else {
    return false;
  }
  out->code = FS_NTFS;
  int64_t clusterSize = spc * bps;
  int8_t perRecord = static_cast<int8_t>(perRecord8);
  int64_t recordSize = 0;
  if (perRecord > 0) {
    recordSize = perRecord * clusterSize;
  } else if (perRecord <= -9 && perRecord >= -16) {
    recordSize = int64_t{1} << -perRecord;
  }
  if (recordSize < 512 || recordSize > 65536) return true;
  int64_t mft = 0;
  int64_t at = 0;
  if (mftCluster > static_cast<uint64_t>(INT64_MAX) ||
      !cur_mul_i64(static_cast<int64_t>(mftCluster), clusterSize, &mft) ||
      !cur_add_i64(mft, 3 * recordSize, &at) || at >= size || recordSize > size - at) {
    return true;
  }
  std::vector<unsigned char> r(static_cast<size_t>(recordSize));
  if (!read(at, r.data(), r.size())) return true;
  ByteCursor rc(r.data(), r.size());
  uint16_t usaOffset = 0;
  uint16_t usaCount = 0;
  if (!rc.equals(0, "FILE", 4) || !rc.le16(4, &usaOffset) || !rc.le16(6, &usaCount)) return true;
  // The update-sequence array: its first value is the check that ends every 512-byte
  // stride, the rest the bytes that belong there.
  if (usaCount == 0 || !rc.has(usaOffset, uint64_t{usaCount} * 2) || (uint64_t{usaCount} - 1) * 512 > r.size()) {
    return true;
  }
  for (size_t i = 1; i < usaCount; i++) {
    size_t tail = i * 512 - 2;
    if (r[tail] != r[usaOffset] || r[tail + 1] != r[usaOffset + 1u]) return true;  // torn record
    r[tail] = r[usaOffset + 2 * i];
    r[tail + 1] = r[usaOffset + 2 * i + 1];
  }
  uint16_t first = 0;
  if (!rc.le16(20, &first)) return true;
  uint64_t off = first;
  uint32_t type = 0;
  uint32_t len = 0;
  while (rc.has(off, 24) && rc.le32(off, &type) && rc.le32(off + 4, &len)) {
    if (type == 0xFFFFFFFF || len < 24 || !rc.has(off, len)) break;
    uint8_t nonResident = 0;
    if (type == 0x60 && rc.u8(off + 8, &nonResident) && nonResident == 0) {
      uint32_t valueLen = 0;
      uint16_t valueOff = 0;
      if (rc.le32(off + 16, &valueLen) && rc.le16(off + 20, &valueOff) && valueOff <= len &&
          valueLen <= len - valueOff) {
        out->label = utf16le_to_utf8(rc, off + valueOff, valueLen / 2);
      }
      break;
    }
    off += len;
  }
  return true;
}

}  // namespace

bool fsprobe_with(const PmReadFn &read, int64_t size, FsProbeResult *out) {
  *out = FsProbeResult();
  if (size < static_cast<int64_t>(kSector)) return false;
  unsigned char b[kSector];
  if (!read(0, b, sizeof b)) return false;
  ByteCursor boot(b, sizeof b);
  bool found = probe_exfat(read, size, boot, out) || probe_ntfs(read, size, boot, out) ||
               probe_fat(read, size, boot, out);
  if (!found) *out = FsProbeResult();
  trim_label(out->label);
  return found;
}

bool fsprobe_medium(Medium *m, FsProbeResult *out) {
  int64_t size = media_size(m);
  int64_t saved = m->byte_pos;
  bool found = fsprobe_with(
      [m](int64_t offset, void *buf, size_t len) {
        return media_seek(m, offset) == 0 &&
               media_read(m, buf, static_cast<int64_t>(len)) == static_cast<int64_t>(len);
      },
      size, out);
  if (saved >= 0 && saved < size) media_seek(m, saved);
  return found;
}
