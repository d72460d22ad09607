// File-system types: one table of operations per type, and the file-system state of an engine.
//
// A scan holds found file systems (scan/scan_ctx.h ScanFs) of a few types: the carved files of a
// deep scan (kFsCbr, the reconstructed files) and the FAT and exFAT volumes read by their
// directories (kFsFat). Everything the engine asks of a type is one FsTypeOps, filled in one
// place by the code of that type and added to the engine's table when the engine starts:
//
//   - the carved files: catalog/found_fs.cpp found_fs_init (the carving state of scan/carve.h and the
//     catalog of catalog/catbuild.h);
//   - FAT and exFAT: fat/fat_register.cpp fat_register.
//
// A new type writes one such table and adds it beside them (engine/front/engine.cpp). Every
// slot may be null: a type offers what it has, and the code that calls a slot says what
// happens without it.
//
// The table of types belongs to the engine (VKEngine holds an EngineFs and puts it in use
// while it lives). Code that runs without an engine (tests, benchmarks) uses the process's
// own table, or makes a fresh EngineFs and puts it in use for as long as it needs it
// (EngineFsScope). A scan made while the table has no carving type keeps no carving state
// (the scan layer's own tests make such scans).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "foundation/fs_type.h"
#include "foundation/vk_types.h"  // VK::NodeInfo

struct Archive;
struct CatCarvedFile;
struct CatDb;
struct CarveContext;
struct FoundFsContext;
struct FoundFsExtent;
struct JpegJoinExtent;
struct JpegJoinFsHint;
struct ScanContext;
struct ScanFs;
struct Medium;

inline constexpr int kFsTypeLimit = 16;  // types are 1..15

struct FsTypeOps {
  int type = 0;                     // kFsCbr, kFsFat, ...
  const char *shortName = nullptr;  // "CBR", "FAT": its folder in the scan is shortName.index
  const char *logName = nullptr;    // "cbr", "fat": for log lines

  // ---- The scan's record of a file system of this type (scan/scan_ctx.h) ----
  // Makes fs->impl for a new file system of a new scan. 0 or a negative status.
  int (*create)(ScanContext *scx, ScanFs *fs) = nullptr;
  // Writes / reads the type's own items inside the scan's "scx" block.
  int (*archive)(ScanContext *scx, ScanFs *fs, Archive *archive) = nullptr;
  int (*unarchive)(ScanContext *scx, ScanFs *fs, Archive *archive) = nullptr;
  // Marks (1) or unmarks (0) every node.
  int (*mark_all)(ScanContext *scx, ScanFs *fs, int mark) = nullptr;
  void (*free)(ScanContext *scx, ScanFs *fs) = nullptr;

  // ---- Scans (scan/driver.h) ----
  // True when the file system fs (already added to the scan) is on the medium; quick and
  // deleted-files scans try the types in type order.
  bool (*recognise)(ScanContext *scx, ScanFs *fs, Medium *medium) = nullptr;
  int (*quick_scan)(ScanContext *scx, ScanFs *fs, Medium *medium) = nullptr;
  int (*deleted_scan)(ScanContext *scx, ScanFs *fs, Medium *medium) = nullptr;
  // A step after the block pass of a thorough scan. resume: this step was suspended and
  // continues. 0, a status, or -21 when suspended.
  int (*postprocess)(ScanContext *scx, ScanFs *fs, bool resume) = nullptr;

  // ---- A deep scan's post-processing, before pictures are joined (scan/jpeg_join_fs_hint.h) ----
  // Walks the volumes of this type that the parse found into their catalog. 0, -5 when the
  // user aborted, or a catalog status.
  int (*walk_volumes)(CarveContext *ctx, Medium *medium) = nullptr;
  // What the walked volumes of the scan whose carving state ctx is say about its medium:
  // ranges held by live files and live files with a sound chain (hint arrives empty).
  void (*fs_hint)(CarveContext *ctx, Medium *medium, JpegJoinFsHint *hint) = nullptr;
  // The byte ranges the medium's volumes hold in files, read from their allocation tables
  // when no walk gave a hint (scan/jpeg_reassembly.h).
  void (*allocated)(CarveContext *ctx, Medium *medium, std::vector<JpegJoinExtent> *out) = nullptr;

  // ---- The merge of the carved files with this type's files (catalog/fsmerge.h) ----
  // Before the carved nodes are written: true when the scan has files to compare with.
  bool (*merge_begin)(CarveContext *ctx) = nullptr;
  // One carved file: the verdict (CatMergeVerdict).
  int (*merge_offer)(CarveContext *ctx, const CatCarvedFile &file) = nullptr;
  // After the carved nodes (complete: the pass ended normally): the type stores what its
  // nodes now carry. 0 or a status.
  int (*merge_end)(CarveContext *ctx, bool complete) = nullptr;

  // ---- The found file system the host browses, marks and recovers from (catalog/found_fs.h) ----
  // Ids are the catalog's node ids (the root is FoundFsContext::id_root).
  // Fills the node record (the selection state in flags bits 0-1; at most 8 extents).
  int (*node_info)(FoundFsContext *ctx, int64_t id, VK::NodeInfo *out) = nullptr;
  int (*children)(FoundFsContext *ctx, int64_t id, std::vector<int64_t> *out) = nullptr;
  int (*root_children_count)(FoundFsContext *ctx, int64_t *out) = nullptr;
  // Node records of all children; null: built from children and node_info.
  int (*copy_children_infos)(FoundFsContext *ctx, int64_t id, std::vector<VK::NodeInfo> *out) = nullptr;
  // state 0 unselected, 1 selected; the id of the root selects or deselects everything.
  int (*node_select)(FoundFsContext *ctx, int64_t id, int state) = nullptr;
  // Every extent of a file, in order (the node record's eight are only a preview).
  int (*extents)(FoundFsContext *ctx, int64_t id, std::vector<FoundFsExtent> *out) = nullptr;
  // The type's own items after the common ones in block "fs".
  int (*archive_found)(FoundFsContext *ctx, Archive *archive) = nullptr;
  int (*unarchive_found)(FoundFsContext *ctx, Archive *archive) = nullptr;
  int (*open_catalog)(FoundFsContext *ctx, int mode) = nullptr;
  int (*close_catalog)(FoundFsContext *ctx) = nullptr;
  // The type's catalog open for reading, opening it when needed; null when there is none
  // or it is being written. Used for the counts and the selection of the scan's record.
  CatDb *(*reading_catalog)(FoundFsContext *ctx) = nullptr;
};

// The file-system state of one engine: its types, the items every found file system stores
// beside its type's own, and the files recovered with unreadable parts.
struct EngineFs {
  std::mutex mutex;
  std::array<const FsTypeOps *, kFsTypeLimit> types{};
  // The common context of every found file system (catalog/found_fs.h): only archive and
  // unarchive are used, right after the type's own items in the scan's "scx" block. With none
  // the block has no such items.
  const FsTypeOps *common = nullptr;
  // Files recovered with unreadable parts, by scan serial, file-system index and node id: the
  // bytes that could not be read (catalog/found_fs.h found_fs_note_unreadable).
  std::map<std::tuple<int, int32_t, int64_t>, int64_t> unreadable;
};

// Puts a table in use (null: the process's own); the one in use before.
EngineFs *engine_fs_use(EngineFs *fs);
// The table in use.
EngineFs &engine_fs();

// Puts a fresh table in use for the scope's life (tests, benchmarks, tools).
class EngineFsScope {
 public:
  EngineFsScope() : previous_(engine_fs_use(&fs_)) {}
  ~EngineFsScope() { engine_fs_use(previous_); }
  EngineFsScope(const EngineFsScope &) = delete;
  EngineFsScope &operator=(const EngineFsScope &) = delete;
  EngineFs &fs() { return fs_; }

 private:
  EngineFs fs_;
  EngineFs *previous_;
};

// Adds a type to the table in use (replacing one of the same number); null or a type outside
// 1..15 is ignored. Calling again does no harm.
void fs_type_add(const FsTypeOps *ops);
// Removes a type from the table in use.
void fs_type_remove(int type);
// The operations of a type in the table in use; null when it has none.
const FsTypeOps *fs_type_ops(int type);
// Sets the common context's operations of the table in use.
void fs_type_set_common(const FsTypeOps *ops);
const FsTypeOps *fs_type_common();
// The types of the table in use, in type order.
std::vector<const FsTypeOps *> fs_types();
