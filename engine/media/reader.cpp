// Block reader: a ring of equal buffers filled in order from a device or image file, handed
// out as pointers so that the scan reads the medium without copying.
//
// Linear view of the memory: [0, ringBytes) are the buffers, [ringBytes, ringBytes +
// maxRequest) the wrap area that mirrors buffer 0 when a request runs over the ring's end.
// A request at curOffset covers [curOffset, curOffset + reqLen) of that view.
//
// Fill state (fillIndex, nextBlock, the buffers' data and descriptors) belongs to whoever
// fills: the reader thread while it runs, the consumer otherwise. The consumer state
// (curOffset, reqLen, availEnd, curPos, the wrap area) belongs to the consumer. With a
// thread, descriptors change only under the mutex; a buffer's bytes are written only while
// it is not valid, and read by the consumer only while it is valid.
#include "media/reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "foundation/belog.h"
#include "foundation/membuf.h"
#include "foundation/progress.h"
#include "foundation/fileobj.h"
#include "foundation/status.h"

namespace {

std::atomic<bool> g_shutdown{false};

constexpr auto kThreadWake = std::chrono::seconds(1);
constexpr auto kConsumerWake = std::chrono::seconds(5);
constexpr int kSpinYields = 200;

struct BlockReaderBuffer {
  unsigned char *data = nullptr;
  int64_t count = 0;  // bytes held
  bool valid = false;
  int64_t pos = 0;    // device byte position of data[0]
};

enum class FillStatus { kOk, kShort, kGone, kInterrupted };

struct FillResult {
  FillStatus status = FillStatus::kOk;
  int64_t count = 0;   // bytes held by the buffer
  int64_t blocks = 0;  // blocks consumed from the device
};

}  // namespace

struct BlockReader {
  std::string path;
  int32_t bufferSize = 0;
  int32_t bufferCount = 0;
  int32_t maxRequest = 0;
  int32_t blockSize = 0;
  int64_t firstBlock = 0;
  int64_t endBlock = 0;
  int64_t blocksPerRead = 0;
  int64_t retryBytes = 0;  // unit in which a failing read is read again
  int64_t ringBytes = 0;

  MemBuf *memory = nullptr;
  bool ownsMemory = false;
  unsigned char *base = nullptr;
  std::unique_ptr<BlockReaderBuffer[]> bufs;

  // fill state
  int32_t fillIndex = 0;
  int64_t nextBlock = 0;
  bool endPublished = false;

  // consumer state
  int64_t curOffset = 0;
  int32_t reqLen = 0;
  int64_t availEnd = 0;  // linear end of the bytes known available from curOffset
  int64_t curBufEnd = 0;      // linear end of the current buffer
  int64_t guaranteedEnd = 0;  // linear end of the next buffer (what a request may wait for)
  int64_t curPos = 0;    // device position of curOffset
  bool wrap = false;
  int64_t wrapPos = -1;
  int64_t wrapCount = 0;
  int64_t directPos = -1;

  // thread
  bool threaded = false;     // consumer's view: a thread was started and not yet joined
  bool threadRunning = false;
  std::thread thread;
  std::mutex mu;
  std::condition_variable filledCv;   // consumer waits for a filled buffer
  std::condition_variable emptiedCv;  // thread waits for a free buffer or a seek
  std::condition_variable seekDone;
  bool seekRequested = false;
  int64_t seekBlock = 0;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> published{0};  // buffers published, for a short spin before sleeping

  // error and slow state, written by the filler and read by the consumer
  std::mutex stateMu;
  int lastErrno = 0;
  int64_t errorBlock = 0;
  int64_t errorBytes = 0;
  bool slow = false;
  int64_t slowBlock = 0;
  int64_t slowThresholdUs = 1000000;
  int32_t slowPauseMs = 1000;

  FileObj *fill = nullptr;
  FileObj *direct = nullptr;
  bool streamMode = false;
};

namespace {

bool interrupted(const BlockReader *rd) {
  return rd->stopRequested.load(std::memory_order_relaxed) ||
         g_shutdown.load(std::memory_order_relaxed) || be_get_flag(kBeAbortRequested);
}

// The medium itself is gone: retrying or reading on cannot give anything.
bool medium_gone(int e) {
  return e == ENODEV || e == ENXIO || e == ENOMEDIUM || e == EBADF;
}

void record_error(BlockReader *rd, int e, int64_t block, int64_t zeroed) {
  std::lock_guard<std::mutex> lock(rd->stateMu);
  rd->lastErrno = e;
  rd->errorBlock = block;
  rd->errorBytes += zeroed;
}

// Sleeps in short steps so that stop, abort and shutdown are noticed during the pause.
void pause_after_slow_read(BlockReader *rd) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rd->slowPauseMs);
  while (!interrupted(rd)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - now, std::chrono::milliseconds(10)));
  }
}

// One positioned read on the filling handle, timed. Returns file_read's result; *isSlow
// tells whether it took longer than the threshold (the pause has then been taken).
int64_t timed_read(BlockReader *rd, unsigned char *dst, int64_t block, int64_t bytes, bool *isSlow) {
  auto t0 = std::chrono::steady_clock::now();
  int64_t r = -1;
  if (file_seek(rd->fill, block * rd->blockSize) == 0) r = file_read(rd->fill, dst, bytes);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  *isSlow = us > rd->slowThresholdUs;
  if (*isSlow) {
    {
      std::lock_guard<std::mutex> lock(rd->stateMu);
      if (!rd->slow) {
        rd->slow = true;
        rd->slowBlock = block;
      }
    }
    pause_after_slow_read(rd);
  }
  return r;
}

int read_errno(BlockReader *rd) {
  int e = file_last_error(rd->fill);
  return e > 0 ? e : EIO;
}

// Device read of k blocks at block b into dst. Failing stretches are read again unit by
// unit and only the units that still fail are zeroed, so no byte of an earlier fill
// survives. *got receives the bytes that hold data of this range (all of them unless the
// file ended early or the medium is gone).
FillStatus device_read(BlockReader *rd, unsigned char *dst, int64_t block, int64_t k, int64_t *got) {
  const int64_t len = k * rd->blockSize;
  bool isSlow = false;
  int64_t r = timed_read(rd, dst, block, len, &isSlow);
  *got = len;
  if (r == len) return FillStatus::kOk;
  if (r >= 0) {
    // The file ends before the range does (it shrank, or the end was given wrong).
    std::memset(dst + r, 0, static_cast<size_t>(len - r));
    record_error(rd, ENODATA, block + r / rd->blockSize, 0);
    *got = r;
    return FillStatus::kShort;
  }
  int e = read_errno(rd);
  if (medium_gone(e)) {
    record_error(rd, e, block, 0);
    *got = 0;
    return FillStatus::kGone;
  }
  bool anyGood = false;
  bool giveUp = isSlow;  // a slow failing read is not repeated unit by unit
  int64_t zeroed = 0;
  int64_t firstBad = -1;
  int lastErr = e;
  for (int64_t off = 0; off < len; off += rd->retryBytes) {
    int64_t u = std::min(rd->retryBytes, len - off);
    int64_t b = block + off / rd->blockSize;
    if (!giveUp) {
      if (interrupted(rd)) return FillStatus::kInterrupted;
      bool unitSlow = false;
      int64_t rr = timed_read(rd, dst + off, b, u, &unitSlow);
      if (rr == u) {
        anyGood = true;
        continue;
      }
      if (rr >= 0) {
        std::memset(dst + off + rr, 0, static_cast<size_t>(len - off - rr));
        record_error(rd, ENODATA, b + rr / rd->blockSize, zeroed);
        *got = off + rr;
        return FillStatus::kShort;
      }
      lastErr = read_errno(rd);
      if (medium_gone(lastErr) && !anyGood) {
        record_error(rd, lastErr, b, zeroed);
        *got = 0;
        return FillStatus::kGone;
      }
      if (unitSlow) giveUp = true;
    }
    std::memset(dst + off, 0, static_cast<size_t>(u));
    zeroed += u;
    if (firstBad < 0) firstBad = b;
    record_error(rd, lastErr, b, 0);
  }
  {
    std::lock_guard<std::mutex> lock(rd->stateMu);
    rd->errorBytes += zeroed;
  }
  trace_report("%s: %lld unreadable bytes from block %lld of %s: %s", "device_read",
               static_cast<long long>(zeroed), static_cast<long long>(firstBad),
               rd->path.c_str(), std::strerror(lastErr));
  return FillStatus::kOk;
}

// Fills buffer idx with the blocks from `block` on, clamped to the end of the range. Writes
// only the buffer's bytes; the caller publishes the descriptor.
FillResult fill_buffer(BlockReader *rd, int32_t idx, int64_t block) {
  FillResult res;
  unsigned char *dst = rd->bufs[idx].data;
  if (!rd->fill || !file_is_open(rd->fill)) {
    print_message("%s: read(%s): %s", "fill_buffer", rd->path.c_str(), std::strerror(EBADF));
    res.status = FillStatus::kGone;
    return res;
  }
  const int64_t perBuffer = rd->bufferSize / rd->blockSize;
  const int64_t blocks = std::max<int64_t>(0, std::min(perBuffer, rd->endBlock - block));
  int64_t done = 0;
  while (done < blocks) {
    if (interrupted(rd)) {
      res.status = FillStatus::kInterrupted;
      return res;
    }
    int64_t k = std::min(rd->blocksPerRead, blocks - done);
    int64_t got = 0;
    FillStatus st = device_read(rd, dst + done * rd->blockSize, block + done, k, &got);
    if (st == FillStatus::kInterrupted) {
      res.status = st;
      return res;
    }
    if (st == FillStatus::kShort || st == FillStatus::kGone) {
      int e = st == FillStatus::kGone ? reader_last_errno(rd) : ENODATA;
      int64_t bytes = done * rd->blockSize + got;
      if (bytes == 0) {
        print_message("%s: read(%s): %s", "fill_buffer", rd->path.c_str(), std::strerror(e));
      } else {
        print_message("%s: short read(%s): %s", "fill_buffer", rd->path.c_str(),
                      std::strerror(e));
      }
      std::memset(dst + bytes, 0, static_cast<size_t>(rd->bufferSize - bytes));
      res.status = st;
      res.count = bytes;
      res.blocks = (bytes + rd->blockSize - 1) / rd->blockSize;
      return res;
    }
    done += k;
  }
  res.count = blocks * rd->blockSize;
  res.blocks = blocks;
  if (res.count < rd->bufferSize) {
    std::memset(dst + res.count, 0, static_cast<size_t>(rd->bufferSize - res.count));
  }
  return res;
}

void publish(BlockReader *rd, int32_t idx, int64_t block, const FillResult &res) {
  assert(idx >= 0 && idx < rd->bufferCount);
  assert(res.count >= 0 && res.count <= rd->bufferSize);
  BlockReaderBuffer &b = rd->bufs[idx];
  b.count = res.count;
  b.pos = block * rd->blockSize;
  b.valid = true;
  rd->nextBlock = block + res.blocks;
  rd->fillIndex = (idx + 1) % rd->bufferCount;
  if (res.count == 0) rd->endPublished = true;
  rd->published.fetch_add(1, std::memory_order_release);
}

void invalidate_all(BlockReader *rd) {
  for (int32_t i = 0; i < rd->bufferCount; i++) {
    rd->bufs[i].valid = false;
    rd->bufs[i].count = 0;
  }
  rd->wrap = false;
  rd->wrapPos = -1;
  rd->endPublished = false;
}

void reader_thread(BlockReader *rd) {
  std::unique_lock<std::mutex> lk(rd->mu);
  for (;;) {
    while (!interrupted(rd) && !rd->seekRequested &&
           (rd->endPublished || rd->bufs[rd->fillIndex].valid)) {
      rd->emptiedCv.wait_for(lk, kThreadWake);
    }
    if (rd->seekRequested) {
      invalidate_all(rd);
      rd->nextBlock = rd->seekBlock;
      rd->fillIndex = 0;
      rd->seekRequested = false;
      rd->seekDone.notify_all();
      continue;
    }
    if (interrupted(rd)) break;
    int32_t idx = rd->fillIndex;
    int64_t block = rd->nextBlock;
    if (rd->bufs[idx].data < rd->base ||
        rd->bufs[idx].data + rd->bufferSize > rd->base + rd->ringBytes) {
      print_message("Corrupt buffers in reader_thread!");
      rd->failed = true;
      break;
    }
    lk.unlock();
    FillResult res = fill_buffer(rd, idx, block);
    lk.lock();
    if (rd->seekRequested) continue;  // the new position wins; this fill is dropped
    if (res.status == FillStatus::kInterrupted) continue;
    if (res.status == FillStatus::kGone && res.count == 0) {
      rd->failed = true;
      break;
    }
    publish(rd, idx, block, res);
    rd->filledCv.notify_all();
    if (res.status != FillStatus::kOk) {
      rd->failed = true;
      break;
    }
  }
  rd->threadRunning = false;
  rd->filledCv.notify_all();
  rd->seekDone.notify_all();
}

// Makes buffer idx valid: waits for the thread, or fills it now. False when it cannot
// become valid (failure, end of the stream's data, abort, stop or shutdown).
bool ensure_valid(BlockReader *rd, int32_t idx, std::unique_lock<std::mutex> *lk) {
  BlockReaderBuffer &b = rd->bufs[idx];
  if (b.valid) return true;
  if (lk && rd->threadRunning) {
    // On a fast medium the buffer is usually moments away: yielding briefly is much cheaper
    // than sleeping on the condition and being woken.
    const uint64_t seen = rd->published.load(std::memory_order_acquire);
    lk->unlock();
    for (int i = 0; i < kSpinYields && rd->published.load(std::memory_order_acquire) == seen;
         i++) {
      std::this_thread::yield();
    }
    lk->lock();
    for (;;) {
      if (b.valid) return true;
      if (rd->failed || interrupted(rd)) return false;
      if (!rd->threadRunning) break;
      if (rd->filledCv.wait_for(*lk, kConsumerWake) == std::cv_status::timeout && !b.valid &&
          rd->threadRunning && !interrupted(rd)) {
        print_message("%s: timed out", "ensure_valid");
      }
    }
    if (b.valid) return true;
  }
  // No thread (never started, stopped, or ended): fill on this thread, in ring order.
  if (rd->failed || interrupted(rd)) return false;
  if (idx != rd->fillIndex) {
    print_message("Corrupt buffers in reader_thread!");
    rd->failed = true;
    return false;
  }
  int64_t block = rd->nextBlock;
  FillResult res = fill_buffer(rd, idx, block);
  if (res.status == FillStatus::kInterrupted) return false;
  if (res.status == FillStatus::kGone && res.count == 0) {
    rd->failed = true;
    return false;
  }
  publish(rd, idx, block, res);
  if (res.status != FillStatus::kOk) rd->failed = true;
  return true;
}

// Linear end of the bytes available from curOffset, making sure that the current and the
// next buffer are there (the next only when the request reaches into it).
int64_t compute_avail(BlockReader *rd, int64_t want, std::unique_lock<std::mutex> *lk) {
  const int32_t n = rd->bufferCount;
  const int32_t cur = static_cast<int32_t>(rd->curOffset / rd->bufferSize);
  if (!ensure_valid(rd, cur, lk)) return rd->curOffset;
  const BlockReaderBuffer &cb = rd->bufs[cur];
  int64_t end = static_cast<int64_t>(cur) * rd->bufferSize + cb.count;
  if (end < rd->curOffset) {
    trace_report("negative vlen");
    return rd->curOffset;
  }
  if (rd->curOffset + want <= end || cb.count < rd->bufferSize) return end;
  int32_t next = (cur + 1) % n;
  ensure_valid(rd, next, lk);
  int64_t expect = cb.pos + cb.count;
  int32_t i = cur + 1;
  for (; i < n; i++) {
    const BlockReaderBuffer &b = rd->bufs[i];
    if (!b.valid || b.pos != expect) break;
    end += b.count;
    expect += b.count;
    if (b.count < rd->bufferSize) return end;
  }
  if (i < n || cur == 0) return end;
  // Reached the ring's end: buffer 0 (when it holds the following bytes) continues the
  // request through the wrap area.
  const BlockReaderBuffer &b0 = rd->bufs[0];
  if (!b0.valid || b0.pos != expect) return end;
  int64_t mirror = std::min<int64_t>(b0.count, rd->maxRequest);
  // The wrap area behind the ring holds maxRequest bytes: a copy of buffer 0's head.
  assert(mirror >= 0 && mirror <= rd->maxRequest);
  if (!rd->wrap || rd->wrapPos != b0.pos || rd->wrapCount != mirror) {
    std::memcpy(rd->base + rd->ringBytes, b0.data, static_cast<size_t>(mirror));
    rd->wrap = true;
    rd->wrapPos = b0.pos;
    rd->wrapCount = mirror;
  }
  return end + mirror;
}

// Moves the consumer to a linear offset; what was known available is forgotten.
void set_offset(BlockReader *rd, int64_t offset) {
  assert(offset >= 0 && offset < rd->ringBytes);
  rd->curOffset = offset;
  rd->availEnd = offset;
  const int64_t idx = offset / rd->bufferSize;
  rd->curBufEnd = (idx + 1) * rd->bufferSize;
  rd->guaranteedEnd = std::min<int64_t>(
      (idx + 2) * rd->bufferSize,
      rd->ringBytes + std::min<int64_t>(rd->maxRequest, rd->bufferSize));
}

void release_buffer(BlockReader *rd, int32_t idx) {
  rd->bufs[idx].valid = false;
  if (idx == 0) {
    rd->wrap = false;
    rd->wrapPos = -1;
  }
}

}  // namespace

namespace {

// The parameters a reader can work with (logged when not).
bool reader_params_usable(const BlockReaderParams &p) {
  if (p.blockSize < 1 || p.bufferSize < 1 || p.bufferSize % p.blockSize != 0) {
    print_message("bufsize must be multiple of blocksize");
    return false;
  }
  if (p.bufferCount < 2) {
    print_message("There must be at least 2 buffers");
    return false;
  }
  if (p.maxRequest < 1 || p.firstBlock < 0 || p.endBlock < 0 ||
      (p.endBlock > 0 && p.endBlock < p.firstBlock) ||
      (p.endBlock > 0 && p.endBlock > INT64_MAX / p.blockSize) ||
      p.firstBlock > INT64_MAX / p.blockSize) {
    print_message("%s: bad range or request size for %s", "reader_new", p.path.c_str());
    return false;
  }
  return true;
}

// The ring of bufferCount buffers and the wrap area of maxRequest bytes behind it, in the
// caller's memory buffer or one of the reader's own. False when it cannot be had.
bool reader_make_ring(BlockReader *rd, const BlockReaderParams &p, int64_t total) {
  if (p.memory) {
    rd->memory = p.memory;
  } else {
    rd->memory = membuf_create_tagged("reader", 0, 0);
    rd->ownsMemory = true;
  }
  if (!rd->memory || membuf_reserve(rd->memory, static_cast<size_t>(total)) != 0 ||
      rd->memory->data.size() < static_cast<size_t>(total)) {
    print_message("%s: Can't allocate %d bytes of memory", "reader_new", static_cast<int>(total));
    if (rd->ownsMemory) membuf_destroy(&rd->memory);
    return false;
  }
  rd->base = reinterpret_cast<unsigned char *>(rd->memory->data.data());
  rd->bufs.reset(new (std::nothrow) BlockReaderBuffer[p.bufferCount]);
  if (!rd->bufs) {
    if (rd->ownsMemory) membuf_destroy(&rd->memory);
    return false;
  }
  for (int32_t i = 0; i < p.bufferCount; i++) {
    rd->bufs[i].data = rd->base + static_cast<int64_t>(i) * p.bufferSize;
  }
  return true;
}

// Both handles read-only: the filling one positioned (or a stream), the direct one
// block-buffered. False (logged) when either cannot be opened.
bool reader_open(BlockReader *rd, const BlockReaderParams &p) {
  rd->fill = file_open(p.path.c_str(), "rb", p.streamMode ? FILE_KIND_STREAM : FILE_KIND_FD);
  if (rd->fill) {
    int directBlock = p.blockSize > 512 ? p.blockSize : 0;
    rd->direct = file_open_full("rb", p.path.c_str(), nullptr, FILE_KIND_BLOCK, directBlock,
                                nullptr, nullptr, -1);
  }
  if (!rd->fill || !rd->direct) {
    int e = errno;
    print_message("%s: open(%s): %s", "reader_open", p.path.c_str(), std::strerror(e ? e : ENOENT));
    return false;
  }
  return true;
}

// The end of the range: the exact size of the file or device when it is known, else the
// last block that reads, found by doubling and then halving the step.
int64_t reader_find_end_block(BlockReader *rd, int32_t blockSize) {
  int64_t size = file_size(rd->fill);
  if (size >= 0) return size / blockSize;
  std::vector<unsigned char> one(static_cast<size_t>(blockSize));
  auto readable = [&](int64_t b) {
    return file_seek(rd->fill, b * blockSize) == 0 &&
           file_read(rd->fill, one.data(), blockSize) == blockSize;
  };
  int64_t good = -1;  // last block known to read
  int64_t bad = -1;   // first block known not to read
  for (int64_t b = 0; b < (INT64_MAX / blockSize) / 2; b = b ? b * 2 : 1) {
    if (readable(b)) {
      good = b;
    } else {
      bad = b;
      break;
    }
  }
  if (good >= 0 && bad > good) {
    while (bad - good > 1) {
      int64_t mid = good + (bad - good) / 2;
      if (readable(mid)) good = mid; else bad = mid;
    }
  }
  return good + 1;
}

// Bytes per device read: the longest read, up to one buffer, that the device accepts at the
// start of the range. Only a refused length makes it shorter; a medium error there is left to
// the fill, which reads around it. 0 when no length reads.
int64_t reader_probe_read_length(BlockReader *rd, const BlockReaderParams &p) {
  if (rd->endBlock <= rd->firstBlock) return p.bufferSize;
  std::vector<unsigned char> probe(static_cast<size_t>(p.bufferSize));
  int64_t len = p.bufferSize;
  int lastErr = 0;
  const int64_t floor = std::max<int64_t>(p.blockSize, 2);
  const int64_t avail = (rd->endBlock - rd->firstBlock) * p.blockSize;
  while (len >= floor) {
    int64_t l = std::min(len, avail);
    if (file_seek(rd->fill, rd->firstBlock * p.blockSize) == 0 &&
        file_read(rd->fill, probe.data(), l) >= 0) {
      return len;
    }
    lastErr = read_errno(rd);
    len /= 2;
  }
  if (lastErr != 0 && lastErr != EINVAL && !medium_gone(lastErr)) return p.bufferSize;
  return 0;
}

// Puts the consumer at the start of the range and starts the filling thread when asked; a
// reader whose thread cannot start fills on the caller's thread.
void reader_start(BlockReader *rd, const BlockReaderParams &p) {
  if (!p.streamMode) {
    int fd = file_descriptor(rd->fill);
    if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  rd->nextBlock = rd->firstBlock;
  rd->fillIndex = 0;
  set_offset(rd, 0);
  rd->curPos = rd->firstBlock * p.blockSize;
  if (p.threaded) {
    rd->threaded = true;
    rd->threadRunning = true;
    try {
      rd->thread = std::thread(reader_thread, rd);
    } catch (...) {
      rd->threaded = false;
      rd->threadRunning = false;
    }
  }
}

}  // namespace

BlockReader *reader_new(const BlockReaderParams &p) {
  if (!reader_params_usable(p)) return nullptr;
  const int64_t ringBytes = static_cast<int64_t>(p.bufferCount) * p.bufferSize;
  const int64_t total = ringBytes + p.maxRequest;
  if (total > INT32_MAX) {
    print_message("%s: Can't allocate %d bytes of memory", "reader_new", INT32_MAX);
    return nullptr;
  }

  auto rd = std::unique_ptr<BlockReader>(new (std::nothrow) BlockReader);
  if (!rd) return nullptr;
  rd->path = p.path;
  rd->bufferSize = p.bufferSize;
  rd->bufferCount = p.bufferCount;
  rd->maxRequest = p.maxRequest;
  rd->blockSize = p.blockSize;
  rd->firstBlock = p.firstBlock;
  rd->endBlock = p.endBlock;
  rd->ringBytes = ringBytes;
  rd->streamMode = p.streamMode;
  rd->slowThresholdUs = p.slowThresholdUs;
  rd->slowPauseMs = std::max<int32_t>(0, p.slowPauseMs);
  rd->retryBytes = p.blockSize >= 512
                       ? p.blockSize
                       : static_cast<int64_t>((512 + p.blockSize - 1) / p.blockSize) * p.blockSize;
  if (!reader_make_ring(rd.get(), p, total)) return nullptr;

  auto fail = [&rd]() -> BlockReader * {
    file_free(&rd->fill);
    file_free(&rd->direct);
    if (rd->ownsMemory) membuf_destroy(&rd->memory);
    return nullptr;
  };
  if (!reader_open(rd.get(), p)) return fail();
  if (rd->endBlock == 0) {
    rd->endBlock = std::max(reader_find_end_block(rd.get(), p.blockSize), rd->firstBlock);
  }
  rd->blocksPerRead = reader_probe_read_length(rd.get(), p) / p.blockSize;
  if (rd->blocksPerRead == 0) {
    print_message("Device %s could not be read with any block size.", p.path.c_str());
    return fail();
  }
  reader_start(rd.get(), p);
  return rd.release();
}

int32_t reader_request(BlockReader *rd, int32_t n) {
  if (!rd) return 0;
  if (n < 0) {
    trace_report("Negative reqlen");
    return 0;
  }
  if (rd->reqLen >= n) {
    rd->reqLen = n;
    return n;
  }
  if (n > rd->maxRequest) {
    print_message("Maximum request length exceeded, reqlen=%d, n=%d", rd->reqLen, n);
    return 0;
  }
  // Nothing to wait for when the known-available bytes cover the request, or at least the
  // current and next buffers.
  if (rd->availEnd - rd->curOffset < n && rd->availEnd < rd->guaranteedEnd) {
    if (rd->threaded) {
      std::unique_lock<std::mutex> lk(rd->mu);
      rd->availEnd = compute_avail(rd, n, &lk);
    } else {
      rd->availEnd = compute_avail(rd, n, nullptr);
    }
  }
  int64_t avail = std::max<int64_t>(0, rd->availEnd - rd->curOffset);
  rd->reqLen = static_cast<int32_t>(std::min<int64_t>(n, avail));
  // A request lies in the ring or runs on into the wrap area, never past it.
  assert(rd->curOffset >= 0 && rd->curOffset < rd->ringBytes);
  assert(rd->curOffset + rd->reqLen <= rd->ringBytes + rd->maxRequest);
  return rd->reqLen;
}

const unsigned char *reader_get_bytes(BlockReader *rd, int32_t n, int32_t *got) {
  if (got) *got = 0;
  if (!rd) return nullptr;
  if (n > rd->maxRequest || n < 0) {
    print_message("Maximum read request is %d, got %d", rd->maxRequest, n);
    return nullptr;
  }
  if (rd->reqLen > 0) {
    const int64_t newOff = rd->curOffset + rd->reqLen;
    rd->curPos += rd->reqLen;
    if (newOff < rd->curBufEnd) {
      rd->curOffset = newOff;
    } else {
      // Every buffer passed over is released, not only the one just left.
      const int64_t cur = rd->curOffset / rd->bufferSize;
      const int64_t crossed = newOff / rd->bufferSize - cur;
      std::unique_lock<std::mutex> lk(rd->mu, std::defer_lock);
      if (rd->threaded) lk.lock();
      for (int64_t j = 0; j < crossed && j < rd->bufferCount; j++) {
        release_buffer(rd, static_cast<int32_t>((cur + j) % rd->bufferCount));
      }
      if (rd->threaded) {
        lk.unlock();
        rd->emptiedCv.notify_all();
      }
      set_offset(rd, newOff % rd->ringBytes);
    }
  }
  rd->reqLen = 0;
  reader_request(rd, n);
  if (got) *got = rd->reqLen;
  return rd->base + rd->curOffset;
}

int reader_seek(BlockReader *rd, int64_t position) {
  if (!rd) return kVKStatusFailed;
  if (position < 0 || position / rd->blockSize > rd->endBlock ||
      (position / rd->blockSize == rd->endBlock && position % rd->blockSize != 0)) {
    return kVKStatusFailed;
  }
  rd->reqLen = 0;
  std::unique_lock<std::mutex> lk(rd->mu, std::defer_lock);
  if (rd->threaded) lk.lock();
  const int32_t n = rd->bufferCount;
  int32_t idx = static_cast<int32_t>(rd->curOffset / rd->bufferSize);
  bool released = false;
  for (int32_t walked = 0; walked < n; walked++) {
    BlockReaderBuffer &b = rd->bufs[idx];
    if (!b.valid || position < b.pos) break;
    if (position < b.pos + b.count) {
      set_offset(rd, static_cast<int64_t>(idx) * rd->bufferSize + (position - b.pos));
      rd->curPos = position;
      if (released && lk.owns_lock()) {
        lk.unlock();
        rd->emptiedCv.notify_all();
      }
      return 0;
    }
    release_buffer(rd, idx);
    released = true;
    idx = (idx + 1) % n;
  }
  // Not buffered: start again at the sought block with the ring empty.
  const int64_t block = position / rd->blockSize;
  set_offset(rd, position % rd->blockSize);
  rd->curPos = position;
  if (rd->threaded && rd->threadRunning) {
    rd->seekRequested = true;
    rd->seekBlock = block;
    rd->emptiedCv.notify_all();
    while (rd->seekRequested && rd->threadRunning && !interrupted(rd)) {
      rd->seekDone.wait_for(lk, kThreadWake);
    }
    if (!rd->seekRequested) return 0;
    // The thread is gone (or going): the consumer fills from here on.
    rd->seekRequested = false;
  }
  invalidate_all(rd);
  rd->nextBlock = block;
  rd->fillIndex = 0;
  // A fill that failed (the file ended early, the medium went away) is tried again from the
  // new position rather than refusing every later read.
  rd->failed = false;
  return 0;
}

int64_t reader_tell(BlockReader *rd) { return rd ? rd->curPos : int64_t{kVKStatusFailed}; }

int reader_seek_direct(BlockReader *rd, int64_t position) {
  if (!rd || position < 0 || !rd->direct) return kVKStatusFailed;
  if (file_seek(rd->direct, position) != 0) return kVKStatusFailed;
  rd->directPos = position;
  return 0;
}

int64_t reader_read_direct(BlockReader *rd, void *buffer, int64_t len) {
  if (!rd || !buffer || len < 1 || rd->directPos < 0) return kVKStatusFailed;
  unsigned char *out = static_cast<unsigned char *>(buffer);
  int64_t done = 0;
  {
    std::unique_lock<std::mutex> lk(rd->mu, std::defer_lock);
    if (rd->threaded) lk.lock();
    const BlockReaderBuffer &b = rd->bufs[rd->curOffset / rd->bufferSize];
    if (b.valid && rd->directPos >= b.pos && rd->directPos < b.pos + b.count) {
      int64_t take = std::min(len, b.pos + b.count - rd->directPos);
      std::memcpy(out, b.data + (rd->directPos - b.pos), static_cast<size_t>(take));
      done = take;
    }
  }
  if (done < len) {
    if (file_seek(rd->direct, rd->directPos + done) == 0) {
      int64_t r = file_read(rd->direct, out + done, len - done);
      if (r > 0) done += r;
    }
  }
  rd->directPos += done;
  return done;
}

int32_t reader_max_request(BlockReader *rd) { return rd ? rd->maxRequest : 0; }
int64_t reader_end_block(BlockReader *rd) { return rd ? rd->endBlock : 0; }

int reader_last_errno(BlockReader *rd) {
  if (!rd) return 0;
  std::lock_guard<std::mutex> lock(rd->stateMu);
  return rd->lastErrno;
}

int64_t reader_error_block(BlockReader *rd) {
  if (!rd) return 0;
  std::lock_guard<std::mutex> lock(rd->stateMu);
  return rd->errorBlock;
}

int64_t reader_error_bytes(BlockReader *rd) {
  if (!rd) return 0;
  std::lock_guard<std::mutex> lock(rd->stateMu);
  return rd->errorBytes;
}

void reader_clear_error(BlockReader *rd) {
  if (!rd) return;
  std::lock_guard<std::mutex> lock(rd->stateMu);
  rd->lastErrno = 0;
  rd->errorBlock = 0;
  rd->errorBytes = 0;
}

bool reader_slow(BlockReader *rd) {
  if (!rd) return false;
  std::lock_guard<std::mutex> lock(rd->stateMu);
  return rd->slow;
}

int64_t reader_slow_block(BlockReader *rd) {
  if (!rd) return 0;
  std::lock_guard<std::mutex> lock(rd->stateMu);
  return rd->slowBlock;
}

void reader_clear_slow(BlockReader *rd) {
  if (!rd) return;
  std::lock_guard<std::mutex> lock(rd->stateMu);
  rd->slow = false;
  rd->slowBlock = 0;
}

bool reader_failed(BlockReader *rd) { return rd && rd->failed.load(); }

void reader_stop(BlockReader *rd) {
  if (!rd || !rd->threaded) return;
  {
    std::lock_guard<std::mutex> lock(rd->mu);
    rd->stopRequested = true;
  }
  rd->emptiedCv.notify_all();
  rd->filledCv.notify_all();
  rd->seekDone.notify_all();
  if (rd->thread.joinable()) rd->thread.join();
  // The buffers the thread published stay: the consumer goes on from where it is and fills
  // the rest itself.
  rd->threaded = false;
  rd->threadRunning = false;
  rd->seekRequested = false;
  rd->stopRequested = false;
}

void reader_close(BlockReader *rd) {
  if (!rd) return;
  reader_stop(rd);
  if (rd->fill) file_close(rd->fill);
  if (rd->direct) file_close(rd->direct);
}

void reader_free(BlockReader **ref) {
  if (!ref || !*ref) return;
  BlockReader *rd = *ref;
  *ref = nullptr;
  reader_stop(rd);
  file_free(&rd->fill);
  file_free(&rd->direct);
  if (rd->ownsMemory) membuf_destroy(&rd->memory);
  rd->memory = nullptr;
  rd->base = nullptr;
  rd->path.assign(rd->path.size(), '\0');
  delete rd;
}

void reader_set_engine_shutdown(bool on) { g_shutdown.store(on); }
