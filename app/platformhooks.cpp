// The system's answers to the start-up checks (Linux).
#include "platformhooks.h"

#include "platform/linux/udisks.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>
#include <vector>

namespace {

bool in_group(gid_t gid) {
  if (getegid() == gid) return true;
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

}  // namespace

bool system_can_access_raw_disks() {
  if (geteuid() == 0) return true;
  // The group that owns the card devices, else the conventional "disk" group.
  QDir dev(QStringLiteral("/dev"));
  const QStringList nodes =
      dev.entryList({QStringLiteral("mmcblk*"), QStringLiteral("sd*")}, QDir::System);
  for (const QString &node : nodes) {
    struct stat st {};
    if (stat(dev.filePath(node).toLocal8Bit().constData(), &st) == 0 && S_ISBLK(st.st_mode))
      return in_group(st.st_gid);
  }
  struct group *disk = getgrnam("disk");
  return disk && in_group(disk->gr_gid);
}

// Root formats with the system's tools; a desktop user through the disk service, after its
// password prompt.
bool system_can_format() { return geteuid() == 0 || CX::udisks_service_available(); }

QString default_instance_lock_path() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  QDir().mkpath(dir);
  return QDir(dir).filePath(QStringLiteral("lumenvault.lock"));
}

PlatformHooks PlatformHooks::system() {
  PlatformHooks hooks;
  hooks.integrityOk = [] { return true; };
  hooks.canAccessRawDisks = system_can_access_raw_disks;
  hooks.diskServiceAvailable = [] { return CX::udisks_service_available(); };
  hooks.canFormat = system_can_format;
  hooks.instanceLockPath = default_instance_lock_path();
  return hooks;
}

bool SingleInstance::acquire(const QString &path) {
  lock_ = std::make_unique<QLockFile>(path);
  lock_->setStaleLockTime(0);  // only a dead owner makes a lock stale
  if (lock_->tryLock(0)) return true;
  lock_.reset();
  return false;
}
