// Formatting helpers: two-pass printf into owned text, bounded copies that respect UTF-8
// sequences, and the tokenizer.
#include "foundation/cx_printf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/belog.h"
#include "foundation/status.h"

int cx_vasprintf(char **out, const char *format, va_list args) {
  if (out == nullptr) return kVKStatusFailed;
  *out = nullptr;
  if (format == nullptr) return kVKStatusFailed;
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) return kVKStatusFailed;
  char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
  if (buf == nullptr) {
    trace_report("%s: max tries hit\n", "cx_vasprintf");
    return kVKStatusFailed;
  }
  va_list write;
  va_copy(write, args);
  int m = std::vsnprintf(buf, static_cast<size_t>(n) + 1, format, write);
  va_end(write);
  if (m != n) {
    std::free(buf);
    return kVKStatusFailed;
  }
  *out = buf;
  return n;
}

int cx_asprintf(char **out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = cx_vasprintf(out, format, args);
  va_end(args);
  return n;
}

bool cx_vformat(std::string &out, const char *format, va_list args) {
  out.clear();
  if (format == nullptr) return false;
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  va_list write;
  va_copy(write, args);
  std::vsnprintf(out.data(), static_cast<size_t>(n) + 1, format, write);
  va_end(write);
  return true;
}

std::string cx_format(const char *format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  cx_vformat(out, format, args);
  va_end(args);
  return out;
}

// Length of the longest prefix of text[0..len) that does not end inside a UTF-8 sequence.
static size_t utf8_boundary(const char *text, size_t len, size_t full) {
  if (len >= full) return full;
  size_t i = len;
  // Step back over continuation bytes to the lead byte of the sequence that holds byte len.
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) i--;
  return i;
}

void copy_bounded(char *dst, size_t dstSize, const char *src, size_t maxLen) {
  if (dst == nullptr || src == nullptr || dstSize == 0) return;
  size_t full = std::strlen(src);
  size_t n = full;
  if (n > maxLen) n = maxLen;
  if (n > dstSize - 1) n = dstSize - 1;
  n = utf8_boundary(src, n, full);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void cx_utf8_cut(std::string &text, size_t maxBytes) {
  if (text.size() <= maxBytes) return;
  text.resize(utf8_boundary(text.data(), maxBytes, text.size()));
}

char *cx_tokenize(char **cursor, const char *delims) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  char *start = *cursor;
  char *stop = std::strpbrk(start, delims != nullptr ? delims : "");
  if (stop == nullptr) {
    *cursor = nullptr;
  } else {
    *stop = '\0';
    *cursor = stop + 1;
  }
  return start;
}
