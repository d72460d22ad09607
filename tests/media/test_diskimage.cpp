// Tests of the disk images. A small writer (support/udif_builder.h, and DiskCopy 4.2 below)
// builds images from known content; the reader must give that content back byte for byte
// through sectors, the byte stream and the virtual file, and refuse damaged images cleanly.
#include "media/diskimage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/fileobj.h"
#include "support/udif_builder.h"

namespace fs = std::filesystem;

namespace {

using namespace lvtest::udif;

// The DiskCopy data checksum, written independently of the reader.
uint32_t dc42_checksum(const Bytes &data) {
  // Adds each big-endian 16-bit word and rotates the 32-bit sum right by one bit after each; a
  // trailing odd byte is left out. For the bytes 01 02, the sum 0x0102 rotates to 0x00000081.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    sum += uint32_t(data[i]) << 8 | data[i + 1];
    sum = sum >> 1 | sum << 31;
  }
  return sum;
}

// Lays out an 84-byte header, then the data, then tagSize bytes of 0x5A. The header holds the name
// length at 0 and the name from 1, the data and tag sizes at 64 and 68, the data checksum at 72,
// and fixed bytes at 80, 82 and 83.
Image build_dc42(uint32_t dataSize, uint32_t tagSize, unsigned seed = 3) {
  std::mt19937 rng(seed);
  Image img;
  img.content.resize(dataSize);
  // The content is seeded, so two builds with the same arguments give the same image.
  fill_content(img.content.data(), dataSize, rng);
  img.file.assign(84, 0);
  const char name[] = "card";
  img.file[0] = sizeof name - 1;
  std::memcpy(img.file.data() + 1, name, sizeof name - 1);
  put32(img.file, 64, dataSize);
  put32(img.file, 68, tagSize);
  // The checksum covers the data only; the tag bytes added below are not in it.
  put32(img.file, 72, dc42_checksum(img.content));
  img.file[80] = 2;
  // Bytes 82 and 83 must be exactly 01 00, since the near-miss test below refuses the image when
  // either one changes.
  img.file[82] = 0x01;
  img.file[83] = 0x00;
  img.file.insert(img.file.end(), img.content.begin(), img.content.end());
  img.file.resize(img.file.size() + tagSize, 0x5A);
  return img;
}

class DiskImageTest : public ::testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    // The process id and test name give each test, and each parallel run of the suite, a directory
    // of its own.
    dir_ = fs::temp_directory_path() /
           ("lv_diskimage_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Anything left by an earlier run under the same name is removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Log messages go to a file in the test directory so tests can search them.
    belog_set_file((dir_ / "log.txt").c_str());
  }
  void TearDown() override {
    belog_reset();
    fs::remove_all(dir_);
  }

  std::string write(const Bytes &bytes, const std::string &name = "card.dmg") {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  static Bytes read(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::string log_text() {
    // The log is closed before reading so its file is complete, then pointed at the same file
    // again.
    belog_close();
    std::ifstream in(dir_ / "log.txt", std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    belog_set_file((dir_ / "log.txt").c_str());
    return text;
  }
  void clear_log() {
    // Deleting the file means later searches see only messages written after this point.
    belog_close();
    fs::remove(dir_ / "log.txt");
    belog_set_file((dir_ / "log.txt").c_str());
  }

  // Everything the image offers must give the content: each sector, the byte stream, and the
  // virtual file at random positions and lengths that cross chunk boundaries.
  void expect_reads_back(const std::string &path, const Bytes &content, unsigned seed) {
    // lookup finds only a registered path, and every caller registers the image first; the
    // reference is released below.
    DiskImage *image = disk_image_lookup(path.c_str());
    ASSERT_NE(image, nullptr);
    // The content must be whole sectors: the sector count times 512 equals its size.
    ASSERT_EQ(disk_image_sector_count(image) * 512, content.size());
    Bytes sector(512);
    for (uint64_t s = 0; s < content.size() / 512; ++s) {
      ASSERT_TRUE(disk_image_read_sector(image, s, sector.data(), 512)) << "sector " << s;
      ASSERT_EQ(0, std::memcmp(sector.data(), content.data() + s * 512, 512)) << "sector " << s;
    }
    // The byte stream reads the whole disk in one call of content.size() bytes, a multiple of 512.
    DmgByteStream *stream = dmg_byte_stream_create(image);
    Bytes all(content.size());
    EXPECT_EQ(dmg_byte_stream_read(stream, all.data(), all.size()), int64_t(all.size()));
    EXPECT_EQ(all, content);
    dmg_byte_stream_free(stream);
    disk_image_release(image);

    // Opening the path gives the virtual file that the registration serves, not the image file
    // itself.
    FileObj *f = file_open(path.c_str(), "rb", FILE_KIND_FD);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_size(f), int64_t(content.size()));
    std::mt19937 rng(seed);
    Bytes buf;
    for (int i = 0; i < 300; ++i) {
      const uint64_t off = rng() % content.size();
      // Every third read asks for up to 100000 bytes, crossing several chunks, while the others
      // stay under 3000 bytes.
      const uint64_t len = rng() % (i % 3 == 0 ? 100000 : 3000);
      buf.assign(len, 0xEE);
      ASSERT_EQ(file_seek(f, int64_t(off)), 0);
      // A read past the end returns only the bytes up to content.size().
      const int64_t want = int64_t(std::min<uint64_t>(len, content.size() - off));
      ASSERT_EQ(file_read(f, buf.data(), int64_t(len)), want) << off << "+" << len;
      ASSERT_EQ(0, std::memcmp(buf.data(), content.data() + off, size_t(want)))
          << off << "+" << len;
      EXPECT_EQ(file_tell(f), int64_t(off) + want);
    }
    ASSERT_EQ(file_seek(f, int64_t(content.size())), 0);
    // Once the position is at the end, a read returns 0 bytes.
    EXPECT_EQ(file_read(f, buf.data(), 1), 0);
    file_free(&f);
  }

  fs::path dir_;
};

// ---- UDIF read back -----------------------------------------------------------------------------

struct LayoutCase {
  const char *name;
  std::vector<Table> tables;
};

// Runs ReadsBackByteForByte once for each LayoutCase below.
class UdifLayoutTest : public DiskImageTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(UdifLayoutTest, ReadsBackByteForByte) {
  const Image img = build_udif(GetParam().tables, 7);
  const std::string path = write(img.file);
  DiskImage *image = nullptr;
  ASSERT_EQ(disk_image_register(path.c_str(), &image), 0) << log_text();
  EXPECT_EQ(disk_image_kind(image), DISK_IMAGE_UDIF);
  // The data ends with the 512-byte trailer that follows the property list.
  EXPECT_EQ(disk_image_end_of_data(image), img.xmlOffset + img.xmlLength + 512);
  // Unlike the intact DiskCopy images below, a UDIF image reports false here.
  EXPECT_FALSE(disk_image_verify(image));
  disk_image_release(image);
  // Seed 11 drives the random virtual-file reads.
  expect_reads_back(path, img.content, 11);
  // The image file itself is never touched.
  EXPECT_EQ(read(path), img.file);
}

// The partitions case has an empty table between the others, and the mixed case has comment and
// ignore chunks among the data chunks.
INSTANTIATE_TEST_SUITE_P(
    Layouts, UdifLayoutTest,
    ::testing::Values(
        LayoutCase{"raw", {{{kRaw, 40}}}},
        LayoutCase{"zlib", {{{kZlib, 64}, {kZlib, 64}, {kZlib, 17}}}},
        LayoutCase{"bzip2", {{{kBzip2, 64}, {kBzip2, 30}}}},
        LayoutCase{"mixed",
                   {{{kRaw, 8}, {kZero, 16}, {kComment, 0}, {kZlib, 33}, {kIgnore, 5},
                     {kBzip2, 20}, {kRaw, 3}, {kZlib, 1}}}},
        LayoutCase{"partitions",
                   {{{kRaw, 1}}, {{kZlib, 300}, {kRaw, 7}}, {}, {{kZero, 100}, {kBzip2, 50}}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DiskImageTest, CompressedChunkIsDecompressedOnceForItsSectors) {
  // 4 raw sectors come first, then zlib at 4..67, bzip2 at 68..131 and zero at 132..195.
  const Image img = build_udif({{{kRaw, 4}, {kZlib, 64}, {kBzip2, 64}, {kZero, 64}}});
  const std::string path = write(img.file);
  DiskImage *image = disk_image_open_path(path.c_str());
  ASSERT_NE(image, nullptr);
  Bytes s(512);
  struct Step {
    uint64_t sector;
    uint64_t loads;
  };
  // Middle of the zlib chunk, its next sector, the bzip2 chunk, back to the zlib chunk (still
  // cached), raw and zero sectors (never cached).
  const Step steps[] = {{4 + 10, 1}, {4 + 11, 1}, {4 + 63, 1}, {68 + 5, 2},
                        {4 + 12, 2}, {1, 2},      {140, 2},    {68 + 6, 2}};
  for (const Step &step : steps) {
    ASSERT_TRUE(disk_image_read_sector(image, step.sector, s.data(), 512));
    EXPECT_EQ(0, std::memcmp(s.data(), img.content.data() + step.sector * 512, 512));
    // chunk_loads counts decompressions, and raw and zero sectors never add to it.
    EXPECT_EQ(disk_image_chunk_loads(image), step.loads) << "sector " << step.sector;
  }
  disk_image_release(image);

  // Sequential 512-byte reads through the virtual file decompress each chunk once.
  ASSERT_EQ(disk_image_register(path.c_str(), &image), 0);
  FileObj *f = file_open(path.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  Bytes all(img.content.size());
  for (size_t off = 0; off < all.size(); off += 512) {
    ASSERT_EQ(file_read(f, all.data() + off, 512), 512);
  }
  EXPECT_EQ(all, img.content);
  // 196 sector-sized reads load only two chunks, the zlib one and the bzip2 one, each once.
  EXPECT_EQ(disk_image_chunk_loads(image), 2u);
  file_free(&f);
  disk_image_release(image);
}

TEST_F(DiskImageTest, FatCardImageRoundTrips) {
  if (std::system("command -v mkfs.fat >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mkfs.fat is not installed";
  }
  const std::string raw = (dir_ / "card.img").string();
  // mkfs.fat -C creates the file with 8192 KiB, which is 16384 sectors.
  ASSERT_EQ(std::system(("mkfs.fat -C -n CARD " + raw + " 8192 >/dev/null").c_str()), 0);
  const Bytes card = read(raw);
  ASSERT_EQ(card.size(), 8192u * 1024);
  // As an imaging tool would store it: runs of zero sectors become zero chunks, everything
  // else 1 MiB chunks alternating between zlib and bzip2.
  std::vector<Table> tables(1);
  const uint64_t sectors = card.size() / 512;
  // Cuts the card into runs of at most 2048 sectors (1 MiB) that are all zero or all non-zero;
  // non-zero runs take bzip2 at an even table index and zlib at an odd one.
  for (uint64_t s = 0; s < sectors;) {
    uint64_t n = 0;
    auto zero = [&](uint64_t x) {
      for (size_t i = 0; i < 512; ++i)
        if (card[x * 512 + i]) return false;
      return true;
    };
    const bool z = zero(s);
    while (s + n < sectors && n < 2048 && zero(s + n) == z) ++n;
    tables[0].push_back({z ? kZero : (tables[0].size() % 2 ? kZlib : kBzip2), n});
    s += n;
  }
  Damage keep_card;
  // build_udif fills chunks from its own random content, so this swaps each compressed chunk's
  // stored bytes for the card's, found by adding up the sectors of the chunks before it.
  keep_card.stored = [&](size_t, size_t c, const Bytes &, Bytes &stored) {
    uint64_t first = 0;
    for (size_t i = 0; i < c; ++i) first += tables[0][i].sectors;
    const Chunk &chunk = tables[0][c];
    const uint8_t *p = card.data() + first * 512;
    const size_t n = chunk.sectors * 512;
    if (chunk.type == kZlib) stored = zlib_compress(p, n);
    if (chunk.type == kBzip2) stored = bzip2_compress(p, n);
  };
  const Image img = build_udif(tables, 1, keep_card);
  // A freshly made FAT card is mostly zero, so the image stays under a quarter of 8 MiB.
  ASSERT_LT(img.file.size(), card.size() / 4);
  const std::string path = write(img.file);
  ASSERT_EQ(disk_image_register(path.c_str(), nullptr), 0) << log_text();
  expect_reads_back(path, card, 5);
}

// ---- Damaged UDIF images ------------------------------------------------------------------------

struct RefusalCase {
  const char *name;
  std::vector<Table> tables;
  Damage damage;
  const char *message;
};

// 4 raw, 8 zlib and 2 zero sectors make 14 sectors in 3 chunks plus the entry the builder adds
// after them: a 364-byte table of a 204-byte header and four 40-byte entries.
const std::vector<Table> kSmall = {{{kRaw, 4}, {kZlib, 8}, {kZero, 2}}};

// Replaces the first occurrence and fails if the text is not there, so a changed XML layout cannot
// let a case pass by accident.
void replace(std::string &s, const std::string &from, const std::string &to) {
  size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// Table cases write at these offsets: 8, 16 and 200 in the header for first sector, sector count
// and chunk count, then 40-byte entries from 204 with type at 0, first sector at 8, sector count
// at 16, stored offset at 24 and stored length at 32.
Damage on_table(std::function<void(Bytes &)> f) {
  Damage d;
  d.table = [f](size_t, Bytes &m) { f(m); };
  return d;
}
Damage on_xml(std::function<void(std::string &)> f) {
  Damage d;
  d.xml = f;
  return d;
}
Damage on_trailer(std::function<void(Bytes &)> f) {
  Damage d;
  d.trailer = f;
  return d;
}

std::vector<RefusalCase> refusal_cases() {
  // In chunk_count_wraps_32_bits, 0x20000004 entries of 40 bytes make 0x500000A0, which truncates
  // to 160 in 32 bits, the same as for 4 chunks, so only a wider product sees that 364 bytes are
  // too few. Trailer cases use 4 version, 8 header size, 216 and 224 property list offset and
  // length, and 492 sector count.
  std::vector<RefusalCase> cases = {
      {"adc", {{{kRaw, 4}, {kAdc, 4}}}, {}, "ADC compression images not supported\n"},
      {"unknown_type", kSmall, on_table([](Bytes &m) { put32(m, 204 + 40, 0x80000007); }),
       "Unknown type 0x80000007\n"},
      {"table_one_byte_long", kSmall, on_table([](Bytes &m) { m.push_back(0); }),
       "is 365 bytes long, not 364 for 4 chunks"},
      {"chunk_count_wraps_32_bits", kSmall,
       on_table([](Bytes &m) { put32(m, 200, 0x20000004); }), "bytes long, not"},
      {"table_too_short", kSmall, on_table([](Bytes &m) { m.resize(203); }), "too short"},
      {"no_mish_signature", kSmall, on_table([](Bytes &m) { m[0] = 'M'; }), "no mish signature"},
      {"version_3", kSmall, on_trailer([](Bytes &k) { put32(k, 4, 3); }), "Unsupported trailer"},
      {"header_size", kSmall, on_trailer([](Bytes &k) { put32(k, 8, 500); }),
       "Unsupported trailer"},
      {"xml_offset_zero", kSmall, on_trailer([](Bytes &k) { put64(k, 216, 0); }),
       "Empty trailer field"},
      {"sector_count_zero", kSmall, on_trailer([](Bytes &k) { put64(k, 492, 0); }),
       "Empty trailer field"},
      {"sector_count_huge", kSmall, on_trailer([](Bytes &k) { put64(k, 492, ~0ull); }),
       "Bad sector count"},
      {"xml_beyond_file", kSmall,
       on_trailer([](Bytes &k) { put64(k, 216, get64(k, 216) + 100000); }),
       "lies outside the file"},
      {"xml_into_trailer", kSmall,
       on_trailer([](Bytes &k) { put64(k, 224, get64(k, 224) + 1); }), "lies outside the file"},
      {"xml_length_4_gib", kSmall, on_trailer([](Bytes &k) { put64(k, 224, 0xFFFFFFFFull); }),
       "lies outside the file"},
      {"xml_offset_wraps", kSmall, on_trailer([](Bytes &k) { put64(k, 216, ~0ull - 10); }),
       "lies outside the file"},
      {"tables_beyond_disk", kSmall, on_trailer([](Bytes &k) { put64(k, 492, 13); }),
       "lies beyond the disk"},
      {"not_xml", kSmall, on_xml([](std::string &x) { x = "this is not a property list"; }),
       "No root element\n"},
      {"no_resource_fork", kSmall,
       on_xml([](std::string &x) { replace(x, "resource-fork", "resource-fock"); }),
       "no resource-fork dictionary"},
      {"no_blkx", kSmall, on_xml([](std::string &x) { replace(x, "blkx", "blkz"); }),
       "no blkx array"},
      {"blkx_entry_not_dict", kSmall,
       on_xml([](std::string &x) { replace(x, "<array>\n", "<array>\n<string>x</string>"); }),
       "blkx entry 0 is not a dictionary"},
      {"no_data", kSmall, on_xml([](std::string &x) { replace(x, "<key>Data", "<key>Dada"); }),
       "has no Data"},
      {"bad_base64", kSmall, on_xml([](std::string &x) { replace(x, "<data>\n", "<data>!"); }),
       "Can't decode base 64\n"},
      {"single_base64_char", kSmall,
       on_xml([](std::string &x) { replace(x, "\n\t\t\t\t</data>", "QQQ</data>"); }),
       "Can't decode base 64\n"},
      {"key_without_value", kSmall,
       on_xml([](std::string &x) {
         // A key with no value right before the root dictionary closes.
         replace(x, "</dict>\n</plist>", "<key>dangling</key></dict>\n</plist>");
       }),
       "No object element for key 'dangling'\n"},
      {"value_in_key_position", kSmall,
       on_xml([](std::string &x) { replace(x, "<dict>\n\t<key>", "<dict><string/><key>"); }),
       "Invalid dictionary object element 'string'\n"},
      {"unknown_node", kSmall,
       on_xml([](std::string &x) { replace(x, "<string>0</string>", "<bogus/>"); }),
       "Unknown node: bogus\n"},
      {"bad_integer", kSmall,
       on_xml([](std::string &x) { replace(x, "<integer>", "<integer>12x"); }),
       "NULL object for key 'size'\n"},
      {"deep_nesting", kSmall,
       on_xml([](std::string &x) {
         // Builds 80 nested arrays, deeper than the reader's limit of 64.
         std::string open, close;
         for (int i = 0; i < 80; ++i) {
           open += "<array>";
           close += "</array>";
         }
         replace(x, "<true/>", open + close);
       }),
       "nested deeper than 64"},
      {"chunk_beyond_file", kSmall,
       on_table([](Bytes &m) { put64(m, 204 + 40 + 24, 1ull << 40); }),
       "lies outside the file"},
      {"chunk_offset_wraps", kSmall,
       on_table([](Bytes &m) { put64(m, 204 + 40 + 24, ~0ull - 3); }), "lies outside the file"},
      {"raw_longer_than_its_sectors", kSmall,
       on_table([](Bytes &m) { put64(m, 204 + 32, 4 * 512 + 1); }), "stores 2049 bytes"},
      {"chunk_outside_its_table", kSmall,
       on_table([](Bytes &m) { put64(m, 204 + 80 + 8, 13); }), "lies outside its table"},
      {"chunk_count_wraps_sectors", kSmall,
       on_table([](Bytes &m) { put64(m, 204 + 80 + 16, ~0ull); }), "lies outside its table"},
      {"chunks_overlap", kSmall, on_table([](Bytes &m) { put64(m, 204 + 40 + 8, 3); }),
       "Chunks overlap at sector"},
  };
  // A compressed chunk that claims more sectors than one decompression may allocate.
  Damage huge;
  // Grows the disk to 200000 sectors and the zlib chunk to 199996 of them, moving the last entry
  // to sector 200000 with none; 199996 is over the 131072-sector limit for one decompression.
  huge.table = [](size_t, Bytes &m) {
    put64(m, 16, 200000);
    put64(m, 204 + 40 + 16, 200000 - 4);
    put64(m, 204 + 80 + 8, 200000);
    put64(m, 204 + 80 + 16, 0);
  };
  // The trailer's sector count must agree, or the tables would be refused as lying beyond the disk
  // before the chunk size is checked.
  huge.trailer = [](Bytes &k) { put64(k, 492, 200000); };
  cases.push_back({"compressed_chunk_too_large", {{{kRaw, 4}, {kZlib, 8}}}, huge,
                   "holds 199996 sectors, more than 131072"});
  // Two partitions claiming the same sectors.
  Damage overlap;
  overlap.table = [](size_t t, Bytes &m) {
    // The second table starts at sector 2, inside the first table's sectors 0..3.
    if (t == 1) put64(m, 8, 2);
  };
  cases.push_back({"tables_overlap", {{{kRaw, 4}}, {{kRaw, 4}}}, overlap, "Chunks overlap"});
  return cases;
}

TEST_F(DiskImageTest, DamagedUdifIsRefused) {
  for (const RefusalCase &c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty log so the message found is its own.
    clear_log();
    const Image img = build_udif(c.tables, 2, c.damage);
    const std::string path = write(img.file);
    DiskImage *image = nullptr;
    // A refused register returns -1 and hands back no image.
    EXPECT_EQ(disk_image_register(path.c_str(), &image), -1);
    EXPECT_EQ(image, nullptr);
    EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
    // A refused image is not served: the path reads as the plain file.
    FileObj *f = file_open(path.c_str(), "rb", FILE_KIND_FD);
    ASSERT_NE(f, nullptr);
    // The size is the plain file's, not the disk's.
    EXPECT_EQ(file_size(f), int64_t(img.file.size()));
    file_free(&f);
  }
}

struct ChunkFailure {
  const char *name;
  uint32_t type;
  std::function<void(const Bytes &plain, Bytes &stored)> damage;
  const char *message;
};

// The open succeeds (the tables are sound); reading the damaged chunk fails, the rest reads.
TEST_F(DiskImageTest, DamagedChunkFailsOnlyItsOwnReads) {
  // Dropping the last 12 stored bytes leaves a stream that ends early.
  auto cut = [](const Bytes &, Bytes &s) { s.resize(s.size() - 12); };
  // Keeps the first two bytes and sets every later byte to 0xFF.
  auto garble = [](const Bytes &, Bytes &s) {
    for (size_t i = 2; i < s.size(); ++i) s[i] = 0xFF;
  };
  const ChunkFailure cases[] = {
      {"zlib_truncated", kZlib, cut, "Zlib stream ended incomplete\n"},
      {"bzip2_truncated", kBzip2, cut, "BZlib stream ended incomplete\n"},
      {"zlib_garbled", kZlib, garble, "Inflate error: -3\n"},
      {"bzip2_bad_magic", kBzip2, [](const Bytes &, Bytes &s) { s[0] = 'X'; },
       "bzDecompress error: -5\n"},
      {"zlib_empty", kZlib, [](const Bytes &, Bytes &s) { s.clear(); },
       "Zlib stream ended incomplete\n"},
      {"zlib_bomb", kZlib,
       [](const Bytes &p, Bytes &s) {
         // Decompresses to 64 times the chunk's 16384 bytes.
         Bytes more(p.size() * 64, 0);
         s = zlib_compress(more.data(), more.size());
       },
       "decompresses to more than 16384 bytes"},
      {"zlib_one_byte_too_many", kZlib,
       [](const Bytes &p, Bytes &s) {
         // The right content plus one byte makes 16385 bytes, just over the limit.
         Bytes more = p;
         more.push_back('!');
         s = zlib_compress(more.data(), more.size());
       },
       "decompresses to more than 16384 bytes"},
      {"bzip2_bomb", kBzip2,
       [](const Bytes &p, Bytes &s) {
         // This one is 512 bytes over the chunk's size.
         Bytes more(p.size() + 512, 'a');
         s = bzip2_compress(more.data(), more.size());
       },
       "decompresses to more than 16384 bytes"},
  };
  for (const ChunkFailure &c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    Damage d;
    // Damages only chunk 1, the compressed chunk of sectors 4..35.
    d.stored = [&](size_t, size_t chunk, const Bytes &plain, Bytes &stored) {
      if (chunk == 1) c.damage(plain, stored);
    };
    // Sectors 0..3 are raw, 4..35 are the damaged chunk, and 36..43 are an intact chunk of the
    // same kind.
    const Image img = build_udif({{{kRaw, 4}, {c.type, 32}, {c.type, 8}}}, 4, d);
    const std::string path = write(img.file);
    DiskImage *image = nullptr;
    ASSERT_EQ(disk_image_register(path.c_str(), &image), 0) << log_text();
    Bytes s(512);
    EXPECT_FALSE(disk_image_read_sector(image, 4 + 3, s.data(), 512));
    std::string log = log_text();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("The chunk of sectors 4..35 is damaged"), std::string::npos) << log;
    // The failed chunk is remembered: its other sectors fail at once, without a new load.
    const uint64_t loads = disk_image_chunk_loads(image);
    // These are the first, a middle and the last sector of the damaged chunk.
    for (uint64_t bad : {4, 8, 35}) EXPECT_FALSE(disk_image_read_sector(image, bad, s.data(), 512)) << bad;
    EXPECT_EQ(disk_image_chunk_loads(image), loads);
    // Sectors on both sides of the damaged chunk still read.
    for (uint64_t good : {0, 3, 36, 43}) {
      ASSERT_TRUE(disk_image_read_sector(image, good, s.data(), 512)) << good;
      EXPECT_EQ(0, std::memcmp(s.data(), img.content.data() + good * 512, 512)) << good;
    }
    FileObj *f = file_open(path.c_str(), "rb", FILE_KIND_FD);
    ASSERT_NE(f, nullptr);
    Bytes buf(8192);
    // 8192 bytes from 0 reach sector 15, inside the damaged chunk, so the whole read fails.
    EXPECT_EQ(file_read(f, buf.data(), int64_t(buf.size())), -1);
    file_free(&f);
    disk_image_release(image);
  }
}

TEST_F(DiskImageTest, TruncatedUdifIsRefusedAtEveryCut) {
  const Image img = build_udif({{{kRaw, 8}, {kZlib, 16}, {kBzip2, 8}}});
  std::vector<size_t> cuts;
  // Cuts every 97 bytes, then at every length in the last 700 bytes, which cover the 512-byte
  // trailer and the bytes just before it.
  for (size_t n = 0; n < img.file.size(); n += 97) cuts.push_back(n);
  for (size_t n = img.file.size() - 700; n < img.file.size(); ++n) cuts.push_back(n);
  for (size_t n : cuts) {
    const std::string path = write(Bytes(img.file.begin(), img.file.begin() + long(n)));
    DiskImage *image = disk_image_open_path(path.c_str());
    EXPECT_EQ(image, nullptr) << "cut at " << n;
    disk_image_release(image);
  }
}

// Every byte of the trailer and of each block table flipped in turn: the image is refused, or
// it opens and every read either fails or returns bytes; never a crash, overrun or hang.
TEST_F(DiskImageTest, FlippedBytesInTrailerAndTablesNeverCrash) {
  const std::vector<Table> layout = {{{kRaw, 3}, {kZlib, 9}, {kZero, 4}},
                                     {{kBzip2, 6}, {kIgnore, 2}, {kRaw, 1}}};
  const Image good = build_udif(layout, 9);
  int opened = 0;
  // Opens the changed image and, if it opens, reads up to 64 sectors and then asks for more bytes
  // than the intact image holds.
  auto exercise = [&](const Image &img) {
    const std::string path = write(img.file);
    DiskImage *image = disk_image_open_path(path.c_str());
    if (!image) return;
    ++opened;
    Bytes buf(good.content.size() + 4096);
    const uint64_t sectors = std::min<uint64_t>(disk_image_sector_count(image), 64);
    Bytes s(512);
    for (uint64_t i = 0; i < sectors; ++i) disk_image_read_sector(image, i, s.data(), 512);
    int64_t got = disk_image_read_bytes(image, 0, buf.data(), buf.size());
    // Whatever the damaged tables claim, the byte read must not report more than the buffer holds.
    EXPECT_LE(got, int64_t(buf.size()));
    disk_image_release(image);
  };
  for (size_t at = 0; at < 512; ++at) {
    Damage d;
    // Each of the 512 trailer bytes is inverted in turn.
    d.trailer = [at](Bytes &k) { k[at] ^= 0xFF; };
    exercise(build_udif(layout, 9, d));
  }
  for (size_t t = 0; t < layout.size(); ++t) {
    // A 204-byte header and 40-byte entries for the three chunks and the one added after them give
    // 364 bytes.
    const size_t length = 204 + 40 * (layout[t].size() + 1);
    for (size_t at = 0; at < length; ++at) {
      // First every bit of the byte, then only its lowest bit.
      for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x01)}) {
        Damage d;
        d.table = [=](size_t which, Bytes &m) {
          if (which == t) m[at] ^= mask;
        };
        exercise(build_udif(layout, 9, d));
      }
    }
  }
  // Flips in unchecked fields (checksums, reserved bytes, comments) leave the image readable.
  EXPECT_GT(opened, 100);
}

// ---- DiskCopy 4.2 -------------------------------------------------------------------------------

TEST_F(DiskImageTest, DiskCopyReadsBackAndVerifies) {
  struct Size {
    uint32_t data, tag;
  };
  // 800, 1440, 1600 and 2880 sectors, two of them with tags.
  const Size sizes[] = {{409600, 0}, {737280, 9600}, {819200, 19200}, {1474560, 0}};
  for (const Size &size : sizes) {
    SCOPED_TRACE(size.data);
    const Image img = build_dc42(size.data, size.tag);
    const std::string path = write(img.file, "floppy.image");
    DiskImage *image = nullptr;
    ASSERT_EQ(disk_image_register(path.c_str(), &image), 0) << log_text();
    EXPECT_EQ(disk_image_kind(image), DISK_IMAGE_DISKCOPY42);
    EXPECT_EQ(disk_image_sector_count(image), size.data / 512);
    // End of data counts the header, the data and the tags.
    EXPECT_EQ(disk_image_end_of_data(image), 84u + size.data + size.tag);
    EXPECT_TRUE(disk_image_verify(image));
    disk_image_release(image);
    // The data size doubles as the seed for the random reads.
    expect_reads_back(path, img.content, size.data);
  }
}

TEST_F(DiskImageTest, DiskCopyChecksumCatchesOneFlippedByte) {
  Image img = build_dc42(819200, 0);
  DiskImage *good = disk_image_open_path(write(img.file, "good.image").c_str());
  ASSERT_NE(good, nullptr);
  EXPECT_FALSE(disk_image_checksum_failed(good));
  disk_image_release(good);
  clear_log();
  // Flips a bit in data byte 500000, which lies in sector 976.
  img.file[84 + 500000] ^= 0x10;
  DiskImage *image = disk_image_open_path(write(img.file).c_str());
  ASSERT_NE(image, nullptr);
  // The image still opens with all 1600 sectors.
  EXPECT_EQ(disk_image_sector_count(image), 1600u);
  EXPECT_FALSE(disk_image_verify(image));
  // Found when the image opens, and said in the log.
  EXPECT_TRUE(disk_image_checksum_failed(image));
  EXPECT_NE(log_text().find("do not match the header's checksum"), std::string::npos) << log_text();
  disk_image_release(image);
}

// A copy cut short keeps the size its header gives: the sectors before the cut read back,
// those after it fail (the scan counts them unreadable), and their bytes are known.
TEST_F(DiskImageTest, DiskCopyCutShortReadsWhatItHolds) {
  struct Case {
    const char *name;
    uint32_t tag;
    size_t keep;            // bytes of the file kept
    uint64_t missing;       // data bytes in sectors that cannot be read
  };
  // mid_sector keeps 200000 data bytes, which is 390 whole sectors (199680 bytes), so 410 sectors
  // or 209920 bytes are missing. last_byte lacks one byte and so one sector. tags_only loses only
  // tag bytes.
  const Case cases[] = {
      {"mid_sector", 0, 84 + 200000, 409600 - 199680},
      {"last_byte", 0, 84 + 409599, 512},
      {"tags_only", 9600, 84 + 409600 + 100, 0},
      {"header_only", 0, 84, 409600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    Image img = build_dc42(409600, c.tag);
    img.file.resize(c.keep);
    const std::string path = write(img.file, std::string(c.name) + ".image");
    DiskImage *image = nullptr;
    ASSERT_EQ(disk_image_register(path.c_str(), &image), 0) << log_text();
    EXPECT_EQ(disk_image_kind(image), DISK_IMAGE_DISKCOPY42);
    EXPECT_EQ(disk_image_sector_count(image), 800u);
    // First asked over the whole disk, then over the part before the missing sectors, which has
    // none.
    EXPECT_EQ(disk_image_missing_bytes(image, 0, UINT64_MAX), c.missing);
    EXPECT_EQ(disk_image_missing_bytes(image, 0, 409600 - c.missing), 0u);
    // Whole sectors held; for mid_sector, 800 - 209920/512 = 390.
    const uint64_t whole = 800 - c.missing / 512;
    Bytes sector(512);
    if (whole > 0) {
      // The last whole sector gives back the original bytes.
      ASSERT_TRUE(disk_image_read_sector(image, whole - 1, sector.data(), 512));
      EXPECT_TRUE(std::equal(sector.begin(), sector.end(), img.content.begin() + (whole - 1) * 512));
    }
    if (whole < 800) {
      EXPECT_FALSE(disk_image_read_sector(image, whole, sector.data(), 512));
      EXPECT_NE(log_text().find("is cut short"), std::string::npos) << log_text();
    }
    disk_image_release(image);
  }
}

TEST_F(DiskImageTest, DiskCopyHeaderNearMissesAreRefused) {
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *message;
  };
  const Case cases[] = {
      {"name_length_64", [](Bytes &f) { f[0] = 64; }, "neither a UDIF nor a DiskCopy"},
      {"data_size", [](Bytes &f) { put32(f, 64, 409601); }, "neither a UDIF nor a DiskCopy"},
      {"tag_size", [](Bytes &f) { put32(f, 68, 9601); }, "neither a UDIF nor a DiskCopy"},
      {"checksum_zero", [](Bytes &f) { put32(f, 72, 0); }, "neither a UDIF nor a DiskCopy"},
      {"magic_82", [](Bytes &f) { f[82] = 0; }, "neither a UDIF nor a DiskCopy"},
      {"magic_83", [](Bytes &f) { f[83] = 1; }, "neither a UDIF nor a DiskCopy"},
      {"shorter_than_header", [](Bytes &f) { f.resize(83); }, "neither a UDIF nor a DiskCopy"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    Image img = build_dc42(409600, 0);
    c.damage(img.file);
    // When neither format matches, register returns -1.
    EXPECT_EQ(disk_image_register(write(img.file).c_str(), nullptr), -1);
    EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
  }
}

// ---- Interfaces -----------------------------------------------------------------------------

TEST_F(DiskImageTest, SectorReadRejectsBadInput) {
  const Image img = build_udif({{{kRaw, 4}}});
  DiskImage *image = disk_image_open_path(write(img.file).c_str());
  ASSERT_NE(image, nullptr);
  Bytes buf(1024);
  struct Case {
    uint64_t sector;
    void *buffer;
    size_t length;
  };
  // Covers lengths other than 512, a null buffer, sector 4 of a four-sector image, and the largest
  // sector number.
  const Case cases[] = {{0, buf.data(), 511},   {0, buf.data(), 1024}, {1, nullptr, 512},
                        {4, buf.data(), 512},   {~0ull, buf.data(), 512}};
  for (const Case &c : cases) {
    clear_log();
    EXPECT_FALSE(disk_image_read_sector(image, c.sector, c.buffer, c.length));
    // The message names the sector asked for.
    EXPECT_NE(log_text().find("disk_image_read_sector: Invalid input (sector=" +
                              std::to_string(c.sector) + ")\n"),
              std::string::npos);
  }
  EXPECT_FALSE(disk_image_read_sector(nullptr, 0, buf.data(), 512));
  disk_image_release(image);
}

TEST_F(DiskImageTest, ByteStreamKeepsToWholeSectors) {
  const Image img = build_udif({{{kRaw, 2}, {kZlib, 4}}});
  DiskImage *image = disk_image_open_path(write(img.file).c_str());
  ASSERT_NE(image, nullptr);
  DmgByteStream *stream = dmg_byte_stream_create(image);
  disk_image_release(image);  // the stream keeps it
  ASSERT_NE(stream, nullptr);
  // Two raw and four zlib sectors make 3072 bytes.
  EXPECT_EQ(dmg_byte_stream_size(stream), 3072);
  Bytes buf(4096);

  clear_log();
  // Lengths must be whole sectors: 1000 and 100 fail, and 0 reads nothing.
  EXPECT_EQ(dmg_byte_stream_read(stream, buf.data(), 1000), -1);
  EXPECT_NE(log_text().find("dmg_byte_stream_read: Invalid read length 1000\n"), std::string::npos);
  EXPECT_EQ(dmg_byte_stream_read(stream, buf.data(), 100), -1);
  EXPECT_EQ(dmg_byte_stream_read(stream, buf.data(), 0), 0);

  clear_log();
  // Position 100 is inside a sector and is refused.
  EXPECT_FALSE(dmg_byte_stream_seek(stream, 100));
  std::string log = log_text();
  EXPECT_NE(log.find("dmgPositionIsValid: Bad position 100\n"), std::string::npos) << log;
  EXPECT_NE(log.find("dmg_byte_stream_seek: Invalid seek position 100\n"), std::string::npos);

  clear_log();
  // 3072 is sector 6, one past the last, and the position stays 0.
  EXPECT_FALSE(dmg_byte_stream_seek(stream, 3072));
  EXPECT_NE(log_text().find("dmgPositionIsValid: Bad sector 6 for position 3072\n"),
            std::string::npos);
  EXPECT_EQ(dmg_byte_stream_tell(stream), 0);

  ASSERT_TRUE(dmg_byte_stream_seek(stream, 1024));
  // Reads from 1024 to 2560, sectors 2..4.
  ASSERT_EQ(dmg_byte_stream_read(stream, buf.data(), 1536), 1536);
  EXPECT_EQ(0, std::memcmp(buf.data(), img.content.data() + 1024, 1536));
  // Past the end the read is short, then the position is no longer valid.
  ASSERT_EQ(dmg_byte_stream_read(stream, buf.data(), 2048), 512);
  EXPECT_EQ(0, std::memcmp(buf.data(), img.content.data() + 2560, 512));
  clear_log();
  EXPECT_EQ(dmg_byte_stream_read(stream, buf.data(), 512), -1);
  EXPECT_NE(log_text().find("dmg_byte_stream_read: Invalid read position 3072\n"),
            std::string::npos);
  dmg_byte_stream_free(stream);
}

TEST_F(DiskImageTest, VirtualFileIsReadOnlyAndOutlivesItsRegistration) {
  const Image img = build_udif({{{kRaw, 2}, {kBzip2, 6}}});
  const std::string path = write(img.file);
  ASSERT_EQ(disk_image_register(path.c_str(), nullptr), 0);

  // Every mode that could write is refused, including the uppercase W.
  for (const char *mode : {"r+b", "wb", "Wb", "ab"}) {
    EXPECT_EQ(file_open(path.c_str(), mode, FILE_KIND_FD), nullptr) << mode;
  }
  FileObj *f = file_open(path.c_str(), "rb", FILE_KIND_BLOCK);
  ASSERT_NE(f, nullptr);
  // Writes through an object opened for reading fail with -3 and leave the image file unchanged.
  EXPECT_EQ(file_write(f, "x", 1), -3);
  EXPECT_EQ(file_write_through(f, "x", 1), -3);
  EXPECT_EQ(read(path), img.file);

  // Replacing the registration gives new opens a new image; the old object keeps its own.
  DiskImage *first = disk_image_lookup(path.c_str());
  ASSERT_EQ(disk_image_register(path.c_str(), nullptr), 0);
  DiskImage *second = disk_image_lookup(path.c_str());
  EXPECT_NE(first, second);
  disk_image_release(first);
  disk_image_release(second);

  EXPECT_EQ(disk_image_unregister(path.c_str()), 0);
  // A second unregister finds nothing and fails.
  EXPECT_EQ(disk_image_unregister(path.c_str()), -1);
  EXPECT_EQ(disk_image_lookup(path.c_str()), nullptr);
  Bytes buf(img.content.size());
  // f was opened before unregistering and still reads the image.
  ASSERT_EQ(file_seek(f, 0), 0);
  ASSERT_EQ(file_read(f, buf.data(), int64_t(buf.size())), int64_t(buf.size()));
  EXPECT_EQ(buf, img.content);
  // Closed and reopened, the object still reads the image it was opened on.
  EXPECT_EQ(file_close(f), 0);
  EXPECT_FALSE(file_is_open(f));
  EXPECT_EQ(file_read(f, buf.data(), 1), -1);
  // Reopened with a null mode, it reads the same image again.
  ASSERT_EQ(file_reopen(f, nullptr, 0), 0);
  ASSERT_EQ(file_seek(f, 1024), 0);
  ASSERT_EQ(file_read(f, buf.data(), 512), 512);
  EXPECT_EQ(0, std::memcmp(buf.data(), img.content.data() + 1024, 512));
  file_free(&f);

  // Unregistered, the path is the plain file again.
  f = file_open(path.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_size(f), int64_t(img.file.size()));
  file_free(&f);

  // A path served by another handler is left alone.
  static const VFileOps other{};
  ASSERT_EQ(vfile_register(path.c_str(), &other, nullptr), 0);
  EXPECT_EQ(disk_image_register(path.c_str(), nullptr), -1);
  // An empty path fails with -12.
  EXPECT_EQ(disk_image_register("", nullptr), -12);
  // A file that does not exist fails with -1.
  EXPECT_EQ(disk_image_register((dir_ / "missing.dmg").c_str(), nullptr), -1);
}

TEST_F(DiskImageTest, TableWithoutChunksHidesNothingAndUncoveredSectorsFail) {
  Damage d;
  // Cuts table 1 down to its 204-byte header with a chunk count of 0.
  d.table = [](size_t t, Bytes &m) {
    if (t == 1) {
      m.resize(204);
      put32(m, 200, 0);
    }
  };
  // The trailer claims three sectors more than the tables cover: 2 + 4 + 3 = 9.
  d.trailer = [](Bytes &k) { put64(k, 492, get64(k, 492) + 3); };
  const Image img = build_udif({{{kRaw, 2}}, {}, {{kZlib, 4}}}, 6, d);
  const std::string path = write(img.file);
  DiskImage *image = nullptr;
  ASSERT_EQ(disk_image_register(path.c_str(), &image), 0) << log_text();
  EXPECT_EQ(disk_image_sector_count(image), 9u);
  Bytes s(512);
  for (uint64_t sector = 0; sector < 6; ++sector) {
    ASSERT_TRUE(disk_image_read_sector(image, sector, s.data(), 512)) << sector;
    EXPECT_EQ(0, std::memcmp(s.data(), img.content.data() + sector * 512, 512));
  }
  clear_log();
  // Sectors 6..8 belong to no table.
  EXPECT_FALSE(disk_image_read_sector(image, 7, s.data(), 512));
  EXPECT_NE(log_text().find("udif_read_sectors: Can't find sector 7\n"),
            std::string::npos);
  FileObj *f = file_open(path.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  // The virtual file takes the trailer's 9 sectors as its size.
  EXPECT_EQ(file_size(f), 9 * 512);
  Bytes buf(9 * 512);
  EXPECT_EQ(file_read(f, buf.data(), 6 * 512), 6 * 512);
  // The next 512 bytes, at sector 6, are not covered and fail.
  EXPECT_EQ(file_read(f, buf.data(), 512), -1);
  file_free(&f);
  disk_image_release(image);
}

// The media layer binds a file object to the handler when it lists a medium and opens it
// later; an image unregistered in between must refuse the open, not be read after its end.
TEST_F(DiskImageTest, ObjectBoundBeforeUnregisteringCannotOpenAGoneImage) {
  const Image img = build_udif({{{kZlib, 8}}});
  const std::string path = write(img.file);
  ASSERT_EQ(disk_image_register(path.c_str(), nullptr), 0);
  // Builds a FileObj the way the media layer binds one: path, kind, and the handler's operations
  // looked up while the image is registered, but not yet opened.
  auto bind = [&] {
    auto *f = new FileObj;
    f->path = path;
    f->savedKind = FILE_KIND_BLOCK;
    EXPECT_TRUE(vfile_lookup(path.c_str(), &f->ops, &f->opsData));
    return f;
  };
  FileObj *early = bind();
  FileObj *late = bind();
  // early is opened before the unregister, while late is opened only after it.
  ASSERT_EQ(file_reopen(early, "rb", FILE_KIND_BLOCK), 0);
  ASSERT_EQ(disk_image_unregister(path.c_str()), 0);
  Bytes buf(img.content.size());
  ASSERT_EQ(file_read(early, buf.data(), int64_t(buf.size())), int64_t(buf.size()));
  EXPECT_EQ(buf, img.content);
  file_free(&early);  // the image's last reference
  clear_log();
  // late still holds the handler's operations, but its image is gone, so the open fails.
  EXPECT_EQ(file_reopen(late, "rb", FILE_KIND_BLOCK), -1);
  EXPECT_NE(log_text().find("was removed"), std::string::npos);
  EXPECT_FALSE(file_is_open(late));
  file_free(&late);
}

// The block reader's thread and the host may read one image at once through their own objects;
// the shared chunk cache must hand each the right bytes.
TEST_F(DiskImageTest, ObjectsOnOneImageReadFromSeveralThreads) {
  // Five chunks of all four kinds, so readers move between cached and uncached chunks.
  const Image img = build_udif({{{kZlib, 16}, {kBzip2, 16}, {kRaw, 8}, {kZlib, 16}, {kZero, 8}}});
  const std::string path = write(img.file);
  ASSERT_EQ(disk_image_register(path.c_str(), nullptr), 0);
  // Each thread opens its own object and counts its own mismatches, so the only thing the threads
  // share is the image.
  auto reader = [&](unsigned seed, int *mismatches) {
    FileObj *f = file_open(path.c_str(), "rb", FILE_KIND_FD);
    if (!f) {
      ++*mismatches;
      return;
    }
    std::mt19937 rng(seed);
    Bytes buf(6000);
    for (int i = 0; i < 400; ++i) {
      const uint64_t off = rng() % img.content.size();
      // Asks for up to 5999 bytes from a random offset, clipped at the end.
      const int64_t want = int64_t(std::min<uint64_t>(rng() % buf.size(), img.content.size() - off));
      if (file_seek(f, int64_t(off)) != 0 || file_read(f, buf.data(), want) != want ||
          std::memcmp(buf.data(), img.content.data() + off, size_t(want)) != 0) {
        ++*mismatches;
      }
    }
    file_free(&f);
  };
  int m1 = 0, m2 = 0, m3 = 0;
  std::thread t1(reader, 1u, &m1), t2(reader, 2u, &m2), t3(reader, 3u, &m3);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(m1 + m2 + m3, 0);
}

}  // namespace
