// A small writer of UDIF disk images for tests: raw, zero, ignored, zlib and bzip2 chunks, the
// property list with base64 block tables, and the trailer, from known content; hooks damage
// chunks, tables, the property list or the trailer while the image is built.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace lvtest::udif {

using Bytes = std::vector<uint8_t>;

// These are the chunk type codes written into each block table entry. build_udif stores generated
// content only for raw, ADC, zlib and bzip2 chunks; every other type has no stored bytes and
// decodes to zeros.
inline constexpr uint32_t kZero = 0x00000000;
inline constexpr uint32_t kRaw = 0x00000001;
inline constexpr uint32_t kIgnore = 0x00000002;
inline constexpr uint32_t kComment = 0x7FFFFFFE;
inline constexpr uint32_t kAdc = 0x80000004;
inline constexpr uint32_t kZlib = 0x80000005;
inline constexpr uint32_t kBzip2 = 0x80000006;
inline constexpr uint32_t kEnd = 0xFFFFFFFF;

// The value is written big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04.
// There is no bounds check, so b must already reach at + 4.
inline void put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline void put64(Bytes &b, size_t at, uint64_t v) {
  put32(b, at, uint32_t(v >> 32));
  put32(b, at + 4, uint32_t(v));
}
inline uint64_t get64(const Bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Line-wrapped like the property lists that image tools write.
inline std::string base64(const Bytes &in) {
  // Every 3 input bytes become 4 characters, and a short last group is padded with '=': 2 bytes
  // give 3 characters and '='. After every 52 characters (13 groups) a newline and four tabs
  // continue the data element's indentation.
  static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t g = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) g |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) g |= in[i + 2];
    out += abc[(g >> 18) & 63];
    out += abc[(g >> 12) & 63];
    out += i + 1 < in.size() ? abc[(g >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[g & 63] : '=';
    if ((line += 4) >= 52) {
      out += "\n\t\t\t\t";
      line = 0;
    }
  }
  return out;
}

inline Bytes zlib_compress(const uint8_t *p, size_t n) {
  // compressBound sizes the buffer for the worst case. A failure counts as a non-fatal test
  // failure, and the result is cut to the compressed size.
  uLongf size = compressBound(uLong(n));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, p, uLong(n), 6), Z_OK);
  out.resize(size);
  return out;
}

inline Bytes bzip2_compress(const uint8_t *p, size_t n) {
  // The buffer gets a margin of one percent plus 700 bytes over the input. The remaining arguments
  // select block size 1, no verbosity and the default work factor.
  unsigned size = unsigned(n + n / 100 + 700);
  Bytes out(size);
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &size,
                                     reinterpret_cast<char *>(const_cast<uint8_t *>(p)),
                                     unsigned(n), 1, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// Compressible but not trivial: short runs of a few letters.
inline void fill_content(uint8_t *p, size_t n, std::mt19937 &rng) {
  // Letters A to H come in runs of 1 to 6. The same generator state gives the same bytes, and the
  // last run is cut off at n.
  for (size_t i = 0; i < n;) {
    uint8_t c = uint8_t('A' + rng() % 8);
    size_t run = 1 + rng() % 6;
    for (size_t k = 0; k < run && i < n; ++k) p[i++] = c;
  }
}

struct Chunk {
  uint32_t type;
  uint64_t sectors;
};
using Table = std::vector<Chunk>;

// Hooks that damage an image while it is built.
struct Damage {
  // The stored bytes of chunk c of table t; `plain` is the chunk's content.
  std::function<void(size_t t, size_t c, const Bytes &plain, Bytes &stored)> stored;
  // Block table t before it is encoded.
  std::function<void(size_t t, Bytes &mish)> table;
  // This hook runs before xmlOffset and xmlLength are taken, so the trailer describes the damaged
  // text.
  std::function<void(std::string &xml)> xml;
  std::function<void(Bytes &koly)> trailer;
};

// The file holds the chunk data in order, then the property list, then the 512-byte trailer.
// content is all the tables' sectors end to end.
struct Image {
  Bytes file;
  Bytes content;  // what the image decodes to
  uint64_t xmlOffset = 0;
  uint64_t xmlLength = 0;
};

// Each table's block table is a 204-byte header plus 40-byte entries, one per chunk and one for
// the end. Two chunks give 204 + 40 * 3 = 324 bytes. The seed makes the content repeatable.
inline Image build_udif(const std::vector<Table> &tables, unsigned seed = 1, const Damage &d = {}) {
  std::mt19937 rng(seed);
  uint64_t total = 0;
  for (const Table &t : tables)
    for (const Chunk &c : t) total += c.sectors;
  Image img;
  img.content.assign(total * 512, 0);
  std::vector<Bytes> mishes;
  uint64_t sector = 0;
  for (size_t t = 0; t < tables.size(); ++t) {
    const Table &table = tables[t];
    const uint64_t first = sector;
    Bytes mish(204 + 40 * (table.size() + 1), 0);
    for (size_t c = 0; c < table.size(); ++c) {
      const Chunk &chunk = table[c];
      // content starts as zeros, so chunks that are not stored decode to zeros.
      uint8_t *plain = img.content.data() + sector * 512;
      const size_t n = chunk.sectors * 512;
      const bool stored = chunk.type == kRaw || chunk.type == kZlib || chunk.type == kBzip2 ||
                          chunk.type == kAdc;
      if (stored) fill_content(plain, n, rng);
      Bytes data;
      if (chunk.type == kRaw || chunk.type == kAdc) data.assign(plain, plain + n);
      if (chunk.type == kZlib) data = zlib_compress(plain, n);
      if (chunk.type == kBzip2) data = bzip2_compress(plain, n);
      // The hook runs before the entry records the file offset and stored length, so the table
      // matches the damaged bytes.
      if (d.stored) d.stored(t, c, Bytes(plain, plain + n), data);
      const size_t at = 204 + 40 * c;
      put32(mish, at, chunk.type);
      // Chunk sectors are relative to the table's first sector. If a table starts at sector 10,
      // its first chunk records 0.
      put64(mish, at + 8, sector - first);
      put64(mish, at + 16, chunk.sectors);
      put64(mish, at + 24, img.file.size());
      put64(mish, at + 32, data.size());
      img.file.insert(img.file.end(), data.begin(), data.end());
      sector += chunk.sectors;
    }
    // The end entry records the table's sector count and the file offset just past its data, with
    // zero length.
    const size_t at = 204 + 40 * table.size();
    put32(mish, at, kEnd);
    put64(mish, at + 8, sector - first);
    put64(mish, at + 24, img.file.size());
    std::memcpy(mish.data(), "mish", 4);
    put32(mish, 4, 1);
    put64(mish, 8, first);
    put64(mish, 16, sector - first);
    put32(mish, 200, uint32_t(table.size() + 1));
    // Damage applied here comes after every field is filled and before base64 encoding, so it
    // reaches the property list.
    if (d.table) d.table(t, mish);
    mishes.push_back(mish);
  }
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n"
      "\t\t<key>blkx</key>\n\t\t<array>\n";
  for (size_t t = 0; t < mishes.size(); ++t) {
    xml += "\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
           "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n\t\t\t\t" +
           base64(mishes[t]) +
           "\n\t\t\t\t</data>\n\t\t\t\t<key>ID</key>\n\t\t\t\t<string>" + std::to_string(t) +
           "</string>\n\t\t\t\t<key>Name</key>\n\t\t\t\t<string>partition " +
           std::to_string(t) + "</string>\n\t\t\t</dict>\n";
  }
  xml += "\t\t</array>\n\t</dict>\n\t<key>size</key>\n\t<integer>" +
         std::to_string(total * 512) +
         "</integer>\n\t<key>flag</key>\n\t<true/>\n\t<key>made</key>\n"
         "\t<date>2024-05-01T12:00:00Z</date>\n</dict>\n</plist>\n";
  if (d.xml) d.xml(xml);
  img.xmlOffset = img.file.size();
  img.xmlLength = xml.size();
  // The property list directly follows the chunk data, so dataEnd equals xmlOffset.
  const uint64_t dataEnd = img.file.size();
  img.file.insert(img.file.end(), xml.begin(), xml.end());
  // The trailer records the data end at 32, the property list's offset and length at 216 and 224,
  // and the total sector count at 492. The trailer hook sees all of these.
  Bytes koly(512, 0);
  std::memcpy(koly.data(), "koly", 4);
  put32(koly, 4, 4);
  put32(koly, 8, 512);
  put32(koly, 12, 1);
  put64(koly, 32, dataEnd);
  put32(koly, 56, 1);
  put32(koly, 60, 1);
  put64(koly, 216, img.xmlOffset);
  put64(koly, 224, img.xmlLength);
  put32(koly, 488, 1);
  put64(koly, 492, total);
  if (d.trailer) d.trailer(koly);
  img.file.insert(img.file.end(), koly.begin(), koly.end());
  return img;
}

}  // namespace lvtest::udif
