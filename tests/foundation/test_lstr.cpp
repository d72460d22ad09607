// Localized strings: the strings-file loader, lookups before and after loading, and paths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "progress_log_capture.h"

namespace {

class LstrTest : public testing::Test {
 protected:
  EngineStateScope state_;  // this test's own strings: none loaded

  // Loads from a heap block of exactly the data's size, so that any read past the end is
  // caught by AddressSanitizer.
  static int load_exact(const std::string &data) {
    std::unique_ptr<char[]> block(new char[data.size() + 1]);
    std::memcpy(block.get(), data.data(), data.size());
    return lstr_load(data.empty() ? nullptr : block.get(), data.size());
  }

  LogCapture log_;
};

struct LoadCase {
  const char *name;
  std::string data;
  int rc;
  std::vector<std::pair<const char *, const char *>> lookups;  // after a successful load
  std::vector<const char *> logLines;
  const char *errors;  // the accumulator's text afterwards
};

class LstrLoadTest : public LstrTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(LstrLoadTest, LoadsGoodEntriesAndReportsBadOnes) {
  const LoadCase &c = GetParam();
  EXPECT_EQ(load_exact(c.data), c.rc);
  std::string log = log_.text();
  EXPECT_NE(log.find("Loading strings"), std::string::npos);
  for (const char *line : c.logLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(error_text(), c.errors);
  if (c.rc == 0) {
    EXPECT_NE(log.find("String hash table "), std::string::npos);
    for (const auto &[key, value] : c.lookups) EXPECT_STREQ(lstr(key), value) << key;
  } else {
    EXPECT_NE(log.find("Can't load strings"), std::string::npos);
  }
}

const LoadCase kLoadCases[] = {
    {"MultiLineWithComments",
     "/* engine texts */\n\"Found Files\" // the root folder\n  =\n/* between */ \"Gefundene Dateien\"\n;\n",
     0, {{"Found Files", "Gefundene Dateien"}}, {"String hash table 1 strings, "}, "[]"},
    {"DuplicateKeyKeepsFirst", "\"a\" = \"1\";\n\"a\" = \"2\";\n\"b\" = \"3\";", 0, {{"a", "1"}, {"b", "3"}},
     {"String hash table 2 strings, "}, "[]"},
    {"SingleQuotedGroupSkipped", "\"a\" = \"1\";\n'b' = \"2\";\n\"c\" = '3';\n\"d\" = \"4\";\n", 0,
     {{"a", "1"}, {"b", "b"}, {"c", "c"}, {"d", "4"}},
     {"Bad strings format near line 2", "Bad strings format near line 3"}, "[2*548]"},
    {"EscapedQuoteAndLetterN", "\"q\" = \"say \\\"hi\\\"\\n\";", 0, {{"q", "say \"hi\"n"}}, {}, "[]"},
    {"OtherQuoteInsideIsOrdinary", "\"it's\" = 'x' ; \"don't\" = \"\\'ok'\";", 0,
     {{"don't", "'ok'"}, {"it's", "it's"}}, {"Bad strings format near line 1"}, "[548]"},
    {"BackslashBeforeLineFeedDropsBoth", "\"k\" = \"one \\\ntwo\";", 0, {{"k", "one two"}}, {}, "[]"},
    {"ByteOrderMarkSkipped", "\xEF\xBB\xBF\"a\" = \"b\";", 0, {{"a", "b"}}, {}, "[]"},
    {"QuotedSeparatorsAreText", "\"a=b;\" = \"x;y // z\";", 0, {{"a=b;", "x;y // z"}}, {}, "[]"},
    {"CrLfLineEnds", "\"a\" = \"b\";\r\n\"c\" = \"d\";\r\n", 0, {{"a", "b"}, {"c", "d"}}, {}, "[]"},
    // A missing ";" costs only its own entry: the walk resumes after the next ";".
    {"MissingSemicolonResynchronises", "\"a\" = \"1\"\n\"b\" = \"2\";\n\"c\" = \"3\";\n", 0,
     {{"a", "a"}, {"b", "b"}, {"c", "3"}}, {"Bad strings format near line 1"}, "[548]"},
    {"FewerThanFourTokens", "\"a\" = \"b\"", -1, {}, {}, "[547]"},
    {"Empty", "", -1, {}, {}, "[547]"},
    {"NoSemicolon", "\"a\" = \"b\" \"c\"", -1, {}, {}, "[]"},
    {"AllGroupsBad", "'a' = 'b';\n\"c\" \"d\" = ;", -1, {}, {"Bad strings format near line 1"}, "[2*548 549]"},
    // Truncated data: the tokenizer must stop at the end of the block.
    {"EndsInBackslashInsideQuote", "\"a\" = \"b\";\n\"c\" = \"d\\", 0, {{"a", "b"}, {"c", "c"}},
     {"Bad strings format near line 2"}, "[548]"},
    {"EndsInBackslashOutsideQuote", "\"a\" = \"b\";\\", 0, {{"a", "b"}}, {}, "[]"},
    {"EndsInOpenQuote", "\"a\" = \"b\";\n\"c\" = \"never closed", 0, {{"a", "b"}, {"c", "c"}},
     {"Bad strings format near line 2"}, "[548]"},
    {"EndsInOpenComment", "\"a\" = \"b\";\n/* never closed \"c\" = \"d\";", 0, {{"a", "b"}, {"c", "c"}}, {},
     "[]"},
    {"EndsInSlash", "\"a\" = \"b\";/", 0, {{"a", "b"}}, {"Bad strings format near line 1"}, "[548]"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LstrLoadTest, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase> &info) { return info.param.name; });

TEST_F(LstrTest, EveryTruncationOfAFileLoadsOrFailsCleanly) {
  const std::string file =
      "\xEF\xBB\xBF/* c */ \"Found Files\" = \"Gefundene \\\"Dateien\\\"\"; // x\n"
      "'s' = \"t\";\n\"a\\\nb\" = \"c\\\\\";\n\"u\" = \"v\";";
  for (size_t n = 0; n <= file.size(); n++) {
    state_.renew();
    int rc = load_exact(file.substr(0, n));
    EXPECT_TRUE(rc == 0 || rc == -1) << n;
  }
  EXPECT_STREQ(lstr("Found Files"), "Gefundene \"Dateien\"");
  EXPECT_STREQ(lstr("ab"), "c\\");
  EXPECT_STREQ(lstr("u"), "v");
}

TEST_F(LstrTest, LookupBeforeLoadingReportsAndReturnsText) {
  const char *text = "Scanning";
  EXPECT_EQ(lstr(text), text);
  EXPECT_TRUE(log_.contains("lstr not loaded: Scanning"));
  EXPECT_STREQ(lstr(nullptr), "");
}

TEST_F(LstrTest, NoneReturnsEveryTextQuietly) {
  lstr_none();
  const char *text = "Scanning";
  EXPECT_EQ(lstr(text), text);
  EXPECT_FALSE(log_.contains("lstr not loaded"));
}

TEST_F(LstrTest, FailedLoadKeepsTheTableBefore) {
  ASSERT_EQ(load_exact("\"a\" = \"b\";"), 0);
  const char *before = lstr("a");
  EXPECT_EQ(load_exact("'x' = 'y';"), -1);
  EXPECT_STREQ(lstr("a"), "b");
  EXPECT_EQ(lstr("a"), before);
}

TEST_F(LstrTest, PathsTranslateEachComponentWithoutCutting) {
  ASSERT_EQ(load_exact("\"Images\" = \"Bilder\"; \"Found Files\" = \"Gefunden\";"), 0);
  EXPECT_EQ(lstr_path("Images/JPEG"), "Bilder/JPEG");
  EXPECT_EQ(lstr_path("/Found Files//Images/"), "/Gefunden//Bilder/");
  EXPECT_EQ(lstr_path(""), "");
  std::string longPath;
  for (int i = 0; i < 300; i++) longPath += "Images/";
  std::string expected;
  for (int i = 0; i < 300; i++) expected += "Bilder/";
  EXPECT_EQ(lstr_path(longPath), expected);
  EXPECT_EQ(lstr_split("/Found Files//Images/JPEG/"), (std::vector<std::string>{"Gefunden", "Bilder", "JPEG"}));
  EXPECT_TRUE(lstr_split("").empty());
}

TEST_F(LstrTest, FormatTranslationMustKeepConversions) {
  ASSERT_EQ(load_exact("\"About %u minutes\" = \"Etwa %u Minuten\";\n"
                       "\"%u minutes\" = \"%s Minuten\";\n"
                       "\"%u days, %u hours\" = \"%u Tage\";"),
            0);
  EXPECT_STREQ(lstr_format("About %u minutes"), "Etwa %u Minuten");
  EXPECT_STREQ(lstr_format("%u minutes"), "%u minutes");
  EXPECT_STREQ(lstr_format("%u days, %u hours"), "%u days, %u hours");
  EXPECT_STREQ(lstr_format("untranslated %u"), "untranslated %u");
}

}  // namespace
