// Recovery: names, unique files, folders, the copy through extents with its read, write and
// address errors, the counts, and the "fs" archive block. A small in-memory file system
// stands for a catalog; the medium is a real image file (or a fake device over one).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <zlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/found_fs.h"
#include "catalog/recover.h"
#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/progress.h"
#include "front/engine_internal.h"
#include "foundation/notify.h"
#include "front/vkengine.h"
#include "foundation/fileobj.h"
#include "media/media.h"
#include "scan/scan_ctx.h"
#include "support/engine_reset.h"
#include "support/fake_device.h"
#include "support/test_files.h"
#include "../modules/plant_module.h"
#include "support/test_host.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFakeType = 7;

struct FakeNode {
  int64_t parent = 0;
  std::string name;
  bool folder = false;
  int64_t size = 0;
  std::vector<FoundFsExtent> extents;
  int state = 0;
  int64_t modified = 0;  // set: a file of the card's file system with this date
  int64_t captured = 0;
};

// A catalog in memory: id 1 is the root.
struct FakeFs {
  std::map<int64_t, FakeNode> nodes;
  FakeFs() { nodes[1] = FakeNode{0, "", true, 0, {}, 0}; }
  int64_t add(int64_t parent, const std::string &name, int64_t size,
              std::vector<FoundFsExtent> extents, int state = 1) {
    int64_t id = static_cast<int64_t>(nodes.size()) + 1;
    nodes[id] = FakeNode{parent, name, false, size, std::move(extents), state};
    return id;
  }
  int64_t folder(int64_t parent, const std::string &name, int state = 1) {
    int64_t id = static_cast<int64_t>(nodes.size()) + 1;
    nodes[id] = FakeNode{parent, name, true, 0, {}, state};
    return id;
  }
  int root_state() const {
    for (const auto &[id, n] : nodes) {
      if (id != 1 && n.state != 0) return 2;
    }
    return 0;
  }
};

FakeFs *fake(FoundFsContext *ctx) { return static_cast<FakeFs *>(ctx->typeState); }

int fake_node_info(FoundFsContext *ctx, int64_t id, VK::NodeInfo *out) {
  auto it = fake(ctx)->nodes.find(id);
  if (it == fake(ctx)->nodes.end()) return -1;
  const FakeNode &n = it->second;
  out->id = id;
  out->parentId = n.parent;
  node_info_set_name(out, n.name.c_str());
  out->size = n.size;
  out->flags = static_cast<uint32_t>(id == 1 ? fake(ctx)->root_state() : n.state) |
               (n.folder ? VK::kVKNodeFolder : 0u) | (n.modified != 0 ? VK::kVKNodeFoundFS : 0u);
  out->key = static_cast<uint64_t>(id);
  out->modified = n.modified;
  out->captured = n.captured;
  out->extentCount = static_cast<int32_t>(std::min<size_t>(n.extents.size(), 8));
  for (int i = 0; i < out->extentCount; i++) {
    out->extents[i].start = n.extents[i].start;
    out->extents[i].length = n.extents[i].length;
  }
  return 0;
}

int fake_children(FoundFsContext *ctx, int64_t id, std::vector<int64_t> *out) {
  for (const auto &[child, n] : fake(ctx)->nodes) {
    if (n.parent == id && child != 1) out->push_back(child);
  }
  return 0;
}

int fake_select(FoundFsContext *ctx, int64_t id, int state) {
  auto it = fake(ctx)->nodes.find(id);
  if (it == fake(ctx)->nodes.end()) return -1;
  it->second.state = state;
  return 0;
}

int fake_extents(FoundFsContext *ctx, int64_t id, std::vector<FoundFsExtent> *out) {
  auto it = fake(ctx)->nodes.find(id);
  if (it == fake(ctx)->nodes.end()) return -1;
  *out = it->second.extents;
  return 0;
}

const FsTypeOps kFakeOps = {.type = kFakeType,
                            .logName = "fake",
                            .node_info = fake_node_info,
                            .children = fake_children,
                            .node_select = fake_select,
                            .extents = fake_extents};

// Image bytes that tell every offset apart.
std::string image_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) {
    bytes[i] = static_cast<char>((i * 131 + (i >> 9) * 7 + 3) & 0xFF);
  }
  return bytes;
}

std::string slice(const std::string &image, const std::vector<FoundFsExtent> &extents, int64_t size) {
  std::string out;
  for (const FoundFsExtent &e : extents) {
    if (static_cast<int64_t>(out.size()) >= size) break;
    int64_t n = std::min<int64_t>(e.length, size - static_cast<int64_t>(out.size()));
    out += image.substr(static_cast<size_t>(e.start), static_cast<size_t>(n));
  }
  return out;
}

// Every regular file below a folder, relative path -> contents.
std::map<std::string, std::string> files_below(const fs::path &root) {
  std::map<std::string, std::string> out;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), root).string()] = lvtest::read_file(entry.path());
    }
  }
  return out;
}

class RecoverTest : public testing::Test {
 protected:
  static constexpr size_t kImageSize = 4 << 20;

  void SetUp() override {
    lvtest::reset_engine_state();
    found_fs_init();  // the carved files, into this test's own table of types
    fs_type_add(&kFakeOps);
    image_ = image_bytes(kImageSize);
    imagePath_ = dir_ / "card.img";
    lvtest::write_file(imagePath_, image_);
    dest_ = dir_ / "out";
  }

  void TearDown() override {
    be_set_flag(kBeAbortRequested, false);
    scan_ctx_.fsList.clear();
    if (scan_ctx_.media != nullptr) media_remove(scan_ctx_.media);
    scan_ctx_.media = nullptr;
    lvtest::reset_engine_state();
  }

  // Sets the scan up over the image (or a path registered as a fake device).
  FoundFsContext *attach(const std::string &mediumPath = std::string()) {
    Medium *m = media_create((mediumPath.empty() ? imagePath_ : mediumPath).c_str(), "card",
                         MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
    EXPECT_NE(m, nullptr);
    scan_ctx_.media = m;
    scan_ctx_.readiness = kScanReady;
    scan_ctx_.slot = 1;
    scan_ctx_.name = "Scan 1";
    fsRecord_.type = kFakeType;
    fsRecord_.index = 1;
    fsRecord_.displayName = "Found Files (CARD)";
    scan_ctx_.fsList = {&fsRecord_};
    FoundFsContext *ctx = found_fs_context(&scan_ctx_, &fsRecord_);
    ctx->typeState = &fs_;
    return ctx;
  }

  int recover_all(FoundFsCounts *counts) { return recover_marked(&scan_ctx_, dest_, counts); }

  std::string target() const { return dest_ + "/Found Files (CARD)"; }

  lvtest::TempDir dir_{"lv-recover"};
  std::string image_;
  std::string imagePath_;
  std::string dest_;
  FakeFs fs_;
  ScanFs fsRecord_;
  ScanContext scan_ctx_;
};

// ---- Names -----------------------------------------------------------------------------------

TEST(RecoverNames, SanitisedNamesAreSingleSafeComponents) {
  const std::string invalid = std::string("a\xff\xc3(b\xed\xa0\x80", 8);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"..", "_.."},
      {".", "_."},
      {"", "_"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"?MG_0002.JPG", "_MG_0002.JPG"},  // a deleted entry's lost first letter
      {"../x", ".._x"},
      {"/etc/passwd", "_etc_passwd"},
      {std::string("x\x01y\x7f", 4), "x_y_"},
      {std::string("n\0ul", 4), "n_ul"},
      {invalid, "a__(b___"},
      {"Gr\xc3\xbc\xc3\x9f" "e.mp3", "Gr\xc3\xbc\xc3\x9f" "e.mp3"},
  };
  for (const Case &c : cases) EXPECT_EQ(recover_sanitize_name(c.in), c.out) << c.in;

  // Long names are cut to 255 bytes, never inside a character.
  std::string longName;
  for (int i = 0; i < 150; i++) longName += "\xc3\xa9";  // 300 bytes
  std::string cut = recover_sanitize_name(longName);
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_EQ(cut, longName.substr(0, 254));
}

TEST(RecoverNames, NumberedNamesKeepTheExtensionAndFit255Bytes) {
  EXPECT_EQ(recover_numbered_name("J640x480-00001.jpg", 1), "J640x480-00001-01.jpg");
  EXPECT_EQ(recover_numbered_name("J640x480-00001.jpg", 2), "J640x480-00001-02.jpg");
  EXPECT_EQ(recover_numbered_name("README", 1), "README-01");
  EXPECT_EQ(recover_numbered_name("a.b.c", 12), "a.b-12.c");
  std::string stem;
  for (int i = 0; i < 126; i++) stem += "\xc3\xa9";  // 252 bytes
  std::string numbered = recover_numbered_name(stem + ".jpg", 3);
  EXPECT_LE(numbered.size(), 255u);
  EXPECT_EQ(numbered.substr(numbered.size() - 7), "-03.jpg");
  EXPECT_EQ(recover_sanitize_name(numbered), numbered);  // still valid UTF-8
}

// ---- Copying ---------------------------------------------------------------------------------

TEST_F(RecoverTest, MarkedFilesAreCopiedByteForByteThroughEveryExtent) {
  std::vector<FoundFsExtent> eleven;
  for (int i = 0; i < 11; i++) eleven.push_back({1048576 + i * 65536, 4096 + i * 512});
  int64_t elevenSize = 0;
  for (const FoundFsExtent &e : eleven) elevenSize += e.length;
  struct Planted {
    const char *name;
    int64_t size;
    std::vector<FoundFsExtent> extents;
  } planted[] = {
      {"single.jpg", 300000, {{8192, 300000}}},
      {"fragments.mov", elevenSize, eleven},
      {"empty.wav", 0, {}},
      {"unaligned.bin", 1000, {{700, 1000}}},
      {"last-extent-cut.bin", 5000, {{20480, 4096}, {40960, 4096}}},
  };
  int64_t images = fs_.folder(1, "Images");
  for (const Planted &p : planted) fs_.add(images, p.name, p.size, p.extents);
  fs_.add(1, "not-marked.jpg", 512, {{0, 512}}, 0);
  attach();

  FoundFsCounts counts;
  ASSERT_EQ(recover_all(&counts), 0) << error_text();
  auto files = files_below(dest_);
  ASSERT_EQ(files.size(), std::size(planted));
  int64_t bytes = 0;
  for (const Planted &p : planted) {
    std::string rel = std::string("Found Files (CARD)/Images/") + p.name;
    ASSERT_EQ(files.count(rel), 1u) << rel;
    EXPECT_EQ(files[rel], slice(image_, p.extents, p.size)) << p.name;
    bytes += static_cast<int64_t>(files[rel].size());
  }
  EXPECT_EQ(counts.files, static_cast<int64_t>(files.size()));
  EXPECT_EQ(counts.bytes, bytes);
  EXPECT_EQ(counts.folders, 2);  // the file system's folder and Images
  for (const auto &[id, n] : fs_.nodes) {
    if (n.name != "not-marked.jpg") {
      EXPECT_EQ(n.state, 0) << n.name << " stays selected";
    }
  }
}

TEST_F(RecoverTest, AddressErrorsGiveMinus18AfterWritingWhatIsThere) {
  struct Case {
    const char *what;
    int64_t size;
    std::vector<FoundFsExtent> extents;
    int64_t kept;  // bytes of the file left on disk, -1 when removed
  } cases[] = {
      {"past the end of the medium", 600000, {{kImageSize - 200000, 600000}}, 200000},
      {"extents shorter than the size", 10000, {{4096, 3000}}, 3000},
      {"no extents at all", 10000, {}, -1},
      {"starts beyond the medium", 100, {{kImageSize + 512, 100}}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeFs one;
    int64_t id = one.add(1, "file.bin", c.size, c.extents);
    fs_ = one;
    FoundFsContext *ctx = attach();
    FoundFsCounts counts;
    std::string path;
    fs::remove_all(dest_);
    EXPECT_EQ(recover_node_of(ctx, id, dest_, &path, &counts),
              kVKStatusBeyondEnd);
    auto files = files_below(dest_);
    if (c.kept < 0) {
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(counts.files, 0);
    } else {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files.begin()->second, slice(image_, c.extents, c.kept));
      EXPECT_EQ(counts.files, 1);
      EXPECT_EQ(counts.bytes, c.kept);
    }
    media_remove(scan_ctx_.media);
    scan_ctx_.media = nullptr;
  }
}

// Two unreadable sectors inside the first copy chunk: only they become zeros, whether the
// medium is served by a handler or read through the block cache of the card's own file (whose
// window would run into the bad sectors from every sector before them). The file is flagged.
TEST_F(RecoverTest, ReadErrorsZeroOnlyTheUnreadableSectorsAndKeepTheFile) {
  constexpr int64_t kBadFrom = 65536 + 3 * 512, kBadTo = 65536 + 5 * 512;
  for (bool handler : {true, false}) {
    SCOPED_TRACE(handler ? "a device handler" : "the card's file");
    fs_ = FakeFs();
    const std::string devicePath = dir_ / "fake-device";
    lvtest::FakeDevice bad;
    bad.file = imagePath_;
    bad.badFrom = kBadFrom;
    bad.badTo = kBadTo;
    if (handler) {
      ASSERT_EQ(vfile_register(devicePath.c_str(), &lvtest::kFakeDeviceOps, &bad), 0);
    }
    int64_t id = fs_.add(1, "photo.jpg", 200000, {{65536, 200000}});
    FoundFsContext *ctx = attach(handler ? devicePath : std::string());
    if (!handler) {
      FileHooks hooks;
      hooks.device_read = [](FileObj *, void *, int64_t offset, int64_t length) -> int64_t {
        if (offset < kBadTo && offset + length > kBadFrom) {
          errno = EIO;
          return -1;
        }
        return 0;
      };
      file_set_hooks(scan_ctx_.media->file, hooks, nullptr);
    }
    fs::remove_all(dest_);

    FoundFsCounts counts;
    EXPECT_EQ(recover_all(&counts), kVKStatusPartlyUnreadable);
    std::string expected = image_.substr(65536, 200000);
    std::fill(expected.begin() + 3 * 512, expected.begin() + 5 * 512, '\0');
    EXPECT_EQ(lvtest::read_file(target() + "/photo.jpg"), expected);
    EXPECT_EQ(counts.files, 1);
    EXPECT_EQ(counts.bytes, 200000);
    EXPECT_EQ(fs_.nodes[id].state, 1);  // not recovered whole: stays marked
    // The node's record says so, with the bytes lost.
    EXPECT_EQ(found_fs_unreadable_bytes(ctx, id), 2 * 512);
    VK::NodeInfo info{};
    ASSERT_EQ(found_fs_node_info(ctx, id, &info), 0);
    EXPECT_NE(info.flags & VK::kVKNodeUnreadableParts, 0u);
    if (handler) vfile_unregister(devicePath.c_str());
    media_remove(scan_ctx_.media);
    scan_ctx_.media = nullptr;
  }
  // Recovered whole again (the card reads now): the flag goes.
  FoundFsContext *ctx = attach();
  fs::remove_all(dest_);
  FoundFsCounts counts;
  EXPECT_EQ(recover_all(&counts), 0);
  VK::NodeInfo info{};
  ASSERT_EQ(found_fs_node_info(ctx, 2, &info), 0);
  EXPECT_EQ(info.flags & VK::kVKNodeUnreadableParts, 0u);
  EXPECT_EQ(found_fs_unreadable_bytes(ctx, 2), 0);
}

// An image file's bytes go to the recovered file inside the kernel; an unreadable area of the
// image is read the usual way (its sectors become zeros) and the copy goes on after it.
TEST_F(RecoverTest, AnImageCopiedInTheKernelStillZeroesOnlyItsUnreadableSectors) {
  constexpr int64_t kBadFrom = (2 << 20) + 7 * 512, kBadTo = (2 << 20) + 9 * 512;
  const int64_t size = static_cast<int64_t>(kImageSize) - 4096;
  int64_t id = fs_.add(1, "clip.mov", size, {{1000, size}});
  file_set_faults(imagePath_, {{kBadFrom, kBadTo - kBadFrom}});
  FoundFsContext *ctx = attach();
  FoundFsCounts counts;
  EXPECT_EQ(recover_all(&counts), kVKStatusPartlyUnreadable);
  file_set_faults(imagePath_, {});
  std::string expected = image_.substr(1000, static_cast<size_t>(size));
  std::fill(expected.begin() + (kBadFrom - 1000), expected.begin() + (kBadTo - 1000), '\0');
  EXPECT_TRUE(lvtest::read_file(target() + "/clip.mov") == expected);
  EXPECT_EQ(found_fs_unreadable_bytes(ctx, id), kBadTo - kBadFrom);
  EXPECT_EQ(counts.bytes, size);
}

// A file that cannot be copied whole never stops the batch: what was read is kept and the
// file is flagged (cut short at the card's end or where its extents end, -18; unreadable
// sectors as zeros, -34), a file of which nothing could be read is not kept, and every
// outcome is listed in order with the counts.
TEST_F(RecoverTest, CutShortAndUnreadableFilesAreKeptFlaggedAndTheBatchGoesOn) {
  constexpr int64_t kBad = 1 << 20;  // [1 MiB, 1 MiB + 4 KiB) can't be read
  const std::string devicePath = dir_ / "fake-device";
  lvtest::FakeDevice bad;
  bad.file = imagePath_;
  bad.badFrom = kBad;
  bad.badTo = kBad + 4096;
  ASSERT_EQ(vfile_register(devicePath.c_str(), &lvtest::kFakeDeviceOps, &bad), 0);
  struct Case {
    const char *name;
    int64_t size;
    std::vector<FoundFsExtent> extents;
    int status;        // 0: recovered whole, no outcome
    int64_t kept;      // bytes kept; -1 none
  };
  const int64_t end = static_cast<int64_t>(kImageSize);
  const Case cases[] = {
      {"a-whole.jpg", 10000, {{0, 10000}}, 0, 10000},
      {"b-past-end.mov", 300000, {{end - 100000, 300000}}, kVKStatusBeyondEnd, 100000},
      {"c-beyond.jpg", 1000, {{end + 4096, 1000}}, kVKStatusBeyondEnd, -1},
      {"d-some-bad.jpg", 8192, {{kBad - 2048, 8192}}, kVKStatusPartlyUnreadable, 8192},
      {"e-all-bad.jpg", 4096, {{kBad, 4096}}, kVKStatusPartlyUnreadable, -1},
      {"f-short-extents.jpg", 5000, {{20000, 3000}}, kVKStatusBeyondEnd, 3000},
      {"g-whole.jpg", 7000, {{40000, 7000}}, 0, 7000},
  };
  for (const Case &c : cases) fs_.add(1, c.name, c.size, c.extents);
  attach(devicePath);

  FoundFsCounts counts;
  EXPECT_EQ(recover_all(&counts), kVKStatusBeyondEnd);  // the first failure met
  std::vector<RecoverOutcome> outcomes = recover_outcomes();
  size_t next = 0;
  int64_t files = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = target() + "/" + c.name;
    if (c.kept < 0) {
      EXPECT_FALSE(fs::exists(path));
    } else {
      files++;
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), c.kept);
    }
    if (c.status == 0) continue;
    ASSERT_LT(next, outcomes.size());
    const RecoverOutcome &o = outcomes[next++];
    EXPECT_EQ(o.path, path);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.file, c.kept < 0 ? std::string() : path);
    EXPECT_EQ(o.size, c.size);
    if (c.kept >= 0) {
      EXPECT_EQ(o.written, c.kept);
    }
  }
  EXPECT_EQ(next, outcomes.size());
  EXPECT_EQ(counts.files, files);
  const RecoverTally tally = recover_tally();
  EXPECT_EQ(tally.cutShort, 2);
  EXPECT_EQ(tally.partlyUnreadable, 1);
  EXPECT_EQ(tally.failed, 2);
  vfile_unregister(devicePath.c_str());
}

// A single node goes where the recovery of the marked files puts it (its file system's folder,
// then its folders on the card), with the card's date as its time and the capture date where
// the contents gave one; a folder made for a card folder takes that folder's date.
TEST_F(RecoverTest, ANodeRecoveredAloneKeepsItsFoldersAndDates) {
  constexpr int64_t kFolderDate = 1262304000;   // 2010-01-01
  constexpr int64_t kCardDate = 1577880000;     // 2020-01-01 12:00
  constexpr int64_t kCaptured = 1434363000;     // 2015-06-15 10:10
  const int64_t dcim = fs_.folder(1, "DCIM");
  fs_.nodes[dcim].modified = kFolderDate;
  const int64_t sub = fs_.folder(dcim, "100TEST");
  fs_.nodes[sub].modified = kFolderDate;
  const int64_t photo = fs_.add(sub, "IMG_0001.JPG", 5000, {{0, 5000}});
  fs_.nodes[photo].modified = kCardDate;
  fs_.nodes[photo].captured = kCaptured;
  const int64_t note = fs_.add(sub, "NOTE.TXT", 100, {{8192, 100}});
  fs_.nodes[note].modified = kCardDate;
  FoundFsContext *ctx = attach();
  auto mtime = [](const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
  };
  for (int64_t id : {photo, note}) {
    std::string path;
    FoundFsCounts counts;
    ASSERT_EQ(recover_node_of(ctx, id, dest_, &path, &counts, true), 0);
    EXPECT_EQ(path, target() + "/DCIM/100TEST/" + fs_.nodes[id].name);
    EXPECT_EQ(mtime(path), id == photo ? kCaptured : kCardDate);
  }
  // Recovering the folder DCIM whole: the same places, numbered beside the first copies.
  std::string path;
  FoundFsCounts counts;
  ASSERT_EQ(recover_node_of(ctx, dcim, dir_ / "again", &path, &counts, true), 0);
  EXPECT_EQ(path, std::string(dir_ / "again") + "/Found Files (CARD)/DCIM");
  EXPECT_EQ(mtime(path), kFolderDate);
  EXPECT_EQ(mtime(path + "/100TEST"), kFolderDate);
  EXPECT_EQ(mtime(path + "/100TEST/IMG_0001.JPG"), kCaptured);
  // Without a tree (previews), straight into the folder.
  ASSERT_EQ(recover_node_of(ctx, note, dir_ / "flat", &path, &counts, false), 0);
  EXPECT_EQ(path, std::string(dir_ / "flat") + "/NOTE.TXT");
}

TEST(RecoverNames, PortableNamesForFatDestinations) {
  const std::pair<const char *, const char *> cases[] = {
      {"AC/DC: Live?.mp3", "AC/DC_ Live_.mp3"},  // "/" is recover_sanitize_name's
      {"a<b>c|d\"e*f.jpg", "a_b_c_d_e_f.jpg"},
      {"name. ", "name__"},
      {"Fotos Mallorca", "Fotos Mallorca"},
      {"Übung.jpg", "Übung.jpg"},
  };
  for (const auto &[in, want] : cases) EXPECT_EQ(recover_portable_name(in), want) << in;
  EXPECT_EQ(recover_portable_name(recover_sanitize_name("a/b:c")), "a_b_c");
}

// A file is written under a partial name and named only when complete. What a killed recovery
// left (a partial file nobody holds) goes at the next recovery into the folder; a partial file
// another running recovery holds, a link of that name and a user's look-alike name stay.
TEST_F(RecoverTest, PartialFilesOfAnInterruptedRecoveryNeverCarryARealNameAndGo) {
  fs_.add(1, "MVI_0001.MOV", 300000, {{0, 300000}});
  attach();
  fs::create_directories(target());
  const std::string left = target() + "/" + kRecoverPartialPrefix + "AbCd1234";
  const std::string held = target() + "/" + kRecoverPartialPrefix + "HeLd5678";
  const std::string link = target() + "/" + kRecoverPartialPrefix + "LiNk0000";
  const std::string mine = target() + "/" + kRecoverPartialPrefix + "mine";
  lvtest::write_file(left, std::string(1000, 'c'));
  lvtest::write_file(held, "in use");
  lvtest::write_file(dir_ / "sentinel", "sentinel");
  fs::create_symlink(dir_ / "sentinel", link);
  lvtest::write_file(mine, "the user's");
  int heldFd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(heldFd, 0);
  ASSERT_EQ(::flock(heldFd, LOCK_EX | LOCK_NB), 0);

  FoundFsCounts counts;
  EXPECT_EQ(recover_all(&counts), 0);
  ::close(heldFd);
  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
  EXPECT_EQ(lvtest::read_file(held), "in use");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(lvtest::read_file(dir_ / "sentinel"), "sentinel");
  EXPECT_EQ(lvtest::read_file(mine), "the user's");
  EXPECT_EQ(lvtest::read_file(target() + "/MVI_0001.MOV"), image_.substr(0, 300000));
  // Nothing of this recovery is left under a partial name.
  int partials = 0;
  for (const auto &e : fs::directory_iterator(target())) {
    partials += e.path().filename().string().rfind(kRecoverPartialPrefix, 0) == 0;
  }
  EXPECT_EQ(partials, 3);  // the held one, the link and the user's

  // An abort mid-file leaves neither the real name nor a partial file.
  fs::remove_all(dest_);
  media_remove(scan_ctx_.media);
  scan_ctx_.media = nullptr;
  fs_ = FakeFs();
  fs_.add(1, "big.mov", 3 << 20, {{0, 3 << 20}});
  attach();
  be_set_flag(kBeAbortRequested, true);
  EXPECT_EQ(recover_all(&counts), kVKStatusAborted);
  be_set_flag(kBeAbortRequested, false);
  EXPECT_TRUE(!fs::exists(dest_) || files_below(dest_).empty());
}

// The image scanned is renamed, and another file (of the same size, or shorter) takes its path
// before the recovery: nothing is read from it and no file is written.
TEST_F(RecoverTest, AMediumThatIsNoLongerTheScannedOneFailsWithoutWritingZeros) {
  for (bool shorter : {false, true}) {
    SCOPED_TRACE(shorter ? "shorter" : "same size");
    fs_ = FakeFs();
    fs_.add(1, "photo.jpg", 100000, {{65536, 100000}});
    attach();
    ASSERT_EQ(media_open(scan_ctx_.media), 0);  // the scan
    ASSERT_EQ(media_close(scan_ctx_.media), 0);
    fs::rename(imagePath_, imagePath_ + ".moved");
    lvtest::write_file(imagePath_, shorter ? std::string(4096, 'z') : std::string(kImageSize, 'z'));
    FoundFsCounts counts;
    EXPECT_EQ(recover_all(&counts), kVKStatusAbortedMediaRemoved);
    EXPECT_NE(recover_failure_text().find("is no longer the medium that was scanned"), std::string::npos);
    EXPECT_EQ(counts.files, 0);
    EXPECT_TRUE(!fs::exists(dest_) || files_below(dest_).empty());
    EXPECT_FALSE(fs::exists(target()));
    fs::remove(imagePath_);
    fs::rename(imagePath_ + ".moved", imagePath_);
    media_remove(scan_ctx_.media);
    scan_ctx_.media = nullptr;
  }
}

// A file of which no sector can be read is not kept as a file of zeros.
TEST_F(RecoverTest, AFileWithNothingReadableIsNotKept) {
  const std::string devicePath = dir_ / "fake-device";
  lvtest::FakeDevice bad;
  bad.file = imagePath_;
  bad.badFrom = 65536;
  bad.badTo = 65536 + 8192;
  ASSERT_EQ(vfile_register(devicePath.c_str(), &lvtest::kFakeDeviceOps, &bad), 0);
  fs_.add(1, "lost.jpg", 8192, {{65536, 8192}});
  fs_.add(1, "kept.jpg", 1000, {{0, 1000}});
  attach(devicePath);
  FoundFsCounts counts;
  EXPECT_EQ(recover_all(&counts), kVKStatusPartlyUnreadable);
  auto files = files_below(dest_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "Found Files (CARD)/kept.jpg");
  EXPECT_EQ(counts.files, 1);
  EXPECT_EQ(counts.bytes, 1000);
  vfile_unregister(devicePath.c_str());
}

TEST_F(RecoverTest, WriteErrorsRemoveThePartialFileAndLeaveItUncounted) {
  fs_.add(1, "big.mov", 1 << 20, {{0, 1 << 20}});
  fs_.add(1, "small.jpg", 1000, {{0, 1000}});
  attach();
  // The file-size limit makes writes past 64 KiB fail with EFBIG, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 65536;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  FoundFsCounts counts;
  int st = recover_all(&counts);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(st, kVKStatusWriteFailed);
  // The host is told which file failed and why.
  EXPECT_NE(recover_failure_text().find("can't write " + target() + "/big.mov: " + std::strerror(EFBIG)),
            std::string::npos)
      << recover_failure_text();
  auto files = files_below(dest_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "Found Files (CARD)/small.jpg");
  EXPECT_EQ(counts.files, 1);
  EXPECT_EQ(counts.bytes, 1000);
}

TEST_F(RecoverTest, AnAbortStopsAndRemovesThePartialFile) {
  fs_.add(1, "a.jpg", 4096, {{0, 4096}});
  fs_.add(1, "b.jpg", 4096, {{4096, 4096}});
  attach();
  be_set_flag(kBeAbortRequested, true);
  FoundFsCounts counts;
  EXPECT_EQ(recover_all(&counts), kVKStatusAborted);
  EXPECT_TRUE(files_below(dest_).empty());
  EXPECT_EQ(counts.files, 0);
}

TEST_F(RecoverTest, ADestinationThatCannotBeAFolderIsRefusedBeforeAnythingIsRead) {
  fs_.add(1, "a.jpg", 4096, {{0, 4096}});
  attach();
  lvtest::write_file(dir_ / "plain-file", "x");
  FoundFsCounts counts;
  EXPECT_EQ(recover_marked(&scan_ctx_, dir_ / "plain-file/out", &counts), kVKStatusFailed);
  EXPECT_EQ(lvtest::read_file(dir_ / "plain-file"), "x");
  EXPECT_EQ(counts.files, 0);
  EXPECT_EQ(fs_.nodes[2].state, 1);
}

TEST_F(RecoverTest, NodeDataIsReadThroughTheExtentsWithinTheFileAndTheMedium) {
  const std::vector<FoundFsExtent> extents = {{1000, 3000}, {70000, 5000}};
  int64_t id = fs_.add(1, "two.bin", 8000, extents);
  int64_t hostile = fs_.add(1, "hostile.bin", INT64_MAX, {{INT64_MAX - 10, INT64_MAX}});
  FoundFsContext *ctx = attach();
  const std::string whole = slice(image_, extents, 8000);
  struct Case {
    int64_t offset, length;
    std::string want;
  } cases[] = {
      {0, 8000, whole},
      {2500, 1000, whole.substr(2500, 1000)},  // across the two extents
      {7990, 100, whole.substr(7990)},         // cut at the file's end
      {8000, 10, ""},
      {0, 0, ""},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(recover_read_node(ctx, id, c.offset, c.length, &out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.offset << "+" << c.length;
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(recover_read_node(ctx, id, -1, 10, &out), kVKStatusFailed);
  EXPECT_EQ(recover_read_node(ctx, id, 0, kRecoverMaxNodeRead + 1, &out), kVKStatusFailed);
  EXPECT_EQ(recover_read_node(ctx, hostile, 100, 4096, &out), 0);
  EXPECT_TRUE(out.empty());
}

// ---- Names on disk ---------------------------------------------------------------------------

TEST_F(RecoverTest, CollisionsTakeNumberedNamesAndNothingIsOverwritten) {
  fs_.add(1, "J640x480-00001.jpg", 1000, {{0, 1000}});
  fs_.add(1, "J640x480-00001.jpg", 2000, {{8192, 2000}});
  fs_.add(1, "README", 10, {{512, 10}});
  fs::create_directories(target());
  lvtest::write_file(target() + "/J640x480-00001.jpg", "already here");
  lvtest::write_file(target() + "/README", "mine");
  attach();

  FoundFsCounts counts;
  ASSERT_EQ(recover_all(&counts), 0);
  auto files = files_below(target());
  EXPECT_EQ(files["J640x480-00001.jpg"], "already here");
  EXPECT_EQ(files["J640x480-00001-01.jpg"], image_.substr(0, 1000));
  EXPECT_EQ(files["J640x480-00001-02.jpg"], image_.substr(8192, 2000));
  EXPECT_EQ(files["README"], "mine");
  EXPECT_EQ(files["README-01"], image_.substr(512, 10));
  EXPECT_EQ(counts.files, 3);

  // Recovering one node again takes the next free number.
  std::string path;
  FoundFsContext *ctx = found_fs_context(&scan_ctx_, &fsRecord_);
  ASSERT_EQ(recover_node_of(ctx, 2, target(), &path, &counts), 0);
  EXPECT_EQ(path, target() + "/J640x480-00001-03.jpg");
}

TEST_F(RecoverTest, AFileOrLinkInTheWayOfAFolderStaysAndOursTakesANumberedName) {
  int64_t images = fs_.folder(1, "Images");
  fs_.add(images, "x.jpg", 100, {{0, 100}});
  fs::create_directories(target());
  lvtest::write_file(target() + "/Images", "a file");
  // The top folder's name is taken by a link of the user's: it is neither followed nor moved.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dest_);
  fs::create_symlink(dir_ / "elsewhere", dest_ + "/Found Files (CARD)-01");
  attach();
  FoundFsCounts counts;
  ASSERT_EQ(recover_all(&counts), 0);
  EXPECT_EQ(lvtest::read_file(target() + "/Images"), "a file");
  EXPECT_EQ(lvtest::read_file(target() + "/Images-01/x.jpg"), image_.substr(0, 100));
  EXPECT_EQ(counts.folders, 1);
  fs::remove_all(target());
  lvtest::write_file(target(), "my notes");
  for (auto &[id, node] : fs_.nodes) node.state = id == 1 ? 0 : 1;  // marked again
  ASSERT_EQ(recover_all(&counts), 0);
  EXPECT_EQ(lvtest::read_file(target()), "my notes");
  EXPECT_TRUE(fs::is_symlink(dest_ + "/Found Files (CARD)-01"));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(lvtest::read_file(dest_ + "/Found Files (CARD)-02/Images/x.jpg"), image_.substr(0, 100));

  // With all 99 numbered names taken the folder cannot be made; the error is reported.
  FakeFs again;
  int64_t docs = again.folder(1, "Docs");
  again.add(docs, "y.txt", 10, {{0, 10}});
  fs_ = again;
  fs::remove_all(dest_);
  fs::create_directories(target());
  lvtest::write_file(target() + "/Docs", "blocker");
  for (int i = 1; i <= 99; i++) lvtest::write_file(target() + "/Docs-" + (i < 10 ? "0" : "") + std::to_string(i), "");
  EXPECT_EQ(recover_all(&counts), kVKStatusFailed);
  EXPECT_EQ(lvtest::read_file(target() + "/Docs"), "blocker");
  EXPECT_NE(error_text().find("626"), std::string::npos);
}

// A burst: thousands of photos of one second share one name. Each gets its own number, past
// 99 and past the old limit of 4,998, and the numbers are found without retrying every
// earlier one.
TEST_F(RecoverTest, ThousandsOfFilesOfOneNameAllGetTheirOwnNumber) {
  constexpr int kFiles = 6000;
  for (int i = 0; i < kFiles; i++) fs_.add(1, "2024-05-17 10-42-30.jpg", 16, {{512 * (i % 64), 16}});
  attach();
  FoundFsCounts counts;
  ASSERT_EQ(recover_all(&counts), 0);
  EXPECT_EQ(counts.files, kFiles);
  size_t n = 0;
  for (const auto &entry : fs::directory_iterator(target())) n += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(n, static_cast<size_t>(kFiles));
  EXPECT_TRUE(fs::exists(target() + "/2024-05-17 10-42-30-5999.jpg"));
  // A second recovery goes on after the last number taken, keeping every file.
  fs_ = FakeFs();
  fs_.add(1, "2024-05-17 10-42-30.jpg", 16, {{0, 16}});
  ASSERT_EQ(recover_all(&counts), 0);
  EXPECT_EQ(lvtest::read_file(target() + "/2024-05-17 10-42-30-6000.jpg"), image_.substr(0, 16));
}

TEST_F(RecoverTest, HostileNamesNeverLeaveTheDestination) {
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  lvtest::write_file(outside + "/keep", "keep");
  fs::create_directories(target());
  fs::create_symlink(outside, target() + "-link");  // a link beside the target
  const std::vector<std::string> names = {
      "..", ".", "", "../x", "/etc/passwd", "a/b", "a\\b", std::string("x\x01y", 3),
      std::string("bad\xff\xfe", 5), std::string(300, 'n'), "../../outside/keep",
  };
  for (const std::string &n : names) {
    int64_t folder = fs_.folder(1, n);
    fs_.add(folder, n, 10, {{0, 10}});
    fs_.add(1, n, 10, {{512, 10}});
  }
  fs::create_symlink(outside, target() + "/link");
  fs_.add(1, "link", 10, {{0, 10}});  // a file named like the link
  int64_t linkFolder = fs_.folder(1, "link");
  fs_.add(linkFolder, "keep", 10, {{0, 10}});
  attach();

  FoundFsCounts counts;
  int st = recover_all(&counts);
  EXPECT_TRUE(st == 0) << st << " " << error_text();
  // Outside: untouched.
  auto outsideFiles = files_below(outside);
  ASSERT_EQ(outsideFiles.size(), 1u);
  EXPECT_EQ(outsideFiles["keep"], "keep");
  std::set<std::string> top;
  for (const auto &e : fs::directory_iterator(dir_.path())) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"card.img", "out", "outside"}));
  // Inside: every planted file is there, each a single safe component.
  auto inside = files_below(dest_);
  EXPECT_EQ(static_cast<int64_t>(inside.size()), counts.files);
  EXPECT_EQ(counts.files, static_cast<int64_t>(names.size()) * 2 + 2);
  for (const auto &entry : fs::recursive_directory_iterator(dest_)) {
    std::string name = entry.path().filename();
    EXPECT_LE(name.size(), 255u);
    EXPECT_NE(name, "..");
  }
}

// ---- Archive ---------------------------------------------------------------------------------

TEST_F(RecoverTest, TheFsBlockRoundTripsAndRefusesAnUnknownType) {
  FoundFsContext *ctx = attach();
  ctx->n_files_total = 12345;
  ctx->selected.files = 3;
  ctx->selected.bytes = 99;
  ctx->recovered.folders = 2;
  ctx->options = kFoundFsOptionKeyNames;
  std::strcpy(ctx->stored.path, "/cards/one");
  ctx->stored.fskey[0] = 0xFC;
  ctx->stored.key_index.assign(32, 7);
  ctx->stored.abl_table = {1, 2, 3};
  const std::string path = dir_ / "fs.archive";
  for (int type : {kFakeType, 13}) {
    ctx->fs_type = type;
    Archive *w = archive_new(path.c_str(), ARCHIVE_WRITE);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(found_fs_archive(ctx, w), 0);
    ASSERT_EQ(archive_free(w), 0);
    FoundFsContext back;
    Archive *r = archive_new(path.c_str(), ARCHIVE_READ);
    ASSERT_NE(r, nullptr);
    int st = found_fs_unarchive(&back, r);
    archive_free(r);
    if (type == 13) {
      EXPECT_EQ(st, -1);
      continue;
    }
    ASSERT_EQ(st, 0);
    EXPECT_EQ(back.n_files_total, 12345);
    EXPECT_EQ(back.selected.bytes, 99);
    EXPECT_EQ(back.recovered.folders, 2);
    EXPECT_EQ(back.options, kFoundFsOptionKeyNames);
    EXPECT_STREQ(back.stored.path, "/cards/one");
    EXPECT_EQ(back.stored.fskey[0], 0xFC);
    EXPECT_EQ(back.stored.key_index, ctx->stored.key_index);
    EXPECT_EQ(back.stored.abl_table, ctx->stored.abl_table);
    EXPECT_EQ(back.ops, &kFakeOps);
  }
}

// ---- Through the engine ------------------------------------------------------------------------

using lvtest::Host;

class EngineRecoverTest : public testing::Test {
 protected:
  void SetUp() override {
    lvtest::reset_engine_state();
    VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineScanDidStop, Host::scan_stopped,
                        &host_);
    VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineRecoverDidFinish,
                        Host::recovered, &host_);
    VKEngineInitParams p = lvtest::engine_params(&host_, dir_.path(), "Lumenvault");
    CX::String error;
    engine_ = VKEngineCreate(p, &error);
    ASSERT_NE(engine_, nullptr) << error.utf8();
    ASSERT_NE(plant_register(), nullptr);
  }
  void TearDown() override {
    VKEngineDestroy(engine_);
    lvtest::reset_engine_state();
  }

  VK::Disk add_image(const std::string &path) { return lvtest::add_image(engine_, host_, path); }

  // Every file node below a node, depth first.
  void collect_files(const VK::Node &node, VK::NodeList *out) {
    for (const auto &child : VKEngineCopyNodeChildren(engine_, node)) {
      if (child->isFolder()) {
        collect_files(*child, out);
      } else {
        out->push_back(child);
      }
    }
  }

  // A deep scan of a blank card holding planted files; the scan's record.
  VK::Scan scan_planted(const std::vector<std::pair<size_t, size_t>> &planted,
                        std::multiset<std::string> *contents = nullptr) {
    std::string image(4 << 20, '\0');
    for (const auto &[at, length] : planted) {
      EXPECT_EQ(plant_write(reinterpret_cast<uint8_t *>(image.data() + at), length,
                            static_cast<uint32_t>(at)),
                length);
      if (contents != nullptr) contents->insert(image.substr(at, length));
    }
    const std::string imagePath = dir_ / "card.img";
    lvtest::write_file(imagePath, image);
    VK::Disk disk = add_image(imagePath);
    host_.run(&host_.scans, [&] { VKEngineStartDeepScan(engine_, disk); });
    EXPECT_EQ(host_.scanStatus, 0);
    VK::ScanList scans = VKEngineCopyScans(engine_);
    EXPECT_EQ(scans.size(), 1u);
    return scans.empty() ? VK::Scan() : *scans[0];
  }

  // VKEngineMarkNodes with arrays of keys.
  int mark(const std::vector<std::vector<uint64_t>> &arrays, int state) {
    CXObject *outer = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
    for (const auto &keys : arrays) {
      CXObject *inner = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
      for (uint64_t key : keys) {
        CXObject *number = cx_number_create_int64(static_cast<int64_t>(key));
        cx_array_append(inner, number);
        cx_release(number);
      }
      cx_array_append(outer, inner);
      cx_release(inner);
    }
    int st = VKEngineMarkNodes(engine_, outer, state);
    cx_release(outer);
    return st;
  }

  lvtest::TempDir dir_{"lv-recover-engine"};
  Host host_;
  VKEngine *engine_ = nullptr;
};

TEST_F(EngineRecoverTest, ADestinationOnTheMediumBeingRecoveredIsRefusedBeforeAnyWrite) {
  // A fake machine whose disk "sdz" holds the temporary folder; the card is that disk.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  if (::major(st.st_dev) == 0) GTEST_SKIP() << "the temporary folder is on no block device";
  const std::string here = std::to_string(::major(st.st_dev)) + ":" + std::to_string(::minor(st.st_dev));
  const fs::path tree = dir_.path() / "tree";
  const fs::path disk = tree / "sys/devices/virtual/block/sdz";
  fs::create_directories(disk / "queue");
  fs::create_directories(tree / "sys/block");
  fs::create_directories(tree / "sys/dev/block");
  fs::create_directories(tree / "dev");
  lvtest::write_file(disk / "size", "8192\n");
  lvtest::write_file(disk / "dev", here + "\n");
  lvtest::write_file(disk / "removable", "1\n");
  lvtest::write_file(disk / "ro", "0\n");
  lvtest::write_file(disk / "queue/logical_block_size", "512\n");
  fs::create_directory_symlink(disk, tree / "sys/block/sdz");
  fs::create_directory_symlink(disk, tree / "sys/dev/block" / here);
  lvtest::write_file(tree / "mountinfo", "");
  CXDiskRoots roots;
  roots.sys = (tree / "sys").string();
  roots.dev = (tree / "dev").string();
  roots.mountinfo = (tree / "mountinfo").string();
  vk_set_disk_roots(roots);

  std::string image(4 << 20, '\0');
  plant_write(reinterpret_cast<uint8_t *>(image.data() + 4096), 1000, 4096);
  const std::string card = (tree / "dev/sdz").string();
  lvtest::write_file(card, image);
  ASSERT_TRUE(medium_holds_path(roots, card, (dir_.path() / "Recovered").string()));
  VK::Disk medium = add_image(card);
  host_.run(&host_.scans, [&] { VKEngineStartDeepScan(engine_, medium); });
  ASSERT_EQ(host_.scanStatus, 0);
  VK::ScanList scans = VKEngineCopyScans(engine_);
  ASSERT_EQ(scans.size(), 1u);
  ASSERT_EQ(mark({{scans[0]->key}}, 1), 0);
  VK::NodeList fileSystems = VKEngineCopyScanChildren(engine_, *scans[0]);
  ASSERT_EQ(fileSystems.size(), 1u);
  VK::NodeList files;
  collect_files(*fileSystems[0], &files);
  ASSERT_EQ(files.size(), 1u);

  const std::string dest = (dir_.path() / "Recovered").string();
  host_.run(&host_.recoveries,
            [&] { VKEngineRecoverMarked(engine_, *scans[0], CX::String(dest.c_str())); });
  EXPECT_EQ(host_.recoverStatus, kVKStatusFailed);
  EXPECT_EQ(host_.counts.files, 0);
  host_.run(&host_.recoveries,
            [&] { VKEngineRecoverNode(engine_, *files[0], CX::String(dest.c_str())); });
  EXPECT_EQ(host_.recoverStatus, kVKStatusFailed);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(lvtest::read_file(card), image);
}

TEST_F(EngineRecoverTest, AMarkedPathMarksOnlyItsFirstNodeAndABadArrayFailsAlone) {
  VK::Scan scan = scan_planted({{4096, 1000}, {65536, 2000}, {131072, 3000}});
  VK::NodeList fileSystems = VKEngineCopyScanChildren(engine_, scan);
  ASSERT_EQ(fileSystems.size(), 1u);
  VK::NodeList files;
  collect_files(*fileSystems[0], &files);
  ASSERT_EQ(files.size(), 3u);
  const uint64_t fsKey = fileSystems[0]->key();
  // The host's path: the node, its folders, the file system, the scan.
  std::vector<uint64_t> path = {files[1]->key(), files[1]->info().parentKey, fsKey, scan.key};
  std::vector<uint64_t> mixed = {files[2]->key(), vk_key_make(vk_key_slot(fsKey), 7, 2)};
  EXPECT_EQ(mark({mixed, path}, 1), kVKStatusFailed);

  for (size_t i = 0; i < files.size(); i++) {
    EXPECT_EQ(VKEngineRefreshNodeSelection(engine_, *files[i]), 0);
    EXPECT_EQ(files[i]->selectionState(), i == 1 ? 1 : 0) << i;
  }
  host_.run(&host_.treeLoads, [&] { VKEngineLoadTreeInfo(engine_, scan); });
  EXPECT_EQ(host_.tree.numFiles, 1u);
  EXPECT_EQ(host_.tree.estimatedSize, static_cast<uint64_t>(files[1]->size()));

  const std::string dest = dir_ / "Recovered";
  host_.run(&host_.recoveries,
            [&] { VKEngineRecoverMarked(engine_, scan, CX::String(dest.c_str())); });
  EXPECT_EQ(host_.recoverStatus, 0);
  EXPECT_EQ(host_.counts.files, 1);
  EXPECT_EQ(files_below(dest).size(), 1u);
}

TEST_F(EngineRecoverTest, ADeepScanMarkedWholeRecoversEveryPlantedFileByteForByte) {
  // Planted files on a blank card: sizes of one sector, odd sizes, several copy buffers.
  const std::vector<std::pair<size_t, size_t>> planted = {
      {4096, 12}, {65536, 1000}, {131072, 300001}, {1048576, 131072}, {2097152, 777},
      {3145728, 512},
  };
  std::multiset<std::string> expected;
  VK::Scan scan = scan_planted(planted, &expected);
  VK::NodeList fileSystems = VKEngineCopyScanChildren(engine_, scan);
  ASSERT_EQ(fileSystems.size(), 1u);
  EXPECT_STREQ(fileSystems[0]->name().utf8(), "Reconstructed Files");

  // Mark the whole scan: one path holding only the scan's key.
  EXPECT_EQ(mark({{scan.key}}, 1), 0);

  host_.run(&host_.treeLoads, [&] { VKEngineLoadTreeInfo(engine_, scan); });
  EXPECT_EQ(host_.treeStatus, 0);
  EXPECT_EQ(host_.tree.numFiles, planted.size());

  const std::string dest = dir_ / "Recovered";
  host_.run(&host_.recoveries,
            [&] { VKEngineRecoverMarked(engine_, scan, CX::String(dest.c_str())); });
  EXPECT_EQ(host_.recoverStatus, 0);
  auto files = files_below(dest);
  std::multiset<std::string> got;
  int64_t bytes = 0;
  for (const auto &[path, contents] : files) {
    EXPECT_EQ(path.rfind("Reconstructed Files/", 0), 0u) << path;
    got.insert(contents);
    bytes += static_cast<int64_t>(contents.size());
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(host_.counts.files, static_cast<int64_t>(files.size()));
  EXPECT_EQ(host_.counts.bytes, bytes);

  // What was recovered is no longer marked.
  VK::NodeList after = VKEngineCopyScanChildren(engine_, scan);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->selectionState(), 0);

  // One node twice into one folder: it goes where the marked recovery put it, and the second
  // copy takes a numbered name. Its data through the engine is the same.
  VK::NodeList nodes;
  collect_files(*after[0], &nodes);
  ASSERT_EQ(nodes.size(), planted.size());
  const VK::Node &one = *nodes[0];
  std::string inTree;
  for (const auto &[path, contents] : files)
    if (path.substr(path.rfind('/') + 1) == one.name().utf8()) inTree = path.substr(0, path.rfind('/'));
  ASSERT_FALSE(inTree.empty());
  const std::string single = dir_ / "Single";
  const std::string folder = single + "/" + inTree;
  std::string name = one.name().utf8();
  std::string stem = name.substr(0, name.rfind('.'));
  for (const std::string &want : {name, stem + "-01" + name.substr(name.rfind('.'))}) {
    host_.run(&host_.recoveries,
              [&] { VKEngineRecoverNode(engine_, one, CX::String(single.c_str())); });
    EXPECT_EQ(host_.recoverStatus, 0);
    EXPECT_EQ(host_.filePath, folder + "/" + want);
  }
  // A preview goes into the engine's own preview folder, emptied first.
  host_.run(&host_.recoveries, [&] { VKEnginePreviewNode(engine_, one); });
  EXPECT_EQ(host_.recoverStatus, 0);
  EXPECT_EQ(host_.filePath.rfind(dir_ / "LumenvaultWorkspace.", 0), 0u) << host_.filePath;
  EXPECT_EQ(lvtest::read_file(host_.filePath), lvtest::read_file(folder + "/" + name));
  CXObject *data = VKEngineCopyNodeData(engine_, one, 0, one.size());
  ASSERT_NE(data, nullptr);
  std::string copy(reinterpret_cast<const char *>(cx_data_bytes(data)), cx_data_length(data));
  cx_release(data);
  EXPECT_EQ(copy, lvtest::read_file(host_.filePath));
  EXPECT_EQ(expected.count(copy), 1u);
}

// The card of tests/data/make-dated-card.sh, scanned and recovered whole through the engine:
// the card's folders and names stay, the photo found by its contents alone goes under
// "Reconstructed Files", and every file takes its capture date (the Exif date of a photo, the
// creation time of a movie) or else its date on the card. A file recovered alone lands where
// the whole recovery put it.
TEST_F(EngineRecoverTest, ACardsNamesFoldersAndDatesAreKept) {
  const std::string image = dir_ / "dated.img";
  {
    gzFile in = gzopen(LV_DATED_CARD, "rb");
    ASSERT_NE(in, nullptr);
    std::string bytes;
    char buf[65536];
    for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    gzclose(in);
    ASSERT_EQ(bytes.size(), 1u << 20);
    lvtest::write_file(image, bytes);
  }
  VKEngineSetAllSizes(engine_, true);  // its pictures are small
  VK::Disk disk = add_image(image);
  host_.run(&host_.scans, [&] { VKEngineStartDeepScan(engine_, disk); });
  ASSERT_EQ(host_.scanStatus, 0);
  VK::ScanList scans = VKEngineCopyScans(engine_);
  ASSERT_EQ(scans.size(), 1u);
  ASSERT_EQ(mark({{scans[0]->key}}, 1), 0);
  const std::string dest = dir_ / "Recovered";
  host_.run(&host_.recoveries, [&] { VKEngineRecoverMarked(engine_, *scans[0], CX::String(dest.c_str())); });
  EXPECT_EQ(host_.recoverStatus, 0);

  auto mtime = [](const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
  };
  std::string card;  // the card's folder: "Found Files (...)"
  for (const auto &e : fs::directory_iterator(dest))
    if (e.path().filename().string().rfind("Found Files", 0) == 0) card = e.path().filename();
  ASSERT_FALSE(card.empty());
  const struct {
    std::string path;
    int64_t date;
  } expected[] = {
      {card + "/DCIM/100TEST/IMG_0001.JPG", 1623753000},  // Exif 2021-06-15 10:30:00
      {card + "/DCIM/100TEST/MVI_0002.MP4", 1556938921},  // created 2019-05-04 03:02:01
      {card + "/DCIM/100TEST/NOTES.TXT", 1583323200},     // on the card 2020-03-04 12:00:00
      {card + "/Holiday notes.txt", 1531041012},          // on the card 2018-07-08 09:10:12
  };
  auto files = files_below(dest);
  for (const auto &e : expected) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(files.count(e.path), 1u);
    EXPECT_EQ(mtime(dest + "/" + e.path), e.date);
  }
  EXPECT_EQ(files[card + "/DCIM/100TEST/NOTES.TXT"], "Notes of the trip.\n");
  EXPECT_EQ(mtime(dest + "/" + card + "/DCIM"), 1600000000);  // the folder's date on the card
  // The photo with no folder entry: by kind, with its Exif date 2016-02-03 04:05:06.
  int orphans = 0;
  for (const auto &[path, contents] : files) {
    if (path.rfind("Reconstructed Files/", 0) != 0 || contents.size() < 4 || contents.compare(0, 3, "\xFF\xD8\xFF") != 0)
      continue;
    if (mtime(dest + "/" + path) == 1454472306) orphans++;
  }
  EXPECT_GE(orphans, 1);

  // The photo alone, into another folder: the same place below it.
  VK::NodeList fileSystems = VKEngineCopyScanChildren(engine_, *scans[0]);
  VK::NodeList nodes;
  for (const auto &f : fileSystems)
    if (f->name().utf8() == card) collect_files(*f, &nodes);
  const VK::Node *photo = nullptr;
  for (const auto &n : nodes)
    if (std::string(n->name().utf8()) == "IMG_0001.JPG") photo = n.get();
  ASSERT_NE(photo, nullptr);
  const std::string alone = dir_ / "Alone";
  host_.run(&host_.recoveries, [&] { VKEngineRecoverNode(engine_, *photo, CX::String(alone.c_str())); });
  EXPECT_EQ(host_.recoverStatus, 0);
  EXPECT_EQ(host_.filePath, alone + "/" + card + "/DCIM/100TEST/IMG_0001.JPG");
  EXPECT_EQ(mtime(host_.filePath), 1623753000);
  EXPECT_TRUE(VKEngineCopyRecoverOutcomes(engine_).empty());
}

}  // namespace
