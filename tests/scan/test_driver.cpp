// Tests of the scan driver, end to end through the engine's public operations over image files
// in a temporary folder: deep scans with planted files of a small test format, abort, finish
// early, suspend and resume in the block pass and in post-processing, media that cannot be
// opened and damaged archives of suspended scans; and the suspend/resume record and the
// outcome table as units.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scan/carve.h"
#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cx_string.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "foundation/notify.h"
#include "front/vkengine.h"
#include "media/diskimage.h"
#include "foundation/fileobj.h"
#include "media/media.h"
#include "modules/fm.h"
#include "scan/driver.h"
#include "scan/scan_ctx.h"
#include "plant_module.h"
#include "support/engine_reset.h"
#include "support/fake_device.h"
#include "support/test_host.h"

namespace fs = std::filesystem;

namespace {

using lvtest::TempDir;


// ===== Planted files of the test module (tests/modules/plant_module.h) =========================

struct Planted {
  uint64_t start;
  uint32_t length;
};

void plant(std::string *image, const Planted &p) {
  ASSERT_EQ(plant_write(reinterpret_cast<uint8_t *>(image->data() + p.start), p.length,
                        static_cast<uint32_t>(p.start)),
            p.length);
}

// What the test module does besides its format: requests at the k-th start it matches or the
// k-th file it parses, and found file systems added to the scan at the first match.
struct Knobs {
  std::function<void()> atMatch;
  int matchIndex = 0;  // 1-based; 0 = never
  std::function<void()> atParse;
  int parseIndex = 0;
  std::function<void(ScanContext *)> onFirstMatch;
  std::atomic<int> matches{0};
  std::atomic<int> parses{0};
};
Knobs *g_knobs = nullptr;

FileModuleOps g_plantOps;  // the module's own operations, called by the hooks

uint32_t match_hooked(FileModule *m, const uint8_t *buf, int32_t len) {
  uint32_t w = g_plantOps.match_start(m, buf, len);
  if (fm_match_strength(w) > 0 && g_knobs != nullptr) {
    int n = ++g_knobs->matches;
    if (n == 1 && g_knobs->onFirstMatch) g_knobs->onFirstMatch(scan_running());
    if (n == g_knobs->matchIndex && g_knobs->atMatch) g_knobs->atMatch();
  }
  return w;
}

int parse_hooked(FileModule *m, FmCandidate *c, Span *span) {
  int r = g_plantOps.parse(m, c, span);
  if (g_knobs != nullptr) {
    int n = ++g_knobs->parses;
    if (n == g_knobs->parseIndex && g_knobs->atParse) g_knobs->atParse();
  }
  return r;
}

void register_test_module() {
  FileModule *m = plant_register();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->ops.match_start, nullptr);
  ASSERT_NE(m->ops.parse, nullptr);
  g_plantOps = m->ops;
  m->ops.match_start = match_hooked;
  m->ops.parse = parse_hooked;
}

// ===== Engine harness ==========================================================================


using lvtest::Host;

class DriverTest : public testing::Test {
 public:
  void SetUp() override {
    lvtest::reset_engine_state();
    VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineScanDidStop, Host::scan_stopped,
                        &host);
    create_engine();
    fm_register_all();
    register_test_module();
    g_knobs = &knobs;
  }
  void create_engine() {
    VKEngineInitParams p = lvtest::engine_params(&host, dir.path());
    p.resourceDir = LV_ENGINE_RESOURCES;
    CX::String error;
    engine = VKEngineCreate(p, &error);
    ASSERT_NE(engine, nullptr) << error.utf8();
  }
  void TearDown() override {
    VKEngineDestroy(engine);
    g_knobs = nullptr;
    lvtest::reset_engine_state();
  }

  std::string workspace() const { return dir / "Lumenvault2Workspace"; }
  std::string log() const { return lvtest::read_file(workspace() + "/ScanEngineLog.txt"); }
  std::string slot_dir(int slot) const {
    char name[16];
    std::snprintf(name, sizeof name, "Scan.%02d", slot);
    return workspace() + "/" + name;
  }

  // Lists an image file and returns its disk record.
  VK::Disk add_image(const std::string &path) { return lvtest::add_image(engine, host, path); }

  // Posts an operation and waits for the end of the scan it starts.
  int run(const std::function<void()> &post) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      before = host.statuses.size();
    }
    post();
    std::unique_lock<std::mutex> lock(host.mutex);
    host.cond.wait(lock, [&] { return host.statuses.size() > before; });
    return host.statuses.back();
  }
  int deep_scan(const VK::Disk &disk) {
    return run([&] { VKEngineStartDeepScan(engine, disk); });
  }
  int resume(int slot) {
    VK::Scan scan;
    scan.key = vk_key_scan_root(slot);
    return run([&] { VKEngineResumeScan(engine, scan); });
  }

  // The parsed spans of the scan in a slot, as (start, end, fm_id, flags).
  std::vector<Span> spans(int slot) const {
    std::string bytes = lvtest::read_file(slot_dir(slot) + "/CBR.1/spans");
    std::vector<Span> out;
    for (size_t i = 0; i + SPAN_BYTES <= bytes.size(); i += SPAN_BYTES) {
      out.push_back(span_decode(reinterpret_cast<const uint8_t *>(bytes.data() + i)));
    }
    EXPECT_EQ(bytes.size() % SPAN_BYTES, 0u);
    return out;
  }

  // A pattern image: random bytes with the planted files.
  std::string make_image(const std::string &name, size_t size, const std::vector<Planted> &files) {
    std::string image(size, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = rng();
      std::memcpy(image.data() + i, &v, 8);
    }
    for (const Planted &p : files) plant(&image, p);
    std::string path = dir / name;
    lvtest::write_file(path, image);
    return path;
  }

  TempDir dir;
  Host host;
  Knobs knobs;
  VKEngine *engine = nullptr;
};

// Starts on the first block, on both sides of the 2 MiB request and ring boundaries, inside the
// last whole block, on an image whose size is not a multiple of 512.
const std::vector<Planted> kPlanted = {
    {0, 700},
    {3 * 512, 5000},
    {0x200000 - 512, 300000},     // crosses the ring's wrap
    {0x200000 + 0x80000, 1000},
    {0x400000 + 5 * 512, 70000},
    {0x600000 - 1024, 200},       // last whole block of the image below
};
constexpr size_t kImageSize = 0x600000 - 512 + 100;

void expect_parsed(const std::vector<Span> &got, const std::vector<Planted> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].end, want[i].start + want[i].length);
    EXPECT_EQ(got[i].fm_id, PLANT_FM_ID);
    EXPECT_EQ(got[i].flags & (SPAN_START | SPAN_PARSED), SPAN_START | SPAN_PARSED);
  }
}

TEST_F(DriverTest, DeepScanFindsExactlyThePlantedFiles) {
  std::vector<Planted> planted = kPlanted;
  planted.back().start = (kImageSize / 512) * 512 - 512;
  VK::Disk disk = add_image(make_image("card.img", kImageSize, planted));
  EXPECT_EQ(deep_scan(disk), 0);
  expect_parsed(spans(1), planted);
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  EXPECT_EQ(scx->state, kScanStateCompleted);
  EXPECT_EQ(scx->bytePos, static_cast<int64_t>(kImageSize));  // where the pass ended
  EXPECT_EQ(scan_running(), nullptr);
  ASSERT_NE(scx->cbr, nullptr);
  EXPECT_EQ(scx->cbr->modules.scan, nullptr);  // the modules let go of the scan
  std::string text = log();
  EXPECT_NE(text.find("Starting thorough scan for "), std::string::npos);
  EXPECT_NE(text.find("completed with no errors."), std::string::npos);
}

TEST_F(DriverTest, AbortEndsWithUserAbortAndFreesTheSlot) {
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  knobs.matchIndex = 2;
  knobs.atMatch = [] { be_request_abort(); };
  EXPECT_EQ(deep_scan(disk), -5);
  EXPECT_EQ(scan_ctx_by_slot(1), nullptr);
  EXPECT_FALSE(fs::exists(slot_dir(1)));
  EXPECT_NE(log().find("user abort"), std::string::npos);
  EXPECT_EQ(knobs.parses.load(), 0);  // no post-processing after an abort
  // The slot is free for the next scan.
  knobs.matchIndex = 0;
  EXPECT_EQ(deep_scan(disk), 0);
  EXPECT_NE(scan_ctx_by_slot(1), nullptr);
}

TEST_F(DriverTest, FinishEarlyStillRunsPostProcessing) {
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  knobs.matchIndex = 2;
  knobs.atMatch = [] { be_request_finish_early(); };
  EXPECT_EQ(deep_scan(disk), 0);
  // The pass stopped after the second start; both were parsed.
  expect_parsed(spans(1), {kPlanted[0], kPlanted[1]});
  EXPECT_EQ(scan_ctx_by_slot(1)->state, kScanStateCompleted);
}

TEST_F(DriverTest, SuspendInTheBlockPassResumesAtTheSavedPosition) {
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  knobs.matchIndex = 3;
  knobs.atMatch = [] { be_request_suspend(); };
  EXPECT_EQ(deep_scan(disk), -21);
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  EXPECT_EQ(scx->state, kScanStateSuspended);
  // Suspended on the step after the third start; nothing was parsed yet.
  EXPECT_EQ(scx->bytePos, static_cast<int64_t>(kPlanted[2].start + 512));
  EXPECT_EQ(knobs.parses.load(), 0);
  EXPECT_NE(log().find("user suspend"), std::string::npos);

  std::string summary;
  knobs.matchIndex = 4;
  knobs.atMatch = [&summary] {
    BeProgressReport report;
    be_get_progress(&report);
    summary = report.summary;
  };
  EXPECT_EQ(resume(1), 0);
  EXPECT_NE(summary.find("(phase 1 of 3)"), std::string::npos) << summary;
  // Every start after the saved position was found once, at its own offset.
  expect_parsed(spans(1), kPlanted);
  EXPECT_EQ(knobs.matches.load(), static_cast<int>(kPlanted.size()));
  EXPECT_EQ(scan_ctx_by_slot(1)->state, kScanStateCompleted);
  EXPECT_NE(log().find("Resuming thorough scan for "), std::string::npos);
}

TEST_F(DriverTest, SuspendedDeepScanKeepsItsCarvingStateAcrossARestart) {
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  knobs.matchIndex = 3;
  knobs.atMatch = [] { be_request_suspend(); };
  ASSERT_EQ(deep_scan(disk), -21);
  VKEngineDestroy(engine);
  engine = nullptr;
  // A new process: no scans in memory; the new engine has its own state and file-system types.
  create_engine();
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  EXPECT_EQ(scx->state, kScanStateSuspended);
  EXPECT_NE(scx->cbr, nullptr);  // the carving state came back with the scan
}

TEST_F(DriverTest, SuspendInTheParseResumesAtTheNextSpan) {
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  knobs.parseIndex = 2;
  knobs.atParse = [] { be_request_suspend(); };
  EXPECT_EQ(deep_scan(disk), -21);
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  EXPECT_EQ(scx->state, kScanStateSuspended);
  EXPECT_EQ(scx->inPostprocess, 1);

  knobs.parseIndex = 0;
  EXPECT_EQ(resume(1), 0);
  expect_parsed(spans(1), kPlanted);
  // Each file was parsed once: the resume went on with the third span.
  EXPECT_EQ(knobs.parses.load(), static_cast<int>(kPlanted.size()));
  EXPECT_NE(log().find("Resuming thorough scan in postprocessing for "), std::string::npos);
}

TEST_F(DriverTest, MediumThatCannotBeOpenedLeavesNoSlot) {
  std::string path = make_image("card.img", kImageSize, kPlanted);
  VK::Disk disk = add_image(path);
  fs::remove(path);
  EXPECT_EQ(deep_scan(disk), -4);
  EXPECT_EQ(scan_ctx_by_slot(1), nullptr);
  EXPECT_FALSE(fs::exists(slot_dir(1)));
  EXPECT_EQ(scan_running(), nullptr);
  EXPECT_FALSE(suspend_is_resuming() || suspend_is_suspending());
}

TEST_F(DriverTest, ScanWhileAnotherSuspendRecordIsBusyLeavesNoSlot) {
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  ScanSuspendRecord other;
  ASSERT_EQ(suspend_set_context(&other, "other"), 0);
  EXPECT_EQ(deep_scan(disk), -1);
  EXPECT_EQ(scan_ctx_by_slot(1), nullptr);
  EXPECT_FALSE(fs::exists(slot_dir(1)));
  EXPECT_NE(log().find("Already busy"), std::string::npos);
  suspend_clear();
}

TEST_F(DriverTest, UnknownMediumAndUnknownScanAreRefused) {
  VK::Disk missing;
  missing.mediaId = 4711;
  EXPECT_EQ(deep_scan(missing), -7);
  EXPECT_EQ(resume(9), -1);
  EXPECT_EQ(scan_ctx_by_slot(1), nullptr);
}

// Only a suspended scan on its own medium resumes; a refused resume changes nothing.
TEST_F(DriverTest, ResumeIsRefusedUnlessSuspendedAndReady) {
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  knobs.matchIndex = 3;
  knobs.atMatch = [] { be_request_suspend(); };
  ASSERT_EQ(deep_scan(disk), -21);
  knobs.matchIndex = 0;
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  Medium *medium = scx->media;
  struct Case {
    const char *what;
    int state;
    int readiness;
    bool attached;
    int status;
  };
  const Case cases[] = {
      {"completed", kScanStateCompleted, kScanReady, true, -1},
      {"ambiguous match", kScanStateSuspended, kScanAmbiguousMedia, true, -1},
      {"no medium", kScanStateSuspended, kScanNoMedia, false, -7},
  };
  const std::string context = slot_dir(1) + "/context";
  const std::string spansFile = slot_dir(1) + "/CBR.1/spans";
  std::string contextBefore = lvtest::read_file(context);
  std::string spansBefore = lvtest::read_file(spansFile);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    scx->state = c.state;
    scx->readiness = c.readiness;
    scx->media = c.attached ? medium : nullptr;
    EXPECT_EQ(resume(1), c.status);
    EXPECT_EQ(scx->state, c.state);
    EXPECT_EQ(lvtest::read_file(context), contextBefore);
    EXPECT_EQ(lvtest::read_file(spansFile), spansBefore);
    EXPECT_EQ(knobs.matches.load(), 3);
  }
  scx->state = kScanStateSuspended;
  scx->readiness = kScanReady;
  scx->media = medium;
  EXPECT_EQ(resume(1), 0);
  expect_parsed(spans(1), kPlanted);
}

// A damaged archive of a suspended scan is refused; the scan's files stay as they were.
TEST_F(DriverTest, DamagedArchiveOfASuspendedScanIsRefused) {
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  knobs.matchIndex = 3;
  knobs.atMatch = [] { be_request_suspend(); };
  ASSERT_EQ(deep_scan(disk), -21);
  knobs.matchIndex = 0;
  const std::string context = slot_dir(1) + "/context";
  std::string good = lvtest::read_file(context);
  ASSERT_FALSE(good.empty());
  std::string spansBefore = lvtest::read_file(slot_dir(1) + "/CBR.1/spans");

  // A readable archive with a "scx" block of the given compat version and only that item.
  auto scan_ctx_block = [this](int version) {
    std::string path = dir / "made.archive";
    Archive *a = archive_new(path.c_str(), ARCHIVE_WRITE);
    EXPECT_NE(a, nullptr);
    archive_start_block(a, "scx");
    archive_put_int(a, "compat_version", version);
    archive_end_block(a, "scx");
    EXPECT_EQ(archive_free(a), 0);
    return lvtest::read_file(path);
  };
  struct Damage {
    const char *what;
    std::function<std::string(std::string)> apply;
    int status;  // 0: any failure
    int readiness;
  };
  const Damage damages[] = {
      {"truncated", [](std::string s) { return s.substr(0, s.size() / 2); }, -1, kScanBad},
      {"empty", [](std::string) { return std::string(); }, -1, kScanBad},
      {"not an archive",
       [](std::string s) {
         for (size_t i = 0; i < 8 && i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ 0x5A);
         return s;
       },
       -1, kScanBad},
      {"too new", [&](std::string) { return scan_ctx_block(5); }, -25, kScanIncompatible},
      {"too old", [&](std::string) { return scan_ctx_block(1); }, -24, kScanIncompatible},
      {"items missing", [&](std::string) { return scan_ctx_block(4); }, 0, kScanBad},
  };
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    // Each damage is read: a refused archive marks the scan Bad, which a resume would refuse
    // before reading anything.
    scx->state = kScanStateSuspended;
    scx->readiness = kScanReady;
    scx->needInit = true;
    std::string bad = d.apply(good);
    lvtest::write_file(context, bad);
    int status = resume(1);
    if (d.status != 0) {
      EXPECT_EQ(status, d.status);
    } else {
      EXPECT_LT(status, 0);
    }
    EXPECT_EQ(scx->readiness, d.readiness);
    EXPECT_EQ(lvtest::read_file(context), bad);
    EXPECT_EQ(lvtest::read_file(slot_dir(1) + "/CBR.1/spans"), spansBefore);
    EXPECT_EQ(scan_running(), nullptr);
  }
  // The intact archive still resumes.
  lvtest::write_file(context, good);
  scx->state = kScanStateSuspended;
  scx->readiness = kScanReady;
  EXPECT_EQ(resume(1), 0);
  expect_parsed(spans(1), kPlanted);
}

// A found file system of a test type with a post-processing step of its own, so that the
// scan has three steps: the carving one, then two of these.
constexpr int kTestFsType = 9;
struct StepCall {
  int index;
  bool resume;
};
std::vector<StepCall> g_stepCalls;
int g_suspendInStep = 0;  // fs index whose step requests a suspension

int test_fs_post(ScanContext *, ScanFs *fs, bool resume) {
  g_stepCalls.push_back({fs->index, resume});
  if (fs->index == g_suspendInStep) be_request_suspend();
  return 0;
}
const FsTypeOps kTestFs = {.type = kTestFsType, .shortName = "TST", .postprocess = test_fs_post};

TEST_F(DriverTest, SuspendBetweenPostProcessingStepsResumesWithTheNextStep) {
  fs_type_add(&kTestFs);  // into the engine's table
  g_stepCalls.clear();
  g_suspendInStep = 2;
  knobs.onFirstMatch = [](ScanContext *scx) {
    for (int i = 0; i < 2; ++i) {
      auto *fs = new ScanFs();
      fs->type = kTestFsType;
      ASSERT_EQ(scan_ctx_add_fs(scx, fs), 0);
    }
  };
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  EXPECT_EQ(deep_scan(disk), -21);
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  EXPECT_EQ(scx->inPostprocess, 1);
  EXPECT_EQ(scx->postprocessStep, 2);
  ASSERT_EQ(g_stepCalls.size(), 1u);
  EXPECT_EQ(g_stepCalls[0].index, 2);

  g_suspendInStep = 0;
  EXPECT_EQ(resume(1), 0);
  // Only the third step ran, afresh; the parse was not repeated.
  ASSERT_EQ(g_stepCalls.size(), 2u);
  EXPECT_EQ(g_stepCalls[1].index, 3);
  EXPECT_FALSE(g_stepCalls[1].resume);
  EXPECT_EQ(knobs.parses.load(), static_cast<int>(kPlanted.size()));
  expect_parsed(spans(1), kPlanted);
  fs_type_remove(kTestFsType);
}

TEST_F(DriverTest, DetachDuringTheBlockPassSuspendsTheScan) {
  std::string path = make_image("card.img", kImageSize, kPlanted);
  VK::Disk disk = add_image(path);
  knobs.matchIndex = 2;
  knobs.atMatch = [path] { EXPECT_TRUE(scan_note_device_removed(path.c_str())); };
  EXPECT_EQ(deep_scan(disk), -31);
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  EXPECT_EQ(scx->state, kScanStateSuspended);
  EXPECT_TRUE(scx->removedDevices.empty());  // handed to the media list when the run ended
  EXPECT_NE(log().find("suspended due to media detach of "), std::string::npos);
  EXPECT_FALSE(scan_note_device_removed(path.c_str()));  // no scan runs now
}

// Runs that cannot go on: a new scan ends its run and leaves no slot behind.
TEST_F(DriverTest, ScansThatCannotRunLeaveNoSlot) {
  struct Case {
    const char *what;
    std::function<int(DriverTest *, const VK::Disk &, const std::string &)> run;
    int status;
    const char *logged;
  };
  const Case cases[] = {
      {"quick scan without a file system",
       [](DriverTest *t, const VK::Disk &d, const std::string &) {
         return t->run([&] { VKEngineStartQuickScan(t->engine, d); });
       },
       -38, "No good filesystem found on "},
      {"deleted-files scan without a file system",
       [](DriverTest *t, const VK::Disk &d, const std::string &) {
         return t->run([&] { VKEngineStartDeletedFilesScan(t->engine, d); });
       },
       -38, "No good filesystem found on "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = make_image("card.img", kImageSize, kPlanted);
    VK::Disk disk = add_image(path);
    knobs.matchIndex = 0;
    knobs.matches = 0;
    EXPECT_EQ(c.run(this, disk, path), c.status);
    EXPECT_EQ(scan_ctx_by_slot(1), nullptr);
    EXPECT_FALSE(fs::exists(slot_dir(1)));
    EXPECT_EQ(scan_running(), nullptr);
    EXPECT_NE(log().find(c.logged), std::string::npos);
  }
}

// An image cut short under the block pass: the pass ends there, what was found before is kept
// and post-processed, and the scan ends with the bytes it could not read (-34), not a failure.
TEST_F(DriverTest, ImageCutShortUnderThePassKeepsWhatWasFound) {
  std::string path = make_image("card.img", kImageSize, kPlanted);
  VK::Disk disk = add_image(path);
  knobs.matchIndex = 1;
  knobs.atMatch = [path] { ASSERT_EQ(::truncate(path.c_str(), 0x100000), 0); };
  EXPECT_EQ(deep_scan(disk), -34) << log();
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  EXPECT_EQ(scx->state, kScanStateCompleted);
  std::vector<Span> got = spans(1);
  ASSERT_GE(got.size(), 2u);
  expect_parsed({got[0], got[1]}, {kPlanted[0], kPlanted[1]});
  std::string text = log();
  EXPECT_NE(text.find("cut short during the scan"), std::string::npos) << text;
  EXPECT_NE(text.find("bytes could not be read"), std::string::npos);
  EXPECT_EQ(text.find("media_get_max_bytes failed"), std::string::npos);
}

// File-system types for quick scans: one that never recognises the medium, one that does.
int g_quickScans = 0;
bool never_recognises(ScanContext *, ScanFs *, Medium *) { return false; }
bool recognises(ScanContext *, ScanFs *, Medium *) { return true; }
int quick_scan_ok(ScanContext *, ScanFs *, Medium *) {
  ++g_quickScans;
  return 0;
}
const FsTypeOps kNoFs = {.type = 5, .shortName = "QFS", .recognise = never_recognises,
                        .quick_scan = quick_scan_ok, .deleted_scan = quick_scan_ok};
const FsTypeOps kFs = {.type = 6, .shortName = "QFS", .recognise = recognises,
                      .quick_scan = quick_scan_ok, .deleted_scan = quick_scan_ok};

TEST_F(DriverTest, QuickScanUsesTheFirstFileSystemThatRecognisesTheMedium) {
  fs_type_add(&kNoFs);
  fs_type_add(&kFs);
  g_quickScans = 0;
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  EXPECT_EQ(run([&] { VKEngineStartQuickScan(engine, disk); }), 0);
  ScanContext *scx = scan_ctx_by_slot(1);
  ASSERT_NE(scx, nullptr);
  ASSERT_EQ(scx->fsList.size(), 1u);
  EXPECT_EQ(scx->fsList[0]->type, 6);
  EXPECT_EQ(scx->state, kScanStateCompleted);
  EXPECT_EQ(g_quickScans, 1);
  EXPECT_EQ(knobs.matches.load(), 0);  // no block pass
  EXPECT_NE(log().find("Starting quick scan for "), std::string::npos);
  fs_type_remove(5);
  fs_type_remove(6);
}

// The file-system types belong to the engine: a type added to one engine is gone with it, and
// the next engine starts with the carved files and FAT only. Without an engine, the process's
// own table is back in use.
TEST_F(DriverTest, FileSystemTypesGoWithTheirEngine) {
  EngineFs *own = &engine_fs();
  fs_type_add(&kFs);
  EXPECT_EQ(fs_type_ops(6), &kFs);
  VKEngineDestroy(engine);
  engine = nullptr;
  EXPECT_NE(&engine_fs(), own);
  EXPECT_EQ(fs_type_ops(6), nullptr);
  create_engine();
  EXPECT_EQ(fs_type_ops(6), nullptr);
  ASSERT_NE(fs_type_ops(kFsCbr), nullptr);
  EXPECT_NE(fs_type_ops(kFsCbr)->node_info, nullptr);  // the carved files with their catalog
  ASSERT_NE(fs_type_ops(kFsFat), nullptr);
  EXPECT_EQ(fs_type_ops(kFsFat)->shortName, std::string("FAT"));
}

TEST_F(DriverTest, WriteErrorOfTheSpansStopsThePass) {
  VK::Disk disk = add_image(make_image("card.img", kImageSize, kPlanted));
  knobs.matchIndex = 2;
  knobs.atMatch = [] { scan_write_errors()->count.fetch_add(1); };
  EXPECT_EQ(deep_scan(disk), -3);
  EXPECT_EQ(knobs.matches.load(), 2);
  EXPECT_EQ(knobs.parses.load(), 0);
  EXPECT_NE(log().find("write error: "), std::string::npos);
}


TEST_F(DriverTest, ReadErrorsAreCountedAndTheScanGoesOnToEndPartlyUnreadable) {
  std::string path = make_image("card.img", kImageSize, kPlanted);
  lvtest::FakeDevice bad;
  bad.file = path;
  bad.badFrom = 0x300000;
  bad.badTo = 0x300000 + 4096;
  ASSERT_EQ(vfile_register(path.c_str(), &lvtest::kFakeDeviceOps, &bad), 0);
  VK::Disk disk = add_image(path);
  // What could be read is parsed; the scan says that the rest could not be.
  EXPECT_EQ(deep_scan(disk), -34);
  EXPECT_EQ(scan_unreadable_bytes(), 4096);
  expect_parsed(spans(1), kPlanted);
  std::string text = log();
  EXPECT_NE(text.find("report_reader_state: Error reading near block "), std::string::npos);
  EXPECT_NE(text.find("completed; 4096 bytes could not be read: "), std::string::npos);
  vfile_unregister(path.c_str());
}

// ===== Units ===================================================================================

class SuspendTest : public testing::Test {
 protected:
  void SetUp() override { lvtest::reset_engine_state(); }
  void TearDown() override { lvtest::reset_engine_state(); }
  static ScanSuspendRecord record(const char *name, int32_t state, const char *cp) {
    return ScanSuspendRecord{state, name, cp};
  }
};

TEST_F(SuspendTest, CheckpointsSuspendOnlyWhenRequestedAndAllowedAndResumeAtTheirName) {
  EXPECT_EQ(suspend_checkpoint("scan"), 0);  // no current record
  EXPECT_EQ(suspend_resume(), kVKStatusFailed);
  auto r = record("Scan 1", 0, "");
  ASSERT_EQ(suspend_set_context(&r, nullptr), 0);
  auto other = record("Scan 2", 0, "");
  EXPECT_EQ(suspend_set_context(&other, nullptr), kVKStatusSuspendBusy);

  be_set_flag(kBeSuspendRequested, true);  // requested, not allowed
  EXPECT_EQ(suspend_checkpoint("scan"), 0);
  be_set_flag(kBeSuspendAllowed, true);
  EXPECT_TRUE(suspend_starts_at("a checkpoint name longer than thirty-one bytes"));
  EXPECT_EQ(suspend_checkpoint_name(), "a checkpoint name longer than t");
  EXPECT_FALSE(be_get_flag(kBeSuspendRequested));
  EXPECT_TRUE(suspend_starts_at("later"));  // in progress
  suspend_clear();
  EXPECT_EQ(r.state, kSuspendRunning);
  EXPECT_EQ(r.checkpoint, "");

  auto saved = record("Scan 1", 1, "parse");
  ASSERT_EQ(suspend_set_context(&saved, nullptr), 0);
  ASSERT_EQ(suspend_resume(), 0);
  EXPECT_TRUE(suspend_resume_at("scx post"));  // still resuming: not its checkpoint
  EXPECT_TRUE(suspend_is_resuming());
  EXPECT_EQ(suspend_checkpoint("parse"), 2);   // reached: the resume ends
  EXPECT_FALSE(suspend_is_resuming());
  EXPECT_EQ(suspend_checkpoint("parse"), 0);
  suspend_clear();
}

TEST_F(SuspendTest, CheckpointValueKeepsOneNumberAcrossASuspension) {
  auto r = record("Scan 1", 0, "");
  ASSERT_EQ(suspend_set_context(&r, nullptr), 0);
  int64_t slot = 0;
  int64_t restored = -1;
  EXPECT_EQ(suspend_checkpoint_value(&slot, 77, "walk", &restored), kSuspendValueGoOn);
  EXPECT_EQ(restored, 0);
  be_set_flag(kBeSuspendAllowed, true);
  be_set_flag(kBeSuspendRequested, true);
  EXPECT_EQ(suspend_checkpoint_value(&slot, 77, "walk", &restored), kSuspendValueSuspend);
  EXPECT_EQ(slot, 77);
  EXPECT_EQ(suspend_checkpoint_value(&slot, 78, "walk", &restored), kSuspendValueSuspend);  // suspending
  EXPECT_EQ(slot, 77);
  suspend_clear();

  // A kept number of -1 is a number like any other, not a verdict.
  for (int64_t kept : {int64_t{77}, int64_t{-1}, int64_t{0}}) {
    slot = kept;
    auto saved = record("Scan 1", 1, "walk");
    ASSERT_EQ(suspend_set_context(&saved, nullptr), 0);
    ASSERT_EQ(suspend_resume(), 0);
    EXPECT_EQ(suspend_checkpoint_value(&slot, 0, "walk", &restored), kSuspendValueRestored);
    EXPECT_EQ(restored, kept);
    EXPECT_EQ(slot, 0);
    EXPECT_FALSE(suspend_is_resuming());
    suspend_clear();
  }
}

// The stored form of the record is the one older scans hold: built here byte by byte.
TEST(SuspendRecord, EncodesTheStoredLayoutAndDecodesItBack) {
  std::array<uint8_t, kScanSuspendContextSize> old{};
  old[0] = 1;  // suspending, little-endian
  std::memcpy(old.data() + 4, "Scan 3", 6);
  std::memcpy(old.data() + 68, "parse", 5);
  ScanSuspendRecord r = scan_ctx_suspend_decode(old.data());
  EXPECT_EQ(r.state, kSuspendSuspending);
  EXPECT_EQ(r.name, "Scan 3");
  EXPECT_EQ(r.checkpoint, "parse");
  std::array<uint8_t, kScanSuspendContextSize> again{};
  again.fill(0xAA);
  scan_ctx_suspend_encode(r, again.data());
  EXPECT_EQ(again, old);

  // Over-long names are cut at the field's end and on a character boundary; fields without
  // a terminator (a damaged archive) are read to the field's end and no further.
  const std::string longName(70, 'n');
  ScanSuspendRecord cut{kSuspendResuming, longName + "\xc3\xa9", ""};
  scan_ctx_suspend_set_checkpoint(&cut, "thirty bytes of checkpoint abc\xc3\xa9");
  EXPECT_EQ(cut.checkpoint, "thirty bytes of checkpoint abc");
  scan_ctx_suspend_encode(cut, again.data());
  EXPECT_EQ(scan_ctx_suspend_decode(again.data()).name, longName.substr(0, 63));
  EXPECT_EQ(again[4 + 63], 0);
  std::array<uint8_t, kScanSuspendContextSize> damaged;
  damaged.fill('x');
  ScanSuspendRecord d = scan_ctx_suspend_decode(damaged.data());
  EXPECT_EQ(d.name, std::string(64, 'x'));
  EXPECT_EQ(d.checkpoint, std::string(32, 'x'));
}

TEST(Outcome, TableIsTestedInOrder) {
  belog_reset();
  belog_set_console(false);
  error_clear();
  struct Case {
    ScanOutcomeInput in;
    int status;
    const char *line;
  };
  auto in = [](int r, bool susp, bool det, bool abort, bool werr, bool errs) {
    ScanOutcomeInput i;
    i.result = r;
    i.suspending = susp;
    i.detached = det;
    i.abortRequested = abort;
    i.writeError = werr;
    i.errorsPending = errs;
    return i;
  };
  const Case cases[] = {
      {in(-1, true, true, true, true, true), -31, "suspended due to media detach of M"},
      {in(-1, true, false, true, true, true), -21, "user suspend"},
      {in(-1, false, true, true, true, true), -30, "aborted due to media detach"},
      {in(-1, false, false, true, true, true), -5, "user abort"},
      {in(-1, false, false, false, true, true), -3, "write error: []"},
      {in(-40, false, true, false, false, true), -40, "Failed with errors: []"},
      {[&] { auto i = in(0, false, false, false, false, true); i.unreadableBytes = 512; return i; }(), -34,
       "Scan of M completed; 512 bytes could not be read: []"},
      {in(0, false, false, false, false, true), 0, "Scan of M completed with some errors: []"},
      {in(0, false, true, false, false, false), 0, "Scan of M completed with no errors."},
  };
  for (const Case &c : cases) {
    std::string line;
    EXPECT_EQ(scan_outcome(c.in, "M", &line), c.status) << c.line;
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace

// ===== Re-attachment through the engine ========================================================

class ReattachEngineTest : public DriverTest {
 public:
  // A new process on the same workspace: nothing of the last run is left in memory.
  void restart() {
    VKEngineDestroy(engine);
    engine = nullptr;
    create_engine();
  }
  void reload() {
    host.run(&host.reloads, [&] { VKEngineReloadMediaList(engine); });
  }
  std::shared_ptr<VK::Scan> only_scan() {
    VK::ScanList scans = VKEngineCopyScans(engine);
    EXPECT_EQ(scans.size(), 1u);
    return scans.empty() ? std::make_shared<VK::Scan>() : scans[0];
  }
};

TEST_F(ReattachEngineTest, StoredScanIsReadyAgainAfterARestartAndNoMediaOnceItsImageIsGone) {
  std::string path = make_image("card.img", kImageSize, kPlanted);
  ASSERT_EQ(deep_scan(add_image(path)), 0);
  restart();
  auto scan = only_scan();
  EXPECT_EQ(scan->readiness, kScanNoMedia);
  EXPECT_EQ(std::string(scan->readinessName.utf8()), "No Media");

  add_image(path);  // the reload matches the stored scan without any other step
  scan = only_scan();
  EXPECT_EQ(scan->readiness, kScanReady);
  EXPECT_EQ(std::string(scan->readinessName.utf8()), "Ready");
  EXPECT_EQ(scan->state, kScanStateCompleted);
  EXPECT_EQ(scan->scanType, kScanDeepScan);
  EXPECT_EQ(scan->slot, 1);
  EXPECT_GT(scan->matchScore, 0);
  EXPECT_GE(scan->duration(), 0);
  EXPECT_EQ(std::string(scan->mediaName.utf8()), "card.img");
  EXPECT_NE(log().find("Media id="), std::string::npos);
  int full = scan->matchScore;

  // The image of a stored scan is listed again by itself once it is on disk.
  restart();
  reload();
  scan = only_scan();
  EXPECT_EQ(scan->readiness, kScanReady);
  EXPECT_EQ(scan->matchScore, full);

  std::string copy = dir / "copy.img";
  std::filesystem::copy_file(path, copy);
  std::filesystem::remove(path);
  reload();
  scan = only_scan();
  EXPECT_EQ(scan->readiness, kScanNoMedia);
  EXPECT_EQ(scan->matchScore, 0);
  VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineRecoverDidFinish, Host::recovered,
                      &host);
  std::string out = dir / "out";
  host.run(&host.recoveries,
           [&] { VKEngineRecoverMarked(engine, *scan, CX::String(out.c_str())); });
  EXPECT_EQ(host.recoverStatus, kVKStatusNoMedia);
  EXPECT_FALSE(std::filesystem::exists(out) && !std::filesystem::is_empty(out));

  // A copy of the image elsewhere is the same card under another name.
  add_image(copy);
  scan = only_scan();
  EXPECT_EQ(scan->readiness, kScanReady);
  EXPECT_GT(scan->matchScore, 0);
  EXPECT_LT(scan->matchScore, full);
}
