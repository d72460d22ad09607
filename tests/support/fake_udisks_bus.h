// A private message bus with the fake disk service on it (fake_udisks.cpp), for tests.
//
// start() runs dbus-daemon with its own configuration (anyone may connect, own and call) on a
// socket in a fresh folder that every user can reach, then the fake service; the address goes
// into LUMENVAULT_UDISKS_BUS for the code under test. The destructor stops both processes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace lvtest {

class FakeUDisksBus {
 public:
  FakeUDisksBus() {
    char tmpl[] = "/tmp/lv-udisks-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  ~FakeUDisksBus() {
    stop_pid(&service_);
    stop_pid(&daemon_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeUDisksBus(const FakeUDisksBus &) = delete;
  FakeUDisksBus &operator=(const FakeUDisksBus &) = delete;

  static std::string daemon_program() {
    for (const char *p : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"})
      if (::access(p, X_OK) == 0) return p;
    return "";
  }

  const std::string &dir() const { return dir_; }
  std::string address() const { return "unix:path=" + dir_ + "/bus"; }
  std::string log_path() const { return dir_ + "/requests.log"; }

  // Starts the bus alone (no service on it). False when dbus-daemon is missing or fails.
  bool start_bus() {
    std::string daemon = daemon_program();
    if (daemon.empty() || dir_.empty()) return false;
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>custom</type>\n"
           "  <listen>" << address() << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    daemon_ = spawn({daemon, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"});
    if (daemon_ <= 0) return false;
    for (int i = 0; i < 100; i++) {
      struct stat st {};
      if (::stat((dir_ + "/bus").c_str(), &st) == 0) {
        ::chmod((dir_ + "/bus").c_str(), 0777);
        ::setenv("LUMENVAULT_UDISKS_BUS", address().c_str(), 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Starts the fake service for card in mode ("ok", "refuse", "slow", "old"); ready() says
  // when it owns its name.
  bool start_service(const std::string &program, const std::string &card, const std::string &mode) {
    service_ = spawn({program, address(), card, mode, log_path()});
    return service_ > 0;
  }

  // The number of open requests the service has seen.
  int requests() const {
    std::ifstream in(log_path());
    int n = 0;
    for (std::string line; std::getline(in, line);) n++;
    return n;
  }
  std::string request_log() const {
    std::ifstream in(log_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static pid_t spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
  }
  static void stop_pid(pid_t *pid) {
    if (*pid <= 0) return;
    ::kill(*pid, SIGTERM);
    int ws = 0;
    ::waitpid(*pid, &ws, 0);
    *pid = -1;
  }

  std::string dir_;
  pid_t daemon_ = -1;
  pid_t service_ = -1;
};

}  // namespace lvtest
