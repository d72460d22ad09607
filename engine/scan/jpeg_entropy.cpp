// The Huffman-level reader (see jpeg_entropy.h). Its bit reader takes bytes as the decoder's
// does: FF 00 (after any FF fill) is a data byte FF, FF followed by anything else is a marker
// and no byte after it is taken; the bits still in hand are used, and a bit needed beyond them
// is the decoder's "premature end of data" warning. Before every restart interval the bits
// left over must be fewer than eight and the next marker must be the restart marker due.
#include "scan/jpeg_entropy.h"

#include <cstring>

namespace {

// The bytes of the segments as one stream.
class Bytes {
 public:
  explicit Bytes(const std::vector<JeSeg> &segs) : segs_(segs) {
    for (const JeSeg &s : segs) total_ += s.n;
  }
  uint64_t total() const { return total_; }
  // The byte at pos, or -1 past the end.
  int at(uint64_t pos) {
    if (pos >= total_) return -1;
    seek(pos);
    return segs_[si_].p[pos - base_];
  }
  // The bytes from pos to the end of its segment (none past the end).
  size_t run_from(uint64_t pos, const uint8_t **p) {
    if (pos >= total_) return 0;
    seek(pos);
    *p = segs_[si_].p + (pos - base_);
    return static_cast<size_t>(base_ + segs_[si_].n - pos);
  }

 private:
  void seek(uint64_t pos) {
    while (pos < base_) {
      --si_;
      base_ -= segs_[si_].n;
    }
    while (pos >= base_ + segs_[si_].n) {
      base_ += segs_[si_].n;
      ++si_;
    }
  }

  const std::vector<JeSeg> &segs_;
  uint64_t total_ = 0;
  size_t si_ = 0;
  uint64_t base_ = 0;
};

}  // namespace

JeReader::JeReader(const JeLayout &layout) : layout_(layout) {
  auto build = [](const JeTable &t, Lookup *l) {
    if (!t.present) return false;
    int32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
      const int n = t.bits[len];
      l->valoff[len] = k - code;
      if (k + n > 256 || code + n > (1 << len)) return false;
      for (int i = 0; i < n; ++i, ++k, ++code) {
        l->vals[k] = t.vals[k];
        if (len <= 9) {
          const int first = code << (9 - len), span = 1 << (9 - len);
          for (int j = 0; j < span; ++j) l->fast[first + j] = static_cast<uint16_t>(len << 8 | t.vals[k]);
        }
      }
      l->maxcode[len] = n > 0 ? code - 1 : -1;
      code <<= 1;
    }
    return true;
  };
  usable_ = layout_.blocks > 0 && layout_.blocks <= 10 && layout_.mcus > 0;
  for (int b = 0; usable_ && b < layout_.blocks; ++b) {
    const int d = layout_.dc_of[b], a = layout_.ac_of[b];
    usable_ = d >= 0 && d < 4 && a >= 0 && a < 4 && build(layout_.dc[d], &dc_[d]) && build(layout_.ac[a], &ac_[a]);
  }
}

JeResult JeReader::run(const std::vector<JeSeg> &segs, JeState *state, uint64_t limit,
                       std::vector<JeState> *states, Known known, void *arg) const {
  Bytes bytes(segs);
  JeState s = *state;
  // A marker is looked for afresh: the bytes at next may differ from those the state was
  // taken on.
  s.at_marker = false;
  JeResult res;
  auto fill = [&] {
    while (s.nbits <= 56 && !s.at_marker) {
      // The bytes up to the next FF of the segment go in at once.
      const uint8_t *p = nullptr;
      const size_t avail = bytes.run_from(s.next, &p);
      size_t i = 0;
      while (s.nbits <= 56 && i < avail && p[i] != 0xFF) {
        s.buf |= static_cast<uint64_t>(p[i]) << (56 - s.nbits);
        s.nbits += 8;
        ++i;
      }
      s.next += i;
      if (s.nbits > 56) break;
      if (i > 0 && i == avail) continue;
      const int c = bytes.at(s.next);
      if (c < 0) {
        s.at_marker = true;
        break;
      }
      if (c != 0xFF) {
        s.buf |= static_cast<uint64_t>(c) << (56 - s.nbits);
        s.nbits += 8;
        s.next++;
        continue;
      }
      uint64_t q = s.next + 1;
      int d = bytes.at(q);
      while (d == 0xFF) d = bytes.at(++q);
      if (d != 0) {
        s.at_marker = true;
        break;
      }
      s.buf |= uint64_t{0xFF} << (56 - s.nbits);
      s.nbits += 8;
      s.next = q + 1;
    }
  };
  // A bit needed where there is none: the end of the bytes given, or a marker.
  auto short_of_data = [&] {
    res.stop = s.next >= bytes.total() ? JeStop::kRanOut : JeStop::kWarning;
    res.end = s.next;
  };
  // The next n bits (n <= 16), or false.
  auto bits = [&](int n, uint32_t *v) {
    if (s.nbits < n) {
      fill();
      if (s.nbits < n) return false;
    }
    *v = static_cast<uint32_t>(s.buf >> (64 - n));
    s.buf <<= n;
    s.nbits -= n;
    return true;
  };
  // A symbol, or -1 (no bits: short_of_data; a code no table holds: a warning).
  auto symbol = [&](const Lookup &t) -> int {
    if (s.nbits < 16) fill();
    if (s.nbits >= 9) {
      const uint16_t e = t.fast[s.buf >> 55];
      if (e != 0) {
        s.buf <<= e >> 8;
        s.nbits -= e >> 8;
        return e & 0xFF;
      }
    }
    int32_t code = 0;
    for (int len = 1; len <= 16; ++len) {
      uint32_t bit = 0;
      if (!bits(1, &bit)) {
        short_of_data();
        return -1;
      }
      code = code << 1 | static_cast<int32_t>(bit);
      if (code <= t.maxcode[len]) return t.vals[code + t.valoff[len]];
    }
    res.stop = JeStop::kWarning;
    res.end = s.next;
    return -1;
  };

  const unsigned ri = layout_.restart;
  for (;;) {
    if (s.mcu >= layout_.mcus) {
      res.stop = JeStop::kComplete;
      res.end = s.next - static_cast<uint64_t>(s.nbits / 8);
      break;
    }
    if (limit != 0 && s.next >= limit) {
      res.stop = JeStop::kLimit;
      res.end = s.next;
      break;
    }
    if (known != nullptr) {
      const uint64_t mcu = s.mcu;
      if (known(arg, &s)) {
        res.stop = JeStop::kKnown;
        res.end = s.next;
        break;
      }
      if (s.mcu > mcu) {
        // Moved on: the marker is looked for afresh there, and the picture's end, the byte
        // limit and what is known are asked again.
        s.at_marker = false;
        continue;
      }
    }
    if (states) states->push_back(s);
    if (ri != 0 && s.mcu > 0 && s.mcu % ri == 0) {
      // Fewer than eight bits left over, then the restart marker due.
      fill();
      if (!s.at_marker || s.nbits >= 8) {
        res.stop = JeStop::kWarning;
        res.end = s.next;
        break;
      }
      uint64_t q = s.next;
      int d = bytes.at(q);
      while (d == 0xFF) d = bytes.at(++q);
      if (d < 0) {
        res.stop = JeStop::kRanOut;
        res.end = bytes.total();
        break;
      }
      if (d != 0xD0 + static_cast<int>((s.mcu / ri - 1) & 7) || q == s.next) {
        res.stop = JeStop::kWarning;
        res.end = q;
        break;
      }
      s.next = q + 1;
      s.buf = 0;
      s.nbits = 0;
      s.at_marker = false;
    }
    bool ok = true;
    for (int b = 0; b < layout_.blocks && ok; ++b) {
      const int dc = symbol(dc_[layout_.dc_of[b]]);
      uint32_t v = 0;
      if (dc < 0 || (dc > 0 && (dc > 16 || !bits(dc, &v)))) {
        if (dc > 0) short_of_data();
        ok = false;
        break;
      }
      const Lookup &act = ac_[layout_.ac_of[b]];
      for (int k = 1; k < 64; ++k) {
        const int sym = symbol(act);
        if (sym < 0) {
          ok = false;
          break;
        }
        const int r = sym >> 4, n = sym & 15;
        if (n != 0) {
          k += r;
          if (!bits(n, &v)) {
            short_of_data();
            ok = false;
            break;
          }
        } else {
          if (r != 15) break;
          k += 15;
        }
      }
    }
    if (!ok) break;
    s.mcu++;
  }
  *state = s;
  return res;
}
