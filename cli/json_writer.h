// A small JSON writer for the command-line tool's --json output.
//
// Values are appended in document order; the writer places the commas. Strings are taken as
// UTF-8 from the engine or the card and are always written as valid JSON: control characters
// are escaped and every invalid UTF-8 sequence becomes U+FFFD, so a damaged name on a card
// can never break the document a script reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next value inside an object.
  void key(std::string_view name);
  void string(std::string_view utf8);
  void number(int64_t value);
  void unsignedNumber(uint64_t value);
  void boolean(bool value);
  void null();

  const std::string &text() const { return out_; }

 private:
  void beforeValue();

  std::string out_;
  // Per open container: whether a value was written (a comma goes before the next one).
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

// A quoted JSON string of utf8 (escapes and U+FFFD for invalid sequences).
std::string json_quote(std::string_view utf8);
// utf8 with every invalid sequence replaced by U+FFFD (the maximal invalid prefix counts once).
std::string utf8_repair(std::string_view utf8);
// Whether text is valid UTF-8 throughout.
bool utf8_valid(std::string_view text);
// Text for one line of a terminal: valid UTF-8 as it is, control characters and bytes that
// are not UTF-8 as \xNN (so a path with a line break or a stray byte stays one readable line).
std::string escape_line(std::string_view text);
