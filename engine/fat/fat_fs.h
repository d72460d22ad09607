// The FAT file-system module: lists the files and folders of a card's FAT and exFAT volumes
// from their directories into a scan's catalog, and serves that catalog to the host. An exFAT
// volume (fat type code 4) is walked by its own parser into the same catalog; a deleted exFAT
// file or folder is read as one run of clusters from its first, as on FAT.
//
// It plugs into the engine in four places, all registered by fat_register:
//   - the scan driver (file-system type 4): quick scans list live entries, deleted-files scans
//     add deleted ones, flagged; both find the volume at offset 0 or at a partition start
//     (primary boot sector, else its backup 3072 bytes on);
//   - the scan contexts (folder "FAT.n"), so a scan keeps its FAT catalog and label;
//   - the found file systems: node information, children, selection and extents, so the host
//     browses and recovers by the files' own names and folders;
//   - the file modules ("fat "): a deep scan records a span for every valid boot sector it
//     meets, and after carving walks every volume found into one "Found Files (LABEL)" tree
//     (several volumes: one folder each, named by label and offset).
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

struct md;
struct ScxContext;
struct ScxFs;

inline constexpr int kFatFsType = kFsFat;
inline constexpr uint32_t FM_ID_FAT = fm_id("fat ");
inline constexpr int kFatMaxDepth = 64;

// Registers the FAT type with the scan driver, the scan contexts and the found file systems,
// and the "fat " file module (after the content modules). Calling again does no harm.
void fat_register();
// Only the file-system type (stored scans with FAT catalogs load after it); the module's place
// in the registry is taken when the file modules are made.
void fat_register_types();

// The quick scan (deleted false) or deleted-files scan of fs on medium: 0, -9 when the
// module is disabled, -7 when the medium cannot be opened, -1 when no valid volume is found,
// -40 on a catalog failure, -5 when aborted.
int fat_quickscan(ScxContext *scx, ScxFs *fs, md *medium, bool deleted);

// Where a medium's FAT volume starts: offset 0 or a partition start whose boot sector (or its
// backup at +3072) is valid. False when there is none.
bool fat_find_volume(md *medium, int64_t *offset);
