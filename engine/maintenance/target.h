// Which disk a card test or a format may touch, and whether it is still the same disk.
//
// Both operations act on a whole disk. A medium is resolved to its disk (a partition node or
// a partition of the disk's map names its parent, and the parent is what the user is shown),
// and the disk is refused unless it is a present block device, removable, not holding a
// system folder ("/", "/boot", "/usr", "/home", "/var"), the workspace or an active swap
// area. Refusals come with a sentence for the user and touch nothing.
//
// The identity taken when the disk is resolved (device number, size, model, serial and the
// kernel's disk sequence number where it has one) is compared again just before the first
// write, so that a card swapped in the meantime, or another disk that took the same name, is
// never overwritten.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/disks.h"

struct MaintIdentity {
  unsigned major = 0, minor = 0;
  int64_t size = 0;
  std::string model;
  std::string serial;
  std::string diskseq;  // empty where the kernel does not number disks
  bool operator==(const MaintIdentity &) const = default;
};

struct MaintTarget {
  std::string name;          // "sdb"
  std::string path;          // "/dev/sdb" (below the /dev root)
  std::string displayName;   // "Generic STORAGE DEVICE"
  std::string mediumPath;    // what was asked for ("/dev/sdb1")
  bool fromPartition = false;
  bool readOnly = false;
  int32_t blockSize = 512;
  int64_t maxTransfer = 0;   // bytes per request from the queue limits (0: unknown)
  MaintIdentity identity;
  std::vector<std::string> partitionPaths;
};

struct MaintPolicy {
  std::string swaps = "/proc/swaps";
  // Folders that must not lie on the disk (the workspace, the user's home ...), compared by
  // device number, and by mount point on the mount table of the roots.
  std::vector<std::string> protectedPaths;
  // Loop devices are not removable; they are accepted only when this is set (tests, or a
  // user who set LUMENVAULT_ALLOW_LOOP_DEVICES=1).
  bool allowLoop = false;
  // Whether the path names a block device; the default asks stat. Tests replace it.
  std::function<bool(const std::string &)> isBlockDevice;
};

// The policy of this process: /proc/swaps, the given protected paths, loop devices when the
// environment allows them.
MaintPolicy maint_default_policy(const std::vector<std::string> &protectedPaths);

// Resolves the medium's path to its disk and checks it. 0, or -1 with the reason in *why.
int maint_resolve(const CXDiskRoots &roots, const std::string &mediumPath, const MaintPolicy &policy,
                  MaintTarget *out, std::string *why);

// The disk's identity as sysfs tells it now; false when the disk is not there.
bool maint_read_identity(const CXDiskRoots &roots, const std::string &name, MaintIdentity *out);
// True when the disk at the target's name is still the one resolved; else the reason.
bool maint_identity_unchanged(const CXDiskRoots &roots, const MaintTarget &target, std::string *why);

// The first partition's node of a disk: "/dev/sdb1", or "/dev/mmcblk0p1" when the disk's
// name ends in a digit.
std::string maint_partition_node(const std::string &diskPath);
