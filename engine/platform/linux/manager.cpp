// The disks manager: the current disk list, the device-manager thread and taking a card
// off-line.
//
// The thread waits in poll() on a libudev monitor of the block subsystem and on an eventfd
// that stop() writes. Events are reduced to two facts the engine cares about: something
// arrived or changed (it reloads its media list) and a listed disk went away (scans on it
// are detached). A card reader that loses its card stays present with size 0; that is a
// removal. Without a desktop daemon the kernel does not look for cards in USB readers, so
// the thread also opens each removable disk now and then (which makes the kernel check the
// medium) and compares the sizes; the same comparison covers machines without udev.
// Events of one burst (partition rescans, a card settling) are coalesced into one call.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/status.h"
#include "platform/linux/disks.h"
#include "platform/linux/udisks.h"
#include "platform/linux/sysfs.h"

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t sysfs_size(const CXDiskRoots &roots, const std::string &name) {
  int64_t sectors = 0;
  if (!sysfs::read_int(roots.sys + "/block/" + name + "/size", &sectors) ||
      sectors > INT64_MAX / 512)
    return 0;
  return sectors * 512;
}

}  // namespace

CXDisksManager::CXDisksManager(const CXDiskRoots &roots, const CXDisksManagerOptions &options)
    : roots_(roots), options_(options) {}

CXDisksManager::~CXDisksManager() { stop(); }

std::vector<CXDisk> CXDisksManager::disks() {
  std::lock_guard<std::mutex> lock(mutex_);
  list_ = disk_enumerate(roots_);
  return list_;
}

bool CXDisksManager::find_disk(const std::string &path, CXDisk *out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CXDisk &d : list_)
    if (d.path == path) {
      *out = d;
      return true;
    }
  return false;
}

int32_t CXDisksManager::removable(const std::string &path) {
  CXDisk d;
  return find_disk(path, &d) ? d.removable : 0;
}

int32_t CXDisksManager::read_only(const std::string &path) {
  CXDisk d;
  return find_disk(path, &d) ? d.readOnly : 1;
}

void CXDisksManager::set_hooks(CXDiskHooks hooks) {
  std::lock_guard<std::mutex> lock(hookMutex_);
  hooks_ = std::move(hooks);
}

int CXDisksManager::start() {
  if (thread_.joinable()) return 0;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    print_message_errno("CXDisksManager::start: Can't create an eventfd");
    return kVKStatusFailed;
  }
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    sizes_.clear();
    for (const CXDisk &d : disk_enumerate(roots_)) sizes_.emplace_back(d.name, d.size);
    pendingConnected_ = false;
    pendingDisconnected_.clear();
    pendingDeadlineMs_ = -1;
  }
  stopping_ = false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception &e) {
    print_message("CXDisksManager::start: Can't start the device thread: %s", e.what());
    ::close(wakeFd_);
    wakeFd_ = -1;
    return kVKStatusFailed;
  }
  return 0;
}

void CXDisksManager::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  uint64_t one = 1;
  ssize_t n;
  do n = ::write(wakeFd_, &one, sizeof one);
  while (n < 0 && errno == EINTR);
  thread_.join();
  ::close(wakeFd_);
  wakeFd_ = -1;
  listening_ = false;
  std::lock_guard<std::mutex> lock(hookMutex_);
  pendingConnected_ = false;
  pendingDisconnected_.clear();
  pendingDeadlineMs_ = -1;
}

void CXDisksManager::device_event(const std::string &action, const std::string &name,
                                  const std::string &devtype, bool mediaChange) {
  handle_event(action, name, devtype, mediaChange);
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    ssize_t n;
    do n = ::write(wakeFd_, &one, sizeof one);
    while (n < 0 && errno == EINTR);
  }
}

void CXDisksManager::handle_event(const std::string &action, const std::string &name,
                                  const std::string &devtype, bool mediaChange) {
  if (name.empty() || name.find('/') != std::string::npos) return;
  int64_t size = devtype == "disk" && action != "remove" ? sysfs_size(roots_, name) : 0;
  std::lock_guard<std::mutex> lock(hookMutex_);
  auto known = std::find_if(sizes_.begin(), sizes_.end(),
                            [&](const auto &e) { return e.first == name; });
  int64_t old = known == sizes_.end() ? 0 : known->second;
  bool event = false;
  if (devtype != "disk") {
    // A partition came or went: the disk's layout is new. udev reports a "change" after every
    // close that wrote, which says nothing about the layout.
    if (action == "add" || action == "remove") pendingConnected_ = event = true;
  } else if (action == "remove" || (action == "change" && size == 0)) {
    if (old > 0) {
      pendingDisconnected_.insert(roots_.dev + "/" + name);
      event = true;
    }
    if (action == "remove" && known != sizes_.end()) sizes_.erase(known);
    else if (known != sizes_.end()) known->second = 0;
  } else if (action == "add" || action == "change") {
    if (known == sizes_.end()) sizes_.emplace_back(name, size);
    else known->second = size;
    if (action == "add" || old != size || mediaChange) pendingConnected_ = event = true;
  }
  if (event && pendingDeadlineMs_ < 0) pendingDeadlineMs_ = now_ms() + options_.coalesceMs;
}

void CXDisksManager::poll_removable() {
  std::vector<std::string> names;
  if (DIR *d = ::opendir((roots_.sys + "/block").c_str())) {
    while (struct dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::vector<std::pair<std::string, int64_t>> before;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    before = sizes_;
  }
  for (const auto &[name, size] : before)
    if (std::find(names.begin(), names.end(), name) == names.end())
      handle_event("remove", name, "disk", false);
  for (const std::string &name : names) {
    int64_t removable = 0;
    if (sysfs::read_int(roots_.sys + "/block/" + name + "/removable", &removable) &&
        removable != 0) {
      // Opening the device makes the kernel look for a medium in the reader.
      int fd = ::open((roots_.dev + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    CXDisk disk;
    bool present = disk_probe(roots_, name, &disk);
    auto was = std::find_if(before.begin(), before.end(),
                            [&](const auto &e) { return e.first == name; });
    int64_t old = was == before.end() ? 0 : was->second;
    int64_t now = present ? disk.size : 0;
    if (was == before.end() && present) handle_event("add", name, "disk", false);
    else if (was != before.end() && old != now) handle_event("change", name, "disk", false);
  }
}

void CXDisksManager::fire_pending() {
  bool connected;
  std::set<std::string> gone;
  CXDiskHooks hooks;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    connected = pendingConnected_;
    gone.swap(pendingDisconnected_);
    pendingConnected_ = false;
    pendingDeadlineMs_ = -1;
    hooks = hooks_;
  }
  for (const std::string &path : gone) {
    print_message("CXDisksManager: %s %s", kCXDiskDisconnected, path.c_str());
    CX::udisks_forget(path);  // the disk service is asked again for the next card
    if (hooks.disconnected) hooks.disconnected(path);
  }
  if (connected) {
    print_message("CXDisksManager: %s", kCXDiskConnected);
    if (hooks.connected) hooks.connected();
  }
}

void CXDisksManager::run() {
  struct udev *udev = nullptr;
  struct udev_monitor *monitor = nullptr;
  if (options_.useUdev && roots_.sys == "/sys") {
    udev = udev_new();
    // Without the udev daemon its event source stays silent; the kernel's own events still
    // tell of disks coming and going.
    const char *source = sysfs::exists("/run/udev/control") ? "udev" : "kernel";
    monitor = udev ? udev_monitor_new_from_netlink(udev, source) : nullptr;
    if (monitor && (udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", nullptr) < 0 ||
                    udev_monitor_enable_receiving(monitor) < 0)) {
      udev_monitor_unref(monitor);
      monitor = nullptr;
    }
  }
  listening_ = monitor != nullptr;
  if (!monitor)
    print_message("CXDisksManager: device events are not available (no udev monitor)%s",
                  options_.pollMs > 0 ? "; removable disks are polled" : "");
  int monitorFd = monitor ? udev_monitor_get_fd(monitor) : -1;
  int64_t nextPoll = options_.pollMs > 0 ? now_ms() + options_.pollMs : -1;

  while (!stopping_) {
    int64_t now = now_ms();
    int64_t deadline;
    {
      std::lock_guard<std::mutex> lock(hookMutex_);
      deadline = pendingDeadlineMs_;
    }
    if (nextPoll >= 0 && (deadline < 0 || nextPoll < deadline)) deadline = nextPoll;
    int timeout = deadline < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(deadline - now, 0, 60000));
    struct pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {monitorFd, POLLIN, 0}};
    int n = ::poll(fds, monitorFd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) {
      print_message_errno("CXDisksManager: poll failed");
      break;
    }
    if (stopping_) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t value;
      while (::read(wakeFd_, &value, sizeof value) > 0) {
      }
    }
    if (n > 0 && monitorFd >= 0 && (fds[1].revents & POLLIN)) {
      while (struct udev_device *dev = udev_monitor_receive_device(monitor)) {
        const char *action = udev_device_get_action(dev);
        const char *name = udev_device_get_sysname(dev);
        const char *devtype = udev_device_get_devtype(dev);
        const char *change = udev_device_get_property_value(dev, "DISK_MEDIA_CHANGE");
        if (action && name && devtype)
          handle_event(action, name, devtype, change && std::strcmp(change, "1") == 0);
        udev_device_unref(dev);
      }
    }
    now = now_ms();
    if (nextPoll >= 0 && now >= nextPoll) {
      poll_removable();
      nextPoll = now_ms() + options_.pollMs;
    }
    bool due;
    {
      std::lock_guard<std::mutex> lock(hookMutex_);
      due = pendingDeadlineMs_ >= 0 && now_ms() >= pendingDeadlineMs_;
    }
    if (due) fire_pending();
  }
  if (monitor) udev_monitor_unref(monitor);
  if (udev) udev_unref(udev);
}

bool CXDisksManager::unmount(const std::string &path, std::string *error, int *exclusiveFd) {
  static const char *fn = "CXDisksManager::unmount";
  std::string ignored;
  if (!error) error = &ignored;
  error->clear();
  if (exclusiveFd) *exclusiveFd = -1;
  CXDisk disk;
  if (!disk_probe(roots_, sysfs::base_name(path), &disk) || disk.path != path) {
    *error = cx_format("%s: Can't open device: %s is not a present disk", fn, path.c_str());
    print_message("%s", error->c_str());
    return false;
  }
  std::string text;
  if (!sysfs::read_text(roots_.mountinfo, &text, 8 << 20)) {
    *error = cx_format("%s: Can't read the mount table %s: %s", fn, roots_.mountinfo.c_str(),
                       std::strerror(errno));
    print_message("%s", error->c_str());
    return false;
  }
  auto ours = [&](const CXMountEntry &m) {
    if (m.major == disk.major && m.minor == disk.minor) return true;
    for (const CXPartition &p : disk.partitions)
      if (m.major == p.major && m.minor == p.minor) return true;
    return false;
  };
  std::vector<CXMountEntry> mounts;
  for (CXMountEntry &m : mountinfo_parse(text))
    if (disk.major != 0 && ours(m)) mounts.push_back(std::move(m));
  // Never take the running system off its disk, not even part of it.
  for (const CXMountEntry &m : mounts)
    if (m.mountPoint == "/") {
      *error = cx_format("%s: %s holds the system's root file system", fn, path.c_str());
      print_message("%s", error->c_str());
      return false;
    }
  // Later mounts may sit on top of earlier ones: take them off first.
  std::set<std::string> byService;  // file systems the disk service unmounted, every mount of them
  for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) {
    if (byService.count(m->source)) continue;
    if (::umount2(m->mountPoint.c_str(), 0) != 0) {
      int err = errno;
      // A desktop user: the disk service unmounts what the desktop mounted for them.
      CX::UDisksResult asked;
      const bool canAsk = (err == EPERM || err == EACCES) && m->source.rfind("/dev/", 0) == 0;
      if (canAsk && CX::udisks_unmount(m->source, &asked)) {
        byService.insert(m->source);
        print_message("%s: the disk service unmounted %s", fn, m->source.c_str());
        continue;
      }
      *error = cx_format("%s: Can't unmount %s from %s: %s", fn, m->source.c_str(),
                         m->mountPoint.c_str(), std::strerror(err));
      if (canAsk) *error += " " + CX::udisks_outcome_text(asked);
      print_message("%s", error->c_str());
      return false;
    }
    print_message("%s: unmounted %s", fn, m->mountPoint.c_str());
  }
  int fd = ::open(disk.path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    int err = errno;
    fd = CX::udisks_open(disk.path, O_RDONLY | O_EXCL);
    if (fd < 0) errno = err;
  }
  if (fd < 0) {
    int err = errno;
    *error = err == EBUSY
                 ? cx_format("%s: %s is still in use by another program", fn, disk.path.c_str())
                 : cx_format("%s: %s", fn, disk_open_error_text(disk.path, err).c_str());
    print_message("%s", error->c_str());
    return false;
  }
  if (exclusiveFd) *exclusiveFd = fd;
  else ::close(fd);
  return true;
}
