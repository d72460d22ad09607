// Scan contexts and the fifteen scan slots: creation, the "context" archive and the side
// files of a slot folder, loading at start-up, listing, deletion, and the reactions to a
// workspace move and to the engine quitting. See scan_ctx.h.
#include "scan/scan_ctx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/cx_printf.h"
#include "foundation/engine_state.h"
#include "foundation/notify.h"
#include "foundation/status.h"
#include "media/media.h"

namespace fs = std::filesystem;

namespace {

// Byte offsets into the key record: the creation time in seconds sits at 52 and the flag word at
// 96, each a 32-bit little-endian value read with cur_le32 and written with cur_put_le.
constexpr size_t kKeyCreatedOffset = 52;
constexpr size_t kKeyFlagsOffset = 96;
constexpr uint32_t kFsKeyFlag = 0x10000;  // bit 16: read from the file system's own "key"

// Declared ahead because ScanTable's destructor frees the contexts still in its slots, and the
// definition comes further down.
void free_context(ScanContext *scx);

// The slots of one engine, a record of its state (foundation/engine_state.h). The contexts left
// in them when the engine ends are freed, no files written.
struct ScanTable {
  std::mutex mutex;  // guards slots and the fields the host's listing reads
  // Slot n (1 to kScanNumSlots) is stored at index n - 1; a null entry is free only when reserved
  // is also clear for it.
  ScanContext *slots[kScanNumSlots] = {};
  // Taken by a scan being created: not listed, not found, not loaded into, until it is ready.
  bool reserved[kScanNumSlots] = {};
  // Bumped under the mutex for each context that is created or loaded, and used for the name "Scan
  // N". Loading slots 3 and 5 first thing therefore gives "Scan 1" and "Scan 2": the name follows
  // load order, not the slot.
  int serial = 0;

  ScanTable() = default;
  ScanTable(const ScanTable &) = delete;
  ScanTable &operator=(const ScanTable &) = delete;
  // Frees without writing side files or archives and without taking the mutex, unlike
  // scan_ctx_free_all, which writes side files first.
  ~ScanTable() {
    for (ScanContext *scx : slots) free_context(scx);
  }
};

// Every function reaches the slots through here; the table is stored as the engine's state record
// under kStateScans, so each engine has its own fifteen slots.
ScanTable &table() { return engine_state_record<ScanTable>(kStateScans); }

// Wall-clock time split into seconds and microseconds, each cut to 32 bits; for example tv_nsec
// 123456789 becomes 123456 microseconds.
void now(int32_t out[2]) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  out[0] = static_cast<int32_t>(ts.tv_sec);
  out[1] = static_cast<int32_t>(ts.tv_nsec / 1000);
}

int32_t now_seconds() {
  int32_t t[2];
  now(t);
  return t[0];
}

// Zero-padded to two digits, so slot 7 gives "Scan.07". Every slot folder name is 7 characters
// long, which remove_slot_folder checks.
std::string slot_folder_name(int slot) { return cx_format("Scan.%02d", slot); }

// Posted with no object, and only after the table mutex has been released by each caller.
void post_scans_changed() { bus_post(kEventScansChanged, nullptr); }

// Seconds and then microseconds as two 32-bit little-endian words: the 8-byte form that read_times
// accepts.
void put_times(uint8_t out[8], const int32_t t[2]) {
  cur_put_le(out, static_cast<uint32_t>(t[0]), 4);
  cur_put_le(out + 4, static_cast<uint32_t>(t[1]), 4);
}

// A key whose valid bit is clear gets the flags of a new record and the current time.
void repair_key(ScanContext *scx) {
  // The existing flag bits are kept and kScanKeyNewFlags is ORed in. The repair changes only the
  // key in memory; it reaches disk with the next archive or side-file write.
  scan_ctx_key_set_flags(&scx->key, scan_ctx_key_flags(scx->key) | kScanKeyNewFlags);
  scan_ctx_key_set_created(&scx->key, now_seconds());
  print_message("Bad archived key for scan %s. Substituted something reasonable.",
                scx->name.c_str());
}

// Reads a small file whole, refusing anything longer than limit. -1 when it cannot be read.
int64_t read_small_file(const std::string &path, uint8_t *buffer, size_t limit) {
  // Not blocking on a pipe or device that someone left under the name: only regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A missing file and an unreadable one both give -1, so callers cannot tell them apart.
  if (fd < 0) return kVKStatusFailed;
  struct stat st {};
  // fstat runs on the descriptor already opened, so the regular-file test applies to the very file
  // that is then read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kVKStatusFailed;
  }
  size_t got = 0;
  // One byte more than the limit shows a file that is too long.
  uint8_t extra = 0;
  // Reads until end of file or until limit + 1 bytes. With limit 40 and a 41-byte file, 40 bytes
  // fill the buffer, the 41st goes into extra, got becomes 41 and the loop stops. Callers compare
  // the result with the exact size they expect, so such a file is rejected.
  while (got <= limit) {
    uint8_t *dst = got < limit ? buffer + got : &extra;
    size_t want = got < limit ? limit - got : 1;
    ssize_t n = ::read(fd, dst, want);
    // An interrupted read is retried rather than being taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return kVKStatusFailed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The result is at most limit + 1; only the buffer's first limit bytes are ever written.
  return static_cast<int64_t>(got);
}

// Writes a small file through a temp file renamed over it. 0, -1 (cannot create), -3 (short).
int write_small_file(const std::string &path, const void *data, size_t length) {
  // The temp name is fixed, and O_TRUNC makes this call reuse a temp file left behind by an
  // earlier write.
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kVKStatusFailed;
  size_t done = 0;
  const auto *bytes = static_cast<const uint8_t *>(data);
  while (done < length) {
    ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 or fails with anything other than EINTR ends the loop with done short
    // of length, which leads to the cleanup below.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync comes before the rename so the data is on disk when the name switches. close runs even
  // when ok is already false, so the descriptor is always closed.
  bool ok = done == length && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // On any failure the temp file is unlinked and the old file at path is left as it was. A failed
  // rename also gives kVKStatusWriteFailed.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return kVKStatusWriteFailed;
  }
  return 0;
}

// The "key" and "treeinfo" files of every found file system, and the slot's "key".
int write_side_files(ScanContext *scx) {
  // status keeps the first error, but the loop still writes every file system's files after a
  // failed slot key.
  int status = write_small_file(scan_ctx_file_path(scx, "key"), scx->key.data(), scx->key.size());
  if (status != 0) trace_report("%s: archive error for %d", "scan_ctx_archive", status);
  for (ScanFs *f : scx->fsList) {
    std::string dir = scan_ctx_fs_directory(scx, f);
    // A file system with no folder (index 0 or no slot directory) has no side files and is
    // skipped.
    if (dir.empty()) continue;
    std::error_code ec;
    // The folder's result is ignored here; a folder that is missing shows up as a failed write
    // just below.
    fs::create_directories(dir, ec);
    int st = write_small_file(dir + "/key", f->key.data(), f->key.size());
    // Five 64-bit counters in the host's byte order, 40 bytes in all, matching the 40-byte read in
    // read_side_files.
    uint64_t counters[5] = {f->treeInfo.numFiles, f->treeInfo.numFolders, f->treeInfo.reserved1,
                            f->treeInfo.reserved2, f->treeInfo.estimatedSize};
    // treeinfo is written only when the file system's key was written.
    if (st == 0) st = write_small_file(dir + "/treeinfo", counters, sizeof counters);
    if (st != 0) {
      trace_report("%s: archive error for %d", "scan_ctx_archive", st);
      // Only the first error is returned; each later one is traced.
      if (status == 0) status = st;
    }
  }
  return status;
}

// The type's own free hook runs first, while f is still whole, and only then is the ScanFs
// deleted.
void free_fs(ScanContext *scx, ScanFs *f) {
  if (f == nullptr) return;
  const FsTypeOps *ops = fs_type_ops(f->type);
  if (ops != nullptr && ops->free != nullptr) ops->free(scx, f);
  delete f;
}

// Frees the context's memory (its found file systems and saved medium). The slot entry is the
// caller's business.
void free_context(ScanContext *scx) {
  if (scx == nullptr) return;
  for (ScanFs *f : scx->fsList) free_fs(scx, f);
  scx->fsList.clear();
  scx->primaryFs = nullptr;
  // Only the stored summary is removed through media_remove; the attached medium in media is not
  // removed, only its pointer is cleared.
  if (scx->mediaSummary != nullptr) media_remove(scx->mediaSummary);
  scx->mediaSummary = nullptr;
  scx->media = nullptr;
  delete scx;
}

// Sums the sizes of regular files under the folder, skipping folders it may not read. A missing
// folder gives 0, and an iteration error ends the walk with what was counted so far.
int64_t disk_usage(const std::string &directory) {
  std::error_code ec;
  int64_t total = 0;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // is_regular_file follows links, so the is_symlink test is what keeps a link to a large file
    // from adding that file's size.
    if (it->is_regular_file(ec2) && !it->is_symlink(ec2)) {
      auto size = it->file_size(ec2);
      if (!ec2) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

// The name is cut with cx_utf8_cut to the field size less one, and the memcpy copies the closing
// NUL as well.
void set_node_name(VK::NodeInfo *info, const std::string &name) {
  std::string cut = name;
  cx_utf8_cut(cut, sizeof info->name - 1);
  std::memcpy(info->name, cut.c_str(), cut.size() + 1);
}

// A scan's root node: its parent is the top node kVKKeyNoScan and childrenKey equals its own key.
// Key flag 0x1 sets node flag 0x4 and key flag 0x10 sets 0x8. scan_ctx_node_info overwrites
// childCount afterwards.
void fill_scan_node(const ScanContext *scx, VK::NodeInfo *info) {
  std::memset(info, 0, sizeof *info);
  info->key = vk_key_scan_root(scx->slot);
  info->parentKey = kVKKeyNoScan;
  info->childrenKey = info->key;
  set_node_name(info, scx->name);
  uint32_t flags = scan_ctx_key_flags(scx->key);
  if (flags & 0x1) info->flags |= 0x4;
  if (flags & 0x10) info->flags |= 0x8;
  info->created = info->modified = scan_ctx_key_created(scx->key);
  info->childCount = scx->readiness;
}

// Observer for a workspace move: every context gets its side files written and is freed, then the
// new workspace's slot folders are loaded when the event carries one.
void workspace_changed(const char *, void *object, void *) {
  scan_ctx_free_all();
  if (object != nullptr) scan_ctx_load_all(static_cast<ScanWorkspace *>(object));
}

// Freeing here writes the side files of each usable scan before the engine ends; the ScanTable
// destructor would free them without writing anything.
void engine_quitting(const char *, void *, void *) { scan_ctx_free_all(); }

// Takes the context out of its slot and frees it; the folder path it had, or "".
std::string release_slot(ScanContext *scx, std::string *workspaceFolder) {
  ScanTable &t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // Every entry that holds this context is cleared under the lock, so no lookup returns it once
    // it is freed.
    for (ScanContext *&entry : t.slots) {
      if (entry == scx) entry = nullptr;
    }
  }
  // The folder path and workspace name are copied out before free_context, because they live in
  // the context being freed.
  std::string dir = scx->directory;
  if (workspaceFolder != nullptr) *workspaceFolder = scx->workspaceFolder;
  free_context(scx);
  return dir;
}

// Removes a slot folder, only when it is a slot folder directly inside a folder of the
// workspace's name. remove_all removes links themselves, never what they point to.
int remove_slot_folder(const std::string &dir, const std::string &workspaceFolder) {
  // For "/data/ws/Scan.03" with workspace folder "ws", the name is "Scan.03" and the parent is
  // "ws", so the folder is removed. "/data/ws/Scan.03/" has an empty file name and is refused.
  fs::path p(dir);
  std::string name = p.filename().string();
  std::string parent = p.parent_path().filename().string();
  bool slotName = name.size() == 7 && name.rfind("Scan.", 0) == 0;
  // A workspace set to "/" has an empty folder name, so none of its slot folders can be removed
  // here.
  if (workspaceFolder.empty() || parent != workspaceFolder || !slotName ||
      dir.find(workspaceFolder) == std::string::npos) {
    add_error(kErrScanNotInWorkspace);
    print_message("%s: %s is not inside the workspace; not deleted", "scan_ctx_delete", dir.c_str());
    return kVKStatusNoScan;
  }
  std::error_code ec;
  // remove_all reports through ec and does not throw; on failure the folder may be partly removed.
  fs::remove_all(p, ec);
  if (ec) {
    print_message("%s: Can't delete %s: %s", "scan_ctx_delete", dir.c_str(), ec.message().c_str());
    return kVKStatusCantOpen;
  }
  return 0;
}

int delete_one(ScanContext *scx) {
  std::string folder;
  // The slot is released before the folder is removed, so the context is gone even when removing
  // its folder fails.
  std::string dir = release_slot(scx, &folder);
  // A context that never had a folder has nothing on disk, and that counts as success.
  if (dir.empty()) return 0;
  return remove_slot_folder(dir, folder);
}

// Builds the context of an existing slot folder (not yet in the table).
ScanContext *load_context(ScanWorkspace *ws, int slot, int *status) {
  // The caller receives a context even when the archive is missing or unreadable; it is then
  // marked Bad and status stays 0, so the slot is still filled and listed.
  auto *scx = new ScanContext;
  scx->slot = slot;
  scx->directory = ws->path + "/" + slot_folder_name(slot);
  scx->workspaceFolder = ws->folderName;
  {
    std::lock_guard<std::mutex> lock(table().mutex);
    // Taken under the lock because creation and other loads raise the same counter.
    scx->serial = ++table().serial;
  }
  scx->name = cx_format("Scan %d", scx->serial);
  scx->suspendRecord.name = scx->name;
  scx->matchScore = 0;
  int openStatus = 0;
  Archive *a = archive_open_in(scx->directory.c_str(), "context", ARCHIVE_READ, &openStatus);
  *status = 0;
  if (a != nullptr) {
    *status = scan_ctx_init_with_archive(scx, a);
    archive_free(a);
  } else {
    scx->readiness = kScanBad;
    print_message("%s: no readable scan archive in %s (%d)", "scan_ctx_load_slot",
                  scx->directory.c_str(), openStatus);
  }
  return scx;
}

// -1 for a null workspace, a slot out of range, a slot already filled or reserved, or a missing
// slot folder.
int load_slot_quiet(ScanWorkspace *ws, int slot) {
  if (ws == nullptr || slot < 1 || slot > kScanNumSlots) return kVKStatusFailed;
  ScanTable &t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.slots[slot - 1] != nullptr || t.reserved[slot - 1]) return kVKStatusFailed;
  }
  std::error_code ec;
  fs::path dir = fs::path(ws->path) / slot_folder_name(slot);
  // is_directory follows links, so a link that points to a folder passes.
  if (!fs::is_directory(dir, ec)) return kVKStatusFailed;
  int status = 0;
  ScanContext *scx = load_context(ws, slot, &status);
  bool placed = false;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // The lock is not held during the slow archive read, so the slot is checked again. If another
    // caller filled or reserved it meanwhile, this context is freed and -1 returned.
    if (t.slots[slot - 1] == nullptr && !t.reserved[slot - 1]) {
      t.slots[slot - 1] = scx;
      placed = true;
    }
  }
  if (!placed) {
    free_context(scx);
    return kVKStatusFailed;
  }
  print_message("Loaded scan %s from %s: state=%s, readiness=%s", scx->name.c_str(),
                slot_folder_name(slot).c_str(), scan_ctx_state_log_name(scx->state),
                scan_ctx_readiness_log_name(scx->readiness));
  return status;
}

}  // namespace

// ---- Names -----------------------------------------------------------------------------------

const char *scan_ctx_state_log_name(int state) {
  // Indexed by state value 0 to 5, and "unknown" for anything else; the display variant below uses
  // the same order.
  static const char *const names[] = {"none", "scanning", "completed", "aborted", "suspended",
                                      "suspending"};
  return state >= 0 && state <= 5 ? names[state] : "unknown";
}

const char *scan_ctx_state_display_name(int state) {
  static const char *const names[] = {"Unknown", "Scanning", "Completed", "Aborted", "Suspended",
                                      "Suspending"};
  return state >= 0 && state <= 5 ? names[state] : "Unknown";
}

const char *scan_ctx_readiness_log_name(int readiness) {
  static const char *const names[] = {"bad", "ready", "no media", "ambiguous media",
                                      "incompatible"};
  return readiness >= 0 && readiness <= 4 ? names[readiness] : "unknown";
}

const char *scan_ctx_readiness_display_name(int readiness) {
  static const char *const names[] = {"Bad", "Ready", "No Media", "Ambiguous Media",
                                      "Incompatible"};
  return readiness >= 0 && readiness <= 4 ? names[readiness] : "Unknown";
}

// Scan types count from 1, so type 1 is "Quick Scan" and both 0 and 5 give "Unknown".
const char *scan_ctx_type_display_name(int scanType) {
  static const char *const names[] = {"Quick Scan", "Deleted Files Scan", "Deep Scan", "Clone"};
  return scanType >= 1 && scanType <= 4 ? names[scanType - 1] : "Unknown";
}

// Ties the internal readiness value to the public one that hosts compare against.
static_assert(kScanReady == VK::kVKScanReady, "hosts read readiness through the public constant");

// ---- Key record ------------------------------------------------------------------------------

uint32_t scan_ctx_key_flags(const ScanKey &key) { return cur_le32(key.data() + kKeyFlagsOffset); }

// Stored little-endian whatever the host order, so a key file reads the same on every computer.
void scan_ctx_key_set_flags(ScanKey *key, uint32_t flags) {
  cur_put_le(key->data() + kKeyFlagsOffset, flags, 4);
}

int32_t scan_ctx_key_created(const ScanKey &key) {
  return static_cast<int32_t>(cur_le32(key.data() + kKeyCreatedOffset));
}

// Seconds are stored as an unsigned 32-bit value; a negative time survives the round trip through
// the casts.
void scan_ctx_key_set_created(ScanKey *key, int32_t seconds) {
  cur_put_le(key->data() + kKeyCreatedOffset, static_cast<uint32_t>(seconds), 4);
}

// ---- Suspend record --------------------------------------------------------------------------

namespace {

// Record layout: a 4-byte little-endian state, then the name field, then the checkpoint field,
// which together fill exactly kScanSuspendContextSize as the static_assert requires.
constexpr size_t kSuspendNameOffset = 4;
constexpr size_t kSuspendCheckpointOffset = kSuspendNameOffset + kScanSuspendNameSize;
static_assert(kSuspendCheckpointOffset + kScanSuspendCheckpointSize == kScanSuspendContextSize);

// strnlen stops at the first NUL or at size, so a field that fills its space with no NUL still
// gives a bounded string.
std::string suspend_field(const uint8_t *in, size_t offset, size_t size) {
  const char *p = reinterpret_cast<const char *>(in + offset);
  return std::string(p, strnlen(p, size));
}

}  // namespace

void scan_ctx_suspend_encode(const ScanSuspendRecord &record, uint8_t out[kScanSuspendContextSize]) {
  // Zero-filling first leaves every unused byte zero. Each copy is capped at its field size less
  // one, so each field ends with a NUL.
  std::memset(out, 0, kScanSuspendContextSize);
  cur_put_le(out, static_cast<uint32_t>(record.state), 4);
  copy_bounded(reinterpret_cast<char *>(out + kSuspendNameOffset), kScanSuspendNameSize,
               record.name.c_str(), kScanSuspendNameSize - 1);
  copy_bounded(reinterpret_cast<char *>(out + kSuspendCheckpointOffset),
               kScanSuspendCheckpointSize, record.checkpoint.c_str(),
               kScanSuspendCheckpointSize - 1);
}

ScanSuspendRecord scan_ctx_suspend_decode(const uint8_t in[kScanSuspendContextSize]) {
  ScanSuspendRecord record;
  record.state = static_cast<int32_t>(cur_le32(in));
  record.name = suspend_field(in, kSuspendNameOffset, kScanSuspendNameSize);
  record.checkpoint = suspend_field(in, kSuspendCheckpointOffset, kScanSuspendCheckpointSize);
  return record;
}

// A null checkpoint becomes empty. The cut to the field size less one keeps the name from losing
// its tail to copy_bounded when the record is encoded.
void scan_ctx_suspend_set_checkpoint(ScanSuspendRecord *record, const char *name) {
  record->checkpoint = name != nullptr ? name : "";
  cx_utf8_cut(record->checkpoint, kScanSuspendCheckpointSize - 1);
}

// ---- Workspace -------------------------------------------------------------------------------

ScanWorkspace *scan_ctx_workspace_create(const char *path) {
  auto *ws = new ScanWorkspace;
  // When the path is refused, the new workspace is deleted and null is returned.
  if (scan_ctx_workspace_set_path(ws, path) != 0) {
    delete ws;
    return nullptr;
  }
  return ws;
}

void scan_ctx_workspace_free(ScanWorkspace *ws) { delete ws; }

int scan_ctx_workspace_set_path(ScanWorkspace *ws, const char *path) {
  // Only an absolute path is accepted. A trailing "/" or "\" is refused unless the path is "/"
  // alone, so "/data/ws/" fails and "/data/ws" passes.
  if (ws == nullptr || path == nullptr || path[0] != '/') {
    add_error(kErrScanBadDirectory);
    print_message("%s: not an absolute path: %s", "scan_ctx_workspace_set_path", path ? path : "(null)");
    return kVKStatusFailed;
  }
  std::string p(path);
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) {
    add_error(kErrScanBadDirectory);
    print_message("%s: path ends with a separator: %s", "scan_ctx_workspace_set_path", path);
    return kVKStatusFailed;
  }
  std::error_code ec;
  fs::create_directories(p, ec);
  // Success is judged by whether a folder is there afterwards, not by create_directories' error; a
  // link to a folder is accepted.
  if (!fs::is_directory(p, ec)) {
    print_message("%s: Can't create directory %s", "scan_ctx_workspace_set_path", path);
    return kVKStatusCantOpen;
  }
  ws->path = p;
  // The last component, for example "ws" for "/data/ws", is what remove_slot_folder compares with
  // a slot folder's parent.
  ws->folderName = fs::path(p).filename().string();
  return 0;
}

// ---- Found file systems ----------------------------------------------------------------------

int scan_ctx_add_fs(ScanContext *scx, ScanFs *f) {
  if (scx == nullptr || f == nullptr) return kVKStatusFailed;
  // Index 0 asks for a new index. Any other index must lie in 1 to kScanMaxFsIndex and be unused,
  // so a duplicate from a stored list is refused.
  bool assigned = f->index == 0;
  if (!assigned) {
    if (f->index < 1 || f->index > kScanMaxFsIndex || scx->fsIndexUsed[f->index]) {
      add_error(kErrScanBadFsIndex);
      print_message("Bad existing fs index value %d", f->index);
      return kVKStatusFailed;
    }
  } else {
    // Takes the lowest free index, because the loop stops once one is set. With 1 and 2 in use, a
    // new file system gets 3.
    for (int i = 1; i <= kScanMaxFsIndex && f->index == 0; i++) {
      if (!scx->fsIndexUsed[i]) f->index = i;
    }
    if (f->index == 0) {
      add_error(kErrScanNoFsIndex);
      print_message("scan_ctx_new_fs_index couldn't assign new index");
      return kVKStatusFailed;
    }
  }
  scx->fsIndexUsed[f->index] = true;
  scx->fsList.push_back(f);
  // The first CBR file system added becomes primary; later ones do not replace it.
  if (f->type == kScanFsCbr && scx->primaryFs == nullptr) scx->primaryFs = f;
  // A new file system gets its folder now; a loaded one has it already (loading writes nothing).
  std::string dir = assigned ? scan_ctx_fs_directory(scx, f) : std::string();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  return 0;
}

// f is freed on success, and the caller must not use it afterwards; -1 when f is not in this
// context's list.
int scan_ctx_remove_fs(ScanContext *scx, ScanFs *f) {
  if (scx == nullptr || f == nullptr) return kVKStatusFailed;
  auto it = std::find(scx->fsList.begin(), scx->fsList.end(), f);
  if (it == scx->fsList.end()) return kVKStatusFailed;
  scx->fsList.erase(it);
  // The index becomes free for the next file system that asks for one.
  if (f->index >= 1 && f->index <= kScanMaxFsIndex) scx->fsIndexUsed[f->index] = false;
  if (scx->primaryFs == f) scx->primaryFs = nullptr;
  free_fs(scx, f);
  return 0;
}

// "<slot folder>/<short name>.<index>". For slot folder "/ws/Scan.02" and a CBR file system with
// index 1 whose type gives no short name, the result is "/ws/Scan.02/CBR.1". It is empty without a
// slot folder or with index 0.
std::string scan_ctx_fs_directory(const ScanContext *scx, const ScanFs *f) {
  if (scx == nullptr || f == nullptr || scx->directory.empty() || f->index == 0) return {};
  const FsTypeOps *ops = fs_type_ops(f->type);
  const char *shortName = ops != nullptr && ops->shortName != nullptr ? ops->shortName
                          : f->type == kScanFsCbr                       ? "CBR"
                          : f->type == kScanFsFat                       ? "FAT"
                                                                       : "FS";
  return cx_format("%s/%s.%d", scx->directory.c_str(), shortName, f->index);
}

// Sums each counter over all file systems; with none, every counter is 0.
int scan_ctx_tree_info(ScanContext *scx, TreeInfo *out) {
  if (scx == nullptr || out == nullptr) return kVKStatusFailed;
  *out = TreeInfo{};
  for (const ScanFs *f : scx->fsList) {
    out->numFiles += f->treeInfo.numFiles;
    out->numFolders += f->treeInfo.numFolders;
    out->reserved1 += f->treeInfo.reserved1;
    out->reserved2 += f->treeInfo.reserved2;
    out->estimatedSize += f->treeInfo.estimatedSize;
  }
  return 0;
}

// ---- Slots -----------------------------------------------------------------------------------

void scan_ctx_init() {
  // The bus ignores a second identical registration, so registering on every call is safe;
  // a fresh engine's bus has none yet.
  bus_observe(kEventWorkspaceChanged, workspace_changed, nullptr);
  bus_observe(kEventEngineQuitting, engine_quitting, nullptr);
}

// Takes the lowest slot that is neither filled nor reserved and reserves it under the lock. Folder
// and file-system creation then run without the lock while no other creator or loader can take
// that slot. Null when all slots are taken.
ScanContext *scan_ctx_new_scanning(int scanType, Medium *medium, ScanWorkspace *ws) {
  if (ws == nullptr || ws->path.empty()) return nullptr;
  ScanTable &t = table();
  auto *scx = new ScanContext;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    for (int i = 0; i < kScanNumSlots && scx->slot == 0; i++) {
      if (t.slots[i] == nullptr && !t.reserved[i]) scx->slot = i + 1;
    }
    if (scx->slot == 0) {
      delete scx;
      return nullptr;
    }
    t.reserved[scx->slot - 1] = true;
    scx->serial = ++t.serial;
  }
  const int slot = scx->slot;
  // Clears the reservation on each failure path, so the slot becomes free again.
  auto unreserve = [&t, slot] {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.reserved[slot - 1] = false;
  };
  std::string dir = ws->path + "/" + slot_folder_name(scx->slot);
  std::error_code ec;
  // Recorded before creating the folder, so a later failure removes only a folder that this call
  // made.
  bool existed = fs::exists(fs::symlink_status(dir, ec));
  fs::create_directories(dir, ec);
  // symlink_status does not follow links, so a link standing at the slot name is refused even when
  // it points to a folder.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    print_message("%s: Can't create directory %s", "scan_ctx_new_scanning", dir.c_str());
    free_context(scx);
    unreserve();
    return nullptr;
  }
  scx->directory = dir;
  scx->workspaceFolder = ws->folderName;
  scx->name = cx_format("Scan %d", scx->serial);
  scx->suspendRecord.name = scx->name;
  scx->media = medium;
  scx->scanType = scanType;
  scx->fsIndexUsed.fill(false);
  // The new-record flags are ORed into whatever the default key holds.
  scan_ctx_key_set_flags(&scx->key, scan_ctx_key_flags(scx->key) | kScanKeyNewFlags);
  now(scx->startTime);
  scan_ctx_key_set_created(&scx->key, scx->startTime[0]);
  // The stop time starts equal to the start time until scan_ctx_finish sets it.
  scx->stopTime[0] = scx->startTime[0];
  scx->stopTime[1] = scx->startTime[1];
  scx->wasLive = true;
  scx->readiness = medium != nullptr ? kScanReady : kScanNoMedia;
  // Deleted Files and Deep scans start with a primary CBR file system; the other types start with
  // none here.
  if (scanType == kScanDeletedFilesScan || scanType == kScanDeepScan) {
    auto *primary = new ScanFs;
    primary->type = kScanFsCbr;
    // The file system takes its index (and with it its folder) first: its state lives there.
    const FsTypeOps *ops = fs_type_ops(kScanFsCbr);
    int st = scan_ctx_add_fs(scx, primary);
    if (st == 0 && ops != nullptr && ops->create != nullptr) st = ops->create(scx, primary);
    if (st != 0) {
      print_message("%s: can't create the primary file system (%d)", "scan_ctx_new_scanning", st);
      // When scan_ctx_add_fs failed, primary is not in the list and has to be freed here. When it
      // was added, free_context frees it with the list, so it is never freed twice.
      if (std::find(scx->fsList.begin(), scx->fsList.end(), primary) == scx->fsList.end()) {
        free_fs(scx, primary);
      }
      free_context(scx);
      if (!existed) remove_slot_folder(dir, ws->folderName);
      unreserve();
      return nullptr;
    }
  }
  {
    // State, slot entry and reservation change together under the lock, so listing never shows a
    // scan that is half made.
    std::lock_guard<std::mutex> lock(t.mutex);
    scx->state = kScanStateScanning;
    t.slots[slot - 1] = scx;
    t.reserved[slot - 1] = false;
  }
  post_scans_changed();
  return scx;
}

// Posts whenever the slot holds a context afterwards, even one loaded before this call, in which
// case the status is -1.
int scan_ctx_load_slot(ScanWorkspace *ws, int slot) {
  int status = load_slot_quiet(ws, slot);
  if (scan_ctx_by_slot(slot) != nullptr) post_scans_changed();
  return status;
}

// Counts the slots holding a context after each attempt, including scans loaded earlier and Bad
// ones, and posts only once at the end.
int scan_ctx_load_all(ScanWorkspace *ws) {
  if (ws == nullptr) return 0;
  int count = 0;
  for (int n = 1; n <= kScanNumSlots; n++) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(ws->path) / slot_folder_name(n), ec)) continue;
    load_slot_quiet(ws, n);
    if (scan_ctx_by_slot(n) != nullptr) count++;
  }
  if (count > 0) post_scans_changed();
  return count;
}

// Null for a slot out of range and for a free or reserved slot, since a reserved entry stays null
// until it is published.
ScanContext *scan_ctx_by_slot(int slot) {
  if (slot < 1 || slot > kScanNumSlots) return nullptr;
  std::lock_guard<std::mutex> lock(table().mutex);
  return table().slots[slot - 1];
}

ScanContext *scan_ctx_by_key(uint64_t key) {
  if (key == kVKKeyNoScan) return nullptr;
  return scan_ctx_by_slot(vk_key_slot(key));
}

// The change is posted even when removing the folder failed, because the context has already left
// its slot.
int scan_ctx_delete(ScanContext *scx) {
  if (scx == nullptr) return kVKStatusNoScan;
  int status = delete_one(scx);
  post_scans_changed();
  return status;
}

// Goes on through the remaining slots after a failure and returns the first error.
int scan_ctx_delete_all() {
  int result = 0;
  bool any = false;
  for (int n = 1; n <= kScanNumSlots; n++) {
    ScanContext *scx = scan_ctx_by_slot(n);
    if (scx == nullptr) continue;
    any = true;
    int st = delete_one(scx);
    if (st != 0 && result == 0) result = st;
  }
  if (any) post_scans_changed();
  return result;
}

// Usable scans get their side files written first. The slot folders stay on disk, and no change is
// posted.
void scan_ctx_free_all() {
  for (int n = 1; n <= kScanNumSlots; n++) {
    ScanContext *scx = scan_ctx_by_slot(n);
    if (scx == nullptr) continue;
    if (scx->readiness != kScanBad) write_side_files(scx);
    release_slot(scx, nullptr);
  }
}

void scan_ctx_info(const ScanContext *scx, ScanInfo *out) {
  // The output is zeroed first, so a null context gives an all-zero record.
  std::memset(out, 0, sizeof *out);
  if (scx == nullptr) return;
  out->slot = scx->slot;
  out->serial = scx->serial;
  // The attached medium is preferred over the stored summary. Its name falls back to its path when
  // the name is empty.
  const Medium *m = scx->media != nullptr ? scx->media : scx->mediaSummary;
  if (m != nullptr) {
    out->mediaId = m->id;
    copy_bounded(out->mediaName, sizeof out->mediaName,
                  (m->name.empty() ? m->path : m->name).c_str(), sizeof out->mediaName - 1);
  }
  copy_bounded(out->name, sizeof out->name, scx->name.c_str(), sizeof out->name - 1);
  out->key = vk_key_scan_root(scx->slot);
  out->startTime = scx->startTime[0];
  out->stopTime = scx->stopTime[0];
  out->scanType = scx->scanType;
  out->state = scx->state;
  out->readiness = scx->readiness;
  // A match score is reported only while a medium is attached.
  out->matchScore = scx->media != nullptr ? scx->matchScore : 0;
}

// A snapshot is taken under the lock, and disk usage is measured after the lock is released
// because walking folders is slow. Newest stop time comes first; stable_sort keeps slot order
// among equal times. Contexts without a folder are left out.
std::vector<ScanInfo> scan_ctx_list() {
  std::vector<ScanInfo> list;
  std::vector<std::string> dirs;
  {
    std::lock_guard<std::mutex> lock(table().mutex);
    for (const ScanContext *scx : table().slots) {
      if (scx == nullptr || scx->directory.empty()) continue;
      list.emplace_back();
      scan_ctx_info(scx, &list.back());
      dirs.push_back(scx->directory);
    }
  }
  for (size_t i = 0; i < list.size(); i++) list[i].diskUsage = disk_usage(dirs[i]);
  std::stable_sort(list.begin(), list.end(),
                   [](const ScanInfo &a, const ScanInfo &b) { return a.stopTime > b.stopTime; });
  return list;
}

// ---- Archive ---------------------------------------------------------------------------------

int scan_ctx_archive(ScanContext *scx) {
  if (scx == nullptr || scx->directory.empty()) return kVKStatusFailed;
  int openStatus = 0;
  // The items below are written in the order scan_ctx_init_with_archive reads them back.
  Archive *a = archive_open_in(scx->directory.c_str(), "context", ARCHIVE_WRITE, &openStatus);
  if (a == nullptr) {
    trace_report("%s: archive error for %d", "scan_ctx_archive", openStatus);
    return kVKStatusFailed;
  }
  int bad = 0;
  // Keeps and traces only the first error. The later items are still written, so the block keeps
  // its full shape.
  auto check = [&bad](int r) {
    if (r != 0 && bad == 0) {
      bad = r;
      trace_report("%s: archive error for %d", "scan_ctx_archive", r);
    }
  };
  check(archive_start_block(a, "scx"));
  check(archive_put_int(a, "compat_version", kScanCompatVersion));
  // The scan's own fields, never the medium's: a card pulled during the scan is detached
  // before the scan ends, and a loaded scan may have no medium at all.
  Medium *m = scx->media != nullptr ? scx->media : scx->mediaSummary;
  if (m != nullptr) check(media_archive(m, a, 0));
  uint8_t times[8];
  put_times(times, scx->startTime);
  check(archive_put_bytes(a, "start_time", times, sizeof times));
  put_times(times, scx->stopTime);
  check(archive_put_bytes(a, "stop_time", times, sizeof times));
  check(archive_put_int(a, "scan_type", scx->scanType));
  check(archive_put_int(a, "scan_state", scx->state));
  check(archive_put_int64(a, "start_pos", scx->startPos));
  check(archive_put_int64(a, "stop_pos", scx->stopPos));
  check(archive_put_int64(a, "byte_pos", scx->bytePos));
  check(archive_put_int64(a, "data_pos", scx->dataPos));
  uint8_t suspend[kScanSuspendContextSize];
  scan_ctx_suspend_encode(scx->suspendRecord, suspend);
  check(archive_put_bytes(a, "suspend_context", suspend, sizeof suspend));
  check(archive_put_int(a, "postprocess_step", scx->postprocessStep));
  check(archive_put_int(a, "status0", scx->status0));
  check(archive_put_int(a, "in_postprocess", scx->inPostprocess));
  check(archive_put_bytes(a, "key", scx->key.data(), scx->key.size()));
  check(archive_put_int(a, "num_children", scx->numChildren));
  check(archive_put_int(a, "many_file_systems", scx->manyFileSystems ? 1 : 0));
  // The count goes before the entries; the reader refuses a count above kScanMaxFsIndex.
  check(archive_put_int(a, "n_fs_list", static_cast<int32_t>(scx->fsList.size())));
  for (ScanFs *f : scx->fsList) {
    check(archive_put_int(a, "fs_type", f->type));
    check(archive_put_int(a, "fs_index", f->index));
    const FsTypeOps *ops = fs_type_ops(f->type);
    // Each entry holds type and index, then the type's own block, then the common block: the order
    // read_fs_list expects.
    if (ops != nullptr && ops->archive != nullptr) check(ops->archive(scx, f, a));
    const FsTypeOps *common = fs_type_common();
    if (common != nullptr && common->archive != nullptr) check(common->archive(scx, f, a));
  }
  check(archive_end_block(a, "scx"));
  // Finishing the archive can fail on its own after every item succeeded.
  int st = archive_free(a);
  if (st != 0) {
    check(st);
    return kVKStatusWriteFailed;
  }
  if (bad != 0) return kVKStatusWriteFailed;
  // Side files are written only after a good archive, and their status is the result.
  return write_side_files(scx);
}

namespace {

// The archive's compat_version (0 when the archive has none): 0, a status when it cannot be
// read, or -24/-25 (logged) when this version cannot read the archive.
int read_compat_version(Archive *a) {
  // The version stays 0 when the first item is not compat_version, and that reads as too old. Only
  // 2 to kScanCompatVersion is accepted; version 1 gives kVKStatusArchiveTooOld.
  int32_t version = 0;
  const char *first = archive_peek_name(a);
  if (first != nullptr && std::strcmp(first, "compat_version") == 0) {
    int st = archive_get_int(a, "compat_version", &version);
    if (st != 0) return st;
  }
  if (version >= 2 && version <= kScanCompatVersion) return 0;
  print_message("Scan archive too %s. Current scan compat version = %d, archive = %d",
                version < 2 ? "old" : "new", kScanCompatVersion, version);
  return version < 2 ? kVKStatusArchiveTooOld : kVKStatusArchiveTooNew;
}

// The stored description of the medium: a live scan only checks that it reads; a loaded one
// keeps it as its summary and has no medium until one is matched.
void read_media_description(ScanContext *scx, Archive *a) {
  // The medium's own status is not looked at. A description that fails to read only marks the scan
  // Bad and does not stop the rest of the read.
  int mediaStatus = 0;
  Medium *described = media_unarchive(a, &mediaStatus);
  if (scx->wasLive) {
    scx->readiness = described != nullptr ? kScanReady : kScanBad;
    if (described != nullptr) media_remove(described);
  } else {
    if (scx->mediaSummary != nullptr) media_remove(scx->mediaSummary);
    scx->mediaSummary = described;
    scx->media = nullptr;
    scx->readiness = described != nullptr ? kScanNoMedia : kScanBad;
  }
}

// Each time is 8 or 16 bytes, with seconds read at offset 0 and microseconds at length / 2. The
// 8-byte form gives offset 4; the 16-byte form gives offset 8, taking the low 32 bits of each
// 64-bit little-endian field.
int read_times(ScanContext *scx, Archive *a) {
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  int32_t *times[] = {scx->startTime, scx->stopTime};
  const char *timeNames[] = {"start_time", "stop_time"};
  for (int i = 0; i < 2; i++) {
    int st = archive_get_bytes(a, timeNames[i], &bytes, &length);
    if (st != 0) return st;
    // Seconds and microseconds, 32 bits each; older scans kept them in 64-bit fields.
    const ByteCursor stored(bytes, length);
    uint32_t seconds = 0;
    uint32_t micros = 0;
    if ((length != 8 && length != 16) || !stored.le32(0, &seconds) ||
        !stored.le32(length / 2, &micros)) {
      return kVKStatusFailed;
    }
    times[i][0] = static_cast<int32_t>(seconds);
    times[i][1] = static_cast<int32_t>(micros);
  }
  return 0;
}

// Type, state and positions, the suspend record, the post-processing place and the key.
int read_scan_fields(ScanContext *scx, Archive *a) {
  // Each get runs only when the one before it succeeded, so the first missing item ends the read
  // with its status.
  int st = archive_get_int(a, "scan_type", &scx->scanType);
  if (st == 0) st = archive_get_int(a, "scan_state", &scx->state);
  int64_t *positions[] = {&scx->startPos, &scx->stopPos, &scx->bytePos, &scx->dataPos};
  const char *positionNames[] = {"start_pos", "stop_pos", "byte_pos", "data_pos"};
  for (int i = 0; i < 4 && st == 0; i++) st = archive_get_int64(a, positionNames[i], positions[i]);
  if (st != 0) return st;
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  st = archive_get_bytes(a, "suspend_context", &bytes, &length);
  if (st != 0) return st;
  // The suspend record must have exactly the encoded size; any other length fails the load.
  if (length != kScanSuspendContextSize) return kVKStatusFailed;
  scx->suspendRecord = scan_ctx_suspend_decode(bytes);
  st = archive_get_int(a, "postprocess_step", &scx->postprocessStep);
  if (st == 0) st = archive_get_int(a, "status0", &scx->status0);
  if (st == 0) st = archive_get_int(a, "in_postprocess", &scx->inPostprocess);
  if (st != 0) return st;
  st = archive_get_bytes(a, "key", &bytes, &length);
  if (st != 0) return st;
  // The key must be exactly kScanKeySize bytes; an invalid key is repaired, not refused.
  if (length != kScanKeySize) return kVKStatusFailed;
  std::memcpy(scx->key.data(), bytes, length);
  if ((scan_ctx_key_flags(scx->key) & kScanKeyValid) == 0) repair_key(scx);
  return 0;
}

// The found file systems, each with its type's own block and the common one.
int read_fs_list(ScanContext *scx, Archive *a) {
  int32_t many = 0;
  int32_t count = 0;
  int st = archive_get_int(a, "num_children", &scx->numChildren);
  if (st == 0) st = archive_get_int(a, "many_file_systems", &many);
  if (st == 0) st = archive_get_int(a, "n_fs_list", &count);
  if (st != 0) return st;
  scx->manyFileSystems = many != 0;
  // The count is checked before the loop: a negative count or one above kScanMaxFsIndex fails the
  // whole read.
  if (count < 0 || count > kScanMaxFsIndex) return kVKStatusFailed;
  for (int i = 0; i < count; i++) {
    auto *f = new ScanFs;
    st = archive_get_int(a, "fs_type", &f->type);
    if (st == 0) st = archive_get_int(a, "fs_index", &f->index);
    // Index 0 would ask for a new index; a stored file system always has one.
    if (st == 0 && (f->type < 0 || f->type >= 16 || f->index == 0)) st = kVKStatusFailed;
    if (st == 0) st = scan_ctx_add_fs(scx, f);
    // Until scan_ctx_add_fs succeeds, f is not in the list and is deleted here. After that the
    // list owns it, so later failures return without deleting it.
    if (st != 0) {
      delete f;
      return st;
    }
    const FsTypeOps *ops = fs_type_ops(f->type);
    if (ops != nullptr && ops->unarchive != nullptr) {
      st = ops->unarchive(scx, f, a);
      if (st != 0) return st;
    }
    // Scans stored before the common context was archived have no block "fs": the context
    // keeps its defaults and the counts come from the catalog when it opens.
    const FsTypeOps *common = fs_type_common();
    // The common block's result is ignored, so its absence does not fail the load.
    if (common != nullptr && common->unarchive != nullptr) common->unarchive(scx, f, a);
  }
  return 0;
}

// The side files: the slot's key, and each file system's key and selection counters.
void read_side_files(ScanContext *scx) {
  // The side files override the archive's keys and counters only when their size is exactly right.
  // A missing file (-1) leaves the archive's values without a message.
  uint8_t buffer[kScanKeySize];
  int64_t got = read_small_file(scan_ctx_file_path(scx, "key"), buffer, sizeof buffer);
  if (got == static_cast<int64_t>(kScanKeySize)) {
    std::memcpy(scx->key.data(), buffer, kScanKeySize);
    if ((scan_ctx_key_flags(scx->key) & kScanKeyValid) == 0) repair_key(scx);
  } else if (got >= 0) {
    // A cut or overlong key file is not used; the archive's key stands.
    print_message("Bad archived key for scan %s. Substituted something reasonable.",
                  scx->name.c_str());
  }
  for (ScanFs *f : scx->fsList) {
    std::string dir = scan_ctx_fs_directory(scx, f);
    // A file system key read from its side file gets kFsKeyFlag set.
    if (read_small_file(dir + "/key", buffer, sizeof buffer) == static_cast<int64_t>(kScanKeySize)) {
      std::memcpy(f->key.data(), buffer, kScanKeySize);
      scan_ctx_key_set_flags(&f->key, scan_ctx_key_flags(f->key) | kFsKeyFlag);
    }
    uint8_t counters[40];
    if (read_small_file(dir + "/treeinfo", counters, sizeof counters) == 40) {
      uint64_t v[5];
      // Copied in host byte order, matching how write_side_files wrote the counters.
      std::memcpy(v, counters, sizeof v);
      f->treeInfo = TreeInfo{v[0], v[1], v[2], v[3], v[4]};
    }
  }
}

}  // namespace

// Reads in fixed order: version, medium, times, scan fields, file-system list, end of block, then
// side files. A version it cannot read marks the scan Incompatible; any other failure marks it
// Bad.
int scan_ctx_init_with_archive(ScanContext *scx, Archive *a) {
  if (scx == nullptr || a == nullptr) return kVKStatusFailed;
  if (archive_start_block(a, "scx") != 0) {
    print_message("%s: archive error for %d", "scan_ctx_init_with_archive", kVKStatusFailed);
    scx->readiness = kScanBad;
    return kVKStatusFailed;
  }
  // Ends the read at the first item that is missing or malformed: the scan is then Bad.
  auto fail = [&](int st) {
    print_message("%s: archive error for %d", "scan_ctx_init_with_archive", st);
    scx->readiness = kScanBad;
    archive_end_block(a, "scx");
    // Always gives a nonzero status, so a failure cannot read as success.
    return st != 0 ? st : kVKStatusFailed;
  };
  int st = read_compat_version(a);
  if (st == kVKStatusArchiveTooOld || st == kVKStatusArchiveTooNew) {
    scx->readiness = kScanIncompatible;
    archive_end_block(a, "scx");
    return st;
  }
  if (st != 0) return fail(st);
  read_media_description(scx, a);
  if ((st = read_times(scx, a)) != 0) return fail(st);
  if ((st = read_scan_fields(scx, a)) != 0) return fail(st);
  if ((st = read_fs_list(scx, a)) != 0) return fail(st);
  archive_end_block(a, "scx");
  read_side_files(scx);
  // needInit is cleared only after a complete read; scan_ctx_finish sets it again for a suspended
  // scan.
  scx->needInit = false;
  return 0;
}

int scan_ctx_finish(ScanContext *scx, int status) {
  if (scx == nullptr) return kVKStatusFailed;
  {
    // Stop time, state, counts and readiness change under the lock, so listing sees them all
    // together.
    std::lock_guard<std::mutex> lock(table().mutex);
    now(scx->stopTime);
    if (status == kVKStatusSuspended || status == kVKStatusSuspendedMediaRemoved) {
      scx->state = kScanStateSuspended;
      scx->needInit = true;
    } else if (status == kVKStatusAborted || status == kVKStatusAbortedMediaRemoved) {
      scx->state = kScanStateAborted;
    } else {
      // For example a primary CBR file system with nodes and two others with nodes give
      // numChildren 3 and othersWithNodes 2, so manyFileSystems is set.
      int withNodes = 0;
      int othersWithNodes = 0;
      for (const ScanFs *f : scx->fsList) {
        if (f->nodeCount <= 0) continue;
        withNodes++;
        if (f != scx->primaryFs) othersWithNodes++;
      }
      scx->numChildren = withNodes;
      scx->manyFileSystems = othersWithNodes > 1;
      scx->state = kScanStateCompleted;
    }
    // Ready only while the medium is attached: a card pulled during the scan leaves it
    // waiting for its card.
    scx->readiness = scx->media != nullptr ? kScanReady : kScanNoMedia;
  }
  // Any other nonzero status still counts as completed; only the two suspend and two abort
  // statuses change the state.
  if (status != 0 && scx->state == kScanStateCompleted) {
    print_message("Scan %s ended with status %d; what it found so far is kept", scx->name.c_str(),
                  status);
  }
  // The archive is written outside the lock. Removed devices are then reported and cleared, and
  // the change is posted; the result is the archive's status.
  int result = scan_ctx_archive(scx);
  for (const std::string &path : scx->removedDevices) media_device_removed(path.c_str());
  scx->removedDevices.clear();
  post_scans_changed();
  return result;
}

// ---- Texts and views -------------------------------------------------------------------------

std::string scan_ctx_slot_name(const ScanContext *scx) {
  // "(null)" for a null context or one whose slot is out of range.
  if (scx == nullptr || scx->slot < 1 || scx->slot > kScanNumSlots) return "(null)";
  return slot_folder_name(scx->slot);
}

std::string scan_ctx_file_path(const ScanContext *scx, const char *name) {
  // Empty without a slot folder or name; read_small_file then fails to open it and
  // write_small_file cannot create it.
  if (scx == nullptr || scx->directory.empty() || name == nullptr) return {};
  return scx->directory + "/" + name;
}

// One node per filled slot, in slot order, built under the lock.
std::vector<VK::NodeInfo> scan_ctx_root_children() {
  std::vector<VK::NodeInfo> out;
  std::lock_guard<std::mutex> lock(table().mutex);
  for (const ScanContext *scx : table().slots) {
    if (scx == nullptr) continue;
    out.emplace_back();
    fill_scan_node(scx, &out.back());
  }
  return out;
}

// Only file systems with nodes are listed, each with a count capped at INT32_MAX. Flags are the
// low two bits of the selection state with 12 added.
int scan_ctx_scan_children(uint64_t scanKey, std::vector<VK::NodeInfo> *out) {
  if (out == nullptr) return kVKStatusFailed;
  out->clear();
  if (!vk_key_is_scan_root(scanKey)) return kVKStatusNoScan;
  std::lock_guard<std::mutex> lock(table().mutex);
  int slot = vk_key_slot(scanKey);
  const ScanContext *scx = slot >= 1 && slot <= kScanNumSlots ? table().slots[slot - 1] : nullptr;
  if (scx == nullptr) return kVKStatusNoScan;
  for (const ScanFs *f : scx->fsList) {
    if (f->nodeCount <= 0) continue;
    VK::NodeInfo info{};
    info.key = vk_key_all_nodes(scx->slot, f->index);
    info.parentKey = vk_key_scan_root(scx->slot);
    info.childrenKey = info.key;
    set_node_name(&info, f->displayName);
    info.flags = (static_cast<uint32_t>(f->selectionState) & 0x3) | 12;
    info.created = info.modified = scan_ctx_key_created(scx->key);
    info.childCount = static_cast<int32_t>(std::min<int64_t>(f->nodeCount, INT32_MAX));
    out->push_back(info);
  }
  return 0;
}

int scan_ctx_node_info(uint64_t key, VK::NodeInfo *out) {
  if (out == nullptr) return kVKStatusFailed;
  std::lock_guard<std::mutex> lock(table().mutex);
  // The top node: its time is now, and its child count is the number of filled slots.
  if (key == kVKKeyNoScan) {
    std::memset(out, 0, sizeof *out);
    out->key = key;
    out->childrenKey = key;
    out->created = out->modified = now_seconds();
    for (const ScanContext *scx : table().slots) {
      if (scx != nullptr) out->childCount++;
    }
    return 0;
  }
  if (!vk_key_is_scan_root(key)) return kVKStatusNoScan;
  int slot = vk_key_slot(key);
  const ScanContext *scx = slot >= 1 && slot <= kScanNumSlots ? table().slots[slot - 1] : nullptr;
  if (scx == nullptr) return kVKStatusNoScan;
  fill_scan_node(scx, out);
  // Overwrites the value fill_scan_node set. This counts every file system, including those with
  // no nodes that scan_ctx_scan_children leaves out.
  out->childCount = static_cast<int32_t>(scx->fsList.size());
  // Only an attached medium gives an id; the stored summary is not used here.
  const Medium *m = scx->media != nullptr ? scx->media : nullptr;
  out->mediaId = m != nullptr ? m->id : 0;
  return 0;
}

