// The machine's disks and mounted volumes, as the Linux kernel shows them.
//
// Disks come from sysfs (/sys/block/NAME): size, logical block size, the read-only and
// removable flags, vendor and model, the bus (from udev's ID_BUS when udev knows the
// device, else from the device's place in the sysfs tree) and the partitions the kernel
// found. Volumes come from the mount table (/proc/self/mountinfo) and are matched to disks
// and partitions by device number. Every root (sysfs, /dev, the mount table) is a
// parameter, so the whole enumeration runs on a fake tree in tests.
//
// The disks manager (CXDisksManager) owns the device-manager thread, which watches the
// block subsystem through a libudev monitor and polls removable disks for a card that
// comes or goes; it calls the hooks the engine installs: "CXDiskConnected" (no object) and
// "CXDiskDisconnected" (the disk path). Taking a card off-line (unmount) lives here too.
//
// Nothing in this module writes to a disk.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Names of the two device notifications.
inline constexpr const char *kCXDiskConnected = "CXDiskConnected";
inline constexpr const char *kCXDiskDisconnected = "CXDiskDisconnected";

// Bus codes shared with the media descriptors.
enum : uint8_t {
  DISK_BUS_UNKNOWN = 0,
  DISK_BUS_USB = 1,
  DISK_BUS_FIREWIRE = 2,
  DISK_BUS_SATA = 3,
  DISK_BUS_ATA = 4,
  DISK_BUS_SCSI = 5,
  DISK_BUS_ATAPI = 6,
  DISK_BUS_SAS = 7,
  DISK_BUS_SD = 8,
  DISK_BUS_VIRTUAL = 9,
};

// File-system codes of mounted volumes.
enum : uint8_t {
  VOLUME_FS_OTHER = 0,
  VOLUME_FS_NTFS = 1,
  VOLUME_FS_FAT32 = 2,
  VOLUME_FS_FAT = 3,
  VOLUME_FS_EXFAT = 4,
  VOLUME_FS_HFS = 5,
  VOLUME_FS_CDFS = 6,
};

// Where the kernel's views live. Tests point them into a temporary folder.
struct CXDiskRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string mountinfo = "/proc/self/mountinfo";
};

struct CXPartition {
  std::string name;        // "sdb1", "mmcblk0p1"
  std::string path;        // "/dev/sdb1" (below the /dev root)
  int number = 0;          // the kernel's partition number
  int64_t start = 0;       // byte offset on the disk
  int64_t size = 0;        // bytes
  unsigned major = 0, minor = 0;
  bool readOnly = false;
};

// One present disk. Plain data: lists hand out copies.
struct CXDisk {
  std::string name;           // "sdb"
  std::string path;           // "/dev/sdb" (below the /dev root)
  std::string interfacePath;  // the resolved sysfs path of the device; recognises removals
  int64_t size = 0;           // bytes
  int32_t blockSize = 512;    // logical block size
  std::string vendor;         // trimmed; empty when unset
  std::string product;        // trimmed; empty when unset
  std::string friendlyName;   // udev's model name; empty when unset
  uint8_t bus = DISK_BUS_UNKNOWN;
  int32_t removable = 0;      // 1 for a removable medium (also a card in a built-in SD slot)
  int32_t readOnly = 0;
  unsigned major = 0, minor = 0;
  int64_t maxTransfer = 131072;  // bytes per request (queue/max_sectors_kb)
  std::vector<CXPartition> partitions;  // by partition number
};

// Vendor and product joined by a blank when either is set; else the friendly name; else
// "Disk NAME" with the kernel name (a name that stays the same from one listing to the next).
std::string disk_display_name(const CXDisk &disk);

// Lists the present disks below roots.sys/block in name order. Skipped: RAM disks (ram,
// zram), device-mapper and md devices, eMMC boot and RPMB areas, hidden devices, and every
// disk of size 0 (a card reader without a card, an unattached loop device).
std::vector<CXDisk> disk_enumerate(const CXDiskRoots &roots = CXDiskRoots());

// The disk of the given name ("sdb") as disk_enumerate would list it. False when absent or
// skipped.
bool disk_probe(const CXDiskRoots &roots, const std::string &name, CXDisk *out);

// One mounted block device.
struct CXVolume {
  std::string root;         // the mount point
  std::string drive;        // the device name of the partition ("sdb1"), shown as the drive
  std::string devicePath;   // "/dev/sdb1"
  std::string diskPath;     // the disk that holds it ("/dev/sdb"); empty when unknown
  std::string fsType;       // the kernel's name ("vfat", "exfat" ...)
  uint8_t fs = VOLUME_FS_OTHER;
  std::string label;        // empty when unset or unknown
  bool readOnly = false;    // mounted read-only
  int64_t offset = -1;      // partition start on its disk; -1 when unknown
  int64_t length = -1;      // bytes; -1 when unknown
  int64_t used = -1;        // bytes in use; -1 when unknown
  unsigned major = 0, minor = 0;
};

// One line of the mount table.
struct CXMountEntry {
  int id = 0;
  unsigned major = 0, minor = 0;
  std::string root;         // the mounted folder inside the file system ("/" for a whole one)
  std::string mountPoint;   // unescaped
  std::string options;
  std::string fsType;
  std::string source;       // unescaped
};

// Parses mount-table text; malformed lines are skipped. Octal escapes (\040 for a blank,
// \011, \012, \134) are decoded.
std::vector<CXMountEntry> mountinfo_parse(const std::string &text);

// The mounted block-device volumes, one per device (the whole-file-system mount is
// preferred over bind mounts), in mount-table order.
std::vector<CXVolume> volume_list(const CXDiskRoots &roots = CXDiskRoots());

// The volume that holds path (the nearest existing folder above it); false when none does.
bool volume_of_path(const CXDiskRoots &roots, const std::string &path, CXVolume *out);

// Whether the disk of a medium (its path: a disk "/dev/sdb" or a partition "/dev/sdb1")
// holds the file system of path, decided by device numbers. False for image files and for
// paths whose disk cannot be told. Used to refuse recovering onto the card being read and
// to protect the system disk.
bool medium_holds_path(const CXDiskRoots &roots, const std::string &mediumPath,
                       const std::string &path);

// The device number of the whole disk that holds the device major:minor (itself for a
// disk); false when sysfs does not know it.
bool disk_of_device(const CXDiskRoots &roots, unsigned major, unsigned minor,
                    unsigned *diskMajor, unsigned *diskMinor);

// The error text for a disk that could not be opened; EACCES explains how to get access.
std::string disk_open_error_text(const std::string &path, int err);

// Hooks of the device-manager thread. They run on that thread with no lock of the manager
// held and must only post engine notifications.
struct CXDiskHooks {
  std::function<void()> connected;                          // "CXDiskConnected"
  std::function<void(const std::string &)> disconnected;    // "CXDiskDisconnected", disk path
};

struct CXDisksManagerOptions {
  int coalesceMs = 300;      // a burst of events within this time gives one call per kind
  int pollMs = 2000;         // removable disks are re-checked this often; 0 turns polling off
  bool useUdev = true;       // listen to libudev (only with the real /sys)
};

class CXDisksManager {
 public:
  explicit CXDisksManager(const CXDiskRoots &roots = CXDiskRoots(),
                          const CXDisksManagerOptions &options = CXDisksManagerOptions());
  ~CXDisksManager();  // stops the thread
  CXDisksManager(const CXDisksManager &) = delete;
  CXDisksManager &operator=(const CXDisksManager &) = delete;

  const CXDiskRoots &roots() const { return roots_; }

  // Re-enumerates under the manager's lock and returns a copy of the list.
  std::vector<CXDisk> disks();
  // Finds a disk of the current list (as of the last disks() call) by its path.
  bool find_disk(const std::string &path, CXDisk *out);
  // The flags of a listed disk; a disk that is not listed counts as fixed and read-only, so
  // that nothing is ever offered for writing by mistake.
  int32_t removable(const std::string &path);
  int32_t read_only(const std::string &path);

  // Installs the hooks; call before start().
  void set_hooks(CXDiskHooks hooks);
  // Starts the device-manager thread. 0, or -1 when it could not start (an eventfd or the
  // thread). Starting twice does nothing.
  int start();
  // Wakes and joins the thread; pending coalesced events are dropped.
  void stop();
  bool running() const { return thread_.joinable(); }
  // Whether the thread listens to udev (false where udev is not available).
  bool listening() const { return listening_.load(); }

  // Hands the thread one device event as udev names it (action "add", "remove", "change";
  // devtype "disk" or "partition"; mediaChange for DISK_MEDIA_CHANGE). The udev loop calls
  // it; tests feed events through it. Not to be called while stop() runs.
  void device_event(const std::string &action, const std::string &name,
                    const std::string &devtype, bool mediaChange = false);

  // Takes the disk at path off-line: unmounts every mounted volume of the disk and its
  // partitions (never lazily), then opens the disk exclusively to show that nothing holds
  // it. On failure returns false with the reason in *error and stops at the first failure
  // (mounts already removed stay removed). When exclusiveFd is given the exclusive
  // descriptor is handed over (the caller closes it); else it is closed.
  bool unmount(const std::string &path, std::string *error, int *exclusiveFd = nullptr);

 private:
  void run();
  void handle_event(const std::string &action, const std::string &name,
                    const std::string &devtype, bool mediaChange);
  void poll_removable();
  void fire_pending();

  CXDiskRoots roots_;
  CXDisksManagerOptions options_;
  std::mutex mutex_;               // guards list_
  std::vector<CXDisk> list_;
  std::mutex hookMutex_;           // guards hooks_, pending state and sizes_
  CXDiskHooks hooks_;
  bool pendingConnected_ = false;
  std::set<std::string> pendingDisconnected_;
  int64_t pendingDeadlineMs_ = -1;
  std::vector<std::pair<std::string, int64_t>> sizes_;  // name -> size of present disks
  std::thread thread_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
};
