// The command-line tool run as a user without rights to the card (nobody, no "disk" group):
// it reaches a root-only card image through the fake disk service on a private bus, and says
// clearly why not when the service refuses or is not there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/udisks.h"
#include "support/fake_udisks_bus.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliUDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    struct passwd *pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    if (lvtest::FakeUDisksBus::daemon_program().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    nobody_ = pw->pw_uid;
    // A small card: one photo 64 KiB in, zeros around it; readable by root alone.
    card_ = bus_.dir() + "/card.img";
    std::string bytes(1 << 20, '\0');
    std::string photo = slurp(std::string(LV_SOURCE_DIR) + "/tests/data/jpeg/baseline.jpg");
    ASSERT_FALSE(photo.empty());
    bytes.replace(65536, photo.size(), photo);
    std::ofstream(card_, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(card_.c_str(), 0600), 0);
    home_ = bus_.dir() + "/home";
    std::filesystem::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), nobody_, static_cast<gid_t>(-1)), 0);
    ASSERT_TRUE(bus_.start_bus());
  }

  void start(const std::string &mode) {
    ASSERT_TRUE(bus_.start_service(LV_FAKE_UDISKS, card_, mode));
    for (int i = 0; i < 100 && !CX::udisks_service_available(500); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (CX::udisks_service_available(500)) return;
    FAIL() << "the fake service did not start";
  }

  // Runs args, as nobody (no supplementary groups) when asNobody.
  // interruptMs: a Ctrl-C (SIGINT) that long after the start.
  Outcome run_as(std::vector<std::string> args, bool asNobody, int interruptMs = 0) {
    if (asNobody) {
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + home_,
                                    "XDG_DATA_HOME=" + home_ + "/data",
                                    "XDG_CONFIG_HOME=" + home_ + "/config",
                                    "XDG_CACHE_HOME=" + home_ + "/cache",
                                    "TMPDIR=" + home_,
                                    "LC_ALL=C.UTF-8",
                                    "LUMENVAULT_UDISKS_BUS=" + bus_.address()};
    if (const char *asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = bus_.dir() + "/out.txt", err = bus_.dir() + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());
    pid_t pid = -1;
    Outcome r;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    std::thread interrupter;
    if (interruptMs > 0) {
      interrupter = std::thread([pid, interruptMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(interruptMs));
        ::kill(pid, SIGINT);
      });
    }
    int ws = 0;
    const bool waited = ::waitpid(pid, &ws, 0) == pid;
    if (interrupter.joinable()) interrupter.join();
    if (waited) r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  Outcome scan(bool asNobody = true) { return run_as({LV_CLI_PATH, "scan", card_}, asNobody); }

  lvtest::FakeUDisksBus bus_;
  std::string card_, home_;
  uid_t nobody_ = 0;
};

// Through the service the card is scanned as if the tool had opened it, with one request for
// the whole run (the tool's own check and every open of the engine).
TEST_F(CliUDisks, NobodyScansThroughTheService) {
  start("ok");
  Outcome r = scan();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("JPEG"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("disk service"), std::string::npos) << r.err;
  EXPECT_EQ(bus_.requests(), 1) << bus_.request_log();

  // Root opens the card itself and never asks.
  r = scan(false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bus_.requests(), 1);
}

// Refused, or no service to ask: exit status 1 and a message that says what happened and how to
// get access.
TEST_F(CliUDisks, NobodyIsToldWhyNot) {
  Outcome r = scan();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"disk\" group"), std::string::npos) << r.err;

  start("refuse");
  r = scan();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("password prompt"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// A prompt nobody answers: Ctrl-C ends the wait at once, and the tool says so.
TEST_F(CliUDisks, CtrlCEndsTheWaitForTheService) {
  start("slow");
  auto t0 = std::chrono::steady_clock::now();
  Outcome r = run_as({LV_CLI_PATH, "scan", card_}, true, 700);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
  EXPECT_EQ(bus_.requests(), 1);
}

}  // namespace
