// The preferences store behind the engine's properties: "settings.ini", parsed into sections
// of key/value texts, written back sorted and atomically. See prefs.h for the format.
#include "foundation/prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

#include "foundation/belog.h"
#include "foundation/cx_base64.h"
#include "foundation/cx_printf.h"
#include "foundation/engine_state.h"
#include "foundation/status.h"

namespace fs = std::filesystem;

namespace {

using Section = std::map<std::string, std::string>;

// exists is set only by prefs_init; until then, loads fail and saves do nothing. ini maps a
// section name to its keys, and "" is the section of keys that come before any header. The
// properties mutex is only handed out through prefs_properties_mutex; none of the functions here
// lock it.
struct PrefsStore {
  std::mutex mutex;
  bool exists = false;
  std::string path;
  std::map<std::string, Section> ini;
  int holdCount = 0;
  bool dirty = false;
  bool keepInvalid = false;  // the file on disk could not be parsed and is not saved yet
  std::mutex properties;     // prefs_properties_mutex
};

// The engine's store (foundation/engine_state.h): a new engine, or a test's fresh state,
// starts with none loaded.
PrefsStore &store() { return engine_state_record<PrefsStore>(kStatePrefs); }

// Uses the same set of characters as isspace in the C locale, but does not depend on whatever
// locale the host has set.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Compares names with ASCII case folded, then by length, then by plain bytes. For example, "AB"
// and "ab" tie when case is ignored, so "AB" comes first because 'A' (65) is less than 'a' (97).
bool less_ignoring_case(const std::string &a, const std::string &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // names differing only in case keep a fixed order
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// What the file format can carry so that it reads back the same.
bool section_ok(const char *section) {
  if (section == nullptr) return false;
  std::string_view s(section);
  return !has_line_break(s) && s.find('\0') == std::string_view::npos;
}

// These rules mirror prefs_parse. An '=' would split the key, a leading '[' could read as a
// section header, a leading ';' as a comment, and blanks around the key would be trimmed away on
// reading.
bool key_ok(const char *key) {
  if (key == nullptr || key[0] == '\0') return false;
  std::string_view k(key);
  if (has_line_break(k) || k.find('=') != std::string_view::npos) return false;
  if (k.front() == '[' || k.front() == ';') return false;
  return trim(k).size() == k.size();
}

// The text is sorted without regard to case, instead of in the map's byte order. The unnamed
// section sorts first because it is the shortest name, and it is written without a header, so its
// keys come before every header. That matches how prefs_parse assigns keys to "".
std::string build_text(const std::map<std::string, Section> &ini) {
  std::vector<const std::string *> names;
  for (const auto &entry : ini) names.push_back(&entry.first);
  std::sort(names.begin(), names.end(),
            [](const std::string *a, const std::string *b) { return less_ignoring_case(*a, *b); });
  std::string text;
  for (const std::string *name : names) {
    const Section &section = ini.at(*name);
    if (!name->empty()) text += cx_format("[%s]\n", name->c_str());
    std::vector<const std::string *> keys;
    for (const auto &kv : section) keys.push_back(&kv.first);
    std::sort(keys.begin(), keys.end(), [](const std::string *a, const std::string *b) {
      return less_ignoring_case(*a, *b);
    });
    for (const std::string *key : keys) {
      text += cx_format("%s = %s\n", key->c_str(), section.at(*key).c_str());
    }
    // A blank line follows each section. Trailing blanks are then stripped, so the text ends
    // without a final newline, and prefs_parse still reads that last line.
    text += "\n";
  }
  while (!text.empty() && is_blank(text.back())) text.pop_back();
  return text;
}

// Short writes are continued and EINTR is retried. A write of zero bytes counts as failure so that
// the loop cannot spin.
bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Temp file beside the target, synced, renamed over it: the old file survives any failure.
bool write_file_atomically(const std::string &path, const std::string &text) {
  // A failure to create the directories is not reported here; the open below fails instead.
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  // The result of close is counted too, so a late write error stops the rename and the old file
  // stays in place.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Syncing the directory after the rename makes the new directory entry durable. A failure here
  // does not change the result.
  if (!parent.empty()) {
    int dirFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
  }
  return true;
}

// Under the mutex.
int save_locked(PrefsStore &s, bool force) {
  // A hold blocks even a forced save. force only skips the dirty check.
  if (!s.exists || s.holdCount > 0) return 0;
  if (!s.dirty && !force) return 0;
  if (s.keepInvalid) {
    // The user's unreadable file is kept beside the new one rather than lost.
    std::error_code ec;
    fs::copy_file(s.path, s.path + ".invalid", fs::copy_options::overwrite_existing, ec);
    // If the copy fails, nothing is written. keepInvalid and dirty stay set, so the next save
    // tries the copy again before writing.
    if (ec) {
      std::printf("Couldn't save prefs to %s\n", s.path.c_str());
      std::fflush(stdout);
      return kVKStatusFailed;
    }
    print_message("%s: the unreadable %s is kept as %s.invalid", "prefs_save", s.path.c_str(),
                  s.path.c_str());
    s.keepInvalid = false;
  }
  if (!write_file_atomically(s.path, build_text(s.ini))) {
    std::printf("Couldn't save prefs to %s\n", s.path.c_str());
    std::fflush(stdout);
    // The store stays dirty so that a later save or release tries again.
    s.dirty = true;
    return kVKStatusFailed;
  }
  s.dirty = false;
  return 0;
}

// A change outside any hold reaches the disk at once; a held one waits for the release. The
// change itself stands even when that save fails: the store stays dirty and is saved later.
int changed_locked(PrefsStore &s) {
  s.dirty = true;
  save_locked(s, false);
  return 0;
}

// The returned pointer points into the map and is valid only while the mutex is held and the entry
// is not changed.
const std::string *find_locked(PrefsStore &s, const char *section, const char *key) {
  if (section == nullptr || key == nullptr) return nullptr;
  auto sec = s.ini.find(section);
  if (sec == s.ini.end()) return nullptr;
  auto kv = sec->second.find(key);
  return kv == sec->second.end() ? nullptr : &kv->second;
}

int set_locked(PrefsStore &s, const char *section, const char *key, std::string_view value) {
  // Line breaks are checked before the value is trimmed, so even a trailing "\n" is rejected.
  if (!section_ok(section) || !key_ok(key) || has_line_break(value)) return kVKStatusFailed;
  value = trim(value);
  const std::string *old = find_locked(s, section, key);
  // The comparison uses the trimmed value. Setting " 5 " over a stored "5" changes nothing and
  // causes no save.
  if (old != nullptr && *old == value) return 0;
  s.ini[section][key].assign(value);
  return changed_locked(s);
}

}  // namespace

// Returns 0 on success, or the 1-based number of the first line that is neither blank, a comment,
// a header nor a key=value pair. In that case out is not touched. Only the first '=' splits a
// line, so a value may contain more of them.
long prefs_parse(const std::string &text, std::vector<PrefsEntry> *out) {
  std::vector<PrefsEntry> entries;
  std::string section;
  long lineNumber = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lineNumber++;
    std::string_view line = trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // The name inside the brackets is not trimmed, so "[ x ]" names the section " x ", and "[]"
      // names the unnamed section.
      section.assign(line.substr(1, line.size() - 2));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return lineNumber;
    entries.push_back({section, std::string(trim(line.substr(0, eq))),
                       std::string(trim(line.substr(eq + 1)))});
  }
  if (out != nullptr) *out = std::move(entries);
  return 0;
}

// This resets the store but reads nothing; prefs_load has to follow. holdCount is not reset.
int prefs_init(const char *directory) {
  if (directory == nullptr || directory[0] == '\0') return kVKStatusFailed;
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string path(directory);
  if (path.back() != '/') path += '/';
  s.path = path + "settings.ini";
  s.ini.clear();
  s.dirty = false;
  s.keepInvalid = false;
  s.exists = true;
  return 0;
}

int prefs_load() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.exists) return kVKStatusFailed;
  s.ini.clear();
  s.dirty = false;
  s.keepInvalid = false;
  FILE *file = std::fopen(s.path.c_str(), "rb");
  // Any failure to open the file, not only a missing file, leaves an empty store and returns
  // success.
  if (file == nullptr) return 0;
  std::string text;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  bool readFailed = std::ferror(file) != 0;
  std::fclose(file);
  if (readFailed) {
    trace_report("%s: Can't read %s\n", "prefs_load", s.path.c_str());
    return kVKStatusFailed;
  }
  std::vector<PrefsEntry> entries;
  long bad = prefs_parse(text, &entries);
  // A parse failure leaves the store empty, and keepInvalid makes the next save keep a copy of the
  // unreadable file.
  if (bad != 0) {
    // The store starts empty; the file stays as the user left it until a setting changes.
    trace_report("%s: Invalid line at %ld\n", "prefs_load", bad);
    s.keepInvalid = true;
    return kVKStatusFailed;
  }
  // When a key appears twice in a section, the later line wins.
  for (PrefsEntry &e : entries) s.ini[e.section][e.key] = std::move(e.value);
  return 0;
}

int prefs_save() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return save_locked(s, false);
}

int prefs_save_now() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return save_locked(s, true);
}

void prefs_hold() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.holdCount++;
}

void prefs_release() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.holdCount <= 0) {
    print_message("%s: release without a hold", "prefs_release");
    return;
  }
  // Only the outermost release saves, and only if something changed. The result of that save is
  // not returned.
  if (--s.holdCount == 0 && s.dirty) save_locked(s, false);
}

bool prefs_is_dirty() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.dirty;
}

int prefs_hold_count() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.holdCount;
}

int prefs_get_string(const char *section, const char *key, char *buffer, size_t size) {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string *value = find_locked(s, section, key);
  // The buffer is written even when the key is missing: it then holds "". A found value is
  // shortened with cx_utf8_cut to size - 1 and copied with its terminator.
  if (buffer != nullptr && size > 0) {
    if (value == nullptr) {
      buffer[0] = '\0';
    } else {
      std::string cut = *value;
      cx_utf8_cut(cut, size - 1);
      std::memcpy(buffer, cut.c_str(), cut.size() + 1);
    }
  }
  // The return value reports whether the key was found, whatever the buffer received.
  return value == nullptr ? kVKStatusFailed : 0;
}

bool prefs_copy_string(const char *section, const char *key, std::string *out) {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The value is copied under the lock, so the typed getters below parse it after the lock is
  // released.
  const std::string *value = find_locked(s, section, key);
  if (value == nullptr) return false;
  if (out != nullptr) *out = *value;
  return true;
}

int prefs_set_string(const char *section, const char *key, const char *value) {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return set_locked(s, section, key, value != nullptr ? value : "");
}

int prefs_remove(const char *section, const char *key) {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (section == nullptr || key == nullptr) return kVKStatusFailed;
  auto sec = s.ini.find(section);
  if (sec == s.ini.end() || sec->second.erase(key) == 0) return kVKStatusFailed;
  if (sec->second.empty()) s.ini.erase(sec);
  return changed_locked(s);
}

int prefs_get_int64(const char *section, const char *key, int64_t *out) {
  std::string text;
  if (!prefs_copy_string(section, key, &text)) return kVKStatusFailed;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number. "42" gives 42, while "42abc", "0x10", "+5" and "" all fail.
  if (ec != std::errc() || ptr != text.data() + text.size()) return kVKStatusFailed;
  if (out != nullptr) *out = value;
  return 0;
}

int prefs_set_int64(const char *section, const char *key, int64_t value) {
  // 32 bytes hold the longest int64, the 20 characters of "-9223372036854775808".
  char buffer[32];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return prefs_set_string(section, key, std::string(buffer, ptr).c_str());
}

int prefs_get_float(const char *section, const char *key, double *out) {
  std::string text;
  if (!prefs_copy_string(section, key, &text)) return kVKStatusFailed;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return kVKStatusFailed;
  if (out != nullptr) *out = value;
  return 0;
}

int prefs_set_float(const char *section, const char *key, double value) {
  // to_chars never looks at the locale: a host that set a comma locale still writes "0.5000".
  char buffer[400];
  // Always four decimals: 0.5 is written as "0.5000". 400 bytes are enough for the widest finite
  // double in fixed notation, about 315 characters.
  auto [ptr, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
  if (ec != std::errc()) return kVKStatusFailed;
  return prefs_set_string(section, key, std::string(buffer, ptr).c_str());
}

int prefs_get_blob(const char *section, const char *key, void *buffer, size_t size) {
  std::string text;
  if (!prefs_copy_string(section, key, &text)) return kVKStatusFailed;
  auto bytes = cx_base64_decode(text);
  // A missing key, text that does not decode, an empty result or more bytes than size all fail. So
  // a blob stored with length 0, kept as "", reads back as a failure.
  if (!bytes || bytes->empty() || bytes->size() > size) return kVKStatusFailed;
  if (buffer != nullptr) std::memcpy(buffer, bytes->data(), bytes->size());
  // Returns the number of bytes decoded. With a null buffer it still checks the length against
  // size.
  return static_cast<int>(bytes->size());
}

int prefs_set_blob(const char *section, const char *key, const void *data, size_t length) {
  if (length == 0) return prefs_set_string(section, key, "");
  auto text = cx_base64_encode(data, length);
  if (!text) return kVKStatusFailed;
  return prefs_set_string(section, key, text->c_str());
}

void prefs_clear() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ini.clear();
  // The store is marked dirty and saved even if it was already empty.
  changed_locked(s);
}

std::vector<std::string> prefs_sections() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::string> names;
  for (const auto &entry : s.ini) names.push_back(entry.first);
  // Uses the same case-insensitive order as the saved file.
  std::sort(names.begin(), names.end(), less_ignoring_case);
  return names;
}

std::string prefs_text() {
  PrefsStore &s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns the exact text a save would write at this moment.
  return build_text(s.ini);
}

// Returns the mutex of the current engine's store. The caller is the one who locks it.
std::mutex &prefs_properties_mutex() { return store().properties; }
