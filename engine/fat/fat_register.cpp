// The FAT file system as the engine knows it: the scan's record of a file system of the type,
// and its one table of operations (see fat_fs.h).
#include "fat/fat_internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "catalog/catdb.h"
#include "catalog/found_fs.h"
#include "catalog/fsmerge.h"
#include "fat/exfat_volume.h"
#include "fat/fat_volume.h"
#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/progress.h"
#include "media/media.h"
#include "modules/props.h"
#include "scan/driver.h"
#include "scan/fs_types.h"
#include "scan/jpeg_reassembly.h"
#include "scan/jpeg_join_fs_hint.h"
#include "scan/scan_ctx.h"

namespace fatfs {

// ---- The scan driver's operations ----------------------------------------------------------

bool drv_recognise(ScanContext *, ScanFs *, Medium *m) {
  // Only whether a volume exists matters to the driver here; the offset that fat_find_volume
  // writes is dropped.
  int64_t offset = 0;
  return fat_find_volume(m, &offset);
}

// The quick and deleted-files scans share one routine, and the flag decides whether deleted
// entries are added to the catalog.
int drv_quick(ScanContext *scx, ScanFs *fs, Medium *m) { return fat_quickscan(scx, fs, m, false); }
int drv_deleted(ScanContext *scx, ScanFs *fs, Medium *m) { return fat_quickscan(scx, fs, m, true); }


// ---- The scan contexts' operations ---------------------------------------------------------

int fat_fs_create(ScanContext *scx, ScanFs *fs) {
  // A file system that already has its state keeps it and its catalog. fat_fs_unarchive calls this
  // first, so restoring over a live record changes nothing here.
  if (fs->impl != nullptr) return 0;
  std::string dir = scan_ctx_fs_directory(scx, fs);
  auto *f = new FatFs();
  f->db = catdb_new(dir.c_str(), kRootId);
  if (f->db == nullptr) {
    delete f;
    return kVKStatusFailed;
  }
  // The catalog calls back into its owner: create_schema when it makes a new catalog and
  // will_close before it closes, both with f as their argument.
  CatDbOwnerOps owner;
  owner.create_schema = create_schema;
  owner.will_close = will_close;
  owner.arg = f;
  catdb_set_owner(f->db, owner);
  fs->impl = f;
  return 0;
}

// A deep scan's volumes: per volume its offset (8 bytes), fat code (4), label length (2) and
// label, little-endian.
constexpr size_t kMaxArchivedVolumes = 4096;

// Example: a volume at offset 1 MiB with code 3 and label "CARD" takes 8 + 4 + 2 + 4 = 18 bytes.
// Labels are cut to 255 bytes, the most that volumes_from_bytes accepts.
std::vector<uint8_t> volumes_bytes(const std::vector<FoundVolume> &volumes) {
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const FoundVolume &v : volumes) {
    const size_t len = std::min<size_t>(v.label.size(), 255);
    put(v.offset, 8);
    put(static_cast<uint32_t>(v.fat_code), 4);
    put(len, 2);
    out.insert(out.end(), v.label.begin(), v.label.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return out;
}

bool volumes_from_bytes(const uint8_t *p, size_t n, std::vector<FoundVolume> *out) {
  size_t i = 0;
  // Reads `bytes` little-endian bytes at i and moves past them. It returns false when fewer
  // remain, so a cut record fails instead of reading beyond n.
  auto get = [&](int bytes, uint64_t *v) {
    if (n - i < static_cast<size_t>(bytes)) return false;
    *v = 0;
    for (int k = 0; k < bytes; ++k) *v |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    i += static_cast<size_t>(bytes);
    return true;
  };
  while (i < n) {
    uint64_t offset = 0, code = 0, len = 0;
    // A cut field, a label length over 255 or past the end, or more than kMaxArchivedVolumes
    // records rejects the whole blob. The key stays zeroed because the bytes do not hold it.
    if (out->size() >= kMaxArchivedVolumes || !get(8, &offset) || !get(4, &code) || !get(2, &len) ||
        len > 255 || n - i < len)
      return false;
    out->push_back({offset, std::string(reinterpret_cast<const char *>(p + i), len), static_cast<int32_t>(code)});
    i += len;
  }
  return true;
}

int fat_fs_archive(ScanContext *, ScanFs *fs, Archive *ar) {
  FatFs *f = fat_of(fs);
  if (f == nullptr) return 0;
  int st = archive_put_string(ar, "fat_label", f->label.c_str());
  if (st == 0) st = archive_put_int(ar, "fat_type", f->fat_code);
  // The volumes and the walked flag are written only when a deep scan found volumes; otherwise
  // only the label and type are stored.
  if (st == 0 && !f->volumes.empty()) {
    const std::vector<uint8_t> bytes = volumes_bytes(f->volumes);
    st = archive_put_bytes(ar, "fat_volumes", bytes.data(), bytes.size());
    if (st == 0) st = archive_put_int(ar, "fat_walked", f->walked ? 1 : 0);
  }
  return st;
}

int fat_fs_unarchive(ScanContext *scx, ScanFs *fs, Archive *ar) {
  // Makes the state and catalog first, so the fields read below have somewhere to go.
  int st = fat_fs_create(scx, fs);
  if (st != 0) return st;
  FatFs *f = fat_of(fs);
  std::string label = archive_get_string(ar, "fat_label", &st);
  if (st == 0) st = archive_get_int(ar, "fat_type", &f->fat_code);
  if (st != 0) return st;
  // The label is capped at 64 bytes before it names the file system for the host.
  f->label = label.substr(0, 64);
  fs->displayName = found_fs_display_name(kFatFsType, f->label.c_str());
  // The volumes of a deep scan (scans stored before they were kept have none: their walk
  // had happened, or their volumes were lost with the suspension).
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  f->volumes.clear();
  f->walked = false;
  // An archive without "fat_volumes" is not an error: the volumes stay empty and walked stays
  // false.
  if (archive_get_bytes(ar, "fat_volumes", &bytes, &length) == 0) {
    int32_t walked = 0;
    // Bad volume bytes or a missing walked flag fail the whole unarchive, and the volumes are
    // cleared so that no partial list is kept.
    if (!volumes_from_bytes(bytes, length, &f->volumes) || archive_get_int(ar, "fat_walked", &walked) != 0) {
      trace_report("%s: the volumes of %s are damaged", "fat_fs_unarchive", fs->displayName.c_str());
      f->volumes.clear();
      return kVKStatusFailed;
    }
    f->walked = walked != 0;
  }
  return 0;
}

void fat_fs_free(ScanContext *, ScanFs *fs) {
  FatFs *f = fat_of(fs);
  if (f == nullptr) return;
  // The catalog is freed before f, which its owner callbacks receive as their argument.
  catdb_free(f->db);
  delete f;
  fs->impl = nullptr;
}

}  // namespace fatfs

using namespace fatfs;

namespace {

// Everything the engine asks of the FAT and exFAT file system, in one place.
const FsTypeOps kFatType = {
    .type = kFatFsType,
    .shortName = "FAT",
    .logName = "fat",
    .create = fat_fs_create,
    .archive = fat_fs_archive,
    .unarchive = fat_fs_unarchive,
    .free = fat_fs_free,
    .recognise = drv_recognise,
    .quick_scan = drv_quick,
    .deleted_scan = drv_deleted,
    .walk_volumes = volume_walk,
    .fs_hint = fs_hint,
    .allocated = allocated_clusters,
    .merge_begin = merge_begin,
    .merge_offer = merge_offer,
    .merge_end = merge_end,
    .node_info = found_fs_fat_node_info,
    .children = found_fs_fat_children,
    .root_children_count = found_fs_fat_root_children_count,
    .node_select = found_fs_fat_node_select,
    .extents = found_fs_fat_extents,
    .open_catalog = found_fs_fat_open_catalog,
    .close_catalog = found_fs_fat_close_catalog,
    .reading_catalog = reading_catalog,
};

}  // namespace

// The table has static storage, so the pointer stays valid for the program's life.
const FsTypeOps *fat_fs_type() { return &kFatType; }

void fat_register() {
  // The type is added first, then the "fat " file module.
  fs_type_add(&kFatType);
  register_module();
}
