// The external merge sort of fixed-length keys: results against std::sort over many shapes and
// run sizes, keys of other lengths, a kept source, and the error code of every failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/keysort.h"
#include "foundation/progress.h"

#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

using lvtest::read_all;
using lvtest::write_all;

// Reads the file as consecutive little-endian 64-bit values; a trailing partial group of fewer
// than 8 bytes is ignored.
std::vector<int64_t> read_gaps(const std::string &path) {
  std::vector<uint8_t> bytes = read_all(path);
  std::vector<int64_t> out;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = 0;
    // Starting from byte 7 puts the last byte of each group in the highest position.
    for (int k = 7; k >= 0; --k) v = (v << 8) | bytes[i + k];
    out.push_back(static_cast<int64_t>(v));
  }
  return out;
}

// Each test resets engine state and recorded errors and works in its own directory. Parameterised
// test names contain '/', which is replaced so the name can be a single directory name.
class KeySortTest : public testing::Test {
 protected:
  void SetUp() override {
    be_reset();
    error_clear();
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = testing::TempDir() + "lv_keysort_" + std::to_string(getpid()) + "_" + name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The abort flag is cleared explicitly so an aborting test cannot make the next test's sort
    // fail.
    be_set_flag(kBeAbortRequested, false);
    be_reset();
    fs::remove_all(dir_);
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }

  std::string dir_;
};

struct SortCase {
  const char *name;
  size_t n;
  size_t buffer_keys;
  int kind;  // 0 random, 1 sorted, 2 reversed, 3 all equal, 4 few values, 5 sorted runs
};

class KeySortCaseTest : public KeySortTest, public testing::WithParamInterface<SortCase> {};

// Keys are reproducible from n and kind. Kind 5 makes ascending runs of 37, each shifted down by
// one (i = 36 gives 108, i = 37 gives -1).
std::vector<int64_t> make_keys(const SortCase &c) {
  std::mt19937_64 rng(c.n * 31 + static_cast<size_t>(c.kind));
  std::vector<int64_t> v(c.n);
  for (size_t i = 0; i < c.n; ++i) {
    switch (c.kind) {
      case 0: v[i] = static_cast<int64_t>(rng()); break;
      case 1: v[i] = static_cast<int64_t>(i) - 50; break;
      case 2: v[i] = 1000 - static_cast<int64_t>(i); break;
      case 3: v[i] = -7; break;
      case 4: v[i] = static_cast<int64_t>(rng() % 5) - 2; break;
      default: v[i] = static_cast<int64_t>(i % 37) * 3 - static_cast<int64_t>(i / 37); break;
    }
  }
  return v;
}

// The buffer is buffer_keys keys of 8 bytes. The file is sorted in place, the count of keys is
// returned, no temporary file named 0 to 3 is left in the directory, and no error is recorded.
TEST_P(KeySortCaseTest, MatchesStdSort) {
  const SortCase &c = GetParam();
  std::vector<int64_t> keys = make_keys(c);
  std::vector<uint8_t> bytes;
  for (int64_t v : keys) {
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k)));
  }
  const std::string file = path("gaps");
  write_all(file, bytes);
  int64_t n = keysort_sort(file.c_str(), 8, keysort_compare_i64le, c.buffer_keys * 8, "Sorting");
  EXPECT_EQ(n, static_cast<int64_t>(c.n));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(read_gaps(file), keys);
  for (const char *t : {"0", "1", "2", "3"}) EXPECT_FALSE(fs::exists(path(t))) << t;
  EXPECT_EQ(error_count(), 0);
}

// Sizes 15, 16 and 17 sit around one 16-key run, and buffers of 3 to 7 keys force many merge
// passes.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeySortCaseTest,
    testing::Values(SortCase{"empty", 0, 16, 0}, SortCase{"one", 1, 16, 0},
                    SortCase{"one_key_short_of_a_run", 15, 16, 0}, SortCase{"one_run", 16, 16, 0},
                    SortCase{"one_key_past_a_run", 17, 16, 0},
                    SortCase{"many_passes", 1000, 3, 0}, SortCase{"sorted", 500, 3, 1},
                    SortCase{"reversed", 500, 3, 2}, SortCase{"all_equal", 200, 3, 3},
                    SortCase{"duplicates_negative", 3001, 7, 4},
                    SortCase{"natural_runs", 1111, 5, 5},
                    SortCase{"large_random", 100000, 4096, 0}),
    [](const testing::TestParamInfo<SortCase> &i) { return std::string(i.param.name); });

// Keys of another length, compared on their first four bytes only (big-endian), with the
// input position in the rest: the output is a permutation of the input in comparator order.
int compare_prefix_be32(const void *a, const void *b) {
  // Because the prefix is big-endian, byte order matches numeric order, so memcmp ranks values
  // 0–49 correctly.
  return std::memcmp(a, b, 4);
}

// Each key is 12 bytes: a value 0–49 in the first four bytes and the input index in the rest, so
// equal prefixes still differ. The output must be in comparator order and hold exactly the input
// keys.
TEST_F(KeySortTest, SortsKeysOfAnyLengthByTheirComparator) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{100}, size_t{2000}}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> k(12);
      uint32_t v = rng() % 50;
      k[0] = static_cast<uint8_t>(v >> 24);
      k[1] = static_cast<uint8_t>(v >> 16);
      k[2] = static_cast<uint8_t>(v >> 8);
      k[3] = static_cast<uint8_t>(v);
      for (int b = 0; b < 8; ++b) k[4 + b] = static_cast<uint8_t>(i >> (8 * b));
      keys.push_back(k);
      bytes.insert(bytes.end(), k.begin(), k.end());
    }
    write_all(path("keys"), bytes);
    EXPECT_EQ(keysort_sort(path("keys").c_str(), 12, compare_prefix_be32, 4 * 12, "t"),
              static_cast<int64_t>(n));
    std::vector<uint8_t> out = read_all(path("keys"));
    ASSERT_EQ(out.size(), bytes.size());
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 0; i < out.size(); i += 12) got.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(i + 12));
    for (size_t i = 1; i < got.size(); ++i) {
      ASSERT_LE(compare_prefix_be32(got[i - 1].data(), got[i].data()), 0) << i;
    }
    std::sort(got.begin(), got.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(got, keys);
  }
}

// With a destination the source stays byte for byte the same and the sorted keys go to the
// destination. A 16-byte buffer holds two keys.
TEST_F(KeySortTest, SortKeepsTheSourceWhenGivenADestination) {
  std::vector<uint8_t> bytes;
  for (int64_t v : {3, 1, 2}) {
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k)));
  }
  write_all(path("keys"), bytes);
  EXPECT_EQ(keysort_sort(path("keys").c_str(), 8, keysort_compare_i64le, 16, "t", path("sorted").c_str()), 3);
  EXPECT_EQ(read_all(path("keys")), bytes);
  EXPECT_EQ(read_gaps(path("sorted")), (std::vector<int64_t>{1, 2, 3}));
}

// An abort during the merge passes: the comparator sees the pass in the progress label.
int compare_abort_in_merge(const void *a, const void *b) {
  // The comparator reads the progress report and raises the abort flag once its detail mentions
  // "pass 1".
  BeProgressReport rep;
  be_get_progress(&rep);
  if (rep.detail.find("pass 1") != std::string::npos) be_set_flag(kBeAbortRequested, true);
  return keysort_compare_i64le(a, b);
}

// Every failure returns -1, records its code, leaves no run files, and leaves the key file as it
// was. A 24-byte buffer means three keys per run, so 100 keys need merge passes.
TEST_F(KeySortTest, SortFailuresRecordTheirCodes) {
  std::vector<uint8_t> bytes(8 * 100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7919 >> 3);
  struct Case {
    const char *name;
    std::function<int64_t()> run;
    const char *code;
  } cases[] = {
      {"missing key file",
       [&] { return keysort_sort(path("absent").c_str(), 8, keysort_compare_i64le, 24, "t"); }, "75"},
      {"abort in the run phase",
       [&] {
         be_set_flag(kBeAbortRequested, true);
         return keysort_sort(path("gaps").c_str(), 8, keysort_compare_i64le, 24, "t");
       },
       "80"},
      {"abort in a merge pass",
       [&] { return keysort_sort(path("gaps").c_str(), 8, compare_abort_in_merge, 24, "t"); },
       "85"},
      {"key file below a regular file",
       [&] {
         std::string under = path("plainfile");
         write_all(under, {1});
         return keysort_sort((under + "/gaps").c_str(), 8, keysort_compare_i64le, 24, "t");
       },
       "75"},
      {"run file 0 cannot be made",
       [&] {
         // A directory already named "0" blocks creating that run file; the next case does the
         // same for run file 1.
         fs::create_directories(path("0"));
         return keysort_sort(path("gaps").c_str(), 8, keysort_compare_i64le, 24, "t");
       },
       "76"},
      {"run file 1 cannot be made",
       [&] {
         fs::create_directories(path("1"));
         return keysort_sort(path("gaps").c_str(), 8, keysort_compare_i64le, 24, "t");
       },
       "77"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path("gaps"), bytes);
    error_clear();
    be_set_flag(kBeAbortRequested, false);
    EXPECT_EQ(c.run(), -1);
    // The code only has to appear somewhere in the accumulated text.
    EXPECT_NE(error_text().find(c.code), std::string::npos) << error_text();
    for (const char *t : {"0", "1", "2", "3"}) EXPECT_FALSE(fs::exists(path(t))) << t;
    // The flag is cleared again because the abort cases leave it set.
    be_set_flag(kBeAbortRequested, false);
  }
  // The key file is untouched by a failed sort.
  EXPECT_EQ(read_all(path("gaps")), bytes);
}

}  // namespace
