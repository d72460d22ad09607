// Which disks the command-line tool offers as cards.
//
// The engine asks its host about every disk of a media reload; what the host ignores is never
// listed, so it can never be scanned by mistake. The tool lists cards only: removable disks of
// up to the SDXC maximum, and every image file the user names. Loop devices and other virtual
// disks are left out (their image file is named instead), and so are fixed disks, which are
// where the system lives.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "front/vkengine.h"

// The largest disk listed: 2 TiB, the SDXC maximum, so that today's 512 GB and 1 TB cards are
// listed and large fixed disks never are.
constexpr int64_t kCliMaxDiskSize = int64_t{2} << 40;
// Bus code of virtual block devices (loop, ram).
constexpr int kCliBusVirtual = 9;

inline bool cli_ignores_disk(const VK::Disk &disk) {
  // Loop devices are offered only on request (LUMENVAULT_ALLOW_LOOP_DEVICES=1: tests and
  // people who make cards from image files).
  if (disk.bus == kCliBusVirtual) {
    const char *allow = std::getenv("LUMENVAULT_ALLOW_LOOP_DEVICES");
    bool loop = disk.devicePath.rfind("/dev/loop", 0) == 0;
    if (!(loop && allow != nullptr && allow[0] == '1' && allow[1] == '\0')) return true;
    return disk.size > kCliMaxDiskSize;
  }
  if (disk.size > kCliMaxDiskSize) return true;
  return !disk.hasFilePath() && !disk.removable;
}
