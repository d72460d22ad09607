// A host for engine tests: the callback object, and observers of the scan and recovery ends,
// recording what the engine reports so that a test can post an operation and wait for it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/found_fs.h"
#include "foundation/notify.h"
#include "front/vkengine.h"

namespace lvtest {

class Host : public VK::EngineCallbacks {
 public:
  // Only image files: the machine's own disks never enter a test.
  bool ignoresDisk(const VK::Disk &disk) override { return !disk.hasFilePath(); }
  void mediaListWillReload() override {}
  void mediaListDidReload() override { bump(&reloads); }
  void treeInfoWillLoad() override {}
  void treeInfoDidLoad(int status, const TreeInfo *info) override {
    std::lock_guard<std::mutex> lock(mutex);
    treeStatus = status;
    if (info != nullptr) tree = *info;
    treeLoads++;
    cond.notify_all();
  }
  void mediaTestWillStart() override {}
  void mediaTestDidFinish(int, const CX::String &, uint64_t) override {}

  // Observers of "VKEngineScanDidStop" and "VKEngineRecoverDidFinish"; data is the host.
  static void scan_stopped(const char *, CXObject *info, void *data) {
    auto *h = static_cast<Host *>(data);
    int64_t status = 1;
    vk_userinfo_get_int(info, kVKKeyStatus, &status);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->scanStatus = static_cast<int>(status);
    h->statuses.push_back(static_cast<int>(status));
    h->scans++;
    h->cond.notify_all();
  }
  static void recovered(const char *, CXObject *info, void *data) {
    auto *h = static_cast<Host *>(data);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->recoverStatus = 1;
    vk_userinfo_get_int(info, kVKKeyStatus, &h->recoverStatus);
    vk_userinfo_get_int(info, kVKKeyRecoverNumFiles, &h->counts.files);
    vk_userinfo_get_int(info, kVKKeyRecoverNumFolders, &h->counts.folders);
    vk_userinfo_get_int(info, kVKKeyRecoverNumBytes, &h->counts.bytes);
    h->filePath.clear();
    vk_userinfo_get_string(info, kVKKeyFilePath, &h->filePath);
    h->recoveries++;
    h->cond.notify_all();
  }

  void bump(int *n) {
    std::lock_guard<std::mutex> lock(mutex);
    (*n)++;
    cond.notify_all();
  }
  // Runs post and waits until the counter moves.
  void run(int *counter, const std::function<void()> &post) {
    int before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = *counter;
    }
    post();
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return *counter > before; });
  }

  std::mutex mutex;
  std::condition_variable cond;
  int reloads = 0, scans = 0, recoveries = 0, treeLoads = 0;
  int scanStatus = 1, treeStatus = 1;
  int64_t recoverStatus = 1;
  std::vector<int> statuses;  // every scan's status, in order
  FoundFsCounts counts;
  std::string filePath;
  TreeInfo tree{};
};

// The parameters of a test engine: a fixed program and home, its workspace in the given
// folder, built-in texts and no diagnostics on the console (they still reach the log).
inline VKEngineInitParams engine_params(VK::EngineCallbacks *callbacks,
                                        const std::string &workspaceParent,
                                        const char *programName = "Lumenvault 2") {
  VKEngineInitParams p;
  p.exePath = "/opt/lumenvault/bin/lumenvault";
  p.programName = programName;
  p.homeDir = "/home/tester";
  p.callbacks = callbacks;
  p.workspaceParent = CX::String(workspaceParent.c_str());
  p.skipStrings = true;
  p.consoleDiagnostics = false;
  return p;
}

// Lists an image file with the engine, waits for the media list to reload and returns the
// image's disk record (an empty record and a test failure when it is not listed).
inline VK::Disk add_image(VKEngine *engine, Host &host, const std::string &path) {
  VKEngineAddCardFile(engine, CX::String(path.c_str()));
  host.run(&host.reloads, [&] { VKEngineReloadMediaList(engine); });
  for (const auto &d : VKEngineCopyMediaList(engine)) {
    if (d->hasFilePath() && std::string(d->filePath.utf8()) == path) return *d;
  }
  ADD_FAILURE() << "no disk for " << path;
  return VK::Disk();
}

}  // namespace lvtest
