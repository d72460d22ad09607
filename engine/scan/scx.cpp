// Scan contexts and the fifteen scan slots: creation, the "context" archive and the side
// files of a slot folder, loading at start-up, listing, deletion, and the reactions to a
// workspace move and to the engine quitting. See scx.h.
#include "scan/scx.h"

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

// Byte offsets of two 32-bit little-endian fields inside a ScxKey record: the creation time in
// seconds here, and the flags at kKeyFlagsOffset. The scx_key_* accessors below read and write
// both fields.
constexpr size_t kKeyCreatedOffset = 52;
constexpr size_t kKeyFlagsOffset = 96;
constexpr uint32_t kFsKeyFlag = 0x10000;  // bit 16: read from the file system's own "key"

// Declared ahead so that ScxTable's destructor can free the contexts still left in the slots.
void free_context(ScxContext *scx);

// The slots of one engine, a record of its state (foundation/engine_state.h). The contexts left
// in them when the engine ends are freed, no files written.
struct ScxTable {
  std::mutex mutex;  // guards slots and the fields the host's listing reads
  // Slot n (1 to kScxNumSlots) lives at index n-1. A null entry means the slot is free, unless its
  // reserved flag is set.
  ScxContext *slots[kScxNumSlots] = {};
  // Taken by a scan being created: not listed, not found, not loaded into, until it is ready.
  bool reserved[kScxNumSlots] = {};
  // Counts the contexts that have been given a name since the engine started. Each new or loaded
  // context takes ++serial, so the first is 1 and no number repeats, even after a context is
  // deleted.
  int serial = 0;

  ScxTable() = default;
  ScxTable(const ScxTable &) = delete;
  ScxTable &operator=(const ScxTable &) = delete;
  // This frees memory only. It writes no side files and posts no notice, unlike scx_free_all.
  ~ScxTable() {
    for (ScxContext *scx : slots) free_context(scx);
  }
};

// The engine state record creates one ScxTable per engine, so every slot lookup in this file goes
// through here.
ScxTable &table() { return engine_state_record<ScxTable>(kStateScans); }

// Fills out[0] with the seconds and out[1] with the microseconds of the wall clock, each cut to 32
// bits. This is the same pair that put_times stores and read_times loads.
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

// Builds the folder name with two zero-padded digits, so slot 3 gives "Scan.03" and slot 15 gives
// "Scan.15". Every valid slot therefore yields exactly 7 characters, which is the length
// remove_slot_folder checks for.
std::string slot_folder_name(int slot) { return cx_format("Scan.%02d", slot); }

void post_scans_changed() { nb_post(kNBScansChanged, nullptr); }

// Lays out 8 bytes: the seconds, then the microseconds, each 4 bytes little-endian. This is the
// 8-byte form that read_times accepts.
void put_times(uint8_t out[8], const int32_t t[2]) {
  cur_put_le(out, static_cast<uint32_t>(t[0]), 4);
  cur_put_le(out + 4, static_cast<uint32_t>(t[1]), 4);
}

// A key whose valid bit is clear gets the flags of a new record and the current time.
void repair_key(ScxContext *scx) {
  // The valid flag is never cleared here: only bits are OR-ed in, so any flags the key already had
  // are kept.
  scx_key_set_flags(&scx->key, scx_key_flags(scx->key) | kScxKeyNewFlags);
  scx_key_set_created(&scx->key, now_seconds());
  print_message("Bad archived key for scan %s. Substituted something reasonable.",
                scx->name.c_str());
}

// Reads a small file whole, refusing anything longer than limit. -1 when it cannot be read.
int64_t read_small_file(const std::string &path, uint8_t *buffer, size_t limit) {
  // Not blocking on a pipe or device that someone left under the name: only regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A missing file returns kVKStatusFailed, which read_side_files treats as silence rather than as
  // a bad file.
  if (fd < 0) return kVKStatusFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kVKStatusFailed;
  }
  size_t got = 0;
  // One byte more than the limit shows a file that is too long.
  uint8_t extra = 0;
  // The loop fills the buffer until it holds limit bytes, then tries to read one more byte into
  // extra. For limit 40, a 41-byte file returns 41 and a 40-byte file returns 40. Callers compare
  // the result to the exact size they expect, so any longer file is rejected.
  while (got <= limit) {
    uint8_t *dst = got < limit ? buffer + got : &extra;
    size_t want = got < limit ? limit - got : 1;
    ssize_t n = ::read(fd, dst, want);
    // A read cut short by a signal is retried, not counted as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return kVKStatusFailed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<int64_t>(got);
}

// Writes a small file through a temp file renamed over it. 0, -1 (cannot create), -3 (short).
int write_small_file(const std::string &path, const void *data, size_t length) {
  // Any caller's existing file stays untouched until the rename, so a crash or short write leaves
  // either the old or the new content, never a mix.
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kVKStatusFailed;
  size_t done = 0;
  const auto *bytes = static_cast<const uint8_t *>(data);
  while (done < length) {
    ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync comes before the rename so the renamed file's data has reached the disk. A failed close
  // also counts as a failure.
  bool ok = done == length && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // The temp file is removed on every failure path, so no ".tmp" file is left next to the target.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return kVKStatusWriteFailed;
  }
  return 0;
}

// The "key" and "treeinfo" files of every found file system, and the slot's "key".
int write_side_files(ScxContext *scx) {
  // A failure on the slot key is logged but does not stop the per-file-system writes. The function
  // returns the first nonzero status of all the writes.
  int status = write_small_file(scx_file_path(scx, "key"), scx->key.data(), scx->key.size());
  if (status != 0) trace_report("%s: archive error for %d", "scx_archive", status);
  for (ScxFs *f : scx->fsList) {
    std::string dir = scx_fs_directory(scx, f);
    if (dir.empty()) continue;
    std::error_code ec;
    // The folder is created in case it is missing; its error is ignored because the file writes
    // that follow will fail and report it.
    fs::create_directories(dir, ec);
    int st = write_small_file(dir + "/key", f->key.data(), f->key.size());
    // Five uint64 fields written in host byte order, 40 bytes in all. read_side_files reads back
    // exactly 40 bytes with the same layout.
    uint64_t counters[5] = {f->treeInfo.numFiles, f->treeInfo.numFolders, f->treeInfo.reserved1,
                            f->treeInfo.reserved2, f->treeInfo.estimatedSize};
    // The treeinfo file is written only when the file system's key file was written.
    if (st == 0) st = write_small_file(dir + "/treeinfo", counters, sizeof counters);
    if (st != 0) {
      trace_report("%s: archive error for %d", "scx_archive", st);
      if (status == 0) status = st;
    }
  }
  return status;
}

void free_fs(ScxContext *scx, ScxFs *f) {
  if (f == nullptr) return;
  const FsTypeOps *ops = fs_type_ops(f->type);
  // The type's free hook runs before the delete so it can release whatever it hangs on the ScxFs.
  // It also receives the context.
  if (ops != nullptr && ops->free != nullptr) ops->free(scx, f);
  delete f;
}

// Frees the context's memory (its found file systems and saved medium). The slot entry is the
// caller's business.
void free_context(ScxContext *scx) {
  if (scx == nullptr) return;
  for (ScxFs *f : scx->fsList) free_fs(scx, f);
  scx->fsList.clear();
  scx->primaryFs = nullptr;
  // Only the summary is given back to the media layer. The attached medium is cleared but not
  // removed, since this context does not own it.
  if (scx->mediaSummary != nullptr) media_remove(scx->mediaSummary);
  scx->mediaSummary = nullptr;
  scx->media = nullptr;
  delete scx;
}

int64_t disk_usage(const std::string &directory) {
  std::error_code ec;
  int64_t total = 0;
  // Permission-denied folders are skipped. Any other iteration error ends the walk, and the total
  // counted so far is returned. A missing folder gives 0.
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // Links are not followed or counted, so a link to a large file elsewhere adds nothing.
    if (it->is_regular_file(ec2) && !it->is_symlink(ec2)) {
      auto size = it->file_size(ec2);
      if (!ec2) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

void set_node_name(VK::NodeInfo *info, const std::string &name) {
  std::string cut = name;
  // Cuts the string to at most sizeof name - 1 bytes. The memcpy then copies those bytes together
  // with the terminator.
  cx_utf8_cut(cut, sizeof info->name - 1);
  std::memcpy(info->name, cut.c_str(), cut.size() + 1);
}

// Describes a scan root as a node: its key comes from the slot, its parent is the no-scan key, and
// its children are listed under its own key. scx_node_info later replaces childCount with the
// number of file systems; scx_root_children keeps the value set here.
void fill_scan_node(const ScxContext *scx, VK::NodeInfo *info) {
  std::memset(info, 0, sizeof *info);
  info->key = vk_key_scan_root(scx->slot);
  info->parentKey = kVKKeyNoScan;
  info->childrenKey = info->key;
  set_node_name(info, scx->name);
  uint32_t flags = scx_key_flags(scx->key);
  // Maps key flag bits to node flag bits: key bit 0x1 sets node bit 0x4, and key bit 0x10 sets
  // node bit 0x8.
  if (flags & 0x1) info->flags |= 0x4;
  if (flags & 0x10) info->flags |= 0x8;
  info->created = info->modified = scx_key_created(scx->key);
  info->childCount = scx->readiness;
}

// When the workspace moves, every context is written out (side files only) and freed first. Only
// then are the slots of the new workspace, passed as the notice object, loaded. A null object just
// empties the table.
void workspace_changed(const char *, void *object, void *) {
  scx_free_all();
  if (object != nullptr) scx_load_all(static_cast<ScxWorkspace *>(object));
}

void engine_quitting(const char *, void *, void *) { scx_free_all(); }

// Takes the context out of its slot and frees it; the folder path it had, or "".
std::string release_slot(ScxContext *scx, std::string *workspaceFolder) {
  ScxTable &t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // Every entry pointing at this context is cleared, under the lock, before any memory is freed.
    // This way no lookup can return a context that is being deleted.
    for (ScxContext *&entry : t.slots) {
      if (entry == scx) entry = nullptr;
    }
  }
  // The folder and workspace name are copied before free_context, because both live in the context
  // that is about to be deleted.
  std::string dir = scx->directory;
  if (workspaceFolder != nullptr) *workspaceFolder = scx->workspaceFolder;
  free_context(scx);
  return dir;
}

// Removes a slot folder, only when it is a slot folder directly inside a folder of the
// workspace's name. remove_all removes links themselves, never what they point to.
int remove_slot_folder(const std::string &dir, const std::string &workspaceFolder) {
  fs::path p(dir);
  std::string name = p.filename().string();
  std::string parent = p.parent_path().filename().string();
  // Example: dir "/data/ws/Scan.03" with workspaceFolder "ws" passes. Its name is 7 characters
  // starting with "Scan.", and its parent folder is "ws". "/data/other/Scan.03" is refused because
  // its parent is "other". An empty workspaceFolder refuses every folder.
  bool slotName = name.size() == 7 && name.rfind("Scan.", 0) == 0;
  if (workspaceFolder.empty() || parent != workspaceFolder || !slotName ||
      dir.find(workspaceFolder) == std::string::npos) {
    add_error(kErrScanNotInWorkspace);
    print_message("%s: %s is not inside the workspace; not deleted", "scx_delete", dir.c_str());
    return kVKStatusNoScan;
  }
  std::error_code ec;
  // Errors come back through ec rather than an exception; a partial removal is reported as
  // kVKStatusCantOpen.
  fs::remove_all(p, ec);
  if (ec) {
    print_message("%s: Can't delete %s: %s", "scx_delete", dir.c_str(), ec.message().c_str());
    return kVKStatusCantOpen;
  }
  return 0;
}

int delete_one(ScxContext *scx) {
  std::string folder;
  std::string dir = release_slot(scx, &folder);
  // A context without a folder has nothing on disk, so releasing it is enough.
  if (dir.empty()) return 0;
  return remove_slot_folder(dir, folder);
}

// Builds the context of an existing slot folder (not yet in the table).
ScxContext *load_context(ScxWorkspace *ws, int slot, int *status) {
  auto *scx = new ScxContext;
  scx->slot = slot;
  scx->directory = ws->path + "/" + slot_folder_name(slot);
  scx->workspaceFolder = ws->folderName;
  {
    std::lock_guard<std::mutex> lock(table().mutex);
    // The serial is drawn under the lock because scx_new_scanning draws from the same counter.
    scx->serial = ++table().serial;
  }
  // The name follows the serial, not the slot number. A scan loaded into slot 2 may therefore be
  // named "Scan 7".
  scx->name = cx_format("Scan %d", scx->serial);
  scx->suspendRecord.name = scx->name;
  scx->matchScore = 0;
  int openStatus = 0;
  Archive *a = archive_open_in(scx->directory.c_str(), "context", ARCHIVE_READ, &openStatus);
  *status = 0;
  if (a != nullptr) {
    *status = scx_init_with_archive(scx, a);
    archive_free(a);
  } else {
    scx->readiness = kScxBad;
    print_message("%s: no readable scan archive in %s (%d)", "scx_load_slot",
                  scx->directory.c_str(), openStatus);
  }
  return scx;
}

int load_slot_quiet(ScxWorkspace *ws, int slot) {
  // Slots are numbered from 1; 0 and anything above kScxNumSlots are refused.
  if (ws == nullptr || slot < 1 || slot > kScxNumSlots) return kVKStatusFailed;
  ScxTable &t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // This first check avoids reading an archive for a slot that is already taken or being
    // created.
    if (t.slots[slot - 1] != nullptr || t.reserved[slot - 1]) return kVKStatusFailed;
  }
  std::error_code ec;
  fs::path dir = fs::path(ws->path) / slot_folder_name(slot);
  if (!fs::is_directory(dir, ec)) return kVKStatusFailed;
  int status = 0;
  // The archive is read without the lock, since it does file I/O. This is why the slot is checked
  // again before the context is placed.
  ScxContext *scx = load_context(ws, slot, &status);
  bool placed = false;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // If another thread filled or reserved the slot during loading, this load gives way. Its
    // context is freed and the call returns kVKStatusFailed.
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
                slot_folder_name(slot).c_str(), scx_state_log_name(scx->state),
                scx_readiness_log_name(scx->readiness));
  return status;
}

}  // namespace

// ---- Names -----------------------------------------------------------------------------------

const char *scx_state_log_name(int state) {
  // Indexed by state value 0 to 5; any other value logs as "unknown".
  static const char *const names[] = {"none", "scanning", "completed", "aborted", "suspended",
                                      "suspending"};
  return state >= 0 && state <= 5 ? names[state] : "unknown";
}

const char *scx_state_display_name(int state) {
  static const char *const names[] = {"Unknown", "Scanning", "Completed", "Aborted", "Suspended",
                                      "Suspending"};
  return state >= 0 && state <= 5 ? names[state] : "Unknown";
}

const char *scx_readiness_log_name(int readiness) {
  static const char *const names[] = {"bad", "ready", "no media", "ambiguous media",
                                      "incompatible"};
  return readiness >= 0 && readiness <= 4 ? names[readiness] : "unknown";
}

const char *scx_readiness_display_name(int readiness) {
  static const char *const names[] = {"Bad", "Ready", "No Media", "Ambiguous Media",
                                      "Incompatible"};
  return readiness >= 0 && readiness <= 4 ? names[readiness] : "Unknown";
}

// Scan types are numbered from 1, so type 1 is "Quick Scan" and 0 is "Unknown".
const char *scx_type_display_name(int scanType) {
  static const char *const names[] = {"Quick Scan", "Deleted Files Scan", "Deep Scan", "Clone"};
  return scanType >= 1 && scanType <= 4 ? names[scanType - 1] : "Unknown";
}

static_assert(kScxReady == VK::kVKScanReady, "hosts read readiness through the public constant");

// ---- Key record ------------------------------------------------------------------------------

uint32_t scx_key_flags(const ScxKey &key) { return cur_le32(key.data() + kKeyFlagsOffset); }

// Rewrites the whole 32-bit flags field. Callers that add a bit read the old flags and OR it in.
void scx_key_set_flags(ScxKey *key, uint32_t flags) {
  cur_put_le(key->data() + kKeyFlagsOffset, flags, 4);
}

int32_t scx_key_created(const ScxKey &key) {
  return static_cast<int32_t>(cur_le32(key.data() + kKeyCreatedOffset));
}

void scx_key_set_created(ScxKey *key, int32_t seconds) {
  cur_put_le(key->data() + kKeyCreatedOffset, static_cast<uint32_t>(seconds), 4);
}

// ---- Suspend record --------------------------------------------------------------------------

namespace {

// Layout of the encoded suspend record: a 32-bit little-endian state at offset 0, then the name
// field, then the checkpoint field.
constexpr size_t kSuspendNameOffset = 4;
constexpr size_t kSuspendCheckpointOffset = kSuspendNameOffset + kScxSuspendNameSize;
// Checks at compile time that the three fields fill the record exactly, with no bytes left over or
// overlapping.
static_assert(kSuspendCheckpointOffset + kScxSuspendCheckpointSize == kScxSuspendContextSize);

std::string suspend_field(const uint8_t *in, size_t offset, size_t size) {
  const char *p = reinterpret_cast<const char *>(in + offset);
  // strnlen stops at the field's end, so a field with no terminator yields at most size characters
  // instead of reading into the next field.
  return std::string(p, strnlen(p, size));
}

}  // namespace

void scx_suspend_encode(const ScxSuspendRecord &record, uint8_t out[kScxSuspendContextSize]) {
  // The record is zeroed first, so unused field bytes are stored as zeros.
  std::memset(out, 0, kScxSuspendContextSize);
  cur_put_le(out, static_cast<uint32_t>(record.state), 4);
  // At most size - 1 bytes are copied, which leaves a terminator inside each field.
  copy_bounded(reinterpret_cast<char *>(out + kSuspendNameOffset), kScxSuspendNameSize,
               record.name.c_str(), kScxSuspendNameSize - 1);
  copy_bounded(reinterpret_cast<char *>(out + kSuspendCheckpointOffset),
               kScxSuspendCheckpointSize, record.checkpoint.c_str(),
               kScxSuspendCheckpointSize - 1);
}

ScxSuspendRecord scx_suspend_decode(const uint8_t in[kScxSuspendContextSize]) {
  ScxSuspendRecord record;
  record.state = static_cast<int32_t>(cur_le32(in));
  record.name = suspend_field(in, kSuspendNameOffset, kScxSuspendNameSize);
  record.checkpoint = suspend_field(in, kSuspendCheckpointOffset, kScxSuspendCheckpointSize);
  return record;
}

void scx_suspend_set_checkpoint(ScxSuspendRecord *record, const char *name) {
  // A null name clears the checkpoint. A longer name is cut so it fits the encoded field with its
  // terminator.
  record->checkpoint = name != nullptr ? name : "";
  cx_utf8_cut(record->checkpoint, kScxSuspendCheckpointSize - 1);
}

// ---- Workspace -------------------------------------------------------------------------------

ScxWorkspace *scx_workspace_create(const char *path) {
  auto *ws = new ScxWorkspace;
  // A path the setter rejects yields nullptr, and the half-built workspace is deleted.
  if (scx_workspace_set_path(ws, path) != 0) {
    delete ws;
    return nullptr;
  }
  return ws;
}

void scx_workspace_free(ScxWorkspace *ws) { delete ws; }

int scx_workspace_set_path(ScxWorkspace *ws, const char *path) {
  // Only absolute paths are taken, since every slot folder path is built from this one.
  if (ws == nullptr || path == nullptr || path[0] != '/') {
    add_error(kErrScanBadDirectory);
    print_message("%s: not an absolute path: %s", "scx_workspace_set_path", path ? path : "(null)");
    return kVKStatusFailed;
  }
  std::string p(path);
  // A trailing separator is refused because filename() of "/a/ws/" is empty, which would leave
  // folderName empty. The single path "/" is allowed through, and its folderName is empty.
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) {
    add_error(kErrScanBadDirectory);
    print_message("%s: path ends with a separator: %s", "scx_workspace_set_path", path);
    return kVKStatusFailed;
  }
  std::error_code ec;
  fs::create_directories(p, ec);
  // The call succeeds when the folder already exists. Only a path that is still not a folder
  // afterwards fails.
  if (!fs::is_directory(p, ec)) {
    print_message("%s: Can't create directory %s", "scx_workspace_set_path", path);
    return kVKStatusCantOpen;
  }
  ws->path = p;
  // The last path component is what remove_slot_folder compares a slot folder's parent against.
  ws->folderName = fs::path(p).filename().string();
  return 0;
}

// ---- Found file systems ----------------------------------------------------------------------

int scx_add_fs(ScxContext *scx, ScxFs *f) {
  if (scx == nullptr || f == nullptr) return kVKStatusFailed;
  // Index 0 asks for a new index. Any other index comes from an archive and must be free and
  // within 1..kScxMaxFsIndex.
  bool assigned = f->index == 0;
  if (!assigned) {
    if (f->index < 1 || f->index > kScxMaxFsIndex || scx->fsIndexUsed[f->index]) {
      add_error(kErrScanBadFsIndex);
      print_message("Bad existing fs index value %d", f->index);
      return kVKStatusFailed;
    }
  } else {
    // Takes the lowest free index: with 1 and 2 in use and 3 free, f->index becomes 3 and the loop
    // stops.
    for (int i = 1; i <= kScxMaxFsIndex && f->index == 0; i++) {
      if (!scx->fsIndexUsed[i]) f->index = i;
    }
    if (f->index == 0) {
      add_error(kErrScanNoFsIndex);
      print_message("scx_new_fs_index couldn't assign new index");
      return kVKStatusFailed;
    }
  }
  scx->fsIndexUsed[f->index] = true;
  scx->fsList.push_back(f);
  // The first CBR file system added becomes the primary; later ones do not replace it.
  if (f->type == kScxFsCbr && scx->primaryFs == nullptr) scx->primaryFs = f;
  // A new file system gets its folder now; a loaded one has it already (loading writes nothing).
  std::string dir = assigned ? scx_fs_directory(scx, f) : std::string();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  return 0;
}

int scx_remove_fs(ScxContext *scx, ScxFs *f) {
  if (scx == nullptr || f == nullptr) return kVKStatusFailed;
  auto it = std::find(scx->fsList.begin(), scx->fsList.end(), f);
  // A file system not in this context's list is neither freed nor changed.
  if (it == scx->fsList.end()) return kVKStatusFailed;
  scx->fsList.erase(it);
  // The index is released, so the next scx_add_fs with index 0 can take it again.
  if (f->index >= 1 && f->index <= kScxMaxFsIndex) scx->fsIndexUsed[f->index] = false;
  if (scx->primaryFs == f) scx->primaryFs = nullptr;
  free_fs(scx, f);
  return 0;
}

std::string scx_fs_directory(const ScxContext *scx, const ScxFs *f) {
  // A context with no folder, or a file system with no index yet, has no folder; the empty result
  // tells callers to skip it.
  if (scx == nullptr || f == nullptr || scx->directory.empty() || f->index == 0) return {};
  const FsTypeOps *ops = fs_type_ops(f->type);
  const char *shortName = ops != nullptr && ops->shortName != nullptr ? ops->shortName
                          : f->type == kScxFsCbr                       ? "CBR"
                          : f->type == kScxFsFat                       ? "FAT"
                                                                       : "FS";
  // Example: folder "/ws/Scan.02" with CBR index 1 and no shortName from its type ops gives
  // "/ws/Scan.02/CBR.1".
  return cx_format("%s/%s.%d", scx->directory.c_str(), shortName, f->index);
}

int scx_tree_info(ScxContext *scx, TreeInfo *out) {
  if (scx == nullptr || out == nullptr) return kVKStatusFailed;
  *out = TreeInfo{};
  for (const ScxFs *f : scx->fsList) {
    out->numFiles += f->treeInfo.numFiles;
    out->numFolders += f->treeInfo.numFolders;
    out->reserved1 += f->treeInfo.reserved1;
    out->reserved2 += f->treeInfo.reserved2;
    out->estimatedSize += f->treeInfo.estimatedSize;
  }
  return 0;
}

// ---- Slots -----------------------------------------------------------------------------------

void scx_init() {
  // The bus ignores a second identical registration, so registering on every call is safe;
  // a fresh engine's bus has none yet.
  nb_observe(kNBWorkspaceChanged, workspace_changed, nullptr);
  nb_observe(kNBEngineQuitting, engine_quitting, nullptr);
}

// Returns the new context already placed in its slot and in the scanning state, or nullptr when
// there is no workspace, no free slot, no folder, or the primary file system cannot be made.
ScxContext *scx_new_scanning(int scanType, md *medium, ScxWorkspace *ws) {
  if (ws == nullptr || ws->path.empty()) return nullptr;
  ScxTable &t = table();
  auto *scx = new ScxContext;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // Takes the lowest slot that is neither filled nor reserved.
    for (int i = 0; i < kScxNumSlots && scx->slot == 0; i++) {
      if (t.slots[i] == nullptr && !t.reserved[i]) scx->slot = i + 1;
    }
    if (scx->slot == 0) {
      delete scx;
      return nullptr;
    }
    // The reservation keeps other creators and loaders off this slot while its folder is made
    // without the lock. scx_by_slot still finds nothing here until the context is placed.
    t.reserved[scx->slot - 1] = true;
    scx->serial = ++t.serial;
  }
  const int slot = scx->slot;
  // Clears the reservation on each failure path; the success path clears it while placing the
  // context.
  auto unreserve = [&t, slot] {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.reserved[slot - 1] = false;
  };
  std::string dir = ws->path + "/" + slot_folder_name(scx->slot);
  std::error_code ec;
  // Recorded so that cleanup after a failure removes only a folder this call created, never an
  // earlier scan's folder.
  bool existed = fs::exists(fs::symlink_status(dir, ec));
  fs::create_directories(dir, ec);
  // symlink_status does not follow links, so a link at the slot's name is not accepted as the slot
  // folder.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    print_message("%s: Can't create directory %s", "scx_new_scanning", dir.c_str());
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
  scx_key_set_flags(&scx->key, scx_key_flags(scx->key) | kScxKeyNewFlags);
  now(scx->startTime);
  scx_key_set_created(&scx->key, scx->startTime[0]);
  scx->stopTime[0] = scx->startTime[0];
  scx->stopTime[1] = scx->startTime[1];
  scx->wasLive = true;
  scx->readiness = medium != nullptr ? kScxReady : kScxNoMedia;
  // Deleted Files and Deep scans start with a CBR primary file system; other scan types start with
  // none.
  if (scanType == kScxDeletedFilesScan || scanType == kScxDeepScan) {
    auto *primary = new ScxFs;
    primary->type = kScxFsCbr;
    // The file system takes its index (and with it its folder) first: its state lives there.
    const FsTypeOps *ops = fs_type_ops(kScxFsCbr);
    int st = scx_add_fs(scx, primary);
    if (st == 0 && ops != nullptr && ops->create != nullptr) st = ops->create(scx, primary);
    if (st != 0) {
      print_message("%s: can't create the primary file system (%d)", "scx_new_scanning", st);
      // If scx_add_fs failed, the file system never joined the list and is freed here. Otherwise
      // free_context frees it through the list.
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
    // State and slot are published together under the lock, so a listing never shows this scan
    // half-made.
    std::lock_guard<std::mutex> lock(t.mutex);
    scx->state = kScxStateScanning;
    t.slots[slot - 1] = scx;
    t.reserved[slot - 1] = false;
  }
  post_scans_changed();
  return scx;
}

int scx_load_slot(ScxWorkspace *ws, int slot) {
  int status = load_slot_quiet(ws, slot);
  // A notice is posted whenever the slot holds a context afterwards, whatever the load returned.
  if (scx_by_slot(slot) != nullptr) post_scans_changed();
  return status;
}

int scx_load_all(ScxWorkspace *ws) {
  if (ws == nullptr) return 0;
  int count = 0;
  for (int n = 1; n <= kScxNumSlots; n++) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(ws->path) / slot_folder_name(n), ec)) continue;
    load_slot_quiet(ws, n);
    // This counts slots holding a context afterwards, including ones that were already filled
    // before this call.
    if (scx_by_slot(n) != nullptr) count++;
  }
  if (count > 0) post_scans_changed();
  return count;
}

ScxContext *scx_by_slot(int slot) {
  if (slot < 1 || slot > kScxNumSlots) return nullptr;
  std::lock_guard<std::mutex> lock(table().mutex);
  // Only the lookup is guarded by the lock; the pointer is returned after the lock is released.
  return table().slots[slot - 1];
}

ScxContext *scx_by_key(uint64_t key) {
  if (key == kVKKeyNoScan) return nullptr;
  // vk_key_slot's result is range-checked by scx_by_slot.
  return scx_by_slot(vk_key_slot(key));
}

int scx_delete(ScxContext *scx) {
  if (scx == nullptr) return kVKStatusNoScan;
  int status = delete_one(scx);
  // A notice is posted even when removing the folder failed, because the context has already left
  // its slot.
  post_scans_changed();
  return status;
}

int scx_delete_all() {
  int result = 0;
  bool any = false;
  for (int n = 1; n <= kScxNumSlots; n++) {
    ScxContext *scx = scx_by_slot(n);
    if (scx == nullptr) continue;
    any = true;
    int st = delete_one(scx);
    // Deletion goes on through every slot; only the first failure is returned.
    if (st != 0 && result == 0) result = st;
  }
  if (any) post_scans_changed();
  return result;
}

void scx_free_all() {
  for (int n = 1; n <= kScxNumSlots; n++) {
    ScxContext *scx = scx_by_slot(n);
    if (scx == nullptr) continue;
    // Only side files are written here, not the "context" archive. Bad contexts write nothing, so
    // their files on disk stay as they were.
    if (scx->readiness != kScxBad) write_side_files(scx);
    // The context leaves its slot but its folder stays on disk, so scx_load_all can bring it back.
    release_slot(scx, nullptr);
  }
}

void scx_info(const ScxContext *scx, ScanInfo *out) {
  std::memset(out, 0, sizeof *out);
  if (scx == nullptr) return;
  out->slot = scx->slot;
  out->serial = scx->serial;
  // An attached medium is preferred; a loaded scan falls back to its archived summary.
  const md *m = scx->media != nullptr ? scx->media : scx->mediaSummary;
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
  // The match score is reported only while a medium is attached; otherwise it is 0.
  out->matchScore = scx->media != nullptr ? scx->matchScore : 0;
}

std::vector<ScanInfo> scx_list() {
  std::vector<ScanInfo> list;
  std::vector<std::string> dirs;
  {
    // Infos and folder paths are copied under the lock, and the slow disk walk runs after it is
    // released.
    std::lock_guard<std::mutex> lock(table().mutex);
    for (const ScxContext *scx : table().slots) {
      if (scx == nullptr || scx->directory.empty()) continue;
      list.emplace_back();
      scx_info(scx, &list.back());
      dirs.push_back(scx->directory);
    }
  }
  for (size_t i = 0; i < list.size(); i++) list[i].diskUsage = disk_usage(dirs[i]);
  std::stable_sort(list.begin(), list.end(),
                   [](const ScanInfo &a, const ScanInfo &b) { return a.stopTime > b.stopTime; });
  return list;
}

// ---- Archive ---------------------------------------------------------------------------------

int scx_archive(ScxContext *scx) {
  if (scx == nullptr || scx->directory.empty()) return kVKStatusFailed;
  int openStatus = 0;
  // Items are written in the same order that scx_init_with_archive reads them back, one after
  // another. Adding or moving an item here needs the same change in the readers below.
  Archive *a = archive_open_in(scx->directory.c_str(), "context", ARCHIVE_WRITE, &openStatus);
  if (a == nullptr) {
    trace_report("%s: archive error for %d", "scx_archive", openStatus);
    return kVKStatusFailed;
  }
  int bad = 0;
  // Keeps only the first failing result, logs it once, and still writes the remaining items.
  auto check = [&bad](int r) {
    if (r != 0 && bad == 0) {
      bad = r;
      trace_report("%s: archive error for %d", "scx_archive", r);
    }
  };
  check(archive_start_block(a, "scx"));
  check(archive_put_int(a, "compat_version", kScxCompatVersion));
  // The scan's own fields, never the medium's: a card pulled during the scan is detached
  // before the scan ends, and a loaded scan may have no medium at all.
  md *m = scx->media != nullptr ? scx->media : scx->mediaSummary;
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
  uint8_t suspend[kScxSuspendContextSize];
  scx_suspend_encode(scx->suspendRecord, suspend);
  check(archive_put_bytes(a, "suspend_context", suspend, sizeof suspend));
  check(archive_put_int(a, "postprocess_step", scx->postprocessStep));
  check(archive_put_int(a, "status0", scx->status0));
  check(archive_put_int(a, "in_postprocess", scx->inPostprocess));
  check(archive_put_bytes(a, "key", scx->key.data(), scx->key.size()));
  check(archive_put_int(a, "num_children", scx->numChildren));
  check(archive_put_int(a, "many_file_systems", scx->manyFileSystems ? 1 : 0));
  // The count comes before the entries so that read_fs_list knows how many to read; it rejects
  // counts above kScxMaxFsIndex.
  check(archive_put_int(a, "n_fs_list", static_cast<int32_t>(scx->fsList.size())));
  for (ScxFs *f : scx->fsList) {
    check(archive_put_int(a, "fs_type", f->type));
    check(archive_put_int(a, "fs_index", f->index));
    const FsTypeOps *ops = fs_type_ops(f->type);
    // Each file system's own type block comes first, then the common block. read_fs_list reads
    // them in this order.
    if (ops != nullptr && ops->archive != nullptr) check(ops->archive(scx, f, a));
    const FsTypeOps *common = fs_type_common();
    if (common != nullptr && common->archive != nullptr) check(common->archive(scx, f, a));
  }
  check(archive_end_block(a, "scx"));
  // archive_free finishes the write, so its failure means the archive did not reach the disk.
  int st = archive_free(a);
  if (st != 0) {
    check(st);
    return kVKStatusWriteFailed;
  }
  if (bad != 0) return kVKStatusWriteFailed;
  // Side files are written only after a good archive. Their status becomes the result.
  return write_side_files(scx);
}

namespace {

// The archive's compat_version (0 when the archive has none): 0, a status when it cannot be
// read, or -24/-25 (logged) when this version cannot read the archive.
int read_compat_version(Archive *a) {
  int32_t version = 0;
  // An archive whose first item is not compat_version keeps version 0 and is reported too old.
  const char *first = archive_peek_name(a);
  if (first != nullptr && std::strcmp(first, "compat_version") == 0) {
    int st = archive_get_int(a, "compat_version", &version);
    if (st != 0) return st;
  }
  // Example: version 1 is too old. Version kScxCompatVersion + 1 is too new. Any version from 2
  // through kScxCompatVersion returns 0.
  if (version >= 2 && version <= kScxCompatVersion) return 0;
  print_message("Scan archive too %s. Current scan compat version = %d, archive = %d",
                version < 2 ? "old" : "new", kScxCompatVersion, version);
  return version < 2 ? kVKStatusArchiveTooOld : kVKStatusArchiveTooNew;
}

// The stored description of the medium: a live scan only checks that it reads; a loaded one
// keeps it as its summary and has no medium until one is matched.
void read_media_description(ScxContext *scx, Archive *a) {
  int mediaStatus = 0;
  // The unarchive status is not checked; a null result is the only failure seen here.
  md *described = media_unarchive(a, &mediaStatus);
  if (scx->wasLive) {
    // A live scan keeps its attached medium, so a description that reads is removed straight away.
    scx->readiness = described != nullptr ? kScxReady : kScxBad;
    if (described != nullptr) media_remove(described);
  } else {
    if (scx->mediaSummary != nullptr) media_remove(scx->mediaSummary);
    scx->mediaSummary = described;
    scx->media = nullptr;
    // A loaded scan waits for a matching medium, so No Media is the best it can start with.
    scx->readiness = described != nullptr ? kScxNoMedia : kScxBad;
  }
}

int read_times(ScxContext *scx, Archive *a) {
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
    // An 8-byte entry holds seconds at 0 and microseconds at 4. A 16-byte entry holds them at 0
    // and 8, the low 32 bits of each little-endian 64-bit field. Any other length fails.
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
int read_scan_fields(ScxContext *scx, Archive *a) {
  // Each read runs only while the previous one succeeded, and the order matches what scx_archive
  // writes.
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
  // The record must be exactly kScxSuspendContextSize bytes, because scx_suspend_decode reads that
  // many.
  if (length != kScxSuspendContextSize) return kVKStatusFailed;
  scx->suspendRecord = scx_suspend_decode(bytes);
  st = archive_get_int(a, "postprocess_step", &scx->postprocessStep);
  if (st == 0) st = archive_get_int(a, "status0", &scx->status0);
  if (st == 0) st = archive_get_int(a, "in_postprocess", &scx->inPostprocess);
  if (st != 0) return st;
  st = archive_get_bytes(a, "key", &bytes, &length);
  if (st != 0) return st;
  if (length != kScxKeySize) return kVKStatusFailed;
  std::memcpy(scx->key.data(), bytes, length);
  // A key whose valid bit is clear is repaired in place rather than failing the load.
  if ((scx_key_flags(scx->key) & kScxKeyValid) == 0) repair_key(scx);
  return 0;
}

// The found file systems, each with its type's own block and the common one.
int read_fs_list(ScxContext *scx, Archive *a) {
  int32_t many = 0;
  int32_t count = 0;
  int st = archive_get_int(a, "num_children", &scx->numChildren);
  if (st == 0) st = archive_get_int(a, "many_file_systems", &many);
  if (st == 0) st = archive_get_int(a, "n_fs_list", &count);
  if (st != 0) return st;
  scx->manyFileSystems = many != 0;
  // A negative count or one above kScxMaxFsIndex fails before anything is allocated.
  if (count < 0 || count > kScxMaxFsIndex) return kVKStatusFailed;
  for (int i = 0; i < count; i++) {
    auto *f = new ScxFs;
    st = archive_get_int(a, "fs_type", &f->type);
    if (st == 0) st = archive_get_int(a, "fs_index", &f->index);
    // Index 0 would ask for a new index; a stored file system always has one.
    if (st == 0 && (f->type < 0 || f->type >= 16 || f->index == 0)) st = kVKStatusFailed;
    if (st == 0) st = scx_add_fs(scx, f);
    if (st != 0) {
      // f is not yet in the list here, so it is deleted directly.
      delete f;
      return st;
    }
    const FsTypeOps *ops = fs_type_ops(f->type);
    if (ops != nullptr && ops->unarchive != nullptr) {
      st = ops->unarchive(scx, f, a);
      // From this point f is in the list, so on failure it is freed later with the context.
      if (st != 0) return st;
    }
    // Scans stored before the common context was archived have no block "fs": the context
    // keeps its defaults and the counts come from the catalog when it opens.
    const FsTypeOps *common = fs_type_common();
    if (common != nullptr && common->unarchive != nullptr) common->unarchive(scx, f, a);
  }
  return 0;
}

// The side files: the slot's key, and each file system's key and selection counters.
void read_side_files(ScxContext *scx) {
  uint8_t buffer[kScxKeySize];
  // A key file of exactly kScxKeySize bytes replaces the key read from the archive. A missing file
  // (a negative result) leaves that key with no message.
  int64_t got = read_small_file(scx_file_path(scx, "key"), buffer, sizeof buffer);
  if (got == static_cast<int64_t>(kScxKeySize)) {
    std::memcpy(scx->key.data(), buffer, kScxKeySize);
    if ((scx_key_flags(scx->key) & kScxKeyValid) == 0) repair_key(scx);
  } else if (got >= 0) {
    // A cut or overlong key file is not used; the archive's key stands.
    print_message("Bad archived key for scan %s. Substituted something reasonable.",
                  scx->name.c_str());
  }
  for (ScxFs *f : scx->fsList) {
    std::string dir = scx_fs_directory(scx, f);
    // The file system's key is taken from its own folder only when the file is exactly one key
    // long. The flag then records where it came from.
    if (read_small_file(dir + "/key", buffer, sizeof buffer) == static_cast<int64_t>(kScxKeySize)) {
      std::memcpy(f->key.data(), buffer, kScxKeySize);
      scx_key_set_flags(&f->key, scx_key_flags(f->key) | kFsKeyFlag);
    }
    uint8_t counters[40];
    // Only a 40-byte file, the size write_side_files stores, replaces the counters. Any other size
    // keeps what the type's unarchive left.
    if (read_small_file(dir + "/treeinfo", counters, sizeof counters) == 40) {
      uint64_t v[5];
      std::memcpy(v, counters, sizeof v);
      f->treeInfo = TreeInfo{v[0], v[1], v[2], v[3], v[4]};
    }
  }
}

}  // namespace

int scx_init_with_archive(ScxContext *scx, Archive *a) {
  if (scx == nullptr || a == nullptr) return kVKStatusFailed;
  // With no "scx" block there is nothing to end, so this path returns without calling fail.
  if (archive_start_block(a, "scx") != 0) {
    print_message("%s: archive error for %d", "scx_init_with_archive", kVKStatusFailed);
    scx->readiness = kScxBad;
    return kVKStatusFailed;
  }
  // Ends the read at the first item that is missing or malformed: the scan is then Bad.
  auto fail = [&](int st) {
    print_message("%s: archive error for %d", "scx_init_with_archive", st);
    scx->readiness = kScxBad;
    archive_end_block(a, "scx");
    return st != 0 ? st : kVKStatusFailed;
  };
  int st = read_compat_version(a);
  // A version mismatch gets its own readiness, Incompatible, distinct from Bad, and returns the
  // version status.
  if (st == kVKStatusArchiveTooOld || st == kVKStatusArchiveTooNew) {
    scx->readiness = kScxIncompatible;
    archive_end_block(a, "scx");
    return st;
  }
  if (st != 0) return fail(st);
  read_media_description(scx, a);
  // Each reader must succeed before the next one runs, since the archive is read item by item in
  // write order.
  if ((st = read_times(scx, a)) != 0) return fail(st);
  if ((st = read_scan_fields(scx, a)) != 0) return fail(st);
  if ((st = read_fs_list(scx, a)) != 0) return fail(st);
  archive_end_block(a, "scx");
  // Side files are read after the archive, so their keys and counters take precedence over what
  // the archive held.
  read_side_files(scx);
  // needInit is cleared only after a full read. scx_finish sets it again when a scan is suspended.
  scx->needInit = false;
  return 0;
}

int scx_finish(ScxContext *scx, int status) {
  if (scx == nullptr) return kVKStatusFailed;
  {
    std::lock_guard<std::mutex> lock(table().mutex);
    // The stop time, state and readiness change under the lock, so a concurrent listing sees them
    // change together.
    now(scx->stopTime);
    if (status == kVKStatusSuspended || status == kVKStatusSuspendedMediaRemoved) {
      scx->state = kScxStateSuspended;
      scx->needInit = true;
    } else if (status == kVKStatusAborted || status == kVKStatusAbortedMediaRemoved) {
      scx->state = kScxStateAborted;
    } else {
      // Example: a primary CBR plus two FAT file systems, all with nodes. This gives numChildren 3
      // and othersWithNodes 2, so manyFileSystems is true. With only one FAT beside the primary,
      // it stays false.
      int withNodes = 0;
      int othersWithNodes = 0;
      for (const ScxFs *f : scx->fsList) {
        if (f->nodeCount <= 0) continue;
        withNodes++;
        if (f != scx->primaryFs) othersWithNodes++;
      }
      scx->numChildren = withNodes;
      scx->manyFileSystems = othersWithNodes > 1;
      scx->state = kScxStateCompleted;
    }
    // Ready only while the medium is attached: a card pulled during the scan leaves it
    // waiting for its card.
    scx->readiness = scx->media != nullptr ? kScxReady : kScxNoMedia;
  }
  // A status that is neither a suspend nor an abort still completes the scan; it is only logged.
  if (status != 0 && scx->state == kScxStateCompleted) {
    print_message("Scan %s ended with status %d; what it found so far is kept", scx->name.c_str(),
                  status);
  }
  // Archiving happens after the lock is released, because it writes files.
  int result = scx_archive(scx);
  // Device removals collected during the scan are passed to the media layer only after the archive
  // is written, then forgotten.
  for (const std::string &path : scx->removedDevices) media_device_removed(path.c_str());
  scx->removedDevices.clear();
  post_scans_changed();
  return result;
}

// ---- Texts and views -------------------------------------------------------------------------

std::string scx_slot_name(const ScxContext *scx) {
  // Returns "(null)" for a missing context or a slot outside 1..kScxNumSlots.
  if (scx == nullptr || scx->slot < 1 || scx->slot > kScxNumSlots) return "(null)";
  return slot_folder_name(scx->slot);
}

std::string scx_file_path(const ScxContext *scx, const char *name) {
  // Returns an empty path when there is no context, no folder or no name. read_small_file then
  // cannot open it, and write_small_file cannot create it.
  if (scx == nullptr || scx->directory.empty() || name == nullptr) return {};
  return scx->directory + "/" + name;
}

std::vector<VK::NodeInfo> scx_root_children() {
  std::vector<VK::NodeInfo> out;
  std::lock_guard<std::mutex> lock(table().mutex);
  // Gives one node per filled slot, in slot order. Reserved slots are null here and are skipped.
  for (const ScxContext *scx : table().slots) {
    if (scx == nullptr) continue;
    out.emplace_back();
    fill_scan_node(scx, &out.back());
  }
  return out;
}

int scx_scan_children(uint64_t scanKey, std::vector<VK::NodeInfo> *out) {
  if (out == nullptr) return kVKStatusFailed;
  out->clear();
  // Only a scan-root key lists children; other keys return kVKStatusNoScan.
  if (!vk_key_is_scan_root(scanKey)) return kVKStatusNoScan;
  std::lock_guard<std::mutex> lock(table().mutex);
  int slot = vk_key_slot(scanKey);
  const ScxContext *scx = slot >= 1 && slot <= kScxNumSlots ? table().slots[slot - 1] : nullptr;
  if (scx == nullptr) return kVKStatusNoScan;
  for (const ScxFs *f : scx->fsList) {
    // File systems with no nodes are left out of the list.
    if (f->nodeCount <= 0) continue;
    VK::NodeInfo info{};
    info.key = vk_key_all_nodes(scx->slot, f->index);
    info.parentKey = vk_key_scan_root(scx->slot);
    info.childrenKey = info.key;
    set_node_name(&info, f->displayName);
    // The low two bits carry the selection state, and bits 0x4 and 0x8 are always set.
    info.flags = (static_cast<uint32_t>(f->selectionState) & 0x3) | 12;
    info.created = info.modified = scx_key_created(scx->key);
    // A node count above INT32_MAX is shown as INT32_MAX.
    info.childCount = static_cast<int32_t>(std::min<int64_t>(f->nodeCount, INT32_MAX));
    out->push_back(info);
  }
  return 0;
}

int scx_node_info(uint64_t key, VK::NodeInfo *out) {
  if (out == nullptr) return kVKStatusFailed;
  std::lock_guard<std::mutex> lock(table().mutex);
  // The no-scan key describes the top of the tree. Its child count is the number of filled slots,
  // and its times are the current time.
  if (key == kVKKeyNoScan) {
    std::memset(out, 0, sizeof *out);
    out->key = key;
    out->childrenKey = key;
    out->created = out->modified = now_seconds();
    for (const ScxContext *scx : table().slots) {
      if (scx != nullptr) out->childCount++;
    }
    return 0;
  }
  if (!vk_key_is_scan_root(key)) return kVKStatusNoScan;
  int slot = vk_key_slot(key);
  const ScxContext *scx = slot >= 1 && slot <= kScxNumSlots ? table().slots[slot - 1] : nullptr;
  if (scx == nullptr) return kVKStatusNoScan;
  fill_scan_node(scx, out);
  // This count includes every file system, including those with no nodes, which scx_scan_children
  // leaves out.
  out->childCount = static_cast<int32_t>(scx->fsList.size());
  const md *m = scx->media != nullptr ? scx->media : nullptr;
  // The media id comes only from an attached medium; a summary alone gives 0.
  out->mediaId = m != nullptr ? m->id : 0;
  return 0;
}

