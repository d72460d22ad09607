// CX::String: the engine's text value, and the string objects behind it.
//
// A string object is an immutable CX object holding ICU text (indexes and lengths count
// UTF-16 code units). CX::String holds one reference to such an object, or none for the empty
// string; copies share the object, and every editing operation gives the value a new object,
// so a string handed to another thread never changes under it.
//
// Bytes are converted through ICU converters chosen by a small encoding id:
//
//     1 usascii   2 macroman   3 utf8   4 utf16 (with byte-order mark)
//     5 utf16be   6 utf16le    7 latin1 any other id: the converter's default
//
// Converters are opened per conversion, so conversions are safe from any thread. A converter
// that cannot be opened is reported on stderr and the conversion yields nothing.
//
// Interned strings (cx_string_intern) are immortal: retain and release do nothing to them,
// and they may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/cx_object.h"
#include "foundation/cx_printf.h"

enum {
  CX_ENCODING_USASCII = 1,
  CX_ENCODING_MACROMAN = 2,
  CX_ENCODING_UTF8 = 3,
  CX_ENCODING_UTF16 = 4,
  CX_ENCODING_UTF16BE = 5,
  CX_ENCODING_UTF16LE = 6,
  CX_ENCODING_LATIN1 = 7,
};

// The ICU converter name of an encoding id, or null for the default converter.
const char *cx_encoding_converter_name(int encoding);

namespace CX {

class String {
 public:
  String() = default;
  // From UTF-8 text; invalid sequences become U+FFFD. Null is the empty string.
  String(const char *utf8);  // NOLINT: implicit on purpose, like std::string
  explicit String(std::string_view utf8);
  explicit String(std::u16string_view utf16);
  // From bytes in an encoding (see above).
  static String fromBytes(const void *bytes, size_t length, int encoding);
  // Takes over one reference to a string object (null or a non-string gives the empty string,
  // and a non-string is released).
  static String adopt(CXObject *object);
  // Takes a new reference to a string object.
  static String retain(CXObject *object);

  String(const String &other);
  String(String &&other) noexcept;
  String &operator=(const String &other);
  String &operator=(String &&other) noexcept;
  ~String();

  // The string object (null for the empty string); the value keeps its reference.
  CXObject *object() const { return object_; }
  // The string object with one reference handed to the caller (null for the empty string).
  CXObject *copyObject() const;

  size_t length() const;  // UTF-16 code units
  bool isEmpty() const { return length() == 0; }

  // NUL-terminated text owned by the string object, valid while the object lives: the same
  // pointer on every call, from any thread.
  const char *utf8() const;
  const char16_t *wide() const;

  // The code units [start, start + length) converted to the encoding into buf, a leading
  // byte-order mark removed, cut at a character boundary to fit bufSize bytes. Returns the
  // number of bytes written (no terminator), 0 for a range outside the string.
  size_t extract(size_t start, size_t length, int encoding, void *buf, size_t bufSize) const;
  // The whole string in an encoding (a byte-order mark kept where the converter writes one).
  std::string toBytes(int encoding) const;

  // <0, 0 or >0. Exact compares code units; ignoreCase compares full case foldings, so
  // "Straße" equals "STRASSE".
  int compare(const String &other, bool ignoreCase = false) const;
  bool operator==(const String &other) const { return compare(other) == 0; }
  bool operator!=(const String &other) const { return compare(other) != 0; }
  int hash() const;
  // The code-unit index of the first (or, fromBack, the last) occurrence of needle, or -1.
  // An empty needle is not found.
  long find(const String &needle, bool fromBack = false, bool ignoreCase = false) const;

  // Code units [start, start + length); the empty string for a range outside the string.
  String substring(size_t start, size_t length) const;

  // Editing gives this value a new string object. Functions that take an index return false
  // and leave the value unchanged when the index or range lies outside the string.
  String &append(const String &other);
  String &append(const char *utf8);
  String &appendFormat(const char *format, ...) LV_PRINTF(2, 3);
  bool insert(size_t index, const String &other);
  bool deleteRange(size_t start, size_t length);
  void clear();
  String &trim();  // leading and trailing white space
  String &toLower();
  String &toUpper();
  String &toTitle();
  // Every occurrence of from (exact) becomes to; an empty from changes nothing.
  String &replaceAll(const String &from, const String &to);
  // A new array (kCXObjectCallbacks) of string objects: the pieces between occurrences of
  // separator, empty pieces included. An empty separator gives one piece.
  CXObject *split(const String &separator) const;

  // Writes the text in an encoding into a temporary file beside path, then renames it over
  // path, so a failed write leaves the old file. 0 or -1.
  int writeToFile(const char *path, int encoding) const;
  // Reads a whole file in an encoding. False (out unchanged) when it cannot be read.
  static bool readFromFile(const char *path, int encoding, String &out);

 private:
  explicit String(CXObject *adopted) : object_(adopted) {}
  CXObject *object_ = nullptr;
};

}  // namespace CX

// Creators and accessors in the engine's procedural style.
CXObject *cx_string_create_utf8(const char *utf8);
CXObject *cx_string_create_bytes(const void *bytes, size_t length, int encoding);
// For texts that name their own character set ("Shift_JIS", "windows-1252"): null, and the
// converter failure on stderr, when ICU does not know the name.
CXObject *cx_string_create_bytes_named(const void *bytes, size_t length,
                                       const char *converterName);
CXObject *cx_string_create_wide(const char16_t *text, size_t length);
size_t cx_string_length(const CXObject *string);
// The text of a string object; "" for null or a non-string. See String::utf8.
const char *cx_string_utf8(const CXObject *string);
const char *cx_string_utf8(const CX::String &string);
const char16_t *cx_string_wide(const CXObject *string);
const char16_t *cx_string_wide(const CX::String &string);

// A new string from printf-style arguments.
CX::String cx_string_format(const char *format, ...) LV_PRINTF(1, 2);

// The immortal string for a UTF-8 text: one object per distinct text for the life of the
// process. Its UTF-8 text is ready at creation.
CX::String cx_string_intern(const char *utf8);
