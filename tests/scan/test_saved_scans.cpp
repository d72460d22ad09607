// Saved-scans files: a round trip into another workspace with other free slots, plain and
// gzip containers, too few free slots, and hostile containers from a small writer of the
// test's own that must neither write outside the workspace nor leave half a slot behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/notify.h"
#include "foundation/progress.h"
#include "foundation/status.h"
#include "media/media.h"
#include "scan/driver.h"
#include "scan/saved_scans.h"
#include "scan/scan_ctx.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

// An independent writer of containers: header, chunks, optionally gzip-compressed.
struct Container {
  std::string bytes;
  Container() {
    bytes.append("FileArch", 8);
    bytes.push_back(1);
    bytes.push_back(1);
    bytes.append(6, '\0');
    bytes.append("VK3scan\0", 8);
  }
  Container &chunk(const char *type, const std::string &payload, uint64_t length) {
    bytes.append("Blk\0", 4);
    bytes.append(type, 4);
    bytes.append(16, '\0');
    for (int i = 0; i < 8; i++) bytes.push_back(static_cast<char>(length >> (56 - 8 * i)));
    bytes += payload;
    return *this;
  }
  Container &chunk(const char *type, const std::string &payload) { return chunk(type, payload, payload.size()); }
  Container &dir(const std::string &name) { return chunk("dnam", name + std::string(1, '\0')); }
  Container &file(const std::string &name, const std::string &data) {
    chunk("fnam", name + std::string(1, '\0'));
    return chunk("fdat", data);
  }
  Container &list(const std::vector<int> &slots) {
    std::string records;
    for (int slot : slots) {
      ScanInfo info{};
      info.slot = slot;
      records.append(reinterpret_cast<const char *>(&info), sizeof info);
    }
    return file("ScanInfoList", records);
  }
  Container &end() { return chunk("eof ", ""); }
  void save(const std::string &path, bool gzip = true) const {
    if (!gzip) {
      lvtest::write_file(path, bytes);
      return;
    }
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(gz);
  }
};

std::string gunzip(const std::string &path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

std::vector<std::string> slot_folders(const fs::path &ws) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(ws)) {
    std::string name = e.path().filename().string();
    if (name.rfind("Scan.", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SavedScansTest : public ::testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    belog_set_file((dir.path() / "log.txt").c_str());
  }
  void TearDown() override {
    state_.renew();  // the contexts end before their workspaces
    for (ScanWorkspace *ws : workspaces) scan_ctx_workspace_free(ws);
    belog_reset();
  }
  ScanWorkspace *workspace(const char *name) {
    ScanWorkspace *ws = scan_ctx_workspace_create((dir.path() / name).c_str());
    EXPECT_NE(ws, nullptr);
    workspaces.push_back(ws);
    return ws;
  }
  // A finished scan of an image file, with files of a found file system.
  ScanContext *scan(ScanWorkspace *ws) {
    std::string image = dir / "card.img";
    if (!fs::exists(image)) lvtest::write_file(image, std::string(1 << 20, '\x11'));
    Medium *m = media_add_path(image.c_str(), "card.img", MEDIA_SOURCE_FILE, 0);
    ScanContext *scx = scan_ctx_new_scanning(kScanDeletedFilesScan, m, ws);
    EXPECT_NE(scx, nullptr);
    EXPECT_EQ(scan_ctx_finish(scx, 0), 0);
    return scx;
  }
  std::string log() const { return lvtest::read_file(dir.path() / "log.txt"); }

  lvtest::TempDir dir{"lv-saved"};
  std::vector<ScanWorkspace *> workspaces;
};

TEST_F(SavedScansTest, RoundTripIntoAnotherSlotKeepsEveryFile) {
  ScanWorkspace *a = workspace("A");
  for (int i = 0; i < 7; i++) scan(a);
  for (int slot = 1; slot <= 6; slot++) ASSERT_EQ(scan_ctx_delete(scan_ctx_by_slot(slot)), 0);
  ScanContext *scx = scan_ctx_by_slot(7);
  ASSERT_NE(scx, nullptr);
  fs::path from = fs::path(a->path) / "Scan.07";
  std::string big(300000, '\0');
  std::mt19937 rng(7);
  for (char &c : big) c = static_cast<char>(rng());
  fs::create_directories(from / "FAT.3" / "deeper" / "empty");
  lvtest::write_file(from / "FAT.3" / "cat.db", big);
  lvtest::write_file(from / "FAT.3" / "deeper" / "names", "a\nb\n");
  lvtest::write_file(from / "FAT.3" / "zero", "");
  int32_t created = scan_ctx_key_created(scx->key);
  std::string file = dir / "scan.lvscan";
  ASSERT_EQ(saved_scans_save(scx, file), 0);

  // Another computer: slot 1 is free there.
  scan_ctx_free_all();  // the slots end as when the engine quits; the media list stays
  ScanWorkspace *b = workspace("B");
  ASSERT_EQ(saved_scans_load(b, file), 0);
  ASSERT_TRUE(fs::exists(from / "FAT.3" / "deeper" / "names"));
  fs::path to = fs::path(b->path) / "Scan.01";
  EXPECT_EQ(slot_folders(b->path), std::vector<std::string>{"Scan.01"});
  for (const auto &e : fs::recursive_directory_iterator(from)) {
    fs::path rel = fs::relative(e.path(), from);
    SCOPED_TRACE(rel.string());
    ASSERT_TRUE(fs::exists(to / rel));
    if (e.is_regular_file()) {
      EXPECT_EQ(lvtest::read_file(to / rel), lvtest::read_file(e.path()));
    }
  }
  ScanContext *loaded = scan_ctx_by_slot(1);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->state, kScanStateCompleted);
  EXPECT_EQ(scan_ctx_key_created(loaded->key), created);
  EXPECT_EQ(loaded->readiness, kScanReady) << "the card image is present here too";
  EXPECT_NE(log().find("Loading scan slot 1 from " + file + " succeeded."), std::string::npos);

  // The same file without its gzip layer loads as well.
  lvtest::write_file(dir / "plain.lvscan", gunzip(file));
  EXPECT_NE(lvtest::read_file(file).substr(0, 8), "FileArch") << "the saved file is compressed";
  ASSERT_EQ(saved_scans_load(b, dir / "plain.lvscan"), 0);
  EXPECT_EQ(slot_folders(b->path), (std::vector<std::string>{"Scan.01", "Scan.02"}));
}

TEST_F(SavedScansTest, SavingRefusesARunningScanAndKeepsANoMediaScanWhole) {
  ScanWorkspace *a = workspace("A");
  std::string image = dir / "card.img";
  lvtest::write_file(image, std::string(1 << 20, '\x11'));
  Medium *m = media_add_path(image.c_str(), "card.img", MEDIA_SOURCE_FILE, 0);
  ScanContext *scx = scan_ctx_new_scanning(kScanDeletedFilesScan, m, a);
  ASSERT_NE(scx, nullptr);
  EXPECT_EQ(saved_scans_save(scx, dir / "running.lvscan"), -1);
  EXPECT_FALSE(fs::exists(dir / "running.lvscan"));
  ASSERT_EQ(scan_ctx_finish(scx, 0), 0);
  EXPECT_EQ(saved_scans_save(scx, ""), -1);
  // A save that cannot be completed leaves what was at the path.
  lvtest::write_file(dir / "keep.lvscan", "earlier");
  EXPECT_EQ(saved_scans_save(scx, dir.path() / "no-such-folder" / "keep.lvscan"), -1);
  EXPECT_EQ(lvtest::read_file(dir / "keep.lvscan"), "earlier");
  // Detached from its card (No Media), it is still saved with its description.
  scan_ctx_free_all();  // the slots end as when the engine quits; the media list stays
  ASSERT_EQ(scan_ctx_load_slot(a, 1), 0);
  scx = scan_ctx_by_slot(1);
  ASSERT_EQ(scx->readiness, kScanNoMedia);
  EXPECT_EQ(saved_scans_save(scx, dir / "nomedia.lvscan"), 0);
}

// What is at the path decides: nothing there or a regular file with replace is written; an
// existing file without replace, a link (even one to a regular file), a folder and a pipe are
// left exactly as they were, and no file of the save stays beside them.
TEST_F(SavedScansTest, SavingReplacesOnlyARegularFileAndOnlyWhenTold) {
  ScanContext *scx = scan(workspace("A"));
  fs::path out = dir.path() / "out";
  fs::create_directories(out);
  lvtest::write_file(dir.path() / "victim", "victim");
  auto leftovers = [&] {
    int n = 0;
    for (const auto &e : fs::directory_iterator(out)) n += e.path().filename().string().find(".part") != std::string::npos;
    return n;
  };
  struct Case {
    const char *what;
    std::function<void(const fs::path &)> make;
    bool replace;
    int status;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path &) {}, false, 0},
      {"a regular file, replaced when told", [](const fs::path &p) { lvtest::write_file(p, "old"); }, true, 0},
      {"a regular file, kept otherwise", [](const fs::path &p) { lvtest::write_file(p, "old"); }, false, -37},
      {"a link to a regular file", [&](const fs::path &p) { fs::create_symlink(dir.path() / "victim", p); }, true, -4},
      {"a dangling link", [&](const fs::path &p) { fs::create_symlink(dir.path() / "nowhere", p); }, true, -4},
      {"a folder", [](const fs::path &p) { fs::create_directories(p / "inside"); }, true, -4},
      {"a pipe", [](const fs::path &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true, -4},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::path target = out / ("scan" + std::to_string(n++) + ".lvscan");
    c.make(target);
    const auto typeBefore = fs::symlink_status(target).type();
    EXPECT_EQ(saved_scans_save(scx, target, c.replace), c.status);
    if (c.status == 0) {
      EXPECT_EQ(gunzip(target).substr(0, 8), "FileArch");
    } else {
      EXPECT_EQ(fs::symlink_status(target).type(), typeBefore);
      if (fs::is_regular_file(fs::symlink_status(target))) {
        EXPECT_EQ(lvtest::read_file(target), "old");
      }
    }
    EXPECT_EQ(lvtest::read_file(dir.path() / "victim"), "victim");
    EXPECT_EQ(leftovers(), 0);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST_F(SavedScansTest, TooFewFreeSlotsChangesNothing) {
  ScanWorkspace *ws = workspace("W");
  for (int i = 0; i < 13; i++) scan(ws);
  std::string file = dir / "three.lvscan";
  Container().list({1, 2, 3}).file("Scan.01\\key", "k").end().save(file);
  auto before = slot_folders(ws->path);
  EXPECT_EQ(saved_scans_load(ws, file), -11);
  EXPECT_NE(log().find("Request to load 3 scans, but only 2 slots available"), std::string::npos);
  EXPECT_EQ(slot_folders(ws->path), before);
}

TEST_F(SavedScansTest, HostileContainersWriteNothingOutsideTheWorkspace) {
  ScanWorkspace *ws = workspace("W");
  scan(ws);  // slot 1 is taken: the file's scan goes to slot 2
  fs::path sentinel = dir.path() / "sentinel";
  fs::create_directories(sentinel);
  lvtest::write_file(sentinel / "keep", "untouched");
  std::string tenK(10 * 1024, 'n');
  struct Case {
    const char *what;
    Container c;
    int status;
  };
  std::vector<Case> cases = {
      {"a parent component", Container().list({7}).file("Scan.07\\..\\..\\sentinel\\keep", "x").end(), -1},
      {"a parent folder", Container().list({7}).dir("Scan.07\\..\\..\\sentinel\\new").end(), -1},
      {"an absolute name", Container().list({7}).file("\\etc\\passwd", "x").end(), -1},
      {"a slash inside", Container().list({7}).file("Scan.07\\a/../../../sentinel/keep", "x").end(), -1},
      {"a dot component", Container().list({7}).file("Scan.07\\.\\key", "x").end(), -1},
      {"an empty component", Container().list({7}).file("Scan.07\\\\key", "x").end(), -1},
      {"a name that is not a slot", Container().list({7}).file("Other\\key", "x").end(), -1},
      {"a 10 KiB name", Container().list({7}).file("Scan.07\\" + tenK, "x").end(), -1},
      {"slot 0", Container().list({0}).end(), -1},
      {"slot 16", Container().list({16}).end(), -1},
      {"a slot twice", Container().list({7, 7}).end(), -1},
      {"no scan list", Container().file("Scan.07\\key", "x").end(), -1},
      {"cut data", Container().list({7}).chunk("fnam", std::string("Scan.07\\key\0", 12)).chunk("fdat", "abc", 100),
       -1},
      {"no end", Container().list({7}).file("Scan.07\\key", "x"), -1},
      {"a name without data", Container().list({7}).chunk("fnam", std::string("Scan.07\\key\0", 12)).end(), -1},
      {"the same file twice", Container().list({7}).file("Scan.07\\key", "x").file("Scan.07\\key", "y").end(), -1},
      {"a huge length", Container().list({7}).chunk("fdat", "", ~0ull).end(), -10},
      {"a slot the list does not name is skipped",
       Container().list({7}).file("Scan.03\\key", "x").file("Scan.7x\\key", "y").end(), 0},
  };
  for (Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string file = dir / "hostile.lvscan";
    k.c.save(file);
    EXPECT_EQ(saved_scans_load(ws, file), k.status);
    EXPECT_EQ(lvtest::read_file(sentinel / "keep"), "untouched");
    EXPECT_EQ(std::distance(fs::directory_iterator(sentinel), fs::directory_iterator()), 1);
    std::vector<std::string> want = {"Scan.01"};
    if (k.status == 0) want.push_back("Scan.02");
    EXPECT_EQ(slot_folders(ws->path), want);
    if (k.status == 0) {
      EXPECT_TRUE(fs::is_empty(fs::path(ws->path) / "Scan.02")) << "skipped names write nothing";
      ScanContext *extra = scan_ctx_by_slot(2);
      if (extra != nullptr) scan_ctx_delete(extra);
      fs::remove_all(fs::path(ws->path) / "Scan.02");
    }
  }
}

// A file whose data would expand beyond what the workspace's disk can take is refused from the
// sizes it declares, before a byte is written; one that declares little but the budget is
// passed while writing stops too. An abort request stops a load. Neither leaves a slot folder,
// and a half-extracted slot left by a killed load is never listed and goes at the next load.
TEST_F(SavedScansTest, ExpansionIsBoundedAbortableAndNeverLeavesAHalfSlot) {
  ScanWorkspace *ws = workspace("W");
  const std::string bomb = dir / "bomb.lvscan";
  {
    // 64 MiB of zeros declared in one data chunk: about 64 KiB compressed.
    gzFile gz = gzopen(bomb.c_str(), "wb9");
    Container head;
    head.list({1}).chunk("fnam", std::string("Scan.01\\big\0", 12));
    head.chunk("fdat", "", uint64_t{64} << 20);
    gzwrite(gz, head.bytes.data(), static_cast<unsigned>(head.bytes.size()));
    std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 64; i++) gzwrite(gz, zeros.data(), static_cast<unsigned>(zeros.size()));
    Container tail;
    tail.bytes.clear();
    tail.chunk("eof ", "");
    gzwrite(gz, tail.bytes.data(), static_cast<unsigned>(tail.bytes.size()));
    gzclose(gz);
  }
  ASSERT_LT(fs::file_size(bomb), 1u << 20);
  saved_scans_set_budget_for_tests(16 << 20);
  EXPECT_EQ(saved_scans_load(ws, bomb), kVKStatusNoMemory);
  EXPECT_TRUE(fs::is_empty(ws->path));
  saved_scans_set_budget_for_tests(128 << 20);
  be_set_flag(kBeAbortRequested, false);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    be_request_abort();
  });
  int st = saved_scans_load(ws, bomb);
  stopper.join();
  EXPECT_TRUE(st == kVKStatusAborted || st == 0) << st;
  if (st == kVKStatusAborted) {
    EXPECT_TRUE(fs::is_empty(ws->path));
  }
  be_set_flag(kBeAbortRequested, false);
  saved_scans_set_budget_for_tests(0);
  scan_ctx_free_all();  // the slots end as when the engine quits; the media list stays
  // On a fast machine the load may end before the stop comes: what it loaded goes, so that
  // the rest starts from an empty workspace either way.
  for (const fs::directory_entry &e : fs::directory_iterator(ws->path)) fs::remove_all(e.path());

  // What a killed load leaves: a hidden folder beside the slots. Never a scan; removed by the
  // next load, which then takes the slot.
  fs::create_directories(fs::path(ws->path) / ".loading-Scan.01" / "CBR.1");
  lvtest::write_file(fs::path(ws->path) / ".loading-Scan.01" / "context", "half");
  EXPECT_EQ(scan_ctx_load_all(ws), 0);
  EXPECT_TRUE(scan_ctx_list().empty());
  std::string file = dir / "one.lvscan";
  Container().list({4}).file("Scan.04\\key", "k").end().save(file);
  EXPECT_EQ(saved_scans_load(ws, file), 0);
  EXPECT_EQ(slot_folders(ws->path), std::vector<std::string>{"Scan.01"});
  EXPECT_FALSE(fs::exists(fs::path(ws->path) / ".loading-Scan.01"));
}

}  // namespace
