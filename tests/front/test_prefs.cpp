// The preferences store: the settings.ini format both ways, holds, and saves that never leave
// a damaged file.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/prefs.h"

namespace fs = std::filesystem;

// Gives PrefsEntry the equality that EXPECT_EQ needs to compare vectors of entries; two entries
// match only when section, key and value all match.
bool operator==(const PrefsEntry &a, const PrefsEntry &b) {
  return a.section == b.section && a.key == b.key && a.value == b.value;
}

namespace {

// Opened in binary mode so CRLF bytes come back exactly as written; a file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary mode, so the text reaches the disk byte for byte and replaces any earlier content.
void write_file(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Each test gets a fresh folder from mkdtemp, and prefs_init points the store at it; TearDown
// removes the folder, and the error_code keeps a failed removal from throwing.
class PrefsTest : public ::testing::Test {
 protected:
  EngineStateScope state_;  // this test's own store
  void SetUp() override {
    // Logging starts from a reset state with console output switched off; one test later routes it
    // to a file of its own.
    belog_reset();
    belog_set_console(false);
    // mkdtemp fills in the XXXXXX in place inside the string's buffer, so pattern holds the
    // created path afterwards.
    std::string pattern = (fs::temp_directory_path() / "prefs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(prefs_init(dir_.c_str()), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    belog_reset();
  }
  // settings.ini inside the test folder is the file the store is expected to write.
  fs::path ini() const { return dir_ / "settings.ini"; }
  fs::path dir_;
};

struct ParseCase {
  const char *label;
  const char *text;
  // For an invalid text, the 1-based number of the first bad line that prefs_parse must return.
  long badLine;                       // 0: valid
  std::vector<PrefsEntry> expected;   // section, key, value in file order
};

TEST(PrefsParse, ReadsTheFormatAndNamesTheFirstInvalidLine) {
  const ParseCase cases[] = {
      {"equals kept in the value", "[X]\nkey = a=b\n", 0, {{"X", "key", "a=b"}}},
      {"CRLF and blanks", "[S]\r\n  k1 =  v 1  \r\nk2=v2\r\n", 0,
       {{"S", "k1", "v 1"}, {"S", "k2", "v2"}}},
      {"comments and blank lines", "; note\n\n[A]\n;k = no\n  \nk = yes", 0, {{"A", "k", "yes"}}},
      {"keys before any section", "top = 1\n[B]\nx = 2\n", 0, {{"", "top", "1"}, {"B", "x", "2"}}},
      {"empty value", "[A]\nk =\n", 0, {{"A", "k", ""}}},
      {"bracket text that is not a header is a line without =", "[A]\n[broken\n", 2, {}},
      {"line without equals", "[A]\nk = 1\nnot a setting\nz = 3\n", 3, {}},
      {"first line invalid", "garbage", 1, {}},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<PrefsEntry> entries;
    long bad = prefs_parse(c.text, &entries);
    EXPECT_EQ(bad, c.badLine);
    // Entries are compared only for valid texts, since what prefs_parse leaves behind after a bad
    // line is not part of the contract checked here.
    if (c.badLine == 0) {
      EXPECT_EQ(entries, c.expected);
    }
  }
}

// Sections and keys are sorted ignoring case, so "Alpha" comes before "beta" and "apple" before
// "Zed", although 'Z' sorts before 'a' in plain byte order. The unnamed section comes first, the
// padded value loses its spaces, a blank line separates sections and the text ends without a
// newline.
TEST_F(PrefsTest, WritesSectionsAndKeysSortedIgnoringCaseWithoutTrailingBlankLine) {
  prefs_hold();
  ASSERT_EQ(prefs_set_string("beta", "Zed", "1"), 0);
  ASSERT_EQ(prefs_set_string("beta", "apple", "2"), 0);
  ASSERT_EQ(prefs_set_string("Alpha", "k", "  padded  "), 0);
  ASSERT_EQ(prefs_set_string("", "top", "x"), 0);
  prefs_release();
  const char *expected = "top = x\n\n[Alpha]\nk = padded\n\n[beta]\napple = 2\nZed = 1";
  EXPECT_EQ(prefs_text(), expected);
  EXPECT_EQ(read_file(ini()), expected);

  // What was written reads back into the same store.
  state_.renew();  // a new store, as the program finds it when it starts again
  // Only init and load run here, so the text must come from the file just written.
  ASSERT_EQ(prefs_init(dir_.c_str()), 0);
  ASSERT_EQ(prefs_load(), 0);
  EXPECT_EQ(prefs_text(), expected);
}

TEST_F(PrefsTest, ValuesRoundTripThroughTheFile) {
  // The int64 extremes check that neither sign nor width is lost in the text form.
  const int64_t ints[] = {0, -1, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()};
  const double floats[] = {0.5, -1234.25, 3.0};
  const std::vector<uint8_t> blobs[] = {{0x01}, {0xFF, 0x00}, {'a', 'b', 'c'}};
  for (size_t i = 0; i < std::size(ints); i++) {
    ASSERT_EQ(prefs_set_int64("i", std::to_string(i).c_str(), ints[i]), 0);
  }
  for (size_t i = 0; i < std::size(floats); i++) {
    ASSERT_EQ(prefs_set_float("f", std::to_string(i).c_str(), floats[i]), 0);
  }
  for (size_t i = 0; i < std::size(blobs); i++) {
    ASSERT_EQ(prefs_set_blob("b", std::to_string(i).c_str(), blobs[i].data(), blobs[i].size()), 0);
  }
  // Floats are written with four decimals, so 0.5 under key "0" of section "f" appears as
  // "0.5000".
  EXPECT_NE(read_file(ini()).find("0 = 0.5000"), std::string::npos);

  state_.renew();  // a new store, as the program finds it when it starts again
  ASSERT_EQ(prefs_init(dir_.c_str()), 0);
  ASSERT_EQ(prefs_load(), 0);
  for (size_t i = 0; i < std::size(ints); i++) {
    // Seeded with 7 so a passing check proves the getter wrote the value.
    int64_t v = 7;
    EXPECT_EQ(prefs_get_int64("i", std::to_string(i).c_str(), &v), 0);
    EXPECT_EQ(v, ints[i]);
  }
  for (size_t i = 0; i < std::size(floats); i++) {
    double v = 7;
    EXPECT_EQ(prefs_get_float("f", std::to_string(i).c_str(), &v), 0);
    EXPECT_DOUBLE_EQ(v, floats[i]);
  }
  for (size_t i = 0; i < std::size(blobs); i++) {
    // Three bytes is the size of the largest blob, "abc".
    uint8_t out[3] = {};
    // prefs_get_blob returns the byte count it copied, which is compared with each blob's size.
    EXPECT_EQ(prefs_get_blob("b", std::to_string(i).c_str(), out, sizeof out),
              static_cast<int>(blobs[i].size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + blobs[i].size()), blobs[i]);
  }
  uint8_t small[1];
  // The 3-byte blob under "2" does not fit one byte, so the read fails instead of truncating.
  EXPECT_EQ(prefs_get_blob("b", "2", small, sizeof small), -1) << "larger than the buffer";
  ASSERT_EQ(prefs_set_blob("b", "empty", nullptr, 0), 0);
  // A zero-length blob reads back as a failure, not as zero bytes.
  EXPECT_EQ(prefs_get_blob("b", "empty", small, sizeof small), -1);
  int64_t untouched = 42;
  // "12abc" has a valid prefix, but the whole text must be an integer, so the read fails and
  // leaves the target untouched, as an absent key does.
  ASSERT_EQ(prefs_set_string("i", "text", "12abc"), 0);
  EXPECT_EQ(prefs_get_int64("i", "text", &untouched), -1);
  EXPECT_EQ(prefs_get_int64("i", "absent", &untouched), -1);
  EXPECT_EQ(untouched, 42);

  char buffer[4];
  // A missing key still leaves the buffer as an empty string.
  EXPECT_EQ(prefs_get_string("none", "none", buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "");
  ASSERT_EQ(prefs_set_string("s", "k", "abcdef"), 0);
  // Strings are cut to fit: "abcdef" into 4 bytes gives "abc" plus the terminator, and the call
  // still returns 0.
  EXPECT_EQ(prefs_get_string("s", "k", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "abc");
}

TEST_F(PrefsTest, FloatsUseAPointUnderACommaLocale) {
  // Locale names differ between systems, so the first one setlocale accepts is used.
  const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
  const char *got = nullptr;
  for (const char *name : names) {
    if ((got = std::setlocale(LC_NUMERIC, name)) != nullptr) break;
  }
  if (got == nullptr) GTEST_SKIP() << "no comma locale installed";
  ASSERT_EQ(prefs_set_float("f", "k", 0.5), 0);
  double v = 0;
  EXPECT_EQ(prefs_get_float("f", "k", &v), 0);
  // Restored right after the store's own calls, so only the set and get ran under the comma
  // locale.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(read_file(ini()), "[f]\nk = 0.5000");
  EXPECT_DOUBLE_EQ(v, 0.5);
}

// Refused: CR or LF in any part, '=' in a key, an empty key, a key starting with '[', ';' or a
// space, and a null section or key.
TEST_F(PrefsTest, RefusesTextsTheFileCannotCarry) {
  struct Case {
    const char *section;
    const char *key;
    const char *value;
  } refused[] = {
      {"s", "k", "two\nlines"}, {"s", "k", "cr\r"},   {"s\n", "k", "v"},   {"s", "a=b", "v"},
      {"s", "", "v"},           {"s", "[k", "v]"},    {"s", ";k", "v"},    {"s", " k", "v"},
      {"s", nullptr, "v"},      {nullptr, "k", "v"},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(std::string(c.section ? c.section : "(null)") + "/" + (c.key ? c.key : "(null)"));
    EXPECT_EQ(prefs_set_string(c.section, c.key, c.value), -1);
  }
  // Refusals change nothing, so the store stays empty and no file is ever created.
  EXPECT_EQ(prefs_text(), "");
  EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(PrefsTest, AnInvalidFileStartsEmptyAndIsKeptUntilASettingChanges) {
  const std::string original = "[A]\nk = 1\nthis line breaks the file\n";
  write_file(ini(), original);
  belog_set_file((dir_ / "log.txt").c_str());
  // prefs_load reports -1 and starts empty rather than keeping the valid lines before the bad one.
  EXPECT_EQ(prefs_load(), -1);
  EXPECT_TRUE(prefs_sections().empty());
  // The log is closed before reading it, so the read sees everything written to it.
  belog_close();
  EXPECT_NE(read_file(dir_ / "log.txt").find("prefs_load: Invalid line at 3"), std::string::npos);

  prefs_hold();
  prefs_release();
  // A hold and release with no change leaves nothing to write, so the broken file survives a save.
  EXPECT_EQ(prefs_save(), 0);
  EXPECT_EQ(read_file(ini()), original) << "nothing changed: the user's file stays";

  // The first real change writes the new text and moves the user's text to settings.ini.invalid.
  ASSERT_EQ(prefs_set_int64("B", "n", 5), 0);
  EXPECT_EQ(read_file(ini()), "[B]\nn = 5");
  EXPECT_EQ(read_file(dir_ / "settings.ini.invalid"), original) << "the user's text is kept";
}

TEST_F(PrefsTest, HeldChangesAreWrittenOnceAtTheLastRelease) {
  ASSERT_EQ(prefs_set_string("A", "k", "old"), 0);
  EXPECT_EQ(read_file(ini()), "[A]\nk = old") << "a change outside a hold is saved at once";
  // A change saved at once leaves nothing dirty.
  EXPECT_FALSE(prefs_is_dirty());

  prefs_hold();
  // Holds nest: two holds need two releases before anything is written.
  prefs_hold();
  ASSERT_EQ(prefs_set_string("A", "k", "new"), 0);
  // Removing the only key of A inside the hold drops section A from the saved text.
  ASSERT_EQ(prefs_remove("A", "k"), 0);
  ASSERT_EQ(prefs_set_string("B", "x", "1"), 0);
  EXPECT_TRUE(prefs_is_dirty());
  prefs_release();
  EXPECT_EQ(read_file(ini()), "[A]\nk = old") << "still held";
  prefs_release();
  EXPECT_EQ(prefs_hold_count(), 0);
  EXPECT_FALSE(prefs_is_dirty());
  EXPECT_EQ(read_file(ini()), "[B]\nx = 1") << "the emptied section is gone";

  // A release with no hold open leaves the count at zero instead of going below it.
  prefs_release();  // without a hold: ignored
  EXPECT_EQ(prefs_hold_count(), 0);
  // prefs_clear writes at once, leaving an empty file.
  prefs_clear();
  EXPECT_EQ(read_file(ini()), "");
}

TEST_F(PrefsTest, AFailedSaveLeavesThePreviousFileAndStaysDirty) {
  ASSERT_EQ(prefs_set_string("A", "k", "kept"), 0);
  const std::string before = read_file(ini());
  // The temporary file cannot be created: a folder holds its name.
  fs::create_directory(dir_ / "settings.ini.tmp");
  // The nested folder keeps settings.ini.tmp non-empty, so it cannot simply be removed or replaced
  // by a file.
  fs::create_directory(dir_ / "settings.ini.tmp" / "busy");
  testing::internal::CaptureStdout();
  // The setter still reports success because the store changed; only the save failed, which shows
  // in the printed message and the dirty flag.
  ASSERT_EQ(prefs_set_string("A", "k", "lost?"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Couldn't save prefs to " + ini().string()), std::string::npos);
  EXPECT_EQ(read_file(ini()), before);
  EXPECT_TRUE(prefs_is_dirty());

  fs::remove_all(dir_ / "settings.ini.tmp");
  EXPECT_EQ(prefs_save(), 0);
  EXPECT_EQ(read_file(ini()), "[A]\nk = lost?");
  // A successful save leaves no temporary file next to settings.ini.
  EXPECT_FALSE(fs::exists(dir_ / "settings.ini.tmp"));
}

TEST_F(PrefsTest, SaveCreatesAMissingFolderAndFailsBelowARegularFile) {
  state_.renew();  // a new store
  // Two missing folder levels below the test folder; the first save must create both.
  ASSERT_EQ(prefs_init((dir_ / "deeper" / "still").c_str()), 0);
  ASSERT_EQ(prefs_set_int64("A", "n", 1), 0);
  EXPECT_TRUE(fs::exists(dir_ / "deeper" / "still" / "settings.ini"));

  write_file(dir_ / "plain", "x");
  state_.renew();  // a new store
  ASSERT_EQ(prefs_init((dir_ / "plain").c_str()), 0);
  testing::internal::CaptureStdout();
  // Its result is not checked; the explicit prefs_save afterwards must report -1 because the
  // folder path runs through a regular file.
  prefs_set_int64("A", "n", 1);
  EXPECT_EQ(prefs_save(), -1);
  // The captured output is discarded; capturing only keeps the message off the console.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(dir_ / "plain"), "x");
}

}  // namespace
