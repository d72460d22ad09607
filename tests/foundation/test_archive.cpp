// Keyed archives: the exact byte layout, the lookup rules inside nested blocks, the typed
// conversions, the reader's survival of damaged files, and the all-or-nothing save.
#include "foundation/archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/fileobj.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const char *hex) {
  Bytes out;
  int high = -1;
  for (const char *p = hex; *p; ++p) {
    int v;
    if (*p >= '0' && *p <= '9') v = *p - '0';
    else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Written by WriteGolden below: block "scx" holding c, h, block "fs" (l, q, f), d, s, b.
const char *const kGoldenHex =
    "61726368 0100 3311"                                  // header
    "6E 02000000 6300 63 C8"                              // 0 c = -56
    "6E 02000000 6800 68 3412"                            // 1 h = 0x1234
    "6E 02000000 6C00 6C 44332211"                        // 2 l = 0x11223344
    "6E 02000000 7100 71 FEFFFFFFFFFFFFFF"                // 3 q = -2
    "6E 02000000 6600 66 0000C03F"                        // 4 f = 1.5
    "6E 02000000 6400 64 000000000000D03F"                // 5 d = 0.25
    "6E 02000000 7300 73 03000000 686900"                 // 6 s = "hi"
    "6E 02000000 6200 62 03000000 010203"                 // 7 b = 01 02 03
    // block table at T = 113 (0x71)
    "626C6B30 00000000 01000000 0100 0000"
    "73637800000000000000000000000000 00000000 08000000 0000000000000000"
    "626C6B30 00000000 01000000 0200 0000"
    "66730000000000000000000000000000 02000000 05000000 0000000000000000"
    // trailer
    "B1ACB1AC 02000000 7100000000000000 00000000 B1ACB1AC";

constexpr size_t kGoldenTableOffset = 113;
// Offsets of the items in the golden file, and of its 32-bit length fields.
const size_t kItemOffsets[] = {8, 17, 27, 39, 55, 67, 83, 98, 113};
const size_t kNameLengthFields[] = {9, 18, 28, 40, 56, 68, 84, 99};
const size_t kValueLengthFields[] = {91, 106};

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    std::string tmpl = (fs::temp_directory_path() / "lv_archive_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    belog_reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const char *name) const { return (dir_ / name).string(); }

  static void write_file(const std::string &p, const Bytes &bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  static Bytes read_file(const std::string &p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  std::vector<std::string> directory_names() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  void write_golden(const std::string &p) {
    Archive *a = archive_new(p.c_str(), ARCHIVE_WRITE);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(archive_start_block(a, "scx"), 0);
    EXPECT_EQ(archive_put_char(a, "c", -56), 0);
    EXPECT_EQ(archive_put_short(a, "h", 0x1234), 0);
    EXPECT_EQ(archive_start_block(a, "fs"), 0);
    EXPECT_EQ(archive_put_int(a, "l", 0x11223344), 0);
    EXPECT_EQ(archive_put_int64(a, "q", -2), 0);
    EXPECT_EQ(archive_put_float(a, "f", 1.5f), 0);
    EXPECT_EQ(archive_end_block(a, "fs"), 0);
    EXPECT_EQ(archive_put_double(a, "d", 0.25), 0);
    EXPECT_EQ(archive_put_string(a, "s", "hi"), 0);
    const uint8_t b[] = {1, 2, 3};
    EXPECT_EQ(archive_put_bytes(a, "b", b, sizeof b), 0);
    EXPECT_EQ(archive_end_block(a, "scx"), 0);
    EXPECT_EQ(archive_free(a), 0);
  }

  // Opens bytes as an archive file; returns the status and lists every item of a good one.
  int open_bytes(const Bytes &bytes, std::string *error = nullptr) {
    std::string p = path("probe");
    write_file(p, bytes);
    std::vector<ArchiveListItem> items;
    std::string text;
    int status = archive_list(p.c_str(), items, text);
    if (error) *error = text;
    // Also drive the lookup side on whatever opened.
    if (ArchivePtr a{archive_new(p.c_str(), ARCHIVE_READ)}) {
      archive_start_block(a.get(), "scx");
      archive_start_block(a.get(), "fs");
      for (const auto &item : items) {
        int64_t v;
        archive_get_int64(a.get(), item.name.c_str(), &v);
        archive_get_string(a.get(), item.name.c_str());
        archive_peek_name(a.get());
      }
    }
    return status;
  }

  fs::path dir_;
};

// ---- Layout ---------------------------------------------------------------------------------

TEST_F(ArchiveTest, WriterProducesTheExactGoldenBytes) {
  write_golden(path("golden"));
  EXPECT_EQ(read_file(path("golden")), from_hex(kGoldenHex));
  EXPECT_EQ(directory_names(), std::vector<std::string>{"golden"}) << "no temporary file left";
}

TEST_F(ArchiveTest, GoldenFixtureReadsBack) {
  write_file(path("golden"), from_hex(kGoldenHex));
  ArchivePtr a{archive_new(path("golden").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  EXPECT_TRUE(archive_has_block_table(a.get()));
  ASSERT_EQ(archive_start_block(a.get(), "scx"), 0);
  int8_t c = 0;
  int16_t h = 0;
  int32_t l = 0;
  int64_t q = 0;
  float f = 0;
  double d = 0;
  EXPECT_EQ(archive_get_char(a.get(), "c", &c), 0);
  EXPECT_EQ(c, -56);
  EXPECT_EQ(archive_get_short(a.get(), "h", &h), 0);
  EXPECT_EQ(h, 0x1234);
  EXPECT_EQ(archive_get_int(a.get(), "l", &l), -1) << "l belongs to the inner block";
  ASSERT_EQ(archive_start_block(a.get(), "fs"), 0);
  EXPECT_EQ(archive_get_int(a.get(), "l", &l), 0);
  EXPECT_EQ(l, 0x11223344);
  EXPECT_EQ(archive_get_int64(a.get(), "q", &q), 0);
  EXPECT_EQ(q, -2);
  EXPECT_EQ(archive_get_float(a.get(), "f", &f), 0);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(archive_end_block(a.get(), "fs"), 0);
  EXPECT_EQ(archive_get_double(a.get(), "d", &d), 0);
  EXPECT_EQ(d, 0.25);
  EXPECT_EQ(archive_get_string(a.get(), "s"), "hi");
  const uint8_t *data = nullptr;
  size_t n = 0;
  EXPECT_EQ(archive_get_bytes(a.get(), "b", &data, &n), 0);
  EXPECT_EQ(Bytes(data, data + n), (Bytes{1, 2, 3}));
  EXPECT_EQ(archive_end_block(a.get(), "scx"), 0);

  std::vector<ArchiveListItem> items;
  std::string error;
  ASSERT_EQ(archive_list(path("golden").c_str(), items, error), 0);
  ASSERT_EQ(items.size(), 8u);
  const char types[] = "chlqfdsb";
  const int blocks[] = {1, 1, 2, 2, 2, 1, 1, 1};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].type, types[i]);
    EXPECT_EQ(items[i].block, blocks[i]) << items[i].name;
  }
  EXPECT_EQ(std::string(items[6].data.begin(), items[6].data.end()), "hi");
}

// ---- Lookup semantics -----------------------------------------------------------------------

TEST_F(ArchiveTest, RepeatedNamesReadBackInWrittenOrder) {
  Archive *w = archive_new(path("a").c_str(), ARCHIVE_WRITE);
  ASSERT_NE(w, nullptr);
  archive_start_block(w, "scx");
  archive_put_int(w, "n_fs_list", 3);
  for (int i = 0; i < 3; ++i) {
    archive_put_int(w, "fs_type", 10 + i);
    archive_put_int(w, "fs_index", i + 1);
  }
  archive_end_block(w, "scx");
  ASSERT_EQ(archive_free(w), 0);

  ArchivePtr a{archive_new(path("a").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  ASSERT_EQ(archive_start_block(a.get(), "scx"), 0);
  int32_t n = 0, v = 0;
  ASSERT_EQ(archive_get_int(a.get(), "n_fs_list", &n), 0);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(archive_get_int(a.get(), "fs_type", &v), 0);
    EXPECT_EQ(v, 10 + i);
    ASSERT_EQ(archive_get_int(a.get(), "fs_index", &v), 0);
    EXPECT_EQ(v, i + 1);
  }
  EXPECT_EQ(archive_get_int(a.get(), "fs_type", &v), -1);
}

TEST_F(ArchiveTest, ItemOutsideEveryBlockIsNeverFoundWhenATableExists) {
  Archive *w = archive_new(path("a").c_str(), ARCHIVE_WRITE);
  archive_put_int(w, "loose", 1);
  archive_start_block(w, "blk");
  archive_put_int(w, "inside", 2);
  archive_end_block(w, "blk");
  ASSERT_EQ(archive_free(w), 0);

  ArchivePtr a{archive_new(path("a").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  int32_t v = 0;
  EXPECT_EQ(archive_get_int(a.get(), "loose", &v), -1);
  ASSERT_EQ(archive_start_block(a.get(), "blk"), 0);
  EXPECT_EQ(archive_get_int(a.get(), "loose", &v), -1);
  EXPECT_EQ(archive_get_int(a.get(), "inside", &v), 0);
}

TEST_F(ArchiveTest, ItemsBelongToTheInnermostOfThreeNestedBlocks) {
  Archive *w = archive_new(path("a").c_str(), ARCHIVE_WRITE);
  archive_start_block(w, "outer");
  archive_put_int(w, "x", 1);
  archive_start_block(w, "middle");
  archive_put_int(w, "x", 2);
  archive_start_block(w, "inner");
  archive_put_int(w, "x", 3);
  archive_end_block(w, "inner");
  archive_put_int(w, "y", 22);
  archive_end_block(w, "middle");
  archive_put_int(w, "y", 11);
  archive_end_block(w, "outer");
  ASSERT_EQ(archive_free(w), 0);

  ArchivePtr a{archive_new(path("a").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  int32_t v = 0;
  ASSERT_EQ(archive_start_block(a.get(), "outer"), 0);
  EXPECT_EQ(archive_get_int(a.get(), "y", &v), 0);
  EXPECT_EQ(v, 11) << "the middle block's y is not the outer block's";
  ASSERT_EQ(archive_start_block(a.get(), "middle"), 0);
  ASSERT_EQ(archive_start_block(a.get(), "inner"), 0);
  EXPECT_EQ(archive_get_int(a.get(), "x", &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(archive_get_int(a.get(), "x", &v), -1);
  ASSERT_EQ(archive_end_block(a.get(), "inner"), 0);
  EXPECT_EQ(archive_get_int(a.get(), "x", &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(archive_get_int(a.get(), "y", &v), 0);
  EXPECT_EQ(v, 22);
  ASSERT_EQ(archive_end_block(a.get(), "middle"), 0);
  EXPECT_EQ(archive_get_int(a.get(), "x", &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(archive_end_block(a.get(), "outer"), 0);
  EXPECT_EQ(archive_start_block(a.get(), "outer"), -1) << "a block is entered once";
}

TEST_F(ArchiveTest, StartBlockOnlySearchesInsideTheOpenBlock) {
  // The first parent has no optional "extra" block; the second has one.
  Archive *w = archive_new(path("a").c_str(), ARCHIVE_WRITE);
  archive_start_block(w, "fs");
  archive_put_int(w, "index", 1);
  archive_end_block(w, "fs");
  archive_start_block(w, "fs");
  archive_put_int(w, "index", 2);
  archive_start_block(w, "extra");
  archive_put_int(w, "value", 42);
  archive_end_block(w, "extra");
  archive_end_block(w, "fs");
  ASSERT_EQ(archive_free(w), 0);

  ArchivePtr a{archive_new(path("a").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  int32_t v = 0;
  ASSERT_EQ(archive_start_block(a.get(), "fs"), 0);
  EXPECT_EQ(archive_start_block(a.get(), "extra"), -1) << "the sibling's block is not ours";
  ASSERT_EQ(archive_end_block(a.get(), "fs"), 0);
  ASSERT_EQ(archive_start_block(a.get(), "fs"), 0);
  EXPECT_EQ(archive_get_int(a.get(), "index", &v), 0);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(archive_start_block(a.get(), "extra"), 0);
  EXPECT_EQ(archive_get_int(a.get(), "value", &v), 0);
  EXPECT_EQ(v, 42);
}

TEST_F(ArchiveTest, FileWithoutTrailerIsReadItemByItem) {
  Bytes golden = from_hex(kGoldenHex);
  write_file(path("old"), Bytes(golden.begin(), golden.begin() + kGoldenTableOffset));
  ArchivePtr a{archive_new(path("old").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  EXPECT_FALSE(archive_has_block_table(a.get()));
  EXPECT_EQ(archive_start_block(a.get(), "no such block"), 0) << "blocks are ignored";
  EXPECT_STREQ(archive_peek_name(a.get()), "c");
  int64_t v = 0;
  EXPECT_EQ(archive_get_int64(a.get(), "l", &v), 0) << "found across the old block boundary";
  EXPECT_EQ(v, 0x11223344);
  EXPECT_STREQ(archive_peek_name(a.get()), "q");
  EXPECT_EQ(archive_get_int64(a.get(), "c", &v), -1) << "lookups continue after the last find";
  EXPECT_EQ(archive_get_string(a.get(), "s"), "hi");
  EXPECT_EQ(archive_end_block(a.get(), "whatever"), 0);
  EXPECT_STREQ(archive_peek_name(a.get()), "b");
}

TEST_F(ArchiveTest, EndBlockWithAnotherNameFailsAndKeepsTheBlockOpen) {
  Archive *w = archive_new(path("a").c_str(), ARCHIVE_WRITE);
  archive_start_block(w, "outer");
  archive_start_block(w, "inner");
  EXPECT_EQ(archive_end_block(w, "outer"), -15) << "only the innermost block can end";
  archive_put_int(w, "v", 7);
  EXPECT_EQ(archive_end_block(w, "inner"), 0);
  EXPECT_EQ(archive_end_block(w, "outer"), 0);
  EXPECT_EQ(archive_end_block(w, "outer"), -15);
  ASSERT_EQ(archive_free(w), 0);

  ArchivePtr a{archive_new(path("a").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  ASSERT_EQ(archive_start_block(a.get(), "outer"), 0);
  ASSERT_EQ(archive_start_block(a.get(), "inner"), 0);
  EXPECT_EQ(archive_end_block(a.get(), "outer"), -15);
  int32_t v = 0;
  EXPECT_EQ(archive_get_int(a.get(), "v", &v), 0) << "inner is still open";
  EXPECT_EQ(v, 7);
  EXPECT_EQ(archive_end_block(a.get(), "inner"), 0);
}

TEST_F(ArchiveTest, PeekNameShowsTheNextUnconsumedItem) {
  Archive *w = archive_new(path("a").c_str(), ARCHIVE_WRITE);
  archive_start_block(w, "new");
  archive_put_int(w, "compat_version", 4);
  archive_put_int(w, "a", 1);
  archive_put_int(w, "b", 2);
  archive_end_block(w, "new");
  archive_start_block(w, "old");
  archive_put_int(w, "a", 1);
  archive_end_block(w, "old");
  archive_start_block(w, "empty");
  archive_end_block(w, "empty");
  ASSERT_EQ(archive_free(w), 0);

  ArchivePtr a{archive_new(path("a").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  EXPECT_EQ(archive_peek_name(a.get()), nullptr) << "no block open";
  archive_start_block(a.get(), "new");
  EXPECT_STREQ(archive_peek_name(a.get()), "compat_version");
  EXPECT_STREQ(archive_peek_name(a.get()), "compat_version") << "peeking does not consume";
  int32_t v = 0;
  EXPECT_EQ(archive_get_int(a.get(), "a", &v), 0);
  EXPECT_STREQ(archive_peek_name(a.get()), "compat_version");
  EXPECT_EQ(archive_get_int(a.get(), "compat_version", &v), 0);
  EXPECT_STREQ(archive_peek_name(a.get()), "b") << "a was consumed out of order";
  archive_end_block(a.get(), "new");
  archive_start_block(a.get(), "old");
  EXPECT_STREQ(archive_peek_name(a.get()), "a");
  archive_end_block(a.get(), "old");
  archive_start_block(a.get(), "empty");
  EXPECT_EQ(archive_peek_name(a.get()), nullptr);
}

TEST_F(ArchiveTest, ModeErrorsAndMissingItems) {
  Archive *w = archive_new(path("a").c_str(), ARCHIVE_WRITE);
  int32_t v = 0;
  EXPECT_EQ(archive_get_int(w, "x", &v), -15);
  int status = 0;
  EXPECT_EQ(archive_get_string(w, "x", &status), "");
  EXPECT_EQ(status, -15);
  archive_start_block(w, "b");
  archive_put_int(w, "number", 5);
  archive_put_string(w, "null", nullptr);
  archive_end_block(w, "b");
  ASSERT_EQ(archive_free(w), 0);

  ArchivePtr a{archive_new(path("a").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  EXPECT_EQ(archive_put_int(a.get(), "x", 1), -15);
  EXPECT_EQ(archive_start_block(a.get(), "missing"), -1);
  archive_start_block(a.get(), "b");
  EXPECT_EQ(archive_get_string(a.get(), "number", &status), "");
  EXPECT_EQ(status, -1) << "not a string";
  EXPECT_EQ(archive_get_string(a.get(), "null", &status), "");
  EXPECT_EQ(status, 0) << "a null string is stored as the empty string";
  EXPECT_EQ(archive_get_int(a.get(), "missing", &v), -1);

  Archive *in = archive_open_in(dir_.c_str(), "joined", ARCHIVE_WRITE, &status);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(archive_free(in), 0);
  EXPECT_TRUE(ArchivePtr(archive_new(path("joined").c_str(), ARCHIVE_READ)));

  EXPECT_EQ(archive_new(path("absent").c_str(), ARCHIVE_READ, 1, &status), nullptr);
  EXPECT_EQ(status, -1);
  std::vector<ArchiveListItem> items;
  std::string error;
  EXPECT_NE(archive_list(path("absent").c_str(), items, error), 0);
  EXPECT_EQ(error, "Couldn't open archive file " + path("absent"));
}

TEST_F(ArchiveTest, FreeCallsRegisteredFunctionsInOrder) {
  std::vector<int> calls;
  struct Call {
    std::vector<int> *calls;
    int id;
  } first{&calls, 1}, second{&calls, 2};
  auto record = [](void *data) {
    auto *c = static_cast<Call *>(data);
    c->calls->push_back(c->id);
  };
  Archive *w = archive_new(path("a").c_str(), ARCHIVE_WRITE);
  archive_on_free(w, record, &first);
  archive_on_free(w, record, &second);
  EXPECT_EQ(archive_free(w), 0);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

// ---- Conversions ----------------------------------------------------------------------------

enum Getter { kChar, kShort, kInt, kInt64, kFloat, kDouble, kString };

struct ConversionCase {
  Getter getter;
  char stored;       // 'c' 'h' 'l' 'q' 'f' 'd' 's'
  double value;      // the stored value (integers are exact in these cases)
  int64_t integer;   // the stored value for integer types when it does not fit a double
  bool ok;
  double expected;   // the getter's result, as a number
};

constexpr int64_t kNoInt = std::numeric_limits<int64_t>::min();

const ConversionCase kConversions[] = {
    // char: -128..255 from any integer type.
    {kChar, 'c', -128, kNoInt, true, -128},
    {kChar, 'h', 255, kNoInt, true, -1},  // bit pattern 0xFF
    {kChar, 'h', 256, kNoInt, false, 0},
    {kChar, 'l', -129, kNoInt, false, 0},
    {kChar, 'q', 300, kNoInt, false, 0},
    {kChar, 'f', 1, kNoInt, false, 0},
    {kChar, 's', 0, kNoInt, false, 0},
    // short: -32768..65535.
    {kShort, 'q', 300, kNoInt, true, 300},
    {kShort, 'h', -32768, kNoInt, true, -32768},
    {kShort, 'l', 32767, kNoInt, true, 32767},
    {kShort, 'l', 65535, kNoInt, true, -1},  // bit pattern 0xFFFF
    {kShort, 'l', 65536, kNoInt, false, 0},
    {kShort, 'l', -32769, kNoInt, false, 0},
    {kShort, 'c', 200, kNoInt, true, -56},  // 'c' is signed
    {kShort, 'd', 1, kNoInt, false, 0},
    // int: any 32-bit pattern.
    {kInt, 'l', 0, INT32_MIN, true, INT32_MIN},
    {kInt, 'l', 0, INT32_MAX, true, INT32_MAX},
    {kInt, 'q', 0, INT64_C(0xFFFFFFFF), true, -1},
    {kInt, 'q', 0, INT64_C(0x100000000), false, 0},
    {kInt, 'q', 0, int64_t{INT32_MIN} - 1, false, 0},
    {kInt, 'c', 200, kNoInt, true, -56},
    {kInt, 'h', 65535, kNoInt, true, -1},  // stored as 0xFFFF, read as signed
    {kInt, 'f', 1, kNoInt, false, 0},
    // int64: sign extension of the narrow types.
    {kInt64, 'c', 200, kNoInt, true, -56},
    {kInt64, 'h', -1, kNoInt, true, -1},
    {kInt64, 'l', 0, INT32_MIN, true, INT32_MIN},
    {kInt64, 'q', 0, INT64_MAX, true, static_cast<double>(INT64_MAX)},
    {kInt64, 'd', 1, kNoInt, false, 0},
    {kInt64, 's', 0, kNoInt, false, 0},
    // float and double: every number type.
    {kDouble, 'c', -56, kNoInt, true, -56},
    {kDouble, 'q', 0, INT64_C(1) << 53, true, 9007199254740992.0},
    {kDouble, 'f', 1.5, kNoInt, true, 1.5},
    {kDouble, 'd', 0.1, kNoInt, true, 0.1},
    {kDouble, 's', 0, kNoInt, false, 0},
    {kFloat, 'd', 0.25, kNoInt, true, 0.25},
    {kFloat, 'l', 65536, kNoInt, true, 65536},
    {kString, 'l', 1, kNoInt, false, 0},
};

TEST_F(ArchiveTest, GettersConvertAsTheTableSays) {
  Archive *w = archive_new(path("conv").c_str(), ARCHIVE_WRITE);
  ASSERT_NE(w, nullptr);
  archive_start_block(w, "t");
  for (const ConversionCase &c : kConversions) {
    int64_t i = c.integer != kNoInt ? c.integer : static_cast<int64_t>(c.value);
    switch (c.stored) {
      case 'c': archive_put_char(w, "v", static_cast<int8_t>(static_cast<uint8_t>(i))); break;
      case 'h': archive_put_short(w, "v", static_cast<int16_t>(static_cast<uint16_t>(i))); break;
      case 'l': archive_put_int(w, "v", static_cast<int32_t>(i)); break;
      case 'q': archive_put_int64(w, "v", i); break;
      case 'f': archive_put_float(w, "v", static_cast<float>(c.value)); break;
      case 'd': archive_put_double(w, "v", c.value); break;
      case 's': archive_put_string(w, "v", "text"); break;
    }
  }
  archive_end_block(w, "t");
  ASSERT_EQ(archive_free(w), 0);

  ArchivePtr a{archive_new(path("conv").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  ASSERT_EQ(archive_start_block(a.get(), "t"), 0);
  for (size_t row = 0; row < std::size(kConversions); ++row) {
    const ConversionCase &c = kConversions[row];
    double got = 0;
    int status = -99;
    switch (c.getter) {
      case kChar: { int8_t v = 0; status = archive_get_char(a.get(), "v", &v); got = v; break; }
      case kShort: { int16_t v = 0; status = archive_get_short(a.get(), "v", &v); got = v; break; }
      case kInt: { int32_t v = 0; status = archive_get_int(a.get(), "v", &v); got = v; break; }
      case kInt64: {
        int64_t v = 0;
        status = archive_get_int64(a.get(), "v", &v);
        got = static_cast<double>(v);
        break;
      }
      case kFloat: { float v = 0; status = archive_get_float(a.get(), "v", &v); got = v; break; }
      case kDouble: { double v = 0; status = archive_get_double(a.get(), "v", &v); got = v; break; }
      case kString: archive_get_string(a.get(), "v", &status); break;
    }
    SCOPED_TRACE(testing::Message() << "row " << row << " stored '" << c.stored << "'");
    EXPECT_EQ(status, c.ok ? 0 : -1);
    if (c.ok) {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(ArchiveTest, BytesCopyZeroFillsOrCutsAndLogsTheMismatch) {
  std::string log = path("log.txt");
  belog_set_file(log.c_str());
  Bytes ninety(90, 0xAA), hundred_ten(110, 0xBB);
  Archive *w = archive_new(path("a").c_str(), ARCHIVE_WRITE);
  archive_start_block(w, "b");
  archive_put_bytes(w, "short", ninety.data(), ninety.size());
  archive_put_bytes(w, "long", hundred_ten.data(), hundred_ten.size());
  archive_put_int(w, "int", 1);
  archive_end_block(w, "b");
  ASSERT_EQ(archive_free(w), 0);

  ArchivePtr a{archive_new(path("a").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  archive_start_block(a.get(), "b");
  Bytes dst(100, 0x55);
  ASSERT_EQ(unarchive_bytes_copy(a.get(), "short", dst.data(), dst.size()), 0);
  EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 90), ninety);
  EXPECT_EQ(Bytes(dst.begin() + 90, dst.end()), Bytes(10, 0));
  ASSERT_EQ(unarchive_bytes_copy(a.get(), "long", dst.data(), dst.size()), 0);
  EXPECT_EQ(dst, Bytes(100, 0xBB));
  dst.assign(100, 0x55);
  EXPECT_EQ(unarchive_bytes_copy(a.get(), "int", dst.data(), dst.size()), -1);
  EXPECT_EQ(dst, Bytes(100, 0x55)) << "a failed copy leaves the destination alone";

  belog_close();
  Bytes text = read_file(log);
  std::string s(text.begin(), text.end());
  EXPECT_NE(s.find("unarchive_bytes_copy: count=100 n=90"), std::string::npos) << s;
  EXPECT_NE(s.find("unarchive_bytes_copy: count=100 n=110"), std::string::npos) << s;
}

// ---- Writer limits and the all-or-nothing save ----------------------------------------------

TEST_F(ArchiveTest, WriterRefusesWhatNoReaderCouldRead) {
  Archive *w = archive_new(path("big").c_str(), ARCHIVE_WRITE);
  ASSERT_NE(w, nullptr);
  archive_start_block(w, "b");
  Bytes limit(ARCHIVE_MAX_ITEM_LENGTH, 0x11);
  EXPECT_EQ(archive_put_bytes(w, "at_limit", limit.data(), limit.size()), 0);
  archive_end_block(w, "b");
  ASSERT_EQ(archive_free(w), 0);
  ArchivePtr a{archive_new(path("big").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a) << "an item of exactly the limit reads back";
  archive_start_block(a.get(), "b");
  const uint8_t *data = nullptr;
  size_t n = 0;
  EXPECT_EQ(archive_get_bytes(a.get(), "at_limit", &data, &n), 0);
  EXPECT_EQ(n, ARCHIVE_MAX_ITEM_LENGTH);
  a.reset();
  Bytes before = read_file(path("big"));

  // Each refusal fails the whole save and leaves the previous file as it was.
  std::string long_text(ARCHIVE_MAX_ITEM_LENGTH, 'x');  // plus its NUL: one byte too many
  Bytes over(ARCHIVE_MAX_ITEM_LENGTH + 1, 0x22);
  const std::function<int(Archive *)> refusals[] = {
      [&](Archive *w) { return archive_put_bytes(w, "over", over.data(), over.size()); },
      [&](Archive *w) { return archive_put_string(w, "over", long_text.c_str()); },
      [&](Archive *w) { return archive_start_block(w, "sixteen_bytes_xx"); },
  };
  for (const auto &refuse : refusals) {
    w = archive_new(path("big").c_str(), ARCHIVE_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(archive_start_block(w, "fifteen_bytes_x"), 0);
    EXPECT_NE(refuse(w), 0);
    EXPECT_EQ(archive_put_int(w, "after", 1), -3) << "the save is already lost";
    EXPECT_EQ(archive_free(w), -3);
    EXPECT_EQ(read_file(path("big")), before);
  }
  EXPECT_EQ(directory_names(), std::vector<std::string>{"big"});
}

TEST_F(ArchiveTest, WriterFailsPastTheLastBlockId) {
  Archive *w = archive_new(path("blocks").c_str(), ARCHIVE_WRITE);
  for (int i = 0; i < ARCHIVE_MAX_BLOCKS; ++i) {
    ASSERT_EQ(archive_start_block(w, "b"), 0);
    ASSERT_EQ(archive_end_block(w, "b"), 0);
  }
  EXPECT_EQ(archive_start_block(w, "b"), -1);
  EXPECT_EQ(archive_free(w), -3);
  EXPECT_FALSE(fs::exists(path("blocks")));

  w = archive_new(path("blocks").c_str(), ARCHIVE_WRITE);
  for (int i = 0; i < ARCHIVE_MAX_BLOCKS; ++i) {
    archive_start_block(w, "b");
    archive_put_char(w, "i", 1);
    archive_end_block(w, "b");
  }
  ASSERT_EQ(archive_free(w), 0);
  ArchivePtr a{archive_new(path("blocks").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  int count = 0;
  int8_t v = 0;
  while (archive_start_block(a.get(), "b") == 0) {
    count += archive_get_char(a.get(), "i", &v) == 0;
    archive_end_block(a.get(), "b");
  }
  EXPECT_EQ(count, ARCHIVE_MAX_BLOCKS);
}

TEST_F(ArchiveTest, FailedSaveLeavesThePreviousArchive) {
  write_golden(path("context"));
  const Bytes previous = read_file(path("context"));

  // A write that fails in the middle: the file-size limit makes write() return EFBIG.
  {
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Archive *w = archive_new(path("context").c_str(), ARCHIVE_WRITE);
    ASSERT_NE(w, nullptr);
    archive_start_block(w, "scx");
    Bytes chunk(300 * 1024, 0x5A);
    EXPECT_EQ(archive_put_bytes(w, "big", chunk.data(), chunk.size()), -3);
    archive_end_block(w, "scx");
    int status = archive_free(w);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, -3);
  }
  EXPECT_EQ(read_file(path("context")), previous);

  // A failure that shows only when the file is closed: the table goes through the buffer.
  {
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Archive *w = archive_new(path("context").c_str(), ARCHIVE_WRITE);
    ASSERT_NE(w, nullptr);
    archive_start_block(w, "scx");
    EXPECT_EQ(archive_put_int(w, "small", 1), 0) << "buffered, not yet written";
    archive_end_block(w, "scx");
    int status = archive_free(w);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, -3);
  }
  EXPECT_EQ(read_file(path("context")), previous);

  // The rename fails: the target is a directory that is not empty.
  fs::create_directories(dir_ / "dir_target" / "x");
  Archive *w = archive_new(path("dir_target").c_str(), ARCHIVE_WRITE);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(archive_free(w), -3);

  // A target below a regular file cannot even be created.
  int status = 0;
  std::string below = path("context") + "/sub";
  EXPECT_EQ(archive_new(below.c_str(), ARCHIVE_WRITE, 1, &status), nullptr);
  EXPECT_EQ(status, -1);

  EXPECT_EQ(read_file(path("context")), previous);
  EXPECT_EQ(directory_names(), (std::vector<std::string>{"context", "dir_target"}))
      << "no temporary files are left behind";
}

// ---- Damaged files --------------------------------------------------------------------------

TEST_F(ArchiveTest, TruncatedFilesOpenOnlyAtItemBoundaries) {
  const Bytes golden = from_hex(kGoldenHex);
  for (size_t cut = 0; cut < golden.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string error;
    int status = open_bytes(Bytes(golden.begin(), golden.begin() + cut), &error);
    const size_t *boundary = std::find(std::begin(kItemOffsets), std::end(kItemOffsets), cut);
    if (boundary != std::end(kItemOffsets)) {
      EXPECT_EQ(status, 0) << "a whole number of items without a trailer: " << error;
    } else {
      EXPECT_EQ(status, -16);
    }
  }
}

TEST_F(ArchiveTest, BadLengthFieldsAreRefused) {
  const Bytes golden = from_hex(kGoldenHex);
  const uint32_t past_end = static_cast<uint32_t>(golden.size());
  const uint32_t values[] = {0, 0x7FFFFFFF, past_end, 0xFFFFFFFF, ARCHIVE_MAX_ITEM_LENGTH + 1};
  std::vector<size_t> fields(std::begin(kNameLengthFields), std::end(kNameLengthFields));
  fields.insert(fields.end(), std::begin(kValueLengthFields), std::end(kValueLengthFields));
  for (size_t field : fields) {
    for (uint32_t value : values) {
      SCOPED_TRACE(testing::Message() << "field @" << field << " = " << value);
      Bytes bad = golden;
      for (int i = 0; i < 4; ++i) bad[field + i] = static_cast<uint8_t>(value >> (8 * i));
      std::string error;
      EXPECT_EQ(open_bytes(bad, &error), -16);
      size_t item = static_cast<size_t>(
          std::upper_bound(std::begin(kItemOffsets), std::end(kItemOffsets), field) -
          std::begin(kItemOffsets) - 1);
      // A zero data length makes the data bytes the next item, which then fails.
      if (!(value == 0 && field == kValueLengthFields[1])) {
        EXPECT_EQ(error, "Couldn't unarchive item " + std::to_string(item));
      }
    }
  }
  // A string whose last byte is not its NUL, and a name without its NUL.
  Bytes bad = golden;
  bad[kItemOffsets[7] - 1] = 'x';
  EXPECT_EQ(open_bytes(bad), -16);
  bad = golden;
  bad[kItemOffsets[0] + 6] = 'x';
  EXPECT_EQ(open_bytes(bad), -16);
  bad = golden;
  bad[kItemOffsets[2] + 7] = 'z';  // unknown type
  EXPECT_EQ(open_bytes(bad), -16);
}

TEST_F(ArchiveTest, BadBlockEntriesAreRefused) {
  const Bytes golden = from_hex(kGoldenHex);
  const size_t e0 = kGoldenTableOffset, e1 = kGoldenTableOffset + 48;
  struct Patch {
    const char *what;
    size_t offset;
    Bytes bytes;
  };
  const Patch patches[] = {
      {"magic", e0, {'b', 'l', 'k', '1'}},
      {"first after end", e1 + 32, {6, 0, 0, 0}},
      {"end past the item count", e0 + 36, {9, 0, 0, 0}},
      {"end far away", e0 + 36, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"duplicate id", e1 + 12, {1, 0}},
      {"name without NUL", e0 + 16, Bytes(16, 'x')},
  };
  for (const Patch &p : patches) {
    SCOPED_TRACE(p.what);
    Bytes bad = golden;
    std::copy(p.bytes.begin(), p.bytes.end(), bad.begin() + static_cast<long>(p.offset));
    std::string error;
    EXPECT_EQ(open_bytes(bad, &error), -16);
    EXPECT_EQ(error, "Couldn't open archive file " + path("probe"));
  }
}

TEST_F(ArchiveTest, InconsistentTrailersMeanNoTable) {
  const Bytes golden = from_hex(kGoldenHex);
  const size_t t = golden.size() - 24;
  struct Patch {
    const char *what;
    size_t offset;
    Bytes bytes;
  };
  // 0x05555556 entries of 48 bytes wrap to 32 bytes in 32-bit arithmetic; with the table
  // offset moved back by that much the sum would match the file size.
  const Patch patches[] = {
      {"negative count", t + 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"count too large", t + 4, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"count wraps in 32 bits", t + 4, {0x56, 0x55, 0x55, 0x05}},
      {"offset past the end", t + 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"offset inside the header", t + 8, {4, 0, 0, 0, 0, 0, 0, 0}},
      {"second magic", t + 20, {0, 0, 0, 0}},
  };
  for (const Patch &p : patches) {
    SCOPED_TRACE(p.what);
    Bytes bad = golden;
    std::copy(p.bytes.begin(), p.bytes.end(), bad.begin() + static_cast<long>(p.offset));
    if (std::string(p.what) == "count wraps in 32 bits") {
      uint64_t offset = golden.size() - 24 - 32;
      for (int i = 0; i < 8; ++i) bad[t + 8 + i] = static_cast<uint8_t>(offset >> (8 * i));
    }
    // Without a table the parse runs into the table's bytes and stops at item 8.
    std::string error;
    EXPECT_EQ(open_bytes(bad, &error), -16);
    EXPECT_EQ(error, "Couldn't unarchive item 8");
  }
}

TEST_F(ArchiveTest, EveryFlippedByteFailsCleanlyOrParses) {
  const Bytes golden = from_hex(kGoldenHex);
  const uint8_t masks[] = {0x01, 0x80, 0xFF};
  int parsed = 0;
  for (size_t i = 0; i < golden.size(); ++i) {
    for (uint8_t mask : masks) {
      Bytes bad = golden;
      bad[i] ^= mask;
      int status = open_bytes(bad);
      ASSERT_TRUE(status == 0 || status == -16) << "byte " << i << " status " << status;
      parsed += status == 0;
    }
  }
  EXPECT_GT(parsed, 0) << "flips inside values still parse";
}

// ---- The file reference record --------------------------------------------------------------

class ArchiveFpTest : public ArchiveTest, public ::testing::WithParamInterface<int> {};

// A suspended operation's output file written with "wb": the record keeps its name relative
// to the base, and reopening (from a moved base) neither empties it nor loses the position.
TEST_P(ArchiveFpTest, ReopensInPlaceAtTheSavedPosition) {
  const int kind = GetParam();
  fs::create_directories(dir_ / "ws1" / "Scan.01");
  std::string file = (dir_ / "ws1" / "Scan.01" / "spans").string();
  FileObj *f = file_open(file.c_str(), "wb", kind);
  ASSERT_NE(f, nullptr);
  Bytes content(100, 'a');
  ASSERT_EQ(file_write(f, content.data(), 100), 100);
  ASSERT_EQ(file_seek(f, 60), 0);

  Archive *w = archive_new(path("ar").c_str(), ARCHIVE_WRITE);
  archive_start_block(w, "cbr");
  EXPECT_EQ(archive_fp(w, f, (dir_ / "ws1").c_str()), 0);
  EXPECT_EQ(archive_fp(w, nullptr, (dir_ / "ws1").c_str()), 0);
  archive_end_block(w, "cbr");
  ASSERT_EQ(archive_free(w), 0);
  ASSERT_EQ(file_free(&f), 0);

  std::vector<ArchiveListItem> items;
  std::string error;
  ASSERT_EQ(archive_list(path("ar").c_str(), items, error), 0);
  auto name = std::find_if(items.begin(), items.end(),
                           [](const ArchiveListItem &i) { return i.name == "name"; });
  ASSERT_NE(name, items.end());
  EXPECT_EQ(std::string(name->data.begin(), name->data.end()), "Scan.01/spans");

  // The workspace moved: the relative name follows it.
  fs::rename(dir_ / "ws1", dir_ / "ws2");
  ArchivePtr a{archive_new(path("ar").c_str(), ARCHIVE_READ)};
  ASSERT_TRUE(a);
  ASSERT_EQ(archive_start_block(a.get(), "cbr"), 0);
  FileObj *g = nullptr;
  ASSERT_EQ(unarchive_fp(a.get(), &g, (dir_ / "ws2").c_str()), 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->path, (dir_ / "ws2" / "Scan.01" / "spans").string());
  EXPECT_EQ(g->mode, "Wb");
  EXPECT_EQ(file_tell(g), 60);
  ASSERT_EQ(file_write(g, "XY", 2), 2);
  ASSERT_EQ(file_free(&g), 0);
  Bytes expected = content;
  expected[60] = 'X';
  expected[61] = 'Y';
  EXPECT_EQ(read_file((dir_ / "ws2" / "Scan.01" / "spans").string()), expected);

  FileObj *none = reinterpret_cast<FileObj *>(1);
  EXPECT_EQ(unarchive_fp(a.get(), &none, (dir_ / "ws2").c_str()), 0);
  EXPECT_EQ(none, nullptr) << "the second record holds no file";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveFpTest,
                         ::testing::Values(FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_BLOCK));

TEST_F(ArchiveTest, FileRecordsOutsideTheBaseAreRefused) {
  fs::create_directories(dir_ / "ws" / "Scan.01");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", dir_ / "ws" / "link");
  for (const char *name : {"spans", "gaps", "names"}) {
    write_file((dir_ / "ws" / "Scan.01" / name).string(), Bytes(10, 'z'));
  }
  const std::string base = (dir_ / "ws").string();
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Scan.01/spans", true},
      {base + "/Scan.01/gaps", true},       // absolute but inside the base
      {"./Scan.01//names", true},
      {(dir_ / "outside" / "f").string(), false},
      {"/etc/lumenvault-test", false},
      {"../outside/f", false},
      {"Scan.01/../../outside/f", false},
      {"Scan.01/../spans", false},          // ".." is refused even when it stays inside
      {base + "/../outside/f", false},
      {"link/f", false},                    // through a link that leaves the base
      {"", false},
      {".", false},
      {base, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Archive *w = archive_new(path("ar").c_str(), ARCHIVE_WRITE);
    archive_start_block(w, "fp");
    archive_put_char(w, "fp_exist", 1);
    archive_put_string(w, "mode", "wb");
    archive_put_int(w, "io_type", FILE_KIND_FD);
    archive_put_int64(w, "pos", 5);
    archive_put_string(w, "name", c.name.c_str());
    archive_end_block(w, "fp");
    ASSERT_EQ(archive_free(w), 0);

    ArchivePtr a{archive_new(path("ar").c_str(), ARCHIVE_READ)};
    ASSERT_TRUE(a);
    FileObj *f = nullptr;
    int status = unarchive_fp(a.get(), &f, base.c_str());
    if (c.accepted) {
      EXPECT_EQ(status, 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(file_tell(f), 5);
      file_free(&f);
    } else {
      EXPECT_EQ(status, -16);
      EXPECT_EQ(f, nullptr);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "outside")) << "nothing was created outside the base";
  EXPECT_FALSE(fs::exists("/etc/lumenvault-test"));

  // Without a base nothing can be shown to be safe.
  ArchivePtr a{archive_new(path("ar").c_str(), ARCHIVE_READ)};
  FileObj *f = nullptr;
  EXPECT_EQ(unarchive_fp(a.get(), &f, nullptr), -16);
}

TEST_F(ArchiveTest, FileRecordKeepsPathsOutsideTheBaseAbsolute) {
  fs::create_directories(dir_ / "ws");
  std::string outside = path("elsewhere");
  FileObj *f = file_open(outside.c_str(), "wb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  Archive *w = archive_new(path("ar").c_str(), ARCHIVE_WRITE);
  EXPECT_EQ(archive_fp(w, f, (dir_ / "ws").c_str()), 0);
  ASSERT_EQ(archive_free(w), 0);
  file_free(&f);
  std::vector<ArchiveListItem> items;
  std::string error;
  ASSERT_EQ(archive_list(path("ar").c_str(), items, error), 0);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(std::string(items[4].data.begin(), items[4].data.end()), outside);
}

}  // namespace
