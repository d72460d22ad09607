// Saving a card into an image file: the map's text and its updates, and whole clones of image
// files made to fail over chosen ranges through the file objects' fault areas: what is saved,
// what is marked bad, how often the bad parts are read, the continuation of a stopped clone,
// and the refusals that keep the user's files and the card untouched.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/fileobj.h"
#include "foundation/status.h"
#include "maintenance/clone.h"
#include "maintenance/clone_map.h"
#include "maintenance/process.h"
#include "support/test_files.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t r = rng() | 0x0101010101010101ULL;  // no zero bytes: every block is written
    std::memcpy(v.data() + i, &r, std::min<size_t>(8, n - i));
  }
  return v;
}

// The whole file in one read (the test images are megabytes).
std::vector<uint8_t> read_image(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> v(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size()));
  return v;
}

std::string map_states(const CloneMap &m) {
  std::string s;
  for (const CloneArea &a : m.areas) s += std::to_string(a.pos) + ":" + std::to_string(a.size) + a.state + " ";
  return s;
}

TEST(CloneMap, SetSplitsAndMergesAreas) {
  CloneMap m = clone_map_new(100);
  clone_map_set(&m, 10, 20, kMapDone);
  clone_map_set(&m, 30, 10, kMapDone);       // joins the area before it
  clone_map_set(&m, 50, 10, kMapBad);
  clone_map_set(&m, 35, 20, kMapUnscraped);  // cuts into both neighbours
  EXPECT_EQ(map_states(m), "0:10? 10:25+ 35:20/ 55:5- 60:40? ");
  clone_map_set(&m, -5, 500, kMapDone);      // clamped to the map
  EXPECT_EQ(map_states(m), "0:100+ ");
  EXPECT_EQ(clone_map_state_at(m, 99), kMapDone);
}

TEST(CloneMap, TextRoundTripsAndReadsDdrescueMaps) {
  CloneMap m = clone_map_new(0x300000);
  clone_map_set(&m, 0, 0x100000, kMapDone);
  clone_map_set(&m, 0x100000, 0x200, kMapBad);
  m.currentPos = 0x100000;
  m.currentPhase = kMapUnscraped;
  m.currentPass = 2;
  CloneMap back;
  std::string why;
  ASSERT_EQ(clone_map_parse(clone_map_text(m, "a header\nof two lines"), &back, &why), 0) << why;
  EXPECT_EQ(map_states(back), map_states(m));
  EXPECT_EQ(back.size, m.size);
  EXPECT_EQ(back.currentPhase, kMapUnscraped);
  EXPECT_EQ(back.currentPass, 2);

  // As ddrescue writes it, with decimal numbers and CR LF too.
  const char *theirs =
      "# Mapfile. Created by GNU ddrescue version 1.27\r\n"
      "# current_pos  current_status  current_pass\r\n"
      "0x00010000     +               1\r\n"
      "#      pos        size  status\r\n"
      "0x00000000  0x00010000  +\r\n"
      "65536  512  -\r\n"
      "0x00010200  0x0000FE00  ?\r\n";
  ASSERT_EQ(clone_map_parse(theirs, &back, &why), 0) << why;
  EXPECT_EQ(map_states(back), "0:65536+ 65536:512- 66048:65024? ");
}

TEST(CloneMap, MalformedMapsAreRefused) {
  const char *cases[] = {
      "",                                               // no status line
      "0x0 + 1\n0x0 0x100 X\n",                         // unknown state
      "0x0 + 1\n0x0 0x100 +\n0x80 0x100 -\n",           // overlap
      "0x0 + 1\n0x100 0x100 +\n0x0 0x100 -\n",          // out of order
      "0x0 + 1\n0x0 -5 +\n",                            // negative size
      "0x0 + 1\n0x0 0x100\n",                           // missing state
      "0x0 + 1\n0x7FFFFFFFFFFFFFFF 0x7FFFFFFFFFFFFFFF +\n",  // past the end of numbers
      "zero + 1\n",
  };
  for (const char *text : cases) {
    CloneMap m;
    std::string why;
    EXPECT_EQ(clone_map_parse(text, &m, &why), -1) << text;
    EXPECT_FALSE(why.empty());
  }
}

// A source file with fault areas, an image and a map in a private folder.
class CloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = random_bytes(kSize, 7);
    lvtest::write_all(source_, data_);
  }
  void TearDown() override { file_clear_all_faults(); }

  void fail(std::vector<std::pair<int64_t, int64_t>> bad) {
    std::vector<FileFaultArea> areas;
    for (auto [start, length] : bad) areas.push_back({start, length, true, 0});
    bad_ = bad;
    file_set_faults(source_, areas);
  }

  CloneRequest request(int strategy = kCloneStraight) {
    CloneRequest r;
    r.source = source_;
    r.image = image_;
    r.strategy = strategy;
    r.slowMs = 0;
    return r;
  }

  // The image holds the source's bytes outside the bad areas and zeros inside them; the bad
  // bytes of the map are exactly the sectors touching a bad area.
  void expect_saved_all_but_bad(const CloneFigures &f) {
    std::vector<uint8_t> image = read_image(image_);
    ASSERT_EQ(image.size(), data_.size());
    std::vector<uint8_t> want = data_;
    int64_t badBytes = 0;
    for (auto [start, length] : bad_) {
      int64_t a = start / 512 * 512, b = std::min<int64_t>((start + length + 511) / 512 * 512, kSize);
      std::fill(want.begin() + a, want.begin() + b, 0);
      badBytes += b - a;
    }
    EXPECT_TRUE(image == want);
    EXPECT_EQ(f.bad, badBytes);
    EXPECT_EQ(f.saved, kSize - badBytes);
    EXPECT_EQ(f.pending, 0);
    CloneMap m;
    std::string why;
    ASSERT_EQ(clone_map_load(clone_default_map(image_), &m, &why), 0) << why;
    EXPECT_EQ(clone_map_bytes(m, kMapBad), badBytes);
    EXPECT_EQ(clone_map_bytes(m, kMapDone), kSize - badBytes);
  }

  static constexpr int64_t kSize = 6 * (1 << 20) + 300;  // the last sector is a part of one
  lvtest::TempDir dir_{"lv-clone"};
  std::string source_ = dir_ / "card.raw";
  std::string image_ = dir_ / "card.img";
  std::vector<uint8_t> data_;
  std::vector<std::pair<int64_t, int64_t>> bad_;
};

TEST_F(CloneTest, HealthyCardClonesByteIdentical) {
  CloneFigures f;
  std::string message;
  ASSERT_EQ(clone_run(request(), {}, &f, &message), 0) << message;
  EXPECT_TRUE(read_image(image_) == data_);
  EXPECT_EQ(f.saved, kSize);
  EXPECT_EQ(f.failedReads, 0);
  EXPECT_EQ(f.phase, kClonePhaseDone);
  // A second run finds everything done and reads nothing.
  ASSERT_EQ(clone_run(request(), {}, &f, &message), 0) << message;
  EXPECT_EQ(f.reads, 0);
  EXPECT_TRUE(f.resumed);
}

class CloneStrategyTest : public CloneTest, public ::testing::WithParamInterface<int> {};

TEST_P(CloneStrategyTest, FailingCardSavesEveryReadableSector) {
  // A single bad sector, a bad stretch across a block boundary, and the card's partial last sector.
  fail({{(1 << 20) + 4096, 512}, {3 * (1 << 20) - 20000, 150000}, {kSize - 100, 100}});
  CloneFigures f;
  std::string message;
  EXPECT_EQ(clone_run(request(GetParam()), {}, &f, &message), kVKStatusPartlyUnreadable) << message;
  expect_saved_all_but_bad(f);
  EXPECT_EQ(f.badAreas, 3);
  // Each bad sector is read once on its own; the rest of the failing reads are the few
  // large ones that found the areas and the edges of the trimming.
  const int64_t badSectors = f.bad / 512 + 1;
  EXPECT_LE(f.failedReads, badSectors + 40) << message;
  EXPECT_NE(message.find("could not be read"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Strategies, CloneStrategyTest,
                         ::testing::Values(kCloneStraight, kCloneReverse, kCloneBisect, kCloneSegment));

TEST_F(CloneTest, StoppedCloneContinuesWithoutRereadingFinishedAreas) {
  fail({{2 * (1 << 20), 70000}});
  CloneFigures f;
  std::string message;
  int reads = 0;
  CloneCallbacks stopEarly;
  stopEarly.stop = [&] { return ++reads > 4; };
  ASSERT_EQ(clone_run(request(), stopEarly, &f, &message), kVKStatusAborted) << message;
  EXPECT_NE(message.find("again"), std::string::npos) << message;
  CloneMap first;
  std::string why;
  ASSERT_EQ(clone_map_load(clone_default_map(image_), &first, &why), 0) << why;
  int64_t done = clone_map_bytes(first, kMapDone);
  EXPECT_GT(done, 0);
  EXPECT_LT(done, kSize);

  // Finished areas now fail: a second run that read one would lose its bytes.
  std::vector<FileFaultArea> areas;
  for (const CloneArea &a : clone_map_select(first, kMapDone)) areas.push_back({a.pos, a.size, true, 0});
  for (auto [start, length] : bad_) areas.push_back({start, length, true, 0});
  file_set_faults(source_, areas);
  EXPECT_EQ(clone_run(request(), {}, &f, &message), kVKStatusPartlyUnreadable) << message;
  EXPECT_TRUE(f.resumed);
  expect_saved_all_but_bad(f);
}

// A clone stopped in a copying pass goes on with that pass from where it had come to: the
// areas the pass skipped past errors are not walked into again, so stopping and continuing
// costs hardly more reads, of the bad parts or in all, than one run straight through. (The
// skip starts small again after a stop, as the map does not keep it: a few reads more.)
TEST_F(CloneTest, ContinuedCloneSpendsNoMoreFailingReadsThanOneRun) {
  fail({{(1 << 20) + 8192, 40000}, {3 * (1 << 20) + 4096, 300000}, {5 * (1 << 20), 1536}});
  CloneFigures f;
  std::string message;
  ASSERT_EQ(clone_run(request(), {}, &f, &message), kVKStatusPartlyUnreadable) << message;
  const int64_t straight = f.failedReads, straightReads = f.reads;
  for (int stopAfter : {2, 4, 6, 9}) {
    SCOPED_TRACE(stopAfter);
    std::filesystem::remove(image_);
    std::filesystem::remove(clone_default_map(image_));
    int asked = 0;
    CloneCallbacks stopEarly;
    stopEarly.stop = [&] { return ++asked > stopAfter; };
    ASSERT_EQ(clone_run(request(), stopEarly, &f, &message), kVKStatusAborted) << message;
    const int64_t failed = f.failedReads, reads = f.reads;
    ASSERT_EQ(clone_run(request(), {}, &f, &message), kVKStatusPartlyUnreadable) << message;
    EXPECT_TRUE(f.resumed);
    expect_saved_all_but_bad(f);
    EXPECT_LE(failed + f.failedReads, straight + 4);
    EXPECT_LE(reads + f.reads, straightReads + 8);
  }
}

TEST_F(CloneTest, SlowReadsCountButKeepTheirData) {
  file_set_faults(source_, {{(1 << 20), 3 << 20, false, 30}});
  CloneRequest r = request();
  r.slowMs = 10;
  r.slowWarnCount = 2;
  CloneFigures f;
  std::string message;
  ASSERT_EQ(clone_run(r, {}, &f, &message), 0) << message;
  EXPECT_TRUE(read_image(image_) == data_);
  EXPECT_GE(f.slowReads, 2);
  EXPECT_TRUE(f.slowCard);
}

// The image is written behind the reads. When its writes start to fail (here: the file may
// not grow past a limit, as on a full disk), the clone stops with a write failure, and the map
// it leaves claims only blocks that are in the image, not the ones read but not yet written;
// run again with room, it goes on and the image comes out whole.
TEST_F(CloneTest, FailedImageWritesAreNotClaimedByTheMap) {
  CloneFigures f;
  std::string message;
  CloneCallbacks stopAtOnce;
  stopAtOnce.stop = [] { return true; };
  ASSERT_EQ(clone_run(request(), stopAtOnce, &f, &message), kVKStatusAborted) << message;
  ASSERT_EQ(std::filesystem::file_size(image_), static_cast<uintmax_t>(kSize));

  const rlim_t limit = 3 << 20;
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = limit;
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int status = clone_run(request(), {}, &f, &message);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(status, kVKStatusWriteFailed) << message;
  EXPECT_NE(message.find("cannot write"), std::string::npos) << message;

  CloneMap m;
  std::string why;
  ASSERT_EQ(clone_map_load(clone_default_map(image_), &m, &why), 0) << why;
  std::vector<uint8_t> image = read_image(image_);
  int64_t claimed = 0;
  for (const CloneArea &a : clone_map_select(m, kMapDone)) {
    EXPECT_LE(a.end(), static_cast<int64_t>(limit)) << map_states(m);
    EXPECT_TRUE(std::equal(image.begin() + a.pos, image.begin() + a.end(), data_.begin() + a.pos)) << map_states(m);
    claimed += a.size;
  }
  EXPECT_GT(claimed, 0);
  EXPECT_EQ(f.saved, claimed);

  ASSERT_EQ(clone_run(request(), {}, &f, &message), 0) << message;
  EXPECT_TRUE(f.resumed);
  EXPECT_TRUE(read_image(image_) == data_);
}

TEST_F(CloneTest, RefusalsTouchNothing) {
  struct Case {
    const char *what;
    std::function<void(CloneRequest &)> setup;
    std::string keeps;  // a file whose bytes must stay as they were
  };
  std::string other = dir_ / "other.img";
  std::vector<Case> cases = {
      {"an image without its map", [&](CloneRequest &r) { lvtest::write_file(other, "precious"); r.image = other; }, other},
      {"a map of another card",
       [&](CloneRequest &r) {
         CloneMap m = clone_map_new(1000);
         std::string why;
         ASSERT_EQ(clone_map_save(clone_default_map(r.image), m, "", &why), 0);
       },
       ""},
      {"the source as image", [&](CloneRequest &r) { r.image = source_; }, source_},
      {"the image as map", [&](CloneRequest &r) { r.map = r.image; }, ""},
      {"a missing folder", [&](CloneRequest &r) { r.image = dir_ / "no/such/folder.img"; }, ""},
      {"a folder as image", [&](CloneRequest &r) { r.image = dir_.path().string(); }, ""},
      {"a missing source", [&](CloneRequest &r) { r.source = dir_ / "absent"; }, ""},
  };
  for (Case &c : cases) {
    std::filesystem::remove(image_);
    std::filesystem::remove(clone_default_map(image_));
    CloneRequest r = request();
    c.setup(r);
    std::string before = c.keeps.empty() ? "" : lvtest::read_file(c.keeps);
    CloneFigures f;
    std::string message;
    EXPECT_NE(clone_run(r, {}, &f, &message), 0) << c.what;
    EXPECT_FALSE(message.empty()) << c.what;
    EXPECT_EQ(f.reads, 0) << c.what;
    if (!c.keeps.empty()) {
      EXPECT_EQ(lvtest::read_file(c.keeps), before) << c.what;
    }
  }
}

TEST_F(CloneTest, DdrescuelogReadsTheMap) {
  std::string tool = maint_find_program("ddrescuelog");
  if (tool.empty()) GTEST_SKIP() << "ddrescuelog (gddrescue) is not installed";
  fail({{(1 << 20) + 4096, 1024}});
  CloneFigures f;
  std::string message;
  ASSERT_EQ(clone_run(request(), {}, &f, &message), kVKStatusPartlyUnreadable) << message;
  // The bad sectors, as ddrescue's own tool lists them from our map.
  ProcessRun r = maint_run({tool, "--list-blocks=-", "--block-size=512", clone_default_map(image_)}, "", 20000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "2056\n2057\n");
}

}  // namespace
