// Locale-formatted numbers for texts a user reads: byte counts with decimal, binary or IEC
// units, and grouped integers. Formatted through ICU for the current default locale, or for
// an explicit locale name (tests, and hosts that pick a language).
#pragma once

#include <cstdint>
#include <string>

// Size text: style 1 divides by 1000 (bytes, KB, MB ... BB); styles 0 and 2 divide by 1024
// with the same units; style 3 divides by 1024 (bytes, KiB, MiB ... BiB). At most two
// fraction digits, one blank, the unit; a count of exactly 1 reads "1 byte". Any other style
// gives false and an empty text.
bool cx_format_byte_count(uint64_t count, int style, std::string &out, const char *locale = nullptr);
std::string cx_format_byte_count(uint64_t count, int style = 0);

// An integer with the locale's grouping ("1,234,567" in en_US).
std::string cx_format_integer(int64_t value, const char *locale = nullptr);
