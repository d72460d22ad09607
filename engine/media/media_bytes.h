// Little- and big-endian field reads for the on-card structures the media modules parse
// (partition maps, boot sectors). Callers check that the field lies inside their buffer.
#pragma once

#include <cstdint>

inline uint16_t mb_le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t mb_le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t mb_le64(const unsigned char *p) {
  return static_cast<uint64_t>(mb_le32(p)) | static_cast<uint64_t>(mb_le32(p + 4)) << 32;
}
inline uint16_t mb_be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t mb_be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// a * b and a + b for non-negative operands; false when the result would not fit in int64.
inline bool mb_mul(int64_t a, int64_t b, int64_t *out) {
  return !__builtin_mul_overflow(a, b, out) && *out >= 0;
}
inline bool mb_add(int64_t a, int64_t b, int64_t *out) {
  return !__builtin_add_overflow(a, b, out) && *out >= 0;
}
