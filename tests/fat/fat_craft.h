// Crafted FAT volumes for tests: a boot sector with chosen geometry, FAT entries, directory
// entries and long-name slots written byte by byte, so that tests can build what no
// formatting tool makes (loops, absurd geometry, hostile names).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fatcraft {

struct Geometry {
  int bits = 16;                 // 12, 16 or 32
  uint32_t bytes_per_sector = 512;
  uint32_t sectors_per_cluster = 1;
  uint32_t reserved = 1;
  uint32_t fats = 2;
  uint32_t root_entries = 512;   // 0 for FAT32
  uint32_t sectors_per_fat = 0;  // 0: just enough for the clusters
  uint64_t clusters = 5000;
  uint8_t media = 0xF8;
  uint32_t root_cluster = 2;     // FAT32
  const char *label = "CRAFTED    ";
};

inline void put16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline uint32_t fat_sectors_for(const Geometry &g) {
  uint64_t entries = g.clusters + 2;
  uint64_t bytes = g.bits == 12 ? (entries * 3 + 1) / 2 : entries * (g.bits / 8);
  return uint32_t((bytes + g.bytes_per_sector - 1) / g.bytes_per_sector);
}

// The boot sector of a geometry (512 bytes; the rest of a larger sector is zero).
inline std::vector<uint8_t> boot_sector(Geometry g) {
  if (g.sectors_per_fat == 0) g.sectors_per_fat = fat_sectors_for(g);
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB; b[1] = g.bits == 32 ? 0x58 : 0x3C; b[2] = 0x90;
  std::memcpy(b.data() + 3, "MSWIN4.1", 8);
  put16(&b[11], g.bytes_per_sector);
  b[13] = uint8_t(g.sectors_per_cluster);
  put16(&b[14], g.reserved);
  b[16] = uint8_t(g.fats);
  put16(&b[17], g.root_entries);
  uint64_t root_sectors = (uint64_t(g.root_entries) * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
  uint64_t total = g.reserved + uint64_t(g.fats) * g.sectors_per_fat + root_sectors +
                   g.clusters * g.sectors_per_cluster;
  if (total < 65536 && g.bits != 32) put16(&b[19], uint32_t(total));
  else put32(&b[32], uint32_t(total));
  b[21] = g.media;
  if (g.bits == 32) {
    put32(&b[36], g.sectors_per_fat);
    put32(&b[44], g.root_cluster);
    b[66] = 0x29;
    std::memcpy(&b[71], g.label, 11);
    std::memcpy(&b[82], "FAT32   ", 8);
  } else {
    put16(&b[22], g.sectors_per_fat);
    b[38] = 0x29;
    std::memcpy(&b[43], g.label, 11);
    std::memcpy(&b[54], g.bits == 12 ? "FAT12   " : "FAT16   ", 8);
  }
  b[510] = 0x55; b[511] = 0xAA;
  return b;
}

// A whole volume in memory.
class Volume {
 public:
  explicit Volume(Geometry g) : g_(g) {
    if (g_.sectors_per_fat == 0) g_.sectors_per_fat = fat_sectors_for(g_);
    std::vector<uint8_t> boot = boot_sector(g_);
    root_sectors_ = (uint64_t(g_.root_entries) * 32 + g_.bytes_per_sector - 1) / g_.bytes_per_sector;
    uint64_t total = g_.reserved + uint64_t(g_.fats) * g_.sectors_per_fat + root_sectors_ +
                     g_.clusters * g_.sectors_per_cluster;
    img_.assign(total * g_.bytes_per_sector, 0);
    std::memcpy(img_.data(), boot.data(), boot.size());
    if (g_.bytes_per_sector > 512) {
      img_[g_.bytes_per_sector - 2] = 0x55;
      img_[g_.bytes_per_sector - 1] = 0xAA;
    }
    uint32_t mask = g_.bits == 12 ? 0xFFF : g_.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    set_fat(0, (mask & ~0xFFu) | g_.media);
    set_fat(1, mask);
    if (g_.bits == 32) set_fat(g_.root_cluster, 0x0FFFFFFF);
  }

  std::vector<uint8_t> &bytes() { return img_; }
  const Geometry &geometry() const { return g_; }
  uint32_t cluster_size() const { return g_.sectors_per_cluster * g_.bytes_per_sector; }
  uint64_t fat_offset(uint32_t copy = 0) const {
    return (g_.reserved + uint64_t(copy) * g_.sectors_per_fat) * g_.bytes_per_sector;
  }
  uint64_t root_offset() const {
    return g_.bits == 32 ? cluster_offset(g_.root_cluster)
                         : (g_.reserved + uint64_t(g_.fats) * g_.sectors_per_fat) * g_.bytes_per_sector;
  }
  uint64_t cluster_offset(uint32_t c) const {
    uint64_t fds = g_.reserved + uint64_t(g_.fats) * g_.sectors_per_fat + root_sectors_;
    return (fds + uint64_t(c - 2) * g_.sectors_per_cluster) * g_.bytes_per_sector;
  }

  // Writes entry c in every FAT copy.
  void set_fat(uint32_t c, uint32_t v) {
    for (uint32_t k = 0; k < g_.fats; ++k) {
      uint8_t *f = img_.data() + fat_offset(k);
      if (g_.bits == 12) {
        uint8_t *p = f + c + c / 2;
        uint16_t w = uint16_t(p[0] | p[1] << 8);
        w = (c & 1) ? uint16_t((w & 0x000F) | (v << 4)) : uint16_t((w & 0xF000) | (v & 0xFFF));
        put16(p, w);
      } else if (g_.bits == 16) {
        put16(f + 2 * c, v);
      } else {
        put32(f + 4 * c, v);
      }
    }
  }
  // A chain through the given clusters, ended.
  void chain(const std::vector<uint32_t> &clusters) {
    uint32_t end = g_.bits == 12 ? 0xFFF : g_.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    for (size_t i = 0; i < clusters.size(); ++i)
      set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : end);
  }

  // Directory entry slot i of the root or of cluster c (0 = root).
  uint8_t *entry(uint32_t dir_cluster, size_t i) {
    uint64_t base = dir_cluster == 0 ? root_offset() : cluster_offset(dir_cluster);
    return img_.data() + base + 32 * i;
  }

  // An 8.3 entry; name11 is the 11 raw name bytes.
  void put_entry(uint32_t dir, size_t i, const char *name11, uint8_t attr, uint32_t cluster,
                 uint32_t size, uint8_t nt_case = 0) {
    uint8_t *e = entry(dir, i);
    std::memset(e, 0, 32);
    std::memcpy(e, name11, 11);
    e[11] = attr;
    e[12] = nt_case;
    put16(e + 14, (10 << 11) | (30 << 5));           // 10:30:00
    put16(e + 16, ((2020 - 1980) << 9) | (5 << 5) | 17);  // 2020-05-17
    put16(e + 22, (11 << 11) | (15 << 5) | 2);       // 11:15:04
    put16(e + 24, ((2021 - 1980) << 9) | (6 << 5) | 1);   // 2021-06-01
    put16(e + 20, cluster >> 16);
    put16(e + 26, cluster & 0xFFFF);
    put32(e + 28, size);
  }
  // "." and ".." of a folder at cluster c whose parent is at cluster parent (0 = root).
  void put_dots(uint32_t c, uint32_t parent) {
    put_entry(c, 0, ".          ", 0x10, c, 0);
    put_entry(c, 1, "..         ", 0x10, parent, 0);
  }

  // Long-name slots for name (ASCII) before the entry at slot index i + count; returns the
  // number of slots written. first_byte_override (when >= 0) replaces every slot's first byte.
  size_t put_long_name(uint32_t dir, size_t i, const std::string &name, const char *short11,
                       int first_byte_override = -1) {
    std::vector<uint16_t> units(name.begin(), name.end());
    size_t n = (units.size() + 12) / 13;
    if (units.size() % 13) {
      units.push_back(0);
      while (units.size() % 13) units.push_back(0xFFFF);
    }
    uint8_t sum = 0;
    for (int k = 0; k < 11; ++k)
      sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(short11[k]));
    static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t s = 0; s < n; ++s) {
      size_t seq = n - s;  // highest first
      uint8_t *e = entry(dir, i + s);
      std::memset(e, 0, 32);
      e[0] = uint8_t(seq | (s == 0 ? 0x40 : 0));
      if (first_byte_override >= 0) e[0] = uint8_t(first_byte_override);
      e[11] = 0x0F;
      e[13] = sum;
      for (int k = 0; k < 13; ++k) put16(e + offs[k], units[(seq - 1) * 13 + k]);
    }
    return n;
  }

 private:
  Geometry g_;
  uint64_t root_sectors_ = 0;
  std::vector<uint8_t> img_;
};

}  // namespace fatcraft
