// A small exFAT writer for tests: fills a volume made by mkfs.exfat (the kernel here mounts
// no exFAT) with folders and files, contiguous ("NoFatChain") or chained, fragmented on
// request, and deletes them as a driver does (entry sets marked not in use, clusters freed in
// the bitmap, the rest left in place). Results are checked by fsck.exfat in the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fat/exfat_volume.h"
#include "fat/fat_tools.h"

namespace exfatw {

// Locates a folder for the writer: `first` is its first cluster and `length` its size in bytes.
// When `root` is set, `length` is ignored and exactly one cluster is read, so a root that has
// grown past one cluster is only partly seen.
struct Dir {
  uint32_t first = 0;
  uint64_t length = 0;  // bytes; 0: the root (one cluster)
  bool root = true;
};

// Keeps the whole image file in `bytes_` and writes every change straight into it. The volume is
// also parsed once, through `stream_`/`vol_`, but only for its geometry (cluster size, FAT offset,
// bitmap and root cluster). `load` must succeed before any other method is called, and `save`
// writes the result back.
class Image {
 public:
  // Loads the volume at byte base of the image file.
  bool load(const std::string &path, uint64_t base = 0) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // If the file cannot be opened, `tellg` gives -1, which is clamped to 0; the size check below
    // then rejects the empty buffer.
    bytes_.resize(size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes_.data()), std::streamsize(bytes_.size()));
    base_ = base;
    // At least 4096 bytes must lie past `base` before the volume is parsed.
    if (bytes_.size() < base + 4096) return false;
    // The stream is given a pointer into `bytes_`, so `bytes_` must not be resized after `load`,
    // even through `bytes()`.
    stream_ = std::make_unique<FatMemoryStream>(bytes_.data() + base, bytes_.size() - base);
    vol_ = std::make_unique<ExfatVolume>(stream_.get());
    return exfat_open(vol_.get()) && vol_->bitmap_cluster != 0;
  }
  bool save(const std::string &path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writes the whole file back, including any bytes before `base`.
    out.write(reinterpret_cast<const char *>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    return bool(out);
  }
  Dir root() const { return Dir{vol_->root_cluster, 0, true}; }
  uint32_t cluster_size() const { return vol_->cluster_size; }

  // A folder of `clusters` contiguous clusters.
  Dir mkdir(const Dir &parent, const std::u16string &name, uint32_t clusters = 1) {
    // Folders are always contiguous, first fit from cluster 2. A single memset can therefore zero
    // all of their clusters, which leaves no stale bytes that could look like entries.
    std::vector<uint32_t> cl = alloc(clusters, true, 0);
    Dir d{cl.empty() ? 0 : cl[0], uint64_t(clusters) * vol_->cluster_size, false};
    if (cl.empty()) return Dir{};
    std::memset(at(cl[0]), 0, d.length);
    // Attribute 0x10 marks a directory. Its size and valid length are both the full cluster span,
    // and it carries the no-FAT-chain flag.
    if (!add_set(parent, name, 0x10, d.first, d.length, d.length, true)) return Dir{};
    return d;
  }
  // A file; stride > 0 chains it through every (stride + 1)th free cluster (fragments).
  bool add_file(const Dir &dir, const std::u16string &name, const std::string &data,
                bool contiguous, int stride = 0, uint32_t from = 2) {
    // Rounds up to whole clusters, e.g. 30000 bytes with 4096-byte clusters gives 8. Empty data
    // gives 0 clusters, which makes a set with first cluster 0 and the no-chain flag clear.
    uint32_t n = uint32_t((data.size() + vol_->cluster_size - 1) / vol_->cluster_size);
    std::vector<uint32_t> cl = alloc(n, contiguous, stride, from);
    if (cl.size() != n) return false;
    for (uint32_t i = 0; i < n; ++i) {
      size_t off = size_t(i) * vol_->cluster_size;
      // The last cluster is only partly written, and its tail keeps whatever bytes were there
      // before.
      size_t take = std::min<size_t>(vol_->cluster_size, data.size() - off);
      std::memcpy(at(cl[i]), data.data() + off, take);
      // Only chained files touch the FAT. Each entry points to the next cluster, and the last one
      // gets the end mark 0xFFFFFFFF.
      if (!contiguous) set_fat(cl[i], i + 1 < n ? cl[i + 1] : 0xFFFFFFFF);
    }
    return add_set(dir, name, 0x20, n ? cl[0] : 0, data.size(), data.size(), contiguous && n);
  }
  // Deletes an entry set by name (a folder's sets below it too), freeing its clusters.
  bool remove(const Dir &dir, const std::u16string &name) {
    for (uint8_t *e : sets(dir)) {
      if (name_of(e) != name) continue;
      uint8_t *s = e + 32;
      // Reads from the stream-extension entry: the first cluster is at offset 20 and the data
      // length at offset 24.
      uint32_t first = le32(s + 20);
      uint64_t len = le64(s + 24);
      if (le16(e + 4) & 0x10) {
        Dir sub{first, len, false};
        // A folder's children are deleted first, while its own clusters are still readable.
        for (uint8_t *c : sets(sub)) remove(sub, name_of(c));
      }
      // Bit 1 of the stream flags is the no-FAT-chain flag, which decides whether `free_clusters`
      // walks straight ahead or follows the FAT.
      free_clusters(first, len, s[1] & 2);
      // `e[1]` is the secondary count, so the loop clears the in-use bit of the primary and of
      // every secondary entry. Names, sizes and data stay readable, and only the first matching
      // set is removed.
      for (int i = 0; i <= e[1]; ++i) e[32 * i] &= 0x7F;
      return true;
    }
    return false;
  }
  // The first cluster of a live entry (0 when not found).
  uint32_t first_cluster(const Dir &dir, const std::u16string &name) {
    uint8_t *e = entry_of(dir, name);
    // `entry_of` sees live sets only, so a deleted name gives 0.
    return e ? le32(e + 32 + 20) : 0;
  }
  // Raw access for crafted damage.
  std::vector<uint8_t> &bytes() { return bytes_; }
  uint8_t *entry_of(const Dir &dir, const std::u16string &name) {
    for (uint8_t *e : sets(dir))
      if (name_of(e) == name) return e;
    return nullptr;
  }
  uint64_t cluster_pos(uint32_t c) const {
    uint64_t off = 0;
    // The cluster offset is relative to the volume start, and `base_` turns it into an offset
    // within the image file.
    exfat_cluster_offset(vol_.get(), c, &off);
    return base_ + off;
  }
  void set_fat(uint32_t c, uint32_t next) {
    // The FAT starts `fat_offset` sectors into the volume, with 4 bytes per cluster. For example,
    // an offset of 2048 sectors of 512 bytes puts cluster 5 at `base_` + 1048576 + 20.
    put32(&bytes_[base_ + uint64_t(vol_->fat_offset) * vol_->bytes_per_sector + 4ull * c], next);
  }

 private:
  static uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
  static uint32_t le32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
  static uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }
  static void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
  static void put32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
  static void put64(uint8_t *p, uint64_t v) { put32(p, uint32_t(v)); put32(p + 4, uint32_t(v >> 32)); }

  uint8_t *at(uint32_t c) { return &bytes_[cluster_pos(c)]; }
  uint8_t *bitmap() { return at(vol_->bitmap_cluster); }
  // Bitmap bit 0 stands for cluster 2, e.g. cluster 13 is byte 1, bit 3. The bitmap is read as one
  // run of bytes starting at its first cluster.
  bool used(uint32_t c) { return (bitmap()[(c - 2) / 8] >> ((c - 2) % 8)) & 1; }
  void mark(uint32_t c, bool on) {
    uint8_t &b = bitmap()[(c - 2) / 8];
    b = on ? uint8_t(b | 1 << ((c - 2) % 8)) : uint8_t(b & ~(1 << ((c - 2) % 8)));
  }

  std::vector<uint32_t> alloc(uint32_t n, bool contiguous, int stride, uint32_t from = 2) {
    std::vector<uint32_t> out;
    if (n == 0) return out;
    // Clusters are numbered from 2, so the last valid one is `cluster_count` + 1.
    uint32_t last = vol_->cluster_count + 1;
    if (contiguous) {
      // First fit: `k` counts free clusters from `c`. On a short run, `c` jumps past the used
      // cluster, e.g. n=3 with 2 and 3 free and 4 used continues at 5. When no run is found,
      // nothing is marked.
      for (uint32_t c = from; c + n - 1 <= last; ++c) {
        uint32_t k = 0;
        while (k < n && !used(c + k)) ++k;
        if (k == n) {
          for (uint32_t i = 0; i < n; ++i) { mark(c + i, true); out.push_back(c + i); }
          return out;
        }
        c += k;
      }
      return {};
    }
    int skip = 0;
    for (uint32_t c = from; c <= last && out.size() < n; ++c) {
      if (used(c)) continue;
      // `stride` counts skipped free clusters only, so stride 1 takes every other free cluster and
      // used ones in between are passed over.
      if (skip-- > 0) continue;
      mark(c, true);
      out.push_back(c);
      skip = stride;
    }
    return out.size() == n ? out : std::vector<uint32_t>{};
  }

  void free_clusters(uint32_t first, uint64_t len, bool contiguous) {
    uint64_t n = (len + vol_->cluster_size - 1) / vol_->cluster_size;
    uint32_t c = first;
    // Stops after the cluster count derived from `len`, or when the chain leaves the valid range,
    // for example at the 0xFFFFFFFF end mark. FAT entries are left as they were.
    for (uint64_t i = 0; i < n && c >= 2 && c <= vol_->cluster_count + 1; ++i) {
      mark(c, false);
      if (contiguous) { ++c; continue; }
      c = le32(&bytes_[base_ + uint64_t(vol_->fat_offset) * vol_->bytes_per_sector + 4ull * c]);
    }
  }

  // Live entry sets of a folder.
  std::vector<uint8_t *> sets(const Dir &dir) {
    std::vector<uint8_t *> out;
    // Reads only the folder's first contiguous span and follows no FAT chain.
    uint64_t len = dir.root ? vol_->cluster_size : dir.length;
    uint8_t *p = at(dir.first);
    for (uint64_t i = 0; i + 32 <= len; i += 32)
      if (p[i] == 0x85) out.push_back(p + i);
    return out;
  }
  static std::u16string name_of(const uint8_t *e) {
    std::u16string n;
    int len = e[32 + 3];
    // Each file-name entry holds 15 UTF-16 units from offset 2, and these entries start at the
    // third entry of the set. For example, character 17 is read at e+96+6.
    for (int i = 0; i < len; ++i) n += char16_t(le16(e + 64 + 32 * (i / 15) + 2 + 2 * (i % 15)));
    return n;
  }

  bool add_set(const Dir &dir, const std::u16string &name, uint16_t attr, uint32_t first,
               uint64_t size, uint64_t valid, bool contiguous) {
    // Builds the set as one file entry, one stream extension and one name entry per 15 characters.
    // A 20-character name, for example, takes 2 name entries, 4 in all.
    int names = int(name.size() + 14) / 15;
    int total = 2 + names;
    uint64_t len = dir.root ? vol_->cluster_size : dir.length;
    uint8_t *p = at(dir.first);
    uint64_t pos = 0;
    while (pos + 32 <= len && p[pos] != 0) pos += 32;
    if (pos + 32ull * total > len) return false;
    uint8_t *e = p + pos;
    std::memset(e, 0, 32ull * total);
    e[0] = 0x85;
    e[1] = uint8_t(total - 1);
    put16(e + 4, attr);
    // 2024-05-17 10:20:30 (+1.5 s in 10 ms steps), UTC+2.
    uint32_t ts = uint32_t((2024 - 1980) << 25 | 5 << 21 | 17 << 16 | 10 << 11 | 20 << 5 | 15);
    put32(e + 8, ts);
    put32(e + 12, ts);
    put32(e + 16, ts);
    // These bytes add hundredths in 10 ms units to the two-second fields; 150 gives 1.5 s.
    e[20] = 150;
    e[21] = 150;
    // 0x80 marks the time-zone offset valid, and 8 quarter hours give +2 hours.
    e[22] = e[23] = e[24] = 0x80 | 8;
    uint8_t *s = e + 32;
    s[0] = 0xC0;
    // Bit 0 (allocation possible) is set only when there is a first cluster; bit 1 is the
    // no-FAT-chain flag.
    s[1] = uint8_t(first ? 1 : 0) | (contiguous ? 2 : 0);
    s[3] = uint8_t(name.size());
    std::vector<uint16_t> up;
    for (char16_t c : name) up.push_back(exfat_upcase(vol_.get(), uint16_t(c)));
    // The name hash is computed over the name upcased through the volume's own upcase table.
    put16(s + 4, exfat_name_hash(up.data(), up.size()));
    put64(s + 8, valid);
    put32(s + 20, first);
    put64(s + 24, size);
    for (size_t i = 0; i < name.size(); ++i) {
      uint8_t *n = e + 64 + 32 * (i / 15);
      n[0] = 0xC1;
      put16(n + 2 + 2 * (i % 15), uint16_t(name[i]));
    }
    for (int i = 0; i < names; ++i) e[64 + 32 * i] = 0xC1;
    // The checksum covers every entry of the set, so it is written last.
    put16(e + 2, exfat_set_checksum(e, size_t(total)));
    return true;
  }

  std::vector<uint8_t> bytes_;
  uint64_t base_ = 0;
  // `stream_` is declared before `vol_`, so `vol_`, which reads through it, is destroyed first.
  std::unique_ptr<FatMemoryStream> stream_;
  std::unique_ptr<ExfatVolume> vol_;
};

// An empty volume of mib MiB with clusters of `cluster` bytes, made by mkfs.exfat.
inline bool make_volume(const std::string &path, int mib, int cluster, const std::string &label = "CARD") {
  using fattools::q;
  // Removes any earlier file so that `truncate` starts from an empty file and the volume holds
  // only zeros before `mkfs.exfat` runs.
  std::remove(path.c_str());
  return fattools::run("truncate -s " + std::to_string(mib) + "M " + q(path)) == 0 &&
         fattools::run("mkfs.exfat -L " + q(label) + " -c " + std::to_string(cluster) + " " + q(path)) == 0;
}
// With -n nothing is repaired, and exit status 0 means no errors were found.
inline bool fsck_clean(const std::string &path) { return fattools::run("fsck.exfat -n " + fattools::q(path)) == 0; }
inline bool have_tools() {
  return std::system("{ command -v mkfs.exfat && command -v fsck.exfat; } >/dev/null 2>&1") == 0;
}

// A card as a camera leaves it: folders, contiguous and chained files, one in fragments, a
// long non-ASCII name, an empty file. files: path ("/DCIM/100CANON/IMG_0001.JPG") -> bytes.
struct CameraCard {
  Dir dcim, canon;
  // The expected bytes for each path, recorded even when a write fails, so tests can compare
  // against them.
  std::map<std::string, std::string> files;

  bool fill(Image &w) {
    dcim = w.mkdir(w.root(), u"DCIM");
    // 100CANON gets two clusters, which leaves room in it for the entry sets of all three of its
    // files.
    canon = w.mkdir(dcim, u"100CANON", 2);
    using fattools::content;
    // The chained files come first, so that a later file can take their clusters alone.
    return add(w, w.root(), "/", u"notes.txt", "notes.txt", content(100, 1), true) &&
           add(w, canon, "/DCIM/100CANON/", u"IMG_0002.JPG", "IMG_0002.JPG", content(30000, 3), false) &&
           add(w, canon, "/DCIM/100CANON/", u"MVI_0003.MOV", "MVI_0003.MOV", content(70000, 4), false, 1) &&
           add(w, canon, "/DCIM/100CANON/", u"IMG_0001.JPG", "IMG_0001.JPG", content(50000, 2), true) &&
           add(w, dcim, "/DCIM/", u"Été à Zürich, le grand lac bleu — photo 1.jpg",
               "Été à Zürich, le grand lac bleu — photo 1.jpg", content(9000, 5), true) &&
           add(w, w.root(), "/", u"empty.dat", "empty.dat", "", true);
  }
  bool add(Image &w, const Dir &d, const std::string &prefix, const std::u16string &name,
           const std::string &utf8, const std::string &data, bool contiguous, int stride = 0) {
    files[prefix + utf8] = data;
    return w.add_file(d, name, data, contiguous, stride);
  }
};

}  // namespace exfatw
