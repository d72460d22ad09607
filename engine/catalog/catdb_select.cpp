// The catalog's in-memory caches, their cache file "db-cache", the tri-state selection with
// its file "sel-state" and writer thread, and the walk that applies an operation to the
// selected nodes.
//
// Ids are indexes into the caches, and ids come from a database file and from the host, so
// every id is checked against the caches (count and the exist bits) before use. The children
// of every id are kept as one array of child ids with an offset per id. A child is linked to
// its parent only when the parent is an existing id other than 0 and other than itself; the
// selection's per-folder counters follow exactly the same links, so a folder's state is
// always derived from its counters in constant time.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "catalog/catdb.h"
#include "catalog/catdb_internal.h"
#include "foundation/belog.h"
#include "foundation/progress.h"
#include "foundation/bytestream.h"
#include "foundation/status.h"

namespace {

constexpr uint32_t kCacheVersion = 2;
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kNone = UINT64_MAX;

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = kFnvBasis;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

// ---- Cache accessors (lock held).

inline bool bit_get(const std::vector<uint8_t> &b, uint64_t i) { return (b[i >> 3] >> (i & 7)) & 1; }
// Bit i lives in byte i/8 at bit i%8, least significant first; id 10 is bit 2 of byte 1. The
// vector must already hold (count+7)/8 bytes, since nothing here checks the index.
inline void bit_set(std::vector<uint8_t> &b, uint64_t i) {
  b[i >> 3] = static_cast<uint8_t>(b[i >> 3] | (1u << (i & 7)));
}

// Parent ids take 5 bytes, most significant first. Bytes 00 00 00 01 2C read back as 300. Five
// bytes of 0xFF, which alloc_caches fills in, read as CATDB_NO_PARENT.
inline uint64_t pid_get(const CatDb *db, uint64_t id) {
  const uint8_t *p = &db->pids[id * 5];
  return (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) |
         (uint64_t{p[3]} << 8) | uint64_t{p[4]};
}
// Only the low 40 bits of v are kept. rebuild_caches turns pids above 0xFFFFFFFFFE into
// CATDB_NO_PARENT before calling this, so a stored value never wraps onto another id.
inline void pid_put(CatDb *db, uint64_t id, uint64_t v) {
  uint8_t *p = &db->pids[id * 5];
  p[0] = static_cast<uint8_t>(v >> 32);
  p[1] = static_cast<uint8_t>(v >> 24);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 8);
  p[4] = static_cast<uint8_t>(v);
}

// Every id from the host or the database must pass this before it indexes a cache. Ids inside
// 0..count-1 that have no row fail here as well.
inline bool id_ok(const CatDb *db, int64_t id) {
  return id >= 0 && static_cast<uint64_t>(id) < db->count &&
         bit_get(db->exist_bits, static_cast<uint64_t>(id));
}
// The result only has meaning for ids below count, so callers check id_ok first or loop within
// count.
inline bool is_folder(const CatDb *db, uint64_t id) { return bit_get(db->folder_bits, id); }

// The parent a node is linked to in the children lists, or kNone.
inline uint64_t linked_parent(const CatDb *db, uint64_t id) {
  // A node is left unlinked when its parent is 0, out of range, itself, or an id with no row. Such
  // a node sits in no children list and in no counter. The root (pid 0) is never linked, and a
  // node naming itself never appears among its own children.
  uint64_t p = pid_get(db, id);
  if (p == 0 || p >= db->count || p == id || !bit_get(db->exist_bits, p)) return kNone;
  return p;
}

// This relies on child_off holding count+1 offsets that never decrease; build_children and
// caches_consistent both guarantee that.
inline uint32_t child_count(const CatDb *db, uint64_t id) {
  return db->child_off[id + 1] - db->child_off[id];
}

// Each byte holds four ids, and the first id is in the top bits. Id 5 is in byte 1 at shift 6-2*1
// = 4, which means bits 5..4.
inline int st_get(const CatDb *db, uint64_t id) {
  return (db->sel[id >> 2] >> (6 - 2 * (id & 3))) & 3;
}
// The two bits at the same shift are cleared before s is or-ed in, so s must be 0..3.
inline void st_put(CatDb *db, uint64_t id, int s) {
  unsigned shift = 6 - 2 * static_cast<unsigned>(id & 3);
  uint8_t &b = db->sel[id >> 2];
  b = static_cast<uint8_t>((b & ~(3u << shift)) | (static_cast<unsigned>(s) << shift));
}

// Only CATDB_ROOT_ALIAS changes, to the catalog's root id; any other value passes through and
// still needs id_ok.
int64_t resolve_alias(const CatDb *db, int64_t id) {
  return id == CATDB_ROOT_ALIAS ? db->root_id : id;
}

// ---- Little-endian blocks.

template <typename T>
std::vector<uint8_t> le_bytes(const std::vector<T> &v) {
  // Each element becomes sizeof(T) bytes, least significant first, whatever the host's byte order;
  // from_le reverses it. A negative int64 travels as its two's-complement bit pattern.
  std::vector<uint8_t> out(v.size() * sizeof(T));
  for (size_t i = 0; i < v.size(); ++i) {
    uint64_t x = static_cast<uint64_t>(v[i]);
    for (size_t k = 0; k < sizeof(T); ++k) out[i * sizeof(T) + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  return out;
}

// A block whose length is not exactly expected_items elements is refused. A truncated or padded
// block in "db-cache" therefore fails instead of leaving a short vector.
template <typename T>
bool from_le(const uint8_t *p, size_t n, size_t expected_items, std::vector<T> *out) {
  if (n != expected_items * sizeof(T)) return false;
  out->resize(expected_items);
  for (size_t i = 0; i < expected_items; ++i) {
    uint64_t x = 0;
    for (size_t k = 0; k < sizeof(T); ++k) x |= uint64_t{p[i * sizeof(T) + k]} << (8 * k);
    (*out)[i] = static_cast<T>(x);
  }
  return true;
}

// Reads a whole regular file. *missing tells "no such file", which is normal before the first
// cache or selection is saved, apart from other failures, so callers trace only the latter. A
// short read also returns false.
bool read_whole(const std::string &path, std::vector<uint8_t> *out, bool *missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  struct stat st{};
  // Non-regular files are refused, so a directory or device at a side path is never read as cache
  // or selection bytes.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
      ssize_t n = ::read(fd, out->data() + done, out->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // After EINTR the read is retried. A return of 0 means the file ended before st_size bytes,
      // and the size check below then fails.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out->resize(done);
    ok = done == static_cast<size_t>(st.st_size);
  }
  ::close(fd);
  return ok;
}

// Writes bytes to path through a temporary file and a rename, so that a crash leaves either
// the old file or the new one. 0, or the step that failed (1 open, 2 write, 3 rename).
int write_atomically(const std::string &path, const uint8_t *head, size_t head_len,
                     const uint8_t *body, size_t body_len) {
  // The temporary file sits beside the target, so the rename stays inside one folder. With
  // O_NOFOLLOW, a symbolic link at the temporary path makes the open fail.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return 1;
  // Partial writes are looped over. A write of 0 bytes, or any error other than EINTR, stops with
  // false.
  auto put = [fd](const uint8_t *p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  bool ok = put(head, head_len) && put(body, body_len);
  // A failed close counts as a failed write, and the temporary file is then removed.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return 2;
  }
  // rename replaces the target in one step. When it fails, the temporary file is removed and the
  // old file stays.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 3;
  }
  return 0;
}

// ---- Caches.

struct Fingerprint {
  // Together these three values identify the state of "cat.db" a cache was built from. read_cache
  // rebuilds when any of them differs.
  uint64_t rows = 0;
  // -1 means the table has no rows, because its largest id is NULL.
  int64_t max_id = -1;
  uint64_t file_size = 0;
};

// Runs two queries: the row count and the largest id. A negative count becomes 0 and a NULL
// maximum becomes -1. Any query error is returned, and loading the caches then fails.
int read_fingerprint(CatDb *db, uint64_t file_size, Fingerprint *fp) {
  int64_t rows = 0, max_id = 0;
  bool null_max = false;
  int status = catdb_query_int(db, kCatStmtCountAll, &rows, nullptr);
  if (status == 0) status = catdb_query_int(db, kCatStmtMaxId, &max_id, &null_max);
  if (status != 0) return status;
  fp->rows = static_cast<uint64_t>(rows < 0 ? 0 : rows);
  fp->max_id = null_max ? -1 : max_id;
  fp->file_size = file_size;
  return 0;
}

// The number of ids the caches cover: every id up to the largest, so that ids with gaps stay
// addressable. Ids far beyond the number of rows are damage, not gaps: they are left out of
// the caches (traced where the row is read) instead of making the caches enormous.
uint64_t cache_count(const CatDb *db, const Fingerprint &fp) {
  // Example: with root 1, max id 100 and 50 rows, want is 101 and bound is 1+1+1024+16*50 = 1826,
  // so 101 ids. With max id 1000000000 and the same rows, want is cut to 1826, and rows with
  // larger ids are traced and skipped.
  uint64_t root = static_cast<uint64_t>(db->root_id);
  uint64_t want = fp.max_id < 0 ? root + 1 : std::max(static_cast<uint64_t>(fp.max_id), root) + 1;
  uint64_t bound = root + 1 + 1024 + 16 * std::min<uint64_t>(fp.rows, CATDB_MAX_ENTRIES);
  if (want > bound) want = bound;
  // The final clamp keeps every id below 2^32, so child ids and offsets fit the uint32_t lists.
  if (want > CATDB_MAX_ENTRIES) {
    trace_report("Count too large: %lld\n", static_cast<long long>(want));
    want = CATDB_MAX_ENTRIES;
  }
  return want;
}

// pids is filled with 0xFF so that every id without a row reads as CATDB_NO_PARENT. Bits, sizes
// and offsets start at zero, and the children list is refilled by build_children.
void alloc_caches(CatDb *db, uint64_t count) {
  db->count = count;
  db->pids.assign(count * 5, 0xFF);
  db->folder_bits.assign((count + 7) / 8, 0);
  db->exist_bits.assign((count + 7) / 8, 0);
  db->sizes.assign(count, 0);
  db->child_off.assign(count + 1, 0);
  db->children.clear();
}

// Builds the children lists from the pid cache, in id (row) order.
void build_children(CatDb *db) {
  // A counting sort in two passes. First each parent's linked children are counted into off[p+1]
  // and prefix-summed into start offsets; then each child is placed with a per-parent cursor.
  // Example: children 3 and 5 of 1, and 4 of 3, give off = [0,0,2,2,3,...] and children = [3,5,4],
  // each list in ascending id order.
  std::vector<uint32_t> &off = db->child_off;
  off.assign(db->count + 1, 0);
  for (uint64_t id = 0; id < db->count; ++id) {
    if (!bit_get(db->exist_bits, id)) continue;
    uint64_t p = linked_parent(db, id);
    if (p != kNone) ++off[p + 1];
  }
  for (uint64_t i = 0; i < db->count; ++i) off[i + 1] += off[i];
  db->children.assign(off[db->count], 0);
  // Each cursor starts at its parent's first slot; the last offset is not needed.
  std::vector<uint32_t> cursor(off.begin(), off.end() - 1);
  for (uint64_t id = 0; id < db->count; ++id) {
    if (!bit_get(db->exist_bits, id)) continue;
    uint64_t p = linked_parent(db, id);
    if (p != kNone) db->children[cursor[p]++] = static_cast<uint32_t>(id);
  }
}

// The table's own folder, file and byte counts are read only to compare with what the row walk
// finds. A mismatch is traced, but the totals kept are the walk's, which match the caches exactly.
int rebuild_caches(CatDb *db, const Fingerprint &fp) {
  int64_t sql_folders = 0, sql_files = 0, sql_bytes = 0;
  int status = catdb_query_int(db, kCatStmtCountFolders, &sql_folders, nullptr);
  if (status == 0) status = catdb_query_int(db, kCatStmtCountFiles, &sql_files, nullptr);
  if (status == 0) status = catdb_query_int(db, kCatStmtSumSize, &sql_bytes, nullptr);
  if (status != 0) return status;

  alloc_caches(db, cache_count(db, fp));
  int64_t files = 0, folders = 0, bytes = 0;
  uint64_t root = static_cast<uint64_t>(db->root_id);
  sqlite3_stmt *s = catdb_stmt(db, kCatStmtCacheRows);
  // If the statement is missing, the caches stay half built; catdb_load_caches_locked then frees
  // them.
  if (!s) return kVKStatusCatalogError;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    int64_t id = sqlite3_column_int64(s, 0);
    int64_t pid = sqlite3_column_int64(s, 1);
    bool dir = sqlite3_column_int64(s, 2) != 0;
    int64_t size = sqlite3_column_int64(s, 3);
    // Rows whose id is negative, or cut off by cache_count, are traced and skipped. Those nodes
    // are then invisible to browsing and selection.
    if (id < 0 || static_cast<uint64_t>(id) >= db->count) {
      trace_report("%s: Invalid kn %lld\n", "rebuild_caches", static_cast<long long>(id));
      continue;
    }
    // A pid that is negative or does not fit in 40 bits becomes CATDB_NO_PARENT, so the node stays
    // unlinked.
    if (pid < 0 || pid > 0xFFFFFFFFFELL) {
      trace_report("%s: Altering pid %lld to 0x%010llx\n", "rebuild_caches",
                   static_cast<long long>(pid), static_cast<unsigned long long>(CATDB_NO_PARENT));
      pid = CATDB_NO_PARENT;
    }
    uint64_t u = static_cast<uint64_t>(id);
    pid_put(db, u, static_cast<uint64_t>(pid));
    bit_set(db->exist_bits, u);
    // The root is a folder even when its row says otherwise. Folder sizes stay 0, as
    // caches_consistent requires, and negative file sizes are stored as 0.
    if (dir || u == root) {
      bit_set(db->folder_bits, u);
      ++folders;
    } else {
      db->sizes[u] = size < 0 ? 0 : size;
      ++files;
      bytes = catdb_add_bytes(bytes, db->sizes[u]);
    }
  }
  // The statement is reset before the result is checked, so it can be stepped again at the next
  // rebuild.
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    catdb_trace_db(db, "rebuild_caches", 1);
    return kVKStatusCatalogError;
  }
  if (!bit_get(db->exist_bits, root)) {
    // A catalog without its root row still has its root folder.
    bit_set(db->exist_bits, root);
    bit_set(db->folder_bits, root);
    // Pid 0 keeps the root unlinked, and upward selection walks stop there.
    pid_put(db, root, 0);
    ++folders;
  }
  if (files != sql_files || folders != sql_folders || bytes != sql_bytes)
    trace_report("%s: rows read %lld files, %lld folders, %lld bytes; table counts %lld, %lld, "
                 "%lld\n",
                 "rebuild_caches", static_cast<long long>(files),
                 static_cast<long long>(folders), static_cast<long long>(bytes),
                 static_cast<long long>(sql_files), static_cast<long long>(sql_folders),
                 static_cast<long long>(sql_bytes));
  // These totals are the same sums that caches_consistent recomputes when a cache file is loaded
  // later.
  db->total_files = files;
  db->total_folders = folders;
  db->total_bytes = bytes;
  build_children(db);
  return 0;
}

// The file layout is an 8-byte little-endian FNV-1a hash of the payload, then the payload. The
// payload holds the version, the fingerprint, root id, count and totals, then six data blocks:
// pids, sizes, offsets, children, folder bits and exist bits. read_cache reads exactly this order.
// A failure here is only traced, and the next open rebuilds again.
void write_cache(CatDb *db, const Fingerprint &fp) {
  CXObject *bs = bs_create();
  if (!bs) {
    trace_report("%s: error", "write_cache");
    return;
  }
  std::vector<uint8_t> sizes = le_bytes(db->sizes);
  std::vector<uint8_t> off = le_bytes(db->child_off);
  std::vector<uint8_t> kids = le_bytes(db->children);
  bool ok = bs_put_unsigned(bs, BS_U32, kCacheVersion) == 0 &&
            bs_put_unsigned(bs, BS_U64, fp.rows) == 0 &&
            bs_put_signed(bs, BS_I64, fp.max_id) == 0 &&
            bs_put_unsigned(bs, BS_U64, fp.file_size) == 0 &&
            bs_put_signed(bs, BS_I64, db->root_id) == 0 &&
            bs_put_unsigned(bs, BS_U64, db->count) == 0 &&
            bs_put_signed(bs, BS_I64, db->total_files) == 0 &&
            bs_put_signed(bs, BS_I64, db->total_folders) == 0 &&
            bs_put_signed(bs, BS_I64, db->total_bytes) == 0 &&
            bs_put_data(bs, db->pids.data(), db->pids.size()) == 0 &&
            bs_put_data(bs, sizes.data(), sizes.size()) == 0 &&
            bs_put_data(bs, off.data(), off.size()) == 0 &&
            bs_put_data(bs, kids.data(), kids.size()) == 0 &&
            bs_put_data(bs, db->folder_bits.data(), db->folder_bits.size()) == 0 &&
            bs_put_data(bs, db->exist_bits.data(), db->exist_bits.size()) == 0;
  if (!ok) {
    trace_report("%s: error", "write_cache");
    cx_release(bs);
    return;
  }
  const uint8_t *payload = bs_bytes(bs);
  size_t length = bs_length(bs);
  // The hash covers only the payload, not the 8-byte head that stores it.
  uint64_t h = fnv1a(payload, length);
  uint8_t head[8];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(h >> (8 * i));
  int step = write_atomically(catdb_side_path(db, "db-cache"), head, 8, payload, length);
  if (step == 1)
    trace_report("%s: Can't open file", "write_cache");
  else if (step == 2)
    trace_report("%s: Can't write buffer", "write_cache");
  else if (step == 3)
    trace_report("%s: error", "write_cache");
  cx_release(bs);
}

// Checks that loaded caches are whole and agree with each other.
bool caches_consistent(CatDb *db) {
  // The structure is checked first. Offsets must start at 0, end at the children count and never
  // decrease, so every child_count taken later is valid.
  if (db->child_off[0] != 0 || db->child_off[db->count] != db->children.size()) return false;
  for (uint64_t i = 0; i < db->count; ++i)
    if (db->child_off[i + 1] < db->child_off[i]) return false;
  uint64_t root = static_cast<uint64_t>(db->root_id);
  // The root must exist and be a folder, as rebuild_caches guarantees for any catalog.
  if (!bit_get(db->exist_bits, root) || !is_folder(db, root)) return false;
  int64_t files = 0, folders = 0, bytes = 0;
  uint64_t linked = 0;
  for (uint64_t id = 0; id < db->count; ++id) {
    if (!bit_get(db->exist_bits, id)) {
      // An id without a row must look empty, with no folder bit and size 0.
      if (is_folder(db, id) || db->sizes[id] != 0) return false;
      continue;
    }
    if (db->sizes[id] < 0) return false;
    if (is_folder(db, id)) {
      if (db->sizes[id] != 0) return false;
      ++folders;
    } else {
      ++files;
      bytes = catdb_add_bytes(bytes, db->sizes[id]);
    }
    if (linked_parent(db, id) != kNone) ++linked;
  }
  if (files != db->total_files || folders != db->total_folders || bytes != db->total_bytes)
    return false;
  // The lists must hold exactly the nodes that linked_parent links, each one once and under its
  // own parent. Together with the loop below this matches what build_children makes; the order
  // within a list is not rechecked.
  if (linked != db->children.size()) return false;
  // Every listed child names that parent, exists, and is listed once.
  std::vector<uint8_t> seen((db->count + 7) / 8, 0);
  for (uint64_t p = 0; p < db->count; ++p) {
    for (uint32_t k = db->child_off[p]; k < db->child_off[p + 1]; ++k) {
      uint32_t c = db->children[k];
      // c >= count is tested first, so seen and pids are never indexed out of range.
      if (c >= db->count || bit_get(seen, c) || linked_parent(db, c) != p) return false;
      bit_set(seen, c);
    }
  }
  return true;
}

// 0 when "db-cache" was current and loaded; nonzero when the caches must be rebuilt.
int read_cache(CatDb *db, const Fingerprint &fp) {
  std::vector<uint8_t> file;
  bool missing = false;
  // A missing file leads to a quiet rebuild; any other read failure is traced first. Either way
  // the caches are rebuilt.
  if (!read_whole(catdb_side_path(db, "db-cache"), &file, &missing)) {
    if (!missing) trace_report("%s: Can't read file", "read_cache");
    return 1;
  }
  // The file must hold the 8-byte hash and at least one payload byte.
  if (file.size() <= 8) return 1;
  uint64_t stored = 0;
  for (int i = 0; i < 8; ++i) stored |= uint64_t{file[i]} << (8 * i);
  // The hash is checked before any field is parsed, so parsing only ever sees bytes that match the
  // stored hash.
  if (fnv1a(file.data() + 8, file.size() - 8) != stored) {
    trace_report("%s: Invalid hash\n", "read_cache");
    return 1;
  }
  CXObject *bs = bs_create_from_bytes(file.data() + 8, file.size() - 8);
  if (!bs) return 1;
  file = std::vector<uint8_t>();
  uint32_t version = 0;
  uint64_t rows = 0, file_size = 0, count = 0;
  int64_t max_id = 0, root = 0, files = 0, folders = 0, bytes = 0;
  int ok = bs_read(bs, BS_U32, &version, BS_U64, &rows, BS_I64, &max_id, BS_U64, &file_size,
                   BS_I64, &root, BS_U64, &count, BS_I64, &files, BS_I64, &folders, BS_I64,
                   &bytes, 0);
  // Any difference in the fingerprint, version or root means the file describes another state of
  // "cat.db". count is recomputed with cache_count, so a different trimming bound also rejects the
  // file.
  if (!ok || version != kCacheVersion || rows != fp.rows || max_id != fp.max_id ||
      file_size != fp.file_size || root != db->root_id || count != cache_count(db, fp)) {
    trace_report("%s: cache is stale or of another version; rebuilding\n", "read_cache");
    cx_release(bs);
    return 1;
  }
  const uint8_t *p[6] = {};
  size_t n[6] = {};
  // The six blocks come in the order write_cache puts them. The stream must also be used up
  // exactly, so trailing bytes reject the file.
  for (int i = 0; i < 6 && ok; ++i) ok = bs_get_data(bs, &p[i], &n[i]);
  bool good = ok != 0 && bs_position(bs) == bs_length(bs);
  if (good) {
    // Count and totals are set before the blocks are validated. When anything fails, this returns
    // 1 and the rebuild reallocates every cache and sets them again.
    db->count = count;
    db->total_files = files;
    db->total_folders = folders;
    db->total_bytes = bytes;
    size_t bit_bytes = static_cast<size_t>((count + 7) / 8);
    // The children block must be a multiple of 4 bytes. Its item count is not known in advance;
    // caches_consistent checks it against the links.
    good = n[0] == count * 5 && n[4] == bit_bytes && n[5] == bit_bytes &&
           from_le(p[1], n[1], count, &db->sizes) &&
           from_le(p[2], n[2], count + 1, &db->child_off) && n[3] % 4 == 0 &&
           from_le(p[3], n[3], n[3] / 4, &db->children);
    if (good) {
      db->pids.assign(p[0], p[0] + n[0]);
      db->folder_bits.assign(p[4], p[4] + n[4]);
      db->exist_bits.assign(p[5], p[5] + n[5]);
      good = caches_consistent(db);
    }
  }
  cx_release(bs);
  if (!good) {
    trace_report("%s: cache contents are inconsistent; rebuilding\n", "read_cache");
    return 1;
  }
  return 0;
}

// ---- Selection state changes (lock held).

void post_change_locked(CatDb *db) {
  // Raising the generation under wmu wakes the writer, which compares generation with written and
  // then saves "sel-state". Callers hold mu, which keeps the lock order mu before wmu.
  std::lock_guard<std::mutex> wl(db->wmu);
  ++db->generation;
  db->wcv.notify_all();
}

// Sets one node's state, keeping the nonzero count, the selection counts (a node counts while
// its state is nonzero) and its parent's counters exact.
void set_state_locked(CatDb *db, uint64_t id, int s) {
  // Only a change between zero and nonzero touches the counts, so 1 to 2 keeps a node counted.
  // Example: selecting a 4096-byte file from 0 adds 1 file and 4096 bytes; returning it to 0 takes
  // both away. The parent's counters always follow the change.
  int old = st_get(db, id);
  if (old == s) return;
  st_put(db, id, s);
  bool was = old != 0, now = s != 0;
  if (was != now) {
    // sel_nonzero is unsigned, so adding -1 wraps around into a decrement.
    db->sel_nonzero += now ? 1 : -1;
    if (bit_get(db->exist_bits, id)) {
      int d = now ? 1 : -1;
      if (is_folder(db, id)) {
        db->sel_folders += d;
      } else {
        db->sel_files += d;
        db->sel_bytes = catdb_add_bytes(db->sel_bytes, d * db->sizes[id]);
      }
    }
  }
  // The counters follow the same links as the children lists, which keeps n_selected plus n_partly
  // at most the child count.
  uint64_t p = linked_parent(db, id);
  if (p != kNone) {
    if (old == CATDB_SELECTED) --db->n_selected[p];
    if (old == CATDB_PARTLY) --db->n_partly[p];
    if (s == CATDB_SELECTED) ++db->n_selected[p];
    if (s == CATDB_PARTLY) ++db->n_partly[p];
    assert(db->n_selected[p] + db->n_partly[p] <= child_count(db, p));
  }
}

// A folder's state from its children: their common state, else partly selected.
int derived_state(const CatDb *db, uint64_t id) {
  // Example: a folder with 3 children and n_selected 3 is selected. With n_partly 3 it is partly
  // selected, with 1 selected and 0 partly it is partly selected, and with both 0 it is
  // unselected. A folder with no linked children keeps its stored state.
  uint32_t k = child_count(db, id);
  if (k == 0) return st_get(db, id);
  if (db->n_selected[id] == k) return CATDB_SELECTED;
  if (db->n_partly[id] == k) return CATDB_PARTLY;
  if (db->n_selected[id] == 0 && db->n_partly[id] == 0) return CATDB_UNSELECTED;
  return CATDB_PARTLY;
}

void reset_selection_locked(CatDb *db) {
  // Four ids fit in a byte, so sel holds (count+3)/4 bytes; that is also the only size of
  // "sel-state" that loads.
  db->sel.assign(static_cast<size_t>((db->count + 3) / 4), 0);
  db->n_selected.assign(db->count, 0);
  db->n_partly.assign(db->count, 0);
  db->sel_nonzero = 0;
  db->sel_files = db->sel_folders = db->sel_bytes = 0;
}

// Selecting all marks every existing id 1 and sets its n_selected to its full child count in one
// pass, without walking the tree. Every linked child exists, so those counters are exact. The
// counts become the totals, and one change is posted.
void set_all_locked(CatDb *db, int s) {
  reset_selection_locked(db);
  if (s != 0) {
    for (uint64_t id = 0; id < db->count; ++id) {
      if (!bit_get(db->exist_bits, id)) continue;
      st_put(db, id, CATDB_SELECTED);
      ++db->sel_nonzero;
      db->n_selected[id] = child_count(db, id);
    }
    db->sel_files = db->total_files;
    db->sel_folders = db->total_folders;
    db->sel_bytes = db->total_bytes;
  }
  post_change_locked(db);
}

// Recurses one level per call, setting each node's own state before its children's. Beyond
// CATDB_DEPTH_FAIL that branch adds kErrSelectDepth and fails, but its siblings still run, and the
// first failure is returned.
int select_downward_locked(CatDb *db, uint64_t id, int s, int depth) {
  if (depth > CATDB_DEPTH_TRACE)
    trace_report("%s: recursion limit: keynum=%llx", "select_downward_locked",
                 static_cast<unsigned long long>(id));
  if (depth > CATDB_DEPTH_FAIL) {
    add_error(kErrSelectDepth);
    return kVKStatusFailed;
  }
  set_state_locked(db, id, s);
  if (!is_folder(db, id)) return 0;
  int result = 0;
  for (uint32_t k = db->child_off[id]; k < db->child_off[id + 1]; ++k) {
    int r = select_downward_locked(db, db->children[k], s, depth + 1);
    if (r != 0 && result == 0) result = r;
  }
  return result;
}

// Walks from the node toward the root, recomputing each ancestor from its counters. It stops at
// pid 0 or CATDB_NO_PARENT. A pid that is not a linked parent fails, because no counters describe
// it. The walk continues to the top even when an ancestor does not change.
int select_upward_locked(CatDb *db, uint64_t id) {
  for (int depth = 0;; ++depth) {
    if (depth > CATDB_DEPTH_TRACE)
      trace_report("%s: recursion limit (%d) keynum=%llx", "select_upward_locked",
                   CATDB_DEPTH_TRACE, static_cast<unsigned long long>(id));
    if (depth > CATDB_DEPTH_FAIL) {
      add_error(kErrUpwardDepth);
      return kVKStatusFailed;
    }
    uint64_t p = pid_get(db, id);
    if (p == static_cast<uint64_t>(CATDB_NO_PARENT) || p == 0) return 0;
    if (linked_parent(db, id) == kNone) {
      trace_report("%s: Can't get selection for pid=%lld\n", "select_upward_locked",
                   static_cast<long long>(p));
      return kVKStatusFailed;
    }
    int now = derived_state(db, p);
    if (now != st_get(db, p)) set_state_locked(db, p, now);
    id = p;
  }
}

// ---- Selection writer.

void write_selection(CatDb *db, const std::vector<uint8_t> &bytes, uint64_t nonzero) {
  // An empty selection deletes "sel-state" instead of writing zeros; loading treats a missing file
  // as nothing selected.
  std::string path = catdb_side_path(db, "sel-state");
  if (nonzero == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      trace_report("%s: Can't unlink file", "write_selection");
    return;
  }
  // The raw sel bytes are written with no header. Loading accepts only a file of exactly
  // (count+3)/4 bytes.
  int step = write_atomically(path, nullptr, 0, bytes.data(), bytes.size());
  if (step == 1)
    trace_report("%s: Can't open file", "write_selection");
  else if (step != 0)
    trace_report("%s: Couldn't write bytes", "write_selection");
}

// Sleeps until a change is posted or a stop is requested. On a stop with changes pending it still
// writes once, so the last selection is saved before it returns.
void writer_main(CatDb *db) {
  for (;;) {
    {
      std::unique_lock<std::mutex> wl(db->wmu);
      db->wcv.wait(wl, [db] { return db->writer_stop || db->generation > db->written; });
      if (db->generation <= db->written) return;  // stopping with nothing pending
    }
    // Changes made while this copy is written are coalesced into the next one.
    std::vector<uint8_t> copy;
    uint64_t nonzero = 0, gen = 0;
    bool copied = true;
    {
      // sel and the nonzero count are copied under mu, and generation is read under wmu while mu
      // is still held. Changes post under mu, so gen covers everything in the copy. The disk write
      // then runs without either lock and does not block marking.
      CatDbLock lock(db->mu);
      try {
        copy = db->sel;
      } catch (const std::bad_alloc &) {
        // On allocation failure the generation is still marked written, so flush waiters do not
        // hang. The next change writes the whole state again.
        copied = false;
      }
      nonzero = db->sel_nonzero;
      std::lock_guard<std::mutex> wl(db->wmu);
      gen = db->generation;
    }
    if (copied)
      write_selection(db, copy, nonzero);
    else
      trace_report("%s: Couldn't write bytes", "writer_main");
    {
      std::lock_guard<std::mutex> wl(db->wmu);
      // Raising written and notifying releases catdb_flush_selection, which waits for written to
      // reach generation.
      db->written = gen;
    }
    db->wcv.notify_all();
  }
}

// Every browsing and selection function requires read mode and loaded caches. count is 0 when
// closed or after catdb_free_caches_locked.
bool is_reading(const CatDb *db) { return db->mode == CATDB_READ && db->count > 0; }

}  // namespace

// ---- Internal entry points.

int catdb_load_caches_locked(CatDb *db, uint64_t db_file_size) {
  // The order is fingerprint, then the cache file, else a rebuild from the table followed by
  // writing a new cache. A failed rebuild frees the partly built caches, so is_reading stays
  // false.
  Fingerprint fp;
  int status = read_fingerprint(db, db_file_size, &fp);
  if (status != 0) return status;
  if (read_cache(db, fp) == 0) return 0;
  status = rebuild_caches(db, fp);
  if (status != 0) {
    catdb_free_caches_locked(db);
    return status;
  }
  write_cache(db, fp);
  return 0;
}

void catdb_load_selection_locked(CatDb *db) {
  // Starts from an empty selection sized for the current count, so any failure below leaves
  // nothing selected rather than a partial state.
  reset_selection_locked(db);
  std::vector<uint8_t> file;
  bool missing = false;
  if (!read_whole(catdb_side_path(db, "sel-state"), &file, &missing)) {
    if (!missing) trace_report("%s: Couldn't read bytes", "catdb_load_selection_locked");
    return;
  }
  // A size mismatch means "sel-state" belongs to a catalog with a different count.
  if (file.size() != db->sel.size()) {
    trace_report("%s: sel-state holds %zu bytes, %zu expected; selection cleared\n",
                 "catdb_load_selection_locked", file.size(), db->sel.size());
    return;
  }
  db->sel = std::move(file);
  bool good = true;
  for (uint64_t id = 0; id < db->count && good; ++id) {
    int s = st_get(db, id);
    if (s == 0) continue;
    // State 3 is never written. A nonzero state on a missing id, or partly selected on a file,
    // also marks the file as damaged.
    if (s == 3 || !bit_get(db->exist_bits, id) || (s == CATDB_PARTLY && !is_folder(db, id))) {
      good = false;
      break;
    }
    ++db->sel_nonzero;
    if (is_folder(db, id)) {
      ++db->sel_folders;
    } else {
      ++db->sel_files;
      db->sel_bytes = catdb_add_bytes(db->sel_bytes, db->sizes[id]);
    }
    uint64_t p = linked_parent(db, id);
    // The per-folder counters are rebuilt from the loaded states and are not stored in the file.
    if (p != kNone) ++(s == CATDB_SELECTED ? db->n_selected : db->n_partly)[p];
  }
  // Every folder's state must follow from its children, or the counts would drift.
  for (uint64_t id = 0; id < db->count && good; ++id)
    if (bit_get(db->exist_bits, id) && child_count(db, id) > 0 &&
        derived_state(db, id) != st_get(db, id))
      good = false;
  if (!good) {
    trace_report("%s: sel-state is damaged; selection cleared\n", "catdb_load_selection_locked");
    reset_selection_locked(db);
  }
}

void catdb_free_caches_locked(CatDb *db) {
  db->count = 0;
  db->total_files = db->total_folders = db->total_bytes = 0;
  // Assigning new empty vectors releases their memory, whereas clear() would keep the capacity.
  db->pids = std::vector<uint8_t>();
  db->folder_bits = std::vector<uint8_t>();
  db->exist_bits = std::vector<uint8_t>();
  db->sizes = std::vector<int64_t>();
  db->child_off = std::vector<uint32_t>();
  db->children = std::vector<uint32_t>();
  db->sel = std::vector<uint8_t>();
  db->n_selected = std::vector<uint32_t>();
  db->n_partly = std::vector<uint32_t>();
  db->sel_nonzero = 0;
  db->sel_files = db->sel_folders = db->sel_bytes = 0;
}

void catdb_start_writer_locked(CatDb *db) {
  {
    std::lock_guard<std::mutex> wl(db->wmu);
    // written starts equal to generation, so the new worker begins with nothing pending. This runs
    // under mu; the worker takes mu only after a change is posted.
    db->written = db->generation;
    db->writer_stop = false;
    db->writer_running = true;
  }
  db->writer = std::thread(writer_main, db);
}

// Must be called without mu: the worker takes mu to copy the selection, and joining it while
// holding mu could wait forever. writer_running is cleared last, with a notify, so flush waiters
// return.
void catdb_stop_writer(CatDb *db) {
  {
    std::lock_guard<std::mutex> wl(db->wmu);
    if (!db->writer_running) return;
    db->writer_stop = true;
  }
  db->wcv.notify_all();
  if (db->writer.joinable()) db->writer.join();
  std::lock_guard<std::mutex> wl(db->wmu);
  db->writer_running = false;
  db->writer_stop = false;
  db->wcv.notify_all();
}

// ---- Browsing.

int catdb_totals(CatDb *db, int64_t *files, int64_t *folders, int64_t *bytes) {
  CatDbLock lock(db->mu);
  if (!is_reading(db)) return kVKStatusFailed;
  if (files) *files = db->total_files;
  if (folders) *folders = db->total_folders;
  if (bytes) *bytes = db->total_bytes;
  return 0;
}

// Reads count without the read-mode check, so it gives 0 when closed.
int64_t catdb_node_count(CatDb *db) {
  CatDbLock lock(db->mu);
  return static_cast<int64_t>(db->count);
}

int catdb_get_children_keynums(CatDb *db, int64_t id, std::vector<int64_t> *out,
                               int64_t counts[3]) {
  // out and counts are cleared before any check, so every failure leaves them empty and zero.
  out->clear();
  if (counts) counts[0] = counts[1] = counts[2] = 0;
  CatDbLock lock(db->mu);
  id = resolve_alias(db, id);
  if (!is_reading(db) || !id_ok(db, id)) {
    trace_report("%s: Can't get children for keynum %lld", "catdb_get_children_keynums",
                 static_cast<long long>(id));
    return kVKStatusFailed;
  }
  uint64_t u = static_cast<uint64_t>(id);
  out->reserve(child_count(db, u));
  for (uint32_t k = db->child_off[u]; k < db->child_off[u + 1]; ++k) {
    uint32_t c = db->children[k];
    out->push_back(c);
    int s = st_get(db, c);
    // counts is indexed by each child's state 0..2, and the children come in list order.
    if (counts && s < 3) ++counts[s];
  }
  return 0;
}

int catdb_node_kind(CatDb *db, int64_t id, bool *is_dir, int64_t *size) {
  CatDbLock lock(db->mu);
  id = resolve_alias(db, id);
  if (!is_reading(db) || !id_ok(db, id)) return kVKStatusFailed;
  uint64_t u = static_cast<uint64_t>(id);
  bool dir = is_folder(db, u);
  if (is_dir) *is_dir = dir;
  // Folders report size 0 whatever their row holds.
  if (size) *size = dir ? 0 : db->sizes[u];
  return 0;
}

// ---- Selection.

int catdb_get_selection(CatDb *db, int64_t id, int *state) {
  CatDbLock lock(db->mu);
  id = resolve_alias(db, id);
  if (!is_reading(db) || !id_ok(db, id)) return kVKStatusFailed;
  *state = st_get(db, static_cast<uint64_t>(id));
  return 0;
}

int catdb_set_all(CatDb *db, int state) {
  // The state is checked before taking the lock; only 0 and 1 can be set directly, never partly.
  if (state != 0 && state != 1) return kVKStatusFailed;
  CatDbLock lock(db->mu);
  if (!is_reading(db)) return kVKStatusFailed;
  set_all_locked(db, state);
  return 0;
}

int catdb_node_select(CatDb *db, int64_t id, int state) {
  if (state != 0 && state != 1) return kVKStatusFailed;
  CatDbLock lock(db->mu);
  if (!is_reading(db)) return kVKStatusFailed;
  id = resolve_alias(db, id);
  // The root and its alias take the set-all path, which needs no walk and cannot fail on depth.
  if (id == db->root_id) {
    set_all_locked(db, state);
    return 0;
  }
  // Ids below the root give a status of their own; id_ok is checked only after that.
  if (id < db->root_id) {
    trace_report("%s: Invalid keynum %lld\n", "catdb_node_select", static_cast<long long>(id));
    return kVKStatusNoFileSystem;
  }
  if (!id_ok(db, id)) {
    trace_report("%s: Invalid keynum %lld\n", "catdb_node_select", static_cast<long long>(id));
    return kVKStatusFailed;
  }
  uint64_t u = static_cast<uint64_t>(id);
  // Descendants are set first, then the ancestors are recomputed from the counters the downward
  // pass updated. Example: selecting the third of a folder's three children makes that folder
  // selected, then its parent is recomputed. One post covers both passes.
  int down = select_downward_locked(db, u, state, 0);
  int up = select_upward_locked(db, u);
  post_change_locked(db);
  return down != 0 ? down : up;
}

int catdb_get_tree_info(CatDb *db, TreeInfo *out) {
  CatDbLock lock(db->mu);
  *out = TreeInfo{};
  if (!is_reading(db)) return kVKStatusFailed;
  out->numFiles = static_cast<uint64_t>(db->sel_files);
  out->numFolders = static_cast<uint64_t>(db->sel_folders);
  out->estimatedSize = static_cast<uint64_t>(db->sel_bytes);
  return 0;
}

int catdb_root_selection(CatDb *db) {
  CatDbLock lock(db->mu);
  // A closed catalog reports its root as unselected.
  if (!is_reading(db)) return 0;
  return st_get(db, static_cast<uint64_t>(db->root_id));
}

void catdb_flush_selection(CatDb *db) {
  // Waits on wmu only, never on mu, and returns at once when no writer runs.
  std::unique_lock<std::mutex> wl(db->wmu);
  db->wcv.wait(wl, [db] { return !db->writer_running || db->written >= db->generation; });
}

// ---- Apply to selection.

namespace {

// The fixed arguments of one walk, passed by reference down the recursion.
struct ApplyWalk {
  CatDb *db;
  int flags;
  CatDbApplyFn fn;
  void *arg;
};

// mu is held only to read the node's state, its kind and a copy of its children, and is released
// before fn runs. The callback may therefore call into the catalog while the user-interface thread
// marks. If the catalog is closed during the walk, the next node's check fails.
int apply_recurse(ApplyWalk &w, uint64_t id, const std::string &dir, int depth) {
  CatDb *db = w.db;
  if (depth > CATDB_DEPTH_TRACE)
    trace_report("%s: recursion limit: keynum=%llx", "apply_recurse",
                 static_cast<unsigned long long>(id));
  if (depth > CATDB_DEPTH_FAIL) {
    add_error(kErrApplyDepth);
    return kVKStatusFailed;
  }
  // The abort flag is read at every node before its callback, so an abort stops the walk within
  // one node.
  if (be_get_flag(kBeAbortRequested)) return kVKStatusAborted;
  int state = 0;
  bool dir_node = false;
  std::vector<uint32_t> kids;
  {
    CatDbLock lock(db->mu);
    if (!is_reading(db) || !id_ok(db, static_cast<int64_t>(id))) {
      trace_report("%s: Can't get selection for keynum %lld", "apply_recurse",
                   static_cast<long long>(id));
      add_error(kErrSelectionRead);
      return kVKStatusFailed;
    }
    state = st_get(db, id);
    dir_node = is_folder(db, id);
    if (dir_node) kids.assign(db->children.begin() + db->child_off[id],
                              db->children.begin() + db->child_off[id + 1]);
  }
  // With CATDB_APPLY_SELECTED_ONLY an unselected node and its whole subtree are skipped. Partly
  // selected folders are still entered, so their selected descendants are reached.
  if ((w.flags & CATDB_APPLY_SELECTED_ONLY) && state == CATDB_UNSELECTED) return 0;

  std::string made;
  int r = w.fn(w.arg, db, static_cast<int64_t>(id), dir_node, dir, &made);
  if (!dir_node) {
    // Only a file handled with status 0 is unselected. set_state_locked adjusts its parent's
    // counters, and the folder itself is recomputed after its children.
    if (r == 0 && (w.flags & CATDB_APPLY_UNSELECT) && state != CATDB_UNSELECTED) {
      CatDbLock lock(db->mu);
      if (is_reading(db)) {
        set_state_locked(db, id, CATDB_UNSELECTED);
        post_change_locked(db);
      }
    }
    return r;
  }
  // A failed folder's children are not visited, since the folder they would go into was not made.
  if (r != 0) return r;
  // When the callback leaves made empty, the children go into dir.
  const std::string &child_dir = made.empty() ? dir : made;
  int result = 0;
  for (uint32_t c : kids) {
    int rc = apply_recurse(w, c, child_dir, depth + 1);
    // An abort ends the loop over siblings at once. Other failures are remembered, the first one
    // wins, and the walk goes on.
    if (rc == kVKStatusAborted) {
      result = kVKStatusAborted;
      break;
    }
    if (rc != 0 && result == 0) result = rc;
  }
  // The folder is recomputed after all its children, so each level reflects what was unselected
  // below it before its own parent is recomputed.
  if (w.flags & CATDB_APPLY_UNSELECT) {
    CatDbLock lock(db->mu);
    if (is_reading(db)) {
      int now = derived_state(db, id);
      if (now != st_get(db, id)) {
        set_state_locked(db, id, now);
        post_change_locked(db);
      }
    }
  }
  return result;
}

}  // namespace

// Example: with flags 1|4, a selected folder with two selected files, of which one copies and one
// fails, ends with n_selected 1 of 2 and so partly selected. Afterwards the ancestors of start are
// recomputed from the counters.
int catdb_apply_to_selection(CatDb *db, int64_t start, const std::string &dest_dir, int flags,
                             CatDbApplyFn fn, void *arg) {
  if (!db || !fn) return kVKStatusFailed;
  int64_t id;
  {
    CatDbLock lock(db->mu);
    id = resolve_alias(db, start);
    if (!is_reading(db) || !id_ok(db, id)) {
      trace_report("%s: Can't get selection for keynum %lld", "catdb_apply_to_selection",
                   static_cast<long long>(id));
      add_error(kErrSelectionRead);
      return kVKStatusFailed;
    }
  }
  ApplyWalk w{db, flags, fn, arg};
  int result = apply_recurse(w, static_cast<uint64_t>(id), dest_dir, 0);
  if (flags & CATDB_APPLY_UNSELECT) {
    // The ancestors of the start follow what the walk unselected.
    CatDbLock lock(db->mu);
    if (is_reading(db) && id_ok(db, id)) {
      select_upward_locked(db, static_cast<uint64_t>(id));
      post_change_locked(db);
    }
  }
  return result;
}
