// One result per file: the carved files of a deep scan against the files its file systems
// list.
//
// A deep scan finds many files twice: carving finds a photo by its content, and the card's
// FAT or exFAT directory lists the same photo by its folder and name. While the carved files
// become catalog nodes (carve_create_nodes), each one is offered to the file system that the
// scan found (the merge slots of its type: FAT and exFAT), which compares it with its files that
// start at the same byte:
//
//   CAT_MERGE_SAME      a file of the file system has the same length and the same bytes
//                       (the same pieces, or when the pieces differ, equal contents). The
//                       carved file is not written under the carving's folders: the file
//                       system's node carries what carving adds (its catalog path, which
//                       names the type and the dimensions, a capture date, a duration, its
//                       flags) and is the one result, recovered once.
//   CAT_MERGE_DISPUTED  files of the file system start there but none has the carved file's
//                       length and bytes (a deleted file whose clusters were partly used
//                       again, a carve that ran into the next file). Both are kept, and both
//                       carry the flag CATDB_FLAG_DISPUTED / the file system's `disputed`
//                       column, so that the user can choose.
//   CAT_MERGE_APART     no file of the file system starts there: the carved file stays under
//                       "Reconstructed Files".
//
// Everything here runs on the engine's command thread, inside the post-processing of one scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catdb.h"

struct CarveContext;
struct FsTypeOps;

// The node flag of a carved file that a file-system file starting at the same byte
// contradicts.
inline constexpr int32_t CATDB_FLAG_DISPUTED = 8;

struct CatCarvedFile {
  uint64_t start = 0;
  uint64_t size = 0;
  std::vector<CatDbExtent> pieces;  // in file order; one piece unless the file was joined
  std::string path;                 // the carving's catalog path ("Images/JPEG/J4000x3000-00012.jpg")
  int64_t captured = 0;             // the capture date read from the contents; 0 = none
  int32_t flags = 0;                // CATDB_FLAG_*
  uint32_t type = 0;                // four-character type and creator codes
  uint32_t creator = 0;
  int64_t duration = 0;             // seconds; 0 = not measured
};

enum CatMergeVerdict : int {
  CAT_MERGE_APART = 0,
  CAT_MERGE_SAME = 1,
  CAT_MERGE_DISPUTED = 2,
};

// The file-system type whose files the carved files are offered to: the first, in type
// order, with merge_begin and merge_offer (scan/fs_types.h); null when none has them.
const FsTypeOps *cat_merge_type();
