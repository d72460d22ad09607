// String objects over ICU text, the CX::String value class, encodings and interning.
//
// A string object never changes after it is made, which is what lets its UTF-8 and UTF-16
// views be filled once (under std::call_once) and handed out for the object's whole life,
// and lets immortal interned strings be shared by every thread.
#include "foundation/cx_string.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "foundation/status.h"

namespace {

struct StringPayload {
  icu::UnicodeString text;
  bool immortal = false;
  std::once_flag utf8Once;
  std::once_flag wideOnce;
  std::string utf8;
  std::u16string wide;

  explicit StringPayload(icu::UnicodeString &&t) : text(std::move(t)) {}
};

StringPayload *payload(CXObject *object) {
  if (object == nullptr || cx_class_of(object) != cx_string_class()) return nullptr;
  return static_cast<StringPayload *>(cx_payload(object));
}

const StringPayload *payload(const CXObject *object) {
  if (object == nullptr || cx_class_of(object) != cx_string_class()) return nullptr;
  return static_cast<const StringPayload *>(cx_payload(object));
}

CXObject *string_retain(CXObject *object) {
  if (static_cast<StringPayload *>(cx_payload(object))->immortal) return object;
  return cx_default_retain(object);
}

void string_release(CXObject *object) {
  if (static_cast<StringPayload *>(cx_payload(object))->immortal) return;
  cx_default_release(object);
}

void string_finalise(CXObject *object) {
  static_cast<StringPayload *>(cx_payload(object))->~StringPayload();
}

int string_equal(const CXObject *a, const CXObject *b) {
  return static_cast<const StringPayload *>(cx_payload(a))->text ==
         static_cast<const StringPayload *>(cx_payload(b))->text;
}

int string_hash(const CXObject *object) {
  return static_cast<const StringPayload *>(cx_payload(object))->text.hashCode();
}

const icu::UnicodeString &empty_text() {
  static const icu::UnicodeString empty;
  return empty;
}

const icu::UnicodeString &text_of(const CXObject *object) {
  const StringPayload *p = payload(object);
  return p != nullptr ? p->text : empty_text();
}

CXObject *make_string(icu::UnicodeString &&text) {
  if (text.isBogus()) return nullptr;
  CXObject *object = cx_create(cx_string_class(), sizeof(StringPayload));
  if (object == nullptr) return nullptr;
  new (cx_payload(object)) StringPayload(std::move(text));
  return object;
}

const char *utf8_of(const CXObject *object) {
  const StringPayload *cp = payload(object);
  if (cp == nullptr) return "";
  // The caches are the only mutable part of a string object.
  auto *p = const_cast<StringPayload *>(cp);
  std::call_once(p->utf8Once, [p] { p->text.toUTF8String(p->utf8); });
  return p->utf8.c_str();
}

const char16_t *wide_of(const CXObject *object) {
  const StringPayload *cp = payload(object);
  if (cp == nullptr) return u"";
  auto *p = const_cast<StringPayload *>(cp);
  std::call_once(p->wideOnce, [p] {
    p->wide.assign(reinterpret_cast<const char16_t *>(p->text.getBuffer()),
                   static_cast<size_t>(p->text.length()));
  });
  return p->wide.c_str();
}

struct ConverterCloser {
  void operator()(UConverter *c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Converters keep state, so each conversion opens its own.
Converter open_named_converter(const char *name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter c(ucnv_open(name, &status));
  if (U_FAILURE(status) || !c) {
    std::fprintf(stderr, "Can't open converter for codepage '%s': %s\n",
                 name != nullptr ? name : ucnv_getDefaultName(), u_errorName(status));
    return nullptr;
  }
  return c;
}

Converter open_converter(int encoding) {
  return open_named_converter(cx_encoding_converter_name(encoding));
}

bool decode_with(Converter c, const void *bytes, size_t length, icu::UnicodeString &out) {
  if (length > static_cast<size_t>(INT32_MAX) || (bytes == nullptr && length > 0)) return false;
  if (!c) return false;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text(static_cast<const char *>(bytes), static_cast<int32_t>(length),
                          c.get(), status);
  if (U_FAILURE(status) || text.isBogus()) return false;
  out = std::move(text);
  return true;
}

bool decode(const void *bytes, size_t length, int encoding, icu::UnicodeString &out) {
  return decode_with(open_converter(encoding), bytes, length, out);
}

bool encode(const icu::UnicodeString &text, int encoding, std::string &out) {
  out.clear();
  Converter c = open_converter(encoding);
  if (!c) return false;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = text.extract(nullptr, 0, c.get(), status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(n));
  status = U_ZERO_ERROR;
  // One spare byte: extract writes a terminator when there is room for it.
  std::vector<char> buf(static_cast<size_t>(n) + 4);
  int32_t m = text.extract(buf.data(), static_cast<int32_t>(buf.size()), c.get(), status);
  if (U_FAILURE(status) || m != n) {
    out.clear();
    return false;
  }
  out.assign(buf.data(), static_cast<size_t>(n));
  return true;
}

bool is_utf16(int encoding) {
  return encoding == CX_ENCODING_UTF16 || encoding == CX_ENCODING_UTF16BE ||
         encoding == CX_ENCODING_UTF16LE;
}

// The bytes handed to callers of extract: UTF-16 output without its byte-order mark. Other
// encodings are left alone, where FE FF would be real characters (latin1 "þÿ").
bool encode_for_extract(const icu::UnicodeString &text, int encoding, std::string &out) {
  if (!encode(text, encoding, out)) return false;
  if (is_utf16(encoding) && out.size() >= 2) {
    auto b0 = static_cast<unsigned char>(out[0]);
    auto b1 = static_cast<unsigned char>(out[1]);
    if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE)) out.erase(0, 2);
  }
  return true;
}

bool range_ok(size_t start, size_t length, size_t total) {
  return start <= total && length <= total - start;
}

// Full case folding is context-free per code point, so the haystack is folded one code point
// at a time and a match must end on a code-point boundary of the original text.
long find_ignoring_case(const icu::UnicodeString &hay, const icu::UnicodeString &needle,
                        bool fromBack) {
  icu::UnicodeString folded(needle);
  folded.foldCase();
  if (folded.isEmpty()) return kVKNoIndex;
  struct Piece {
    int32_t start;
    icu::UnicodeString folded;
  };
  std::vector<Piece> pieces;
  for (int32_t i = 0; i < hay.length();) {
    int32_t next = hay.moveIndex32(i, 1);
    icu::UnicodeString f(hay, i, next - i);
    f.foldCase();
    pieces.push_back({i, std::move(f)});
    i = next;
  }
  auto matches_at = [&](size_t p) {
    int32_t matched = 0;
    for (size_t q = p; q < pieces.size() && matched < folded.length(); q++) {
      const icu::UnicodeString &f = pieces[q].folded;
      if (matched + f.length() > folded.length()) return false;
      if (folded.compare(matched, f.length(), f) != 0) return false;
      matched += f.length();
    }
    return matched == folded.length();
  };
  if (!fromBack) {
    for (size_t p = 0; p < pieces.size(); p++)
      if (matches_at(p)) return pieces[p].start;
  } else {
    for (size_t p = pieces.size(); p-- > 0;)
      if (matches_at(p)) return pieces[p].start;
  }
  return kVKNoIndex;
}

struct InternTable {
  std::mutex lock;
  std::unordered_map<std::string, CXObject *> strings;
};

InternTable &intern_table() {
  // Never destroyed: interned strings outlive every static that might still use them.
  static InternTable *table = new InternTable;
  return *table;
}

}  // namespace

extern const CXClassOps cx_string_class_ops;
const CXClassOps cx_string_class_ops = {string_retain, string_release, string_finalise,
                                        string_equal, string_hash};

const char *cx_encoding_converter_name(int encoding) {
  switch (encoding) {
    case CX_ENCODING_USASCII: return "usascii";
    case CX_ENCODING_MACROMAN: return "macroman";
    case CX_ENCODING_UTF8: return "utf8";
    case CX_ENCODING_UTF16: return "utf16";
    case CX_ENCODING_UTF16BE: return "utf16be";
    case CX_ENCODING_UTF16LE: return "utf16le";
    case CX_ENCODING_LATIN1: return "latin1";
    default: return nullptr;
  }
}

// ---- Procedural creators ----

CXObject *cx_string_create_utf8(const char *utf8) {
  if (utf8 == nullptr) utf8 = "";
  return make_string(icu::UnicodeString::fromUTF8(utf8));
}

CXObject *cx_string_create_bytes(const void *bytes, size_t length, int encoding) {
  icu::UnicodeString text;
  if (!decode(bytes, length, encoding, text)) return nullptr;
  return make_string(std::move(text));
}

CXObject *cx_string_create_bytes_named(const void *bytes, size_t length,
                                       const char *converterName) {
  icu::UnicodeString text;
  if (converterName == nullptr) return nullptr;
  if (!decode_with(open_named_converter(converterName), bytes, length, text)) return nullptr;
  return make_string(std::move(text));
}

CXObject *cx_string_create_wide(const char16_t *text, size_t length) {
  if (length > static_cast<size_t>(INT32_MAX) || (text == nullptr && length > 0)) return nullptr;
  if (length == 0) return make_string(icu::UnicodeString());
  return make_string(icu::UnicodeString(text, static_cast<int32_t>(length)));
}

size_t cx_string_length(const CXObject *string) {
  return static_cast<size_t>(text_of(string).length());
}

const char *cx_string_utf8(const CXObject *string) { return utf8_of(string); }
const char *cx_string_utf8(const CX::String &string) { return utf8_of(string.object()); }
const char16_t *cx_string_wide(const CXObject *string) { return wide_of(string); }
const char16_t *cx_string_wide(const CX::String &string) { return wide_of(string.object()); }

CX::String cx_string_format(const char *format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  bool ok = cx_vformat(text, format, args);
  va_end(args);
  if (!ok) return CX::String();
  return CX::String(std::string_view(text));
}

CX::String cx_string_intern(const char *utf8) {
  if (utf8 == nullptr) utf8 = "";
  InternTable &table = intern_table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.strings.find(utf8);
  if (it == table.strings.end()) {
    CXObject *object = cx_string_create_utf8(utf8);
    if (object == nullptr) return CX::String();
    static_cast<StringPayload *>(cx_payload(object))->immortal = true;
    utf8_of(object);  // ready before any other thread can see it
    it = table.strings.emplace(utf8, object).first;
  }
  return CX::String::retain(it->second);
}

// ---- CX::String ----

namespace CX {

String::String(const char *utf8) : object_(utf8 != nullptr ? cx_string_create_utf8(utf8) : nullptr) {}

String::String(std::string_view utf8)
    : object_(utf8.size() <= static_cast<size_t>(INT32_MAX)
                  ? make_string(icu::UnicodeString::fromUTF8(
                        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))))
                  : nullptr) {}

String::String(std::u16string_view utf16)
    : object_(cx_string_create_wide(utf16.data(), utf16.size())) {}

String String::fromBytes(const void *bytes, size_t length, int encoding) {
  return String(cx_string_create_bytes(bytes, length, encoding));
}

String String::adopt(CXObject *object) {
  if (object != nullptr && payload(object) == nullptr) {
    cx_release(object);
    return String();
  }
  return String(object);
}

String String::retain(CXObject *object) {
  if (payload(object) == nullptr) return String();
  return String(cx_retain(object));
}

String::String(const String &other) : object_(cx_retain(other.object_)) {}

String::String(String &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }

String &String::operator=(const String &other) {
  if (this != &other) {
    CXObject *held = cx_retain(other.object_);
    cx_release(object_);
    object_ = held;
  }
  return *this;
}

String &String::operator=(String &&other) noexcept {
  if (this != &other) {
    cx_release(object_);
    object_ = other.object_;
    other.object_ = nullptr;
  }
  return *this;
}

String::~String() { cx_release(object_); }

CXObject *String::copyObject() const { return cx_retain(object_); }

size_t String::length() const { return cx_string_length(object_); }

const char *String::utf8() const { return utf8_of(object_); }

const char16_t *String::wide() const { return wide_of(object_); }

size_t String::extract(size_t start, size_t length, int encoding, void *buf,
                       size_t bufSize) const {
  const icu::UnicodeString &text = text_of(object_);
  if (!range_ok(start, length, static_cast<size_t>(text.length())) || buf == nullptr) return 0;
  icu::UnicodeString range(text, static_cast<int32_t>(start), static_cast<int32_t>(length));
  std::string bytes;
  if (!encode_for_extract(range, encoding, bytes)) return 0;
  if (bytes.size() > bufSize) {
    // The longest prefix of whole code points whose bytes fit; encoded length grows with the
    // prefix, so a binary search finds it.
    int32_t lo = 0;
    int32_t hi = range.countChar32();
    std::string candidate;
    bytes.clear();
    while (lo < hi) {
      int32_t mid = lo + (hi - lo + 1) / 2;
      icu::UnicodeString prefix(range, 0, range.moveIndex32(0, mid));
      if (encode_for_extract(prefix, encoding, candidate) && candidate.size() <= bufSize)
        lo = mid;
      else
        hi = mid - 1;
    }
    icu::UnicodeString prefix(range, 0, range.moveIndex32(0, lo));
    if (lo == 0 || !encode_for_extract(prefix, encoding, bytes)) return 0;
  }
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  return bytes.size();
}

std::string String::toBytes(int encoding) const {
  std::string out;
  encode(text_of(object_), encoding, out);
  return out;
}

int String::compare(const String &other, bool ignoreCase) const {
  const icu::UnicodeString &a = text_of(object_);
  const icu::UnicodeString &b = text_of(other.object_);
  return ignoreCase ? a.caseCompare(b, U_FOLD_CASE_DEFAULT) : a.compare(b);
}

int String::hash() const { return text_of(object_).hashCode(); }

long String::find(const String &needle, bool fromBack, bool ignoreCase) const {
  const icu::UnicodeString &hay = text_of(object_);
  const icu::UnicodeString &n = text_of(needle.object_);
  if (n.isEmpty()) return kVKNoIndex;
  if (ignoreCase) return find_ignoring_case(hay, n, fromBack);
  return fromBack ? hay.lastIndexOf(n) : hay.indexOf(n);
}

String String::substring(size_t start, size_t length) const {
  const icu::UnicodeString &text = text_of(object_);
  if (!range_ok(start, length, static_cast<size_t>(text.length()))) return String();
  return String(make_string(
      icu::UnicodeString(text, static_cast<int32_t>(start), static_cast<int32_t>(length))));
}

String &String::append(const String &other) {
  icu::UnicodeString text(text_of(object_));
  text.append(text_of(other.object_));
  *this = String(make_string(std::move(text)));
  return *this;
}

String &String::append(const char *utf8) { return append(String(utf8)); }

String &String::appendFormat(const char *format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  bool ok = cx_vformat(text, format, args);
  va_end(args);
  if (ok) append(String(std::string_view(text)));
  return *this;
}

bool String::insert(size_t index, const String &other) {
  icu::UnicodeString text(text_of(object_));
  if (index > static_cast<size_t>(text.length())) return false;
  text.insert(static_cast<int32_t>(index), text_of(other.object_));
  *this = String(make_string(std::move(text)));
  return true;
}

bool String::deleteRange(size_t start, size_t length) {
  icu::UnicodeString text(text_of(object_));
  if (!range_ok(start, length, static_cast<size_t>(text.length()))) return false;
  text.remove(static_cast<int32_t>(start), static_cast<int32_t>(length));
  *this = String(make_string(std::move(text)));
  return true;
}

void String::clear() { *this = String(make_string(icu::UnicodeString())); }

String &String::trim() {
  icu::UnicodeString text(text_of(object_));
  text.trim();
  *this = String(make_string(std::move(text)));
  return *this;
}

// Case mapping uses the root locale so that file names map the same whatever the user's
// language (no Turkish dotless i surprises).
String &String::toLower() {
  icu::UnicodeString text(text_of(object_));
  text.toLower(icu::Locale::getRoot());
  *this = String(make_string(std::move(text)));
  return *this;
}

String &String::toUpper() {
  icu::UnicodeString text(text_of(object_));
  text.toUpper(icu::Locale::getRoot());
  *this = String(make_string(std::move(text)));
  return *this;
}

String &String::toTitle() {
  icu::UnicodeString text(text_of(object_));
  text.toTitle(nullptr, icu::Locale::getRoot());
  *this = String(make_string(std::move(text)));
  return *this;
}

String &String::replaceAll(const String &from, const String &to) {
  const icu::UnicodeString &f = text_of(from.object_);
  if (f.isEmpty()) return *this;
  icu::UnicodeString text(text_of(object_));
  text.findAndReplace(f, text_of(to.object_));
  *this = String(make_string(std::move(text)));
  return *this;
}

CXObject *String::split(const String &separator) const {
  CXObject *array = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  if (array == nullptr) return nullptr;
  const icu::UnicodeString &text = text_of(object_);
  const icu::UnicodeString &sep = text_of(separator.object_);
  int32_t start = 0;
  for (;;) {
    int32_t at = sep.isEmpty() ? -1 : text.indexOf(sep, start);
    int32_t end = at < 0 ? text.length() : at;
    CXObject *piece = make_string(icu::UnicodeString(text, start, end - start));
    int rc = piece != nullptr ? cx_array_append(array, piece) : kVKStatusFailed;
    cx_release(piece);
    if (rc != 0) {
      cx_release(array);
      return nullptr;
    }
    if (at < 0) break;
    start = at + sep.length();
  }
  return array;
}

int String::writeToFile(const char *path, int encoding) const {
  if (path == nullptr || *path == '\0') return kVKStatusFailed;
  std::string bytes;
  if (!encode(text_of(object_), encoding, bytes)) return kVKStatusFailed;
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return kVKStatusFailed;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // mkstemp makes the file 0600: keep the mode of the file being replaced, else the usual
  // mode of a new file (umask is process-wide and cannot be read without changing it).
  struct stat old;
  mode_t mode = ::stat(path, &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (ok && fchmod(fd, mode) != 0) ok = false;
  if (ok && fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return kVKStatusFailed;
  }
  return 0;
}

bool String::readFromFile(const char *path, int encoding, String &out) {
  if (path == nullptr) return false;
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "rb"), std::fclose);
  if (!file) return false;
  std::string bytes;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, n);
  if (std::ferror(file.get()) != 0) return false;
  CXObject *object = cx_string_create_bytes(bytes.data(), bytes.size(), encoding);
  if (object == nullptr) return false;
  out = String(object);
  return true;
}

}  // namespace CX
