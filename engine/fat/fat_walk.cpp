// The walk of a FAT or exFAT volume into the catalog, and the quick and deleted-files scans
// (see fat_internal.h).
#include "fat/fat_internal.h"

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
#include "catalog/found_fs.h"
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
#include "scan/fs_types.h"
#include "scan/jpeg_reassembly.h"
#include "scan/jpeg_join_fs_hint.h"
#include "scan/scan_ctx.h"

namespace fatfs {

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
                  "too_deep", r->name.c_str(), kFatMaxDepth);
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
    if (!ok) trace_report("%s: no extents for %s", "walk_entry", r.name.c_str());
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
    trace_report("%s: folder %s at cluster %u was walked already", "walk_entry",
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
    if (!ok) trace_report("%s: no extents for %s", "exfat_walk_entry", r.name.c_str());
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

std::vector<uint64_t> candidate_offsets(Medium *m) {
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

}  // namespace fatfs

using namespace fatfs;

// ---- Public ---------------------------------------------------------------------------------

bool fat_find_volume(Medium *m, int64_t *offset) {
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

int fat_quickscan(ScanContext *scx, ScanFs *fs, Medium *m, bool deleted) {
  static const char *const kFn = "fat_quickscan";
  if (!module_enabled()) {
    trace_report("%s: disabled", kFn);
    return kVKStatusQuickScanDisabled;
  }
  if (m == nullptr) return kVKStatusNoMedia;
  trace_report("%s: dev=%s", kFn, m->path.c_str());
  if (media_open(m) != 0) {
    print_message("%s: %s could not be opened", kFn, m->path.c_str());
    return kVKStatusNoMedia;
  }
  struct Closer {
    Medium *m;
    ~Closer() { media_close(m); }
  } closer{m};
  int64_t base = 0;
  if (!fat_find_volume(m, &base)) return kVKStatusFailed;
  if (fs->impl == nullptr && fat_fs_create(scx, fs) != 0) return kVKStatusFailed;
  FatFs *f = fat_of(fs);
  MediaStream stream(m, static_cast<uint64_t>(base));
  FatVolume v(&stream);
  ExfatVolume xv(&stream);
  bool exfat = exfat_open(&xv);
  if (!exfat && !volume_at(&stream, &v)) return kVKStatusFailed;
  f->label = exfat ? xv.label : fat_volume_label(&v);
  f->fat_code = exfat ? kExfatCode : fat_code_of(v);
  fs->displayName = found_fs_display_name(kFatFsType, f->label.c_str());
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
