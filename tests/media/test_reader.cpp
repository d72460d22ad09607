// Tests of the block reader: exact bytes across buffer and ring boundaries in both modes,
// request limits, the end of the range, read errors and slow reads through a fake device,
// and stopping a busy reader thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/progress.h"
#include "foundation/fileobj.h"
#include "media/reader.h"
#include "support/fake_device.h"

namespace fs = std::filesystem;

namespace {

// Byte o of the pattern: each 8-byte word holds its own offset (little-endian), plus one so
// that no byte of the file is a run of zeros a zero-filled buffer could pass for.
unsigned char pattern_byte(int64_t o) {
  uint64_t word = static_cast<uint64_t>(o / 8) * 8 + 0x0101010101010101ull;
  return static_cast<unsigned char>(word >> (8 * (o % 8)));
}

std::vector<unsigned char> pattern(int64_t size) {
  std::vector<unsigned char> v(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; i++) v[static_cast<size_t>(i)] = pattern_byte(i);
  return v;
}

using lvtest::FakeDevice;
const VFileOps &kFakeOps = lvtest::kFakeDeviceOps;

class ReaderTest : public ::testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    reader_set_engine_shutdown(false);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterized names hold a slash
    dir_ = fs::temp_directory_path() / ("lv_reader_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    belog_set_file((dir_ / "log.txt").c_str());
  }
  void TearDown() override {
    belog_reset();
    fs::remove_all(dir_);
  }

  std::string make_file(const std::string &name, int64_t size) {
    std::string p = (dir_ / name).string();
    std::vector<unsigned char> v = pattern(size);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(v.data()),
                                             static_cast<std::streamsize>(v.size()));
    return p;
  }

  std::string log_text() {
    belog_close();
    std::ifstream in(dir_ / "log.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// Checks got bytes at p against the pattern; reports the first difference.
::testing::AssertionResult bytes_match(const unsigned char *p, int64_t pos, int64_t got) {
  for (int64_t i = 0; i < got; i++) {
    if (p[i] != pattern_byte(pos + i)) {
      return ::testing::AssertionFailure()
             << "byte " << pos + i << " (request at " << pos << ", " << got << " bytes): got "
             << int(p[i]) << " expected " << int(pattern_byte(pos + i));
    }
  }
  return ::testing::AssertionSuccess();
}

// Reads the stream to its end in requests of n bytes from position 0, checking every byte;
// *pos is how far it got (the delivered bytes), also when a check fails.
::testing::AssertionResult drain(BlockReader *rd, int32_t n, int64_t *pos) {
  *pos = 0;
  int32_t got = 0;
  while (const unsigned char *data = reader_get_bytes(rd, n, &got)) {
    if (got == 0) break;
    ::testing::AssertionResult same = bytes_match(data, *pos, got);
    if (!same) return same;
    *pos += got;
  }
  return ::testing::AssertionSuccess();
}

// ---- Randomized comparison against the file, both modes and several geometries.

struct Geometry {
  const char *name;
  int32_t blockSize;
  int32_t bufferSize;
  int32_t bufferCount;
  int32_t maxRequest;
  int64_t fileSize;
  int64_t firstBlock;
  int64_t endBlock;  // 0: to the end of the file
  bool threaded;
};

class ReaderRandomTest : public ReaderTest, public ::testing::WithParamInterface<Geometry> {};

TEST_P(ReaderRandomTest, EveryDeliveredByteIsTheFileByte) {
  const Geometry g = GetParam();
  std::string path = make_file("image.bin", g.fileSize);
  BlockReaderParams p;
  p.path = path;
  p.blockSize = g.blockSize;
  p.bufferSize = g.bufferSize;
  p.bufferCount = g.bufferCount;
  p.maxRequest = g.maxRequest;
  p.firstBlock = g.firstBlock;
  p.endBlock = g.endBlock;
  p.threaded = g.threaded;
  BlockReader *rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  const int64_t end = (g.endBlock ? g.endBlock : g.fileSize / g.blockSize) * g.blockSize;
  EXPECT_EQ(reader_end_block(rd) * g.blockSize, end);

  std::mt19937_64 rng(0x5eed ^ static_cast<uint64_t>(g.bufferSize) ^ (g.threaded ? 1 : 0));
  const int32_t sizes[] = {1, 512, g.bufferSize - 1, g.bufferSize, g.bufferSize + 1,
                           g.maxRequest / 2, g.maxRequest};
  int64_t pos = g.firstBlock * g.blockSize;
  int reachedEnd = 0;
  std::vector<unsigned char> direct(static_cast<size_t>(g.maxRequest));
  for (int step = 0; step < 3000; step++) {
    int op = static_cast<int>(rng() % 20);
    if (op == 0) {
      // Seek anywhere in the range, forward or back, buffered or not.
      int64_t to = static_cast<int64_t>(rng() % static_cast<uint64_t>(end + 1));
      if (rng() % 2) to -= to % g.blockSize;
      ASSERT_EQ(reader_seek(rd, to), 0);
      pos = to;
      ASSERT_EQ(reader_tell(rd), pos);
      continue;
    }
    if (op == 1) {
      int64_t at = static_cast<int64_t>(rng() % static_cast<uint64_t>(g.fileSize));
      int64_t len = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(g.maxRequest));
      ASSERT_EQ(reader_seek_direct(rd, at), 0);
      int64_t r = reader_read_direct(rd, direct.data(), len);
      ASSERT_EQ(r, std::min(len, g.fileSize - at));
      ASSERT_TRUE(bytes_match(direct.data(), at, r));
      continue;
    }
    int32_t n = std::min(g.maxRequest, sizes[rng() % (sizeof sizes / sizeof sizes[0])]);
    int32_t got = -1;
    const unsigned char *data = reader_get_bytes(rd, n, &got);
    ASSERT_NE(data, nullptr);
    ASSERT_GE(got, 0);
    ASSERT_LE(got, n);
    int64_t left = end - pos;
    if (left <= 0) {
      ASSERT_EQ(got, 0);
      reachedEnd++;
    } else if (n <= g.bufferSize) {
      // A request of at most one buffer comes whole unless the range ends first.
      ASSERT_EQ(got, std::min<int64_t>(n, left)) << "at " << pos;
    } else {
      ASSERT_GE(got, std::min<int64_t>(g.bufferSize, left)) << "at " << pos;
    }
    ASSERT_TRUE(bytes_match(data, pos, got));
    if (got > 1 && rng() % 3 == 0) {
      // Keep only part of the request, the way the scan steps through its window.
      int32_t keep = 1 + static_cast<int32_t>(rng() % static_cast<uint64_t>(got - 1));
      ASSERT_EQ(reader_request(rd, keep), keep);
      ASSERT_TRUE(bytes_match(data, pos, keep));
      pos += keep;
    } else {
      pos += got;
    }
  }
  // Then read sequentially to the end in scan steps.
  for (;;) {
    int32_t got = 0;
    const unsigned char *data = reader_get_bytes(rd, g.maxRequest, &got);
    ASSERT_NE(data, nullptr);
    if (got == 0) break;
    ASSERT_TRUE(bytes_match(data, pos, got));
    int32_t keep = std::min<int32_t>(got, 512 * 37);
    ASSERT_EQ(reader_request(rd, keep), keep);
    pos += keep;
  }
  EXPECT_EQ(pos, end);
  EXPECT_EQ(reader_last_errno(rd), 0);
  EXPECT_FALSE(reader_failed(rd));
  reader_free(&rd);
  EXPECT_EQ(rd, nullptr);
}

const Geometry kGeometries[] = {
    // The media geometry: ring as large as the maximum request.
    {"MediaThreaded", 512, 256 * 1024, 8, 2 * 1024 * 1024, 5 * 1024 * 1024 + 512 * 7, 0, 0, true},
    {"MediaUnthreaded", 512, 256 * 1024, 8, 2 * 1024 * 1024, 5 * 1024 * 1024 + 512 * 7, 0, 0,
     false},
    // Image files read with block size 1; a size that ends inside a buffer.
    {"ByteBlocksThreaded", 1, 64 * 1024, 4, 192 * 1024, 1000003, 0, 0, true},
    {"ByteBlocksUnthreaded", 1, 64 * 1024, 4, 192 * 1024, 1000003, 0, 0, false},
    // A sub-range of the file, the ring smaller than the maximum request.
    {"RangeThreaded", 512, 16 * 1024, 3, 64 * 1024, 700 * 1024, 37, 1100, true},
    {"RangeUnthreaded", 512, 16 * 1024, 3, 64 * 1024, 700 * 1024, 37, 1100, false},
    // Two buffers, the smallest ring, larger blocks.
    {"TwoBuffers4K", 4096, 8192, 2, 8192, 300 * 1024, 1, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Geometries, ReaderRandomTest, ::testing::ValuesIn(kGeometries),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Ring boundaries, limits and the end of the range.

BlockReaderParams small_params(const std::string &path, bool threaded) {
  BlockReaderParams p;
  p.path = path;
  p.blockSize = 512;
  p.bufferSize = 4096;
  p.bufferCount = 4;
  p.maxRequest = 8192;
  p.threaded = threaded;
  return p;
}

class ReaderModeTest : public ReaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderModeTest, RequestFromLastBufferIntoBufferZeroIsContiguous) {
  std::string path = make_file("f.bin", 64 * 1024);
  BlockReader *rd = reader_new(small_params(path, GetParam()));
  ASSERT_NE(rd, nullptr);
  // Step to 1000 bytes before the ring's end (4 x 4096) in one-buffer requests.
  int64_t pos = 0;
  int32_t got = 0;
  while (pos + 4096 <= 16384 - 1000) {
    ASSERT_NE(reader_get_bytes(rd, 4096, &got), nullptr);
    ASSERT_EQ(got, 4096);
    pos += got;
  }
  ASSERT_NE(reader_get_bytes(rd, 16384 - 1000 - static_cast<int32_t>(pos), &got), nullptr);
  pos += got;
  ASSERT_EQ(pos, 16384 - 1000);
  const unsigned char *data = reader_get_bytes(rd, 4096, &got);
  ASSERT_EQ(got, 4096);
  EXPECT_TRUE(bytes_match(data, pos, got));  // tail = the start of buffer 0's new data
  // The next request starts inside buffer 0 itself.
  pos += got;
  data = reader_get_bytes(rd, 100, &got);
  ASSERT_EQ(got, 100);
  EXPECT_TRUE(bytes_match(data, pos, got));
  reader_free(&rd);
}

TEST_P(ReaderModeTest, MaximumRequestAcceptedOneMoreRefusedWithoutMoving) {
  std::string path = make_file("f.bin", 64 * 1024);
  BlockReader *rd = reader_new(small_params(path, GetParam()));
  ASSERT_NE(rd, nullptr);
  int32_t got = 0;
  ASSERT_NE(reader_get_bytes(rd, 1000, &got), nullptr);
  ASSERT_EQ(got, 1000);
  got = -1;
  EXPECT_EQ(reader_get_bytes(rd, 8193, &got), nullptr);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(reader_request(rd, 8193), 0);
  EXPECT_EQ(reader_tell(rd), 0);
  // The position stays where it was: the next request starts after the first 1000 bytes.
  const unsigned char *data = reader_get_bytes(rd, 8192, &got);
  ASSERT_NE(data, nullptr);
  EXPECT_GT(got, 0);
  EXPECT_EQ(reader_tell(rd), 1000);
  EXPECT_TRUE(bytes_match(data, 1000, got));
  EXPECT_EQ(reader_max_request(rd), 8192);
  reader_free(&rd);
  std::string log = log_text();
  EXPECT_NE(log.find("Maximum read request is 8192, got 8193"), std::string::npos) << log;
  EXPECT_NE(log.find("Maximum request length exceeded, reqlen=1000, n=8193"), std::string::npos)
      << log;
}

TEST_P(ReaderModeTest, RangeEndingInsidePartialBufferYieldsTheRestThenNothing) {
  // 10 buffers of 4096 plus 1536 bytes: the last buffer is partial.
  std::string path = make_file("f.bin", 10 * 4096 + 1536);
  BlockReader *rd = reader_new(small_params(path, GetParam()));
  ASSERT_NE(rd, nullptr);
  ASSERT_EQ(reader_seek(rd, 10 * 4096 - 512), 0);
  int32_t got = 0;
  const unsigned char *data = reader_get_bytes(rd, 8192, &got);
  ASSERT_EQ(got, 2048);
  EXPECT_TRUE(bytes_match(data, 10 * 4096 - 512, got));
  for (int i = 0; i < 3; i++) {
    data = reader_get_bytes(rd, 512, &got);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(got, 0);
  }
  // At the end exactly, a seek is accepted; beyond it, refused.
  EXPECT_EQ(reader_seek(rd, 10 * 4096 + 1536), 0);
  EXPECT_EQ(reader_seek(rd, 10 * 4096 + 1537), -1);
  EXPECT_EQ(reader_seek(rd, -1), -1);
  // And the stream can go back after reaching the end.
  ASSERT_EQ(reader_seek(rd, 512), 0);
  data = reader_get_bytes(rd, 4096, &got);
  ASSERT_EQ(got, 4096);
  EXPECT_TRUE(bytes_match(data, 512, got));
  reader_free(&rd);
}

TEST_P(ReaderModeTest, SeekInsideBufferedDataDoesNotReadTheDevice) {
  std::string path = make_file("f.bin", 64 * 1024);
  FakeDevice dev;
  dev.file = path;
  const std::string vpath = "/virtual/seek-card";
  ASSERT_EQ(vfile_register(vpath.c_str(), &kFakeOps, &dev), 0);
  BlockReaderParams p = small_params(vpath, false);
  BlockReader *rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  int32_t got = 0;
  ASSERT_NE(reader_get_bytes(rd, 4096 + 100, &got), nullptr);  // buffers 0 and 1 filled
  int before = dev.reads.load();
  ASSERT_EQ(reader_seek(rd, 4096 + 2000), 0);
  const unsigned char *data = reader_get_bytes(rd, 1000, &got);
  ASSERT_EQ(got, 1000);
  EXPECT_TRUE(bytes_match(data, 4096 + 2000, got));
  EXPECT_EQ(dev.reads.load(), before);
  // Back before the buffered data: refilled from the sought block.
  ASSERT_EQ(reader_seek(rd, 700), 0);
  data = reader_get_bytes(rd, 3000, &got);
  ASSERT_EQ(got, 3000);
  EXPECT_TRUE(bytes_match(data, 700, got));
  EXPECT_GT(dev.reads.load(), before);
  reader_free(&rd);
  (void)GetParam();
}

INSTANTIATE_TEST_SUITE_P(Modes, ReaderModeTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Threaded" : "Unthreaded"; });

// ---- Creation errors.

TEST_F(ReaderTest, CreationRefusesBadParametersAndUnreadablePaths) {
  std::string path = make_file("f.bin", 8192);
  struct Case {
    const char *name;
    int32_t bufferSize;
    int32_t bufferCount;
    std::string path;
    const char *message;
  };
  const Case cases[] = {
      {"not a multiple", 1000, 4, path, "bufsize must be multiple of blocksize"},
      {"one buffer", 4096, 1, path, "There must be at least 2 buffers"},
      {"missing file", 4096, 4, (dir_ / "nope.bin").string(), "reader_open: open("},
      {"below a regular file", 4096, 4, path + "/x", "reader_open: open("},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BlockReaderParams p = small_params(c.path, true);
    p.bufferSize = c.bufferSize;
    p.bufferCount = c.bufferCount;
    EXPECT_EQ(reader_new(p), nullptr);
  }
  std::string log = log_text();
  for (const Case &c : cases) EXPECT_NE(log.find(c.message), std::string::npos) << c.message;
}

// ---- Read errors, slow reads and a vanished medium through a fake device.

class ReaderFaultTest : public ReaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderFaultTest, UnreadableBytesAreReportedAndZeroNeverStale) {
  // 2 MiB image; the ring (4 x 64 KiB) has cycled several times before the bad stretch, so
  // stale data would be bytes of another position.
  const int64_t size = 2 * 1024 * 1024;
  std::string path = make_file("f.bin", size);
  FakeDevice dev;
  dev.file = path;
  dev.badFrom = 1000 * 512 + 100;  // inside block 1000
  dev.badTo = 1003 * 512;          // blocks 1000..1002 unreadable
  const std::string vpath = "/virtual/bad-card";
  ASSERT_EQ(vfile_register(vpath.c_str(), &kFakeOps, &dev), 0);
  BlockReaderParams p;
  p.path = vpath;
  p.blockSize = 512;
  p.bufferSize = 64 * 1024;
  p.bufferCount = 4;
  p.maxRequest = 128 * 1024;
  p.threaded = GetParam();
  BlockReader *rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  int64_t pos = 0;
  for (;;) {
    int32_t got = 0;
    const unsigned char *data = reader_get_bytes(rd, 128 * 1024, &got);
    ASSERT_NE(data, nullptr);
    if (got == 0) break;
    for (int64_t i = 0; i < got; i++) {
      int64_t o = pos + i;
      bool bad = o >= 1000 * 512 && o < 1003 * 512;
      ASSERT_EQ(data[i], bad ? 0 : pattern_byte(o)) << "byte " << o;
    }
    int32_t keep = std::min<int32_t>(got, 5000);
    reader_request(rd, keep);
    pos += keep;
  }
  EXPECT_EQ(pos, size);
  EXPECT_EQ(reader_last_errno(rd), EIO);
  EXPECT_EQ(reader_error_block(rd), 1002);
  EXPECT_EQ(reader_error_bytes(rd), 3 * 512);
  EXPECT_FALSE(reader_failed(rd));
  reader_clear_error(rd);
  EXPECT_EQ(reader_last_errno(rd), 0);
  EXPECT_EQ(reader_error_bytes(rd), 0);
  reader_free(&rd);
}

TEST_P(ReaderFaultTest, SlowReadsSetTheFlagOnceAndKeepTheFirstBlock) {
  std::string path = make_file("f.bin", 512 * 1024);
  FakeDevice dev;
  dev.file = path;
  dev.slowFrom = 64 * 1024 * 2;  // the third and fourth buffers
  dev.slowTo = 64 * 1024 * 4;
  dev.slowMs = 30;
  const std::string vpath = "/virtual/slow-card";
  ASSERT_EQ(vfile_register(vpath.c_str(), &kFakeOps, &dev), 0);
  BlockReaderParams p;
  p.path = vpath;
  p.bufferSize = 64 * 1024;
  p.bufferCount = 3;
  p.maxRequest = 64 * 1024;
  p.threaded = GetParam();
  p.slowThresholdUs = 20000;
  p.slowPauseMs = 1;
  BlockReader *rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  int64_t pos = 0;
  ASSERT_TRUE(drain(rd, 64 * 1024, &pos));
  EXPECT_EQ(pos, 512 * 1024);
  EXPECT_TRUE(reader_slow(rd));
  EXPECT_EQ(reader_slow_block(rd), 64 * 1024 * 2 / 512);
  EXPECT_EQ(reader_last_errno(rd), 0);
  reader_clear_slow(rd);
  EXPECT_FALSE(reader_slow(rd));
  reader_free(&rd);
}

TEST_P(ReaderFaultTest, VanishedMediumEndsTheStreamInsteadOfWaiting) {
  std::string path = make_file("f.bin", 1024 * 1024);
  FakeDevice dev;
  dev.file = path;
  dev.goneFrom = 300 * 1024;
  const std::string vpath = "/virtual/gone-card";
  ASSERT_EQ(vfile_register(vpath.c_str(), &kFakeOps, &dev), 0);
  BlockReaderParams p;
  p.path = vpath;
  p.bufferSize = 64 * 1024;
  p.bufferCount = 4;
  p.maxRequest = 64 * 1024;
  p.threaded = GetParam();
  BlockReader *rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  int64_t pos = 0;
  ASSERT_TRUE(drain(rd, 64 * 1024, &pos));
  // Everything before the buffer that failed was delivered, then nothing.
  EXPECT_EQ(pos, 256 * 1024);
  EXPECT_TRUE(reader_failed(rd));
  EXPECT_EQ(reader_last_errno(rd), ENODEV);
  reader_free(&rd);
  EXPECT_NE(log_text().find("fill_buffer: read(/virtual/gone-card): "), std::string::npos);
}

TEST_P(ReaderFaultTest, FileEndingBeforeTheRangeGivesItsBytesThenFails) {
  std::string path = make_file("f.bin", 100 * 1024 + 300);
  BlockReaderParams p = small_params(path, GetParam());
  p.endBlock = 400;  // 200 KiB: more than the file holds
  BlockReader *rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  int64_t pos = 0;
  ASSERT_TRUE(drain(rd, 4096, &pos));
  EXPECT_EQ(pos, 100 * 1024 + 300);
  EXPECT_TRUE(reader_failed(rd));
  EXPECT_EQ(reader_last_errno(rd), ENODATA);
  // Going back still reads.
  ASSERT_EQ(reader_seek(rd, 1000), 0);
  int32_t got = 0;
  const unsigned char *data = reader_get_bytes(rd, 4096, &got);
  ASSERT_EQ(got, 4096);
  EXPECT_TRUE(bytes_match(data, 1000, got));
  reader_free(&rd);
  EXPECT_NE(log_text().find("fill_buffer: short read(" + path + "): "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReaderFaultTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Threaded" : "Unthreaded"; });

// ---- Stopping a busy reader.

TEST_F(ReaderTest, StopAndFreeJoinAThreadThatIsReadingOrWaiting) {
  std::string path = make_file("f.bin", 4 * 1024 * 1024);
  FakeDevice dev;
  dev.file = path;
  dev.slowFrom = 0;
  dev.slowTo = 4 * 1024 * 1024;
  dev.slowMs = 5;
  const std::string vpath = "/virtual/busy-card";
  ASSERT_EQ(vfile_register(vpath.c_str(), &kFakeOps, &dev), 0);
  BlockReaderParams p;
  p.path = vpath;
  p.bufferSize = 16 * 1024;
  p.bufferCount = 4;
  p.maxRequest = 32 * 1024;
  p.threaded = true;
  p.slowThresholdUs = 1000000;

  // Free while the thread is in the middle of filling.
  BlockReader *rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  reader_free(&rd);

  // Free while the ring is full and the thread waits for the consumer.
  rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  int32_t got = 0;
  ASSERT_NE(reader_get_bytes(rd, 100, &got), nullptr);
  ASSERT_EQ(got, 100);
  while (dev.reads.load() < 1 + 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  reader_free(&rd);

  // Stop keeps the stream: reading goes on without the thread, from the same position.
  rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  int64_t pos = 0;
  const unsigned char *data = reader_get_bytes(rd, 20000, &got);
  ASSERT_EQ(got, 20000);
  ASSERT_TRUE(bytes_match(data, pos, got));
  reader_request(rd, 15000);
  pos += 15000;
  reader_stop(rd);
  for (int i = 0; i < 40; i++) {
    data = reader_get_bytes(rd, 32 * 1024, &got);
    ASSERT_GT(got, 0);
    ASSERT_TRUE(bytes_match(data, pos, got));
    pos += got;
  }
  reader_free(&rd);
}

TEST_F(ReaderTest, AbortWakesAConsumerWaitingOnTheThread) {
  std::string path = make_file("f.bin", 1024 * 1024);
  FakeDevice dev;
  dev.file = path;
  dev.slowFrom = 64 * 1024;
  dev.slowTo = 1024 * 1024;
  dev.slowMs = 50;
  const std::string vpath = "/virtual/abort-card";
  ASSERT_EQ(vfile_register(vpath.c_str(), &kFakeOps, &dev), 0);
  BlockReaderParams p;
  p.path = vpath;
  p.bufferSize = 64 * 1024;
  p.bufferCount = 2;
  p.maxRequest = 64 * 1024;
  p.threaded = true;
  BlockReader *rd = reader_new(p);
  ASSERT_NE(rd, nullptr);
  // The abort comes once the reader is in the slow stretch, however late this thread runs.
  std::thread aborter([&dev] {
    while (dev.reads.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    be_request_abort();
  });
  int64_t pos = 0;
  ASSERT_TRUE(drain(rd, 64 * 1024, &pos));
  aborter.join();
  EXPECT_LT(pos, 1024 * 1024);
  EXPECT_FALSE(reader_failed(rd));
  reader_free(&rd);
}

}  // namespace
