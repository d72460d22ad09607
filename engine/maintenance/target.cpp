// Which disk a card test or a format may touch. See target.h.
#include "maintenance/target.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <sstream>

#include "foundation/cx_printf.h"
#include "foundation/status.h"
#include "platform/linux/sysfs.h"

namespace {

// Matched against mount points by exact string equality.
const char *const kSystemFolders[] = {"/", "/boot", "/boot/efi", "/usr", "/home", "/var"};

// stat follows symbolic links, so a link to a block device also passes.
bool stat_is_block(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// The disk that has a partition of that name ("sdb" for "sdb1"), from the sysfs layout.
bool parent_of_partition(const CXDiskRoots &roots, const std::string &name, std::string *disk) {
  // The error_code form ends the loop and returns false when the folder can't be listed, instead
  // of throwing.
  std::error_code ec;
  std::filesystem::directory_iterator it(roots.sys + "/block", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string candidate = it->path().filename().string();
    // A partition appears as a folder inside its disk's folder and holds a "partition" file, such
    // as block/sdb/sdb1/partition.
    if (sysfs::exists(roots.sys + "/block/" + candidate + "/" + name + "/partition")) {
      *disk = candidate;
      return true;
    }
  }
  return false;
}

// Returns "" when the file can't be read; otherwise the text with whitespace trimmed.
std::string attribute(const std::string &path) {
  std::string text;
  return sysfs::read_text(path, &text) ? sysfs::trim(text) : std::string();
}

// A folder lies at or below a mount point.
bool below(const std::string &folder, const std::string &mountPoint) {
  // Every folder lies below "/". The trailing "/" in the prefix test keeps "/media/cards" from
  // counting as below "/media/card".
  if (mountPoint == "/") return true;
  return folder == mountPoint || folder.rfind(mountPoint + "/", 0) == 0;
}

}  // namespace

MaintPolicy maint_default_policy(const std::vector<std::string> &protectedPaths) {
  MaintPolicy p;
  p.protectedPaths = protectedPaths;
  // Only the exact value "1" allows loop devices.
  const char *loop = std::getenv("LUMENVAULT_ALLOW_LOOP_DEVICES");
  p.allowLoop = loop != nullptr && std::strcmp(loop, "1") == 0;
  return p;
}

bool maint_read_identity(const CXDiskRoots &roots, const std::string &name, MaintIdentity *out) {
  std::string dir = roots.sys + "/block/" + name;
  MaintIdentity id;
  int64_t sectors = 0;
  if (!sysfs::read_devno(dir + "/dev", &id.major, &id.minor) || !sysfs::read_int(dir + "/size", &sectors)) {
    return false;
  }
  // For example, 62333952 sectors give 31914983424 bytes.
  id.size = sectors * 512;  // sysfs counts 512-byte sectors whatever the block size
  id.model = attribute(dir + "/device/model");
  id.serial = attribute(dir + "/device/serial");
  // When the device has no serial, its wwid is compared in its place.
  if (id.serial.empty()) id.serial = attribute(dir + "/device/wwid");
  id.diskseq = attribute(dir + "/diskseq");
  *out = id;
  return true;
}

bool maint_identity_unchanged(const CXDiskRoots &roots, const MaintTarget &target, std::string *why) {
  MaintIdentity now;
  if (!maint_read_identity(roots, target.name, &now)) {
    if (why) *why = cx_format("%s is no longer present.", target.path.c_str());
    return false;
  }
  // The defaulted == compares every field, so a changed size, serial or disk sequence number alone
  // counts as another disk.
  if (!(now == target.identity)) {
    if (why) {
      *why = cx_format("%s is no longer the disk that was chosen (%s, %lld bytes); nothing was written.",
                       target.path.c_str(), target.displayName.c_str(),
                       static_cast<long long>(target.identity.size));
    }
    return false;
  }
  return true;
}

std::string maint_partition_node(const std::string &diskPath) {
  // "/dev/mmcblk0" gives "/dev/mmcblk0p1" and "/dev/sdb" gives "/dev/sdb1".
  if (!diskPath.empty() && diskPath.back() >= '0' && diskPath.back() <= '9') return diskPath + "p1";
  return diskPath + "1";
}

int maint_resolve(const CXDiskRoots &roots, const std::string &mediumPath, const MaintPolicy &policy,
                  MaintTarget *out, std::string *why) {
  auto refuse = [why](const std::string &text) {
    if (why) *why = text;
    return kVKStatusFailed;
  };
  const std::string asked = mediumPath;
  auto isBlock = policy.isBlockDevice ? policy.isBlockDevice : stat_is_block;
  if (asked.empty()) return refuse("No disk was named.");
  if (!isBlock(asked)) {
    return refuse(cx_format("%s is not a disk: only a card in a reader can be tested or formatted, "
                            "never an image file.", asked.c_str()));
  }
  // When the asked node's name has no folder under block, it is taken to be a partition, and its
  // parent disk is looked up.
  std::string name = sysfs::base_name(asked);
  MaintTarget t;
  t.mediumPath = asked;
  if (!sysfs::exists(roots.sys + "/block/" + name)) {
    std::string disk;
    if (!parent_of_partition(roots, name, &disk)) {
      return refuse(cx_format("%s is not a disk of this machine.", asked.c_str()));
    }
    name = disk;
    t.fromPartition = true;
  }
  CXDisk disk;
  // A reader with no card reports size 0 and is refused here.
  if (!disk_probe(roots, name, &disk) || disk.size <= 0) {
    return refuse(cx_format("%s is not present (no card in the reader?).", asked.c_str()));
  }
  bool loop = name.rfind("loop", 0) == 0;
  // removable must be exactly 1. A loop device passes without it only when the policy allows loop
  // devices.
  if (disk.removable != 1 && !(loop && policy.allowLoop)) {
    return refuse(cx_format("%s (%s) is not a removable disk; only cards and other removable disks "
                            "can be tested or formatted.", disk.path.c_str(),
                            disk_display_name(disk).c_str()));
  }
  // The system, the workspace and swap must not be on it.
  auto ours = [&disk](unsigned major, unsigned minor) {
    // A mount belongs to the disk when its device number is the disk's own or that of any of its
    // partitions.
    if (major == disk.major && minor == disk.minor) return true;
    for (const CXPartition &p : disk.partitions) {
      if (major == p.major && minor == p.minor) return true;
    }
    return false;
  };
  std::string table;
  // The table is read up to 8 MiB. When it cannot be read, the mount checks below are skipped.
  if (sysfs::read_text(roots.mountinfo, &table, 8 << 20)) {
    for (const CXMountEntry &m : mountinfo_parse(table)) {
      if (disk.major == 0 || !ours(m.major, m.minor)) continue;
      for (const char *folder : kSystemFolders) {
        if (m.mountPoint == folder) {
          return refuse(cx_format("%s holds the system folder %s; it is never tested or formatted.",
                                  disk.path.c_str(), folder));
        }
      }
      for (const std::string &p : policy.protectedPaths) {
        // A protected path such as "/media/card/work" refuses the disk when one of its partitions
        // is mounted at "/media/card".
        if (!p.empty() && below(p, m.mountPoint)) {
          return refuse(cx_format("%s holds %s (mounted at %s); it is never tested or formatted.",
                                  disk.path.c_str(), p.c_str(), m.mountPoint.c_str()));
        }
      }
    }
  }
  // Each non-empty protected path is checked once more through medium_holds_path, independent of
  // the mount table.
  for (const std::string &p : policy.protectedPaths) {
    if (!p.empty() && medium_holds_path(roots, disk.path, p)) {
      return refuse(cx_format("%s holds %s; it is never tested or formatted.", disk.path.c_str(),
                              p.c_str()));
    }
  }
  std::string swaps;
  if (sysfs::read_text(policy.swaps, &swaps, 1 << 20)) {
    std::istringstream lines(swaps);
    std::string line;
    // The device is the first field of each line, up to a space or tab, and is compared by base
    // name with the disk and each of its partitions.
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::string device = line.substr(0, line.find_first_of(" \t"));
      std::string swapName = sysfs::base_name(device);
      bool onDisk = swapName == disk.name;
      for (const CXPartition &p : disk.partitions) onDisk = onDisk || swapName == p.name;
      if (onDisk) {
        return refuse(cx_format("%s holds the active swap area %s; it is never tested or formatted.",
                                disk.path.c_str(), device.c_str()));
      }
    }
  }
  // name and path are those of the resolved disk, while mediumPath keeps the node that was asked
  // for.
  t.name = disk.name;
  t.path = disk.path;
  t.displayName = disk_display_name(disk);
  t.readOnly = disk.readOnly != 0;
  t.blockSize = disk.blockSize;
  t.maxTransfer = disk.maxTransfer;
  for (const CXPartition &p : disk.partitions) t.partitionPaths.push_back(p.path);
  // The identity is read last; maint_identity_unchanged compares it again before the first write.
  if (!maint_read_identity(roots, disk.name, &t.identity)) {
    return refuse(cx_format("%s is not present.", disk.path.c_str()));
  }
  *out = t;
  return kVKStatusOK;
}
