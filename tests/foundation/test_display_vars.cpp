// Display variables: registration limits, format checking and the listing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/display_vars.h"
#include "foundation/engine_state.h"
#include "progress_log_capture.h"

namespace {

// Each test owns a fresh display-variable table through EngineStateScope, and LogCapture collects
// log messages so the tests can check them.
class DisplayVarsTest : public testing::Test {
 protected:
  EngineStateScope state_;  // this test's own table

  // The listed value of name, or "<absent>".
  static std::string listed(const std::string &name, int includeDebug = 1) {
    std::vector<std::string> names, values;
    display_vars_list(includeDebug, names, values);
    for (size_t i = 0; i < names.size(); i++) {
      if (names[i] == name) return values[i];
    }
    return "<absent>";
  }

  LogCapture log_;
};

// Registering a name again with the same type returns the existing storage, so adds through either
// pointer reach one counter: 41 + 1 = 42.
TEST_F(DisplayVarsTest, SameNameGivesSameStorage) {
  void *a = nullptr;
  void *b = nullptr;
  ASSERT_EQ(find_add_display_var("jpeg starts", kDvUInt32, "jpeg", "%u", &a), 0);
  ASSERT_EQ(find_add_display_var("jpeg starts", kDvUInt32, "jpeg", "%u", &b), 0);
  EXPECT_EQ(a, b);
  display_var_add<uint32_t>(a, 41);
  display_var_add<uint32_t>(b, 1);
  EXPECT_EQ(listed("jpeg starts"), "42");
}

// A clash of types fails with -1 and sets the out pointer to null, even though it held a valid
// pointer before the call.
TEST_F(DisplayVarsTest, SameNameWithOtherTypeIsRefused) {
  void *a = nullptr;
  ASSERT_EQ(find_add_display_var("n", kDvUInt32, "g", "%u", &a), 0);
  void *b = a;
  EXPECT_EQ(find_add_display_var("n", -40, "g", "%s", &b), -1);
  EXPECT_EQ(b, nullptr);
}

// Names keep at most 47 characters. A 48-character name is cut and logged, and the cut name then
// finds the same variable.
TEST_F(DisplayVarsTest, LongNameIsCutAndLogged) {
  std::string name48(48, 'a');
  std::string name47(47, 'a');
  void *a = nullptr;
  void *b = nullptr;
  ASSERT_EQ(find_add_display_var(name48.c_str(), kDvInt32, "g", "%d", &a), 0);
  EXPECT_TRUE(log_.contains("find_add_display_var: name \"" + name48 + "\" truncated to \"" + name47 + "\"."));
  ASSERT_EQ(find_add_display_var(name47.c_str(), kDvInt32, "g", "%d", &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(listed(name47), "0");
}

// Each table is limited to 512 variables, 16 groups and 16 distinct format strings. The 513th name
// is refused, yet lookups of existing names still succeed.
TEST_F(DisplayVarsTest, FullTablesRefuse) {
  void *p = nullptr;
  for (int i = 0; i < 512; i++) {
    ASSERT_EQ(find_add_display_var(("v" + std::to_string(i)).c_str(), kDvInt32, "g", "%d", &p), 0) << i;
  }
  EXPECT_EQ(find_add_display_var("v512", kDvInt32, "g", "%d", &p), -1);
  EXPECT_EQ(find_add_display_var("v7", kDvInt32, "g", "%d", &p), 0);  // existing ones are still found

  // renew swaps in an empty table, so each limit below is tested from zero.
  state_.renew();  // an empty table
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(find_add_display_var(("g" + std::to_string(i)).c_str(), kDvInt32, ("group" + std::to_string(i)).c_str(),
                                   "%d", &p),
              0);
  }
  EXPECT_EQ(find_add_display_var("g16", kDvInt32, "group16", "%d", &p), -1);

  state_.renew();  // an empty table
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(find_add_display_var(("f" + std::to_string(i)).c_str(), kDvInt32, "g",
                                   ("%" + std::to_string(i + 1) + "d").c_str(), &p),
              0);
  }
  EXPECT_EQ(find_add_display_var("f16", kDvInt32, "g", "%17d", &p), -1);

  state_.renew();  // an empty table
  // Text variables draw on a shared pool: after 1000 and 24, even -1 is refused, while a numeric
  // variable still registers.
  ASSERT_EQ(find_add_display_var("t1", -1000, "g", "%s", &p), 0);
  ASSERT_EQ(find_add_display_var("t2", -24, "g", "%s", &p), 0);
  EXPECT_EQ(find_add_display_var("t3", -1, "g", "%s", &p), -1);
  EXPECT_EQ(find_add_display_var("n", kDvInt32, "g", "%d", &p), 0);  // numbers need no pool
}

// Variables in the "DEBUG" group are listed only when includeDebug is non-zero, and the return
// value is the number of entries listed.
TEST_F(DisplayVarsTest, DebugGroupListedOnlyOnRequest) {
  void *p = nullptr;
  ASSERT_EQ(find_add_display_var("shown", kDvInt32, "jpeg", "%d", &p), 0);
  ASSERT_EQ(find_add_display_var("hidden", kDvInt32, "DEBUG", "%d", &p), 0);
  std::vector<std::string> names, values;
  EXPECT_EQ(display_vars_list(0, names, values), 1);
  EXPECT_EQ(names, std::vector<std::string>{"shown"});
  EXPECT_EQ(display_vars_list(1, names, values), 2);
}

struct FormatCase {
  int type;
  const char *format;
  bool accepted;
};

class DisplayVarsFormatTest : public DisplayVarsTest, public testing::WithParamInterface<FormatCase> {};

// A refused format also leaves the out pointer null, and an accepted one gives storage.
TEST_P(DisplayVarsFormatTest, FormatMustFitTheType) {
  const FormatCase &c = GetParam();
  void *p = nullptr;
  EXPECT_EQ(find_add_display_var("x", c.type, "g", c.format, &p), c.accepted ? 0 : -1) << c.type << " " << c.format;
  EXPECT_EQ(p != nullptr, c.accepted);
}

// A format must have exactly one conversion whose length fits the type ("%d" is refused for
// 64-bit, "%llu" for 32-bit). "%%" is literal text, and "%n", "*" widths, a lone "%" and type 10
// are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayVarsFormatTest,
    testing::Values(FormatCase{kDvUInt32, "%u", true}, FormatCase{kDvInt8, "%+4d", true},
                    FormatCase{kDvUInt16, "%04x", true}, FormatCase{kDvInt32, "100%% %d", true},
                    FormatCase{kDvInt64, "%lld", true}, FormatCase{kDvUInt64, "%lu", true},
                    FormatCase{kDvInt64, "%jd", true}, FormatCase{kDvDouble, "%.2f", true},
                    FormatCase{kDvFloat, "%g", true}, FormatCase{-8, "[%s]", true},
                    FormatCase{kDvInt32, "%s", false}, FormatCase{kDvInt64, "%d", false},
                    FormatCase{kDvUInt32, "%llu", false}, FormatCase{kDvDouble, "%d", false},
                    FormatCase{kDvDouble, "%Lf", false}, FormatCase{-8, "%d", false},
                    FormatCase{kDvInt32, "%d %d", false}, FormatCase{kDvInt32, "none", false},
                    FormatCase{kDvInt32, "%n", false}, FormatCase{kDvInt32, "%*d", false},
                    FormatCase{kDvInt32, "%", false}, FormatCase{10, "%d", false},
                    FormatCase{kDvInt32, "%01234567890123d", false}));  // cut to 15 bytes, loses its "d"

// The i16x case shows a negative 16-bit value formatted through "%x" as ffffffff. A -4 text holds
// three characters, so "abcdef" lists as "abc", and a listed value is capped at 511 characters
// even with width 600.
TEST_F(DisplayVarsTest, ListingFormatsEachType) {
  void *p = nullptr;
  ASSERT_EQ(find_add_display_var("i8", kDvInt8, "g", "%d", &p), 0);
  display_var_store<int8_t>(p, -5);
  ASSERT_EQ(find_add_display_var("u64", kDvUInt64, "g", "%llu", &p), 0);
  display_var_store<uint64_t>(p, UINT64_MAX);
  ASSERT_EQ(find_add_display_var("i64", kDvInt64, "g", "%ld", &p), 0);
  display_var_store<int64_t>(p, INT64_MIN);
  ASSERT_EQ(find_add_display_var("d", kDvDouble, "g", "%.1f s", &p), 0);
  display_var_store<double>(p, 1.5);
  ASSERT_EQ(find_add_display_var("t", -4, "g", "<%s>", &p), 0);
  display_var_set_text(p, "abcdef");
  ASSERT_EQ(find_add_display_var("wide", kDvInt32, "g", "%600d", &p), 0);
  ASSERT_EQ(find_add_display_var("u32", kDvUInt32, "g", "%u", &p), 0);
  display_var_store<uint32_t>(p, 3000000000u);
  ASSERT_EQ(find_add_display_var("i16x", kDvInt16, "g", "%x", &p), 0);
  display_var_store<int16_t>(p, -1);
  ASSERT_EQ(find_add_display_var("u64x", kDvUInt64, "g", "%jx", &p), 0);
  display_var_store<uint64_t>(p, 0xABCDEF0123ull);
  EXPECT_EQ(listed("i8"), "-5");
  EXPECT_EQ(listed("u64"), "18446744073709551615");
  EXPECT_EQ(listed("i64"), "-9223372036854775808");
  EXPECT_EQ(listed("d"), "1.5 s");
  EXPECT_EQ(listed("t"), "<abc>");
  EXPECT_EQ(listed("wide").size(), 511u);
  EXPECT_EQ(listed("u32"), "3000000000");
  EXPECT_EQ(listed("i16x"), "ffffffff");
  EXPECT_EQ(listed("u64x"), "abcdef0123");
}

// Listing runs while another thread adds. The final 20000 shows that no add is lost while the
// value is being read for the listing.
TEST_F(DisplayVarsTest, CountersUpdatedWhileListed) {
  void *p = nullptr;
  ASSERT_EQ(find_add_display_var("count", kDvUInt64, "g", "%llu", &p), 0);
  std::thread writer([p] {
    for (int i = 0; i < 20000; i++) display_var_add<uint64_t>(p, 1);
  });
  for (int i = 0; i < 200; i++) listed("count");
  writer.join();
  EXPECT_EQ(listed("count"), "20000");
}

}  // namespace
