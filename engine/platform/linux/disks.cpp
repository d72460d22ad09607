// Enumeration of the machine's disks from sysfs.
//
// Each /sys/block/NAME is one whole disk. What the engine needs of it is read from its
// attribute files; the bus comes from udev's ID_BUS when udev has a database, otherwise from
// where the device sits in the resolved sysfs path (a USB reader lives below a "/usb" node,
// an SD slot below an mmc host). Partitions are the subfolders that carry a "partition"
// attribute. Nothing here opens a device.
#include "platform/linux/disks.h"

#include <dirent.h>
#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/udisks.h"

namespace {

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool all_digits(const std::string &s, size_t from, size_t to) {
  if (from >= to || to > s.size()) return false;
  for (size_t i = from; i < to; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// eMMC exposes its boot areas and replay-protected block as disks of their own; they are
// never cards and reading them is pointless.
bool is_mmc_special_area(const std::string &name) {
  if (!starts_with(name, "mmcblk")) return false;
  size_t p = 6;
  while (p < name.size() && name[p] >= '0' && name[p] <= '9') p++;
  std::string rest = name.substr(p);
  return starts_with(rest, "boot") || rest == "rpmb";
}

bool skipped_name(const std::string &name) {
  if (name.empty() || name[0] == '.') return true;
  if (starts_with(name, "ram") || starts_with(name, "zram") || starts_with(name, "dm-"))
    return true;
  if (starts_with(name, "md") && all_digits(name, 2, name.size())) return true;
  return is_mmc_special_area(name);
}

uint8_t bus_from_sysfs_path(const std::string &p) {
  if (p.find("/usb") != std::string::npos) return DISK_BUS_USB;
  if (p.find("/mmc_host/") != std::string::npos || p.find("/mmc") != std::string::npos)
    return DISK_BUS_SD;
  if (p.find("/firewire") != std::string::npos) return DISK_BUS_FIREWIRE;
  for (size_t at = p.find("/fw"); at != std::string::npos; at = p.find("/fw", at + 1))
    if (at + 3 < p.size() && p[at + 3] >= '0' && p[at + 3] <= '9') return DISK_BUS_FIREWIRE;
  if (p.find("/ata") != std::string::npos) return DISK_BUS_SATA;
  if (p.find("/nvme") != std::string::npos) return DISK_BUS_UNKNOWN;
  if (p.find("/virtual/") != std::string::npos) return DISK_BUS_VIRTUAL;
  if (p.find("/end_device-") != std::string::npos) return DISK_BUS_SAS;
  if (p.find("/host") != std::string::npos && p.find("/target") != std::string::npos)
    return DISK_BUS_SCSI;
  return DISK_BUS_UNKNOWN;
}

// udev's ID_BUS values; "mmc" and "nvme" are not set by every udev version, so an unknown
// or missing value falls back to the sysfs path.
bool bus_from_udev(const char *idBus, const char *ataSata, uint8_t *bus) {
  if (!idBus || !*idBus) return false;
  std::string b(idBus);
  if (b == "usb") *bus = DISK_BUS_USB;
  else if (b == "ata") *bus = (ataSata && std::strcmp(ataSata, "1") == 0) ? DISK_BUS_SATA : DISK_BUS_ATA;
  else if (b == "scsi") *bus = DISK_BUS_SCSI;
  else if (b == "ieee1394") *bus = DISK_BUS_FIREWIRE;
  else if (b == "mmc" || b == "memstick") *bus = DISK_BUS_SD;
  else if (b == "nvme") *bus = DISK_BUS_UNKNOWN;
  else {
    trace_report("Unknown bus type: %s\n", idBus);
    return false;
  }
  return true;
}

// udev encodes blanks in model names as "_".
std::string udev_model(const char *value) {
  std::string s = value ? value : "";
  std::replace(s.begin(), s.end(), '_', ' ');
  return sysfs::trim(s);
}

void read_partitions(const CXDiskRoots &roots, const std::string &dir, CXDisk *disk) {
  DIR *d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent *e = ::readdir(d)) {
    std::string part = e->d_name;
    if (part.empty() || part[0] == '.') continue;
    std::string pdir = dir + "/" + part;
    int64_t number = 0, start = 0, sectors = 0;
    if (!sysfs::read_int(pdir + "/partition", &number)) continue;
    if (!sysfs::read_int(pdir + "/start", &start) || !sysfs::read_int(pdir + "/size", &sectors))
      continue;
    if (start > INT64_MAX / 512 || sectors > INT64_MAX / 512 || number > INT32_MAX) continue;
    CXPartition p;
    p.name = part;
    p.path = roots.dev + "/" + part;
    p.number = static_cast<int>(number);
    p.start = start * 512;
    p.size = sectors * 512;
    sysfs::read_devno(pdir + "/dev", &p.major, &p.minor);
    int64_t ro = 0;
    p.readOnly = sysfs::read_int(pdir + "/ro", &ro) && ro != 0;
    disk->partitions.push_back(std::move(p));
  }
  ::closedir(d);
  std::sort(disk->partitions.begin(), disk->partitions.end(),
            [](const CXPartition &a, const CXPartition &b) { return a.number < b.number; });
}

struct UdevContext {
  struct udev *udev = nullptr;
  explicit UdevContext(bool wanted) { udev = wanted ? udev_new() : nullptr; }
  ~UdevContext() {
    if (udev) udev_unref(udev);
  }
};

bool probe(const CXDiskRoots &roots, struct udev *udev, const std::string &name, CXDisk *out) {
  if (skipped_name(name)) return false;
  std::string dir = roots.sys + "/block/" + name;
  int64_t hidden = 0;
  if (sysfs::read_int(dir + "/hidden", &hidden) && hidden != 0) return false;
  int64_t sectors = 0;
  // No size, or size 0: a reader without a card, a loop device with nothing attached.
  if (!sysfs::read_int(dir + "/size", &sectors) || sectors <= 0) return false;
  if (sectors > INT64_MAX / 512) return false;

  CXDisk disk;
  disk.name = name;
  disk.path = roots.dev + "/" + name;
  disk.interfacePath = sysfs::resolve(dir);
  disk.size = sectors * 512;
  int64_t value = 0;
  if (sysfs::read_int(dir + "/queue/logical_block_size", &value) && value >= 512 &&
      value <= 65536 && (value & (value - 1)) == 0)
    disk.blockSize = static_cast<int32_t>(value);
  disk.readOnly = sysfs::read_int(dir + "/ro", &value) && value != 0;
  disk.removable = sysfs::read_int(dir + "/removable", &value) && value != 0;
  if (sysfs::read_int(dir + "/queue/max_sectors_kb", &value) && value > 0 &&
      value <= INT64_MAX / 1024)
    disk.maxTransfer = value * 1024;
  sysfs::read_devno(dir + "/dev", &disk.major, &disk.minor);

  std::string text;
  if (sysfs::read_text(dir + "/device/vendor", &text, 256)) disk.vendor = sysfs::trim(text);
  // Virtio and some bridges put a numeric vendor id there, which names nothing.
  if (starts_with(disk.vendor, "0x")) disk.vendor.clear();
  if (sysfs::read_text(dir + "/device/model", &text, 256)) disk.product = sysfs::trim(text);

  bool isMmc = starts_with(name, "mmcblk");
  if (isMmc) {
    if (disk.product.empty() && sysfs::read_text(dir + "/device/name", &text, 256))
      disk.product = sysfs::trim(text);
    std::string type;
    sysfs::read_text(dir + "/device/type", &type, 64);
    type = sysfs::trim(type);
    // The kernel marks no mmcblk device removable. A card in a slot is; eMMC soldered to the
    // board often holds the system and never is.
    if (type == "SD") disk.removable = 1;
    else if (type == "MMC") disk.removable = 0;
  }

  bool busKnown = false;
  if (udev) {
    struct udev_device *dev = udev_device_new_from_subsystem_sysname(udev, "block", name.c_str());
    if (dev) {
      busKnown = bus_from_udev(udev_device_get_property_value(dev, "ID_BUS"),
                               udev_device_get_property_value(dev, "ID_ATA_SATA"), &disk.bus);
      const char *model = udev_device_get_property_value(dev, "ID_MODEL_FROM_DATABASE");
      if (!model) model = udev_device_get_property_value(dev, "ID_MODEL");
      disk.friendlyName = udev_model(model);
      udev_device_unref(dev);
    }
  }
  if (!busKnown) disk.bus = isMmc ? uint8_t{DISK_BUS_SD} : bus_from_sysfs_path(disk.interfacePath);

  read_partitions(roots, dir, &disk);
  *out = std::move(disk);
  return true;
}

}  // namespace

std::string disk_display_name(const CXDisk &disk) {
  std::string name;
  if (!disk.vendor.empty() || !disk.product.empty()) {
    name = disk.vendor;
    if (!name.empty() && !disk.product.empty()) name += ' ';
    name += disk.product;
  } else if (!disk.friendlyName.empty()) {
    name = disk.friendlyName;
  } else {
    name = cx_format("Disk %s", disk.name.c_str());
  }
  return sysfs::trim(name);
}

bool disk_probe(const CXDiskRoots &roots, const std::string &name, CXDisk *out) {
  if (name.find('/') != std::string::npos) return false;
  UdevContext ctx(sysfs::udev_usable(roots.sys));
  return probe(roots, ctx.udev, name, out);
}

std::vector<CXDisk> disk_enumerate(const CXDiskRoots &roots) {
  std::vector<CXDisk> disks;
  std::string dir = roots.sys + "/block";
  DIR *d = ::opendir(dir.c_str());
  if (!d) {
    print_message_errno("disk_enumerate: Can't list %s", dir.c_str());
    return disks;
  }
  std::vector<std::string> names;
  while (struct dirent *e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  UdevContext ctx(sysfs::udev_usable(roots.sys));
  for (const std::string &name : names) {
    CXDisk disk;
    if (probe(roots, ctx.udev, name, &disk)) disks.push_back(std::move(disk));
  }
  return disks;
}

std::string disk_open_error_text(const std::string &path, int err) {
  CX::UDisksResult asked;
  if ((err == EACCES || err == EPERM) && CX::udisks_last_result(path, &asked) &&
      asked.outcome != CX::UDisksOutcome::Opened)
    return cx_format(
        "Can't open %s: permission denied. %s Reading a card needs read access to its device: "
        "allow it at the desktop's password prompt (the udisks2 service and polkit must be "
        "running), add your user to the \"disk\" group and log in again, or run the program as "
        "root. Card image files that you can read need none of these.",
        path.c_str(), CX::udisks_outcome_text(asked).c_str());
  if (err == EACCES || err == EPERM)
    return cx_format(
        "Can't open %s: permission denied. Reading a card needs read access to its device: "
        "run the program as root, or add your user to the \"disk\" group and log in again.",
        path.c_str());
  if (err == ENOMEDIUM) return cx_format("Can't open %s: there is no card in the reader.", path.c_str());
  return cx_format("Can't open %s: %s", path.c_str(), std::strerror(err));
}
