// Saved-scans files. See saved_scans.h.
#include "scan/saved_scans.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/progress.h"
#include "foundation/status.h"
#include "foundation/notify.h"
#include "scan/driver.h"
#include "scan/reattach.h"
#include "scan/scan_ctx.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderSize = 24;
constexpr size_t kChunkHeaderSize = 32;
constexpr size_t kPiece = 32 * 1024;
constexpr size_t kMaxName = 1023;
constexpr uint64_t kMaxScanList = 10 << 20;
constexpr const char *kScanList = "ScanInfoList";

std::array<unsigned char, kHeaderSize> file_header() {
  std::array<unsigned char, kHeaderSize> h{};
  std::memcpy(h.data(), "FileArch", 8);
  h[8] = 1;  // version
  h[9] = 1;  // gzip-compressed
  std::memcpy(h.data() + 16, "VK3scan", 8);  // with its NUL
  return h;
}

// ---- Writing ---------------------------------------------------------------------------------

// Writes the container, or only adds up the bytes of the files (the measuring pass).
class Writer {
 public:
  Writer(gzFile gz, bool measuring) : gz_(gz), measuring_(measuring) {}
  bool ok() const { return ok_; }
  uint64_t measured() const { return measured_; }
  const std::string &error() const { return error_; }

  void chunk(const char type[4], uint64_t length) {
    unsigned char h[kChunkHeaderSize] = {'B', 'l', 'k', 0};
    std::memcpy(h + 4, type, 4);
    for (int i = 0; i < 8; i++) h[24 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    put(h, sizeof h);
  }
  void name(const char type[4], const std::string &text) {
    chunk(type, text.size() + 1);
    put(text.c_str(), text.size() + 1);
  }
  void header() {
    auto h = file_header();
    put(h.data(), h.size());
  }
  // "fnam" and "fdat" of a file of the slot folder.
  void file(const std::string &name, const std::string &path) {
    if (!ok_) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      fail(cx_format("Can't open %s: %s", path.c_str(), std::strerror(errno)));
      if (fd >= 0) ::close(fd);
      return;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    this->name("fnam", name);
    chunk("fdat", size);
    if (measuring_) {
      measured_ += size;
      ::close(fd);
      return;
    }
    std::vector<char> buf(kPiece);
    uint64_t done = 0;
    while (ok_ && done < size) {
      ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(kPiece, size - done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(cx_format("Can't read %s: %s", path.c_str(), n == 0 ? "the file got shorter" : std::strerror(errno)));
        break;
      }
      put(buf.data(), static_cast<size_t>(n));
      done += static_cast<uint64_t>(n);
      be_increment_progress_by(n);
    }
    ::close(fd);
  }
  void bytes(const std::string &name, const void *data, size_t size) {
    this->name("fnam", name);
    chunk("fdat", size);
    put(data, size);
  }

 private:
  void put(const void *data, size_t size) {
    if (!ok_ || measuring_ || size == 0) return;
    if (gzwrite(gz_, data, static_cast<unsigned>(size)) != static_cast<int>(size)) {
      int zerr = 0;
      const char *text = gzerror(gz_, &zerr);
      fail(cx_format("write failed: %s", zerr == Z_ERRNO ? std::strerror(errno) : text));
    }
  }
  void fail(const std::string &text) {
    if (ok_) error_ = text;
    ok_ = false;
  }

  gzFile gz_;
  bool measuring_;
  bool ok_ = true;
  uint64_t measured_ = 0;
  std::string error_;
};

// The slot folder's files below it: folders first by name, then their files, recursively.
void write_folder(Writer &w, const fs::path &dir, const std::string &name) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry &e : entries) {
    std::error_code ec2;
    if (e.is_symlink(ec2)) continue;
    std::string child = name + "\\" + e.path().filename().string();
    if (e.is_directory(ec2)) {
      w.name("dnam", child);
      write_folder(w, e.path(), child);
    } else if (e.is_regular_file(ec2)) {
      w.file(child, e.path().string());
    }
  }
}

void write_contents(Writer &w, ScanContext *scx) {
  w.header();
  ScanInfo info;
  scan_ctx_info(scx, &info);
  info.matchScore = 0;  // of this computer's media only
  w.bytes(kScanList, &info, sizeof info);
  std::string slot = scan_ctx_slot_name(scx);
  // The context and the key first: they describe the scan.
  for (const char *file : {"context", "key"}) {
    std::string path = scan_ctx_file_path(scx, file);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) w.file(slot + "\\" + file, path);
  }
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(scx->directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry &e : entries) {
    std::error_code ec2;
    std::string leaf = e.path().filename().string();
    if (e.is_symlink(ec2) || leaf == "context" || leaf == "key") continue;
    std::string child = slot + "\\" + leaf;
    if (e.is_directory(ec2)) {
      w.name("dnam", child);
      write_folder(w, e.path(), child);
    } else if (e.is_regular_file(ec2)) {
      w.file(child, e.path().string());
    }
  }
  w.chunk("eof ", 0);
}

// One pass: the container into the descriptor (which the pass closes), or nowhere when
// measuring (fd -1).
bool save_pass(ScanContext *scx, int fd, bool measuring, uint64_t *measured, std::string *error) {
  gzFile gz = nullptr;
  if (!measuring) {
    gz = gzdopen(fd, "wb");
    if (gz == nullptr) {
      ::close(fd);
      *error = "can't start the compressed stream";
      return false;
    }
    gzbuffer(gz, 128 * 1024);
  }
  Writer w(gz, measuring);
  write_contents(w, scx);
  bool ok = w.ok();
  *error = w.error();
  if (gz != nullptr && gzclose(gz) != Z_OK && ok) {
    ok = false;
    *error = "the file could not be completed";
  }
  *measured = w.measured();
  return ok;
}

// ---- Reading ---------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(const std::string &path) : gz_(gzopen(path.c_str(), "rb")) {}
  ~Reader() {
    if (gz_ != nullptr) gzclose(gz_);
  }
  bool open() const { return gz_ != nullptr; }
  bool read(void *buf, size_t size) {
    if (size == 0) return true;
    return gz_ != nullptr && gzread(gz_, buf, static_cast<unsigned>(size)) == static_cast<int>(size);
  }
  bool header() {
    unsigned char h[kHeaderSize];
    if (!read(h, sizeof h)) return false;
    auto want = file_header();
    return std::memcmp(h, want.data(), 9) == 0 && std::memcmp(h + 16, want.data() + 16, 8) == 0;
  }
  // The next chunk's type and length; false at a cut or damaged header.
  bool chunk(std::string *type, uint64_t *length) {
    unsigned char h[kChunkHeaderSize];
    if (!read(h, sizeof h) || std::memcmp(h, "Blk\0", 4) != 0) return false;
    type->assign(reinterpret_cast<char *>(h + 4), 4);
    *length = 0;
    for (int i = 0; i < 8; i++) *length = *length << 8 | h[24 + i];
    return true;
  }
  bool skip(uint64_t length) {
    char buf[kPiece];
    while (length > 0) {
      if (be_get_flag(kBeAbortRequested)) return false;
      size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, length));
      if (!read(buf, n)) return false;
      length -= n;
    }
    return true;
  }
  // A NUL-terminated name of at most kMaxName bytes with no NUL inside.
  bool name(uint64_t length, std::string *out) {
    if (length == 0 || length > kMaxName + 1) return false;
    std::string text(static_cast<size_t>(length), '\0');
    if (!read(text.data(), text.size())) return false;
    if (text.back() != '\0') return false;
    text.pop_back();
    if (text.find('\0') != std::string::npos) return false;
    *out = text;
    return true;
  }

 private:
  gzFile gz_;
};

struct ScanList {
  std::vector<ScanInfo> records;
  bool found = false;
  uint64_t declared = 0;    // the bytes the file's data chunks declare, as far as read
  bool tooLarge = false;    // they passed the budget: reading stopped there
};

// The scan list, and the sum of the declared data sizes, stopping as soon as that sum passes
// the budget (a file that would expand beyond it is refused before a byte is written).
bool read_scan_list(const std::string &path, uint64_t budget, ScanList *out) {
  Reader r(path);
  if (!r.open() || !r.header()) return false;
  std::string type, name;
  uint64_t length = 0;
  auto declare = [&](uint64_t n) {
    out->declared = n > UINT64_MAX - out->declared ? UINT64_MAX : out->declared + n;
    out->tooLarge = out->declared > budget;
    return !out->tooLarge;
  };
  while (r.chunk(&type, &length)) {
    if (type == "eof ") return true;
    if (type != "fnam") {
      if (type == "fdat" && !declare(length)) return false;
      if (!r.skip(length)) return false;
      continue;
    }
    if (!r.name(length, &name) || !r.chunk(&type, &length) || type != "fdat") return false;
    if (!declare(length)) return false;
    bool isList = name.size() >= 12 && name.compare(name.size() - 12, 12, kScanList) == 0;
    if (!isList || out->found) {
      if (!r.skip(length)) return false;
      continue;
    }
    if (length > kMaxScanList) return false;
    std::string bytes(static_cast<size_t>(length), '\0');
    if (!r.read(bytes.data(), bytes.size())) return false;
    out->found = true;
    for (size_t at = 0; at + sizeof(ScanInfo) <= bytes.size(); at += sizeof(ScanInfo)) {
      ScanInfo info;
      std::memcpy(&info, bytes.data() + at, sizeof info);
      out->records.push_back(info);
    }
  }
  return false;  // cut before "eof "
}

std::string slot_folder(int slot) { return cx_format("Scan.%02d", slot); }

// Where a name of the file lands: "" to skip it, or the path inside the new slot folder.
// False for a name that must not be extracted at all.
bool map_name(const std::string &name, const std::map<int, std::string> &slots, std::string *out) {
  out->clear();
  if (name == kScanList) return true;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('\\', start);
    parts.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const std::string &p : parts) {
    if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos) return false;
  }
  const std::string &first = parts[0];
  if (first.size() != 7 || first.compare(0, 5, "Scan.") != 0) return false;
  if (!std::isdigit(static_cast<unsigned char>(first[5])) || !std::isdigit(static_cast<unsigned char>(first[6]))) {
    print_message("Bad Scan.%%d in far path %s", name.c_str());
    return true;  // skipped with its data
  }
  int slot = (first[5] - '0') * 10 + (first[6] - '0');
  auto it = slots.find(slot);
  if (it == slots.end()) return true;  // a slot the list does not name: skipped
  std::string path = it->second;
  for (size_t i = 1; i < parts.size(); i++) path += "/" + parts[i];
  // Components are plain names, so the path cannot leave the folder; checked all the same.
  fs::path normal = fs::path(path).lexically_normal();
  std::string base = fs::path(it->second).lexically_normal().string();
  if (normal.string().rfind(base + "/", 0) != 0 && normal.string() != base) return false;
  *out = normal.string();
  return true;
}

bool extract(const std::string &path, const std::map<int, std::string> &slots, uint64_t budget, int *status,
             std::string *error) {
  Reader r(path);
  uint64_t written = 0;
  if (!r.open() || !r.header()) {
    *error = "not a saved-scans file";
    return false;
  }
  std::string type, name, target;
  uint64_t length = 0;
  while (r.chunk(&type, &length)) {
    if (type == "eof ") return true;
    if (type == "dnam") {
      if (!r.name(length, &name)) {
        *error = "a folder name is too long or damaged";
        return false;
      }
      if (!map_name(name, slots, &target)) {
        *error = cx_format("the name \"%s\" is not accepted", name.c_str());
        return false;
      }
      std::error_code ec;
      if (!target.empty() && !fs::create_directories(target, ec) && ec) {
        *error = cx_format("can't create %s: %s", target.c_str(), ec.message().c_str());
        return false;
      }
      continue;
    }
    if (type != "fnam") {
      *error = cx_format("unexpected chunk \"%s\"", type.c_str());
      return false;
    }
    if (!r.name(length, &name)) {
      *error = "a file name is too long or damaged";
      return false;
    }
    if (!map_name(name, slots, &target)) {
      *error = cx_format("the name \"%s\" is not accepted", name.c_str());
      return false;
    }
    if (!r.chunk(&type, &length) || type != "fdat") {
      *error = cx_format("no data for %s", name.c_str());
      return false;
    }
    if (target.empty()) {
      if (!r.skip(length)) {
        *error = be_get_flag(kBeAbortRequested) ? "stopped" : "the file is cut short";
        if (be_get_flag(kBeAbortRequested)) *status = kVKStatusAborted;
        return false;
      }
      continue;
    }
    // Checked again while writing: the data cannot outgrow what the list pass allowed.
    if (length > budget - written) {
      *error = "the scans are larger than the workspace's disk can take";
      *status = kVKStatusNoMemory;
      return false;
    }
    written += length;
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = cx_format("can't create %s: %s", target.c_str(), std::strerror(errno));
      return false;
    }
    char buf[kPiece];
    bool ok = true;
    while (ok && length > 0) {
      if (be_get_flag(kBeAbortRequested)) {
        *error = "stopped";
        *status = kVKStatusAborted;
        ok = false;
        break;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, length));
      if (!r.read(buf, n)) {
        *error = "the file is cut short";
        ok = false;
        break;
      }
      for (size_t done = 0; ok && done < n;) {
        ssize_t w = ::write(fd, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          *error = cx_format("can't write %s: %s", target.c_str(), std::strerror(errno));
          ok = false;
        } else {
          done += static_cast<size_t>(w);
        }
      }
      length -= n;
    }
    if (::close(fd) != 0 && ok) {
      *error = cx_format("can't write %s: %s", target.c_str(), std::strerror(errno));
      ok = false;
    }
    if (!ok) return false;
  }
  *error = "the file is cut short";
  return false;
}

}  // namespace

namespace {

// A new file beside path under a random name ".<name>.XXXXXX.part", made with O_EXCL and
// O_NOFOLLOW so that nothing already there (a planted link included) is opened. The descriptor,
// or -1 with the reason.
int create_beside(const std::string &path, std::string *part, std::string *error) {
  fs::path p(path);
  std::string leaf = p.filename().string();
  if (leaf.size() > 200) leaf.resize(200);  // room for the decoration within a 255-byte name
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string tag;
    for (int i = 0; i < 8; i++) tag += kLetters[random() % (sizeof kLetters - 1)];
    *part = (p.parent_path() / ("." + leaf + "." + tag + ".part")).string();
    int fd = ::open(part->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  *error = cx_format("can't create a file beside %s: %s", path.c_str(), std::strerror(errno));
  part->clear();
  return -1;
}

// What is at the path now: 0 nothing, 1 a regular file (its identity in *st), -1 anything else
// or an error.
int target_kind(const std::string &path, struct stat *st) {
  if (::lstat(path.c_str(), st) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISREG(st->st_mode) ? 1 : -1;
}

}  // namespace

int saved_scans_save(ScanContext *scx, const std::string &path, bool replace) {
  TraceScope channel("S");
  if (path.empty() || scx == nullptr || scx->directory.empty()) return kVKStatusFailed;
  if (scx->state == kScanStateScanning || scx->state == kScanStateSuspending || scan_running() == scx) {
    print_message("Scan file save of %s refused: the scan is running", path.c_str());
    return kVKStatusFailed;
  }
  // Only a regular file is ever replaced, and only when asked; a link, folder, device node or
  // pipe at the path stays as it is.
  struct stat before {};
  const int kind = target_kind(path, &before);
  if (kind < 0) {
    print_message("Scan file save of %s refused: the path is not a regular file", path.c_str());
    return kVKStatusCantOpen;
  }
  if (kind == 1 && !replace) {
    print_message("Scan file save of %s refused: the file exists", path.c_str());
    return kVKStatusNoFreeName;
  }
  print_message("Saving scan file for %d scans", 1);
  // The scan's files are written afresh first, unless they cannot be read back (a Bad scan
  // is carried as it is).
  if (scx->readiness != kScanBad && scx->readiness != kScanIncompatible) scan_ctx_archive(scx);
  uint64_t total = 0;
  std::string error;
  bool ok = save_pass(scx, -1, true, &total, &error);
  // The file is written beside the path and takes its place only when complete: a failed
  // save leaves no part of a file, and whatever was at the path stays.
  std::string part;
  int status = kVKStatusFailed;
  if (ok) {
    print_message("Scan file save of %s succeeded", "(measuring)");
    int fd = create_beside(path, &part, &error);
    ok = fd >= 0;
    if (ok) {
      be_progress_push(0, static_cast<int64_t>(total));
      ok = save_pass(scx, fd, false, &total, &error);
      be_progress_pop();
    }
  }
  if (ok) {
    // The path is checked again: it is replaced only when it is still what was checked above.
    struct stat now {};
    const int kindNow = target_kind(path, &now);
    if (kindNow == 0) {
      if (renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        ok = false;
        error = std::strerror(errno);
        if (errno == EEXIST) status = kVKStatusNoFreeName;
      }
    } else if (kindNow == 1 && kind == 1 && now.st_dev == before.st_dev && now.st_ino == before.st_ino) {
      if (::rename(part.c_str(), path.c_str()) != 0) {
        ok = false;
        error = std::strerror(errno);
      }
    } else {
      ok = false;
      error = "the path changed while the file was written";
      status = kindNow == 1 ? kVKStatusNoFreeName : kVKStatusCantOpen;
    }
  }
  if (ok) {
    print_message("Scan file save of %s succeeded", path.c_str());
    return kVKStatusOK;
  }
  print_message("Scan file save of %s failed: %s", path.c_str(), error.c_str());
  if (!part.empty()) ::unlink(part.c_str());
  return status;
}

namespace {

// Slots being loaded are extracted into hidden folders beside the slot folders and renamed to
// "Scan.NN" only when complete, so that a load cut short (a kill, a full disk) never leaves a
// slot folder that would be listed as a scan.
constexpr const char *kLoadingPrefix = ".loading-";

uint64_t g_budgetForTests = 0;

// What an extraction may write: the free space of the workspace's disk less a reserve.
uint64_t expansion_budget(const std::string &workspace) {
  if (g_budgetForTests != 0) return g_budgetForTests;
  std::error_code ec;
  fs::space_info space = fs::space(workspace, ec);
  if (ec || space.available == static_cast<uintmax_t>(-1)) return 0;
  const uint64_t reserve = std::max<uint64_t>(uint64_t{256} << 20, space.available / 20);
  return space.available > reserve ? space.available - reserve : 0;
}

// Removes what an earlier load that was killed left aside (the workspace is used by one engine
// at a time, so no load is running there now). Links are removed, never followed.
void remove_load_leftovers(const std::string &workspace) {
  std::error_code ec;
  for (fs::directory_iterator it(workspace, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string leaf = it->path().filename().string();
    if (leaf.rfind(kLoadingPrefix, 0) != 0) continue;
    std::error_code ec2;
    fs::remove_all(it->path(), ec2);
    print_message("Removed %s, left by a load of scans that did not finish", it->path().c_str());
  }
}

}  // namespace

void saved_scans_set_budget_for_tests(uint64_t bytes) { g_budgetForTests = bytes; }

int saved_scans_load(ScanWorkspace *ws, const std::string &path) {
  TraceScope channel("S");
  print_message("Loading scans from %s", path.c_str());
  if (ws == nullptr || path.empty()) return kVKStatusFailed;
  be_set_flag(kBeAbortRequested, false);
  remove_load_leftovers(ws->path);
  const uint64_t budget = expansion_budget(ws->path);
  ScanList list;
  bool listed = read_scan_list(path, budget, &list);
  if (list.tooLarge) {
    print_message("The scans of %s declare more than %llu bytes, more than the workspace's disk can take", path.c_str(),
                  static_cast<unsigned long long>(budget));
    return kVKStatusNoMemory;
  }
  if (be_get_flag(kBeAbortRequested)) {
    print_message("Loading scans from %s stopped", path.c_str());
    return kVKStatusAborted;
  }
  if (!listed || list.records.empty()) {
    add_error(kErrNoScanList);
    print_message("No scan list in %s", path.c_str());
    return kVKStatusFailed;
  }
  // Slot numbers come from the file: 1..15, each once.
  std::vector<int> oldSlots;
  for (const ScanInfo &info : list.records) {
    if (info.slot < 1 || info.slot > kScanNumSlots ||
        std::find(oldSlots.begin(), oldSlots.end(), info.slot) != oldSlots.end()) {
      print_message("Bad slot %d in the scan list of %s", info.slot, path.c_str());
      return kVKStatusFailed;
    }
    oldSlots.push_back(info.slot);
  }
  std::vector<int> free;
  for (int n = 1; n <= kScanNumSlots; n++) {
    std::error_code ec;
    if (scan_ctx_by_slot(n) == nullptr && !fs::exists(fs::symlink_status(fs::path(ws->path) / slot_folder(n), ec))) {
      free.push_back(n);
    }
  }
  int count = static_cast<int>(oldSlots.size());
  if (static_cast<int>(free.size()) < count) {
    print_message("Request to load %d scans, but only %d slots available", count, static_cast<int>(free.size()));
    return kVKStatusNoSlotsForFile;
  }
  std::map<int, std::string> slots;  // old slot -> the folder it is extracted into
  std::vector<std::pair<std::string, int>> places;  // that folder and its new slot
  for (int i = 0; i < count; i++) {
    std::string aside = ws->path + "/" + kLoadingPrefix + slot_folder(free[i]);
    slots[oldSlots[i]] = aside;
    places.emplace_back(aside, free[i]);
  }
  std::string error;
  int status = kVKStatusFailed;
  bool ok = true;
  for (const auto &[old, dir] : slots) {
    std::error_code ec;
    if (!fs::create_directory(dir, ec)) {
      error = cx_format("can't create %s", dir.c_str());
      ok = false;
    }
  }
  if (ok) ok = extract(path, slots, budget, &status, &error);
  // Complete: each folder takes its slot's name (never over anything already there).
  std::vector<int> newSlots;
  if (ok) {
    for (const auto &[aside, slot] : places) {
      std::string final = ws->path + "/" + slot_folder(slot);
      if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
        error = cx_format("can't rename %s to %s: %s", aside.c_str(), final.c_str(), std::strerror(errno));
        ok = false;
        break;
      }
      newSlots.push_back(slot);
    }
  }
  if (!ok) {
    print_message("Errors extracting scans from %s: %s", path.c_str(), error.c_str());
    for (const auto &[aside, slot] : places) {
      std::error_code ec;
      fs::remove_all(aside, ec);
    }
    for (int slot : newSlots) {
      std::error_code ec;
      fs::remove_all(fs::path(ws->path) / slot_folder(slot), ec);
    }
    return status;
  }
  int loaded = 0;
  for (int slot : newSlots) {
    int st = scan_ctx_load_slot(ws, slot);
    if (st == 0) loaded++;
    print_message(st == 0 ? "Loading scan slot %d from %s succeeded." : "Loading scan slot %d from %s failed.", slot,
                  path.c_str());
  }
  scan_ctx_match_all();
  bus_post(kEventScansChanged, nullptr);
  print_message("Loaded %d scans, status = %d", loaded, 0);
  return kVKStatusOK;
}
