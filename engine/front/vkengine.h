// The recovery engine's public interface: everything a host (the desktop application, a
// command-line tool, a test) may call.
//
// A host creates one engine with VKEngineCreate, hands it a callback object, and drives it
// through the VKEngine... operations. Short operations (listings, marking, properties) run on
// the caller's thread and return their result. Long operations (media reload, scan, recover,
// format, test ...) only post a message: the engine's single command thread carries them out
// one at a time in posting order, announces their start and end through the callback object
// and the notification centre (notify.h), and publishes their progress through the progress
// state (VKEngineGetProgress, VKEngineGetState), which the host polls.
//
// Every listing hands out std::shared_ptr records that hold copies of engine data, so the host
// never touches engine memory. Status results are 0 for success and a negative VKStatus.
// A null engine makes every operation return its failure value without doing anything.
//
// Folders (Linux):
//   application data  $XDG_DATA_HOME (default ~/.local/share) / programName
//   workspace         workspaceParent (default: application data) / programName without
//                     blanks + "Workspace", holding the engine log "ScanEngineLog.txt"
//   resources         resourceDir, default: the executable's folder + "/Resources"; the
//                     English strings file is resources/en.lproj/Localizable.strings, which a
//                     host reads and hands over as stringsData (without it the engine
//                     uses its built-in English texts). An
//                     installation keeps the same relation (bin/lumenvault beside
//                     bin/Resources/en.lproj/...).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/cx_object.h"
#include "foundation/cx_string.h"
#include "foundation/progress.h"
#include "front/notify.h"

struct VKEngine;

// ---- Status codes ----------------------------------------------------------------------------

enum VKStatus : int {
  kVKStatusOK = 0,
  kVKStatusFailed = -1,          // bad argument, missing object, failed step
  kVKStatusWriteFailed = -3,
  kVKStatusCantOpen = -4,        // medium not opened, or workspace folder not created
  kVKStatusAborted = -5,
  kVKStatusNoMedia = -7,
  kVKStatusQuickScanDisabled = -9,
  kVKStatusNoSlotsForFile = -11,
  kVKStatusNoScan = -12,
  // Two meanings: no found file system with that key, and another scan's suspend record busy.
  kVKStatusNoFileSystem = -15,
  kVKStatusArchiveUnreadable = -16,
  kVKStatusBeyondEnd = -18,
  kVKStatusSuspended = -21,
  kVKStatusArchiveTooOld = -24,
  kVKStatusArchiveTooNew = -25,
  kVKStatusAbortedMediaRemoved = -30,
  kVKStatusSuspendedMediaRemoved = -31,
  kVKStatusPartlyUnreadable = -34,
  kVKStatusNoFreeName = -37,
  kVKStatusNoFileSystemFound = -38,
  kVKStatusNoFreeSlot = -39,
  kVKStatusCatalogError = -40,
  kVKStatusCantTakeOffline = -41,
};

// Public engine states (VKEngineGetState).
enum VKEngineStatePublic : int {
  kVKStateIdle = 0,
  kVKStateReloadingMedia = 1,
  kVKStateScanning = 2,
  kVKStateRecovering = 3,
  kVKStateLoadingTreeInfo = 4,
  kVKStateCloning = 5,
  kVKStateFormatting = 6,
  kVKStateTesting = 7,
};

// ---- Keys ------------------------------------------------------------------------------------
// A 64-bit scan or node key: high word bits 24-27 the scan slot (1-15), bits 8-15 the index of
// the found file system in that scan; low word the node number in that file system.

constexpr uint32_t kVKKeyLowScanRoot = 0xFFFFFFFDu;  // with high-word low byte 0xFF
constexpr uint32_t kVKKeyLowNoScan = 0xFFFFFFFEu;    // with high word 0xFFFFFFFF
constexpr uint32_t kVKKeyLowAllNodes = 0xFFFFFFFCu;  // with high-word low byte 0xFF
// No scan; also "every found file system of every scan" where a list of keys is expected.
constexpr uint64_t kVKKeyNoScan = 0xFFFFFFFFFFFFFFFEull;

constexpr uint64_t vk_key_make(int slot, int fsIndex, uint32_t node) {
  uint32_t high = (static_cast<uint32_t>(slot & 0xF) << 24) |
                  (static_cast<uint32_t>(fsIndex & 0xFF) << 8);
  return (static_cast<uint64_t>(high) << 32) | node;
}
constexpr int vk_key_slot(uint64_t key) { return static_cast<int>((key >> 56) & 0xF); }
constexpr int vk_key_fs_index(uint64_t key) { return static_cast<int>((key >> 40) & 0xFF); }
constexpr uint32_t vk_key_node(uint64_t key) { return static_cast<uint32_t>(key); }
// The key of a whole scan (its root node).
constexpr uint64_t vk_key_scan_root(int slot) {
  return (static_cast<uint64_t>((static_cast<uint32_t>(slot & 0xF) << 24) | 0xFFu) << 32) |
         kVKKeyLowScanRoot;
}
constexpr bool vk_key_is_scan_root(uint64_t key) {
  return vk_key_node(key) == kVKKeyLowScanRoot && ((key >> 32) & 0xFF) == 0xFF;
}
// Every node of one found file system, in marking. The "node byte" of this key is the
// high-word low byte, as in the scan-root key; the file system stays in bits 8-15.
constexpr uint64_t vk_key_all_nodes(int slot, int fsIndex) {
  return vk_key_make(slot, fsIndex, kVKKeyLowAllNodes) | (uint64_t{0xFF} << 32);
}

// ---- Host-facing records ---------------------------------------------------------------------

namespace VK {

class Disk;
class Scan;
// Readiness of a listed scan (VK::Scan::readinessCode).
constexpr int32_t kVKScanReady = 1;
class Node;
using DiskList = std::vector<std::shared_ptr<Disk>>;

// The mounted volume of a partition: its label and its "drive" (on Linux the partition's
// device name, such as "sdb1").
struct Volume {
  std::string label;
  std::string drive;
  std::string mountPoint;
};

// One medium of the media list: a device, a partition of it, a card file or a disk image.
// The engine fills it at a media reload; the host only reads it.
class Disk {
 public:
  virtual ~Disk() = default;

  std::string devicePath;   // device path, or the file path of a card file or disk image
  int32_t bus = 0;          // bus code (busName)
  int32_t blockSize = 512;  // 1 for a card file
  int32_t mediaId = -1;     // id in the media list, -1 when none
  int32_t fsCode = 0;       // file-system code (fsName)
  // 1 APM, 2 GPT, 3 MBR, 4 a single file system, 11 striped, 12 mirrored, 13 concatenated RAID
  int32_t mapType = 0;
  std::string altName;      // "/" replaced by ":"
  std::vector<std::shared_ptr<Disk>> children;  // the partitions
  CX::String filePath;      // card files and disk images only
  const void *raidSet = nullptr;
  std::string icons;        // no system icons on Linux: the host picks one by bus
  std::shared_ptr<const Volume> volume;
  bool readOnly = true;
  bool removable = false;
  int64_t size = 0;
  int64_t startPos = 0;     // the range inside the parent device
  int64_t stopPos = 0;
  std::string name;         // shown to the user, "/" replaced by ":"

  std::string busName() const;
  std::string fsName() const;
  // "APM", "GPT", "MBR", "Striped RAID", "Mirror RAID", "Concat RAID", "Unknown"; for map
  // type 4 or a disk without children, the file-system name.
  std::string partitionSchemeName() const;
  bool hasFilePath() const { return !filePath.isEmpty(); }
  size_t childCount() const { return children.size(); }
  std::shared_ptr<Disk> childAt(size_t index) const {
    return index < children.size() ? children[index] : nullptr;
  }
  std::string volumeLabel() const { return volume ? volume->label : std::string(); }
  std::string volumeDrive() const { return volume ? volume->drive : std::string(); }
  // The file path's last component for files, else altName when not empty, else name.
  std::string displayName() const;
};

// Bus and file-system code names as the host shows them. Bus 0 and 12-16 are translated.
std::string bus_name(int bus);
std::string fs_name(int fsCode);
std::string partition_scheme_name(int mapType, int fsCode, bool hasChildren);

// A stored or running scan. The scan slots arrive in a later version of the engine; until
// then no scan is ever listed.
class Scan {
 public:
  virtual ~Scan() = default;
  uint64_t key = kVKKeyNoScan;
  CX::String name;
  CX::String mediaName;
  // A slot's key is reused by the next scan in it; key and serial together name one scan.
  int32_t serial = 0;
  int32_t readinessCode = 0;  // kVKScanReady: the scan can be browsed and recovered now
  bool ready() const { return readinessCode == kVKScanReady; }
};

// What every found file system fills for a node; zero-filled before it is filled.
struct NodeInfo {
  uint64_t key;
  uint64_t parentKey;
  uint64_t childrenKey;
  int64_t id;
  int64_t parentId;
  int32_t mediaId;
  uint32_t flags;        // bits 0-1 selection, 0x4 folder, 0x8 found fs, 0x2000 hidden, 0x8000 deleted
  int32_t childCount;
  int64_t start;
  int64_t created;       // seconds since 1970
  int64_t modified;
  int64_t modified2;
  int32_t fsNumber1;
  int32_t fsNumber2;
  int64_t size;
  char name[256];        // NUL-terminated, cut on a character boundary (node_info_set_name)
  int32_t extentCount;
  struct {
    int64_t start;
    int64_t length;
  } extents[8];
};

enum : uint32_t {
  kVKNodeSelectionMask = 0x3,
  kVKNodeFolder = 0x4,
  kVKNodeFoundFS = 0x8,
  kVKNodeHidden = 0x2000,
  kVKNodeDeleted = 0x8000,
};

// Stores a name of any length, cut to 255 bytes without splitting a UTF-8 character.
void node_info_set_name(NodeInfo *info, const char *utf8);

class Node {
 public:
  explicit Node(const NodeInfo &info) : info_(info) {}
  virtual ~Node() = default;
  uint64_t key() const { return info_.key; }
  CX::String name() const { return CX::String(info_.name); }
  bool isFolder() const { return (info_.flags & kVKNodeFolder) != 0; }
  int64_t size() const { return isFolder() ? -1 : info_.size; }
  int selectionState() const { return static_cast<int>(info_.flags & kVKNodeSelectionMask); }
  const NodeInfo &info() const { return info_; }
  void setInfo(const NodeInfo &info) { info_ = info; }

 private:
  NodeInfo info_;
};

using ScanList = std::vector<std::shared_ptr<Scan>>;
using NodeList = std::vector<std::shared_ptr<Node>>;

}  // namespace VK

// Counters of a scan's selection; the same five values form a scan's "treeinfo" file.
struct TreeInfo {
  uint64_t numFiles;
  uint64_t numFolders;
  uint64_t reserved1;
  uint64_t reserved2;
  uint64_t estimatedSize;
};

// ---- Callbacks -------------------------------------------------------------------------------

namespace VK {

// The host's callback object. Calls come on the engine's command thread with no engine lock
// held, except ignoresDisk, which runs inside the media reload and must not call back into the
// engine.
class EngineCallbacks {
 public:
  virtual ~EngineCallbacks() = default;
  // True leaves the device out of the media list.
  virtual bool ignoresDisk(const Disk &disk) = 0;
  virtual void mediaListWillReload() = 0;
  virtual void mediaListDidReload() = 0;
  virtual void treeInfoWillLoad() = 0;
  // info lives on the engine's stack and is valid only during the call.
  virtual void treeInfoDidLoad(int status, const TreeInfo *info) = 0;
  virtual void mediaTestWillStart() = 0;
  virtual void mediaTestDidFinish(int status, const CX::String &errorText,
                                  uint64_t numBadBlocks) = 0;
};

}  // namespace VK

// ---- Creation --------------------------------------------------------------------------------

struct VKEngineInitParams {
  CX::String exePath;              // required; its folder locates the resources
  CX::String programName;          // required; names the data and workspace folders
  CX::String homeDir;              // required
  CXObject *stringsData = nullptr; // contents of a strings file, or null (not taken over)
  VK::EngineCallbacks *callbacks = nullptr;  // required; must outlive the engine
  bool watchDevices = false;       // follow device arrivals and removals
  bool skipStrings = false;        // run with the built-in English texts
  // Diagnostics always reach the engine log; with this set they are also written to the
  // standard error stream. A host that draws on the terminal (a progress bar) turns it off.
  bool consoleDiagnostics = true;
  std::string resourceBaseName = "luhelper";
  CX::String workspaceParent;      // optional folder for the workspace
  // Optional: the resource folder itself. Empty means the executable's folder + "Resources".
  CX::String resourceDir;
};

// The engine, or null with *errorText set (when errorText is not null).
VKEngine *VKEngineCreate(const VKEngineInitParams &params, CX::String *errorText);
// Stops the command thread (the running operation is asked to abort, waiting operations are
// dropped), announces "EngineQuitting" to the engine's modules and closes the log. Calls after
// it find the engine stopped. Safe to call twice.
void VKEngineShutdown(VKEngine *engine);
// Shuts the engine down if needed and frees it.
void VKEngineDestroy(VKEngine *engine);

// ---- State and control -----------------------------------------------------------------------

int VKEngineGetState(VKEngine *engine);
void VKEngineGetProgress(VKEngine *engine, BeProgressReport *out);
void VKEngineAbort(VKEngine *engine);
bool VKEngineCanAbort(VKEngine *engine);
bool VKEngineCanFinishEarly(VKEngine *engine);
void VKEngineFinishEarly(VKEngine *engine);
bool VKEngineCanSuspend(VKEngine *engine);
void VKEngineSuspend(VKEngine *engine);

// ---- Media -----------------------------------------------------------------------------------

void VKEngineReloadMediaList(VKEngine *engine);
VK::DiskList VKEngineCopyMediaList(VKEngine *engine);
// Lists a raw card image file at the next reload, unless the same file is listed already.
void VKEngineAddCardFile(VKEngine *engine, const CX::String &path);
// False unless the file opens as a disk image; then it is listed at the next reload.
bool VKEngineAddDiskImage(VKEngine *engine, const CX::String &path);
// A byte stream object reading the medium, or null. The caller releases it.
CXObject *VKEngineCreateDiskStream(VKEngine *engine, const VK::Disk &disk);
// The stream reads the medium's bytes from offset 0 to its size, sequentially from its position.
int64_t VKDiskStreamSize(CXObject *stream);
int VKDiskStreamSeek(CXObject *stream, int64_t position);
// Bytes read (fewer at the end, 0 there), or -1.
int64_t VKDiskStreamRead(CXObject *stream, void *buffer, int64_t length);
// An empty dictionary: media offer no clone qualification.
CXObject *VKEngineCopyDiskCloneQualification(VKEngine *engine, const VK::Disk &disk,
                                             bool destination);

// ---- Scans -----------------------------------------------------------------------------------

void VKEngineStartQuickScan(VKEngine *engine, const VK::Disk &disk);
void VKEngineStartDeletedFilesScan(VKEngine *engine, const VK::Disk &disk);
void VKEngineStartDeepScan(VKEngine *engine, const VK::Disk &disk);
void VKEngineResumeScan(VKEngine *engine, const VK::Scan &scan);
void VKEngineLoadTreeInfo(VKEngine *engine, const VK::Scan &scan);
VK::ScanList VKEngineCopyScans(VKEngine *engine);
int VKEngineDeleteScan(VKEngine *engine, const VK::Scan &scan);
int VKEngineDeleteAllScans(VKEngine *engine);
int VKEngineSaveScanToFile(VKEngine *engine, const VK::Scan &scan, const CX::String &path);
int VKEngineLoadScansFromFile(VKEngine *engine, const CX::String &path);
CX::String VKEngineGetScanLogPath(VKEngine *engine, int n);

// ---- Nodes -----------------------------------------------------------------------------------

VK::NodeList VKEngineCopyScanChildren(VKEngine *engine, const VK::Scan &scan);
VK::NodeList VKEngineCopyNodeChildren(VKEngine *engine, const VK::Node &node);
// keyArrays: a CX array of CX arrays of CX numbers (64-bit keys), one inner array per found
// file system. Every array is processed; the result is the first failure, else 0.
int VKEngineMarkNodes(VKEngine *engine, CXObject *keyArrays, int mark);
int VKEngineRefreshNodeSelection(VKEngine *engine, VK::Node &node);
CXObject *VKEngineCopyNodeData(VKEngine *engine, const VK::Node &node, int64_t offset,
                               int64_t length);
std::vector<std::pair<CX::String, CXObject *>> VKEngineGetNodeExtendedAttributes(
    VKEngine *engine, const VK::Node &node);

// ---- Recovery --------------------------------------------------------------------------------

void VKEngineRecoverMarked(VKEngine *engine, const VK::Scan &scan, const CX::String &folder);
void VKEngineRecoverNode(VKEngine *engine, const VK::Node &node, const CX::String &folder);
void VKEnginePreviewNode(VKEngine *engine, const VK::Node &node);

// ---- Card maintenance ------------------------------------------------------------------------

void VKEnginePartitionAndFormat(VKEngine *engine, const VK::Disk &disk, int option,
                                uint32_t fsChoice, const CX::String &label, bool secure);
void VKEngineTestMedia(VKEngine *engine, const VK::Disk &disk);
void VKEngineCloneMedia(VKEngine *engine, const VK::Disk &source, const VK::Disk &destination);
void VKEngineCloneMediaToFile(VKEngine *engine, const VK::Disk &source, const CX::String &path);

// ---- Properties, workspace and modules -------------------------------------------------------

CXObject *VKEngineCopyFMInfo(VKEngine *engine);
bool VKEngineSetPropertyLongLongValue(VKEngine *engine, const CX::String &key, int64_t value);
bool VKEngineSetPropertyFloatValue(VKEngine *engine, const CX::String &key, float value);
bool VKEngineSetPropertyStringValue(VKEngine *engine, const CX::String &key,
                                    const CX::String &value);
bool VKEngineSetPropertyIntValue(VKEngine *engine, const CX::String &key, int value);
bool VKEngineSetPropertyBoolValue(VKEngine *engine, const CX::String &key, bool value);
int VKEngineResetProperties(VKEngine *engine);
CX::String VKEngineCopyCurrentWorkspace(VKEngine *engine);
int VKEngineSetWorkspace(VKEngine *engine, const CX::String &directory);
std::vector<std::string> VKEngineCopyFileExtensions(VKEngine *engine);
CXObject *VKEngineCopyABLInfo(VKEngine *engine, uint64_t nodeKey, int *currentIndex);
int VKEngineSetCurrentABL(VKEngine *engine, uint64_t nodeKey, int index);

// ---- Engine internals other modules use ------------------------------------------------------

// The per-user application-data folder of the running engine ("" before creation).
std::string vk_app_data_dir();
// The workspace folder name (programName without blanks + "Workspace").
std::string vk_workspace_name();

// The FE CMD bracket of every traced operation: keeps the system awake, counts the depth,
// pushes the operation's name as the log channel and logs "FE CMD Enter" / "FE CMD Exit".
// The progress state and the request flags are reset when the last bracket closes.
void fe_cmd_start(VKEngine *engine, const char *name);
void fe_cmd_end(VKEngine *engine, int status, int exitPoint);
int fe_cmd_depth(VKEngine *engine);

// Counts held on the engine's keep-awake assertion (one per open bracket).
int fe_power_count(VKEngine *engine);

// The host-facing extension list from the modules' patterns: a leading "*." dropped, lower
// case, the first of each kept, sorted by bytes.
std::vector<std::string> vk_file_extensions(const std::vector<std::string> &patterns);
