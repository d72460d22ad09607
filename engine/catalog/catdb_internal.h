// The record of an open catalog, shared by the connection half (catdb.cpp) and the caches and
// selection half (catdb_select.cpp). Nothing outside engine/catalog/catdb*.cpp includes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catdb.h"

struct sqlite3_stmt;

enum CatDbStmt : int {
  kCatStmtInsertFile = 0,
  kCatStmtInsertFolder,
  kCatStmtReadNode,
  kCatStmtCountAll,
  kCatStmtCountFolders,
  kCatStmtCountFiles,
  kCatStmtSumSize,
  kCatStmtCacheRows,
  kCatStmtNumChildren,
  kCatStmtMaxId,
  kCatStmtInsertExtents,
  kCatStmtSelectExtents,
  kCatStmtCount
};

using CatDbLock = std::lock_guard<std::recursive_mutex>;

// Byte counts of a catalog add up without overflow: a sum that would pass 2^63 (only damaged
// or hostile entries could make one) stops at the limit.
inline int64_t catdb_add_bytes(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : 0;
  return r < 0 ? 0 : r;
}

struct CatDb {
  std::string directory;
  int64_t root_id = 1;
  CatDbOwnerOps owner;

  // Guards everything below except the writer's own fields. Recursive: the owner's hooks run
  // under it and may call the catalog's functions.
  std::recursive_mutex mu;
  sqlite3 *conn = nullptr;
  int mode = CATDB_CLOSED;
  bool in_transaction = false;
  sqlite3_stmt *stmts[kCatStmtCount] = {};

  // ---- Caches (open for reading). Ids 0 .. count-1.
  uint64_t count = 0;
  int64_t total_files = 0;
  int64_t total_folders = 0;
  int64_t total_bytes = 0;
  std::vector<uint8_t> pids;         // 5 bytes per id, most significant first
  std::vector<uint8_t> folder_bits;  // one bit per id, least significant bit first
  std::vector<uint8_t> exist_bits;   // ids that have a row (and the root)
  std::vector<int64_t> sizes;        // file sizes by id
  std::vector<uint32_t> child_off;   // count + 1 offsets into children
  std::vector<uint32_t> children;    // child ids of every id, in row order

  // ---- Selection.
  std::vector<uint8_t> sel;          // 2 bits per id, first id in the top bits
  uint64_t sel_nonzero = 0;
  int64_t sel_files = 0;
  int64_t sel_folders = 0;
  int64_t sel_bytes = 0;
  std::vector<uint32_t> n_selected;  // per id: children in state 1
  std::vector<uint32_t> n_partly;    // per id: children in state 2

  // ---- Selection writer. Lock order: mu before wmu; the worker never holds wmu while it
  // takes mu.
  std::thread writer;
  std::mutex wmu;
  std::condition_variable wcv;
  uint64_t generation = 0;  // selection changes posted (written under mu and wmu)
  uint64_t written = 0;     // generation that "sel-state" reflects
  bool writer_stop = false;
  bool writer_running = false;
};

// connection half
void catdb_trace_db(CatDb *db, const char *where, int place);
sqlite3_stmt *catdb_stmt(CatDb *db, CatDbStmt which);
int catdb_query_int(CatDb *db, CatDbStmt which, int64_t *out, bool *is_null);
std::string catdb_side_path(const CatDb *db, const char *name);
int catdb_exec_locked(CatDb *db, const char *sql);
int catdb_create_nodes_table_locked(CatDb *db);
int catdb_insert_folder_locked(CatDb *db, const char *name, int64_t id, int64_t pid);

// caches and selection half (lock held unless said)
int catdb_load_caches_locked(CatDb *db, uint64_t db_file_size);
void catdb_load_selection_locked(CatDb *db);
void catdb_free_caches_locked(CatDb *db);
void catdb_start_writer_locked(CatDb *db);
// Lock not held: the worker writes what is pending and ends.
void catdb_stop_writer(CatDb *db);
