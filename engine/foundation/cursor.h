// Bounded reading of card and image data: every layer that parses bytes from a card or an
// image file (partition maps, file-system probes, disk images, saved scans, file modules)
// reads them through a cursor.
//
// Everything read from a card is untrusted: lengths, offsets and counts come from
// the data itself. A Cursor is a view of bytes with a limit; every read names an offset that
// is checked against the limit in 64-bit arithmetic (offset + width never wraps), and a read
// outside fails instead of touching memory. ByteCursor works on a buffer in memory;
// MediaCursor (media/media_cursor.h) reads a medium through a small window, never past its
// limit.
//
// Offsets added from card data go through cur_add / cur_mul, which report overflow.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>


// a + b into *out; false (and *out untouched) on overflow.
inline bool cur_add(uint64_t a, uint64_t b, uint64_t *out) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}
inline bool cur_mul(uint64_t a, uint64_t b, uint64_t *out) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

// a * b and a + b for non-negative signed operands; false when the result would not fit in
// int64 (sizes and offsets kept signed, as the media layer keeps them).
inline bool cur_mul_i64(int64_t a, int64_t b, int64_t *out) {
  return !__builtin_mul_overflow(a, b, out) && *out >= 0;
}
inline bool cur_add_i64(int64_t a, int64_t b, int64_t *out) {
  return !__builtin_add_overflow(a, b, out) && *out >= 0;
}

// Little-endian stores of n bytes (n <= 8) and the matching load, for fixed records.
inline void cur_put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t cur_get_le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint16_t cur_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint16_t cur_le16(const uint8_t *p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t cur_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t cur_le32(const uint8_t *p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint64_t cur_be64(const uint8_t *p) { return uint64_t(cur_be32(p)) << 32 | cur_be32(p + 4); }
inline uint64_t cur_le64(const uint8_t *p) { return uint64_t(cur_le32(p + 4)) << 32 | cur_le32(p); }

// A bounded view of bytes in memory. Offsets are relative to the view's first byte.
class ByteCursor {
 public:
  ByteCursor(const uint8_t *data, uint64_t size) : data_(data), size_(data ? size : 0) {}
  uint64_t size() const { return size_; }
  // True when [off, off + n) lies inside the view.
  bool has(uint64_t off, uint64_t n) const { return off <= size_ && n <= size_ - off; }
  // Copies n bytes at off; false (out untouched) when outside.
  bool bytes(uint64_t off, void *out, uint64_t n) const {
    if (!has(off, n)) return false;
    if (n) std::memcpy(out, data_ + off, n);
    return true;
  }
  // A pointer to n readable bytes at off, or null.
  const uint8_t *ptr(uint64_t off, uint64_t n) const { return has(off, n) ? data_ + off : nullptr; }
  bool u8(uint64_t off, uint8_t *v) const { return get(off, 1, v, [](const uint8_t *p) { return *p; }); }
  bool be16(uint64_t off, uint16_t *v) const { return get(off, 2, v, cur_be16); }
  bool le16(uint64_t off, uint16_t *v) const { return get(off, 2, v, cur_le16); }
  bool be32(uint64_t off, uint32_t *v) const { return get(off, 4, v, cur_be32); }
  bool le32(uint64_t off, uint32_t *v) const { return get(off, 4, v, cur_le32); }
  bool be64(uint64_t off, uint64_t *v) const { return get(off, 8, v, cur_be64); }
  bool le64(uint64_t off, uint64_t *v) const { return get(off, 8, v, cur_le64); }
  // True when the n bytes at off equal pattern.
  bool equals(uint64_t off, const void *pattern, uint64_t n) const {
    return has(off, n) && std::memcmp(data_ + off, pattern, n) == 0;
  }

 private:
  template <class T, class F>
  bool get(uint64_t off, uint64_t n, T *v, F decode) const {
    if (!has(off, n)) return false;
    *v = static_cast<T>(decode(data_ + off));
    return true;
  }
  const uint8_t *data_;
  uint64_t size_;
};
