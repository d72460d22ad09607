// Workspace lock (see workspace_lock.h).
#include "platform/linux/workspace_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/status.h"

namespace {

constexpr const char *kLockName = "Engine.lock";

// Reads the process id the holder wrote at the start of the file. Returns 0 when nothing can be
// read, the text is not a number, or the value lies outside 1 to 0x7FFFFFFE.
pid_t read_holder(int fd) {
  // The read leaves one byte unused, so the zero-filled buffer always ends in a terminator for
  // strtol.
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char *end = nullptr;
  long v = std::strtol(text, &end, 10);
  return v > 0 && v < 0x7FFFFFFF ? static_cast<pid_t>(v) : 0;
}

}  // namespace

int workspace_lock_acquire(const std::string &folder, WorkspaceLock *lock, pid_t *holder,
                           std::string *why) {
  if (holder != nullptr) *holder = 0;
  if (lock == nullptr) return kVKStatusNotFound;
  // Releasing first closes any descriptor this object already holds before it is replaced.
  workspace_lock_release(lock);
  const std::string path = folder + "/" + kLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (why != nullptr) *why = path + ": " + std::strerror(errno);
    return kVKStatusNotFound;
  }
  int r;
  // flock is retried only when a signal interrupted it.
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int e = errno;
    // Another descriptor holds the lock: this is a refusal, so no reason text is set.
    if (e == EWOULDBLOCK) {
      if (holder != nullptr) *holder = read_holder(fd);
      ::close(fd);
      return kVKStatusFailed;
    }
    if (why != nullptr) *why = path + ": " + std::strerror(e);
    ::close(fd);
    return kVKStatusNotFound;
  }
  // The holder's id, for the engines that are refused.
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
  // A failed write costs only the message of a refused engine: the lock holds all the same.
  const bool written = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text, static_cast<size_t>(n), 0) == n;
  (void)written;
  lock->fd = fd;
  return 0;
}

void workspace_lock_release(WorkspaceLock *lock) {
  // A descriptor of -1 means nothing is held, so a second release does nothing.
  if (lock == nullptr || lock->fd < 0) return;
  ::close(lock->fd);  // drops the flock
  lock->fd = -1;
}
