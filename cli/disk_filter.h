// Which disks the command-line tool offers as cards: the hosts' shared rule.
#pragma once

#include "front/vkdiskfilter.h"

constexpr int64_t kCliMaxDiskSize = kVKHostMaxDiskSize;
constexpr int kCliBusVirtual = kVKBusVirtual;

inline bool cli_ignores_disk(const VK::Disk &disk) { return vk_host_ignores_disk(disk); }
