// MediaCursor: bounded reads of a medium (see foundation/cursor.h for the rules every reader
// of card data follows).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/cursor.h"
#include "media/media.h"

// Reads of a medium between a base and a limit (absolute medium offsets, limit exclusive),
// through a window of up to 64 KiB that is refilled on demand. A read that crosses the limit
// (or the medium's end) or fails on the medium returns false; failed() then tells a read
// error from the limit.
class MediaCursor {
 public:
  static constexpr uint64_t kWindow = 64 * 1024;
  // The limit is lowered to the medium's size, so that reads past the medium fail by the
  // limit instead of by a short read.
  MediaCursor(Medium *medium, uint64_t base, uint64_t limit) : m_(medium), base_(base) {
    if (medium) {
      int64_t size = media_size(medium);
      if (size >= 0) limit = std::min(limit, static_cast<uint64_t>(size));
    }
    limit_ = std::max(base, limit);
  }
  uint64_t base() const { return base_; }
  uint64_t limit() const { return limit_; }
  bool failed() const { return failed_; }
  // Lowers the limit (never raises it).
  void lower_limit(uint64_t limit) { limit_ = std::max(base_, std::min(limit_, limit)); }
  // True when [pos, pos + n) lies inside [base, limit); pos is absolute.
  bool has(uint64_t pos, uint64_t n) const {
    return pos >= base_ && pos <= limit_ && n <= limit_ - pos;
  }
  // A pointer to n bytes at pos (n <= kWindow), valid until the next read; null when outside
  // the limit or unreadable.
  const uint8_t *ptr(uint64_t pos, uint64_t n) {
    if (n > kWindow || !has(pos, n) || !m_) return nullptr;
    if (!(pos >= win_pos_ && n <= win_.size() && pos - win_pos_ <= win_.size() - n)) {
      uint64_t want = std::min<uint64_t>(kWindow, limit_ - pos);
      if (want > static_cast<uint64_t>(INT64_MAX) || pos > static_cast<uint64_t>(INT64_MAX)) return nullptr;
      // A window that runs into an unreadable sector must not hide the readable bytes asked
      // for: the fallback reads just those.
      if (!fill(pos, want, n) && (want == n || !fill(pos, n, n))) return fail();
    }
    return win_.data() + (pos - win_pos_);
  }
  bool bytes(uint64_t pos, void *out, uint64_t n) {
    const uint8_t *p = ptr(pos, n);
    if (!p) return false;
    if (n) std::memcpy(out, p, n);
    return true;
  }
  bool u8(uint64_t pos, uint8_t *v) { return get(pos, 1, v, [](const uint8_t *p) { return *p; }); }
  bool be16(uint64_t pos, uint16_t *v) { return get(pos, 2, v, cur_be16); }
  bool le16(uint64_t pos, uint16_t *v) { return get(pos, 2, v, cur_le16); }
  bool be32(uint64_t pos, uint32_t *v) { return get(pos, 4, v, cur_be32); }
  bool le32(uint64_t pos, uint32_t *v) { return get(pos, 4, v, cur_le32); }
  bool be64(uint64_t pos, uint64_t *v) { return get(pos, 8, v, cur_be64); }
  bool le64(uint64_t pos, uint64_t *v) { return get(pos, 8, v, cur_le64); }
  bool equals(uint64_t pos, const void *pattern, uint64_t n) {
    const uint8_t *p = ptr(pos, n);
    return p && std::memcmp(p, pattern, n) == 0;
  }

 private:
  // Reads len bytes at pos into the window; true when at least need of them came.
  bool fill(uint64_t pos, uint64_t len, uint64_t need) {
    win_.resize(len);
    win_pos_ = pos;
    if (media_seek(m_, static_cast<int64_t>(pos)) != 0) return false;
    int64_t got = media_read(m_, win_.data(), static_cast<int64_t>(len));
    if (got < 0) {
      win_.clear();
      return false;
    }
    win_.resize(static_cast<size_t>(got));
    return static_cast<uint64_t>(got) >= need;
  }
  const uint8_t *fail() {
    failed_ = true;
    win_.clear();
    win_pos_ = 0;
    return nullptr;
  }
  template <class T, class F>
  bool get(uint64_t pos, uint64_t n, T *v, F decode) {
    const uint8_t *p = ptr(pos, n);
    if (!p) return false;
    *v = static_cast<T>(decode(p));
    return true;
  }
  Medium *m_;
  uint64_t base_, limit_;
  std::vector<uint8_t> win_;
  uint64_t win_pos_ = 0;
  bool failed_ = false;
};
