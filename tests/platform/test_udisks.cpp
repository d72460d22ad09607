// Card access through the disk service, against a fake service on a private bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_udisks_bus.h"
#include "platform/linux/disks.h"
#include "platform/linux/udisks.h"

namespace {

using CX::UDisksOutcome;
using CX::UDisksResult;
using Clock = std::chrono::steady_clock;

class UDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    CX::udisks_forget_all();
    ::unsetenv(CX::kUDisksTimeoutEnv);
    if (lvtest::FakeUDisksBus::daemon_program().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    card_ = bus_.dir() + "/card.img";
    std::string bytes(65536, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(card_, std::ios::binary) << bytes;
    ::chmod(card_.c_str(), 0600);
    ASSERT_TRUE(bus_.start_bus());
  }
  void TearDown() override {
    CX::udisks_forget_all();
    ::unsetenv("LUMENVAULT_UDISKS_BUS");
  }

  void start(const std::string &mode) {
    ASSERT_TRUE(bus_.start_service(LV_FAKE_UDISKS, card_, mode));
    for (int i = 0; i < 100 && !CX::udisks_service_available(500); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(CX::udisks_service_available(500));
  }

  static bool reads_card(int fd) {
    unsigned char b[16];
    if (::pread(fd, b, sizeof b, 4096) != static_cast<ssize_t>(sizeof b)) return false;
    for (size_t i = 0; i < sizeof b; i++)
      if (b[i] != static_cast<unsigned char>((4096 + i) * 7 + 3)) return false;
    return true;
  }

  lvtest::FakeUDisksBus bus_;
  std::string card_;
};

// The service's descriptor reads the card; later opens of the same kind are duplicates of the
// kept one (one prompt per card), until the card is forgotten. Exclusive opens are never kept.
TEST_F(UDisks, HandsOverADescriptorOncePerCard) {
  start("ok");
  UDisksResult result;
  int fd = CX::udisks_open(card_, O_RDONLY, &result);
  ASSERT_GE(fd, 0) << CX::udisks_outcome_text(result);
  EXPECT_EQ(result.outcome, UDisksOutcome::Opened);
  EXPECT_TRUE(reads_card(fd));
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int again = CX::udisks_open(card_, O_RDONLY);
  ASSERT_GE(again, 0);
  EXPECT_NE(again, fd);
  EXPECT_TRUE(reads_card(again));
  ::close(fd);
  ::close(again);
  EXPECT_EQ(bus_.requests(), 1) << bus_.request_log();

  CX::udisks_forget(card_);
  fd = CX::udisks_open(card_, O_RDONLY);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(bus_.requests(), 2);

  for (int i = 0; i < 2; i++) {
    fd = CX::udisks_open(card_, O_RDONLY | O_EXCL);
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(bus_.requests(), 4);
  EXPECT_NE(bus_.request_log().find("OpenDevice r " + std::to_string(O_EXCL)), std::string::npos)
      << bus_.request_log();

  // The file layer's hook asks only for read-only opens.
  errno = 0;
  EXPECT_EQ(CX::udisks_open_fallback(card_.c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, EACCES);
  fd = CX::udisks_open_fallback(card_.c_str(), O_RDONLY);
  EXPECT_TRUE(reads_card(fd));
  ::close(fd);
}

// A service older than OpenDevice opens for reading through OpenForRead, and cannot give an
// exclusive descriptor.
TEST_F(UDisks, OlderServiceOpensForRead) {
  start("old");
  int fd = CX::udisks_open(card_, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(reads_card(fd));
  ::close(fd);
  UDisksResult result;
  EXPECT_EQ(CX::udisks_open(card_, O_RDONLY | O_EXCL, &result), -1);
  EXPECT_EQ(result.outcome, UDisksOutcome::Failed);
}

// A refusal is said clearly, remembered for a moment (one action asks once) and explained in
// the open error of the disk.
TEST_F(UDisks, RefusalIsClearAndAskedOnce) {
  start("refuse");
  UDisksResult result;
  EXPECT_EQ(CX::udisks_open(card_, O_RDONLY, &result), -1);
  EXPECT_EQ(result.outcome, UDisksOutcome::Refused);
  EXPECT_NE(CX::udisks_outcome_text(result).find("refused"), std::string::npos);
  EXPECT_EQ(CX::udisks_open(card_, O_RDONLY, &result), -1);
  EXPECT_EQ(result.outcome, UDisksOutcome::Refused);
  EXPECT_EQ(bus_.requests(), 1);
  std::string text = disk_open_error_text(card_, EACCES);
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  EXPECT_NE(text.find("\"disk\" group"), std::string::npos) << text;
  EXPECT_NE(text.find("image files"), std::string::npos) << text;
}

// No service on the bus, no bus at all, and a path the service does not know.
TEST_F(UDisks, NoServiceNoBusUnknownDevice) {
  UDisksResult result;
  auto t0 = Clock::now();
  EXPECT_EQ(CX::udisks_open(card_, O_RDONLY, &result), -1);
  EXPECT_EQ(result.outcome, UDisksOutcome::NoService) << result.detail;
  EXPECT_NE(CX::udisks_outcome_text(result).find("not running"), std::string::npos);
  CX::udisks_forget_all();
  ::setenv("LUMENVAULT_UDISKS_BUS", ("unix:path=" + bus_.dir() + "/nothing-here").c_str(), 1);
  EXPECT_EQ(CX::udisks_open(card_, O_RDONLY, &result), -1);
  EXPECT_EQ(result.outcome, UDisksOutcome::NoBus);
  EXPECT_FALSE(CX::udisks_service_available(500));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

  ::setenv("LUMENVAULT_UDISKS_BUS", bus_.address().c_str(), 1);
  start("ok");
  EXPECT_EQ(CX::udisks_open(bus_.dir() + "/other.img", O_RDONLY, &result), -1);
  EXPECT_EQ(result.outcome, UDisksOutcome::UnknownDevice);
  EXPECT_EQ(bus_.requests(), 0);
}

// A service that does not answer: the timeout ends the wait, and so does a cancel from another
// thread, long before the service would answer.
TEST_F(UDisks, SlowAnswerTimesOutOrIsCancelled) {
  start("slow");
  ::setenv(CX::kUDisksTimeoutEnv, "400", 1);
  UDisksResult result;
  auto t0 = Clock::now();
  EXPECT_EQ(CX::udisks_open(card_, O_RDONLY, &result), -1);
  EXPECT_EQ(result.outcome, UDisksOutcome::TimedOut) << result.detail;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

  ::unsetenv(CX::kUDisksTimeoutEnv);
  CX::udisks_forget_all();
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CX::udisks_cancel_pending();
  });
  t0 = Clock::now();
  EXPECT_EQ(CX::udisks_open(card_, O_RDONLY | O_EXCL, &result), -1);
  canceller.join();
  EXPECT_EQ(result.outcome, UDisksOutcome::Cancelled) << result.detail;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
