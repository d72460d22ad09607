// A Huffman-level reader of baseline JPEG compressed data, for the search of a picture's
// pieces: it follows the codes MCU by MCU (the AC values are skipped, nothing is dequantised
// or transformed) and stops where the decoder would raise its first warning: a code that no
// table holds, a marker where data is still needed, a restart marker out of turn or data left
// over before it. Its state at every MCU boundary can be kept and taken up again on other
// bytes, so that a trial join of a first piece and a candidate continuation costs only the
// bytes from the last MCU boundary before the break on, instead of a decode from the start.
//
// It is a cheap rejection, never the verdict: whatever it lets through is decoded in full
// before a join holds. Its stops are those of the full decoder (a warning there is a stop
// here), so a join the full decode accepts is never rejected here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct JeSeg {
  const uint8_t *p = nullptr;
  size_t n = 0;
};

struct JeTable {
  bool present = false;
  uint8_t bits[17] = {};  // codes of each length 1..16
  uint8_t vals[256] = {};
};

// What the reader needs of a picture with one interleaved (or single-component) sequential
// Huffman scan.
struct JeLayout {
  JeTable dc[4], ac[4];
  int blocks = 0;        // blocks in an MCU
  int dc_of[10] = {};    // each block's tables
  int ac_of[10] = {};
  uint64_t mcus = 0;     // MCUs in the picture
  uint64_t mcus_per_row = 0;
  unsigned restart = 0;  // MCUs per restart interval, 0 = none
};

// The reader's state at an MCU boundary; next is a position in the bytes it is reading.
struct JeState {
  uint64_t buf = 0;     // data bits taken but not used, left-aligned
  int nbits = 0;
  bool at_marker = false;  // the bytes at next begin with a marker (or the data ended)
  uint64_t next = 0;    // the next byte not taken
  uint64_t mcu = 0;     // MCUs decoded
};

enum class JeStop {
  kComplete,  // every MCU decoded; end: just past the last byte with a used bit
  kWarning,   // where the decoder would warn; end: the position there
  kRanOut,    // a bit was needed after the last byte given; end: their length
  kLimit,     // the byte limit was reached at an MCU boundary
  kKnown,     // the caller's check stopped it at an MCU boundary
};

struct JeResult {
  JeStop stop = JeStop::kWarning;
  uint64_t end = 0;
};

class JeReader {
 public:
  explicit JeReader(const JeLayout &layout);
  bool usable() const { return usable_; }
  // Reads segs (one stream, in order) from state, whose next is a position in them. Stops at
  // the first MCU boundary at or after byte limit (0 = none). When states is given, the state
  // at every MCU boundary is appended. *state becomes the state at the stop.
  // known (optional) is asked at every MCU boundary whether the reading can stop there
  // (true), or may move *state on to a later MCU boundary of the same bytes, one that this
  // reading is known to reach from it (false, *state changed): the reading goes on from
  // there, and the states passed over are not appended.
  using Known = bool (*)(void *arg, JeState *state);
  JeResult run(const std::vector<JeSeg> &segs, JeState *state, uint64_t limit = 0,
               std::vector<JeState> *states = nullptr, Known known = nullptr, void *arg = nullptr) const;

 private:
  struct Lookup {
    uint16_t fast[512] = {};  // by the next 9 bits: length << 8 | symbol, 0 when longer
    int32_t maxcode[18] = {};
    int32_t valoff[18] = {};
    uint8_t vals[256] = {};
  };
  JeLayout layout_;
  Lookup dc_[4], ac_[4];
  bool usable_ = false;
};
