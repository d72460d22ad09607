// The card test's reading routine. See verify.h.
#include "maintenance/verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "foundation/cx_printf.h"

namespace {

struct FreeAligned {
  void operator()(unsigned char *p) const { std::free(p); }
};

void append(VerifyCounters *c, const std::string &sentence) {
  if (!c->message.empty()) c->message += " ";
  c->message += sentence;
}

}  // namespace

int64_t verify_chunk_bytes(uint32_t blockSize, int64_t maxTransfer) {
  int64_t block = blockSize == 0 ? 512 : blockSize;
  if (block > 0x1FFFF) return 2 * block;
  if (maxTransfer <= 0) maxTransfer = kVerifyDefaultChunk;
  if (maxTransfer < block) return kVerifyDefaultChunk / block * block;
  int64_t chunk = std::min<int64_t>(maxTransfer, kVerifyMaxChunk);
  chunk = chunk / block * block;
  return chunk > 0 ? chunk : block;
}

int verify_area(const VerifyIo &io, const VerifyParams &p, VerifyCounters *c) {
  const int64_t bs = p.blockSize == 0 ? 512 : p.blockSize;
  const uint64_t chunkBlocks = static_cast<uint64_t>(verify_chunk_bytes(p.blockSize, p.maxTransfer) / bs);
  std::unique_ptr<unsigned char, FreeAligned> buffer;
  {
    void *mem = nullptr;
    size_t align = bs >= 4096 ? static_cast<size_t>(bs) : 4096;
    if (posix_memalign(&mem, align, static_cast<size_t>(chunkBlocks * bs)) != 0) {
      append(c, "Memory allocation failure.");
      errno = ENOMEM;
      return kVKStatusFailed;
    }
    buffer.reset(static_cast<unsigned char *>(mem));
  }
  auto stop = [&] { return c->aborted || (p.stopRequested && p.stopRequested()); };
  auto report = [&](uint64_t done) {
    if (p.progress && !p.progress(done, p.totalBlocks)) c->aborted = true;
  };
  // A read of the whole count, with interrupted calls retried while no abort is requested.
  auto read = [&](uint64_t block, uint64_t count) -> ssize_t {
    for (;;) {
      ssize_t n = io.read(buffer.get(), static_cast<size_t>(count * bs), static_cast<int64_t>(block) * bs);
      if (n >= 0 || errno != EINTR) return n;
      if (stop()) {
        c->aborted = true;
        errno = EINTR;
        return -1;
      }
    }
  };

  report(0);
  uint64_t position = p.firstBlock;
  uint64_t remaining = p.totalBlocks > p.firstBlock ? p.totalBlocks - p.firstBlock : 0;
  uint64_t length = chunkBlocks;
  int64_t window = 0;  // bytes of a failing area still to be read block by block
  int retries = 0;
  int result = 0;
  // Moves past blocks read or counted; the window shrinks by them.
  auto advance = [&](uint64_t blocks) {
    position += blocks;
    remaining -= blocks;
    if (window > 0) {
      window -= static_cast<int64_t>(blocks) * bs;
      if (window <= 0) {
        window = 0;
        length = chunkBlocks;
      }
    }
  };

  while (remaining > 0 && !stop() && c->bad < p.maxBad) {
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / bs)) {
      append(c, "An overflow occurred due to the size of the drive.");
      errno = EINVAL;
      result = kVKStatusFailed;
      break;
    }
    const int64_t offset = static_cast<int64_t>(position) * bs;
    const uint64_t count = std::min(length, remaining);
    const int64_t want = static_cast<int64_t>(count) * bs;
    ssize_t n = read(position, count);
    if (n < 0 && c->aborted) break;
    if (n == want) {
      advance(count);
      if (retries > 0) {
        retries = 0;
        if (window == 0) length = chunkBlocks;
      }
      report(position);
      continue;
    }
    if (n > 0 && n % bs == 0) {
      // The blocks before a failing one came back; the next read starts at the failing one.
      advance(static_cast<uint64_t>(n / bs));
      report(position);
      continue;
    }
    if (n >= 0) {
      append(c, cx_format("%u bytes read at %lld does not match requested size of %u.",
                          static_cast<unsigned>(n), static_cast<long long>(offset),
                          static_cast<unsigned>(want)));
      errno = EINVAL;
      result = kVKStatusFailed;
      break;
    }
    int err = errno;
    if (err == EIO) {
      if (window == 0) window = want;
      if (count > 1) {
        length = 1;
        continue;
      }
      io.sleep(300);
      if (stop()) {
        c->aborted = true;
        break;
      }
      ssize_t again = read(position, 1);
      if (again < 0 && c->aborted) break;
      if (again < 0 && errno == EIO) {
        c->bad++;
        advance(1);
        report(position);  // an abort in a long bad area is honoured here too
        continue;
      }
      if (again == bs) {
        advance(1);
        report(position);
        continue;
      }
      int code = again < 0 ? errno : EINVAL;
      append(c, cx_format("Unknown error attempting to verify the area at %lld. %ld bytes does not "
                          "match requested size of %u.",
                          static_cast<long long>(offset), static_cast<long>(again),
                          static_cast<unsigned>(bs)));
      errno = code;
      result = kVKStatusFailed;
      break;
    }
    if (retries >= 3) {
      append(c, cx_format("Failed to read %u bytes at %lld.", static_cast<unsigned>(want),
                          static_cast<long long>(offset)));
      errno = err;
      result = kVKStatusFailed;
      break;
    }
    io.sleep(200);
    retries++;
    if (length > 2) length /= 2;
  }
  c->tested += position - p.firstBlock;
  return result;
}
