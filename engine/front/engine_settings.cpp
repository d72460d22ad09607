// The engine's settings as the host changes them: the property setters and reset over the
// property tree, the workspace object with its stored scans, and moving the workspace (with
// its log and its scans) to another place.
#include "front/engine_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "scan/carve.h"
#include "catalog/found_fs.h"
#include "fat/fat_fs.h"
#include "foundation/belog.h"
#include "foundation/cx_machine_id.h"
#include "foundation/cx_printf.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "modules/props.h"
#include "scan/driver.h"
#include "scan/scan_ctx.h"

namespace fs = std::filesystem;

namespace {

// Process-wide registry shared by every engine, keyed by the engine's address; the one mutex
// guards both the map of scan workspaces and the set of rotated log paths.
struct FrontScans {
  std::mutex mutex;
  std::map<VKEngine *, ScanWorkspace *> workspaces;
  // Log paths whose copies were rotated in this run: a folder chosen again keeps its log.
  std::set<std::string> rotatedLogs;
};

// A function-local static, built on first use, so every engine in the process reaches the same
// registry.
FrontScans &front() {
  static FrontScans f;
  return f;
}

std::string log_path_in(const std::string &workspace) { return workspace + "/ScanEngineLog.txt"; }

// The host moves the workspace only while nothing runs: a scan or recovery in progress uses
// the scan contexts that the move frees.
bool engine_busy(VKEngine *engine) {
  // Busy also counts a message still waiting in the queue; the queue is read under queueMutex
  // because the command thread pops from it at the same time.
  if (be_get_engine_state() != kBeStateIdle || scan_running() != nullptr) return true;
  std::lock_guard<std::mutex> lock(engine->queueMutex);
  return !engine->queue.empty();
}

// The device of a path, or of its nearest existing ancestor when it does not exist yet.
bool device_of(const std::string &path, dev_t *out) {
  // Walks up until stat succeeds, e.g. "/media/card/new/ws" where only "/media/card" exists gives
  // that folder's device; stat follows links, so a link reports its target's device.
  fs::path p(path);
  struct stat st {};
  while (!p.empty()) {
    if (::stat(p.c_str(), &st) == 0) {
      *out = st.st_dev;
      return true;
    }
    // The parent of "/" is "/" again, so without this break a root that cannot be stat'ed would
    // loop for ever.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return false;
}

// Both exist with the same (device, inode), or neither exists and their parents are the same
// directory and their last components equal.
bool same_directory(const fs::path &a, const fs::path &b, int depth = 0) {
  // Existing paths compare by (device, inode), so two spellings of one folder match; a missing
  // pair matches only if names agree level by level up to a shared existing ancestor, at most 64
  // levels deep.
  struct stat sa {};
  struct stat sb {};
  bool ea = ::stat(a.c_str(), &sa) == 0;
  bool eb = ::stat(b.c_str(), &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea || eb) return false;
  if (depth > 64 || a.filename() != b.filename()) return false;
  fs::path pa = a.parent_path();
  fs::path pb = b.parent_path();
  // Reached a root or an empty relative parent: only identical text can match there.
  if (pa == a || pb == b) return pa == pb;
  return same_directory(pa, pb, depth + 1);
}

// Makes sure dir is a directory we can write to. 0, or the engine error code (logged).
int make_writable_directory(const std::string &dir) {
  // Each step fails with its own engine code: stat, create with parents, not a directory, create
  // file, write, delete; a link to a directory passes because stat follows it.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Any error other than ENOENT, such as EACCES on a parent, is reported as a stat failure and
    // no creation is tried.
    if (errno != ENOENT) {
      int err = errno;
      print_message("stat returns negative for \"%s\": %d (%s)", dir.c_str(), err,
                    std::strerror(err));
      return kErrWorkspaceStat;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Stat again so that st holds the new folder's mode for the directory check below.
    if (ec || ::stat(dir.c_str(), &st) != 0) {
      print_message("Can't create directory %s: %s", dir.c_str(),
                    ec ? ec.message().c_str() : std::strerror(errno));
      return kErrWorkspaceMkdir;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    print_message("%s already exists, but is not a directory.", dir.c_str());
    return kErrWorkspaceNotDir;
  }
  // A name of our own making, so that no file of the user's is overwritten by the probe.
  std::string probe = dir + "/0.XXXXXX";
  // mkstemp replaces the six X's in the string's buffer and creates the file exclusively, so an
  // existing name is never reused.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    print_message("Can't create files in %s: %s", dir.c_str(), std::strerror(errno));
    return kErrWorkspaceCreateFile;
  }
  // Fifteen characters plus the terminating NUL; all 16 bytes must be written, so a short write
  // counts as a failure.
  static const char kText[16] = "This is a test.";
  bool wrote = ::write(fd, kText, sizeof kText) == static_cast<ssize_t>(sizeof kText);
  // Saved before close, which may change errno.
  int writeErr = errno;
  ::close(fd);
  if (!wrote) {
    print_message("Can't write to tmp file 0 in %s: %s", dir.c_str(), std::strerror(writeErr));
    ::unlink(probe.c_str());
    return kErrWorkspaceWriteFile;
  }
  if (::unlink(probe.c_str()) != 0) {
    print_message("Can't delete files from %s: %s", dir.c_str(), std::strerror(errno));
    return kErrWorkspaceDeleteFile;
  }
  return 0;
}

// Either CR or LF counts; a null text has none.
bool has_line_break(const char *text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// The key's property part, for the enable hook.
bool is_enabled_key(const char *key) {
  // Only an exact last component matches: "a/b/enabled" is true, "a/enabledX" and a key without
  // '/' are false.
  const char *slash = std::strrchr(key, '/');
  return slash != nullptr && std::strcmp(slash + 1, "enabled") == 0;
}

}  // namespace

// ---- Engine creation and shutdown ------------------------------------------------------------

int vk_prefs_open(VKEngine *engine) {
  // Settings live under the app data folder, not the workspace, so moving the workspace leaves
  // them in place; engine_init ignores the returned load status.
  if (engine == nullptr) return kVKStatusFailed;
  prefs_init(engine->appDataDir.c_str());
  return prefs_load();
}

void vk_prefs_close(VKEngine *engine) {
  if (engine == nullptr) return;
  // Saved at shutdown after the command thread has stopped, so no queued handler changes a
  // property afterwards.
  prefs_save();
}

int vk_scans_open(VKEngine *engine) {
  if (engine == nullptr) return kVKStatusFailed;
  // Calling this again for the same engine frees its old workspace object and replaces it.
  ScanWorkspace *ws = scan_ctx_workspace_create(engine->workspaceDir.c_str());
  if (ws == nullptr) return kVKStatusFailed;
  {
    FrontScans &f = front();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.workspaces.find(engine);
    if (it != f.workspaces.end()) scan_ctx_workspace_free(it->second);
    f.workspaces[engine] = ws;
    // engine_init has already rotated this log, so recording it keeps a later move back here from
    // rotating it again.
    f.rotatedLogs.insert(log_path_in(engine->workspaceDir));
  }
  scan_ctx_init();
  // Stored scans restore their file systems through the engine's file-system types, added
  // when the engine was made.
  return scan_ctx_load_all(ws);
}

// Does nothing for an engine that has no workspace, so a second call is harmless.
void vk_scans_close(VKEngine *engine) {
  FrontScans &f = front();
  std::lock_guard<std::mutex> lock(f.mutex);
  auto it = f.workspaces.find(engine);
  if (it == f.workspaces.end()) return;
  scan_ctx_workspace_free(it->second);
  f.workspaces.erase(it);
}

// The pointer is returned after the lock is released; vk_scans_close or a later vk_scans_open
// frees it.
ScanWorkspace *vk_workspace(VKEngine *engine) {
  FrontScans &f = front();
  std::lock_guard<std::mutex> lock(f.mutex);
  auto it = f.workspaces.find(engine);
  return it == f.workspaces.end() ? nullptr : it->second;
}

// ---- Properties ------------------------------------------------------------------------------

bool VKEngineSetPropertyLongLongValue(VKEngine *engine, const CX::String &key, int64_t value) {
  // The Int and Bool setters come here too. For a key ending in "/enabled" the enable hook's
  // result becomes the status; the change event is posted even when that hook fails, but true is
  // returned only for status 0.
  if (engine == nullptr) return false;
  FeCmdBracket cmd(engine, "VKEngineSetPropertyLongLongValue");
  int status = kVKStatusFailed;
  {
    std::lock_guard<std::mutex> lock(prefs_properties_mutex());
    PropNode *node = nullptr;
    int desc = PK_NONE;
    if (prop_split_key(key.utf8(), &node, &desc) && prop_set_int(node, desc, value) == 0) {
      status = is_enabled_key(key.utf8()) ? prop_call_enable_hook(node, value) : 0;
    } else {
      print_message("Property %s = %lld: not set", key.utf8(), static_cast<long long>(value));
      // Closing with the failing status logs FE CMD Exit FAILED; the destructor's later close then
      // does nothing.
      cmd.close(status);
      return false;
    }
  }
  bus_post(kEventPrefsChanged, nullptr);
  cmd.close(status);
  return status == 0;
}

bool VKEngineSetPropertyFloatValue(VKEngine *engine, const CX::String &key, float value) {
  if (engine == nullptr) return false;
  FeCmdBracket cmd(engine, "VKEngineSetPropertyFloatValue");
  // The float is widened to double for the property tree and logged with %g.
  bool ok;
  {
    std::lock_guard<std::mutex> lock(prefs_properties_mutex());
    PropNode *node = nullptr;
    int desc = PK_NONE;
    ok = prop_split_key(key.utf8(), &node, &desc) &&
         prop_set_float(node, desc, static_cast<double>(value)) == 0;
  }
  if (!ok) {
    print_message("Property %s = %g: not set", key.utf8(), static_cast<double>(value));
  } else {
    bus_post(kEventPrefsChanged, nullptr);
  }
  cmd.close(ok ? kVKStatusOK : kVKStatusFailed);
  return ok;
}

bool VKEngineSetPropertyStringValue(VKEngine *engine, const CX::String &key,
                                    const CX::String &value) {
  // A null engine or empty key is refused before the bracket opens, so no FE CMD lines are logged.
  if (engine == nullptr || key.isEmpty()) return false;
  FeCmdBracket cmd(engine, "VKEngineSetPropertyStringValue");
  bool ok = false;
  // A line break would break the settings file at the next start, losing every setting.
  if (!has_line_break(value.utf8())) {
    std::lock_guard<std::mutex> lock(prefs_properties_mutex());
    PropNode *node = nullptr;
    int desc = PK_NONE;
    ok = prop_split_key(key.utf8(), &node, &desc) && prop_set_text(node, desc, value.utf8()) == 0;
  }
  if (!ok) {
    print_message("Property %s = \"%s\": not set", key.utf8(), value.utf8());
  } else {
    bus_post(kEventPrefsChanged, nullptr);
  }
  cmd.close(ok ? kVKStatusOK : kVKStatusFailed);
  return ok;
}

bool VKEngineSetPropertyIntValue(VKEngine *engine, const CX::String &key, int value) {
  return VKEngineSetPropertyLongLongValue(engine, key, static_cast<int64_t>(value));
}

// True and false become 1 and 0, so "enabled" keys still reach the enable hook.
bool VKEngineSetPropertyBoolValue(VKEngine *engine, const CX::String &key, bool value) {
  return VKEngineSetPropertyLongLongValue(engine, key, value ? 1 : 0);
}

int VKEngineResetProperties(VKEngine *engine) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineResetProperties");
  {
    std::lock_guard<std::mutex> lock(prefs_properties_mutex());
    // Clearing, the immediate save and the reset to defaults all happen under the properties
    // mutex, so no setter runs between them.
    prefs_clear();
    prefs_save_now();
    prop_reset_all();
  }
  bus_post(kEventPrefsChanged, nullptr);
  return cmd.close(kVKStatusOK);
}

// ---- Workspace -------------------------------------------------------------------------------

CX::String VKEngineCopyCurrentWorkspace(VKEngine *engine) {
  if (engine == nullptr) return CX::String();
  FeCmdBracket cmd(engine, "VKEngineCopyCurrentWorkspace");
  CX::String dir(engine->workspaceDir.c_str());
  print_message("\"%s\"", engine->workspaceDir.c_str());
  cmd.close(kVKStatusOK);
  return dir;
}

int VKEngineSetWorkspace(VKEngine *engine, const CX::String &directory) {
  if (engine == nullptr || directory.isEmpty()) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineSetWorkspace");
  std::string chosen = directory.utf8();
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  if (chosen.empty() || chosen[0] != '/') {
    print_message("%s: not an absolute folder: \"%s\"", "VKEngineSetWorkspace", chosen.c_str());
    return cmd.close(kVKStatusFailed);
  }
  if (engine_busy(engine)) {
    trace_report("%s: the engine is busy; the workspace stays at \"%s\"\n", "VKEngineSetWorkspace",
                 engine->workspaceDir.c_str());
    return cmd.close(kVKStatusFailed);
  }
  ScanWorkspace *ws = vk_workspace(engine);
  if (ws == nullptr) {
    add_error(kErrWorkspaceObject);
    return cmd.close(kVKStatusFailed);
  }
  // The preview folder's name follows workspaceDir, so its files are cleared now, before a move
  // would change that name and make shutdown clear the new one instead.
  vk_clear_directory(vk_preview_folder(engine));

  const std::string current = engine->workspaceDir;
  const std::string currentParent = fs::path(current).parent_path().string();
  const std::string folderName = fs::path(current).filename().string();
  // A folder on the volume that already holds the workspace leaves it where it is.
  dev_t chosenDev = 0;
  dev_t currentDev = 0;
  // Only the parent can change; the folder keeps its name. Same volume: the chosen folder is
  // ignored, target equals current and the call succeeds without change. Another volume:
  // "/media/card" gives "/media/card/<name>".
  bool sameVolume = device_of(chosen, &chosenDev) && device_of(current, &currentDev) &&
                    chosenDev == currentDev;
  std::string newParent = sameVolume ? currentParent : chosen;
  std::string target = (fs::path(newParent) / folderName).string();
  if (same_directory(target, current)) {
    return cmd.close(kVKStatusOK);
  }

  print_message("Changing workspace directory from \"%s\" to \"%s\"", current.c_str(),
                target.c_str());
  // Directory, lock and scan path are readied first; any failure leaves the engine on its old
  // workspace with its old lock held.
  int err = make_writable_directory(target);
  if (err != 0) {
    add_error(err);
    print_message("Can't create writable directory in \"%s\"", chosen.c_str());
    return cmd.close(kVKStatusCantOpen);
  }
  // The new workspace is this engine's alone, as the old one was.
  WorkspaceLock newLock;
  CX::String lockText;
  if (!vk_lock_workspace(&newLock, target, &lockText)) {
    print_message("%s: %s", "VKEngineSetWorkspace", lockText.utf8());
    return cmd.close(kVKStatusCantOpen);
  }
  if (scan_ctx_workspace_set_path(ws, target.c_str()) != 0) {
    workspace_lock_release(&newLock);
    add_error(kErrWorkspaceObject);
    print_message("Can't create writable directory in \"%s\"", chosen.c_str());
    return cmd.close(kVKStatusCantOpen);
  }
  engine->workspaceDir = target;
  engine->workspaceParentDir = newParent;
  // The old lock is dropped only once the new one is held and the scans point at it, so the engine
  // is never without a workspace lock.
  workspace_lock_release(&engine->workspaceLock);
  engine->workspaceLock = newLock;

  std::string logPath = log_path_in(target);
  bool firstUse;
  {
    FrontScans &f = front();
    std::lock_guard<std::mutex> lock(f.mutex);
    // insert reports a new entry only the first time this run, so each log is rotated (keeping 5
    // copies) at most once; returning to a folder appends to its current log.
    firstUse = f.rotatedLogs.insert(logPath).second;
  }
  if (firstUse) belog_rotate(logPath.c_str(), 5);
  belog_set_file(logPath.c_str());
  print_message("workspace dir = %s", target.c_str());

  // Posted only after every field, lock and log has switched, so listeners see the new workspace.
  bus_post(kEventWorkspaceChanged, ws);
  bus_post(kEventScansChanged, nullptr);
  return cmd.close(kVKStatusOK);
}
