// The FAT file system's parts, shared by its files (see fat_fs.h):
//   fat_catalog.cpp    the catalog: writing nodes while walking, and serving them to the host;
//   fat_walk.cpp       the walk of a volume's folders (FAT and exFAT), finding volumes, the
//                      quick and deleted-files scans;
//   fat_deep_scan.cpp  deep scans: the "fat " file module that finds boot sectors, the walk of
//                      the volumes found, the hint for the joining of pictures and the merge
//                      with carved files;
//   fat_register.cpp   the scan's record of the file system, and the one table of operations
//                      that the engine knows the type by.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/catdb.h"
#include "catalog/found_fs.h"
#include "catalog/fsmerge.h"
#include "fat/exfat_volume.h"
#include "fat/fat_fs.h"
#include "fat/fat_volume.h"
#include "media/media.h"
#include "scan/jpeg_reassembly.h"
#include "scan/jpeg_join_fs_hint.h"
#include "scan/scan_ctx.h"

struct Archive;
struct CarveContext;
struct FileModule;

namespace fatfs {

constexpr int kInlineExtents = 8;
constexpr int64_t kRootId = 1;
// The media reader serves at most this much in one request.
constexpr size_t kStreamChunk = 1 << 20;
const char *const kFatPropPath = "Scanning/FAT";

constexpr int32_t kExfatCode = 4;  // the host's fat type code of an exFAT volume

// ---- A stream over a medium, from a base offset --------------------------------------------

class MediaStream : public FatStream {
 public:
  MediaStream(Medium *m, uint64_t base) : m_(m), base_(base) {
    int64_t size = media_size(m);
    size_ = size > 0 && static_cast<uint64_t>(size) > base ? static_cast<uint64_t>(size) - base : 0;
  }
  uint64_t size() override { return size_; }
  bool seek(uint64_t pos) override {
    if (pos > size_) return false;
    pos_ = pos;
    return true;
  }
  bool read(void *buf, size_t n) override {
    if (n > size_ - pos_) return false;
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < n) {
      size_t take = std::min(n - done, kStreamChunk);
      if (media_seek(m_, static_cast<int64_t>(base_ + pos_ + done)) != 0) return false;
      int64_t got = media_read(m_, p + done, static_cast<int64_t>(take));
      if (got != static_cast<int64_t>(take)) return false;
      done += take;
    }
    pos_ += n;
    return true;
  }
  uint64_t tell() override { return pos_; }

 private:
  Medium *m_;
  uint64_t base_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

// ---- The file system's own state -----------------------------------------------------------

// Where a volume's structures lie on the medium: boot sectors that describe the same FAT and
// the same root are one volume, wherever they sit.
struct VolumeKey {
  uint64_t fat = 0;       // the first FAT
  uint64_t heap = 0;      // cluster 2
  uint64_t root = 0;      // the root folder (its cluster, or the fixed root's offset)
  uint64_t cluster_size = 0;
  bool operator==(const VolumeKey &) const = default;
};

// A volume whose boot sector a deep scan's parse found. The key is not archived: a resumed
// scan compares the volumes it finds later by offset only.
struct FoundVolume {
  uint64_t offset;
  std::string label;
  int32_t fat_code;
  VolumeKey key{};
};

// The volumes a deep scan walks. Cards hold a few; a flood of boot sectors (damage, or a card
// made to multiply the output) is cut here and the rest only counted.
constexpr size_t kMaxFoundVolumes = 32;

// A file of the catalog, as the joining of pictures and the merge with carved files see it.
struct IndexedFile {
  int64_t id = 0;
  uint64_t size = 0;
  bool deleted = false;
  bool damaged = false;
  std::vector<JpegJoinExtent> extents;  // on the medium, in file order
  uint64_t start() const { return extents.empty() ? 0 : extents.front().start; }
  uint64_t covered() const {
    uint64_t n = 0;
    for (const JpegJoinExtent &e : extents) n += e.length;
    return n;
  }
  // A live file whose chain covers its size: the chain gives its pieces.
  bool sound() const { return !deleted && !damaged && size > 0 && covered() == size; }
};

// What the merge with carved files decided for a row of the catalog.
struct MergeNote {
  int64_t id = 0;
  bool disputed = false;
  CatCarvedFile carved;  // when not disputed
};

struct FatFs {
  CatDb *db = nullptr;
  std::mutex stmt_mutex;           // the node-info statement is shared by host and command thread
  sqlite3_stmt *insert = nullptr;  // prepared on the writing connection
  sqlite3_stmt *info = nullptr;    // prepared on the reading connection
  std::string label;
  int32_t fat_code = 0;            // 1 FAT12, 2 FAT16, 3 FAT32 (for the host)
  std::atomic<bool> writing{false};  // set by the command thread, read by the host's
  // A deep scan: the volumes its parse found (archived with the scan, so that a scan
  // suspended in its post-processing keeps them), and whether they were walked.
  std::vector<FoundVolume> volumes;
  int64_t not_walked = 0;  // further volumes found past kMaxFoundVolumes
  bool walked = false;
  // The files of the catalog by first byte (command thread; built on first use after the
  // walk, again after a resume), and the merge's decisions until they are stored.
  std::vector<IndexedFile> index;
  bool indexed = false;
  std::vector<MergeNote> notes;
  bool carved_columns = false;  // the catalog has the columns of the merge (probed per read)
  bool columns_probed = false;
};

inline FatFs *fat_of(ScanFs *fs) {
  return fs != nullptr && fs->type == kFatFsType ? static_cast<FatFs *>(fs->impl) : nullptr;
}
inline FatFs *fat_of(FoundFsContext *ctx) { return ctx != nullptr ? fat_of(ctx->fs) : nullptr; }

struct NodeRow {
  std::string name;
  int64_t pid = kRootId;
  uint32_t fs_id = 0;
  uint32_t fs_pid = 2;
  bool is_dir = false;
  int64_t size = 0;
  int64_t created = 0;
  int64_t modified = 0;
  bool hidden = false;
  bool deleted = false;
  bool damaged = false;
  std::vector<FatExtent> extents;  // on the medium
};

// ---- The catalog (fat_catalog.cpp) ----
// The schema of a new catalog, and the finalizing of the statements before it closes.
int create_schema(CatDb *db, void *);
void will_close(CatDb *, void *arg);
// Whether the catalog has the columns of the merge with carved files.
bool has_merge_columns(sqlite3 *h);
void trace_db(sqlite3 *h, const char *fn, int step);
// Writing: open inside one transaction (with the root row when empty), the parents index and
// children counts at the end, then a check that the catalog reads back (end_writing).
int open_for_writing(FatFs *f);
int finish_catalog(FatFs *f);
int end_writing(FatFs *f, int status);
// A walk that ran out of memory ends with what it wrote.
int out_of_memory(const char *fn);
// A name cut to 255 bytes on a character boundary.
std::string cut_name(std::string name);
// Inserts a row; its id, or a negative status.
int64_t write_node(FatFs *f, const NodeRow &r);
// Reading, for the host: the found file system's operations of the type's table.
CatDb *reading_catalog(FoundFsContext *ctx);
int found_fs_fat_node_info(FoundFsContext *ctx, int64_t id, VK::NodeInfo *out);
int found_fs_fat_children(FoundFsContext *ctx, int64_t id, std::vector<int64_t> *out);
int found_fs_fat_root_children_count(FoundFsContext *ctx, int64_t *out);
int found_fs_fat_node_select(FoundFsContext *ctx, int64_t id, int state);
int found_fs_fat_extents(FoundFsContext *ctx, int64_t id, std::vector<FoundFsExtent> *out);
int found_fs_fat_open_catalog(FoundFsContext *ctx, int mode);
int found_fs_fat_close_catalog(FoundFsContext *ctx);

// ---- The walk (fat_walk.cpp) ----
// Walks a volume at base on the medium into the catalog under parent_id (options: FAT_WALK_*).
// 0, -5 when aborted, or a catalog status.
int walk_volume(FatFs *f, FatVolume *v, uint64_t base, int64_t parent_id, unsigned options);
int walk_exfat_volume(FatFs *f, ExfatVolume *v, uint64_t base, int64_t parent_id, unsigned options);
// The host's fat type code of a FAT volume: 1 FAT12, 2 FAT16, 3 FAT32.
int32_t fat_code_of(const FatVolume &v);

// ---- The scan's record (fat_register.cpp) ----
// Makes the file system's state and catalog for fs (a quick scan or a deep scan's first volume).
int fat_fs_create(ScanContext *scx, ScanFs *fs);

// ---- Deep scans (fat_deep_scan.cpp): the operations of the type's table, and the "fat "
// file module's place in the module registry.
int volume_walk(CarveContext *, Medium *);
void fs_hint(CarveContext *ctx, Medium *, JpegJoinFsHint *hint);
void allocated_clusters(CarveContext *ctx, Medium *medium, std::vector<JpegJoinExtent> *out);
bool merge_begin(CarveContext *);
int merge_offer(CarveContext *, const CatCarvedFile &c);
int merge_end(CarveContext *, bool complete);
void register_module();

}  // namespace fatfs
