// Small conversions used by the media and file-system code: legacy-encoded names to UTF-8
// in a caller's fixed buffer, and the wall clock.
#pragma once

#include <cstddef>
#include <cstdint>

// Zero-fills out, converts size bytes from the encoding (ids as in cx_string.h) to UTF-8 and
// copies as much as fits, never cutting a character. 0; -1 for size 0 or bad arguments; -1
// with "cs_cvt_to_utf8: Couldn't convert ..." reported when the text cannot be converted.
int cs_cvt_to_utf8(const void *bytes, size_t size, int encoding, char *out, size_t outSize);
// The same from MacRoman.
int cs_cvt_macroman_to_utf8(const void *bytes, size_t size, char *out, size_t outSize);

struct CXClockTime {
  int64_t seconds;       // since 1 January 1970, UTC
  int32_t microseconds;  // 0..999999
};

// The current time. 0, or -1 for a null out.
int cx_clock_now(CXClockTime *out);
