// Byte search over a medium: the Bmatch8 matcher and media_byte_search, which feeds it the
// medium in 16 KiB pieces under a progress record and stops on a user's abort.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "foundation/belog.h"
#include "foundation/progress.h"
#include "foundation/status.h"
#include "media/bmatch8.h"
#include "media/media.h"

struct Bmatch8 {
  std::vector<unsigned char> pattern;
  std::vector<unsigned char> mask;  // one per pattern byte; 0xFF when none was given
  uint8_t table[256];
  int head;          // min(len, 8)
  uint8_t state;     // shift-or state, bit i clear: the head's first i+1 bytes match
  std::vector<int> pending;  // next pattern index of each candidate past the head
  uint64_t consumed;

  bool allows(int i, unsigned char b) const { return (b & mask[i]) == (pattern[i] & mask[i]); }
};

Bmatch8 *bmatch8_new(const unsigned char *pattern, const unsigned char *mask, int len) {
  if (!pattern || len < 1) return nullptr;
  auto *bm = new (std::nothrow) Bmatch8;
  if (!bm) return nullptr;
  bm->pattern.assign(pattern, pattern + len);
  bm->mask.assign(static_cast<size_t>(len), 0xFF);
  if (mask) bm->mask.assign(mask, mask + len);
  bm->head = std::min(len, 8);
  for (int b = 0; b < 256; b++) {
    uint8_t bits = 0xFF;
    for (int i = 0; i < bm->head; i++) {
      if (bm->allows(i, static_cast<unsigned char>(b))) bits = static_cast<uint8_t>(bits & ~(1u << i));
    }
    bm->table[b] = bits;
  }
  bm->state = 0xFF;
  bm->consumed = 0;
  return bm;
}

void bmatch8_free(Bmatch8 *bm) { delete bm; }

uint64_t bmatch8_consumed(const Bmatch8 *bm) { return bm ? bm->consumed : 0; }

size_t bmatch8_feed(Bmatch8 *bm, const unsigned char *data, size_t n) {
  if (!bm || !data) return 0;
  const int len = static_cast<int>(bm->pattern.size());
  const uint8_t hit = static_cast<uint8_t>(1u << (bm->head - 1));
  uint8_t state = bm->state;
  for (size_t j = 0; j < n; j++) {
    unsigned char c = data[j];
    if (!bm->pending.empty()) {
      size_t keep = 0;
      bool matched = false;
      for (int idx : bm->pending) {
        if (!bm->allows(idx, c)) continue;
        if (idx + 1 == len) {
          matched = true;
          break;
        }
        bm->pending[keep++] = idx + 1;
      }
      if (matched) {
        bm->pending.clear();
        bm->state = 0xFF;
        bm->consumed += j + 1;
        return j + 1;
      }
      bm->pending.resize(keep);
    }
    state = static_cast<uint8_t>(state << 1 | bm->table[c]);
    if ((state & hit) == 0) {
      if (len <= 8) {
        bm->pending.clear();
        bm->state = 0xFF;
        bm->consumed += j + 1;
        return j + 1;
      }
      bm->pending.push_back(8);
    }
  }
  bm->state = state;
  bm->consumed += n;
  return 0;
}

int64_t media_byte_search(Medium *m, int64_t from, int64_t to, const unsigned char *pattern, int len,
                          const unsigned char *mask) {
  if (!m) return kVKStatusFailed;
  int64_t size = media_size(m);
  if (to > size) to = size;
  if (media_seek(m, from) != 0) return kVKStatusFailed;
  std::unique_ptr<Bmatch8, void (*)(Bmatch8 *)> bm(bmatch8_new(pattern, mask, len), bmatch8_free);
  if (!bm) {
    trace_report("%s: Can't create Bmatch8", "media_byte_search");
    return kVKStatusFailed;
  }
  constexpr int32_t kPiece = 0x4000;
  ProgressScope progress(0, to - from);
  std::vector<unsigned char> buffer;
  if (!m->rd) buffer.resize(kPiece);
  while (m->byte_pos < to) {
    if (be_get_flag(kBeAbortRequested)) return kVKStatusAborted;
    // The last piece stops at `to`, so no match ending beyond it is reported.
    int32_t want = static_cast<int32_t>(std::min<int64_t>(kPiece, to - m->byte_pos));
    const unsigned char *piece = nullptr;
    int32_t got = 0;
    if (m->rd) {
      if (media_get_bytes(m, &piece, want, &got) != 0) break;
    } else {
      int64_t n = media_read(m, buffer.data(), want);
      if (n <= 0) break;
      piece = buffer.data();
      got = static_cast<int32_t>(n);
    }
    be_set_progress(m->byte_pos - from);
    size_t k = bmatch8_feed(bm.get(), piece, static_cast<size_t>(got));
    if (k != 0) return m->data_pos + static_cast<int64_t>(k) - len;
  }
  return kVKStatusPatternNotFound;
}
