// Catalog database benchmark, on a catalog of one million nodes (100 folders of 10000 files
// under the root), each figure beside a reference measured in the same run:
//   - building: the catalog's inserts in its write transaction, then the "pid" index and the
//     children counts (goal: all in 10 s or less), beside a plain SQLite insert of the same
//     rows in one transaction with one prepared statement;
//   - opening for reading: caches rebuilt from the table (first open), then loaded from
//     "db-cache" (goal: 0.3 s or less), beside reading the same bytes with read();
//   - marking: one file in a folder of 10000 (goal: 0.2 ms or less per mark), beside a scan
//     of that folder's 10000 selection states (what deriving the folder's state from its
//     children would cost at each level); also a whole folder and select all.
// Files go to $LV_BENCH_DIR (default: the temp folder) and are deleted at the end.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catdb.h"
#include "foundation/belog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 10000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Ids: root 1; folder f (0-based) at 2 + f * (kFilesPerFolder + 1); its files follow it.
int64_t folder_id(int f) { return 2 + int64_t{f} * (kFilesPerFolder + 1); }

int build_catalog(const std::string &dir, double *insert_s, double *post_s) {
  CatDb *db = catdb_new(dir.c_str());
  auto t0 = Clock::now();
  if (catdb_open(db, CATDB_WRITE) != 0) return -1;
  CatDbNode n;
  n.flags = CATDB_FLAG_COMPLETE;
  for (int f = 0; f < kFolders; ++f) {
    int64_t fid = folder_id(f);
    if (catdb_insert_folder(db, "JPEG", fid, 1) != 0) return -1;
    for (int i = 0; i < kFilesPerFolder; ++i) {
      n.id = fid + 1 + i;
      n.pid = fid;
      n.name = "f" + std::to_string(n.id) + ".jpg";
      n.start = n.id * 4096;
      n.size = 100000 + i;
      n.date_created = 1700000000;
      if (catdb_insert_file(db, n) != 0) return -1;
    }
  }
  if (catdb_end_transaction(db) != 0) return -1;
  *insert_s = seconds_since(t0);
  auto t1 = Clock::now();
  if (catdb_create_index(db, "pid") != 0 || catdb_fill_children_counts(db) != 0) return -1;
  catdb_free(db);
  *post_s = seconds_since(t1);
  return 0;
}

int plain_insert(const std::string &path, double *s) {
  sqlite3 *h = nullptr;
  auto t0 = Clock::now();
  if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) return -1;
  sqlite3_exec(h,
               "CREATE TABLE nodes (name TEXT,id INTEGER PRIMARY KEY,pid INTEGER,is_dir INTEGER "
               "DEFAULT 0,num_children INTEGER DEFAULT NULL,start INTEGER,size INTEGER,"
               "date_created INTEGER,flags INTEGER,hfs_type INTEGER,hfs_creator INTEGER);",
               nullptr, nullptr, nullptr);
  sqlite3_exec(h, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO nodes (name, id, pid, is_dir, flags, start, size, "
                     "date_created) VALUES (?,?,?,?,?,?,?,?);",
                     -1, &st, nullptr);
  auto row = [&](const std::string &name, int64_t id, int64_t pid, int dir, int64_t size) {
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, id);
    sqlite3_bind_int64(st, 3, pid);
    sqlite3_bind_int(st, 4, dir);
    sqlite3_bind_int(st, 5, 1);
    sqlite3_bind_int64(st, 6, id * 4096);
    sqlite3_bind_int64(st, 7, size);
    sqlite3_bind_int64(st, 8, 1700000000);
    sqlite3_step(st);
    sqlite3_reset(st);
  };
  row("", 1, 0, 1, 0);
  for (int f = 0; f < kFolders; ++f) {
    int64_t fid = folder_id(f);
    row("JPEG", fid, 1, 1, 0);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      int64_t id = fid + 1 + i;
      row("f" + std::to_string(id) + ".jpg", id, fid, 0, 100000 + i);
    }
  }
  sqlite3_finalize(st);
  sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  *s = seconds_since(t0);
  return 0;
}

double read_file_s(const std::string &path, size_t *bytes) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(static_cast<size_t>(fs::file_size(path)));
  size_t done = 0;
  while (fd >= 0 && done < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  *bytes = done;
  return seconds_since(t0);
}

void line(const char *what, double value, const char *unit, const char *ref_what, double ref,
          const char *goal) {
  std::printf("%-44s %10.4f %-3s | %-36s %10.4f %-3s | %s\n", what, value, unit, ref_what, ref,
              unit, goal);
}

}  // namespace

int main() {
  belog_set_console(false);
  const char *base = std::getenv("LV_BENCH_DIR");
  fs::path root = fs::path(base ? base : fs::temp_directory_path().string()) /
                  ("lv-bench-catalog-" + std::to_string(::getpid()));
  fs::create_directories(root / "cat");
  std::string dir = (root / "cat").string();
  std::printf("catalog of %d nodes (%d folders of %d files)\n",
              kFolders * (kFilesPerFolder + 1) + 1, kFolders, kFilesPerFolder);

  double plain_s = 0, insert_s = 0, post_s = 0;
  if (plain_insert((root / "plain.db").string(), &plain_s) != 0 ||
      build_catalog(dir, &insert_s, &post_s) != 0) {
    std::fprintf(stderr, "building failed\n");
    fs::remove_all(root);
    return 1;
  }
  line("build: inserts", insert_s, "s", "plain SQLite insert, one transaction", plain_s, "");
  line("build: inserts + pid index + children counts", insert_s + post_s, "s",
       "plain SQLite insert, one transaction", plain_s, "goal <= 10 s");

  CatDb *db = catdb_new(dir.c_str());
  auto t0 = Clock::now();
  if (catdb_open(db, CATDB_READ) != 0) {
    std::fprintf(stderr, "open failed\n");
    fs::remove_all(root);
    return 1;
  }
  double rebuild_s = seconds_since(t0);
  catdb_close(db);
  size_t cache_bytes = 0, db_bytes = 0;
  double read_cache_s = read_file_s(dir + "/db-cache", &cache_bytes);
  t0 = Clock::now();
  catdb_open(db, CATDB_READ);
  double load_s = seconds_since(t0);
  double read_db_s = read_file_s(dir + "/cat.db", &db_bytes);
  line("open: caches rebuilt from the table", rebuild_s, "s", "read() of cat.db", read_db_s,
       "goal <= 1.5 s");
  line("open: caches from db-cache", load_s, "s", "read() of db-cache", read_cache_s,
       "goal <= 0.3 s");
  std::printf("    (db-cache %zu bytes, cat.db %zu bytes)\n", cache_bytes, db_bytes);

  // One file at a time in the 50th folder: every mark changes the folder's state count.
  const int kMarks = 20000;
  int64_t fid = folder_id(50);
  t0 = Clock::now();
  for (int k = 0; k < kMarks; ++k)
    catdb_node_select(db, fid + 1 + (k % kFilesPerFolder), k < kFilesPerFolder ? 1 : 0);
  double mark_ms = seconds_since(t0) * 1000.0 / kMarks;
  t0 = Clock::now();
  volatile int sink = 0;
  for (int k = 0; k < 200; ++k) {
    int s = 0;
    for (int i = 0; i < kFilesPerFolder; ++i) {
      catdb_get_selection(db, fid + 1 + i, &s);
      sink = sink + s;
    }
  }
  double scan_ms = seconds_since(t0) * 1000.0 / 200;
  line("mark one file in a folder of 10000", mark_ms, "ms", "scan of its 10000 sibling states",
       scan_ms, "goal <= 0.2 ms");

  t0 = Clock::now();
  catdb_node_select(db, fid, 1);
  double folder_ms = seconds_since(t0) * 1000.0;
  t0 = Clock::now();
  catdb_node_select(db, CATDB_ROOT_ALIAS, 1);
  double all_ms = seconds_since(t0) * 1000.0;
  line("mark a folder of 10000 files", folder_ms, "ms", "scan of its 10000 sibling states",
       scan_ms, "goal <= 5 ms");
  line("select all", all_ms, "ms", "scan of 10000 sibling states", scan_ms, "");
  TreeInfo t{};
  catdb_get_tree_info(db, &t);
  std::printf("    (selected: %llu files, %llu folders, %llu bytes)\n",
              static_cast<unsigned long long>(t.numFiles),
              static_cast<unsigned long long>(t.numFolders),
              static_cast<unsigned long long>(t.estimatedSize));
  catdb_free(db);
  fs::remove_all(root);
  return 0;
}
