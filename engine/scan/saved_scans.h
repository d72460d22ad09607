// Saved-scans files: one scan carried to another workspace or computer as a single file.
//
// The file is a gzip stream (a plain one reads as well) holding a 24-byte header ("FileArch",
// version 1, a byte 1 for gzip, six zeros, "VK3scan" and a NUL) and chunks, each a 32-byte
// header ("Blk" and a NUL, the type, 16 zeros, the payload length as a 64-bit big-endian
// number) and its payload: "dnam" a folder, "fnam" a file followed by its "fdat" bytes,
// "eof " the end. Names are relative to the workspace with "\" between components, as on
// every computer that reads these files. The first file is "ScanInfoList" (the scans'
// 672-byte records); then come the slot folders' files.
//
// Loading puts the scans into free slots of this workspace ("Scan.07\..." of the file lands in
// "Scan.01" when slot 1 is the first free one). A file from elsewhere is untrusted: names are
// accepted only as "Scan.NN\..." with a slot of the list, with no empty, "." or ".." component
// and nothing that leaves the new slot folder; names are at most 1,023 bytes, data is streamed
// in 32 KiB pieces, and a damaged or cut file removes every new slot folder again.
#pragma once

#include <cstdint>
#include <string>

struct ScanContext;
struct ScanWorkspace;

// Saves one scan into a new file beside the path (a random hidden name, made with O_EXCL and
// O_NOFOLLOW), renamed into place when complete. An existing regular file at the path is
// replaced only with replace, and only when it is still the same file at the rename; nothing
// else at the path (a link, folder, device node or pipe) is ever replaced. 0, -1 (an empty
// path, a scan that is running or suspending, a failed write), -4 (the path is not a regular
// file), -37 (a file exists and replace is not set). Runs while the engine is idle; progress
// is pushed for the copying pass.
int saved_scans_save(ScanContext *scx, const std::string &path, bool replace = true);

// Loads the scans of the file into free slots. 0, -1 (no scan list, a damaged file, names
// that are not accepted), -11 (fewer free slots than scans: nothing is written), -10 (the data
// the file declares is more than the workspace's disk can take less a reserve: refused before
// anything is written, and checked again while writing), -5 (an abort request: nothing is
// kept). Each slot is extracted into a hidden folder ".loading-Scan.NN" and renamed to its
// slot folder only when complete; leftovers of a load that was killed are removed by the next
// load.
int saved_scans_load(ScanWorkspace *ws, const std::string &path);

// Replaces the free-space budget of loading by a fixed number of bytes (0: the free space
// again). Tests.
void saved_scans_set_budget_for_tests(uint64_t bytes);
