// Text-only path helpers for the three path styles.
#include "foundation/cx_path.h"

namespace {

char separator(int style) { return style == CX_PATH_STYLE_POSIX ? '/' : '\\'; }

// Length of a "\\?\" or "\\" prefix in style 2, else 0.
size_t prefix_length(const std::string &path, int style) {
  if (style != CX_PATH_STYLE_WINDOWS_LONG) return 0;
  if (path.compare(0, 4, "\\\\?\\") == 0) return 4;
  if (path.compare(0, 2, "\\\\") == 0) return 2;
  return 0;
}

}  // namespace

std::string cx_path_join(const std::string &path, const std::string &component, int style) {
  const char sep = separator(style);
  std::string out = path;
  if (!out.empty() && out.back() != sep) out += sep;
  out += component;
  return out;
}

std::string cx_path_delete_last_component(const std::string &path, int style) {
  const char sep = separator(style);
  const bool posix = style == CX_PATH_STYLE_POSIX;
  const size_t prefix = prefix_length(path, style);
  std::string rest = path.substr(prefix);
  if (!rest.empty() && rest.back() == sep && !(posix && rest.size() == 1)) rest.pop_back();
  size_t last = rest.rfind(sep);
  if (last == std::string::npos) {
    rest.clear();
  } else {
    rest.erase(last);
  }
  if (posix && rest.empty() && !path.empty() && path[0] == '/') return "/";
  // A cut that leaves nothing after a prefix leaves nothing at all: "\\?\" alone is no path.
  if (rest.empty()) return std::string();
  return path.substr(0, prefix) + rest;
}

std::vector<std::string> cx_path_components(const std::string &path, int style) {
  const char sep = separator(style);
  const size_t prefix = prefix_length(path, style);
  std::vector<std::string> parts;
  size_t start = prefix;
  while (start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (prefix > 0) {
    if (parts.empty())
      parts.push_back(path.substr(0, prefix));
    else
      parts[0].insert(0, path, 0, prefix);
  }
  if (style == CX_PATH_STYLE_POSIX && !path.empty() && path[0] == '/')
    parts.insert(parts.begin(), "/");
  return parts;
}

std::optional<std::string> cx_path_last_component(const std::string &path, int style) {
  std::vector<std::string> parts = cx_path_components(path, style);
  if (parts.empty()) return std::nullopt;
  return parts.back();
}
