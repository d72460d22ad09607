// The FAT file-system module (see fat_fs.h).
#include "fat/fat_fs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "catalog/catdb.h"
#include "catalog/ffs.h"
#include "catalog/fsmerge.h"
#include "fat/exfat_volume.h"
#include "fat/fat_volume.h"
#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/progress.h"
#include "media/media.h"
#include "modules/props.h"
#include "scan/driver.h"
#include "scan/jpeg_reassembly.h"
#include "scan/jra_fs_hint.h"
#include "scan/scx.h"

namespace {

constexpr int kInlineExtents = 8;
constexpr int64_t kRootId = 1;
// The media reader serves at most this much in one request.
constexpr size_t kStreamChunk = 1 << 20;
const char *const kFatPropPath = "Scanning/FAT";

// ---- A stream over a medium, from a base offset --------------------------------------------

class MediaStream : public FatStream {
 public:
  MediaStream(md *m, uint64_t base) : m_(m), base_(base) {
    int64_t size = media_size(m);
    size_ = size > 0 && static_cast<uint64_t>(size) > base ? static_cast<uint64_t>(size) - base : 0;
  }
  uint64_t size() override { return size_; }
  bool seek(uint64_t pos) override {
    if (pos > size_) return false;
    pos_ = pos;
    return true;
  }
  bool read(void *buf, size_t n) override {
    if (n > size_ - pos_) return false;
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < n) {
      size_t take = std::min(n - done, kStreamChunk);
      if (media_seek(m_, static_cast<int64_t>(base_ + pos_ + done)) != 0) return false;
      int64_t got = media_read(m_, p + done, static_cast<int64_t>(take));
      if (got != static_cast<int64_t>(take)) return false;
      done += take;
    }
    pos_ += n;
    return true;
  }
  uint64_t tell() override { return pos_; }

 private:
  md *m_;
  uint64_t base_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

// ---- The file system's own state -----------------------------------------------------------

// Where a volume's structures lie on the medium: boot sectors that describe the same FAT and
// the same root are one volume, wherever they sit.
struct VolumeKey {
  uint64_t fat = 0;       // the first FAT
  uint64_t heap = 0;      // cluster 2
  uint64_t root = 0;      // the root folder (its cluster, or the fixed root's offset)
  uint64_t cluster_size = 0;
  bool operator==(const VolumeKey &) const = default;
};

// A volume whose boot sector a deep scan's parse found. The key is not archived: a resumed
// scan compares the volumes it finds later by offset only.
struct FoundVolume {
  uint64_t offset;
  std::string label;
  int32_t fat_code;
  VolumeKey key{};
};

// The volumes a deep scan walks. Cards hold a few; a flood of boot sectors (damage, or a card
// made to multiply the output) is cut here and the rest only counted.
constexpr size_t kMaxFoundVolumes = 32;

// A file of the catalog, as the joining of pictures and the merge with carved files see it.
struct IndexedFile {
  int64_t id = 0;
  uint64_t size = 0;
  bool deleted = false;
  bool damaged = false;
  std::vector<JraExtent> extents;  // on the medium, in file order
  uint64_t start() const { return extents.empty() ? 0 : extents.front().start; }
  uint64_t covered() const {
    uint64_t n = 0;
    for (const JraExtent &e : extents) n += e.length;
    return n;
  }
  // A live file whose chain covers its size: the chain gives its pieces.
  bool sound() const { return !deleted && !damaged && size > 0 && covered() == size; }
};

// What the merge with carved files decided for a row of the catalog.
struct MergeNote {
  int64_t id = 0;
  bool disputed = false;
  CatCarvedFile carved;  // when not disputed
};

struct FatFs {
  CatDb *db = nullptr;
  std::mutex stmt_mutex;           // the node-info statement is shared by host and command thread
  sqlite3_stmt *insert = nullptr;  // prepared on the writing connection
  sqlite3_stmt *info = nullptr;    // prepared on the reading connection
  std::string label;
  int32_t fat_code = 0;            // 1 FAT12, 2 FAT16, 3 FAT32 (for the host)
  std::atomic<bool> writing{false};  // set by the command thread, read by the host's
  // A deep scan: the volumes its parse found (archived with the scan, so that a scan
  // suspended in its post-processing keeps them), and whether they were walked.
  std::vector<FoundVolume> volumes;
  int64_t not_walked = 0;  // further volumes found past kMaxFoundVolumes
  bool walked = false;
  // The files of the catalog by first byte (command thread; built on first use after the
  // walk, again after a resume), and the merge's decisions until they are stored.
  std::vector<IndexedFile> index;
  bool indexed = false;
  std::vector<MergeNote> notes;
  bool carved_columns = false;  // the catalog has the columns of the merge (probed per read)
  bool columns_probed = false;
};

FatFs *fat_of(ScxFs *fs) {
  return fs != nullptr && fs->type == kFatFsType ? static_cast<FatFs *>(fs->impl) : nullptr;
}
FatFs *fat_of(FfsContext *ctx) { return ctx != nullptr ? fat_of(ctx->fs) : nullptr; }

const char *kNodesTable =
    "CREATE TABLE IF NOT EXISTS nodes (name TEXT, id INTEGER PRIMARY KEY, pid INTEGER, "
    "fs_id INTEGER, fs_pid INTEGER, is_dir INTEGER, num_children INTEGER DEFAULT -1, "
    "size INTEGER, date_created INTEGER, date_modified INTEGER, hidden INTEGER, "
    "deleted INTEGER, num_exts INTEGER, "
    "ext0_start INTEGER, ext0_len INTEGER, ext1_start INTEGER, ext1_len INTEGER, "
    "ext2_start INTEGER, ext2_len INTEGER, ext3_start INTEGER, ext3_len INTEGER, "
    "ext4_start INTEGER, ext4_len INTEGER, ext5_start INTEGER, ext5_len INTEGER, "
    "ext6_start INTEGER, ext6_len INTEGER, ext7_start INTEGER, ext7_len INTEGER, "
    "damaged INTEGER, carved_name TEXT, carved_type INTEGER, carved_creator INTEGER, "
    "carved_flags INTEGER, carved_date INTEGER, duration INTEGER, disputed INTEGER);";

int create_schema(CatDb *db, void *) {
  int st = catdb_exec(db, kNodesTable);
  if (st == 0) st = catdb_create_extents_table(db);
  return st;
}

void will_close(CatDb *, void *arg) {
  auto *f = static_cast<FatFs *>(arg);
  std::lock_guard<std::mutex> lock(f->stmt_mutex);
  sqlite3_finalize(f->insert);
  sqlite3_finalize(f->info);
  f->insert = nullptr;
  f->info = nullptr;
}

// Whether the catalog has the columns of the merge with carved files.
bool has_merge_columns(sqlite3 *h) {
  sqlite3_stmt *s = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(h, "PRAGMA table_info(nodes);", -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char *name = sqlite3_column_text(s, 1);
      if (name != nullptr && std::strcmp(reinterpret_cast<const char *>(name), "carved_name") == 0) found = true;
    }
  }
  sqlite3_finalize(s);
  return found;
}

void trace_db(sqlite3 *h, const char *fn, int step) {
  trace_report("%s[%d]: %s (%d)", fn, step, h ? sqlite3_errmsg(h) : "no connection",
               h ? sqlite3_errcode(h) : 0);
}

// Opens the catalog for writing inside one transaction, with the root row when empty.
int open_for_writing(FatFs *f) {
  int st = catdb_open(f->db, CATDB_WRITE);
  if (st != 0) {
    trace_report("%s: Can't get catdb write access: %d", "fat_opendb_for_writing", st);
    return kVKStatusCatalogError;
  }
  f->writing = true;
  if (catdb_is_empty(f->db) == 1) {
    st = catdb_exec(f->db,
                    "INSERT INTO nodes (name, id, pid, fs_id, fs_pid, is_dir, num_children) "
                    "VALUES ('', 1, 0, 2, 1, 1, 0);");
    if (st != 0) {
      trace_report("%s: Can't create root folder entry: %d", "fat_opendb_for_writing", st);
      return kVKStatusCatalogError;
    }
  }
  return 0;
}

// Parents index, children counts, then the transaction ends and the connection closes.
int finish_catalog(FatFs *f) {
  int st = catdb_create_index(f->db, "pid");
  if (st == 0) st = catdb_fill_children_counts(f->db);
  int closed = catdb_close(f->db);
  f->writing = false;
  return st != 0 ? kVKStatusCatalogError : closed != 0 ? kVKStatusCatalogError : 0;
}

// Ends the writing. A catalog that then cannot be read would list nothing while the scan
// reports success: that is a failed scan.
int end_writing(FatFs *f, int status) {
  int fin = f->writing ? finish_catalog(f) : 0;
  if (status == 0) status = fin;
  if (status == 0) {
    int rd = catdb_open(f->db, CATDB_READ);
    if (rd != 0) {
      print_message("%s: the catalog of the files found cannot be read (%d)", "fat_quickscan", rd);
      return kVKStatusCatalogError;
    }
    catdb_close(f->db);
  }
  return status;
}

// A walk that ran out of memory ends with what it wrote.
int out_of_memory(const char *fn) {
  print_message("%s: out of memory; the files listed so far are kept", fn);
  add_error(kErrObjectAlloc);
  return kVKStatusNoMemory;
}

CatDb *reading_catalog(FfsContext *ctx) {
  FatFs *f = fat_of(ctx);
  if (f == nullptr || f->db == nullptr || f->writing) return nullptr;
  if (catdb_mode(f->db) != CATDB_READ && catdb_open(f->db, CATDB_READ) != 0) return nullptr;
  return f->db;
}

// ---- Writing nodes -------------------------------------------------------------------------

std::string cut_name(std::string name) {
  if (name.size() <= 255) return name;
  size_t n = 255;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  name.resize(n);
  return name;
}

struct NodeRow {
  std::string name;
  int64_t pid = kRootId;
  uint32_t fs_id = 0;
  uint32_t fs_pid = 2;
  bool is_dir = false;
  int64_t size = 0;
  int64_t created = 0;
  int64_t modified = 0;
  bool hidden = false;
  bool deleted = false;
  bool damaged = false;
  std::vector<FatExtent> extents;  // on the medium
};

// Inserts a row; its id, or a negative status.
int64_t write_node(FatFs *f, const NodeRow &r) {
  static const char *const kFn = "fatdb_write_node";
  sqlite3 *h = catdb_handle(f->db);
  if (h == nullptr) return kVKStatusCatalogError;
  if (f->insert == nullptr) {
    std::string sql =
        "INSERT INTO nodes (name, pid, fs_id, fs_pid, is_dir, num_children, size, date_created, "
        "date_modified, hidden, deleted, num_exts";
    for (int i = 0; i < kInlineExtents; ++i) sql += cx_format(", ext%d_start, ext%d_len", i, i);
    sql += ", damaged) VALUES (?,?,?,?,?,?,?,?,?,?,?,?";
    for (int i = 0; i < kInlineExtents; ++i) sql += ",?,?";
    sql += ",?);";
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &f->insert, nullptr) != SQLITE_OK) {
      trace_db(h, kFn, 1);
      return kVKStatusCatalogError;
    }
  }
  sqlite3_stmt *s = f->insert;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  sqlite3_bind_text(s, 1, r.name.data(), static_cast<int>(r.name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, r.pid);
  sqlite3_bind_int64(s, 3, r.fs_id);
  sqlite3_bind_int64(s, 4, r.fs_pid);
  sqlite3_bind_int(s, 5, r.is_dir ? 1 : 0);
  if (r.is_dir) sqlite3_bind_int(s, 6, 0);
  if (!r.is_dir) sqlite3_bind_int64(s, 7, r.size);
  if (r.created > 0) sqlite3_bind_int64(s, 8, r.created);
  if (r.modified > 0) sqlite3_bind_int64(s, 9, r.modified);
  sqlite3_bind_int(s, 10, r.hidden ? 1 : 0);
  sqlite3_bind_int(s, 11, r.deleted ? 1 : 0);
  sqlite3_bind_int64(s, 12, static_cast<int64_t>(r.extents.size()));
  for (size_t i = 0; i < r.extents.size() && i < kInlineExtents; ++i) {
    sqlite3_bind_int64(s, 13 + 2 * static_cast<int>(i), static_cast<int64_t>(r.extents[i].start));
    sqlite3_bind_int64(s, 14 + 2 * static_cast<int>(i), static_cast<int64_t>(r.extents[i].length));
  }
  if (r.damaged) sqlite3_bind_int(s, 13 + 2 * kInlineExtents, 1);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    trace_db(h, kFn, 2);
    return kVKStatusCatalogError;
  }
  int64_t id = sqlite3_last_insert_rowid(h);
  if (r.extents.size() > kInlineExtents) {
    std::vector<CatDbExtent> rest;
    for (size_t i = kInlineExtents; i < r.extents.size(); ++i)
      rest.push_back({static_cast<int64_t>(r.extents[i].start),
                      static_cast<int64_t>(r.extents[i].length)});
    if (catdb_add_extents(f->db, id, 0, rest) != 0) {
      trace_db(h, kFn, 3);
      return kVKStatusCatalogError;
    }
  }
  return id;
}

// ---- The walk ------------------------------------------------------------------------------

// Cluster ranges [first, end) already given to a file of the volume. A card's files are
// mostly whole runs, so the map stays small; its size follows the extents written anyway.
class ClaimMap {
 public:
  // The first claimed cluster of [a, b), or b when none is.
  uint64_t first_claimed(uint64_t a, uint64_t b) const {
    auto it = runs_.upper_bound(a);
    if (it != runs_.begin()) {
      auto prev = std::prev(it);
      if (prev->second > a) return a;
    }
    return it != runs_.end() && it->first < b ? it->first : b;
  }
  // Claims [a, b), which first_claimed found free.
  void claim(uint64_t a, uint64_t b) {
    if (a >= b) return;
    auto it = runs_.upper_bound(a);
    if (it != runs_.begin()) {
      auto prev = std::prev(it);
      if (prev->second == a) {
        a = prev->first;
        runs_.erase(prev);
      }
    }
    it = runs_.find(b);
    if (it != runs_.end()) {
      b = it->second;
      runs_.erase(it);
    }
    runs_[a] = b;
  }

 private:
  std::map<uint64_t, uint64_t> runs_;
};

struct VolumeWalk {
  VolumeWalk(FatFs *f, FatVolume *v, uint64_t base, unsigned options)
      : f(f), v(v), base(base), options(options) {}
  FatFs *f;
  FatVolume *v;
  uint64_t base;        // the volume's offset on the medium
  unsigned options;     // FAT_WALK_DELETED
  std::unordered_set<uint32_t> folders;  // start clusters walked
  int status = 0;       // the first catalog failure
  bool aborted = false;
  int64_t files = 0;
  int64_t dirs = 0;
  // Every cluster goes into at most one live and one deleted file of the volume, so the files
  // listed never add up to more than twice the volume, whatever its chains claim.
  uint64_t stream_size = 0;  // where the medium ends, from the volume's start
  uint64_t heap = 0;         // stream offset of cluster 2
  uint64_t cluster_size = 0;
  ClaimMap live_claims;
  ClaimMap deleted_claims;
  int64_t cut_short = 0;     // files whose data the volume does not hold whole
  int64_t too_deep = 0;      // folders not walked for their depth
};

// Sets the row's extents (on the medium) from the file's extents on the volume's stream: each
// cluster only for its first claimant, nothing past the end of the medium. A file that ends
// up with less than its size (its chain ends early, loops, runs into another file's clusters
// or off the card) is flagged damaged and its size becomes what the card holds of it, so that
// recovering it copies what is there instead of failing.
void settle_extents(VolumeWalk *w, const FatExtentList &ext, uint64_t size, NodeRow *r) {
  ClaimMap &claims = r->deleted ? w->deleted_claims : w->live_claims;
  const uint64_t cs = w->cluster_size;
  uint64_t total = 0;
  for (const FatExtent &x : ext.all()) {
    if (x.start < w->heap || x.start >= w->stream_size || cs == 0) break;
    uint64_t len = std::min(x.length, w->stream_size - x.start);
    const uint64_t c0 = (x.start - w->heap) / cs;
    const uint64_t c1 = c0 + (len + cs - 1) / cs;
    const uint64_t hit = claims.first_claimed(c0, c1);
    if (hit < c1) len = std::min(len, (hit - c0) * cs);
    if (len > 0) {
      claims.claim(c0, c0 + (len + cs - 1) / cs);
      r->extents.push_back({x.start + w->base, len});
      total += len;
    }
    if (hit < c1 || len < x.length) break;
  }
  if (total < size) {
    ++w->cut_short;
    r->damaged = true;
  }
  r->size = static_cast<int64_t>(std::min<uint64_t>({total, size, INT64_MAX}));
}

// A folder at the depth limit is listed, flagged damaged, and its contents are not walked;
// the scan's log says so.
bool too_deep(VolumeWalk *w, int depth, NodeRow *r) {
  if (depth + 1 < kFatMaxDepth) return false;
  r->damaged = true;
  if (w->too_deep++ == 0)
    print_message("%s: folder %s is deeper than %d levels: its contents are not listed",
                  "fat_quickscan", r->name.c_str(), kFatMaxDepth);
  return true;
}

void report_walk(const VolumeWalk &w, const char *kind) {
  print_message("%s volume at %llu: %lld files, %lld folders", kind,
                static_cast<unsigned long long>(w.base), static_cast<long long>(w.files),
                static_cast<long long>(w.dirs));
  if (w.cut_short > 0)
    print_message("%s volume at %llu: %lld files are not whole on the card (their chains end "
                  "early, loop, or run into another file's clusters); they are flagged damaged",
                  kind, static_cast<unsigned long long>(w.base), static_cast<long long>(w.cut_short));
  if (w.too_deep > 0) {
    print_message("%s volume at %llu: %lld folders are deeper than %d levels; their contents "
                  "are not listed", kind, static_cast<unsigned long long>(w.base),
                  static_cast<long long>(w.too_deep), kFatMaxDepth);
    add_error(kErrFolderTooDeep);
  }
}

struct FolderWalk {
  VolumeWalk *w;
  int64_t id;           // the folder's row
  uint32_t cluster;     // its first cluster (2 for the root)
  int depth;
};

NodeRow row_of(const FolderWalk &fw, const FatDirEntry &e) {
  NodeRow r;
  r.name = cut_name(fat_entry_name(e));
  r.pid = fw.id;
  r.fs_id = e.first_cluster;
  r.fs_pid = fw.cluster;
  r.created = e.created;
  r.modified = e.modified;
  r.hidden = e.flags & FAT_ENTRY_HIDDEN;
  r.deleted = e.flags & FAT_ENTRY_DELETED;
  return r;
}

int walk_entry(FatVolume *v, unsigned options, const FatDirEntry *e, const FatDirEntry *,
               void *user) {
  auto *fw = static_cast<FolderWalk *>(user);
  VolumeWalk *w = fw->w;
  if (be_get_flag(kBeAbortRequested)) {
    w->aborted = true;
    return 0;
  }
  if (e->kind != FAT_KIND_FILE && e->kind != FAT_KIND_DIR) return 1;
  NodeRow r = row_of(*fw, *e);
  if (e->kind == FAT_KIND_FILE) {
    r.size = e->size;
    FatExtentList ext;
    bool ok = r.deleted ? fat_deleted_extents(v, *e, &ext, &r.damaged) : fat_file_extents(v, *e, &ext);
    if (!ok) trace_report("%s: no extents for %s", "fat_quickscan", r.name.c_str());
    settle_extents(w, ext, e->size, &r);
    int64_t id = write_node(w->f, r);
    if (id < 0) {
      add_error(kErrNodeWrite);
      if (w->status == 0) w->status = static_cast<int>(id);
    } else {
      w->files++;
    }
    return 1;
  }
  r.is_dir = true;
  const bool deep = too_deep(w, fw->depth, &r);
  int64_t id = write_node(w->f, r);
  if (id < 0) {
    add_error(kErrNodeWrite);
    if (w->status == 0) w->status = static_cast<int>(id);
    return 1;
  }
  w->dirs++;
  uint32_t c = e->first_cluster;
  if (deep) return 1;
  if (!fat_cluster_in_range(v, c)) return 1;
  if (!w->folders.insert(c).second) {
    trace_report("%s: folder %s at cluster %u was walked already", "fat_quickscan",
                 r.name.c_str(), c);
    return 1;
  }
  unsigned sub_options = options;
  if (r.deleted) {
    // A deleted folder's chain is freed: only its first cluster, and only while it is still
    // the folder's.
    if (!fat_dir_cluster_intact(v, c)) return 1;
    sub_options |= FAT_WALK_FIRST_CLUSTER;
  }
  FolderWalk sub{w, id, c, fw->depth + 1};
  fat_parse_directory(v, c, nullptr, walk_entry, &sub, sub_options);
  return w->aborted ? 0 : 1;
}

// Walks a volume into the catalog under the row parent_id.
int walk_volume(FatFs *f, FatVolume *v, uint64_t base, int64_t parent_id, unsigned options) {
  VolumeWalk w(f, v, base, options);
  w.stream_size = v->stream->size();
  fat_cluster_offset(v, 2, &w.heap);
  w.cluster_size = v->cluster_size;
  FolderWalk root{&w, parent_id, 2, 0};
  if (v->type == FAT_TYPE_32) w.folders.insert(v->root_cluster);
  fat_parse_directory(v, 0, nullptr, walk_entry, &root, options);
  report_walk(w, "FAT");
  if (w.aborted) return kVKStatusAborted;
  return w.status;
}

int32_t fat_code_of(const FatVolume &v) { return v.type + 1; }
constexpr int32_t kExfatCode = 4;

// ---- The exFAT walk ------------------------------------------------------------------------

struct ExfatFolderWalk {
  VolumeWalk *w;
  ExfatVolume *v;
  int64_t id;
  uint32_t cluster;
  int depth;
};

void count_write(VolumeWalk *w, int64_t id, int64_t *counter) {
  if (id < 0) {
    add_error(kErrNodeWrite);
    if (w->status == 0) w->status = static_cast<int>(id);
  } else {
    (*counter)++;
  }
}

int exfat_walk_entry(ExfatVolume *v, const ExfatEntry &e, void *user) {
  auto *fw = static_cast<ExfatFolderWalk *>(user);
  VolumeWalk *w = fw->w;
  if (be_get_flag(kBeAbortRequested)) {
    w->aborted = true;
    return 0;
  }
  NodeRow r;
  r.name = cut_name(exfat_name(e));
  r.pid = fw->id;
  r.fs_id = e.first_cluster;
  r.fs_pid = fw->cluster;
  r.created = e.created;
  r.modified = e.modified;
  r.hidden = e.flags & EXFAT_ENTRY_HIDDEN;
  r.deleted = e.deleted();
  r.damaged = e.flags & EXFAT_ENTRY_BAD_CHECKSUM;
  if (!e.is_dir()) {
    // Bytes past the valid data length were never written: the file is flagged. A size the
    // volume cannot hold was clipped by the parser and flagged.
    if (e.valid_length < e.data_length || (e.flags & EXFAT_ENTRY_BAD_SIZE)) r.damaged = true;
    FatExtentList ext;
    bool overwritten = false;
    bool ok = r.deleted ? exfat_deleted_extents(v, e, &ext, &overwritten) : exfat_file_extents(v, e, &ext);
    if (!ok) trace_report("%s: no extents for %s", "fat_quickscan", r.name.c_str());
    if (overwritten) r.damaged = true;
    r.size = static_cast<int64_t>(std::min<uint64_t>(e.data_length, INT64_MAX));
    settle_extents(w, ext, e.data_length, &r);
    count_write(w, write_node(w->f, r), &w->files);
    return 1;
  }
  r.is_dir = true;
  const bool deep = too_deep(w, fw->depth, &r);
  int64_t id = write_node(w->f, r);
  count_write(w, id, &w->dirs);
  if (id < 0 || deep) return 1;
  if (!exfat_cluster_in_range(v, e.first_cluster) || !w->folders.insert(e.first_cluster).second)
    return 1;
  ExfatFolderWalk sub{w, v, id, e.first_cluster, fw->depth + 1};
  exfat_parse_directory(v, &e, exfat_walk_entry, &sub,
                        (w->options & FAT_WALK_DELETED) ? EXFAT_WALK_DELETED : 0u);
  return w->aborted ? 0 : 1;
}

int walk_exfat_volume(FatFs *f, ExfatVolume *v, uint64_t base, int64_t parent_id, unsigned options) {
  VolumeWalk w(f, nullptr, base, options);
  w.stream_size = v->stream->size();
  exfat_cluster_offset(v, 2, &w.heap);
  w.cluster_size = v->cluster_size;
  w.folders.insert(v->root_cluster);
  ExfatFolderWalk root{&w, v, parent_id, v->root_cluster, 0};
  exfat_parse_directory(v, nullptr, exfat_walk_entry, &root,
                        (options & FAT_WALK_DELETED) ? EXFAT_WALK_DELETED : 0u);
  report_walk(w, "exFAT");
  if (w.aborted) return kVKStatusAborted;
  return w.status;
}

// ---- Finding volumes -----------------------------------------------------------------------

// A valid volume on the stream: its boot sector, or the backup 3072 bytes on read for the
// geometry when the primary is damaged.
bool volume_at(MediaStream *stream, FatVolume *v) {
  if (fat_parse_boot_sector(v, nullptr, 0, nullptr) && fat_valid(v)) return true;
  uint8_t backup[512];
  if (!stream->read_at(3072, backup, sizeof backup)) return false;
  return fat_parse_boot_sector(v, backup, sizeof backup, nullptr) && fat_valid(v);
}

std::vector<uint64_t> candidate_offsets(md *m) {
  std::vector<uint64_t> out;
  int count = std::clamp(m->partition_table.count, 0, PM_MAX_ENTRIES);
  for (int i = 0; i < count; ++i)
    if (m->partition_table.entries[i].start >= 0)
      out.push_back(static_cast<uint64_t>(m->partition_table.entries[i].start));
  out.push_back(0);
  return out;
}

bool module_enabled() {
  FileModule *fm = fm_find(FM_ID_FAT);
  return fm == nullptr || fm->enabled != 0;
}

// ---- The scan driver's operations ----------------------------------------------------------

bool drv_recognise(ScxContext *, ScxFs *, md *m) {
  int64_t offset = 0;
  return fat_find_volume(m, &offset);
}

int drv_quick(ScxContext *scx, ScxFs *fs, md *m) { return fat_quickscan(scx, fs, m, false); }
int drv_deleted(ScxContext *scx, ScxFs *fs, md *m) { return fat_quickscan(scx, fs, m, true); }

const ScanFsDriverOps kDriverOps = {drv_recognise, drv_quick, drv_deleted, nullptr};

// ---- The scan contexts' operations ---------------------------------------------------------

int sfs_create(ScxContext *scx, ScxFs *fs) {
  if (fs->impl != nullptr) return 0;
  std::string dir = scx_fs_directory(scx, fs);
  auto *f = new FatFs();
  f->db = catdb_new(dir.c_str(), kRootId);
  if (f->db == nullptr) {
    delete f;
    return kVKStatusFailed;
  }
  CatDbOwnerOps owner;
  owner.create_schema = create_schema;
  owner.will_close = will_close;
  owner.arg = f;
  catdb_set_owner(f->db, owner);
  fs->impl = f;
  return 0;
}

// A deep scan's volumes: per volume its offset (8 bytes), fat code (4), label length (2) and
// label, little-endian.
constexpr size_t kMaxArchivedVolumes = 4096;

std::vector<uint8_t> volumes_bytes(const std::vector<FoundVolume> &volumes) {
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const FoundVolume &v : volumes) {
    const size_t len = std::min<size_t>(v.label.size(), 255);
    put(v.offset, 8);
    put(static_cast<uint32_t>(v.fat_code), 4);
    put(len, 2);
    out.insert(out.end(), v.label.begin(), v.label.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return out;
}

bool volumes_from_bytes(const uint8_t *p, size_t n, std::vector<FoundVolume> *out) {
  size_t i = 0;
  auto get = [&](int bytes, uint64_t *v) {
    if (n - i < static_cast<size_t>(bytes)) return false;
    *v = 0;
    for (int k = 0; k < bytes; ++k) *v |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    i += static_cast<size_t>(bytes);
    return true;
  };
  while (i < n) {
    uint64_t offset = 0, code = 0, len = 0;
    if (out->size() >= kMaxArchivedVolumes || !get(8, &offset) || !get(4, &code) || !get(2, &len) ||
        len > 255 || n - i < len)
      return false;
    out->push_back({offset, std::string(reinterpret_cast<const char *>(p + i), len), static_cast<int32_t>(code)});
    i += len;
  }
  return true;
}

int sfs_archive(ScxContext *, ScxFs *fs, Archive *ar) {
  FatFs *f = fat_of(fs);
  if (f == nullptr) return 0;
  int st = archive_put_string(ar, "fat_label", f->label.c_str());
  if (st == 0) st = archive_put_int(ar, "fat_type", f->fat_code);
  if (st == 0 && !f->volumes.empty()) {
    const std::vector<uint8_t> bytes = volumes_bytes(f->volumes);
    st = archive_put_bytes(ar, "fat_volumes", bytes.data(), bytes.size());
    if (st == 0) st = archive_put_int(ar, "fat_walked", f->walked ? 1 : 0);
  }
  return st;
}

int sfs_unarchive(ScxContext *scx, ScxFs *fs, Archive *ar) {
  int st = sfs_create(scx, fs);
  if (st != 0) return st;
  FatFs *f = fat_of(fs);
  std::string label = archive_get_string(ar, "fat_label", &st);
  if (st == 0) st = archive_get_int(ar, "fat_type", &f->fat_code);
  if (st != 0) return st;
  f->label = label.substr(0, 64);
  fs->displayName = ffs_display_name(kFatFsType, f->label.c_str());
  // The volumes of a deep scan (scans stored before they were kept have none: their walk
  // had happened, or their volumes were lost with the suspension).
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  f->volumes.clear();
  f->walked = false;
  if (archive_get_bytes(ar, "fat_volumes", &bytes, &length) == 0) {
    int32_t walked = 0;
    if (!volumes_from_bytes(bytes, length, &f->volumes) || archive_get_int(ar, "fat_walked", &walked) != 0) {
      trace_report("%s: the volumes of %s are damaged", "sfs_unarchive", fs->displayName.c_str());
      f->volumes.clear();
      return kVKStatusFailed;
    }
    f->walked = walked != 0;
  }
  return 0;
}

void sfs_free(ScxContext *, ScxFs *fs) {
  FatFs *f = fat_of(fs);
  if (f == nullptr) return;
  catdb_free(f->db);
  delete f;
  fs->impl = nullptr;
}

const ScxFsOps kScxOps = {"FAT", sfs_create, sfs_archive, sfs_unarchive, nullptr, sfs_free};

// ---- The found file system's operations ----------------------------------------------------

int64_t catalog_id(CatDb *db, int64_t id) { return id == CATDB_ROOT_ALIAS ? catdb_root_id(db) : id; }

void set_name(VK::NodeInfo *info, const char *name, size_t len) {
  size_t n = std::min(len, sizeof info->name - 1);
  while (n > 0 && n < len && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  std::memcpy(info->name, name, n);
  info->name[n] = '\0';
}

int ffs_fat_node_info(FfsContext *ctx, int64_t id, VK::NodeInfo *out) {
  static const char *const kFn = "fatdb_node_info";
  CatDb *db = reading_catalog(ctx);
  FatFs *f = fat_of(ctx);
  if (db == nullptr || f == nullptr) return kVKStatusCatalogError;
  id = catalog_id(db, id);
  int state = 0;
  int sel = id == catdb_root_id(db) ? (state = catdb_root_selection(db), 0)
                                    : catdb_get_selection(db, id, &state);
  if (sel != 0) {
    trace_report("%s: Can't get selection for keynum %lld\n", kFn, static_cast<long long>(id));
    return kVKStatusNoScan;
  }
  // The handle first: the statement lock is never held while taking the catalog's lock
  // (closing the catalog takes them the other way round).
  sqlite3 *h = catdb_handle(db);
  if (h == nullptr) return kVKStatusCatalogError;
  std::lock_guard<std::mutex> lock(f->stmt_mutex);
  if (f->info == nullptr) {
    // Catalogs stored before carved files were merged have no merge columns.
    f->carved_columns = has_merge_columns(h);
    std::string sql =
        "SELECT name, pid, is_dir, num_children, size, date_created, date_modified, hidden, "
        "deleted, num_exts";
    for (int i = 0; i < kInlineExtents; ++i) sql += cx_format(", ext%d_start, ext%d_len", i, i);
    sql += ", damaged";
    if (f->carved_columns)
      sql += ", carved_name, carved_type, carved_creator, carved_flags, carved_date, duration, disputed";
    sql += " FROM nodes WHERE id = ?;";
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &f->info, nullptr) != SQLITE_OK) {
      trace_db(h, kFn, 1);
      return kVKStatusCatalogError;
    }
  }
  sqlite3_stmt *s = f->info;
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, id);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    trace_report("%s: keynum %lld not found\n", kFn, static_cast<long long>(id));
    return kVKStatusNoScan;
  }
  if (rc != SQLITE_ROW) {
    trace_db(h, kFn, 2);
    sqlite3_reset(s);
    return kVKStatusCatalogError;
  }
  const unsigned char *name = sqlite3_column_text(s, 0);
  set_name(out, name ? reinterpret_cast<const char *>(name) : "",
           name ? static_cast<size_t>(sqlite3_column_bytes(s, 0)) : 0);
  out->id = id;
  out->parentId = sqlite3_column_int64(s, 1);
  bool is_dir = sqlite3_column_int64(s, 2) != 0;
  out->flags = VK::kVKNodeFoundFS | (static_cast<uint32_t>(state) & VK::kVKNodeSelectionMask);
  if (is_dir) {
    out->flags |= VK::kVKNodeFolder;
    out->childCount = static_cast<int32_t>(std::clamp<int64_t>(sqlite3_column_int64(s, 3), 0, INT32_MAX));
  } else {
    out->size = sqlite3_column_int64(s, 4);
  }
  out->created = sqlite3_column_int64(s, 5);
  out->modified = sqlite3_column_int64(s, 6);
  if (sqlite3_column_int64(s, 7)) out->flags |= VK::kVKNodeHidden;
  if (sqlite3_column_int64(s, 8)) out->flags |= VK::kVKNodeDeleted;
  if (sqlite3_column_int64(s, 10 + 2 * kInlineExtents)) out->flags |= VK::kVKNodeDamaged;
  int64_t n = sqlite3_column_int64(s, 9);
  out->extentCount = static_cast<int32_t>(std::clamp<int64_t>(n, 0, INT32_MAX));
  for (int i = 0; i < kInlineExtents && i < n; ++i) {
    out->extents[i].start = sqlite3_column_int64(s, 10 + 2 * i);
    out->extents[i].length = sqlite3_column_int64(s, 11 + 2 * i);
  }
  if (!is_dir && n > 0) out->start = out->extents[0].start;
  if (f->carved_columns && !is_dir) {
    constexpr int kCarved = 11 + 2 * kInlineExtents;
    if (sqlite3_column_type(s, kCarved) != SQLITE_NULL) {
      const unsigned char *carved = sqlite3_column_text(s, kCarved);
      const size_t len = carved ? static_cast<size_t>(sqlite3_column_bytes(s, kCarved)) : 0;
      size_t k = std::min(len, sizeof out->carvedName - 1);
      while (k > 0 && k < len && (carved[k] & 0xC0) == 0x80) k--;
      if (carved != nullptr) std::memcpy(out->carvedName, carved, k);
      out->carvedName[k] = '\0';
      out->flags |= VK::kVKNodeAlsoCarved;
      out->fsNumber1 = static_cast<int32_t>(sqlite3_column_int64(s, kCarved + 1));
      out->fsNumber2 = static_cast<int32_t>(sqlite3_column_int64(s, kCarved + 2));
      out->captured = sqlite3_column_int64(s, kCarved + 4);
      out->duration = sqlite3_column_int64(s, kCarved + 5);
    }
    if (sqlite3_column_int64(s, kCarved + 6) != 0) out->flags |= VK::kVKNodeDisputed;
  }
  sqlite3_reset(s);
  return 0;
}

int ffs_fat_children(FfsContext *ctx, int64_t id, std::vector<int64_t> *out) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  return catdb_get_children_keynums(db, catalog_id(db, id), out);
}

int ffs_fat_root_children_count(FfsContext *ctx, int64_t *out) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  std::vector<int64_t> ids;
  int st = catdb_get_children_keynums(db, catdb_root_id(db), &ids);
  *out = static_cast<int64_t>(ids.size());
  return st;
}

int ffs_fat_node_select(FfsContext *ctx, int64_t id, int state) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  int st = catdb_node_select(db, catalog_id(db, id), state);
  ffs_sync_selection(ctx);
  return st;
}

int ffs_fat_extents(FfsContext *ctx, int64_t id, std::vector<FfsExtent> *out) {
  VK::NodeInfo info{};
  int st = ffs_fat_node_info(ctx, id, &info);
  if (st != 0) return st;
  for (int i = 0; i < info.extentCount && i < kInlineExtents; ++i)
    out->push_back({info.extents[i].start, info.extents[i].length});
  if (info.extentCount > kInlineExtents) {
    std::vector<CatDbExtent> rest;
    if (catdb_get_extents(reading_catalog(ctx), info.id, 0, &rest) != 0) return kVKStatusCatalogError;
    for (const CatDbExtent &e : rest) out->push_back({e.start, e.length});
  }
  return 0;
}

int ffs_fat_open_catalog(FfsContext *ctx, int mode) {
  FatFs *f = fat_of(ctx);
  if (f == nullptr) return kVKStatusNoFileSystem;
  if (mode == CATDB_CLOSED) return catdb_close(f->db);
  return reading_catalog(ctx) != nullptr ? 0 : kVKStatusCatalogError;
}

int ffs_fat_close_catalog(FfsContext *ctx) {
  FatFs *f = fat_of(ctx);
  return f != nullptr && !f->writing ? catdb_close(f->db) : 0;
}

const FfsOps kFfsOps = {"fat",
                        ffs_fat_node_info,
                        ffs_fat_children,
                        ffs_fat_root_children_count,
                        nullptr,
                        ffs_fat_node_select,
                        ffs_fat_extents,
                        nullptr,
                        nullptr,
                        ffs_fat_open_catalog,
                        ffs_fat_close_catalog,
                        reading_catalog};

// ---- The file module: boot sectors in deep scans -------------------------------------------

struct FatModuleState {};

VolumeKey key_of(uint64_t base, const FatVolume &v) {
  VolumeKey k;
  k.fat = base + static_cast<uint64_t>(v.reserved_sectors) * v.bytes_per_sector;
  k.heap = base + v.first_data_sector * v.bytes_per_sector;
  k.root = v.type == FAT_TYPE_32 ? v.root_cluster : base + v.root_dir_offset;
  k.cluster_size = v.cluster_size;
  return k;
}

VolumeKey key_of(uint64_t base, const ExfatVolume &v) {
  VolumeKey k;
  k.fat = base + static_cast<uint64_t>(v.fat_offset) * v.bytes_per_sector;
  k.heap = base + static_cast<uint64_t>(v.heap_offset) * v.bytes_per_sector;
  k.root = v.root_cluster;
  k.cluster_size = v.cluster_size;
  return k;
}


FatModuleState *state_of(FileModule *m) { return static_cast<FatModuleState *>(m->state); }

ScxContext *scan_of_module() {
  FileModule *m = fm_find(FM_ID_FAT);
  return m != nullptr ? static_cast<ScxContext *>(m->scan) : nullptr;
}

md *medium_of_module() {
  FileModule *m = fm_find(FM_ID_FAT);
  return m != nullptr ? m->medium : nullptr;
}

// The FAT file system of a deep scan (the one its parse fills with the volumes found), made
// when create is set and there is none yet.
ScxFs *deep_fs(ScxContext *scx, bool create) {
  if (scx == nullptr) return nullptr;
  for (ScxFs *fs : scx->fsList)
    if (fs != nullptr && fs->type == kFatFsType && fs->impl != nullptr) return fs;
  if (!create) return nullptr;
  auto *fs = new ScxFs();
  fs->type = kFatFsType;
  if (scx_add_fs(scx, fs) != 0) {
    delete fs;
    return nullptr;
  }
  if (sfs_create(scx, fs) != 0) {
    scx_remove_fs(scx, fs);
    return nullptr;
  }
  fs->displayName = ffs_display_name(kFatFsType, "");
  return fs;
}

void fm_start_bytes(int pos, uint8_t accept[256]) {
  if (pos != 0) return;  // every byte
  std::memset(accept, 0, 256);
  accept[0xEB] = 1;
  accept[0xE9] = 1;
}

uint32_t fm_match_start(FileModule *m, const uint8_t *buf, int32_t len) {
  if (!m->enabled) return 0;
  int32_t avail = std::max(len, m->block_avail);
  if (avail < 512) return 0;
  FatVolume v(nullptr);
  ExfatVolume xv(nullptr);
  return fat_parse_boot_sector(&v, buf, 512, nullptr) || exfat_parse_boot_sector(&xv, buf, 512)
             ? fm_match_word(16, 0x10)
             : 0;
}

bool has_volume(const FatFs *f, uint64_t offset) {
  for (const FoundVolume &v : f->volumes)
    if (v.offset == offset) return true;
  return false;
}

// A recorded boot sector: the volume is remembered in the scan's FAT file system for the walk
// before pictures are joined; it never becomes a file of its own (2).
int fm_parse(FileModule *m, md *medium, CbrContext *, Span *span) {
  if (medium == nullptr || span == nullptr) return 2;
  ScxFs *fs = deep_fs(static_cast<ScxContext *>(m->scan), false);
  FatFs *known = fat_of(fs);
  MediaStream stream(medium, span->start);
  FatVolume v(&stream);
  uint8_t sector[512];
  ExfatVolume xv(&stream);
  // A volume is remembered unless one at the same place or with the same structures is known;
  // past the cap it is only counted.
  auto remember = [&](uint64_t offset, const std::string &label, int32_t code, const VolumeKey &key) {
    if (known == nullptr) {
      fs = deep_fs(static_cast<ScxContext *>(m->scan), true);
      known = fat_of(fs);
      if (known == nullptr) return;
    }
    if (has_volume(known, offset)) return;
    for (const FoundVolume &f : known->volumes)
      if (f.fat_code == code && f.key == key) return;
    if (known->volumes.size() >= kMaxFoundVolumes) {
      known->not_walked++;
      return;
    }
    known->volumes.push_back({offset, label, code, key});
    if (known->volumes.size() == 1) {
      known->label = label;
      known->fat_code = code;
      fs->displayName = ffs_display_name(kFatFsType, label.c_str());
    }
  };
  if (stream.read_at(0, sector, sizeof sector) && exfat_parse_boot_sector(&xv, sector, sizeof sector)) {
    // The backup boot region sits 12 sectors after the main one: the same volume.
    uint64_t back = 12ull * xv.bytes_per_sector;
    if (known != nullptr)
      for (const FoundVolume &f : known->volumes)
        if (f.fat_code == kExfatCode && span->start == f.offset + back) return 2;
    // A backup region whose main region is unreadable: the volume starts 12 sectors back.
    if (span->start >= back) {
      MediaStream main_stream(medium, span->start - back);
      ExfatVolume main_v(&main_stream);
      if (exfat_open(&main_v)) {
        remember(span->start - back, main_v.label, kExfatCode, key_of(span->start - back, main_v));
        return 2;
      }
    }
    if (exfat_open(&xv)) remember(span->start, xv.label, kExfatCode, key_of(span->start, xv));
    return 2;
  }
  if (!stream.read_at(0, sector, sizeof sector) ||
      !fat_parse_boot_sector(&v, sector, sizeof sector, nullptr) || !fat_valid(&v)) {
    return 2;
  }
  // A FAT32 volume's backup boot sector sits 3072 bytes after the primary: the same volume.
  if (known != nullptr) {
    for (const FoundVolume &f : known->volumes) {
      if (span->start != f.offset + 3072) continue;
      uint8_t primary[512];
      MediaStream at(medium, f.offset);
      if (at.read_at(0, primary, sizeof primary) && std::equal(sector, sector + 512, primary)) return 2;
    }
  }
  remember(span->start, fat_volume_label(&v), fat_code_of(v), key_of(span->start, v));
  return 2;
}

// Walks the volumes the parse found into the file system's catalog (once per scan).
int walk_found_volumes(ScxContext *scx, ScxFs *fs) {
  FatFs *f = fat_of(fs);
  if (scx == nullptr || f == nullptr || scx->media == nullptr || f->walked) return 0;
  f->index.clear();
  f->indexed = false;
  if (f->volumes.empty()) return 0;
  if (f->not_walked > 0) {
    print_message("%s: %lld further file systems found on the card are not walked (at most %zu are)",
                  "fat_post_scan", static_cast<long long>(f->not_walked), kMaxFoundVolumes);
    f->not_walked = 0;
  }
  const std::vector<FoundVolume> &volumes = f->volumes;
  int status = open_for_writing(f);
  try {
    for (const FoundVolume &vol : volumes) {
      if (status != 0) break;
      MediaStream stream(scx->media, vol.offset);
      FatVolume v(&stream);
      ExfatVolume xv(&stream);
      if (vol.fat_code == kExfatCode ? !exfat_open(&xv) : !fat_valid(&v)) continue;
      int64_t parent = kRootId;
      if (volumes.size() > 1) {
        NodeRow folder;
        folder.is_dir = true;
        folder.name = cut_name(cx_format("%s (offset %llu)", vol.label.empty() ? "FAT" : vol.label.c_str(),
                                         static_cast<unsigned long long>(vol.offset)));
        folder.fs_id = 2;
        folder.fs_pid = 1;
        parent = write_node(f, folder);
        if (parent < 0) {
          status = static_cast<int>(parent);
          break;
        }
      }
      int st2 = vol.fat_code == kExfatCode ? walk_exfat_volume(f, &xv, vol.offset, parent, FAT_WALK_DELETED)
                                           : walk_volume(f, &v, vol.offset, parent, FAT_WALK_DELETED);
      if (st2 == kVKStatusAborted) {
        status = st2;
        break;
      }
    }
  } catch (const std::bad_alloc &) {
    status = out_of_memory("fat_post_scan");
  }
  const int result = end_writing(f, status);
  if (result == 0) f->walked = true;
  return result;
}

// Before pictures are joined: the volumes found are walked (jra_fs_hint.h).
// A walk that fails (its catalog cannot be written) does not stop the carving: the joining
// goes on without the hint and the walk is tried again after the post-processing. Only the
// user's abort ends the post-processing here.
int volume_walk(CbrContext *, md *) {
  ScxContext *scx = scan_of_module();
  const int r = walk_found_volumes(scx, deep_fs(scx, false));
  if (r != 0 && r != kVKStatusAborted) {
    trace_report("%s: the volumes found could not be walked (%d)", "fat_volume_walk", r);
    return 0;
  }
  return r;
}

// After the post-processing: volumes not walked yet (a post-processing without the walk
// before the joining) are walked now.
int fm_post_scan(FileModule *m) {
  auto *scx = static_cast<ScxContext *>(m->scan);
  return walk_found_volumes(scx, deep_fs(scx, false));
}

// ---- The index of the files, for the joining and the merge --------------------------------

// Reads the files of the catalog (a connection of its own, read-only: the catalog's own
// connection and caches are left alone). False when the catalog cannot be read.
bool load_index(FatFs *f) {
  if (f->indexed) return true;
  f->index.clear();
  sqlite3 *h = nullptr;
  const std::string path = catdb_get_path(f->db);
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return false;
  }
  std::string sql = "SELECT id, size, deleted, damaged, num_exts";
  for (int i = 0; i < kInlineExtents; ++i) sql += cx_format(", ext%d_start, ext%d_len", i, i);
  sql += " FROM nodes WHERE is_dir = 0 AND num_exts > 0;";
  sqlite3_stmt *s = nullptr;
  bool ok = sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK;
  std::vector<size_t> more;  // files with extents in the extents table
  while (ok) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      ok = false;
      break;
    }
    IndexedFile file;
    file.id = sqlite3_column_int64(s, 0);
    file.size = static_cast<uint64_t>(std::max<int64_t>(sqlite3_column_int64(s, 1), 0));
    file.deleted = sqlite3_column_int64(s, 2) != 0;
    file.damaged = sqlite3_column_int64(s, 3) != 0;
    const int64_t n = sqlite3_column_int64(s, 4);
    for (int i = 0; i < kInlineExtents && i < n; ++i) {
      int64_t start = sqlite3_column_int64(s, 5 + 2 * i);
      int64_t len = sqlite3_column_int64(s, 6 + 2 * i);
      if (start >= 0 && len > 0) file.extents.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(len)});
    }
    if (n > kInlineExtents) more.push_back(f->index.size());
    if (!file.extents.empty()) f->index.push_back(std::move(file));
  }
  sqlite3_finalize(s);
  if (ok && !more.empty()) {
    const char *q = "SELECT * FROM extents WHERE id = ? AND which = 0 ORDER BY num ASC;";
    ok = sqlite3_prepare_v2(h, q, -1, &s, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < more.size(); ++i) {
      IndexedFile &file = f->index[more[i]];
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, file.id);
      while (sqlite3_step(s) == SQLITE_ROW) {
        const int cols = sqlite3_column_count(s);
        for (int c = 3; c + 1 < cols; c += 2) {
          if (sqlite3_column_type(s, c) == SQLITE_NULL) break;
          int64_t start = sqlite3_column_int64(s, c);
          int64_t len = sqlite3_column_int64(s, c + 1);
          if (start >= 0 && len > 0) file.extents.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(len)});
        }
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  if (!ok) {
    f->index.clear();
    return false;
  }
  std::stable_sort(f->index.begin(), f->index.end(),
                   [](const IndexedFile &a, const IndexedFile &b) { return a.start() < b.start(); });
  f->indexed = true;
  return true;
}

// The walked file system of the scan being post-processed, with its index; null when there is
// none.
FatFs *indexed_fs() {
  FatFs *f = fat_of(deep_fs(scan_of_module(), false));
  if (f == nullptr || !f->walked || f->writing) return nullptr;
  return load_index(f) ? f : nullptr;
}

void fs_hint(md *, JraFsHint *hint) {
  FatFs *f = indexed_fs();
  if (f == nullptr) return;
  for (const IndexedFile &file : f->index) {
    if (file.deleted) continue;
    for (const JraExtent &e : file.extents) hint->live.push_back(e);
    if (file.sound()) hint->sound_files.push_back({file.start(), file.extents});
  }
}

// The clusters of live files on the volumes the deep scan found (their FAT entries, or the
// exFAT allocation bitmap, mark them in use), for the search of pictures' continuations.
void allocated_clusters(md *medium, std::vector<JraExtent> *out) {
  FatFs *st = fat_of(deep_fs(scan_of_module(), false));
  if (st == nullptr || medium == nullptr) return;
  auto add = [&](uint64_t base, uint64_t offset, uint64_t size) {
    const uint64_t start = base + offset;
    if (!out->empty() && out->back().start + out->back().length == start) out->back().length += size;
    else out->push_back({start, size});
  };
  for (const FoundVolume &vol : st->volumes) {
    MediaStream stream(medium, vol.offset);
    if (vol.fat_code == kExfatCode) {
      ExfatVolume xv(&stream);
      if (!exfat_open(&xv)) continue;
      for (uint64_t c = 2; exfat_cluster_in_range(&xv, c); ++c) {
        uint64_t at = 0;
        if (exfat_cluster_in_use(&xv, static_cast<uint32_t>(c)) && exfat_cluster_offset(&xv, static_cast<uint32_t>(c), &at))
          add(vol.offset, at, xv.cluster_size);
      }
      continue;
    }
    FatVolume v(&stream);
    if (!fat_valid(&v)) continue;
    for (uint64_t c = 2; fat_cluster_in_range(&v, c); ++c) {
      uint32_t next = 0;
      uint64_t at = 0;
      if (!fat_next_cluster(&v, static_cast<uint32_t>(c), 0, &next)) break;
      if (next != 0 && fat_cluster_offset(&v, static_cast<uint32_t>(c), &at)) add(vol.offset, at, v.cluster_size);
    }
  }
}

// ---- One result per file: the merge with carved files -------------------------------------

std::vector<JraExtent> merged_pieces(const std::vector<JraExtent> &in) {
  std::vector<JraExtent> out;
  for (const JraExtent &e : in) {
    if (e.length == 0) continue;
    if (!out.empty() && out.back().start + out.back().length == e.start) out.back().length += e.length;
    else out.push_back(e);
  }
  return out;
}

// Reads len bytes of a file's pieces from byte pos of the file.
bool read_pieces(md *m, const std::vector<JraExtent> &pieces, uint64_t pos, uint8_t *buf, size_t len) {
  for (const JraExtent &e : pieces) {
    if (len == 0) break;
    if (pos >= e.length) {
      pos -= e.length;
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(len, e.length - pos));
    if (media_seek(m, static_cast<int64_t>(e.start + pos)) != 0 ||
        media_read(m, buf, static_cast<int64_t>(take)) != static_cast<int64_t>(take))
      return false;
    buf += take;
    len -= take;
    pos = 0;
  }
  return len == 0;
}

// The same bytes through two lists of pieces of equal total length.
bool same_contents(md *m, const std::vector<JraExtent> &a, const std::vector<JraExtent> &b, uint64_t size) {
  if (m == nullptr) return false;
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> x(kChunk), y(kChunk);
  for (uint64_t pos = 0; pos < size; pos += kChunk) {
    if (be_get_flag(kBeAbortRequested)) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - pos));
    if (!read_pieces(m, a, pos, x.data(), n) || !read_pieces(m, b, pos, y.data(), n)) return false;
    if (std::memcmp(x.data(), y.data(), n) != 0) return false;
  }
  return true;
}

bool merge_begin(CbrContext *) {
  FatFs *f = indexed_fs();
  if (f == nullptr) return false;
  f->notes.clear();
  return !f->index.empty();
}

int merge_offer(CbrContext *, const CatCarvedFile &c) {
  FatFs *f = indexed_fs();
  if (f == nullptr || c.size == 0) return CAT_MERGE_APART;
  auto it = std::lower_bound(f->index.begin(), f->index.end(), c.start,
                             [](const IndexedFile &x, uint64_t s) { return x.start() < s; });
  if (it == f->index.end() || it->start() != c.start) return CAT_MERGE_APART;
  std::vector<JraExtent> carved;
  for (const CatDbExtent &e : c.pieces)
    if (e.start >= 0 && e.length > 0) carved.push_back({static_cast<uint64_t>(e.start), static_cast<uint64_t>(e.length)});
  if (carved.empty()) carved.push_back({c.start, c.size});
  carved = merged_pieces(carved);
  auto fits = [&](const IndexedFile &file) {
    if (file.covered() != file.size) return false;
    std::vector<JraExtent> mine = merged_pieces(file.extents);
    if (file.size == c.size) {
      bool same = mine.size() == carved.size();
      for (size_t i = 0; same && i < mine.size(); ++i)
        same = mine[i].start == carved[i].start && mine[i].length == carved[i].length;
      return same || same_contents(medium_of_module(), mine, carved, c.size);
    }
    // A carve cut short (no end marker: the picture goes on elsewhere) of a live file whose
    // chain is sound: the chain gives the whole picture, the carve is its first part.
    if (c.size < file.size && (c.flags & CATDB_FLAG_BAD) != 0 && file.sound()) {
      if (carved.size() == 1 && mine.front().length >= c.size) return true;
      return same_contents(medium_of_module(), mine, carved, c.size);
    }
    return false;
  };
  // Live files first: a deleted entry may point at clusters a live file holds now.
  std::vector<const IndexedFile *> here;
  for (auto i = it; i != f->index.end() && i->start() == c.start; ++i) here.push_back(&*i);
  std::stable_partition(here.begin(), here.end(), [](const IndexedFile *x) { return !x->deleted; });
  for (const IndexedFile *file : here) {
    if (!fits(*file)) continue;
    MergeNote note;
    note.id = file->id;
    note.carved = c;
    f->notes.push_back(std::move(note));
    return CAT_MERGE_SAME;
  }
  for (const IndexedFile *file : here) {
    MergeNote note;
    note.id = file->id;
    note.disputed = true;
    f->notes.push_back(std::move(note));
  }
  return CAT_MERGE_DISPUTED;
}

int merge_end(CbrContext *, bool complete) {
  static const char *const kFn = "fat_merge_carved";
  FatFs *f = fat_of(deep_fs(scan_of_module(), false));
  if (f == nullptr) return 0;
  std::vector<MergeNote> notes = std::move(f->notes);
  f->notes.clear();
  if (!complete || notes.empty()) return 0;
  int st = open_for_writing(f);
  sqlite3 *h = catdb_handle(f->db);
  if (st != 0 || h == nullptr || !has_merge_columns(h)) {
    if (f->writing) finish_catalog(f);
    trace_report("%s: the catalog cannot take what carving found", kFn);
    return st != 0 ? st : 0;
  }
  sqlite3_stmt *same = nullptr;
  sqlite3_stmt *disputed = nullptr;
  bool ok = sqlite3_prepare_v2(h,
                               "UPDATE nodes SET carved_name = ?, carved_type = ?, carved_creator = ?, "
                               "carved_flags = ?, carved_date = ?, duration = ? WHERE id = ?;",
                               -1, &same, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(h, "UPDATE nodes SET disputed = 1 WHERE id = ?;", -1, &disputed, nullptr) ==
                SQLITE_OK;
  for (size_t i = 0; ok && i < notes.size(); ++i) {
    const MergeNote &n = notes[i];
    sqlite3_stmt *s = n.disputed ? disputed : same;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (n.disputed) {
      sqlite3_bind_int64(s, 1, n.id);
    } else {
      const CatCarvedFile &c = n.carved;
      sqlite3_bind_text(s, 1, c.path.data(), static_cast<int>(c.path.size()), SQLITE_TRANSIENT);
      if (c.type != 0 || c.creator != 0) {
        sqlite3_bind_int64(s, 2, c.type);
        sqlite3_bind_int64(s, 3, c.creator);
      }
      sqlite3_bind_int64(s, 4, c.flags);
      if (c.captured > 0) sqlite3_bind_int64(s, 5, c.captured);
      if (c.duration > 0) sqlite3_bind_int64(s, 6, c.duration);
      sqlite3_bind_int64(s, 7, n.id);
    }
    ok = sqlite3_step(s) == SQLITE_DONE;
  }
  if (!ok) trace_db(h, kFn, 1);
  sqlite3_finalize(same);
  sqlite3_finalize(disputed);
  int fin = catdb_close(f->db);
  f->writing = false;
  return ok && fin == 0 ? 0 : kVKStatusCatalogError;
}

const CatMergeOps kMergeOps = {merge_begin, merge_offer, merge_end};

void fm_free_state(FileModule *m) {
  delete state_of(m);
  m->state = nullptr;
}

int fm_load_props(FileModule *m) {
  PropNode *node = prop_node(kFatPropPath, true);
  m->enabled = node == nullptr || prop_get_int(node, PK_ENABLED, 1, 0) != 0 ? 1 : 0;
  return 0;
}

void register_module() {
  FileModule *m = fm_get_or_create(FM_ID_FAT);
  if (m == nullptr) return;
  if (m->state == nullptr) {
    m->state = new FatModuleState();
    m->free_state = fm_free_state;
  }
  m->fs_module = 1;
  m->fs_type = kFatFsType;
  m->name = "FAT";
  m->ops.start_bytes = fm_start_bytes;
  m->ops.match_start = fm_match_start;
  m->ops.parse = fm_parse;
  m->ops.post_scan = fm_post_scan;
  m->ops.load_props = fm_load_props;
  fm_load_props(m);
}

}  // namespace

// ---- Public ---------------------------------------------------------------------------------

bool fat_find_volume(md *m, int64_t *offset) {
  if (m == nullptr) return false;
  for (uint64_t base : candidate_offsets(m)) {
    MediaStream stream(m, base);
    FatVolume v(&stream);
    ExfatVolume xv(&stream);
    if (exfat_open(&xv) || volume_at(&stream, &v)) {
      *offset = static_cast<int64_t>(base);
      return true;
    }
  }
  return false;
}

int fat_quickscan(ScxContext *scx, ScxFs *fs, md *m, bool deleted) {
  static const char *const kFn = "fat_quickscan";
  if (!module_enabled()) {
    trace_report("%s: disabled", kFn);
    return kVKStatusQuickScanDisabled;
  }
  if (m == nullptr) return kVKStatusNoMedia;
  trace_report("%s: dev=%s", kFn, m->path.c_str());
  if (media_open(m) != 0) {
    print_message("DOVE media could not be opened");
    return kVKStatusNoMedia;
  }
  struct Closer {
    md *m;
    ~Closer() { media_close(m); }
  } closer{m};
  int64_t base = 0;
  if (!fat_find_volume(m, &base)) return kVKStatusFailed;
  if (fs->impl == nullptr && sfs_create(scx, fs) != 0) return kVKStatusFailed;
  FatFs *f = fat_of(fs);
  MediaStream stream(m, static_cast<uint64_t>(base));
  FatVolume v(&stream);
  ExfatVolume xv(&stream);
  bool exfat = exfat_open(&xv);
  if (!exfat && !volume_at(&stream, &v)) return kVKStatusFailed;
  f->label = exfat ? xv.label : fat_volume_label(&v);
  f->fat_code = exfat ? kExfatCode : fat_code_of(v);
  fs->displayName = ffs_display_name(kFatFsType, f->label.c_str());
  int status = open_for_writing(f);
  unsigned options = deleted ? FAT_WALK_DELETED : 0u;
  try {
    if (status == 0)
      status = exfat ? walk_exfat_volume(f, &xv, static_cast<uint64_t>(base), kRootId, options)
                     : walk_volume(f, &v, static_cast<uint64_t>(base), kRootId, options);
  } catch (const std::bad_alloc &) {
    status = out_of_memory(kFn);
  }
  return end_writing(f, status);
}

void fat_register_types() {
  scan_register_fs_driver(kFatFsType, &kDriverOps);
  scx_register_fs_type(kFatFsType, &kScxOps);
  ffs_register_type(kFatFsType, &kFfsOps);
}

void fat_register() {
  fat_register_types();
  register_module();
  jra_set_allocated_source(allocated_clusters);
  jra_set_fs_hint_source(fs_hint);
  jra_set_volume_walk(volume_walk);
  cat_set_merge(&kMergeOps);
}
