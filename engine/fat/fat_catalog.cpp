// The FAT file system's catalog: nodes written while a volume is walked, and read back for
// the host (see fat_internal.h).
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

// Schema of the nodes table, with eight inline extent pairs (ext0 to ext7). num_children defaults
// to -1 until finish_catalog fills the counts. The carved_* columns, duration and disputed stay
// empty until merge_end writes what carving matched.
const char *kNodesTable =
    "CREATE TABLE IF NOT EXISTS nodes (name TEXT, id INTEGER PRIMARY KEY, pid INTEGER, "
    "fs_id INTEGER, fs_pid INTEGER, is_dir INTEGER, num_children INTEGER DEFAULT -1, "
    "size INTEGER, date_created INTEGER, date_modified INTEGER, hidden INTEGER, "
    "deleted INTEGER, num_exts INTEGER, "
    "ext0_start INTEGER, ext0_len INTEGER, ext1_start INTEGER, ext1_len INTEGER, "
    "ext2_start INTEGER, ext2_len INTEGER, ext3_start INTEGER, ext3_len INTEGER, "
    "ext4_start INTEGER, ext4_len INTEGER, ext5_start INTEGER, ext5_len INTEGER, "
    "ext6_start INTEGER, ext6_len INTEGER, ext7_start INTEGER, ext7_len INTEGER, "
    "damaged INTEGER, carved_name TEXT, carved_type INTEGER, carved_creator INTEGER, "
    "carved_flags INTEGER, carved_date INTEGER, duration INTEGER, disputed INTEGER);";

int create_schema(CatDb *db, void *) {
  // The extents table is created only when the nodes table succeeded, so the first nonzero status
  // is the one returned.
  int st = catdb_exec(db, kNodesTable);
  if (st == 0) st = catdb_create_extents_table(db);
  return st;
}

void will_close(CatDb *, void *arg) {
  auto *f = static_cast<FatFs *>(arg);
  // Both cached statements are finalized under stmt_mutex and set to null, so write_node and
  // found_fs_fat_node_info prepare them again on their next use. Finalizing a null statement is a
  // no-op in SQLite.
  std::lock_guard<std::mutex> lock(f->stmt_mutex);
  sqlite3_finalize(f->insert);
  sqlite3_finalize(f->info);
  f->insert = nullptr;
  f->info = nullptr;
}

// Whether the catalog has the columns of the merge with carved files.
bool has_merge_columns(sqlite3 *h) {
  sqlite3_stmt *s = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(h, "PRAGMA table_info(nodes);", -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char *name = sqlite3_column_text(s, 1);
      if (name != nullptr && std::strcmp(reinterpret_cast<const char *>(name), "carved_name") == 0) found = true;
    }
  }
  sqlite3_finalize(s);
  return found;
}

void trace_db(sqlite3 *h, const char *fn, int step) {
  // Logs the caller, a step number and the connection's last error message and code. A null handle
  // logs "no connection" with code 0.
  trace_report("%s[%d]: %s (%d)", fn, step, h ? sqlite3_errmsg(h) : "no connection",
               h ? sqlite3_errcode(h) : 0);
}

// Opens the catalog for writing inside one transaction, with the root row when empty.
int open_for_writing(FatFs *f) {
  int st = catdb_open(f->db, CATDB_WRITE);
  if (st != 0) {
    trace_report("%s: Can't get catdb write access: %d", "open_for_writing", st);
    return kVKStatusCatalogError;
  }
  // writing is set as soon as the write open succeeds. A failed root insert therefore still leaves
  // end_writing to finish and close the catalog.
  f->writing = true;
  // Only a result of exactly 1 adds the root row: id 1, parent 0, a folder with no children.
  if (catdb_is_empty(f->db) == 1) {
    st = catdb_exec(f->db,
                    "INSERT INTO nodes (name, id, pid, fs_id, fs_pid, is_dir, num_children) "
                    "VALUES ('', 1, 0, 2, 1, 1, 0);");
    if (st != 0) {
      trace_report("%s: Can't create root folder entry: %d", "open_for_writing", st);
      return kVKStatusCatalogError;
    }
  }
  return 0;
}

// Parents index, children counts, then the transaction ends and the connection closes.
int finish_catalog(FatFs *f) {
  // The pid index is built before the children counts are filled. The close is attempted even
  // after a failure, so the connection is always released and writing cleared; any failure becomes
  // kVKStatusCatalogError.
  int st = catdb_create_index(f->db, "pid");
  if (st == 0) st = catdb_fill_children_counts(f->db);
  int closed = catdb_close(f->db);
  f->writing = false;
  return st != 0 ? kVKStatusCatalogError : closed != 0 ? kVKStatusCatalogError : 0;
}

// Ends the writing. A catalog that then cannot be read would list nothing while the scan
// reports success: that is a failed scan.
int end_writing(FatFs *f, int status) {
  int fin = f->writing ? finish_catalog(f) : 0;
  // An earlier failure wins over the finishing's result. For example, status kVKStatusNoMemory
  // with fin 0 still returns kVKStatusNoMemory.
  if (status == 0) status = fin;
  if (status == 0) {
    // Only a fully successful walk gets the read check: the catalog is opened for reading and
    // closed again at once.
    int rd = catdb_open(f->db, CATDB_READ);
    if (rd != 0) {
      print_message("%s: the catalog of the files found cannot be read (%d)", "end_writing", rd);
      return kVKStatusCatalogError;
    }
    catdb_close(f->db);
  }
  return status;
}

// A walk that ran out of memory ends with what it wrote.
int out_of_memory(const char *fn) {
  // The status is returned to the walk, which passes it to end_writing, so the rows already
  // written are still finished and kept.
  print_message("%s: out of memory; the files listed so far are kept", fn);
  add_error(kErrObjectAlloc);
  return kVKStatusNoMemory;
}

CatDb *reading_catalog(FoundFsContext *ctx) {
  FatFs *f = fat_of(ctx);
  // Null while the catalog is being written. An already open read connection is reused instead of
  // being opened again.
  if (f == nullptr || f->db == nullptr || f->writing) return nullptr;
  if (catdb_mode(f->db) != CATDB_READ && catdb_open(f->db, CATDB_READ) != 0) return nullptr;
  return f->db;
}

// ---- Writing nodes -------------------------------------------------------------------------

std::string cut_name(std::string name) {
  // Names are capped at 255 bytes. If the first dropped byte is a UTF-8 continuation byte
  // (10xxxxxx), the cut moves back onto the start of that character. Example: a two-byte character
  // at bytes 254–255 gives n = 254, and both of its bytes are dropped.
  if (name.size() <= 255) return name;
  size_t n = 255;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  name.resize(n);
  return name;
}


// Inserts a row; its id, or a negative status.
int64_t write_node(FatFs *f, const NodeRow &r) {
  static const char *const kFn = "write_node";
  sqlite3 *h = catdb_handle(f->db);
  if (h == nullptr) return kVKStatusCatalogError;
  // The insert is prepared once and cached in f->insert until will_close. The columns are the 12
  // fixed ones, two per inline extent, then damaged; id is not listed, so the INTEGER PRIMARY KEY
  // assigns it.
  if (f->insert == nullptr) {
    std::string sql =
        "INSERT INTO nodes (name, pid, fs_id, fs_pid, is_dir, num_children, size, date_created, "
        "date_modified, hidden, deleted, num_exts";
    for (int i = 0; i < kInlineExtents; ++i) sql += cx_format(", ext%d_start, ext%d_len", i, i);
    sql += ", damaged) VALUES (?,?,?,?,?,?,?,?,?,?,?,?";
    for (int i = 0; i < kInlineExtents; ++i) sql += ",?,?";
    sql += ",?);";
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &f->insert, nullptr) != SQLITE_OK) {
      trace_db(h, kFn, 1);
      return kVKStatusCatalogError;
    }
  }
  sqlite3_stmt *s = f->insert;
  // Clearing the bindings keeps one row's values from leaking into the next. Unbound parameters
  // insert NULL, not the column default, because every column is listed. So a file's num_children
  // and a folder's size are NULL.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  sqlite3_bind_text(s, 1, r.name.data(), static_cast<int>(r.name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, r.pid);
  sqlite3_bind_int64(s, 3, r.fs_id);
  sqlite3_bind_int64(s, 4, r.fs_pid);
  sqlite3_bind_int(s, 5, r.is_dir ? 1 : 0);
  if (r.is_dir) sqlite3_bind_int(s, 6, 0);
  if (!r.is_dir) sqlite3_bind_int64(s, 7, r.size);
  // A zero or negative date leaves the column NULL.
  if (r.created > 0) sqlite3_bind_int64(s, 8, r.created);
  if (r.modified > 0) sqlite3_bind_int64(s, 9, r.modified);
  sqlite3_bind_int(s, 10, r.hidden ? 1 : 0);
  sqlite3_bind_int(s, 11, r.deleted ? 1 : 0);
  // num_exts holds the full count, even beyond the inline columns.
  sqlite3_bind_int64(s, 12, static_cast<int64_t>(r.extents.size()));
  for (size_t i = 0; i < r.extents.size() && i < kInlineExtents; ++i) {
    sqlite3_bind_int64(s, 13 + 2 * static_cast<int>(i), static_cast<int64_t>(r.extents[i].start));
    sqlite3_bind_int64(s, 14 + 2 * static_cast<int>(i), static_cast<int64_t>(r.extents[i].length));
  }
  // damaged is the last parameter: 12 fixed, plus 2 per inline extent, plus 1. With eight pairs
  // that is 29.
  if (r.damaged) sqlite3_bind_int(s, 13 + 2 * kInlineExtents, 1);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    trace_db(h, kFn, 2);
    return kVKStatusCatalogError;
  }
  // Read straight after the step on the same connection, this is the id of the row just inserted.
  int64_t id = sqlite3_last_insert_rowid(h);
  // Extents past the inline ones go to the extents table under which = 0, the value load_index
  // reads back. If that fails, the nodes row already inserted stays.
  if (r.extents.size() > kInlineExtents) {
    std::vector<CatDbExtent> rest;
    for (size_t i = kInlineExtents; i < r.extents.size(); ++i)
      rest.push_back({static_cast<int64_t>(r.extents[i].start),
                      static_cast<int64_t>(r.extents[i].length)});
    if (catdb_add_extents(f->db, id, 0, rest) != 0) {
      trace_db(h, kFn, 3);
      return kVKStatusCatalogError;
    }
  }
  return id;
}

// ---- The found file system's operations ----------------------------------------------------

int64_t catalog_id(CatDb *db, int64_t id) { return id == CATDB_ROOT_ALIAS ? catdb_root_id(db) : id; }

void set_name(VK::NodeInfo *info, const char *name, size_t len) {
  // The name is cut to the buffer size minus the terminator. The n < len test skips the UTF-8
  // backoff when the whole name fits.
  size_t n = std::min(len, sizeof info->name - 1);
  while (n > 0 && n < len && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  std::memcpy(info->name, name, n);
  info->name[n] = '\0';
}

int found_fs_fat_node_info(FoundFsContext *ctx, int64_t id, VK::NodeInfo *out) {
  static const char *const kFn = "found_fs_fat_node_info";
  CatDb *db = reading_catalog(ctx);
  FatFs *f = fat_of(ctx);
  if (db == nullptr || f == nullptr) return kVKStatusCatalogError;
  id = catalog_id(db, id);
  int state = 0;
  // The root's selection state comes from catdb_root_selection, which cannot fail here. Any other
  // node's comes from catdb_get_selection, which can.
  int sel = id == catdb_root_id(db) ? (state = catdb_root_selection(db), 0)
                                    : catdb_get_selection(db, id, &state);
  if (sel != 0) {
    trace_report("%s: Can't get selection for keynum %lld\n", kFn, static_cast<long long>(id));
    return kVKStatusNoScan;
  }
  // The handle first: the statement lock is never held while taking the catalog's lock
  // (closing the catalog takes them the other way round).
  sqlite3 *h = catdb_handle(db);
  if (h == nullptr) return kVKStatusCatalogError;
  std::lock_guard<std::mutex> lock(f->stmt_mutex);
  // Whether the merge columns exist is decided once, together with the cached statement. The
  // carved column positions read below therefore always match what was selected.
  if (f->info == nullptr) {
    // Catalogs stored before carved files were merged have no merge columns.
    f->carved_columns = has_merge_columns(h);
    std::string sql =
        "SELECT name, pid, is_dir, num_children, size, date_created, date_modified, hidden, "
        "deleted, num_exts";
    for (int i = 0; i < kInlineExtents; ++i) sql += cx_format(", ext%d_start, ext%d_len", i, i);
    sql += ", damaged";
    if (f->carved_columns)
      sql += ", carved_name, carved_type, carved_creator, carved_flags, carved_date, duration, disputed";
    sql += " FROM nodes WHERE id = ?;";
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &f->info, nullptr) != SQLITE_OK) {
      trace_db(h, kFn, 1);
      return kVKStatusCatalogError;
    }
  }
  sqlite3_stmt *s = f->info;
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, id);
  int rc = sqlite3_step(s);
  // An id with no row gives kVKStatusNoScan, while a step error gives kVKStatusCatalogError.
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    trace_report("%s: keynum %lld not found\n", kFn, static_cast<long long>(id));
    return kVKStatusNoScan;
  }
  if (rc != SQLITE_ROW) {
    trace_db(h, kFn, 2);
    sqlite3_reset(s);
    return kVKStatusCatalogError;
  }
  const unsigned char *name = sqlite3_column_text(s, 0);
  set_name(out, name ? reinterpret_cast<const char *>(name) : "",
           name ? static_cast<size_t>(sqlite3_column_bytes(s, 0)) : 0);
  out->id = id;
  out->parentId = sqlite3_column_int64(s, 1);
  bool is_dir = sqlite3_column_int64(s, 2) != 0;
  // The stored selection state contributes only the bits within kVKNodeSelectionMask.
  out->flags = VK::kVKNodeFoundFS | (static_cast<uint32_t>(state) & VK::kVKNodeSelectionMask);
  if (is_dir) {
    out->flags |= VK::kVKNodeFolder;
    // Clamped to 0 through INT32_MAX, so the -1 default and NULL both read as 0.
    out->childCount = static_cast<int32_t>(std::clamp<int64_t>(sqlite3_column_int64(s, 3), 0, INT32_MAX));
  } else {
    out->size = sqlite3_column_int64(s, 4);
  }
  out->created = sqlite3_column_int64(s, 5);
  out->modified = sqlite3_column_int64(s, 6);
  if (sqlite3_column_int64(s, 7)) out->flags |= VK::kVKNodeHidden;
  if (sqlite3_column_int64(s, 8)) out->flags |= VK::kVKNodeDeleted;
  // damaged follows the extent pairs: column 10 + 2·kInlineExtents, with name through num_exts
  // taking columns 0–9.
  if (sqlite3_column_int64(s, 10 + 2 * kInlineExtents)) out->flags |= VK::kVKNodeDamaged;
  int64_t n = sqlite3_column_int64(s, 9);
  // extentCount keeps the full count, but only the inline extents are copied; found_fs_fat_extents
  // fetches the rest.
  out->extentCount = static_cast<int32_t>(std::clamp<int64_t>(n, 0, INT32_MAX));
  for (int i = 0; i < kInlineExtents && i < n; ++i) {
    out->extents[i].start = sqlite3_column_int64(s, 10 + 2 * i);
    out->extents[i].length = sqlite3_column_int64(s, 11 + 2 * i);
  }
  // A file's start is its first extent's start; folders and files without extents leave it
  // untouched.
  if (!is_dir && n > 0) out->start = out->extents[0].start;
  if (f->carved_columns && !is_dir) {
    constexpr int kCarved = 11 + 2 * kInlineExtents;
    // A NULL carved_name means carving matched nothing here.
    if (sqlite3_column_type(s, kCarved) != SQLITE_NULL) {
      const unsigned char *carved = sqlite3_column_text(s, kCarved);
      const size_t len = carved ? static_cast<size_t>(sqlite3_column_bytes(s, kCarved)) : 0;
      // The same UTF-8 backoff as in set_name, applied to carvedName.
      size_t k = std::min(len, sizeof out->carvedName - 1);
      while (k > 0 && k < len && (carved[k] & 0xC0) == 0x80) k--;
      if (carved != nullptr) std::memcpy(out->carvedName, carved, k);
      out->carvedName[k] = '\0';
      out->flags |= VK::kVKNodeAlsoCarved;
      // carved_type and carved_creator become fsNumber1 and fsNumber2. carved_flags, at kCarved +
      // 3, is selected but not copied.
      out->fsNumber1 = static_cast<int32_t>(sqlite3_column_int64(s, kCarved + 1));
      out->fsNumber2 = static_cast<int32_t>(sqlite3_column_int64(s, kCarved + 2));
      out->captured = sqlite3_column_int64(s, kCarved + 4);
      out->duration = sqlite3_column_int64(s, kCarved + 5);
    }
    // disputed is read whether or not carved_name is set, since merge_end marks disputed rows
    // without filling the carved fields.
    if (sqlite3_column_int64(s, kCarved + 6) != 0) out->flags |= VK::kVKNodeDisputed;
  }
  // The reset comes only after every column has been copied, because pointers from
  // sqlite3_column_text become invalid on reset.
  sqlite3_reset(s);
  return 0;
}

int found_fs_fat_children(FoundFsContext *ctx, int64_t id, std::vector<int64_t> *out) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  return catdb_get_children_keynums(db, catalog_id(db, id), out);
}

int found_fs_fat_root_children_count(FoundFsContext *ctx, int64_t *out) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  std::vector<int64_t> ids;
  // The root's count is the number of child ids fetched. *out is set even when the fetch fails.
  int st = catdb_get_children_keynums(db, catdb_root_id(db), &ids);
  *out = static_cast<int64_t>(ids.size());
  return st;
}

int found_fs_fat_node_select(FoundFsContext *ctx, int64_t id, int state) {
  CatDb *db = reading_catalog(ctx);
  if (db == nullptr) return kVKStatusCatalogError;
  int st = catdb_node_select(db, catalog_id(db, id), state);
  // The selection is synced even when catdb_node_select failed.
  found_fs_sync_selection(ctx);
  return st;
}

int found_fs_fat_extents(FoundFsContext *ctx, int64_t id, std::vector<FoundFsExtent> *out) {
  VK::NodeInfo info{};
  // The inline extents come from found_fs_fat_node_info and are appended first. Any further ones
  // come from the extents table under which = 0, using info.id, which is already mapped from the
  // alias.
  int st = found_fs_fat_node_info(ctx, id, &info);
  if (st != 0) return st;
  for (int i = 0; i < info.extentCount && i < kInlineExtents; ++i)
    out->push_back({info.extents[i].start, info.extents[i].length});
  if (info.extentCount > kInlineExtents) {
    std::vector<CatDbExtent> rest;
    if (catdb_get_extents(reading_catalog(ctx), info.id, 0, &rest) != 0) return kVKStatusCatalogError;
    for (const CatDbExtent &e : rest) out->push_back({e.start, e.length});
  }
  return 0;
}

int found_fs_fat_open_catalog(FoundFsContext *ctx, int mode) {
  FatFs *f = fat_of(ctx);
  if (f == nullptr) return kVKStatusNoFileSystem;
  // CATDB_CLOSED closes the catalog; any other mode opens it for reading.
  if (mode == CATDB_CLOSED) return catdb_close(f->db);
  return reading_catalog(ctx) != nullptr ? 0 : kVKStatusCatalogError;
}

int found_fs_fat_close_catalog(FoundFsContext *ctx) {
  FatFs *f = fat_of(ctx);
  // Nothing is closed while writing or without a file system, and both cases return 0.
  return f != nullptr && !f->writing ? catdb_close(f->db) : 0;
}

}  // namespace fatfs
