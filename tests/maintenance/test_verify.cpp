// The card test's reading routine on a fake device: the exact read sequence around a bad
// block, blocks that fail once, aborts inside a bad area, other errors, short reads and the
// chunk geometry.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "maintenance/verify.h"

namespace {

// Describes how a scripted block misbehaves: it fails every read, fails only the first read,
// interrupts only the first read, takes the whole device away, or ends the read just before
// itself.
enum class Fault { FailAlways, FailOnce, InterruptOnce, NoDevice, ShortBefore };

// A device of 512-byte blocks whose blocks fail by script. A request that touches a failing
// block fails whole (as with O_DIRECT); ShortBefore returns the blocks before it instead.
struct FakeDevice {
  uint64_t blocks = 1000;
  // Maps a block number to its fault; blocks not listed read as zeros.
  std::map<uint64_t, Fault> faults;
  // Counts how often each faulted block has been inside a request, which is what lets FailOnce and
  // InterruptOnce fail only the first time.
  std::map<uint64_t, int> touched;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // [first, end) in blocks
  std::vector<int> sleeps;
  bool gone = false;  // a NoDevice block was reached: the device has left

  // Every request is logged before any check, so the expected read lists include failed and
  // repeated reads; the first faulted block in the range decides the outcome.
  ssize_t read(void *buf, size_t count, int64_t offset) {
    uint64_t first = static_cast<uint64_t>(offset) / 512;
    uint64_t end = first + count / 512;
    reads.emplace_back(first, end);
    if (gone) {
      errno = ENODEV;
      return -1;
    }
    // The loop stops at the device's real end, so faults beyond blocks are never reached.
    for (uint64_t b = first; b < end && b < blocks; b++) {
      auto it = faults.find(b);
      if (it == faults.end()) continue;
      int seen = touched[b]++;
      switch (it->second) {
        case Fault::FailAlways: errno = EIO; return -1;
        case Fault::FailOnce:
          if (seen == 0) { errno = EIO; return -1; }
          break;
        case Fault::InterruptOnce:
          if (seen == 0) { errno = EINTR; return -1; }
          break;
        case Fault::NoDevice:
          gone = true;
          errno = ENODEV;
          return -1;
        case Fault::ShortBefore:
          // If the faulted block is the first one asked for, there is nothing to return, so it
          // fails like FailAlways.
          if (b > first) {
            std::memset(buf, 0, (b - first) * 512);
            return static_cast<ssize_t>((b - first) * 512);
          }
          errno = EIO;
          return -1;
      }
    }
    // A read past the real end returns only the blocks that exist; for example, 768..1000 on a
    // 900-block device returns 132 blocks.
    if (end > blocks) end = blocks;
    std::memset(buf, 0, (end - first) * 512);
    return static_cast<ssize_t>((end - first) * 512);
  }
  VerifyIo io() {
    VerifyIo io;
    io.read = [this](void *buf, size_t count, int64_t offset) { return read(buf, count, offset); };
    // Sleeps are recorded rather than taken, so the tests check the back-off delays without
    // waiting.
    io.sleep = [this](int ms) { sleeps.push_back(ms); };
    return io;
  }
};

// Sets a 512-byte block size; maxTransfer 256*512 gives chunks of 256 blocks, so 1000 blocks read
// as 0..256, 256..512, 512..768 and 768..1000.
VerifyParams params(uint64_t blocks, int64_t chunkBytes) {
  VerifyParams p;
  p.blockSize = 512;
  p.totalBlocks = blocks;
  p.maxTransfer = chunkBytes;
  return p;
}

using Reads = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(Verify, BadBlockIsReReadAloneAndChunksReturnAfterTheFailingArea) {
  FakeDevice dev;
  dev.faults[517] = Fault::FailAlways;
  VerifyCounters c;
  std::vector<uint64_t> progress;
  VerifyParams p = params(1000, 256 * 512);
  p.progress = [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, 1000u);
    progress.push_back(done);
    return true;
  };
  ASSERT_EQ(verify_area(dev.io(), p, &c), 0);
  // The chunk 512..768 fails on block 517, so the area is read again block by block from 512.
  // Block 517 fails, is retried once after a 300 ms sleep, fails again and is counted bad. The
  // single-block reads go on to 767 before the last chunk is read whole.
  Reads want = {{0, 256}, {256, 512}, {512, 768}};
  for (uint64_t b = 512; b <= 517; b++) want.emplace_back(b, b + 1);
  want.emplace_back(517, 518);  // the retry
  for (uint64_t b = 518; b < 768; b++) want.emplace_back(b, b + 1);
  want.emplace_back(768, 1000);
  EXPECT_EQ(dev.reads, want);
  EXPECT_EQ(dev.sleeps, std::vector<int>{300});
  EXPECT_EQ(c.bad, 1u);
  EXPECT_EQ(c.spared, 0u);
  // tested includes the bad block, so all 1000 blocks were covered.
  EXPECT_EQ(c.tested, 1000u);
  EXPECT_FALSE(c.aborted);
  EXPECT_EQ(c.message, "");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0u);
  EXPECT_EQ(progress.back(), 1000u);
}

TEST(Verify, FaultScripts) {
  struct Case {
    const char *what;
    std::map<uint64_t, Fault> faults;
    int result;
    uint64_t bad;
    uint64_t tested;
    const char *message;
  };
  // In the vanished case block 700 lies in chunk 512..768, so 512 blocks are tested. The message
  // names 16384 bytes at byte 262144, which is the third halved length (32 blocks) at block 512.
  const std::vector<Case> cases = {
      {"a block that fails once is not counted", {{300, Fault::FailOnce}}, 0, 0, 1000, ""},
      {"an interrupted read is read again", {{10, Fault::InterruptOnce}}, 0, 0, 1000, ""},
      {"two bad blocks in one chunk", {{5, Fault::FailAlways}, {200, Fault::FailAlways}}, 0, 2, 1000, ""},
      {"the last block is bad", {{999, Fault::FailAlways}}, 0, 1, 1000, ""},
      {"a read that stops before a bad block counts what came",
       {{600, Fault::ShortBefore}}, 0, 1, 1000, ""},
      {"a vanished device ends the test",
       {{700, Fault::NoDevice}}, -1, 0, 512, "Failed to read 16384 bytes at 262144."},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FakeDevice dev;
    dev.faults = k.faults;
    VerifyCounters c;
    EXPECT_EQ(verify_area(dev.io(), params(1000, 256 * 512), &c), k.result);
    EXPECT_EQ(c.bad, k.bad);
    EXPECT_EQ(c.tested, k.tested);
    EXPECT_EQ(c.message, k.message);
  }
}

TEST(Verify, OtherErrorsAreRetriedThreeTimesWithTheLengthHalved) {
  FakeDevice dev;
  dev.faults[700] = Fault::NoDevice;
  VerifyCounters c;
  ASSERT_EQ(verify_area(dev.io(), params(1000, 256 * 512), &c), -1);
  EXPECT_EQ(errno, ENODEV);
  // The failure at 512..768 is ENODEV, not EIO, so instead of going block by block the same start
  // is retried with 128, 64 and 32 blocks, each after a 200 ms sleep; errno stays ENODEV.
  Reads want = {{0, 256}, {256, 512}, {512, 768}, {512, 640}, {512, 576}, {512, 544}};
  EXPECT_EQ(dev.reads, want);
  EXPECT_EQ(dev.sleeps, (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(c.message, "Failed to read 16384 bytes at 262144.");
  EXPECT_EQ(c.tested, 512u);
}

TEST(Verify, HalvedLengthReturnsToTheChunkAfterAGoodRead) {
  FakeDevice dev;
  dev.faults[300] = Fault::InterruptOnce;  // not an error
  dev.faults[600] = Fault::NoDevice;
  // A device that comes back: the fault goes away after the first retry.
  VerifyIo io = dev.io();
  int calls = 0;
  // Replaces the recording sleep: its first call removes the fault and brings the device back, so
  // the first retry succeeds.
  io.sleep = [&](int) {
    if (++calls == 1) {
      dev.faults.erase(600);
      dev.gone = false;
    }
  };
  VerifyCounters c;
  ASSERT_EQ(verify_area(io, params(1000, 256 * 512), &c), 0);
  // The EINTR at block 300 repeats 256..512 at once without a sleep. The ENODEV at 600 is retried
  // as 512..640 after one sleep, and after that good read the next one is a full 256-block chunk
  // again, 640..896.
  Reads want = {{0, 256}, {256, 512}, {256, 512}, {512, 768}, {512, 640}, {640, 896}, {896, 1000}};
  EXPECT_EQ(dev.reads, want);
}

TEST(Verify, AbortInsideALongBadAreaStopsPromptly) {
  FakeDevice dev;
  for (uint64_t b = 100; b < 150; b++) dev.faults[b] = Fault::FailAlways;
  VerifyCounters c;
  VerifyParams p = params(1000, 256 * 512);
  // Progress returns false once 10 bad blocks are counted, which happens in the middle of the
  // 50-block bad run 100..149.
  p.progress = [&](uint64_t, uint64_t) { return c.bad < 10; };
  ASSERT_EQ(verify_area(dev.io(), p, &c), 0);
  EXPECT_TRUE(c.aborted);
  EXPECT_EQ(c.bad, 10u);
  // Blocks 0..99 read well and 100..109 are bad, so 110 are tested; each bad block took one retry
  // sleep.
  EXPECT_EQ(c.tested, 110u);
  EXPECT_EQ(dev.sleeps.size(), 10u);
}

TEST(Verify, ReadsThatEndEarlyOrCutABlockFail) {
  FakeDevice dev;
  dev.blocks = 900;  // the data ends before the size the device claims
  VerifyCounters c;
  ASSERT_EQ(verify_area(dev.io(), params(1000, 256 * 512), &c), -1);
  EXPECT_EQ(errno, EINVAL);
  // The chunk 768..1000 returns 132 blocks. The rest is then asked for at block 900 (byte 460800)
  // as 100 blocks (51200 bytes), and the empty answer fails with EINVAL.
  EXPECT_EQ(c.message, "0 bytes read at 460800 does not match requested size of 51200.");

  VerifyIo cut;
  // Every read returns 100 bytes less than asked, which is not a whole number of 512-byte blocks.
  cut.read = [](void *, size_t count, int64_t) { return static_cast<ssize_t>(count - 100); };
  cut.sleep = [](int) {};
  VerifyCounters c2;
  ASSERT_EQ(verify_area(cut, params(1000, 256 * 512), &c2), -1);
  EXPECT_EQ(c2.message, "130972 bytes read at 0 does not match requested size of 131072.");
}

TEST(Verify, ChunkGeometry) {
  struct Case {
    uint32_t block;
    int64_t maxTransfer;
    int64_t chunk;
  };
  // Expected sizes: a limit that is not positive or is smaller than one block gives 128 KiB; 4 MiB
  // with 512-byte blocks is cut to 1 MiB; 100000 with 4096-byte blocks rounds down to 24 blocks
  // (98304); 256 KiB blocks with 4 MiB give two blocks.
  const Case cases[] = {
      {512, 64 << 10, 64 << 10},  {512, 4 << 20, 1 << 20}, {512, 256, 128 << 10},
      {4096, 1000, 128 << 10},    {0x40000, 4 << 20, 0x80000}, {512, 0, 131072},
      {512, -1, 131072},          {4096, 100000, 98304},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.block << " " << k.maxTransfer);
    EXPECT_EQ(verify_chunk_bytes(k.block, k.maxTransfer), k.chunk);
  }
}

}  // namespace
