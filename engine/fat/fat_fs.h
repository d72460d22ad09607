// The FAT file-system module: lists the files and folders of a card's FAT and exFAT volumes
// from their directories into a scan's catalog, and serves that catalog to the host. An exFAT
// volume (fat type code 4) is walked by its own parser into the same catalog; a deleted exFAT
// file or folder is read as one run of clusters from its first, as on FAT.
//
// Everything it offers the engine is one table of operations (fat_fs_type, scan/fs_types.h):
//   - scans (file-system type 4): quick scans list live entries, deleted-files scans
//     add deleted ones, flagged; both find the volume at offset 0 or at a partition start
//     (primary boot sector, else its backup 3072 bytes on);
//   - the scan contexts (folder "FAT.n"), so a scan keeps its FAT catalog and label;
//   - the found file systems: node information, children, selection and extents, so the host
//     browses and recovers by the files' own names and folders;
//   - deep scans: after carving, every volume found is walked into one "Found Files (LABEL)"
//     tree (several volumes: one folder each, named by label and offset), tells the joining
//     of pictures which clusters live files hold, and meets the carved files in the merge.
// Beside it, the file module "fat " (modules/fm.h) has a deep scan record a span for every
// valid boot sector it meets: those are the volumes the walk visits.
//
// The catalog (cat.db in the file system's folder) holds table `nodes` with the FAT columns
// (name, id, pid, fs_id, fs_pid, is_dir, num_children, size, date_created, date_modified,
// hidden, deleted, num_exts, ext0_start/len .. ext7_start/len, then damaged) and `extents`
// for the extents beyond the eighth. Parents are written at insert time from the walk; fs_id
// and fs_pid (first clusters) are kept for information only.
//
// Every walk is bounded: chains by the parser's visited sets, folders by a visited set of
// start clusters per volume and a depth of 64 (the last folder listed is flagged damaged),
// files by the clusters of the volume: each cluster goes to its first live and its first
// deleted claimant only, later claimants are cut there and flagged damaged. A deep scan walks
// a volume once however many boot sectors describe it, and at most 32 volumes.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/fs_type.h"
#include "modules/fm.h"

struct FsTypeOps;
struct Medium;
struct ScanContext;
struct ScanFs;

inline constexpr int kFatFsType = kFsFat;
inline constexpr uint32_t FM_ID_FAT = fm_id("fat ");
inline constexpr int kFatMaxDepth = 64;

// Adds the FAT type (fat_fs_type) to the engine's table of file-system types, and the "fat "
// file module (after the content modules). Calling again does no harm.
void fat_register();
// Everything the engine asks of FAT and exFAT volumes: one table of operations
// (scan/fs_types.h).
const FsTypeOps *fat_fs_type();

// The quick scan (deleted false) or deleted-files scan of fs on medium: 0, -9 when the
// module is disabled, -7 when the medium cannot be opened, -1 when no valid volume is found,
// -40 on a catalog failure, -5 when aborted.
int fat_quickscan(ScanContext *scx, ScanFs *fs, Medium *medium, bool deleted);

// Where a medium's FAT volume starts: offset 0 or a partition start whose boot sector (or its
// backup at +3072) is valid. False when there is none.
bool fat_find_volume(Medium *medium, int64_t *offset);
