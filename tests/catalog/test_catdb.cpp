// Catalog database: statements and connection modes, the caches and "db-cache", the tri-state
// selection with its counts and "sel-state", the apply walk, extents, and concurrent use.
#include "catalog/catdb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <latch>
#include <thread>

#include "foundation/belog.h"
#include "foundation/progress.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

struct Row {
  int64_t id;
  int64_t pid;
  bool dir;
  int64_t size;
  const char *name;
};

class CatDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    error_clear();
    be_set_flag(kBeAbortRequested, false);
  }
  void TearDown() override {
    if (db_) catdb_free(db_);
    be_set_flag(kBeAbortRequested, false);
  }

  std::string dir() const { return tmp_.path().string(); }
  std::string side(const char *name) const { return tmp_ / name; }

  // Writes the rows (the root, id 1, is made by the catalog) and leaves the catalog closed.
  void build(const std::vector<Row> &rows) {
    CatDb *w = catdb_new(dir().c_str());
    ASSERT_EQ(catdb_open(w, CATDB_WRITE), 0);
    for (const Row &r : rows) {
      if (r.dir) {
        ASSERT_EQ(catdb_insert_folder(w, r.name, r.id, r.pid), 0);
      } else {
        CatDbNode n;
        n.name = r.name;
        n.id = r.id;
        n.pid = r.pid;
        n.size = r.size;
        n.start = 512 * r.id;
        n.flags = CATDB_FLAG_COMPLETE;
        ASSERT_EQ(catdb_insert_file(w, n), 0);
      }
    }
    ASSERT_EQ(catdb_create_index(w, "pid"), 0);
    ASSERT_EQ(catdb_fill_children_counts(w), 0);
    catdb_free(w);
  }

  void open_read() {
    if (!db_) db_ = catdb_new(dir().c_str());
    ASSERT_EQ(catdb_open(db_, CATDB_READ), 0);
  }
  void reopen() {
    ASSERT_EQ(catdb_close(db_), 0);
    open_read();
  }

  int state(int64_t id) {
    int s = -1;
    EXPECT_EQ(catdb_get_selection(db_, id, &s), 0) << id;
    return s;
  }
  TreeInfo counts() {
    TreeInfo t{};
    EXPECT_EQ(catdb_get_tree_info(db_, &t), 0);
    return t;
  }

  // Runs SQL on the database file behind the catalog's back.
  void raw_sql(const char *sql) {
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(side("cat.db").c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }

  lvtest::TempDir tmp_{"lv-catdb"};
  CatDb *db_ = nullptr;
};

// root(1) / A(2) / {f1(3) 100, f2(4) 200};  root / B(5) / C(6) / {f3(7) 300}
const std::vector<Row> kSmallTree = {
    {2, 1, true, 0, "A"},    {3, 2, false, 100, "f1.jpg"}, {4, 2, false, 200, "f2.jpg"},
    {5, 1, true, 0, "B"},    {6, 5, true, 0, "C"},         {7, 6, false, 300, "f3.mov"},
};

TEST_F(CatDbTest, WrittenNodesReadBackWithTheirColumns) {
  build(kSmallTree);
  open_read();
  CatDbNode n;
  ASSERT_EQ(catdb_get_node(db_, 1, &n), 0);
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.pid, 0);
  EXPECT_TRUE(n.is_dir);
  EXPECT_EQ(n.num_children, 2);
  ASSERT_EQ(catdb_get_node(db_, 4, &n), 0);
  EXPECT_EQ(n.name, "f2.jpg");
  EXPECT_EQ(n.pid, 2);
  EXPECT_FALSE(n.is_dir);
  EXPECT_EQ(n.size, 200);
  EXPECT_EQ(n.start, 2048);
  EXPECT_EQ(n.flags, CATDB_FLAG_COMPLETE);
  EXPECT_EQ(n.hfs_type, 0u);
  EXPECT_EQ(catdb_get_node(db_, 99, &n), -2);
  EXPECT_EQ(catdb_get_num_children(db_, 2), 2);
  EXPECT_EQ(catdb_get_num_children(db_, 0), -12);
  EXPECT_EQ(catdb_get_num_children(db_, 99), -2);

  int64_t files = 0, folders = 0, bytes = 0;
  ASSERT_EQ(catdb_totals(db_, &files, &folders, &bytes), 0);
  EXPECT_EQ(files, 3);
  EXPECT_EQ(folders, 4);
  EXPECT_EQ(bytes, 600);

  std::vector<int64_t> kids;
  ASSERT_EQ(catdb_get_children_keynums(db_, CATDB_ROOT_ALIAS, &kids), 0);
  EXPECT_EQ(kids, (std::vector<int64_t>{2, 5}));
  bool dir = false;
  int64_t size = -1;
  ASSERT_EQ(catdb_node_kind(db_, 7, &dir, &size), 0);
  EXPECT_FALSE(dir);
  EXPECT_EQ(size, 300);
  ASSERT_EQ(catdb_node_kind(db_, 6, &dir, &size), 0);
  EXPECT_TRUE(dir);
}

TEST_F(CatDbTest, SelectionPropagatesWithExactCounts) {
  build(kSmallTree);
  open_read();
  struct Step {
    int64_t id;
    int state;
    int expect[8];  // states of ids 0..7 (0 unused)
    uint64_t files, folders, bytes;
  };
  const Step steps[] = {
      {3, 1, {0, 2, 2, 1, 0, 0, 0, 0}, 1, 2, 100},  // one file: its folder and root partly
      {4, 1, {0, 2, 1, 1, 1, 0, 0, 0}, 2, 2, 300},  // second file: A selected, counted once
      {3, 0, {0, 2, 2, 0, 1, 0, 0, 0}, 1, 2, 200},
      {1, 1, {0, 1, 1, 1, 1, 1, 1, 1}, 3, 4, 600},  // the root: the totals
      {CATDB_ROOT_ALIAS, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
      {6, 1, {0, 2, 0, 0, 0, 1, 1, 1}, 1, 3, 300},  // C: B (its only child) selected too
      {4, 1, {0, 2, 2, 0, 1, 1, 1, 1}, 2, 4, 500},
      {7, 0, {0, 2, 2, 0, 1, 0, 0, 0}, 1, 2, 200},  // the last file of C: C, B go back to 0
      {2, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << "select " << s.id << " -> " << s.state);
    ASSERT_EQ(catdb_node_select(db_, s.id, s.state), 0);
    for (int64_t id = 1; id <= 7; ++id) EXPECT_EQ(state(id), s.expect[id]) << "id " << id;
    TreeInfo t = counts();
    EXPECT_EQ(t.numFiles, s.files);
    EXPECT_EQ(t.numFolders, s.folders);
    EXPECT_EQ(t.estimatedSize, s.bytes);
    int64_t per_state[3];
    std::vector<int64_t> kids;
    ASSERT_EQ(catdb_get_children_keynums(db_, 2, &kids, per_state), 0);
    EXPECT_EQ(per_state[0] + per_state[1] + per_state[2], 2);
    EXPECT_EQ(per_state[1], (s.expect[3] == 1) + (s.expect[4] == 1));
  }
  EXPECT_EQ(catdb_root_selection(db_), 0);
}

// Sizes whose sum passes 2^63 (damaged entries of a card) neither keep the catalog from
// opening nor overflow its counts: the sums stop at the limit and come back when unselected.
TEST_F(CatDbTest, SizesSummingPast63BitsStillOpen) {
  const int64_t big = int64_t{1} << 62;
  build({{2, 1, false, big, "a"}, {3, 1, false, big, "b"}, {4, 1, false, INT64_MAX - 10, "c"},
         {5, 1, false, 100, "d"}});
  open_read();
  int64_t files = 0, folders = 0, bytes = 0;
  ASSERT_EQ(catdb_totals(db_, &files, &folders, &bytes), 0);
  EXPECT_EQ(files, 4);
  EXPECT_EQ(bytes, INT64_MAX);
  ASSERT_EQ(catdb_node_select(db_, 5, 1), 0);
  EXPECT_EQ(counts().estimatedSize, 100u);
  ASSERT_EQ(catdb_node_select(db_, 2, 1), 0);
  ASSERT_EQ(catdb_node_select(db_, 3, 1), 0);
  EXPECT_EQ(counts().estimatedSize, uint64_t(INT64_MAX));
  ASSERT_EQ(catdb_set_all(db_, 0), 0);
  EXPECT_EQ(counts().estimatedSize, 0u);
  // Opened again from its "db-cache".
  reopen();
  ASSERT_EQ(catdb_totals(db_, &files, &folders, &bytes), 0);
  EXPECT_EQ(bytes, INT64_MAX);
}

TEST_F(CatDbTest, SelectionRefusesBadIdsAndStates) {
  build(kSmallTree);
  open_read();
  EXPECT_EQ(catdb_node_select(db_, 0, 1), -15);
  EXPECT_EQ(catdb_node_select(db_, -7, 1), -15);
  EXPECT_EQ(catdb_node_select(db_, 8, 1), -1);
  EXPECT_EQ(catdb_node_select(db_, INT64_MAX, 1), -1);
  EXPECT_EQ(catdb_node_select(db_, 3, 2), -1);
  int s = 0;
  EXPECT_EQ(catdb_get_selection(db_, 1LL << 40, &s), -1);
  std::vector<int64_t> kids;
  EXPECT_EQ(catdb_get_children_keynums(db_, -3, &kids), -1);
  EXPECT_EQ(counts().numFiles, 0u);
}

TEST_F(CatDbTest, SelectAllAndClearAllKeepSelStateInStep) {
  build(kSmallTree);
  open_read();
  ASSERT_EQ(catdb_set_all(db_, 1), 0);
  catdb_flush_selection(db_);
  EXPECT_TRUE(fs::exists(side("sel-state")));
  EXPECT_EQ(fs::file_size(side("sel-state")), 2u);  // 8 ids, 4 per byte
  EXPECT_EQ(counts().numFolders, 4u);
  ASSERT_EQ(catdb_node_select(db_, 3, 0), 0);
  EXPECT_EQ(state(2), 2);
  EXPECT_EQ(state(1), 2);
  ASSERT_EQ(catdb_set_all(db_, 0), 0);
  catdb_flush_selection(db_);
  EXPECT_FALSE(fs::exists(side("sel-state")));
  EXPECT_EQ(counts().numFiles, 0u);
}

TEST_F(CatDbTest, SelStateSurvivesReopenAndDamageClearsIt) {
  build(kSmallTree);
  open_read();
  ASSERT_EQ(catdb_node_select(db_, 3, 1), 0);
  ASSERT_EQ(catdb_node_select(db_, 6, 1), 0);
  reopen();
  EXPECT_EQ(state(3), 1);
  EXPECT_EQ(state(2), 2);
  EXPECT_EQ(state(5), 1);
  EXPECT_EQ(state(1), 2);
  TreeInfo t = counts();
  EXPECT_EQ(t.numFiles, 2u);
  EXPECT_EQ(t.numFolders, 4u);
  EXPECT_EQ(t.estimatedSize, 400u);
  std::string good = lvtest::read_file(side("sel-state"));
  ASSERT_EQ(good.size(), 2u);
  ASSERT_EQ(catdb_close(db_), 0);

  struct Damage {
    const char *what;
    std::string bytes;
  };
  std::string bad_state = good;
  bad_state[1] = static_cast<char>(0xFF);  // entries of value 3
  std::string inconsistent = good;
  inconsistent[0] = static_cast<char>(0x10);  // id 2 partly, its children unselected
  const Damage cases[] = {
      {"short", good.substr(0, 1)},
      {"long", good + "x"},
      {"invalid state", bad_state},
      {"folder disagrees with children", inconsistent},
  };
  for (const Damage &d : cases) {
    SCOPED_TRACE(d.what);
    lvtest::write_file(side("sel-state"), d.bytes);
    open_read();
    for (int64_t id = 1; id <= 7; ++id) EXPECT_EQ(state(id), 0);
    EXPECT_EQ(counts().numFiles, 0u);
    EXPECT_EQ(counts().numFolders, 0u);
    ASSERT_EQ(catdb_close(db_), 0);
  }
}

TEST_F(CatDbTest, DeepChainTracesThenFailsWithoutHidingTheError) {
  // root(1) / 2 / 3 / ... / 71 (folders, depth 70) / file 72; folder 2 also holds file 73,
  // after the chain.
  std::vector<Row> rows;
  for (int64_t id = 2; id <= 71; ++id) rows.push_back({id, id - 1, true, 0, "d"});
  rows.push_back({72, 71, false, 10, "deep"});
  rows.push_back({73, 2, false, 20, "sibling"});
  build(rows);
  open_read();

  // Downward from 2 reaches depth 67 inside the chain; the sibling after it succeeds.
  EXPECT_EQ(catdb_node_select(db_, 2, 1), -1);
  EXPECT_NE(error_text().find("513"), std::string::npos) << error_text();
  EXPECT_EQ(state(73), 1);
  EXPECT_EQ(state(60), 1);

  ASSERT_EQ(catdb_set_all(db_, 0), 0);
  error_clear();
  // Upward from the deepest file climbs more than 66 levels.
  EXPECT_EQ(catdb_node_select(db_, 72, 1), -1);
  EXPECT_NE(error_text().find("647"), std::string::npos) << error_text();
  EXPECT_EQ(state(72), 1);
  EXPECT_EQ(state(71), 1);

  // Within the limit a deep mark succeeds.
  ASSERT_EQ(catdb_set_all(db_, 0), 0);
  error_clear();
  EXPECT_EQ(catdb_node_select(db_, 20, 1), 0);
  EXPECT_EQ(state(72), 1);
  EXPECT_EQ(state(19), 1);  // its only child
  EXPECT_EQ(state(2), 2);   // the sibling file is not selected
  EXPECT_EQ(counts().numFiles, 1u);
  EXPECT_EQ(counts().numFolders, 71u);  // 52 below, 18 above, the root
}

TEST_F(CatDbTest, IdsWithGapsDanglingParentsAndCyclesStayInBounds) {
  build({
      {2, 1, true, 0, "A"},
      {5, 2, false, 50, "after a gap"},
      {9, 7, false, 90, "parent missing"},
      {10, -3, false, 1, "negative parent"},
      {11, 12, true, 0, "cycle a"},
      {12, 11, true, 0, "cycle b"},
      {13, 11, false, 5, "in the cycle"},
      {14, 14, false, 5, "own parent"},
      {4000000000LL, 2, false, 7, "far beyond"},
  });
  open_read();
  EXPECT_GE(catdb_node_count(db_), 15);
  EXPECT_LT(catdb_node_count(db_), 4000000000LL);
  int s = 0;
  for (int64_t id : {3LL, 4LL, 6LL, 7LL, 8LL, 4000000000LL, 1LL << 41})
    EXPECT_EQ(catdb_get_selection(db_, id, &s), -1) << id;
  EXPECT_EQ(catdb_node_select(db_, 3, 1), -1);
  EXPECT_EQ(catdb_node_select(db_, 4000000000LL, 1), -1);

  std::vector<int64_t> kids;
  ASSERT_EQ(catdb_get_children_keynums(db_, 2, &kids), 0);
  EXPECT_EQ(kids, (std::vector<int64_t>{5}));

  EXPECT_EQ(catdb_node_select(db_, 5, 1), 0);
  EXPECT_EQ(state(2), 1);
  // A parent that is not in the caches is reported; the node itself is marked and counted.
  EXPECT_EQ(catdb_node_select(db_, 9, 1), -1);
  EXPECT_EQ(state(9), 1);
  EXPECT_EQ(catdb_node_select(db_, 10, 1), 0);  // no parent at all
  EXPECT_EQ(catdb_node_select(db_, 14, 1), -1);
  EXPECT_EQ(counts().numFiles, 4u);
  // A parent cycle ends at the depth limit instead of looping.
  EXPECT_EQ(catdb_node_select(db_, 13, 1), -1);
  EXPECT_EQ(catdb_node_select(db_, 11, 0), -1);

  ASSERT_EQ(catdb_set_all(db_, 1), 0);
  ASSERT_EQ(catdb_set_all(db_, 0), 0);
  TreeInfo t = counts();
  EXPECT_EQ(t.numFiles, 0u);
  EXPECT_EQ(t.numFolders, 0u);
}

TEST_F(CatDbTest, DbCacheIsCreatedReusedAndRebuiltWhenNotCurrent) {
  build(kSmallTree);
  open_read();
  ASSERT_TRUE(fs::exists(side("db-cache")));
  ASSERT_EQ(catdb_close(db_), 0);
  // A change the fingerprint cannot see shows whether the cache file was used.
  raw_sql("UPDATE nodes SET size = 111 WHERE id = 3;");
  auto size_of_3 = [&] {
    bool dir = true;
    int64_t size = -1;
    EXPECT_EQ(catdb_node_kind(db_, 3, &dir, &size), 0);
    return size;
  };
  open_read();
  EXPECT_EQ(size_of_3(), 100) << "cache file not reused";
  ASSERT_EQ(catdb_close(db_), 0);
  std::string cache = lvtest::read_file(side("db-cache"));

  auto fnv = [](const std::string &bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001B3ull;
    }
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(h >> (8 * i));
    return out;
  };
  std::string flipped = cache;
  flipped[3] = static_cast<char>(flipped[3] ^ 0x40);
  std::string payload = cache.substr(8);
  payload.back() = static_cast<char>(0xFF);  // exist bits of ids with no row
  std::string inconsistent = fnv(payload) + payload;
  std::string truncated_payload = cache.substr(8, cache.size() / 2);
  std::string truncated = fnv(truncated_payload) + truncated_payload;
  struct Case {
    const char *what;
    std::string bytes;
  };
  const Case cases[] = {
      {"flipped hash byte", flipped},
      {"inconsistent sizes, valid hash", inconsistent},
      {"cut short, valid hash", truncated},
      {"eight bytes", cache.substr(0, 8)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lvtest::write_file(side("db-cache"), c.bytes);
    open_read();
    EXPECT_EQ(size_of_3(), 111);
    int64_t files = 0, folders = 0, bytes = 0;
    ASSERT_EQ(catdb_totals(db_, &files, &folders, &bytes), 0);
    EXPECT_EQ(bytes, 611);
    ASSERT_EQ(catdb_close(db_), 0);
    EXPECT_EQ(lvtest::read_file(side("db-cache")).size(), cache.size()) << "rewritten";
  }

  // Rows added behind the cache's back make it stale.
  raw_sql("INSERT INTO nodes (name, id, pid, is_dir, size) VALUES ('new', 8, 2, 0, 5);");
  open_read();
  std::vector<int64_t> kids;
  ASSERT_EQ(catdb_get_children_keynums(db_, 2, &kids), 0);
  EXPECT_EQ(kids, (std::vector<int64_t>{3, 4, 8}));
  ASSERT_EQ(catdb_close(db_), 0);

  // Opening for writing drops the cache file.
  CatDb *w = catdb_new(dir().c_str());
  ASSERT_EQ(catdb_open(w, CATDB_WRITE), 0);
  EXPECT_FALSE(fs::exists(side("db-cache")));
  catdb_free(w);
}

TEST_F(CatDbTest, CatalogsThatCannotBeOpened) {
  db_ = catdb_new(dir().c_str());
  EXPECT_EQ(catdb_open(db_, CATDB_READ), -1);  // no cat.db
  lvtest::write_file(side("cat.db"), std::string(4096, 'x'));
  EXPECT_EQ(catdb_open(db_, CATDB_READ), -40);
  EXPECT_EQ(catdb_mode(db_), CATDB_CLOSED);
  EXPECT_EQ(catdb_open(db_, 7), -1);
  CatDb *garbage = catdb_new(dir().c_str());
  EXPECT_EQ(catdb_open(garbage, CATDB_WRITE), -3);
  catdb_free(garbage);

  // A folder below a regular file cannot hold a database.
  lvtest::write_file(side("plain"), "x");
  CatDb *w = catdb_new((tmp_ / "plain/sub").c_str());
  EXPECT_EQ(catdb_open(w, CATDB_WRITE), -3);
  EXPECT_EQ(catdb_open(w, CATDB_READ), -1);
  catdb_free(w);
  EXPECT_EQ(catdb_new("", 1), nullptr);
}

TEST_F(CatDbTest, ReopeningInTheOtherModeClosesFirst) {
  build(kSmallTree);
  open_read();
  EXPECT_EQ(catdb_open(db_, CATDB_READ), 0);
  ASSERT_EQ(catdb_node_select(db_, 3, 1), 0);
  ASSERT_EQ(catdb_open(db_, CATDB_WRITE), 0);
  EXPECT_EQ(catdb_mode(db_), CATDB_WRITE);
  int s = 0;
  EXPECT_EQ(catdb_get_selection(db_, 3, &s), -1);  // no caches while writing
  CatDbNode n;
  n.name = "more";
  n.id = 8;
  n.pid = 5;
  n.size = 8;
  ASSERT_EQ(catdb_insert_file(db_, n), 0);
  EXPECT_EQ(catdb_insert_file(db_, n), -40);  // same id again
  ASSERT_EQ(catdb_open(db_, CATDB_READ), 0);
  std::vector<int64_t> kids;
  ASSERT_EQ(catdb_get_children_keynums(db_, 5, &kids), 0);
  EXPECT_EQ(kids, (std::vector<int64_t>{6, 8}));
  // The array grew: the old sel-state no longer fits and is dropped.
  EXPECT_EQ(state(3), 0);
}

struct OwnerLog {
  int schemas = 0;
  int closes = 0;
};

TEST_F(CatDbTest, OwnerHooksMayUseTheCatalog) {
  OwnerLog log;
  CatDbOwnerOps ops;
  ops.create_schema = [](CatDb *db, void *arg) {
    ++static_cast<OwnerLog *>(arg)->schemas;
    int status = catdb_create_nodes_table(db);
    return status != 0 ? status : catdb_create_extents_table(db);
  };
  ops.will_close = [](CatDb *db, void *arg) {
    ++static_cast<OwnerLog *>(arg)->closes;
    EXPECT_EQ(catdb_is_empty(db), 0);
  };
  ops.arg = &log;
  db_ = catdb_new(dir().c_str(), 7);
  catdb_set_owner(db_, ops);
  ASSERT_EQ(catdb_open(db_, CATDB_WRITE), 0);
  ASSERT_EQ(catdb_open(db_, CATDB_READ), 0);
  EXPECT_EQ(log.schemas, 1);
  EXPECT_EQ(log.closes, 1);
  CatDbNode n;
  ASSERT_EQ(catdb_get_node(db_, 7, &n), 0);  // the root, at the owner's root id
  EXPECT_TRUE(n.is_dir);
  EXPECT_EQ(catdb_node_select(db_, 3, 1), -15);
  EXPECT_EQ(catdb_node_select(db_, CATDB_ROOT_ALIAS, 1), 0);
  EXPECT_EQ(catdb_root_selection(db_), 1);
}

TEST_F(CatDbTest, AbortInterruptsLongStatementsWhileWriting) {
  std::vector<Row> rows;
  for (int64_t id = 2; id < 3000; ++id) rows.push_back({id, 1, false, 1, "f"});
  build(rows);
  db_ = catdb_new(dir().c_str());
  ASSERT_EQ(catdb_open(db_, CATDB_WRITE), 0);
  be_set_flag(kBeAbortRequested, true);
  EXPECT_EQ(catdb_fill_children_counts(db_), -5);
  be_set_flag(kBeAbortRequested, false);
  EXPECT_EQ(catdb_fill_children_counts(db_), 0);
  EXPECT_EQ(catdb_get_num_children(db_, 1), 2998);
  EXPECT_EQ(catdb_close(db_), 0);
}

TEST_F(CatDbTest, ExtentsRoundTripInRowsOf32) {
  CatDb *w = catdb_new(dir().c_str());
  ASSERT_EQ(catdb_open(w, CATDB_WRITE), 0);
  ASSERT_EQ(catdb_create_extents_table(w), 0);
  std::vector<CatDbExtent> data, res;
  for (int i = 0; i < 40; ++i) data.push_back({int64_t{i} * 4096 + (int64_t{1} << 33), 512 + i});
  res.push_back({7, 9});
  ASSERT_EQ(catdb_add_extents(w, 5, 0, data), 0);
  ASSERT_EQ(catdb_add_extents(w, 5, 1, res), 0);
  std::vector<CatDbExtent> got;
  ASSERT_EQ(catdb_get_extents(w, 5, 0, &got), 0);
  ASSERT_EQ(got.size(), data.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start, data[i].start);
    EXPECT_EQ(got[i].length, data[i].length);
  }
  ASSERT_EQ(catdb_get_extents(w, 5, 1, &got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start, 7);
  ASSERT_EQ(catdb_get_extents(w, 6, 0, &got), 0);
  EXPECT_TRUE(got.empty());
  catdb_free(w);
}

TEST(CatDbSql, BuildersWriteTheExactTexts) {
  NB::SQLCreateTableBuilder c1("t", true);
  c1.add_integer("id", true);
  c1.add_integer("n", false, true, 0);
  c1.add_text("name");
  c1.add_text("kind", "'x'");
  NB::SQLCreateTableBuilder c2("u", false);
  c2.add_integer("a");
  NB::SQLInsertBuilder i1("extents");
  i1.add_column("id");
  i1.add_column("num");
  i1.add_column("which");
  NB::SQLSelectBuilder s1("extents");
  s1.set_where("id = ? AND which = ?");
  s1.set_order_by("num", true);
  NB::SQLSelectBuilder s2("nodes");
  s2.add_column("id");
  s2.add_column("pid");
  s2.set_order_by("id", false);
  s2.set_limit(10);
  const std::pair<std::string, const char *> cases[] = {
      {c1.sql(),
       "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, n INTEGER DEFAULT 0, name TEXT, "
       "kind TEXT DEFAULT 'x');"},
      {c2.sql(), "CREATE TABLE u (a INTEGER);"},
      {i1.sql(), "INSERT INTO extents (id, num, which) VALUES (?,?,?);"},
      {s1.sql(), "SELECT * FROM extents WHERE id = ? AND which = ? ORDER BY num ASC;"},
      {s2.sql(), "SELECT id, pid FROM nodes ORDER BY id DESC LIMIT 10;"},
  };
  for (const auto &[got, want] : cases) EXPECT_EQ(got, want);
}

// Records the walk: (id, folder it was put in).
struct WalkLog {
  std::map<int64_t, std::string> placed;
  int64_t fail_id = -1;
  int64_t abort_after = -1;
};

int walk_cb(void *arg, CatDb *db, int64_t id, bool is_dir, const std::string &dir,
            std::string *made) {
  WalkLog *log = static_cast<WalkLog *>(arg);
  log->placed[id] = dir;
  if (id == log->abort_after) be_set_flag(kBeAbortRequested, true);
  if (id == log->fail_id) return -3;
  if (is_dir) {
    CatDbNode n;
    if (catdb_get_node(db, id, &n) != 0) return -1;
    *made = dir + "/" + (n.name.empty() ? "root" : n.name);
  }
  return 0;
}

TEST_F(CatDbTest, ApplyWalkUnselectsWhatSucceededAndKeepsTheRest) {
  build(kSmallTree);
  open_read();
  ASSERT_EQ(catdb_set_all(db_, 1), 0);
  WalkLog log;
  log.fail_id = 4;
  EXPECT_EQ(catdb_apply_to_selection(db_, CATDB_ROOT_ALIAS, "/dest",
                                     CATDB_APPLY_SELECTED_ONLY | CATDB_APPLY_UNSELECT, walk_cb,
                                     &log),
            -3);
  EXPECT_EQ(log.placed[7], "/dest/root/B/C");
  EXPECT_EQ(log.placed[3], "/dest/root/A");
  const int expect[8] = {0, 2, 2, 0, 1, 0, 0, 0};
  for (int64_t id = 1; id <= 7; ++id) EXPECT_EQ(state(id), expect[id]) << id;
  TreeInfo t = counts();
  EXPECT_EQ(t.numFiles, 1u);
  EXPECT_EQ(t.numFolders, 2u);
  EXPECT_EQ(t.estimatedSize, 200u);

  // Selected only: the unselected subtree of B is not visited.
  log = WalkLog{};
  EXPECT_EQ(catdb_apply_to_selection(db_, 1, "/d", CATDB_APPLY_SELECTED_ONLY, walk_cb, &log), 0);
  EXPECT_EQ(log.placed.size(), 3u);  // root, A, f2
  EXPECT_EQ(log.placed.count(5), 0u);
}

TEST_F(CatDbTest, ApplyWalkStopsOnAbortAndSkipsAFailedFolder) {
  build(kSmallTree);
  open_read();
  ASSERT_EQ(catdb_set_all(db_, 1), 0);
  WalkLog log;
  log.fail_id = 2;  // folder A cannot be made
  EXPECT_EQ(catdb_apply_to_selection(db_, 1, "/d", CATDB_APPLY_UNSELECT, walk_cb, &log), -3);
  EXPECT_EQ(log.placed.count(3), 0u);
  EXPECT_EQ(log.placed.count(7), 1u);
  EXPECT_EQ(state(3), 1);
  EXPECT_EQ(state(5), 0);
  EXPECT_EQ(state(1), 2);

  log = WalkLog{};
  log.abort_after = 3;
  ASSERT_EQ(catdb_set_all(db_, 1), 0);
  EXPECT_EQ(catdb_apply_to_selection(db_, 1, "/d", 0, walk_cb, &log), -5);
  EXPECT_EQ(log.placed.count(4), 0u);
  EXPECT_EQ(log.placed.count(7), 0u);
}

TEST_F(CatDbTest, ListingMarkingAndRecoveryFromTwoThreads) {
  // root / 4 folders / 200 files each.
  std::vector<Row> rows;
  int64_t id = 2;
  for (int f = 0; f < 4; ++f) {
    int64_t folder = id++;
    rows.push_back({folder, 1, true, 0, "F"});
    for (int i = 0; i < 200; ++i) rows.push_back({id++, folder, false, 10, "x"});
  }
  build(rows);
  open_read();
  const int64_t last = id - 1;
  // The two threads overlap by construction, whatever the machine's load: both start at one
  // barrier, the marking goes on until the listing has made a few walks, and the listing goes
  // on until the marking is done.
  constexpr int kMinWalks = 5;
  std::atomic<bool> stop{false};
  std::atomic<bool> listingEnded{false};  // also after a failed check: the marker then ends
  std::atomic<int> walks{0};
  std::latch start(2);
  std::thread marker([&] {
    start.arrive_and_wait();
    for (int round = 0; round < 30 || (walks.load() < kMinWalks && !listingEnded); ++round)
      for (int64_t k = 3; k <= last; k += 7) catdb_node_select(db_, k, (round + k) & 1);
    stop = true;
  });
  start.arrive_and_wait();
  [&] {
    while (!stop) {
      std::vector<int64_t> kids;
      int64_t per_state[3];
      ASSERT_EQ(catdb_get_children_keynums(db_, 2, &kids, per_state), 0);
      ASSERT_EQ(kids.size(), 200u);
      ASSERT_EQ(per_state[0] + per_state[1] + per_state[2], 200);
      WalkLog log;
      catdb_apply_to_selection(db_, 1, "/d", CATDB_APPLY_SELECTED_ONLY | CATDB_APPLY_UNSELECT,
                               walk_cb, &log);
      ++walks;
    }
  }();
  listingEnded = true;
  marker.join();
  EXPECT_GE(walks.load(), kMinWalks);
  // The counts agree with the states, whatever the interleaving was.
  uint64_t files = 0, folders = 0;
  for (int64_t k = 1; k <= last; ++k) {
    int s = state(k);
    bool dir = false;
    ASSERT_EQ(catdb_node_kind(db_, k, &dir, nullptr), 0);
    if (s != 0) ++(dir ? folders : files);
  }
  TreeInfo t = counts();
  EXPECT_EQ(t.numFiles, files);
  EXPECT_EQ(t.numFolders, folders);
  EXPECT_EQ(t.estimatedSize, files * 10);
  reopen();
  EXPECT_EQ(counts().numFiles, files);
}

}  // namespace
