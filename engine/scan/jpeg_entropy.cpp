// The Huffman-level reader (see jpeg_entropy.h). Its bit reader takes bytes as the decoder's
// does: FF 00 (after any FF fill) is a data byte FF, FF followed by anything else is a marker
// and no byte after it is taken; the bits still in hand are used, and a bit needed beyond them
// is the decoder's "premature end of data" warning. Before every restart interval the bits
// left over must be fewer than eight and the next marker must be the restart marker due; so
// at the end of every scan of a progressive picture, before the marker segments that follow.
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

// The bits of the data, as the decoder takes them (see above), into a reader's state.
struct BitIn {
  Bytes &bytes;
  JeState &s;
  JeResult &res;

  void fill() {
    while (s.nbits <= 56 && !s.at_marker) {
      // The bytes up to the next FF of the segment go in at once: eight at a time where the
      // bytes wanted hold none.
      const uint8_t *p = nullptr;
      const size_t avail = bytes.run_from(s.next, &p);
      if (avail >= 8) {
        const size_t want = static_cast<size_t>((56 - s.nbits) / 8 + 1);
        uint64_t w;
        std::memcpy(&w, p, 8);
        w = __builtin_bswap64(w);
        // A byte FF among the first want: the bytes' complement has a zero byte there.
        const uint64_t inv = ~w;
        const uint64_t zero = (inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull;
        const uint64_t mask = want >= 8 ? ~uint64_t{0} : ~(~uint64_t{0} >> (8 * want));
        if ((zero & mask) == 0) {
          s.buf |= (w & mask) >> s.nbits;
          s.nbits += static_cast<int>(8 * want);
          s.next += want;
          break;
        }
      }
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
  }
  // A bit needed where there is none: the end of the bytes given, or a marker.
  void short_of_data() {
    res.stop = s.next >= bytes.total() ? JeStop::kRanOut : JeStop::kWarning;
    res.end = s.next;
  }
  void warning() {
    res.stop = JeStop::kWarning;
    res.end = s.next;
  }
  // The next n bits (n <= 16), or false.
  bool bits(int n, uint32_t *v) {
    if (s.nbits < n) {
      fill();
      if (s.nbits < n) return false;
    }
    *v = static_cast<uint32_t>(s.buf >> (64 - n));
    s.buf <<= n;
    s.nbits -= n;
    return true;
  }
  // The next n bits, or false with res set.
  bool need(int n, uint32_t *v) {
    if (bits(n, v)) return true;
    short_of_data();
    return false;
  }
  // A symbol, or -1 (no bits: short_of_data; a code no table holds: a warning).
  int symbol(const JeLookup &t) {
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
    warning();
    return -1;
  }
  // Fewer than eight bits left over, then the restart marker numbered n: taken, and the bits
  // left over dropped. Otherwise false with res set.
  bool restart(int n) {
    fill();
    if (!s.at_marker || s.nbits >= 8) {
      warning();
      return false;
    }
    uint64_t q = s.next;
    int d = bytes.at(q);
    while (d == 0xFF) d = bytes.at(++q);
    if (d < 0) {
      res.stop = JeStop::kRanOut;
      res.end = bytes.total();
      return false;
    }
    if (d != 0xD0 + n || q == s.next) {
      res.stop = JeStop::kWarning;
      res.end = q;
      return false;
    }
    s.next = q + 1;
    s.buf = 0;
    s.nbits = 0;
    s.at_marker = false;
    return true;
  }
};

// The AC codes of a block from coefficient k on, their values skipped; false with the result
// set at a stop.
bool ac_from(BitIn &in, const JeLookup &act, int k) {
  for (; k < 64; ++k) {
    const int sym = in.symbol(act);
    if (sym < 0) return false;
    const int r = sym >> 4, n = sym & 15;
    if (n != 0) {
      k += r;
      uint32_t v = 0;
      if (!in.need(n, &v)) return false;
    } else {
      if (r != 15) break;
      k += 15;
    }
  }
  return true;
}

}  // namespace

bool JeReader::build(const JeTable &t, Lookup *l) {
  *l = Lookup{};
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
}

void JeReader::build_both(const Lookup &l, bool dc, Both *out) {
  std::memset(*out, 0, sizeof(Both));
  // By every value of the next kBothBits bits: the code the fast table finds there (codes of
  // up to nine bits), with its value's bits when they fit too.
  for (uint32_t v = 0; v < (1u << kBothBits); ++v) {
    const uint16_t e = l.fast[v >> (kBothBits - 9)];
    if (e == 0) continue;
    const int len = e >> 8, sym = e & 0xFF;
    // The value's bits, and the coefficients the code moves on (for a DC code, none): a
    // coefficient after a run of zeros, sixteen zeros, or (any other code without a value)
    // the end of the block, which moves past the last.
    int n = 0, step = 0;
    if (dc) {
      if (sym > 16) continue;
      n = sym;
      step = n;
    } else {
      n = sym & 15;
      const int run = sym >> 4;
      step = n != 0 ? run + 1 : (run == 15 ? 16 : 64);
    }
    if (len + n > kBothBits) continue;
    (*out)[v] = static_cast<uint16_t>((len + n) | step << 5);
  }
}

// ---- Progressive pictures.

struct JeReader::Progressive {
  // The Huffman tables in force, as the marker segments before a scan left them.
  struct Tables {
    JeTable dc[4], ac[4];
    Lookup ldc[4], lac[4];
    bool dc_ok[4] = {}, ac_ok[4] = {};  // present and usable (a DC table's sizes at most 15)

    void set(bool is_ac, int id) {
      if (is_ac) {
        ac_ok[id] = build(ac[id], &lac[id]);
        return;
      }
      int n = 0;
      for (int len = 1; len <= 16; ++len) n += dc[id].bits[len];
      bool small = true;
      for (int i = 0; i < n && i < 256; ++i) small = small && dc[id].vals[i] <= 15;
      dc_ok[id] = small && build(dc[id], &ldc[id]);
    }
  };
  struct Scan {
    uint32_t tables = 0;  // in tables
    unsigned restart = 0;
    int comps = 0;
    int comp[4] = {};
    int ss = 0, se = 0, ah = 0, al = 0;
    uint64_t mcus = 0;
    int blocks = 0;       // in an MCU
    int block_dc[10] = {};  // each block's DC table
    int ac = 0;           // the AC table (a scan of one component)
    // Every coefficient's successive approximation once this scan is read (-1: none yet).
    int8_t coef_bits[4][64];
  };

  JeLayout frame;
  std::vector<std::unique_ptr<Tables>> tables;
  std::vector<Scan> scans;
  size_t base_scans = 1, base_tables = 1;  // what the reading from the start met
  uint64_t comp_base[4] = {};               // each component's first block in mask
  std::vector<uint64_t> mask;               // per block, the coefficients made nonzero (bit k)
  std::vector<uint32_t> record;  // the reading from the start: block << 6 | k, in order
  size_t at = 0;                 // mask holds record[0, at)
  std::vector<uint32_t> trial;   // what a reading taken up made nonzero, to undo
  // The middle line: a reading taken up from the first line that kept its states, as the
  // search does for a middle piece. It goes on from record[0, mid_from), with mid_record;
  // mask holds mid_record[0, mid_at) only while at == mid_from.
  std::vector<uint32_t> mid_record;
  size_t mid_from = 0, mid_at = 0;
  size_t mid_scans = 0, mid_tables = 0;
  bool mid_valid = false;
  // The records are bounded (64 MiB each): past it the reader stops as unsure.
  static constexpr size_t kMaxRecord = size_t{16} << 20;

  static void flip(std::vector<uint64_t> &m, uint32_t e, bool on) {
    if (on) m[e >> 6] |= uint64_t{1} << (e & 63);
    else m[e >> 6] &= ~(uint64_t{1} << (e & 63));
  }
  void move_mid(size_t n) {
    while (mid_at > n) flip(mask, mid_record[--mid_at], false);
    while (mid_at < n) flip(mask, mid_record[mid_at++], true);
  }
  // The mask as at a state of the first line (marks n), or of the middle line.
  void move_to(size_t n) {
    move_mid(0);
    while (at > n) flip(mask, record[--at], false);
    while (at < n) flip(mask, record[at++], true);
  }
  void move_to_mid(size_t n) {
    if (at != mid_from) move_to(mid_from);
    move_mid(n);
  }

  // Sets a reading up by its state's line: from the picture's start (what earlier readings
  // made nonzero forgotten), taken up from a state of the first line (a reading that keeps
  // its states starts the middle line), or from one of the middle line. False for a state
  // that cannot be taken up.
  bool begin_reading(JeState &s, bool base, bool mid) {
    if (base) {
      scans.resize(1);
      tables.resize(1);
      std::fill(mask.begin(), mask.end(), 0);
      record.clear();
      at = 0;
      mid_record.clear();
      mid_at = 0;
      mid_valid = false;
      s.scan = 0;
      s.mcu = 0;
      s.eobrun = 0;
    } else if (s.line == 1 && s.scan < base_scans && s.marks <= record.size()) {
      move_to(static_cast<size_t>(s.marks));
      if (mid) {
        scans.resize(base_scans);
        tables.resize(base_tables);
        mid_record.clear();
        mid_at = 0;
        mid_from = at;
        mid_valid = false;
      }
    } else if (s.line == 3 && mid_valid && s.scan < mid_scans && s.marks <= mid_record.size()) {
      move_to_mid(static_cast<size_t>(s.marks));
    } else {
      return false;
    }
    trial.clear();
    return true;
  }

  // Reads the marker segments after a scan, up to the next scan's header (true, s there) or
  // the end marker (false, complete); false with res set at whatever the decoder would stop at.
  bool read_between_scans(Bytes &bytes, BitIn &in, JeState &s, JeResult &res) {
    in.fill();
    if (!s.at_marker || s.nbits >= 8) {
      in.warning();
      return false;
    }
    const Scan prev = scans[s.scan];
    uint32_t tables_at = prev.tables;
    unsigned restart = prev.restart;
    uint64_t q = s.next;
    auto ran_out = [&] {
      res.stop = JeStop::kRanOut;
      res.end = bytes.total();
      return false;
    };
    auto stop_at = [&](uint64_t pos) {
      res.stop = JeStop::kWarning;
      res.end = pos;
      return false;
    };
    auto be16 = [&](uint64_t pos) {
      const int a = bytes.at(pos), b = bytes.at(pos + 1);
      return a < 0 || b < 0 ? -1 : a << 8 | b;
    };
    // Every segment moves q on by two bytes at least.
    for (;;) {
      const uint64_t marker_at = q;
      int c = bytes.at(q);
      if (c < 0) return ran_out();
      if (c != 0xFF) return stop_at(q);
      while (c == 0xFF) c = bytes.at(++q);
      if (c < 0) return ran_out();
      if (c == 0xD9) {
        res.stop = JeStop::kComplete;
        res.end = marker_at;
        return false;
      }
      if ((c >= 0xD0 && c <= 0xD7) || c == 0x01) {
        ++q;
        continue;
      }
      const int len = be16(q + 1);
      if (len < 0) return ran_out();
      const uint64_t seg_end = q + 1 + static_cast<uint64_t>(std::max(len, 2));
      if (seg_end > bytes.total()) return ran_out();
      if (c == 0xC4) {
        // Huffman tables: those named replace the ones in force.
        if (len < 2) return stop_at(q);
        auto t = std::make_unique<Tables>(*tables[tables_at]);
        uint64_t pos = q + 3;
        while (seg_end - pos > 16) {
          const int index = bytes.at(pos);
          JeTable tb;
          tb.present = true;
          uint64_t count = 0;
          for (int i = 1; i <= 16; ++i) {
            tb.bits[i] = static_cast<uint8_t>(bytes.at(pos + static_cast<uint64_t>(i)));
            count += tb.bits[i];
          }
          if (count > 256 || count > seg_end - pos - 17) return stop_at(q);
          for (uint64_t i = 0; i < count; ++i) tb.vals[i] = static_cast<uint8_t>(bytes.at(pos + 17 + i));
          const bool is_ac = (index & 0x10) != 0;
          const int id = is_ac ? index - 0x10 : index;
          if (id < 0 || id > 3) return stop_at(q);
          (is_ac ? t->ac : t->dc)[id] = tb;
          t->set(is_ac, id);
          pos += 17 + count;
        }
        if (pos != seg_end) return stop_at(q);
        tables.push_back(std::move(t));
        tables_at = static_cast<uint32_t>(tables.size() - 1);
      } else if (c == 0xDD) {
        if (len != 4) return stop_at(q);
        restart = static_cast<unsigned>(be16(q + 3));
      } else if (c == 0xDA) {
        const int n = bytes.at(q + 3);
        if (n < 1 || n > 4 || len != 6 + 2 * n) return stop_at(q);
        int comp[4] = {-1, -1, -1, -1}, dc[4] = {}, ac[4] = {};
        for (int i = 0; i < n; ++i) {
          const int id = bytes.at(q + 4 + 2 * static_cast<uint64_t>(i));
          const int tb = bytes.at(q + 5 + 2 * static_cast<uint64_t>(i));
          for (int k = 0; k < frame.comps; ++k)
            if (frame.comp_id[k] == id) comp[i] = k;
          dc[i] = tb >> 4;
          ac[i] = tb & 15;
        }
        const uint64_t band = q + 4 + 2 * static_cast<uint64_t>(n);
        const int ss = bytes.at(band), se = bytes.at(band + 1), a = bytes.at(band + 2);
        Scan next;
        if (!make_scan(&prev, tables_at, restart, n, comp, dc, ac, ss, se, a >> 4, a & 15, &next)) return stop_at(q);
        scans.push_back(next);
        s.scan = static_cast<uint32_t>(scans.size() - 1);
        s.mcu = 0;
        s.eobrun = 0;
        s.buf = 0;
        s.nbits = 0;
        s.at_marker = false;
        s.next = seg_end;
        return true;
      } else if (!(c == 0xDB || c == 0xFE || (c >= 0xE0 && c <= 0xEF) || c == 0xDC || c == 0xCC)) {
        // A frame header again, or a marker the decoder does not know: it stops.
        return stop_at(q);
      }
      q = seg_end;
    }
  }

  // What a reading leaves behind by its line: the first and the middle line's records and
  // scans, to be taken up again; any other reading's changes undone.
  void end_reading(JeState &s, bool base, bool mid, size_t scans0, size_t tables0) {
    if (base) {
      base_scans = scans.size();
      base_tables = tables.size();
      at = record.size();
      s.line = 1;
      s.marks = record.size();
    } else if (mid) {
      mid_scans = scans.size();
      mid_tables = tables.size();
      mid_valid = true;
      s.line = 3;
      s.marks = mid_record.size();
    } else {
      for (uint32_t e : trial) flip(mask, e, false);
      trial.clear();
      scans.resize(scans0);
      tables.resize(tables0);
      s.line = 2;
    }
  }

  // An AC band's first pass in one block: runs and sizes, to the end of the band or an
  // end-of-band run (eob_run(r): false at a warning). nonzero(k) marks a coefficient made
  // nonzero. False at a warning or where bits are missing, res set by in.
  template <typename Nonzero, typename EobRun>
  static bool first_band(BitIn &in, JeState &s, const Scan &sc, const Lookup &act, const uint64_t &mask,
                         Nonzero &&nonzero, EobRun &&eob_run) {
    uint32_t v = 0;
    bool ok = true;
    int k = sc.ss;
    for (; k <= sc.se && ok; ++k) {
      const int sym = in.symbol(act);
      if (sym < 0) {
        ok = false;
        break;
      }
      const int r = sym >> 4, n = sym & 15;
      if (n != 0) {
        k += r;
        if (k > sc.se) {
          in.warning();
          ok = false;
          break;
        }
        ok = in.need(n, &v);
        if (ok && (mask >> k & 1) == 0) nonzero(k);
      } else if (r == 15) {
        // Sixteen zeros, and a coefficient after them within the band.
        k += 15;
        if (k >= sc.se) {
          in.warning();
          ok = false;
        }
      } else {
        ok = eob_run(r);
        if (ok) s.eobrun--;
        break;
      }
    }
    return ok;
  }

  // An AC band's refinement in one block: a correction bit for every coefficient already
  // nonzero, a run of zeros before each newly nonzero one (of size 1), end-of-band runs. As
  // first_band otherwise.
  template <typename Nonzero, typename EobRun>
  static bool refine_band(BitIn &in, JeState &s, const Scan &sc, const Lookup &act, const uint64_t &mask,
                          Nonzero &&nonzero, EobRun &&eob_run) {
    uint32_t v = 0;
    bool ok = true;
    int k = sc.ss;
    if (s.eobrun == 0) {
      for (; k <= sc.se && ok; ++k) {
        const int sym = in.symbol(act);
        if (sym < 0) {
          ok = false;
          break;
        }
        int r = sym >> 4;
        const int n = sym & 15;
        if (n != 0) {
          if (n != 1) {
            in.warning();
            ok = false;
            break;
          }
          ok = in.need(1, &v);
        } else if (r != 15) {
          ok = eob_run(r);
          break;
        }
        bool reached = false;
        for (; k <= sc.se && ok; ++k) {
          if (mask >> k & 1) {
            ok = in.need(1, &v);
          } else if (--r < 0) {
            reached = true;
            break;
          }
        }
        if (!ok) break;
        if (!reached) {
          // The zeros or the new coefficient lie past the band.
          in.warning();
          ok = false;
          break;
        }
        if (n != 0) nonzero(k);
      }
    }
    if (ok && s.eobrun > 0) {
      // The rest of the band: correction bits only.
      for (; k <= sc.se && ok; ++k)
        if (mask >> k & 1) ok = in.need(1, &v);
      if (ok) s.eobrun--;
    }
    return ok;
  }

  // The scan of this header after prev (null: the first). False where the decoder stops: an
  // impossible band or approximation, a progression that does not continue the earlier
  // scans', too many blocks in an MCU, a table that is not there.
  bool make_scan(const Scan *prev, uint32_t tables_at, unsigned restart, int comps, const int *comp,
                 const int *dc, const int *ac, int ss, int se, int ah, int al, Scan *out) const {
    if (comps < 1 || comps > 4) return false;
    if (ss == 0 ? se != 0 : (ss > se || se >= 64 || comps != 1)) return false;
    if ((ah != 0 && al != ah - 1) || al > 13) return false;
    Scan &sc = *out;
    sc = Scan{};
    sc.tables = tables_at;
    sc.restart = restart;
    sc.comps = comps;
    sc.ss = ss;
    sc.se = se;
    sc.ah = ah;
    sc.al = al;
    if (prev != nullptr) std::memcpy(sc.coef_bits, prev->coef_bits, sizeof sc.coef_bits);
    else std::memset(sc.coef_bits, -1, sizeof sc.coef_bits);
    const Tables &t = *tables[tables_at];
    for (int i = 0; i < comps; ++i) {
      const int c = comp[i];
      if (c < 0 || c >= frame.comps) return false;
      for (int j = 0; j < i; ++j)
        if (comp[j] == c) return false;
      sc.comp[i] = c;
      int8_t *bits = sc.coef_bits[c];
      if (ss != 0 && bits[0] < 0) return false;
      for (int k = ss; k <= se; ++k) {
        if (ah != (bits[k] < 0 ? 0 : bits[k])) return false;
        bits[k] = static_cast<int8_t>(al);
      }
      if (ss == 0 && ah == 0 && (dc[i] < 0 || dc[i] > 3 || !t.dc_ok[dc[i]])) return false;
      if (ss != 0 && (ac[i] < 0 || ac[i] > 3 || !t.ac_ok[ac[i]])) return false;
    }
    if (comps == 1) {
      sc.blocks = 1;
      sc.block_dc[0] = dc[0] & 3;
      sc.ac = ac[0] & 3;
      sc.mcus = frame.comp_wide[comp[0]] * frame.comp_high[comp[0]];
    } else {
      for (int i = 0; i < comps; ++i) {
        const int n = frame.comp_h[comp[i]] * frame.comp_v[comp[i]];
        for (int k = 0; k < n; ++k) {
          if (sc.blocks >= 10) return false;
          sc.block_dc[sc.blocks++] = dc[i] & 3;
        }
      }
      sc.mcus = frame.mcus_across * frame.mcus_down;
    }
    return sc.mcus > 0;
  }
};

JeReader::~JeReader() = default;

JeReader::JeReader(const JeLayout &layout) : layout_(layout) {
  if (layout_.progressive) {
    auto p = std::make_unique<Progressive>();
    p->frame = layout_;
    const JeLayout &f = p->frame;
    uint64_t blocks = 0;
    bool ok = f.comps >= 1 && f.comps <= 4;
    for (int c = 0; ok && c < f.comps; ++c) {
      ok = f.comp_h[c] >= 1 && f.comp_h[c] <= 4 && f.comp_v[c] >= 1 && f.comp_v[c] <= 4 && f.comp_wide[c] > 0 &&
           f.comp_high[c] > 0 && f.comp_wide[c] < (1u << 20) && f.comp_high[c] < (1u << 20);
      p->comp_base[c] = blocks;
      if (ok) blocks += f.comp_wide[c] * f.comp_high[c];
    }
    // A record entry holds a block's index in 26 bits; the coefficients' mask is bounded
    // (64 MiB, beyond the largest picture the search takes).
    ok = ok && blocks > 0 && blocks <= (uint64_t{1} << 23);
    if (!ok) return;
    auto t = std::make_unique<Progressive::Tables>();
    for (int i = 0; i < 4; ++i) {
      t->dc[i] = f.dc[i];
      t->ac[i] = f.ac[i];
      t->set(false, i);
      t->set(true, i);
    }
    p->tables.push_back(std::move(t));
    p->scans.emplace_back();
    if (!p->make_scan(nullptr, 0, f.restart, f.scan_comps, f.scan_comp, f.scan_dc, f.scan_ac, f.ss, f.se, f.ah, f.al,
                      &p->scans[0]))
      return;
    p->mask.assign(static_cast<size_t>(blocks), 0);
    prog_ = std::move(p);
    usable_ = true;
    return;
  }
  usable_ = layout_.blocks > 0 && layout_.blocks <= 10 && layout_.mcus > 0;
  for (int b = 0; usable_ && b < layout_.blocks; ++b) {
    const int d = layout_.dc_of[b], a = layout_.ac_of[b];
    usable_ = d >= 0 && d < 4 && a >= 0 && a < 4 && build(layout_.dc[d], &dc_[d]) && build(layout_.ac[a], &ac_[a]);
  }
  if (!usable_) return;
  dc_both_ = std::make_unique<Both[]>(4);
  ac_both_ = std::make_unique<Both[]>(4);
  for (int t = 0; t < 4; ++t) {
    build_both(dc_[t], true, &dc_both_[t]);
    build_both(ac_[t], false, &ac_both_[t]);
  }
}

void JeReader::add_dc(JeState *s, int block, uint32_t bits, int n) {
  // The difference from the n value bits (the decoder's extension of their sign), added to
  // the prediction in 32-bit wrapping arithmetic as the decoder's int does on sound data.
  uint32_t diff = bits;
  if (n > 0 && n < 32 && bits < (1u << (n - 1))) diff = bits - (1u << n) + 1;
  uint32_t &pred = s->dc[layout_.comp_of[block]];
  pred += diff;
  if (dc_out_ != nullptr && layout_.comp_of[block] == 0) dc_out_->push_back(static_cast<int16_t>(pred));
}

JeResult JeReader::run(const std::vector<JeSeg> &segs, JeState *state, uint64_t limit,
                       std::vector<JeState> *states, Known known, void *arg, uint64_t record_from) {
  if (prog_) return run_progressive(segs, state, limit, states, record_from);
  Bytes bytes(segs);
  JeState s = *state;
  // A marker is looked for afresh: the bytes at next may differ from those the state was
  // taken on.
  s.at_marker = false;
  JeResult res;
  BitIn in{bytes, s, res};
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
        // limit and what is known are asked again. The blocks passed over leave the DC
        // values unknown.
        s.at_marker = false;
        s.dc_known = false;
        continue;
      }
    }
    if (states && s.next >= record_from) states->push_back(s);
    if (ri != 0 && s.mcu > 0 && s.mcu % ri == 0) {
      if (!in.restart(static_cast<int>((s.mcu / ri - 1) & 7))) break;
      // A restart interval begins its DC values afresh.
      std::memset(s.dc, 0, sizeof s.dc);
      s.dc_known = true;
    }
    bool ok = true;
    for (int b = 0; b < layout_.blocks && ok; ++b) {
      // With sixteen bits in hand a code and its value's bits are taken in one step where
      // they fit (the bits are taken at the same moments as one at a time: the next fill
      // comes with fewer than sixteen left).
      if (s.nbits < 16) in.fill();
      if (s.nbits >= 16) {
        const uint16_t e = dc_both_[layout_.dc_of[b]][s.buf >> (64 - kBothBits)];
        if (e != 0) {
          const int n = e >> 5;
          add_dc(&s, b, static_cast<uint32_t>(s.buf >> (64 - (e & 31))) & ((1u << n) - 1), n);
          // The bits in registers meanwhile; the state has them back before a fill.
          uint64_t buf = s.buf << (e & 31);
          int nbits = s.nbits - (e & 31);
          const uint16_t *act = ac_both_[layout_.ac_of[b]];
          int k = 1;
          while (k < 64) {
            if (nbits < 16) {
              s.buf = buf;
              s.nbits = nbits;
              in.fill();
              buf = s.buf;
              nbits = s.nbits;
              if (nbits < 16) break;
            }
            const uint16_t a = act[buf >> (64 - kBothBits)];
            if (a == 0) break;
            buf <<= a & 31;
            nbits -= a & 31;
            k += a >> 5;
          }
          s.buf = buf;
          s.nbits = nbits;
          // The rest of the block, if any, one code at a time.
          if (k < 64) ok = ac_from(in, ac_[layout_.ac_of[b]], k);
          continue;
        }
      }
      const int dc = in.symbol(dc_[layout_.dc_of[b]]);
      uint32_t v = 0;
      if (dc < 0 || (dc > 0 && (dc > 16 || !in.bits(dc, &v)))) {
        if (dc > 0) in.short_of_data();
        ok = false;
        break;
      }
      add_dc(&s, b, v, dc);
      ok = ac_from(in, ac_[layout_.ac_of[b]], 1);
    }
    if (!ok) break;
    s.mcu++;
  }
  *state = s;
  return res;
}

JeResult JeReader::run_progressive(const std::vector<JeSeg> &segs, JeState *state, uint64_t limit,
                                   std::vector<JeState> *states, uint64_t record_from) {
  Progressive &p = *prog_;
  Bytes bytes(segs);
  JeState s = *state;
  s.at_marker = false;
  JeResult res;
  const bool base = s.line == 0;
  // A reading taken up from the first line that keeps states starts the middle line.
  const bool mid = s.line == 1 && states != nullptr;
  const size_t scans0 = p.scans.size(), tables0 = p.tables.size();
  if (!p.begin_reading(s, base, mid)) {
    res.stop = JeStop::kUnsure;
    res.end = s.next;
    return res;
  }
  BitIn in{bytes, s, res};
  std::vector<uint32_t> &made = base ? p.record : (mid ? p.mid_record : p.trial);
  auto unsure = [&] {
    res.stop = JeStop::kUnsure;
    res.end = s.next;
  };
  auto keep = [&] {
    if (states == nullptr || s.next < record_from) return;
    JeState k = s;
    k.line = base ? 1 : (mid ? 3 : 2);
    k.marks = base ? p.record.size() : (mid ? p.mid_record.size() : 0);
    if (!states->empty() && states->back().next == k.next) states->back() = k;
    else states->push_back(k);
  };
  // The blocks left in the end-of-band run's reach: to the end of the restart interval, or
  // of the scan.
  auto reach = [&](const Progressive::Scan &sc) {
    uint64_t left = sc.mcus - s.mcu;
    if (sc.restart != 0) left = std::min<uint64_t>(left, sc.restart - s.mcu % sc.restart);
    return left;
  };
  // An end-of-band run of 2^r blocks and r more bits; false with res set when the bits are
  // missing or it runs past its reach.
  auto eob_run = [&](int r, uint64_t left) {
    uint32_t v = 0;
    if (r > 0 && !in.need(r, &v)) return false;
    const uint64_t run = (uint64_t{1} << r) + v;
    if (run > left) {
      in.warning();
      return false;
    }
    s.eobrun = static_cast<uint32_t>(run);
    return true;
  };

  for (;;) {
    if (made.size() >= Progressive::kMaxRecord) {
      unsure();
      break;
    }
    const Progressive::Scan &sc = p.scans[s.scan];
    if (s.mcu >= sc.mcus) {
      keep();
      if (!p.read_between_scans(bytes, in, s, res)) break;
      continue;
    }
    if (limit != 0 && s.next >= limit) {
      res.stop = JeStop::kLimit;
      res.end = s.next;
      break;
    }
    keep();
    if (sc.restart != 0 && s.mcu > 0 && s.mcu % sc.restart == 0) {
      if (!in.restart(static_cast<int>((s.mcu / sc.restart - 1) & 7))) break;
      s.eobrun = 0;
    }
    const Progressive::Tables &tb = *p.tables[sc.tables];
    uint32_t v = 0;
    bool ok = true;
    if (sc.ss == 0) {
      // DC: a difference per block, or a bit per block.
      for (int b = 0; b < sc.blocks && ok; ++b) {
        if (sc.ah != 0) {
          ok = in.need(1, &v);
          continue;
        }
        const int n = in.symbol(tb.ldc[sc.block_dc[b]]);
        ok = n >= 0 && (n == 0 || in.need(n, &v));
      }
    } else if (s.eobrun > 0 && sc.ah == 0) {
      s.eobrun--;
    } else {
      const Lookup &act = tb.lac[sc.ac];
      const uint64_t block = p.comp_base[sc.comp[0]] + s.mcu;
      uint64_t &mask = p.mask[static_cast<size_t>(block)];
      auto nonzero = [&](int k) {
        mask |= uint64_t{1} << k;
        made.push_back(static_cast<uint32_t>(block << 6 | static_cast<uint64_t>(k)));
        if (mid) p.mid_at++;
      };
      auto eob = [&](int r) { return eob_run(r, reach(sc)); };
      ok = sc.ah == 0 ? Progressive::first_band(in, s, sc, act, mask, nonzero, eob)
                      : Progressive::refine_band(in, s, sc, act, mask, nonzero, eob);
    }
    if (!ok) break;
    s.mcu++;
  }
  p.end_reading(s, base, mid, scans0, tables0);
  *state = s;
  return res;
}
