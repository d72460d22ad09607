// Formatting helpers used by every engine module: printf-style formatting into owned text
// with no practical length cap, the bounded copy and the small tokenizer.
//
// Every printf-style function of the engine carries LV_PRINTF so that the compiler checks
// its format against its arguments.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#define LV_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Formats into a new malloc'ed text stored in *out (the caller frees it) and returns its
// length. The text is measured first and then written, so any length fits; -1 with *out null
// when memory runs out (reported as "vasprintf: max tries hit").
int cx_vasprintf(char **out, const char *format, va_list args);
int cx_asprintf(char **out, const char *format, ...) LV_PRINTF(2, 3);

// The same into a std::string; a format that fails yields the empty string and false.
bool cx_vformat(std::string &out, const char *format, va_list args);
std::string cx_format(const char *format, ...) LV_PRINTF(1, 2);

// Copies min(strlen(src), maxLen, dstSize - 1) bytes and terminates with NUL. Does nothing for
// a null src or dst or a zero size. Never cuts inside a UTF-8 sequence.
void copy_bounded(char *dst, size_t dstSize, const char *src, size_t maxLen);

// Cuts text to at most maxBytes bytes without splitting a UTF-8 sequence.
void cx_utf8_cut(std::string &text, size_t maxBytes);

// Returns the text from *cursor up to the first of the characters in delims, cuts it with a
// NUL and moves *cursor past that character (to null when none is left). Null when *cursor
// is null.
char *cx_tokenize(char **cursor, const char *delims);
