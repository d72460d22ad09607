// What the file systems a deep scan found say about the medium, for the joining of JPEGs in
// pieces (jpeg_reassembly.h).
//
// A deep scan walks the FAT and exFAT volumes that its parse found right after the parse and
// before the joining (carve_postprocess calls jpeg_join_walk_volumes, then jpeg_join_reassemble), so that by
// the time pictures are joined the file systems' own account of the card is known:
//
//   - live:        the byte ranges of the medium that live files hold (the clusters of their
//                  chains). A camera writes a new photo into free clusters: these ranges are
//                  never searched for another picture's continuation.
//   - sound_files: the live files whose cluster chain is sound (it covers the file's size,
//                  every cluster in range, none repeated), each with its first byte and its
//                  pieces in file order. A picture whose span starts at one of these starts
//                  needs no joining: the chain gives its pieces, and the catalog lists the
//                  file by the card's own name with those pieces.
//
// Both lists are sorted by start; live ranges are merged where they touch or overlap. The
// hint is empty when no volume was found or no file-system type offers one (a scan of a card
// without a file system, tests of the joining alone).
//
// The FAT file system offers it (fat/fat_deep_scan.cpp). It answers for the scan whose
// carving state it is given (CarveContext::modules names the scan while it runs): a scan
// resumed after a suspension rebuilds the hint from the file system's catalog, so the joining
// of a resumed scan sees the same hint as an uninterrupted one. Everything here runs on the
// engine's command thread.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/jpeg_reassembly.h"

struct CarveContext;
struct Medium;

struct JpegJoinFsHint {
  std::vector<JpegJoinExtent> live;      // held by live files; sorted, merged
  std::vector<JpegJoinRecord> sound_files;  // live files with a sound chain; sorted by start
};

// The hint of the scan whose carving state ctx is, on its medium: what the file-system types'
// fs_hint slots say (scan/fs_types.h), normalized; empty when no type offers one.
JpegJoinFsHint jpeg_join_fs_hint(CarveContext *ctx, Medium *medium);

// The clusters of live files read from the allocation tables of the scan's volumes (the
// types' allocated slots): the joining's source of live ranges when the hint has none.
void jpeg_join_fs_allocated(CarveContext *ctx, Medium *medium, std::vector<JpegJoinExtent> *out);

// The live file with a sound chain that starts at start, or null.
const JpegJoinRecord *jpeg_join_hint_sound_file(const JpegJoinFsHint &hint, uint64_t start);
// Sorts and merges the live ranges and sorts the sound files (for sources that collect them
// in any order).
void jpeg_join_hint_normalize(JpegJoinFsHint *hint);

// Walks the file-system volumes the parse of ctx found into their catalogs, before the
// joining: every type's walk_volumes slot, in type order. 0, -5 when the user aborted, or a
// catalog status (the first failure stops the walk). Without such a type nothing is walked.
int jpeg_join_walk_volumes(CarveContext *ctx, Medium *medium);
