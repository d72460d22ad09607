// File-system probe of a medium: recognises FAT12, FAT16, FAT32, exFAT and NTFS from the
// boot sector and reads the volume label, so that the media list can show a card's file
// system and name. It identifies only; scanning a file system is the FAT module's work.
//
// The probe reads card data: every offset is checked in 64 bits, directory reads are bounded
// (at most 64 KiB of a root directory), and anything malformed yields "not recognised"
// rather than a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/pm.h"

enum FsCode : int32_t {
  FS_UNKNOWN = 0,
  FS_FAT12 = 0x41,
  FS_FAT16 = 0x42,
  FS_FAT32 = 0x43,
  FS_EXFAT = 0x44,
  FS_NTFS = 0x51,
};

struct FsProbeResult {
  int32_t code = FS_UNKNOWN;
  std::string label;  // UTF-8, trailing blanks removed; "" when the volume has none
};

// Probes the volume that starts at offset 0 of what `read` reads (size bytes). True when a
// file system was recognised.
bool fsprobe_with(const PmReadFn &read, int64_t size, FsProbeResult *out);
// The same through media_seek / media_read on an open medium.
bool fsprobe_medium(Medium *m, FsProbeResult *out);
