// The command-line tool's engine host: the callback object that collects the ends of the
// operations it posts, the session that creates the engine in a workspace and waits for each
// operation while drawing its progress, and the sample card.
//
// The engine announces ends on its own threads; Host records them under its lock and wakes
// the waiting session. Ctrl-C only sets g_interrupted; the session turns it into an abort or
// a suspend of the running operation.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "disk_filter.h"
#include "front/vkengine.h"
#include "report.h"

namespace cli {

// Set by the signal handler of Ctrl-C, SIGTERM and SIGHUP.
extern volatile sig_atomic_t g_interrupted;
void on_signal(int);

// Paths reach the engine as UTF-8 text: a name with other bytes would be changed on the way
// and the files written elsewhere, so it is refused instead (true, with the reason).
bool refuse_non_utf8(const std::string &what, const std::string &path, std::string *why);
// A new private folder in $TMPDIR (or /tmp).
bool make_temp_folder(const char *prefix, std::string *path, std::string *why);

// The sample card: the compressed image that comes with the program, expanded into a
// private temporary folder for the run and removed with it.
class DemoCard {
 public:
  ~DemoCard();

  // The expanded image's path, or "" with the reason.
  std::string expand(std::string *why);

 private:
  std::string dir_;
};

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
  void mediaTestDidFinish(int status, const CX::String &text, uint64_t bad) override;

  using End = OperationEnd;

  static void observe(const char *name, CXObject *info, void *data);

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
  size_t cloneEnds() { return locked([&] { return cloneEnds_.size(); }); }
  End lastCloneEnd() { return locked([&] { return last(cloneEnds_); }); }

  // Waits up to the given time for done() to hold; true when it does.
  // done() takes the host's lock itself; an end missed between the test and the wait is seen
  // after the timeout.
  bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout);

 private:
  void bump(size_t *counter);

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
  std::vector<End> cloneEnds_;
};

// Progress of one long operation on standard error: a bar redrawn in place on a terminal,
// else one line per second.
class ProgressView {
 public:
  explicit ProgressView(VKEngine *engine)
      : engine_(engine), tty_(isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()) {}

  void update();

  void finish();

 private:
  void drawBar(int percent, const std::string &text, const std::string &eta);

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
  bool open(const std::string &workspaceDir, bool verbose);

  void close();

  // Runs one posted operation to its end: draws progress, forwards Ctrl-C as an abort.
  void waitFor(const std::function<bool()> &done, bool showProgress);

  bool reloadMedia();

  void keepScanForDeletion(const std::shared_ptr<VK::Scan> &scan) { ownScans_.push_back(scan); }
  void suspendOnInterrupt(bool on) { suspendOnInterrupt_ = on; }

  // The kept scan with that key, or null.
  std::shared_ptr<VK::Scan> findScan(uint64_t key);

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


}  // namespace cli
