// Bounded, strict readers of sysfs attributes for the device layer.
#include "platform/linux/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace sysfs {

bool read_text(const std::string &path, std::string *out, size_t maxBytes) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  std::string text(maxBytes, '\0');
  size_t have = 0;
  bool ok = true;
  while (have < maxBytes) {
    ssize_t n = ::read(fd, &text[have], maxBytes - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return false;
  text.resize(have);
  *out = std::move(text);
  return true;
}

std::string trim(const std::string &text) {
  const char *blanks = " \t\r\n";
  size_t b = text.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(blanks);
  return text.substr(b, e - b + 1);
}

bool read_int(const std::string &path, int64_t *out) {
  std::string text;
  if (!read_text(path, &text, 64)) return false;
  text = trim(text);
  if (text.empty() || text.size() > 19) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

static bool parse_uint(const std::string &text, unsigned *out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > UINT_MAX) return false;
  *out = static_cast<unsigned>(value);
  return true;
}

bool read_devno(const std::string &path, unsigned *major, unsigned *minor) {
  std::string text;
  if (!read_text(path, &text, 64)) return false;
  text = trim(text);
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return parse_uint(text.substr(0, colon), major) && parse_uint(text.substr(colon + 1), minor);
}

std::string resolve(const std::string &path) {
  char *real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  return out;
}

bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

std::string base_name(const std::string &path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

bool udev_usable(const std::string &sysRoot) {
  return sysRoot == "/sys" && exists("/run/udev/data");
}

}  // namespace sysfs
