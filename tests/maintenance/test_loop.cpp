// Card maintenance on real block devices: loop devices over image files, where the kernel
// gives them (each test says why it is skipped otherwise). Formats are checked with the
// file-system checkers and blkid, the secure overwrite by the bytes of the image, the card
// test by its counts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/format.h"
#include "maintenance/process.h"
#include "maintenance/target.h"
#include "platform/linux/udisks.h"
#include "support/fake_udisks_bus.h"
#include "support/test_files.h"

namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t lead = s.find_first_not_of(' ');
  return lead == std::string::npos ? std::string() : s.substr(lead);
}

// A loop device with partition scanning over an image file; detached at the end.
class LoopDevice {
 public:
  LoopDevice(const std::string &image, int64_t size, char fill) {
    lvtest::write_file(image, std::string(static_cast<size_t>(size), fill));
    std::string losetup = maint_find_program("losetup");
    if (losetup.empty()) {
      why_ = "losetup is not installed";
      return;
    }
    ProcessRun r = maint_run({losetup, "--find", "--show", "-P", image}, "", 20000);
    if (r.exitCode != 0) {
      why_ = "no loop device: " + r.output;
      return;
    }
    path_ = trim(r.output);
  }
  ~LoopDevice() {
    if (!path_.empty()) maint_run({maint_find_program("losetup"), "-d", path_}, "", 20000);
  }
  const std::string &path() const { return path_; }
  const std::string &why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
};

MaintPolicy loop_policy() {
  MaintPolicy p;
  p.allowLoop = true;
  return p;
}

std::string tool_output(const std::vector<std::string> &argv) {
  if (argv[0].empty()) return "";
  return trim(maint_run(argv, "", 60000).output);
}

class LoopTest : public testing::Test {
 protected:
  lvtest::TempDir dir{"lv-loop"};
};

TEST_F(LoopTest, FormatsAsFat32OnMbrAndExfatOnGpt) {
  struct Case {
    int fs;
    bool mbr;
    const char *label;
    const char *type;   // blkid's name
    const char *fsck;
    const char *partType;
  };
  const Case cases[] = {
      {kFormatFat32, true, "CARD", "vfat", "fsck.vfat", "c"},
      {kFormatExfat, false, "Photos 2024", "exfat", "fsck.exfat", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    LoopDevice loop(dir / "card.img", 64 << 20, '\0');
    if (loop.path().empty()) GTEST_SKIP() << loop.why();
    MaintTarget target;
    std::string why;
    ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
    FormatRequest request;
    request.fsCode = c.fs;
    request.mbr = c.mbr;
    request.label = c.label;
    std::string output;
    std::vector<std::string> phases;
    MaintCallbacks cb;
    cb.phase = [&](const char *title, bool) { phases.push_back(title); };
    ASSERT_EQ(maint_format(CXDiskRoots(), target, request, cb, &output), 0) << output;
    EXPECT_EQ(phases, (std::vector<std::string>{"Unmounting...", "Formatting"}));
    std::string node = maint_partition_node(loop.path());
    std::string blkid = maint_find_program("blkid");
    EXPECT_EQ(tool_output({blkid, "-o", "value", "-s", "TYPE", node}), c.type);
    EXPECT_EQ(tool_output({blkid, "-o", "value", "-s", "LABEL", node}), c.label);
    ProcessRun fsck = maint_run({maint_find_program(c.fsck), "-n", node}, "", 60000);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    std::string name = std::filesystem::path(loop.path()).filename().string();
    EXPECT_EQ(tool_output({"/bin/cat", "/sys/block/" + name + "/" + name + "p1/start"}), "2048");
    EXPECT_EQ(tool_output({maint_find_program("sfdisk"), "--part-type", loop.path(), "1"}), c.partType);
  }
}

TEST_F(LoopTest, SecureFormatLeavesNothingOfTheOldContents) {
  LoopDevice loop(dir / "card.img", 48 << 20, '\xA5');
  if (loop.path().empty()) GTEST_SKIP() << loop.why();
  MaintTarget target;
  std::string why;
  ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
  FormatRequest request;
  request.fsCode = kFormatExfat;
  request.secure = true;
  uint64_t last = 0, total = 0;
  MaintCallbacks cb;
  cb.progress = [&](uint64_t done, uint64_t all) {
    last = done;
    total = all;
    return true;
  };
  std::string output;
  ASSERT_EQ(maint_format(CXDiskRoots(), target, request, cb, &output), 0) << output;
  EXPECT_EQ(total, static_cast<uint64_t>((48 << 20) / kShredChunk));
  EXPECT_EQ(last, total);
  std::string bytes = lvtest::read_file(dir / "card.img");
  ASSERT_EQ(bytes.size(), static_cast<size_t>(48 << 20));
  EXPECT_EQ(bytes.find("\xA5\xA5\xA5\xA5"), std::string::npos) << "old contents survived";
  // The gap before the partition and the end of the card are zeros.
  EXPECT_EQ(bytes.substr(4096, (1 << 20) - 4096), std::string((1 << 20) - 4096, '\0'));
  EXPECT_EQ(bytes.substr(bytes.size() - (1 << 20)), std::string(1 << 20, '\0'));
}

TEST_F(LoopTest, AbortDuringTheOverwriteLeavesTheCardUnformatted) {
  LoopDevice loop(dir / "card.img", 16 << 20, '\xA5');
  if (loop.path().empty()) GTEST_SKIP() << loop.why();
  MaintTarget target;
  std::string why;
  ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
  FormatRequest request;
  request.secure = true;
  MaintCallbacks cb;
  cb.progress = [](uint64_t done, uint64_t) { return done < 16; };
  std::string output;
  EXPECT_EQ(maint_format(CXDiskRoots(), target, request, cb, &output), -5);
  std::string bytes = lvtest::read_file(dir / "card.img");
  EXPECT_EQ(bytes.substr(0, 16 * kShredChunk), std::string(16 * kShredChunk, '\0'));
  EXPECT_EQ(bytes.substr(bytes.size() - 4096), std::string(4096, '\xA5'));
}

TEST_F(LoopTest, CardTestOfACleanDeviceFindsNoBadBlocks) {
  LoopDevice loop(dir / "card.img", 64 << 20, '\x5A');
  if (loop.path().empty()) GTEST_SKIP() << loop.why();
  MaintTarget target;
  std::string why;
  ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
  EXPECT_GT(target.maxTransfer, 0);
  VerifyCounters counters;
  uint64_t last = 0, total = 0;
  int calls = 0;
  MaintCallbacks cb;
  cb.progress = [&](uint64_t done, uint64_t all) {
    last = done;
    total = all;
    calls++;
    return true;
  };
  ASSERT_EQ(maint_test(CXDiskRoots(), target, cb, &counters), 0) << counters.message;
  EXPECT_EQ(counters.bad, 0u);
  EXPECT_EQ(counters.tested, static_cast<uint64_t>((64 << 20) / 512));
  EXPECT_EQ(last, total);
  EXPECT_EQ(total, counters.tested);
  EXPECT_GT(calls, 2);
}

TEST_F(LoopTest, AMountedCardIsTakenOfflineUnlessItHoldsTheWorkspace) {
  LoopDevice loop(dir / "card.img", 64 << 20, '\0');
  if (loop.path().empty()) GTEST_SKIP() << loop.why();
  MaintTarget target;
  std::string why;
  ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
  FormatRequest request;
  std::string output;
  ASSERT_EQ(maint_format(CXDiskRoots(), target, request, MaintCallbacks(), &output), 0) << output;
  std::string mountPoint = dir / "mnt";
  std::filesystem::create_directories(mountPoint);
  std::string node = maint_partition_node(loop.path());
  // Mounted with a file system this kernel surely has (vfat may be a module that is absent).
  std::string mke2fs = maint_find_program("mkfs.ext2");
  if (mke2fs.empty()) GTEST_SKIP() << "mkfs.ext2 is not installed";
  ASSERT_EQ(maint_run({mke2fs, "-q", "-F", node}, "", 60000).exitCode, 0);
  if (::mount(node.c_str(), mountPoint.c_str(), "ext2", 0, nullptr) != 0) {
    GTEST_SKIP() << "the card cannot be mounted here: " << std::strerror(errno);
  }
  MaintPolicy guarded = loop_policy();
  guarded.protectedPaths = {mountPoint + "/Workspace"};
  EXPECT_EQ(maint_resolve(CXDiskRoots(), loop.path(), guarded, &target, &why), -1);
  EXPECT_NE(why.find("holds " + mountPoint + "/Workspace"), std::string::npos) << why;
  ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
  // A file open on the card keeps it mounted: the test ends with -41 and reads nothing.
  lvtest::write_file(mountPoint + "/open.txt", "busy");
  int busy = ::open((mountPoint + "/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  VerifyCounters refused;
  EXPECT_EQ(maint_test(CXDiskRoots(), target, MaintCallbacks(), &refused), -41);
  EXPECT_EQ(refused.tested, 0u);
  EXPECT_NE(refused.message.find("Can't unmount"), std::string::npos) << refused.message;
  ::close(busy);
  // Without the workspace on it and with nothing open, the test takes it off-line and reads it.
  VerifyCounters counters;
  int status = maint_test(CXDiskRoots(), target, MaintCallbacks(), &counters);
  if (status != 0) ::umount2(mountPoint.c_str(), 0);
  EXPECT_EQ(status, 0) << counters.message;
  EXPECT_EQ(counters.tested, static_cast<uint64_t>((64 << 20) / 512));
}

// Runs `body` in a child that has dropped to nobody (no groups), after checking that it cannot
// open the card itself with `open_flags`; what `body` returns comes back through a pipe into
// *report. 0, or -100 less the child's exit code when it could not run.
int run_as_nobody(const std::string &card, int open_flags, const std::function<std::string()> &body,
                  std::string *report) {
  struct passwd *pw = ::getpwnam("nobody");
  struct group *gr = ::getgrnam("nogroup");
  int fds[2];
  if (!pw || !gr || ::pipe(fds) != 0) return -100;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gr->gr_gid, gr->gr_gid, gr->gr_gid) != 0 ||
        ::setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
      ::_exit(101);
    if (::open(card.c_str(), open_flags) >= 0) ::_exit(102);  // it must need the service
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  report->clear();
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report->append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return -100 - (WIFEXITED(ws) ? WEXITSTATUS(ws) : 0);
  return 0;
}

// Runs the card test as nobody, so that it cannot open the device itself.
int card_test_as_nobody(const MaintTarget &target, VerifyCounters *counters) {
  std::string report;
  const int run = run_as_nobody(target.path, O_RDONLY, [&target] {
    VerifyCounters c;
    int status = maint_test(CXDiskRoots(), target, MaintCallbacks(), &c);
    return std::to_string(status) + "\n" + std::to_string(c.tested) + "\n" + std::to_string(c.bad) + "\n" +
           c.message;
  }, &report);
  if (run != 0) return run;
  std::istringstream in(report);
  int status = -100;
  in >> status >> counters->tested >> counters->bad;
  in.ignore(1);
  std::getline(in, counters->message, '\0');
  return status;
}

// A user without rights to the card tests it through the desktop's disk service: the service
// opens the device exclusively, once, and the test reads it as it reads its own descriptor. A
// refusal stops the test with a message that says so.
TEST_F(LoopTest, CardTestThroughTheDiskServiceForAUserWithoutRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the card test as another user";
  if (lvtest::FakeUDisksBus::daemon_program().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  LoopDevice loop(dir / "card.img", 4 << 20, '\x5A');
  if (loop.path().empty()) GTEST_SKIP() << loop.why();
  MaintTarget target;
  std::string why;
  ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
  for (const char *mode : {"ok", "refuse"}) {
    SCOPED_TRACE(mode);
    lvtest::FakeUDisksBus bus;
    ASSERT_TRUE(bus.start_bus());
    ASSERT_TRUE(bus.start_service(LV_FAKE_UDISKS, loop.path(), mode));
    for (int i = 0; i < 100 && !CX::udisks_service_available(500); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    VerifyCounters counters;
    int status = card_test_as_nobody(target, &counters);
    if (std::string(mode) == "ok") {
      ASSERT_EQ(status, 0) << counters.message;
      EXPECT_EQ(counters.tested, static_cast<uint64_t>((4 << 20) / 512));
      EXPECT_EQ(counters.bad, 0u);
      // One exclusive descriptor takes the card off-line and reads it: one prompt.
      EXPECT_EQ(bus.request_log(), "OpenDevice r " + std::to_string(O_EXCL) + "\n");
    } else {
      EXPECT_NE(status, 0);
      EXPECT_EQ(counters.tested, 0u);
      EXPECT_NE(counters.message.find("refused"), std::string::npos) << counters.message;
    }
    ::unsetenv("LUMENVAULT_UDISKS_BUS");
  }
}

// Formats the card as nobody, as card_test_as_nobody runs the test; with cancelAfterMs the
// engine's cancel (udisks_cancel_pending) comes that much later.
int format_as_nobody(const MaintTarget &target, const FormatRequest &request, std::string *output,
                     int cancelAfterMs = -1) {
  std::string report;
  const int run = run_as_nobody(target.path, O_RDWR, [&] {
    std::thread cancel;
    if (cancelAfterMs >= 0) {
      cancel = std::thread([cancelAfterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
        CX::udisks_cancel_pending();
      });
    }
    std::string out;
    int status = maint_format(CXDiskRoots(), target, request, MaintCallbacks(), &out);
    if (cancel.joinable()) cancel.join();
    return std::to_string(status) + "\n" + out;
  }, &report);
  if (run != 0) return run;
  const size_t nl = report.find('\n');
  *output = nl == std::string::npos ? std::string() : report.substr(nl + 1);
  return std::stoi(report);
}

// A user without rights to the card formats it through the disk service: the card is taken
// off-line (one exclusive open through the service), then Block.Format writes the partition
// table (erasing the card first for a secure format) and CreatePartitionAndFormat makes the
// one partition and its file system, every call allowed to bring the password prompt. A
// refusal stays a refusal and writes nothing; a cancel during the erase stops the service's job.
TEST_F(LoopTest, AUserFormatsThroughTheDiskService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the format as another user";
  if (lvtest::FakeUDisksBus::daemon_program().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  const std::string excl = "OpenDevice r " + std::to_string(O_EXCL) + "\n";
  struct Case {
    const char *mode;
    int fs;
    bool mbr, secure;
    const char *label;
    int cancelAfterMs;
    int status;
    std::string log;
    bool erased;
  };
  const Case cases[] = {
      {"ok", kFormatFat32, true, false, "CARD", -1, 0,
       excl + "Format dos interactive\nCreatePartitionAndFormat 1048576 0 0x0c vfat label=CARD interactive\n",
       false},
      {"ok", kFormatExfat, false, true, "Photos", -1, 0,
       excl + "Format gpt erase=zero interactive\n"
              "CreatePartitionAndFormat 1048576 0 EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 exfat label=Photos "
              "interactive\n",
       true},
      {"ok", kFormatExfat, true, false, "", -1, 0,
       excl + "Format dos interactive\nCreatePartitionAndFormat 1048576 0 0x07 exfat interactive\n", false},
      // The password prompt dismissed at the first request: nothing is formatted.
      {"refuse", kFormatFat32, true, true, "CARD", -1, kVKStatusCantTakeOffline, excl, false},
      {"erase", kFormatFat32, true, true, "CARD", 1000, kVKStatusAborted,
       excl + "Format dos erase=zero interactive\nCancel\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.label);
    LoopDevice loop(dir / "card.img", 4 << 20, '\x5A');
    if (loop.path().empty()) GTEST_SKIP() << loop.why();
    MaintTarget target;
    std::string why;
    ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
    lvtest::FakeUDisksBus bus;
    ASSERT_TRUE(bus.start_bus());
    ASSERT_TRUE(bus.start_service(LV_FAKE_UDISKS, loop.path(), c.mode));
    for (int i = 0; i < 100 && !CX::udisks_service_available(500); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FormatRequest request;
    request.fsCode = c.fs;
    request.mbr = c.mbr;
    request.secure = c.secure;
    request.label = c.label;
    std::string output;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(format_as_nobody(target, request, &output, c.cancelAfterMs), c.status) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(bus.request_log(), c.log);
    const std::string bytes = lvtest::read_file(dir / "card.img");
    EXPECT_EQ(bytes == std::string(4 << 20, '\0'), c.erased);
    if (c.status == kVKStatusCantTakeOffline) {
      EXPECT_NE(output.find("refused"), std::string::npos) << output;
      EXPECT_EQ(bytes, std::string(4 << 20, '\x5A'));
    }
    ::unsetenv("LUMENVAULT_UDISKS_BUS");
  }
}

// A card the desktop mounted: a user who may not unmount it has the disk service do it, and
// the card test goes on.
TEST_F(LoopTest, AMountedCardIsUnmountedByTheDiskServiceForAUserWithoutRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the card test as another user";
  if (lvtest::FakeUDisksBus::daemon_program().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  LoopDevice loop(dir / "card.img", 8 << 20, '\0');
  if (loop.path().empty()) GTEST_SKIP() << loop.why();
  MaintTarget target;
  std::string why;
  ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
  std::string output;
  ASSERT_EQ(maint_format(CXDiskRoots(), target, FormatRequest(), MaintCallbacks(), &output), 0) << output;
  std::string node = maint_partition_node(loop.path());
  std::string mke2fs = maint_find_program("mkfs.ext2");
  if (mke2fs.empty()) GTEST_SKIP() << "mkfs.ext2 is not installed";
  ASSERT_EQ(maint_run({mke2fs, "-q", "-F", node}, "", 60000).exitCode, 0);
  std::string mountPoint = dir / "mnt";
  std::filesystem::create_directories(mountPoint);
  if (::mount(node.c_str(), mountPoint.c_str(), "ext2", 0, nullptr) != 0)
    GTEST_SKIP() << "the card cannot be mounted here: " << std::strerror(errno);
  ASSERT_EQ(maint_resolve(CXDiskRoots(), loop.path(), loop_policy(), &target, &why), 0) << why;
  lvtest::FakeUDisksBus bus;
  ASSERT_TRUE(bus.start_bus());
  ASSERT_TRUE(bus.start_service(LV_FAKE_UDISKS, loop.path(), "ok"));
  for (int i = 0; i < 100 && !CX::udisks_service_available(500); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  VerifyCounters counters;
  int status = card_test_as_nobody(target, &counters);
  if (status != 0) ::umount2(mountPoint.c_str(), 0);
  ASSERT_EQ(status, 0) << counters.message;
  EXPECT_EQ(counters.tested, static_cast<uint64_t>((8 << 20) / 512));
  EXPECT_NE(bus.request_log().find("Unmount " + node), std::string::npos) << bus.request_log();
  EXPECT_EQ(lvtest::read_file("/proc/self/mountinfo").find(mountPoint), std::string::npos);
  ::unsetenv("LUMENVAULT_UDISKS_BUS");
}

TEST(SystemDisk, IsNeverOffered) {
  struct stat st {};
  if (::stat("/", &st) != 0) GTEST_SKIP() << "no root folder";
  std::string link = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(link, ec);
  if (ec) GTEST_SKIP() << "the root file system is not on a block device here";
  std::string name = resolved.filename().string();
  MaintTarget target;
  std::string why;
  MaintPolicy p = loop_policy();
  p.protectedPaths = {"/"};
  EXPECT_EQ(maint_resolve(CXDiskRoots(), "/dev/" + name, p, &target, &why), -1);
  EXPECT_FALSE(why.empty());
}

}  // namespace
