// Which disks a host offers as cards.
//
// The engine asks its host about every disk of a media reload; what the host ignores is never
// listed, so it can never be scanned or formatted by mistake. Both hosts (the desktop program
// and the command-line tool) list cards only: removable disks of up to the SDXC maximum, and
// every image file the user names. Loop devices and other virtual disks are left out (their
// image file is named instead), and so are fixed disks, which are where the system lives. The
// device layer counts a card in a built-in SD slot as removable.
#pragma once

#include <cstdint>

#include "front/vkengine.h"

// The largest disk listed: 2 TiB, the SDXC maximum, so that today's 512 GB and 1 TB cards are
// listed and large fixed disks never are.
constexpr int64_t kVKHostMaxDiskSize = int64_t{2} << 40;
// Bus code of virtual block devices (loop, ram).
constexpr int kVKBusVirtual = 9;

inline bool vk_host_ignores_disk(const VK::Disk &disk) {
  if (disk.bus == kVKBusVirtual) return true;
  if (disk.size > kVKHostMaxDiskSize) return true;
  return !disk.hasFilePath() && !disk.removable;
}
