// Scan contexts and slots: slot allocation, the "context" archive and side files across a
// reload, damaged stored files, deletion that stays inside the workspace, listing, node views
// and the reactions to a workspace move.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/notify.h"
#include "media/media.h"
#include "front/scan_record.h"  // the host record of a listed scan
#include "scan/scan_ctx.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class ScanContextTest : public ::testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    std::string pattern = (fs::temp_directory_path() / "scx-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    belog_set_file((root_ / "log.txt").c_str());
    ws_ = scan_ctx_workspace_create((root_ / "TestWorkspace").c_str());
    ASSERT_NE(ws_, nullptr);
    bus_observe(kEventScansChanged, count_changes, &changes_);
  }
  void TearDown() override {
    state_.renew();  // the contexts end before their workspace
    scan_ctx_workspace_free(ws_);
    belog_reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void count_changes(const char *, void *, void *counter) {
    ++*static_cast<int *>(counter);
  }
  std::string log() {
    belog_close();
    std::string text = read_file(root_ / "log.txt");
    belog_set_file((root_ / "log.txt").c_str());
    return text;
  }
  fs::path slot_dir(int n) const {
    char name[16];
    std::snprintf(name, sizeof name, "Scan.%02d", n);
    return root_ / "TestWorkspace" / name;
  }
  // A finished deep scan on a named medium, archived.
  ScanContext *finished_scan(const char *mediaName, int status = 0) {
    Medium *m = media_create(nullptr, mediaName, MEDIA_SOURCE_DEVICE, 0);
    ScanContext *scx = scan_ctx_new_scanning(kScanDeepScan, m, ws_);
    if (scx == nullptr) return nullptr;
    scx->startPos = 0;
    scx->stopPos = 1 << 20;
    scx->bytePos = 4096;
    scx->dataPos = 512;
    scx->postprocessStep = 3;
    scx->primaryFs->nodeCount = 5;
    scx->primaryFs->treeInfo = TreeInfo{7, 2, 0, 0, 12345};
    EXPECT_EQ(scan_ctx_finish(scx, status), 0);
    return scx;
  }
  // Rewrites the archive of slot n with the items a test wants.
  void write_context(int n, int version, bool withVersion = true) {
    Archive *a = archive_new((slot_dir(n) / "context").c_str(), ARCHIVE_WRITE);
    ASSERT_NE(a, nullptr);
    archive_start_block(a, "scx");
    if (withVersion) archive_put_int(a, "compat_version", version);
    archive_end_block(a, "scx");
    ASSERT_EQ(archive_free(a), 0);
  }
  // Forgets the table (as at a restart) and loads the workspace again.
  int restart() {
    state_.renew();
    bus_observe(kEventScansChanged, count_changes, &changes_);
    return scan_ctx_load_all(ws_);
  }

  fs::path root_;
  ScanWorkspace *ws_ = nullptr;
  int changes_ = 0;
};

TEST_F(ScanContextTest, FifteenSlotsThenNoneAndTheFirstFreeSlotIsReused) {
  for (int n = 1; n <= kScanNumSlots; n++) {
    ScanContext *scx = scan_ctx_new_scanning(kScanQuickScan, nullptr, ws_);
    ASSERT_NE(scx, nullptr);
    EXPECT_EQ(scx->slot, n);
    EXPECT_EQ(scan_ctx_slot_name(scx), slot_dir(n).filename().string());
    EXPECT_EQ(scx->name, "Scan " + std::to_string(n));
    EXPECT_EQ(scx->state, kScanStateScanning);
    EXPECT_TRUE(fs::is_directory(slot_dir(n)));
  }
  EXPECT_EQ(scan_ctx_new_scanning(kScanQuickScan, nullptr, ws_), nullptr);
  EXPECT_FALSE(fs::exists(root_ / "TestWorkspace" / "Scan.16"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "TestWorkspace"), {}), 15);

  ASSERT_EQ(scan_ctx_delete(scan_ctx_by_slot(3)), 0);
  ScanContext *again = scan_ctx_new_scanning(kScanQuickScan, nullptr, ws_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->slot, 3);
  EXPECT_EQ(scan_ctx_slot_name(again), "Scan.03");
  EXPECT_EQ(scan_ctx_slot_name(nullptr), "(null)");
}

TEST_F(ScanContextTest, ArchiveRoundTripKeepsTheRecordAndNamesFollowLoadOrder) {
  ScanContext *first = finished_scan("Card A");
  ASSERT_NE(first, nullptr);
  ScanContext *second = finished_scan("Card B");
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(scan_ctx_delete(first), 0);  // slot 1 free, the scan in slot 2 remains
  ScanContext *scx = scan_ctx_by_slot(2);
  ScanInfo before;
  scan_ctx_info(scx, &before);
  ScanKey key = scx->key;
  EXPECT_EQ(scan_ctx_key_flags(key) & kScanKeyNewFlags, kScanKeyNewFlags);
  EXPECT_EQ(scx->readiness, kScanReady);
  EXPECT_EQ(scx->state, kScanStateCompleted);
  EXPECT_EQ(scx->numChildren, 1);
  EXPECT_TRUE(fs::exists(slot_dir(2) / "CBR.1" / "treeinfo"));
  EXPECT_EQ(fs::file_size(slot_dir(2) / "key"), kScanKeySize);

  ASSERT_EQ(restart(), 1);
  ScanContext *loaded = scan_ctx_by_slot(2);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name, "Scan 1") << "a loaded scan is named in load order";
  EXPECT_EQ(loaded->readiness, kScanNoMedia);
  EXPECT_EQ(loaded->bytePos, 4096);
  EXPECT_EQ(loaded->dataPos, 512);
  EXPECT_EQ(loaded->stopPos, 1 << 20);
  EXPECT_EQ(loaded->postprocessStep, 3);
  EXPECT_EQ(loaded->key, key);
  ASSERT_EQ(loaded->fsList.size(), 1u);
  EXPECT_EQ(loaded->primaryFs, loaded->fsList[0]);
  EXPECT_EQ(loaded->primaryFs->index, 1);
  EXPECT_EQ(loaded->primaryFs->treeInfo.estimatedSize, 12345u);
  TreeInfo total{};
  ASSERT_EQ(scan_ctx_tree_info(loaded, &total), 0);
  EXPECT_EQ(total.numFiles, 7u);

  ScanInfo after;
  scan_ctx_info(loaded, &after);
  EXPECT_STREQ(after.mediaName, "Card B");
  // Only the serial, the name and the readiness may differ (and the id of the medium
  // description, which is a new descriptor).
  after.serial = before.serial;
  std::memcpy(after.name, before.name, sizeof after.name);
  after.readiness = before.readiness;
  after.mediaId = before.mediaId;
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

  // A loaded scan has only the saved description of its medium; saving it again keeps it.
  ASSERT_EQ(scan_ctx_archive(loaded), 0);
  ASSERT_EQ(restart(), 1);
  scan_ctx_info(scan_ctx_by_slot(2), &after);
  EXPECT_STREQ(after.mediaName, "Card B");
  EXPECT_EQ(scan_ctx_by_slot(2)->readiness, kScanNoMedia);
}

TEST_F(ScanContextTest, ListIsNewestFirstWithDiskUsageAndHostRecords) {
  for (int i = 0; i < 3; i++) ASSERT_NE(finished_scan("Card"), nullptr);
  scan_ctx_by_slot(1)->stopTime[0] = 2000;
  scan_ctx_by_slot(2)->stopTime[0] = 3000;
  scan_ctx_by_slot(3)->stopTime[0] = 1000;
  std::vector<ScanInfo> list = scan_ctx_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].slot, 2);
  EXPECT_EQ(list[1].slot, 1);
  EXPECT_EQ(list[2].slot, 3);
  EXPECT_GT(list[0].diskUsage, static_cast<int64_t>(kScanKeySize));
  EXPECT_EQ(list[0].key, 0x020000FFFFFFFFFDull);
  EXPECT_EQ(list[0].scanType, kScanDeepScan);

  VKScanRecord record(list[0]);
  EXPECT_EQ(record.key, list[0].key);
  EXPECT_STREQ(record.name.utf8(), "Scan 2");
  EXPECT_STREQ(record.mediaName.utf8(), "Card");
  EXPECT_TRUE(record.isReady());
  // A stop before the start (a clock set back, a scan still running) is no duration.
  EXPECT_EQ(record.duration(), std::max<int64_t>(0, list[0].stopTime - list[0].startTime));
  EXPECT_EQ(record.state, kScanStateCompleted);
  EXPECT_EQ(record.scanType, kScanDeepScan);
  EXPECT_STREQ(record.readinessName.utf8(), "Ready");
}

TEST_F(ScanContextTest, IncompatibleMissingAndDamagedArchivesAreListedNotTrusted) {
  struct Case {
    const char *label;
    int slot;
    int version;      // -1: no context file; -2: garbage bytes
    int status;
    int readiness;
  } cases[] = {
      {"too old", 1, 1, kVKStatusArchiveTooOld, kScanIncompatible},
      {"too new", 2, 5, kVKStatusArchiveTooNew, kScanIncompatible},
      {"no version item", 3, 0, kVKStatusArchiveTooOld, kScanIncompatible},
      {"missing context", 4, -1, 0, kScanBad},
      {"not an archive", 5, -2, 0, kScanBad},
      {"version 4 but no items", 6, 4, kVKStatusFailed, kScanBad},
  };
  for (const Case &c : cases) {
    fs::create_directories(slot_dir(c.slot));
    if (c.version == -2) {
      write_file(slot_dir(c.slot) / "context", "arch\x01\x00garbage");
    } else if (c.version >= 0) {
      write_context(c.slot, c.version, c.version != 0);
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(scan_ctx_load_slot(ws_, c.slot), c.status);
    ScanContext *scx = scan_ctx_by_slot(c.slot);
    ASSERT_NE(scx, nullptr) << "still listed";
    EXPECT_EQ(scx->readiness, c.readiness);
  }
  EXPECT_EQ(scan_ctx_list().size(), std::size(cases));
  std::string text = log();
  EXPECT_NE(text.find("Scan archive too old. Current scan compat version = 4, archive = 1"),
            std::string::npos);
  EXPECT_NE(text.find("Scan archive too new. Current scan compat version = 4, archive = 5"),
            std::string::npos);
  EXPECT_EQ(scan_ctx_load_slot(ws_, 1), kVKStatusFailed) << "a slot in use is not loaded twice";
  EXPECT_EQ(scan_ctx_delete_all(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "TestWorkspace"), {}), 0);
}

TEST_F(ScanContextTest, EveryCutAndFlippedContextLoadsWithoutHarm) {
  ScanContext *scx = finished_scan("Card");
  ASSERT_NE(scx, nullptr);
  scan_ctx_by_slot(1)->fsList[0]->nodeCount = 1;
  ASSERT_EQ(scan_ctx_archive(scx), 0);
  const std::string good = read_file(slot_dir(1) / "context");
  state_.renew();
  int loadedReady = 0;
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    write_file(slot_dir(1) / "context", good.substr(0, cut));
    scan_ctx_load_slot(ws_, 1);
    ASSERT_NE(scan_ctx_by_slot(1), nullptr);
    state_.renew();
  }
  for (size_t at = 0; at < good.size(); at += 3) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    write_file(slot_dir(1) / "context", bad);
    scan_ctx_load_slot(ws_, 1);
    ScanContext *loaded = scan_ctx_by_slot(1);
    ASSERT_NE(loaded, nullptr);
    if (loaded->readiness == kScanNoMedia) loadedReady++;
    for (const ScanFs *f : loaded->fsList) {
      EXPECT_GE(f->index, 1);
      EXPECT_LE(f->index, kScanMaxFsIndex);
    }
    state_.renew();
  }
  EXPECT_GT(loadedReady, 0) << "flips in unread bytes still load";
  EXPECT_EQ(read_file(slot_dir(1) / "key").size(), kScanKeySize) << "loading writes nothing";
}

TEST_F(ScanContextTest, DuplicateOrOutOfRangeFsIndexEndsTheReadAsBad) {
  ASSERT_NE(finished_scan("Card"), nullptr);
  struct Case {
    const char *label;
    std::vector<int> indexes;
  } cases[] = {{"duplicate", {1, 1}}, {"zero", {0}}, {"too large", {256}}, {"negative", {-3}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    state_.renew();
    ScanContext probe;
    probe.directory = slot_dir(1).string();
    Archive *a = archive_new((slot_dir(1) / "context").c_str(), ARCHIVE_WRITE);
    ASSERT_NE(a, nullptr);
    archive_start_block(a, "scx");
    archive_put_int(a, "compat_version", 4);
    uint8_t times[8] = {};
    archive_put_bytes(a, "start_time", times, 8);
    archive_put_bytes(a, "stop_time", times, 8);
    archive_put_int(a, "scan_type", 3);
    archive_put_int(a, "scan_state", 2);
    for (const char *name : {"start_pos", "stop_pos", "byte_pos", "data_pos"}) {
      archive_put_int64(a, name, 0);
    }
    uint8_t suspend[100] = {};
    archive_put_bytes(a, "suspend_context", suspend, sizeof suspend);
    archive_put_int(a, "postprocess_step", 0);
    archive_put_int(a, "status0", 0);
    archive_put_int(a, "in_postprocess", 0);
    ScanKey key{};
    scan_ctx_key_set_flags(&key, 1);
    archive_put_bytes(a, "key", key.data(), key.size());
    archive_put_int(a, "num_children", 0);
    archive_put_int(a, "many_file_systems", 0);
    archive_put_int(a, "n_fs_list", static_cast<int>(c.indexes.size()));
    for (int index : c.indexes) {
      archive_put_int(a, "fs_type", 2);
      archive_put_int(a, "fs_index", index);
    }
    archive_end_block(a, "scx");
    ASSERT_EQ(archive_free(a), 0);
    EXPECT_NE(scan_ctx_load_slot(ws_, 1), 0);
    ASSERT_NE(scan_ctx_by_slot(1), nullptr);
    EXPECT_EQ(scan_ctx_by_slot(1)->readiness, kScanBad);
  }
  EXPECT_NE(log().find("Bad existing fs index value 1"), std::string::npos);
}

TEST_F(ScanContextTest, BadKeysAreRepairedAndShortKeyFilesNotUsed) {
  ScanContext *scx = finished_scan("Card");
  ASSERT_NE(scx, nullptr);
  const ScanKey archived = scx->key;

  // A key file whose valid bit is clear.
  ScanKey invalid{};
  scan_ctx_key_set_created(&invalid, 12);
  write_file(slot_dir(1) / "key", std::string(reinterpret_cast<const char *>(invalid.data()),
                                                invalid.size()));
  restart();
  ScanContext *loaded = scan_ctx_by_slot(1);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(scan_ctx_key_flags(loaded->key) & kScanKeyNewFlags, kScanKeyNewFlags);
  EXPECT_NE(scan_ctx_key_created(loaded->key), 12);
  EXPECT_NE(log().find("Bad archived key for scan Scan 1. Substituted something reasonable."),
            std::string::npos);

  // A cut key file, or something that is not a file: the archive's key stands.
  write_file(slot_dir(1) / "key", std::string(10, '\xFF'));
  restart();
  ASSERT_NE(scan_ctx_by_slot(1), nullptr);
  EXPECT_EQ(scan_ctx_by_slot(1)->key, archived);
  fs::remove(slot_dir(1) / "key");
  ASSERT_EQ(mkfifo((slot_dir(1) / "key").c_str(), 0600), 0);
  restart();  // would hang on reading the pipe
  ASSERT_NE(scan_ctx_by_slot(1), nullptr);
  EXPECT_EQ(scan_ctx_by_slot(1)->key, archived);
}

TEST_F(ScanContextTest, DeletionStaysInsideTheWorkspace) {
  ASSERT_NE(finished_scan("Card"), nullptr);
  ASSERT_NE(finished_scan("Card"), nullptr);
  ASSERT_NE(finished_scan("Card"), nullptr);
  int before = changes_;

  // A slot folder that is a link to a folder outside: the link goes, the folder stays.
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "sentinel", "keep");
  ScanContext *linked = scan_ctx_by_slot(2);
  fs::remove_all(slot_dir(2));
  fs::create_directory_symlink(outside, slot_dir(2));
  EXPECT_EQ(scan_ctx_delete(linked), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(slot_dir(2))));
  EXPECT_EQ(read_file(outside / "sentinel"), "keep");

  // A context whose folder is not in the workspace: nothing on disk is touched.
  ScanContext *stray = scan_ctx_by_slot(3);
  stray->directory = outside.string();
  EXPECT_EQ(scan_ctx_delete(stray), kVKStatusNoScan);
  EXPECT_EQ(read_file(outside / "sentinel"), "keep");
  EXPECT_EQ(scan_ctx_by_slot(3), nullptr) << "the context is freed all the same";

  EXPECT_EQ(changes_, before + 2) << "one change per single delete";
  EXPECT_EQ(scan_ctx_delete_all(), 0);
  EXPECT_FALSE(fs::exists(slot_dir(1)));
  EXPECT_EQ(changes_, before + 3) << "one change for deleting all";
  EXPECT_EQ(scan_ctx_delete_all(), 0);
  EXPECT_EQ(changes_, before + 3) << "nothing to delete, nothing posted";
}

TEST_F(ScanContextTest, EndOfRunStatesAndAScanWithoutMedium) {
  struct Case {
    int status;
    int state;
  } cases[] = {{0, kScanStateCompleted},
               {kVKStatusSuspended, kScanStateSuspended},
               {kVKStatusSuspendedMediaRemoved, kScanStateSuspended},
               {kVKStatusAborted, kScanStateAborted},
               {kVKStatusAbortedMediaRemoved, kScanStateAborted},
               {kVKStatusFailed, kScanStateCompleted}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    ScanContext *scx = scan_ctx_new_scanning(kScanDeepScan, nullptr, ws_);
    ASSERT_NE(scx, nullptr);
    scx->removedDevices.push_back("/dev/not-a-device");
    // No medium and no saved description: the card was pulled before the end.
    EXPECT_EQ(scan_ctx_finish(scx, c.status), 0);
    EXPECT_EQ(scx->state, c.state);
    EXPECT_EQ(scx->readiness, kScanNoMedia) << "never Ready without its card";
    EXPECT_TRUE(scx->removedDevices.empty());
    EXPECT_EQ(scx->needInit, c.state == kScanStateSuspended);
    EXPECT_EQ(scan_ctx_delete(scx), 0);
  }
  // The archive of a medium-less scan reads back as Bad (no description), without a crash.
  ScanContext *scx = scan_ctx_new_scanning(kScanQuickScan, nullptr, ws_);
  ASSERT_NE(scx, nullptr);
  ASSERT_EQ(scan_ctx_finish(scx, 0), 0);
  restart();
  ASSERT_NE(scan_ctx_by_slot(1), nullptr);
  EXPECT_EQ(scan_ctx_by_slot(1)->readiness, kScanBad);
}

TEST_F(ScanContextTest, NodeViewsOfScansAndTheirFileSystems) {
  ScanContext *scx = finished_scan("Card");
  ASSERT_NE(scx, nullptr);
  scx->primaryFs->displayName = "Carved files";
  scx->primaryFs->selectionState = 1;
  auto *empty = new ScanFs;
  empty->type = kScanFsFat;
  ASSERT_EQ(scan_ctx_add_fs(scx, empty), 0);
  EXPECT_EQ(empty->index, 2);
  EXPECT_TRUE(fs::is_directory(slot_dir(1) / "FAT.2"));

  std::vector<VK::NodeInfo> roots = scan_ctx_root_children();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].key, vk_key_scan_root(1));
  EXPECT_EQ(roots[0].parentKey, kVKKeyNoScan);
  EXPECT_EQ(roots[0].flags, 0x4u | 0x8u);
  EXPECT_EQ(roots[0].childCount, kScanReady);
  EXPECT_STREQ(roots[0].name, "Scan 1");

  std::vector<VK::NodeInfo> children;
  ASSERT_EQ(scan_ctx_scan_children(vk_key_scan_root(1), &children), 0);
  ASSERT_EQ(children.size(), 1u) << "only file systems with nodes";
  EXPECT_EQ(children[0].key, 0x010001FFFFFFFFFCull);
  EXPECT_EQ(children[0].flags, 13u);
  EXPECT_EQ(children[0].childCount, 5);
  EXPECT_STREQ(children[0].name, "Carved files");
  EXPECT_EQ(scan_ctx_scan_children(vk_key_scan_root(4), &children), kVKStatusNoScan);

  VK::NodeInfo info;
  ASSERT_EQ(scan_ctx_node_info(kVKKeyNoScan, &info), 0);
  EXPECT_EQ(info.childCount, 1);
  ASSERT_EQ(scan_ctx_node_info(vk_key_scan_root(1), &info), 0);
  EXPECT_EQ(info.childCount, 2);
  EXPECT_EQ(scan_ctx_by_key(vk_key_make(1, 1, 77)), scx);
  EXPECT_EQ(scan_ctx_by_key(kVKKeyNoScan), nullptr);
  EXPECT_EQ(scan_ctx_by_key(vk_key_scan_root(9)), nullptr);

  ASSERT_EQ(scan_ctx_remove_fs(scx, empty), 0);
  EXPECT_FALSE(scx->fsIndexUsed[2]);
}

TEST_F(ScanContextTest, WorkspaceChangeSavesSideFilesFreesAndLoadsTheNewPlace) {
  scan_ctx_init();
  ScanContext *scx = finished_scan("Card");
  ASSERT_NE(scx, nullptr);
  scx->primaryFs->treeInfo.numFiles = 99;  // changed after the last archive
  ScanWorkspace *other = scan_ctx_workspace_create((root_ / "elsewhere" / "TestWorkspace").c_str());
  ASSERT_NE(other, nullptr);
  fs::create_directories(root_ / "elsewhere" / "TestWorkspace" / "Scan.07");

  bus_post(kEventWorkspaceChanged, other);
  EXPECT_EQ(scan_ctx_by_slot(1), nullptr);
  ASSERT_NE(scan_ctx_by_slot(7), nullptr);
  EXPECT_EQ(scan_ctx_by_slot(7)->readiness, kScanBad);
  std::string counters = read_file(slot_dir(1) / "CBR.1" / "treeinfo");
  ASSERT_EQ(counters.size(), 40u);
  uint64_t files = 0;
  std::memcpy(&files, counters.data(), 8);
  EXPECT_EQ(files, 99u);

  bus_post(kEventEngineQuitting, nullptr);
  EXPECT_TRUE(scan_ctx_list().empty());
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "TestWorkspace" / "Scan.07"))
      << "freed, not deleted";
  scan_ctx_workspace_free(other);
}

TEST(ScanWorkspace, RefusesRelativeAndTrailingSeparatorPaths) {
  belog_set_console(false);
  EXPECT_EQ(scan_ctx_workspace_create("relative/Workspace"), nullptr);
  EXPECT_EQ(scan_ctx_workspace_create("/tmp/Workspace/"), nullptr);
  EXPECT_EQ(scan_ctx_workspace_create("/tmp/Workspace\\"), nullptr);
  EXPECT_EQ(scan_ctx_workspace_create("/dev/null/Workspace"), nullptr);
  EXPECT_STREQ(scan_ctx_state_log_name(5), "suspending");
  EXPECT_STREQ(scan_ctx_state_display_name(9), "Unknown");
  EXPECT_STREQ(scan_ctx_readiness_display_name(3), "Ambiguous Media");
  EXPECT_STREQ(scan_ctx_type_display_name(2), "Deleted Files Scan");
}

}  // namespace
