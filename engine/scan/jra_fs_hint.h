// What the file systems a deep scan found say about the medium, for the joining of JPEGs in
// pieces (jpeg_reassembly.h).
//
// A deep scan walks the FAT and exFAT volumes that its parse found right after the parse and
// before the joining (cbr_postprocess calls jra_walk_volumes, then jra_reassemble), so that by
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
// hint is empty when no volume was found or no source is registered (a scan of a card
// without a file system, tests of the joining alone).
//
// The source is registered by the FAT file system (fat_register). It answers for the scan
// being post-processed: a scan resumed after a suspension rebuilds the hint from the file
// system's catalog, so the joining of a resumed scan sees the same hint as an uninterrupted
// one. Everything here runs on the engine's command thread.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/jpeg_reassembly.h"

struct CbrContext;
struct md;

struct JraFsHint {
  std::vector<JraExtent> live;      // held by live files; sorted, merged
  std::vector<JraJoin> sound_files;  // live files with a sound chain; sorted by start
};

// Fills *hint for the scan being post-processed on medium (hint arrives empty).
using JraFsHintFn = void (*)(md *medium, JraFsHint *hint);
// Registers the source (null forgets it).
void jra_set_fs_hint_source(JraFsHintFn fn);
// The hint of the scan being post-processed; empty without a source.
JraFsHint jra_fs_hint(md *medium);

// The live file with a sound chain that starts at start, or null.
const JraJoin *jra_hint_sound_file(const JraFsHint &hint, uint64_t start);
// Sorts and merges the live ranges and sorts the sound files (for sources that collect them
// in any order).
void jra_hint_normalize(JraFsHint *hint);

// Walks the file-system volumes the parse of ctx found into their catalog, before the
// joining. 0, -5 when the user aborted, or a catalog status. Registered by the FAT file system
// (null forgets it); without one, nothing is walked.
using JraVolumeWalkFn = int (*)(CbrContext *ctx, md *medium);
void jra_set_volume_walk(JraVolumeWalkFn fn);
JraVolumeWalkFn jra_volume_walk();
int jra_walk_volumes(CbrContext *ctx, md *medium);
