// JSON output of the command-line tool: escaping and UTF-8 repair.
#include "json_writer.h"

#include <algorithm>
#include <cstdio>

namespace {

// Written in place of each invalid sequence found by utf8_repair, so json_quote never copies a
// broken byte into the output.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at s[i], or 0 with *consumed set to the bytes of the
// maximal invalid prefix (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t *consumed) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so the two-byte range starts at
  // 0xC2; for example "\xC3\xA9" returns 2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;          // no overlong forms
    if (c == 0xED) hi = 0x9F;          // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;          // nothing above U+10FFFF
  } else {
    *consumed = 1;
    return 0;
  }
  size_t n = 1;
  // Stopping at the end of s makes a cut-off sequence at the end invalid: "\xE2\x82" as the last
  // two bytes gives n = 2, so 0 is returned with *consumed = 2.
  while (n < need && i + n < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i + n]);
    // Only the second byte uses the narrowed lo..hi range set by the lead; every later byte may be
    // any continuation byte.
    bool ok = n == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    n++;
  }
  if (n == need) return need;
  *consumed = n;
  return 0;
}

}  // namespace

std::string utf8_repair(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t consumed = 0;
    size_t n = utf8_sequence(utf8, i, &consumed);
    if (n == 0) {
      // One replacement per maximal invalid prefix, so "\xE2\x82" at the end becomes a single
      // replacement, not two.
      out += kReplacement;
      i += consumed;
    } else {
      out.append(utf8.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t consumed = 0;
    size_t n = utf8_sequence(text, i, &consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string escape_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
  };
  for (size_t i = 0; i < text.size();) {
    size_t consumed = 0;
    size_t n = utf8_sequence(text, i, &consumed);
    if (n == 0) {
      // Unlike utf8_repair, each byte of the invalid prefix gets its own \xNN. The max with 1
      // makes sure the loop moves forward.
      for (size_t k = 0; k < std::max<size_t>(consumed, 1) && i < text.size(); k++, i++) {
        hex(static_cast<unsigned char>(text[i]));
      }
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Only one-byte sequences are tested for control characters; multi-byte characters are copied
    // whole.
    if (n == 1 && (c < 0x20 || c == 0x7F)) {
      hex(c);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string json_quote(std::string_view utf8) {
  // Repairing first means the byte loop below sees only valid UTF-8. Bytes of multi-byte
  // characters are all at least 0x80 and go through the default branch unchanged.
  std::string repaired = utf8_repair(utf8);
  std::string out;
  out.reserve(repaired.size() + 2);
  out += '"';
  for (char ch : repaired) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void JsonWriter::beforeValue() {
  // key() has already placed the comma, so the value after a key skips the comma step once.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // The top flag turns true after a container's first value, so every later sibling is preceded by
  // a comma.
  if (!hasValue_.empty()) {
    if (hasValue_.back()) out_ += ',';
    hasValue_.back() = true;
  }
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  hasValue_.push_back(false);
}

void JsonWriter::endObject() {
  // Pops only the flag of the closed container; the parent counted it as a value when it was
  // opened.
  if (!hasValue_.empty()) hasValue_.pop_back();
  out_ += '}';
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  hasValue_.push_back(false);
}

void JsonWriter::endArray() {
  if (!hasValue_.empty()) hasValue_.pop_back();
  out_ += ']';
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  out_ += json_quote(name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::string(std::string_view utf8) {
  beforeValue();
  out_ += json_quote(utf8);
}

void JsonWriter::number(int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::unsignedNumber(uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}
