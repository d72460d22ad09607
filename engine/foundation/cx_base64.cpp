// Base64 encoding and decoding.
#include "foundation/cx_base64.h"

#include "foundation/status.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Characters outside the alphabet get kVKNoIndex, which the decoder rejects through its v < 0
// check.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kVKNoIndex;
}

}  // namespace

std::optional<std::string> cx_base64_encode(const void *bytes, size_t length) {
  // Empty or null input gives no value at all rather than an empty string.
  if (bytes == nullptr || length == 0) return std::nullopt;
  auto *in = static_cast<const uint8_t *>(bytes);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Each three input bytes become 24 bits, which are split into four 6-bit indices.
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < length) {
    // A tail of one or two bytes is padded with '='. For example, "Ma" gives "TWE=" and "M" gives
    // "TQ==".
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < length) v |= uint32_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> cx_base64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int held = 0;
  for (char c : text) {
    // Padding and whitespace are skipped wherever they appear, so '=' in the middle does not end
    // the input.
    if (c == '=' || is_space(c)) continue;
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    group = (group << 6) | uint32_t(v);
    if (++held == 4) {
      out.push_back(uint8_t(group >> 16));
      out.push_back(uint8_t(group >> 8));
      out.push_back(uint8_t(group));
      group = 0;
      held = 0;
    }
  }
  // A single leftover character holds only 6 bits, too few for a byte, so the input is rejected.
  if (held == 1) return std::nullopt;
  if (held == 2) {
    out.push_back(uint8_t(group >> 4));
  } else if (held == 3) {
    // Three leftover characters hold 18 bits, which give two bytes; for example, "TWE" decodes to
    // 0x4D 0x61.
    out.push_back(uint8_t(group >> 10));
    out.push_back(uint8_t(group >> 2));
  }
  return out;
}
