// Tests of the Linux device layer: disk enumeration and volumes on a fake sysfs tree, the
// disk that holds a path, taking a card off-line (its refusals), raw disks on regular files,
// the keep-awake lock without logind, the device thread and, where a loop device can be
// attached, the real enumeration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "platform/linux/disks.h"
#include "platform/linux/power.h"
#include "platform/linux/rawdisk.h"
#include "support/fake_sysfs.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent folders first, so a test can write a deep sysfs attribute such as
// queue/logical_block_size in one call; truncating means that writing a new size value replaces
// the old one instead of appending to it.
void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A private folder for one test, named from the process id plus the suite and test names, so
// concurrent runs and different tests never share a folder. It is emptied before use, so leftovers
// from an earlier run with the same id do not leak in, and it is removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Test names can contain '/', and that would turn the name into nested folders; replacing it
    // keeps the name a single path component.
    for (char &c : name)
      if (c == '/') c = '_';
    path_ = fs::temp_directory_path() / ("lv_platform_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// Silences the console and keeps the log in a file of the test.
class QuietLog {
 public:
  // Resets the logger, turns its console output off and sends it to this file. The destructor
  // resets it again, so the next test starts with the default logger. Tests declare this after
  // their TempDir, so it is destroyed first and the file is closed before the folder is removed.
  explicit QuietLog(const fs::path &file) : file_(file.string()) {
    belog_reset();
    belog_set_console(false);
    belog_set_file(file_.c_str());
  }
  ~QuietLog() { belog_reset(); }
  // Reads the file as it stands at the call, so tests call it after the code under test has
  // logged.
  std::string text() const { return read_all(file_); }

 private:
  std::string file_;
};

using lvtest::FakeDisk;
using lvtest::FakePartition;
using lvtest::FakeTree;

// Sysfs device paths that place each fake disk on a bus. The expectations read them as USB for the
// usb paths, SD for both mmc hosts, SATA for the ata path, unknown for the nvme path and virtual
// for virtual/block.
const char *kUsb = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block";
const char *kUsb2 = "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0/block";
const char *kSdSlot = "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa/block";
const char *kEmmc = "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001/block";
const char *kSata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block";
const char *kNvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const char *kVirtual = "virtual/block";

// The machine of the enumeration tests.
void build_machine(FakeTree &t) {
  // Each entry gives the name, device path, size in 512-byte sectors, "major:minor", removable and
  // read-only flags, vendor, model, two MMC text fields and partitions (name, number, start and
  // size in sectors, device number). The padding in vendor and model is expected to be trimmed.
  t.add({"sdb", kUsb, 62333952, "8:16", 1, 0, "Generic ", "STORAGE DEVICE  ", "", "",
         {{"sdb1", 1, 8192, 62325760, "8:17"}}});
  // An empty reader reports size 0 and is left out, until a later test writes a size into it.
  t.add({"sdc", kUsb2, 0, "8:32", 1, 0, "Generic ", "SD/MMC          ", "", "", {}});
  // Its removable attribute is 0, yet a card in an SD slot is expected to be listed as removable,
  // while the eMMC on the other mmc host is not.
  t.add({"mmcblk0", kSdSlot, 124735488, "179:0", 0, 0, "", "", "SD", "SD64G",
         {{"mmcblk0p1", 1, 32768, 124702720, "179:1"}}});
  t.add({"mmcblk1", kEmmc, 30535680, "179:32", 0, 0, "", "", "MMC", "DG4016",
         {{"mmcblk1p1", 1, 2048, 1048576, "179:33"}, {"mmcblk1p2", 2, 1050624, 29485056, "179:34"}}});
  // The eMMC's boot area (read-only flag set) and RPMB area share its device path, and both are
  // expected to be dropped.
  t.add({"mmcblk1boot0", kEmmc, 8192, "179:64", 0, 1, "", "", "MMC", "DG4016", {}});
  t.add({"mmcblk1rpmb", kEmmc, 8192, "179:96", 0, 0, "", "", "MMC", "DG4016", {}});
  t.add({"sda", kSata, 976773168, "8:0", 0, 0, "ATA     ", "Samsung SSD 860 ", "", "", {}});
  t.add({"nvme0n1", kNvme, 1953525168, "259:0", 0, 0, "", "Samsung SSD 970 EVO Plus 1TB", "",
         "", {{"nvme0n1p1", 1, 2048, 1050624, "259:1"}}});
  // An attached loop device is listed and read-only. loop1 (size 0), zram, RAM disks, device
  // mapper and md are dropped even when their sizes are nonzero.
  t.add({"loop0", kVirtual, 2048, "7:0", 0, 1, "", "", "", "", {}});
  t.add({"loop1", kVirtual, 0, "7:1", 0, 0, "", "", "", "", {}});
  t.add({"zram0", kVirtual, 8388608, "253:0", 0, 0, "", "", "", "", {}});
  t.add({"ram0", kVirtual, 8192, "1:0", 0, 0, "", "", "", "", {}});
  t.add({"dm-0", kVirtual, 8192, "254:10", 0, 0, "", "", "", "", {}});
  t.add({"md127", kVirtual, 8192, "9:127", 0, 0, "", "", "", "", {}});
}

// A linear search by name that returns nullptr when the name is absent; the pointer refers into
// the vector, so it is valid only while that vector is unchanged.
const CXDisk *find(const std::vector<CXDisk> &disks, const std::string &name) {
  for (const CXDisk &d : disks)
    if (d.name == name) return &d;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Enumeration

TEST(DiskEnumerate, ListsPresentDisksWithBusSizeAndFlags) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  FakeTree t(tmp.path());
  build_machine(t);
  // Only the fake sys and dev roots are read, so nothing on the real machine affects the result.
  std::vector<CXDisk> disks = disk_enumerate(t.roots);

  // Readers without a card, unattached loops, RAM disks, device mapper, md and the eMMC's
  // boot and RPMB areas are left out.
  std::vector<std::string> names;
  for (const CXDisk &d : disks) names.push_back(d.name);
  // The disks were added starting with sdb, yet they are expected back sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"loop0", "mmcblk0", "mmcblk1", "nvme0n1", "sda", "sdb"}));

  struct Case {
    const char *name;
    uint8_t bus;
    int64_t size;
    int removable, readOnly;
    const char *display;
    size_t partitions;
  } cases[] = {
      {"sdb", DISK_BUS_USB, 62333952LL * 512, 1, 0, "Generic STORAGE DEVICE", 1},
      {"mmcblk0", DISK_BUS_SD, 124735488LL * 512, 1, 0, "SD64G", 1},  // card in a slot
      {"mmcblk1", DISK_BUS_SD, 30535680LL * 512, 0, 0, "DG4016", 2},  // eMMC: never removable
      {"sda", DISK_BUS_SATA, 976773168LL * 512, 0, 0, "ATA Samsung SSD 860", 0},
      {"nvme0n1", DISK_BUS_UNKNOWN, 1953525168LL * 512, 0, 0, "Samsung SSD 970 EVO Plus 1TB", 1},
      {"loop0", DISK_BUS_VIRTUAL, 2048 * 512, 0, 1, "Disk loop0", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CXDisk *d = find(disks, c.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->bus, c.bus);
    EXPECT_EQ(d->size, c.size);
    EXPECT_EQ(d->removable, c.removable);
    EXPECT_EQ(d->readOnly, c.readOnly);
    // The display name joins the trimmed vendor and product. With no vendor (nvme) the model alone
    // is used, and with neither it falls back to "Disk <name>" (loop0).
    EXPECT_EQ(disk_display_name(*d), c.display);
    EXPECT_EQ(d->partitions.size(), c.partitions);
    EXPECT_EQ(d->path, t.roots.dev + "/" + c.name);
    // Every listed disk, whatever its bus, is expected to report 512-byte blocks and a 240 KiB
    // maximum transfer.
    EXPECT_EQ(d->blockSize, 512);
    EXPECT_EQ(d->maxTransfer, 240 * 1024);
    // The interface path is expected to be the resolved device path under /devices/, not the
    // /sys/block link.
    EXPECT_NE(d->interfacePath.find("/devices/"), std::string::npos) << d->interfacePath;
  }

  const CXDisk *sdb = find(disks, "sdb");
  ASSERT_NE(sdb, nullptr);
  EXPECT_EQ(sdb->vendor, "Generic");
  EXPECT_EQ(sdb->product, "STORAGE DEVICE");
  // Major and minor are parsed from the "8:16" device number.
  EXPECT_EQ(sdb->major, 8u);
  EXPECT_EQ(sdb->minor, 16u);
  const CXPartition &p = sdb->partitions.at(0);
  EXPECT_EQ(p.name, "sdb1");
  EXPECT_EQ(p.path, t.roots.dev + "/sdb1");
  EXPECT_EQ(p.number, 1);
  // Partition start and size are sector counts times 512: 8192 * 512 = 4194304 bytes.
  EXPECT_EQ(p.start, 8192 * 512);
  EXPECT_EQ(p.size, 62325760LL * 512);
  EXPECT_EQ(p.minor, 17u);

  const CXDisk *emmc = find(disks, "mmcblk1");
  ASSERT_NE(emmc, nullptr);
  EXPECT_EQ(emmc->partitions.at(0).name, "mmcblk1p1");
  EXPECT_EQ(emmc->partitions.at(1).start, 1050624LL * 512);
}

// Each damaged attribute is expected to drop only what it belongs to. An overflowing size removes
// the whole disk (sdd), a non-numeric start removes one partition (sdb2), and an implausible block
// size falls back to 512.
TEST(DiskEnumerate, DamagedAttributesAreUnknownNotWrong) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  FakeTree t(tmp.path());
  t.add({"sdb", kUsb, 2048, "8:16", 1, 0, "", "", "", "",
         {{"sdb1", 1, 2048, 100, "8:17"}, {"sdb2", 2, 100, 100, "8:18"}}});
  t.add({"sdd", kUsb2, 4096, "8:48", 1, 0, "", "", "", "", {}});
  // Sizes beyond what 64 bits hold, text where a number belongs, a partition without start.
  write_file(t.sys_block("sdd") / "size", "99999999999999999999\n");
  write_file(t.sys_block("sdb") / "queue/logical_block_size", "513\n");
  write_file(t.sys_block("sdb") / "sdb2/start", "twelve\n");
  std::vector<CXDisk> disks = disk_enumerate(t.roots);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "sdb");
  EXPECT_EQ(disks[0].blockSize, 512);
  ASSERT_EQ(disks[0].partitions.size(), 1u);
  EXPECT_EQ(disks[0].partitions[0].name, "sdb1");

  // The same tree with a sys root that does not exist gives an empty list rather than an error.
  CXDiskRoots missing = t.roots;
  missing.sys = (tmp.path() / "no-such-sys").string();
  EXPECT_TRUE(disk_enumerate(missing).empty());
}

// Before any listing, an unknown disk is answered as not removable and read-only. Each disks()
// call lists again, so the flags follow the latest listing.
TEST(DisksManager, ListsAgainOnEveryCallAndAnswersFlagsOfUnlistedDisks) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  FakeTree t(tmp.path());
  build_machine(t);
  CXDisksManager dm(t.roots);
  std::string sdb = t.roots.dev + "/sdb", sdc = t.roots.dev + "/sdc";
  EXPECT_EQ(dm.removable(sdb), 0);  // nothing listed yet
  EXPECT_EQ(dm.read_only(sdb), 1);
  EXPECT_EQ(dm.disks().size(), 6u);
  EXPECT_EQ(dm.removable(sdb), 1);
  EXPECT_EQ(dm.read_only(sdb), 0);
  EXPECT_EQ(dm.read_only(t.roots.dev + "/loop0"), 1);
  CXDisk d;
  EXPECT_FALSE(dm.find_disk(sdc, &d));
  // A nonzero size makes the empty reader present on the next listing: 6 disks become 7.
  write_file(t.sys_block("sdc") / "size", "4096\n");  // a card goes into the empty reader
  EXPECT_EQ(dm.disks().size(), 7u);
  ASSERT_TRUE(dm.find_disk(sdc, &d));
  EXPECT_EQ(d.size, 4096 * 512);
}

// A friendly name is used only when vendor and product are both empty; a vendor alone is enough.
TEST(DiskDisplayName, FallsBackFromVendorAndProductToFriendlyNameToDeviceName) {
  struct Case {
    const char *vendor, *product, *friendly, *expect;
  } cases[] = {
      {"Generic", "STORAGE DEVICE", "Ignored", "Generic STORAGE DEVICE"},
      {"Generic", "", "Ignored", "Generic"},
      {"", "SD64G", "", "SD64G"},
      {"", "", "Multi-Card Reader", "Multi-Card Reader"},
      {"", "", "", "Disk sdx"},
  };
  for (const Case &c : cases) {
    CXDisk d;
    d.name = "sdx";
    d.vendor = c.vendor;
    d.product = c.product;
    d.friendlyName = c.friendly;
    EXPECT_EQ(disk_display_name(d), c.expect);
  }
}

// ---------------------------------------------------------------------------------------
// Mount table and volumes

TEST(Mountinfo, ParsesEscapesOptionalFieldsAndSkipsDamagedLines) {
  // Each line holds ids, device number, root, mount point, options, any optional fields, "-", then
  // fs type, source and super options. Octal escapes become space (040), tab (011) and backslash
  // (134). Lines with no separator, a bad device number or missing trailing fields are dropped, so
  // only the lines with ids 36, 40, 41 and 44 remain.
  std::string text =
      "36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "40 28 8:17 / /media/user/NIKON\\040D3500 rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw\n"
      "41 28 8:17 /DCIM /srv/tab\\011and\\134slash ro - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "42 28 8:18 / /mnt/x rw\n"                             // no separator
      "43 28 8x18 / /mnt/y rw - vfat /dev/sdb2 rw\n"         // bad device number
      "44 28 0:45 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "45 28 8:19 / /mnt/truncated rw -";                    // cut short
  std::vector<CXMountEntry> m = mountinfo_parse(text);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].mountPoint, "/mnt/parent dir");
  EXPECT_EQ(m[0].fsType, "ext3");
  EXPECT_EQ(m[0].root, "/mnt1");
  EXPECT_EQ(m[1].mountPoint, "/media/user/NIKON D3500");
  EXPECT_EQ(m[1].major, 8u);
  EXPECT_EQ(m[1].minor, 17u);
  EXPECT_EQ(m[1].source, "/dev/sdb1");
  EXPECT_EQ(m[1].fsType, "vfat");
  EXPECT_EQ(m[2].mountPoint, "/srv/tab\tand\\slash");
  EXPECT_EQ(m[2].options, "ro");
  // The tmpfs entry has no block device; its major number parses as 0.
  EXPECT_EQ(m[3].major, 0u);
  EXPECT_TRUE(mountinfo_parse("").empty());
  // A line that ends inside an escape, with none of the later fields, gives nothing.
  EXPECT_TRUE(mountinfo_parse("1 2 3:4 / /x\\04").empty());
}

namespace {

// A FAT16 boot sector (sectors per FAT in the old field) with a volume label.
std::string fat16_boot_sector(const char *label) {
  // Standard FAT boot sector offsets: 0xEB jump at 0, bytes per sector at 11-12 little-endian
  // (0x0200 = 512), 16-bit sectors per FAT at 22, extended signature 0x29 at 38, an 11-byte
  // space-padded label at 43, and 55 AA at 510.
  std::string bs(512, '\0');
  bs[0] = static_cast<char>(0xeb);
  bs[11] = 0x00, bs[12] = 0x02;  // 512 bytes per sector
  bs[22] = 0x20;                 // 32 sectors per FAT
  bs[38] = 0x29;
  std::string l = label;
  l.resize(11, ' ');
  bs.replace(43, 11, l);
  bs[510] = 0x55, bs[511] = static_cast<char>(0xaa);
  return bs;
}

// The FAT32 layout moves the extended signature to 66 and the label to 71. A FAT size of 0x40 (64
// sectors) in the 32-bit field, with the 16-bit one left at 0, is what marks it as FAT32.
std::string fat32_boot_sector(const char *label) {
  std::string bs(512, '\0');
  bs[0] = static_cast<char>(0xeb);
  bs[11] = 0x00, bs[12] = 0x02;
  bs[36] = 0x40;  // sectors per FAT in the FAT32 field; the old one stays 0
  bs[66] = 0x29;
  std::string l = label;
  l.resize(11, ' ');
  bs.replace(71, 11, l);
  bs[510] = 0x55, bs[511] = static_cast<char>(0xaa);
  return bs;
}

}  // namespace

// Mounts are matched to partitions by device number. The bind mount and tmpfs do not add volumes,
// so the five volumes are expected in mount-table order: root, card, SD card, loop and EFI.
TEST(VolumeList, MatchesMountsToPartitionsByDeviceNumber) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  FakeTree t(tmp.path());
  build_machine(t);
  fs::path card = tmp.path() / "media/NIKON D3500";
  fs::create_directories(card);
  // The boot sector goes into the fake device file, so the FAT variant and label are read from the
  // partition itself. The mount point holds a space and is escaped as \040 in the mount table.
  write_file(tmp.path() / "dev/sdb1", fat16_boot_sector("NIKON"));
  std::string cardEsc = (tmp.path() / "media/NIKON\\040D3500").string();
  t.set_mountinfo(
      "28 1 179:34 / / rw,relatime - ext4 /dev/mmcblk1p2 rw\n"
      "39 28 8:17 /DCIM /srv/photos rw - vfat /dev/sdb1 rw\n"       // a bind mount first
      "40 28 8:17 / " + cardEsc + " ro,nosuid - vfat /dev/sdb1 rw\n"
      "44 28 0:45 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "45 28 179:1 / /media/sd rw - exfat /dev/mmcblk0p1 rw\n"
      "46 28 7:0 / /media/loop rw - iso9660 /dev/loop0 ro\n"
      "47 28 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n");
  write_file(tmp.path() / "dev/nvme0n1p1", fat32_boot_sector("NO NAME"));
  std::vector<CXVolume> v = volume_list(t.roots);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[4].fs, VOLUME_FS_FAT32);
  EXPECT_EQ(v[4].label, "");  // the formatter's placeholder is no label
  EXPECT_EQ(v[4].diskPath, t.roots.dev + "/nvme0n1");

  EXPECT_EQ(v[0].drive, "mmcblk1p2");
  EXPECT_EQ(v[0].root, "/");
  EXPECT_EQ(v[0].diskPath, t.roots.dev + "/mmcblk1");

  // One volume per device, at the mount of the whole file system.
  EXPECT_EQ(v[1].root, card.string());
  EXPECT_EQ(v[1].drive, "sdb1");
  EXPECT_EQ(v[1].devicePath, t.roots.dev + "/sdb1");
  EXPECT_EQ(v[1].diskPath, t.roots.dev + "/sdb");
  EXPECT_EQ(v[1].offset, 8192 * 512);
  EXPECT_EQ(v[1].length, 62325760LL * 512);
  EXPECT_EQ(v[1].fs, VOLUME_FS_FAT);  // the boot sector says FAT16
  EXPECT_EQ(v[1].label, "NIKON");
  // The mount's own options say "ro" while the super options say "rw"; the volume is expected to
  // follow the mount options.
  EXPECT_TRUE(v[1].readOnly);
  EXPECT_GE(v[1].used, 0);  // the mount point exists, so statvfs answers

  EXPECT_EQ(v[2].fs, VOLUME_FS_EXFAT);
  EXPECT_EQ(v[2].diskPath, t.roots.dev + "/mmcblk0");
  EXPECT_EQ(v[2].offset, 32768 * 512);
  // The test never creates /media/sd, so no usage figure is expected and used stays at -1; exFAT
  // comes from the mount's type.
  EXPECT_EQ(v[2].used, -1);

  // A whole-disk file system starts at 0 on itself.
  EXPECT_EQ(v[3].fs, VOLUME_FS_CDFS);
  // loop0 is mounted as a whole disk, so its volume's disk is itself and the offset is 0.
  EXPECT_EQ(v[3].offset, 0);
  EXPECT_EQ(v[3].diskPath, t.roots.dev + "/loop0");
}

TEST(MediumHoldsPath, ComparesDisksByDeviceNumberNotByPathPrefix) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  struct stat st;
  // The real device number of the temporary folder becomes the fake sdaa1's number. A major of 0,
  // or the 8 that the fake sda uses, could not be told apart in this tree, so the test skips.
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  unsigned maj = ::major(st.st_dev), min = ::minor(st.st_dev);
  if (maj == 0 || maj == 8) GTEST_SKIP() << "the temporary folder's device number " << maj << ":"
                                         << min << " does not fit this fake tree";
  FakeTree t(tmp.path() / "tree");
  // The temporary folder lives on sdaa1; sda is another disk whose path is a prefix of it.
  std::string here = std::to_string(maj) + ":" + std::to_string(min);
  t.add({"sda", kSata, 2048, "8:0", 0, 0, "", "", "", "", {{"sda1", 1, 2048, 100, "8:1"}}});
  t.add({"sdaa", kUsb, 4096, "8:224", 1, 0, "", "", "", "", {{"sdaa1", 1, 2048, 2048, here}}});

  // This path does not exist yet; it is still expected to be placed on the temporary folder's
  // device.
  std::string inside = (tmp.path() / "not/yet/made").string();
  struct Case {
    std::string medium;
    bool holds;
  } cases[] = {
      {t.roots.dev + "/sdaa", true},
      {t.roots.dev + "/sdaa1", true},  // a partition medium stands for its disk
      {t.roots.dev + "/sda", false},
      {t.roots.dev + "/sda1", false},
      {(tmp.path() / "card.img").string(), false},
  };
  // The image must exist before the loop runs, so that it is judged as a regular file, which holds
  // nothing.
  write_file(tmp.path() / "card.img", std::string(4096, '\0'));
  for (const Case &c : cases)
    EXPECT_EQ(medium_holds_path(t.roots, c.medium, inside), c.holds) << c.medium;
}

TEST(MediumHoldsPath, TheSystemDiskHoldsTheRootFolder) {
  CXVolume root;
  // Skips where the root file system has no block-device disk. Otherwise both the disk and its
  // partition are expected to hold "/", and a character device is not.
  if (!volume_of_path(CXDiskRoots(), "/", &root) || root.diskPath.empty())
    GTEST_SKIP() << "the root file system is not on a block device here";
  EXPECT_TRUE(medium_holds_path(CXDiskRoots(), root.diskPath, "/"));
  EXPECT_TRUE(medium_holds_path(CXDiskRoots(), root.devicePath, "/"));
  EXPECT_FALSE(medium_holds_path(CXDiskRoots(), "/dev/null", "/"));
}

// ---------------------------------------------------------------------------------------
// Taking a card off-line

TEST(Unmount, RefusesWithItsReasonAndTakesNothingOffline) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  FakeTree t(tmp.path());
  build_machine(t);
  CXDisksManager dm(t.roots);
  fs::create_directories(tmp.path() / "mnt/card");
  std::string cardMount = (tmp.path() / "mnt/card").string();

  struct Case {
    const char *what;
    std::string disk;
    std::string mountinfo;
    bool makeDevice;
    const char *error;
  } cases[] = {
      {"not a present disk", t.roots.dev + "/sdc", "", true, "is not a present disk"},
      {"a partition is not a disk", t.roots.dev + "/sdb1", "", true, "is not a present disk"},
      {"the system's root", t.roots.dev + "/mmcblk1",
       "28 1 179:34 / / rw - ext4 /dev/mmcblk1p2 rw\n", true, "root file system"},
      // The folder is not a mount point, so umount2 fails; that failure stops the operation.
      {"unmount fails", t.roots.dev + "/sdb",
       "40 28 8:17 / " + cardMount + " rw - vfat /dev/sdb1 rw\n", true, "Can't unmount"},
      {"device cannot be opened", t.roots.dev + "/sdb", "", false, "No such file"},
  };
  // Each case sets its own mount table and removes both device files, recreating them only when
  // the case wants them, so no case inherits state from the one before.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    t.set_mountinfo(c.mountinfo);
    fs::remove(tmp.path() / "dev/sdb");
    fs::remove(tmp.path() / "dev/mmcblk1");
    if (c.makeDevice) {
      write_file(tmp.path() / "dev/sdb", "x");
      write_file(tmp.path() / "dev/mmcblk1", "x");
    }
    std::string error;
    // fd starts at a nonzero value, so the check shows that a refusal writes -1 rather than
    // leaving the old value.
    int fd = 123;
    EXPECT_FALSE(dm.unmount(c.disk, &error, &fd));
    EXPECT_EQ(fd, -1);
    // Every refusal is expected to carry the method's prefix and then its own reason.
    EXPECT_NE(error.find("CXDisksManager::unmount: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }

  // Nothing mounted and nothing holding it: the disk is handed over exclusively.
  t.set_mountinfo("44 28 0:45 / /run/user/1000 rw - tmpfs tmpfs rw\n");
  write_file(tmp.path() / "dev/sdb", "x");
  std::string error;
  int fd = -1;
  // On success the caller owns the returned descriptor and must close it.
  EXPECT_TRUE(dm.unmount(t.roots.dev + "/sdb", &error, &fd)) << error;
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------------------------------
// Raw disks

namespace {

// One counter shared by both wrappers, so interruptions alternate over reads and writes together:
// every even-numbered call fails with EINTR.
int g_calls = 0;
// Every other call is interrupted; the others move at most 100 bytes.
ssize_t choppy_pread(int fd, void *buf, size_t count, off_t offset) {
  if (g_calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  // Caps each transfer at 100 bytes, so the 5000-byte write needs 50 successful calls plus the
  // same number of interrupted ones; RawDisk must retry both short and interrupted transfers.
  return ::pread(fd, buf, count < 100 ? count : 100, offset);
}
ssize_t choppy_pwrite(int fd, const void *buf, size_t count, off_t offset) {
  if (g_calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::pwrite(fd, buf, count < 100 ? count : 100, offset);
}
const CX::RawDiskIo kChoppy = {choppy_pread, choppy_pwrite};

// Restores the default I/O when the scope ends, even when an ASSERT leaves the loop body early.
struct IoReset {
  ~IoReset() { CX::rawdisk_set_io(nullptr); }
};

// Deterministic bytes (i * 131 + seed) & 0xff: seed 7 gives 7, 138, 13, ... Different seeds give
// different contents, so a write shows up in the file.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

}  // namespace

TEST(RawDisk, ReadsAndWritesAnImageFileCompletely) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  std::string image = (tmp.path() / "card.img").string();
  write_file(image, pattern(64 * 1024, 7));

  // The choppy pass runs last with seed 3, which is why the file is expected to end up holding
  // pattern(5000, 3).
  for (bool choppy : {false, true}) {
    SCOPED_TRACE(choppy ? "interrupted and short transfers" : "plain transfers");
    IoReset reset;
    if (choppy) CX::rawdisk_set_io(&kChoppy);
    CX::RawDisk disk(image);
    ASSERT_EQ(disk.open(CX::RAWDISK_READ_WRITE), 0) << disk.error_text();
    EXPECT_EQ(disk.size(), 64 * 1024);
    EXPECT_EQ(disk.block_size(), 512u);
    // 64 KiB / 512 = 128 blocks.
    EXPECT_EQ(disk.block_count(), 128u);
    EXPECT_EQ(disk.max_transfer_length(), CX::kRawDiskDefaultMaxTransfer);
    // The descriptor is expected to be opened close-on-exec.
    EXPECT_EQ(::fcntl(disk.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    std::string data = pattern(5000, choppy ? 3 : 5);
    EXPECT_EQ(disk.write(1000, data.data(), data.size()), 5000);
    EXPECT_EQ(disk.flush(), 0);
    std::string back(5000, '\0');
    EXPECT_EQ(disk.read(1000, back.data(), back.size()), 5000);
    EXPECT_EQ(back, data);
    // At the end of the disk a read returns what is there.
    std::string tail(1000, '\0');
    // Asking for 1000 bytes 300 bytes before the end returns the 300 that exist, a short read
    // rather than an error.
    EXPECT_EQ(disk.read(64 * 1024 - 300, tail.data(), tail.size()), 300);
    // A negative offset fails, and the reason is kept in last_error().
    EXPECT_EQ(disk.read(-1, tail.data(), 10), -1);
    EXPECT_EQ(disk.last_error(), EINVAL);
  }
  std::string file = read_all(image);
  EXPECT_EQ(file.substr(1000, 5000), pattern(5000, 3));
}

TEST(RawDisk, RefusesWhatItMustNotDo) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  std::string image = (tmp.path() / "card.img").string();
  std::string original = pattern(4096, 1);
  write_file(image, original);

  // Opened for reading, the card is never written.
  CX::RawDisk reader(image);
  ASSERT_EQ(reader.open(CX::RAWDISK_READ), 0);
  std::string junk(512, 'J');
  // A disk opened for reading refuses writes with EBADF, and its flush still succeeds; the file is
  // checked unchanged afterwards.
  EXPECT_EQ(reader.write(0, junk.data(), junk.size()), -1);
  EXPECT_EQ(reader.last_error(), EBADF);
  EXPECT_EQ(reader.flush(), 0);
  reader.close();
  EXPECT_EQ(read_all(image), original);

  CX::RawDisk writer(image);
  ASSERT_EQ(writer.open(CX::RAWDISK_WRITE), 0);
  char b;
  EXPECT_EQ(writer.read(0, &b, 1), -1);
  EXPECT_EQ(writer.last_error(), EBADF);

  struct Case {
    std::string name;
    int mode;
    int error;
  } cases[] = {
      {image, 7, EINVAL},                                  // no such mode
      {tmp.path().string(), CX::RAWDISK_READ, EINVAL},     // a folder is not a disk
      {"/dev/null", CX::RAWDISK_READ, EINVAL},             // nor is a character device
      {(tmp.path() / "missing.img").string(), CX::RAWDISK_READ, ENOENT},
      {image + "/below", CX::RAWDISK_READ, ENOTDIR},
  };
  // A failed open leaves the disk closed and its errno in last_error().
  for (const Case &c : cases) {
    CX::RawDisk d(c.name);
    EXPECT_EQ(d.open(c.mode), -1) << c.name;
    EXPECT_EQ(d.last_error(), c.error) << c.name;
    EXPECT_FALSE(d.is_open());
  }
  // A disk that was never opened refuses reads with EINVAL.
  CX::RawDisk closed(image);
  EXPECT_EQ(closed.read(0, &b, 1), -1);
  EXPECT_EQ(closed.last_error(), EINVAL);

  CX::RawDisk full("/dev/full");
  EXPECT_EQ(full.open(CX::RAWDISK_WRITE), -1);  // a character device, not a disk

  // A bare name is placed under /dev; a name that has a slash is used as given.
  EXPECT_EQ(CX::RawDisk("sdz").path(), "/dev/sdz");
  EXPECT_EQ(CX::RawDisk("/tmp/x.img").path(), "/tmp/x.img");
}

TEST(RawDisk, PermissionErrorSaysHowToGetAccess) {
  // The permission text is expected to name the device, root access and the "disk" group; a
  // missing medium is expected to say there is no card.
  std::string text = disk_open_error_text("/dev/sdb", EACCES);
  EXPECT_NE(text.find("/dev/sdb"), std::string::npos);
  EXPECT_NE(text.find("root"), std::string::npos);
  EXPECT_NE(text.find("\"disk\" group"), std::string::npos);
  EXPECT_NE(disk_open_error_text("/dev/sdb", ENOMEDIUM).find("no card"), std::string::npos);
}

TEST(RawDisk, DirectReadsIntoAnAlignedBuffer) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  std::string image = (tmp.path() / "card.img").string();
  write_file(image, pattern(16384, 9));
  CX::RawDisk disk(image);
  // The second argument asks for direct I/O; where the file system refuses it, the test skips
  // instead of failing.
  if (disk.open(CX::RAWDISK_READ, true) != 0)
    GTEST_SKIP() << "the temporary folder's file system has no direct I/O ("
                 << std::strerror(disk.last_error()) << ")";
  CX::AlignedBuffer buf;
  // The buffer, the offset 4096 and the length 8192 are all multiples of 4096, as direct I/O
  // needs.
  ASSERT_TRUE(buf.allocate(8192, 4096));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data.get()) % 4096, 0u);
  EXPECT_EQ(disk.read(4096, buf.data.get(), 8192), 8192);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data.get()), 8192),
            pattern(16384, 9).substr(4096, 8192));
  // An alignment of 3 is refused.
  EXPECT_FALSE(buf.allocate(100, 3));
}

// ---------------------------------------------------------------------------------------
// Keep-awake

TEST(Power, WithoutLogindIsACountedNoOpThatLogsOnce) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  const char *old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The old value is copied before setenv, because the string getenv returned may be overwritten
  // by later environment changes.
  std::string saved = old ? old : "";
  // Points the system bus at a socket that does not exist, so Power cannot reach logind.
  std::string nowhere = "unix:path=" + (tmp.path() / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
  {
    // The scope ends before the environment is restored, so Power is built and destroyed with the
    // unreachable bus.
    NB::Power power;
    power.retain();
    power.retain();
    EXPECT_EQ(power.count(), 2);
    EXPECT_FALSE(power.inhibiting());
    power.release();
    power.release();
    // The count never goes below zero; a release with nothing retained is ignored.
    power.release();  // one too many: ignored
    EXPECT_EQ(power.count(), 0);
    power.retain();
    power.release();
  }
  if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string text = log.text();
  size_t first = text.find("NB::Power: the system may sleep");
  ASSERT_NE(first, std::string::npos) << text;
  // Searches again past the first hit: the later retain must not log the message a second time.
  EXPECT_EQ(text.find("NB::Power: the system may sleep", first + 1), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Device events

namespace {

// Records hook calls, which come from the manager's thread, under a mutex and wakes waiters after
// each one. The hooks capture this, so the recorder must stay alive for as long as the manager can
// call them.
class HookRecorder {
 public:
  CXDiskHooks hooks() {
    return {[this] {
              std::lock_guard<std::mutex> l(m_);
              calls_.push_back("connected");
              cv_.notify_all();
            },
            [this](const std::string &path) {
              std::lock_guard<std::mutex> l(m_);
              calls_.push_back("disconnected " + path);
              cv_.notify_all();
            }};
  }
  // Waits until n calls have come (generously: the machine may be loaded).
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    // Waits at most 20 s and returns a copy of whatever has come, so a missing call makes the
    // caller's comparison fail instead of hanging the test.
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
    return calls_;
  }
  // Waits until a call equal to what has come (other events may come in between).
  bool wait_for_call(const std::string &what) {
    std::unique_lock<std::mutex> l(m_);
    // Returns false when the call has not come within 20 s.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      return std::find(calls_.begin(), calls_.end(), what) != calls_.end();
    });
  }
  // Forgets earlier calls, so the next wait_for(1) counts only new ones.
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    calls_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace

TEST(DisksManager, StartsAndStopsCleanly) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  FakeTree t(tmp.path());
  build_machine(t);
  for (bool real : {false, true}) {
    SCOPED_TRACE(real ? "the machine's own udev" : "no udev");
    CXDisksManagerOptions opts;
    opts.useUdev = real;
    // The real pass uses the default roots and the machine's own udev; the fake pass uses the fake
    // tree.
    CXDisksManager dm(real ? CXDiskRoots() : t.roots, opts);
    // start is expected to succeed again while already running, and stop to be harmless a second
    // time.
    EXPECT_EQ(dm.start(), 0);
    EXPECT_EQ(dm.start(), 0);
    EXPECT_TRUE(dm.running());
    if (!real) {
      EXPECT_FALSE(dm.listening());
    }
    dm.stop();
    EXPECT_FALSE(dm.running());
    dm.stop();
    EXPECT_EQ(dm.start(), 0);  // and again; the destructor stops it
  }
  // After both passes, the log is expected to say that device events are not available.
  EXPECT_NE(log.text().find("device events are not available"), std::string::npos);
}

TEST(DisksManager, CoalescesBurstsAndReportsRemovalsOfListedDisks) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  FakeTree t(tmp.path());
  build_machine(t);
  CXDisksManagerOptions opts;
  opts.useUdev = false;
  // The test relies on pollMs 0 leaving only the events fed here to cause calls.
  opts.pollMs = 0;
  opts.coalesceMs = 1000;  // wide, so that a loaded machine never splits a burst
  CXDisksManager dm(t.roots, opts);
  HookRecorder rec;
  dm.set_hooks(rec.hooks());
  ASSERT_EQ(dm.start(), 0);
  std::string sdb = t.roots.dev + "/sdb";
  // Each step is fed once the previous one has been reported, and the whole record is
  // compared at the end, so a burst reported more than once or a removal that should have
  // said nothing shows up as an extra entry.
  std::vector<std::string> expect;

  // A card settling: the disk, its partition table and a media change come as one burst.
  dm.device_event("change", "sdb", "disk", true);
  dm.device_event("remove", "sdb1", "partition");
  dm.device_event("add", "sdb1", "partition");
  expect.push_back("connected");
  // Waiting for each report before feeding the next step keeps the steps in separate bursts.
  rec.wait_for(expect.size());

  // A reader that loses its card stays present with size 0: a removal. An unknown disk's
  // removal and a change that changes nothing say nothing.
  write_file(t.sys_block("sdb") / "size", "0\n");
  dm.device_event("change", "sdb", "disk");
  // An unlisted disk's removal, a change on an unchanged disk and a partition change are expected
  // to add nothing.
  dm.device_event("remove", "sdq", "disk");
  dm.device_event("change", "sda", "disk");
  dm.device_event("change", "sdb1", "partition");
  expect.push_back("disconnected " + sdb);
  rec.wait_for(expect.size());

  // The card comes back; then the whole reader is unplugged.
  write_file(t.sys_block("sdb") / "size", "62333952\n");
  dm.device_event("change", "sdb", "disk");
  expect.push_back("connected");
  rec.wait_for(expect.size());
  dm.device_event("remove", "sdb", "disk");
  expect.push_back("disconnected " + sdb);
  rec.wait_for(expect.size());

  // A second removal of the same disk is not reported again; a card in one reader while
  // another goes away gives both calls from one burst, the removal first.
  dm.device_event("remove", "sdb", "disk");
  write_file(t.sys_block("sdc") / "size", "4096\n");
  dm.device_event("change", "sdc", "disk");
  dm.device_event("remove", "sda", "disk");
  expect.push_back("disconnected " + t.roots.dev + "/sda");
  expect.push_back("connected");
  // Compares the whole record, so any extra or reordered call fails the test.
  EXPECT_EQ(rec.wait_for(expect.size()), expect);
  dm.stop();
}

TEST(DisksManager, PollingNoticesACardLeavingAndReturning) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  FakeTree t(tmp.path());
  build_machine(t);
  CXDisksManagerOptions opts;
  opts.useUdev = false;
  opts.pollMs = 20;
  opts.coalesceMs = 20;
  CXDisksManager dm(t.roots, opts);
  HookRecorder rec;
  dm.set_hooks(rec.hooks());
  ASSERT_EQ(dm.start(), 0);
  // No events are fed here; only polling every 20 ms can notice the size changing in sysfs.
  write_file(t.sys_block("sdb") / "size", "0\n");
  EXPECT_EQ(rec.wait_for(1), std::vector<std::string>{"disconnected " + t.roots.dev + "/sdb"});
  rec.clear();
  write_file(t.sys_block("sdb") / "size", "1024\n");
  EXPECT_EQ(rec.wait_for(1), std::vector<std::string>{"connected"});
  dm.stop();
}

// ---------------------------------------------------------------------------------------
// A real loop device

namespace {

// Runs a command and returns its first output line; empty on failure.
std::string run(const std::string &cmd) {
  // stderr is discarded; only the first line (at most 511 characters) of stdout is read.
  FILE *p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return "";
  char line[512] = {0};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  // A nonzero exit status, or no output at all, gives an empty string, even when a line was read.
  int rc = ::pclose(p);
  if (!got || rc != 0) return "";
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

TEST(LoopDevice, RealEnumerationListsAnAttachedImage) {
  TempDir tmp;
  QuietLog log(tmp.path() / "log.txt");
  std::string image = (tmp.path() / "card.img").string();
  write_file(image, pattern(3 * 1024 * 1024, 4));
  // The device thread sees the attach and the detach: through the kernel's events where
  // it can listen to them, else by looking.
  CXDisksManagerOptions opts;
  opts.pollMs = 100;
  opts.coalesceMs = 50;
  CXDisksManager watcher(CXDiskRoots(), opts);
  HookRecorder rec;
  watcher.set_hooks(rec.hooks());
  // The watcher starts before the image is attached, so the attach happens while it is running.
  ASSERT_EQ(watcher.start(), 0);
  std::string dev = run("losetup -f --show '" + image + "'");
  // Anything other than a /dev/loop path, including the empty failure result, skips the test.
  if (dev.rfind("/dev/loop", 0) != 0)
    GTEST_SKIP() << "no loop device could be attached here (losetup -f --show failed)";
  // Strips "/dev/", leaving the bare name that the enumeration and RawDisk use.
  std::string name = dev.substr(5);
  EXPECT_TRUE(rec.wait_for_call("connected"));

  std::vector<CXDisk> disks = disk_enumerate();
  const CXDisk *d = find(disks, name);
  EXPECT_NE(d, nullptr) << name;
  if (d) {
    EXPECT_EQ(d->size, 3 * 1024 * 1024);
    EXPECT_EQ(d->bus, DISK_BUS_VIRTUAL);
    EXPECT_EQ(d->path, dev);
    EXPECT_EQ(disk_display_name(*d), "Disk " + name);
  }
  {
    CX::RawDisk raw(name);
    if (raw.open(CX::RAWDISK_READ) == 0) {
      EXPECT_EQ(raw.block_size(), 512u);
      // 3 MiB / 512 = 6144 blocks.
      EXPECT_EQ(raw.block_count(), 6144u);
      std::string back(4096, '\0');
      EXPECT_EQ(raw.read(8192, back.data(), back.size()), 4096);
      EXPECT_EQ(back, pattern(3 * 1024 * 1024, 4).substr(8192, 4096));
    } else {
      ADD_FAILURE() << raw.error_text();
    }
  }
  {
    // Nothing mounts it, so it goes off-line at once and is held exclusively.
    CXDisksManager dm;
    std::string error;
    int fd = -1;
    EXPECT_TRUE(dm.unmount(dev, &error, &fd)) << error;
    if (fd >= 0) ::close(fd);
    // The temporary folder is not on the loop device, so the loop device is not expected to hold
    // it.
    EXPECT_FALSE(medium_holds_path(CXDiskRoots(), dev, tmp.path().string()));
  }
  EXPECT_EQ(std::system(("losetup -d " + dev).c_str()), 0);
  // The message shows whether the watcher was listening to events, which tells an event failure
  // from a polling failure.
  EXPECT_TRUE(rec.wait_for_call("disconnected " + dev)) << "listening: " << watcher.listening();
}
