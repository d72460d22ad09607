// Re-attachment: the comparison table on made-up descriptors, matching against listed card
// files, and detaching when a card leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/notify.h"
#include "media/media.h"
#include "scan/driver.h"
#include "scan/reattach.h"
#include "scan/scan_ctx.h"
#include "support/test_files.h"

namespace {

// A card as the comparison sees it: one MBR partition at 1 MiB, 16 non-zero checksums.
void make_card(Medium *m) {
  m->type = MEDIA_DISK;
  m->start_pos = 0;
  m->stop_pos = 64 << 20;
  m->slice = 0;
  m->name = "Card";
  m->bus = "USB";
  m->partition_table = PartitionTable{};
  m->partition_table.pm_type = PM_MBR;
  m->partition_table.count = 1;
  m->partition_table.entries[0] = {PM_KIND_MBR, 1, 1 << 20, 63 << 20};
  m->pm_type = PM_MBR;
  m->checksum_count = MEDIA_NUM_CSUM;
  for (int i = 0; i < MEDIA_NUM_CSUM; i++) m->csum[i] = 0x1000 + i;
}

struct CompareCase {
  const char *what;
  std::function<void(Medium *)> change;
  int score;
  int maximum;
  const char *info;  // the whole description of the differences
};

TEST(MediaCompare, ScoreTable) {
  // Without checksums the card earns 40: start 8, stop 8, kind 2, slice 4, name 8, bus 2,
  // the partition's start and size 4 each. 16 equal non-zero checksums add 64.
  const std::vector<CompareCase> cases = {
      {"the same card", [](Medium *) {}, 104, 104, ""},
      {"the same card in another reader",
       [](Medium *m) {
         m->name = "Reader B";
         m->bus = "SD";
       },
       84, 104,
       "The names don't match (Reader B versus Card). The configurations differ in 1 details."},
      {"a larger candidate", [](Medium *m) { m->stop_pos += 512; }, 87, 105,
       "The configurations differ in 2 details."},
      {"a smaller candidate", [](Medium *m) { m->stop_pos -= 512; }, 80, 112,
       "The configurations differ in 2 details."},
      {"another start", [](Medium *m) { m->start_pos = 512; }, 80, 112,
       "The configurations differ in 2 details."},
      {"another kind", [](Medium *m) { m->type = MEDIA_FILE; }, 100, 104,
       "The configurations differ in 1 details."},
      {"another slice", [](Medium *m) { m->slice = 2; }, 84, 104, ""},
      {"another partition-map type", [](Medium *m) { m->partition_table.pm_type = PM_GUID; }, 80, 96,
       "The configurations differ in 1 details."},
      {"one partition more",
       [](Medium *m) {
         m->partition_table.count = 2;
         m->partition_table.entries[1] = {PM_KIND_MBR, 2, 40 << 20, 1 << 20};
       },
       102, 104, "The configurations differ in 1 details."},
      {"a partition of another size", [](Medium *m) { m->partition_table.entries[0].size -= 512; }, 96,
       104, "The configurations differ in 1 details."},
      {"four checksums differ",
       [](Medium *m) {
         for (int i = 0; i < 4; i++) m->csum[i] ^= 0xFF;
       },
       84, 92, "The contents differ in 4 of 16 places sampled."},
      {"no name known", [](Medium *m) { m->name.clear(); }, 96, 96, ""},
      {"fewer checksums taken", [](Medium *m) { m->checksum_count = 4; }, 56, 56, ""},
  };
  Medium *saved = media_create(nullptr, nullptr, 2, MEDIA_CREATE_TEMPORARY);
  Medium *cand = media_create(nullptr, nullptr, 2, MEDIA_CREATE_TEMPORARY);
  ASSERT_NE(saved, nullptr);
  ASSERT_NE(cand, nullptr);
  make_card(saved);
  for (const CompareCase &c : cases) {
    SCOPED_TRACE(c.what);
    make_card(cand);
    c.change(cand);
    std::string info;
    MediaScore s = media_compare(cand, saved, &info);
    EXPECT_EQ(s.score, c.score);
    EXPECT_EQ(s.maximum, c.maximum);
    EXPECT_EQ(info, c.info);
  }
  // Two blank cards: every checksum is zero and earns 1.
  make_card(cand);
  for (Medium *m : {cand, saved}) std::memset(m->csum, 0, sizeof m->csum);
  MediaScore blank = media_compare(cand, saved);
  EXPECT_EQ(blank.score, 56);
  EXPECT_EQ(blank.maximum, 56);
  // The same card in another reader still clears the matching level.
  make_card(saved);
  make_card(cand);
  cand->name = "Other Reader";
  cand->bus = "SD";
  EXPECT_GE(media_compare(cand, saved).level(), kScanMatchLevel);
  media_remove(cand);
  media_remove(saved);
}

// ---- Matching listed card files --------------------------------------------------------------

class ReattachTest : public ::testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    ws_ = scan_ctx_workspace_create((dir_.path() / "Workspace").c_str());
    ASSERT_NE(ws_, nullptr);
  }
  void TearDown() override {
    state_.renew();  // the contexts end before their workspace
    scan_ctx_workspace_free(ws_);
    belog_reset();
  }

  // A card image with different bytes in every sampled place (seed picks the bytes).
  std::string image(const char *name, char seed, size_t size = 1 << 20) {
    std::string bytes(size, '\0');
    std::mt19937 rng(static_cast<unsigned>(seed));
    for (char &b : bytes) b = static_cast<char>(rng());
    std::string path = dir_ / name;
    lvtest::write_file(path, bytes);
    return path;
  }
  Medium *add(const std::string &path) {
    // Named after the file, as the engine names card files.
    std::string name = std::filesystem::path(path).filename().string();
    Medium *m = media_add_path(path.c_str(), name.c_str(), MEDIA_SOURCE_FILE, 0);
    EXPECT_NE(m, nullptr);
    return m;
  }
  // A completed scan of the medium, then saved and loaded again as after a restart: it keeps
  // only the description of its medium.
  ScanContext *stored_scan(Medium *m) {
    ScanContext *scx = scan_ctx_new_scanning(kScanDeletedFilesScan, m, ws_);
    EXPECT_NE(scx, nullptr);
    int slot = scx->slot;
    EXPECT_EQ(scan_ctx_finish(scx, 0), 0);
    scan_ctx_free_all();  // as the engine does when it quits
    EXPECT_EQ(scan_ctx_load_slot(ws_, slot), 0);
    scx = scan_ctx_by_slot(slot);
    EXPECT_NE(scx, nullptr);
    EXPECT_EQ(scx->media, nullptr);
    EXPECT_EQ(scx->readiness, kScanNoMedia);
    return scx;
  }

  lvtest::TempDir dir_{"lv-reattach"};
  ScanWorkspace *ws_ = nullptr;
};

TEST_F(ReattachTest, StoredScanFindsItsCardAgainAndACopyScoresLower) {
  std::string original = image("card.img", 1);
  Medium *m = add(original);
  ScanContext *scx = stored_scan(m);
  EXPECT_EQ(scan_ctx_match_all(), 1);
  EXPECT_EQ(scx->media, m);
  EXPECT_EQ(scx->readiness, kScanReady);
  int full = scx->matchScore;
  EXPECT_GT(full, 0);

  // Only a copy at another path: still the card, but its name is the file's.
  media_remove(m);
  scx->media = nullptr;
  std::string copy = dir_ / "copy.img";
  lvtest::write_file(copy, lvtest::read_file(original));
  Medium *c = add(copy);
  EXPECT_TRUE(scan_ctx_match_media(scx));
  EXPECT_EQ(scx->media, c);
  EXPECT_EQ(scx->readiness, kScanReady);
  EXPECT_LT(scx->matchScore, full);
  ScanInfo info;
  scan_ctx_info(scx, &info);
  EXPECT_EQ(info.matchScore, scx->matchScore);

  // Another card altogether: nothing to attach.
  Medium *other = add(image("other.img", 99, 3 << 19));
  (void)other;
  media_device_removed(copy.c_str());
  EXPECT_TRUE(scan_ctx_match_media(scx));
  EXPECT_EQ(scx->media, nullptr);
  EXPECT_EQ(scx->readiness, kScanNoMedia);
  EXPECT_EQ(scx->matchScore, 0);
}

TEST_F(ReattachTest, TwoIdenticalBlankCardsAreAmbiguousAndTheBestIsAttached) {
  std::string blank(1 << 20, '\0');
  std::string a = dir_ / "blank.img";
  std::string b = dir_ / "blank2.img";
  lvtest::write_file(a, blank);
  lvtest::write_file(b, blank);
  Medium *ma = add(a);
  ScanContext *scx = stored_scan(ma);
  add(b);
  EXPECT_EQ(scan_ctx_match_all(), 1);
  EXPECT_EQ(scx->readiness, kScanAmbiguousMedia);
  EXPECT_EQ(scx->media, ma) << "the one whose name matches scores best";
}

TEST_F(ReattachTest, RemovalDetachesAndReinsertionAttachesWithoutAnyAction) {
  std::string path = image("card.img", 5);
  Medium *m = add(path);
  ScanContext *scx = scan_ctx_new_scanning(kScanDeletedFilesScan, m, ws_);
  ASSERT_NE(scx, nullptr);
  ASSERT_EQ(scan_ctx_finish(scx, 0), 0);
  ASSERT_EQ(scx->readiness, kScanReady);
  ASSERT_EQ(scx->mediaSummary, nullptr) << "a live scan has no description yet";

  // The device thread records the removal; the next use detaches, keeping a description.
  scan_ctx_note_device_removed(path.c_str());
  EXPECT_FALSE(scan_ctx_check_attached(scx));
  EXPECT_EQ(scx->media, nullptr);
  EXPECT_EQ(scx->readiness, kScanNoMedia);
  ASSERT_NE(scx->mediaSummary, nullptr);
  EXPECT_EQ(scx->mediaSummary->stop_pos, m->stop_pos);

  // A reload while the card is away keeps it detached ...
  media_device_removed(path.c_str());
  EXPECT_EQ(scan_ctx_match_all(), 0);
  EXPECT_EQ(scx->readiness, kScanNoMedia);
  // ... and the card coming back brings the scan back to Ready.
  EXPECT_EQ(add(path), m);
  EXPECT_EQ(scan_ctx_match_all(), 1);
  EXPECT_EQ(scx->media, m);
  EXPECT_EQ(scx->readiness, kScanReady);
  EXPECT_TRUE(scan_ctx_check_attached(scx));
}

TEST_F(ReattachTest, ADifferentCardAtTheSamePathIsNotTakenForTheOld) {
  std::string path = image("card.img", 5);
  Medium *m = add(path);
  ScanContext *scx = scan_ctx_new_scanning(kScanDeletedFilesScan, m, ws_);
  ASSERT_NE(scx, nullptr);
  ASSERT_EQ(scan_ctx_finish(scx, 0), 0);
  // Pulled; another card is read at the same path before the scans are looked at.
  scan_ctx_note_device_removed(path.c_str());
  media_device_removed(path.c_str());
  image("card.img", 77, 3 << 19);
  EXPECT_EQ(media_add_path(path.c_str(), "card.img", MEDIA_SOURCE_FILE, MEDIA_OPT_RECHARACTERIZE), m);
  ASSERT_EQ(m->stop_pos, 3 << 19);
  EXPECT_EQ(scan_ctx_match_all(), 1);
  EXPECT_EQ(scx->media, nullptr);
  EXPECT_EQ(scx->readiness, kScanNoMedia);
  ASSERT_NE(scx->mediaSummary, nullptr);
  EXPECT_EQ(scx->mediaSummary->stop_pos, 1 << 20) << "the scanned card's description";
}

}  // namespace
