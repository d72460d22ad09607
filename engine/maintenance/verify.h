// The card test's reading routine: every block of a device, read in large chunks, with the
// blocks of a failing chunk re-read one at a time and a block that fails twice counted bad.
//
// The routine reads through a positioned-read function (pread on a descriptor opened with
// O_DIRECT, or a fake in tests) and waits through a sleep function, so that its exact read
// sequence can be checked without a device and without waiting.
//
// Reads go in chunks (verify_chunk_bytes). An I/O error (EIO) opens a recovery window of the
// failing length: that area is re-read block by block, a block failing again after 300 ms
// counts as bad and the test goes on; once the window is covered, chunks return. Other errors
// (a vanished device: ENODEV, ENOMEDIUM ...) are retried three times, 200 ms apart, with the
// length halved, and then end the test. A short read of whole blocks counts those blocks and
// the test continues at the next block (with O_DIRECT a read reaching a bad sector may return
// what came before it); a read shorter by a part of a block, or an end of data before the end
// of the device, ends the test.
//
// Messages (appended to the counters' text, one sentence each) are the routine's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/status.h"

inline constexpr int64_t kVerifyMaxChunk = 0x100000;
inline constexpr int64_t kVerifyDefaultChunk = 0x20000;

// The chunk in bytes for a device of that block size whose adapter takes maxTransfer bytes
// per request (0 or less: the query failed, 131072 is assumed).
int64_t verify_chunk_bytes(uint32_t blockSize, int64_t maxTransfer);

struct VerifyIo {
  // Reads count bytes at offset: the count read, or -1 with errno set.
  std::function<ssize_t(void *buf, size_t count, int64_t offset)> read;
  // Waits ms milliseconds.
  std::function<void(int ms)> sleep;
};

struct VerifyParams {
  uint32_t blockSize = 512;
  uint64_t totalBlocks = 0;
  int64_t maxTransfer = 0;
  uint64_t firstBlock = 0;
  uint64_t maxBad = 0x7FFFFFFF;
  // Blocks done and total blocks; false stops the test (an abort).
  std::function<bool(uint64_t done, uint64_t total)> progress;
  // Looked at before every read: true stops the test (an abort). May be empty.
  std::function<bool()> stopRequested;
};

struct VerifyCounters {
  uint64_t bad = 0;
  uint64_t spared = 0;   // always 0: this routine only reads
  uint64_t tested = 0;
  bool aborted = false;
  std::string message;
};

// 0, or kVKStatusFailed with errno set and a sentence in the counters' message. An abort is
// not a failure: the result is 0 with counters.aborted set.
int verify_area(const VerifyIo &io, const VerifyParams &params, VerifyCounters *counters);
