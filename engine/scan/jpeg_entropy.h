// A Huffman-level reader of JPEG compressed data, sequential or progressive, for the search
// of a picture's pieces: it follows the codes MCU by MCU (the AC values are skipped, nothing
// is dequantised or transformed) and stops where the decoder would raise its first warning: a
// code that no table holds, a marker where data is still needed, a restart marker out of turn
// or data left over before it. Its state at every MCU boundary can be kept and taken up again on other
// bytes, so that a trial join of a first piece and a candidate continuation costs only the
// bytes from the last MCU boundary before the break on, instead of a decode from the start.
//
// A progressive picture is followed scan after scan: the DC scans (first pass and refinement),
// the AC scans of one component each (first pass with its end-of-band runs, and refinement,
// whose correction bits depend on which coefficients earlier scans made nonzero: the reader
// keeps that for every block), and the marker segments between them (Huffman tables, restart
// interval, the next scan's header, the end marker). Besides the decoder's own stops it stops
// where no encoder writes: a coefficient or a zero run past the scan's band, an end-of-band
// run longer than the blocks left in its restart interval or scan, data that does not end
// with its scan's last block.
//
// Its stops are those of the full decoder (a warning there is a stop here) or what a
// well-formed picture never holds, so a join of a picture's true pieces that the full decode
// accepts is never rejected here. For a sequential picture it follows the decoder bit for bit,
// with the DC values the decoder predicts: what it reads cleanly to the end marker the decoder
// reads cleanly too, and the DC values give the picture's rows at 1/8 scale, so the joining
// takes its word for a join it is sure of (see jpeg_reassembly.h). What it lets through of a
// progressive picture is always decoded in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
// Huffman scan, or of a progressive Huffman picture (its frame and first scan).
struct JeLayout {
  JeTable dc[4], ac[4];
  int blocks = 0;        // blocks in an MCU
  int dc_of[10] = {};    // each block's tables
  int ac_of[10] = {};
  int comp_of[10] = {};  // each block's component, as the scan orders them
  uint64_t mcus = 0;     // MCUs in the picture (progressive: in the first scan)
  uint64_t mcus_per_row = 0;
  unsigned restart = 0;  // MCUs per restart interval, 0 = none
  // Progressive pictures only.
  bool progressive = false;
  int comps = 0;                    // components of the frame
  int comp_id[4] = {};              // their identifiers, as scan headers name them
  int comp_h[4] = {}, comp_v[4] = {};
  uint64_t comp_wide[4] = {}, comp_high[4] = {};  // each component's blocks, across and down
  uint64_t mcus_across = 0, mcus_down = 0;        // MCUs of a scan of several components
  int scan_comps = 0;               // the first scan: its components (frame indices), tables
  int scan_comp[4] = {}, scan_dc[4] = {}, scan_ac[4] = {};
  int ss = 0, se = 0, ah = 0, al = 0;  // and its band and successive approximation
};

// The reader's state at an MCU boundary; next is a position in the bytes it is reading.
struct JeState {
  uint64_t buf = 0;     // data bits taken but not used, left-aligned
  int nbits = 0;
  bool at_marker = false;  // the bytes at next begin with a marker (or the data ended)
  uint64_t next = 0;    // the next byte not taken
  uint64_t mcu = 0;     // MCUs decoded (progressive: of the current scan)
  // Sequential pictures only: the DC value of the last block of each of the scan's components
  // (as the decoder predicts the next), and whether the reading followed every block to here
  // (a step over blocks known to read cleanly leaves them unknown, until the next restart).
  uint32_t dc[4] = {};
  bool dc_known = true;
  // Progressive pictures only.
  uint32_t scan = 0;    // the current scan, as the reader numbers those it has met
  uint32_t eobrun = 0;  // blocks left in the current end-of-band run
  uint32_t line = 0;    // 0: a reading from the picture's start; 1: taken on such a reading,
                        // can be taken up again; 2: taken on another reading, cannot; 3:
                        // taken on the middle line (see run), can be taken up again
  uint64_t marks = 0;   // on lines 1 and 3: the coefficients made nonzero before it, in the
                        // reader's record of its line
};

enum class JeStop {
  kComplete,  // every MCU decoded; end: just past the last byte with a used bit (progressive:
              // every scan up to the end marker, and end is where that marker begins)
  kWarning,   // where the decoder would warn; end: the position there
  kRanOut,    // a bit was needed after the last byte given; end: their length
  kLimit,     // the byte limit was reached at an MCU boundary
  kKnown,     // the caller's check stopped it at an MCU boundary
  kUnsure,    // it cannot follow on from this state (progressive): the decoder must judge
};

struct JeResult {
  JeStop stop = JeStop::kWarning;
  uint64_t end = 0;
};

// A Huffman table ready for decoding.
struct JeLookup {
  uint16_t fast[512] = {};  // by the next 9 bits: length << 8 | symbol, 0 when longer
  int32_t maxcode[18] = {};
  int32_t valoff[18] = {};
  uint8_t vals[256] = {};
};

class JeReader {
 public:
  explicit JeReader(const JeLayout &layout);
  ~JeReader();
  JeReader(const JeReader &) = delete;
  JeReader &operator=(const JeReader &) = delete;
  bool usable() const { return usable_; }
  // Reads segs (one stream, in order) from state, whose next is a position in them. Stops at
  // the first MCU boundary at or after byte limit (0 = none). When states is given, the state
  // at every MCU boundary is appended. *state becomes the state at the stop.
  // known (optional) is asked at every MCU boundary whether the reading can stop there
  // (true), or may move *state on to a later MCU boundary of the same bytes, one that this
  // reading is known to reach from it (false, *state changed): the reading goes on from
  // there, and the states passed over are not appended.
  //
  // A progressive picture is read from its start first (state line 0): the reader keeps which
  // coefficients that reading made nonzero, and the states it appends (those whose next is at
  // or past record_from; of states at one byte, the last) can be taken up again, on any bytes,
  // as often as wanted (a later reading from the start forgets them). A reading taken up from
  // one of them that is given states starts the middle line (for a middle piece): its states
  // can be taken up too, until the next such reading or reading from the start. Any other
  // reading leaves nothing behind: its own states and end state cannot be taken up. Progressive
  // readings take no known.
  using Known = bool (*)(void *arg, JeState *state);
  JeResult run(const std::vector<JeSeg> &segs, JeState *state, uint64_t limit = 0,
               std::vector<JeState> *states = nullptr, Known known = nullptr, void *arg = nullptr,
               uint64_t record_from = 0);
  // Sequential pictures: while out is set, the readings append the DC value of every block
  // of the scan's first component, in the order the blocks come (a block's coefficient as the
  // decoder stores it).
  void collect_dc(std::vector<int16_t> *out) { dc_out_ = out; }

 private:
  struct Progressive;
  JeResult run_progressive(const std::vector<JeSeg> &segs, JeState *state, uint64_t limit,
                           std::vector<JeState> *states, uint64_t record_from);

  using Lookup = JeLookup;
  static bool build(const JeTable &t, Lookup *l);
  // A code and the value bits after it, read in one step (sequential pictures): by the next
  // kBothBits bits, the bits of both | (AC) the coefficients it moves on << 5, (DC) the
  // value's bits << 5; 0 when they are more.
  static constexpr int kBothBits = 11;
  using Both = uint16_t[1 << kBothBits];
  static void build_both(const Lookup &l, bool dc, Both *out);
  // A block's DC difference of n bits (value bits) into the state's prediction.
  void add_dc(JeState *s, int block, uint32_t bits, int n);
  JeLayout layout_;
  Lookup dc_[4], ac_[4];
  std::unique_ptr<Both[]> dc_both_, ac_both_;  // 4 each, sequential pictures only
  std::vector<int16_t> *dc_out_ = nullptr;
  bool usable_ = false;
  std::unique_ptr<Progressive> prog_;  // a progressive picture's scans and coefficients
};
