// The host's property operations and workspace through a real engine: settings that survive a
// restart, reset, "PrefsChanged" once per change, refusals, and moving the workspace with its
// log and its scans.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/belog.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "front/scan_record.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "front/vkengine.h"
#include "media/media.h"
#include "modules/props.h"
#include "scan/scan_ctx.h"
#include "support/engine_reset.h"

namespace fs = std::filesystem;

namespace {


// Returns an empty path when mkdtemp fails, which callers catch with ASSERT_FALSE(empty()).
fs::path make_temp(const fs::path &base, const char *stem) {
  std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Callbacks that do nothing; ignoresDisk answers true for each disk it is asked about.
class Callbacks : public VK::EngineCallbacks {
 public:
  bool ignoresDisk(const VK::Disk &) override { return true; }
  void mediaListWillReload() override {}
  void mediaListDidReload() override {}
  void treeInfoWillLoad() override {}
  void treeInfoDidLoad(int, const TreeInfo *) override {}
  void mediaTestWillStart() override {}
  void mediaTestDidFinish(int, const CX::String &, uint64_t) override {}
};

// Counts calls to enable_hook and keeps the last value it received; a test resets the count after
// installing the hook.
int g_hookCalls = 0;
int64_t g_hookValue = -1;
int enable_hook(PropNode *, void *, int64_t value) {
  g_hookCalls++;
  g_hookValue = value;
  return 0;
}

class PropsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The engine state is reset first, then the disk roots point at empty sys and dev folders and
    // an empty mountinfo inside root_.
    reset();
    root_ = make_temp(fs::temp_directory_path(), "lv-props");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "sys/block");
    fs::create_directories(root_ / "dev");
    lvtest::write_file(root_ / "mountinfo", "");
    CXDiskRoots roots;
    roots.sys = (root_ / "sys").string();
    roots.dev = (root_ / "dev").string();
    roots.mountinfo = (root_ / "mountinfo").string();
    vk_set_disk_roots(roots);
    // XDG_DATA_HOME inside root_ decides where settings() expects settings.ini.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    // The engine is destroyed before the state reset; other_ is removed only when a move test
    // created it.
    VKEngineDestroy(engine_);
    engine_ = nullptr;
    reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (!other_.empty()) fs::remove_all(other_, ec);
  }
  static void reset() { lvtest::reset_engine_state(); }
  // Bus observer that adds one to the int passed as its third argument.
  static void count(const char *, void *, void *counter) { ++*static_cast<int *>(counter); }

  VKEngine *create() {
    VKEngineInitParams p;
    p.exePath = "/opt/lumenvault/bin/lumenvault";
    p.programName = "Lumenvault 2";
    p.homeDir = "/home/tester";
    p.callbacks = &callbacks_;
    p.workspaceParent = CX::String(root_.c_str());
    p.skipStrings = true;
    CX::String error;
    engine_ = VKEngineCreate(p, &error);
    // EXPECT rather than ASSERT because this function returns a value; the error text is printed
    // on failure.
    EXPECT_NE(engine_, nullptr) << error.utf8();
    // Observers are registered after each creation, so restart() must call create() again.
    bus_observe(kEventPrefsChanged, count, &prefsChanged_);
    bus_observe(kEventWorkspaceChanged, count, &workspaceChanged_);
    return engine_;
  }
  // Stops the engine and forgets the process state, as when the program ends.
  void restart() {
    VKEngineDestroy(engine_);
    engine_ = nullptr;
    // Only the PrefsChanged count starts again; the workspace count carries over.
    prefsChanged_ = 0;
    ASSERT_NE(create(), nullptr);
  }
  // The workspace the engine is expected to use under workspaceParent.
  fs::path workspace() const { return root_ / "Lumenvault2Workspace"; }
  fs::path settings() const { return root_ / "data" / "Lumenvault 2" / "settings.ini"; }

  Callbacks callbacks_;
  VKEngine *engine_ = nullptr;
  fs::path root_;
  fs::path other_;
  int prefsChanged_ = 0;
  int workspaceChanged_ = 0;
};

TEST_F(PropsTest, SettingsAreSpecifiedPersistedInheritedAndReset) {
  ASSERT_NE(create(), nullptr);
  PropNode *node = prop_node("Images/JPEG", true);
  ASSERT_NE(node, nullptr);
  // The hook sits on the "Images" category, so switching that category calls it.
  prop_node_set_enable_hook(prop_node("Images", false), enable_hook, nullptr);
  g_hookCalls = 0;

  // Each accepted set posts one PrefsChanged and marks the value as specified.
  EXPECT_TRUE(VKEngineSetPropertyLongLongValue(engine_, "Images/JPEG/max_file_size", 5000));
  EXPECT_EQ(prefsChanged_, 1);
  EXPECT_TRUE(prop_value_flags(node, PK_MAX_FILE_SIZE) & PV_SPECIFIED);
  EXPECT_TRUE(VKEngineSetPropertyBoolValue(engine_, "Images/enabled", false));
  EXPECT_EQ(prefsChanged_, 2);
  // Switching Images off calls the hook once with 0, and JPEG inherits that 0 through
  // PROP_INHERIT.
  EXPECT_EQ(g_hookCalls, 1);
  EXPECT_EQ(g_hookValue, 0);
  EXPECT_EQ(prop_get_int(node, PK_ENABLED, 1, PROP_INHERIT), 0) << "a category switches off";

  // Refusals: none posts.
  EXPECT_FALSE(VKEngineSetPropertyFloatValue(engine_, "Images/JPEG/max_file_size", 1.5f));
  EXPECT_FALSE(VKEngineSetPropertyLongLongValue(engine_, "Nowhere/At/All/max_file_size", 1));
  EXPECT_FALSE(VKEngineSetPropertyLongLongValue(engine_, "Images/JPEG/no_such_key", 1));
  EXPECT_FALSE(VKEngineSetPropertyStringValue(engine_, "", "x"));
  EXPECT_FALSE(VKEngineSetPropertyStringValue(engine_, "Images/JPEG/extension", "a\nb"));
  EXPECT_FALSE(VKEngineSetPropertyLongLongValue(nullptr, "Images/enabled", 1));
  // None of the refused sets posts PrefsChanged, so the count stays at 2.
  EXPECT_EQ(prefsChanged_, 2);
  // The 1.5 sent to an integer property is refused, yet the workspace log still records the
  // truncation message.
  EXPECT_NE(lvtest::read_file(workspace() / "ScanEngineLog.txt")
                .find("Setting integer property max_file_size to nonintegral value 1.500000 "
                      "with truncation."),
            std::string::npos);
  // 6000.0 is integral, so this float set is accepted and counts as the third change.
  EXPECT_TRUE(VKEngineSetPropertyFloatValue(engine_, "Images/JPEG/max_file_size", 6000.0f));
  EXPECT_EQ(prefsChanged_, 3);

  // Saved at once, and read back after a restart under the internal path.
  EXPECT_NE(lvtest::read_file(settings()).find("[Images/JPEG]\nmax_file_size = 6000"), std::string::npos);
  restart();
  // After the restart, the 6000 comes from the settings file alone.
  EXPECT_EQ(prop_get_int(prop_node("Images/JPEG", true), PK_MAX_FILE_SIZE, 0, 0), 6000);

  EXPECT_EQ(VKEngineResetProperties(engine_), 0);
  // restart() zeroed the counter, so the reset posts exactly one PrefsChanged.
  EXPECT_EQ(prefsChanged_, 1);
  // Nothing the user set is kept (the modules' reload writes their own defaults again).
  const std::string after = lvtest::read_file(settings());
  EXPECT_EQ(after.find("[Images/JPEG]"), std::string::npos) << after;
  EXPECT_EQ(after.find("6000"), std::string::npos) << after;
  EXPECT_FALSE(prop_value_flags(prop_node("Images/JPEG", false), PK_MAX_FILE_SIZE) & PV_SPECIFIED);
  restart();
  // With nothing stored, the passed default 7 comes back.
  EXPECT_EQ(prop_get_int(prop_node("Images/JPEG", true), PK_MAX_FILE_SIZE, 7, 0), 7);
}

// The engine's own settings (slow reads, the clone's strategy) are named by their bare keys,
// kept at the root of the tree and in the settings file's unnamed section, and read back after
// a restart; a bare key of a module's setting names nothing.
TEST_F(PropsTest, EngineSettingsAreSetByTheirBareKeys) {
  ASSERT_NE(create(), nullptr);
  struct Case {
    const char *key;
    int desc;
    int64_t value;
  } const cases[] = {
      {"slow_detection_enabled", PK_SLOW_DETECTION_ENABLED, 0},
      {"slow_duration_ms", PK_SLOW_DURATION_MS, 2500},
      {"slow_read_suppress_count", PK_SLOW_READ_SUPPRESS_COUNT, 7},
      {"clone_strategy", PK_CLONE_STRATEGY, 2},
  };
  // Slow detection is on until switched off.
  EXPECT_TRUE(prop_slow_detection_enabled()) << "on unless switched off";
  for (const Case &c : cases) {
    // Each bare key is set through the int setter and read at the root node; setting
    // slow_detection_enabled to 0 turns it off.
    EXPECT_TRUE(VKEngineSetPropertyIntValue(engine_, c.key, static_cast<int>(c.value))) << c.key;
    EXPECT_EQ(prop_get_int(prop_root(), c.desc, -1, 0), c.value) << c.key;
  }
  EXPECT_FALSE(prop_slow_detection_enabled());
  // One PrefsChanged for each of the four cases.
  EXPECT_EQ(prefsChanged_, 4);
  // Module keys given bare name no root setting, so they are refused and post nothing.
  for (const char *key : {"enabled", "max_file_size", "no_such_key"})
    EXPECT_FALSE(VKEngineSetPropertyIntValue(engine_, key, 1)) << key;
  EXPECT_EQ(prefsChanged_, 4);
  const std::string text = lvtest::read_file(settings());
  // clone_strategy must appear before the first '[', that is, in the unnamed section at the top.
  EXPECT_LT(text.find("clone_strategy = 2\n"), text.find('[')) << text;

  restart();
  for (const Case &c : cases) EXPECT_EQ(prop_get_int(prop_root(), c.desc, -1, 0), c.value) << c.key;
  // The bool setter switches detection back on.
  EXPECT_TRUE(VKEngineSetPropertyBoolValue(engine_, "slow_detection_enabled", true));
  EXPECT_TRUE(prop_slow_detection_enabled());
}

TEST_F(PropsTest, AnInvalidSettingsFileStartsWithDefaultsAndStaysUntilAChange) {
  fs::create_directories(settings().parent_path());
  lvtest::write_file(settings(), "[Images/JPEG]\nmax_file_size = 5\nbroken line\n");
  const std::string original = lvtest::read_file(settings());
  ASSERT_NE(create(), nullptr);
  // The 5 in the broken file is not used; the call returns the 9 it was given.
  EXPECT_EQ(prop_get_int(prop_node("Images/JPEG", true), PK_MAX_FILE_SIZE, 9, 0), 9);
  VKEngineDestroy(engine_);
  engine_ = nullptr;
  // The defaults recorded at the start replace the file; the user's text is kept beside it.
  EXPECT_NE(lvtest::read_file(settings()).find("[Images/JPEG]\nmax_file_size = 9"), std::string::npos);
  // The user's broken text is kept byte for byte beside the rewritten file.
  EXPECT_EQ(lvtest::read_file(settings().string() + ".invalid"), original);
}

TEST_F(PropsTest, StoredScansAreListedAndDeleted) {
  // Scan folders placed before creation are found when the engine starts.
  for (const char *slot : {"Scan.02", "Scan.05"}) fs::create_directories(workspace() / slot);
  ASSERT_NE(create(), nullptr);
  EXPECT_NE(lvtest::read_file(workspace() / "ScanEngineLog.txt").find("Loaded 2 existing scans from"),
            std::string::npos);
  VK::ScanList scans = VKEngineCopyScans(engine_);
  ASSERT_EQ(scans.size(), 2u);
  // The listed scan must be a VKScanRecord for its readiness to be checked.
  auto *record = dynamic_cast<VKScanRecord *>(scans[0].get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->readiness, kScanBad) << "no context archive";
  EXPECT_TRUE(VKEngineCopyScanChildren(engine_, *scans[0]).empty()) << "no file system found";

  EXPECT_EQ(VKEngineDeleteScan(engine_, *scans[0]), 0);
  // Deleting the same scan again reports kVKStatusNoScan.
  EXPECT_EQ(VKEngineDeleteScan(engine_, *scans[0]), kVKStatusNoScan);
  EXPECT_EQ(VKEngineCopyScans(engine_).size(), 1u);
  EXPECT_EQ(VKEngineDeleteAllScans(engine_), 0);
  EXPECT_TRUE(VKEngineCopyScans(engine_).empty());
  // Deleting all scans also removes their folders.
  EXPECT_FALSE(fs::exists(workspace() / "Scan.02"));
  EXPECT_FALSE(fs::exists(workspace() / "Scan.05"));
}

TEST_F(PropsTest, WorkspaceOnTheSameVolumeStaysAndABusyEngineRefuses) {
  ASSERT_NE(create(), nullptr);
  fs::create_directories(root_ / "elsewhere");
  // On the same volume the call returns 0 but nothing moves: no event and no new folder.
  EXPECT_EQ(VKEngineSetWorkspace(engine_, (root_ / "elsewhere").c_str()), 0);
  EXPECT_EQ(std::string(VKEngineCopyCurrentWorkspace(engine_).utf8()), workspace().string());
  EXPECT_EQ(workspaceChanged_, 0);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "Lumenvault2Workspace"));

  // Setting the state directly stands for a scan in progress, during which a move is refused.
  be_set_engine_state(kBeStateScanning);
  EXPECT_EQ(VKEngineSetWorkspace(engine_, "/dev/shm"), kVKStatusFailed);
  be_set_engine_state(kBeStateIdle);
  // An empty path and a null engine are refused too, and neither posts an event.
  EXPECT_EQ(VKEngineSetWorkspace(engine_, ""), kVKStatusFailed);
  EXPECT_EQ(VKEngineSetWorkspace(nullptr, "/dev/shm"), kVKStatusFailed);
  EXPECT_EQ(workspaceChanged_, 0);
}

// Another volume is needed to move at all; /dev/shm is one on most machines.
class PropsMoveTest : public PropsTest {
 protected:
  // GTEST_SKIP in SetUp skips the test body; other_ is then empty, and TearDown leaves it alone.
  void SetUp() override {
    PropsTest::SetUp();
    struct stat a {};
    struct stat b {};
    // /dev/shm counts as another volume only when its st_dev differs from root_'s.
    if (::stat("/dev/shm", &a) != 0 || ::stat(root_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      GTEST_SKIP() << "no second volume at /dev/shm";
    }
    other_ = make_temp("/dev/shm", "lv-props");
    ASSERT_FALSE(other_.empty());
  }
};

TEST_F(PropsMoveTest, MovingTakesTheLogAndFindsTheScansOfTheNewPlace) {
  fs::create_directories(workspace() / "Scan.01");
  fs::path target = other_ / "Lumenvault2Workspace";
  fs::create_directories(target / "Scan.04");
  // An older log already at the target checks that the move rotates it instead of appending.
  lvtest::write_file(target / "ScanEngineLog.txt", "an older log\n");
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(VKEngineCopyScans(engine_).size(), 1u);

  EXPECT_EQ(VKEngineSetWorkspace(engine_, other_.c_str()), 0);
  EXPECT_EQ(workspaceChanged_, 1);
  EXPECT_EQ(std::string(VKEngineCopyCurrentWorkspace(engine_).utf8()), target.string());
  VK::ScanList scans = VKEngineCopyScans(engine_);
  ASSERT_EQ(scans.size(), 1u);
  // Only the target's Scan.04 is listed after the move; Scan.01 stays behind with the old
  // workspace.
  EXPECT_EQ(vk_key_slot(scans[0]->key), 4);
  EXPECT_EQ(lvtest::read_file(target / "ScanEngineLog-1.txt"), "an older log\n") << "rotated";
  std::string newLog = lvtest::read_file(target / "ScanEngineLog.txt");
  EXPECT_NE(newLog.find("workspace dir = " + target.string()), std::string::npos);
  // The change is recorded in the old workspace's log before the switch.
  EXPECT_NE(lvtest::read_file(workspace() / "ScanEngineLog.txt")
                .find("Changing workspace directory from \"" + workspace().string() + "\" to \"" +
                      target.string() + "\""),
            std::string::npos);
  EXPECT_TRUE(fs::exists(workspace() / "Scan.01")) << "the old scans stay where they are";
  // No probe file is left behind.
  for (const auto &entry : fs::directory_iterator(target)) {
    // rfind("0.", 0) returns 0 only when a name starts with "0.", so no file at the target may
    // start that way.
    EXPECT_NE(entry.path().filename().string().rfind("0.", 0), 0u) << entry.path();
  }
}

TEST_F(PropsMoveTest, AnUnwritablePlaceLeavesTheWorkspace) {
  lvtest::write_file(other_ / "plain", "x");
  ASSERT_NE(create(), nullptr);
  // A path below a regular file cannot be created, so the move fails with kVKStatusCantOpen.
  std::string chosen = (other_ / "plain" / "below").string();
  EXPECT_EQ(VKEngineSetWorkspace(engine_, chosen.c_str()), kVKStatusCantOpen);
  // A failed move keeps the old workspace, posts no event and logs the chosen path.
  EXPECT_EQ(std::string(VKEngineCopyCurrentWorkspace(engine_).utf8()), workspace().string());
  EXPECT_EQ(workspaceChanged_, 0);
  EXPECT_NE(lvtest::read_file(workspace() / "ScanEngineLog.txt")
                .find("Can't create writable directory in \"" + chosen + "\""),
            std::string::npos);
}

}  // namespace
