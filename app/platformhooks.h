// What the program asks of the system before it starts: whether it is intact, whether it can
// read raw card devices, and whether another copy of it runs. Tests replace each hook.
#pragma once

#include <QLockFile>
#include <QString>
#include <functional>
#include <memory>

struct PlatformHooks {
  // True unless the program's files are damaged.
  std::function<bool()> integrityOk;
  // True when the process may open block devices for reading: root, or a member of the group
  // that owns them (usually "disk").
  std::function<bool()> canAccessRawDisks;
  // True when the desktop's disk service (UDisks2) can be asked to open a card: the program
  // then reads cards without those rights, after the desktop's password prompt. Null: no.
  std::function<bool()> diskServiceAvailable;
  // True when formatting can work: as root, or through the desktop's disk service.
  std::function<bool()> canFormat;
  // The lock file that keeps a second copy from starting (per user).
  QString instanceLockPath;

  static PlatformHooks system();
};

bool system_can_access_raw_disks();
bool system_can_format();
QString default_instance_lock_path();

// Holds the single-instance lock for the life of the process. A lock left by a crashed copy
// is taken over (QLockFile checks the owner's process id).
class SingleInstance {
 public:
  // False when another live copy holds the lock.
  bool acquire(const QString &path);

 private:
  std::unique_ptr<QLockFile> lock_;
};
