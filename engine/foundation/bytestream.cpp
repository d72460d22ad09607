// The typed-value byte stream (see bytestream.h).
//
// The payload of the CX object is a pointer to a small C++ record, so the buffer can be a
// std::vector and the CX layer only has to call the finaliser.
#include "foundation/bytestream.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/status.h"

namespace {

// The payload of each stream object holds a pointer to this record. bytes is the encoded data,
// position is the read offset into it, and writable is true only from construction until bs_rewind
// or bs_create_from_bytes clears it; no shown code sets it back.
struct Stream {
  std::vector<uint8_t> bytes;
  size_t position = 0;
  bool writable = true;
};

void stream_finalise(CXObject *object) {
  // The payload is one pointer-sized slot, as bs_create sizes it; the slot is nulled after the
  // delete.
  auto **slot = static_cast<Stream **>(cx_payload(object));
  delete *slot;
  *slot = nullptr;
}

// Only the finaliser entry is filled in, so the CX layer frees the Stream record when the object
// goes.
const CXClassOps kStreamOps = {nullptr, nullptr, stream_finalise, nullptr, nullptr};

Stream *stream_of(const CXObject *object) {
  // The class check keeps the payload of a foreign CX object from being read as a Stream pointer;
  // every public function treats the null result as failure.
  if (object == nullptr || cx_class_of(object) != bs_class()) return nullptr;
  return *static_cast<Stream *const *>(cx_payload(object));
}

// The buffer grows by at least 50 bytes at a time, so that a message of a few small values
// costs one allocation.
bool append(Stream *s, const void *bytes, size_t length) {
  try {
    // Reserving before the insert means the insert itself never reallocates. For example, a 2-byte
    // append to an empty buffer reserves 50, so the next few small values fit without another
    // allocation.
    if (s->bytes.capacity() - s->bytes.size() < length) {
      s->bytes.reserve(s->bytes.size() + std::max<size_t>(length, 50));
    }
    const auto *p = static_cast<const uint8_t *>(bytes);
    s->bytes.insert(s->bytes.end(), p, p + length);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// The default case covers BS_U64; callers check the tag range before calling.
uint64_t max_of_unsigned(int tag) {
  switch (tag) {
    case BS_U8: return 0xFF;
    case BS_U16: return 0xFFFF;
    case BS_U32: return 0xFFFFFFFFu;
    default: return UINT64_MAX;
  }
}

int width_of_signed(int tag) {
  switch (tag) {
    case BS_I8: return 8;
    case BS_I16: return 16;
    case BS_I32: return 32;
    default: return 64;
  }
}

int put_tag_varint(Stream *s, int tag, uint64_t value) {
  // Room for the tag byte and the longest varint.
  uint8_t buf[1 + BS_MAX_VARINT];
  buf[0] = static_cast<uint8_t>(tag);
  size_t n = bs_varint_encode(value, buf + 1);
  return append(s, buf, 1 + n) ? 0 : kVKStatusFailed;
}

// Reads tag + varint at the position without moving it; the number of bytes, or 0.
size_t peek_tag_varint(const Stream *s, int tag, uint64_t *value) {
  size_t left = s->bytes.size() - s->position;
  // Two bytes is the minimum: the tag and one varint byte. The position is not moved here, so
  // callers advance it only after their own range check, and a rejected value leaves the stream
  // where it was.
  if (left < 2 || s->bytes[s->position] != tag) return 0;
  size_t n = bs_varint_decode(s->bytes.data() + s->position + 1, left - 1, value);
  return n == 0 ? 0 : n + 1;
}

template <typename T>
int put_raw(CXObject *stream, int tag, T value) {
  Stream *s = stream_of(stream);
  if (s == nullptr || !s->writable) return kVKStatusFailed;
  uint8_t buf[1 + sizeof(T)];
  buf[0] = static_cast<uint8_t>(tag);
  uint8_t raw[sizeof(T)];
  // The value is copied into a byte array so its bytes can be reordered; for example, 1.0f (bits
  // 0x3F800000) is stored as 09 00 00 80 3F.
  std::memcpy(raw, &value, sizeof(T));
  // Written little-endian whatever the host, so stored streams read the same everywhere.
  for (size_t i = 0; i < sizeof(T); i++) {
    buf[1 + i] = raw[std::endian::native == std::endian::little ? i : sizeof(T) - 1 - i];
  }
  return append(s, buf, sizeof buf) ? 0 : kVKStatusFailed;
}

template <typename T>
int get_raw(CXObject *stream, int tag, T *value) {
  Stream *s = stream_of(stream);
  if (s == nullptr) return 0;
  size_t left = s->bytes.size() - s->position;
  // Both the tag byte and all sizeof(T) value bytes must remain, or the read fails with the
  // position unchanged.
  if (left < 1 + sizeof(T) || s->bytes[s->position] != tag) return 0;
  uint8_t raw[sizeof(T)];
  const uint8_t *p = s->bytes.data() + s->position + 1;
  for (size_t i = 0; i < sizeof(T); i++) {
    raw[std::endian::native == std::endian::little ? i : sizeof(T) - 1 - i] = p[i];
  }
  // A null value pointer skips the value but still advances past it.
  if (value != nullptr) std::memcpy(value, raw, sizeof(T));
  s->position += 1 + sizeof(T);
  return 1;
}

}  // namespace

// Looked up on every use (a lock-free scan of the registry), so a test that resets the
// registry gets the class registered again.
int bs_class() { return cx_register_class(&kStreamOps); }

CXObject *bs_create() {
  int cls = bs_class();
  if (cls < 0) return nullptr;
  // The record is created before the object; if cx_create fails, it is deleted here so that
  // nothing leaks.
  Stream *s = new (std::nothrow) Stream;
  if (s == nullptr) return nullptr;
  CXObject *object = cx_create(cls, sizeof(Stream *));
  if (object == nullptr) {
    delete s;
    return nullptr;
  }
  *static_cast<Stream **>(cx_payload(object)) = s;
  return object;
}

CXObject *bs_create_from_bytes(const void *bytes, size_t length) {
  CXObject *object = bs_create();
  Stream *s = stream_of(object);
  if (s == nullptr) return nullptr;
  // A zero length is accepted even with null bytes and gives an empty stream. On a copy failure,
  // the new object is released.
  if (length > 0 && (bytes == nullptr || !append(s, bytes, length))) {
    cx_release(object);
    return nullptr;
  }
  // The result is read-only from the start, at position 0.
  s->writable = false;
  return object;
}

const uint8_t *bs_bytes(const CXObject *stream) {
  Stream *s = stream_of(stream);
  // The pointer is invalid once a later write makes the vector reallocate.
  return s != nullptr ? s->bytes.data() : nullptr;
}

size_t bs_length(const CXObject *stream) {
  Stream *s = stream_of(stream);
  return s != nullptr ? s->bytes.size() : 0;
}

size_t bs_position(const CXObject *stream) {
  Stream *s = stream_of(stream);
  return s != nullptr ? s->position : 0;
}

void bs_rewind(CXObject *stream) {
  Stream *s = stream_of(stream);
  if (s == nullptr) return;
  // Switching to reading cannot be undone, so every writer fails on this stream afterwards.
  s->writable = false;
  s->position = 0;
}

bool bs_writable(const CXObject *stream) {
  Stream *s = stream_of(stream);
  return s != nullptr && s->writable;
}

size_t bs_varint_encode(uint64_t value, uint8_t out[BS_MAX_VARINT]) {
  size_t n = 0;
  // This writes seven bits per byte, low group first, and sets the high bit while more follow. For
  // example, 300 gives 0xAC 0x02.
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out[n++] = byte;
  } while (value != 0);
  return n;
}

size_t bs_varint_decode(const uint8_t *bytes, size_t length, uint64_t *value) {
  uint64_t result = 0;
  // The loop stops at the given length or at ten bytes. A varint still continuing after either
  // limit returns 0.
  for (size_t i = 0; i < length && i < BS_MAX_VARINT; i++) {
    uint64_t group = bytes[i] & 0x7F;
    // The tenth byte holds bit 63 only; anything more would not fit in 64 bits.
    if (i == BS_MAX_VARINT - 1 && group > 1) return 0;
    result |= group << (7 * i);
    if ((bytes[i] & 0x80) == 0) {
      if (value != nullptr) *value = result;
      return i + 1;
    }
  }
  return 0;
}

uint64_t bs_zigzag(int64_t value, int width) {
  // The sign goes to bit 0 and the magnitude moves up one bit. For example, -1 gives 1, 127 gives
  // 254 and -128 gives 255.
  uint64_t shifted = static_cast<uint64_t>(value) << 1;
  uint64_t sign = value < 0 ? UINT64_MAX : 0;
  uint64_t z = shifted ^ sign;
  // Masking to the width keeps the result of an in-range value within that many bits; for width 8,
  // the range -128..127 maps onto 0..255.
  return width >= 64 ? z : z & ((uint64_t{1} << width) - 1);
}

int64_t bs_unzigzag(uint64_t value) {
  // This inverts bs_zigzag. For example, 255 gives 127 ^ -1 = -128, and 254 gives 127.
  return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

int bs_put_unsigned(CXObject *stream, int tag, uint64_t value) {
  Stream *s = stream_of(stream);
  if (s == nullptr || !s->writable || tag < BS_U8 || tag > BS_U64) return kVKStatusFailed;
  // An out-of-range value, such as 256 for BS_U8, fails before anything is written.
  if (value > max_of_unsigned(tag)) return kVKStatusFailed;
  return put_tag_varint(s, tag, value);
}

int bs_put_signed(CXObject *stream, int tag, int64_t value) {
  Stream *s = stream_of(stream);
  if (s == nullptr || !s->writable || tag < BS_I8 || tag > BS_I64) return kVKStatusFailed;
  int width = width_of_signed(tag);
  if (width < 64) {
    // For width 8 the bounds are -128 and 127.
    int64_t lo = -(int64_t{1} << (width - 1));
    int64_t hi = (int64_t{1} << (width - 1)) - 1;
    if (value < lo || value > hi) return kVKStatusFailed;
  }
  return put_tag_varint(s, tag, bs_zigzag(value, width));
}

int bs_put_float(CXObject *stream, float value) { return put_raw(stream, BS_FLOAT, value); }

int bs_put_double(CXObject *stream, double value) { return put_raw(stream, BS_DOUBLE, value); }

int bs_put_string(CXObject *stream, const char *text) {
  Stream *s = stream_of(stream);
  if (s == nullptr || !s->writable) return kVKStatusFailed;
  // The text is written with its NUL, so the reader can find the end without a length.
  if (text == nullptr) text = "";
  uint8_t tag = BS_STRING;
  size_t before = s->bytes.size();
  if (!append(s, &tag, 1) || !append(s, text, std::strlen(text) + 1)) {
    // Truncating back to the old size removes a tag written before a failed second append.
    s->bytes.resize(before);
    return kVKStatusFailed;
  }
  return 0;
}

int bs_put_data(CXObject *stream, const void *bytes, size_t length) {
  Stream *s = stream_of(stream);
  // The limit matches the BS_U32 length field. The layout is 0x0C, 0x03, the varint length and
  // then the bytes, so 5 bytes start with 0C 03 05.
  if (s == nullptr || !s->writable || length > UINT32_MAX) return kVKStatusFailed;
  if (length > 0 && bytes == nullptr) return kVKStatusFailed;
  size_t before = s->bytes.size();
  uint8_t tag = BS_DATA;
  if (!append(s, &tag, 1) || put_tag_varint(s, BS_U32, length) != 0 ||
      !append(s, bytes, length)) {
    // All three parts are undone together, so a failure never leaves a partial value.
    s->bytes.resize(before);
    return kVKStatusFailed;
  }
  return 0;
}

int bs_write(CXObject *stream, ...) {
  va_list args;
  va_start(args, stream);
  int rc = 0;
  for (;;) {
    int tag = va_arg(args, int);
    // A zero tag ends the list. The loop also stops at the first failed value, and the values
    // written before it stay in the stream.
    if (tag == 0) break;
    switch (tag) {
      case BS_U8:
      case BS_U16:
      // Tags 1 to 3 are read as unsigned because smaller types reach a variadic call promoted to
      // int or unsigned.
      case BS_U32: rc = bs_put_unsigned(stream, tag, va_arg(args, unsigned)); break;
      case BS_U64: rc = bs_put_unsigned(stream, tag, va_arg(args, uint64_t)); break;
      case BS_I8:
      case BS_I16:
      case BS_I32: rc = bs_put_signed(stream, tag, va_arg(args, int)); break;
      case BS_I64: rc = bs_put_signed(stream, tag, va_arg(args, int64_t)); break;
      // A float argument arrives promoted to double and is narrowed back here.
      case BS_FLOAT: rc = bs_put_float(stream, static_cast<float>(va_arg(args, double))); break;
      case BS_DOUBLE: rc = bs_put_double(stream, va_arg(args, double)); break;
      case BS_STRING: rc = bs_put_string(stream, va_arg(args, const char *)); break;
      // BS_DATA and unknown tags fail, and this also ends the list.
      default: rc = kVKStatusFailed; break;
    }
    if (rc != 0) break;
  }
  va_end(args);
  return rc;
}

int bs_get_unsigned(CXObject *stream, int tag, uint64_t *value) {
  Stream *s = stream_of(stream);
  if (s == nullptr || tag < BS_U8 || tag > BS_U64) return 0;
  uint64_t v = 0;
  size_t n = peek_tag_varint(s, tag, &v);
  // A decoded value above the tag's range is malformed; for example, 300 under BS_U8 returns 0
  // without moving the position.
  if (n == 0 || v > max_of_unsigned(tag)) return 0;
  s->position += n;
  if (value != nullptr) *value = v;
  return 1;
}

int bs_get_signed(CXObject *stream, int tag, int64_t *value) {
  Stream *s = stream_of(stream);
  if (s == nullptr || tag < BS_I8 || tag > BS_I64) return 0;
  uint64_t z = 0;
  size_t n = peek_tag_varint(s, tag, &z);
  int width = width_of_signed(tag);
  // For widths below 64, the zigzag value must fit in that many bits; for BS_I8 it must be below
  // 256.
  if (n == 0 || (width < 64 && z >> width != 0)) return 0;
  s->position += n;
  if (value != nullptr) *value = bs_unzigzag(z);
  return 1;
}

int bs_get_float(CXObject *stream, float *value) { return get_raw(stream, BS_FLOAT, value); }

int bs_get_double(CXObject *stream, double *value) { return get_raw(stream, BS_DOUBLE, value); }

int bs_get_string(CXObject *stream, const char **text) {
  Stream *s = stream_of(stream);
  if (s == nullptr) return 0;
  size_t left = s->bytes.size() - s->position;
  if (left < 2 || s->bytes[s->position] != BS_STRING) return 0;
  const uint8_t *start = s->bytes.data() + s->position + 1;
  // The search is bounded by the remaining bytes, so a string with no NUL fails instead of running
  // past the buffer.
  const void *nul = std::memchr(start, 0, left - 1);
  if (nul == nullptr) return 0;
  if (text != nullptr) *text = reinterpret_cast<const char *>(start);
  // The position moves past the tag, the text and the NUL; for "ab" it moves 4.
  s->position += 1 + static_cast<size_t>(static_cast<const uint8_t *>(nul) - start) + 1;
  return 1;
}

int bs_get_data(CXObject *stream, const uint8_t **bytes, size_t *length) {
  Stream *s = stream_of(stream);
  if (s == nullptr) return 0;
  size_t left = s->bytes.size() - s->position;
  // At least the tag, the inner BS_U32 tag and one length byte must remain.
  if (left < 3 || s->bytes[s->position] != BS_DATA || s->bytes[s->position + 1] != BS_U32) {
    return 0;
  }
  uint64_t n = 0;
  size_t used = bs_varint_decode(s->bytes.data() + s->position + 2, left - 2, &n);
  // used is at most left - 2, so the subtraction cannot wrap. The check rejects a length longer
  // than the bytes that remain.
  if (used == 0 || n > UINT32_MAX || n > left - 2 - used) return 0;
  size_t at = s->position + 2 + used;
  // Empty data gives a null pointer and a length of 0.
  if (bytes != nullptr) *bytes = n > 0 ? s->bytes.data() + at : nullptr;
  if (length != nullptr) *length = static_cast<size_t>(n);
  s->position = at + static_cast<size_t>(n);
  return 1;
}

int bs_read(CXObject *stream, ...) {
  va_list args;
  va_start(args, stream);
  int ok = 1;
  for (;;) {
    int tag = va_arg(args, int);
    // Any tag outside 1 to 11 ends the list, including 0 and BS_DATA. With no pairs, the result is
    // 1.
    if (tag < BS_U8 || tag > BS_STRING) break;
    void *out = va_arg(args, void *);
    uint64_t u = 0;
    int64_t i = 0;
    switch (tag) {
      case BS_U8:
      case BS_U16:
      case BS_U32:
      case BS_U64:
        ok = bs_get_unsigned(stream, tag, &u);
        if (ok && out != nullptr) {
          // The narrowing casts cannot lose bits, because bs_get_unsigned has already rejected
          // values above the tag's range.
          if (tag == BS_U8) *static_cast<uint8_t *>(out) = static_cast<uint8_t>(u);
          if (tag == BS_U16) *static_cast<uint16_t *>(out) = static_cast<uint16_t>(u);
          if (tag == BS_U32) *static_cast<uint32_t *>(out) = static_cast<uint32_t>(u);
          if (tag == BS_U64) *static_cast<uint64_t *>(out) = u;
        }
        break;
      case BS_I8:
      case BS_I16:
      case BS_I32:
      case BS_I64:
        ok = bs_get_signed(stream, tag, &i);
        if (ok && out != nullptr) {
          if (tag == BS_I8) *static_cast<int8_t *>(out) = static_cast<int8_t>(i);
          if (tag == BS_I16) *static_cast<int16_t *>(out) = static_cast<int16_t>(i);
          if (tag == BS_I32) *static_cast<int32_t *>(out) = static_cast<int32_t>(i);
          if (tag == BS_I64) *static_cast<int64_t *>(out) = i;
        }
        break;
      case BS_FLOAT: ok = bs_get_float(stream, static_cast<float *>(out)); break;
      case BS_DOUBLE: ok = bs_get_double(stream, static_cast<double *>(out)); break;
      case BS_STRING: ok = bs_get_string(stream, static_cast<const char **>(out)); break;
      default: break;
    }
    // The first failure ends the read. The values before it stay consumed, and the failing one
    // leaves the position where it was.
    if (!ok) break;
  }
  va_end(args);
  return ok;
}
