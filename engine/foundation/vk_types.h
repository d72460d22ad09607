// Value types of the engine's public interface that every layer uses: scan and node keys,
// the host-facing records of media, scans and nodes, and the tree information of a scan.
// The public interface (front/vkengine.h) includes this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/cx_object.h"
#include "foundation/cx_string.h"
#include "foundation/status.h"

// ---- Keys ------------------------------------------------------------------------------------
// A 64-bit scan or node key: high word bits 24-27 the scan slot (1-15), bits 8-15 the index of
// the found file system in that scan; low word the node number in that file system.

constexpr uint32_t kVKKeyLowScanRoot = 0xFFFFFFFDu;  // with high-word low byte 0xFF
constexpr uint32_t kVKKeyLowNoScan = 0xFFFFFFFEu;    // with high word 0xFFFFFFFF
constexpr uint32_t kVKKeyLowAllNodes = 0xFFFFFFFCu;  // with high-word low byte 0xFF
// No scan; also "every found file system of every scan" where a list of keys is expected.
constexpr uint64_t kVKKeyNoScan = 0xFFFFFFFFFFFFFFFEull;

constexpr uint64_t vk_key_make(int slot, int fsIndex, uint32_t node) {
  uint32_t high = (static_cast<uint32_t>(slot & 0xF) << 24) |
                  (static_cast<uint32_t>(fsIndex & 0xFF) << 8);
  return (static_cast<uint64_t>(high) << 32) | node;
}
constexpr int vk_key_slot(uint64_t key) { return static_cast<int>((key >> 56) & 0xF); }
constexpr int vk_key_fs_index(uint64_t key) { return static_cast<int>((key >> 40) & 0xFF); }
constexpr uint32_t vk_key_node(uint64_t key) { return static_cast<uint32_t>(key); }
// The key of a whole scan (its root node).
constexpr uint64_t vk_key_scan_root(int slot) {
  return (static_cast<uint64_t>((static_cast<uint32_t>(slot & 0xF) << 24) | 0xFFu) << 32) |
         kVKKeyLowScanRoot;
}
constexpr bool vk_key_is_scan_root(uint64_t key) {
  return vk_key_node(key) == kVKKeyLowScanRoot && ((key >> 32) & 0xFF) == 0xFF;
}
// Every node of one found file system, in marking. The "node byte" of this key is the
// high-word low byte, as in the scan-root key; the file system stays in bits 8-15.
constexpr uint64_t vk_key_all_nodes(int slot, int fsIndex) {
  return vk_key_make(slot, fsIndex, kVKKeyLowAllNodes) | (uint64_t{0xFF} << 32);
}

// ---- Host-facing records ---------------------------------------------------------------------

namespace VK {

class Disk;
class Scan;
class Node;
using DiskList = std::vector<std::shared_ptr<Disk>>;

// The mounted volume of a partition: its label and its "drive" (on Linux the partition's
// device name, such as "sdb1").
struct Volume {
  std::string label;
  std::string drive;
  std::string mountPoint;
};

// One medium of the media list: a device, a partition of it, a card file or a disk image.
// The engine fills it at a media reload; the host only reads it.
class Disk {
 public:
  virtual ~Disk() = default;

  std::string devicePath;   // device path, or the file path of a card file or disk image
  int32_t bus = 0;          // bus code (busName)
  int32_t blockSize = 512;  // 1 for a card file
  int32_t mediaId = -1;     // id in the media list, -1 when none
  int32_t fsCode = 0;       // file-system code (fsName)
  // 1 APM, 2 GPT, 3 MBR, 4 a single file system, 11 striped, 12 mirrored, 13 concatenated RAID
  int32_t mapType = 0;
  std::string altName;      // "/" replaced by ":"
  std::vector<std::shared_ptr<Disk>> children;  // the partitions
  CX::String filePath;      // card files and disk images only
  const void *raidSet = nullptr;
  std::string icons;        // no system icons on Linux: the host picks one by bus
  std::shared_ptr<const Volume> volume;
  bool readOnly = true;
  bool removable = false;
  int64_t size = 0;
  int64_t startPos = 0;     // the range inside the parent device
  int64_t stopPos = 0;
  std::string name;         // shown to the user, "/" replaced by ":"

  std::string busName() const;
  std::string fsName() const;
  // "APM", "GPT", "MBR", "Striped RAID", "Mirror RAID", "Concat RAID", "Unknown"; for map
  // type 4 or a disk without children, the file-system name.
  std::string partitionSchemeName() const;
  bool hasFilePath() const { return !filePath.isEmpty(); }
  size_t childCount() const { return children.size(); }
  std::shared_ptr<Disk> childAt(size_t index) const {
    return index < children.size() ? children[index] : nullptr;
  }
  std::string volumeLabel() const { return volume ? volume->label : std::string(); }
  std::string volumeDrive() const { return volume ? volume->drive : std::string(); }
  // The file path's last component for files, else altName when not empty, else name.
  std::string displayName() const;
};

// Readiness of a listed scan (VK::Scan::readiness).
constexpr int32_t kVKScanReady = 1;

// One stored scan as the host lists it (VKEngineCopyScans). A snapshot: list again after
// "scans_changed".
class Scan {
 public:
  virtual ~Scan() = default;
  uint64_t key = kVKKeyNoScan;
  CX::String name;
  // A slot's key is reused by the next scan in it; key and serial together name one scan.
  int32_t serial = 0;
  CX::String mediaName;      // the attached medium, else the saved description's name
  int32_t slot = 0;          // 1..15
  int32_t state = 0;         // 0 none, 1 scanning, 2 completed, 3 aborted, 4 suspended, 5 suspending
  int32_t scanType = 0;      // 1 quick, 2 deleted files, 3 deep, 4 clone
  int32_t readiness = 0;     // 0 bad, 1 ready, 2 no media, 3 ambiguous media, 4 incompatible
  int32_t mediaId = 0;       // the attached medium, else the one the saved description names
  int32_t matchScore = 0;    // the attached medium's score against the saved description
  int64_t startTime = 0;     // seconds since 1970
  int64_t stopTime = 0;
  int64_t diskUsage = 0;     // bytes the scan keeps in the workspace
  CX::String stateName;      // "Completed", "Suspended" ... (English; hosts may translate)
  CX::String typeName;       // "Quick Scan" ...
  CX::String readinessName;  // "Ready", "No Media" ...
  // kVKScanReady: the scan can be browsed and recovered now.
  bool isReady() const { return readiness == kVKScanReady; }
  int64_t duration() const { return stopTime > startTime ? stopTime - startTime : 0; }
};

// What every found file system fills for a node; zero-filled before it is filled.
struct NodeInfo {
  uint64_t key;
  uint64_t parentKey;
  uint64_t childrenKey;
  int64_t id;
  int64_t parentId;
  int32_t mediaId;
  uint32_t flags;        // bits 0-1 selection, 0x4 folder, 0x8 found fs, 0x2000 hidden, 0x8000 deleted,
                         // 0x10000 possibly damaged, 0x20000 incomplete
  int32_t childCount;
  int64_t start;
  int64_t created;       // seconds since 1970
  int64_t modified;
  int64_t modified2;     // the modification date again (hosts read either)
  int32_t fsNumber1;
  int32_t fsNumber2;
  int64_t size;
  char name[256];        // NUL-terminated, cut on a character boundary (node_info_set_name)
  int64_t duration;      // seconds of a movie or recording; 0 = not measured
  int32_t extentCount;
  struct {
    int64_t start;
    int64_t length;
  } extents[8];
};

enum : uint32_t {
  kVKNodeSelectionMask = 0x3,
  kVKNodeFolder = 0x4,
  kVKNodeFoundFS = 0x8,
  kVKNodeHidden = 0x2000,
  kVKNodeDeleted = 0x8000,
  kVKNodeDamaged = 0x10000,     // a deleted file some of whose clusters are in use again
  kVKNodeIncomplete = 0x20000,  // a carved file cut short: its end marker was never found
  kVKNodeReassembled = 0x40000, // a carved file joined from pieces found apart on the card
  kVKNodeUnreadableParts = 0x80000,  // recovered with sectors the card could not give (zeros)
};

// Stores a name of any length, cut to 255 bytes without splitting a UTF-8 character.
void node_info_set_name(NodeInfo *info, const char *utf8);

class Node {
 public:
  explicit Node(const NodeInfo &info) : info_(info) {}
  virtual ~Node() = default;
  uint64_t key() const { return info_.key; }
  CX::String name() const { return CX::String(info_.name); }
  bool isFolder() const { return (info_.flags & kVKNodeFolder) != 0; }
  int64_t size() const { return isFolder() ? -1 : info_.size; }
  int selectionState() const { return static_cast<int>(info_.flags & kVKNodeSelectionMask); }
  const NodeInfo &info() const { return info_; }
  void setInfo(const NodeInfo &info) { info_ = info; }

 private:
  NodeInfo info_;
};

using ScanList = std::vector<std::shared_ptr<Scan>>;
using NodeList = std::vector<std::shared_ptr<Node>>;

}  // namespace VK

// Counters of a scan's selection; the same five values form a scan's "treeinfo" file.
struct TreeInfo {
  uint64_t numFiles;
  uint64_t numFolders;
  uint64_t reserved1;
  uint64_t reserved2;
  uint64_t estimatedSize;
};
