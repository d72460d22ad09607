// Deep scans of FAT and exFAT cards: the "fat " file module, the walk of the volumes found,
// the hint for the joining of pictures and the merge with carved files (see fat_internal.h).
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
#include "scan/carve.h"
#include "scan/driver.h"
#include "scan/fs_types.h"
#include "scan/jpeg_reassembly.h"
#include "scan/jpeg_join_fs_hint.h"
#include "scan/scan_ctx.h"

namespace fatfs {

// ---- The file module: boot sectors in deep scans -------------------------------------------

VolumeKey key_of(uint64_t base, const FatVolume &v) {
  VolumeKey k;
  k.fat = base + static_cast<uint64_t>(v.reserved_sectors) * v.bytes_per_sector;
  k.heap = base + v.first_data_sector * v.bytes_per_sector;
  k.root = v.type == FAT_TYPE_32 ? v.root_cluster : base + v.root_dir_offset;
  k.cluster_size = v.cluster_size;
  return k;
}

VolumeKey key_of(uint64_t base, const ExfatVolume &v) {
  VolumeKey k;
  k.fat = base + static_cast<uint64_t>(v.fat_offset) * v.bytes_per_sector;
  k.heap = base + static_cast<uint64_t>(v.heap_offset) * v.bytes_per_sector;
  k.root = v.root_cluster;
  k.cluster_size = v.cluster_size;
  return k;
}


// The scan whose carving state ctx is: the walk, the joining's hint and the merge answer for
// it. The scan driver names it in the carving state while the scan runs; null outside a scan
// (a carving state of tests and tools).
ScanContext *scan_of(const CarveContext *ctx) {
  return ctx != nullptr ? static_cast<ScanContext *>(ctx->modules.scan) : nullptr;
}

// The FAT file system of a deep scan (the one its parse fills with the volumes found), made
// when create is set and there is none yet.
ScanFs *deep_fs(ScanContext *scx, bool create) {
  if (scx == nullptr) return nullptr;
  for (ScanFs *fs : scx->fsList)
    if (fs != nullptr && fs->type == kFatFsType && fs->impl != nullptr) return fs;
  if (!create) return nullptr;
  auto *fs = new ScanFs();
  fs->type = kFatFsType;
  if (scan_ctx_add_fs(scx, fs) != 0) {
    delete fs;
    return nullptr;
  }
  if (fat_fs_create(scx, fs) != 0) {
    scan_ctx_remove_fs(scx, fs);
    return nullptr;
  }
  fs->displayName = found_fs_display_name(kFatFsType, "");
  return fs;
}

void fm_start_bytes(int pos, uint8_t accept[256]) {
  if (pos != 0) return;  // every byte
  std::memset(accept, 0, 256);
  accept[0xEB] = 1;
  accept[0xE9] = 1;
}

// A boot sector is read whole: the block is asked only when 512 bytes can be read from it.
int fm_block_match(FileModule *m, FmCandidate *c) {
  if (std::max(c->block_len, c->block_avail) < 512) return 0;
  return fm_default_block_match(m, c);
}

uint32_t fm_match_start(FileModule *m, const uint8_t *buf, int32_t) {
  if (!m->enabled) return 0;
  FatVolume v(nullptr);
  ExfatVolume xv(nullptr);
  return fat_parse_boot_sector(&v, buf, 512, nullptr) || exfat_parse_boot_sector(&xv, buf, 512)
             ? fm_match_word(16, 0x10)
             : 0;
}

bool has_volume(const FatFs *f, uint64_t offset) {
  for (const FoundVolume &v : f->volumes)
    if (v.offset == offset) return true;
  return false;
}

// A recorded boot sector: the volume is remembered in the scan's FAT file system for the walk
// before pictures are joined; it never becomes a file of its own (FM_NOT_THIS).
int fm_parse(FileModule *, FmCandidate *c, Span *span) {
  Medium *medium = c->scan->medium;
  if (medium == nullptr || span == nullptr) return FM_NOT_THIS;
  auto *scan = static_cast<ScanContext *>(c->scan->scan);
  ScanFs *fs = deep_fs(scan, false);
  FatFs *known = fat_of(fs);
  MediaStream stream(medium, span->start);
  FatVolume v(&stream);
  uint8_t sector[512];
  ExfatVolume xv(&stream);
  // A volume is remembered unless one at the same place or with the same structures is known;
  // past the cap it is only counted.
  auto remember = [&](uint64_t offset, const std::string &label, int32_t code, const VolumeKey &key) {
    if (known == nullptr) {
      fs = deep_fs(scan, true);
      known = fat_of(fs);
      if (known == nullptr) return;
    }
    if (has_volume(known, offset)) return;
    for (const FoundVolume &f : known->volumes)
      if (f.fat_code == code && f.key == key) return;
    if (known->volumes.size() >= kMaxFoundVolumes) {
      known->not_walked++;
      return;
    }
    known->volumes.push_back({offset, label, code, key});
    if (known->volumes.size() == 1) {
      known->label = label;
      known->fat_code = code;
      fs->displayName = found_fs_display_name(kFatFsType, label.c_str());
    }
  };
  if (stream.read_at(0, sector, sizeof sector) && exfat_parse_boot_sector(&xv, sector, sizeof sector)) {
    // The backup boot region sits 12 sectors after the main one: the same volume.
    uint64_t back = 12ull * xv.bytes_per_sector;
    if (known != nullptr)
      for (const FoundVolume &f : known->volumes)
        if (f.fat_code == kExfatCode && span->start == f.offset + back) return FM_NOT_THIS;
    // A backup region whose main region is unreadable: the volume starts 12 sectors back.
    if (span->start >= back) {
      MediaStream main_stream(medium, span->start - back);
      ExfatVolume main_v(&main_stream);
      if (exfat_open(&main_v)) {
        remember(span->start - back, main_v.label, kExfatCode, key_of(span->start - back, main_v));
        return FM_NOT_THIS;
      }
    }
    if (exfat_open(&xv)) remember(span->start, xv.label, kExfatCode, key_of(span->start, xv));
    return FM_NOT_THIS;
  }
  if (!stream.read_at(0, sector, sizeof sector) ||
      !fat_parse_boot_sector(&v, sector, sizeof sector, nullptr) || !fat_valid(&v)) {
    return FM_NOT_THIS;
  }
  // A FAT32 volume's backup boot sector sits 3072 bytes after the primary: the same volume.
  if (known != nullptr) {
    for (const FoundVolume &f : known->volumes) {
      if (span->start != f.offset + 3072) continue;
      uint8_t primary[512];
      MediaStream at(medium, f.offset);
      if (at.read_at(0, primary, sizeof primary) && std::equal(sector, sector + 512, primary)) return FM_NOT_THIS;
    }
  }
  remember(span->start, fat_volume_label(&v), fat_code_of(v), key_of(span->start, v));
  return FM_NOT_THIS;
}

// Walks the volumes the parse found into the file system's catalog (once per scan).
int walk_found_volumes(ScanContext *scx, ScanFs *fs) {
  FatFs *f = fat_of(fs);
  if (scx == nullptr || f == nullptr || scx->media == nullptr || f->walked) return 0;
  f->index.clear();
  f->indexed = false;
  if (f->volumes.empty()) return 0;
  if (f->not_walked > 0) {
    print_message("%s: %lld further file systems found on the card are not walked (at most %zu are)",
                  "walk_found_volumes", static_cast<long long>(f->not_walked), kMaxFoundVolumes);
    f->not_walked = 0;
  }
  const std::vector<FoundVolume> &volumes = f->volumes;
  int status = open_for_writing(f);
  try {
    for (const FoundVolume &vol : volumes) {
      if (status != 0) break;
      MediaStream stream(scx->media, vol.offset);
      FatVolume v(&stream);
      ExfatVolume xv(&stream);
      if (vol.fat_code == kExfatCode ? !exfat_open(&xv) : !fat_valid(&v)) continue;
      int64_t parent = kRootId;
      if (volumes.size() > 1) {
        NodeRow folder;
        folder.is_dir = true;
        folder.name = cut_name(cx_format("%s (offset %llu)", vol.label.empty() ? "FAT" : vol.label.c_str(),
                                         static_cast<unsigned long long>(vol.offset)));
        folder.fs_id = 2;
        folder.fs_pid = 1;
        parent = write_node(f, folder);
        if (parent < 0) {
          status = static_cast<int>(parent);
          break;
        }
      }
      int st2 = vol.fat_code == kExfatCode ? walk_exfat_volume(f, &xv, vol.offset, parent, FAT_WALK_DELETED)
                                           : walk_volume(f, &v, vol.offset, parent, FAT_WALK_DELETED);
      if (st2 == kVKStatusAborted) {
        status = st2;
        break;
      }
    }
  } catch (const std::bad_alloc &) {
    status = out_of_memory("walk_found_volumes");
  }
  const int result = end_writing(f, status);
  if (result == 0) f->walked = true;
  return result;
}

// Before pictures are joined: the volumes found are walked (jpeg_join_fs_hint.h).
// A walk that fails (its catalog cannot be written) does not stop the carving: the joining
// goes on without the hint and the walk is tried again after the post-processing. Only the
// user's abort ends the post-processing here.
int volume_walk(CarveContext *ctx, Medium *) {
  ScanContext *scx = scan_of(ctx);
  const int r = walk_found_volumes(scx, deep_fs(scx, false));
  if (r != 0 && r != kVKStatusAborted) {
    trace_report("%s: the volumes found could not be walked (%d)", "volume_walk", r);
    return 0;
  }
  return r;
}

// After the post-processing: volumes not walked yet (a post-processing without the walk
// before the joining) are walked now.
int fm_post_scan(FileModule *, const FmScan *scan) {
  auto *scx = static_cast<ScanContext *>(scan->scan);
  return walk_found_volumes(scx, deep_fs(scx, false));
}

// ---- The index of the files, for the joining and the merge --------------------------------

// Reads the files of the catalog (a connection of its own, read-only: the catalog's own
// connection and caches are left alone). False when the catalog cannot be read.
bool load_index(FatFs *f) {
  if (f->indexed) return true;
  f->index.clear();
  sqlite3 *h = nullptr;
  const std::string path = catdb_get_path(f->db);
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return false;
  }
  std::string sql = "SELECT id, size, deleted, damaged, num_exts";
  for (int i = 0; i < kInlineExtents; ++i) sql += cx_format(", ext%d_start, ext%d_len", i, i);
  sql += " FROM nodes WHERE is_dir = 0 AND num_exts > 0;";
  sqlite3_stmt *s = nullptr;
  bool ok = sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK;
  std::vector<size_t> more;  // files with extents in the extents table
  while (ok) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      ok = false;
      break;
    }
    IndexedFile file;
    file.id = sqlite3_column_int64(s, 0);
    file.size = static_cast<uint64_t>(std::max<int64_t>(sqlite3_column_int64(s, 1), 0));
    file.deleted = sqlite3_column_int64(s, 2) != 0;
    file.damaged = sqlite3_column_int64(s, 3) != 0;
    const int64_t n = sqlite3_column_int64(s, 4);
    for (int i = 0; i < kInlineExtents && i < n; ++i) {
      int64_t start = sqlite3_column_int64(s, 5 + 2 * i);
      int64_t len = sqlite3_column_int64(s, 6 + 2 * i);
      if (start >= 0 && len > 0) file.extents.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(len)});
    }
    if (n > kInlineExtents) more.push_back(f->index.size());
    if (!file.extents.empty()) f->index.push_back(std::move(file));
  }
  sqlite3_finalize(s);
  if (ok && !more.empty()) {
    const char *q = "SELECT * FROM extents WHERE id = ? AND which = 0 ORDER BY num ASC;";
    ok = sqlite3_prepare_v2(h, q, -1, &s, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < more.size(); ++i) {
      IndexedFile &file = f->index[more[i]];
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, file.id);
      while (sqlite3_step(s) == SQLITE_ROW) {
        const int cols = sqlite3_column_count(s);
        for (int c = 3; c + 1 < cols; c += 2) {
          if (sqlite3_column_type(s, c) == SQLITE_NULL) break;
          int64_t start = sqlite3_column_int64(s, c);
          int64_t len = sqlite3_column_int64(s, c + 1);
          if (start >= 0 && len > 0) file.extents.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(len)});
        }
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  if (!ok) {
    f->index.clear();
    return false;
  }
  std::stable_sort(f->index.begin(), f->index.end(),
                   [](const IndexedFile &a, const IndexedFile &b) { return a.start() < b.start(); });
  f->indexed = true;
  return true;
}

// The walked file system of the scan whose carving state ctx is, with its index; null when
// there is none.
FatFs *indexed_fs(const CarveContext *ctx) {
  FatFs *f = fat_of(deep_fs(scan_of(ctx), false));
  if (f == nullptr || !f->walked || f->writing) return nullptr;
  return load_index(f) ? f : nullptr;
}

void fs_hint(CarveContext *ctx, Medium *, JpegJoinFsHint *hint) {
  FatFs *f = indexed_fs(ctx);
  if (f == nullptr) return;
  for (const IndexedFile &file : f->index) {
    if (file.deleted) continue;
    for (const JpegJoinExtent &e : file.extents) hint->live.push_back(e);
    if (file.sound()) hint->sound_files.push_back({file.start(), file.extents});
  }
}

// The clusters of live files on the volumes the deep scan found (their FAT entries, or the
// exFAT allocation bitmap, mark them in use), for the search of pictures' continuations.
void allocated_clusters(CarveContext *ctx, Medium *medium, std::vector<JpegJoinExtent> *out) {
  FatFs *st = fat_of(deep_fs(scan_of(ctx), false));
  if (st == nullptr || medium == nullptr) return;
  auto add = [&](uint64_t base, uint64_t offset, uint64_t size) {
    const uint64_t start = base + offset;
    if (!out->empty() && out->back().start + out->back().length == start) out->back().length += size;
    else out->push_back({start, size});
  };
  for (const FoundVolume &vol : st->volumes) {
    MediaStream stream(medium, vol.offset);
    if (vol.fat_code == kExfatCode) {
      ExfatVolume xv(&stream);
      if (!exfat_open(&xv)) continue;
      for (uint64_t c = 2; exfat_cluster_in_range(&xv, c); ++c) {
        uint64_t at = 0;
        if (exfat_cluster_in_use(&xv, static_cast<uint32_t>(c)) && exfat_cluster_offset(&xv, static_cast<uint32_t>(c), &at))
          add(vol.offset, at, xv.cluster_size);
      }
      continue;
    }
    FatVolume v(&stream);
    if (!fat_valid(&v)) continue;
    for (uint64_t c = 2; fat_cluster_in_range(&v, c); ++c) {
      uint32_t next = 0;
      uint64_t at = 0;
      if (!fat_next_cluster(&v, static_cast<uint32_t>(c), 0, &next)) break;
      if (next != 0 && fat_cluster_offset(&v, static_cast<uint32_t>(c), &at)) add(vol.offset, at, v.cluster_size);
    }
  }
}

// ---- One result per file: the merge with carved files -------------------------------------

std::vector<JpegJoinExtent> merged_pieces(const std::vector<JpegJoinExtent> &in) {
  std::vector<JpegJoinExtent> out;
  for (const JpegJoinExtent &e : in) {
    if (e.length == 0) continue;
    if (!out.empty() && out.back().start + out.back().length == e.start) out.back().length += e.length;
    else out.push_back(e);
  }
  return out;
}

// Reads len bytes of a file's pieces from byte pos of the file.
bool read_pieces(Medium *m, const std::vector<JpegJoinExtent> &pieces, uint64_t pos, uint8_t *buf, size_t len) {
  for (const JpegJoinExtent &e : pieces) {
    if (len == 0) break;
    if (pos >= e.length) {
      pos -= e.length;
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(len, e.length - pos));
    if (media_seek(m, static_cast<int64_t>(e.start + pos)) != 0 ||
        media_read(m, buf, static_cast<int64_t>(take)) != static_cast<int64_t>(take))
      return false;
    buf += take;
    len -= take;
    pos = 0;
  }
  return len == 0;
}

// The same bytes through two lists of pieces of equal total length.
bool same_contents(Medium *m, const std::vector<JpegJoinExtent> &a, const std::vector<JpegJoinExtent> &b, uint64_t size) {
  if (m == nullptr) return false;
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> x(kChunk), y(kChunk);
  for (uint64_t pos = 0; pos < size; pos += kChunk) {
    if (be_get_flag(kBeAbortRequested)) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - pos));
    if (!read_pieces(m, a, pos, x.data(), n) || !read_pieces(m, b, pos, y.data(), n)) return false;
    if (std::memcmp(x.data(), y.data(), n) != 0) return false;
  }
  return true;
}

bool merge_begin(CarveContext *ctx) {
  FatFs *f = indexed_fs(ctx);
  if (f == nullptr) return false;
  f->notes.clear();
  return !f->index.empty();
}

int merge_offer(CarveContext *ctx, const CatCarvedFile &c) {
  FatFs *f = indexed_fs(ctx);
  Medium *medium = ctx != nullptr ? ctx->modules.medium : nullptr;
  if (f == nullptr || c.size == 0) return CAT_MERGE_APART;
  auto it = std::lower_bound(f->index.begin(), f->index.end(), c.start,
                             [](const IndexedFile &x, uint64_t s) { return x.start() < s; });
  if (it == f->index.end() || it->start() != c.start) return CAT_MERGE_APART;
  std::vector<JpegJoinExtent> carved;
  for (const CatDbExtent &e : c.pieces)
    if (e.start >= 0 && e.length > 0) carved.push_back({static_cast<uint64_t>(e.start), static_cast<uint64_t>(e.length)});
  if (carved.empty()) carved.push_back({c.start, c.size});
  carved = merged_pieces(carved);
  auto fits = [&](const IndexedFile &file) {
    if (file.covered() != file.size) return false;
    std::vector<JpegJoinExtent> mine = merged_pieces(file.extents);
    if (file.size == c.size) {
      bool same = mine.size() == carved.size();
      for (size_t i = 0; same && i < mine.size(); ++i)
        same = mine[i].start == carved[i].start && mine[i].length == carved[i].length;
      return same || same_contents(medium, mine, carved, c.size);
    }
    // A carve cut short (no end marker: the picture goes on elsewhere) of a live file whose
    // chain is sound: the chain gives the whole picture, the carve is its first part.
    if (c.size < file.size && (c.flags & CATDB_FLAG_BAD) != 0 && file.sound()) {
      if (carved.size() == 1 && mine.front().length >= c.size) return true;
      return same_contents(medium, mine, carved, c.size);
    }
    return false;
  };
  // Live files first: a deleted entry may point at clusters a live file holds now.
  std::vector<const IndexedFile *> here;
  for (auto i = it; i != f->index.end() && i->start() == c.start; ++i) here.push_back(&*i);
  std::stable_partition(here.begin(), here.end(), [](const IndexedFile *x) { return !x->deleted; });
  for (const IndexedFile *file : here) {
    if (!fits(*file)) continue;
    MergeNote note;
    note.id = file->id;
    note.carved = c;
    f->notes.push_back(std::move(note));
    return CAT_MERGE_SAME;
  }
  for (const IndexedFile *file : here) {
    MergeNote note;
    note.id = file->id;
    note.disputed = true;
    f->notes.push_back(std::move(note));
  }
  return CAT_MERGE_DISPUTED;
}

int merge_end(CarveContext *ctx, bool complete) {
  static const char *const kFn = "merge_end";
  FatFs *f = fat_of(deep_fs(scan_of(ctx), false));
  if (f == nullptr) return 0;
  std::vector<MergeNote> notes = std::move(f->notes);
  f->notes.clear();
  if (!complete || notes.empty()) return 0;
  int st = open_for_writing(f);
  sqlite3 *h = catdb_handle(f->db);
  if (st != 0 || h == nullptr || !has_merge_columns(h)) {
    if (f->writing) finish_catalog(f);
    trace_report("%s: the catalog cannot take what carving found", kFn);
    return st != 0 ? st : 0;
  }
  sqlite3_stmt *same = nullptr;
  sqlite3_stmt *disputed = nullptr;
  bool ok = sqlite3_prepare_v2(h,
                               "UPDATE nodes SET carved_name = ?, carved_type = ?, carved_creator = ?, "
                               "carved_flags = ?, carved_date = ?, duration = ? WHERE id = ?;",
                               -1, &same, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(h, "UPDATE nodes SET disputed = 1 WHERE id = ?;", -1, &disputed, nullptr) ==
                SQLITE_OK;
  for (size_t i = 0; ok && i < notes.size(); ++i) {
    const MergeNote &n = notes[i];
    sqlite3_stmt *s = n.disputed ? disputed : same;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (n.disputed) {
      sqlite3_bind_int64(s, 1, n.id);
    } else {
      const CatCarvedFile &c = n.carved;
      sqlite3_bind_text(s, 1, c.path.data(), static_cast<int>(c.path.size()), SQLITE_TRANSIENT);
      if (c.type != 0 || c.creator != 0) {
        sqlite3_bind_int64(s, 2, c.type);
        sqlite3_bind_int64(s, 3, c.creator);
      }
      sqlite3_bind_int64(s, 4, c.flags);
      if (c.captured > 0) sqlite3_bind_int64(s, 5, c.captured);
      if (c.duration > 0) sqlite3_bind_int64(s, 6, c.duration);
      sqlite3_bind_int64(s, 7, n.id);
    }
    ok = sqlite3_step(s) == SQLITE_DONE;
  }
  if (!ok) trace_db(h, kFn, 1);
  sqlite3_finalize(same);
  sqlite3_finalize(disputed);
  int fin = catdb_close(f->db);
  f->writing = false;
  return ok && fin == 0 ? 0 : kVKStatusCatalogError;
}

int fm_load_props(FileModule *m) {
  PropNode *node = prop_node(kFatPropPath, true);
  m->enabled = node == nullptr || prop_get_int(node, PK_ENABLED, 1, 0) != 0 ? 1 : 0;
  return 0;
}

void register_module() {
  FileModule *m = fm_get_or_create(FM_ID_FAT);
  if (m == nullptr) return;
  m->fs_module = 1;
  m->fs_type = kFatFsType;
  m->name = "FAT";
  m->ops.start_bytes = fm_start_bytes;
  m->ops.block_match = fm_block_match;
  m->ops.match_start = fm_match_start;
  m->ops.parse = fm_parse;
  m->ops.post_scan = fm_post_scan;
  m->ops.load_props = fm_load_props;
  fm_load_props(m);
}

}  // namespace fatfs
