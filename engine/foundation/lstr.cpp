// Localized strings: the strings-file tokenizer and the lookup table.
//
// Tokens: double- or single-quoted texts, "=", ";" and runs of other characters; white space
// and "//" or "/* */" comments separate them. A backslash makes the next character literal
// (so "\n" is the letter n) and a backslash before a line feed is dropped with it. Entries are
// the four tokens "key" = "value" ; in that order, with the key and value double-quoted; a
// single-quoted text is a token of its own kind that no entry accepts.
//
// Every scan of the tokenizer is bounded by the end of the data: a trailing backslash, an
// open quote or an open comment ends the tokens there, and the unfinished quote becomes a
// token that no entry accepts.
#include "foundation/lstr.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/status.h"

namespace {

enum class TokenKind { DoubleQuoted, SingleQuoted, Equals, Semicolon, Word, Unfinished };

struct Token {
  TokenKind kind;
  std::string text;
  int line;
};

using Table = std::unordered_map<std::string, std::string>;

enum LoadState { kNotLoaded = 0, kLoadedNone = 1, kLoadedTable = 2 };

// Tables are published through an atomic pointer and kept as long as the engine's state, so a
// pointer that lstr handed out stays valid even if the table is loaded again.
struct LstrState {
  std::mutex loadMutex;
  std::vector<std::unique_ptr<Table>> tables;
  std::atomic<const Table *> current{nullptr};
  std::atomic<int> loaded{kNotLoaded};
};

// The engine's strings (foundation/engine_state.h): a fresh state has none loaded.
LstrState &state() { return engine_state_record<LstrState>(kStateStrings); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads an escape at data[i] == '\\'. Returns false when the backslash is the last byte (it is
// dropped and the data ends). Otherwise appends the literal character, or nothing for a line
// feed, and advances past both.
bool take_escape(std::string_view data, size_t &i, std::string &text, int &line) {
  if (i + 1 >= data.size()) {
    i = data.size();
    return false;
  }
  char next = data[i + 1];
  if (next == '\n') {
    line++;
  } else {
    text += next;
  }
  i += 2;
  return true;
}

std::vector<Token> tokenize(std::string_view data) {
  std::vector<Token> tokens;
  size_t i = 0;
  const size_t n = data.size();
  int line = 1;
  if (data.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < n) {
    char c = data[i];
    if (is_blank(c)) {
      if (c == '\n') line++;
      i++;
      continue;
    }
    if (c == '/' && i + 1 < n && data[i + 1] == '/') {
      while (i < n && data[i] != '\n') i++;
      continue;
    }
    if (c == '/' && i + 1 < n && data[i + 1] == '*') {
      size_t end = data.find("*/", i + 2);
      size_t stop = end == std::string_view::npos ? n : end + 2;
      for (size_t k = i; k < stop; k++) {
        if (data[k] == '\n') line++;
      }
      i = stop;
      continue;
    }
    if (c == '\\' && (i + 1 >= n || data[i + 1] == '\n')) {
      // A continuation between tokens, or a backslash as the last byte: both vanish.
      if (i + 1 < n) line++;
      i += 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      Token t{c == '"' ? TokenKind::DoubleQuoted : TokenKind::SingleQuoted, {}, line};
      bool closed = false;
      i++;
      while (i < n) {
        char ch = data[i];
        if (ch == '\\') {
          if (!take_escape(data, i, t.text, line)) break;
          continue;
        }
        i++;
        if (ch == c) {
          closed = true;
          break;
        }
        if (ch == '\n') line++;
        t.text += ch;
      }
      if (!closed) {
        t.kind = TokenKind::Unfinished;
        tokens.push_back(std::move(t));
        break;
      }
      tokens.push_back(std::move(t));
      continue;
    }
    if (c == '=' || c == ';') {
      tokens.push_back(Token{c == '=' ? TokenKind::Equals : TokenKind::Semicolon, std::string(1, c), line});
      i++;
      continue;
    }
    Token t{TokenKind::Word, {}, line};
    while (i < n) {
      char ch = data[i];
      if (is_blank(ch) || ch == '=' || ch == ';' || ch == '"' || ch == '\'') break;
      if (ch == '/' && i + 1 < n && (data[i + 1] == '/' || data[i + 1] == '*')) break;
      if (ch == '\\') {
        if (!take_escape(data, i, t.text, line)) break;
        continue;
      }
      t.text += ch;
      i++;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

size_t table_size_for(size_t tokenCount) {
  static const size_t kSizes[] = {53,      97,      193,      389,      769,      1543,    3079,
                                  6151,    12289,   24593,    49157,    98317,    196613,  393241,
                                  786433,  1572869, 3145739,  6291469,  12582917, 25165843, 50331653};
  size_t want = tokenCount / 2;
  for (size_t s : kSizes) {
    if (s >= want) return s;
  }
  return want;
}

bool is_entry(const std::vector<Token> &tokens, size_t i) {
  return i + 4 <= tokens.size() && tokens[i].kind == TokenKind::DoubleQuoted &&
         tokens[i + 1].kind == TokenKind::Equals && tokens[i + 2].kind == TokenKind::DoubleQuoted &&
         tokens[i + 3].kind == TokenKind::Semicolon;
}

int fail_load() {
  print_message("Can't load strings");
  return kVKStatusFailed;
}

// The "%" conversions of a template in order ('u' for "%u"; any other conversion makes the
// template unusable and yields "?").
std::string conversions_of(const char *format) {
  std::string out;
  for (const char *p = format; *p != '\0'; p++) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      p++;
      continue;
    }
    if (p[1] == 'u') {
      out += 'u';
      p++;
      continue;
    }
    return "?";
  }
  return out;
}

}  // namespace

int lstr_load(const char *data, size_t size) {
  print_message("Loading strings");
  std::vector<Token> tokens = tokenize(data != nullptr ? std::string_view(data, size) : std::string_view());
  if (tokens.size() < 4) {
    add_error(kErrStringsOpen);
    return fail_load();
  }
  bool anySemicolon = false;
  for (const Token &t : tokens) {
    if (t.kind == TokenKind::Semicolon) {
      anySemicolon = true;
      break;
    }
  }
  if (!anySemicolon) return fail_load();

  auto table = std::make_unique<Table>();
  table->rehash(table_size_for(tokens.size()));
  int accepted = 0;
  size_t i = 0;
  while (i < tokens.size()) {
    if (is_entry(tokens, i)) {
      if (table->emplace(tokens[i].text, tokens[i + 2].text).second) accepted++;
      i += 4;
      continue;
    }
    print_message("Bad strings format near line %d", tokens[i].line);
    add_error(kErrStringsToken);
    // Resume after the next ";" so that one missing token does not shift every later entry.
    size_t next = i + 1;
    while (next < tokens.size() && tokens[next - 1].kind != TokenKind::Semicolon) next++;
    i = next;
  }
  if (accepted == 0) {
    add_error(kErrStringsParse);
    return fail_load();
  }
  size_t collisions = 0;
  for (size_t b = 0; b < table->bucket_count(); b++) {
    size_t k = table->bucket_size(b);
    if (k > 1) collisions += k - 1;
  }
  print_message("String hash table %d strings, %d collisions", accepted, static_cast<int>(collisions));

  LstrState &s = state();
  std::lock_guard<std::mutex> lock(s.loadMutex);
  s.tables.push_back(std::move(table));
  s.current.store(s.tables.back().get(), std::memory_order_release);
  s.loaded.store(kLoadedTable, std::memory_order_release);
  return 0;
}

void lstr_none() {
  LstrState &s = state();
  std::lock_guard<std::mutex> lock(s.loadMutex);
  s.current.store(nullptr, std::memory_order_release);
  s.loaded.store(kLoadedNone, std::memory_order_release);
}

const char *lstr(const char *text) {
  if (text == nullptr) return "";
  LstrState &s = state();
  if (s.loaded.load(std::memory_order_acquire) == kNotLoaded) {
    trace_report("lstr not loaded: %s\n", text);
    return text;
  }
  const Table *table = s.current.load(std::memory_order_acquire);
  if (table == nullptr) return text;
  auto it = table->find(text);
  return it != table->end() ? it->second.c_str() : text;
}

const char *lstr_format(const char *format) {
  const char *translated = lstr(format);
  if (translated == format || format == nullptr) return translated;
  return conversions_of(translated) == conversions_of(format) ? translated : format;
}

std::string lstr_path(const std::string &path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += part.empty() ? part : std::string(lstr(part.c_str()));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::vector<std::string> lstr_split(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.emplace_back(lstr(path.substr(start, slash - start).c_str()));
    start = slash + 1;
  }
  return parts;
}
