// Tests of catalog construction: the folder tree with its instance splitting, ids and sequence
// numbers (through a recording writer), the file flags, the names file with hostile offsets,
// the create-nodes pass into a real "cat.db", and a deep scan through the engine that leaves
// a complete catalog of the planted files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "catalog/catbuild.h"
#include "catalog/catdb.h"
#include "scan/carve.h"
#include "foundation/belog.h"
#include "foundation/cx_string.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/notify.h"
#include "front/vkengine.h"
#include "foundation/fileobj.h"
#include "modules/fm.h"
#include "modules/plant_module.h"
#include "support/engine_reset.h"
#include "support/test_files.h"
#include "support/test_host.h"

namespace {

using lvtest::TempDir;

// ===== Rows as the catalog sees them ============================================================

struct Row {
  // One node as both the recording writer and read_catalog fill it; the recorder sets only name,
  // ids, start, size and flags, so num_children and the HFS codes keep -1 in its rows, and -1 also
  // stands for a NULL column read from the database.
  std::string name;
  int64_t id = 0;
  int64_t pid = 0;
  bool is_dir = false;
  int64_t num_children = -1;  // -1: NULL
  int64_t start = 0;
  int64_t size = 0;
  int64_t flags = -1;         // -1: NULL
  int64_t hfs_type = -1;
  int64_t hfs_creator = -1;
};

// Collects what the tree writes, in order.
struct Recorder {
  // Rows in the order the writer was called; the tests index into this vector by position, so the
  // order is part of what they check.
  std::vector<Row> rows;
  // Set to 3 by FolderThatCannotBeWrittenKeepsItsFilesOutUntilItIs so that the first write of
  // "JPEG" is refused.
  int64_t fail_folder_id = 0;  // a folder write with this id fails

  // Folder callback: a refused write returns -40 and records nothing, so the vector holds only
  // writes the tree saw succeed.
  static int folder(void *arg, const char *name, int64_t id, int64_t pid) {
    auto *r = static_cast<Recorder *>(arg);
    if (id == r->fail_folder_id) return -40;
    Row row;
    row.name = name;
    row.id = id;
    row.pid = pid;
    row.is_dir = true;
    r->rows.push_back(row);
    return 0;
  }
  // File callback: copies only the positional fields and never fails, so every file the tree hands
  // over ends up as a row.
  static int file(void *arg, const CatDbNode &n) {
    Row row;
    row.name = n.name;
    row.id = n.id;
    row.pid = n.pid;
    row.start = n.start;
    row.size = n.size;
    row.flags = n.flags;
    static_cast<Recorder *>(arg)->rows.push_back(row);
    return 0;
  }
  // Points the tree's writer at this recorder. The Recorder must stay alive while the tree writes,
  // which is why TypeFoldersBelongToTheEnginesTree clears the writer before its recorder goes out
  // of scope.
  void install() {
    CatNodeWriter w;
    w.write_folder = folder;
    w.write_file = file;
    w.arg = this;
    catb_set_writer(&w);
  }
};

// Reads every node ordered by id, so row index follows creation order when ids are handed out in
// sequence. An open failure adds a gtest failure and returns no rows.
std::vector<Row> read_catalog(const std::string &dbPath) {
  std::vector<Row> rows;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "can't open " << dbPath;
    // SQLite can hand back a connection handle even when opening fails, so the handle is closed on
    // this path too.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt *st = nullptr;
  const char *sql =
      "SELECT name,id,pid,is_dir,num_children,start,size,flags,hfs_type,hfs_creator FROM nodes "
      "ORDER BY id;";
  // If preparing fails, st stays null and the loop below never steps; finalizing a null statement
  // is a no-op in SQLite.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Maps SQL NULL to -1 so a nullable column fits an int64 field of Row.
  auto opt = [&](int col) {
    return sqlite3_column_type(st, col) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, col);
  };
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    const unsigned char *name = sqlite3_column_text(st, 0);
    // A NULL name comes back as a null pointer and is stored as an empty string.
    r.name = name != nullptr ? reinterpret_cast<const char *>(name) : "";
    r.id = sqlite3_column_int64(st, 1);
    r.pid = sqlite3_column_int64(st, 2);
    r.is_dir = sqlite3_column_int64(st, 3) != 0;
    r.num_children = opt(4);
    r.start = sqlite3_column_int64(st, 5);
    r.size = sqlite3_column_int64(st, 6);
    r.flags = opt(7);
    r.hfs_type = opt(8);
    r.hfs_creator = opt(9);
    rows.push_back(r);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// True only if an index named "pid_indx" exists. Any open or prepare failure yields false, which
// the suspension test relies on to show the index step has not run yet.
bool has_pid_index(const std::string &dbPath) {
  sqlite3 *db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='index';", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        if (std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))) == "pid_indx")
          found = true;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return found;
}

// Follows parents up to the root; false on a missing parent or a cycle.
bool reachable(const std::map<int64_t, Row> &byId, int64_t id) {
  // The 100-step guard turns a parent cycle into a false result instead of an endless loop; a
  // chain deeper than 100 would also count as unreachable.
  for (int guard = 0; guard < 100; ++guard) {
    // The root counts as reachable without a row of its own, since the recorder never receives the
    // root.
    if (id == CATB_ROOT_ID) return true;
    auto it = byId.find(id);
    if (it == byId.end()) return false;
    id = it->second.pid;
  }
  return false;
}

// By default the span is a complete parsed file; only start, end, module id and flags are set, and
// every other field stays zero.
Span file_span(uint32_t fmId, uint64_t start, uint64_t end, uint8_t flags = SPAN_START | SPAN_PARSED | SPAN_END_FOUND) {
  Span s{};
  s.start = start;
  s.end = end;
  s.fm_id = fmId;
  s.flags = flags;
  return s;
}

// A stand-in module that files into "Images/JPEG" with default names.
constexpr uint32_t kJpegId = fm_id("tjpg");
// Reuses the module if an earlier test already registered it, so all tests share one. Otherwise it
// registers a module with no operations and a single file type whose path puts files under
// "Images/JPEG"; the tests expect names like "F00001.jpg".
FileModule *jpeg_standin() {
  if (FileModule *m = fm_find(kJpegId)) return m;
  // Static, so the operations table outlives this call for as long as the module may use it.
  static const FmSimpleOps kOps = {nullptr, nullptr, nullptr, nullptr};
  FileModule *m = fil_module_new(kJpegId, &kOps);
  if (m != nullptr) fm_add_file_type(m, 0, "Images/JPEG/F.jpg", 0);
  return m;
}

class CatBuildTest : public testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  // Turns console logging off, clears loaded strings the same way
  // CategoryRowsAreLocalizedAndKeepTheirInstanceNumber restores them, and lowers the abort flag so
  // one test's abort does not reach the next.
  void SetUp() override {
    belog_set_console(false);
    lstr_reset();
    lstr_none();
    be_set_flag(kBeAbortRequested, false);
  }
  void TearDown() override {
    // Lowered again so a test that raised the flag and then failed an assertion cannot leave it
    // set.
    be_set_flag(kBeAbortRequested, false);
  }
};

// ===== The folder tree ==========================================================================

TEST_F(CatBuildTest, TwentyFiveThousandFilesSplitIntoJpegJpeg1Jpeg2WithRunningNames) {
  FileModule *m = jpeg_standin();
  ASSERT_NE(m, nullptr);
  Recorder rec;
  rec.install();
  // A fresh tree with at most 10000 entries per folder. Worked ids: Images 2, JPEG 3, files
  // 4–10003, JPEG1 10004, files 10005–20004, JPEG2 20005, files 20006–25005.
  catb_reset_tree(10000);
  for (uint64_t i = 0; i < 25000; ++i)
    ASSERT_EQ(catb_default_name_file(m, file_span(kJpegId, i * 512, i * 512 + 100)), 0);

  std::vector<Row> folders;
  std::map<int64_t, int> filesPerFolder;
  std::vector<std::string> names;
  // The root itself is never written, so the first recorded id is CATB_ROOT_ID + 1.
  int64_t lastId = CATB_ROOT_ID;
  for (const Row &r : rec.rows) {
    EXPECT_EQ(r.id, lastId + 1) << "ids are given out in creation order";
    lastId = r.id;
    if (r.is_dir) folders.push_back(r);
    else {
      // Files are counted per parent id so each instance's share can be checked against its folder
      // id.
      filesPerFolder[r.pid]++;
      names.push_back(r.name);
    }
  }
  // Only the folders that received files have rows, each written before its first file.
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0].name, "Images");
  EXPECT_EQ(folders[0].id, 2);
  EXPECT_EQ(folders[0].pid, CATB_ROOT_ID);
  const char *kInstances[] = {"JPEG", "JPEG1", "JPEG2"};
  // Each split folder takes the next id after the last file of the folder before it: 3 + 10000 + 1
  // = 10004, then 10004 + 10000 + 1 = 20005.
  const int64_t kIds[] = {3, 10004, 20005};
  const int kCounts[] = {10000, 10000, 5000};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kInstances[i]);
    EXPECT_EQ(folders[static_cast<size_t>(i) + 1].name, kInstances[i]);
    EXPECT_EQ(folders[static_cast<size_t>(i) + 1].id, kIds[i]);
    EXPECT_EQ(folders[static_cast<size_t>(i) + 1].pid, 2);
    EXPECT_EQ(filesPerFolder[kIds[i]], kCounts[i]);
  }
  ASSERT_EQ(names.size(), 25000u);
  EXPECT_EQ(names.front(), "F00001.jpg");
  EXPECT_EQ(names[9999], "F10000.jpg");
  EXPECT_EQ(names[10000], "F10001.jpg");  // sequence numbers run on across instances
  EXPECT_EQ(names.back(), "F25000.jpg");
  // 25000 files, 4 folders and the root give 25005.
  EXPECT_EQ(catb_biggest_id(), 25005);
  // The path names the first instance, yet the number shown is 25001: one sequence runs across
  // JPEG, JPEG1 and JPEG2.
  EXPECT_EQ(catb_sequence_text(catb_folder_for_path("Images/JPEG")), "25001");
}

TEST_F(CatBuildTest, SequenceTextPadsToFiveDigitsAndDoesNotAdvance) {
  // A path below a category that does not exist yet is created on demand, so the lookup returns a
  // new folder.
  CatFolder *f = catb_folder_for_path("Misc/SeqTest");
  ASSERT_NE(f, nullptr);
  const std::pair<uint32_t, const char *> kCases[] = {
      {1, "00001"}, {42, "00042"}, {99999, "99999"}, {100000, "100000"}};
  for (const auto &c : kCases) {
    // Writing next_sequence directly sets the number; the cases show at least five digits,
    // zero-padded, and no truncation at six.
    f->next_sequence = c.first;
    EXPECT_EQ(catb_sequence_text(f), c.second);
    EXPECT_EQ(catb_sequence_text(f), c.second) << "reading does not advance";
  }
}

TEST_F(CatBuildTest, FoldersAreFoundByPathAndBadPathsRefused) {
  CatFolder *jpeg = catb_folder_for_path("Images/JPEG");
  ASSERT_NE(jpeg, nullptr);
  // A second lookup returns the same pointer: lookups find existing folders instead of making
  // duplicates.
  EXPECT_EQ(catb_folder_for_path("Images/JPEG"), jpeg);
  EXPECT_EQ(jpeg->parent, catb_folder_for_path("Images"));
  EXPECT_EQ(jpeg->parent->parent, catb_root());
  // Refused forms: an empty path, a leading slash, an empty component and a trailing slash.
  for (const char *bad : {"", "/Images", "Images//JPEG", "Images/"})
    EXPECT_EQ(catb_folder_for_path(bad), nullptr) << bad;
  EXPECT_EQ(catb_folder_for_path(nullptr), nullptr);
  // The eight categories exist from the start, below the root.
  int categories = 0;
  // Walks the root's child list and counts children whose key is one of the eight category names.
  for (CatFolder *c = catb_root()->first_child; c != nullptr; c = c->next_sibling)
    for (const char *name : {"Archives", "Images", "Audio", "Movies", "Text", "Documents", "Mail", "Misc"})
      if (c->key == name) ++categories;
  EXPECT_EQ(categories, 8);
}

// Limits at or below the number of entries of the categories split the categories too; the
// root never splits and every file stays reachable.
TEST_F(CatBuildTest, TinyLimitsSplitParentsButNeverTheRoot) {
  FileModule *jpeg = jpeg_standin();
  FileModule *plant = plant_register();
  ASSERT_NE(jpeg, nullptr);
  ASSERT_NE(plant, nullptr);
  for (int64_t limit : {1, 2, 3}) {
    SCOPED_TRACE(limit);
    Recorder rec;
    rec.install();
    catb_reset_tree(limit);
    for (uint64_t i = 0; i < 7; ++i) {
      ASSERT_EQ(catb_default_name_file(jpeg, file_span(kJpegId, i * 512, i * 512 + 10)), 0);
      ASSERT_EQ(catb_default_name_file(plant, file_span(PLANT_FM_ID, i * 512, i * 512 + 20)), 0);
    }
    std::map<int64_t, Row> byId;
    std::map<int64_t, int> entries;
    std::set<std::pair<int64_t, std::string>> siblingNames;
    int files = 0;
    for (const Row &r : rec.rows) {
      // The root row exists before any write, so a write of it would duplicate it.
      EXPECT_NE(r.id, CATB_ROOT_ID) << "the root is never written again";
      EXPECT_NE(r.pid, 0) << "only the root has no parent";
      byId[r.id] = r;
      // Rows are counted per parent; after the loop, every parent except the root must hold no
      // more than the limit.
      entries[r.pid]++;
      if (r.is_dir) {
        // Instances of one folder get distinct names, so no two folders under one parent may share
        // a name.
        EXPECT_TRUE(siblingNames.insert({r.pid, r.name}).second) << "two folders named " << r.name;
      } else {
        ++files;
      }
    }
    EXPECT_EQ(files, 14);
    for (const auto &e : entries) {
      if (e.first != CATB_ROOT_ID) {
        EXPECT_LE(e.second, limit) << "folder " << e.first;
      }
    }
    // Fails if any row names a parent that was never written, for example one whose folder write
    // was lost.
    for (const Row &r : rec.rows) EXPECT_TRUE(reachable(byId, r.id)) << r.name;
  }
}

// Category rows carry the localized name; paths still find the folders by internal name.
TEST_F(CatBuildTest, CategoryRowsAreLocalizedAndKeepTheirInstanceNumber) {
  // The "JPEG" entry is a type folder, not a category, and the expected rows show it keeps its own
  // name.
  static const char kStrings[] = "\"Images\" = \"Bilder\";\n\"JPEG\" = \"not a category\";\n";
  lstr_reset();
  // sizeof counts the closing NUL, which is not part of the text.
  ASSERT_EQ(lstr_load(kStrings, sizeof kStrings - 1), 0);
  FileModule *m = jpeg_standin();
  Recorder rec;
  rec.install();
  // Worked case with limit 1: Images holds JPEG with one file. The second file needs JPEG1, and
  // Images is full, so Images splits into Bilder1 to hold JPEG1. That gives the order Bilder,
  // JPEG, Bilder1, JPEG1.
  catb_reset_tree(1);
  for (uint64_t i = 0; i < 2; ++i) ASSERT_EQ(catb_default_name_file(m, file_span(kJpegId, i, i + 1)), 0);
  // Restores the no-strings state so later tests see unlocalized names.
  lstr_reset();
  lstr_none();
  std::vector<std::string> folders;
  for (const Row &r : rec.rows)
    if (r.is_dir) folders.push_back(r.name);
  EXPECT_EQ(folders, (std::vector<std::string>{"Bilder", "JPEG", "Bilder1", "JPEG1"}));
  // The lookup uses the internal name "Images" although the row was written as "Bilder", and it
  // lands on the first instance, the same folder as the type's folder.
  EXPECT_EQ(catb_folder_for_path("Images/JPEG"), catb_type_folder(m->types[0]));
}

// A type's folder belongs to the engine's tree, not to the module: the modules outlive an
// engine's state, and a new state files the same type into folders of its own tree.
TEST_F(CatBuildTest, TypeFoldersBelongToTheEnginesTree) {
  FileModule *m = jpeg_standin();
  ASSERT_NE(m, nullptr);
  for (int round = 0; round < 2; ++round) {
    Recorder rec;
    rec.install();
    // A limit of 0 means no limit, so the single file needs only Images and JPEG.
    catb_reset_tree(0);
    ASSERT_EQ(catb_default_name_file(m, file_span(kJpegId, 0, 100)), 0);
    EXPECT_EQ(catb_type_folder(m->types[0]), catb_folder_for_path("Images/JPEG"));
    ASSERT_EQ(rec.rows.size(), 3u);  // "Images", "JPEG" and the file, in each tree
    // The sequence starts at 00001 again in each round, so it belongs to the tree and not to the
    // module.
    EXPECT_EQ(rec.rows[2].name, "F00001.jpg");
    // Cleared so the tree never keeps a pointer to this round's recorder after the recorder goes
    // out of scope.
    catb_set_writer(nullptr);
    state_.renew();
  }
}

TEST_F(CatBuildTest, ZeroMeansNoLimit) {
  FileModule *m = jpeg_standin();
  Recorder rec;
  rec.install();
  catb_reset_tree(0);
  // 12000 files exceed the 10000 used elsewhere, so a split here would show that 0 was read as a
  // limit.
  for (uint64_t i = 0; i < 12000; ++i) ASSERT_EQ(catb_default_name_file(m, file_span(kJpegId, i, i + 1)), 0);
  int folders = 0;
  for (const Row &r : rec.rows) folders += r.is_dir ? 1 : 0;
  EXPECT_EQ(folders, 2);  // Images, JPEG
}

TEST_F(CatBuildTest, FolderThatCannotBeWrittenKeepsItsFilesOutUntilItIs) {
  FileModule *m = jpeg_standin();
  Recorder rec;
  rec.fail_folder_id = 3;  // "JPEG" the first time
  rec.install();
  catb_reset_tree(10000);
  // The folder write fails, so the file is refused with -1 and nothing of it is recorded.
  EXPECT_EQ(catb_default_name_file(m, file_span(kJpegId, 0, 10)), -1);
  // The tree tries the folder again. The recorder refuses any write with id 3, so this successful
  // retry did not carry id 3.
  EXPECT_EQ(catb_default_name_file(m, file_span(kJpegId, 512, 600)), 0);
  std::map<int64_t, Row> byId;
  for (const Row &r : rec.rows) byId[r.id] = r;
  for (const Row &r : rec.rows) EXPECT_TRUE(reachable(byId, r.id)) << r.name;
  ASSERT_EQ(rec.rows.size(), 3u);  // Images, JPEG (second try), the second file
  // The refused file used no sequence number: the first file that was written is still number
  // 00001.
  EXPECT_EQ(rec.rows[2].name, "F00001.jpg");
}

// ===== File rows ================================================================================

TEST_F(CatBuildTest, FileFlagsSizeAndNameFromTheSpan) {
  struct Case {
    uint8_t spanFlags;
    int32_t flags;
  };
  // End found wins over bad, bad alone gives the bad flag, and a parsed span without either gives
  // no flag.
  const Case kCases[] = {
      {SPAN_START | SPAN_END_FOUND, CATDB_FLAG_COMPLETE},
      {SPAN_START | SPAN_BAD, CATDB_FLAG_BAD},
      {SPAN_START | SPAN_END_FOUND | SPAN_BAD, CATDB_FLAG_COMPLETE},
      {SPAN_START | SPAN_PARSED, 0},
  };
  for (const Case &c : kCases) EXPECT_EQ(catb_file_flags(c.spanFlags), c.flags) << int(c.spanFlags);

  Recorder rec;
  rec.install();
  catb_reset_tree(10000);
  // Creating Misc/Rows writes Misc and Rows before the first file, so the file rows are rows[2]
  // and rows[3].
  CatFolder *f = catb_folder_for_path("Misc/Rows");
  // Size is end minus start: 4873 − 4096 = 777.
  Span s = file_span(kJpegId, 4096, 4096 + 777, SPAN_START | SPAN_BAD);
  // Each invalid byte sequence becomes U+FFFD (EF BF BD), as the check on rows[2] shows.
  ASSERT_EQ(catb_add_file(f, "bad \xC3( name \xFF", s, 1234), 0);
  s.end = s.start - 1;  // a damaged span ends before it starts: size 0, never negative
  ASSERT_EQ(catb_add_file(f, "short", s, 1234), 0);
  // A start of 2^63 does not fit a signed 64-bit start, so the file is refused and adds no row.
  s.start = uint64_t{1} << 63;
  EXPECT_EQ(catb_add_file(f, "far", s, 1234), -1);
  ASSERT_EQ(rec.rows.size(), 4u);
  EXPECT_EQ(rec.rows[2].size, 777);
  EXPECT_EQ(rec.rows[2].start, 4096);
  EXPECT_EQ(rec.rows[2].flags, CATDB_FLAG_BAD);
  EXPECT_EQ(rec.rows[2].name, "bad \xEF\xBF\xBD( name \xEF\xBF\xBD");  // stored as valid UTF-8
  EXPECT_EQ(rec.rows[3].size, 0);
}

// ===== The names file ===========================================================================

class NamesTest : public CatBuildTest {
 protected:
  // Each test gets a carve context in its own temporary directory and a names file opened with
  // "w", so the file starts empty.
  void SetUp() override {
    CatBuildTest::SetUp();
    ctx = carve_new(dir.path().c_str(), "Reconstructed Files");
    ASSERT_NE(ctx, nullptr);
    ctx->names = file_open((dir / "cbrnames").c_str(), "w", FILE_KIND_FD);
    ASSERT_NE(ctx->names, nullptr);
  }
  void TearDown() override {
    carve_free(ctx);
    CatBuildTest::TearDown();
  }
  TempDir dir;
  CarveContext *ctx = nullptr;
};

TEST_F(NamesTest, AppendedNamesReadBackAtTheirOffsets) {
  const int64_t a = catb_names_append(ctx, "Summer song");
  const int64_t b = catb_names_append(ctx, "Ünïcödé title");
  // "Summer song" takes 11 bytes plus its NUL, so the next name starts at 3 + 12 = 15.
  EXPECT_EQ(a, 3);  // after the head "xx\0"
  EXPECT_EQ(b, 3 + 12);
  // Empty and null names are refused with -1.
  EXPECT_EQ(catb_names_append(ctx, ""), -1);
  EXPECT_EQ(catb_names_append(ctx, nullptr), -1);
  EXPECT_EQ(lvtest::read_file(dir / "cbrnames").substr(0, 3), std::string("xx\0", 3));
  EXPECT_EQ(catb_names_read(ctx, a), "Summer song");
  EXPECT_EQ(catb_names_read(ctx, b), "Ünïcödé title");

  // Reopened for appending (a resumed parse), offsets go on.
  file_close(ctx->names);
  file_free(&ctx->names);
  ctx->names = file_open((dir / "cbrnames").c_str(), "a", FILE_KIND_FD);
  const int64_t c = catb_names_append(ctx, "third");
  EXPECT_GT(c, b);
  EXPECT_EQ(catb_names_read(ctx, c), "third");
  EXPECT_EQ(catb_names_read(ctx, b), "Ünïcödé title");
}

TEST_F(NamesTest, HostileOffsetsAndUnterminatedStringsGiveNoName) {
  // The file is now "xx\0", "name\0" and then "tail" with no NUL, 12 bytes in all.
  const int64_t a = catb_names_append(ctx, "name");
  // The file ends inside a string: nothing past the end is read.
  ASSERT_EQ(file_write(ctx->names, "tail", 4), 4);
  const int64_t size = 3 + 5 + 4;
  // The offsets fall in the head, are negative, sit at or past the end, take the 64-bit extremes,
  // or point into the unterminated "tail" (8 and 11). Each must give -1.
  const int64_t kOffsets[] = {0, 1, 2, -1, size, size + 1, INT64_MAX, INT64_MIN, size - 4, size - 1};
  char buf[64];
  for (int64_t off : kOffsets) {
    SCOPED_TRACE(off);
    // Filling with 'z' shows the read clears the first byte even when it fails.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(catb_names_read(ctx, off, buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], '\0');
  }
  EXPECT_EQ(catb_names_read(ctx, a), "name");
  // The string form of the read gives an empty name when there is no context.
  EXPECT_EQ(catb_names_read(nullptr, a), "");
}

TEST_F(NamesTest, LongNamesAreCutToTheBufferOnACharacterBoundary) {
  const int64_t a = catb_names_append(ctx, "abcdefghij");
  const int64_t b = catb_names_append(ctx, "ab\xC3\xA9xyz");  // "abéxyz"
  struct Case {
    int64_t offset;
    size_t cap;
    const char *want;
  };
  // The capacity includes the NUL: 8 leaves room for 7 letters, 11 fits all 10, and 1 only the
  // NUL. For b, a capacity of 4 would end on the lead byte 0xC3, so the cut falls back to "ab"; 5
  // fits the whole "é".
  const Case kCases[] = {
      {a, 8, "abcdefg"}, {a, 11, "abcdefghij"}, {a, 1, ""}, {b, 4, "ab"}, {b, 5, "ab\xC3\xA9"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.cap);
    std::vector<char> buf(c.cap, 'z');
    // The return value is the number of bytes copied, without the NUL.
    EXPECT_EQ(catb_names_read(ctx, c.offset, buf.data(), c.cap), static_cast<int>(std::strlen(c.want)));
    EXPECT_STREQ(buf.data(), c.want);
  }
}

TEST_F(NamesTest, AppendWithoutAnOpenFileFails) {
  file_close(ctx->names);
  file_free(&ctx->names);
  // With the names file closed and freed there is nowhere to append, so the call fails.
  EXPECT_EQ(catb_names_append(ctx, "x"), -1);
}

// ===== The create-nodes pass ====================================================================

class CreateNodesTest : public CatBuildTest {
 protected:
  // The context uses the catalog operations under CBR.1. The names file is written with only its
  // three-byte head, because the create-nodes pass reads it.
  void SetUp() override {
    CatBuildTest::SetUp();
    ASSERT_NE(plant_register(), nullptr);
    ctx = carve_new((dir / "CBR.1").c_str(), "Reconstructed Files", nullptr, catb_catalog_ops());
    ASSERT_NE(ctx, nullptr);
    lvtest::write_file(dir / "CBR.1/cbrnames", std::string("xx\0", 3));
  }
  void TearDown() override {
    carve_free(ctx);
    CatBuildTest::TearDown();
  }
  // Encodes each span into a fixed SPAN_BYTES record, writes them all as the spans file and tells
  // the context how many there are.
  void write_spans(const std::vector<Span> &spans) {
    std::string bytes;
    for (const Span &s : spans) {
      uint8_t rec[SPAN_BYTES];
      span_encode(s, rec);
      bytes.append(reinterpret_cast<const char *>(rec), SPAN_BYTES);
    }
    lvtest::write_file(dir / "CBR.1/spans", bytes);
    ctx->n_spans = static_cast<int64_t>(spans.size());
  }
  std::string db_path() const { return dir / "CBR.1/cat.db"; }
  TempDir dir;
  CarveContext *ctx = nullptr;
};

TEST_F(CreateNodesTest, EveryStartSpanOfAKnownModuleBecomesOneFileNode) {
  // This span lacks the end-found flag, so per catb_file_flags it is stored as bad; its type code
  // is nonzero, so it fills hfs_type.
  Span typed = file_span(PLANT_FM_ID, 8192, 8192 + 4000, SPAN_START | SPAN_PARSED | SPAN_BAD);
  typed.type_code = fm_id("PLNT");
  std::vector<Span> spans = {
      file_span(PLANT_FM_ID, 0, 1000),
      file_span(PLANT_FM_ID, 1024, 1024 + 12, SPAN_PARSED),  // no start flag: not a file
      file_span(fm_id("zzzz"), 2048, 3000),                  // no such module: skipped
      file_span(PLANT_FM_ID, 4096, 4096 + 2048),
      typed,
  };
  write_spans(spans);
  // The pass leaves the catalog closed; the index and the children counts are separate calls that
  // follow.
  ASSERT_EQ(carve_create_nodes(ctx), 0);
  EXPECT_EQ(ctx->catalog_mode, CARVE_CATALOG_CLOSED);
  ASSERT_EQ(carve_index_catalog(ctx), 0);
  ASSERT_EQ(carve_fill_children_counts(ctx), 0);

  std::vector<Row> rows = read_catalog(db_path());
  // Only the first, fourth and fifth spans become files: one lacks the start flag and one names no
  // registered module.
  ASSERT_EQ(rows.size(), 6u);  // root, Misc, Plant, three files
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].pid, 0);
  EXPECT_EQ(rows[1].name, "Misc");
  EXPECT_EQ(rows[1].pid, 1);
  // After the counts step, Misc holds one child (Plant) and Plant holds the three files.
  EXPECT_EQ(rows[1].num_children, 1);
  EXPECT_EQ(rows[2].name, "Plant");
  EXPECT_EQ(rows[2].pid, rows[1].id);
  EXPECT_EQ(rows[2].num_children, 3);
  const std::pair<int64_t, int64_t> kFiles[] = {{0, 1000}, {4096, 2048}, {8192, 4000}};
  for (size_t i = 0; i < 3; ++i) {
    const Row &r = rows[3 + i];
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(r.is_dir);
    EXPECT_EQ(r.pid, rows[2].id);
    // Files are numbered in span order, P00001 to P00003.
    EXPECT_EQ(r.name, cx_format("P%05zu.plnt", i + 1));
    EXPECT_EQ(r.start, kFiles[i].first);
    EXPECT_EQ(r.size, kFiles[i].second);
  }
  EXPECT_EQ(rows[3].flags, CATDB_FLAG_COMPLETE);
  EXPECT_EQ(rows[3].hfs_type, -1);  // no codes: NULL
  EXPECT_EQ(rows[5].flags, CATDB_FLAG_BAD);
  EXPECT_EQ(rows[5].hfs_type, fm_id("PLNT"));
  EXPECT_TRUE(has_pid_index(db_path()));
}

TEST_F(CreateNodesTest, ARunAgainReplacesTheCatalogAndTranslatedSpansFindTheirModule) {
  // Spans stored under "oldp" with subtype 7 are mapped to the plant module, so the second span
  // below becomes a file.
  ctx->fm_translation.push_back({fm_id("oldp"), 7, PLANT_FM_ID, 0});
  Span old = file_span(fm_id("oldp"), 512, 900);
  old.subtype = 7;
  write_spans({file_span(PLANT_FM_ID, 0, 100), old});
  ASSERT_EQ(carve_create_nodes(ctx), 0);
  // A second run replaces the first catalog instead of adding to it.
  ASSERT_EQ(carve_create_nodes(ctx), 0);
  std::vector<Row> rows = read_catalog(db_path());
  ASSERT_EQ(rows.size(), 5u);  // root, Misc, Plant, two files: nothing twice
  EXPECT_EQ(rows[4].start, 512);
  // 900 − 512 = 388.
  EXPECT_EQ(rows[4].size, 388);
}

TEST_F(CreateNodesTest, FailuresAndAbortEndThePassWithTheirStatus) {
  write_spans({file_span(PLANT_FM_ID, 0, 100)});
  be_set_flag(kBeAbortRequested, true);
  // An abort ends the pass with -5, and the catalog is left closed, as after every failure below.
  EXPECT_EQ(carve_create_nodes(ctx), -5);
  be_set_flag(kBeAbortRequested, false);
  EXPECT_EQ(ctx->catalog_mode, CARVE_CATALOG_CLOSED);

  std::filesystem::remove(dir / "CBR.1/spans");
  EXPECT_EQ(carve_create_nodes(ctx), -1);
  EXPECT_EQ(ctx->catalog_mode, CARVE_CATALOG_CLOSED);

  write_spans({file_span(PLANT_FM_ID, 0, 100)});
  std::filesystem::remove(dir / "CBR.1/cbrnames");
  EXPECT_EQ(carve_create_nodes(ctx), -1);  // building reads the names file
  EXPECT_EQ(ctx->catalog_mode, CARVE_CATALOG_CLOSED);
  // 9 is refused as a catalog mode.
  EXPECT_EQ(carve_set_catalog_mode(ctx, 9), -1);
}

TEST_F(CreateNodesTest, EmptySpansGiveACatalogWithTheRootOnly) {
  write_spans({});
  ASSERT_EQ(carve_create_nodes(ctx), 0);
  ASSERT_EQ(carve_index_catalog(ctx), 0);
  ASSERT_EQ(carve_fill_children_counts(ctx), 0);
  std::vector<Row> rows = read_catalog(db_path());
  // With no spans only the root row is written; no category folders get rows.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, CATB_ROOT_ID);
}

// A suspension between steps keeps the step reached; the resume runs the rest.
TEST_F(CreateNodesTest, SuspensionBetweenCatalogStepsResumesAtTheNextStep) {
  write_spans({file_span(PLANT_FM_ID, 0, 100), file_span(PLANT_FM_ID, 512, 700)});
  // Suspends at the n-th "cbr post" checkpoint only, and never at a resume point.
  struct Hooks {
    int suspendAfter = 0;  // the n-th "cbr post" checkpoint suspends
    int seen = 0;
    static bool suspend(void *arg, const char *name) {
      auto *h = static_cast<Hooks *>(arg);
      return std::strcmp(name, "cbr post") == 0 && ++h->seen == h->suspendAfter;
    }
    static bool resume(void *, const char *) { return false; }
  } hooks;
  hooks.suspendAfter = 1;
  ctx->suspend_at = Hooks::suspend;
  ctx->resume_at = Hooks::resume;
  ctx->suspend_arg = &hooks;
  // Starting at step 1 skips parsing, since the spans are already written.
  ctx->postprocess_step = 1;  // the spans are parsed already
  // The suspension returns -21 with step 2 reached: the nodes exist (5 rows) but the index has not
  // been built.
  EXPECT_EQ(carve_postprocess(ctx, false), -21);
  EXPECT_EQ(ctx->postprocess_step, 2);
  EXPECT_EQ(ctx->catalog_mode, CARVE_CATALOG_CLOSED);
  EXPECT_FALSE(has_pid_index(db_path()));
  EXPECT_EQ(read_catalog(db_path()).size(), 5u);

  // Resuming runs the remaining steps up to 4: the index is built and the counts filled, and the
  // nodes are not made again.
  EXPECT_EQ(carve_postprocess(ctx, true), 0);
  EXPECT_EQ(ctx->postprocess_step, 4);
  EXPECT_TRUE(has_pid_index(db_path()));
  std::vector<Row> rows = read_catalog(db_path());
  ASSERT_EQ(rows.size(), 5u);  // the nodes were not made twice
  EXPECT_EQ(rows[2].num_children, 2);
}

// ===== A deep scan through the engine ===========================================================

using lvtest::Host;

class EngineCatalogTest : public testing::Test {
 protected:
  void SetUp() override {
    // Clears engine-wide state first, then registers the scan-stopped observer before the engine
    // exists, so no stop notice can be missed.
    lvtest::reset_engine_state();
    VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineScanDidStop, Host::scan_stopped,
                        &host);
    VKEngineInitParams p = lvtest::engine_params(&host, dir.path());
    p.resourceDir = LV_ENGINE_RESOURCES;
    CX::String error;
    engine = VKEngineCreate(p, &error);
    ASSERT_NE(engine, nullptr) << error.utf8();
    fm_register_all();
    ASSERT_NE(plant_register(), nullptr);
    // Settings are kept across engines in one process: every test starts from the default.
    set_max_dir_entries(CATB_DEFAULT_MAX_DIR_ENTRIES);
  }
  // An ASSERT in this helper returns only from the helper, and SetUp goes on after it.
  static void set_max_dir_entries(int64_t n) {
    PropNode *node = prop_node("Scanning/Reconstructed Files", true);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(prop_set_int(node, PK_MAX_DIR_ENTRIES, n), 0);
  }
  void TearDown() override {
    VKEngineDestroy(engine);
    lvtest::reset_engine_state();
  }

  VK::Disk add_image(const std::string &path) { return lvtest::add_image(engine, host, path); }
  // Takes the status count before starting, so the wait below ends on this scan's status and not
  // an older one; the last status recorded is returned.
  int deep_scan(const VK::Disk &disk) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      before = host.statuses.size();
    }
    VKEngineStartDeepScan(engine, disk);
    std::unique_lock<std::mutex> lock(host.mutex);
    host.cond.wait(lock, [&] { return host.statuses.size() > before; });
    return host.statuses.back();
  }
  std::string carve_dir() const { return dir / "Lumenvault2Workspace/Scan.01/CBR.1"; }

  TempDir dir;
  Host host;
  VKEngine *engine = nullptr;
};

// Pairs of offset and size. The last file starts at 1047552 and ends at 1047752, inside the 1 MiB
// image.
const std::vector<std::pair<uint64_t, uint32_t>> kPlanted = {
    {0, 700}, {3 * 512, 5000}, {64 * 1024, 300000}, {1024 * 1024 - 1024, 200}};

// A 1 MiB card image with the planted files.
std::string make_card(const TempDir &dir) {
  std::string image(1024 * 1024, '\0');
  // Fills the image with a repeating byte pattern before the files are planted over it.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7) & 0x3F);
  for (const auto &p : kPlanted)
    plant_write(reinterpret_cast<uint8_t *>(image.data() + p.first), p.second,
                static_cast<uint32_t>(p.first));
  const std::string path = dir / "card.img";
  lvtest::write_file(path, image);
  return path;
}

TEST_F(EngineCatalogTest, DeepScanLeavesACatalogOfThePlantedFiles) {
  ASSERT_EQ(deep_scan(add_image(make_card(dir))), 0);
  const std::string db = carve_dir() + "/cat.db";
  std::vector<Row> rows = read_catalog(db);
  std::map<int64_t, Row> byId;
  for (const Row &r : rows) byId[r.id] = r;
  std::vector<Row> files;
  for (const Row &r : rows)
    if (!r.is_dir) files.push_back(r);
  // File rows come back in id order, which is the same order as the planted offsets.
  ASSERT_EQ(files.size(), kPlanted.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(files[i].start, static_cast<int64_t>(kPlanted[i].first));
    EXPECT_EQ(files[i].size, static_cast<int64_t>(kPlanted[i].second));
    EXPECT_EQ(files[i].name, cx_format("P%05zu.plnt", i + 1));
    EXPECT_EQ(files[i].flags, CATDB_FLAG_COMPLETE);
    const Row &folder = byId[files[i].pid];
    EXPECT_EQ(folder.name, "Plant");
    EXPECT_EQ(byId[folder.pid].name, "Misc");
    EXPECT_EQ(byId[folder.pid].pid, CATB_ROOT_ID);
  }
  // Steps 3 and 4 ran: the parent index and the children counts.
  EXPECT_TRUE(has_pid_index(db));
  // The Plant folder holds all four files, and the root holds only Misc.
  EXPECT_EQ(byId[files[0].pid].num_children, static_cast<int64_t>(kPlanted.size()));
  EXPECT_EQ(byId[CATB_ROOT_ID].num_children, 1);
}

// The scan's setting reaches the pass: two files per folder.
TEST_F(EngineCatalogTest, MaxDirEntriesSettingSplitsTheScansFolders) {
  // With 2 entries per folder, the four files split into Plant and Plant1, and Misc then holds
  // exactly those two folders.
  set_max_dir_entries(2);
  ASSERT_EQ(deep_scan(add_image(make_card(dir))), 0);
  std::vector<Row> rows = read_catalog(carve_dir() + "/cat.db");
  std::vector<std::pair<std::string, int64_t>> folders;
  for (const Row &r : rows)
    if (r.is_dir && r.id != CATB_ROOT_ID) folders.push_back({r.name, r.num_children});
  EXPECT_EQ(folders, (std::vector<std::pair<std::string, int64_t>>{
                         {"Misc", 2}, {"Plant", 2}, {"Plant1", 2}}));
}

}  // namespace
