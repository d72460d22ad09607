// The card test's reading routine. See verify.h.
#include "maintenance/verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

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

namespace {

// The card test of one area, step by step: a chunk read whole moves on; where reads fail the
// failing stretch (the window) is read block by block, each failing block once more after a
// pause and counted bad when it fails again; other failures are retried with halved chunks.
class AreaTest {
 public:
  AreaTest(const VerifyIo &io, const VerifyParams &p, VerifyCounters *c, unsigned char *buffer, int64_t bs,
           uint64_t chunkBlocks)
      : io_(io), p_(p), c_(c), buffer_(buffer), bs_(bs), chunkBlocks_(chunkBlocks), position_(p.firstBlock),
        remaining_(p.totalBlocks > p.firstBlock ? p.totalBlocks - p.firstBlock : 0), length_(chunkBlocks) {}

  // Tests the area up to its end, an abort, the bad-block limit or a failure that ends the
  // test. 0 or kVKStatusFailed (errno set, the reason in the counters' message).
  int run() {
    report(0);
    while (remaining_ > 0 && !stop() && c_->bad < p_.maxBad) {
      if (!step()) break;
    }
    c_->tested += position_ - p_.firstBlock;
    return result_;
  }

 private:
  bool stop() const { return c_->aborted || (p_.stopRequested && p_.stopRequested()); }

  void report(uint64_t done) {
    if (p_.progress && !p_.progress(done, p_.totalBlocks)) c_->aborted = true;
  }

  // A read of the whole count, with interrupted calls retried while no abort is requested.
  ssize_t read(uint64_t block, uint64_t count) {
    for (;;) {
      ssize_t n = io_.read(buffer_, static_cast<size_t>(count * bs_), static_cast<int64_t>(block) * bs_);
      if (n >= 0 || errno != EINTR) return n;
      if (stop()) {
        c_->aborted = true;
        errno = EINTR;
        return -1;
      }
    }
  }

  // Moves past blocks read or counted; the window shrinks by them.
  void advance(uint64_t blocks) {
    position_ += blocks;
    remaining_ -= blocks;
    if (window_ > 0) {
      window_ -= static_cast<int64_t>(blocks) * bs_;
      if (window_ <= 0) {
        window_ = 0;
        length_ = chunkBlocks_;
      }
    }
  }

  // Ends the test with a reason.
  bool fail(const std::string &reason, int code) {
    append(c_, reason);
    errno = code;
    result_ = kVKStatusFailed;
    return false;
  }

  // One read at the position. False when the test ends.
  bool step() {
    if (position_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / bs_))
      return fail("An overflow occurred due to the size of the drive.", EINVAL);
    const int64_t offset = static_cast<int64_t>(position_) * bs_;
    const uint64_t count = std::min(length_, remaining_);
    const int64_t want = static_cast<int64_t>(count) * bs_;
    ssize_t n = read(position_, count);
    if (n < 0 && c_->aborted) return false;
    if (n == want) {
      advance(count);
      if (retries_ > 0) {
        retries_ = 0;
        if (window_ == 0) length_ = chunkBlocks_;
      }
      report(position_);
      return true;
    }
    if (n > 0 && n % bs_ == 0) {
      // The blocks before a failing one came back; the next read starts at the failing one.
      advance(static_cast<uint64_t>(n / bs_));
      report(position_);
      return true;
    }
    if (n >= 0) {
      return fail(cx_format("%u bytes read at %lld does not match requested size of %u.", static_cast<unsigned>(n),
                            static_cast<long long>(offset), static_cast<unsigned>(want)),
                  EINVAL);
    }
    const int err = errno;
    if (err == EIO) return unreadable(offset, count, want);
    return retry(offset, want, err);
  }

  // A read that met an unreadable block: the stretch is narrowed to single blocks, and a single
  // block is read once more after a pause and counted bad when it fails again.
  bool unreadable(int64_t offset, uint64_t count, int64_t want) {
    if (window_ == 0) window_ = want;
    if (count > 1) {
      length_ = 1;
      return true;
    }
    io_.sleep(300);
    if (stop()) {
      c_->aborted = true;
      return false;
    }
    ssize_t again = read(position_, 1);
    if (again < 0 && c_->aborted) return false;
    if (again < 0 && errno == EIO) {
      c_->bad++;
      advance(1);
      report(position_);  // an abort in a long bad area is honoured here too
      return true;
    }
    if (again == bs_) {
      advance(1);
      report(position_);
      return true;
    }
    const int code = again < 0 ? errno : EINVAL;
    return fail(cx_format("Unknown error attempting to verify the area at %lld. %ld bytes does not "
                          "match requested size of %u.",
                          static_cast<long long>(offset), static_cast<long>(again), static_cast<unsigned>(bs_)),
                code);
  }

  // Any other failed read: retried three times after a pause, with the chunk halved.
  bool retry(int64_t offset, int64_t want, int err) {
    if (retries_ >= 3) {
      return fail(cx_format("Failed to read %u bytes at %lld.", static_cast<unsigned>(want),
                            static_cast<long long>(offset)),
                  err);
    }
    io_.sleep(200);
    retries_++;
    if (length_ > 2) length_ /= 2;
    return true;
  }

  const VerifyIo &io_;
  const VerifyParams &p_;
  VerifyCounters *c_;
  unsigned char *buffer_;
  const int64_t bs_;
  const uint64_t chunkBlocks_;
  uint64_t position_;
  uint64_t remaining_;
  uint64_t length_;
  int64_t window_ = 0;  // bytes of a failing area still to be read block by block
  int retries_ = 0;
  int result_ = 0;
};

}  // namespace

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
  return AreaTest(io, p, c, buffer.get(), bs, chunkBlocks).run();
}
