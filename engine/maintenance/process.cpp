// Running the system's disk tools. See process.h.
#include "maintenance/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/belog.h"

namespace {

// Owns both ends of a pipe or socket pair and closes whichever is still open when it goes out of
// scope; close_end marks the end -1, so an end closed early is never closed twice. Both are opened
// close-on-exec, so the child keeps only the copies dup2 gives it.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  // A socket pair instead: writes to it never raise SIGPIPE (MSG_NOSIGNAL).
  bool open_socket() { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

}  // namespace

// Only a bare name is looked up; a name with a slash is refused, so the result always lies in one
// of the four folders. The first executable match in this order wins.
std::string maint_find_program(const std::string &name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

ProcessRun maint_run(const std::vector<std::string> &argv, const std::string &input, int timeoutMs) {
  ProcessRun run;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so the program must be named by its
  // absolute path.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    run.output = "No program to run.\n";
    return run;
  }
  Pipe in, out;
  if (!in.open_socket() || !out.open()) {
    run.output = std::string("Can't create pipe: ") + std::strerror(errno) + "\n";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error share one pipe, so their text arrives interleaved in the
  // order it was written.
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 2);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // The child gets only these two variables, not the caller's environment.
  char lang[] = "LC_ALL=C";
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char *env[] = {lang, path, nullptr};
  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    run.output = argv[0] + ": " + std::strerror(err) + "\n";
    return run;
  }
  run.started = true;
  // The parent closes the child's ends; otherwise its own write end would keep the output pipe
  // open, and the read loop would see no end of file until the time limit.
  in.close_end(0);
  out.close_end(1);
  // The input is small (a partition script) and fits the socket's buffer; a program that
  // does not read it only makes the write fail.
  size_t done = 0;
  while (done < input.size()) {
    // MSG_DONTWAIT makes a full buffer end the write instead of blocking before the output is
    // read.
    ssize_t n = ::send(in.fd[1], input.data() + done, input.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  in.close_end(1);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    // -1 makes poll wait without limit when there is no time limit.
    int wait = -1;
    if (timeoutMs > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        run.timedOut = true;
        break;
      }
      wait = static_cast<int>(left.count());
    }
    struct pollfd p {out.fd[0], POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    // A poll that timed out loops back so that the deadline check sets timedOut.
    if (r == 0) continue;
    ssize_t n = ::read(out.fd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  if (run.timedOut) {
    ::kill(pid, SIGKILL);
    // Whole seconds, rounded down: 1500 ms is reported as 1 second.
    run.output += argv[0] + ": killed after " + std::to_string(timeoutMs / 1000) + " seconds\n";
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exitCode stays -1 after a timeout or when a signal ended the program.
  if (!run.timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}
