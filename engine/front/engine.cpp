// The engine object: creation, the command queue and its thread, the handler of every long
// operation, the FE CMD bracket, the control flags and the short operations.
//
// Long operations are messages (typed-value byte streams) in a FIFO queue; one command thread
// takes them in posting order. Every handler runs the same frame: engine state, start
// announcement, FE CMD Enter, work, FE CMD Exit, state idle, end announcement. The accumulator
// of error codes is cleared when a handler starts, so the text logged at its exit is its own.
//
// The scan slots, catalogs, recovery, file modules, preferences and card maintenance are
// separate subsystems; where one of them is not part of this build, its handler still runs
// the whole frame and ends with -1 and a log line, and the short operations give their
// "nothing there" results (no scans, no nodes, -12 / -15).
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "catalog/ffs.h"
#include "catalog/recover.h"
#include "fat/fat_fs.h"
#include "foundation/belog.h"
#include "foundation/cx_machine_id.h"
#include "foundation/cx_printf.h"
#include "foundation/lstr.h"
#include "foundation/bytestream.h"
#include "front/engine_internal.h"
#include "front/props.h"
#include "media/media.h"
#include "media/reader.h"
#include "modules/fm.h"
#include "scan/driver.h"
#include "scan/reattach.h"
#include "scan/saved_scans.h"
#include "scan/scx.h"

namespace fs = std::filesystem;

namespace {

// ---- Process-wide names other modules ask for ------------------------------------------------

std::mutex g_namesMutex;
std::string g_appDataDir;
std::string g_workspaceName;

// ---- Small helpers ---------------------------------------------------------------------------

std::string home_folder(const std::string &fallback) {
  const char *home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  if (struct passwd *pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return fallback;
}

std::string user_data_folder(const std::string &homeDir) {
  const char *xdg = std::getenv("XDG_DATA_HOME");
  // The base-directory rules ignore a relative value.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return home_folder(homeDir) + "/.local/share";
}

std::string without_blanks(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

std::string parent_folder(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The user's folder and the workspace are created once; a path below a regular file fails.
bool make_folder(const std::string &path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  fs::create_directories(path, ec);
  return fs::is_directory(path, ec);
}

std::string preview_folder(const VKEngine *e) {
  std::string id = NBUniqueAnonymousMachineIDCString();
  if (id.empty()) {
    print_message("%s: no machine identifier, preview folder \"%s\"", "preview_folder",
                  (e->workspaceDir + ".preview").c_str());
    return e->workspaceDir + ".preview";
  }
  return e->workspaceDir + "." + id;
}

// Removes the files of a folder; folders and links to folders inside are left alone, and the
// links themselves (never their targets) are removed.
void clear_directory(const std::string &path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return;
  for (const fs::directory_entry &entry : it) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) continue;
    if (::unlink(entry.path().c_str()) != 0) {
      print_message("%s: Cannot remove '%s' (%d)", "clearDirectory_", entry.path().c_str(), errno);
    }
  }
}

// True when path lies strictly inside folder, compared on canonical paths component by
// component (so "/a/bc" is not inside "/a/b").
bool path_inside(const std::string &path, const std::string &folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// ---- Messages --------------------------------------------------------------------------------

CXObject *new_message(int id) {
  CXObject *m = bs_create();
  if (m != nullptr && bs_put_signed(m, BS_I32, id) != 0) {
    cx_release(m);
    return nullptr;
  }
  return m;
}

void post_status(const char *name, int status) {
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  VKEnginePostNotification(VKEngineGetNotificationCenter(), name, info);
  cx_release(info);
}

void post_plain(const char *name) {
  VKEnginePostNotification(VKEngineGetNotificationCenter(), name, nullptr);
}

// Reads an argument; a missing one or one with another tag keeps the default.
int32_t arg_i32(CXObject *m, int32_t fallback = -1) {
  int64_t v = 0;
  return bs_get_signed(m, BS_I32, &v) ? static_cast<int32_t>(v) : fallback;
}
int64_t arg_i64(CXObject *m) {
  int64_t v = 0;
  return bs_get_signed(m, BS_I64, &v) ? v : -1;
}
uint64_t arg_unsigned(CXObject *m, int tag) {
  uint64_t v = 0;
  return bs_get_unsigned(m, tag, &v) ? v : 0;
}
std::string arg_string(CXObject *m) {
  const char *text = nullptr;
  return bs_get_string(m, &text) && text != nullptr ? std::string(text) : std::string();
}

// ---- Handlers --------------------------------------------------------------------------------

// A recovery never writes onto the medium it reads: the destination is refused before anything
// is written when it lies on that medium (or inside an image file's path).
bool recover_destination_ok(ScxContext *scx, const std::string &folder) {
  if (scx == nullptr || scx->media == nullptr) return true;  // the recovery itself reports it
  const std::string &medium = scx->media->path;
  if (medium.empty()) return true;
  bool onMedium = medium_holds_path(vk_disk_roots(), medium, folder) ||
                  folder == medium || folder.rfind(medium + "/", 0) == 0;
  if (onMedium) {
    print_message("Recovery refused: the destination \"%s\" lies on the medium being recovered (%s)",
                  folder.c_str(), medium.c_str());
    add_error(kErrUnavailable);
  }
  return !onMedium;
}

// The device thread turns an abort caused by this medium's removal into -30.
void set_recover_source(VKEngine *e, const ScxContext *scx) {
  std::lock_guard<std::mutex> lock(e->recoverMutex);
  e->recoverSource = scx != nullptr && scx->media != nullptr ? scx->media->path : std::string();
}

void handle_reload(VKEngine *e) {
  be_set_engine_state(kBeStateReloadingMedia);
  e->callbacks->mediaListWillReload();
  FeCmdBracket cmd(e, "VKEngineAsyncReloadMediaList");
  int status = vk_media_reload(e);
  cmd.close(status);
  be_set_engine_state(kBeStateIdle);
  e->callbacks->mediaListDidReload();
}

void handle_scan(VKEngine *e, CXObject *m, bool resume) {
  int32_t mediaId = -1;
  int32_t scanType = -1;
  int64_t scanKey = -1;
  if (resume) {
    scanKey = arg_i64(m);
  } else {
    mediaId = arg_i32(m);
    scanType = arg_i32(m);
  }
  be_set_engine_state(kBeStateScanning);
  post_plain(kVKEngineScanWillStart);
  FeCmdBracket cmd(e, resume ? "VKEngineAsyncResumeScan" : "VKEngineAsyncMediaScan");
  int status = resume ? resume_scan(scanKey)
                      : scan_media(mediaId, scanType, e->workspaceDir.c_str());
  cmd.close(status);
  be_set_engine_state(kBeStateIdle);
  // A partly unreadable card says how much of it was lost.
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  vk_userinfo_set_int(info, kVKKeyUnreadableBytes, scan_unreadable_bytes(), true);
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineScanDidStop, info);
  cx_release(info);
}

void handle_tree_info(VKEngine *e, CXObject *m) {
  int64_t key = arg_i64(m);
  be_set_engine_state(kBeStateLoadingTreeInfo);
  e->callbacks->treeInfoWillLoad();
  FeCmdBracket cmd(e, "VKEngineAsyncLoadTreeInfo");
  TreeInfo info{};
  print_message("Gathering tree info for keyref %llx", static_cast<unsigned long long>(key));
  ScxContext *scx = scx_by_key(static_cast<uint64_t>(key));
  int status = kVKStatusFailed;
  if (scx != nullptr) {
    ffs_refresh_scan(scx);
    status = scx_tree_info(scx, &info);
  }
  if (status != 0) {
    add_error(kErrTreeInfo);
    print_message("Gathering tree info failed: %s", error_text().c_str());
  }
  cmd.close(status);
  be_set_engine_state(kBeStateIdle);
  e->callbacks->treeInfoDidLoad(status, &info);
}

void handle_recover_marked(VKEngine *e, CXObject *m) {
  int64_t key = arg_i64(m);
  std::string folder = arg_string(m);
  be_set_engine_state(kBeStateRecovering);
  post_plain(kVKEngineRecoverWillStart);
  FeCmdBracket cmd(e, "VKEngineAsyncRecoverMarked");
  e->sourceRemoved = false;
  int status;
  FfsCounts counts;
  ScxContext *scx = scx_by_key(static_cast<uint64_t>(key));
  if (folder.empty()) {
    // An empty destination would put the files into the working directory.
    print_message("Recover marked: no destination folder");
    status = kVKStatusFailed;
  } else if (scx == nullptr) {
    print_message("Recover marked %llx: no scan with that key",
                  static_cast<unsigned long long>(key));
    status = kVKStatusFailed;
  } else if (!scx_check_attached(scx)) {
    print_message("Recover marked %llx: the scan is not Ready (its medium is absent or ambiguous)",
                  static_cast<unsigned long long>(key));
    status = kVKStatusNoMedia;
  } else if (!recover_destination_ok(scx, folder)) {
    status = kVKStatusFailed;
  } else {
    set_recover_source(e, scx);
    ffs_refresh_scan(scx);
    status = recover_marked(scx, folder, &counts);
  }
  if (status == kVKStatusAborted && e->sourceRemoved) status = kVKStatusAbortedMediaRemoved;
  e->sourceRemoved = false;
  {
    std::lock_guard<std::mutex> lock(e->recoverMutex);
    e->recoverSource.clear();
  }
  cmd.close(status);
  be_set_engine_state(kBeStateIdle);
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  vk_userinfo_set_int(info, kVKKeyRecoverNumFiles, counts.files, true);
  vk_userinfo_set_int(info, kVKKeyRecoverNumFolders, counts.folders, true);
  vk_userinfo_set_int(info, kVKKeyRecoverNumBytes, counts.bytes, true);
  if (status != 0 && !recover_failure_text().empty()) {
    vk_userinfo_set_string(info, kVKKeyErrorMessage, recover_failure_text().c_str());
  }
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineRecoverDidFinish, info);
  cx_release(info);
}

void handle_recover_node(VKEngine *e, CXObject *m, bool preview) {
  int64_t key = arg_i64(m);
  std::string folder = preview ? std::string() : arg_string(m);
  be_set_engine_state(kBeStateRecovering);
  post_plain(kVKEngineRecoverWillStart);
  FeCmdBracket cmd(e, "VKEngineAsyncRecoverNode_");
  e->sourceRemoved = false;
  int status;
  std::string filePath;
  if (preview) {
    folder = preview_folder(e);
    make_folder(folder);
    clear_directory(folder);
  }
  FfsContext *ctx = ffs_by_key(static_cast<uint64_t>(key));
  if (folder.empty()) {
    print_message("Recover node: no destination folder");
    status = kVKStatusFailed;
  } else if (ctx == nullptr) {
    add_error(kErrRecoverNoContext);
    print_message("Recovery failed: %s", error_text().c_str());
    print_message("Recover node %llx: no found file system with that key",
                  static_cast<unsigned long long>(key));
    status = kVKStatusNoFileSystem;
  } else if (!scx_check_attached(ctx->scx)) {
    print_message("Recover node %llx: the scan is not Ready (its medium is absent or ambiguous)",
                  static_cast<unsigned long long>(key));
    status = kVKStatusNoMedia;
  } else if (!recover_destination_ok(ctx->scx, folder)) {
    status = kVKStatusFailed;
  } else {
    set_recover_source(e, ctx->scx);
    ffs_refresh_scan(ctx->scx);
    FfsCounts counts;
    status = recover_node(static_cast<uint64_t>(key), folder, &filePath, &counts);
  }
  if (status == kVKStatusAborted && e->sourceRemoved) status = kVKStatusAbortedMediaRemoved;
  e->sourceRemoved = false;
  set_recover_source(e, nullptr);
  cmd.close(status);
  be_set_engine_state(kBeStateIdle);
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  // A file kept with unreadable parts (-34) or cut at the medium's end (-18) is there too.
  if (!filePath.empty()) vk_userinfo_set_string(info, kVKKeyFilePath, filePath.c_str());
  vk_userinfo_set_int(info, kVKKeyIsPreview, preview ? 1 : 0);
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineRecoverDidFinish, info);
  cx_release(info);
}

void handle_clone(VKEngine *e, CXObject *m, bool toFile) {
  int32_t source = arg_i32(m);
  int32_t destination = -1;
  std::string path;
  if (toFile) {
    path = arg_string(m);
  } else {
    destination = arg_i32(m);
  }
  FeCmdBracket cmd(e, toFile ? "VKEngineAsyncMediaCloneToFile" : "VKEngineAsyncMediaClone");
  int status;
  bool found = vk_find_disk(e, source) != nullptr &&
               (toFile ? !path.empty() : vk_find_disk(e, destination) != nullptr);
  // A missing medium still gets both announcements, so a host waiting for the end is told.
  if (!found) {
    status = kVKStatusNoMedia;
    post_plain(kVKEngineCloneWillStart);
    post_status(kVKEngineCloneDidFinish, status);
    cmd.close(status);
    return;
  }
  be_set_engine_state(kBeStateCloning);
  post_plain(kVKEngineCloneWillStart);
  status = kVKStatusFailed;  // the media layer has no clone step
  print_message(status == 0 ? "Clone completed successfully" : "Clone failed");
  be_set_engine_state(kBeStateIdle);
  post_status(kVKEngineCloneDidFinish, status);
  cmd.close(status);
}

void handle_format(VKEngine *e, CXObject *m) {
  int32_t mediaId = arg_i32(m);
  uint64_t option = arg_unsigned(m, BS_U8);
  uint64_t fsChoice = arg_unsigned(m, BS_U32);
  std::string label = arg_string(m);
  uint64_t secure = arg_unsigned(m, BS_U8);
  FeCmdBracket cmd(e, "VKEngineAsyncMediaPartitionAndFormat");
  print_message("Partition and format medium %d: option %llu, file system %llu, label \"%s\"%s",
                mediaId, static_cast<unsigned long long>(option),
                static_cast<unsigned long long>(fsChoice), label.c_str(),
                secure != 0 ? ", secure" : "");
  be_set_engine_state(kBeStateFormatting);
  post_plain(kVKEngineMediaPartitionAndFormatWillStart);
  std::string output;
  int status = vk_media_format(e, mediaId, option != 0, static_cast<int>(fsChoice), label, secure != 0,
                               &output);
  be_set_engine_state(kBeStateIdle);
  CXObject *info = vk_userinfo_create();
  vk_userinfo_set_int(info, kVKKeyStatus, status);
  if (!output.empty()) vk_userinfo_set_string(info, kVKKeyErrorMessage, output.c_str());
  VKEnginePostNotification(VKEngineGetNotificationCenter(), kVKEngineMediaPartitionAndFormatDidFinish, info);
  cx_release(info);
  cmd.close(status);
}

void handle_test(VKEngine *e, CXObject *m) {
  int32_t mediaId = arg_i32(m);
  FeCmdBracket cmd(e, "VKEngineAsyncMediaTest");
  be_set_engine_state(kBeStateTesting);
  e->callbacks->mediaTestWillStart();
  std::string message;
  uint64_t bad = 0;
  int status = vk_media_test(e, mediaId, &message, &bad);
  be_set_engine_state(kBeStateIdle);
  CX::String errorText(message.c_str());
  e->callbacks->mediaTestDidFinish(status, errorText, bad);
  cmd.close(status);
}

void dispatch(VKEngine *e, CXObject *m) {
  bs_rewind(m);
  int64_t id = 0;
  if (!bs_get_signed(m, BS_I32, &id)) return;  // not a message
  error_clear();
  switch (id) {
    case kMsgReloadMedia: handle_reload(e); break;
    case kMsgScan: handle_scan(e, m, false); break;
    case kMsgResumeScan: handle_scan(e, m, true); break;
    case kMsgLoadTreeInfo: handle_tree_info(e, m); break;
    case kMsgRecoverMarked: handle_recover_marked(e, m); break;
    case kMsgRecoverNode: handle_recover_node(e, m, false); break;
    case kMsgPreviewNode: handle_recover_node(e, m, true); break;
    case kMsgClone: handle_clone(e, m, false); break;
    case kMsgCloneToFile: handle_clone(e, m, true); break;
    case kMsgPartitionAndFormat: handle_format(e, m); break;
    case kMsgTestMedia: handle_test(e, m); break;
    default:
      std::fprintf(stderr, "%s: Unknown msgID %d\n", "VKEngineAsyncThread", static_cast<int>(id));
      print_message("%s: Unknown msgID %d", "VKEngineAsyncThread", static_cast<int>(id));
      break;
  }
}

void command_thread(VKEngine *e) {
  for (;;) {
    CXObject *m = nullptr;
    {
      std::unique_lock<std::mutex> lock(e->queueMutex);
      e->queueCond.wait(lock, [e] { return e->stopping || !e->queue.empty(); });
      if (e->stopping) return;
      m = e->queue.front();
      e->queue.pop_front();
    }
    dispatch(e, m);
    cx_release(m);
  }
}

void device_event(const char *name, void *object, void *userData) {
  auto *e = static_cast<VKEngine *>(userData);
  if (std::strcmp(name, kNBDeviceRemoved) == 0 && object != nullptr) {
    const char *path = static_cast<const char *>(object);
    scx_note_device_removed(path);  // its scans are detached on the command thread
    int state = be_get_engine_state();
    // A scan running on the device suspends (or aborts) and marks it absent when its run
    // is recorded; otherwise only the recovery source is checked here.
    if (state != kBeStateIdle && scan_note_device_removed(path)) {
      print_message("Device %s removed while state = %d.", path, state);
    } else {
      bool recovering = false;
      if (state == kBeStateRecovering) {
        std::lock_guard<std::mutex> lock(e->recoverMutex);
        recovering = !e->recoverSource.empty() && e->recoverSource == path;
      }
      if (recovering) {
        e->sourceRemoved = true;
        be_request_abort();
        print_message("Device %s removed while state = %d.", path, state);
      } else {
        print_message("Device removed: %s", path);
      }
      vk_media_mark_absent(e, path);
    }
  }
  vk_post_message(e, new_message(kMsgReloadMedia));
}

// Posts a long operation: a message with its id and arguments (a tag-0-terminated list).
template <typename... Args>
void post(VKEngine *e, int id, Args... args) {
  if (e == nullptr) return;
  CXObject *m = new_message(id);
  if (m == nullptr) return;
  if constexpr (sizeof...(Args) > 0) {
    if (bs_write(m, args..., 0) != 0) {
      cx_release(m);
      return;
    }
  }
  vk_post_message(e, m);
}

void stop_command_thread(VKEngine *e) {
  std::deque<CXObject *> dropped;
  {
    std::lock_guard<std::mutex> lock(e->queueMutex);
    e->stopping = true;
    dropped.swap(e->queue);
  }
  e->queueCond.notify_all();
  for (CXObject *m : dropped) cx_release(m);
  if (e->commandThread.joinable()) {
    if (e->commandThread.get_id() == std::this_thread::get_id()) {
      // Called from a callback on the command thread: it ends when the handler returns.
      e->commandThread.detach();
    } else {
      e->commandThread.join();
    }
  }
}

const char *trace_name(const char *name) {
  static const char kPrefix[] = "VKEngine";
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) == 0) return name + sizeof kPrefix - 1;
  trace_report("%s: Out of line \"%s\"\n", "fe_cmd_start", name);
  return name;
}

}  // namespace

// ---- FE CMD bracket --------------------------------------------------------------------------

FeCmdBracket::FeCmdBracket(VKEngine *engine, const char *name, std::source_location where)
    : engine_(engine), opened_(where) {
  if (engine_ != nullptr) {
    engine_->power.retain();
    engine_->commandDepth.fetch_add(1);
  }
  trace_push(trace_name(name != nullptr ? name : ""));
  print_message("FE CMD Enter");
  belog_reopen();
}

FeCmdBracket::~FeCmdBracket() { close(kVKStatusOK, opened_); }

int FeCmdBracket::close(int status, std::source_location where) {
  if (!open_) return status;
  open_ = false;
  // Only the last bracket to close resets; the counter is shared by the host's threads and
  // the command thread, so a lost update would leave a request flag set for good.
  if (engine_ != nullptr && engine_->commandDepth.fetch_sub(1) == 1) be_reset();
  if (status < 0) {
    print_message("FE CMD Exit FAILED (%d) line %u %s", status,
                  static_cast<unsigned>(where.line()), error_text().c_str());
  } else {
    print_message("FE CMD Exit");
  }
  trace_pop();
  belog_reopen();
  if (engine_ != nullptr) engine_->power.release();
  return status;
}

int fe_cmd_depth(VKEngine *engine) { return engine != nullptr ? engine->commandDepth.load() : 0; }

int fe_power_count(VKEngine *engine) { return engine != nullptr ? engine->power.count() : 0; }

std::string vk_app_data_dir() {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  return g_appDataDir;
}

std::string vk_workspace_name() {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  return g_workspaceName;
}

void vk_post_message(VKEngine *engine, CXObject *message) {
  if (engine == nullptr || message == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(engine->queueMutex);
    if (!engine->stopping) {
      engine->queue.push_back(message);
      message = nullptr;
    }
  }
  if (message != nullptr) {
    cx_release(message);
    return;
  }
  engine->queueCond.notify_one();
}

// ---- Creation and shutdown -------------------------------------------------------------------

bool vk_lock_workspace(WorkspaceLock *lock, const std::string &folder, CX::String *errorText) {
  pid_t holder = 0;
  std::string why;
  int r = workspace_lock_acquire(folder, lock, &holder, &why);
  if (r == 0) return true;
  std::string text;
  // kVKStatusFailed: another engine holds the lock; any other failure: it could not be taken.
  if (r == kVKStatusFailed && holder > 0) {
    text = cx_format("The workspace %s is in use by another engine (process %ld)", folder.c_str(),
                     static_cast<long>(holder));
  } else if (r == kVKStatusFailed) {
    text = cx_format("The workspace %s is in use by another engine", folder.c_str());
  } else {
    text = cx_format("Can't lock the workspace: %s", why.c_str());
  }
  trace_report("%s\n", text.c_str());
  if (errorText != nullptr) *errorText = CX::String(text.c_str());
  return false;
}

namespace {

// Steps after the parameter checks; the error text on failure.
bool engine_init(VKEngine *e, CX::String *errorText) {
  std::string dataHome = user_data_folder(e->homeDir);
  e->appDataDir = dataHome + "/" + e->programName;
  e->workspaceParentDir = e->workspaceParent.empty() ? e->appDataDir : e->workspaceParent;
  std::string workspaceName = without_blanks(e->programName) + "Workspace";
  e->workspaceDir = e->workspaceParentDir + "/" + workspaceName;
  {
    std::lock_guard<std::mutex> lock(g_namesMutex);
    g_appDataDir = e->appDataDir;
    g_workspaceName = workspaceName;
  }
  if (!make_folder(e->workspaceDir)) {
    std::string text = cx_format("Can't create directory: %s", e->workspaceDir.c_str());
    trace_report("%s: %s\n", "VKEngineCreate", text.c_str());
    if (errorText != nullptr) *errorText = CX::String(text.c_str());
    return false;
  }
  // Before anything in the workspace is touched: a second engine there would claim the same
  // scan slots, delete the other's scans and write into its log.
  if (!vk_lock_workspace(&e->workspaceLock, e->workspaceDir, errorText)) return false;
  if (e->resourceDir.empty()) e->resourceDir = parent_folder(e->exePath) + "/Resources";
  e->localizedResourceDir = e->resourceDir + "/en.lproj";

  // An invalid settings file is reported and the engine runs with default properties.
  vk_prefs_open(e);

  std::string logPath = e->workspaceDir + "/ScanEngineLog.txt";
  belog_rotate(logPath.c_str(), 5);
  belog_set_program(e->exePath.c_str());
  belog_set_file(logPath.c_str());

  {
    TraceScope channel("I");
    print_message("exec path: %s", e->exePath.c_str());
    print_message("resource directory = %s", e->resourceDir.c_str());
    print_message("localized resource directory = %s", e->localizedResourceDir.c_str());
    print_message("workspace dir = %s", e->workspaceDir.c_str());
  }

  // The host hands over the strings of the user's language; without them (or with
  // skipStrings) the engine runs with its built-in English texts. Strings that were given but
  // hold no usable entry fail the creation, so a broken translation is reported at start.
  bool haveStrings = e->stringsData != nullptr && cx_data_length(e->stringsData) > 0;
  if (e->skipStrings || !haveStrings) {
    lstr_none();
  } else if (lstr_load(reinterpret_cast<const char *>(cx_data_bytes(e->stringsData)),
                       cx_data_length(e->stringsData)) != 0) {
    trace_report("%s: Failed to load strings\n", "VKEngineCreate");
    if (errorText != nullptr) *errorText = CX::String("Failed to load strings");
    return false;
  }

  // The file modules come after the settings and the strings: their properties and display
  // names are read from both.
  fm_register_all();
  fat_register();

  if (vk_media_init(e) != 0) {
    if (errorText != nullptr) *errorText = CX::String(std::strerror(ENOMEM));
    return false;
  }
  nb_observe(kNBScansChanged, nb_forward_to_centre, nullptr);
  if (e->watchDevices) {
    nb_observe(kNBDeviceAdded, device_event, e);
    nb_observe(kNBDeviceRemoved, device_event, e);
    nb_observe(kNBDeviceChanged, device_event, e);
  }
  int loaded = vk_scans_open(e);
  print_message("Loaded %d existing scans from %s", loaded < 0 ? 0 : loaded,
                e->workspaceDir.c_str());
  return true;
}

}  // namespace

VKEngine *VKEngineCreate(const VKEngineInitParams &params, CX::String *errorText) {
  auto *e = new VKEngine;
  rd_set_engine_shutdown(false);
  belog_set_console(params.consoleDiagnostics);
  const char *missing = nullptr;
  if (params.callbacks == nullptr) {
    missing = "Missing callbacks parameter.\n";
  } else if (params.exePath.isEmpty()) {
    missing = "Missing or empty exe path parameter.\n";
  } else if (params.programName.isEmpty()) {
    missing = "Missing or empty program name parameter.\n";
  } else if (params.homeDir.isEmpty()) {
    missing = "Missing or empty home dir parameter.\n";
  }
  if (missing != nullptr) {
    trace_report("%s", missing);
    if (errorText != nullptr) *errorText = CX::String(std::strerror(EINVAL));
    delete e;
    return nullptr;
  }
  e->exePath = params.exePath.utf8();
  e->programName = params.programName.utf8();
  e->homeDir = params.homeDir.utf8();
  e->stringsData = cx_retain(params.stringsData);
  e->callbacks = params.callbacks;
  e->watchDevices = params.watchDevices;
  e->skipStrings = params.skipStrings;
  e->resourceBaseName = params.resourceBaseName;
  e->workspaceParent = params.workspaceParent.utf8();
  e->resourceDir = params.resourceDir.utf8();

  if (!engine_init(e, errorText)) {
    workspace_lock_release(&e->workspaceLock);
    vk_media_shutdown(e);
    nb_unobserve(nullptr, device_event, e);
    cx_release(e->stringsData);
    delete e;
    return nullptr;
  }
  be_set_engine_state(kBeStateIdle);
  e->commandThread = std::thread(command_thread, e);
  return e;
}

void VKEngineShutdown(VKEngine *engine) {
  if (engine == nullptr || engine->shutDown.exchange(true)) return;
  FeCmdBracket cmd(engine, "VKEngineShutdown");
  nb_unobserve(nullptr, device_event, engine);
  // The running operation is asked to stop and the waiting ones are dropped before the scan
  // contexts hear "EngineQuitting", so no handler runs against freed scans.
  be_request_abort();
  rd_set_engine_shutdown(true);  // a reader waiting for its device gives up at once
  stop_command_thread(engine);
  clear_directory(preview_folder(engine));
  vk_prefs_close(engine);
  std::string recovered = engine->workspaceDir + "/Recovered Files";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(recovered, ec)) && path_inside(recovered, engine->workspaceDir)) {
    fs::remove_all(recovered, ec);  // does not follow links inside
  }
  nb_post(kNBEngineQuitting, nullptr);
  vk_scans_close(engine);
  vk_media_shutdown(engine);
  cmd.close(kVKStatusOK);
  belog_close();
  workspace_lock_release(&engine->workspaceLock);
}

void VKEngineDestroy(VKEngine *engine) {
  if (engine == nullptr) return;
  VKEngineShutdown(engine);
  if (engine->commandThread.joinable()) engine->commandThread.join();
  cx_release(engine->stringsData);
  delete engine;
}

// ---- State and control -----------------------------------------------------------------------

int VKEngineGetState(VKEngine *engine) {
  return engine != nullptr ? be_get_public_engine_state() : kVKStateIdle;
}

void VKEngineGetProgress(VKEngine *engine, BeProgressReport *out) {
  if (engine == nullptr || out == nullptr) return;
  be_get_progress(out);
}

void VKEngineAbort(VKEngine *engine) {
  if (engine != nullptr) be_request_abort();
}

bool VKEngineCanAbort(VKEngine *engine) {
  return engine != nullptr && be_get_flag(kBeAbortAllowed);
}

bool VKEngineCanFinishEarly(VKEngine *engine) {
  return engine != nullptr && be_get_flag(kBeFinishEarlyAllowed);
}

void VKEngineFinishEarly(VKEngine *engine) {
  if (engine != nullptr) be_request_finish_early();
}

bool VKEngineCanSuspend(VKEngine *engine) {
  return engine != nullptr && be_get_flag(kBeSuspendAllowed);
}

void VKEngineSuspend(VKEngine *engine) {
  if (engine != nullptr) be_request_suspend();
}

// ---- Queued operations -----------------------------------------------------------------------

void VKEngineReloadMediaList(VKEngine *engine) { post(engine, kMsgReloadMedia); }

void VKEngineStartQuickScan(VKEngine *engine, const VK::Disk &disk) {
  post(engine, kMsgScan, BS_I32, static_cast<int>(disk.mediaId), BS_I32, 1);
}

void VKEngineStartDeletedFilesScan(VKEngine *engine, const VK::Disk &disk) {
  post(engine, kMsgScan, BS_I32, static_cast<int>(disk.mediaId), BS_I32, 2);
}

void VKEngineStartDeepScan(VKEngine *engine, const VK::Disk &disk) {
  post(engine, kMsgScan, BS_I32, static_cast<int>(disk.mediaId), BS_I32, 3);
}

void VKEngineResumeScan(VKEngine *engine, const VK::Scan &scan) {
  post(engine, kMsgResumeScan, BS_I64, static_cast<int64_t>(scan.key));
}

void VKEngineLoadTreeInfo(VKEngine *engine, const VK::Scan &scan) {
  post(engine, kMsgLoadTreeInfo, BS_I64, static_cast<int64_t>(scan.key));
}

void VKEngineRecoverMarked(VKEngine *engine, const VK::Scan &scan, const CX::String &folder) {
  post(engine, kMsgRecoverMarked, BS_I64, static_cast<int64_t>(scan.key), BS_STRING,
       folder.utf8());
}

void VKEngineRecoverNode(VKEngine *engine, const VK::Node &node, const CX::String &folder) {
  post(engine, kMsgRecoverNode, BS_I64, static_cast<int64_t>(node.key()), BS_STRING,
       folder.utf8());
}

void VKEnginePreviewNode(VKEngine *engine, const VK::Node &node) {
  post(engine, kMsgPreviewNode, BS_I64, static_cast<int64_t>(node.key()));
}

void VKEnginePartitionAndFormat(VKEngine *engine, const VK::Disk &disk, int option,
                                uint32_t fsChoice, const CX::String &label, bool secure) {
  post(engine, kMsgPartitionAndFormat, BS_I32, static_cast<int>(disk.mediaId), BS_U8,
       static_cast<unsigned>(option & 0xFF), BS_U32, static_cast<unsigned>(fsChoice), BS_STRING,
       label.utf8(), BS_U8, secure ? 1u : 0u);
}

void VKEngineTestMedia(VKEngine *engine, const VK::Disk &disk) {
  post(engine, kMsgTestMedia, BS_I32, static_cast<int>(disk.mediaId));
}

void VKEngineCloneMedia(VKEngine *engine, const VK::Disk &source, const VK::Disk &destination) {
  post(engine, kMsgClone, BS_I32, static_cast<int>(source.mediaId), BS_I32,
       static_cast<int>(destination.mediaId));
}

void VKEngineCloneMediaToFile(VKEngine *engine, const VK::Disk &source, const CX::String &path) {
  post(engine, kMsgCloneToFile, BS_I32, static_cast<int>(source.mediaId), BS_STRING, path.utf8());
}

// ---- Scans and nodes -------------------------------------------------------------------------

int VKEngineSaveScanToFile(VKEngine *engine, const VK::Scan &scan, const CX::String &path) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineSaveScanToFile");
  ScxContext *scx = scx_by_key(scan.key);
  int status = kVKStatusFailed;
  if (scx == nullptr) {
    print_message("Save scan %llx to \"%s\": no scan with that key",
                  static_cast<unsigned long long>(scan.key), path.utf8());
  } else if (be_get_engine_state() != kBeStateIdle) {
    print_message("Save scan %llx: the engine is busy", static_cast<unsigned long long>(scan.key));
  } else {
    status = saved_scans_save(scx, path.utf8());
  }
  return cmd.close(status);
}

int VKEngineLoadScansFromFile(VKEngine *engine, const CX::String &path) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineLoadScansFromFile");
  int status = kVKStatusFailed;
  if (be_get_engine_state() != kBeStateIdle) {
    print_message("Load scans from \"%s\": the engine is busy", path.utf8());
  } else {
    status = saved_scans_load(vk_workspace(engine), path.utf8());
  }
  return cmd.close(status);
}

CX::String VKEngineGetScanLogPath(VKEngine *engine, int n) {
  if (engine == nullptr || n < 0) return CX::String();
  FeCmdBracket cmd(engine, "VKEngineGetScanLogPath");
  std::string path = belog_copy_path(n);
  cmd.close(kVKStatusOK);
  return CX::String(path.c_str());
}

// The catalog id a node key names in its file system (the all-nodes key names the root).
int64_t node_id_of(const FfsContext *ctx, uint64_t key) {
  return vk_key_node(key) == kVKKeyLowAllNodes ? ctx->id_root
                                                : static_cast<int64_t>(vk_key_node(key));
}

VK::NodeList VKEngineCopyNodeChildren(VKEngine *engine, const VK::Node &node) {
  if (engine == nullptr) return {};
  FeCmdBracket cmd(engine, "VKEngineCopyNodeChildren");
  uint64_t key = node.key();
  std::vector<VK::NodeInfo> children;
  int status = 0;
  if (key == kVKKeyNoScan) {
    children = scx_root_children();
  } else if (vk_key_is_scan_root(key)) {
    ffs_refresh_scan(scx_by_key(key));
    status = scx_scan_children(key, &children);
  } else if (FfsContext *ctx = ffs_by_key(key); ctx != nullptr) {
    status = ffs_children_infos(ctx, node_id_of(ctx, key), &children);
  } else {
    status = kVKStatusNoFileSystem;
  }
  if (status != 0) {
    print_message("Node %llx: no found file system with that key",
                  static_cast<unsigned long long>(key));
  }
  VK::NodeList list;
  list.reserve(children.size());
  for (const VK::NodeInfo &info : children) list.push_back(std::make_shared<VK::Node>(info));
  cmd.close(status);
  return list;
}

int VKEngineMarkNodes(VKEngine *engine, CXObject *keyArrays, int mark) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineMarkNodes");
  if ((mark != 0 && mark != 1) || cx_class_of(keyArrays) != cx_array_class()) {
    return cmd.close(kVKStatusFailed);
  }
  // Each inner array is a path from a node up to its scan: only its first key is marked (the
  // others are its ancestors, which follow from it). Every array is processed; the first
  // failure is what the caller hears, so an early failing one is not hidden by a later one.
  int result = 0;
  for (size_t i = 0; i < cx_array_count(keyArrays); i++) {
    const auto *keys = static_cast<const CXObject *>(cx_array_get(keyArrays, i));
    int status = 0;
    if (cx_class_of(keys) != cx_array_class() || cx_array_count(keys) == 0) {
      status = kVKStatusFailed;
    } else {
      auto first = static_cast<uint64_t>(
          cx_number_int64(static_cast<const CXObject *>(cx_array_get(keys, 0))));
      bool sameFs = true;
      for (size_t k = 1; k < cx_array_count(keys) && !vk_key_is_scan_root(first); k++) {
        auto key = static_cast<uint64_t>(
            cx_number_int64(static_cast<const CXObject *>(cx_array_get(keys, k))));
        // The path ends at its scan's root (and the host's list root); those carry no file
        // system of their own.
        if (vk_key_is_scan_root(key) || key == kVKKeyNoScan) continue;
        if (vk_key_slot(key) != vk_key_slot(first) || vk_key_fs_index(key) != vk_key_fs_index(first)) {
          sameFs = false;
        }
      }
      if (!sameFs) {
        print_message("Mark nodes: keys of several file systems in one array");
        status = kVKStatusFailed;
      } else if (vk_key_is_scan_root(first)) {
        ScxContext *scx = scx_by_key(first);
        if (scx == nullptr) {
          status = kVKStatusNoScan;
        } else {
          ffs_refresh_scan(scx);
          for (ScxFs *f : scx->fsList) {
            FfsContext *ctx = ffs_context(scx, f);
            int st = ffs_node_select(ctx, ctx->id_root, mark);
            if (st != 0 && status == 0) status = st;
          }
        }
      } else if (FfsContext *ctx = ffs_by_key(first); ctx != nullptr) {
        status = ffs_node_select(ctx, node_id_of(ctx, first), mark);
      } else {
        status = kVKStatusNoFileSystem;
      }
    }
    if (result == 0) result = status;
  }
  return cmd.close(result);
}

int VKEngineRefreshNodeSelection(VKEngine *engine, VK::Node &node) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineRefreshNodeSelection");
  uint64_t key = node.key();
  VK::NodeInfo info = node.info();
  int status = 0;
  if (key == kVKKeyNoScan || vk_key_is_scan_root(key)) {
    status = scx_node_info(key, &info);
  } else if (FfsContext *ctx = ffs_by_key(key); ctx == nullptr) {
    status = kVKStatusNoFileSystem;
  } else if (node_id_of(ctx, key) == ctx->id_root) {
    ffs_sync_selection(ctx);  // the file system's own node keeps its display name
    info.flags = (info.flags & ~VK::kVKNodeSelectionMask) |
                 (static_cast<uint32_t>(ctx->fs->selectionState) & VK::kVKNodeSelectionMask);
  } else {
    status = ffs_node_info(ctx, node_id_of(ctx, key), &info);
  }
  if (status == 0) node.setInfo(info);
  return cmd.close(status);
}

CXObject *VKEngineCopyNodeData(VKEngine *engine, const VK::Node &node, int64_t offset,
                               int64_t length) {
  if (engine == nullptr) return nullptr;
  FeCmdBracket cmd(engine, "VKEngineCopyNodeData");
  FfsContext *ctx = ffs_by_key(node.key());
  int status = kVKStatusNoFileSystem;
  CXObject *data = nullptr;
  if (ctx != nullptr) {
    std::vector<uint8_t> bytes;
    status = recover_read_node(ctx, node_id_of(ctx, node.key()), offset, length, &bytes);
    if (status == 0 || status == kVKStatusPartlyUnreadable) {
      data = cx_data_create(bytes.data(), bytes.size());
    }
  }
  cmd.close(status);
  return data;
}

// Found files carry no extended attributes in this system: an empty list for a known node.
std::vector<std::pair<CX::String, CXObject *>> VKEngineGetNodeExtendedAttributes(
    VKEngine *engine, const VK::Node &node) {
  if (engine == nullptr) return {};
  FeCmdBracket cmd(engine, "VKEngineGetNodeExtendedAttributes");
  FfsContext *ctx = ffs_by_key(node.key());
  VK::NodeInfo info{};
  int status = ctx == nullptr ? kVKStatusNoFileSystem
                              : ffs_node_info(ctx, node_id_of(ctx, node.key()), &info);
  cmd.close(status);
  return {};
}

// ---- Properties, workspace, modules (preferences and modules come with their subsystems) ----

CXObject *VKEngineCopyFMInfo(VKEngine *engine) {
  if (engine == nullptr) return nullptr;
  FeCmdBracket cmd(engine, "VKEngineCopyFMInfo");
  CXObject *stream = fm_copy_info(0);
  CXObject *data = stream != nullptr ? cx_data_create(bs_bytes(stream), bs_length(stream)) : nullptr;
  if (stream != nullptr) cx_release(stream);
  cmd.close(data != nullptr ? kVKStatusOK : kVKStatusFailed);
  return data;
}

std::vector<std::string> VKEngineCopyFileExtensions(VKEngine *engine) {
  if (engine == nullptr) return {};
  return vk_file_extensions(fm_name_patterns());
}

CXObject *VKEngineCopyABLInfo(VKEngine *engine, uint64_t nodeKey, int *currentIndex) {
  if (engine == nullptr) return nullptr;
  FeCmdBracket cmd(engine, "VKEngineCopyABLInfo");
  if (currentIndex != nullptr) *currentIndex = -1;
  print_message("Node %llx: no found file system with that key",
                static_cast<unsigned long long>(nodeKey));
  cmd.close(kVKStatusNoFileSystem);
  return nullptr;
}

int VKEngineSetCurrentABL(VKEngine *engine, uint64_t nodeKey, int index) {
  if (engine == nullptr) return kVKStatusFailed;
  FeCmdBracket cmd(engine, "VKEngineSetCurrentABL");
  print_message("Node %llx, layout %d: no found file system with that key",
                static_cast<unsigned long long>(nodeKey), index);
  return cmd.close(kVKStatusNoFileSystem);
}

// Drops a leading "*.", lower-cases (ASCII), keeps the first of each and sorts by bytes.
std::vector<std::string> vk_file_extensions(const std::vector<std::string> &patterns) {
  std::vector<std::string> out;
  for (std::string p : patterns) {
    if (p.rfind("*.", 0) == 0) p.erase(0, 2);
    for (char &c : p) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}
