// Scan contexts and the fifteen scan slots of the workspace.
//
// Every scan the engine has made lives in one slot (1..15). A slot holds the scan context (the
// in-memory state of one scan: its medium, type, state, positions, the file systems found in
// it) and a folder "Scan.01" .. "Scan.15" in the workspace, which keeps the scan's archived
// context ("context", a keyed archive with one block "scx"), its key record ("key", 104 raw
// bytes) and one folder per found file system ("CBR.1", "FAT.2" ...) holding that file
// system's own "key" and "treeinfo". Scans therefore survive a restart: at engine start
// scan_ctx_load_all loads every slot folder it finds.
//
// Stored files are untrusted: a damaged "context" or "key" is refused (the slot stays listed
// as Bad or Incompatible, or the key is repaired) and never read past what is there. Loading
// never deletes; deleting removes only the slot's own folder inside the workspace and never
// follows links out of it.
//
// The table of slots belongs to the engine's state (kStateScans) and is guarded by one mutex,
// so the host's thread may list while the command thread creates or finishes scans. A context
// pointer stays valid until the scan is deleted, its workspace changes or the engine quits;
// only the command thread (or a host call made while the engine is idle) deletes. A fresh
// engine state starts without scans (tests).
//
// Every change to the set of scans or to a scan's state posts "scans_changed" on the bus.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fs_type.h"
#include "foundation/vk_types.h"  // TreeInfo, keys, VK::NodeInfo
#include "scan/fs_types.h"

struct Archive;
struct Medium;
struct CarveContext;  // the carving state of a deep scan (scan/carve.h)

inline constexpr int kScanNumSlots = 15;
inline constexpr int kScanCompatVersion = 4;
inline constexpr size_t kScanKeySize = 104;
inline constexpr size_t kScanSuspendContextSize = 100;
inline constexpr int kScanMaxFsIndex = 255;

// ---- States, readiness, types ----------------------------------------------------------------

enum ScanState : int {
  kScanStateNone = 0,
  kScanStateScanning = 1,
  kScanStateCompleted = 2,
  kScanStateAborted = 3,
  kScanStateSuspended = 4,
  kScanStateSuspending = 5,
};

// Whether a scan can be browsed and recovered now.
enum ScanReadiness : int {
  kScanBad = 0,
  kScanReady = 1,
  kScanNoMedia = 2,
  kScanAmbiguousMedia = 3,
  kScanIncompatible = 4,
};

enum ScanType : int {
  kScanQuickScan = 1,
  kScanDeletedFilesScan = 2,
  kScanDeepScan = 3,
  kScanClone = 4,
};

// "none" "scanning" ... for log lines; "Unknown" "Scanning" ... for display (not localized
// here: the caller passes display names through the strings lookup).
const char *scan_ctx_state_log_name(int state);
const char *scan_ctx_state_display_name(int state);
const char *scan_ctx_readiness_log_name(int readiness);
const char *scan_ctx_readiness_display_name(int readiness);
const char *scan_ctx_type_display_name(int scanType);

// ---- The scan information record -------------------------------------------------------------
// 672 bytes, copied into every host record of a scan (front/scan_record.h). Its layout is fixed and little-endian (the engine runs
// on little-endian machines only); all bytes not named are zero.

struct ScanInfo {
  int32_t slot;             // 0
  int32_t serial;           // 4
  int32_t mediaId;          // 8: the attached medium, else the saved description, else 0
  int32_t reserved0;        // 12
  char name[32];            // 16: NUL-terminated
  char mediaName[512];      // 48: NUL-terminated, cut on a character boundary
  uint64_t key;             // 560: vk_key_scan_root(slot)
  int64_t startTime;        // 568: seconds since 1970
  int64_t stopTime;         // 576
  int64_t diskUsage;        // 584: bytes of all files under the slot folder
  int32_t scanType;         // 592
  int32_t state;            // 596
  int32_t readiness;        // 600
  int32_t matchScore;       // 604: the attached medium's match score (0 when none)
  uint8_t reserved1[64];    // 608
};
static_assert(std::endian::native == std::endian::little, "the engine's records are little-endian");
static_assert(sizeof(ScanInfo) == 672);
static_assert(offsetof(ScanInfo, mediaId) == 8 && offsetof(ScanInfo, name) == 16);
static_assert(offsetof(ScanInfo, mediaName) == 48 && offsetof(ScanInfo, key) == 560);
static_assert(offsetof(ScanInfo, startTime) == 568 && offsetof(ScanInfo, stopTime) == 576);
static_assert(offsetof(ScanInfo, diskUsage) == 584 && offsetof(ScanInfo, scanType) == 592);
static_assert(offsetof(ScanInfo, state) == 596 && offsetof(ScanInfo, readiness) == 600);

// ---- The key record --------------------------------------------------------------------------
// 104 bytes: creation time (int32 seconds) at 52, flags (uint32) at 96; zero elsewhere.

using ScanKey = std::array<uint8_t, kScanKeySize>;
inline constexpr uint32_t kScanKeyValid = 0x1;         // bit 0: the record is valid
inline constexpr uint32_t kScanKeyNewFlags = 0x10011;  // a new or repaired record

uint32_t scan_ctx_key_flags(const ScanKey &key);
void scan_ctx_key_set_flags(ScanKey *key, uint32_t flags);
int32_t scan_ctx_key_created(const ScanKey &key);
void scan_ctx_key_set_created(ScanKey *key, int32_t seconds);

// ---- The suspend record ----------------------------------------------------------------------
// Where a scan stands in the suspend/resume mechanism (scan/driver.h): its state and the
// checkpoint it was suspended at. The archive keeps it as the item "suspend_context", 100
// bytes, zero where no field is:
//   0   int32 LE  state: 0 running, 1 suspending, 2 resuming (SuspendState)
//   4   64        the scan's name, NUL-terminated, at most 63 bytes
//   68  32        the checkpoint's name, NUL-terminated, at most 31 bytes
// Names are cut on a UTF-8 character boundary.

inline constexpr size_t kScanSuspendNameSize = 64;
inline constexpr size_t kScanSuspendCheckpointSize = 32;

struct ScanSuspendRecord {
  int32_t state = 0;
  std::string name;        // the scan's name when the record was made (only for the log)
  std::string checkpoint;  // at most kScanSuspendCheckpointSize - 1 bytes
};

void scan_ctx_suspend_encode(const ScanSuspendRecord &record, uint8_t out[kScanSuspendContextSize]);
// Fields read up to their first NUL, or whole when they have none (stored records are
// untrusted); a record of any bytes decodes.
ScanSuspendRecord scan_ctx_suspend_decode(const uint8_t in[kScanSuspendContextSize]);
// Sets the checkpoint, cut as the stored form cuts it.
void scan_ctx_suspend_set_checkpoint(ScanSuspendRecord *record, const char *name);

// ---- The workspace ---------------------------------------------------------------------------

struct ScanWorkspace {
  std::string path;        // absolute, no trailing "/"
  std::string folderName;  // its last component: deletion happens only below a folder so named
};

// Makes the workspace object for an absolute path, creating the folder and its parents.
// Null (with a log line) for a relative path, a path ending in "/" or "\" or a folder that
// cannot be created.
ScanWorkspace *scan_ctx_workspace_create(const char *path);
void scan_ctx_workspace_free(ScanWorkspace *ws);
// Points the object at another folder in place (the engine's workspace moves).
int scan_ctx_workspace_set_path(ScanWorkspace *ws, const char *path);

// ---- Found file systems ----------------------------------------------------------------------
// The scan's own record of one found file system. Types (foundation/fs_type.h): kFsCbr the
// carved files of a deep scan (the primary one), kFsFat FAT and exFAT. What each type keeps
// beyond this lives behind impl and is saved by the type's operations.

inline constexpr int kScanFsCbr = kFsCbr;
inline constexpr int kScanFsFat = kFsFat;

struct ScanFs {
  int type = 0;
  int index = 0;             // 1..255 once added; 0 before
  ScanKey key{};
  TreeInfo treeInfo{};
  int64_t nodeCount = 0;     // nodes in its catalog (0: not shown)
  int selectionState = 0;
  std::string displayName;
  void *impl = nullptr;      // owned through the type's operations
  std::shared_ptr<void> common;  // the common found-file-system context (kept by its operations)
};

// What each type does with its file systems is its table of operations (scan/fs_types.h).

// ---- The scan context ------------------------------------------------------------------------

struct ScanContext {
  bool isDetached = false;
  int serial = 0;
  int slot = 0;                       // 1..15
  std::array<bool, 256> fsIndexUsed{};
  int32_t startTime[2] = {0, 0};      // seconds, microseconds
  int32_t stopTime[2] = {0, 0};
  std::string name;                   // "Scan %d"
  Medium *media = nullptr;                // the medium attached now (the media list owns it)
  Medium *mediaSummary = nullptr;         // the saved description (owned; media_remove frees it)
  std::string directory;              // the slot folder; set exactly when the slot is used
  std::string workspaceFolder;        // the workspace folder's name when the slot was taken
  std::vector<ScanFs *> fsList;        // owned, in the order added
  std::vector<std::string> removedDevices;  // devices removed while the scan ran
  ScanFs *primaryFs = nullptr;         // the type-2 entry of fsList, if any
  CarveContext *cbr = nullptr;          // the carving state of a deep scan (owned by scan/cbr)
  int state = kScanStateNone;
  int readiness = kScanBad;
  int matchScore = 0;
  int scanType = 0;
  int64_t startPos = 0;               // the scanned range and positions
  int64_t stopPos = 0;
  int64_t bytePos = 0;
  int64_t dataPos = 0;
  ScanSuspendRecord suspendRecord;     // stored as "suspend_context"
  int status0 = 0;
  int inPostprocess = 0;
  int postprocessStep = 0;
  bool needInit = false;
  bool wasLive = false;
  ScanKey key{};
  int numChildren = 0;
  bool manyFileSystems = false;
};

// ---- Slots -----------------------------------------------------------------------------------

// Registers the reactions to "WorkspaceChanged" (the bus object is the ScanWorkspace) and
// "EngineQuitting". Called at engine start; calling again registers nothing twice.
void scan_ctx_init();

// Creates a scan in the first free slot: its folder, name, key, times, state Scanning and, for
// deleted-files and deep scans, the primary found file system, the carved files (kScanFsCbr).
// Null when no slot is free (the caller reports kVKStatusNoFreeSlot) or the folder cannot be
// made.
ScanContext *scan_ctx_new_scanning(int scanType, Medium *medium, ScanWorkspace *ws);
// Loads the scan stored in slot n's folder. 0, -1 (slot used or no folder), -24/-25 (the
// archive is of another version: the slot stays listed as Incompatible); a missing or
// damaged "context" leaves the slot listed as Bad and still returns 0.
int scan_ctx_load_slot(ScanWorkspace *ws, int slot);
// Loads every slot folder of the workspace; the number of slots now used by them.
int scan_ctx_load_all(ScanWorkspace *ws);

ScanContext *scan_ctx_by_slot(int slot);
// The context of a scan key or any node key of it; null for (-2, -1), a slot outside 1..15 or
// a free slot.
ScanContext *scan_ctx_by_key(uint64_t key);

// Frees the context and removes its folder (only inside the workspace: else -12). 0, -4 when
// removing failed. Posts "scans_changed".
int scan_ctx_delete(ScanContext *scx);
// Deletes every scan; the first failure. Posts "scans_changed" once.
int scan_ctx_delete_all();
// Frees every context without touching the disk (after writing the side files of every
// scan whose readiness is not Bad): the reaction to "EngineQuitting".
void scan_ctx_free_all();

// The records of all used slots, newest stop time first.
std::vector<ScanInfo> scan_ctx_list();
void scan_ctx_info(const ScanContext *scx, ScanInfo *out);

// Writes "context", "key" and each found file system's "key" and "treeinfo". 0, -1, -3.
int scan_ctx_archive(ScanContext *scx);
// Reads a "context" archive into the context. 0, -24 too old, -25 too new, or the first
// failing item's status (readiness then Bad).
int scan_ctx_init_with_archive(ScanContext *scx, Archive *archive);
// Records the end of a run: times, state from the status, readiness, archive. The status
// returned is the archive's.
int scan_ctx_finish(ScanContext *scx, int status);

// Gives the found file system an index (its own when read from an archive) and appends it.
int scan_ctx_add_fs(ScanContext *scx, ScanFs *fs);
int scan_ctx_remove_fs(ScanContext *scx, ScanFs *fs);  // frees it
// The folder of a found file system ("<slot folder>/CBR.1"); "" when it has no index.
std::string scan_ctx_fs_directory(const ScanContext *scx, const ScanFs *fs);
int scan_ctx_tree_info(ScanContext *scx, TreeInfo *out);

// "Scan.03", or "(null)".
std::string scan_ctx_slot_name(const ScanContext *scx);
// A file in the slot folder ("" for a free context).
std::string scan_ctx_file_path(const ScanContext *scx, const char *name);

// Catalog node views: the children of (-2, -1) (one per used slot), of a scan key (one per
// found file system with nodes), and the node of a key itself. 0 or -12 / -15.
std::vector<VK::NodeInfo> scan_ctx_root_children();
int scan_ctx_scan_children(uint64_t scanKey, std::vector<VK::NodeInfo> *out);
int scan_ctx_node_info(uint64_t key, VK::NodeInfo *out);
