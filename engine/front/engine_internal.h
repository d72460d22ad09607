// The engine object as the front end's own files see it. Not for hosts: they use vkengine.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/cx_object.h"
#include "foundation/engine_state.h"
#include "front/vkengine.h"
#include "scan/fs_types.h"
#include "platform/linux/disks.h"
#include "platform/linux/power.h"
#include "platform/linux/workspace_lock.h"

// Command message ids (the first value of every message, tag 7).
enum VKMessageId : int {
  kMsgReloadMedia = 0,
  kMsgScan = 1,
  kMsgLoadTreeInfo = 2,
  kMsgRecoverMarked = 3,
  kMsgRecoverNode = 4,
  kMsgPreviewNode = 5,
  kMsgClone = 6,
  kMsgCloneToFile = 7,
  kMsgResumeScan = 8,
  kMsgPartitionAndFormat = 9,
  kMsgTestMedia = 10,
};

struct VKEngine {
  // Copied creation parameters.
  std::string exePath;
  std::string programName;
  std::string homeDir;
  CXObject *stringsData = nullptr;  // retained
  VK::EngineCallbacks *callbacks = nullptr;
  bool watchDevices = false;
  bool skipStrings = false;
  std::string resourceBaseName;
  std::string workspaceParent;

  std::string resourceDir;
  std::string localizedResourceDir;
  std::string appDataDir;
  std::string workspaceParentDir;
  std::string workspaceDir;
  WorkspaceLock workspaceLock;  // held for the engine's lifetime: one engine per workspace

  // Guards mediaSnapshot, cardFiles and diskImages; held only to copy or append.
  std::mutex mediaMutex;
  VK::DiskList mediaSnapshot;
  std::vector<std::string> cardFiles;
  std::vector<std::string> diskImages;

  // The command queue: messages are typed-value byte streams, taken in posting order.
  std::mutex queueMutex;
  std::condition_variable queueCond;
  std::deque<CXObject *> queue;
  bool stopping = false;  // under queueMutex: no more posts, the thread ends
  std::thread commandThread;

  std::atomic<int> commandDepth{0};
  NB::Power power;  // keeps the machine awake while a bracket is open

  // The medium the running recovery reads from; the device thread compares against it.
  std::mutex recoverMutex;
  std::string recoverSource;
  std::vector<VKRecoverOutcome> recoverOutcomes;  // of the last recovery (previews aside)
  std::atomic<bool> sourceRemoved{false};

  std::atomic<bool> shutDown{false};

  // Media module state owned by the front end (opened disk images and the like).
  void *mediaState = nullptr;

  // The records of this engine's modules (foundation/engine_state.h), in use from its creation
  // to its destruction, and the state in use before it, in use again after.
  EngineState *state = nullptr;
  EngineState *stateBefore = nullptr;
};

// Locks the workspace folder for this engine (see workspace_lock.h); false with the text for
// the host ("... is in use by another engine (process N)") when it cannot.
bool vk_lock_workspace(WorkspaceLock *lock, const std::string &folder, CX::String *errorText);

// Posts a message (taking over the reference); dropped when the engine is stopping.
void vk_post_message(VKEngine *engine, CXObject *message);
// Runs one message's handler on the command thread (handlers.cpp); a message with an unknown
// id is logged and dropped.
void vk_dispatch(VKEngine *engine, CXObject *message);

// Creates a folder and its parents; true when it exists afterwards (a path below a regular file
// fails).
bool vk_make_folder(const std::string &path);
// The preview folder: the workspace path followed by "." and the machine identifier.
std::string vk_preview_folder(const VKEngine *engine);
// Removes the files of a folder; folders inside are left alone, links are removed themselves.
void vk_clear_directory(const std::string &path);

// Media reload work, run on the command thread inside the reload frame (media_reload.cpp).
int vk_media_reload(VKEngine *engine);
// Creation and teardown of the media side (hooks into the media and device modules).
int vk_media_init(VKEngine *engine);
void vk_media_shutdown(VKEngine *engine);
// Marks every medium with that path absent after a device removal.
void vk_media_mark_absent(VKEngine *engine, const char *path);
// The disk with that media id in the current snapshot (children included), or null.
std::shared_ptr<VK::Disk> vk_find_disk(VKEngine *engine, int32_t mediaId);

// Card maintenance on the command thread (maintenance_ops.cpp): the test of a medium's disk
// (its message text and bad blocks) and its format. Engine status codes.
int vk_media_test(VKEngine *engine, int32_t mediaId, std::string *message, uint64_t *badBlocks);
// An image file saved from a failing card, with its map beside it: the areas the map does not
// call copied read as unreadable (as on the card) instead of as the image's zeros. Without a
// map that fits the file, nothing is changed for it.
void vk_apply_image_map(const std::string &imagePath);
// A clone of a medium into an image file (map empty: the default beside the image). *figures
// and *message describe its end.
struct VKCloneProgress;
int vk_media_clone_to_file(VKEngine *engine, int32_t mediaId, const std::string &image, const std::string &map,
                           VKCloneProgress *figures, std::string *message);
int vk_media_format(VKEngine *engine, int32_t mediaId, bool mbr, int fsCode, const std::string &label,
                    bool secure, std::string *output);

// Where the media reload finds the machine's disks. Process-wide; tests point it at a fake
// tree so that they never list the machine's own disks.
void vk_set_disk_roots(const CXDiskRoots &roots);
CXDiskRoots vk_disk_roots();

// Puts the pieces of the engine that are still kept per process back to their start: the
// failing areas of files, the host's notification centre and the engine log. What an
// engine's state holds (foundation/engine_state.h) needs no reset: a test starts from a fresh
// state. For tests, which run engines one after another in one process; no engine may be
// running. The disk roots are left as set.
void vk_reset_process_state();
