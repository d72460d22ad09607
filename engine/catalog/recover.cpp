// Recovery of found files into the user's folder: safe names, unique files, folder trees and
// the copy from the medium through every extent of a file.
#include "catalog/recover.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <system_error>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/status.h"
#include "media/media.h"
#include "scan/scan_ctx.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSector = 512;
constexpr int kMaxDepth = 256;  // a catalog deeper than this is damaged (or has a cycle)

// Length of the longest prefix of s within max bytes that ends on a character boundary.
size_t utf8_cut_length(const std::string &s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

// Length of the valid UTF-8 sequence at in[i], or 0.
size_t utf8_sequence(std::string_view in, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[i + k]); };
  unsigned char c = b(0);
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;        // overlong
    if (c == 0xED) hi = 0x9F;        // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;        // overlong
    if (c == 0xF4) hi = 0x8F;        // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + len > in.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < len; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

void split_name(const std::string &name, std::string *stem, std::string *ext) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    *stem = name;
    ext->clear();
  } else {
    *stem = name.substr(0, dot);
    *ext = name.substr(dot + 1);
  }
}

bool is_folder_no_follow(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads len bytes at pos. 0 when all came, else a negative status or errno-like code.
int read_at(Medium *m, int64_t pos, uint8_t *buf, int64_t len) {
  int r = media_seek(m, pos);
  if (r != 0) return r < 0 ? r : kVKStatusFailed;
  int64_t got = 0;
  while (got < len) {
    int64_t n = media_read(m, buf + got, len - got);
    if (n <= 0) return n < 0 ? static_cast<int>(n) : kVKStatusBeyondEnd;
    got += n;
  }
  return 0;
}

bool write_all(int fd, const uint8_t *data, int64_t len, int *err) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : ENOSPC;
      return false;
    }
    data += n;
    len -= n;
  }
  return true;
}

// Gives a recovered file or folder its date (seconds since 1970) as modification time; 0
// leaves the time of recovery. A failure only costs the date.
void set_file_date(int fd, const std::string &path, int64_t date) {
  if (date <= 0) return;
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(date), 0}};
  const int r = fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (r != 0) print_message("Can't set the date of \"%s\": %s", path.c_str(), std::strerror(errno));
}

std::vector<uint8_t> &copy_buffer() {
  thread_local std::vector<uint8_t> buffer(static_cast<size_t>(kRecoverCopyBuffer + 2 * kSector));
  return buffer;
}

std::string progress_text(const std::string &name) {
  std::string text = lstr("Recovering \"%s\" ($z of $Z");
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

bool aborted() { return be_get_flag(kBeAbortRequested); }

std::string destination_name(std::string_view name);

struct Walk {
  FoundFsContext *ctx = nullptr;
  bool selectedOnly = false;
  bool unselect = false;
  FoundFsCounts *counts = nullptr;
};

int walk_node(Walk &w, int64_t id, const std::string &folder, int depth, std::string *made);

int walk_children(Walk &w, int64_t id, const std::string &folder, int depth) {
  recover_remove_partials(folder);
  std::vector<int64_t> children;
  int r = w.ctx->ops != nullptr && w.ctx->ops->children != nullptr
              ? w.ctx->ops->children(w.ctx, id, &children)
              : kVKStatusNoFileSystem;
  if (r != 0) return r;
  int result = 0;
  for (int64_t child : children) {
    if (aborted()) return kVKStatusAborted;
    std::string made;
    int st = walk_node(w, child, folder, depth + 1, &made);
    if (st == kVKStatusAborted) return st;
    if (st != 0 && result == 0) result = st;
  }
  return result;
}

int walk_node(Walk &w, int64_t id, const std::string &folder, int depth, std::string *made) {
  if (depth > kMaxDepth) {
    trace_report("%s: recursion too deep at id %lld", "walk_node", static_cast<long long>(id));
    add_error(kErrRecoverTooDeep);
    return kVKStatusFailed;
  }
  VK::NodeInfo info{};
  if (found_fs_node_info(w.ctx, id, &info) != 0) {
    add_error(kErrRecoverFolderInfo);
    return kVKStatusFailed;
  }
  if (w.selectedOnly && (info.flags & VK::kVKNodeSelectionMask) == 0) return 0;
  if ((info.flags & VK::kVKNodeFolder) == 0) {
    int st = recover_file(w.ctx, id, folder, made, w.counts);
    if (st == 0 && w.unselect) found_fs_node_select(w.ctx, id, 0);
    return st;
  }
  bool created = false;
  int st = recover_make_folder(folder, destination_name(info.name), made, &created);
  if (st != 0) return st;  // its contents are skipped
  if (created) w.counts->folders++;
  st = walk_children(w, id, *made, depth);
  // After its contents, which change a folder's time.
  if (created) set_file_date(-1, *made, recover_file_date(info));
  if (st == 0 && w.unselect) found_fs_node_select(w.ctx, id, 0);
  return st;
}

}  // namespace

std::string recover_sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      // '?' stands for a character the card lost (a deleted FAT entry's first letter). As a
      // file name it is a shell wildcard everywhere and refused by FAT and Windows: "_" is
      // written in its place on every destination; the catalog keeps the '?'.
      out += (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?') ? '_'
                                                                         : static_cast<char>(c);
      i++;
      continue;
    }
    size_t len = utf8_sequence(name, i);
    if (len == 0) {
      out += '_';
      i++;
      continue;
    }
    out.append(name.substr(i, len));
    i += len;
  }
  if (out.empty() || out == "." || out == "..") {
    std::string prefixed(1, '_');
    prefixed += out;
    out = prefixed;
  }
  out.resize(utf8_cut_length(out, kRecoverNameMax));
  return out;
}

std::string recover_numbered_name(const std::string &name, int n) {
  std::string stem;
  std::string ext;
  split_name(name, &stem, &ext);
  std::string suffix = cx_format("-%02d", n);
  if (!ext.empty() && ext.size() + 1 + suffix.size() >= kRecoverNameMax) {
    stem = name;  // an extension that long is not one
    ext.clear();
  }
  size_t room = kRecoverNameMax - suffix.size() - (ext.empty() ? 0 : ext.size() + 1);
  stem.resize(utf8_cut_length(stem, room));
  return ext.empty() ? stem + suffix : stem + suffix + "." + ext;
}

namespace {

// The last number recover_place_file took per folder and name, and the first failure of the
// running recovery in words.
struct NameNumbers {
  std::mutex mutex;
  std::unordered_map<std::string, int> last;
  std::string failure;
  std::vector<RecoverOutcome> outcomes;
  RecoverTally tally;
  bool fatDestination = false;
};

// File systems that refuse the characters of recover_portable_name: FAT, exFAT, NTFS (kernel
// drivers), and FUSE block file systems (exfat-fuse, ntfs-3g).
bool fat_like(const std::string &folder) {
  if (folder.empty()) return false;
  struct statfs sf {};
  std::string probe = folder;
  // The destination may not exist yet: its nearest existing parent tells.
  while (::statfs(probe.c_str(), &sf) != 0) {
    const size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
      if (::statfs(slash == 0 ? "/" : ".", &sf) != 0) return false;
      break;
    }
    probe.resize(slash);
  }
  switch (static_cast<uint64_t>(sf.f_type)) {
    case 0x4d44:      // MSDOS_SUPER_MAGIC
    case 0x2011BAB0:  // EXFAT_SUPER_MAGIC
    case 0x5346544e:  // NTFS_SB_MAGIC
    case 0x7366746e:  // ntfs3
    case 0x65735546:  // FUSE
      return true;
    default:
      return false;
  }
}

NameNumbers &name_numbers() {
  static NameNumbers numbers;
  return numbers;
}

constexpr size_t kMaxRememberedNames = 1 << 20;

}  // namespace

void recover_session_begin(const std::string &destination) {
  const bool fat = fat_like(destination);
  NameNumbers &nn = name_numbers();
  std::lock_guard<std::mutex> lock(nn.mutex);
  nn.last.clear();
  nn.failure.clear();
  nn.outcomes.clear();
  nn.tally = RecoverTally{};
  nn.fatDestination = fat;
}

std::vector<RecoverOutcome> recover_outcomes() {
  NameNumbers &nn = name_numbers();
  std::lock_guard<std::mutex> lock(nn.mutex);
  return nn.outcomes;
}

RecoverTally recover_tally() {
  NameNumbers &nn = name_numbers();
  std::lock_guard<std::mutex> lock(nn.mutex);
  return nn.tally;
}

bool recover_destination_is_fat() {
  NameNumbers &nn = name_numbers();
  std::lock_guard<std::mutex> lock(nn.mutex);
  return nn.fatDestination;
}

namespace {

void note_outcome(RecoverOutcome outcome, bool kept) {
  NameNumbers &nn = name_numbers();
  std::lock_guard<std::mutex> lock(nn.mutex);
  if (!kept) {
    nn.tally.failed++;
  } else if (outcome.status == kVKStatusBeyondEnd) {
    nn.tally.cutShort++;
  } else {
    nn.tally.partlyUnreadable++;
  }
  if (nn.outcomes.size() < kRecoverMaxOutcomes) nn.outcomes.push_back(std::move(outcome));
}

// The name a card's name takes in the destination.
std::string destination_name(std::string_view name) {
  std::string safe = recover_sanitize_name(name);
  return recover_destination_is_fat() ? recover_portable_name(safe) : safe;
}

}  // namespace

std::string recover_portable_name(std::string_view name) {
  std::string out(name);
  for (char &c : out) {
    if (std::strchr("\"*:<>?|\\", c) != nullptr && c != '\0') c = '_';
  }
  // Trailing dots and blanks are dropped by these file systems: two names would become one.
  for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); i--) out[i - 1] = '_';
  return out;
}

std::string recover_failure_text() {
  NameNumbers &nn = name_numbers();
  std::lock_guard<std::mutex> lock(nn.mutex);
  return nn.failure;
}

void recover_note_failure(const std::string &text) {
  NameNumbers &nn = name_numbers();
  std::lock_guard<std::mutex> lock(nn.mutex);
  if (nn.failure.empty()) nn.failure = text;
}

namespace {

// Takes the first free name of folder/name and its numbered variants through attempt, which
// returns 0 when it took the candidate, EEXIST when the candidate is taken, or another errno.
int take_free_name(const std::string &folder, const std::string &name, const char *verb,
                   const std::function<int(const std::string &)> &attempt, std::string *path) {
  NameNumbers &nn = name_numbers();
  const std::string key = folder + "/" + name;
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(nn.mutex);
    auto it = nn.last.find(key);
    if (it != nn.last.end()) n = it->second;
  }
  for (;; n++) {
    if (n == INT_MAX) {
      trace_report("%s: too many renames for %s", "recover_file", name.c_str());
      return kVKStatusNoFreeName;
    }
    std::string candidate = folder + "/" + (n == 0 ? name : recover_numbered_name(name, n));
    const int err = attempt(candidate);
    if (err == 0) {
      *path = candidate;
      std::lock_guard<std::mutex> lock(nn.mutex);
      if (nn.last.size() >= kMaxRememberedNames) nn.last.clear();
      nn.last[key] = n;
      return 0;
    }
    if (err != EEXIST) {
      print_message("recover_file: Can't %s \"%s\": %s", verb, candidate.c_str(), std::strerror(err));
      recover_note_failure(cx_format("can't create %s: %s", candidate.c_str(), std::strerror(err)));
      errno = err;
      add_error_errno(kErrRecoverOpen);
      return kVKStatusFailed;
    }
  }
}

// Gives a complete file its name, never over anything already there: an atomic rename that
// refuses an existing name where the file system offers one, else a hard link, else a check
// and a rename (file systems with neither, such as some network ones). 0, EEXIST or an errno.
int rename_no_replace(const std::string &from, const std::string &to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Whether a folder entry's name is one recover_create_partial makes.
bool is_partial_name(const std::string &leaf) {
  const size_t prefix = std::strlen(kRecoverPartialPrefix);
  if (leaf.size() != prefix + 8 || leaf.compare(0, prefix, kRecoverPartialPrefix) != 0) return false;
  return std::all_of(leaf.begin() + static_cast<std::ptrdiff_t>(prefix), leaf.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

int recover_create_partial(const std::string &folder, int *fd, std::string *path) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string candidate = folder + "/" + kRecoverPartialPrefix;
    for (int i = 0; i < 8; i++) candidate += kLetters[random() % (sizeof kLetters - 1)];
    int f = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (f >= 0) {
      // Held while the file is written: a sweep by another recovery leaves it alone.
      ::flock(f, LOCK_EX | LOCK_NB);
      *fd = f;
      *path = candidate;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  print_message("recover_file: Can't create a file in \"%s\": %s", folder.c_str(), std::strerror(err));
  recover_note_failure(cx_format("can't create a file in %s: %s", folder.c_str(), std::strerror(err)));
  errno = err;
  add_error_errno(kErrRecoverOpen);
  return kVKStatusFailed;
}

int recover_place_file(const std::string &partial, const std::string &folder, const std::string &name,
                       std::string *path) {
  return take_free_name(
      folder, name, "rename to",
      [&partial](const std::string &candidate) { return rename_no_replace(partial, candidate); }, path);
}

int recover_remove_partials(const std::string &folder) {
  int removed = 0;
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (struct dirent *e = ::readdir(dir)) {
    if (!is_partial_name(e->d_name)) continue;
    std::string path = folder + "/" + e->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Only a regular file that no running recovery holds.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(path.c_str()) == 0) {
      removed++;
    }
    ::close(fd);
  }
  ::closedir(dir);
  if (removed > 0) {
    print_message("Removed %d unfinished files left in \"%s\" by a recovery that was interrupted", removed,
                  folder.c_str());
  }
  return removed;
}

int recover_make_folder(const std::string &parent, const std::string &name, std::string *path,
                        bool *created) {
  *created = false;
  *path = parent + "/" + name;
  if (::mkdir(path->c_str(), 0755) == 0) {
    *created = true;
    return 0;
  }
  if (errno != EEXIST) {
    int err = errno;
    print_message("Can't mkdir \"%s\": %s", path->c_str(), std::strerror(err));
    recover_note_failure(cx_format("can't create the folder %s: %s", path->c_str(), std::strerror(err)));
    add_error(kErrRecoverMkdir);
    return kVKStatusFailed;
  }
  if (is_folder_no_follow(*path)) return 0;
  // Something that is not a folder (a file, a link) has the name: it is the user's and stays
  // as it is; the new folder takes the first free numbered name.
  std::string stem;
  std::string ext;
  split_name(name, &stem, &ext);
  if (!ext.empty()) {
    std::string dotted(1, '.');
    dotted += ext;
    ext = dotted;
  }
  for (int n = 1; n <= kRecoverMaxObstacleRenames; n++) {
    std::string suffix = cx_format("-%02d", n);
    std::string s = stem;
    if (s.size() + suffix.size() + ext.size() > kRecoverNameMax) {
      s.resize(utf8_cut_length(s, kRecoverNameMax > suffix.size() + ext.size()
                                      ? kRecoverNameMax - suffix.size() - ext.size()
                                      : 0));
    }
    std::string target = parent + "/" + s + suffix + ext;
    if (::mkdir(target.c_str(), 0755) == 0) {
      *path = target;
      *created = true;
      return 0;
    }
    if (errno != EEXIST) break;
    if (is_folder_no_follow(target)) {
      *path = target;  // made by an earlier recovery past the same obstacle
      return 0;
    }
  }
  const int err = errno;
  print_message("Can't mkdir \"%s\" or a numbered name beside it: %s", path->c_str(),
                std::strerror(err));
  recover_note_failure(cx_format("can't create the folder %s: %s", path->c_str(), std::strerror(err)));
  errno = err;
  add_error_errno(kErrRecoverMkdirAfterRename);
  return kVKStatusFailed;
}

int recover_make_path(const std::string &path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return 0;
  fs::create_directories(path, ec);
  if (fs::is_directory(path, ec)) return 0;
  print_message("Can't mkdir \"%s\": %s", path.c_str(),
                ec ? ec.message().c_str() : "not a folder");
  recover_note_failure(cx_format("can't create the folder %s: %s", path.c_str(),
                                 ec ? ec.message().c_str() : "not a folder"));
  add_error(kErrRecoverMkdir);
  return kVKStatusFailed;
}

int recover_copy_extents(Medium *medium, const std::vector<FoundFsExtent> &extents, int64_t size,
                         int fd, const char *name, int64_t *written, int64_t *unreadable) {
  *written = 0;
  if (unreadable != nullptr) *unreadable = 0;
  if (size <= 0) return 0;
  const int64_t mediaSize = media_size(medium);
  std::vector<uint8_t> &buf = copy_buffer();
  int result = 0;
  // Whether the medium lets its bytes be copied straight into the file (an image file).
  bool direct = true;
  for (const FoundFsExtent &ext : extents) {
    if (*written >= size) break;
    if (ext.length <= 0) continue;
    if (ext.start < 0 || ext.start >= mediaSize) {
      print_message("Bad starting address for file: %s (error=%d)", name, kVKStatusBeyondEnd);
      add_error(kErrRecoverBadAddress);
      return kVKStatusBeyondEnd;
    }
    int64_t pos = ext.start;
    int64_t left = std::min(ext.length, size - *written);
    while (left > 0) {
      if (aborted()) return kVKStatusAborted;
      if (pos >= mediaSize) {
        print_message("File extends beyond media: %s", name);
        add_error(kErrRecoverBeyondMedia);
        return kVKStatusBeyondEnd;
      }
      if (direct) {
        // What this copies is the same as the read and write below; where it stops short (an
        // unreadable area, a full disk) the read and write below take over and report it.
        const int64_t copied =
            media_copy_to_descriptor(medium, pos, fd, std::min({left, kRecoverDirectStep, mediaSize - pos}));
        if (copied < 0) direct = false;
        if (copied > 0) {
          *written += copied;
          pos += copied;
          left -= copied;
          be_increment_progress_by(copied);
          continue;
        }
      }
      int64_t chunk = std::min({left, kRecoverCopyBuffer, mediaSize - pos});
      // Reads cover whole sectors; the bytes before the start and after the end are dropped.
      int64_t a = pos / kSector * kSector;
      int64_t b = std::min((pos + chunk + kSector - 1) / kSector * kSector, mediaSize);
      int r = read_at(medium, a, buf.data(), b - a);
      if (r == kVKStatusAbortedMediaRemoved) {
        // Nothing more can be read: the card was removed, not damaged.
        print_message("The card was removed while %s was recovered", name);
        return r;
      }
      if (r != 0) {
        print_message("Read error in file: %s (error=%d)", name, r);
        add_error(kErrRecoverRead);
        // Again sector by sector, so that only what cannot be read becomes zeros.
        for (int64_t s = a; s < b; s += kSector) {
          int64_t n = std::min(kSector, b - s);
          uint8_t *p = buf.data() + (s - a);
          if (read_at(medium, s, p, n) != 0) {
            std::memset(p, 0, static_cast<size_t>(n));
            // The part of this sector inside the file.
            const int64_t lo = std::max(s, pos);
            const int64_t hi = std::min(s + n, pos + chunk);
            if (unreadable != nullptr && hi > lo) *unreadable += hi - lo;
          }
        }
        result = kVKStatusPartlyUnreadable;
      }
      int err = 0;
      if (!write_all(fd, buf.data() + (pos - a), chunk, &err)) {
        print_message("Write error for file: %s (error=%d)", name, err);
        recover_note_failure(cx_format("can't write %s: %s", name, std::strerror(err)));
        add_error(kErrRecoverWrite);
        return kVKStatusWriteFailed;
      }
      *written += chunk;
      pos += chunk;
      left -= chunk;
      be_increment_progress_by(chunk);
    }
  }
  if (*written < size) {
    print_message("%s: the extents of %s cover %lld of %lld bytes", "recover_copy_extents", name,
                  static_cast<long long>(*written), static_cast<long long>(size));
    add_error(kErrRecoverBeyondMedia);
    return kVKStatusBeyondEnd;
  }
  return result;
}

int recover_file(FoundFsContext *ctx, int64_t id, const std::string &folder, std::string *path,
                 FoundFsCounts *counts) {
  path->clear();
  VK::NodeInfo info{};
  if (found_fs_node_info(ctx, id, &info) != 0) {
    add_error(kErrRecoverFileInfo);
    return kVKStatusFailed;
  }
  std::string name;
  if ((ctx->options & kFoundFsOptionKeyNames) != 0) {
    std::string stem;
    std::string ext;
    split_name(info.name, &stem, &ext);
    name = cx_format("%020llu", static_cast<unsigned long long>(id));
    if (!ext.empty()) name += "." + ext;
    name = recover_sanitize_name(name);
    if (name.empty()) {
      add_error(kErrRecoverKeyName);
      return kVKStatusFailed;
    }
  } else {
    name = destination_name(info.name);
  }
  be_set_summary(progress_text(name).c_str());
  // The file is written under a partial name and takes its own name only when complete, so
  // that a recovery cut short (a kill, a crash, a pulled disk) never leaves a cut file under a
  // real name; the next recovery into the folder removes what is left.
  int fd = -1;
  std::string partial;
  const std::string shown = folder + "/" + name;  // for messages until the file has its name
  RecoverOutcome outcome;
  outcome.key = info.key;
  outcome.path = shown;
  outcome.size = info.size;
  int st = recover_create_partial(folder, &fd, &partial);
  if (st != 0) {
    outcome.status = st;
    note_outcome(std::move(outcome), false);
    return st;
  }
  int64_t written = 0;
  int64_t unreadable = 0;
  if (info.size > 0) {
    std::vector<FoundFsExtent> extents;
    if (found_fs_extents(ctx, id, &extents) != 0) {
      extents.clear();
      for (int i = 0; i < std::min(info.extentCount, 8); i++) {
        extents.push_back({info.extents[i].start, info.extents[i].length});
      }
    }
    st = recover_copy_extents(ctx->medium, extents, info.size, fd, shown.c_str(), &written,
                              &unreadable);
  }
  if (st != 0 && st != kVKStatusAborted) {
    print_message("Can't copy data fork for \"%s\": %d", shown.c_str(), st);
    add_error(kErrRecoverCopy);
  }
  // A file of which not one byte could be read would be zeros only: it is not kept.
  bool keep = st == 0 || (st == kVKStatusPartlyUnreadable && unreadable < written) ||
              (st == kVKStatusBeyondEnd && written > 0);
  if (st == kVKStatusPartlyUnreadable && !keep) {
    print_message("%s: nothing of \"%s\" could be read; no file is kept", "recover_file", shown.c_str());
  }
  // Named while still open (and held), then closed: a close that reports a failed write
  // removes the named file again.
  std::string made;
  if (keep) {
    int placed = recover_place_file(partial, folder, name, &made);
    if (placed != 0) {
      keep = false;
      st = placed;
    }
  }
  if (keep) set_file_date(fd, made, recover_file_date(info));
  if (::close(fd) != 0 && keep) {
    int err = errno;
    print_message("Write error for file: %s (error=%d)", made.c_str(), err);
    recover_note_failure(cx_format("can't write %s: %s", made.c_str(), std::strerror(err)));
    add_error(kErrRecoverWrite);
    st = kVKStatusWriteFailed;
    keep = false;
    ::unlink(made.c_str());
  }
  outcome.status = st;
  outcome.written = written;
  outcome.unreadable = unreadable;
  if (!keep) {
    if (made.empty()) ::unlink(partial.c_str());
    note_outcome(std::move(outcome), false);
    return st;
  }
  // The file's record tells the host that parts of it are zeros in place of unreadable sectors.
  found_fs_note_unreadable(ctx, id, st == kVKStatusPartlyUnreadable ? unreadable : 0);
  if (st != 0) {
    outcome.file = made;
    note_outcome(std::move(outcome), true);
  }
  *path = made;
  counts->files++;
  counts->bytes += written;
  return st;
}

int64_t recover_file_date(const VK::NodeInfo &info) {
  if (info.captured > 0) return info.captured;
  if ((info.flags & VK::kVKNodeFoundFS) != 0) return info.modified > 0 ? info.modified : info.created;
  return 0;
}

int recover_marked_fs(FoundFsContext *ctx, const std::string &target) {
  print_message("Recovering selected files to \"%s\"", target.c_str());
  ctx->recovered = FoundFsCounts{};
  int st = recover_make_path(target);
  if (st != 0) return st;
  Walk w{ctx, true, true, &ctx->recovered};
  st = walk_children(w, ctx->id_root, target, 0);
  if (st == kVKStatusAborted || aborted()) {
    print_message("User abort during recovery");
    return kVKStatusAborted;
  }
  if (st != 0) print_message("Errors during recovery: %s", error_text().c_str());
  return st;
}

int recover_node_fs(FoundFsContext *ctx, int64_t id, const std::string &target, std::string *path,
                    FoundFsCounts *counts) {
  path->clear();
  int st = recover_make_path(target);
  if (st != 0) return st;
  Walk w{ctx, false, false, counts};
  if (id == ctx->id_root) {
    *path = target;
    st = walk_children(w, id, target, 0);
  } else {
    st = walk_node(w, id, target, 0, path);
  }
  if (st == kVKStatusAborted || aborted()) {
    print_message("User abort during recovery");
    return kVKStatusAborted;
  }
  return st;
}

namespace {

// Why the medium could not be opened, for the host.
void note_medium_failure(Medium *medium, int opened) {
  const std::string path = medium != nullptr ? medium->path : std::string();
  if (opened == MEDIA_REPLACED) {
    recover_note_failure(cx_format("%s is no longer the medium that was scanned (renamed or replaced)",
                                   path.c_str()));
  } else {
    recover_note_failure(cx_format("can't open %s: %s", path.c_str(),
                                   std::strerror(errno != 0 ? errno : ENODEV)));
  }
}

// The folder of a found file system in the destination: its display name.
std::string fs_folder_name(const FoundFsContext *ctx) {
  const std::string display = ctx->fs == nullptr || ctx->fs->displayName.empty()
                                  ? found_fs_display_name(ctx->fs_type, nullptr)
                                  : ctx->fs->displayName;
  return destination_name(display);
}

// Makes the folders that lead to node id where recover_marked puts it, below destination:
// the file system's folder, then the node's folders on the card. *parent: the last of them.
int make_tree_folders(FoundFsContext *ctx, int64_t id, const std::string &destination,
                      std::string *parent, FoundFsCounts *counts) {
  std::vector<std::string> names;  // from the node's folder up
  int64_t at = id;
  for (int depth = 0; at != ctx->id_root; depth++) {
    VK::NodeInfo info{};
    if (depth > kMaxDepth || found_fs_node_info(ctx, at, &info) != 0) {
      add_error(depth > kMaxDepth ? kErrRecoverTooDeep : kErrRecoverFolderInfo);
      return kVKStatusFailed;
    }
    if (at != id) names.push_back(destination_name(info.name));
    if (info.parentId == at || info.parentId <= 0) break;  // a damaged record
    at = info.parentId;
  }
  names.push_back(fs_folder_name(ctx));
  std::string folder = destination;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string made;
    bool created = false;
    int st = recover_make_folder(folder, *it, &made, &created);
    if (st != 0) return st;
    if (created) counts->folders++;
    folder = made;
  }
  *parent = folder;
  return 0;
}

// Whether anything of the file system is selected: its root's state.
bool has_selection(FoundFsContext *ctx) {
  VK::NodeInfo root{};
  return found_fs_node_info(ctx, ctx->id_root, &root) == 0 &&
         (root.flags & VK::kVKNodeSelectionMask) != 0;
}

}  // namespace

int recover_marked(ScanContext *scx, const std::string &destination, FoundFsCounts *counts,
                   int64_t *selected) {
  *counts = FoundFsCounts{};
  if (selected != nullptr) *selected = 0;
  recover_session_begin(destination);
  if (scx == nullptr) return kVKStatusNoScan;
  std::vector<FoundFsContext *> work;
  int64_t total = 0;
  for (ScanFs *f : scx->fsList) {
    FoundFsContext *ctx = found_fs_context(scx, f);
    if (ctx == nullptr || ctx->ops == nullptr || !has_selection(ctx)) continue;
    work.push_back(ctx);
    total += std::max<int64_t>(ctx->selected.bytes, 0);
    if (selected != nullptr) *selected += std::max<int64_t>(ctx->selected.files, 0);
  }
  if (work.empty()) return 0;
  if (scx->readiness != kScanReady || scx->media == nullptr) {
    print_message("Recover marked: the medium of %s is not attached", scx->name.c_str());
    return kVKStatusNoMedia;
  }
  int st = recover_make_path(destination);
  if (st != 0) return st;
  ProgressScope progress(0, total);
  be_set_flag(kBeAbortAllowed, true);
  int result = 0;
  for (FoundFsContext *ctx : work) {
    print_message("Recovering from scan %s fs %s", scx->name.c_str(),
                  ctx->fs->displayName.c_str());
    std::string target;
    bool created = false;
    st = recover_make_folder(destination, fs_folder_name(ctx), &target, &created);
    // A card or image that is no longer the scanned one fails the recovery (nothing is read
    // from it), and the folder made for it goes again.
    const int opened = st == 0 ? media_open(scx->media) : 0;
    if (st == 0 && opened != 0) {
      note_medium_failure(scx->media, opened);
      print_message("Recover marked: can't open the medium of %s", scx->name.c_str());
      st = opened == MEDIA_REPLACED ? kVKStatusAbortedMediaRemoved : kVKStatusCantOpen;
      if (created) ::rmdir(target.c_str());
    } else if (st == 0) {
      ctx->medium = scx->media;
      st = recover_marked_fs(ctx, target);
      ctx->medium = nullptr;
      media_close(scx->media);
      // A folder made for a file system that had nothing to copy goes again (rmdir keeps one
      // that holds anything): a scan that found nothing leaves the destination as it was.
      if (created && ctx->recovered.files == 0 && ctx->recovered.folders == 0 &&
          ::rmdir(target.c_str()) == 0) {
        created = false;
      }
      if (created) ctx->recovered.folders++;
      counts->files += ctx->recovered.files;
      counts->folders += ctx->recovered.folders;
      counts->bytes += ctx->recovered.bytes;
    }
    if (st != 0 && result == 0) result = st;
    if (st == kVKStatusAborted) break;
  }
  return result;
}

int recover_node(uint64_t key, const std::string &destination, std::string *path,
                 FoundFsCounts *counts, bool inTree) {
  path->clear();
  *counts = FoundFsCounts{};
  FoundFsContext *ctx = found_fs_by_key(key);
  if (ctx == nullptr || ctx->ops == nullptr) return kVKStatusNoFileSystem;
  int64_t id = vk_key_node(key) == kVKKeyLowAllNodes ? ctx->id_root
                                                      : static_cast<int64_t>(vk_key_node(key));
  return recover_node_of(ctx, id, destination, path, counts, inTree);
}

int recover_node_of(FoundFsContext *ctx, int64_t id, const std::string &destination,
                    std::string *path, FoundFsCounts *counts, bool inTree) {
  path->clear();
  *counts = FoundFsCounts{};
  if (ctx == nullptr || ctx->ops == nullptr) return kVKStatusNoFileSystem;
  ScanContext *scx = ctx->scx;
  if (scx == nullptr || scx->readiness != kScanReady || scx->media == nullptr) {
    return kVKStatusNoMedia;
  }
  recover_session_begin(destination);
  if (const int opened = media_open(scx->media); opened != 0) {
    note_medium_failure(scx->media, opened);
    return opened == MEDIA_REPLACED ? kVKStatusAbortedMediaRemoved : kVKStatusCantOpen;
  }
  VK::NodeInfo info{};
  int64_t total = found_fs_node_info(ctx, id, &info) == 0 && (info.flags & VK::kVKNodeFolder) == 0
                      ? info.size
                      : 0;
  ProgressScope progress(0, total);
  be_set_flag(kBeAbortAllowed, true);
  ctx->medium = scx->media;
  std::string target = destination;
  int st = 0;
  if (inTree) {
    st = recover_make_path(destination);
    // The file system's root is its folder itself; any other node goes into its parent's.
    if (st == 0 && id == ctx->id_root) {
      bool created = false;
      st = recover_make_folder(destination, fs_folder_name(ctx), &target, &created);
      if (created) counts->folders++;
    } else if (st == 0) {
      st = make_tree_folders(ctx, id, destination, &target, counts);
    }
  }
  if (st == 0) st = recover_node_fs(ctx, id, target, path, counts);
  ctx->medium = nullptr;
  media_close(scx->media);
  if (st != 0) print_message("Recovery failed: %s", error_text().c_str());
  return st;
}

int recover_read_node(FoundFsContext *ctx, int64_t id, int64_t offset, int64_t length,
                      std::vector<uint8_t> *out) {
  out->clear();
  if (ctx == nullptr || offset < 0 || length < 0 || length > kRecoverMaxNodeRead) {
    return kVKStatusFailed;
  }
  VK::NodeInfo info{};
  int st = found_fs_node_info(ctx, id, &info);
  if (st != 0) return st;
  if ((info.flags & VK::kVKNodeFolder) != 0) return kVKStatusFailed;
  if (offset >= info.size || length == 0) return 0;
  length = std::min(length, info.size - offset);
  std::vector<FoundFsExtent> extents;
  if (found_fs_extents(ctx, id, &extents) != 0) return kVKStatusFailed;
  ScanContext *scx = ctx->scx;
  if (scx == nullptr || scx->media == nullptr) return kVKStatusNoMedia;
  if (media_open(scx->media) != 0) return kVKStatusCantOpen;
  const int64_t mediaSize = media_size(scx->media);
  int result = 0;
  int64_t skip = offset;
  std::vector<uint8_t> sector(static_cast<size_t>(kSector));
  for (const FoundFsExtent &ext : extents) {
    if (static_cast<int64_t>(out->size()) >= length) break;
    if (ext.length <= 0) continue;
    if (skip >= ext.length) {
      skip -= ext.length;
      continue;
    }
    int64_t pos = 0;
    if (ext.start < 0 || __builtin_add_overflow(ext.start, skip, &pos) || pos >= mediaSize) break;
    int64_t n = std::min(ext.length - skip, length - static_cast<int64_t>(out->size()));
    skip = 0;
    n = std::min(n, mediaSize - pos);
    size_t at = out->size();
    out->resize(at + static_cast<size_t>(n));
    // Sector by sector where the bulk read fails.
    if (read_at(scx->media, pos, out->data() + at, n) != 0) {
      for (int64_t done = 0; done < n;) {
        int64_t s = (pos + done) / kSector * kSector;
        int64_t e = std::min(s + kSector, mediaSize);
        int64_t from = pos + done - s;
        int64_t take = std::min(e - s - from, n - done);
        if (read_at(scx->media, s, sector.data(), e - s) != 0) {
          std::memset(sector.data(), 0, sector.size());
          result = kVKStatusPartlyUnreadable;
        }
        std::memcpy(out->data() + at + done, sector.data() + from, static_cast<size_t>(take));
        done += take;
      }
    }
    if (pos + n >= mediaSize) break;
  }
  media_close(scx->media);
  return result;
}
