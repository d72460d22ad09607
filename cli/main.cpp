// lumenvault-cli: the command-line front of the recovery engine.
//
// A thin host over the engine's public operations (vkengine.h): it creates one engine, lists
// the media, scans a card or an image file of one, prints what the scan found per catalog
// folder (or every file), and recovers the whole scan into a folder. Everything a user of the
// desktop program can do to get files back works here without a display and in scripts.
//
// The engine runs its long operations on its own command thread and announces their ends
// through the callback object and the notification centre; this tool posts one operation at a
// time and waits for its end, polling the progress state to draw progress on standard error.
// Results go to standard output as text, or as one JSON document with --json.
//
// Exit status: 0 success, 1 a failed operation or a missing or unreadable SOURCE or DIR,
// 2 bad usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <zlib.h>

#include "foundation/notify.h"
#include "front/vkengine.h"
#include "disk_filter.h"
#include "json_writer.h"

#ifndef LV_VERSION
#define LV_VERSION "0.1.0"
#endif
#ifndef LV_DEMO_CARD
#define LV_DEMO_CARD ""
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char *kProgram = "lumenvault-cli";
constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Catalog trees are shallow; a deeper walk means a damaged catalog, not a real folder.
constexpr int kMaxTreeDepth = 64;

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

const char kUsage[] =
    "usage: lumenvault-cli media [--json] [--verbose]\n"
    "       lumenvault-cli scan SOURCE [--deep|--quick|--deleted] [--recover DIR] [--list]\n"
    "                           [--json] [--workspace DIR [--keep]] [--verbose]\n"
    "       lumenvault-cli scan --resume KEY --workspace DIR [--recover DIR] [--list] [--json]\n"
    "       lumenvault-cli scans --workspace DIR [--json]\n"
    "       lumenvault-cli recover KEY --workspace DIR --recover DIR [--list] [--json]\n"
    "       lumenvault-cli save-scan KEY FILE --workspace DIR\n"
    "       lumenvault-cli load-scans FILE --workspace DIR [--json]\n"
    "       lumenvault-cli format DEVICE --fs fat32|exfat [--gpt] [--label TEXT] [--secure] --yes\n"
    "       lumenvault-cli test DEVICE [--json]\n"
    "       lumenvault-cli --version | --help\n";

const char kHelp[] =
    "\n"
    "Brings back lost photos, movies and sound recordings from camera memory cards.\n"
    "\n"
    "Commands:\n"
    "  media             list the cards the engine sees (removable disks of up to 2 TiB)\n"
    "  scan SOURCE       scan SOURCE, a card's block device (/dev/sdb, /dev/mmcblk0) or an\n"
    "                    image file of a card (raw card image, UDIF or DiskCopy 4.2 image),\n"
    "                    then print per catalog folder the number of files and bytes found\n"
    "                    ('scan --demo' scans the sample card that comes with the program)\n"
    "\n"
    "  scans             list the scans kept in a workspace: key, state, type, readiness,\n"
    "                    medium and match score (a scan is Ready when its card is present)\n"
    "  recover KEY       recover every file of a kept scan into the folder of --recover\n"
    "  save-scan KEY FILE  write a kept scan into one file, for another workspace or computer\n"
    "  load-scans FILE   add the scans of such a file to the workspace\n"
    "  format DEVICE     erase a card and make one FAT32 or exFAT file system on it (--fs);\n"
    "                    --gpt for a GPT map instead of MBR, --secure to overwrite every byte\n"
    "                    with zeros first; nothing happens without --yes\n"
    "  test DEVICE       read every block of a card and count the unreadable ones\n"
    "\n"
    "Options of scan:\n"
    "  --deep            recognise files by their content in every block (the default)\n"
    "  --quick           list the files of the card's file system\n"
    "  --deleted         list the files of the card's file system, deleted ones included\n"
    "  --recover DIR     recover every found file into DIR (created when its parent exists;\n"
    "                    files already there are never overwritten)\n"
    "  --list            print every found file: size, start offset, flags and catalog path\n"
    "  --workspace DIR   keep the engine's working files and log in DIR (created when its\n"
    "                    parent exists); one run at a time uses a workspace. Without it a\n"
    "                    temporary folder is used and removed at exit\n"
    "  --keep            keep the scan in the workspace and print its key; Ctrl-C then\n"
    "                    suspends the scan, and 'scan --resume KEY' finishes it\n"
    "\n"
    "Options of both:\n"
    "  --json            print one JSON document on standard output instead of text\n"
    "  --verbose         show the engine's diagnostics on standard error (they are always\n"
    "                    written to the engine log ScanEngineLog.txt in the workspace)\n"
    "\n"
    "Progress is shown on standard error. Ctrl-C (or SIGTERM, or a closed terminal) stops the\n"
    "running scan or recovery and the tool ends cleanly; a second Ctrl-C ends it at once.\n"
    "\n"
    "Exit status: 0 success; 1 the scan or recovery failed, was stopped, or SOURCE or DIR is\n"
    "missing or unreadable; 2 bad usage.\n";

// ---- Small helpers ---------------------------------------------------------------------------

// One line, whatever the paths in it hold.
void error_line(const std::string &text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, escape_line(text).c_str());
}

// Paths reach the engine as UTF-8 text: a name with other bytes would be changed on the way
// and the files written elsewhere, so it is refused instead.
bool refuse_non_utf8(const std::string &what, const std::string &path, std::string *why) {
  if (utf8_valid(path)) return false;
  *why = what + " " + path + " is not valid UTF-8; rename it or choose another folder";
  return true;
}

int usage_error(const std::string &text) {
  error_line(text);
  std::fprintf(stderr, "%sTry 'lumenvault-cli --help' for more information.\n", kUsage);
  return kExitUsage;
}

// A size in powers of 1024 for people; scripts read the exact counts from --json.
std::string size_text(int64_t bytes) {
  static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// Text output keeps one line per item: names from a card may hold any byte.
std::string printable(const std::string &utf8) {
  std::string out = utf8_repair(utf8);
  for (char &c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string home_folder() {
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  struct passwd pw;
  struct passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string scan_type_name(int type) {
  switch (type) {
    case 1: return "quick";
    case 2: return "deleted";
    default: return "deep";
  }
}

// The engine's statuses in words, for the one-line error of a failed operation.
std::string status_text(int status) {
  switch (status) {
    case kVKStatusOK: return "success";
    case kVKStatusFailed: return "the operation failed";
    case kVKStatusWriteFailed: return "a file could not be written";
    case kVKStatusCantOpen: return "the medium or the workspace could not be opened";
    case kVKStatusAborted: return "stopped by the user";
    case kVKStatusNoMedia: return "the medium is not available";
    case kVKStatusQuickScanDisabled: return "quick scans are disabled";
    case kVKStatusNoSlotsForFile: return "no room for another file";
    case kVKStatusNoScan: return "no such scan";
    case kVKStatusNoFileSystem: return "no found file system for that item";
    case kVKStatusArchiveUnreadable: return "the scan's archive is unreadable";
    case kVKStatusBeyondEnd: return "a file lies beyond the end of the medium";
    case kVKStatusSuspended: return "suspended";
    case kVKStatusAbortedMediaRemoved: return "stopped: the medium was removed";
    case kVKStatusSuspendedMediaRemoved: return "suspended: the medium was removed";
    case kVKStatusPartlyUnreadable: return "parts of the medium could not be read";
    case kVKStatusNoFreeName: return "no free file name";
    case kVKStatusNoFileSystemFound: return "no file system found on the medium";
    case kVKStatusNoFreeSlot: return "no free scan slot in the workspace";
    case kVKStatusCatalogError: return "catalog database error";
    default: return "error";
  }
}

// A scan's key as the tool prints it and reads it back: 16 hexadecimal digits.
std::string key_text(uint64_t key) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, key);
  return text;
}

bool parse_key(const std::string &text, uint64_t *key) {
  std::string digits = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 16) return false;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  *key = std::strtoull(digits.c_str(), nullptr, 16);
  return true;
}

// A new private folder in $TMPDIR (or /tmp).
bool make_temp_folder(const char *prefix, std::string *path, std::string *why) {
  const char *tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  if (refuse_non_utf8("TMPDIR", base, why)) return false;
  std::string pattern = base + "/" + prefix + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    *why = pattern + ": " + std::strerror(errno);
    return false;
  }
  *path = buf.data();
  return true;
}

// The sample card: the compressed image that comes with the program, expanded into a
// private temporary folder for the run and removed with it.
class DemoCard {
 public:
  ~DemoCard() {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // The expanded image's path, or "" with the reason.
  std::string expand(std::string *why) {
    std::string exeDir = fs::path(executable_path()).parent_path().string();
    std::string source;
    for (const std::string &candidate :
         {exeDir + "/Resources/demo/demo-card.img.gz", std::string(LV_DEMO_CARD)}) {
      struct stat st;
      if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        source = candidate;
        break;
      }
    }
    if (source.empty()) {
      *why = "the sample card is not installed with this program";
      return std::string();
    }
    if (!make_temp_folder("lumenvault-demo", &dir_, why)) return std::string();
    std::string image = dir_ + "/demo-card.img";
    gzFile in = gzopen(source.c_str(), "rb");
    std::FILE *out = in != nullptr ? std::fopen(image.c_str(), "wb") : nullptr;
    bool ok = in != nullptr && out != nullptr;
    std::vector<char> buf(1 << 20);
    while (ok) {
      int n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
      if (n < 0) ok = false;
      if (n <= 0) break;
      ok = std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
    }
    if (out != nullptr && std::fclose(out) != 0) ok = false;
    if (in != nullptr) gzclose(in);
    if (!ok) {
      *why = "cannot expand the sample card " + source;
      return std::string();
    }
    return image;
  }

 private:
  std::string dir_;
};

// ---- Engine host -----------------------------------------------------------------------------

// The host side of the engine: its callbacks and the ends of the operations this tool posts.
class Host : public VK::EngineCallbacks {
 public:
  // Runs inside the engine's media reload: it reads the record and never calls the engine.
  bool ignoresDisk(const VK::Disk &disk) override { return cli_ignores_disk(disk); }
  void mediaListWillReload() override {}
  void mediaListDidReload() override { bump(&reloads_); }
  void treeInfoWillLoad() override {}
  void treeInfoDidLoad(int, const TreeInfo *) override {}
  void mediaTestWillStart() override {}
  void mediaTestDidFinish(int status, const CX::String &text, uint64_t bad) override {
    std::lock_guard<std::mutex> lock(mutex_);
    End end;
    end.status = status;
    end.message = text.utf8();
    end.files = static_cast<int64_t>(bad);
    testEnds_.push_back(end);
    cond_.notify_all();
  }

  struct End {
    int status = kVKStatusFailed;
    std::string message;
    int64_t files = 0;
    int64_t folders = 0;
    int64_t bytes = 0;
    int64_t unreadable = 0;  // bytes of the medium a scan could not read
  };

  static void observe(const char *name, CXObject *info, void *data) {
    auto *host = static_cast<Host *>(data);
    End end;
    int64_t v = 0;
    if (vk_userinfo_get_int(info, kVKKeyStatus, &v)) end.status = static_cast<int>(v);
    vk_userinfo_get_string(info, kVKKeyErrorMessage, &end.message);
    if (vk_userinfo_get_int(info, kVKKeyRecoverNumFiles, &v)) end.files = v;
    if (vk_userinfo_get_int(info, kVKKeyRecoverNumFolders, &v)) end.folders = v;
    if (vk_userinfo_get_int(info, kVKKeyRecoverNumBytes, &v)) end.bytes = v;
    if (vk_userinfo_get_int(info, kVKKeyUnreadableBytes, &v)) end.unreadable = v;
    std::lock_guard<std::mutex> lock(host->mutex_);
    if (std::strcmp(name, kVKEngineScanDidStop) == 0) {
      host->scanEnds_.push_back(end);
    } else if (std::strcmp(name, kVKEngineRecoverDidFinish) == 0) {
      host->recoverEnds_.push_back(end);
    } else if (std::strcmp(name, kVKEngineMediaPartitionAndFormatDidFinish) == 0) {
      host->formatEnds_.push_back(end);
    }
    host->cond_.notify_all();
  }

  size_t reloads() { return locked([&] { return reloads_; }); }
  size_t scanEnds() { return locked([&] { return scanEnds_.size(); }); }
  size_t recoverEnds() { return locked([&] { return recoverEnds_.size(); }); }
  End lastScanEnd() { return locked([&] { return last(scanEnds_); }); }
  End lastRecoverEnd() { return locked([&] { return last(recoverEnds_); }); }
  // The ends of format and test runs: files holds a test's bad blocks.
  size_t formatEnds() { return locked([&] { return formatEnds_.size(); }); }
  size_t testEnds() { return locked([&] { return testEnds_.size(); }); }
  End lastFormatEnd() { return locked([&] { return last(formatEnds_); }); }
  End lastTestEnd() { return locked([&] { return last(testEnds_); }); }

  // Waits up to the given time for done() to hold; true when it does.
  // done() takes the host's lock itself; an end missed between the test and the wait is seen
  // after the timeout.
  bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait_for(lock, timeout);
    }
    return done();
  }

 private:
  void bump(size_t *counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    (*counter)++;
    cond_.notify_all();
  }

  template <class F>
  std::invoke_result_t<F> locked(F read) {
    std::lock_guard<std::mutex> lock(mutex_);
    return read();
  }
  static End last(const std::vector<End> &ends) { return ends.empty() ? End() : ends.back(); }

  std::mutex mutex_;
  std::condition_variable cond_;
  size_t reloads_ = 0;
  std::vector<End> scanEnds_;
  std::vector<End> recoverEnds_;
  std::vector<End> formatEnds_;
  std::vector<End> testEnds_;
};

// Progress of one long operation on standard error: a bar redrawn in place on a terminal,
// else one line per second.
class ProgressView {
 public:
  explicit ProgressView(VKEngine *engine)
      : engine_(engine), tty_(isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()) {}

  void update() {
    BeProgressReport report;
    VKEngineGetProgress(engine_, &report);
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double fraction = report.fraction;
    std::string text = printable(report.summary);
    std::string detail = printable(report.detail);
    if (!detail.empty() && detail != text) text += text.empty() ? detail : " - " + detail;
    // One estimate: the engine's own (from its read rate) when its text carries one, else one
    // from the time so far.
    std::string eta;
    const bool engineEstimate = text.find("remaining") != std::string::npos;
    if (!engineEstimate && fraction > 0.005 && fraction < 1 && elapsed > 2) {
      double remaining = elapsed * (1 - fraction) / fraction;
      if (std::isfinite(remaining)) eta = format_clock(remaining) + " remaining";
    }
    // The percentage of the step the text describes ("Scanned 1 MB of 4 MB (phase 1 of 3)"
    // shows 25%, not the 8% of the whole run), so that the two agree.
    const double shown = !detail.empty() && report.stepFraction >= 0 ? report.stepFraction : fraction;
    int percent = shown >= 0 ? static_cast<int>(std::floor(std::min(shown, 1.0) * 100)) : -1;
    if (tty_) {
      drawBar(percent, text, eta);
    } else if (std::chrono::duration<double>(now - lastLine_).count() >= 1.0 &&
               (percent >= 0 || !text.empty())) {
      lastLine_ = now;
      std::string line = percent >= 0 ? std::to_string(percent) + "%" : std::string("...");
      if (!text.empty()) line += " " + text;
      if (!eta.empty()) line += " (" + eta + ")";
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  void finish() {
    if (tty_ && drawn_) std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
  }

 private:
  void drawBar(int percent, const std::string &text, const std::string &eta) {
    struct winsize ws{};
    size_t width = 80;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) width = ws.ws_col;
    constexpr int kBar = 24;
    std::string line = "[";
    int filled = percent >= 0 ? percent * kBar / 100 : 0;
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(kBar - filled), '.');
    line += "] ";
    line += percent >= 0 ? std::to_string(percent) + "%" : std::string("  ?");
    if (!eta.empty()) line += "  " + eta;
    if (!text.empty()) line += "  " + text;
    // Cut to the terminal width by characters, never inside a UTF-8 sequence.
    size_t cols = 0, i = 0;
    while (i < line.size() && cols < width - 1) {
      i++;
      while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) i++;
      cols++;
    }
    line.resize(i);
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  VKEngine *engine_;
  bool tty_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastLine_{};
};

// The engine with its host, the workspace it runs in, and everything removed at exit.
class Session {
 public:
  ~Session() { close(); }

  // workspaceDir empty: a fresh temporary folder. False with a one-line error printed.
  bool open(const std::string &workspaceDir, bool verbose) {
    verbose_ = verbose;
    if (workspaceDir.empty()) {
      std::string why;
      if (!make_temp_folder("lumenvault-cli", &tempDir_, &why)) {
        error_ = "cannot make a temporary workspace: " + why;
        error_line(error_);
        return false;
      }
      workspaceParent_ = tempDir_;
    } else {
      workspaceParent_ = workspaceDir;
    }

    exePath_ = executable_path();
    if (exePath_.empty()) exePath_ = "/usr/local/bin/lumenvault-cli";
    std::string strings =
        (fs::path(exePath_).parent_path() / "Resources/en.lproj/Localizable.strings").string();
    struct stat st;
    CXObject *stringsData = nullptr;
    if (::stat(strings.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      stringsData = cx_data_create_from_file(strings.c_str());
    }

    VKEngineInitParams params;
    params.exePath = CX::String(exePath_.c_str());
    params.programName = CX::String("Lumenvault");
    params.homeDir = CX::String(home_folder().c_str());
    params.stringsData = stringsData;
    params.skipStrings = stringsData == nullptr;
    params.callbacks = &host_;
    params.workspaceParent = CX::String(workspaceParent_.c_str());
    // The engine's diagnostics always reach its log; on the console they would break into
    // the progress and the results.
    params.consoleDiagnostics = verbose_;
    CX::String errorText;
    engine_ = VKEngineCreate(params, &errorText);
    if (engine_ == nullptr && stringsData != nullptr &&
        std::strcmp(errorText.utf8(), "Failed to load strings") == 0) {
      // A damaged strings file costs the translated texts, not the recovery.
      error_line("the strings file " + strings + " is unusable; running with built-in texts");
      params.stringsData = nullptr;
      params.skipStrings = true;
      engine_ = VKEngineCreate(params, &errorText);
    }
    if (stringsData != nullptr) cx_release(stringsData);
    if (engine_ == nullptr) {
      error_ = std::string("cannot start the engine: ") + errorText.utf8();
      error_line(error_);
      return false;
    }
    VKNotificationCenter *centre = VKEngineGetNotificationCenter();
    VKEngineAddObserver(centre, kVKEngineScanDidStop, Host::observe, &host_);
    VKEngineAddObserver(centre, kVKEngineRecoverDidFinish, Host::observe, &host_);
    VKEngineAddObserver(centre, kVKEngineMediaPartitionAndFormatDidFinish, Host::observe, &host_);
    return true;
  }

  void close() {
    if (engine_ != nullptr) {
      for (const auto &scan : ownScans_) VKEngineDeleteScan(engine_, *scan);
      ownScans_.clear();
      VKEngineShutdown(engine_);
      VKNotificationCenter *centre = VKEngineGetNotificationCenter();
      VKEngineRemoveObserver(centre, kVKEngineScanDidStop, Host::observe, &host_);
      VKEngineRemoveObserver(centre, kVKEngineRecoverDidFinish, Host::observe, &host_);
      VKEngineRemoveObserver(centre, kVKEngineMediaPartitionAndFormatDidFinish, Host::observe, &host_);
      VKEngineDestroy(engine_);
      engine_ = nullptr;
    }
    if (!tempDir_.empty()) {
      std::error_code ec;
      fs::remove_all(tempDir_, ec);  // does not follow symbolic links
      tempDir_.clear();
    }
  }

  // Runs one posted operation to its end: draws progress, forwards Ctrl-C as an abort.
  void waitFor(const std::function<bool()> &done, bool showProgress) {
    ProgressView view(engine_);
    bool abortSent = false;
    while (!host_.waitFor(done, std::chrono::milliseconds(100))) {
      if (g_interrupted && !abortSent) {
        // A kept scan is suspended, so that it can be resumed; anything else stops.
        if (suspendOnInterrupt_ && VKEngineCanSuspend(engine_)) {
          VKEngineSuspend(engine_);
        } else {
          VKEngineAbort(engine_);
        }
        abortSent = true;
      }
      if (showProgress) view.update();
    }
    view.finish();
  }

  bool reloadMedia() {
    size_t before = host_.reloads();
    VKEngineReloadMediaList(engine_);
    waitFor([&] { return host_.reloads() > before; }, false);
    return true;
  }

  void keepScanForDeletion(const std::shared_ptr<VK::Scan> &scan) { ownScans_.push_back(scan); }
  void suspendOnInterrupt(bool on) { suspendOnInterrupt_ = on; }

  // The kept scan with that key, or null.
  std::shared_ptr<VK::Scan> findScan(uint64_t key) {
    for (const auto &s : VKEngineCopyScans(engine_)) {
      if (s && s->key == key) return s;
    }
    return nullptr;
  }

  VKEngine *engine() const { return engine_; }
  Host &host() { return host_; }
  // Why open() failed.
  const std::string &error() const { return error_; }

 private:
  Host host_;
  VKEngine *engine_ = nullptr;
  bool verbose_ = false;
  bool suspendOnInterrupt_ = false;
  std::string exePath_;
  std::string tempDir_;
  std::string workspaceParent_;
  std::string error_ = "cannot start the engine";
  std::vector<std::shared_ptr<VK::Scan>> ownScans_;
};

// ---- media -----------------------------------------------------------------------------------

void print_json_error(const std::string &text) {
  JsonWriter j;
  j.beginObject();
  j.key("error");
  j.string(text);
  j.endObject();
  std::printf("%s\n", j.text().c_str());
}

void disk_json(JsonWriter &j, const VK::Disk &d) {
  j.beginObject();
  j.key("name");
  j.string(d.displayName());
  j.key("devicePath");
  j.string(d.devicePath);
  j.key("filePath");
  j.string(d.hasFilePath() ? d.filePath.utf8() : std::string());
  j.key("mediaId");
  j.number(d.mediaId);
  j.key("bus");
  j.string(d.busName());
  j.key("size");
  j.number(d.size);
  j.key("blockSize");
  j.number(d.blockSize);
  j.key("removable");
  j.boolean(d.removable);
  j.key("readOnly");
  j.boolean(d.readOnly);
  j.key("partitionScheme");
  j.string(d.partitionSchemeName());
  j.key("startOffset");
  j.number(d.startPos);
  j.key("volumeLabel");
  j.string(d.volumeLabel());
  j.key("mountPoint");
  j.string(d.volume ? d.volume->mountPoint : std::string());
  j.key("children");
  j.beginArray();
  for (const auto &child : d.children) {
    if (child) disk_json(j, *child);
  }
  j.endArray();
  j.endObject();
}

void disk_text(const VK::Disk &d, int depth) {
  std::string where = d.hasFilePath() ? d.filePath.utf8() : d.devicePath;
  std::printf("%*s%-28s %10s  %-10s %-8s %s\n", depth * 2, "", printable(d.displayName()).c_str(),
              size_text(d.size).c_str(), printable(d.busName()).c_str(),
              printable(d.partitionSchemeName()).c_str(), printable(where).c_str());
  for (const auto &child : d.children) {
    if (child && depth < 8) disk_text(*child, depth + 1);
  }
}

int command_media(bool json, bool verbose) {
  Session session;
  if (!session.open(std::string(), verbose)) {
    if (json) print_json_error("cannot start the engine");
    return kExitFailed;
  }
  session.reloadMedia();
  VK::DiskList media = VKEngineCopyMediaList(session.engine());
  if (json) {
    JsonWriter j;
    j.beginObject();
    j.key("media");
    j.beginArray();
    for (const auto &d : media) {
      if (d) disk_json(j, *d);
    }
    j.endArray();
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else if (media.empty()) {
    std::printf("No cards found.\n");
  } else {
    for (const auto &d : media) {
      if (d) disk_text(*d, 0);
    }
  }
  return kExitOK;
}

// ---- scan ------------------------------------------------------------------------------------

struct ScanOptions {
  std::string source;
  bool demo = false;  // the sample card instead of SOURCE
  int scanType = 3;  // 1 quick, 2 deleted files, 3 deep
  std::string recoverDir;
  bool list = false;
  bool json = false;
  bool verbose = false;
  std::string workspace;
  bool keep = false;        // the scan stays in the workspace
  std::string resumeKey;    // resume this kept scan instead of scanning SOURCE
};

struct FolderCount {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

struct FoundFile {
  std::string path;
  int64_t size = 0;
  int64_t start = 0;
  uint32_t flags = 0;
  int64_t duration = 0;  // seconds; 0 = not measured
  std::vector<std::pair<int64_t, int64_t>> pieces;  // (start, length) of a file in pieces
};

struct ScanResult {
  std::map<std::string, FolderCount> folders;  // catalog path -> its files
  std::vector<FoundFile> files;
  uint64_t totalFiles = 0;
  uint64_t totalBytes = 0;
  uint64_t incompleteFiles = 0;  // carved files cut short (no end marker), among totalFiles
  uint64_t reassembledFiles = 0;  // carved files joined from pieces, among totalFiles
  bool truncated = false;  // a walk stopped at the depth limit or a repeated node
};

// "1:02:03" or "2:03" for a measured duration, "" otherwise.
std::string duration_text(int64_t seconds) {
  if (seconds <= 0) return std::string();
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", seconds / 3600, static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
  return text;
}

std::string flag_words(uint32_t flags) {
  std::string words;
  auto add = [&](const char *w) { words += words.empty() ? w : std::string(",") + w; };
  if (flags & VK::kVKNodeDeleted) add("deleted");
  if (flags & VK::kVKNodeDamaged) add("damaged");
  if (flags & VK::kVKNodeHidden) add("hidden");
  if (flags & VK::kVKNodeIncomplete) add("incomplete");
  if (flags & VK::kVKNodeReassembled) add("reassembled");
  return words.empty() ? "-" : words;
}

void walk(VKEngine *engine, const VK::Node &folder, const std::string &path, int depth,
          std::set<uint64_t> *seen, ScanResult *out) {
  if (depth > kMaxTreeDepth) {
    out->truncated = true;
    return;
  }
  for (const auto &child : VKEngineCopyNodeChildren(engine, folder)) {
    if (!child) continue;
    const VK::NodeInfo &info = child->info();
    std::string name = child->name().utf8();
    std::string childPath = path + "/" + name;
    if (child->isFolder()) {
      if (!seen->insert(child->key()).second) {
        out->truncated = true;
        continue;
      }
      walk(engine, *child, childPath, depth + 1, seen, out);
      continue;
    }
    int64_t size = info.size > 0 ? info.size : 0;
    FolderCount &count = out->folders[path];
    count.files++;
    count.bytes += static_cast<uint64_t>(size);
    out->totalFiles++;
    out->totalBytes += static_cast<uint64_t>(size);
    if (info.flags & VK::kVKNodeIncomplete) out->incompleteFiles++;
    if (info.flags & VK::kVKNodeReassembled) out->reassembledFiles++;
    out->files.push_back({childPath, size, info.start, info.flags, info.duration, {}});
    if (info.flags & VK::kVKNodeReassembled) {
      for (int i = 0; i < std::min(info.extentCount, 8); ++i)
        out->files.back().pieces.emplace_back(info.extents[i].start, info.extents[i].length);
    }
  }
}

ScanResult collect(VKEngine *engine, const VK::Scan &scan) {
  ScanResult result;
  std::set<uint64_t> seen;
  for (const auto &fsNode : VKEngineCopyScanChildren(engine, scan)) {
    if (!fsNode || !seen.insert(fsNode->key()).second) continue;
    walk(engine, *fsNode, fsNode->name().utf8(), 0, &seen, &result);
  }
  return result;
}

// Opens the path for reading to tell a missing or unreadable SOURCE from a good one.
bool check_readable(const std::string &path, struct stat *st, std::string *why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  bool ok = ::fstat(fd, st) == 0;
  if (!ok) *why = std::strerror(errno);
  ::close(fd);
  return ok;
}

// The media-list entry of SOURCE, or null.
std::shared_ptr<VK::Disk> find_disk(const VK::DiskList &list, const std::string &canonical,
                                    bool file, int depth = 0) {
  for (const auto &d : list) {
    if (!d) continue;
    std::error_code ec;
    if (file && d->hasFilePath()) {
      fs::path p = fs::canonical(d->filePath.utf8(), ec);
      if (!ec && p.string() == canonical) return d;
    } else if (!file && !d->devicePath.empty()) {
      fs::path p = fs::canonical(d->devicePath, ec);
      if (!ec && p.string() == canonical) return d;
    }
    if (depth < 8) {
      auto inner = find_disk(d->children, canonical, file, depth + 1);
      if (inner) return inner;
    }
  }
  return nullptr;
}

// The destination folder of --recover: an existing writable folder, or a new one made when
// its parent exists (*created tells). False with the reason.
bool prepare_destination(const std::string &dir, std::string *canonical, bool *created,
                         std::string *why) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *why = std::strerror(errno);
      return false;
    }
    if (::mkdir(dir.c_str(), 0777) != 0) {
      *why = std::strerror(errno);
      return false;
    }
    *created = true;
  } else if (!S_ISDIR(st.st_mode)) {
    *why = "not a folder";
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  std::error_code ec;
  fs::path p = fs::canonical(dir, ec);
  if (ec) {
    *why = ec.message();
    return false;
  }
  *canonical = p.string();
  return true;
}

// Reports a failure before or around the scan: one line on standard error, and with --json
// the document on standard output.
int fail(const ScanOptions &o, const std::string &text) {
  error_line(text);
  if (o.json) print_json_error(text);
  return kExitFailed;
}

// Marks every file of the scan and recovers them into destination. True when the recovery
// ran (its end in *end); *markStatus is the marking's status.
bool recover_whole_scan(Session &session, const VK::Scan &scan, const std::string &destination,
                        Host::End *end, int *markStatus) {
  VKEngine *engine = session.engine();
  CXObject *outer = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  for (const auto &fsNode : VKEngineCopyScanChildren(engine, scan)) {
    if (!fsNode) continue;
    CXObject *inner = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
    CXObject *key = cx_number_create_int64(static_cast<int64_t>(fsNode->key()));
    cx_array_append(inner, key);
    cx_release(key);
    cx_array_append(outer, inner);
    cx_release(inner);
  }
  *markStatus = VKEngineMarkNodes(engine, outer, 1);
  cx_release(outer);
  if (*markStatus != 0) return false;
  size_t recoversBefore = session.host().recoverEnds();
  VKEngineRecoverMarked(engine, scan, CX::String(destination.c_str()));
  session.waitFor([&] { return session.host().recoverEnds() > recoversBefore; }, true);
  *end = session.host().lastRecoverEnd();
  return true;
}

int command_scan(ScanOptions o) {
  DemoCard demo;
  std::string why;
  const bool resume = !o.resumeKey.empty();
  uint64_t resumeKey = 0;
  if (resume && !parse_key(o.resumeKey, &resumeKey)) return fail(o, "not a scan key: " + o.resumeKey);
  if (o.demo) {
    o.source = demo.expand(&why);
    if (o.source.empty()) return fail(o, why);
  }
  // Everything the user named is checked before the engine starts.
  struct stat st;
  bool isFile = false;
  std::error_code ec;
  std::string canonical;
  if (!resume) {
    if (!check_readable(o.source, &st, &why)) return fail(o, "cannot read " + o.source + ": " + why);
    isFile = S_ISREG(st.st_mode);
    if (!isFile && !S_ISBLK(st.st_mode)) {
      return fail(o, o.source + " is neither a block device nor an image file");
    }
    if (isFile && st.st_size == 0) return fail(o, o.source + " is empty");
    if (isFile && st.st_size > kCliMaxDiskSize) {
      return fail(o, o.source + " is larger than 2 TiB, the largest card there is");
    }
    canonical = fs::canonical(o.source, ec).string();
    if (ec) return fail(o, "cannot read " + o.source + ": " + ec.message());
    if (refuse_non_utf8("the path of SOURCE", canonical, &why)) return fail(o, why);
  }
  if (!o.workspace.empty() && refuse_non_utf8("workspace", fs::absolute(o.workspace, ec).string(), &why)) {
    return fail(o, why);
  }
  if (!o.recoverDir.empty() &&
      refuse_non_utf8("the destination", fs::absolute(o.recoverDir, ec).string(), &why)) {
    return fail(o, why);
  }
  if (!o.workspace.empty()) {
    // Made when its parent exists, as the destination is; kept afterwards with the log.
    if (::stat(o.workspace.c_str(), &st) != 0 &&
        (errno != ENOENT || ::mkdir(o.workspace.c_str(), 0777) != 0 || ::stat(o.workspace.c_str(), &st) != 0)) {
      return fail(o, "cannot use workspace " + o.workspace + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail(o, "cannot use workspace " + o.workspace + ": not a folder");
  }
  std::string destination;
  bool createdDestination = false;
  if (!o.recoverDir.empty() &&
      !prepare_destination(o.recoverDir, &destination, &createdDestination, &why)) {
    return fail(o, "cannot recover into " + o.recoverDir + ": " + why);
  }
  // A destination this run made and a failure left empty goes again (rmdir keeps a full one).
  struct EmptyFolderRemover {
    std::string path;
    bool armed;
    ~EmptyFolderRemover() {
      if (armed) ::rmdir(path.c_str());
    }
  } remover{destination, createdDestination};
  std::string workspace;
  if (!o.workspace.empty()) workspace = fs::absolute(o.workspace, ec).string();

  Session session;
  if (!session.open(workspace, o.verbose)) {
    if (o.json) print_json_error(session.error());
    return kExitFailed;
  }
  VKEngine *engine = session.engine();

  if (isFile && !VKEngineAddDiskImage(engine, CX::String(canonical.c_str()))) {
    VKEngineAddCardFile(engine, CX::String(canonical.c_str()));
  }
  session.reloadMedia();
  std::shared_ptr<VK::Disk> disk;
  std::shared_ptr<VK::Scan> kept;
  if (resume) {
    // The stored scan found its card (or image file) again at the reload, or it cannot go on.
    kept = session.findScan(resumeKey);
    if (!kept) return fail(o, "no scan " + key_text(resumeKey) + " in the workspace");
    if (kept->state != 4) {
      return fail(o, "scan " + key_text(resumeKey) + " is not suspended (" + kept->stateName.utf8() + ")");
    }
    if (!kept->isReady()) {
      return fail(o, "scan " + key_text(resumeKey) + " cannot go on: " + kept->readinessName.utf8() +
                         " (its card is not present)");
    }
    canonical = kept->mediaName.utf8();
    o.scanType = kept->scanType;
  } else {
    disk = find_disk(VKEngineCopyMediaList(engine), canonical, isFile);
    if (!disk) {
      return fail(o, isFile ? o.source + " could not be opened as a card image"
                            : o.source + " is not a card (only removable disks of up to 2 TiB "
                                         "are scanned)");
    }
  }
  if (g_interrupted) return fail(o, "interrupted");

  std::set<uint64_t> before;
  for (const auto &s : VKEngineCopyScans(engine)) {
    if (s && !resume) before.insert(s->key);
  }
  size_t scansBefore = session.host().scanEnds();
  session.suspendOnInterrupt(o.keep || resume);
  if (resume) {
    VKEngineResumeScan(engine, *kept);
  } else {
    switch (o.scanType) {
      case 1: VKEngineStartQuickScan(engine, *disk); break;
      case 2: VKEngineStartDeletedFilesScan(engine, *disk); break;
      default: VKEngineStartDeepScan(engine, *disk); break;
    }
  }
  session.waitFor([&] { return session.host().scanEnds() > scansBefore; }, true);
  Host::End scanEnd = session.host().lastScanEnd();
  session.suspendOnInterrupt(false);

  std::shared_ptr<VK::Scan> scan;
  for (const auto &s : VKEngineCopyScans(engine)) {
    if (s && (resume ? s->key == resumeKey : before.count(s->key) == 0)) scan = s;
  }
  if (scan && !o.keep && !resume) session.keepScanForDeletion(scan);

  // A scan that met unreadable blocks still has results worth listing and recovering; the
  // run ends with status 1 all the same so that a script learns of the bad blocks.
  bool usable = scan && (scanEnd.status == kVKStatusOK || scanEnd.status == kVKStatusPartlyUnreadable);
  ScanResult result;
  if (usable) result = collect(engine, *scan);

  bool recovered = false;
  Host::End recoverEnd;
  int markStatus = 0;
  if (usable && !destination.empty() && !g_interrupted) {
    recovered = recover_whole_scan(session, *scan, destination, &recoverEnd, &markStatus);
  }

  // ---- Report.
  std::string failure;
  const bool kept_scan = scan && (o.keep || resume);
  if (!scan && scanEnd.status == kVKStatusOK) {
    failure = "the scan left no result";
  } else if (kept_scan && (scanEnd.status == kVKStatusSuspended ||
                           scanEnd.status == kVKStatusSuspendedMediaRemoved)) {
    failure = "scan suspended; finish it with: lumenvault-cli scan --resume " + key_text(scan->key) +
              " --workspace " + o.workspace;
  } else if (scanEnd.status == kVKStatusPartlyUnreadable && scanEnd.unreadable > 0) {
    failure = "scan incomplete (status " + std::to_string(scanEnd.status) + "): " +
              std::to_string(scanEnd.unreadable) + " bytes of the medium could not be read";
  } else if (scanEnd.status != kVKStatusOK) {
    failure = "scan failed (status " + std::to_string(scanEnd.status) + "): " +
              (scanEnd.message.empty() ? status_text(scanEnd.status) : scanEnd.message);
  }
  if (failure.empty() || usable) {
    if (markStatus != 0) {
      failure = "cannot mark the scan for recovery (status " + std::to_string(markStatus) +
                "): " + status_text(markStatus);
    } else if (recovered && recoverEnd.status != kVKStatusOK) {
      failure = "recovery failed (status " + std::to_string(recoverEnd.status) + "): " +
                (recoverEnd.message.empty() ? status_text(recoverEnd.status) : recoverEnd.message);
    } else if (usable && !destination.empty() && !recovered && g_interrupted) {
      failure = "interrupted before recovery";
    }
  }
  if (result.truncated && failure.empty()) {
    failure = "the catalog holds folders deeper than " + std::to_string(kMaxTreeDepth) +
              " levels or repeated folders; they were left out";
  }

  if (o.json) {
    JsonWriter j;
    j.beginObject();
    j.key("source");
    j.string(canonical);
    if (kept_scan) {
      j.key("key");
      j.string(key_text(scan->key));
    }
    j.key("scanType");
    j.string(scan_type_name(o.scanType));
    j.key("status");
    j.number(scanEnd.status);
    j.key("message");
    j.string(scanEnd.message.empty() ? status_text(scanEnd.status) : scanEnd.message);
    j.key("unreadableBytes");
    j.number(scanEnd.unreadable);
    j.key("folders");
    j.beginArray();
    for (const auto &[path, count] : result.folders) {
      j.beginObject();
      j.key("path");
      j.string(path);
      j.key("files");
      j.unsignedNumber(count.files);
      j.key("bytes");
      j.unsignedNumber(count.bytes);
      j.endObject();
    }
    j.endArray();
    j.key("totalFiles");
    j.unsignedNumber(result.totalFiles);
    j.key("totalBytes");
    j.unsignedNumber(result.totalBytes);
    j.key("incompleteFiles");
    j.unsignedNumber(result.incompleteFiles);
    j.key("reassembledFiles");
    j.unsignedNumber(result.reassembledFiles);
    if (o.list) {
      j.key("files");
      j.beginArray();
      for (const FoundFile &f : result.files) {
        j.beginObject();
        j.key("path");
        j.string(f.path);
        j.key("size");
        j.number(f.size);
        j.key("start");
        j.number(f.start);
        j.key("flags");
        j.unsignedNumber(f.flags);
        j.key("deleted");
        j.boolean((f.flags & VK::kVKNodeDeleted) != 0);
        j.key("incomplete");
        j.boolean((f.flags & VK::kVKNodeIncomplete) != 0);
        j.key("reassembled");
        j.boolean((f.flags & VK::kVKNodeReassembled) != 0);
        if (!f.pieces.empty()) {
          j.key("extents");
          j.beginArray();
          for (const auto &[start, length] : f.pieces) {
            j.beginObject();
            j.key("start");
            j.number(start);
            j.key("length");
            j.number(length);
            j.endObject();
          }
          j.endArray();
        }
        if (f.duration > 0) {
          j.key("duration");
          j.number(f.duration);
        }
        j.endObject();
      }
      j.endArray();
    }
    if (!destination.empty()) {
      j.key("recovery");
      j.beginObject();
      j.key("folder");
      j.string(destination);
      j.key("status");
      j.number(recovered ? recoverEnd.status : (markStatus != 0 ? markStatus : kVKStatusFailed));
      j.key("files");
      j.number(recoverEnd.files);
      j.key("folders");
      j.number(recoverEnd.folders);
      j.key("bytes");
      j.number(recoverEnd.bytes);
      j.endObject();
    }
    if (!failure.empty()) {
      j.key("error");
      j.string(failure);
    }
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else if (usable) {
    if (o.list) {
      for (const FoundFile &f : result.files) {
        std::printf("%12" PRId64 " %14" PRId64 "  %-8s %8s  %s\n", f.size, f.start,
                    flag_words(f.flags).c_str(), duration_text(f.duration).c_str(),
                    printable(f.path).c_str());
        // A file joined from pieces: where each piece lies.
        for (const auto &[start, length] : f.pieces)
          std::printf("%12" PRId64 " %14" PRId64 "  piece\n", length, start);
      }
      if (!result.files.empty()) std::printf("\n");
    }
    for (const auto &[path, count] : result.folders) {
      std::printf("%8" PRIu64 " files %12s  %s\n", count.files,
                  size_text(static_cast<int64_t>(count.bytes)).c_str(), printable(path).c_str());
    }
    std::printf("%8" PRIu64 " files %12s  in all (%" PRIu64 " bytes)\n", result.totalFiles,
                size_text(static_cast<int64_t>(result.totalBytes)).c_str(), result.totalBytes);
    if (result.incompleteFiles > 0) {
      std::printf("%8" PRIu64 " of them incomplete (cut short: no end marker was found)\n",
                  result.incompleteFiles);
    }
    if (result.reassembledFiles > 0) {
      std::printf("%8" PRIu64 " of them reassembled (joined from pieces found apart)\n",
                  result.reassembledFiles);
    }
    if (recovered) {
      std::printf("Recovered %" PRId64 " files (%" PRId64 " bytes) in %" PRId64
                  " folders into %s\n",
                  recoverEnd.files, recoverEnd.bytes, recoverEnd.folders,
                  printable(destination).c_str());
    }
  }
  if (!o.json && kept_scan) std::printf("Kept scan %s\n", key_text(scan->key).c_str());
  if (!failure.empty()) {
    std::fflush(stdout);  // the results first, then why the run failed
    error_line(failure);
    return kExitFailed;
  }
  remover.armed = false;
  return kExitOK;
}

// ---- Arguments -------------------------------------------------------------------------------

// "--name=value" or "--name value"; false when the value is missing.
bool take_value(int argc, char **argv, int *i, const std::string &arg, const char *name,
                std::string *value) {
  std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) == 0) {
    *value = arg.substr(prefix.size());
    return true;
  }
  if (*i + 1 >= argc) return false;
  *value = argv[++*i];
  return true;
}

// ---- Kept scans, format and test -------------------------------------------------------------

struct MoreOptions {
  std::vector<std::string> args;  // the positional arguments after the command
  std::string workspace;
  std::string recoverDir;
  std::string fs;
  std::string label;
  bool haveLabel = false;
  bool json = false;
  bool list = false;
  bool verbose = false;
  bool gpt = false;
  bool secure = false;
  bool yes = false;
};

int fail_more(const MoreOptions &o, const std::string &text) {
  error_line(text);
  if (o.json) print_json_error(text);
  return kExitFailed;
}

// A session on the workspace of --workspace, which must be an existing folder.
bool open_workspace(Session &session, const MoreOptions &o, std::string *why) {
  struct stat st;
  if (::stat(o.workspace.c_str(), &st) != 0) {
    *why = "cannot use workspace " + o.workspace + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "cannot use workspace " + o.workspace + ": not a folder";
    return false;
  }
  std::error_code ec;
  std::string absolute = fs::absolute(o.workspace, ec).string();
  if (!session.open(absolute, o.verbose)) {
    *why = "cannot start the engine";
    return false;
  }
  session.reloadMedia();  // stored scans find their cards
  return true;
}

std::shared_ptr<VK::Scan> kept_scan(Session &session, const MoreOptions &o, std::string *why) {
  uint64_t key = 0;
  if (!parse_key(o.args[0], &key)) {
    *why = "not a scan key: " + o.args[0];
    return nullptr;
  }
  auto scan = session.findScan(key);
  if (!scan) *why = "no scan " + key_text(key) + " in the workspace " + o.workspace;
  return scan;
}

int command_scans(const MoreOptions &o) {
  Session session;
  std::string why;
  if (!open_workspace(session, o, &why)) return fail_more(o, why);
  VK::ScanList scans = VKEngineCopyScans(session.engine());
  if (o.json) {
    JsonWriter j;
    j.beginObject();
    j.key("scans");
    j.beginArray();
    for (const auto &s : scans) {
      if (!s) continue;
      j.beginObject();
      j.key("key");
      j.string(key_text(s->key));
      j.key("name");
      j.string(s->name.utf8());
      j.key("slot");
      j.number(s->slot);
      j.key("state");
      j.string(s->stateName.utf8());
      j.key("type");
      j.string(s->typeName.utf8());
      j.key("readiness");
      j.string(s->readinessName.utf8());
      j.key("ready");
      j.boolean(s->isReady());
      j.key("medium");
      j.string(s->mediaName.utf8());
      j.key("matchScore");
      j.number(s->matchScore);
      j.key("duration");
      j.number(s->duration());
      j.key("diskUsage");
      j.number(s->diskUsage);
      j.endObject();
    }
    j.endArray();
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else if (scans.empty()) {
    std::printf("No scans in %s.\n", o.workspace.c_str());
  } else {
    for (const auto &s : scans) {
      if (!s) continue;
      std::printf("%s  %-10s %-18s %-10s %-16s score %3d  %s\n", key_text(s->key).c_str(),
                  printable(s->name.utf8()).c_str(), s->typeName.utf8(), s->stateName.utf8(),
                  s->readinessName.utf8(), s->matchScore, printable(s->mediaName.utf8()).c_str());
    }
  }
  return kExitOK;
}

int command_recover(const MoreOptions &o) {
  std::string destination;
  bool created = false;
  std::string why;
  if (!prepare_destination(o.recoverDir, &destination, &created, &why)) {
    return fail_more(o, "cannot recover into " + o.recoverDir + ": " + why);
  }
  struct EmptyFolderRemover {
    std::string path;
    bool armed;
    ~EmptyFolderRemover() {
      if (armed) ::rmdir(path.c_str());
    }
  } remover{destination, created};
  Session session;
  if (!open_workspace(session, o, &why)) return fail_more(o, why);
  auto scan = kept_scan(session, o, &why);
  if (!scan) return fail_more(o, why);
  if (!scan->isReady()) {
    return fail_more(o, "scan " + key_text(scan->key) + " cannot be recovered from: " +
                            scan->readinessName.utf8() + " (its card is not present)");
  }
  ScanResult result = collect(session.engine(), *scan);
  Host::End end;
  int markStatus = 0;
  bool recovered = recover_whole_scan(session, *scan, destination, &end, &markStatus);
  int status = recovered ? end.status : markStatus;
  if (o.json) {
    JsonWriter j;
    j.beginObject();
    j.key("key");
    j.string(key_text(scan->key));
    j.key("status");
    j.number(status);
    j.key("message");
    j.string(status_text(status));
    j.key("recovery");
    j.beginObject();
    j.key("folder");
    j.string(destination);
    j.key("files");
    j.number(end.files);
    j.key("folders");
    j.number(end.folders);
    j.key("bytes");
    j.number(end.bytes);
    j.endObject();
    if (o.list) {
      j.key("files");
      j.beginArray();
      for (const FoundFile &f : result.files) {
        j.beginObject();
        j.key("path");
        j.string(f.path);
        j.key("size");
        j.number(f.size);
        j.endObject();
      }
      j.endArray();
    }
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else {
    if (o.list) {
      for (const FoundFile &f : result.files) {
        std::printf("%12" PRId64 "  %s\n", f.size, printable(f.path).c_str());
      }
    }
    if (recovered) {
      std::printf("Recovered %" PRId64 " files (%" PRId64 " bytes) in %" PRId64 " folders into %s\n", end.files,
                  end.bytes, end.folders, printable(destination).c_str());
    }
  }
  if (status != kVKStatusOK) {
    std::fflush(stdout);
    error_line("recovery failed (status " + std::to_string(status) + "): " + status_text(status));
    return kExitFailed;
  }
  remover.armed = false;
  return kExitOK;
}

int command_save_scan(const MoreOptions &o) {
  Session session;
  std::string why;
  if (!open_workspace(session, o, &why)) return fail_more(o, why);
  auto scan = kept_scan(session, o, &why);
  if (!scan) return fail_more(o, why);
  std::error_code ec;
  std::string file = fs::absolute(o.args[1], ec).string();
  int status = VKEngineSaveScanToFile(session.engine(), *scan, CX::String(file.c_str()));
  if (status != kVKStatusOK) {
    return fail_more(o, "cannot save scan " + key_text(scan->key) + " to " + o.args[1] + " (status " +
                            std::to_string(status) + "); see ScanEngineLog.txt in the workspace");
  }
  if (!o.json) std::printf("Saved scan %s to %s\n", key_text(scan->key).c_str(), printable(file).c_str());
  return kExitOK;
}

int command_load_scans(const MoreOptions &o) {
  Session session;
  std::string why;
  struct stat st;
  if (::stat(o.args[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail_more(o, "cannot read " + o.args[0] + ": " + (errno != 0 ? std::strerror(errno) : "not a file"));
  }
  if (!open_workspace(session, o, &why)) return fail_more(o, why);
  std::set<uint64_t> before;
  for (const auto &s : VKEngineCopyScans(session.engine())) {
    if (s) before.insert(s->key);
  }
  std::error_code ec;
  std::string file = fs::absolute(o.args[0], ec).string();
  int status = VKEngineLoadScansFromFile(session.engine(), CX::String(file.c_str()));
  if (status == kVKStatusNoSlotsForFile) {
    return fail_more(o, "the workspace has too few free scan slots for the scans of " + o.args[0]);
  }
  if (status != kVKStatusOK) {
    return fail_more(o, o.args[0] + " is not a readable saved-scans file (status " + std::to_string(status) + ")");
  }
  session.reloadMedia();  // the loaded scans find their cards
  JsonWriter j;
  j.beginObject();
  j.key("loaded");
  j.beginArray();
  for (const auto &s : VKEngineCopyScans(session.engine())) {
    if (!s || before.count(s->key) != 0) continue;
    if (o.json) {
      j.beginObject();
      j.key("key");
      j.string(key_text(s->key));
      j.key("readiness");
      j.string(s->readinessName.utf8());
      j.endObject();
    } else {
      std::printf("Loaded scan %s (%s, %s)\n", key_text(s->key).c_str(), s->typeName.utf8(), s->readinessName.utf8());
    }
  }
  j.endArray();
  j.endObject();
  if (o.json) std::printf("%s\n", j.text().c_str());
  return kExitOK;
}

// The whole disk of a device path: a partition node names its parent disk.
std::string whole_disk_of(const std::string &canonical, bool *partition) {
  *partition = false;
  std::string name = fs::path(canonical).filename().string();
  std::error_code ec;
  if (fs::exists("/sys/class/block/" + name + "/partition", ec)) {
    fs::path parent = fs::canonical("/sys/class/block/" + name, ec).parent_path();
    if (!ec) {
      *partition = true;
      return "/dev/" + parent.filename().string();
    }
  }
  return canonical;
}

// The card of DEVICE as the engine lists it, or null with the reason.
std::shared_ptr<VK::Disk> maintenance_disk(Session &session, const MoreOptions &o, std::string *diskPath,
                                           std::string *why) {
  const std::string &device = o.args[0];
  struct stat st;
  if (::stat(device.c_str(), &st) != 0) {
    *why = "cannot use " + device + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISBLK(st.st_mode)) {
    *why = device + " is not a disk: only a card in a reader is tested or formatted, never an image file";
    return nullptr;
  }
  std::error_code ec;
  std::string canonical = fs::canonical(device, ec).string();
  bool partition = false;
  *diskPath = whole_disk_of(canonical, &partition);
  if (partition) std::fprintf(stderr, "%s is a partition of %s; the whole card is used.\n", device.c_str(), diskPath->c_str());
  if (!session.open(std::string(), o.verbose)) {
    *why = "cannot start the engine";
    return nullptr;
  }
  session.reloadMedia();
  auto disk = find_disk(VKEngineCopyMediaList(session.engine()), *diskPath, false);
  if (!disk) *why = *diskPath + " is not a card (only removable disks of up to 2 TiB are offered)";
  return disk;
}

std::string disk_summary(const VK::Disk &d, const std::string &path) {
  std::string bus = d.busName();
  return path + ": " + printable(d.name) + ", " + size_text(d.size) + (bus.empty() ? "" : ", " + bus);
}

int command_format(const MoreOptions &o) {
  int fsCode = o.fs == "fat32" ? 2 : o.fs == "exfat" ? 4 : o.fs == "ntfs" ? 1 : 0;
  if (fsCode == 0) return usage_error("format: --fs must be fat32 or exfat");
  if (fsCode == 1 && ::access("/usr/sbin/mkfs.ntfs", X_OK) != 0 && ::access("/sbin/mkfs.ntfs", X_OK) != 0) {
    return fail_more(o, "NTFS needs mkfs.ntfs (package ntfs-3g), which is not installed");
  }
  Session session;
  std::string why, diskPath;
  auto disk = maintenance_disk(session, o, &diskPath, &why);
  if (!disk) return fail_more(o, why);
  std::string summary = disk_summary(*disk, diskPath);
  if (!o.yes) {
    std::printf("%s\n", summary.c_str());
    return fail_more(o, "formatting erases everything on " + diskPath + "; add --yes to do it");
  }
  if (!o.json) std::fprintf(stderr, "Formatting %s\n", summary.c_str());
  size_t before = session.host().formatEnds();
  VKEnginePartitionAndFormat(session.engine(), *disk, o.gpt ? 0 : 1, static_cast<uint32_t>(fsCode),
                             CX::String(o.label.c_str()), o.secure);
  session.waitFor([&] { return session.host().formatEnds() > before; }, true);
  Host::End end = session.host().lastFormatEnd();
  if (o.json) {
    JsonWriter j;
    j.beginObject();
    j.key("device");
    j.string(diskPath);
    j.key("status");
    j.number(end.status);
    j.key("message");
    j.string(end.message);
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else if (end.status == kVKStatusOK) {
    std::printf("Formatted %s as %s\n", diskPath.c_str(), fsCode == 2 ? "FAT32" : fsCode == 4 ? "exFAT" : "NTFS");
  }
  if (end.status != kVKStatusOK) {
    std::fflush(stdout);
    if (!end.message.empty() && !o.json) std::fprintf(stderr, "%s", end.message.c_str());
    error_line("format failed (status " + std::to_string(end.status) + "): " +
               (end.status == kVKStatusCantTakeOffline ? std::string("the card is in use and could not be unmounted")
                                                         : status_text(end.status)));
    return kExitFailed;
  }
  return kExitOK;
}

int command_test(const MoreOptions &o) {
  Session session;
  std::string why, diskPath;
  auto disk = maintenance_disk(session, o, &diskPath, &why);
  if (!disk) return fail_more(o, why);
  if (!o.json) std::fprintf(stderr, "Testing %s\n", disk_summary(*disk, diskPath).c_str());
  size_t before = session.host().testEnds();
  VKEngineTestMedia(session.engine(), *disk);
  session.waitFor([&] { return session.host().testEnds() > before; }, true);
  Host::End end = session.host().lastTestEnd();
  if (o.json) {
    JsonWriter j;
    j.beginObject();
    j.key("device");
    j.string(diskPath);
    j.key("status");
    j.number(end.status);
    j.key("badBlocks");
    j.number(end.files);
    j.key("message");
    j.string(end.message);
    j.endObject();
    std::printf("%s\n", j.text().c_str());
  } else if (end.status == kVKStatusOK) {
    std::printf("Tested %s: %" PRId64 " bad blocks\n", diskPath.c_str(), end.files);
    if (!end.message.empty()) std::printf("%s\n", end.message.c_str());
  }
  if (end.status != kVKStatusOK) {
    std::fflush(stdout);
    error_line("test failed (status " + std::to_string(end.status) + "): " +
               (end.message.empty() ? status_text(end.status) : end.message));
    return kExitFailed;
  }
  return kExitOK;
}

int run_more(const std::string &command, int argc, char **argv) {
  MoreOptions o;
  const std::string c = command + ": ";
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '-') {
      if (a == "--json") {
        o.json = true;
      } else if (a == "--verbose") {
        o.verbose = true;
      } else if (a == "--list" && command == "recover") {
        o.list = true;
      } else if (a == "--gpt" && command == "format") {
        o.gpt = true;
      } else if (a == "--secure" && command == "format") {
        o.secure = true;
      } else if (a == "--yes" && command == "format") {
        o.yes = true;
      } else if ((a == "--fs" || a.rfind("--fs=", 0) == 0) && command == "format") {
        if (!take_value(argc, argv, &i, a, "--fs", &o.fs)) return usage_error(c + "--fs needs fat32 or exfat");
      } else if ((a == "--label" || a.rfind("--label=", 0) == 0) && command == "format") {
        if (!take_value(argc, argv, &i, a, "--label", &o.label)) return usage_error(c + "--label needs a text");
      } else if ((a == "--recover" || a.rfind("--recover=", 0) == 0) && command == "recover") {
        if (!take_value(argc, argv, &i, a, "--recover", &o.recoverDir) || o.recoverDir.empty()) {
          return usage_error(c + "--recover needs a folder");
        }
      } else if ((a == "--workspace" || a.rfind("--workspace=", 0) == 0) && command != "format" &&
                 command != "test") {
        if (!take_value(argc, argv, &i, a, "--workspace", &o.workspace) || o.workspace.empty()) {
          return usage_error(c + "--workspace needs a folder");
        }
      } else {
        return usage_error(c + "unknown option '" + printable(a) + "'");
      }
    } else {
      o.args.push_back(a);
    }
  }
  size_t want = command == "save-scan" ? 2 : command == "scans" ? 0 : 1;
  if (o.args.size() != want) {
    const char *what = command == "scans"       ? "takes no arguments"
                       : command == "save-scan" ? "needs KEY and FILE"
                       : command == "recover"   ? "needs KEY"
                       : command == "load-scans" ? "needs FILE"
                                                 : "needs DEVICE";
    return usage_error(c + what);
  }
  bool needsWorkspace = command != "format" && command != "test";
  if (needsWorkspace && o.workspace.empty()) return usage_error(c + "--workspace is needed (scans are kept there)");
  if (command == "scans") return command_scans(o);
  if (command == "recover") {
    if (o.recoverDir.empty()) return usage_error(c + "--recover DIR is needed");
    return command_recover(o);
  }
  if (command == "save-scan") return command_save_scan(o);
  if (command == "load-scans") return command_load_scans(o);
  if (command == "format") {
    if (o.fs.empty()) return usage_error(c + "--fs fat32|exfat is needed");
    return command_format(o);
  }
  return command_test(o);
}

int run(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return kExitOK;
    }
    if (a == "--version") {
      std::printf("lumenvault-cli %s\n", LV_VERSION);
      return kExitOK;
    }
  }
  if (argc < 2) return usage_error("no command given");
  std::string command = argv[1];

  if (command == "media") {
    bool json = false;
    bool verbose = false;
    for (int i = 2; i < argc; i++) {
      std::string a = argv[i];
      if (a == "--json") {
        json = true;
      } else if (a == "--verbose") {
        verbose = true;
      } else {
        return usage_error("media: unexpected argument '" + printable(a) + "'");
      }
    }
    return command_media(json, verbose);
  }

  if (command == "scan") {
    ScanOptions o;
    bool haveSource = false;
    int typeOptions = 0;
    bool optionsEnded = false;
    for (int i = 2; i < argc; i++) {
      std::string a = argv[i];
      if (!optionsEnded && a == "--") {
        optionsEnded = true;
      } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
        if (a == "--deep" || a == "--quick" || a == "--deleted") {
          typeOptions++;
          o.scanType = a == "--quick" ? 1 : a == "--deleted" ? 2 : 3;
        } else if (a == "--list") {
          o.list = true;
        } else if (a == "--json") {
          o.json = true;
        } else if (a == "--verbose") {
          o.verbose = true;
        } else if (a == "--keep") {
          o.keep = true;
        } else if (a == "--resume" || a.rfind("--resume=", 0) == 0) {
          if (!take_value(argc, argv, &i, a, "--resume", &o.resumeKey) || o.resumeKey.empty()) {
            return usage_error("scan: --resume needs a scan key");
          }
        } else if (a == "--demo") {
          if (haveSource) return usage_error("scan: --demo takes the place of SOURCE");
          o.demo = true;
          haveSource = true;
        } else if (a == "--recover" || a.rfind("--recover=", 0) == 0) {
          if (!take_value(argc, argv, &i, a, "--recover", &o.recoverDir) || o.recoverDir.empty()) {
            return usage_error("scan: --recover needs a folder");
          }
        } else if (a == "--workspace" || a.rfind("--workspace=", 0) == 0) {
          if (!take_value(argc, argv, &i, a, "--workspace", &o.workspace) || o.workspace.empty()) {
            return usage_error("scan: --workspace needs a folder");
          }
        } else {
          return usage_error("scan: unknown option '" + printable(a) + "'");
        }
      } else if (!haveSource) {
        o.source = a;
        haveSource = true;
      } else {
        return usage_error(o.demo ? "scan: --demo takes the place of SOURCE"
                                  : "scan: more than one SOURCE ('" + printable(a) + "')");
      }
    }
    if (typeOptions > 1) return usage_error("scan: choose one of --deep, --quick and --deleted");
    // Kept scans live in a workspace that outlasts the run.
    if ((o.keep || !o.resumeKey.empty()) && o.workspace.empty()) {
      return usage_error(o.keep ? "scan: --keep needs --workspace" : "scan: --resume needs --workspace");
    }
    if (!o.resumeKey.empty()) {
      if (haveSource) return usage_error("scan: --resume takes the place of SOURCE");
      if (typeOptions > 0) return usage_error("scan: a resumed scan keeps its type");
      return command_scan(o);
    }
    if (!haveSource || (!o.demo && o.source.empty())) return usage_error("scan: no SOURCE given");
    return command_scan(o);
  }

  if (command == "scans" || command == "recover" || command == "save-scan" || command == "load-scans" ||
      command == "format" || command == "test") {
    return run_more(command, argc, argv);
  }

  return usage_error("unknown command '" + printable(command) + "'");
}

}  // namespace

int main(int argc, char **argv) {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // A second Ctrl-C ends the tool at once, should the engine not come back.
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A closed terminal or a dropped remote session ends the run the same clean way.
  sigaction(SIGHUP, &sa, nullptr);
  // A closed output pipe becomes a write error at the end, after the workspace is removed.
  signal(SIGPIPE, SIG_IGN);

  int status = run(argc, argv);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    error_line(std::string("cannot write the output: ") + std::strerror(errno));
    if (status == kExitOK) status = kExitFailed;
  }
  return status;
}
