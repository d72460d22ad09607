// Partition maps: reads the Apple, GUID and DOS/MBR maps at the start of a medium into the
// descriptor's fixed partition table, and scores HFS and HFS+ volume headers (which is how
// the block size of an Apple map is found).
//
// Everything here reads card data: counts, sizes and offsets from the map are bounded and
// checked in 64 bits, every loop has a fixed cap, and a damaged map yields fewer entries
// (or none), never a failure of the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "media/media.h"

// Reads len bytes at a byte offset of the medium; true only when all of them came.
using PmReadFn = std::function<bool(int64_t offset, void *buf, size_t len)>;

// Parses the map of a medium of `size` bytes into *out (cleared first).
void pm_parse_with(const PmReadFn &read, int64_t size, PartitionTable *out);
// The same through media_seek / media_read on an open medium.
void pm_parse(Medium *m, PartitionTable *out);

// Scores of a volume header read at the volume's byte 1024 (512 bytes): above 0 counts as
// found. *max receives the best possible score (56 for HFS+, 41 for HFS).
int pm_hfsplus_score(const unsigned char *header, int *max = nullptr);
int pm_hfs_score(const unsigned char *header, int *max = nullptr);

// The caps applied to maps read from a card.
inline constexpr uint32_t PM_GPT_MAX_ENTRIES = 1024;
inline constexpr uint32_t PM_GPT_MIN_ENTRY_SIZE = 128;
inline constexpr uint32_t PM_GPT_MAX_ENTRY_SIZE = 4096;
inline constexpr uint32_t PM_APPLE_MAX_SCAN = 1024;
