// The FAT module through the engine: quick, deleted-files and deep scans of images made by
// mkfs.fat, mtools and sfdisk (and of crafted volumes), the catalog they leave, and recovery
// by the files' own names and folders compared with mcopy.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fat/exfat_writer.h"
#include "fat/fat_craft.h"
#include "fat/fat_fs.h"
#include "fat/fat_tools.h"
#include "foundation/cx_object.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "front/scan_record.h"
#include "front/vkengine.h"
#include "modules/props.h"
#include "scan/jpeg_join_fs_hint.h"
#include "scan/scan_ctx.h"
#include "support/engine_reset.h"
#include "support/test_files.h"
#include "support/test_host.h"

namespace fs = std::filesystem;
using lvtest::Host;
using lvtest::TempDir;
using namespace fattools;

namespace {

struct Node {
  int64_t size = 0;
  uint32_t flags = 0;
};
using Tree = std::map<std::string, Node>;  // "/Found Files (X)/DCIM/", "/.../A.JPG"

class FatScanTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_engine());
    set_enabled(true);
  }
  // A fresh engine on the test's workspace (a later one reads the scans an earlier one kept).
  void start_engine() {
    lvtest::reset_engine_state();
    VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineScanDidStop, Host::scan_stopped,
                        &host);
    VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineRecoverDidFinish,
                        Host::recovered, &host);
    CX::String error;
    engine = VKEngineCreate(lvtest::engine_params(&host, dir.path()), &error);
    ASSERT_NE(engine, nullptr) << error.utf8();
  }
  void TearDown() override {
    set_enabled(true);
    VKEngineDestroy(engine);
    lvtest::reset_engine_state();
  }
  static void set_enabled(bool on) {
    PropNode *node = prop_node("Scanning/FAT", true);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(prop_set_int(node, PK_ENABLED, on ? 1 : 0), 0);
    if (FileModule *m = fm_find(FM_ID_FAT)) m->ops.load_props(m);
  }

  VK::Disk add_image(const std::string &path) { return lvtest::add_image(engine, host, path); }
  // Runs a scan of type 1 quick, 2 deleted files, 3 deep; its status.
  int scan(const VK::Disk &disk, int type) {
    host.run(&host.scans, [&] {
      if (type == 1) VKEngineStartQuickScan(engine, disk);
      else if (type == 2) VKEngineStartDeletedFilesScan(engine, disk);
      else VKEngineStartDeepScan(engine, disk);
    });
    return host.scanStatus;
  }
  // The newest scan (stop times have whole seconds: two scans may share one).
  std::shared_ptr<VK::Scan> last_scan() {
    std::shared_ptr<VK::Scan> out;
    int serial = -1;
    for (const auto &s : VKEngineCopyScans(engine)) {
      auto *r = static_cast<VKScanRecord *>(s.get());
      if (r->info.serial > serial) {
        serial = r->info.serial;
        out = s;
      }
    }
    return out;
  }

  void walk(const VK::Node &folder, const std::string &path, int depth, Tree *out) {
    ASSERT_LT(depth, 70);
    for (const auto &child : VKEngineCopyNodeChildren(engine, folder)) {
      std::string p = path + "/" + std::string(child->name().utf8());
      if (child->isFolder()) {
        (*out)[p + "/"] = Node{0, child->info().flags};
        walk(*child, p, depth + 1, out);
      } else {
        (*out)[p] = Node{child->info().size, child->info().flags};
      }
    }
  }
  Tree tree() {
    Tree out;
    auto s = last_scan();
    if (!s) return out;
    for (const auto &fsNode : VKEngineCopyScanChildren(engine, *s)) {
      std::string name = fsNode->name().utf8();
      out["/" + name + "/"] = Node{};
      walk(*fsNode, "/" + name, 0, &out);
    }
    return out;
  }
  // Marks everything of the last scan and recovers it into dest; the recovery's status.
  int recover_all(const std::string &dest) {
    auto s = last_scan();
    CXObject *outer = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
    for (const auto &fsNode : VKEngineCopyScanChildren(engine, *s)) {
      CXObject *inner = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
      CXObject *key = cx_number_create_int64(static_cast<int64_t>(fsNode->key()));
      cx_array_append(inner, key);
      cx_release(key);
      cx_array_append(outer, inner);
      cx_release(inner);
    }
    int st = VKEngineMarkNodes(engine, outer, 1);
    cx_release(outer);
    if (st != 0) return st;
    host.run(&host.recoveries, [&] { VKEngineRecoverMarked(engine, *s, CX::String(dest.c_str())); });
    return static_cast<int>(host.recoverStatus);
  }
  std::string fat_dir() const { return dir / "Lumenvault2Workspace/Scan.01/FAT.1"; }

  TempDir dir;
  Host host;
  VKEngine *engine = nullptr;
};

// Paths of mdir under a prefix ("/Found Files (CARD)").
std::set<std::string> expected_paths(const std::string &img, const std::string &prefix) {
  std::set<std::string> out{prefix + "/"};
  for (const std::string &p : mdir_paths(img)) out.insert(prefix + p);
  return out;
}

std::set<std::string> paths_of(const Tree &t) {
  std::set<std::string> out;
  for (const auto &[p, n] : t) out.insert(p);
  return out;
}

// Fills a volume (img may carry "@@offset"): folders, long and short names, an empty file,
// a fragmented file, many entries, and two deleted files.
void populate(const std::string &img, const std::string &scratch) {
  auto put = [&](size_t size, unsigned seed, const std::string &dest) {
    write_file(scratch, content(size, seed));
    ASSERT_TRUE(mcopy_in(img, scratch, dest)) << dest;
  };
  ASSERT_TRUE(mmd(img, "::/DCIM"));
  ASSERT_TRUE(mmd(img, "::/DCIM/100CAMERA"));
  put(3000, 1, "::/DCIM/100CAMERA/IMG_0001.JPG");
  put(40, 2, "::/lower.txt");
  put(0, 3, "::/EMPTY.DAT");
  put(900, 6, "::/Caf\xC3\xA9 \xE2\x82\xAC.txt");
  for (int i = 0; i < 20; ++i) put(10, 100 + i, "::/DCIM/Entry " + std::to_string(i) + ".txt");
  put(1500, 30, "::/DCIM/100CAMERA/Deleted long.jpg");
  put(1500, 31, "::/DCIM/100CAMERA/DELSHORT.JPG");
  ASSERT_TRUE(make_fragmented(img, scratch, "::/DCIM/100CAMERA/FRAGMENT.MOV", 5000, 20));
  ASSERT_TRUE(mdel(img, "::/DCIM/100CAMERA/Deleted long.jpg"));
  ASSERT_TRUE(mdel(img, "::/DCIM/100CAMERA/DELSHORT.JPG"));
}

// Every recovered file equals mcopy's copy of the same path.
void expect_recovered_like_mcopy(const std::string &img, const fs::path &root) {
  int files = 0;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root).string();
    ++files;
    EXPECT_EQ(lvtest::read_file(e.path()), mtype(img, "::/" + rel)) << rel;
  }
  EXPECT_GT(files, 20);
}

struct Layout {
  const char *name;
  int bits;
  int kib;
  bool partitioned;
};

class FatScanLayouts : public FatScanTest, public testing::WithParamInterface<Layout> {};

TEST_P(FatScanLayouts, QuickScanListsMdirTreeAndRecoversWhatMcopyReads) {
  if (!have_tools()) GTEST_SKIP() << "mkfs.fat, mtools or sfdisk missing";
  const Layout &l = GetParam();
  std::string img = dir / "card.img";
  std::string vol = img;
  if (l.partitioned) {
    // One MBR partition at 1 MiB, as cards come formatted.
    ASSERT_EQ(run("truncate -s " + std::to_string(l.kib + 1024) + "K " + q(img)), 0);
    ASSERT_EQ(run("echo 'start=2048, type=c' | sfdisk " + q(img)), 0);
    ASSERT_EQ(run("mkfs.fat -F " + std::to_string(l.bits) + " -s 1 -n CARD --offset 2048 " + q(img) +
                  " " + std::to_string(l.kib)),
              0);
    vol = img + "@@1M";
  } else {
    ASSERT_TRUE(mkfs(img, l.bits, l.kib, l.bits == 32 ? "-s 1 -n CARD" : "-n CARD"));
  }
  populate(vol, dir / "scratch");
  VK::Disk disk = add_image(img);

  ASSERT_EQ(scan(disk, 1), 0);
  Tree live = tree();
  EXPECT_EQ(paths_of(live), expected_paths(vol, "/Found Files (CARD)"));
  for (const auto &[p, n] : live) EXPECT_EQ(n.flags & VK::kVKNodeDeleted, 0u) << p;
  TempDir out("lv-fat-out");
  ASSERT_EQ(recover_all(out.path()), 0);
  expect_recovered_like_mcopy(vol, out.path() / "Found Files (CARD)");

  ASSERT_EQ(scan(disk, 2), 0);
  Tree all = tree();
  const std::string folder = "/Found Files (CARD)/DCIM/100CAMERA/";
  ASSERT_TRUE(all.count(folder + "Deleted long.jpg")) << testing::PrintToString(paths_of(all));
  ASSERT_TRUE(all.count(folder + "?ELSHORT.JPG"));
  EXPECT_NE(all[folder + "Deleted long.jpg"].flags & VK::kVKNodeDeleted, 0u);
  EXPECT_EQ(all[folder + "IMG_0001.JPG"].flags & VK::kVKNodeDeleted, 0u);
  EXPECT_EQ(all.size(), live.size() + 5);  // and the three GAP files deleted to fragment
  EXPECT_EQ(all[folder + "Deleted long.jpg"].flags & VK::kVKNodeDamaged, 0u);
  // The fragmented file took the freed clusters of the deleted GAP files.
  int damaged = 0;
  for (const char *gap : {"?AP0.BIN", "?AP2.BIN", "?AP4.BIN"}) {
    const Node &n = all["/Found Files (CARD)/" + std::string(gap)];
    EXPECT_NE(n.flags & VK::kVKNodeDeleted, 0u) << gap;
    damaged += (n.flags & VK::kVKNodeDamaged) != 0;
  }
  EXPECT_GT(damaged, 0);
  TempDir out2("lv-fat-out");
  ASSERT_EQ(recover_all(out2.path()), 0);
  fs::path rec = out2.path() / "Found Files (CARD)/DCIM/100CAMERA";
  EXPECT_EQ(lvtest::read_file(rec / "Deleted long.jpg"), content(1500, 30));
  // The lost first letter is written as "_" on every destination.
  EXPECT_EQ(lvtest::read_file(rec / "_ELSHORT.JPG").size(), 1500u);
  EXPECT_FALSE(fs::exists(rec / "?ELSHORT.JPG"));
}

INSTANTIATE_TEST_SUITE_P(Fat, FatScanLayouts,
                         testing::Values(Layout{"fat12", 12, 4096, false},
                                         Layout{"fat16", 16, 20480, false},
                                         Layout{"fat32", 32, 34000, false},
                                         Layout{"fat32_partitioned", 32, 34000, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Rows of the catalog, by id.
struct Row {
  std::string name;
  int64_t pid = 0, fs_id = 0, num_exts = 0;
  bool is_dir = false;
};
std::map<int64_t, Row> read_rows(const std::string &db_path) {
  std::map<int64_t, Row> out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, name, pid, fs_id, is_dir, num_exts FROM nodes", -1, &s, nullptr);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    Row r;
    const unsigned char *n = sqlite3_column_text(s, 1);
    r.name = n ? reinterpret_cast<const char *>(n) : "";
    r.pid = sqlite3_column_int64(s, 2);
    r.fs_id = sqlite3_column_int64(s, 3);
    r.is_dir = sqlite3_column_int64(s, 4) != 0;
    r.num_exts = sqlite3_column_int64(s, 5);
    out[sqlite3_column_int64(s, 0)] = r;
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

TEST_F(FatScanTest, FolderAtClusterTwoOnFat16KeepsItsOwnChildren) {
  if (!have_tools()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  std::string img = dir / "card.img";
  ASSERT_TRUE(mkfs(img, 16, 20480, "-n CARD"));
  ASSERT_TRUE(mmd(img, "::/DCIM"));  // the first cluster of a fresh volume: 2
  write_file(dir / "f", "root file");
  ASSERT_TRUE(mcopy_in(img, dir / "f", "::/ROOT.TXT"));
  write_file(dir / "f", "inside");
  ASSERT_TRUE(mcopy_in(img, dir / "f", "::/DCIM/IN.TXT"));
  ASSERT_EQ(scan(add_image(img), 1), 0);
  Tree t = tree();
  EXPECT_EQ(paths_of(t), (std::set<std::string>{"/Found Files (CARD)/", "/Found Files (CARD)/DCIM/",
                                                "/Found Files (CARD)/ROOT.TXT",
                                                "/Found Files (CARD)/DCIM/IN.TXT"}));
  auto rows = read_rows(fat_dir() + "/cat.db");
  int64_t dcim = 0;
  for (const auto &[id, r] : rows)
    if (r.name == "DCIM") dcim = id;
  ASSERT_NE(dcim, 0);
  EXPECT_EQ(rows[dcim].fs_id, 2) << "the fixture must put DCIM at cluster 2";
  EXPECT_EQ(rows[dcim].pid, 1);
}

TEST_F(FatScanTest, ElevenExtentsAreStoredAndRecoveredWhole) {
  fatcraft::Geometry g;
  g.clusters = 5000;
  g.label = "CRAFTED    ";
  fatcraft::Volume vol(g);
  std::vector<uint32_t> chain;
  for (uint32_t i = 0; i < 11; ++i) chain.push_back(10 + 3 * i);
  vol.chain(chain);
  std::string data = content(11 * 512 - 100, 7);
  for (size_t i = 0; i < chain.size(); ++i)
    std::memcpy(vol.bytes().data() + vol.cluster_offset(chain[i]), data.data() + i * 512,
                std::min<size_t>(512, data.size() - i * 512));
  vol.put_entry(0, 0, "ELEVEN  BIN", 0x20, 10, static_cast<uint32_t>(data.size()));
  // A folder that holds an entry pointing back at itself and one at the root.
  vol.chain({100});
  vol.put_dots(100, 0);
  vol.put_entry(100, 2, "LOOP       ", 0x10, 100, 0);
  vol.put_entry(0, 1, "FOLDER     ", 0x10, 100, 0);
  std::string img = dir / "crafted.img";
  write_file(img, std::string(vol.bytes().begin(), vol.bytes().end()));
  ASSERT_EQ(scan(add_image(img), 1), 0);
  Tree t = tree();
  EXPECT_EQ(paths_of(t), (std::set<std::string>{"/Found Files (CRAFTED)/",
                                                "/Found Files (CRAFTED)/ELEVEN.BIN",
                                                "/Found Files (CRAFTED)/FOLDER/",
                                                "/Found Files (CRAFTED)/FOLDER/LOOP/"}));
  auto rows = read_rows(fat_dir() + "/cat.db");
  for (const auto &[id, r] : rows) {
    if (r.name == "ELEVEN.BIN") {
      EXPECT_EQ(r.num_exts, 11);
    }
  }
  TempDir out("lv-fat-out");
  ASSERT_EQ(recover_all(out.path()), 0);
  EXPECT_EQ(lvtest::read_file(out.path() / "Found Files (CRAFTED)/ELEVEN.BIN"), data);
}

// A finished quick scan is stored: a new engine on the same workspace lists it again with
// its label and its tree.
TEST_F(FatScanTest, StoredQuickScanKeepsItsLabelAndTreeAcrossEngines) {
  fatcraft::Geometry g;
  g.label = "STORED     ";
  fatcraft::Volume vol(g);
  vol.chain({3});
  vol.put_entry(0, 0, "KEPT    TXT", 0x20, 3, 4);
  std::string img = dir / "stored.img";
  write_file(img, std::string(vol.bytes().begin(), vol.bytes().end()));
  ASSERT_EQ(scan(add_image(img), 1), 0);
  const std::set<std::string> before = paths_of(tree());
  VKEngineDestroy(engine);
  CX::String error;
  engine = VKEngineCreate(lvtest::engine_params(&host, dir.path()), &error);
  ASSERT_NE(engine, nullptr) << error.utf8();
  add_image(img);
  EXPECT_EQ(paths_of(tree()), before);
  EXPECT_TRUE(before.count("/Found Files (STORED)/KEPT.TXT"));
}

// A deleted folder is walked only while its first cluster still holds its "." and "..".
TEST_F(FatScanTest, DeletedFoldersAreWalkedOnlyWhileIntact) {
  fatcraft::Geometry g;
  fatcraft::Volume vol(g);
  vol.put_dots(5, 0);  // freed, still intact
  vol.put_entry(5, 2, "\xE5" "ICTURE JPG", 0x20, 7, 300);
  vol.put_entry(5, 3, "LIVEINSDTXT", 0x20, 8, 10);
  vol.put_entry(0, 0, "\xE5" "LDDIR     ", 0x10, 5, 0);
  vol.chain({6});  // reused by a live file
  vol.put_entry(0, 1, "\xE5" "ONEDIR    ", 0x10, 6, 0);
  vol.put_entry(0, 2, "NEWFILE BIN", 0x20, 6, 512);
  std::memset(vol.bytes().data() + vol.cluster_offset(6), 'x', 512);
  std::string img = dir / "deleted-folders.img";
  write_file(img, std::string(vol.bytes().begin(), vol.bytes().end()));
  VK::Disk disk = add_image(img);
  ASSERT_EQ(scan(disk, 1), 0);
  EXPECT_EQ(paths_of(tree()), (std::set<std::string>{"/Found Files (CRAFTED)/",
                                                     "/Found Files (CRAFTED)/NEWFILE.BIN"}));
  ASSERT_EQ(scan(disk, 2), 0);
  Tree t = tree();
  EXPECT_EQ(paths_of(t), (std::set<std::string>{
                             "/Found Files (CRAFTED)/", "/Found Files (CRAFTED)/NEWFILE.BIN",
                             "/Found Files (CRAFTED)/?LDDIR/", "/Found Files (CRAFTED)/?ONEDIR/",
                             "/Found Files (CRAFTED)/?LDDIR/?ICTURE.JPG",
                             "/Found Files (CRAFTED)/?LDDIR/LIVEINSD.TXT"}));
  EXPECT_NE(t["/Found Files (CRAFTED)/?LDDIR/"].flags & VK::kVKNodeDeleted, 0u);
}

TEST_F(FatScanTest, DisabledModuleRefusesTheQuickScan) {
  fatcraft::Volume vol(fatcraft::Geometry{});
  std::string img = dir / "crafted.img";
  write_file(img, std::string(vol.bytes().begin(), vol.bytes().end()));
  VK::Disk disk = add_image(img);
  set_enabled(false);
  EXPECT_EQ(scan(disk, 1), -9);
  EXPECT_FALSE(fs::exists(fat_dir() + "/cat.db"));
}

// A FAT32 card whose primary boot sector was overwritten: the backup 3072 bytes on gives
// the geometry, and the volume is walked where it starts.
TEST_F(FatScanTest, DamagedPrimaryBootSectorIsReadThroughItsBackup) {
  fatcraft::Geometry g;
  g.bits = 32;
  g.root_entries = 0;
  g.reserved = 32;
  g.clusters = 65600;
  g.label = "BACKUP     ";
  fatcraft::Volume vol(g);
  vol.chain({3});
  std::memcpy(vol.bytes().data() + vol.cluster_offset(3), "kept", 4);
  vol.put_entry(0, 0, "KEPT    TXT", 0x20, 3, 4);
  std::memcpy(vol.bytes().data() + 3072, vol.bytes().data(), 512);
  std::memset(vol.bytes().data(), 0, 512);
  std::string img = dir / "backup.img";
  write_file(img, std::string(vol.bytes().begin(), vol.bytes().end()));
  ASSERT_EQ(scan(add_image(img), 1), 0);
  EXPECT_EQ(paths_of(tree()), (std::set<std::string>{"/Found Files (BACKUP)/",
                                                     "/Found Files (BACKUP)/KEPT.TXT"}));
}

// Crafted volumes with flipped bytes in the boot sector, the FATs and the directories: every
// quick and deleted-files scan ends, with a finite tree and no sanitizer report.
TEST_F(FatScanTest, MutatedVolumesEndWithAFiniteTree) {
  fatcraft::Geometry g;
  g.clusters = 3000;
  g.root_entries = 64;
  fatcraft::Volume base(g);
  base.chain({3});
  base.put_dots(3, 0);
  base.put_entry(0, 0, "DCIM       ", 0x10, 3, 0);
  base.chain({4, 5, 7});
  base.put_entry(3, 2, "PHOTO   JPG", 0x20, 4, 1400);
  base.put_entry(3, 3, "\xE5" "ELETED JPG", 0x20, 9, 700);
  const size_t span = base.cluster_offset(8);
  uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int round = 0; round < 24; ++round) {
    std::vector<uint8_t> bytes = base.bytes();
    for (int i = 0, n = 1 + int(next() % 24); i < n; ++i) bytes[next() % span] = uint8_t(next());
    std::string img = dir / ("mutated" + std::to_string(round) + ".img");
    write_file(img, std::string(bytes.begin(), bytes.end()));
    VK::Disk disk = add_image(img);
    for (int type : {1, 2}) {
      int st = scan(disk, type);
      EXPECT_TRUE(st == 0 || st == -38 || st == -1) << round << " status " << st;
      if (st == 0) {
        EXPECT_LT(tree().size(), 200u) << round;
      }
    }
    VKEngineDeleteAllScans(engine);
  }
}

TEST_F(FatScanTest, DeepScanWalksEveryVolumeBesideTheCarvedFiles) {
  if (!have_tools()) GTEST_SKIP() << "mkfs.fat, mtools or sfdisk missing";
  std::string img = dir / "card.img";
  ASSERT_EQ(run("truncate -s 48M " + q(img)), 0);
  ASSERT_EQ(run("printf 'start=2048, size=40960, type=6\\nstart=43008, type=6\\n' | sfdisk " + q(img)), 0);
  ASSERT_EQ(run("mkfs.fat -F 16 -n FIRST --offset 2048 " + q(img) + " 20480"), 0);
  ASSERT_EQ(run("mkfs.fat -F 16 -n SECOND --offset 43008 " + q(img) + " 20480"), 0);
  std::string photo = lvtest::read_file(std::string(LV_JPEG_FIXTURES) + "/baseline.jpg");
  ASSERT_FALSE(photo.empty());
  write_file(dir / "p.jpg", photo);
  ASSERT_TRUE(mcopy_in(img + "@@1M", dir / "p.jpg", "::/PHOTO.JPG"));
  ASSERT_TRUE(mcopy_in(img + "@@21M", dir / "p.jpg", "::/OTHER.JPG"));
  ASSERT_EQ(scan(add_image(img), 3), 0);
  Tree t = tree();
  EXPECT_TRUE(t.count("/Found Files (FIRST)/FIRST (offset 1048576)/PHOTO.JPG"));
  EXPECT_TRUE(t.count("/Found Files (FIRST)/SECOND (offset 22020096)/OTHER.JPG"));
  // Carving found both photos too: each is one result, under its card name.
  for (const auto &[p, n] : t) EXPECT_NE(p.rfind("/Reconstructed Files/Images/", 0), 0u) << p;
  EXPECT_NE(t["/Found Files (FIRST)/FIRST (offset 1048576)/PHOTO.JPG"].flags & VK::kVKNodeAlsoCarved, 0u);
  TempDir out("lv-fat-out");
  ASSERT_EQ(recover_all(out.path()), 0);
  EXPECT_EQ(lvtest::read_file(out.path() / "Found Files (FIRST)/SECOND (offset 22020096)/OTHER.JPG"),
            photo);
}

// An exFAT card partitioned by sfdisk: quick scans list the live tree and recover it byte
// for byte under names and folders; deleted-files scans bring back a deleted folder's files.
TEST_F(FatScanTest, ExfatCardQuickAndDeletedScans) {
  if (!exfatw::have_tools() || !have_tools()) GTEST_SKIP() << "exfatprogs or sfdisk missing";
  std::string vol = dir / "vol.img", img = dir / "card.img";
  ASSERT_TRUE(exfatw::make_volume(vol, 32, 4096));
  ASSERT_EQ(run("truncate -s 33M " + q(img)), 0);
  ASSERT_EQ(run("dd if=" + q(vol) + " of=" + q(img) + " bs=1M seek=1 conv=notrunc"), 0);
  ASSERT_EQ(run("echo 'start=2048, type=7' | sfdisk " + q(img)), 0);
  exfatw::Image w;
  ASSERT_TRUE(w.load(img, 1 << 20));
  exfatw::CameraCard cam;
  ASSERT_TRUE(cam.fill(w));
  ASSERT_TRUE(w.save(img));
  VK::Disk disk = add_image(img);

  ASSERT_EQ(scan(disk, 1), 0);
  Tree live = tree();
  const std::string root = "/Found Files (CARD)";
  std::set<std::string> want{root + "/", root + "/DCIM/", root + "/DCIM/100CANON/"};
  for (const auto &[p, data] : cam.files) want.insert(root + p);
  EXPECT_EQ(paths_of(live), want);
  TempDir out("lv-exfat-out");
  ASSERT_EQ(recover_all(out.path()), 0);
  for (const auto &[p, data] : cam.files)
    EXPECT_EQ(lvtest::read_file(out.path() / ("Found Files (CARD)" + p)), data) << p;

  // The folder of photos is deleted; its contiguous photo comes back whole with its name.
  ASSERT_TRUE(w.load(img, 1 << 20));
  ASSERT_TRUE(w.remove(cam.dcim, u"100CANON"));
  ASSERT_TRUE(w.save(img));
  ASSERT_EQ(scan(disk, 1), 0);
  EXPECT_FALSE(tree().count(root + "/DCIM/100CANON/"));
  ASSERT_EQ(scan(disk, 2), 0);
  Tree all = tree();
  const std::string photo = root + "/DCIM/100CANON/IMG_0001.JPG";
  ASSERT_TRUE(all.count(photo)) << testing::PrintToString(paths_of(all));
  EXPECT_NE(all[photo].flags & VK::kVKNodeDeleted, 0u);
  EXPECT_EQ(all[photo].flags & VK::kVKNodeDamaged, 0u);
  TempDir out2("lv-exfat-out");
  ASSERT_EQ(recover_all(out2.path()), 0);
  EXPECT_EQ(lvtest::read_file(out2.path() / "Found Files (CARD)/DCIM/100CANON/IMG_0001.JPG"),
            cam.files["/DCIM/100CANON/IMG_0001.JPG"]);
}

TEST_F(FatScanTest, DeepScanWalksAnExfatVolumeBesideTheCarvedFiles) {
  if (!exfatw::have_tools()) GTEST_SKIP() << "exfatprogs missing";
  std::string img = dir / "card.img";
  ASSERT_TRUE(exfatw::make_volume(img, 32, 4096));
  exfatw::Image w;
  ASSERT_TRUE(w.load(img));
  std::string photo = lvtest::read_file(std::string(LV_JPEG_FIXTURES) + "/baseline.jpg");
  ASSERT_FALSE(photo.empty());
  ASSERT_TRUE(w.add_file(w.root(), u"PHOTO.JPG", photo, true));
  // The main boot sector is wiped: the backup region 12 sectors on names the volume.
  std::fill_n(w.bytes().begin(), 512, uint8_t{0});
  ASSERT_TRUE(w.save(img));
  ASSERT_EQ(scan(add_image(img), 3), 0);
  Tree t = tree();
  EXPECT_TRUE(t.count("/Found Files (CARD)/PHOTO.JPG")) << testing::PrintToString(paths_of(t));
  TempDir out("lv-exfat-out");
  ASSERT_EQ(recover_all(out.path()), 0);
  EXPECT_EQ(lvtest::read_file(out.path() / "Found Files (CARD)/PHOTO.JPG"), photo);
}

// A camera card for the merge of carved files with the card's own files: a photo stored
// whole, a photo followed by bytes that are no part of it (the carve ends at its end marker,
// the file goes on), and a photo written into a freed gap and after the next file (in two
// pieces, which only the chain gives).
struct MergeCard {
  std::string img;
  std::string whole, longer, pieces;  // the bytes of the three files
};

MergeCard make_merge_card(const std::string &dir) {
  MergeCard c;
  c.img = dir + "/merge.img";
  EXPECT_TRUE(mkfs(c.img, 16, 8192, "-s 1 -n CARD"));
  EXPECT_TRUE(mmd(c.img, "::/DCIM"));
  EXPECT_TRUE(mmd(c.img, "::/DCIM/100CANON"));
  const std::string fixtures = LV_JPEG_FIXTURES;
  c.whole = lvtest::read_file(fixtures + "/baseline.jpg");
  c.longer = lvtest::read_file(fixtures + "/progressive.jpg") + std::string(4096, 'x');
  c.pieces = lvtest::read_file(fixtures + "/pieces/plasma.jpg");
  EXPECT_FALSE(c.whole.empty() || c.pieces.empty());
  const std::string scratch = dir + "/scratch.bin";
  auto put = [&](const std::string &data, const std::string &dest) {
    write_file(scratch, data);
    EXPECT_TRUE(mcopy_in(c.img, scratch, dest)) << dest;
  };
  put(c.whole, "::/DCIM/100CANON/IMG_0001.JPG");
  put(c.longer, "::/DCIM/100CANON/IMG_0002.JPG");
  put(content(16384, 7), "::/GAP1.BIN");
  put(content(16384, 8), "::/GAP2.BIN");
  put(content(16384, 9), "::/GAP3.BIN");
  EXPECT_TRUE(mdel(c.img, "::/GAP2.BIN"));
  put(c.pieces, "::/DCIM/100CANON/IMG_0003.JPG");
  return c;
}

TEST_F(FatScanTest, DeepScanGivesOneResultPerFileAndKeepsBothWhereTheyDisagree) {
  if (!have_tools()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  const MergeCard card = make_merge_card(dir.path());
  ASSERT_EQ(scan(add_image(card.img), 3), 0);
  Tree t = tree();
  const std::string folder = "/Found Files (CARD)/DCIM/100CANON/";
  // The photo stored whole, and the one in two pieces: one result each, by the card's name,
  // carrying carving's account of them.
  for (const char *name : {"IMG_0001.JPG", "IMG_0003.JPG"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(t.count(folder + name));
    EXPECT_NE(t[folder + name].flags & VK::kVKNodeAlsoCarved, 0u);
    EXPECT_EQ(t[folder + name].flags & VK::kVKNodeDisputed, 0u);
  }
  // The longer file: the card's file and the carve (its photo, without the bytes after its
  // end marker) are both kept, and both flagged.
  ASSERT_TRUE(t.count(folder + "IMG_0002.JPG"));
  EXPECT_EQ(t[folder + "IMG_0002.JPG"].flags & VK::kVKNodeAlsoCarved, 0u);
  EXPECT_NE(t[folder + "IMG_0002.JPG"].flags & VK::kVKNodeDisputed, 0u);
  std::vector<std::string> carved;
  for (const auto &[p, n] : t)
    if (p.rfind("/Reconstructed Files/Images/JPEG/", 0) == 0 && !p.ends_with("/")) carved.push_back(p);
  ASSERT_EQ(carved.size(), 1u) << testing::PrintToString(paths_of(t));
  EXPECT_NE(t[carved[0]].flags & VK::kVKNodeDisputed, 0u);
  EXPECT_EQ(t[carved[0]].size, static_cast<int64_t>(card.longer.size() - 4096));

  // What carving adds: the catalog path names the type and the dimensions.
  auto s = last_scan();
  for (const auto &fsNode : VKEngineCopyScanChildren(engine, *s)) {
    if (std::string(fsNode->name().utf8()).rfind("Found Files", 0) != 0) continue;
    std::vector<std::shared_ptr<VK::Node>> level = {fsNode};
    for (const char *step : {"DCIM", "100CANON", "IMG_0001.JPG"}) {
      std::shared_ptr<VK::Node> next;
      for (const auto &child : VKEngineCopyNodeChildren(engine, *level.back()))
        if (std::string(child->name().utf8()) == step) next = child;
      ASSERT_TRUE(next) << step;
      level.push_back(next);
    }
    const VK::NodeInfo &info = level.back()->info();
    EXPECT_EQ(std::string(info.carvedName).rfind("Images/JPEG/J", 0), 0u) << info.carvedName;
  }

  // Recovered once each: three files of the card and the disputed carve.
  TempDir out("lv-merge-out");
  ASSERT_EQ(recover_all(out.path()), 0);
  std::map<std::string, int> copies;
  int written = 0;
  for (const auto &e : fs::recursive_directory_iterator(out.path())) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = lvtest::read_file(e.path());
    if (e.path().string().find("Found Files") == std::string::npos) {
      EXPECT_EQ(bytes, card.longer.substr(0, card.longer.size() - 4096)) << e.path();
      continue;
    }
    written++;
    copies[bytes]++;
  }
  EXPECT_EQ(copies[card.whole], 1);
  EXPECT_EQ(copies[card.longer], 1);
  EXPECT_EQ(copies[card.pieces], 1);
  EXPECT_EQ(lvtest::read_file(out.path() / ("Found Files (CARD)/DCIM/100CANON/IMG_0003.JPG")), card.pieces);
}

// A deep scan suspended while it parses, after the card's boot sector was read, keeps the
// volume through a restart of the engine: the resumed scan walks it before pictures are
// joined (the joining's hint holds the card's live files) and lists the "Found Files" tree.
int (*g_realWalk)(CarveContext *, Medium *) = nullptr;
int (*g_realParse)(FileModule *, FmCandidate *, Span *) = nullptr;
JpegJoinFsHint g_hint;
int g_walks = 0;

int parse_then_suspend(FileModule *m, FmCandidate *c, Span *span) {
  int r = g_realParse(m, c, span);
  be_request_suspend();
  return r;
}

int walk_and_keep_hint(CarveContext *ctx, Medium *medium) {
  int r = g_realWalk(ctx, medium);
  g_walks++;
  g_hint = jpeg_join_fs_hint(ctx, medium);
  return r;
}

TEST_F(FatScanTest, DeepScanSuspendedInItsPostProcessingKeepsItsVolumes) {
  if (!have_tools()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  const MergeCard card = make_merge_card(dir.path());
  VK::Disk disk = add_image(card.img);
  FileModule *fat = fm_find(FM_ID_FAT);
  ASSERT_NE(fat, nullptr);
  g_realParse = fat->ops.parse;
  fat->ops.parse = parse_then_suspend;
  EXPECT_EQ(scan(disk, 3), -21);
  fat->ops.parse = g_realParse;
  auto s = last_scan();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, 4);  // suspended

  // A new engine reads the scan from the workspace.
  VKEngineDestroy(engine);
  ASSERT_NO_FATAL_FAILURE(start_engine());
  add_image(card.img);
  // The engine's FAT type, with a walk that also keeps the hint it leaves.
  FsTypeOps watched = *fat_fs_type();
  g_realWalk = watched.walk_volumes;
  ASSERT_NE(g_realWalk, nullptr);
  watched.walk_volumes = walk_and_keep_hint;
  fs_type_add(&watched);
  g_walks = 0;
  g_hint = {};
  s = last_scan();
  ASSERT_TRUE(s);
  host.run(&host.scans, [&] { VKEngineResumeScan(engine, *s); });
  fs_type_add(fat_fs_type());
  ASSERT_EQ(host.scanStatus, 0);
  EXPECT_EQ(g_walks, 1);
  EXPECT_FALSE(g_hint.live.empty());
  // The three photos are live files with sound chains (the one in pieces among them).
  std::set<uint64_t> pieces;
  for (const JpegJoinRecord &j : g_hint.sound_files) pieces.insert(j.extents.size());
  EXPECT_GE(g_hint.sound_files.size(), 3u);
  EXPECT_TRUE(pieces.count(2)) << "the photo in two pieces";

  Tree t = tree();
  const std::string photo = "/Found Files (CARD)/DCIM/100CANON/IMG_0003.JPG";
  ASSERT_TRUE(t.count(photo)) << testing::PrintToString(paths_of(t));
  EXPECT_NE(t[photo].flags & VK::kVKNodeAlsoCarved, 0u);
}

// Catalogs stored before carved files were merged have none of the merge's columns: they
// are still listed and recovered.
TEST_F(FatScanTest, CatalogWithoutTheMergeColumnsStillLoads) {
  if (!have_tools()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  const MergeCard card = make_merge_card(dir.path());
  ASSERT_EQ(scan(add_image(card.img), 1), 0);
  VKEngineDestroy(engine);
  engine = nullptr;
  sqlite3 *h = nullptr;
  ASSERT_EQ(sqlite3_open((fat_dir() + "/cat.db").c_str(), &h), SQLITE_OK);
  for (const char *col : {"carved_name", "carved_type", "carved_creator", "carved_flags", "carved_date",
                          "duration", "disputed"}) {
    const std::string sql = std::string("ALTER TABLE nodes DROP COLUMN ") + col + ";";
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  }
  sqlite3_close(h);
  ASSERT_NO_FATAL_FAILURE(start_engine());
  add_image(card.img);
  Tree t = tree();
  ASSERT_TRUE(t.count("/Found Files (CARD)/DCIM/100CANON/IMG_0001.JPG")) << testing::PrintToString(paths_of(t));
  TempDir out("lv-old-out");
  ASSERT_EQ(recover_all(out.path()), 0);
  EXPECT_EQ(lvtest::read_file(out.path() / "Found Files (CARD)/DCIM/100CANON/IMG_0001.JPG"), card.whole);
}

}  // namespace

// Files whose chains run into clusters an earlier file holds, join another chain midway, or
// loop: each cluster is listed for its first claimant only, the others are flagged damaged
// with the size the card holds for them, and recovery copies that without an error.
TEST_F(FatScanTest, CrossLinkedAndLoopingChainsAreFlaggedAndBoundedByTheVolume) {
  fatcraft::Geometry g;
  g.clusters = 5000;  // FAT16
  g.root_entries = 64;
  g.label = "CROSS      ";
  fatcraft::Volume vol(g);
  const uint32_t cs = vol.cluster_size();
  std::vector<uint32_t> chain;
  for (uint32_t c = 10; c < 42; ++c) chain.push_back(c);
  vol.chain(chain);
  const std::string first = content(32 * cs, 1);
  std::memcpy(vol.bytes().data() + vol.cluster_offset(10), first.data(), first.size());
  vol.put_entry(0, 0, "FIRST   JPG", 0x20, 10, uint32_t(first.size()));
  for (int i = 1; i <= 20; ++i) {
    char name[12];
    std::snprintf(name, sizeof name, "COPY%02d  JPG", i);
    vol.put_entry(0, size_t(i), name, 0x20, 10, uint32_t(first.size()));
  }
  // Two clusters of its own, then into FIRST's chain.
  vol.set_fat(50, 51);
  vol.set_fat(51, 20);
  vol.put_entry(0, 21, "JOINS   JPG", 0x20, 50, 10 * cs);
  // 60 -> 61 -> 60.
  vol.set_fat(60, 61);
  vol.set_fat(61, 60);
  const std::string looped = content(2 * cs, 9);
  std::memcpy(vol.bytes().data() + vol.cluster_offset(60), looped.data(), looped.size());
  vol.put_entry(0, 22, "LOOP    JPG", 0x20, 60, 5 * cs);
  std::string img = dir / "cross.img";
  write_file(img, std::string(vol.bytes().begin(), vol.bytes().end()));
  ASSERT_EQ(scan(add_image(img), 1), 0);
  Tree t = tree();
  const std::string root = "/Found Files (CROSS)/";
  ASSERT_TRUE(t.count(root + "FIRST.JPG"));
  EXPECT_EQ(t[root + "FIRST.JPG"].size, int64_t(first.size()));
  EXPECT_FALSE(t[root + "FIRST.JPG"].flags & VK::kVKNodeDamaged);
  for (int i = 1; i <= 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "COPY%02d.JPG", i);
    ASSERT_TRUE(t.count(root + name)) << name;
    EXPECT_TRUE(t[root + name].flags & VK::kVKNodeDamaged) << name;
    EXPECT_EQ(t[root + name].size, 0) << name;
  }
  EXPECT_TRUE(t[root + "JOINS.JPG"].flags & VK::kVKNodeDamaged);
  EXPECT_EQ(t[root + "JOINS.JPG"].size, int64_t(2 * cs));
  EXPECT_TRUE(t[root + "LOOP.JPG"].flags & VK::kVKNodeDamaged);
  EXPECT_EQ(t[root + "LOOP.JPG"].size, int64_t(2 * cs));
  TempDir out("lv-fat-out");
  ASSERT_EQ(recover_all(out.path()), 0);
  EXPECT_EQ(host.counts.bytes, int64_t(first.size() + 4 * cs));
  EXPECT_EQ(lvtest::read_file(out.path() / "Found Files (CROSS)/FIRST.JPG"), first);
  EXPECT_EQ(lvtest::read_file(out.path() / "Found Files (CROSS)/LOOP.JPG"), looped);
}

// Folders nested past the depth limit: the last folder listed is flagged damaged and nothing
// below it is invented; the scan still succeeds with what it listed.
TEST_F(FatScanTest, FoldersDeeperThanTheLimitAreFlagged) {
  fatcraft::Geometry g;
  g.clusters = 3000;
  g.root_entries = 64;
  g.label = "DEEP       ";
  fatcraft::Volume vol(g);
  const int levels = kFatMaxDepth + 10;
  uint32_t parent = 0;
  for (int i = 0; i < levels; ++i) {
    uint32_t c = 100 + uint32_t(i);
    vol.chain({c});
    vol.put_dots(c, parent);
    char name[12];
    std::snprintf(name, sizeof name, "D%02d        ", i);
    vol.put_entry(parent, parent == 0 ? 0 : 2, name, 0x10, c, 0);
    parent = c;
  }
  std::string img = dir / "deep.img";
  write_file(img, std::string(vol.bytes().begin(), vol.bytes().end()));
  ASSERT_EQ(scan(add_image(img), 1), 0);
  Tree t = tree();
  int folders = 0, flagged = 0;
  std::string deepest;
  for (const auto &[p, n] : t) {
    if (p.back() != '/' || p == "/Found Files (DEEP)/") continue;
    ++folders;
    if (n.flags & VK::kVKNodeDamaged) {
      ++flagged;
      deepest = p;
    }
  }
  EXPECT_EQ(folders, kFatMaxDepth);
  EXPECT_EQ(flagged, 1);
  EXPECT_EQ(std::count(deepest.begin(), deepest.end(), '/'), kFatMaxDepth + 2) << deepest;
}

// A deep scan of a card flooded with boot sectors: those that describe the same FAT and root
// as another are that volume; distinct ones are walked up to a cap. Each volume's files are
// listed once.
TEST_F(FatScanTest, BootSectorFloodIsBoundedInVolumesAndOutput) {
  fatcraft::Geometry g;
  g.clusters = 5000;  // FAT16
  g.root_entries = 64;
  g.reserved = 200;
  g.label = "MAIN       ";
  fatcraft::Volume vol(g);
  vol.chain({10, 11});
  const std::string photo = content(2 * vol.cluster_size(), 4);
  std::memcpy(vol.bytes().data() + vol.cluster_offset(10), photo.data(), photo.size());
  vol.put_entry(0, 0, "PHOTO   JPG", 0x20, 10, uint32_t(photo.size()));
  // Sectors 1..199 of the reserved area: boot sectors whose reserved count reaches the same FAT.
  for (uint32_t k = 1; k < 200; ++k) {
    fatcraft::Geometry fake = g;
    fake.reserved = 200 - k;
    fake.sectors_per_fat = fatcraft::fat_sectors_for(g);
    std::vector<uint8_t> b = fatcraft::boot_sector(fake);
    std::memcpy(vol.bytes().data() + 512ull * k, b.data(), b.size());
  }
  std::string card(vol.bytes().begin(), vol.bytes().end());
  // Then 40 small volumes of their own, one file each.
  for (int i = 0; i < 40; ++i) {
    fatcraft::Geometry s;
    s.bits = 12;
    s.clusters = 40;
    s.root_entries = 16;
    s.label = "SMALL      ";
    fatcraft::Volume small(s);
    small.chain({2});
    small.put_entry(0, 0, "SMALL   TXT", 0x20, 2, 100);
    card.append(small.bytes().begin(), small.bytes().end());
  }
  std::string img = dir / "flood.img";
  write_file(img, card);
  ASSERT_EQ(scan(add_image(img), 3), 0);
  Tree t = tree();
  int volumes = 0, photos = 0, files = 0;
  for (const auto &[p, n] : t) {
    if (p.rfind("/Found Files (MAIN)/", 0) != 0) continue;
    if (p.back() == '/' && std::count(p.begin(), p.end(), '/') == 3) ++volumes;
    if (p.back() != '/') ++files;
    if (p.size() > 10 && p.compare(p.size() - 10, 10, "/PHOTO.JPG") == 0) ++photos;
  }
  EXPECT_EQ(volumes, 32);
  EXPECT_EQ(photos, 1);
  EXPECT_EQ(files, 32);
}

// One exFAT entry claims a size near 2^63 and two claim 2^62: they are clipped to the
// volume and flagged, the catalog's sums hold, and every scan lists the whole volume.
TEST_F(FatScanTest, ExfatAbsurdSizesAreClippedAndTheCatalogStillOpens) {
  if (!exfatw::have_tools()) GTEST_SKIP() << "exfatprogs missing";
  std::string img = dir / "card.img";
  ASSERT_TRUE(exfatw::make_volume(img, 8, 4096, "HUGE"));
  exfatw::Image w;
  ASSERT_TRUE(w.load(img));
  ASSERT_TRUE(w.add_file(w.root(), u"good.jpg", content(10000, 1), true));
  ASSERT_TRUE(w.add_file(w.root(), u"near63.jpg", content(5000, 2), true));
  ASSERT_TRUE(w.add_file(w.root(), u"a62.jpg", content(5000, 3), false));
  ASSERT_TRUE(w.add_file(w.root(), u"b62.jpg", content(5000, 4), true));
  auto set_size = [&](const std::u16string &name, uint64_t size) {
    uint8_t *e = w.entry_of(w.root(), name);
    ASSERT_NE(e, nullptr);
    for (int i = 0; i < 8; ++i) e[32 + 8 + i] = e[32 + 24 + i] = uint8_t(size >> (8 * i));
    uint16_t sum = exfat_set_checksum(e, size_t(e[1]) + 1);
    e[2] = uint8_t(sum);
    e[3] = uint8_t(sum >> 8);
  };
  set_size(u"near63.jpg", 0x7FFFFFFFFFFFFF00ull);
  set_size(u"a62.jpg", 1ull << 62);
  set_size(u"b62.jpg", 1ull << 62);
  ASSERT_TRUE(w.save(img));
  VK::Disk disk = add_image(img);
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(scan(disk, type), 0);
    Tree t = tree();
    std::string root = "/Found Files (HUGE)/";
    ASSERT_TRUE(t.count(root + "good.jpg"));
    EXPECT_EQ(t[root + "good.jpg"].size, 10000);
    EXPECT_FALSE(t[root + "good.jpg"].flags & VK::kVKNodeDamaged);
    for (const char *name : {"near63.jpg", "a62.jpg", "b62.jpg"}) {
      ASSERT_TRUE(t.count(root + name)) << name;
      EXPECT_TRUE(t[root + name].flags & VK::kVKNodeDamaged) << name;
      EXPECT_LE(t[root + name].size, 8 << 20) << name;
    }
    VKEngineDeleteAllScans(engine);
  }
}

// A DiskCopy 4.2 floppy image cut short: its header is still recognised, the files in the
// part that survived are listed, and every scan says how many bytes are missing (-34).
TEST_F(FatScanTest, DiskCopyImageCutShortIsScannedAsAnImage) {
  if (!have_tools()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  std::string floppy = dir / "floppy.img";
  ASSERT_EQ(run("mkfs.fat -n FLOPPY -C " + q(floppy) + " 1440"), 0);
  const std::string photo = content(20000, 5);
  write_file(dir / "p.jpg", photo);
  ASSERT_TRUE(mcopy_in(floppy, dir / "p.jpg", "::/PHOTO.JPG"));
  const std::string data = lvtest::read_file(floppy);
  ASSERT_EQ(data.size(), 1474560u);
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    sum += uint32_t(uint8_t(data[i])) << 8 | uint8_t(data[i + 1]);
    sum = sum >> 1 | sum << 31;
  }
  std::string header(84, '\0');
  header[0] = 4;
  header.replace(1, 4, "card");
  auto be32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + size_t(i)] = char(v >> (24 - 8 * i));
  };
  be32(64, uint32_t(data.size()));
  be32(72, sum);
  header[82] = 1;
  const size_t kept = 700000;
  std::string img = dir / "cut.image";
  write_file(img, header + data.substr(0, kept));
  ASSERT_TRUE(VKEngineAddDiskImage(engine, CX::String(img.c_str())));
  host.run(&host.reloads, [&] { VKEngineReloadMediaList(engine); });
  VK::Disk disk;
  for (const auto &d : VKEngineCopyMediaList(engine))
    if (d->hasFilePath() && std::string(d->filePath.utf8()) == img) disk = *d;
  ASSERT_EQ(disk.size, 1474560);
  for (int type : {1, 3}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(scan(disk, type), -34);
    Tree t = tree();
    ASSERT_TRUE(t.count("/Found Files (FLOPPY)/PHOTO.JPG")) << t.size();
    EXPECT_EQ(t["/Found Files (FLOPPY)/PHOTO.JPG"].size, 20000);
    VKEngineDeleteAllScans(engine);
  }
}
