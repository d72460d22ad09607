// The file reference record of keyed archives: an output file that a suspended operation
// must reopen where it left off (the carving state's spans, gaps and names files).
//
// Archives arrive inside saved-scans files that users exchange, and a resumed operation
// writes into the file the record names without truncating it, so a record may only name a
// file inside the directory it is resolved against: names are stored relative to that
// directory, ".." is refused outright, and no existing component below the directory may be
// a symbolic link.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/fileobj.h"
#include "foundation/status.h"

namespace {

namespace fs = std::filesystem;

// Absolute and lexically normal, without a trailing separator; empty on failure.
fs::path normal_absolute(const std::string &text) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text), ec);
  if (ec) return {};
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The components of path after base, when path lies strictly inside base.
bool components_below(const fs::path &base, const fs::path &path, std::vector<fs::path> *rest) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (p == path.end() || *b != *p) return false;
  }
  rest->assign(p, path.end());
  rest->erase(std::remove(rest->begin(), rest->end(), fs::path()), rest->end());
  return !rest->empty();
}

bool has_dot_dot(const std::string &name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
    start = slash + 1;
  }
  return false;
}

// The path a stored name designates below base, or empty when it is not safely inside it.
std::string resolve_inside(const char *base, const std::string &name) {
  if (base == nullptr || *base == '\0' || name.empty() || has_dot_dot(name)) return {};
  fs::path root = normal_absolute(base);
  if (root.empty()) return {};
  fs::path target = normal_absolute(name[0] == '/' ? name : std::string(base) + "/" + name);
  std::vector<fs::path> rest;
  if (target.empty() || !components_below(root, target, &rest)) return {};
  // A link below base could lead anywhere; the base itself may be reached through links.
  fs::path walk = root;
  for (const fs::path &component : rest) {
    walk /= component;
    struct stat st;
    if (::lstat(walk.c_str(), &st) != 0) break;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) return {};
  }
  return target.string();
}

// The name to store: relative to base when inside it, else the absolute path.
std::string stored_name(const std::string &path, const char *base) {
  fs::path p = normal_absolute(path);
  if (p.empty()) return path;
  if (base != nullptr && *base != '\0') {
    fs::path root = normal_absolute(base);
    std::vector<fs::path> rest;
    if (!root.empty() && components_below(root, p, &rest)) {
      fs::path relative;
      for (const fs::path &component : rest) relative /= component;
      return relative.string();
    }
  }
  return p.string();
}

int fail(const char *function, int status) {
  trace_report("%s: archive error for %d", function, status);
  return status;
}

}  // namespace

int archive_fp(Archive *archive, FileObj *file, const char *base) {
  int status = archive_start_block(archive, "fp");
  if (status != 0) return fail("archive_fp", status);
  status = archive_put_char(archive, "fp_exist", file != nullptr ? 1 : 0);
  if (status == 0 && file != nullptr) {
    int kind = file->kind != FILE_KIND_CLOSED ? file->kind : file->savedKind;
    if (file->openFlag) kind |= FILE_KIND_OPEN_FLAG;
    int64_t position = file_tell(file);
    status = archive_put_string(archive, "mode", file->mode.c_str());
    if (status == 0) status = archive_put_int(archive, "io_type", kind);
    if (status == 0) status = archive_put_int64(archive, "pos", position < 0 ? 0 : position);
    if (status == 0) {
      status = archive_put_string(archive, "name", stored_name(file->path, base).c_str());
    }
  }
  int end = archive_end_block(archive, "fp");
  if (status == 0) status = end;
  return status != 0 ? fail("archive_fp", status) : 0;
}

int unarchive_fp(Archive *archive, FileObj **file, const char *base) {
  if (file == nullptr) return fail("unarchive_fp", kVKStatusNoScan);
  *file = nullptr;
  int status = archive_start_block(archive, "fp");
  if (status != 0) return fail("unarchive_fp", status);
  int8_t exists = 0;
  std::string mode, name;
  int32_t kind = 0;
  int64_t position = 0;
  status = archive_get_char(archive, "fp_exist", &exists);
  if (status == 0 && exists != 0) {
    mode = archive_get_string(archive, "mode", &status);
    if (status == 0) status = archive_get_int(archive, "io_type", &kind);
    if (status == 0) status = archive_get_int64(archive, "pos", &position);
    if (status == 0) name = archive_get_string(archive, "name", &status);
  }
  int end = archive_end_block(archive, "fp");
  if (status == 0) status = end;
  if (status != 0) return fail("unarchive_fp", status);
  if (exists == 0) return 0;

  int base_kind = kind & ~FILE_KIND_OPEN_FLAG;
  if (mode.empty() || base_kind < FILE_KIND_FD || base_kind > FILE_KIND_GZIP || position < 0) {
    return fail("unarchive_fp", kVKStatusArchiveUnreadable);
  }
  std::string path = resolve_inside(base, name);
  if (path.empty()) {
    trace_report("%s: refusing file \"%s\" outside %s", "unarchive_fp", name.c_str(),
                 base != nullptr ? base : "(no base)");
    return fail("unarchive_fp", kVKStatusArchiveUnreadable);
  }
  // The file holds what was written before the suspension: reopen it in place.
  if (mode[0] == 'w') mode[0] = 'W';
  FileObj *f = file_open(path.c_str(), mode.c_str(), kind);
  if (f == nullptr) return fail("unarchive_fp", kVKStatusFailed);
  if (file_seek(f, position) != 0) {
    file_free(&f);
    return fail("unarchive_fp", kVKStatusFailed);
  }
  *file = f;
  return 0;
}
