// Name conversion into fixed buffers and the wall clock.
#include "foundation/cx_util.h"

#include <chrono>
#include <cstring>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/cx_string.h"
#include "foundation/status.h"

int cs_cvt_to_utf8(const void *bytes, size_t size, int encoding, char *out, size_t outSize) {
  if (out == nullptr || outSize == 0) return kVKStatusFailed;
  std::memset(out, 0, outSize);
  if (size == 0 || bytes == nullptr) return kVKStatusFailed;
  CXObject *string = cx_string_create_bytes(bytes, size, encoding);
  if (string == nullptr) {
    trace_report("%s: Couldn't convert %d bytes to utf8 from %d\n", "cs_cvt_to_utf8",
                 static_cast<int>(size), encoding);
    return kVKStatusFailed;
  }
  const char *utf8 = cx_string_utf8(string);
  copy_bounded(out, outSize, utf8, std::strlen(utf8));
  cx_release(string);
  return 0;
}

int cs_cvt_macroman_to_utf8(const void *bytes, size_t size, char *out, size_t outSize) {
  return cs_cvt_to_utf8(bytes, size, 2, out, outSize);
}

int cx_clock_now(CXClockTime *out) {
  if (out == nullptr) return kVKStatusFailed;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // Floor division, so a time before 1970 still has 0 <= microseconds < 1000000.
  int64_t seconds = us / 1000000;
  int64_t rest = us % 1000000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000000;
  }
  out->seconds = seconds;
  out->microseconds = static_cast<int32_t>(rest);
  return 0;
}
