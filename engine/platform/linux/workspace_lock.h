// One engine per workspace: an exclusive advisory lock (flock) on a lock file inside the
// workspace folder, held for the engine's lifetime. The file keeps the holder's process id so
// that a refused engine can say which process holds the workspace. The lock goes with the
// holder's descriptor, also when the process dies; the file itself is left in place (removing
// it would let a third engine lock a fresh file while the second still holds the old one).
#pragma once

#include <sys/types.h>

#include <string>

struct WorkspaceLock {
  int fd = -1;
};

// Locks folder/"Engine.lock" (created when missing, never through a symbolic link). 0 on
// success; -1 when another open descriptor holds it (*holder: its process id, 0 when unknown);
// -2 when the lock file cannot be made or locked (*why: the reason).
int workspace_lock_acquire(const std::string &folder, WorkspaceLock *lock, pid_t *holder,
                           std::string *why);
// Lets the lock go (nothing when not held).
void workspace_lock_release(WorkspaceLock *lock);
