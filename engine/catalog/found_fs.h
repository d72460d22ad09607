// Found file systems: what a scan found, organised as file systems the host can browse, mark
// and recover from.
//
// A scan holds one or more found file systems (scan_ctx.h ScanFs): the carved files of a deep scan
// (kFsCbr) and the files a FAT or exFAT directory walk listed (kFsFat). Each one
// carries a common context (FoundFsContext), archived as block "fs", and offers the host the
// found-file-system part of its type's operations (scan/fs_types.h FsTypeOps): node
// information, children, selection, extents, archive and the catalog's opening. Operations
// that a type leaves null are served by the common code where there is a common way
// (recovery walks the tree through node info, children and extents), and are refused
// otherwise.
//
// The common context hangs off ScanFs::common and lives as long as the scan's record of the
// file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/vk_types.h"

struct Archive;
struct CatDb;
struct FsTypeOps;
struct ScanContext;
struct ScanFs;
struct Medium;

inline constexpr int kFoundFsRecurseLimit = 50;
inline constexpr uint32_t kFoundFsOptionKeyNames = 0x1;  // recovered files named by key number

struct FoundFsExtent {
  int64_t start = 0;   // byte offset on the medium
  int64_t length = 0;  // bytes
};

// Files, folders and bytes; the layout of the "selected" and "recovered" records (40 bytes:
// files at 0, folders at 8, bytes at 32).
struct FoundFsCounts {
  int64_t files = 0;
  int64_t folders = 0;
  int64_t reserved[2] = {0, 0};
  int64_t bytes = 0;
};
static_assert(sizeof(FoundFsCounts) == 40);

// The allocation block layout the user picked: kept and archived only.
struct FoundFsAbl {
  int32_t blockSize = 0;
  int32_t reserved[3] = {0, 0, 0};
  int64_t offset = 0;
};
static_assert(sizeof(FoundFsAbl) == 24);

// The items of block "fs" that only saving and loading use: no code of this system reads
// them, but a stored scan keeps them and reads them back unchanged.
struct FoundFsStored {
  int32_t subtype = 0;
  int64_t n_orphans = 0;
  int64_t id_catalog = 0;
  int64_t id_orphans = 0;
  int64_t kn_catalog = 0;
  int64_t kn_orphans = 0;
  int64_t n_keys_total = 0;
  int32_t sort = 0;
  int32_t n_key_index = 0;  // key_index.size() / 16, written when saving
  int32_t n_ext_index = 0;  // ext_index.size() / 16, written when saving
  int32_t n_cal = 0;
  FoundFsAbl user_abl{};
  int32_t current_abl_set = 0;
  int64_t catpos = 0;
  uint8_t fskey[104] = {};
  int64_t max_dir_entries = 10000;
  int32_t mode = 0;
  int32_t cat_mode = 0;
  int64_t biggest_id = 0;
  int64_t mean_id_conflict_block = 0;
  int32_t n_id_conflicts = 0;
  int32_t recurse_depth = 0;
  int32_t recurse_limit = kFoundFsRecurseLimit;
  int32_t filter = 0;
  char path[268] = {};
  char orphans_name[256] = {};
  int32_t postprocess_step = 0;
  int32_t in_postprocess = 0;
  int32_t cat_grp = 0;
  int64_t cat_loc = 0;
  int64_t prev_cat_loc = 0;
  std::vector<uint8_t> abl_table;
  std::vector<uint8_t> key_index;  // n_key_index * 16 bytes
  std::vector<uint8_t> ext_index;  // n_ext_index * 16 bytes
};

// The common part of every found file system's context. Block "fs" holds its stored fields
// and the stored record, interleaved in the block's fixed order (found_fs.cpp for_each_field).
struct FoundFsContext {
  int32_t fs_type = 0;
  int32_t index = 0;
  int64_t id_root = 1;
  int64_t n_files_total = 0;  // the catalog's counts, brought up to date on refresh
  int64_t n_dirs_total = 0;
  FoundFsCounts selected{};
  FoundFsCounts recovered{};
  uint32_t options = 0;       // kFoundFsOption*
  FoundFsStored stored;

  // Run state (not archived).
  ScanContext *scx = nullptr;
  ScanFs *fs = nullptr;
  Medium *medium = nullptr;           // open while a recovery reads from it
  const FsTypeOps *ops = nullptr;  // the type's operations (scan/fs_types.h)
  void *typeState = nullptr;      // the type's own state (for the carved files, the catalog)
};

// Adds the catalog's part of the scans to the engine's table of file-system types
// (scan/fs_types.h): the common context in the scan's archive (block "fs" of every found file
// system) and the carved files' type (the carving state and its catalog, catb_catalog_ops).
// Called at engine start, before any scan is stored or loaded; calling again does no harm.
void found_fs_init();

// Brings the scan's records of its file systems up to date with their catalogs (opened for
// reading when the scan is not running): display names, node counts, selection and counts.
void found_fs_refresh_scan(ScanContext *scx);
// Copies a catalog's selection state and counts into the scan's record and the context.
void found_fs_sync_selection(FoundFsContext *ctx);

// The common context of a found file system, made on first use with the type's operations.
// Null for a null fs.
FoundFsContext *found_fs_context(ScanContext *scx, ScanFs *fs);
// The found file system of a key's slot and file-system index; null when there is none.
FoundFsContext *found_fs_by_key(uint64_t key);

// "Reconstructed Files" for the carved files; "Found Files (%s)" with the file system's
// name, or "Found Files" (all localized).
std::string found_fs_display_name(int type, const char *fsName);

// Block "fs": the common context, then the type's own block. 0, or the failing status
// (traced "%s: archive error for %d"). Restoring refuses an unknown type (-1) and index blocks
// whose size does not match their counts.
int found_fs_archive(FoundFsContext *ctx, Archive *archive);
int found_fs_unarchive(FoundFsContext *ctx, Archive *archive);

// ---- Node operations of the host (keys carry slot, file-system index and node id) ----------

int found_fs_node_info(FoundFsContext *ctx, int64_t id, VK::NodeInfo *out);
int found_fs_children_infos(FoundFsContext *ctx, int64_t id, std::vector<VK::NodeInfo> *out);
int found_fs_node_select(FoundFsContext *ctx, int64_t id, int state);
int found_fs_extents(FoundFsContext *ctx, int64_t id, std::vector<FoundFsExtent> *out);
// Fills the host's key fields of a node record of this file system.
void found_fs_set_keys(const FoundFsContext *ctx, VK::NodeInfo *info);

// Files recovered with unreadable parts: the bytes that could not be read (written as zeros)
// at the file's last recovery in this run of the engine, 0 to forget (a later recovery read it
// whole). Node records of such a file carry kVKNodeUnreadableParts. Kept per scan and node in
// memory, not in the catalog.
void found_fs_note_unreadable(const FoundFsContext *ctx, int64_t id, int64_t bytes);
int64_t found_fs_unreadable_bytes(const FoundFsContext *ctx, int64_t id);
