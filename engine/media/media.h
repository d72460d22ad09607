// Media descriptors and the media list: one descriptor (`Medium`) for everything the engine can
// scan -- a whole card or disk, a partition of one, a raw image file of a card, a disk image.
//
// A descriptor says where the bytes are (a path and a byte range within it), what the medium
// is (kind, bus, name, file-system code, partition map), whether it is attached now, and how
// it relates to other media (parent and children). Scans, the FAT quick scan, recovery,
// formatting and the card test reach a card's bytes only through this module: they hold a
// descriptor, open it, seek within its range and read, through its block reader when one is
// attached (setup_reader) or else through its file object.
//
// The media list owns every listed descriptor for the rest of the run: removing a device
// only clears `present`; a later reload finds the descriptor again by path, by a scored
// device match or by its place in the parent's partition map, and keeps its id. The list,
// the id counter, presence and parent/child links are guarded by the media lock; one
// descriptor's positions and reader belong to one thread at a time (the command thread).
//
// Nothing here ever writes to a medium: media are opened read-only.
//
// Status codes: 0 success; -1 general, -5 aborted, -15 no reader or request too large,
// -16 archive format, -17 pattern not found, -18 out of range or short read, -34 short
// copying read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/status.h"

struct Archive;
struct FileObj;
struct MemBuf;
struct BlockReader;

// ---- Codes ----

enum MediaKind : int32_t {
  MEDIA_OTHER = 0,      // a path that is neither a regular file nor a device
  MEDIA_FILE = 1,       // a raw image file
  MEDIA_DISK = 2,       // a whole drive (also a disk image served as a virtual device)
  MEDIA_VOLUME = 3,     // a partition device node of a drive (/dev/sdb1)
  MEDIA_PARTITION = 4,  // a byte range of its parent found in the parent's partition map
};

enum : uint32_t {
  MEDIA_CREATE_TEMPORARY = 0x02,   // not listed, no notification
  MEDIA_OPT_DRIVES_ONLY = 0x04,    // lookup only: consider drives only
  MEDIA_CREATE_VOLUME = 0x08,      // a partition of another medium's path
  MEDIA_CREATE_VIRTUAL = 0x10,     // served by a virtual-file handler (disk image)
  MEDIA_CREATE_KEEP_NAME = 0x20,   // the file-system probe keeps the name
  MEDIA_OPT_RECHARACTERIZE = 0x40, // lookup only: characterize a found medium again
};

enum : uint32_t {
  MEDIA_SOURCE_DEVICE = 0x01,      // reported by the device layer
  MEDIA_SOURCE_FILE = 0x04,        // raw image file
  MEDIA_SOURCE_PARTITION = 0x10,   // found in a parent's partition map
  MEDIA_SOURCE_DISK_IMAGE = 0x20,  // disk image (virtual device)
  MEDIA_SOURCE_PRESENT = 0x11,     // either makes a medium present at once
  MEDIA_SOURCE_PATH = 0x24,        // present when the path is an existing regular file
};

enum PmType : int32_t {
  PM_NONE = 0,
  PM_APPLE = 1,
  PM_GUID = 2,
  PM_MBR = 3,
  PM_VOLUME_ONLY = 4,  // a drive that carries a volume but no map
};

enum PmEntryKind : int32_t {
  PM_KIND_OTHER = 0,
  PM_KIND_HFS = 3,
  PM_KIND_MBR = 4,
};

inline constexpr int MEDIA_MAX_CHILDREN = 32;
inline constexpr int PM_MAX_ENTRIES = 32;
inline constexpr int MEDIA_NUM_CSUM = 16;

// One recorded partition. `number` counts recorded entries from 1 (not the slot in the
// on-disk map); start and size are bytes from the start of the medium.
struct PmEntry {
  int32_t kind;
  int32_t number;
  int64_t start;
  int64_t size;
};

// Stored byte for byte in archives and compared between descriptors: the layout is fixed
// little-endian, 776 bytes, with no padding (every field sits at its natural alignment).
struct PartitionTable {
  int32_t pm_type;
  int32_t count;  // 0..32
  PmEntry entries[PM_MAX_ENTRIES];
};
static_assert(sizeof(PmEntry) == 24);
static_assert(offsetof(PmEntry, start) == 8 && offsetof(PmEntry, size) == 16);
static_assert(sizeof(PartitionTable) == 776);
static_assert(offsetof(PartitionTable, entries) == 8);

// ---- The descriptor ----

struct Medium {
  Medium *next = nullptr;          // media list link (newest first)
  FileObj *file = nullptr;     // free-locked to this descriptor; null when no path is set
  std::string path;            // the file object's path ("" when none)
  std::string name;            // display name ("" when none)
  std::string bus;             // bus name as shown ("" when unknown)
  int32_t slice = 0;           // partition number in the parent (1-based); -2 image file
  int32_t id = 0;
  int32_t open_count = 0;
  uint32_t create_flags = 0;
  uint32_t source_flags = 0;
  bool present = false;
  int32_t type = MEDIA_OTHER;  // MediaKind
  int32_t fs_family = 0;       // file-system code = fs_family * 16 + (fs_subtype & 15)
  int32_t fs_subtype = 0;
  int32_t pm_type = 0;
  int64_t start_pos = 0;       // first byte of the medium in its file
  int64_t stop_pos = 0;        // end (exclusive); 0: up to the end of the file
  int64_t byte_pos = 0;        // current position, relative to start_pos
  int64_t data_pos = 0;        // where the data most recently returned began
  int64_t orig_start_pos = 0;
  int64_t orig_stop_pos = 0;   // also the size compared when matching devices
  int32_t removable = 0;
  int32_t block_size = 512;    // reader block size: 512 (or more) for devices, 1 for files
  int32_t io_unit = 512;       // scan step in bytes: max(512, the device's block size)
  int32_t chunk_len = 0;       // length of the scan's sequential reads
  BlockReader *rd = nullptr;            // owned
  int32_t chunk_got = 0;
  PartitionTable partition_table{};
  int32_t parent_id = 0;
  int32_t num_children = 0;
  int32_t children[MEDIA_MAX_CHILDREN] = {};
  int32_t checksum_count = 0;
  uint32_t csum[MEDIA_NUM_CSUM] = {};
  bool characterized = false;
  // What the path led to when it was first opened: a later open that finds another file
  // there (the image renamed or replaced, another device) is refused.
  bool identity_known = false;
  uint64_t identity_dev = 0;   // st_dev of a file, st_rdev of a device
  uint64_t identity_ino = 0;   // 0 for devices
  int64_t identity_size = -1;  // of a file
};

// The fixed-size description of a medium kept by saved scans. Strings are cut to the field
// less one byte (never inside a UTF-8 sequence) and always terminated.
struct media_summary {
  char name[128];   // the name, or else the path
  char path[64];
  char bus[32];
  int64_t start_pos;
  int64_t size;
  int32_t id;
  int32_t parent_id;
  int32_t num_children;
  uint32_t flags;   // bit 0: not present; bit 3: create flag 0x20
  int32_t children[MEDIA_MAX_CHILDREN];
  char full_path[1024];  // image files only
  uint32_t csum[MEDIA_NUM_CSUM];
  int32_t characterized;
};

// ---- Notifications ----

// The engine's notification poster ("NewMedia", "MediaChanged"), installed by the front end.
// It is called without the media lock held. With no poster, posting does nothing.
using MediaPostFn = void (*)(const char *name, Medium *medium, void *ctx);
void media_set_poster(MediaPostFn post, void *ctx);

// ---- Creation and lookup ----

// Creates a descriptor (see the module comment). Returns null on failure.
Medium *media_create(const char *path, const char *name, uint32_t source, uint32_t create_flags);
Medium *media_add_path(const char *path, const char *name, uint32_t source, uint32_t options);
Medium *media_add_device(const char *path, const char *name, int64_t size, const char *bus,
                     int32_t removable, uint32_t source, uint32_t options);
// options 1: present media only; 2: absent media only; 0: any.
Medium *media_by_id(int32_t id, int options = 0);
// Unlinks (unless temporary) and frees the descriptor, its file, strings and reader.
void media_remove(Medium *m);
// Marks every medium on that device absent: the same path (a card's partitions share it) or
// a partition node of it (/dev/sdb1 for /dev/sdb).
void media_device_removed(const char *path);
// 0, -15 when both ids are equal, -1 when the parent already has 32 children.
int media_add_child(Medium *parent, Medium *child);
// The child descriptors for the entries of the medium's partition table, created or found.
std::vector<Medium *> media_add_partitions(Medium *m);
// A copy of the list (newest first) and the summaries of all media.
std::vector<Medium *> media_list_copy();
std::vector<media_summary> media_summaries();
void media_summarize(const Medium *m, media_summary *out);
// "id=%d, path=%s, name=%s"; "(null)" for a null descriptor or missing strings.
std::string media_describe(const Medium *m);


// ---- Texts ----

std::string media_size_text(int64_t bytes, bool with_unit = true);
// Bytes, or -1 when no number can be read or the value is negative or out of range.
int64_t media_parse_size(const char *text);
const char *media_kind_word(int32_t type);       // "file", "volume", "drive"
const char *media_pm_name(int32_t pm_type);      // "DOS/MBR partition map" ...
std::string media_pm_short_name(int32_t pm_type, int32_t fs_code);  // "MBR" ...
const char *media_fs_name(int32_t fs_code);      // "FAT32" ...
std::string media_bus_name(int bus_code);        // "USB" ...; "" for an unknown code
inline int32_t media_fs_code(const Medium *m) { return m->fs_family * 16 + (m->fs_subtype & 15); }
void media_set_fs_code(Medium *m, int32_t code);

// ---- I/O (positions relative to start_pos) ----

// 0, -1 when the medium cannot be opened, MEDIA_REPLACED when its path now leads to another
// file or device than at its first open (an image renamed or replaced during a run).
int media_open(Medium *m);
constexpr int MEDIA_REPLACED = kVKStatusAbortedMediaRemoved;
int media_close(Medium *m);
int64_t media_size(Medium *m);
int media_seek(Medium *m, int64_t pos);
// The reader: 8 buffers of 256 KiB, requests of up to 2 MiB. threaded: fill on a thread of
// its own. memory: the caller's buffer or null.
int setup_reader(Medium *m, bool threaded, MemBuf *memory);
void media_detach_reader(Medium *m);
// What the medium's source holds now, from the medium's start: the current size of an image
// file (it may have been cut short while it was read) or device; -1 when unknown (a disk
// image, whose content is not its file).
int64_t media_source_size(Medium *m);
// The source went away under the medium: its path is gone, or it is a device that now reads
// as empty (a loop device detached, a reader whose card was pulled).
bool media_source_gone(Medium *m);
int media_get_bytes(Medium *m, const unsigned char **ptr, int32_t len, int32_t *got);
int media_get_bytes_full(Medium *m, const unsigned char **ptr, int32_t len);
// Bytes read (len), or: -34 when fewer came through the reader (the position stays where
// it was), -18 when nothing came, -30 in both cases when the source went away
// (media_source_gone). Without a reader the count read, which may be short.
int64_t media_read(Medium *m, void *buf, int64_t len);
// Copies len bytes of the medium from pos to the descriptor out, at out's position, without
// passing them through this process, when the medium is an image file read directly (no
// reader attached; file_copy_to_descriptor). Bytes copied (fewer at an error or the
// medium's end: the caller reads from there with media_read), or -1 when the medium does
// not allow it.
int64_t media_copy_to_descriptor(Medium *m, int64_t pos, int out, int64_t len);
int media_get_max_bytes(Medium *m, const unsigned char **ptr, int32_t advance);
// Offset of the first match in [from, to), -1, -5 (aborted) or -17 (not found). mask: null,
// or len bytes; a mask byte m admits every byte b with (b & m) == (pattern & m); 0 admits any.
int64_t media_byte_search(Medium *m, int64_t from, int64_t to, const unsigned char *pattern,
                          int len, const unsigned char *mask = nullptr);
// Samples count checksums (16) over the medium into csum/checksum_count (archive key "ncs");
// the number taken. On failure the previous checksums are kept and 0 is returned.
int media_sample_checksums(Medium *m, int count = MEDIA_NUM_CSUM);

// ---- Archive (block "media") ----

int media_archive(Medium *m, Archive *archive, int refresh);
// A temporary descriptor (not listed; the caller frees it with media_remove), or null with
// *status -16 (bad checksums or table) or the archive's status.
Medium *media_unarchive(Archive *archive, int *status = nullptr);

// ---- Internal to the media modules ----

// Characterizes the medium (kind, sizes, block size, partition map, checksums) unless done.
// options 0x40: accepted for callers; a device's size is always read again.
void media_init_characteristics(Medium *m, uint32_t options);
// Runs the file-system probe (fsprobe.h) when the medium lacks a name or a file-system code,
// or always with force. Sets the code and, unless create flag 0x20, the name from the label.
void media_probe_fs(Medium *m, bool force = false);

// Splits a device path into the whole-disk path and the partition number (0 for a whole
// disk): /dev/sdb1 -> /dev/sdb, 1; /dev/mmcblk0p2 -> /dev/mmcblk0, 2; /dev/nvme0n1p1;
// /dev/loop3p1; /dev/disk4s1 and /dev/rdisk4s1 -> /dev/disk4, 1. False for other paths.
bool media_split_device_path(const std::string &path, std::string *disk, int *part);
// The path with its disk identifier replaced by '#', so that two paths of one device family
// that differ only in the disk compare equal: /dev/sdb1 -> /dev/sd#1, /dev/rdisk4s1 ->
// /dev/rdisk#s1. Other paths come back unchanged.
std::string media_device_pattern(const std::string &path);
