// The catalog database: the tree of folders and files that a scan found, stored in SQLite
// ("cat.db" in the found file system's folder), with the in-memory caches that make browsing
// fast and the user's selection of nodes.
//
// One CatDb per found file system. Its connection is closed, open for writing (the scan's
// command thread fills the table inside one transaction) or open for reading (the host lists,
// marks and recovers). While open for reading it keeps:
//
//   caches     totals, the parent of every id (40-bit entries), folder bits, file sizes and
//              the children of every folder, loaded from "db-cache" beside "cat.db" when that
//              file is current (version and fingerprint of "cat.db" match, hash and internal
//              sizes check out), else rebuilt from the table and written there again
//   selection  two bits per id (0 unselected, 1 selected, 2 partly selected), the root's
//              state, the counts of selected files, folders and bytes, and per folder the
//              number of its children selected and partly selected (so a mark costs the depth
//              of the tree, not the number of siblings); saved in "sel-state" by a writer
//              thread of its own
//
// Ids that come from the database or the host are untrusted: every id is checked against the
// caches before use, and walks up or down the tree stop at a depth limit.
//
// Every public function takes the catalog's own lock, so the user-interface thread (listing,
// marking) and the command thread (recovery) may use one catalog at the same time. The lock is
// not held while an apply callback runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/vk_types.h"  // TreeInfo

struct CatDb;
struct sqlite3;

// Connection modes.
enum : int {
  CATDB_CLOSED = 0,
  CATDB_READ = 1,
  CATDB_WRITE = 2,
};

// Selection states.
enum : int {
  CATDB_UNSELECTED = 0,
  CATDB_SELECTED = 1,
  CATDB_PARTLY = 2,
};

// Apply flags.
enum : int {
  CATDB_APPLY_SELECTED_ONLY = 1,  // bit 0: unselected nodes are skipped
  CATDB_APPLY_UNSELECT = 4,       // bit 2: files handled successfully are unselected
};

// Node file flags (the flags column).
enum : int {
  CATDB_FLAG_COMPLETE = 1,  // the file's end marker was found
  CATDB_FLAG_BAD = 2,       // the file failed its format check and has no end marker
  CATDB_FLAG_REASSEMBLED = 4,  // the file was joined from pieces (its extents)
  CATDB_FLAG_DATED = 8,     // date_created is the file's own date, read from its contents
};

// The reserved alias of the root in every selection operation: id -4 with high word 255.
inline constexpr int64_t CATDB_ROOT_ALIAS =
    static_cast<int64_t>((uint64_t{255} << 32) | uint64_t{0xFFFFFFFCu});
// A pid cache entry with no parent.
inline constexpr int64_t CATDB_NO_PARENT = 0xFFFFFFFFFF;
// Caches hold at most this many ids.
inline constexpr uint64_t CATDB_MAX_ENTRIES = 0xFFFFFFFFull;
// Walks deeper than this trace; deeper than CATDB_DEPTH_FAIL they fail.
inline constexpr int CATDB_DEPTH_TRACE = 50;
inline constexpr int CATDB_DEPTH_FAIL = 66;

// One row of `nodes`. Values that are NULL in the table read as 0.
struct CatDbNode {
  std::string name;          // UTF-8; empty for the root
  int64_t id = 0;
  int64_t pid = 0;           // 0 for the root
  bool is_dir = false;
  int64_t num_children = 0;  // folders, after the children counts are filled
  int64_t start = 0;         // byte offset of a file's data on the medium
  int64_t size = 0;
  int64_t date_created = 0;  // seconds since 1970, UTC
  int32_t flags = 0;         // CATDB_FLAG_*; 0 stores NULL
  uint32_t hfs_type = 0;     // both codes 0 store NULL
  uint32_t hfs_creator = 0;
  int64_t duration = 0;      // seconds of a movie or recording; 0 stores NULL (not measured)
};

// One extent of a file on the medium, in bytes.
struct CatDbExtent {
  int64_t start = 0;
  int64_t length = 0;
};

// What the owner of a catalog does around the connection for writing: create_schema runs
// after the database is opened read-write (before the transaction begins); will_close runs
// before a connection is closed (the owner finalizes its own statements). Either may be null.
// create_schema returns 0 or a negative status (the open then fails). The hooks run under the
// catalog's lock and may call its functions, except catdb_open, catdb_close and catdb_free.
struct CatDbOwnerOps {
  int (*create_schema)(CatDb *db, void *arg) = nullptr;
  void (*will_close)(CatDb *db, void *arg) = nullptr;
  void *arg = nullptr;
};

// ---- Life.

// A closed catalog for "cat.db" in directory (which must exist when the catalog is opened).
// root_id is the id of the catalog's root folder (1 for a carving catalog). Null when the
// directory is empty.
CatDb *catdb_new(const char *directory, int64_t root_id = 1);
// Closes and frees. Null is accepted.
void catdb_free(CatDb *db);
void catdb_set_owner(CatDb *db, const CatDbOwnerOps &ops);

// Full path of "cat.db" ("db-cache", "sel-state" lie beside it).
std::string catdb_get_path(const CatDb *db);
int64_t catdb_root_id(const CatDb *db);
int catdb_mode(const CatDb *db);

// Opens in mode (CATDB_READ or CATDB_WRITE; CATDB_CLOSED closes). The mode already open does
// nothing; another mode closes the connection first.
// Writing: opens (creating) the database read-write, deletes "db-cache", runs the owner's
// create_schema, begins a transaction and interrupts statements when the user aborts. -3
// when the database cannot be opened.
// Reading: opens "cat.db" read-only (missing: -1; cannot be opened: -40), loads or rebuilds
// the caches, loads the selection and starts the selection writer.
int catdb_open(CatDb *db, int mode);
// Runs the owner's will_close, ends the open transaction, stops the selection writer (the
// last selection is written), frees the caches and closes the connection. 0, or -40 when
// the transaction could not be ended.
int catdb_close(CatDb *db);

// ---- Writing (connection open for writing; each returns 0 or -40).

// The connection, for owners that prepare statements of their own (its lifetime ends with
// catdb_close). Null when closed.
sqlite3 *catdb_handle(CatDb *db);
// Runs one statement text; failure traces "catdb_exec" and returns -40. While writing, a
// user's abort interrupts long statements (here and in every statement above): -5.
int catdb_exec(CatDb *db, const char *sql);
// Creates table `nodes` and, when the table is empty, the root folder (empty name, the root
// id, pid 0). For owners' create_schema.
int catdb_create_nodes_table(CatDb *db);
// Creates table `extents` (id, num, which, start_0, len_0 ... start_31, len_31).
int catdb_create_extents_table(CatDb *db);
int catdb_insert_file(CatDb *db, const CatDbNode &node);
int catdb_insert_folder(CatDb *db, const char *name, int64_t id, int64_t pid);
// "CREATE INDEX IF NOT EXISTS <column>_indx on nodes (<column>);": column is "pid" or
// "fs_id" (others are refused with -1).
int catdb_create_index(CatDb *db, const char *column);
// Fills num_children of every folder (create the "pid" index first).
int catdb_fill_children_counts(CatDb *db);
// "END TRANSACTION;": commits what was written so far (writing keeps one transaction open).
int catdb_end_transaction(CatDb *db);
// Stores the extents of one fork of a node (which: 0 data, 1 resource), 32 to a row.
int catdb_add_extents(CatDb *db, int64_t id, int which, const std::vector<CatDbExtent> &extents);

// ---- Reading (either mode unless said).

// 1 when table `nodes` has no rows, 0 when it has, -40 on error.
int catdb_is_empty(CatDb *db);
// One row. 0, -2 when there is no such row, -40 on error.
int catdb_get_node(CatDb *db, int64_t id, CatDbNode *out);
// The stored children count of id; -12 for an id below the root, -2 for a missing row.
int catdb_get_num_children(CatDb *db, int64_t id);
// The extents of one fork in row order (empty when none). 0 or -40.
int catdb_get_extents(CatDb *db, int64_t id, int which, std::vector<CatDbExtent> *out);

// ---- Browsing (connection open for reading; from the caches, never SQL).

// Totals: files, folders and the sum of file sizes.
int catdb_totals(CatDb *db, int64_t *files, int64_t *folders, int64_t *bytes);
// The number of ids the caches cover (0 .. count-1).
int64_t catdb_node_count(CatDb *db);
// Children of a folder in row order (the root alias means the root). counts (optional)
// receives the number of children in each selection state. 0, or -1 for an unknown id.
int catdb_get_children_keynums(CatDb *db, int64_t id, std::vector<int64_t> *out,
                               int64_t counts[3] = nullptr);
// Folder or file, and a file's size. 0, or -1 for an unknown id.
int catdb_node_kind(CatDb *db, int64_t id, bool *is_dir, int64_t *size);

// ---- Selection (connection open for reading).

// The state of one node (0, 1, 2). 0, or -1 for an unknown id.
int catdb_get_selection(CatDb *db, int64_t id, int *state);
// Marks a node (state 0 or 1) with propagation down to its descendants and up to its
// ancestors, keeping the counts exact. The root or its alias selects or deselects all.
// 0; -15 for an id below the root; -1 for an unknown id; -1 with error 513 or 647 when the
// tree is deeper than the walk allows (the first failure is returned).
int catdb_node_select(CatDb *db, int64_t id, int state);
// Every node to state (0 or 1): counts become the totals or 0.
int catdb_set_all(CatDb *db, int state);
// The selection counts: files, folders, bytes (reserved fields 0).
int catdb_get_tree_info(CatDb *db, TreeInfo *out);
// The root's state.
int catdb_root_selection(CatDb *db);
// Waits until "sel-state" reflects every change made so far (for tests and before copying the
// catalog's folder).
void catdb_flush_selection(CatDb *db);

// ---- Apply to selection.

// Called for every node visited. dir: the folder the node goes into. For a folder the
// callback creates it and stores the folder it made in *made (its children go there); for a
// file it copies the file into dir. Returns 0 or a negative status. Runs without the
// catalog's lock held.
using CatDbApplyFn = int (*)(void *arg, CatDb *db, int64_t id, bool is_dir,
                             const std::string &dir, std::string *made);
// Walks the subtree of start (the root alias means the root) depth first in row order.
// flags: CATDB_APPLY_*. Returns the first nonzero result (a failed folder's children are not
// visited), -5 as soon as the user aborts, -1 with error 512 beyond the depth limit.
int catdb_apply_to_selection(CatDb *db, int64_t start, const std::string &dest_dir, int flags,
                             CatDbApplyFn fn, void *arg);

// ---- SQL text builders (extents table and generic statements).

namespace NB {

class SQLCreateTableBuilder {
 public:
  SQLCreateTableBuilder(const char *table, bool if_not_exists);
  void add_integer(const char *name, bool primary_key = false, bool has_default = false,
                   int default_value = 0);
  void add_text(const char *name, const char *default_value = nullptr);
  std::string sql() const;

 private:
  std::string table_;
  bool if_not_exists_;
  std::vector<std::string> columns_;
};

class SQLInsertBuilder {
 public:
  explicit SQLInsertBuilder(const char *table);
  void add_column(const char *name);
  std::string sql() const;

 private:
  std::string table_;
  std::vector<std::string> columns_;
};

class SQLSelectBuilder {
 public:
  explicit SQLSelectBuilder(const char *table);
  void add_column(const char *name);  // none: "* "
  void set_where(const char *condition);
  void set_order_by(const char *column, bool ascending);
  void set_limit(unsigned limit);
  std::string sql() const;

 private:
  std::string table_;
  std::vector<std::string> columns_;
  std::string where_;
  std::string order_;
  bool ascending_ = true;
  bool has_limit_ = false;
  unsigned limit_ = 0;
};

}  // namespace NB
