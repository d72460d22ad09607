// The engine's strings files against the engine's code: every text the code looks up is in the
// English file, and every other language translates each English key, keeping its
// placeholders, in a file the real loader reads the same way. A new text without its
// translation fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/engine_state.h"
#include "foundation/lstr.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = LV_SOURCE_ROOT;

std::string read_all(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A backslash makes the next character literal, in the strings files and in the C++ literals
// used here alike.
std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size()) i++;
    out += text[i];
  }
  return out;
}

struct Table {
  std::map<std::string, std::string> entries;
  std::vector<std::string> problems;
};

// The files hold one entry per line, so that a reader sees each text beside its translation;
// a line that starts an entry but is not one whole entry is a problem.
Table read_table(const fs::path &path) {
  static const std::regex kEntry(R"re(^\s*"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;\s*$)re");
  Table t;
  std::istringstream in(read_all(path));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    number++;
    std::smatch m;
    if (std::regex_match(line, m, kEntry)) {
      if (!t.entries.emplace(unescape(m[1]), unescape(m[2])).second)
        t.problems.push_back(path.string() + ":" + std::to_string(number) + ": key given twice");
    } else if (line.find_first_not_of(" \t") != std::string::npos && line[line.find_first_not_of(" \t")] == '"') {
      t.problems.push_back(path.string() + ":" + std::to_string(number) + ": not one whole entry");
    }
  }
  return t;
}

// The C++ string literal that starts at code[at] (its opening quote), without the quotes.
std::string literal_at(const std::string &code, size_t at) {
  size_t end = at + 1;
  while (end < code.size() && code[end] != '"') end += code[end] == '\\' ? 2 : 1;
  return code.substr(at + 1, std::min(end, code.size()) - at - 1);
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Every literal the engine's code hands to a lookup, directly or marked for a later one.
std::map<std::string, std::string> looked_up_texts() {
  static const char *const kLookups[] = {"lstr", "lstr_format", "lstr_text", "fill_numbers", "translated"};
  std::map<std::string, std::string> texts;  // text -> where first seen
  for (const auto &entry : fs::recursive_directory_iterator(kSource / "engine")) {
    const fs::path &p = entry.path();
    if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
    if (p.filename() == "lstr.h" || p.filename() == "lstr.cpp") continue;  // the lookup itself
    const std::string code = read_all(p);
    for (const char *name : kLookups) {
      const std::string call = std::string(name) + "(";
      for (size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
        if (at > 0 && is_name_char(code[at - 1])) continue;
        size_t quote = code.find_first_not_of(" \t\n", at + call.size());
        if (quote == std::string::npos || code[quote] != '"') continue;
        texts.emplace(unescape(literal_at(code, quote)), fs::relative(p, kSource).string());
      }
    }
  }
  return texts;
}

// The "$" placeholders of a progress template (in any order) and the "%" conversions of a
// format (in order).
std::string placeholders(const std::string &text) {
  static const std::regex kDollar(R"(\$(?:[vV][0-3]|[bBpPzZctReE$]))");
  static const std::regex kPercent(R"(%(?:%|[-+ #0-9.]*[a-zA-Z]))");
  std::vector<std::string> dollars;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kDollar); it != std::sregex_iterator(); ++it)
    dollars.push_back(it->str());
  std::sort(dollars.begin(), dollars.end());
  std::string out;
  for (const std::string &d : dollars) out += d + " ";
  out += "|";
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPercent); it != std::sregex_iterator(); ++it)
    out += " " + it->str();
  return out;
}

std::vector<fs::path> translations() {
  std::vector<fs::path> out;
  for (const auto &entry : fs::directory_iterator(kSource / "engine/resources")) {
    if (entry.path().extension() == ".lproj" && entry.path().stem() != "en")
      out.push_back(entry.path() / "Localizable.strings");
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(StringsTables, TheEnglishFileHoldsExactlyTheTextsTheEngineLooksUp) {
  const Table english = read_table(kSource / "engine/resources/en.lproj/Localizable.strings");
  EXPECT_EQ(english.problems, std::vector<std::string>{});
  const auto texts = looked_up_texts();
  ASSERT_GT(texts.size(), 30u);  // the scan found the code
  for (const auto &[text, where] : texts)
    EXPECT_TRUE(english.entries.count(text)) << "\"" << text << "\" (" << where << ") is not in en.lproj";
  for (const auto &[key, value] : english.entries) {
    EXPECT_TRUE(texts.count(key)) << "\"" << key << "\" in en.lproj is looked up nowhere";
    EXPECT_EQ(value, key);
  }
}

TEST(StringsTables, EachTranslationCoversEveryEnglishTextWithItsPlaceholders) {
  const Table english = read_table(kSource / "engine/resources/en.lproj/Localizable.strings");
  const std::vector<fs::path> files = translations();
  ASSERT_FALSE(files.empty());  // German at least
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.string());
    const Table t = read_table(file);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    for (const auto &[key, value] : english.entries) {
      auto it = t.entries.find(key);
      if (it == t.entries.end()) {
        ADD_FAILURE() << "no translation of \"" << key << "\"";
        continue;
      }
      EXPECT_FALSE(it->second.empty()) << key;
      EXPECT_EQ(placeholders(it->second), placeholders(key)) << "\"" << key << "\" -> \"" << it->second << "\"";
    }
    for (const auto &[key, value] : t.entries)
      EXPECT_TRUE(english.entries.count(key)) << "\"" << key << "\" is not an English text";

    // The engine's own loader reads every entry as written, and a "%u" template's translation
    // is taken by the checked lookup.
    EngineStateScope state;  // the table's own strings
    const std::string data = read_all(file);
    ASSERT_EQ(lstr_load(data.data(), data.size()), 0);
    for (const auto &[key, value] : t.entries) {
      EXPECT_EQ(std::string(lstr(key.c_str())), value);
      if (key.find("%u") != std::string::npos) {
        EXPECT_EQ(std::string(lstr_format(key.c_str())), value);
      }
    }
  }
}
