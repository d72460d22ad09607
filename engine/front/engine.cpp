// The engine object: creation and shutdown, the command queue and its thread, the FE CMD
// bracket, the control flags, the posting of long operations and the file modules' information.
//
// Long operations are messages (typed-value byte streams) in a FIFO queue; one command thread
// takes them in posting order and hands each to its handler (handlers.cpp). The short
// operations run on the caller's thread: scans in scans.cpp, catalog nodes in nodes.cpp,
// properties and the workspace in engine_settings.cpp, the media list in media_reload.cpp and
// card maintenance in maintenance_ops.cpp.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "catalog/found_fs.h"
#include "fat/fat_fs.h"
#include "foundation/belog.h"
#include "foundation/cx_machine_id.h"
#include "foundation/cx_printf.h"
#include "foundation/lstr.h"
#include "foundation/bytestream.h"
#include "foundation/fileobj.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "front/engine_settings.h"
#include "media/media.h"
#include "media/diskimage.h"
#include "media/reader.h"
#include "modules/fm.h"
#include "modules/props.h"
#include "platform/linux/udisks.h"
#include "scan/driver.h"
#include "scan/reattach.h"
#include "scan/scan_ctx.h"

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
    vk_dispatch(e, m);
    cx_release(m);
  }
}

void device_event(const char *name, void *object, void *userData) {
  auto *e = static_cast<VKEngine *>(userData);
  if (std::strcmp(name, kEventDeviceRemoved) == 0 && object != nullptr) {
    const char *path = static_cast<const char *>(object);
    scan_ctx_note_device_removed(path);  // its scans are detached on the command thread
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
  trace_report("%s: Out of line \"%s\"\n", "trace_name", name);
  return name;
}

}  // namespace

// ---- Folders of the workspace ----------------------------------------------------------------

// The user's folder and the workspace are created once; a path below a regular file fails.
bool vk_make_folder(const std::string &path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  fs::create_directories(path, ec);
  return fs::is_directory(path, ec);
}

std::string vk_preview_folder(const VKEngine *e) {
  std::string id = cx_machine_id();
  if (id.empty()) {
    print_message("%s: no machine identifier, preview folder \"%s\"", "vk_preview_folder",
                  (e->workspaceDir + ".preview").c_str());
    return e->workspaceDir + ".preview";
  }
  return e->workspaceDir + "." + id;
}

// Removes the files of a folder; folders and links to folders inside are left alone, and the
// links themselves (never their targets) are removed.
void vk_clear_directory(const std::string &path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return;
  for (const fs::directory_entry &entry : it) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) continue;
    if (::unlink(entry.path().c_str()) != 0) {
      print_message("%s: Cannot remove '%s' (%d)", "vk_clear_directory", entry.path().c_str(), errno);
    }
  }
}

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
  if (!vk_make_folder(e->workspaceDir)) {
    std::string text = cx_format("Can't create directory: %s", e->workspaceDir.c_str());
    trace_report("%s: %s\n", "VKEngineCreate", text.c_str());
    if (errorText != nullptr) *errorText = CX::String(text.c_str());
    return false;
  }
  // Before anything in the workspace is touched: a second engine there would claim the same
  // scan slots, delete the other's scans and write into its log.
  if (!vk_lock_workspace(&e->workspaceLock, e->workspaceDir, errorText)) return false;
  if (e->resourceDir.empty()) e->resourceDir = VKEngineResourceFolder(e->exePath);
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
  // The file-system types, each one table of operations: the carved files (with the common
  // part of every found file system), then FAT and exFAT. Stored scans load after them.
  found_fs_init();
  fat_register();

  if (vk_media_init(e) != 0) {
    if (errorText != nullptr) *errorText = CX::String(std::strerror(ENOMEM));
    return false;
  }
  bus_observe(kEventScansChanged, bus_forward_to_centre, nullptr);
  if (e->watchDevices) {
    bus_observe(kEventDeviceAdded, device_event, e);
    bus_observe(kEventDeviceRemoved, device_event, e);
    bus_observe(kEventDeviceChanged, device_event, e);
  }
  int loaded = vk_scans_open(e);
  print_message("Loaded %d existing scans from %s", loaded < 0 ? 0 : loaded,
                e->workspaceDir.c_str());
  return true;
}

}  // namespace

std::string VKEngineResourceFolder(const std::string &exePath) {
  const std::string bin = parent_folder(exePath);
  const std::string beside = bin + "/Resources";
  const std::string installed = parent_folder(bin) + "/share/lumenvault";
  std::error_code ec;
  if (fs::is_directory(beside, ec)) return beside;
  if (fs::is_directory(installed, ec)) return installed;
  return beside;
}

namespace {

// Frees the engine's records, its file modules, settings and file-system types among them
// (upper layers first: foundation/engine_state.h); the state in use before the engine is in
// use again.
void release_state(VKEngine *e) {
  if (e->state == nullptr) return;
  EngineState *current = engine_state_use(e->stateBefore);
  if (current != e->state) engine_state_use(current);
  engine_state_free(e->state);
  e->state = nullptr;
}

}  // namespace

VKEngine *VKEngineCreate(const VKEngineInitParams &params, CX::String *errorText) {
  auto *e = new VKEngine;
  e->state = engine_state_new();
  if (e->state == nullptr) {
    if (errorText != nullptr) *errorText = CX::String(std::strerror(ENOMEM));
    delete e;
    return nullptr;
  }
  e->stateBefore = engine_state_use(e->state);
  reader_set_engine_shutdown(false);
  belog_set_console(params.consoleDiagnostics);
  // A card the user may not open is asked of the desktop's disk service.
  file_set_access_fallback(CX::udisks_open_fallback);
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
    release_state(e);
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
    bus_unobserve(nullptr, device_event, e);
    cx_release(e->stringsData);
    release_state(e);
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
  bus_unobserve(nullptr, device_event, engine);
  // The running operation is asked to stop and the waiting ones are dropped before the scan
  // contexts hear "EngineQuitting", so no handler runs against freed scans.
  be_request_abort();
  reader_set_engine_shutdown(true);  // a reader waiting for its device gives up at once
  stop_command_thread(engine);
  vk_clear_directory(vk_preview_folder(engine));
  vk_prefs_close(engine);
  std::string recovered = engine->workspaceDir + "/Recovered Files";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(recovered, ec)) && path_inside(recovered, engine->workspaceDir)) {
    fs::remove_all(recovered, ec);  // does not follow links inside
  }
  bus_post(kEventEngineQuitting, nullptr);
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
  release_state(engine);
  delete engine;
}

// ---- Process state ---------------------------------------------------------------------------

void vk_reset_process_state() {
  file_clear_all_faults();
  vk_notification_center_reset();
  belog_reset();
  belog_set_console(false);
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
  if (engine == nullptr) return;
  be_request_abort();
  CX::udisks_cancel_pending();  // a card's password prompt is waited for no longer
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

std::vector<VKRecoverOutcome> VKEngineCopyRecoverOutcomes(VKEngine *engine) {
  if (engine == nullptr) return {};
  std::lock_guard<std::mutex> lock(engine->recoverMutex);
  return engine->recoverOutcomes;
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

void VKEngineCloneMediaToFileWithMap(VKEngine *engine, const VK::Disk &source, const CX::String &path,
                                     const CX::String &mapPath) {
  post(engine, kMsgCloneToFile, BS_I32, static_cast<int>(source.mediaId), BS_STRING, path.utf8(), BS_STRING,
       mapPath.utf8());
}

// ---- File modules ----------------------------------------------------------------------------

CXObject *VKEngineCopyFMInfo(VKEngine *engine) {
  if (engine == nullptr) return nullptr;
  FeCmdBracket cmd(engine, "VKEngineCopyFMInfo");
  CXObject *stream = fm_copy_info(0);
  CXObject *data = stream != nullptr ? cx_data_create(bs_bytes(stream), bs_length(stream)) : nullptr;
  if (stream != nullptr) cx_release(stream);
  cmd.close(data != nullptr ? kVKStatusOK : kVKStatusFailed);
  return data;
}

void VKEngineSetAllSizes(VKEngine *engine, bool on) {
  if (engine == nullptr) return;
  fm_set_all_sizes(on);
}

void VKEngineGetLeftOutCounts(VKEngine *engine, uint32_t *pictures, uint32_t *recordings) {
  const FmLeftOut n = engine != nullptr ? fm_left_out() : FmLeftOut{};
  if (pictures) *pictures = n.pictures;
  if (recordings) *recordings = n.recordings;
}

std::vector<std::string> VKEngineCopyFileExtensions(VKEngine *engine) {
  if (engine == nullptr) return {};
  return vk_file_extensions(fm_name_patterns());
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
