// Tests of MemBuf: the limit clamp, growth sizing, overflow, text building, sorting and the
// pools.
#include "foundation/membuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/belog.h"

namespace {

class MemBufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    membuf_pool_drain();
  }
  void TearDown() override {
    membuf_pool_drain();
    belog_reset();
  }
};

// Owns a buffer for a test.
struct Buf {
  MemBuf *mb;
  explicit Buf(MemBuf *m) : mb(m) {}
  ~Buf() { membuf_destroy(&mb); }
};

TEST_F(MemBufTest, LimitCutsAppendsAndAFullBufferTakesNothing) {
  Buf b(membuf_create(0, 0));
  ASSERT_NE(b.mb, nullptr);
  const char src[] = "abcdefghij";
  ASSERT_NE(membuf_append(b.mb, src, 5), nullptr);
  membuf_set_limit(b.mb, 8);
  char *first = static_cast<char *>(membuf_append(b.mb, src, 10));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(b.mb->count, 8u);
  EXPECT_EQ(std::string(first, 3), "abc");

  std::vector<std::byte> before(b.mb->data.begin(), b.mb->data.end());
  EXPECT_EQ(membuf_append(b.mb, src, 1), nullptr);
  EXPECT_EQ(b.mb->count, 8u);
  EXPECT_EQ(b.mb->data, before);
  EXPECT_EQ(membuf_append_string(b.mb, "x"), -1);
  EXPECT_EQ(b.mb->count, 8u);
}

TEST_F(MemBufTest, GrowthIsInWholeUnitsAndAtLeastAQuarter) {
  struct Case {
    size_t unit, startBytes, need, want;
  };
  const Case cases[] = {
      {128, 1280, 1281, 1536},  // 11 units would add less than a quarter: 10 + 10/4
      {128, 1280, 3000, 3072},  // more than a quarter: exactly the units needed
      {128, 0, 1, 128},
      {128, 256, 300, 384},     // 2 + 2/4 = 2 < 3 needed
      {100, 0, 250, 300},
      {0, 0, 129, 256},         // 0 means the default unit of 128
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.need);
    Buf b(membuf_create(c.startBytes, c.unit));
    ASSERT_NE(b.mb, nullptr);
    EXPECT_EQ(b.mb->data.size(), c.startBytes);
    ASSERT_NE(membuf_append(b.mb, nullptr, c.need), nullptr);
    EXPECT_EQ(b.mb->data.size(), c.want);
    EXPECT_EQ(b.mb->data.size() % b.mb->growthUnit, 0u);
  }
  // A reserve is exact and never shrinks.
  Buf b(membuf_create(1280, 128));
  EXPECT_EQ(membuf_reserve(b.mb, 1281), 0);
  EXPECT_EQ(b.mb->data.size(), 1408u);
  EXPECT_EQ(membuf_reserve(b.mb, 10), 0);
  EXPECT_EQ(b.mb->data.size(), 1408u);
  EXPECT_EQ(membuf_reserve(nullptr, 10), -1);
}

TEST_F(MemBufTest, OversizedRequestsFailAndLeaveTheBufferAlone) {
  Buf b(membuf_create(0, 0));
  ASSERT_EQ(membuf_set_element_size(b.mb, 4), 0);
  ASSERT_NE(membuf_append(b.mb, nullptr, 3), nullptr);
  const size_t capacity = b.mb->data.size();
  const size_t sizes[] = {SIZE_MAX / 2, SIZE_MAX / 4, SIZE_MAX, SIZE_MAX / 4 - 1};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    EXPECT_EQ(membuf_append(b.mb, nullptr, n), nullptr);
    EXPECT_EQ(b.mb->count, 3u);
    EXPECT_EQ(b.mb->data.size(), capacity);
  }
  EXPECT_EQ(membuf_reserve(b.mb, SIZE_MAX), -10);
  EXPECT_EQ(membuf_set_element_size(b.mb, 8), -1);  // not on a buffer in use
  Buf huge(membuf_create(SIZE_MAX - 5, 128));
  EXPECT_EQ(huge.mb, nullptr);
}

TEST_F(MemBufTest, TextBuilding) {
  Buf b(membuf_create(0, 16));
  EXPECT_STREQ(membuf_text(b.mb), "");
  ASSERT_EQ(membuf_concat(b.mb, "one", ", "), 0);  // no separator before the first
  ASSERT_EQ(membuf_concat(b.mb, "two", ", "), 0);
  ASSERT_EQ(membuf_concat(b.mb, "three", nullptr), 0);
  EXPECT_STREQ(membuf_text(b.mb), "one, twothree");
  ASSERT_EQ(membuf_printf(b.mb, " %d/%s", 42, "x"), 0);
  EXPECT_STREQ(membuf_text(b.mb), "one, twothree 42/x");
  EXPECT_EQ(b.mb->count, std::strlen(membuf_text(b.mb)) + 1);
  ASSERT_EQ(membuf_set_printf(b.mb, "%s", "fresh"), 0);
  EXPECT_STREQ(membuf_text(b.mb), "fresh");

  const std::string longText(5000, 'z');  // no length cap
  ASSERT_EQ(membuf_printf(b.mb, "%s", longText.c_str()), 0);
  EXPECT_EQ(std::string(membuf_text(b.mb)), "fresh" + longText);

  Buf list(membuf_create(0, 0));
  ASSERT_EQ(membuf_append_string(list.mb, "a"), 0);
  ASSERT_EQ(membuf_append_string(list.mb, "bc"), 0);
  EXPECT_EQ(list.mb->count, 5u);
  EXPECT_EQ(std::memcmp(list.mb->data.data(), "a\0bc\0", 5), 0);
}

TEST_F(MemBufTest, PrintfSepNeverDoublesABlank) {
  struct Case {
    const char *start, *add, *want;
  };
  const Case cases[] = {
      {"", "a", "a"},          {"x", "a", "x a"},     {"x ", "a", "x a"},
      {"x\t", "a", "x\ta"},    {"x\r", "a", "x\ra"},  {"x\n", "a", "x\na"},
      {"x", " a", "x  a"},  // the blank goes only by what the text ends in
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.start);
    Buf b(membuf_create(0, 0));
    if (*c.start) {
      ASSERT_EQ(membuf_concat(b.mb, c.start, nullptr), 0);
    }
    ASSERT_EQ(membuf_printf_sep(b.mb, "%s", c.add), 0);
    EXPECT_STREQ(membuf_text(b.mb), c.want);
  }
}

TEST_F(MemBufTest, FixedSizeTextElementsAreCutAndTerminated) {
  Buf b(membuf_create(0, 0));
  ASSERT_EQ(membuf_set_element_size(b.mb, 6), 0);
  ASSERT_NE(membuf_append_text_element(b.mb, "abc"), nullptr);
  ASSERT_NE(membuf_append_text_element(b.mb, "abcdefgh"), nullptr);
  ASSERT_NE(membuf_append_text_element(b.mb, "abcd\xc3\xa9"), nullptr);  // é would be cut
  EXPECT_STREQ(static_cast<char *>(membuf_at(b.mb, 0)), "abc");
  EXPECT_STREQ(static_cast<char *>(membuf_at(b.mb, 1)), "abcde");
  EXPECT_STREQ(static_cast<char *>(membuf_at(b.mb, 2)), "abcd");
  EXPECT_EQ(membuf_at(b.mb, 3), nullptr);
  Buf bytes(membuf_create(0, 0));
  EXPECT_EQ(membuf_append_text_element(bytes.mb, "abc"), nullptr);
}

int by_second_byte(const void *a, const void *b) {
  return static_cast<const unsigned char *>(a)[1] - static_cast<const unsigned char *>(b)[1];
}

TEST_F(MemBufTest, SortUsesTheComparisonOrUnsignedBytes) {
  Buf b(membuf_create(0, 0));
  ASSERT_EQ(membuf_set_element_size(b.mb, 2), 0);
  const unsigned char items[] = {0x80, 0x01, 0x01, 0x02, 0x7f, 0x09, 0x01, 0x01, 0xff, 0x00};
  ASSERT_NE(membuf_append(b.mb, items, 5), nullptr);
  membuf_sort(b.mb);
  const unsigned char bytes[] = {0x01, 0x01, 0x01, 0x02, 0x7f, 0x09, 0x80, 0x01, 0xff, 0x00};
  EXPECT_EQ(std::memcmp(b.mb->data.data(), bytes, sizeof bytes), 0);
  membuf_set_compare(b.mb, by_second_byte);
  membuf_sort(b.mb);
  const unsigned char second[] = {0xff, 0x00, 0x01, 0x01, 0x80, 0x01, 0x01, 0x02, 0x7f, 0x09};
  EXPECT_EQ(std::memcmp(b.mb->data.data(), second, sizeof second), 0);

  Buf one(membuf_create(0, 0));
  ASSERT_NE(membuf_append(one.mb, "z", 1), nullptr);
  membuf_sort(one.mb);
  EXPECT_EQ(one.mb->count, 1u);
}

void count_release(MemBuf *, void *data) { ++*static_cast<int *>(data); }

// A callback that releases another pooled buffer must not deadlock on the pool.
void release_other(MemBuf *, void *data) { membuf_release(static_cast<MemBuf *>(data)); }

TEST_F(MemBufTest, PoolsReturnReleasedBuffersWithTheirStorage) {
  MemBuf *t = membuf_get_tagged("reader", true);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->pooled);
  ASSERT_NE(membuf_append(t, nullptr, 1000), nullptr);
  const std::byte *storage = t->data.data();
  int released = 0;
  membuf_set_release(t, count_release, &released);
  membuf_release_ref(&t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(released, 1);

  EXPECT_EQ(membuf_get_tagged("read", false), nullptr);  // exact tags only
  MemBuf *again = membuf_get_tagged("reader", false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->data.data(), storage);
  EXPECT_EQ(again->count, 0u);
  EXPECT_EQ(again->elementSize, 1u);
  membuf_release(again);
  EXPECT_EQ(released, 1);  // the callback ran once

  // With the untagged pool empty, an untagged get takes a tagged buffer, which keeps its tag.
  MemBuf *a = membuf_get();
  ASSERT_EQ(a, again);
  EXPECT_EQ(a->tag, "reader");
  MemBuf *inner = membuf_get();
  membuf_set_release(a, release_other, inner);
  membuf_release(a);

  belog_set_file((std::filesystem::temp_directory_path() /
                  ("lv_membuf_" + std::to_string(::getpid()) + ".txt"))
                     .c_str());
  membuf_dump_pools(true);
  std::string log_path = belog_get_file();
  belog_close();
  std::ifstream in(log_path);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(log_path);
  size_t untagged = log.find("MemBuf _mb_pool:");
  size_t tagged = log.find("MemBuf _mb_tagged_pool:");
  ASSERT_NE(untagged, std::string::npos);
  ASSERT_NE(tagged, std::string::npos);
  EXPECT_EQ(log.find("  1 MemBufs, total na=0, nu=0", untagged) < tagged, true);
  EXPECT_NE(log.find("  1 MemBufs, total na=1024, nu=0", tagged), std::string::npos);
  EXPECT_NE(log.find(" na=1024 nu=0"), std::string::npos);
}

TEST_F(MemBufTest, AppendFromItsOwnStorageSurvivesGrowth) {
  Buf b(membuf_create(0, 16));
  ASSERT_NE(membuf_append(b.mb, "0123456789abcdef", 16), nullptr);
  ASSERT_NE(membuf_append(b.mb, b.mb->data.data(), 16), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b.mb->data.data()), 32),
            "0123456789abcdef0123456789abcdef");
}

}  // namespace
