// A sysfs tree the way the kernel lays it out, for tests of the device layer and of what is
// built on it: disks and their partitions below devices/, the links of block/ and dev/block/,
// and a mount table of the test's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/disks.h"

namespace lvtest {

inline void fake_sysfs_write(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct FakePartition {
  std::string name;
  int number;
  int64_t startSectors, sizeSectors;
  std::string dev;
};

struct FakeDisk {
  std::string name;
  std::string devicePath;  // below sys/devices
  int64_t sizeSectors;
  std::string dev;
  int removable = 0;
  int ro = 0;
  std::string vendor, model, mmcType, mmcName;
  std::vector<FakePartition> partitions;
};

// A sysfs tree the way the kernel lays it out: the device folders below devices/, the
// symbolic links of block/ and dev/block/ pointing at them.
class FakeTree {
 public:
  explicit FakeTree(const std::filesystem::path &root) : root_(root) {
    roots.sys = (root / "sys").string();
    roots.dev = (root / "dev").string();
    roots.mountinfo = (root / "mountinfo").string();
    std::filesystem::create_directories(root / "sys/block");
    std::filesystem::create_directories(root / "sys/dev/block");
    std::filesystem::create_directories(root / "dev");
    fake_sysfs_write(root / "mountinfo", "");
  }

  void add(const FakeDisk &d) {
    std::filesystem::path dir = root_ / "sys/devices" / d.devicePath / d.name;
    fake_sysfs_write(dir / "size", std::to_string(d.sizeSectors) + "\n");
    fake_sysfs_write(dir / "dev", d.dev + "\n");
    fake_sysfs_write(dir / "removable", std::to_string(d.removable) + "\n");
    fake_sysfs_write(dir / "ro", std::to_string(d.ro) + "\n");
    fake_sysfs_write(dir / "queue/logical_block_size", "512\n");
    fake_sysfs_write(dir / "queue/max_sectors_kb", "240\n");
    if (!d.vendor.empty()) fake_sysfs_write(dir / "device/vendor", d.vendor + "\n");
    if (!d.model.empty()) fake_sysfs_write(dir / "device/model", d.model + "\n");
    if (!d.mmcType.empty()) fake_sysfs_write(dir / "device/type", d.mmcType + "\n");
    if (!d.mmcName.empty()) fake_sysfs_write(dir / "device/name", d.mmcName + "\n");
    std::filesystem::create_directory_symlink(dir, root_ / "sys/block" / d.name);
    link_dev(d.dev, dir);
    for (const FakePartition &p : d.partitions) {
      std::filesystem::path pdir = dir / p.name;
      fake_sysfs_write(pdir / "partition", std::to_string(p.number) + "\n");
      fake_sysfs_write(pdir / "start", std::to_string(p.startSectors) + "\n");
      fake_sysfs_write(pdir / "size", std::to_string(p.sizeSectors) + "\n");
      fake_sysfs_write(pdir / "dev", p.dev + "\n");
      fake_sysfs_write(pdir / "ro", "0\n");
      link_dev(p.dev, pdir);
    }
  }

  std::filesystem::path sys_block(const std::string &name) const { return root_ / "sys/block" / name; }
  void set_mountinfo(const std::string &text) { fake_sysfs_write(root_ / "mountinfo", text); }

  CXDiskRoots roots;

 private:
  void link_dev(const std::string &dev, const std::filesystem::path &target) {
    std::filesystem::path link = root_ / "sys/dev/block" / dev;
    if (!std::filesystem::exists(std::filesystem::symlink_status(link))) std::filesystem::create_directory_symlink(target, link);
  }
  std::filesystem::path root_;
};

}  // namespace lvtest
