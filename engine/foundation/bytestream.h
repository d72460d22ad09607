// The typed-value byte stream: a CX object holding a sequence of tagged values.
//
// It encodes the engine's command messages, the file-module information handed to the host
// and the catalog's cache file, so its byte layout is fixed. Each value is a tag byte followed
// by its encoding:
//
//    1 u8   2 u16   3 u32   4 u64      unsigned LEB128 varint (at most 10 bytes)
//    5 i8   6 i16   7 i32   8 i64      zigzag, then varint
//    9 float  10 double                4 or 8 raw bytes, little-endian
//   11 string                          the bytes and a terminating NUL
//   12 data                            tag 12, a tag-3 length, then that many bytes
//
// A stream is writable while it is built and is switched to reading (position 0) with
// bs_rewind. Streams made from outside bytes (bs_create_from_bytes) are untrusted: every read
// checks the remaining length, and an overrun, an overlong varint, a value outside its type's
// range or a string without its NUL fails the read (position unchanged) instead of reading past
// the end.
//
// A stream belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/cx_object.h"

enum : int {
  BS_U8 = 1,
  BS_U16 = 2,
  BS_U32 = 3,
  BS_U64 = 4,
  BS_I8 = 5,
  BS_I16 = 6,
  BS_I32 = 7,
  BS_I64 = 8,
  BS_FLOAT = 9,
  BS_DOUBLE = 10,
  BS_STRING = 11,
  BS_DATA = 12,
};

enum { BS_MAX_VARINT = 10 };

// The class id of byte streams in the CX registry.
int bs_class();
// An empty writable stream, or null when memory runs out.
CXObject *bs_create();
// A stream for reading a copy of the bytes, positioned at 0.
CXObject *bs_create_from_bytes(const void *bytes, size_t length);

// The encoded bytes (valid until the next write) and their length.
const uint8_t *bs_bytes(const CXObject *stream);
size_t bs_length(const CXObject *stream);
size_t bs_position(const CXObject *stream);
// Switches to reading from position 0.
void bs_rewind(CXObject *stream);
// True while the stream is being built.
bool bs_writable(const CXObject *stream);

// Writers; 0, or -1 for a stream that is not writable, a bad tag, or no memory. A null string
// is written as the empty string.
int bs_put_unsigned(CXObject *stream, int tag, uint64_t value);  // tags 1-4
int bs_put_signed(CXObject *stream, int tag, int64_t value);     // tags 5-8
int bs_put_float(CXObject *stream, float value);
int bs_put_double(CXObject *stream, double value);
int bs_put_string(CXObject *stream, const char *text);
int bs_put_data(CXObject *stream, const void *bytes, size_t length);
// Variadic writer: (tag, value) pairs ended by a 0 tag. Values as the usual promotions pass
// them: tags 1-3 and 5-7 int or unsigned, 4 uint64_t, 8 int64_t, 9 and 10 double, 11 const
// char *. Tag 12 is not accepted here (it needs two values); use bs_put_data.
int bs_write(CXObject *stream, ...);

// Readers; 1 and the value, or 0 (position unchanged) when the next value has another tag or
// is malformed. A value too large for the tag's width is malformed.
int bs_get_unsigned(CXObject *stream, int tag, uint64_t *value);
int bs_get_signed(CXObject *stream, int tag, int64_t *value);
int bs_get_float(CXObject *stream, float *value);
int bs_get_double(CXObject *stream, double *value);
// A pointer into the stream's buffer, valid while the stream lives unchanged.
int bs_get_string(CXObject *stream, const char **text);
int bs_get_data(CXObject *stream, const uint8_t **bytes, size_t *length);
// Variadic reader: (tag, pointer) pairs ended by any tag outside 1 to 11. Pointers match the
// tag's type (uint8_t * for 1 ... int64_t * for 8, float *, double *, const char ** for 11).
// Stops at the first value that has another tag or is malformed and returns 0, else 1.
int bs_read(CXObject *stream, ...);

// The bare codings, for callers that embed them elsewhere. bs_varint_decode returns the
// number of bytes used, or 0 for a truncated or overlong varint or one above 64 bits.
size_t bs_varint_encode(uint64_t value, uint8_t out[BS_MAX_VARINT]);
size_t bs_varint_decode(const uint8_t *bytes, size_t length, uint64_t *value);
uint64_t bs_zigzag(int64_t value, int width);
int64_t bs_unzigzag(uint64_t value);
