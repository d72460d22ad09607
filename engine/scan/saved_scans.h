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

#include <string>

struct ScxContext;
struct ScxWorkspace;

// Saves one scan. 0, or -1 (an empty path, a scan that is running or suspending, a failed
// write). Runs while the engine is idle; progress is pushed for the copying pass.
int saved_scans_save(ScxContext *scx, const std::string &path);

// Loads the scans of the file into free slots. 0, -1 (no scan list, a damaged file, names
// that are not accepted), -11 (fewer free slots than scans: nothing is written).
int saved_scans_load(ScxWorkspace *ws, const std::string &path);
