// Display variables: fixed tables of variables, group names, formats and a text pool, all in
// one record of the engine's state whose addresses never move, so that modules can keep the
// storage pointer they got for the life of the state (the modules' slot is freed first).
//
// Each format is checked against its type when the variable is registered and the listing
// passes exactly the argument type that the checked conversion expects, so no stored format
// can make the formatter read the wrong argument.
#include "foundation/display_vars.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/engine_state.h"
#include "foundation/progress.h"
#include "foundation/status.h"

namespace {

constexpr int kMaxVars = 512;
constexpr size_t kNameBytes = 47;
constexpr int kMaxGroups = 16;
constexpr size_t kGroupBytes = 31;
constexpr int kMaxFormats = 16;
constexpr size_t kFormatBytes = 15;
constexpr size_t kPoolBytes = 1024;
constexpr size_t kValueBytes = 511;

// The length modifier of a checked conversion decides the argument type of the listing.
enum class Length { None, Long, LongLong, Max };

struct DisplayVar {
  std::string name;
  int group = -1;
  int format = -1;
  int type = 0;
  Length length = Length::None;
  bool signedConversion = false;  // d, i or c: the argument is signed
  size_t poolOffset = 0;
  alignas(8) unsigned char value[8] = {};
};

struct DisplayVarsState {
  DisplayVar vars[kMaxVars];
  int varCount = 0;
  std::string groups[kMaxGroups];
  int groupCount = 0;
  std::string formats[kMaxFormats];
  int formatCount = 0;
  alignas(8) unsigned char pool[kPoolBytes] = {};
  size_t poolUsed = 0;
};

// The engine's table (foundation/engine_state.h). Its slot comes after the progress state's,
// whose lock it takes, and before the file modules', which hold pointers into it.
DisplayVarsState &dv_state() { return engine_state_record<DisplayVarsState>(kStateDisplayVars); }

bool is_64bit_type(int type) { return type == kDvInt64 || type == kDvUInt64; }

// Checks that format holds exactly one conversion fitting type and returns its length
// modifier.
bool check_format(const std::string &format, int type, Length *length, bool *isSigned) {
  int conversions = 0;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') continue;
    i++;
    if (i < format.size() && format[i] == '%') continue;
    while (i < format.size() && std::strchr("-+ #0", format[i]) != nullptr) i++;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') i++;
    if (i < format.size() && format[i] == '.') {
      i++;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') i++;
    }
    std::string mod;
    while (i < format.size() && std::strchr("hljzt", format[i]) != nullptr) mod += format[i++];
    if (i >= format.size()) return false;
    char conv = format[i];
    conversions++;
    bool intConv = std::strchr("diuxXoc", conv) != nullptr;
    *isSigned = conv == 'd' || conv == 'i' || conv == 'c';
    if (type < 0) {
      if (conv != 's' || !mod.empty()) return false;
      *length = Length::None;
    } else if (type == kDvFloat || type == kDvDouble) {
      if (std::strchr("fFeEgGaA", conv) == nullptr || !mod.empty()) return false;
      *length = Length::None;
    } else if (is_64bit_type(type)) {
      if (!intConv || conv == 'c') return false;
      if (mod == "l") *length = Length::Long;
      else if (mod == "ll") *length = Length::LongLong;
      else if (mod == "j") *length = Length::Max;
      else return false;
    } else {
      if (!intConv || !(mod.empty() || mod == "h" || mod == "hh")) return false;
      *length = Length::None;
    }
  }
  return conversions == 1;
}

// Finds name in a table of count entries, or adds it while there is room; -1 when full.
int find_or_add(std::string *table, int &count, int capacity, const std::string &name) {
  for (int i = 0; i < count; i++) {
    if (table[i] == name) return i;
  }
  if (count >= capacity) return kVKStatusFailed;
  table[count] = name;
  return count++;
}

template <typename T>
T load_value(const DisplayVar &v) {
  return std::atomic_ref<T>(*reinterpret_cast<T *>(const_cast<unsigned char *>(v.value)))
      .load(std::memory_order_relaxed);
}

// Integers are handed to the formatter in exactly the type that the checked conversion reads:
// int or unsigned for types of up to 32 bits, long, long long or intmax_t (or their unsigned
// forms) for 64-bit ones.
std::string format_integer(const char *format, const DisplayVar &v, int64_t sv, uint64_t uv) {
  if (!is_64bit_type(v.type)) {
    return v.signedConversion ? cx_format(format, static_cast<int>(sv)) : cx_format(format, static_cast<unsigned>(uv));
  }
  switch (v.length) {
    case Length::Long:
      return v.signedConversion ? cx_format(format, static_cast<long>(sv))
                                : cx_format(format, static_cast<unsigned long>(uv));
    case Length::Max:
      return v.signedConversion ? cx_format(format, static_cast<intmax_t>(sv))
                                : cx_format(format, static_cast<uintmax_t>(uv));
    default:
      return v.signedConversion ? cx_format(format, static_cast<long long>(sv))
                                : cx_format(format, static_cast<unsigned long long>(uv));
  }
}

template <typename T>
std::string format_integer_as(const char *format, const DisplayVar &v) {
  T x = load_value<T>(v);
  return format_integer(format, v, static_cast<int64_t>(x), static_cast<uint64_t>(x));
}

std::string format_value(const DisplayVarsState &s, const DisplayVar &v) {
  const char *format = s.formats[v.format].c_str();
  switch (v.type) {
    case kDvInt8: return format_integer_as<int8_t>(format, v);
    case kDvInt16: return format_integer_as<int16_t>(format, v);
    case kDvInt32: return format_integer_as<int32_t>(format, v);
    case kDvInt64: return format_integer_as<int64_t>(format, v);
    case kDvUInt8: return format_integer_as<uint8_t>(format, v);
    case kDvUInt16: return format_integer_as<uint16_t>(format, v);
    case kDvUInt32: return format_integer_as<uint32_t>(format, v);
    case kDvUInt64: return format_integer_as<uint64_t>(format, v);
    case kDvFloat: return cx_format(format, static_cast<double>(load_value<float>(v)));
    case kDvDouble: return cx_format(format, load_value<double>(v));
    default:
      if (v.type < 0) {
        const char *text = reinterpret_cast<const char *>(s.pool + v.poolOffset);
        size_t n = strnlen(text, static_cast<size_t>(-v.type));
        return cx_format(format, std::string(text, n).c_str());
      }
      return cx_format("%s", "Unknown format");
  }
}

}  // namespace

int find_add_display_var(const char *name, int type, const char *group, const char *format, void **out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || *name == '\0' || group == nullptr || *group == '\0' || format == nullptr || out == nullptr) {
    return kVKStatusFailed;
  }
  if (type > kDvDouble || type < -static_cast<int>(kPoolBytes)) return kVKStatusFailed;
  std::string cut = name;
  if (cut.size() > kNameBytes) {
    cx_utf8_cut(cut, kNameBytes);
    print_message("find_add_display_var: name \"%s\" truncated to \"%s\".", name, cut.c_str());
  }
  std::string groupName = group;
  cx_utf8_cut(groupName, kGroupBytes);
  std::string formatText = format;
  cx_utf8_cut(formatText, kFormatBytes);

  DisplayVarsState &s = dv_state();
  std::unique_lock<std::shared_mutex> lock(be_progress_lock());
  for (int i = 0; i < s.varCount; i++) {
    DisplayVar &v = s.vars[i];
    if (v.name != cut) continue;
    // Another width or text size would let the caller write past the storage.
    if (v.type != type) return kVKStatusFailed;
    *out = type < 0 ? static_cast<void *>(s.pool + v.poolOffset) : static_cast<void *>(v.value);
    return 0;
  }
  if (s.varCount >= kMaxVars) return kVKStatusFailed;
  Length length = Length::None;
  bool isSigned = false;
  if (!check_format(formatText, type, &length, &isSigned)) return kVKStatusFailed;
  size_t textBytes = type < 0 ? static_cast<size_t>(-type) : 0;
  if (textBytes > kPoolBytes - s.poolUsed) return kVKStatusFailed;
  // Check the group and format tables before adding to either, so a refusal changes nothing.
  bool groupKnown = false, formatKnown = false;
  for (int i = 0; i < s.groupCount; i++) groupKnown |= s.groups[i] == groupName;
  for (int i = 0; i < s.formatCount; i++) formatKnown |= s.formats[i] == formatText;
  if ((!groupKnown && s.groupCount >= kMaxGroups) || (!formatKnown && s.formatCount >= kMaxFormats)) return kVKStatusFailed;

  DisplayVar &v = s.vars[s.varCount++];
  v.name = cut;
  v.group = find_or_add(s.groups, s.groupCount, kMaxGroups, groupName);
  v.format = find_or_add(s.formats, s.formatCount, kMaxFormats, formatText);
  v.type = type;
  v.length = length;
  v.signedConversion = isSigned;
  std::memset(v.value, 0, sizeof v.value);
  if (type < 0) {
    v.poolOffset = s.poolUsed;
    std::memset(s.pool + s.poolUsed, 0, textBytes);
    s.poolUsed += textBytes;
    *out = s.pool + v.poolOffset;
  } else {
    *out = v.value;
  }
  return 0;
}

int display_vars_list(int includeDebug, std::vector<std::string> &names, std::vector<std::string> &values) {
  names.clear();
  values.clear();
  DisplayVarsState &s = dv_state();
  std::shared_lock<std::shared_mutex> lock(be_progress_lock());
  for (int i = 0; i < s.varCount; i++) {
    const DisplayVar &v = s.vars[i];
    if (v.name.empty() || v.group < 0 || v.group >= kMaxGroups || v.format < 0 || v.format >= kMaxFormats ||
        s.groups[v.group].empty() || s.formats[v.format].empty()) {
      continue;
    }
    if (v.type < 0 && v.poolOffset + static_cast<size_t>(-v.type) > kPoolBytes) continue;
    if (includeDebug == 0 && s.groups[v.group] == "DEBUG") continue;
    std::string value = format_value(s, v);
    cx_utf8_cut(value, kValueBytes);
    names.push_back(v.name);
    values.push_back(std::move(value));
  }
  return static_cast<int>(names.size());
}

void display_var_set_text(void *storage, const char *text) {
  if (storage == nullptr) return;
  DisplayVarsState &s = dv_state();
  std::unique_lock<std::shared_mutex> lock(be_progress_lock());
  for (int i = 0; i < s.varCount; i++) {
    const DisplayVar &v = s.vars[i];
    if (v.type >= 0 || s.pool + v.poolOffset != storage) continue;
    std::string t = text != nullptr ? text : "";
    cx_utf8_cut(t, static_cast<size_t>(-v.type) - 1);
    std::memset(s.pool + v.poolOffset, 0, static_cast<size_t>(-v.type));
    std::memcpy(s.pool + v.poolOffset, t.data(), t.size());
    return;
  }
}
