// Which disks a card test or a format may touch, on a fake sysfs tree: partitions resolve to
// their disk, and everything that is not a present, removable disk free of the system, the
// workspace and swap is refused with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance/target.h"
#include "support/fake_sysfs.h"
#include "support/test_files.h"

namespace {

using lvtest::FakeTree;

const char *kUsb = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block";
const char *kUsb2 = "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0/block";
const char *kSata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block";
const char *kVirtual = "virtual/block";

class TargetTest : public testing::Test {
 protected:
  void SetUp() override {
    // sdb is the usable card: 62333952 sectors, device 8:16, a 1 in fifth place (sda and loop3
    // have 0 there and are refused as not removable), and padded vendor and model strings that the
    // resolver trims into "Generic STORAGE DEVICE", with one partition sdb1 at 8:17.
    tree.add({"sdb", kUsb, 62333952, "8:16", 1, 0, "Generic ", "STORAGE DEVICE  ", "", "",
              {{"sdb1", 1, 8192, 62325760, "8:17"}}});
    // sdc reports 0 sectors, which is the reader without a card that is refused as not present.
    tree.add({"sdc", kUsb2, 0, "8:32", 1, 0, "Generic ", "SD/MMC          ", "", "", {}});
    // sda sits on the ATA path; asking for its partition sda1 still reports the disk as not
    // removable.
    tree.add({"sda", kSata, 976773168, "8:0", 0, 0, "ATA     ", "Samsung SSD 860 ", "", "",
              {{"sda1", 1, 2048, 976771120, "8:1"}}});
    tree.add({"loop3", kVirtual, 131072, "7:3", 0, 0, "", "", "", "", {}});
    // A swaps file holding only its header line means no active swap area until a case writes one.
    lvtest::write_file(dir.path() / "swaps", "Filename\tType\tSize\tUsed\tPriority\n");
    policy.swaps = (dir.path() / "swaps").string();
    // Every path under the fake /dev counts as a block device, so an image file in the temporary
    // directory is refused as not a disk.
    policy.isBlockDevice = [this](const std::string &path) { return path.rfind(tree.roots.dev, 0) == 0; };
  }
  std::string dev(const char *name) const { return tree.roots.dev + "/" + name; }
  // Every resolve uses the same roots and policy, so a case must change the policy fields before
  // it calls this.
  int resolve(const std::string &path, MaintTarget *t, std::string *why) {
    return maint_resolve(tree.roots, path, policy, t, why);
  }

  // Declared before tree, so the temporary directory exists when the tree is built under it.
  lvtest::TempDir dir{"lv-target"};
  FakeTree tree{dir.path() / "root"};
  MaintPolicy policy;
};

TEST_F(TargetTest, ACardAndItsPartitionResolveToTheWholeCard) {
  for (const char *asked : {"sdb", "sdb1"}) {
    SCOPED_TRACE(asked);
    MaintTarget t;
    std::string why;
    ASSERT_EQ(resolve(dev(asked), &t, &why), 0) << why;
    EXPECT_EQ(t.name, "sdb");
    EXPECT_EQ(t.path, dev("sdb"));
    // Only the partition request sets fromPartition; in both cases the target itself is the disk.
    EXPECT_EQ(t.fromPartition, std::string(asked) == "sdb1");
    EXPECT_EQ(t.displayName, "Generic STORAGE DEVICE");
    // 62333952 sectors of 512 bytes give 31914983424 bytes, and the device number 8:16 splits into
    // major 8 and minor 16.
    EXPECT_EQ(t.identity.size, 62333952LL * 512);
    EXPECT_EQ(t.identity.major, 8u);
    EXPECT_EQ(t.identity.minor, 16u);
    EXPECT_EQ(t.identity.model, "STORAGE DEVICE");
    // partitionPaths lists the partition nodes of the chosen disk, which here is only sdb1.
    EXPECT_EQ(t.partitionPaths, std::vector<std::string>{dev("sdb1")});
  }
}

TEST_F(TargetTest, RefusalsTouchNothingAndSayWhy) {
  struct Case {
    const char *what;
    std::string path;
    std::string mountinfo;
    std::string swaps;
    std::vector<std::string> protectedPaths;
    const char *reason;
  };
  // Cases name either the disk or its partition, and both lead to the same checks on sdb, whose
  // partition 8:17 is the one that gets mounted or swapped.
  const std::string card = dev("sdb");
  const std::vector<Case> cases = {
      {"an image file", (dir.path() / "card.img").string(), "", "", {}, "is not a disk"},
      {"an unknown device", dev("sdz"), "", "", {}, "is not a disk of this machine"},
      {"a reader without a card", dev("sdc"), "", "", {}, "is not present"},
      {"a fixed disk", dev("sda1"), "", "", {}, "is not a removable disk"},
      {"a loop device unless allowed", dev("loop3"), "", "", {}, "is not a removable disk"},
      {"the root file system on the card", card,
       "25 1 8:17 / / rw,relatime shared:1 - ext4 /dev/sdb1 rw\n", "", {}, "holds the system folder /"},
      {"/home on the card", dev("sdb1"),
       "25 1 8:17 / /home rw,relatime shared:1 - ext4 /dev/sdb1 rw\n", "", {}, "holds the system folder /home"},
      {"the workspace on the card", card,
       "30 1 8:17 / /media/u/CARD rw - vfat /dev/sdb1 rw\n", "", {"/media/u/CARD/Workspace"},
       "holds /media/u/CARD/Workspace"},
      {"a swap partition on the card", card, "", "Filename\tType\n/dev/sdb1 partition 1024 0 -2\n", {},
       "holds the active swap area /dev/sdb1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets its own mount table, swaps file and protected paths, so nothing carries over
    // from the case before it.
    tree.set_mountinfo(c.mountinfo);
    lvtest::write_file(policy.swaps, c.swaps.empty() ? "Filename\tType\n" : c.swaps);
    policy.protectedPaths = c.protectedPaths;
    // Only the image case needs a real file: 4096 zero bytes at a path outside the fake /dev.
    if (c.path.find("card.img") != std::string::npos) lvtest::write_file(c.path, std::string(4096, '\0'));
    MaintTarget t;
    std::string why;
    EXPECT_EQ(resolve(c.path, &t, &why), -1);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // A refusal leaves the target's path empty.
    EXPECT_TRUE(t.path.empty());
  }
  // A card mounted elsewhere is fine: the test or format takes it off-line itself.
  lvtest::write_file(policy.swaps, "Filename\tType\n");
  // The card is mounted at /media/u/CARD, while the protected workspace lives under /home/u, so
  // nothing on the card is protected.
  tree.set_mountinfo("30 1 8:17 / /media/u/CARD rw - vfat /dev/sdb1 rw\n");
  policy.protectedPaths = {"/home/u/Workspace"};
  MaintTarget t;
  std::string why;
  EXPECT_EQ(resolve(card, &t, &why), 0) << why;
  // Loop devices only when allowed.
  policy.allowLoop = true;
  // This is the same loop3 that was refused earlier as not removable.
  EXPECT_EQ(resolve(dev("loop3"), &t, &why), 0) << why;
}

TEST_F(TargetTest, AnotherDiskUnderTheSameNameIsNoticedBeforeAnyWrite) {
  MaintTarget t;
  std::string why;
  ASSERT_EQ(resolve(dev("sdb"), &t, &why), 0) << why;
  // Right after resolving, the identity recorded in t still matches the tree.
  EXPECT_TRUE(maint_identity_unchanged(tree.roots, t, &why)) << why;
  // The card is swapped for a larger one that gets the same name.
  lvtest::write_file(tree.sys_block("sdb") / "size", "124735488\n");
  EXPECT_FALSE(maint_identity_unchanged(tree.roots, t, &why));
  EXPECT_NE(why.find("is no longer the disk that was chosen"), std::string::npos) << why;
  lvtest::write_file(tree.sys_block("sdb") / "size", "62333952\n");
  // The size is back, but a diskseq file now holds 42 where none existed when the disk was chosen,
  // and that alone counts as another disk.
  lvtest::write_file(tree.sys_block("sdb") / "diskseq", "42\n");
  EXPECT_FALSE(maint_identity_unchanged(tree.roots, t, &why)) << "a new disk sequence number";
}

// Disk names that end in a digit take a p before the partition number, while sdb does not.
TEST(PartitionNode, FollowsTheKernelsNaming) {
  EXPECT_EQ(maint_partition_node("/dev/sdb"), "/dev/sdb1");
  EXPECT_EQ(maint_partition_node("/dev/mmcblk0"), "/dev/mmcblk0p1");
  EXPECT_EQ(maint_partition_node("/dev/loop7"), "/dev/loop7p1");
  EXPECT_EQ(maint_partition_node("/dev/nvme0n1"), "/dev/nvme0n1p1");
}

}  // namespace
