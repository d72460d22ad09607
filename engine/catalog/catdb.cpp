// The catalog database: connection handling, the statements against `nodes` and `extents`,
// and the SQL text builders. The caches, the selection and the apply walk are in
// catdb_select.cpp; both halves share the record in catdb_internal.h.
#include "catalog/catdb.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "catalog/catdb_internal.h"
#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "foundation/progress.h"
#include "foundation/status.h"

namespace {

// Statement texts, in the order of CatDbStmt.
const char *const kStatementText[] = {
    "INSERT INTO nodes (name, id, pid, flags, start, size, date_created, hfs_type, hfs_creator, duration) "
    "VALUES (?,?,?,?,?,?,?,?,?,?);",
    "INSERT INTO nodes (name, id, pid, is_dir,num_children) VALUES (?,?,?,1,0);",
    "SELECT name,pid,is_dir,num_children,start,size,date_created,flags,hfs_type,hfs_creator,duration "
    "FROM nodes WHERE id = ? LIMIT 1;",
    "SELECT COUNT(*) FROM nodes;",
    "SELECT COUNT(*) FROM nodes WHERE is_dir == 1",
    "SELECT COUNT(*) FROM nodes WHERE is_dir == 0",
    // TOTAL, not SUM: an integer sum past 2^63 is an error in SQL, and a card's damaged entry
    // must not make its whole catalog unreadable.
    "SELECT TOTAL(size) FROM nodes",
    "SELECT id, pid, is_dir, size FROM nodes;",
    "SELECT num_children FROM nodes WHERE id = ? LIMIT 1;",
    "SELECT MAX(id) FROM nodes;",
    nullptr,  // extents insert: built
    nullptr,  // extents select: built
};
// catdb_stmt indexes this table by CatDbStmt, so it needs exactly one entry per statement; adding
// a statement without its text stops the build here.
static_assert(sizeof(kStatementText) / sizeof(kStatementText[0]) == kCatStmtCount);

// Each extents row holds up to 32 start/length pairs, and catdb_add_extents spreads a longer list
// over several rows: 70 extents become rows num 0, 1 and 2 with 32, 32 and 6 pairs.
constexpr int kExtentPairs = 32;

// The result has 3 + 2 * 32 = 67 placeholders, in the order id, num, which, start_0, len_0 ...
// start_31, len_31; catdb_add_extents binds start_p at 4 + 2p and len_p at 5 + 2p to match.
std::string extents_insert_sql() {
  NB::SQLInsertBuilder b("extents");
  b.add_column("id");
  b.add_column("num");
  b.add_column("which");
  for (int i = 0; i < kExtentPairs; ++i) {
    b.add_column(cx_format("start_%d", i).c_str());
    b.add_column(cx_format("len_%d", i).c_str());
  }
  return b.sql();
}

// No column is added, so the builder selects "*" and the columns come back in table order: id,
// num, which, then the pairs. Ascending num returns the rows in the order they were written.
std::string extents_select_sql() {
  NB::SQLSelectBuilder b("extents");
  b.set_where("id = ? AND which = ?");
  b.set_order_by("num", true);
  return b.sql();
}

// Installed as the progress handler of a writing connection. A nonzero return makes SQLite
// interrupt the running statement, and failure_status turns that into kVKStatusAborted.
int abort_handler(void *) { return be_get_flag(kBeAbortRequested) ? 1 : 0; }

// The status of a failed statement: an interruption by the user's abort is -5.
int failure_status(CatDb *db) {
  // SQLITE_INTERRUPT only comes from abort_handler. Every other failure is a catalog error,
  // including a missing connection.
  if (db->conn && sqlite3_errcode(db->conn) == SQLITE_INTERRUPT) return kVKStatusAborted;
  return kVKStatusCatalogError;
}

// catdb_create_index formats the name unquoted into its SQL, so it accepts only these two names;
// null and anything else are refused.
bool index_column_allowed(const char *column) {
  return column && (std::strcmp(column, "pid") == 0 || std::strcmp(column, "fs_id") == 0);
}

// A file that is already missing counts as success. Other failures are traced but never returned.
void unlink_quiet(const std::string &path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    trace_report("%s: Can't unlink file %s", "unlink_quiet", path.c_str());
}

}  // namespace

// ---- Internal helpers shared with the selection half.

void catdb_trace_db(CatDb *db, const char *where, int place) {
  // Without a connection there is no SQLite message, so the trace shows kVKStatusFailed as the
  // code.
  if (db->conn)
    trace_report("%s[%d]: %s (%d)", where, place, sqlite3_errmsg(db->conn),
                 sqlite3_errcode(db->conn));
  else
    trace_report("%s[%d]: %s (%d)", where, place, "no connection", kVKStatusFailed);
}

// Each statement is prepared once per connection and kept in db->stmts. A cached one is reset and
// its bindings cleared before it is returned, so every parameter a caller leaves unbound is NULL.
// Returns null when there is no connection or preparation fails.
sqlite3_stmt *catdb_stmt(CatDb *db, CatDbStmt which) {
  if (!db->conn) return nullptr;
  sqlite3_stmt *&slot = db->stmts[which];
  if (slot) {
    sqlite3_reset(slot);
    sqlite3_clear_bindings(slot);
    return slot;
  }
  std::string text;
  // The two extents statements have null entries in kStatementText; their text is built here on
  // first use.
  if (which == kCatStmtInsertExtents)
    text = extents_insert_sql();
  else if (which == kCatStmtSelectExtents)
    text = extents_select_sql();
  else
    text = kStatementText[which];
  sqlite3_stmt *s = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused many times.
  if (sqlite3_prepare_v3(db->conn, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    catdb_trace_db(db, "catdb_stmt", static_cast<int>(which));
    // sqlite3_finalize accepts a null statement.
    sqlite3_finalize(s);
    return nullptr;  // left empty: the next call prepares again
  }
  slot = s;
  return slot;
}

// A single-integer query; 0 and *out, or -40 (-5 when interrupted).
int catdb_query_int(CatDb *db, CatDbStmt which, int64_t *out, bool *is_null) {
  // The statement must return a row. Its first column goes to *out and, when is_null is given,
  // whether it was NULL; MAX(id) of an empty table is NULL and reads as 0.
  sqlite3_stmt *s = catdb_stmt(db, which);
  if (!s) return kVKStatusCatalogError;
  int rc = sqlite3_step(s);
  // SQLITE_DONE with no row counts as a failure here, just like an error.
  if (rc != SQLITE_ROW) {
    catdb_trace_db(db, "catdb_query_int", static_cast<int>(which));
    sqlite3_reset(s);
    return failure_status(db);
  }
  if (is_null) *is_null = sqlite3_column_type(s, 0) == SQLITE_NULL;
  *out = sqlite3_column_int64(s, 0);
  // The reset keeps the cached statement from staying active between calls.
  sqlite3_reset(s);
  return 0;
}

// Joins the directory and a file name with one slash: "/scan" or "/scan/" with "cat.db" both give
// "/scan/cat.db".
std::string catdb_side_path(const CatDb *db, const char *name) {
  std::string p = db->directory;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// ---- Life.

CatDb *catdb_new(const char *directory, int64_t root_id) {
  // A null or empty directory, or a root id below 1, yields no record. Nothing is opened until
  // catdb_open.
  if (!directory || !*directory || root_id < 1) return nullptr;
  CatDb *db = new CatDb;
  db->directory = directory;
  db->root_id = root_id;
  return db;
}

// Closing first stops the selection writer and ends any open transaction before the record is
// deleted.
void catdb_free(CatDb *db) {
  if (!db) return;
  catdb_close(db);
  delete db;
}

// Set under the lock because the open and close paths read these callbacks while holding it.
void catdb_set_owner(CatDb *db, const CatDbOwnerOps &ops) {
  CatDbLock lock(db->mu);
  db->owner = ops;
}

// An empty path means no record or no directory; both open paths treat it as a failure.
std::string catdb_get_path(const CatDb *db) {
  if (!db || db->directory.empty()) {
    trace_report("%s: Couldn't get db path", "catdb_get_path");
    return std::string();
  }
  return catdb_side_path(db, "cat.db");
}

int64_t catdb_root_id(const CatDb *db) { return db->root_id; }

int catdb_mode(const CatDb *db) {
  // The const_cast exists only to lock the mutex. The mode is read under the lock because open and
  // close change it under that same lock.
  CatDbLock lock(const_cast<CatDb *>(db)->mu);
  return db->mode;
}

namespace {

// Closes the connection; the selection writer has been stopped. Lock held.
int close_locked(CatDb *db) {
  // A closed record returns 0 at once, and will_close is not called.
  if (db->mode == CATDB_CLOSED) return 0;
  int status = 0;
  // The owner is told while the connection and caches are still there.
  if (db->owner.will_close) db->owner.will_close(db, db->owner.arg);
  // An interrupted statement rolls the whole transaction back: nothing is left to end.
  if (db->in_transaction && sqlite3_get_autocommit(db->conn) == 0) {
    // If the commit fails, the transaction is rolled back so the connection closes without one,
    // and the catalog error becomes the result. Later finalize and close failures are only traced.
    if (sqlite3_exec(db->conn, "END TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      catdb_trace_db(db, "catdb_close", 1);
      sqlite3_exec(db->conn, "ROLLBACK;", nullptr, nullptr, nullptr);
      status = kVKStatusCatalogError;
    }
  }
  db->in_transaction = false;
  // The caches go first, then the statements, and the connection last.
  catdb_free_caches_locked(db);
  for (sqlite3_stmt *&s : db->stmts) {
    if (s && sqlite3_finalize(s) != SQLITE_OK) catdb_trace_db(db, "close_locked", 1);
    s = nullptr;
  }
  if (sqlite3_close_v2(db->conn) != SQLITE_OK) catdb_trace_db(db, "close_locked", 2);
  db->conn = nullptr;
  db->mode = CATDB_CLOSED;
  return status;
}

// Opens or creates cat.db and builds the schema: the owner's, or by default the nodes table with
// its root row. It then begins the single transaction that lasts until catdb_end_transaction or
// the close. Any failure after the open closes again.
int open_for_writing_locked(CatDb *db) {
  std::string path = catdb_get_path(db);
  if (path.empty()) return kVKStatusWriteFailed;
  // Whatever is written now makes the cache file stale.
  unlink_quiet(catdb_side_path(db, "db-cache"));
  int rc = sqlite3_open_v2(path.c_str(), &db->conn,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    catdb_trace_db(db, "open_for_writing_locked", 1);
    sqlite3_close_v2(db->conn);
    db->conn = nullptr;
    return kVKStatusWriteFailed;
  }
  db->mode = CATDB_WRITE;
  // With plain result codes, failure_status can compare sqlite3_errcode directly with
  // SQLITE_INTERRUPT.
  sqlite3_extended_result_codes(db->conn, 0);
  int status = db->owner.create_schema ? db->owner.create_schema(db, db->owner.arg)
                                       : catdb_create_nodes_table_locked(db);
  if (status == 0 &&
      sqlite3_exec(db->conn, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    catdb_trace_db(db, "open_for_writing_locked", 2);
    status = kVKStatusWriteFailed;
  }
  if (status != 0) {
    close_locked(db);
    // The mode is already CATDB_WRITE, so close_locked does a full close. Every failure except an
    // abort is reported as kVKStatusWriteFailed.
    return status == kVKStatusAborted ? kVKStatusAborted : kVKStatusWriteFailed;
  }
  db->in_transaction = true;
  // SQLite calls abort_handler every 50 virtual-machine instructions. It is installed only after
  // the schema and BEGIN, so the user's abort can interrupt the writes of the build but not the
  // setup.
  sqlite3_progress_handler(db->conn, 50, abort_handler, nullptr);
  return 0;
}

// The catalog file must already exist: stat fails first with kVKStatusFailed, and its size is
// passed to the cache load.
int open_for_reading_locked(CatDb *db) {
  std::string path = catdb_get_path(db);
  if (path.empty()) return kVKStatusFailed;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return kVKStatusFailed;
  int rc = sqlite3_open_v2(path.c_str(), &db->conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    catdb_trace_db(db, "open_for_reading_locked", 1);
    sqlite3_close_v2(db->conn);
    db->conn = nullptr;
    return kVKStatusCatalogError;
  }
  db->mode = CATDB_READ;
  int status;
  try {
    status = catdb_load_caches_locked(db, static_cast<uint64_t>(st.st_size));
    // The selection is loaded only once the caches have loaded.
    if (status == 0) catdb_load_selection_locked(db);
  } catch (const std::bad_alloc &) {
    // A damaged catalog may claim more ids than memory holds.
    trace_report("%s: out of memory for the caches", "open_for_reading_locked");
    status = kVKStatusCatalogError;
  }
  // Any failure closes again, so the record is never left in CATDB_READ without its caches.
  if (status != 0) {
    catdb_trace_db(db, "open_for_reading_locked", 2);
    close_locked(db);
    return kVKStatusCatalogError;
  }
  return 0;
}

}  // namespace

// Asking for the current mode returns 0 and changes nothing. Any other mode closes the connection
// first and then opens the new one; the selection writer runs only in CATDB_READ.
int catdb_open(CatDb *db, int mode) {
  if (!db) return kVKStatusFailed;
  if (mode != CATDB_CLOSED && mode != CATDB_READ && mode != CATDB_WRITE) return kVKStatusFailed;
  {
    CatDbLock lock(db->mu);
    // Checking under a short lock means the writer is not stopped when the mode does not change.
    if (db->mode == mode) return 0;
  }
  // The writer takes the lock to copy the selection: stop it without holding the lock.
  catdb_stop_writer(db);
  CatDbLock lock(db->mu);
  int status = close_locked(db);
  // Only a request for CATDB_CLOSED returns the close status; otherwise the open's status is the
  // result.
  if (mode == CATDB_CLOSED) return status;
  status = mode == CATDB_WRITE ? open_for_writing_locked(db) : open_for_reading_locked(db);
  // The writer is started under the lock, after the caches and selection are loaded.
  if (status == 0 && mode == CATDB_READ) catdb_start_writer_locked(db);
  return status;
}

int catdb_close(CatDb *db) {
  // A null record counts as closed. As in catdb_open, the writer is stopped before the lock is
  // taken.
  if (!db) return 0;
  catdb_stop_writer(db);
  CatDbLock lock(db->mu);
  return close_locked(db);
}

// ---- Writing.

sqlite3 *catdb_handle(CatDb *db) {
  // The lock covers only reading the pointer, which is null when closed; a later close finalizes
  // the connection it names.
  CatDbLock lock(db->mu);
  return db->conn;
}

// The _locked functions expect db->mu to be held by the caller; their unlocked twins take it
// themselves.
int catdb_exec_locked(CatDb *db, const char *sql) {
  if (!db->conn || !sql) return kVKStatusCatalogError;
  if (sqlite3_exec(db->conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    catdb_trace_db(db, "catdb_exec", 1);
    return failure_status(db);
  }
  return 0;
}

int catdb_exec(CatDb *db, const char *sql) {
  CatDbLock lock(db->mu);
  return catdb_exec_locked(db, sql);
}

int catdb_create_nodes_table_locked(CatDb *db) {
  // The table is created only if missing, and the root row (empty name, id root_id, pid 0) goes
  // only into an empty table. Reopening an existing catalog for writing therefore keeps its rows.
  int status = catdb_exec_locked(
      db,
      "CREATE TABLE IF NOT EXISTS nodes (name TEXT,id INTEGER PRIMARY KEY,pid INTEGER,is_dir "
      "INTEGER DEFAULT 0,num_children INTEGER DEFAULT NULL,start INTEGER,size INTEGER,"
      "date_created INTEGER,flags INTEGER,hfs_type INTEGER,hfs_creator INTEGER,duration INTEGER);");
  if (status != 0) return status;
  int64_t rows = 0;
  status = catdb_query_int(db, kCatStmtCountAll, &rows, nullptr);
  if (status != 0) return status;
  if (rows == 0) return catdb_insert_folder_locked(db, "", db->root_id, 0);
  return 0;
}

int catdb_create_nodes_table(CatDb *db) {
  CatDbLock lock(db->mu);
  return catdb_create_nodes_table_locked(db);
}

// Matches extents_insert_sql: id, num and which, then 32 start/len pairs, 67 integer columns in
// all.
int catdb_create_extents_table(CatDb *db) {
  NB::SQLCreateTableBuilder b("extents", true);
  b.add_integer("id");
  b.add_integer("num");
  b.add_integer("which");
  for (int i = 0; i < kExtentPairs; ++i) {
    b.add_integer(cx_format("start_%d", i).c_str());
    b.add_integer(cx_format("len_%d", i).c_str());
  }
  return catdb_exec(db, b.sql().c_str());
}

int catdb_insert_file(CatDb *db, const CatDbNode &node) {
  CatDbLock lock(db->mu);
  sqlite3_stmt *s = catdb_stmt(db, kCatStmtInsertFile);
  if (!s) return kVKStatusCatalogError;
  // SQLITE_STATIC means SQLite does not copy the text; node.name only has to live until the step
  // and reset below, both before the return.
  sqlite3_bind_text(s, 1, node.name.data(), static_cast<int>(node.name.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, node.id);
  sqlite3_bind_int64(s, 3, node.pid);
  // A zero flags value, a zero HFS type together with a zero creator, and a duration of 0 or less
  // are all stored as NULL. For example, flags 0 is written as NULL and read back as 0 by
  // catdb_get_node.
  if (node.flags != 0)
    sqlite3_bind_int(s, 4, node.flags);
  else
    sqlite3_bind_null(s, 4);
  sqlite3_bind_int64(s, 5, node.start);
  sqlite3_bind_int64(s, 6, node.size);
  sqlite3_bind_int64(s, 7, node.date_created);
  // If either value is nonzero, both are written.
  if (node.hfs_type != 0 || node.hfs_creator != 0) {
    sqlite3_bind_int64(s, 8, node.hfs_type);
    sqlite3_bind_int64(s, 9, node.hfs_creator);
  } else {
    sqlite3_bind_null(s, 8);
    sqlite3_bind_null(s, 9);
  }
  if (node.duration > 0)
    sqlite3_bind_int64(s, 10, node.duration);
  else
    sqlite3_bind_null(s, 10);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) {
    catdb_trace_db(db, "catdb_insert_file", 1);
    return failure_status(db);
  }
  return 0;
}

// A folder row carries only name, id and pid; the statement fixes is_dir at 1 and num_children at
// 0 until catdb_fill_children_counts. A null name is stored as the empty string.
int catdb_insert_folder_locked(CatDb *db, const char *name, int64_t id, int64_t pid) {
  sqlite3_stmt *s = catdb_stmt(db, kCatStmtInsertFolder);
  if (!s) return kVKStatusCatalogError;
  sqlite3_bind_text(s, 1, name ? name : "", -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, id);
  sqlite3_bind_int64(s, 3, pid);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) {
    catdb_trace_db(db, "catdb_insert_folder", 1);
    return failure_status(db);
  }
  return 0;
}

int catdb_insert_folder(CatDb *db, const char *name, int64_t id, int64_t pid) {
  CatDbLock lock(db->mu);
  return catdb_insert_folder_locked(db, name, id, pid);
}

// The index is named after its column: "pid" gives pid_indx on nodes(pid). Because of IF NOT
// EXISTS, a second call does nothing.
int catdb_create_index(CatDb *db, const char *column) {
  if (!index_column_allowed(column)) return kVKStatusFailed;
  return catdb_exec(db,
                    cx_format("CREATE INDEX IF NOT EXISTS %s_indx on nodes (%s);", column, column)
                        .c_str());
}

int catdb_fill_children_counts(CatDb *db) {
  // Sets each folder's num_children to the number of rows whose pid is its id; a folder with three
  // files of pid 5 gets 3. Folders that are nobody's parent keep the 0 they were inserted with.
  // The alias "parent" names the counted child rows.
  return catdb_exec(db,
                    "UPDATE nodes SET num_children = (SELECT COUNT(*) FROM nodes AS parent WHERE "
                    "parent.pid = nodes.id) WHERE id IN (SELECT DISTINCT pid FROM nodes) AND "
                    "(is_dir == 1);");
}

// Commits the transaction begun by the write open, and returns 0 if there is none. On failure the
// flag stays set, so close_locked tries to end it again.
int catdb_end_transaction(CatDb *db) {
  CatDbLock lock(db->mu);
  if (!db->in_transaction) return 0;
  int status = catdb_exec_locked(db, "END TRANSACTION;");
  if (status == 0) db->in_transaction = false;
  return status;
}

// Writes the extents of node id of kind which as rows numbered 0, 1, ... with up to 32 pairs each;
// an empty list writes no row. Unused pairs of the last row stay NULL because catdb_stmt clears
// the bindings, and catdb_get_extents reads that NULL as the end.
int catdb_add_extents(CatDb *db, int64_t id, int which, const std::vector<CatDbExtent> &extents) {
  CatDbLock lock(db->mu);
  size_t i = 0;
  // num advances once per row and i once per pair; the inner loop stops at 32 pairs or at the end
  // of the list.
  for (int64_t num = 0; i < extents.size(); ++num) {
    sqlite3_stmt *s = catdb_stmt(db, kCatStmtInsertExtents);
    if (!s) return kVKStatusCatalogError;
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, num);
    sqlite3_bind_int(s, 3, which);
    for (int p = 0; p < kExtentPairs && i < extents.size(); ++p, ++i) {
      sqlite3_bind_int64(s, 4 + 2 * p, extents[i].start);
      sqlite3_bind_int64(s, 5 + 2 * p, extents[i].length);
    }
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) {
      catdb_trace_db(db, "catdb_add_extents", 1);
      return failure_status(db);
    }
  }
  return 0;
}

// ---- Reading.

int catdb_is_empty(CatDb *db) {
  // Returns 1 for empty, 0 otherwise, or a negative status. A catalog opened for writing always
  // has at least its root row.
  CatDbLock lock(db->mu);
  int64_t rows = 0;
  int status = catdb_query_int(db, kCatStmtCountAll, &rows, nullptr);
  if (status != 0) return status;
  return rows == 0 ? 1 : 0;
}

int catdb_get_node(CatDb *db, int64_t id, CatDbNode *out) {
  CatDbLock lock(db->mu);
  sqlite3_stmt *s = catdb_stmt(db, kCatStmtReadNode);
  if (!s) return kVKStatusCatalogError;
  sqlite3_bind_int64(s, 1, id);
  int rc = sqlite3_step(s);
  // No row means no node with this id. On any failure *out is left untouched, since it is assigned
  // only at the end.
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    return kVKStatusNotFound;
  }
  if (rc != SQLITE_ROW) {
    catdb_trace_db(db, "catdb_get_node", 1);
    sqlite3_reset(s);
    return failure_status(db);
  }
  CatDbNode n;
  const unsigned char *name = sqlite3_column_text(s, 0);
  // A NULL name leaves the name empty. The length comes from sqlite3_column_bytes, so embedded
  // NULs are kept. NULL numeric columns read as 0, which undoes the NULLs written by
  // catdb_insert_file.
  if (name) n.name.assign(reinterpret_cast<const char *>(name),
                          static_cast<size_t>(sqlite3_column_bytes(s, 0)));
  n.id = id;
  n.pid = sqlite3_column_int64(s, 1);
  n.is_dir = sqlite3_column_int64(s, 2) != 0;
  n.num_children = sqlite3_column_int64(s, 3);
  n.start = sqlite3_column_int64(s, 4);
  n.size = sqlite3_column_int64(s, 5);
  n.date_created = sqlite3_column_int64(s, 6);
  n.flags = static_cast<int32_t>(sqlite3_column_int64(s, 7));
  n.hfs_type = static_cast<uint32_t>(sqlite3_column_int64(s, 8));
  n.hfs_creator = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
  n.duration = sqlite3_column_int64(s, 10);
  sqlite3_reset(s);
  *out = std::move(n);
  return 0;
}

int catdb_get_num_children(CatDb *db, int64_t id) {
  // Ids below the root are refused before the lock is taken.
  if (id < db->root_id) return kVKStatusNoScan;
  CatDbLock lock(db->mu);
  sqlite3_stmt *s = catdb_stmt(db, kCatStmtNumChildren);
  if (!s) return kVKStatusCatalogError;
  sqlite3_bind_int64(s, 1, id);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    trace_report("%s: kn %lld not found\n", "catdb_get_num_children",
                 static_cast<long long>(id));
    sqlite3_reset(s);
    return kVKStatusNotFound;
  }
  if (rc != SQLITE_ROW) {
    catdb_trace_db(db, "catdb_get_num_children", 1);
    sqlite3_reset(s);
    return failure_status(db);
  }
  int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  // A NULL or negative count reads as 0, and anything above INT32_MAX is clamped so it fits the
  // int result, whose negative values are statuses.
  if (n < 0) n = 0;
  return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int catdb_get_extents(CatDb *db, int64_t id, int which, std::vector<CatDbExtent> *out) {
  // Collects the pairs of every row for id and which, in num order; pair p sits at columns 3 + 2p
  // and 4 + 2p of SELECT *. The column check stops early on a table with fewer pairs, and on
  // failure *out is empty.
  out->clear();
  CatDbLock lock(db->mu);
  sqlite3_stmt *s = catdb_stmt(db, kCatStmtSelectExtents);
  if (!s) return kVKStatusCatalogError;
  sqlite3_bind_int64(s, 1, id);
  sqlite3_bind_int(s, 2, which);
  int rc;
  int n = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    int columns = sqlite3_column_count(s);
    for (int p = 0; p < kExtentPairs && 4 + 2 * p < columns; ++p) {
      // A NULL start marks the unused pairs of a short last row and ends that row.
      if (sqlite3_column_type(s, 3 + 2 * p) == SQLITE_NULL) break;
      CatDbExtent e{sqlite3_column_int64(s, 3 + 2 * p), sqlite3_column_int64(s, 4 + 2 * p)};
      trace_report("EXT[%d]: %lld/%lld\n", n++, static_cast<long long>(e.start),
                   static_cast<long long>(e.length));
      out->push_back(e);
    }
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    catdb_trace_db(db, "catdb_get_extents", 1);
    out->clear();
    return failure_status(db);
  }
  return 0;
}

// ---- SQL text builders.

namespace NB {

// A null table name becomes the empty string.
SQLCreateTableBuilder::SQLCreateTableBuilder(const char *table, bool if_not_exists)
    : table_(table ? table : ""), if_not_exists_(if_not_exists) {}

// add_integer("id", true, false, 0) gives "id INTEGER PRIMARY KEY"; add_integer("n", false, true,
// 0) gives "n INTEGER DEFAULT 0".
void SQLCreateTableBuilder::add_integer(const char *name, bool primary_key, bool has_default,
                                        int default_value) {
  std::string c = cx_format("%s INTEGER", name);
  if (primary_key) c += " PRIMARY KEY";
  if (has_default) c += cx_format(" DEFAULT %d", default_value);
  columns_.push_back(std::move(c));
}

void SQLCreateTableBuilder::add_text(const char *name, const char *default_value) {
  std::string c = cx_format("%s TEXT", name);
  // The default is pasted in unquoted, so a text default must carry its own quotes.
  if (default_value) c += cx_format(" DEFAULT %s", default_value);
  columns_.push_back(std::move(c));
}

std::string SQLCreateTableBuilder::sql() const {
  std::string s = "CREATE TABLE ";
  if (if_not_exists_) s += "IF NOT EXISTS ";
  s += table_;
  s += " (";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) s += ", ";
    s += columns_[i];
  }
  s += ");";
  return s;
}

SQLInsertBuilder::SQLInsertBuilder(const char *table) : table_(table ? table : "") {}

void SQLInsertBuilder::add_column(const char *name) { columns_.emplace_back(name); }

// Table t with columns a and b gives "INSERT INTO t (a, b) VALUES (?,?);", with one placeholder
// per column.
std::string SQLInsertBuilder::sql() const {
  std::string s = cx_format("INSERT INTO %s (", table_.c_str());
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) s += ", ";
    s += columns_[i];
  }
  s += ") VALUES (";
  for (size_t i = 0; i < columns_.size(); ++i) s += i ? ",?" : "?";
  s += ");";
  return s;
}

SQLSelectBuilder::SQLSelectBuilder(const char *table) : table_(table ? table : "") {}

void SQLSelectBuilder::add_column(const char *name) { columns_.emplace_back(name); }
void SQLSelectBuilder::set_where(const char *condition) { where_ = condition ? condition : ""; }
void SQLSelectBuilder::set_order_by(const char *column, bool ascending) {
  order_ = column ? column : "";
  ascending_ = ascending;
}
void SQLSelectBuilder::set_limit(unsigned limit) {
  has_limit_ = true;
  limit_ = limit;
}

// The clauses always come in the order FROM, WHERE, ORDER BY, LIMIT. extents_select_sql yields
// "SELECT * FROM extents WHERE id = ? AND which = ? ORDER BY num ASC;".
std::string SQLSelectBuilder::sql() const {
  std::string s = "SELECT ";
  if (columns_.empty()) {
    s += "* ";
  } else {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i) s += ", ";
      s += columns_[i];
    }
    s += ' ';
  }
  s += cx_format("FROM %s", table_.c_str());
  if (!where_.empty()) s += cx_format(" WHERE %s", where_.c_str());
  if (!order_.empty()) s += cx_format(" ORDER BY %s%s", order_.c_str(), ascending_ ? " ASC" : " DESC");
  // LIMIT appears only after set_limit, so set_limit(0) still writes "LIMIT 0".
  if (has_limit_) s += cx_format(" LIMIT %u", limit_);
  s += ';';
  return s;
}

}  // namespace NB
