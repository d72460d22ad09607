// Unreadable and slow areas of files, by path (see fileobj.h). The registry is consulted by
// every system read of a file object; while it is empty that costs one atomic load. It is kept
// per process, not in the engine's state: the areas belong to a file (an image saved from a
// failing card reads as unreadable where its map says so, whoever opens it).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/fileobj_internal.h"

namespace {

std::mutex g_mutex;
std::map<std::string, std::vector<FileFaultArea>> g_faults;
std::atomic<bool> g_any{false};

}  // namespace

void file_set_faults(const std::string &path, std::vector<FileFaultArea> areas) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (areas.empty()) {
    g_faults.erase(path);
  } else {
    g_faults[path] = std::move(areas);
  }
  g_any.store(!g_faults.empty(), std::memory_order_release);
}

void file_clear_all_faults() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_faults.clear();
  g_any.store(false, std::memory_order_release);
}

bool fo_fault_check(const FileObj *f, int64_t len, int64_t off) {
  if (!g_any.load(std::memory_order_acquire) || len <= 0) return true;
  bool fails = false;
  int delay = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_faults.find(f->path);
    if (it == g_faults.end()) return true;
    for (const FileFaultArea &a : it->second) {
      if (a.start < off + len && off < a.start + a.length) {
        fails = fails || a.fails;
        delay = std::max(delay, a.delayMs);
      }
    }
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (fails) {
    errno = EIO;
    return false;
  }
  return true;
}
