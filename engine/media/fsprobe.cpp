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

std::string utf16le_to_utf8(const unsigned char *p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; i++) {
    uint32_t u = cur_le16(p + 2 * i);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t lo = cur_le16(p + 2 * (i + 1));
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
std::string fat_label(const unsigned char *p) {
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

bool probe_fat(const PmReadFn &read, int64_t size, const unsigned char *b, FsProbeResult *out) {
  if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) return false;
  if (b[510] != 0x55 && b[511] != 0xAA) return false;
  uint32_t bps = cur_le16(b + 11);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  uint32_t spc = b[13];
  if (spc == 0 || (spc & (spc - 1)) != 0 || spc > 128 || spc * bps > 32768) return false;
  uint32_t reserved = cur_le16(b + 14);
  uint32_t fats = b[16];
  if (reserved == 0 || fats == 0) return false;
  if (b[21] != 0xF0 && b[21] < 0xF8) return false;
  uint32_t total16 = cur_le16(b + 19);
  uint32_t total32 = cur_le32(b + 32);
  if ((total16 != 0) == (total32 != 0)) return false;
  uint64_t total = total16 ? total16 : total32;
  uint32_t rootEntries = cur_le16(b + 17);
  uint64_t spf = cur_le16(b + 22) ? cur_le16(b + 22) : cur_le32(b + 36);
  uint64_t firstData = (static_cast<uint64_t>(rootEntries) * 32 + bps - 1) / bps + spf * fats + reserved;
  if (total < firstData) return false;
  uint64_t clusters = (total - firstData) / spc;
  bool fat32 = clusters >= 65525;
  out->code = clusters < 4085 ? FS_FAT12 : fat32 ? FS_FAT32 : FS_FAT16;

  // Root directory: the fixed area of FAT12/16, the first cluster of FAT32's root chain.
  int64_t rootOffset = 0;
  int64_t rootBytes = 0;
  if (fat32) {
    uint64_t rootCluster = cur_le32(b + 44);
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
    for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
      const unsigned char *e = dir.data() + at;
      if (e[0] == 0x00) break;
      if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08) == 0) continue;
      out->label = fat_label(e);
      if (!out->label.empty()) return true;
      break;
    }
  }
  int sigAt = fat32 ? 66 : 38;
  int labelAt = fat32 ? 71 : 43;
  if (b[sigAt] == 0x29) out->label = fat_label(b + labelAt);
  return true;
}

bool probe_exfat(const PmReadFn &read, int64_t size, const unsigned char *b, FsProbeResult *out) {
  if (std::memcmp(b + 3, "EXFAT   ", 8) != 0) return false;
  if (b[510] != 0x55 || b[511] != 0xAA) return false;
  unsigned bpsShift = b[108];
  unsigned spcShift = b[109];
  if (bpsShift < 9 || bpsShift > 12 || bpsShift + spcShift > 25) return false;
  out->code = FS_EXFAT;
  int64_t bps = int64_t{1} << bpsShift;
  int64_t clusterSize = bps << spcShift;
  uint64_t heap = cur_le32(b + 88);
  uint64_t clusterCount = cur_le32(b + 92);
  uint64_t root = cur_le32(b + 96);
  if (root < 2 || root >= clusterCount + 2) return true;
  // heap < 2^32 sectors of at most 4 KiB, root < 2^32 clusters of at most 32 MiB: < 2^58.
  int64_t offset = static_cast<int64_t>(heap) * bps + static_cast<int64_t>(root - 2) * clusterSize;
  std::vector<unsigned char> dir;
  if (!read_directory(read, size, offset, clusterSize, dir)) return true;
  for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
    const unsigned char *e = dir.data() + at;
    if (e[0] == 0x00) break;
    if (e[0] != 0x83) continue;
    size_t units = e[1] > 11 ? 11 : e[1];
    out->label = utf16le_to_utf8(e + 2, units);
    break;
  }
  return true;
}

bool probe_ntfs(const PmReadFn &read, int64_t size, const unsigned char *b, FsProbeResult *out) {
  if (std::memcmp(b + 3, "NTFS    ", 8) != 0) return false;
  uint32_t bps = cur_le16(b + 11);
  if (bps < 256 || bps > 4096 || (bps & (bps - 1)) != 0) return false;
  unsigned raw = b[13];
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
  int8_t perRecord = static_cast<int8_t>(b[64]);
  int64_t recordSize = 0;
  if (perRecord > 0) {
    recordSize = perRecord * clusterSize;
  } else if (perRecord <= -9 && perRecord >= -16) {
    recordSize = int64_t{1} << -perRecord;
  }
  if (recordSize < 512 || recordSize > 65536) return true;
  uint64_t mftCluster = cur_le64(b + 48);
  int64_t mft = 0;
  int64_t at = 0;
  if (mftCluster > static_cast<uint64_t>(INT64_MAX) ||
      !cur_mul_i64(static_cast<int64_t>(mftCluster), clusterSize, &mft) ||
      !cur_add_i64(mft, 3 * recordSize, &at) || at >= size || recordSize > size - at) {
    return true;
  }
  std::vector<unsigned char> r(static_cast<size_t>(recordSize));
  if (!read(at, r.data(), r.size()) || std::memcmp(r.data(), "FILE", 4) != 0) return true;
  size_t usaOffset = cur_le16(r.data() + 4);
  size_t usaCount = cur_le16(r.data() + 6);
  if (usaCount == 0 || usaOffset + usaCount * 2 > r.size() || (usaCount - 1) * 512 > r.size()) {
    return true;
  }
  const unsigned char *usa = r.data() + usaOffset;
  for (size_t i = 1; i < usaCount; i++) {
    unsigned char *tail = r.data() + i * 512 - 2;
    if (tail[0] != usa[0] || tail[1] != usa[1]) return true;  // torn record
    tail[0] = usa[2 * i];
    tail[1] = usa[2 * i + 1];
  }
  size_t off = cur_le16(r.data() + 20);
  while (off + 24 <= r.size()) {
    uint32_t type = cur_le32(r.data() + off);
    uint32_t len = cur_le32(r.data() + off + 4);
    if (type == 0xFFFFFFFF || len < 24 || len > r.size() - off) break;
    if (type == 0x60 && r[off + 8] == 0) {
      uint32_t valueLen = cur_le32(r.data() + off + 16);
      uint32_t valueOff = cur_le16(r.data() + off + 20);
      if (valueOff <= len && valueLen <= len - valueOff) {
        out->label = utf16le_to_utf8(r.data() + off + valueOff, valueLen / 2);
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
  bool found = probe_exfat(read, size, b, out) || probe_ntfs(read, size, b, out) ||
               probe_fat(read, size, b, out);
  if (!found) *out = FsProbeResult();
  trim_label(out->label);
  return found;
}

bool fsprobe_medium(md *m, FsProbeResult *out) {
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
