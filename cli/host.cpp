// The command-line tool's engine host (host.h).
#include "host.h"

#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <zlib.h>

#include "foundation/notify.h"
#include "platform/linux/udisks.h"

namespace fs = std::filesystem;

namespace cli {

// Written by on_signal and polled every 100 ms by Session::waitFor; volatile sig_atomic_t keeps
// the handler's write well defined.
volatile sig_atomic_t g_interrupted = 0;

// The handler only sets the flag and cancels a pending UDisks2 request; Session::waitFor turns the
// flag into a suspend or an abort.
void on_signal(int) {
  g_interrupted = 1;
  CX::udisks_cancel_pending();  // a password prompt is waited for no longer
}

namespace {

// /proc/self/exe names the running binary; an empty result on failure lets Session::open fall back
// to a fixed path.
std::string executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// HOME when set and not empty, else the password database, else "/".
std::string home_folder() {
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  struct passwd pw;
  struct passwd *found = nullptr;
  // Any failure of getpwuid_r, a buffer too small included, ends at "/".
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

// True means refused, with the reason in *why; false means the path is valid UTF-8.
bool refuse_non_utf8(const std::string &what, const std::string &path, std::string *why) {
  if (utf8_valid(path)) return false;
  *why = what + " " + path + " is not valid UTF-8; rename it or choose another folder";
  return true;
}

bool make_temp_folder(const char *prefix, std::string *path, std::string *why) {
  const char *tmp = std::getenv("TMPDIR");
  // A relative TMPDIR counts from the folder the tool was started in; the engine takes only
  // absolute workspace paths.
  std::error_code ec;
  // An empty TMPDIR counts as unset.
  std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  base = fs::absolute(base, ec).lexically_normal().string();
  if (ec) {
    *why = "TMPDIR " + printable(tmp) + ": " + ec.message();
    return false;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (refuse_non_utf8("TMPDIR", base, why)) return false;
  std::string pattern = base + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-ended copy of the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    *why = pattern + ": " + std::strerror(errno);
    return false;
  }
  *path = buf.data();
  return true;
}

// dir_ is empty unless expand made a folder; removing it also removes the expanded image.
DemoCard::~DemoCard() {
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Returns the expanded image's path, or an empty string with the reason in *why.
std::string DemoCard::expand(std::string *why) {
  const std::string source = VKEngineResourceFolder(executable_path()) + "/demo/demo-card.img.gz";
  struct stat st;
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the sample card is not installed with this program";
    return std::string();
  }
  if (!make_temp_folder("lumenvault-demo", &dir_, why)) return std::string();
  std::string image = dir_ + "/demo-card.img";
  gzFile in = gzopen(source.c_str(), "rb");
  // The output is opened only when the input opened, so ok is false if either failed.
  std::FILE *out = in != nullptr ? std::fopen(image.c_str(), "wb") : nullptr;
  bool ok = in != nullptr && out != nullptr;
  std::vector<char> buf(1 << 20);
  while (ok) {
    // gzread gives -1 on error and 0 at the end; both end the loop, only the error fails it.
    int n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A short write fails the copy.
    ok = std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
  }
  // fclose flushes buffered data, so its failure is a failed write too.
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  if (in != nullptr) gzclose(in);
  // A partly written image stays in dir_ until the destructor removes it.
  if (!ok) {
    *why = "cannot expand the sample card " + source;
    return std::string();
  }
  return image;
}

// The bad block count travels in files; the End is queued under mutex_ and every waiter is woken.
void Host::mediaTestDidFinish(int status, const CX::String &text, uint64_t bad) {
  std::lock_guard<std::mutex> lock(mutex_);
  End end;
  end.status = status;
  end.message = text.utf8();
  end.files = static_cast<int64_t>(bad);
  testEnds_.push_back(end);
  cond_.notify_all();
}

// data is the Host registered in Session::open. Keys absent from info leave End's defaults; every
// key is read whatever the notification, and only the name picks the list.
void Host::observe(const char *name, CXObject *info, void *data) {
  auto *host = static_cast<Host *>(data);
  End end;
  int64_t v = 0;
  if (vk_userinfo_get_int(info, kVKKeyStatus, &v)) end.status = static_cast<int>(v);
  vk_userinfo_get_string(info, kVKKeyErrorMessage, &end.message);
  if (vk_userinfo_get_int(info, kVKKeyRecoverNumFiles, &v)) end.files = v;
  if (vk_userinfo_get_int(info, kVKKeyRecoverNumFolders, &v)) end.folders = v;
  if (vk_userinfo_get_int(info, kVKKeyRecoverNumBytes, &v)) end.bytes = v;
  if (vk_userinfo_get_int(info, kVKKeyRecoverNumNotRecovered, &v)) end.notRecovered = v;
  if (vk_userinfo_get_int(info, kVKKeyRecoverNumCutShort, &v)) end.cutShort = v;
  if (vk_userinfo_get_int(info, kVKKeyRecoverNumPartlyUnreadable, &v)) end.partlyUnreadable = v;
  if (vk_userinfo_get_int(info, kVKKeyUnreadableBytes, &v)) end.unreadable = v;
  vk_userinfo_get_int(info, kVKKeyCloneSize, &end.size);
  vk_userinfo_get_int(info, kVKKeyCloneBytesSaved, &end.saved);
  vk_userinfo_get_int(info, kVKKeyCloneBytesBad, &end.bad);
  vk_userinfo_get_int(info, kVKKeyCloneBytesPending, &end.pending);
  vk_userinfo_get_int(info, kVKKeyCloneBadAreas, &end.badAreas);
  vk_userinfo_get_int(info, kVKKeyClonePass, &end.pass);
  vk_userinfo_get_int(info, kVKKeyCloneRate, &end.rate);
  vk_userinfo_get_string(info, kVKKeyCloneSummary, &end.summary);
  vk_userinfo_get_string(info, kVKKeyCloneMapPath, &end.mapPath);
  // The lock is taken only for the queue, after the values are read.
  std::lock_guard<std::mutex> lock(host->mutex_);
  if (std::strcmp(name, kVKEngineScanDidStop) == 0) {
    host->scanEnds_.push_back(end);
  } else if (std::strcmp(name, kVKEngineRecoverDidFinish) == 0) {
    host->recoverEnds_.push_back(end);
  } else if (std::strcmp(name, kVKEngineMediaPartitionAndFormatDidFinish) == 0) {
    host->formatEnds_.push_back(end);
  } else if (std::strcmp(name, kVKEngineCloneDidFinish) == 0) {
    host->cloneEnds_.push_back(end);
  }
  // Waiters wake even for a name not listed above.
  host->cond_.notify_all();
}

bool Host::waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  // done() runs without mutex_ held, so it may take the lock itself.
  if (done()) return true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits at most one timeout for any notification; the result comes only from done(), so a
    // spurious wakeup just reports its current value.
    cond_.wait_for(lock, timeout);
  }
  return done();
}

// Counters change under mutex_ and wake every waiter, as the queues do.
void Host::bump(size_t *counter) {
  std::lock_guard<std::mutex> lock(mutex_);
  (*counter)++;
  cond_.notify_all();
}

void ProgressView::update() {
  BeProgressReport report;
  VKEngineGetProgress(engine_, &report);
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - start_).count();
  double fraction = report.fraction;
  std::string text = printable(report.summary);
  std::string detail = printable(report.detail);
  // Example: summary "Scanning" and detail "sector 5" give "Scanning - sector 5"; a detail equal
  // to the summary is dropped.
  if (!detail.empty() && detail != text) text += text.empty() ? detail : " - " + detail;
  // One estimate: the engine's own (from its read rate) when its text carries one, else one
  // from the time so far.
  std::string eta;
  const bool engineEstimate = text.find("remaining") != std::string::npos;
  // Example: 10 s elapsed at fraction 0.25 gives 10 * 0.75 / 0.25 = 30 s remaining. Very small
  // fractions and the first two seconds give no estimate.
  if (!engineEstimate && fraction > 0.005 && fraction < 1 && elapsed > 2) {
    double remaining = elapsed * (1 - fraction) / fraction;
    if (std::isfinite(remaining)) eta = format_clock(remaining) + " remaining";
  }
  // The percentage of the step the text describes ("Scanned 1 MB of 4 MB (phase 1 of 3)"
  // shows 25%, not the 8% of the whole run), so that the two agree.
  const double shown = !detail.empty() && report.stepFraction >= 0 ? report.stepFraction : fraction;
  // Floored and capped at 100; -1 when the engine reports no fraction.
  int percent = shown >= 0 ? static_cast<int>(std::floor(std::min(shown, 1.0) * 100)) : -1;
  // A terminal bar is redrawn on each call; otherwise at most one line per second is printed.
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

void ProgressView::finish() {
  // Clears the bar line so that the output after it starts at column 0.
  if (tty_ && drawn_) std::fprintf(stderr, "\r\033[K");
  drawn_ = false;
}

void ProgressView::drawBar(int percent, const std::string &text, const std::string &eta) {
  struct winsize ws{};
  size_t width = 80;
  // A terminal of 20 columns or fewer, or one whose size cannot be read, is drawn for 80 columns.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) width = ws.ws_col;
  constexpr int kBar = 24;
  std::string line = "[";
  // Example: 50% fills 12 of the 24 cells with "#".
  int filled = percent >= 0 ? percent * kBar / 100 : 0;
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(kBar - filled), '.');
  line += "] ";
  line += percent >= 0 ? std::to_string(percent) + "%" : std::string("  ?");
  if (!eta.empty()) line += "  " + eta;
  if (!text.empty()) line += "  " + text;
  // Cut to the terminal width by characters, never inside a UTF-8 sequence.
  size_t cols = 0, i = 0;
  // Stops at width - 1 columns so the cursor never wraps; a lead byte and its continuation bytes
  // (10xxxxxx) count as one column.
  while (i < line.size() && cols < width - 1) {
    i++;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) i++;
    cols++;
  }
  line.resize(i);
  // "\r" returns to column 0 and "\033[K" clears the rest of the old line.
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

bool Session::open(const std::string &workspaceDir, bool verbose) {
  verbose_ = verbose;
  // Without a workspace, a temporary folder is made and removed in close.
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
  std::string strings = VKEngineResourceFolder(exePath_) + "/en.lproj/Localizable.strings";
  struct stat st;
  CXObject *stringsData = nullptr;
  // The strings file is optional; without it the engine runs with built-in texts.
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
  // Retried only when the error is exactly the strings-loading failure; any other failure ends
  // open.
  if (engine_ == nullptr && stringsData != nullptr &&
      std::strcmp(errorText.utf8(), "Failed to load strings") == 0) {
    // A damaged strings file costs the translated texts, not the recovery.
    error_line("the strings file " + strings + " is unusable; running with built-in texts");
    params.stringsData = nullptr;
    params.skipStrings = true;
    engine_ = VKEngineCreate(params, &errorText);
  }
  // Released once both attempts are done.
  if (stringsData != nullptr) cx_release(stringsData);
  if (engine_ == nullptr) {
    error_ = std::string("cannot start the engine: ") + errorText.utf8();
    error_line(error_);
    return false;
  }
  VKNotificationCenter *centre = VKEngineGetNotificationCenter();
  // Observers are added only after the engine exists; each routes its notification into host_'s
  // queues.
  VKEngineAddObserver(centre, kVKEngineScanDidStop, Host::observe, &host_);
  VKEngineAddObserver(centre, kVKEngineRecoverDidFinish, Host::observe, &host_);
  VKEngineAddObserver(centre, kVKEngineMediaPartitionAndFormatDidFinish, Host::observe, &host_);
  VKEngineAddObserver(centre, kVKEngineCloneDidFinish, Host::observe, &host_);
  return true;
}

void Session::close() {
  if (engine_ != nullptr) {
    // Scans this session owns are deleted before shutdown.
    for (const auto &scan : ownScans_) VKEngineDeleteScan(engine_, *scan);
    ownScans_.clear();
    VKEngineShutdown(engine_);
    // Observers stay registered until after VKEngineShutdown and are removed before
    // VKEngineDestroy.
    VKNotificationCenter *centre = VKEngineGetNotificationCenter();
    VKEngineRemoveObserver(centre, kVKEngineScanDidStop, Host::observe, &host_);
    VKEngineRemoveObserver(centre, kVKEngineRecoverDidFinish, Host::observe, &host_);
    VKEngineRemoveObserver(centre, kVKEngineMediaPartitionAndFormatDidFinish, Host::observe, &host_);
    VKEngineRemoveObserver(centre, kVKEngineCloneDidFinish, Host::observe, &host_);
    VKEngineDestroy(engine_);
    engine_ = nullptr;
  }
  // The temporary workspace is removed only after the engine is gone.
  if (!tempDir_.empty()) {
    std::error_code ec;
    fs::remove_all(tempDir_, ec);  // does not follow symbolic links
    tempDir_.clear();
  }
}

void Session::waitFor(const std::function<bool()> &done, bool showProgress) {
  ProgressView view(engine_);
  bool abortSent = false;
  // Checks done() every 100 ms; each round also looks at the interrupt flag and refreshes the
  // progress.
  while (!host_.waitFor(done, std::chrono::milliseconds(100))) {
    // The first interrupt sends one suspend or abort; the loop then keeps waiting for the engine
    // to report that it has ended.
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

bool Session::reloadMedia() {
  // The count is taken before asking for a reload, so a reload that ends at once still counts.
  size_t before = host_.reloads();
  VKEngineReloadMediaList(engine_);
  // No progress is shown, and there is no time limit: the wait ends when a reload is reported.
  waitFor([&] { return host_.reloads() > before; }, false);
  return true;
}

// A linear search over a copy of the engine's scans; null entries are skipped, and nullptr means
// no scan has the key.
std::shared_ptr<VK::Scan> Session::findScan(uint64_t key) {
  for (const auto &s : VKEngineCopyScans(engine_)) {
    if (s && s->key == key) return s;
  }
  return nullptr;
}

}  // namespace cli
