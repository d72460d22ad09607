// Found file systems: the carved files' type, the common context and its archive block "fs",
// the display names and the node operations the host reaches through keys.
#include "catalog/found_fs.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>
#include <cstring>
#include <mutex>

#include "catalog/catbuild.h"
#include "catalog/catdb.h"
#include "catalog/fsmerge.h"
#include "foundation/status.h"
#include "scan/carve.h"
#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/lstr.h"
#include "media/media.h"
#include "scan/fs_types.h"
#include "scan/scan_ctx.h"

namespace {

// ---- The carved files' operations, over the catalog database.

// The node's name, cut to the record on a character boundary (the scan library does not link
// the front end's helper).
void set_name(VK::NodeInfo *info, const std::string &name) {
  size_t n = std::min(name.size(), sizeof info->name - 1);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  std::memcpy(info->name, name.data(), n);
  info->name[n] = '\0';
}

CarveContext *carve_of(FoundFsContext *ctx) {
  return ctx->fs != nullptr && ctx->fs->type == kScanFsCbr ? static_cast<CarveContext *>(ctx->fs->impl)
                                                            : nullptr;
}

// The catalog, open for reading; null when there is none (yet).
CatDb *reading_catalog(FoundFsContext *ctx) {
  CarveContext *cbr = carve_of(ctx);
  if (cbr == nullptr) return nullptr;
  if (cbr->catalog_mode != CARVE_CATALOG_READING &&
      carve_set_catalog_mode(cbr, CARVE_CATALOG_READING) != 0) {
    return nullptr;
  }
  return carve_catalog(cbr);
}

int64_t catalog_id(CatDb *db, int64_t id) {
  return id == CATDB_ROOT_ALIAS ? catdb_root_id(db) : id;
}

int carve_node_info(FoundFsContext *ctx, int64_t id, VK::NodeInfo *out) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  id = catalog_id(db, id);
  CatDbNode node;
  if (catdb_get_node(db, id, &node) != 0) {
    trace_report("%s: keynum %lld not found\n", "carve_node_info", static_cast<long long>(id));
    return kVKStatusFailed;
  }
  int state = 0;
  if (id == catdb_root_id(db)) {
    state = catdb_root_selection(db);
  } else if (catdb_get_selection(db, id, &state) != 0) {
    trace_report("%s: Can't get selection for keynum %lld\n", "carve_node_info",
                 static_cast<long long>(id));
    return kVKStatusFailed;
  }
  out->id = node.id;
  out->parentId = node.pid;
  out->flags = (static_cast<uint32_t>(state) & VK::kVKNodeSelectionMask) |
               (node.is_dir ? VK::kVKNodeFolder : 0u) |
               (!node.is_dir && (node.flags & CATDB_FLAG_BAD) != 0 ? VK::kVKNodeIncomplete : 0u) |
               (!node.is_dir && (node.flags & CATDB_FLAG_REASSEMBLED) != 0 ? VK::kVKNodeReassembled : 0u) |
               (!node.is_dir && (node.flags & CATDB_FLAG_DISPUTED) != 0 ? VK::kVKNodeDisputed : 0u);
  out->childCount = static_cast<int32_t>(std::clamp<int64_t>(node.num_children, 0, INT32_MAX));
  out->start = node.start;
  out->size = node.is_dir ? 0 : node.size;
  out->created = out->modified = node.date_created;
  // A date read from the file itself (a photo's Exif date, a movie's creation time) is its
  // capture date; other carved files carry the time of their scan.
  if (!node.is_dir && (node.flags & CATDB_FLAG_DATED) != 0) out->captured = node.date_created;
  out->fsNumber1 = static_cast<int32_t>(node.hfs_type);
  out->fsNumber2 = static_cast<int32_t>(node.hfs_creator);
  out->duration = node.duration;
  set_name(out, node.name);
  if (!node.is_dir) {
    out->extentCount = 1;
    out->extents[0].start = node.start;
    out->extents[0].length = node.size;
    std::vector<CatDbExtent> pieces;
    if ((node.flags & CATDB_FLAG_REASSEMBLED) != 0 && catdb_get_extents(db, id, 0, &pieces) == 0 &&
        !pieces.empty()) {
      out->extentCount = static_cast<int32_t>(std::min<size_t>(pieces.size(), 8));
      for (size_t i = 0; i < pieces.size() && i < 8; ++i) {
        out->extents[i].start = pieces[i].start;
        out->extents[i].length = pieces[i].length;
      }
    }
  }
  return 0;
}

int carve_children(FoundFsContext *ctx, int64_t id, std::vector<int64_t> *out) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  return catdb_get_children_keynums(db, catalog_id(db, id), out);
}

int carve_root_children_count(FoundFsContext *ctx, int64_t *out) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  std::vector<int64_t> ids;
  int st = catdb_get_children_keynums(db, catdb_root_id(db), &ids);
  *out = static_cast<int64_t>(ids.size());
  return st;
}

int carve_node_select(FoundFsContext *ctx, int64_t id, int state) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  int st = catdb_node_select(db, catalog_id(db, id), state);
  found_fs_sync_selection(ctx);
  return st;
}

int carve_extents(FoundFsContext *ctx, int64_t id, std::vector<FoundFsExtent> *out) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  std::vector<CatDbExtent> extents;
  if (catdb_get_extents(db, id, 0, &extents) == 0 && !extents.empty()) {
    for (const CatDbExtent &e : extents) out->push_back({e.start, e.length});
    return 0;
  }
  // A carved file is one run of bytes.
  CatDbNode node;
  if (catdb_get_node(db, id, &node) != 0) return kVKStatusFailed;
  if (!node.is_dir && node.size > 0) out->push_back({node.start, node.size});
  return 0;
}

int carve_open_catalog(FoundFsContext *ctx, int mode) {
  CarveContext *cbr = carve_of(ctx);
  return cbr != nullptr ? carve_set_catalog_mode(cbr, mode) : kVKStatusNoFileSystem;
}

int carve_close_catalog(FoundFsContext *ctx) {
  CarveContext *cbr = carve_of(ctx);
  return cbr != nullptr ? carve_set_catalog_mode(cbr, CARVE_CATALOG_CLOSED) : 0;
}

// The carved files' catalog for the scan's record; none while it is being built.
CatDb *carve_record_catalog(FoundFsContext *ctx) {
  CarveContext *cbr = carve_of(ctx);
  if (cbr == nullptr || cbr->catalog_mode == CARVE_CATALOG_BUILDING ||
      cbr->catalog_mode == CARVE_CATALOG_APPENDING) {
    return nullptr;
  }
  return reading_catalog(ctx);
}

// The carved files' type: the carving state of the scan layer and the catalog built from it.
const FsTypeOps kCarvedFiles = {
    .type = kFsCbr,
    .shortName = "CBR",
    .logName = "cbr",
    // The carving state is made with the operations of the catalog built from it.
    .create = [](ScanContext *scx, ScanFs *fs) { return carve_fs_create(scx, fs, catb_catalog_ops()); },
    .archive = carve_fs_archive,
    .unarchive = [](ScanContext *scx, ScanFs *fs, Archive *ar) {
      return carve_fs_unarchive(scx, fs, ar, catb_catalog_ops());
    },
    .free = carve_fs_free,
    .postprocess = carve_fs_postprocess,
    .node_info = carve_node_info,
    .children = carve_children,
    .root_children_count = carve_root_children_count,
    .node_select = carve_node_select,
    .extents = carve_extents,
    .open_catalog = carve_open_catalog,
    .close_catalog = carve_close_catalog,
    .reading_catalog = carve_record_catalog,
};

// The catalog of any type, for the scan's record: only one already open for reading counts
// for the selection (opening happens when the record is refreshed).
CatDb *record_catalog(FoundFsContext *ctx, bool open) {
  if (ctx->ops == nullptr || ctx->ops->reading_catalog == nullptr) return nullptr;
  if (!open) {
    CarveContext *cbr = carve_of(ctx);
    if (cbr != nullptr && cbr->catalog_mode != CARVE_CATALOG_READING) return nullptr;
  }
  return ctx->ops->reading_catalog(ctx);
}

int archive_fail(const char *where, int status) {
  trace_report("%s: archive error for %d", where, status);
  return status;
}

// The fields of the block in their order, shared by writing and reading.
template <typename Fn>
void for_each_field(FoundFsContext *c, Fn &&fn) {
  fn.i32("fs_type", &c->fs_type);
  fn.i32("index", &c->index);
  fn.i32("subtype", &c->stored.subtype);
  fn.i64("n_orphans", &c->stored.n_orphans);
  fn.i64("id_root", &c->id_root);
  fn.i64("id_catalog", &c->stored.id_catalog);
  fn.i64("id_orphans", &c->stored.id_orphans);
  fn.i64("kn_catalog", &c->stored.kn_catalog);
  fn.i64("kn_orphans", &c->stored.kn_orphans);
  fn.i64("n_keys_total", &c->stored.n_keys_total);
  fn.i64("n_files_total", &c->n_files_total);
  fn.i64("n_dirs_total", &c->n_dirs_total);
  fn.i32("sort", &c->stored.sort);
  fn.i32("n_key_index", &c->stored.n_key_index);
  fn.i32("n_ext_index", &c->stored.n_ext_index);
  fn.i32("n_cal", &c->stored.n_cal);
  fn.raw("user_abl", &c->stored.user_abl, sizeof c->stored.user_abl);
  fn.i32("current_abl_set", &c->stored.current_abl_set);
  fn.i64("catpos", &c->stored.catpos);
  fn.raw("fskey", c->stored.fskey, sizeof c->stored.fskey);
  fn.i64("max_dir_entries", &c->stored.max_dir_entries);
  fn.i32("mode", &c->stored.mode);
  fn.i32("cat_mode", &c->stored.cat_mode);
  fn.raw("selected", &c->selected, sizeof c->selected);
  fn.raw("recovered", &c->recovered, sizeof c->recovered);
  fn.i64("biggest_id", &c->stored.biggest_id);
  fn.i64("mean_id_conflict_block", &c->stored.mean_id_conflict_block);
  fn.i32("n_id_conflicts", &c->stored.n_id_conflicts);
  fn.i32("recurse_depth", &c->stored.recurse_depth);
  fn.i32("recurse_limit", &c->stored.recurse_limit);
  fn.i32("filter", &c->stored.filter);
  fn.i32("options", reinterpret_cast<int32_t *>(&c->options));
  fn.raw("path", c->stored.path, sizeof c->stored.path);
  fn.raw("orphans_name", c->stored.orphans_name, sizeof c->stored.orphans_name);
  fn.i32("postprocess_step", &c->stored.postprocess_step);
  fn.i32("in_postprocess", &c->stored.in_postprocess);
  fn.i32("cat_grp", &c->stored.cat_grp);
  fn.i64("cat_loc", &c->stored.cat_loc);
  fn.i64("prev_cat_loc", &c->stored.prev_cat_loc);
}

struct Writer {
  Archive *ar;
  int status = 0;
  void i32(const char *name, int32_t *v) {
    if (status == 0) status = archive_put_int(ar, name, *v);
  }
  void i64(const char *name, int64_t *v) {
    if (status == 0) status = archive_put_int64(ar, name, *v);
  }
  void raw(const char *name, void *p, size_t n) {
    if (status == 0) status = archive_put_bytes(ar, name, p, n);
  }
};

struct Reader {
  Archive *ar;
  int status = 0;
  void i32(const char *name, int32_t *v) {
    if (status == 0) status = archive_get_int(ar, name, v);
  }
  void i64(const char *name, int64_t *v) {
    if (status == 0) status = archive_get_int64(ar, name, v);
  }
  void raw(const char *name, void *p, size_t n) {
    const uint8_t *data = nullptr;
    size_t len = 0;
    if (status != 0) return;
    status = archive_get_bytes(ar, name, &data, &len);
    if (status == 0 && len != n) {
      trace_report("%s: %s holds %zu bytes instead of %zu", "found_fs_unarchive", name, len, n);
      status = kVKStatusArchiveUnreadable;
    }
    if (status == 0) std::memcpy(p, data, n);
  }
};

// The common context's part of the scan's archive, after each file system's own items.
const FsTypeOps kCommon = {
    .logName = "fs",
    .archive = [](ScanContext *scx, ScanFs *fs, Archive *ar) { return found_fs_archive(found_fs_context(scx, fs), ar); },
    .unarchive = [](ScanContext *scx, ScanFs *fs, Archive *ar) { return found_fs_unarchive(found_fs_context(scx, fs), ar); },
};

}  // namespace

void found_fs_init() {
  fs_type_set_common(&kCommon);
  fs_type_add(&kCarvedFiles);
}

void found_fs_sync_selection(FoundFsContext *ctx) {
  if (ctx == nullptr || ctx->fs == nullptr) return;
  CatDb *db = record_catalog(ctx, false);
  TreeInfo info{};
  if (db == nullptr || catdb_get_tree_info(db, &info) != 0) return;
  ctx->fs->selectionState = catdb_root_selection(db);
  ctx->fs->treeInfo = info;
  ctx->selected.files = static_cast<int64_t>(info.numFiles);
  ctx->selected.folders = static_cast<int64_t>(info.numFolders);
  ctx->selected.bytes = static_cast<int64_t>(info.estimatedSize);
}

void found_fs_refresh_scan(ScanContext *scx) {
  if (scx == nullptr) return;
  for (ScanFs *f : scx->fsList) {
    FoundFsContext *ctx = found_fs_context(scx, f);
    if (ctx == nullptr) continue;
    if (f->displayName.empty()) f->displayName = found_fs_display_name(f->type, nullptr);
    // A scan still running owns its catalog for writing.
    if (scx->state == kScanStateScanning || scx->state == kScanStateSuspending) continue;
    CatDb *db = record_catalog(ctx, true);
    int64_t files = 0;
    int64_t folders = 0;
    int64_t bytes = 0;
    if (db == nullptr || catdb_totals(db, &files, &folders, &bytes) != 0) continue;
    ctx->n_files_total = files;
    ctx->n_dirs_total = folders;
    f->nodeCount = files + folders;
    found_fs_sync_selection(ctx);
  }
}

FoundFsContext *found_fs_context(ScanContext *scx, ScanFs *fs) {
  if (fs == nullptr) return nullptr;
  if (!fs->common) {
    auto ctx = std::make_shared<FoundFsContext>();
    ctx->fs_type = fs->type;
    ctx->index = fs->index;
    fs->common = ctx;
  }
  auto *ctx = static_cast<FoundFsContext *>(fs->common.get());
  ctx->scx = scx;
  ctx->fs = fs;
  ctx->index = fs->index;
  if (ctx->ops == nullptr) ctx->ops = fs_type_ops(fs->type);
  return ctx;
}

FoundFsContext *found_fs_by_key(uint64_t key) {
  if (key == kVKKeyNoScan) return nullptr;
  ScanContext *scx = scan_ctx_by_key(key);
  if (scx == nullptr) return nullptr;
  int index = vk_key_fs_index(key);
  for (ScanFs *f : scx->fsList) {
    if (f != nullptr && f->index == index && index != 0) return found_fs_context(scx, f);
  }
  return nullptr;
}

std::string found_fs_display_name(int type, const char *fsName) {
  if (type == kScanFsCbr) return lstr("Reconstructed Files");
  if (fsName != nullptr && fsName[0] != '\0') {
    std::string format = lstr("Found Files (%s)");
    size_t at = format.find("%s");
    if (at != std::string::npos) format.replace(at, 2, fsName);
    return format;
  }
  return lstr("Found Files");
}

int found_fs_archive(FoundFsContext *ctx, Archive *ar) {
  if (ctx == nullptr || ar == nullptr) return kVKStatusNoScan;
  int r = archive_start_block(ar, "fs");
  if (r != 0) return archive_fail("found_fs_archive", r);
  ctx->stored.n_key_index = static_cast<int32_t>(ctx->stored.key_index.size() / 16);
  ctx->stored.n_ext_index = static_cast<int32_t>(ctx->stored.ext_index.size() / 16);
  Writer w{ar};
  for_each_field(ctx, w);
  if (w.status == 0) {
    w.status = archive_put_bytes(ar, "abl_table", ctx->stored.abl_table.data(), ctx->stored.abl_table.size());
  }
  if (w.status == 0 && ctx->stored.n_key_index != 0) {
    w.status = archive_put_bytes(ar, "key_index", ctx->stored.key_index.data(),
                                 static_cast<size_t>(ctx->stored.n_key_index) * 16);
  }
  if (w.status == 0 && ctx->stored.n_ext_index != 0) {
    w.status = archive_put_bytes(ar, "ext_index", ctx->stored.ext_index.data(),
                                 static_cast<size_t>(ctx->stored.n_ext_index) * 16);
  }
  if (w.status == 0 && ctx->ops != nullptr && ctx->ops->archive_found != nullptr) {
    w.status = ctx->ops->archive_found(ctx, ar);
  }
  int e = archive_end_block(ar, "fs");
  if (w.status == 0) w.status = e;
  return w.status == 0 ? 0 : archive_fail("found_fs_archive", w.status);
}

int found_fs_unarchive(FoundFsContext *ctx, Archive *ar) {
  if (ctx == nullptr || ar == nullptr) return kVKStatusNoScan;
  int r = archive_start_block(ar, "fs");
  if (r != 0) return archive_fail("found_fs_unarchive", r);
  // Read into a scratch copy: the context changes only when the block checks out.
  FoundFsContext tmp;
  Reader rd{ar};
  for_each_field(&tmp, rd);
  int status = rd.status;
  if (status == 0 && (tmp.fs_type < 0 || tmp.fs_type >= kFsTypeLimit || fs_type_ops(tmp.fs_type) == nullptr)) {
    trace_report("%s: unknown file-system type %d", "found_fs_unarchive", tmp.fs_type);
    status = kVKStatusFailed;
  }
  if (status == 0 && (tmp.stored.n_key_index < 0 || tmp.stored.n_ext_index < 0)) status = kVKStatusArchiveUnreadable;
  if (status == 0) {
    const uint8_t *data = nullptr;
    size_t len = 0;
    if (archive_get_bytes(ar, "abl_table", &data, &len) == 0) tmp.stored.abl_table.assign(data, data + len);
    bool whole = true;
    if (tmp.stored.n_key_index != 0) {
      whole = archive_get_bytes(ar, "key_index", &data, &len) == 0 &&
              len == static_cast<size_t>(tmp.stored.n_key_index) * 16;
      if (whole) tmp.stored.key_index.assign(data, data + len);
    }
    if (whole && tmp.stored.n_ext_index != 0) {
      whole = archive_get_bytes(ar, "ext_index", &data, &len) == 0 &&
              len == static_cast<size_t>(tmp.stored.n_ext_index) * 16;
      if (whole) tmp.stored.ext_index.assign(data, data + len);
    }
    tmp.stored.path[sizeof tmp.stored.path - 1] = '\0';
    tmp.stored.orphans_name[sizeof tmp.stored.orphans_name - 1] = '\0';
    if (!whole) {
      // The index blocks do not match their counts: the restore ends here.
      trace_report("%s: index blocks do not match their counts", "found_fs_unarchive");
      tmp.stored.n_key_index = static_cast<int32_t>(tmp.stored.key_index.size() / 16);
      tmp.stored.n_ext_index = static_cast<int32_t>(tmp.stored.ext_index.size() / 16);
    }
    bool ownIndex = ctx->index == 0 || tmp.index == ctx->index;
    ScanContext *scx = ctx->scx;
    ScanFs *fs = ctx->fs;
    Medium *medium = ctx->medium;
    void *typeState = ctx->typeState;
    tmp.ops = fs_type_ops(tmp.fs_type);
    *ctx = std::move(tmp);
    ctx->scx = scx;
    ctx->fs = fs;
    ctx->medium = medium;
    ctx->typeState = typeState;
    if (whole && ownIndex && ctx->ops->unarchive_found != nullptr) status = ctx->ops->unarchive_found(ctx, ar);
  }
  archive_end_block(ar, "fs");
  return status == 0 ? 0 : archive_fail("found_fs_unarchive", status);
}

// ---- Node operations -------------------------------------------------------------------------

void found_fs_set_keys(const FoundFsContext *ctx, VK::NodeInfo *info) {
  int slot = ctx->scx != nullptr ? ctx->scx->slot : 0;
  auto key = [&](int64_t id) {
    return id == ctx->id_root ? vk_key_all_nodes(slot, ctx->index)
                              : vk_key_make(slot, ctx->index, static_cast<uint32_t>(id));
  };
  info->key = key(info->id);
  info->childrenKey = info->key;
  info->parentKey = info->id == ctx->id_root ? vk_key_scan_root(slot) : key(info->parentId);
  info->mediaId = ctx->scx != nullptr && ctx->scx->media != nullptr ? ctx->scx->media->id : 0;
}

namespace {

std::tuple<int, int32_t, int64_t> unreadable_key(const FoundFsContext *ctx, int64_t id) {
  return {ctx->scx != nullptr ? ctx->scx->serial : 0, ctx->index, id};
}

void flag_unreadable(const FoundFsContext *ctx, VK::NodeInfo *info) {
  if ((info->flags & VK::kVKNodeFolder) == 0 && found_fs_unreadable_bytes(ctx, info->id) > 0) {
    info->flags |= VK::kVKNodeUnreadableParts;
  }
}

}  // namespace

// Files recovered with unreadable parts are kept in the engine's file-system state, by scan
// (its serial, unique in a run), file-system index and node id. Written on the command
// thread, read by the host's.
void found_fs_note_unreadable(const FoundFsContext *ctx, int64_t id, int64_t bytes) {
  if (ctx == nullptr) return;
  EngineFs &fs = engine_fs();
  std::lock_guard<std::mutex> lock(fs.mutex);
  if (bytes > 0) {
    fs.unreadable[unreadable_key(ctx, id)] = bytes;
  } else {
    fs.unreadable.erase(unreadable_key(ctx, id));
  }
}

int64_t found_fs_unreadable_bytes(const FoundFsContext *ctx, int64_t id) {
  if (ctx == nullptr) return 0;
  EngineFs &fs = engine_fs();
  std::lock_guard<std::mutex> lock(fs.mutex);
  if (fs.unreadable.empty()) return 0;
  auto it = fs.unreadable.find(unreadable_key(ctx, id));
  return it != fs.unreadable.end() ? it->second : 0;
}

int found_fs_node_info(FoundFsContext *ctx, int64_t id, VK::NodeInfo *out) {
  if (ctx == nullptr || out == nullptr) return kVKStatusFailed;
  if (ctx->ops == nullptr || ctx->ops->node_info == nullptr) return kVKStatusNoFileSystem;
  std::memset(out, 0, sizeof *out);
  int st = ctx->ops->node_info(ctx, id, out);
  if (st == 0) {
    found_fs_set_keys(ctx, out);
    flag_unreadable(ctx, out);
  }
  return st;
}

int found_fs_children_infos(FoundFsContext *ctx, int64_t id, std::vector<VK::NodeInfo> *out) {
  if (ctx == nullptr || out == nullptr) return kVKStatusFailed;
  out->clear();
  if (ctx->ops == nullptr) return kVKStatusNoFileSystem;
  int st;
  if (ctx->ops->copy_children_infos != nullptr) {
    st = ctx->ops->copy_children_infos(ctx, id, out);
    if (st == 0) {
      for (VK::NodeInfo &info : *out) {
        found_fs_set_keys(ctx, &info);
        flag_unreadable(ctx, &info);
      }
    }
    return st;
  }
  if (ctx->ops->children == nullptr) return kVKStatusNoFileSystem;
  std::vector<int64_t> ids;
  st = ctx->ops->children(ctx, id, &ids);
  if (st != 0) return st;
  out->reserve(ids.size());
  for (int64_t child : ids) {
    VK::NodeInfo info{};
    if (found_fs_node_info(ctx, child, &info) == 0) out->push_back(info);
  }
  return 0;
}

int found_fs_node_select(FoundFsContext *ctx, int64_t id, int state) {
  if (ctx == nullptr || (state != 0 && state != 1)) return kVKStatusFailed;
  if (ctx->ops == nullptr || ctx->ops->node_select == nullptr) return kVKStatusNoFileSystem;
  return ctx->ops->node_select(ctx, id, state);
}

int found_fs_extents(FoundFsContext *ctx, int64_t id, std::vector<FoundFsExtent> *out) {
  if (ctx == nullptr || out == nullptr) return kVKStatusFailed;
  out->clear();
  if (ctx->ops == nullptr || ctx->ops->extents == nullptr) return kVKStatusNoFileSystem;
  return ctx->ops->extents(ctx, id, out);
}

