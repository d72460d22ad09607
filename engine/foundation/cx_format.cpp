// Locale number formatting through ICU's number formatter. Formatters are immutable once
// made and are kept per thread and per locale, so formatting on the polling path costs one
// ICU format call.
#include "foundation/cx_format.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

namespace {

using icu::number::LocalizedNumberFormatter;
using icu::number::NumberFormatter;
using icu::number::Precision;

struct Formatters {
  std::string locale;
  std::unique_ptr<LocalizedNumberFormatter> fraction2;  // at most two fraction digits
  std::unique_ptr<LocalizedNumberFormatter> integer;    // grouped integers
};

Formatters &formatters_for(const char *locale) {
  thread_local std::map<std::string, Formatters> cache;
  std::string name = locale != nullptr ? locale : icu::Locale::getDefault().getName();
  auto it = cache.find(name);
  if (it == cache.end()) {
    icu::Locale loc(name.c_str());
    Formatters f;
    f.locale = name;
    f.fraction2 = std::make_unique<LocalizedNumberFormatter>(
        NumberFormatter::withLocale(loc).precision(Precision::maxFraction(2)));
    f.integer = std::make_unique<LocalizedNumberFormatter>(
        NumberFormatter::withLocale(loc).precision(Precision::integer()));
    it = cache.emplace(name, std::move(f)).first;
  }
  return it->second;
}

std::string to_utf8(const icu::UnicodeString &s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

bool cx_format_byte_count(uint64_t count, int style, std::string &out, const char *locale) {
  static const char *const decimalUnits[] = {"bytes", "KB", "MB", "GB", "TB",
                                             "PB",    "EB", "ZB", "YB", "BB"};
  static const char *const iecUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB",
                                         "PiB",   "EiB", "ZiB", "YiB", "BiB"};
  out.clear();
  double divisor;
  const char *const *units;
  switch (style) {
    case 1: divisor = 1000.0; units = decimalUnits; break;
    case 0:
    case 2: divisor = 1024.0; units = decimalUnits; break;
    case 3: divisor = 1024.0; units = iecUnits; break;
    default: return false;
  }
  double value = static_cast<double>(count);
  int unit = 0;
  while (value >= divisor && unit < 9) {
    value /= divisor;
    unit++;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text =
      formatters_for(locale).fraction2->formatDouble(value, status).toString(status);
  if (U_FAILURE(status)) return false;
  out = to_utf8(text);
  out += ' ';
  out += (count == 1) ? "byte" : units[unit];
  return true;
}

std::string cx_format_byte_count(uint64_t count, int style) {
  std::string out;
  cx_format_byte_count(count, style, out, nullptr);
  return out;
}

std::string cx_format_integer(int64_t value, const char *locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text =
      formatters_for(locale).integer->formatInt(value, status).toString(status);
  if (U_FAILURE(status)) return std::to_string(value);
  return to_utf8(text);
}
