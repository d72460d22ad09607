// Mounted volumes: the mount table read, matched to disks and partitions by device number.
//
// The kernel's mount table names the device of each mount by major:minor; sysfs tells
// whether that device is a partition (its start and size) and which disk holds it. Which
// disk holds a path is decided the same way, never by comparing path strings, so that
// "/dev/sda" is not taken to hold what sits on "/dev/sdaa".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <libudev.h>

#include <cstring>

#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "platform/linux/disks.h"
#include "platform/linux/sysfs.h"

namespace {

// Mount table fields write blanks and backslashes as a backslash with three octal digits, and each
// such run becomes its byte: "/media/my\040card" gives "/media/my card". A backslash without three
// octal digits after it, or with a value above 0xff such as "\777", is copied as it stands.
std::string unescape(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      bool octal = true;
      int value = 0;
      for (size_t k = 1; k <= 3; k++) {
        char c = s[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        value = value * 8 + (c - '0');
      }
      if (octal && value <= 0xff) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Splits on single spaces only. A run of spaces gives no empty fields, and a tab stays inside its
// field, since the table escapes its own blanks (see unescape).
std::vector<std::string> split_blanks(const std::string &line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    if (i >= line.size()) break;
    size_t e = line.find(' ', i);
    if (e == std::string::npos) e = line.size();
    fields.push_back(line.substr(i, e - i));
    i = e;
  }
  return fields;
}

// Only plain decimal digits pass. At most ten digits keeps the 64-bit sum from overflowing, and
// anything above 0xffffffff fails, so "4294967296" is refused.
bool parse_number(const std::string &s, unsigned *out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xffffffffu) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// FAT32 for vfat and msdos is only a first guess; volume_list narrows it to FAT through udev's
// ID_FS_VERSION or the boot sector.
uint8_t fs_code(const std::string &type) {
  if (type == "ntfs" || type == "ntfs3" || type == "fuseblk") return VOLUME_FS_NTFS;
  if (type == "vfat" || type == "msdos") return VOLUME_FS_FAT32;
  if (type == "exfat") return VOLUME_FS_EXFAT;
  if (type == "hfs" || type == "hfsplus") return VOLUME_FS_HFS;
  if (type == "iso9660" || type == "udf") return VOLUME_FS_CDFS;
  return VOLUME_FS_OTHER;
}

// For example, 8:17 gives roots.sys + "/dev/block/8:17", the link to that device's sysfs node.
std::string sysfs_of(const CXDiskRoots &roots, unsigned major, unsigned minor) {
  return roots.sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

// The FAT boot sector says FAT32 or FAT12/16 (sectors per FAT in the old field is 0 only on
// FAT32) and carries the label given at format time.
void read_fat_boot_sector(CXVolume *v) {
  int fd = ::open(v->devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  // Reads only the first 512 bytes, retrying on EINTR; a failed or short read leaves the volume as
  // it was.
  unsigned char bs[512];
  ssize_t n;
  do n = ::pread(fd, bs, sizeof bs, 0);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof bs)) return;
  const ByteCursor boot(bs, sizeof bs);
  uint16_t fatSz16 = 0;
  // Without the boot signature at 510, or without the field at 22, the volume keeps the type and
  // label it had.
  if (!boot.equals(510, "\x55\xaa", 2) || !boot.le16(22, &fatSz16)) return;
  v->fs = fatSz16 == 0 ? VOLUME_FS_FAT32 : VOLUME_FS_FAT;
  // FAT32 puts its extended fields further in, so the signature byte and the 11-byte label sit at
  // 66 and 71 instead of 38 and 43.
  uint64_t sigAt = fatSz16 == 0 ? 66 : 38, labelAt = fatSz16 == 0 ? 71 : 43;
  uint8_t sig = 0;
  const char *field = reinterpret_cast<const char *>(boot.ptr(labelAt, 11));
  // A label from udev takes precedence, and the field is read only when the signature byte marks
  // the extended fields as present; "NO NAME" means no label was given.
  if (boot.u8(sigAt, &sig) && (sig == 0x29 || sig == 0x28) && field && v->label.empty()) {
    std::string label(field, 11);
    label = sysfs::trim(label.c_str());
    if (label != "NO NAME") v->label = label;
  }
}

// Device number of the block device whose file system holds the folder at path, or false.
// File systems with anonymous device numbers (btrfs, overlays) are looked up in the mount
// table by that number and resolved through the mount's source device.
bool block_device_of_path(const CXDiskRoots &roots, const std::string &path, unsigned *major,
                          unsigned *minor) {
  // Climbs to the nearest ancestor that exists: for "/media/card/new/file" it stats
  // "/media/card/new", then "/media/card". A name with no slash falls back to ".", and if "."
  // fails too the answer is false.
  std::string p = path.empty() ? std::string(".") : path;
  struct stat st;
  for (int depth = 0; ::stat(p.c_str(), &st) != 0; depth++) {
    size_t slash = p.find_last_of('/');
    if (depth > 4096 || slash == std::string::npos) {
      if (p == ".") return false;
      p = ".";
      continue;
    }
    p = slash == 0 ? std::string("/") : p.substr(0, slash);
  }
  *major = ::major(st.st_dev);
  *minor = ::minor(st.st_dev);
  // Major 0 is an anonymous device number, which is given to file systems that have no single
  // block device of their own.
  if (*major != 0) return true;
  std::string text;
  if (!sysfs::read_text(roots.mountinfo, &text, 8 << 20)) return false;
  for (const CXMountEntry &m : mountinfo_parse(text)) {
    // Only a source that is an absolute path can name a device node, so sources such as "tmpfs"
    // are skipped; the first one that stats as a block device wins.
    if (m.major != *major || m.minor != *minor || m.source.empty() || m.source[0] != '/')
      continue;
    struct stat src;
    if (::stat(m.source.c_str(), &src) == 0 && S_ISBLK(src.st_mode)) {
      *major = ::major(src.st_rdev);
      *minor = ::minor(src.st_rdev);
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<CXMountEntry> mountinfo_parse(const std::string &text) {
  std::vector<CXMountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f = split_blanks(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mountpoint options [optional...] - fstype source super
    if (f.size() < 10) continue;
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") sep++;
    if (sep + 2 >= f.size()) continue;
    CXMountEntry m;
    unsigned id = 0;
    if (!parse_number(f[0], &id)) continue;
    // The id is masked so that it fits a non-negative int.
    m.id = static_cast<int>(id & 0x7fffffff);
    size_t colon = f[2].find(':');
    if (colon == std::string::npos || !parse_number(f[2].substr(0, colon), &m.major) ||
        !parse_number(f[2].substr(colon + 1), &m.minor))
      continue;
    m.root = unescape(f[3]);
    m.mountPoint = unescape(f[4]);
    m.options = f[5];
    m.fsType = unescape(f[sep + 1]);
    m.source = unescape(f[sep + 2]);
    out.push_back(std::move(m));
  }
  return out;
}

// A partition's sysfs parent is its disk, so "../dev" gives the disk's number; a whole disk is its
// own disk. False when the number has no sysfs node with a dev file.
bool disk_of_device(const CXDiskRoots &roots, unsigned major, unsigned minor, unsigned *diskMajor,
                    unsigned *diskMinor) {
  std::string node = sysfs_of(roots, major, minor);
  if (!sysfs::exists(node + "/dev")) return false;
  if (sysfs::exists(node + "/partition"))
    return sysfs::read_devno(node + "/../dev", diskMajor, diskMinor);
  *diskMajor = major;
  *diskMinor = minor;
  return true;
}

std::vector<CXVolume> volume_list(const CXDiskRoots &roots) {
  std::vector<CXVolume> volumes;
  std::string text;
  if (!sysfs::read_text(roots.mountinfo, &text, 8 << 20)) {
    print_message_errno("volume_list: Can't read %s", roots.mountinfo.c_str());
    return volumes;
  }
  std::vector<CXMountEntry> mounts = mountinfo_parse(text);
  struct udev *udev = sysfs::udev_usable(roots.sys) ? udev_new() : nullptr;
  for (size_t i = 0; i < mounts.size(); i++) {
    const CXMountEntry &m = mounts[i];
    // Mounts with anonymous device numbers are skipped, and only the first mount of each device
    // number makes a volume.
    if (m.major == 0) continue;  // not a block device
    bool seen = false;
    for (const CXVolume &v : volumes)
      if (v.major == m.major && v.minor == m.minor) seen = true;
    if (seen) continue;
    // Bind mounts show a folder of the file system; take the whole mount when there is one.
    const CXMountEntry *pick = &m;
    // Only later mounts are searched, because an earlier mount of the same device would already
    // have made its volume. For example, a bind with root "/photos" listed before the full mount
    // takes the full mount's mount point.
    if (m.root != "/")
      for (size_t k = i + 1; k < mounts.size(); k++)
        if (mounts[k].major == m.major && mounts[k].minor == m.minor && mounts[k].root == "/") {
          pick = &mounts[k];
          break;
        }
    CXVolume v;
    v.root = pick->mountPoint;
    v.fsType = pick->fsType;
    v.fs = fs_code(pick->fsType);
    v.major = m.major;
    v.minor = m.minor;
    // The kernel's options begin with "ro" or "rw", so only the first option is checked.
    v.readOnly = pick->options == "ro" || pick->options.compare(0, 3, "ro,") == 0;

    std::string node = sysfs_of(roots, m.major, m.minor);
    if (sysfs::exists(node + "/dev")) {
      // The link resolves to the kernel's node, whose base name (e.g. "sdb1") gives the device
      // path roots.dev + "/sdb1".
      v.drive = sysfs::base_name(sysfs::resolve(node));
      v.devicePath = roots.dev + "/" + v.drive;
      int64_t start = 0, sectors = 0;
      bool part = sysfs::exists(node + "/partition");
      // sysfs counts size and start in 512-byte units; the checks skip a value whose byte count
      // would overflow.
      if (sysfs::read_int(node + "/size", &sectors) && sectors <= INT64_MAX / 512)
        v.length = sectors * 512;
      if (part) {
        if (sysfs::read_int(node + "/start", &start) && start <= INT64_MAX / 512)
          v.offset = start * 512;
        std::string parent = sysfs::base_name(sysfs::resolve(node + "/.."));
        if (!parent.empty()) v.diskPath = roots.dev + "/" + parent;
      } else {
        v.offset = 0;
        v.diskPath = v.devicePath;
      }
    } else if (!pick->source.empty() && pick->source[0] == '/') {
      v.devicePath = pick->source;
      v.drive = sysfs::base_name(pick->source);
    }

    // udev is consulted only when the sysfs root is one it can use; an ID_FS_VERSION other than
    // "FAT32" narrows the type to FAT.
    if (udev && !v.drive.empty()) {
      struct udev_device *dev =
          udev_device_new_from_subsystem_sysname(udev, "block", v.drive.c_str());
      if (dev) {
        const char *label = udev_device_get_property_value(dev, "ID_FS_LABEL");
        if (label) v.label = label;
        const char *version = udev_device_get_property_value(dev, "ID_FS_VERSION");
        if (v.fs == VOLUME_FS_FAT32 && version && std::strcmp(version, "FAT32") != 0)
          v.fs = VOLUME_FS_FAT;
        udev_device_unref(dev);
      }
    }
    if (v.fs == VOLUME_FS_FAT32 && !v.devicePath.empty()) read_fat_boot_sector(&v);

    struct statvfs sv;
    // Used bytes are (blocks - free) * fragment size: 1000 blocks with 250 free at 4096 bytes give
    // 3,072,000. Odd counts or an overflowing product leave used unset.
    if (::statvfs(v.root.c_str(), &sv) == 0 && sv.f_blocks >= sv.f_bfree &&
        sv.f_frsize > 0 && (sv.f_blocks - sv.f_bfree) <= static_cast<uint64_t>(INT64_MAX) / sv.f_frsize)
      v.used = static_cast<int64_t>((sv.f_blocks - sv.f_bfree) * sv.f_frsize);
    volumes.push_back(std::move(v));
  }
  if (udev) udev_unref(udev);
  return volumes;
}

// Builds the whole volume list on each call and takes the volume with the path's device number.
bool volume_of_path(const CXDiskRoots &roots, const std::string &path, CXVolume *out) {
  unsigned major = 0, minor = 0;
  if (!block_device_of_path(roots, path, &major, &minor)) return false;
  for (CXVolume &v : volume_list(roots))
    if (v.major == major && v.minor == minor) {
      *out = std::move(v);
      return true;
    }
  return false;
}

bool medium_holds_path(const CXDiskRoots &roots, const std::string &mediumPath,
                       const std::string &path) {
  unsigned mMajor = 0, mMinor = 0;
  bool known = false;
  // A medium the enumeration lists is matched by its path, so that fake trees work too.
  std::string name = sysfs::base_name(mediumPath);
  CXDisk disk;
  // Tries the name, then shorter prefixes: "mmcblk0p1", "mmcblk0p", "mmcblk0". This lets a
  // partition's path find its disk, and a match on either the disk or one of its partitions yields
  // the disk's number.
  for (std::string candidate = name; !candidate.empty() && !known; candidate.pop_back()) {
    if (disk_probe(roots, candidate, &disk)) {
      if (disk.path == mediumPath) {
        mMajor = disk.major, mMinor = disk.minor, known = true;
      }
      for (const CXPartition &p : disk.partitions)
        if (p.path == mediumPath) mMajor = disk.major, mMinor = disk.minor, known = true;
    }
  }
  // When no listed medium matches, the node is stat'ed instead; a partition maps to its disk, and
  // a device unknown to sysfs keeps its own number.
  if (!known) {
    struct stat st;
    if (::stat(mediumPath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    if (!disk_of_device(roots, ::major(st.st_rdev), ::minor(st.st_rdev), &mMajor, &mMinor)) {
      mMajor = ::major(st.st_rdev);
      mMinor = ::minor(st.st_rdev);
    }
  }
  unsigned pMajor = 0, pMinor = 0, dMajor = 0, dMinor = 0;
  if (!block_device_of_path(roots, path, &pMajor, &pMinor)) return false;
  // Both sides are compared at the disk level, so a file on sdb1 counts as held by /dev/sdb and by
  // any other partition of that disk.
  if (!disk_of_device(roots, pMajor, pMinor, &dMajor, &dMinor)) dMajor = pMajor, dMinor = pMinor;
  return dMajor == mMajor && dMinor == mMinor;
}
