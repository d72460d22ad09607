// Property lists: the XML form of the property lists that index UDIF disk images, read into CX
// objects so that the image reader can walk dictionaries and arrays by key and index.
//
// The text comes from the image file and is untrusted: the element depth is capped (tinyxml2
// caps its own parse depth as well), every conversion failure makes the whole parse fail, and
// texts quoted in trace lines are cut.
#include <tinyxml2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/belog.h"
#include "foundation/cx_base64.h"
#include "foundation/cx_object.h"
#include "foundation/cx_printf.h"
#include "foundation/cx_string.h"
#include "foundation/status.h"
#include "media/diskimage_internal.h"

namespace diskimage {
namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kQuotedTextLimit = 120;

std::string quoted(const char *text) {
  std::string s = text ? text : "";
  cx_utf8_cut(s, kQuotedTextLimit);
  return s;
}

std::string trimmed(const char *text) {
  std::string s = text ? text : "";
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

CXObject *convert(const tinyxml2::XMLElement *e, int depth);

CXObject *convert_dictionary(const tinyxml2::XMLElement *e, int depth) {
  CXObject *dict = cx_dictionary_create(&kCXObjectCallbacks, &kCXObjectCallbacks);
  if (!dict) return nullptr;
  const tinyxml2::XMLElement *child = e->FirstChildElement();
  while (child) {
    if (std::strcmp(child->Name(), "key") != 0) {
      trace_report("Invalid dictionary object element '%s'\n", quoted(child->Name()).c_str());
      cx_release(dict);
      return nullptr;
    }
    const char *keyText = child->GetText() ? child->GetText() : "";
    const tinyxml2::XMLElement *valueElement = child->NextSiblingElement();
    if (!valueElement) {
      trace_report("No object element for key '%s'\n", quoted(keyText).c_str());
      cx_release(dict);
      return nullptr;
    }
    CXObject *value = convert(valueElement, depth + 1);
    if (!value) {
      trace_report("NULL object for key '%s'\n", quoted(keyText).c_str());
      cx_release(dict);
      return nullptr;
    }
    CXObject *key = cx_string_create_utf8(keyText);
    int r = key ? cx_dictionary_set(dict, key, value) : kVKStatusFailed;
    cx_release(key);
    cx_release(value);
    if (r != 0) {
      cx_release(dict);
      return nullptr;
    }
    child = valueElement->NextSiblingElement();
  }
  return dict;
}

CXObject *convert_array(const tinyxml2::XMLElement *e, int depth) {
  CXObject *array = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  if (!array) return nullptr;
  for (const tinyxml2::XMLElement *child = e->FirstChildElement(); child;
       child = child->NextSiblingElement()) {
    CXObject *value = convert(child, depth + 1);
    // A dropped element would shift every later index, so one bad element fails the array.
    int r = value ? cx_array_append(array, value) : kVKStatusFailed;
    cx_release(value);
    if (r != 0) {
      cx_release(array);
      return nullptr;
    }
  }
  return array;
}

CXObject *convert_integer(const char *text) {
  std::string s = trimmed(text);
  if (s.empty()) return nullptr;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return nullptr;
  return cx_number_create_int64(v);
}

CXObject *convert_real(const char *text) {
  std::string s = trimmed(text);
  if (s.empty()) return nullptr;
  char *end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0') return nullptr;
  return cx_number_create_double(v);
}

// "2024-05-01T12:00:00Z"
CXObject *convert_date(const char *text) {
  std::string s = trimmed(text);
  int y, mo, d, h, mi, sec;
  char z = 0;
  int n = std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &z);
  if (n != 7 || z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
      sec > 60 || h < 0 || mi < 0 || sec < 0) {
    return nullptr;
  }
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  return cx_number_create_double(static_cast<double>(timegm(&t)));
}

CXObject *convert(const tinyxml2::XMLElement *e, int depth) {
  if (depth > kMaxDepth) {
    trace_report("Property list nested deeper than %d levels\n", kMaxDepth);
    return nullptr;
  }
  const char *name = e->Name();
  if (std::strcmp(name, "dict") == 0) return convert_dictionary(e, depth);
  if (std::strcmp(name, "array") == 0) return convert_array(e, depth);
  if (std::strcmp(name, "string") == 0) {
    return cx_string_create_utf8(e->GetText() ? e->GetText() : "");
  }
  if (std::strcmp(name, "data") == 0) {
    auto bytes = cx_base64_decode(e->GetText() ? e->GetText() : "");
    if (!bytes) {
      trace_report("Can't decode base 64\n");
      return nullptr;
    }
    return cx_data_create(bytes->data(), bytes->size());
  }
  if (std::strcmp(name, "true") == 0) return cx_number_create_int32(1);
  if (std::strcmp(name, "false") == 0) return cx_number_create_int32(0);
  if (std::strcmp(name, "integer") == 0) return convert_integer(e->GetText());
  if (std::strcmp(name, "real") == 0) return convert_real(e->GetText());
  if (std::strcmp(name, "date") == 0) return convert_date(e->GetText());
  trace_report("Unknown node: %s\n", quoted(name).c_str());
  return nullptr;
}

}  // namespace

CXObject *plist_parse(const char *xml, size_t length) {
  if (!xml) {
    trace_report("Invalid input\n");
    return nullptr;
  }
  tinyxml2::XMLDocument doc;
  doc.Parse(xml, length);
  const tinyxml2::XMLElement *root = doc.Error() ? nullptr : doc.RootElement();
  if (!root) {
    trace_report("No root element\n");
    return nullptr;
  }
  const tinyxml2::XMLElement *value = root;
  if (std::strcmp(root->Name(), "plist") == 0) {
    value = root->FirstChildElement();
    if (!value) {
      trace_report("Empty property list\n");
      return nullptr;
    }
  }
  return convert(value, 0);
}

}  // namespace diskimage
