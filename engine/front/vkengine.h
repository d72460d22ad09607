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
//   resources         resourceDir, default: VKEngineResourceFolder(exePath), "Resources" beside
//                     the executable in a build tree (build/bin/Resources) and
//                     "../share/lumenvault" from it in an installation (/usr/bin beside
//                     /usr/share/lumenvault). The English strings file is
//                     resources/en.lproj/Localizable.strings, which a host reads and hands
//                     over as stringsData (without it the engine uses its built-in English
//                     texts); the sample card is resources/demo/demo-card.img.gz.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "foundation/cx_object.h"
#include "foundation/cx_string.h"
#include "foundation/progress.h"
#include "foundation/status.h"
#include "foundation/vk_types.h"
#include "foundation/notify.h"

struct VKEngine;

// ---- Status codes ----------------------------------------------------------------------------

// VKStatus: foundation/status.h.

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

// Keys, host-facing records and TreeInfo: foundation/vk_types.h.

namespace VK {
// Bus and file-system code names as the host shows them. Bus 0 and 12-16 are translated.
std::string bus_name(int bus);
std::string fs_name(int fsCode);
std::string partition_scheme_name(int mapType, int fsCode, bool hasChildren);
}  // namespace VK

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
  // Optional: the resource folder itself. Empty means VKEngineResourceFolder(exePath).
  CX::String resourceDir;
};

// The resource folder of a program at exePath: "Resources" beside it when that folder exists
// (a build tree), else "../share/lumenvault" from it when that exists (an installation), else
// the first. Hosts look their strings and the sample card up here before creating an engine.
std::string VKEngineResourceFolder(const std::string &exePath);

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
// Whether path can be listed as a card file: 0 for a file (or device) that holds bytes and
// gives them (or that the user may not open: the disk service is asked when it is read); -42
// for an empty file, -4 for one that is missing or gives no bytes (an input/output error), -1
// for anything else (a folder ...).
int VKEngineCheckCardFile(const CX::String &path);
// Lists a raw card image file at the next reload, unless the same file is listed already, and
// returns VKEngineCheckCardFile's status. A file it refuses is not listed, except a missing
// one (-4), which shows once it is there.
int VKEngineAddCardFile(VKEngine *engine, const CX::String &path);
// False unless the file opens as a disk image; then it is listed at the next reload.
bool VKEngineAddDiskImage(VKEngine *engine, const CX::String &path);
// A byte stream object reading the medium, or null. The caller releases it.
CXObject *VKEngineCreateDiskStream(VKEngine *engine, const VK::Disk &disk);
// The stream reads the medium's bytes from offset 0 to its size, sequentially from its position.
int64_t VKDiskStreamSize(CXObject *stream);
int VKDiskStreamSeek(CXObject *stream, int64_t position);
// Bytes read (fewer at the end, 0 there), or kVKStatusFailed.
int64_t VKDiskStreamRead(CXObject *stream, void *buffer, int64_t length);
// What is known before a clone of the medium, as a dictionary (a user-information dictionary,
// notify.h): "Size", "SectorSize", "DirectReads" (1 when the medium reads with O_DIRECT),
// "BlockDevice"; null when the medium cannot be opened. As a destination a medium is refused:
// "Supported" 0 and "ErrorMessage". The caller releases it.
CXObject *VKEngineCopyDiskCloneQualification(VKEngine *engine, const VK::Disk &disk,
                                             bool destination);
// The same for a clone into an image file, with "FreeBytes" at its folder, "MapExists" and
// "SavedBytes" (a clone to continue), "NeededBytes", and "ErrorMessage" when that clone would be
// refused.
CXObject *VKEngineCopyCloneQualificationToFile(VKEngine *engine, const VK::Disk &disk,
                                               const CX::String &imagePath, const CX::String &mapPath);

// ---- Scans -----------------------------------------------------------------------------------

void VKEngineStartQuickScan(VKEngine *engine, const VK::Disk &disk);
void VKEngineStartDeletedFilesScan(VKEngine *engine, const VK::Disk &disk);
void VKEngineStartDeepScan(VKEngine *engine, const VK::Disk &disk);
void VKEngineResumeScan(VKEngine *engine, const VK::Scan &scan);
void VKEngineLoadTreeInfo(VKEngine *engine, const VK::Scan &scan);
VK::ScanList VKEngineCopyScans(VKEngine *engine);
int VKEngineDeleteScan(VKEngine *engine, const VK::Scan &scan);
int VKEngineDeleteAllScans(VKEngine *engine);
// Writes the scan into a new file beside path and renames it into place when complete. An
// existing path is replaced only when it is a regular file and replace is set (-37 otherwise);
// a path that is a link, folder or device is never written (-4).
int VKEngineSaveScanToFile(VKEngine *engine, const VK::Scan &scan, const CX::String &path,
                           bool replace = true);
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
// The bytes of a file node that its last recovery could not read from the card (written as
// zeros; the node's flags then carry kVKNodeUnreadableParts); 0 for a file read whole.
int64_t VKEngineGetNodeUnreadableBytes(VKEngine *engine, const VK::Node &node);

// ---- Recovery --------------------------------------------------------------------------------

// Both put a file where the card has it: a file of a card's file system under
// folder/"Found Files (LABEL)"/<its folders>/<its name>, a file found by its contents under
// folder/"Reconstructed Files"/<its kind>/<its name>; names made safe for the folder's file
// system, a name already there kept and the new file numbered ("-01" ...). A file's modification
// time is its capture date (the Exif date of a photo, the creation time of a movie, else its
// date on the card). A file that cannot be copied whole does not stop the others.
// "VKEngineRecoverDidFinish" carries the status (the first failure; -18 or -34 when every file
// was kept but some cut short or with unreadable parts), the files, folders and bytes made, and
// the files not recovered, cut short and partly unreadable (notify.h).
void VKEngineRecoverMarked(VKEngine *engine, const VK::Scan &scan, const CX::String &folder);
// One node (a file, or a folder with all in it), placed as above; "FilePath" is the file made.
void VKEngineRecoverNode(VKEngine *engine, const VK::Node &node, const CX::String &folder);
// A file straight into the engine's preview folder.
void VKEnginePreviewNode(VKEngine *engine, const VK::Node &node);

// What became of each file of the last recovery (or the running one) that was not recovered
// whole, in the order met (at most 10000): Status -18 kept cut short (the card or the file's
// record ends before the file), -34 kept with unreadable sectors as zeros, any other status
// not recovered (file empty). Files recovered whole are not listed. Call after
// "VKEngineRecoverDidFinish" of VKEngineRecoverMarked or VKEngineRecoverNode; previews leave
// the list as it is.
struct VKRecoverOutcome {
  uint64_t key = 0;          // the node
  std::string path;          // where the file belongs in the destination
  std::string file;          // the file made, or "" when none was kept
  int status = 0;
  int64_t size = 0;          // the size the card's record gives
  int64_t written = 0;       // bytes in the file made
  int64_t unreadable = 0;    // of them zeros where the card gave nothing
  bool kept() const { return !file.empty(); }
};
std::vector<VKRecoverOutcome> VKEngineCopyRecoverOutcomes(VKEngine *engine);

// ---- Card maintenance ------------------------------------------------------------------------

void VKEnginePartitionAndFormat(VKEngine *engine, const VK::Disk &disk, int option,
                                uint32_t fsChoice, const CX::String &label, bool secure);
void VKEngineTestMedia(VKEngine *engine, const VK::Disk &disk);
// A card onto another card is not supported: it ends with status -1 and a message that says so.
void VKEngineCloneMedia(VKEngine *engine, const VK::Disk &source, const VK::Disk &destination);
// Saves the medium into the image file with a map beside it (mapPath empty: the image's path
// + ".map"); run again with the same map it goes on where it stopped. The strategy is the
// "clone_strategy" property; reads slower than "slow_duration_ms" (when "slow_detection_enabled")
// count as troubled. Ends with "VKEngineCloneDidFinish": Status 0, -34 (bad areas remain), -5
// (stopped), -30 (the card went away), -3 or -1, and the figures (notify.h).
void VKEngineCloneMediaToFile(VKEngine *engine, const VK::Disk &source, const CX::String &path);
void VKEngineCloneMediaToFileWithMap(VKEngine *engine, const VK::Disk &source, const CX::String &path,
                                     const CX::String &mapPath);
// The figures of the running (or last) clone; false when none ran.
struct VKCloneProgress {
  int64_t size = 0, saved = 0, bad = 0, pending = 0, badAreas = 0;
  int pass = 0;                // 1-3 copying, 4 trimming, 5 scraping
  double rate = 0;             // bytes per second
  double secondsLeft = -1;     // -1 unknown
  int64_t reads = 0, failedReads = 0, slowReads = 0;
  bool slowCard = false, directReads = false, resumed = false, running = false;
};
bool VKEngineGetCloneProgress(VKEngine *engine, VKCloneProgress *out);

// ---- Properties, workspace and modules -------------------------------------------------------

CXObject *VKEngineCopyFMInfo(VKEngine *engine);
// While on, the scans started from then on keep the pictures and recordings that the modules'
// minimum size, picture size and duration would leave out (held in memory, never saved).
void VKEngineSetAllSizes(VKEngine *engine, bool on);
// The pictures and the recordings that the last scan left out for their size or duration.
void VKEngineGetLeftOutCounts(VKEngine *engine, uint32_t *pictures, uint32_t *recordings);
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

// ---- Engine internals other modules use ------------------------------------------------------

// The per-user application-data folder of the running engine ("" before creation).
std::string vk_app_data_dir();
// The workspace folder name (programName without blanks + "Workspace").
std::string vk_workspace_name();

// The FE CMD bracket of every traced operation, as a guard. Opening keeps the system awake,
// counts the depth, pushes the operation's name as the log channel and logs "FE CMD Enter";
// closing logs "FE CMD Exit", or "FE CMD Exit FAILED (status) line N [codes]" where N is the
// source line of the close() that ended the operation, so each exit of an operation is told
// apart without hand-numbered tags. The progress state and the request flags are reset when
// the last bracket closes. A guard still open at the end of its scope closes as a success at
// the line that opened it: a failing exit calls close() with its status.
// The engine, when not null, must outlive the guard.
class FeCmdBracket {
 public:
  FeCmdBracket(VKEngine *engine, const char *name,
               std::source_location where = std::source_location::current());
  ~FeCmdBracket();
  FeCmdBracket(const FeCmdBracket &) = delete;
  FeCmdBracket &operator=(const FeCmdBracket &) = delete;

  // Closes the bracket once (later calls only return the status) and hands the status back,
  // so that an exit reads "return cmd.close(status);".
  int close(int status, std::source_location where = std::source_location::current());

 private:
  VKEngine *engine_;
  std::source_location opened_;
  bool open_ = true;
};

int fe_cmd_depth(VKEngine *engine);

// Counts held on the engine's keep-awake assertion (one per open bracket).
int fe_power_count(VKEngine *engine);

// The host-facing extension list from the modules' patterns: a leading "*." dropped, lower
// case, the first of each kept, sorted by bytes.
std::vector<std::string> vk_file_extensions(const std::vector<std::string> &patterns);
