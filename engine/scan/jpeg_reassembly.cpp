// JPEG reassembly (see jpeg_reassembly.h): the decoder over memory pieces, the index of the
// sectors no file claims, the search for a break and its continuation, and the rewrite of the
// spans with the "joins" file beside them.
//
// The decoder is libjpeg-turbo's, fed through a source manager that hands it the pieces one
// after another; its error manager turns the first warning after the header (and every
// error) into a jump out of the decode, with the input position where it came. Pictures are
// decoded at 1/8 scale: the entropy data is decoded in full, each block gives one value.
#include "scan/jpeg_reassembly.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/fileobj.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/status.h"
#include "media/media.h"
#include "media/reader.h"
#include "modules/fm.h"
#include "modules/jpeg.h"
#include "scan/carve.h"
#include "scan/jpeg_entropy.h"
#include "scan/jpeg_join_fs_hint.h"

namespace {

constexpr uint64_t kSector = 512;
// Runs shorter than this without an end marker are not middle pieces: random data holds
// short runs of sectors that may be compressed data.
constexpr uint64_t kMinMiddleSectors = 4;
// Candidate breaks: sector boundaries from the upper bound back by at most this many.
constexpr int kMaxBreakSteps = 16;
// Candidate continuations: the first sectors of every run.
constexpr int kRunOffsets = 8;
// Rows decoded past a join before the full check of the file.
constexpr int kProbeRows = 3;
constexpr int kMaxPieces = 3;
// A middle piece of a progressive picture decodes cleanly for at least this long.
constexpr uint64_t kMinMiddleBytes = 8 * 1024;
constexpr int64_t kTrialsPerFile = 400;
// Joins looked at by the entropy reader alone, per picture: each costs the bytes from the last
// MCU boundary before the break to a short way past the join.
constexpr int64_t kQuickTrialsPerFile = 20000;
// How far past a join the entropy reader goes before a join costs one of the trials.
constexpr uint64_t kQuickWindow = 4096;
// The decoder takes up to eight bytes (sixteen, stuffed) ahead of the bits it uses: its
// warnings lie at most this far past the entropy reader's.
constexpr uint64_t kReadAhead = 64;
// The boundaries of a progressive picture's first piece kept before its lowest break: more
// than the bytes of any block or run of marker segments.
constexpr uint64_t kStateMargin = 16 * 1024;
// The decoder's work is bounded: pictures larger than this are not reassembled.
constexpr uint64_t kMaxPixels = 120ull * 1000 * 1000;
// The bytes of runs kept between trials: whole runs, and the heads of runs a first look reads.
constexpr size_t kRunCacheBytes = 16u << 20;
constexpr size_t kHeadCacheBytes = 16u << 20;
// The whole pass stops searching after this long: a card full of cut-off pictures with no
// continuations must not hold the scan for long.
constexpr double kPassSeconds = 120.0;

uint64_t floor_sector(uint64_t v) { return v / kSector * kSector; }

// The processor time of the calling thread: the pass's own cost, whatever else the machine runs.
double thread_cpu_seconds() {
  timespec t{};
  return clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0 ? static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9 : 0.0;
}
uint64_t ceil_sector(uint64_t v) { return (v + kSector - 1) / kSector * kSector; }

// ---- The decoder over memory pieces.

struct Seg {
  const uint8_t *p = nullptr;
  size_t n = 0;
};

struct Source {
  jpeg_source_mgr pub{};
  const std::vector<Seg> *segs = nullptr;
  std::vector<uint64_t> base;  // offset of each piece in the concatenation
  size_t cur = 0;
  uint64_t total = 0;
  bool ran_out = false;
};

struct Errors {
  jpeg_error_mgr pub{};
  std::jmp_buf jump;
  bool in_data = false;  // past the header: warnings count
  bool warned = false;
  uint64_t where = 0;    // the input position of the first warning or error
};

const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

uint64_t position(j_decompress_ptr c) {
  auto *s = reinterpret_cast<Source *>(c->src);
  if (s->ran_out) return s->total;
  const Seg &g = (*s->segs)[s->cur];
  return s->base[s->cur] + (g.n - s->pub.bytes_in_buffer);
}

void src_init(j_decompress_ptr) {}
void src_term(j_decompress_ptr) {}

boolean src_fill(j_decompress_ptr c) {
  auto *s = reinterpret_cast<Source *>(c->src);
  while (!s->ran_out && s->cur + 1 < s->segs->size()) {
    s->cur++;
    const Seg &g = (*s->segs)[s->cur];
    if (g.n > 0) {
      s->pub.next_input_byte = g.p;
      s->pub.bytes_in_buffer = g.n;
      return TRUE;
    }
  }
  // The pieces are used up: an end marker makes the decoder stop; the warning it raises for
  // the missing data ends the decode.
  s->ran_out = true;
  s->pub.next_input_byte = kFakeEoi;
  s->pub.bytes_in_buffer = 2;
  return TRUE;
}

void src_skip(j_decompress_ptr c, long count) {
  auto *s = reinterpret_cast<Source *>(c->src);
  if (count <= 0) return;
  auto left = static_cast<size_t>(count);
  while (left > s->pub.bytes_in_buffer) {
    left -= s->pub.bytes_in_buffer;
    s->pub.bytes_in_buffer = 0;
    src_fill(c);
    if (s->ran_out) return;
  }
  s->pub.next_input_byte += left;
  s->pub.bytes_in_buffer -= left;
}

[[noreturn]] void err_exit(j_common_ptr c) {
  auto *e = reinterpret_cast<Errors *>(c->err);
  e->warned = true;
  e->where = position(reinterpret_cast<j_decompress_ptr>(c));
  std::longjmp(e->jump, 1);
}

void err_emit(j_common_ptr c, int level) {
  auto *e = reinterpret_cast<Errors *>(c->err);
  if (level >= 0 || !e->in_data) return;
  e->warned = true;
  e->where = position(reinterpret_cast<j_decompress_ptr>(c));
  std::longjmp(e->jump, 1);
}

void err_output(j_common_ptr) {}

// What the rows at 1/8 scale are made of, for a sequential picture whose first component's
// blocks are the decoder's output pixels (YCbCr or grey, read as grey, that component at the
// picture's full sampling): each block's pixel comes from its DC value alone, so the entropy
// reader's DC values give the rows as the decoder does.
struct DcRows {
  bool ok = false;
  int q0 = 0;          // the DC quantizer of the first component
  int h = 1, v = 1;    // its blocks in an MCU, across and down (lines per MCU row: v)
  uint64_t width = 0;  // the pixels of a line
  uint64_t lines = 0;  // the lines of the picture
};

// A block's pixel at 1/8 scale from its DC coefficient, as the decoder's 1x1 transform makes
// it: the dequantised value divided by eight, rounded, and taken into the sample range as its
// range table does (out-of-range values wrap past twice the range).
int dc_pixel(int16_t coef, int q0) {
  const int x = (static_cast<int>(coef) * q0 + 4) >> 3;
  const int i = x & 1023;
  if (i < 128) return i + 128;
  if (i < 512) return 255;
  if (i < 896) return 0;
  return i - 896;
}

// Line y of the picture at 1/8 scale (rows.width pixels into out) from the DC values of the
// first component's blocks, in the order the blocks come, from the start of MCU row first_row
// (mpr MCUs a row); the values must reach past the line's MCU row.
void dc_line(const DcRows &rows, uint64_t mpr, const std::vector<int16_t> &dcs, uint64_t first_row, uint64_t y,
             JSAMPLE *out) {
  const auto h = static_cast<uint64_t>(rows.h), v = static_cast<uint64_t>(rows.v);
  const uint64_t mr = y / v - first_row, by = y % v;
  for (uint64_t x = 0; x < rows.width; ++x) {
    const uint64_t idx = (mr * mpr + x / h) * h * v + by * h + x % h;
    out[x] = static_cast<JSAMPLE>(dc_pixel(dcs[static_cast<size_t>(idx)], rows.q0));
  }
}

// Where a reading stands in its bytes: just past the last byte whose bits it has used (the
// whole bytes taken in ahead given back).
uint64_t reading_at(const JeState &s) { return s.next - static_cast<uint64_t>(s.nbits / 8); }

struct Decoded {
  bool header = false;       // the header was read
  bool clean = false;        // no warning; the end marker follows the last MCU
  bool progressive = false;
  bool ran_out = false;      // the pieces ended before the end marker
  bool probe_passed = false; // stopped after the probe rows, all clean
  bool too_large = false;    // the picture is beyond the decoder's bound: not decoded
  uint64_t where = 0;        // the first warning's position (or the length when it ran out)
  uint64_t end = 0;          // just past the end marker, when clean
  uint64_t data_start = 0;   // where the first scan's data begins
  int vs = 1;                // output lines per MCU row
  size_t rows_total = 0;     // MCU rows of the picture
  std::vector<uint64_t> row_end;  // input position after each MCU row (sequential only)
  std::vector<int> jumps;    // MCU rows whose top jumps sharply from the row above
  bool layout_ok = false;    // one sequential Huffman scan, or progressive Huffman scans: the
                             // entropy reader can follow it
  JeLayout layout;
  DcRows dc_rows;
};

struct DecodeOptions {
  uint64_t probe_at = 0;  // a join's position; with probe_rows, stop that many rows after it
  int probe_rows = 0;
  bool header_only = false;  // stop after the header
  std::vector<std::vector<JSAMPLE>> *lines = nullptr;  // the lines decoded (tests)
};

// The rows at 1/8 scale: each line's mean absolute difference from the line above. A line
// that starts an MCU row and differs much more than the lines before it is a jump.
class RowCheck {
 public:
  // The lines are given from first_line on (the same check as from the top once eight lines
  // are behind the first line looked at).
  explicit RowCheck(int first_line = 0) : pos_(first_line) {}
  void line(const JSAMPLE *row, size_t width, size_t step, int y, int vs, Decoded *out) {
    if (!prev_.empty() && width > 0) {
      uint64_t sum = 0;
      for (size_t x = 0; x < width; ++x) sum += static_cast<uint64_t>(std::abs(int(row[x * step]) - int(prev_[x])));
      const double d = static_cast<double>(sum) / static_cast<double>(width);
      if (y % vs == 0 && n_ >= 2) {
        const double avg = total_ / static_cast<double>(n_);
        if (d > 24.0 && d > 2.5 * avg + 8.0) out->jumps.push_back(y / vs);
      }
      // The recent lines set the scale.
      hist_[pos_ % 8] = d;
      pos_++;
      n_ = std::min<int>(n_ + 1, 8);
      total_ = 0;
      for (int i = 0; i < n_; ++i) total_ += hist_[i];
    }
    prev_.resize(width);
    for (size_t x = 0; x < width; ++x) prev_[x] = row[x * step];
  }

 private:
  std::vector<JSAMPLE> prev_;
  double hist_[8] = {};
  double total_ = 0;
  int n_ = 0;
  int pos_ = 0;
};

// Everything the decode touches lives here, made before the jump point.
struct DecodeState {
  jpeg_decompress_struct cinfo{};
  Errors err;
  Source src;
  std::vector<JSAMPLE> line;
  RowCheck rows;
  Decoded out;
};

// The layout of a progressive Huffman-coded 8-bit picture: its frame and first scan.
bool progressive_layout(const jpeg_decompress_struct &c, int maxh, int maxv, JeLayout *l) {
  if (c.num_components < 1 || c.num_components > 4 || c.comps_in_scan < 1 || c.comps_in_scan > 4) return false;
  auto up = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  l->progressive = true;
  l->comps = c.num_components;
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info &ci = c.comp_info[i];
    l->comp_id[i] = ci.component_id;
    l->comp_h[i] = ci.h_samp_factor;
    l->comp_v[i] = ci.v_samp_factor;
    l->comp_wide[i] = up(uint64_t{c.image_width} * static_cast<uint64_t>(ci.h_samp_factor), 8u * static_cast<uint64_t>(maxh));
    l->comp_high[i] = up(uint64_t{c.image_height} * static_cast<uint64_t>(ci.v_samp_factor), 8u * static_cast<uint64_t>(maxv));
  }
  l->mcus_across = up(c.image_width, 8u * static_cast<uint64_t>(maxh));
  l->mcus_down = up(c.image_height, 8u * static_cast<uint64_t>(maxv));
  l->scan_comps = c.comps_in_scan;
  for (int i = 0; i < c.comps_in_scan; ++i) {
    const jpeg_component_info *ci = c.cur_comp_info[i];
    if (ci == nullptr || ci->component_index < 0 || ci->component_index >= c.num_components) return false;
    l->scan_comp[i] = ci->component_index;
    l->scan_dc[i] = ci->dc_tbl_no;
    l->scan_ac[i] = ci->ac_tbl_no;
  }
  l->ss = c.Ss;
  l->se = c.Se;
  l->ah = c.Ah;
  l->al = c.Al;
  l->restart = c.restart_interval;
  return true;
}

// The layout of a picture whose first scan is its only one: sequential, Huffman-coded, 8-bit,
// every component in it; or of a progressive Huffman-coded 8-bit picture.
bool entropy_layout(const jpeg_decompress_struct &c, JeLayout *l) {
  if (c.arith_code || c.data_precision != 8 || c.image_width == 0 || c.image_height == 0) return false;
  int maxh = 1, maxv = 1;
  for (int i = 0; i < c.num_components; ++i) {
    maxh = std::max(maxh, c.comp_info[i].h_samp_factor);
    maxv = std::max(maxv, c.comp_info[i].v_samp_factor);
  }
  auto copy_tables = [&] {
    for (int t = 0; t < 4; ++t) {
      const JHUFF_TBL *dc = c.dc_huff_tbl_ptrs[t], *ac = c.ac_huff_tbl_ptrs[t];
      if (dc != nullptr) {
        l->dc[t].present = true;
        std::memcpy(l->dc[t].bits, dc->bits, sizeof l->dc[t].bits);
        std::memcpy(l->dc[t].vals, dc->huffval, sizeof l->dc[t].vals);
      }
      if (ac != nullptr) {
        l->ac[t].present = true;
        std::memcpy(l->ac[t].bits, ac->bits, sizeof l->ac[t].bits);
        std::memcpy(l->ac[t].vals, ac->huffval, sizeof l->ac[t].vals);
      }
    }
  };
  if (c.progressive_mode) {
    copy_tables();
    return progressive_layout(c, maxh, maxv, l);
  }
  if (c.comps_in_scan != c.num_components || c.comps_in_scan < 1 || c.comps_in_scan > MAX_COMPS_IN_SCAN) return false;
  auto up = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  l->blocks = 0;
  for (int i = 0; i < c.comps_in_scan; ++i) {
    const jpeg_component_info *ci = c.cur_comp_info[i];
    if (ci == nullptr || ci->dc_tbl_no < 0 || ci->dc_tbl_no > 3 || ci->ac_tbl_no < 0 || ci->ac_tbl_no > 3) return false;
    const int n = c.comps_in_scan == 1 ? 1 : ci->h_samp_factor * ci->v_samp_factor;
    for (int k = 0; k < n; ++k) {
      if (l->blocks >= 10) return false;
      l->dc_of[l->blocks] = ci->dc_tbl_no;
      l->comp_of[l->blocks] = i;
      l->ac_of[l->blocks] = ci->ac_tbl_no;
      l->blocks++;
    }
  }
  copy_tables();
  if (c.comps_in_scan == 1) {
    l->mcus_per_row = up(up(uint64_t{c.image_width} * c.cur_comp_info[0]->h_samp_factor, maxh), 8);
    l->mcus = l->mcus_per_row * up(up(uint64_t{c.image_height} * c.cur_comp_info[0]->v_samp_factor, maxv), 8);
  } else {
    l->mcus_per_row = up(c.image_width, 8u * maxh);
    l->mcus = l->mcus_per_row * up(c.image_height, 8u * maxv);
  }
  l->restart = c.restart_interval;
  return true;
}

DcRows dc_rows_of(const jpeg_decompress_struct &c, const Decoded &d) {
  DcRows r;
  if (!d.layout_ok || c.progressive_mode || c.num_components < 1 || c.comps_in_scan < 1) return r;
  if (c.jpeg_color_space != JCS_YCbCr && c.jpeg_color_space != JCS_GRAYSCALE) return r;
  const jpeg_component_info &y = c.comp_info[0];
  if (c.cur_comp_info[0] == nullptr || c.cur_comp_info[0]->component_index != 0) return r;
  int maxh = 1, maxv = 1;
  for (int i = 0; i < c.num_components; ++i) {
    maxh = std::max(maxh, c.comp_info[i].h_samp_factor);
    maxv = std::max(maxv, c.comp_info[i].v_samp_factor);
  }
  if (y.h_samp_factor != maxh || y.v_samp_factor != maxv) return r;
  if (y.quant_tbl_no < 0 || y.quant_tbl_no >= NUM_QUANT_TBLS || c.quant_tbl_ptrs[y.quant_tbl_no] == nullptr) return r;
  r.q0 = c.quant_tbl_ptrs[y.quant_tbl_no]->quantval[0];
  r.h = c.comps_in_scan == 1 ? 1 : y.h_samp_factor;
  r.v = c.comps_in_scan == 1 ? 1 : y.v_samp_factor;
  r.width = (uint64_t{c.image_width} + 7) / 8;
  r.lines = (uint64_t{c.image_height} + 7) / 8;
  r.ok = r.width > 0 && r.lines > 0;
  return r;
}

void decode_into(DecodeState *d, const std::vector<Seg> &segs, const DecodeOptions &o) {
  jpeg_decompress_struct &c = d->cinfo;
  c.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = err_exit;
  d->err.pub.emit_message = err_emit;
  d->err.pub.output_message = err_output;
  jpeg_create_decompress(&c);
  d->src.segs = &segs;
  d->src.base.resize(segs.size());
  for (size_t i = 0; i < segs.size(); ++i) {
    d->src.base[i] = d->src.total;
    d->src.total += segs[i].n;
  }
  d->src.pub.init_source = src_init;
  d->src.pub.fill_input_buffer = src_fill;
  d->src.pub.skip_input_data = src_skip;
  d->src.pub.resync_to_restart = jpeg_resync_to_restart;
  d->src.pub.term_source = src_term;
  d->src.pub.next_input_byte = segs.empty() ? kFakeEoi : segs[0].p;
  d->src.pub.bytes_in_buffer = segs.empty() ? 0 : segs[0].n;
  c.src = &d->src.pub;
  Decoded &out = d->out;

  if (setjmp(d->err.jump) != 0) {
    out.clean = false;
    out.where = d->err.where;
    out.ran_out = d->src.ran_out;
    return;
  }
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) return;
  out.header = true;
  out.progressive = c.progressive_mode != 0;
  out.data_start = position(&c);
  out.layout_ok = entropy_layout(c, &out.layout);
  out.dc_rows = dc_rows_of(c, out);
  if (static_cast<uint64_t>(c.image_width) * c.image_height > kMaxPixels || c.image_width == 0) {
    out.too_large = true;
    return;
  }
  if (o.header_only) return;
  d->err.in_data = true;
  c.scale_num = 1;
  c.scale_denom = 8;
  c.dct_method = JDCT_IFAST;
  c.do_fancy_upsampling = FALSE;
  c.do_block_smoothing = FALSE;
  if (c.jpeg_color_space == JCS_YCbCr || c.jpeg_color_space == JCS_GRAYSCALE) c.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&c);
  out.vs = std::max(1, c.max_v_samp_factor);
  if (c.comps_in_scan == 1 && !out.progressive) out.vs = 1;
  out.rows_total = (c.output_height + static_cast<unsigned>(out.vs) - 1) / static_cast<unsigned>(out.vs);
  const size_t step = static_cast<size_t>(c.output_components);
  d->line.resize(static_cast<size_t>(c.output_width) * step);
  JSAMPROW row = d->line.data();
  int probe_row = -1;
  while (c.output_scanline < c.output_height) {
    const int y = static_cast<int>(c.output_scanline);
    jpeg_read_scanlines(&c, &row, 1);
    if (o.lines != nullptr) o.lines->push_back(d->line);
    d->rows.line(row, c.output_width, step, y, out.vs, &out);
    if ((y + 1) % out.vs == 0 || c.output_scanline == c.output_height) {
      const uint64_t at = position(&c);
      out.row_end.push_back(at);
      if (o.probe_rows > 0 && !out.progressive) {
        if (probe_row < 0 && at > o.probe_at) probe_row = static_cast<int>(out.row_end.size()) - 1;
        if (probe_row >= 0 && static_cast<int>(out.row_end.size()) - 1 >= probe_row + o.probe_rows) {
          out.probe_passed = true;
          return;
        }
      }
    }
  }
  jpeg_finish_decompress(&c);
  out.ran_out = d->src.ran_out;
  if (d->src.ran_out) {
    out.where = d->src.total;
    return;
  }
  out.end = position(&c);
  out.clean = true;
}

Decoded decode(const std::vector<Seg> &segs, const DecodeOptions &o = {}) {
  auto d = std::make_unique<DecodeState>();
  decode_into(d.get(), segs, o);
  jpeg_destroy_decompress(&d->cinfo);
  return std::move(d->out);
}

// ---- Card bytes.

// Reads [start, start + len) of the medium; the bytes read (fewer at an error or the end).
std::vector<uint8_t> read_medium(Medium *m, uint64_t start, uint64_t len) {
  std::vector<uint8_t> buf;
  if (m == nullptr || start > static_cast<uint64_t>(INT64_MAX)) return buf;
  buf.resize(static_cast<size_t>(len));
  // With the scan's reader attached, positioned reads beside its stream: the stream's
  // read-ahead is not thrown away at every jump.
  if (m->rd != nullptr && reader_seek_direct(m->rd, m->start_pos + static_cast<int64_t>(start)) == 0) {
    uint64_t done = 0;
    while (done < len) {
      const int64_t got = reader_read_direct(m->rd, buf.data() + done, static_cast<int64_t>(len - done));
      if (got <= 0) break;
      done += static_cast<uint64_t>(got);
      if (done < len && reader_seek_direct(m->rd, m->start_pos + static_cast<int64_t>(start + done)) != 0) break;
    }
    buf.resize(static_cast<size_t>(done));
    return buf;
  }
  // Otherwise through the stream, in requests the reader accepts.
  uint64_t chunk = 4u << 20;
  if (m->rd != nullptr) chunk = std::min<uint64_t>(chunk, static_cast<uint64_t>(std::max<int32_t>(reader_max_request(m->rd), 512)));
  uint64_t done = 0;
  while (done < len) {
    const int64_t want = static_cast<int64_t>(std::min<uint64_t>(len - done, chunk));
    if (media_seek(m, static_cast<int64_t>(start + done)) != 0) break;
    const int64_t got = media_read(m, buf.data() + done, want);
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  buf.resize(static_cast<size_t>(done));
  return buf;
}

bool uniform(const uint8_t *p, size_t n) {
  return n > 0 && (p[0] == 0x00 || p[0] == 0xFF) && std::memcmp(p, p + 1, n - 1) == 0;
}

// ---- The claimed sectors and the runs of the rest.

struct Interval {
  uint64_t start;
  uint64_t end;
};

class Claims {
 public:
  void add(uint64_t start, uint64_t end) {
    if (end > start) iv_.push_back({floor_sector(start), ceil_sector(end)});
  }
  void finish() {
    std::sort(iv_.begin(), iv_.end(), [](const Interval &a, const Interval &b) { return a.start < b.start; });
    std::vector<Interval> merged;
    for (const Interval &i : iv_) {
      if (!merged.empty() && i.start <= merged.back().end) merged.back().end = std::max(merged.back().end, i.end);
      else merged.push_back(i);
    }
    iv_ = std::move(merged);
  }
  // Whether [start, end) overlaps a claimed interval (after finish or in_order adds).
  bool overlaps(uint64_t start, uint64_t end) const {
    auto it = std::upper_bound(iv_.begin(), iv_.end(), start, [](uint64_t v, const Interval &i) { return v < i.start; });
    if (it != iv_.begin() && std::prev(it)->end > start) return true;
    return it != iv_.end() && it->start < end;
  }
  const std::vector<Interval> &intervals() const { return iv_; }

 private:
  std::vector<Interval> iv_;
};

struct Run {
  uint64_t start = 0;
  uint64_t end = 0;      // past its last sector
  uint64_t eoi_end = 0;  // just past the end marker that ends it, 0 = none
  bool live = false;     // in the clusters of a live file of a volume found on the card
};

// Runs of unclaimed sectors that may be compressed data, over the whole medium.
// Empty, with *stopped, when the user stops the scan meanwhile.
// With skip (the intervals of live files' clusters, by start, apart), the runs that start in
// them are left out, and the sectors there are not read where no run can reach from
// outside: the state after a sector (a run goes on, or none does) depends on that sector
// alone, so only the last sector of such an interval needs reading.
std::vector<Run> index_runs(Medium *m, uint64_t size, const Claims &claims, const std::vector<Interval> *skip,
                            bool *stopped) {
  std::vector<Run> runs;
  Run cur;
  bool open = false;
  auto close = [&](uint64_t eoi) {
    if (!open) return;
    cur.eoi_end = eoi;
    if (eoi != 0 || (cur.end - cur.start) / kSector >= kMinMiddleSectors) runs.push_back(cur);
    open = false;
  };
  uint64_t pos = 0;
  bool last_ff = false;  // the open run's last sector ends with 0xFF
  const std::vector<Interval> &iv = claims.intervals();
  size_t next_claim = 0;
  size_t next_live = 0;
  // The end of the skipped interval that holds pos, or 0.
  auto live_end = [&](uint64_t at) -> uint64_t {
    if (skip == nullptr) return 0;
    while (next_live < skip->size() && (*skip)[next_live].end <= at) ++next_live;
    return next_live < skip->size() && (*skip)[next_live].start <= at ? (*skip)[next_live].end : 0;
  };
  constexpr uint64_t kChunk = 4u << 20;
  constexpr uint64_t kLiveChunk = 256u << 10;
  // The progress goes by the bytes of the medium passed, read or claimed.
  RateEstimator re;
  rate_estimator_init(&re);
  be_set_progress2(0, static_cast<int64_t>(size));
  while (pos + kSector <= size) {
    if (be_get_flag(kBeAbortRequested)) {
      *stopped = true;
      return {};
    }
    be_set_progress(static_cast<int64_t>(pos));
    be_set_time_remaining(rate_estimate(&re, pos, size));
    while (next_claim < iv.size() && iv[next_claim].end <= pos) ++next_claim;
    if (next_claim < iv.size() && iv[next_claim].start <= pos) {
      close(0);
      pos = iv[next_claim].end;
      continue;
    }
    // In a skipped interval with no run open: on to its last sector.
    const uint64_t in_live = live_end(pos);
    const uint64_t last_live = in_live != 0 ? floor_sector(in_live - 1) : 0;
    if (in_live != 0 && !open && last_live > pos) {
      pos = last_live;
      continue;
    }
    uint64_t stop = std::min(size, pos + (in_live != 0 ? kLiveChunk : kChunk));
    if (next_claim < iv.size()) stop = std::min(stop, iv[next_claim].start);
    if (skip != nullptr && in_live == 0 && next_live < skip->size()) stop = std::min(stop, (*skip)[next_live].start);
    stop = pos + floor_sector(stop - pos);
    if (stop <= pos) break;
    std::vector<uint8_t> buf = read_medium(m, pos, stop - pos);
    const uint64_t got = floor_sector(buf.size());
    uint64_t skip_to = 0;
    for (uint64_t at = 0; at < got; at += kSector) {
      if (in_live != 0 && !open && at > 0 && last_live > pos + at) {
        skip_to = last_live;
        break;
      }
      const uint8_t *p = buf.data() + at;
      // An end marker split across the boundary with the run's last sector ends the run
      // there: a run without an end marker holds none at all.
      if (open && cur.end == pos + at && p[0] == 0xD9 && last_ff) {
        cur.end = pos + at + kSector;
        close(pos + at + 1);
        last_ff = false;
        continue;
      }
      size_t eoi = 0;
      if (uniform(p, kSector) || !jpeg_join_plausible_data(p, kSector, &eoi)) {
        close(0);
        continue;
      }
      if (!open) {
        cur = Run{pos + at, pos + at, 0};
        open = true;
      }
      cur.end = pos + at + kSector;
      last_ff = p[kSector - 1] == 0xFF;
      if (eoi != 0) close(pos + at + eoi);
    }
    if (skip_to > pos) {
      pos = skip_to;
      continue;
    }
    if (got < stop - pos) {  // unreadable: the run ends; go on after it
      close(0);
      pos = pos + got + kSector;
      continue;
    }
    pos = stop;
  }
  close(0);
  if (skip != nullptr) {
    // The runs that start in the skipped intervals.
    size_t k = 0;
    std::vector<Run> kept;
    for (const Run &run : runs) {
      while (k < skip->size() && (*skip)[k].end <= run.start) ++k;
      if (k < skip->size() && (*skip)[k].start <= run.start) continue;
      kept.push_back(run);
    }
    runs = std::move(kept);
  }
  return runs;
}

// ---- The search.

struct Piece {
  uint64_t start = 0;
  std::vector<uint8_t> bytes;  // from start; the piece is a prefix of them
};

class Reassembler {
 public:
  Reassembler(Medium *m, uint64_t medium_size, int64_t max_file_size, JpegJoinStats *stats)
      : m_(m), size_(medium_size), max_size_(max_file_size > 0 ? static_cast<uint64_t>(max_file_size) : UINT64_MAX),
        stats_(stats), read_lock_(std::make_shared<std::mutex>()), halt_(std::make_shared<std::atomic<bool>>(false)) {}

  // A reassembler for another thread: the same index and live files' clusters, nothing
  // joined, its own caches; its reads of the medium take turns with this one's.
  std::unique_ptr<Reassembler> twin() const {
    auto t = std::make_unique<Reassembler>(m_, size_, 0, nullptr);
    t->max_size_ = max_size_;
    t->runs_ = runs_;
    t->allocated_ = allocated_;
    t->read_lock_ = read_lock_;
    t->halt_ = halt_;
    return t;
  }
  // Stops the searches of this reassembler and its twins (the pass ends).
  void halt() { halt_->store(true, std::memory_order_relaxed); }
  // The counters of what follows.
  void set_stats(JpegJoinStats *stats) { stats_ = stats; }
  // The claims of the pictures joined before, in place of this one's.
  void set_claims(std::vector<Interval> claims) { taken_ = std::move(claims); }
  // What the last reassemble's outcome rests on besides the claims it was given: the ranges
  // of the continuations it joined (each piece's run from where the piece begins), found free
  // of claims; and whether its search ran short (out of looks or trials, or stopped).
  const std::vector<Interval> &accepted() const { return accepted_; }
  bool ran_short() const { return trials_left_ < 0 || quick_left_ < 0 || stop_requested(); }

  // 0, or -1 when the user stopped the scan meanwhile. starts: the pictures to examine;
  // sound_files: the live files whose chains give their pieces.
  int build_index(const Claims &claims, std::vector<JpegJoinExtent> allocated, const std::vector<JpegJoinRecord> &sound_files,
                  const std::vector<uint64_t> &starts) {
    std::sort(allocated.begin(), allocated.end(), [](const JpegJoinExtent &a, const JpegJoinExtent &b) { return a.start < b.start; });
    allocated_ = std::move(allocated);
    // Runs that start in live files' clusters are searched only for a picture that starts
    // there too: without one, they are neither needed nor read.
    bool any_live = false;
    for (uint64_t s : starts) any_live = any_live || live(s);
    auto merged = [](std::vector<JpegJoinExtent> extents) {
      std::sort(extents.begin(), extents.end(), [](const JpegJoinExtent &a, const JpegJoinExtent &b) { return a.start < b.start; });
      std::vector<Interval> iv;
      for (const JpegJoinExtent &e : extents) {
        if (e.length == 0) continue;
        if (!iv.empty() && e.start <= iv.back().end) iv.back().end = std::max(iv.back().end, e.start + e.length);
        else iv.push_back({e.start, e.start + e.length});
      }
      return iv;
    };
    std::vector<Interval> skip = merged(allocated_);
    if (any_live) {
      // With one, the files whose chains are sound still hold only themselves: their
      // clusters are left out, but for a file that holds a picture to examine (one stored
      // inside it).
      std::vector<uint64_t> sorted_starts = starts;
      std::sort(sorted_starts.begin(), sorted_starts.end());
      std::vector<JpegJoinExtent> held;
      for (const JpegJoinRecord &file : sound_files) {
        bool hosts = false;
        for (const JpegJoinExtent &e : file.extents) {
          auto it = std::lower_bound(sorted_starts.begin(), sorted_starts.end(), e.start);
          hosts = hosts || (it != sorted_starts.end() && *it < e.start + e.length);
        }
        if (!hosts) held.insert(held.end(), file.extents.begin(), file.extents.end());
      }
      skip = merged(std::move(held));
    }
    bool stopped = false;
    runs_ = index_runs(m_, size_, claims, skip.empty() ? nullptr : &skip, &stopped);
    if (stopped) return -1;
    // A run is in live files' clusters when its first sector is.
    size_t in_live = 0;
    for (Run &run : runs_) {
      run.live = live(run.start);
      in_live += run.live ? 1 : 0;
    }
    trace_report("jpeg reassembly: %zu runs of unclaimed sectors, %zu of them in live files' clusters", runs_.size(),
                 in_live);
    return 0;
  }

  // Whether the byte at pos lies in the clusters of a live file.
  bool live(uint64_t pos) const {
    auto it = std::upper_bound(allocated_.begin(), allocated_.end(), pos,
                               [](uint64_t v, const JpegJoinExtent &e) { return v < e.start; });
    return it != allocated_.begin() && std::prev(it)->start + std::prev(it)->length > pos;
  }

  // The upper bound of the first piece's end: the first sector after the scan header that
  // cannot be compressed data, or the end of what was read. The bytes are from start.
  static uint64_t first_piece_bound(uint64_t start, const std::vector<uint8_t> &bytes, uint64_t data_start) {
    uint64_t s = ceil_sector(start + data_start);
    const uint64_t end = start + bytes.size();
    for (; s + kSector <= end; s += kSector) {
      const uint8_t *p = bytes.data() + (s - start);
      if (uniform(p, kSector) || !jpeg_join_plausible_data(p, kSector)) return s;
    }
    return floor_sector(end);
  }

  // Tries to find the pieces of the JPEG at start, whose parse read up to span_end. True with
  // *out when a join holds.
  bool reassemble(uint64_t start, uint64_t span_end, std::vector<JpegJoinExtent> *out) {
    trials_left_ = kTrialsPerFile;
    // A live file's clusters hold that file: they are searched only for a picture that
    // starts in them (a live file's own pieces), after everything else.
    own_live_ = live(start);
    const uint64_t len = std::min<uint64_t>(span_end - start, max_size_);
    accepted_.clear();
    Piece first{start, read(start, len)};
    if (first.bytes.size() < kSector) return false;
    std::vector<Seg> whole{{first.bytes.data(), first.bytes.size()}};
    // The first piece as it stands: its header, and where its reading fails.
    DecodeOptions header;
    header.header_only = true;
    Decoded as_is = decode(whole, header);
    if (!as_is.header || as_is.too_large) return false;
    reader_.reset();
    memo_clear();
    passed_ = {};
    std::vector<JeState> states;
    if (!as_is_from_reader(first, &as_is, &states)) {
      as_is = counted_decode(whole);
      if (!as_is.header || as_is.too_large) return false;
      if (as_is.clean) return false;  // it decodes as it stands: nothing to join
    }
    data_start_ = as_is.data_start;
    progressive_ = as_is.progressive;
    quick_left_ = kQuickTrialsPerFile;
    mcus_total_ = as_is.layout.mcus;
    reader_layout_restart_ = as_is.layout.restart;
    reader_rows_ = as_is.layout.mcus_per_row;
    dc_rows_ = as_is.dc_rows;
    const uint64_t bound = first_piece_bound(start, first.bytes, as_is.data_start);
    uint64_t warn = as_is.ran_out ? start + first.bytes.size() : start + as_is.where;
    const uint64_t upper = std::min(bound, floor_sector(std::max(warn, start + kSector)));
    // The entropy reader over the first piece: its state at every MCU boundary, for the
    // trials of every break (read already when the reading gave the first piece's verdict).
    if (!reader_ && as_is.layout_ok) {
      reader_ = std::make_unique<JeReader>(as_is.layout);
      if (reader_->usable()) {
        JeState st;
        st.next = as_is.data_start;
        // A progressive picture has many more boundaries (every block of every scan, a
        // thousand in an end-of-band run): only those the breaks can use are kept, from a
        // good way before the lowest break on.
        uint64_t keep_from = 0;
        const uint64_t reach = (kMaxBreakSteps + 1) * kSector + kStateMargin;
        if (progressive_ && upper - start > reach) keep_from = upper - start - reach;
        reader_->run({{first.bytes.data(), first.bytes.size()}}, &st, 0, &states, nullptr, nullptr, keep_from);
      } else {
        reader_.reset();
      }
    }
    // The expected length from the rows decoded before the first warning.
    expected_ = 0;
    const size_t rows = as_is.row_end.size();
    if (!progressive_ && rows >= 2 && as_is.rows_total > rows && as_is.row_end.back() > data_start_) {
      const double rate = static_cast<double>(as_is.row_end.back() - data_start_) / static_cast<double>(rows);
      expected_ = data_start_ + static_cast<uint64_t>(rate * static_cast<double>(as_is.rows_total)) + 2;
    }
    std::vector<JpegJoinExtent> prefix;
    std::vector<const uint8_t *> prefix_bytes;
    prefix.push_back({start, 0});
    prefix_bytes.push_back(first.bytes.data());
    chain_.assign(1, reader_ ? &states : nullptr);
    return extend(prefix, prefix_bytes, first.bytes.size(), upper, reader_ ? &states : nullptr, out);
  }

  // The first piece's reading as the decoder's would go, from the entropy reader (a sequential
  // picture whose reading fails in the piece: it stops where the decoder would warn, give or
  // take the bytes the decoder takes in ahead; the true break lies before it): where it fails,
  // and the MCU rows before, into *as_is (its header read). False when the decoder must read
  // it (a progressive picture, a layout the reader cannot follow, a piece that reads to the
  // picture's end). The reader, once it has read the piece, stays with its states.
  bool as_is_from_reader(const Piece &first, Decoded *as_is, std::vector<JeState> *states) {
    if (as_is->progressive || !as_is->layout_ok || as_is->layout.mcus_per_row == 0) return false;
    auto reader = std::make_unique<JeReader>(as_is->layout);
    if (!reader->usable()) return false;
    JeState st;
    st.next = as_is->data_start;
    const JeResult res = reader->run({{first.bytes.data(), first.bytes.size()}}, &st, 0, states);
    // The reader and its states serve the trials either way.
    reader_ = std::move(reader);
    if (res.stop != JeStop::kWarning && res.stop != JeStop::kRanOut) return false;
    as_is->ran_out = res.stop == JeStop::kRanOut;
    as_is->where = res.end;
    const uint64_t mpr = as_is->layout.mcus_per_row;
    as_is->rows_total = static_cast<size_t>(as_is->layout.mcus / mpr);
    as_is->row_end.clear();
    for (const JeState &x : *states)
      if (x.mcu > 0 && x.mcu % mpr == 0) as_is->row_end.push_back(reading_at(x));
    return true;
  }

 private:
  bool taken(uint64_t start, uint64_t end) const {
    for (const Interval &i : taken_)
      if (i.start < end && start < i.end) return true;
    return false;
  }

  // The bytes of a run, shared: a trial holds them while it uses them, though the cache lets
  // them go meanwhile.
  using Held = std::shared_ptr<const std::vector<uint8_t>>;

  // The first bytes of a run, as far as a first look reads.
  Held run_head(size_t r, uint64_t run_len) {
    auto it = heads_.find(r);
    if (it != heads_.end()) return it->second;
    if (head_bytes_ > kHeadCacheBytes) {
      heads_.clear();
      head_bytes_ = 0;
    }
    const uint64_t n = std::min<uint64_t>(run_len, kRunOffsets * kSector + kQuickWindow + 16 * 1024);
    auto b = std::make_shared<const std::vector<uint8_t>>(read(runs_[r].start, n));
    head_bytes_ += b->size();
    heads_.emplace(r, b);
    return b;
  }

  // The bytes of run r, at most cap of them: the same bytes whatever was read before.
  Held run_bytes(size_t r, uint64_t cap) {
    const Run &run = runs_[r];
    const uint64_t end = run.eoi_end != 0 ? run.eoi_end : run.end;
    const uint64_t want = std::min(end - run.start, cap);
    auto it = cache_.find(r);
    if (it != cache_.end() && it->second->size() == want) return it->second;
    if (it != cache_.end() && it->second->size() > want) {
      const std::vector<uint8_t> &all = *it->second;
      return std::make_shared<const std::vector<uint8_t>>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(want));
    }
    if (it != cache_.end()) {  // read short before: read again, in full
      cached_ -= it->second->size();
      cache_.erase(it);
    }
    if (cached_ > kRunCacheBytes) {
      cache_.clear();
      cached_ = 0;
    }
    auto b = std::make_shared<const std::vector<uint8_t>>(read(run.start, want));
    cached_ += b->size();
    cache_.emplace(r, b);
    return b;
  }

  // Reads of the medium, one thread at a time.
  std::vector<uint8_t> read(uint64_t start, uint64_t len) {
    std::lock_guard<std::mutex> hold(*read_lock_);
    return read_medium(m_, start, len);
  }

  // The last piece of prefix starts at prefix.back().start and may end at any sector boundary
  // up to upper (its bytes: last_bytes, available last_len of them). Finds the break and the
  // continuation; true with the extents of the whole file.
  bool extend(std::vector<JpegJoinExtent> prefix, std::vector<const uint8_t *> prefix_bytes, uint64_t last_len,
              uint64_t upper, const std::vector<JeState> *states, std::vector<JpegJoinExtent> *out) {
    const uint64_t last_start = prefix.back().start;
    uint64_t lowest = last_start + (prefix.size() == 1 ? data_start_ : 0);
    lowest = std::max(ceil_sector(lowest), last_start + kSector);
    uint64_t done_before = 0;
    for (size_t i = 0; i + 1 < prefix.size(); ++i) done_before += prefix[i].length;
    std::vector<uint64_t> breaks;
    for (int k = 0; k <= kMaxBreakSteps; ++k) {
      if (upper < lowest + k * kSector) break;
      const uint64_t b = upper - k * kSector;
      if (b - last_start > last_len) continue;
      breaks.push_back(b);
    }
    // Runs nearest to the last piece first.
    std::vector<size_t> order(runs_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto dist = [&](size_t i) { return runs_[i].start > upper ? runs_[i].start - upper : upper - runs_[i].start + 1; };
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return dist(x) < dist(y); });
    // Pairs of a break and a continuation, the likeliest first: the break at its bound and
    // the continuation at its run's start, then a sector off in either, and so on. Runs that
    // end at an end marker (last pieces) before the others (middle pieces).
    const int steps = static_cast<int>(breaks.size());
    // A run without an end marker can only be a middle piece (it holds no end marker, see
    // index_runs): none is taken for the last piece a picture may have, nor from a
    // continuation too short for a middle piece (see try_join).
    const int passes = prefix.size() + 1 < static_cast<size_t>(kMaxPieces) ? 2 : 1;
    const uint64_t min_middle = std::max(kMinMiddleSectors * kSector, progressive_ ? kMinMiddleBytes : 0);
    // Clusters that live files hold are searched last, and only for a live picture.
    for (int tier = 0; tier < (own_live_ ? 2 : 1); ++tier)
    for (int t = 0; t < steps + kRunOffsets - 1; ++t) {
      for (int pass = 0; pass < passes; ++pass) {
        for (int back = std::min(t, steps - 1); back >= 0 && t - back < kRunOffsets; --back) {
          const int k = t - back;
          const uint64_t b = breaks[static_cast<size_t>(back)];
          const uint64_t have = done_before + (b - last_start);
          if (have >= max_size_) continue;
          for (size_t r : order) {
            const Run &run = runs_[r];
            if ((run.eoi_end != 0) != (pass == 0) || run.live != (tier == 1)) continue;
            const uint64_t c = run.start + static_cast<uint64_t>(k) * kSector;
            if (c >= run.end) continue;
            const uint64_t run_end = run.eoi_end != 0 ? run.eoi_end : run.end;
            if (run.eoi_end == 0 && run_end - c < min_middle) continue;
            if (!length_fits(have, run_end - c, run.eoi_end != 0)) continue;
            // The continuation never overlaps the pieces before it, nor a file already joined.
            bool overlap = false;
            for (const JpegJoinExtent &e : prefix) {
              const uint64_t e_end = e.start + (e.length != 0 ? e.length : b - e.start);
              if (e.start < run_end && c < e_end) overlap = true;
            }
            if (overlap || taken(c, run_end)) continue;
            if (stop_requested()) return false;
            std::vector<JeState> middle;
            uint64_t stop = 0;
            if (states != nullptr) {
              if (--quick_left_ < 0) return false;
              const Quick q = passed_look(prefix, b - last_start, c, &stop)
                                  ? (--trials_left_ < 0 ? Quick::kOutOfTrials : Quick::kPassed)
                                  : quick_check(*states, prefix_bytes.back(), b - last_start, r, c, &middle, &stop);
              if (q == Quick::kOutOfTrials) return false;
              if (q == Quick::kRejected) continue;
              // A middle piece is worth a full decode only when some last piece can follow it.
              if (run.eoi_end == 0 && !last_piece_may_follow(have, r, c, middle, stop)) continue;
            } else if (--trials_left_ < 0) {
              return false;
            }
            if (try_join(prefix, prefix_bytes, b, r, c, states != nullptr ? &middle : nullptr, stop, out)) {
              accepted_.push_back({c, run_end});
              return true;
            }
          }
        }
      }
    }
    return false;
  }

  // Whether a continuation of len bytes after have fits the rate of the rows decoded in the
  // first piece: the remaining rows take about as many bytes per row as the first ones (a
  // factor of four either way is allowed; a middle piece is only bounded from above).
  bool length_fits(uint64_t have, uint64_t len, bool final_piece) const {
    if (expected_ == 0) return true;
    if (have + len > 4 * expected_ + 64 * 1024) return false;
    return !final_piece || expected_ <= have || len * 4 + 16 * 1024 >= expected_ - have;
  }

  enum class Quick { kPassed, kRejected, kOutOfTrials };

  // The entropy reader's look at a join: the last piece (its bytes from last, its states)
  // cut at b (from its start) and followed by the run r from c. A join it rejects would not
  // decode cleanly; one it passes is tried in full. Past the first few kilobytes of the
  // continuation a look costs one of the trials. For a run without an end marker *middle
  // gets the states in the continuation (from its start), for the search of a third piece.
  Quick quick_check(const std::vector<JeState> &states, const uint8_t *last, uint64_t b, size_t r, uint64_t c,
                    std::vector<JeState> *middle, uint64_t *stop_in_run = nullptr) {
    auto it = std::upper_bound(states.begin(), states.end(), b, [](uint64_t v, const JeState &s) { return v < s.next; });
    if (it == states.begin()) return --trials_left_ < 0 ? Quick::kOutOfTrials : Quick::kPassed;
    JeState st = *std::prev(it);
    const uint64_t from = st.next;
    const uint64_t from_mcu = st.mcu;
    const Run &run = runs_[r];
    // The first look needs only the head of the run; the whole run is read when the look
    // goes on past it.
    const uint64_t run_len = std::min<uint64_t>((run.eoi_end != 0 ? run.eoi_end : run.end) - run.start, max_size_);
    Held head_held = run_head(r, run_len);
    const std::vector<uint8_t> *head = head_held.get();
    const bool whole = head->size() >= run_len;
    if (c - run.start >= head->size()) {
      head_held = run_bytes(r, max_size_);
      head = head_held.get();
      if (c - run.start >= head->size()) return Quick::kRejected;
    }
    Held run_held;
    const uint64_t join = b - from;
    const bool final_piece = run.eoi_end != 0;
    uint64_t cn = head->size() - (c - run.start);
    std::vector<JeSeg> segs{{last + from, static_cast<size_t>(join)}, {head->data() + (c - run.start), static_cast<size_t>(cn)}};
    std::vector<JeState> seen;
    std::vector<JeState> *keep = final_piece ? nullptr : &seen;
    st.next = 0;
    if (stats_) stats_->quick++;
    if (progressive_) return quick_progressive(st, segs, r, c, join, run_len, head->size(), middle, stop_in_run);
    // The states in the continuation, for what later trials on the same run can learn.
    std::vector<JeState> seen_all;
    const uint64_t whole_len = join + (run_len - (c - run.start));
    KnownArg ka{this, c, join, join + cn, join + kQuickWindow, whole_len, head->data() + (c - run.start), final_piece,
                from_mcu};
    JeResult res = reader_->run(segs, &st, join + kQuickWindow, &seen_all, &Reassembler::known_end, &ka);
    bool charged = false;
    if (res.stop == JeStop::kLimit || (!whole && head->size() < run_len && res.stop == JeStop::kRanOut)) {
      charged = true;
      if (--trials_left_ < 0) return Quick::kOutOfTrials;
      if (head->size() < run_len) {
        run_held = run_bytes(r, max_size_);
        const std::vector<uint8_t> &rb = *run_held;
        if (c - run.start >= rb.size()) return Quick::kRejected;
        cn = rb.size() - (c - run.start);
        segs[1] = {rb.data() + (c - run.start), static_cast<size_t>(cn)};
        ka.length = join + cn;
        ka.cont = rb.data() + (c - run.start);
      }
      ka.limit = 0;
      // Moved on past the bytes there are (the run could not be read whole): the reading
      // would run out before.
      if (st.next > join + cn) return Quick::kRejected;
      res = reader_->run(segs, &st, 0, &seen_all, &Reassembler::known_end, &ka);
    }
    if (res.stop == JeStop::kKnown) return Quick::kRejected;
    // A stop that turns the join away turns away every trial on this run that meets it
    // before its picture is complete.
    if ((res.stop == JeStop::kWarning || res.stop == JeStop::kRanOut) &&
        (final_piece || (res.stop == JeStop::kWarning && res.end + kReadAhead + 8 * kSector + kMemoSlack < join + cn)))
      learn(seen_all, st, res.end, ka.cont, c, join, false);
    else if (!final_piece && res.stop == JeStop::kWarning)
      learn(seen_all, st, res.end, ka.cont, c, join, false, Learned::kNear);
    // So does a last piece whose MCUs all end too far before its end marker: a trial that
    // meets it needing no more MCUs ends there or sooner.
    if (final_piece && res.stop == JeStop::kComplete && res.end + 2 + kReadAhead + kMemoSlack < join + cn)
      learn(seen_all, st, res.end, ka.cont, c, join, true);
    // A middle piece read to the end of its whole run: what its MCUs are from each boundary.
    if (!final_piece && res.stop == JeStop::kRanOut && join + cn == whole_len)
      learn(seen_all, st, res.end, ka.cont, c, join, false, Learned::kRanOut);
    if (keep != nullptr) *keep = std::move(seen_all);
    bool pass = false;
    if (final_piece) {
      // Every MCU decoded, and the end marker right after (the decoder takes in a few bytes
      // beyond the last bit it uses without a word; more would be a warning).
      pass = res.stop == JeStop::kComplete && res.end <= join + cn && join + cn - res.end <= 2 + kReadAhead;
    } else {
      // A middle piece decodes cleanly to near the end of its run, for at least a few
      // sectors and a few MCU rows (see try_join; the decoder's position runs ahead of
      // the reader's by its read-ahead, and may count one row more past the join).
      const uint64_t rows = reader_rows_ > 0 ? (st.mcu - from_mcu) / reader_rows_ : 0;
      pass = res.stop == JeStop::kComplete ||
             (res.end > join && res.end + kReadAhead + 8 * kSector >= join + cn &&
              res.end + kReadAhead >= join + kMinMiddleSectors * kSector && rows + 1 >= kProbeRows);
    }
    // A join tried in full costs a trial, as one that took the reader far does.
    if (pass && !charged && --trials_left_ < 0) return Quick::kOutOfTrials;
    if (pass && middle != nullptr) {
      for (JeState &s : seen) {
        if (s.next < join) continue;
        s.next -= join;
        middle->push_back(s);
      }
    }
    if (stop_in_run != nullptr) *stop_in_run = res.end > join ? res.end - join : 0;
    return pass ? Quick::kPassed : Quick::kRejected;
  }

  // The look at a join of a progressive picture (see quick_check; st: the state the reading
  // takes up, segs: the first piece from there and the head of run r from c, head_len bytes
  // of the run). Its readings leave nothing to learn from: each reads on from the break to
  // its stop, the whole run when the head runs out. For a middle piece (middle given) the
  // reading keeps the states near the run's end, where the breaks before a last piece lie.
  Quick quick_progressive(const JeState &st, std::vector<JeSeg> segs, size_t r, uint64_t c, uint64_t join,
                          uint64_t run_len, uint64_t head_len, std::vector<JeState> *middle, uint64_t *stop_in_run) {
    const Run &run = runs_[r];
    const bool final_piece = run.eoi_end != 0;
    std::vector<JeState> seen;
    const bool keep = !final_piece && middle != nullptr;
    // The breaks after a middle piece lie a few sectors before where its reading stops,
    // itself some sectors before the run's end at most.
    const uint64_t reach = (kMaxBreakSteps + 2 + 8) * kSector + kReadAhead + kStateMargin;
    auto keep_from = [&](uint64_t length) { return length > reach ? length - reach : 0; };
    JeState at = st;
    const bool whole = head_len >= run_len;
    JeResult res = reader_->run(segs, &at, 0, keep && whole ? &seen : nullptr, nullptr, nullptr,
                                keep_from(join + segs[1].n));
    Held run_held;
    uint64_t cn = segs[1].n;
    if (res.stop == JeStop::kRanOut && !whole) {
      run_held = run_bytes(r, max_size_);
      const std::vector<uint8_t> &rb = *run_held;
      if (c - run.start >= rb.size()) return Quick::kRejected;
      cn = rb.size() - (c - run.start);
      segs[1] = {rb.data() + (c - run.start), static_cast<size_t>(cn)};
      at = st;
      seen.clear();
      res = reader_->run(segs, &at, 0, keep ? &seen : nullptr, nullptr, nullptr, keep_from(join + cn));
    }
    // A look that took the reader far costs one of the trials, as one tried in full does.
    const bool charged = res.end > join + kQuickWindow;
    if (charged && --trials_left_ < 0) return Quick::kOutOfTrials;
    bool pass = res.stop == JeStop::kUnsure;
    if (final_piece) {
      // Every scan read, and the end marker where the reading ends.
      pass = pass || (res.stop == JeStop::kComplete && res.end <= join + cn && join + cn - res.end <= 2 + kReadAhead);
    } else {
      // A middle piece reads cleanly to near the end of its run, for some kilobytes (see
      // try_join).
      pass = pass || (res.end > join && res.end + kReadAhead + 8 * kSector >= join + cn &&
                      res.end + kReadAhead >= join + kMinMiddleBytes);
    }
    if (pass && !charged && --trials_left_ < 0) return Quick::kOutOfTrials;
    if (pass && keep) {
      for (JeState &s : seen) {
        if (s.next < join) continue;
        s.next -= join;
        middle->push_back(s);
      }
    }
    if (stop_in_run != nullptr) *stop_in_run = res.end > join ? res.end - join : 0;
    return pass ? Quick::kPassed : Quick::kRejected;
  }

  // Whether the entropy reader lets some last piece follow the middle piece of run r from c
  // (have bytes before it; its states; the reader stopped stop bytes into it). The breaks
  // and continuations looked at hold every pair the search after a full decode of the
  // middle would try (the decoder stops within a few bytes of the reader), so when none
  // passes, that search would join nothing. True as well when the looks run out.
  bool last_piece_may_follow(uint64_t have, size_t r, uint64_t c, const std::vector<JeState> &middle, uint64_t stop) {
    passed_ = {};
    const Run &mid = runs_[r];
    const Held held = run_bytes(r, max_size_);
    const std::vector<uint8_t> &rb = *held;
    if (c - mid.start >= rb.size() || middle.empty()) return true;
    const uint8_t *cp = rb.data() + (c - mid.start);
    const uint64_t cn = rb.size() - (c - mid.start);
    const uint64_t upper = floor_sector(std::min<uint64_t>(cn, stop + kReadAhead));
    // The likeliest pairs first, as the search orders them: a break a sector lower before a
    // continuation a sector into its run. A continuation that misses its run's start by some
    // sectors often reads on to the run's end before it fails, so the true pair is met
    // before most of those.
    constexpr int kBreaks = kMaxBreakSteps + 2;
    for (int t = 0; t < kBreaks + kRunOffsets - 1; ++t) {
      for (int k = std::min(t, kBreaks - 1); k >= 0 && t - k < kRunOffsets; --k) {
        const int off = t - k;
        if (upper < static_cast<uint64_t>(k + 1) * kSector) continue;
        const uint64_t b = upper - static_cast<uint64_t>(k) * kSector;
        const uint64_t have2 = have + b;
        if (have2 >= max_size_) continue;
        for (size_t r2 = 0; r2 < runs_.size(); ++r2) {
          const Run &run = runs_[r2];
          if (r2 == r || run.eoi_end == 0 || (run.live && !own_live_)) continue;
          const uint64_t c2 = run.start + static_cast<uint64_t>(off) * kSector;
          if (c2 >= run.end || !length_fits(have2, run.eoi_end - c2, true)) continue;
          if (--quick_left_ < 0 || stop_requested()) return true;
          uint64_t stop2 = 0;
          const Quick q = quick_check(middle, cp, b, r2, c2, nullptr, &stop2);
          if (q == Quick::kPassed) passed_ = {true, have, c, b, c2, stop2};
          if (q != Quick::kRejected) return true;
        }
      }
    }
    return false;
  }

  // Whether the look at the last piece from c after the middle piece of prefix cut at b (from
  // its start) is the one that last_piece_may_follow passed just before, for the same middle
  // piece (the same states and bytes): the search for the last piece takes its outcome (with
  // *stop_in_run) instead of reading the piece again. A look is taken once.
  bool passed_look(const std::vector<JpegJoinExtent> &prefix, uint64_t b, uint64_t c, uint64_t *stop_in_run) {
    if (!passed_.valid || prefix.size() != 2 || prefix[0].length != passed_.first_len ||
        prefix[1].start != passed_.mid_start || b != passed_.b || c != passed_.c)
      return false;
    *stop_in_run = passed_.stop;
    passed_ = {};
    return true;
  }

  // Compressed data resynchronises: wherever two trials on the same run meet at the same
  // MCU boundary (the same bit of the same bytes, the same place among the restart markers),
  // the rest of their reading is the same, but for where the picture's MCUs run out. (The
  // reader takes bytes in ahead of the bits it uses, at moments that depend on where its
  // reading began, so the place is the bit, not the byte it has reached.) Where a reading of a run stopped (at a warning, or completing the picture too far
  // before its end marker), its boundaries are kept, one in eight by position, with the MCUs
  // from each to the stop and where the stop lay. A later trial that meets one:
  //   - stops at the same warning when its picture needs more MCUs than that: rejected;
  //   - completes before the warning when it needs no more, and for a last piece that is
  //     too early when the warning lay too far before the end marker: rejected;
  //   - completes at or before an early completion when it needs no more MCUs: rejected;
  //   - needs more MCUs than an early completion: its reading is that of the earlier trial
  //     up to there, so it goes on from the state kept at that completion.
  // A middle piece's reading that ran out at the end of its run, or stopped at a warning
  // near it, is kept too (the MCUs from each boundary to there): a later trial that meets it
  // stops there with as many MCUs more, and is rejected at once when those are too few for a
  // middle piece, or the stop lies too early in its continuation (see quick_check).
  // So a continuation is read once, however many breaks are tried against it.
  struct MemoEntry {
    uint64_t at = 0;      // medium position of the place; 0: an empty slot
    uint32_t key = 0;     // the bits of the byte before it not yet used, and the place among
                          // the restart markers' numbers
    int32_t stop_n = -1;  // MCUs to a stop at a warning, -1: none known
    int32_t clean_n = 0;  // MCUs read cleanly to an early completion, 0: none known
    uint32_t stop = 0;    // the warning in ends_
    uint32_t clean = 0;   // the completion in ends_
    int32_t out_n = -1;   // MCUs to the end of a middle piece's run, read cleanly; -1: none known
    int32_t near_n = -1;  // MCUs to a warning near the end of a middle piece's run; -1: none known
    uint32_t near = 0;    // that warning in ends_
  };
  struct MemoEnd {
    uint64_t at = 0;   // the medium position: of the warning, or the next byte at the completion
    uint64_t buf = 0;  // at a completion, the reader's bits in hand
    int32_t nbits = 0;
  };
  // Two readings at the same bit may stand this many bytes apart at a stop (the bytes taken
  // in ahead, stuffed): a stop learned this near a limit is not used against it.
  static constexpr uint64_t kMemoSlack = 32;
  // The table's size is bounded (16 MiB): past it nothing more is learned.
  static constexpr size_t kMemoMaxSlots = size_t{1} << 19;
  struct KnownArg {
    Reassembler *self;
    uint64_t c;            // the continuation's medium position
    uint64_t join;         // its position in the reading
    uint64_t length;       // the bytes of the reading
    uint64_t limit;        // the reading's byte limit, 0 = none
    uint64_t whole;        // the bytes of the reading once the whole run is read
    const uint8_t *cont;   // the continuation's bytes: those of the reading from join on
    bool final_piece;
    uint64_t from_mcu;     // the MCUs before the reading
  };
  // The bits used lie in the continuation once this far into it.
  static constexpr uint64_t kMemoLead = 24;

  // Where a state stands: the reading position just past the data bytes whose bits it has
  // used (stuffed FF 00, with any fill bytes, taken whole), and the bits of the data byte
  // before it not yet used (0-7). False when that byte lies before the continuation (cont,
  // from join on) or too near its start.
  static bool place(const JeState &s, const uint8_t *cont, uint64_t join, uint64_t *pos, int *rest) {
    uint64_t p = s.next;
    // Steps back over one data byte; false at the continuation's start.
    auto back = [&] {
      if (p <= join) return false;
      if (cont[p - 1 - join] == 0x00 && p - 1 > join && cont[p - 2 - join] == 0xFF) {
        p -= 2;
        while (p > join && cont[p - 1 - join] == 0xFF) --p;
      } else {
        --p;
      }
      return true;
    };
    for (int i = 0; i < s.nbits / 8; ++i)
      if (!back()) return false;
    *pos = p;
    *rest = s.nbits % 8;
    if (p < join + kMemoLead) return false;
    if (*rest != 0 && !back()) return false;
    return true;
  }
  uint32_t memo_key(const JeState &s, int rest) const {
    const unsigned ri = reader_layout_restart_;
    const uint64_t phase = ri != 0 ? s.mcu % (8ull * ri) : 0u;
    return static_cast<uint32_t>(rest) | static_cast<uint32_t>(phase) << 7;
  }
  static bool sampled(uint64_t at) { return ((at * 0x9E3779B97F4A7C15ull) >> 61) == 0; }
  size_t memo_slot(uint64_t at, uint32_t key) const {
    const uint64_t h = (at ^ (uint64_t{key} << 40)) * 0xD6E8FEB86659FD93ull;
    return static_cast<size_t>(h >> 32) & (memo_.size() - 1);
  }
  const MemoEntry *memo_find(uint64_t at, uint32_t key) const {
    if (memo_count_ == 0) return nullptr;
    for (size_t i = memo_slot(at, key);; i = (i + 1) & (memo_.size() - 1)) {
      const MemoEntry &e = memo_[i];
      if (e.at == 0) return nullptr;
      if (e.at == at && e.key == key) return &e;
    }
  }
  // Adds what is known at a place to what was known there (a later early completion lies
  // further on). False when the table is full.
  bool memo_add(const MemoEntry &entry) {
    if ((memo_count_ + 1) * 2 > memo_.size()) {
      if (memo_.size() >= kMemoMaxSlots) return false;
      std::vector<MemoEntry> old(std::max<size_t>(memo_.size() * 2, 4096));
      old.swap(memo_);
      memo_count_ = 0;
      for (const MemoEntry &e : old)
        if (e.at != 0) memo_add(e);
    }
    for (size_t i = memo_slot(entry.at, entry.key);; i = (i + 1) & (memo_.size() - 1)) {
      MemoEntry &e = memo_[i];
      if (e.at == entry.at && e.key == entry.key) {
        if (e.stop_n < 0 && entry.stop_n >= 0) {
          e.stop_n = entry.stop_n;
          e.stop = entry.stop;
        }
        if (entry.clean_n > e.clean_n) {
          e.clean_n = entry.clean_n;
          e.clean = entry.clean;
        }
        if (e.out_n < 0) e.out_n = entry.out_n;
        if (e.near_n < 0 && entry.near_n >= 0) {
          e.near_n = entry.near_n;
          e.near = entry.near;
        }
        return true;
      }
      if (e.at == 0) {
        e = entry;
        memo_count_++;
        return true;
      }
    }
  }
  void memo_clear() {
    std::vector<MemoEntry>().swap(memo_);
    std::vector<MemoEnd>().swap(ends_);
    memo_count_ = 0;
  }

  static bool known_end(void *arg, JeState *s) {
    auto *a = static_cast<KnownArg *>(arg);
    Reassembler *self = a->self;
    if (self->memo_count_ == 0 || s->next < a->join + kMemoLead) return false;
    uint64_t pos = 0;
    int rest = 0;
    if (!place(*s, a->cont, a->join, &pos, &rest)) return false;
    const uint64_t at = a->c + (pos - a->join);
    if (!sampled(at)) return false;
    const MemoEntry *e = self->memo_find(at, self->memo_key(*s, rest));
    if (e == nullptr) return false;
    const uint64_t total = self->mcus_total_;
    if (!a->final_piece && (e->out_n >= 0 || e->near_n >= 0)) {
      // It stops there with this many MCUs, unless they complete the picture first: fewer
      // than two rows' worth past its start is no middle piece, nor is a warning (give or
      // take the bytes taken in ahead) before a middle piece's least length.
      const uint64_t rows = self->reader_rows_;
      auto too_few = [&](int32_t n) {
        const uint64_t mcus = s->mcu + static_cast<uint64_t>(n);
        return mcus < total && (rows == 0 || mcus - a->from_mcu < (kProbeRows - 1) * rows);
      };
      if (e->out_n >= 0 && too_few(e->out_n)) return true;
      if (e->near_n >= 0 && s->mcu + static_cast<uint64_t>(e->near_n) < total &&
          (too_few(e->near_n) ||
           self->ends_[e->near].at + kReadAhead + kMemoSlack < a->c + kMinMiddleSectors * kSector))
        return true;
    }
    if (e->stop_n >= 0) {
      if (s->mcu + static_cast<uint64_t>(e->stop_n) < total) return true;
      // It completes at or before the warning's position (give or take the bytes taken in
      // ahead): too early for a last piece when that lies far before the end marker.
      if (a->final_piece && self->ends_[e->stop].at + 2 + kReadAhead + kMemoSlack < a->c + (a->length - a->join))
        return true;
    }
    if (e->clean_n <= 0) return false;
    const auto k = static_cast<uint64_t>(e->clean_n);
    if (s->mcu + k >= total) return true;  // it completes there or before: too early
    // It reads on past that completion: from the state there.
    const MemoEnd &to = self->ends_[e->clean];
    const uint64_t next = a->join + (to.at - a->c);
    const bool fits = next <= a->length || (a->limit != 0 && next >= a->limit && next <= a->whole);
    if (!fits || next <= s->next) return false;
    s->next = next;
    s->buf = to.buf;
    s->nbits = to.nbits;
    s->mcu += k;
    return false;
  }

  // The places seen, with the MCUs to the stop: a warning at stop_end, or (early) a
  // completion too far before the end marker, in the state stop; for a middle piece, a
  // warning near the end of its run, or the run's end reached.
  enum class Learned { kStop, kNear, kRanOut };
  void learn(const std::vector<JeState> &seen, const JeState &stop, uint64_t stop_end, const uint8_t *cont, uint64_t c,
             uint64_t join, bool early, Learned kind = Learned::kStop) {
    if (memo_.size() >= kMemoMaxSlots && (memo_count_ + 1) * 2 > memo_.size()) return;
    if (stop_end < join || ends_.size() >= UINT32_MAX) return;
    const auto end = static_cast<uint32_t>(ends_.size());
    bool used = false;
    for (const JeState &s : seen) {
      if (s.next < join + kMemoLead || s.mcu > stop.mcu || (early && s.mcu == stop.mcu)) continue;
      uint64_t pos = 0;
      int rest = 0;
      if (!place(s, cont, join, &pos, &rest)) continue;
      const uint64_t at = c + (pos - join);
      if (!sampled(at)) continue;
      const uint64_t n = stop.mcu - s.mcu;
      if (n > static_cast<uint64_t>(INT32_MAX)) continue;
      MemoEntry entry;
      entry.at = at;
      entry.key = memo_key(s, rest);
      if (kind == Learned::kRanOut) {
        entry.out_n = static_cast<int32_t>(n);
      } else if (kind == Learned::kNear) {
        entry.near_n = static_cast<int32_t>(n);
        entry.near = end;
      } else if (early) {
        entry.clean_n = static_cast<int32_t>(n);
        entry.clean = end;
      } else {
        entry.stop_n = static_cast<int32_t>(n);
        entry.stop = end;
      }
      if (!memo_add(entry)) break;
      used = true;
    }
    if (!used || kind == Learned::kRanOut) return;
    if (early) ends_.push_back({c + (stop.next - join), stop.buf, stop.nbits});
    else ends_.push_back({c + (stop_end - join), 0, 0});
  }

  Decoded counted_decode(const std::vector<Seg> &segs, const DecodeOptions &o = {}) {
    if (stats_) stats_->decodes++;
    return decode(segs, o);
  }

  bool stop_requested() const {
    return be_get_flag(kBeAbortRequested) || be_get_flag(kBeFinishEarlyRequested) || halt_->load(std::memory_order_relaxed);
  }

  bool try_join(const std::vector<JpegJoinExtent> &prefix, const std::vector<const uint8_t *> &prefix_bytes, uint64_t b,
                size_t r, uint64_t c, const std::vector<JeState> *middle_states, uint64_t reader_stop,
                std::vector<JpegJoinExtent> *out) {
    if (stats_) stats_->trials++;
    uint64_t have = 0;
    std::vector<Seg> segs;
    for (size_t i = 0; i + 1 < prefix.size(); ++i) {
      segs.push_back({prefix_bytes[i], static_cast<size_t>(prefix[i].length)});
      have += prefix[i].length;
    }
    const uint64_t last_start = prefix.back().start;
    segs.push_back({prefix_bytes.back(), static_cast<size_t>(b - last_start)});
    have += b - last_start;
    const Run &run = runs_[r];
    // Held to the end: the pieces after this one are looked for with its bytes.
    const Held held = run_bytes(r, max_size_ - have);
    const std::vector<uint8_t> &rb = *held;
    if (c - run.start >= rb.size()) return false;
    const uint8_t *cp = rb.data() + (c - run.start);
    const size_t cn = rb.size() - static_cast<size_t>(c - run.start);
    segs.push_back({cp, cn});

    // A cheap probe first: a few rows past the join. A last piece that the entropy reader
    // passed needs none: it decodes to the end marker, and the full decode makes every check
    // the probe would. A middle piece whose rows the reader is sure of needs none either.
    const bool quick_passed = middle_states != nullptr && run.eoi_end != 0;
    const std::vector<ChainPiece> chain = chain_of(prefix, b);
    std::vector<JeSeg> file;
    for (const Seg &g : segs) file.push_back({g.p, g.n});
    uint64_t sure_to = 0;
    const bool rows_sure = !progressive_ && !quick_passed && middle_states != nullptr &&
                           smooth_at(chain, file, have, kProbeRows, &sure_to);
    if (!progressive_ && !quick_passed && !rows_sure) {
      DecodeOptions probe;
      probe.probe_at = have;
      probe.probe_rows = kProbeRows;
      Decoded p = counted_decode(segs, probe);
      if (!p.probe_passed && !p.clean && !(p.ran_out && p.where >= have + kSector)) return false;
      if (rejected_by_rows(p, have)) return false;
    }
    // A middle piece of a sequential picture that the entropy reader read through, to a stop
    // in its run short of the picture's last MCU, and that the probe (or the reader's look at
    // its rows) let through, is not decoded in full on its own: the search for the piece
    // after it goes on from the reader's stop (the decoder's first warning lies within the
    // MCU the reader stops in), and the judgement of the whole file, once a last piece is
    // found, checks that the piece holds MCU rows enough (see confirmed_joins and
    // unconfirmed_sure). The look at the join stays: a wrong middle piece that the reader
    // reads cleanly (compressed data falls back into step) shows at the join, and is turned
    // away there before any search for a piece after it.
    if (!progressive_ && middle_states != nullptr && run.eoi_end == 0 && !middle_states->empty() &&
        middle_states->back().mcu < mcus_total_) {
      if (static_cast<int>(prefix.size()) + 1 >= kMaxPieces) return false;
      const uint64_t past = std::min<uint64_t>(reader_stop, cn);
      if (past < kMinMiddleSectors * kSector || c + past + 8 * kSector < run.end) return false;
      std::vector<JpegJoinExtent> extents = prefix;
      extents.back().length = b - last_start;
      extents.push_back({c, 0});
      std::vector<const uint8_t *> bytes = prefix_bytes;
      bytes.push_back(cp);
      unconfirmed_.push_back({have, rows_sure ? sure_to : 0});
      chain_.push_back(middle_states);
      const bool joined = extend(extents, bytes, cn, c + floor_sector(past), middle_states, out);
      chain_.pop_back();
      unconfirmed_.pop_back();
      return joined;
    }
    std::vector<JpegJoinExtent> extents = prefix;
    extents.back().length = b - last_start;
    // A last piece that the reader read to its end marker needs no decode when the reader is
    // sure of the rows at every join.
    if (quick_passed && !progressive_ && reader_stop + 2 == cn && c + cn == run.eoi_end && cp[cn - 2] == 0xFF &&
        cp[cn - 1] == JPEG_EOI && smooth_at(chain, file, have, 0) && unconfirmed_sure(chain, file)) {
      if (stats_) stats_->by_reader++;
      extents.push_back({c, cn});
      *out = extents;
      return true;
    }
    Decoded full = counted_decode(segs);
    if (!progressive_ && rejected_by_rows(full, have)) return false;
    if (full.clean && full.end > have) {
      if (!unconfirmed_.empty()) {
        std::vector<uint64_t> joins;  // where each piece after the first begins in the file
        uint64_t at = 0;
        for (size_t i = 0; i + 1 < prefix.size(); ++i) joins.push_back(at += prefix[i].length);
        joins.push_back(have);
        if (!confirmed_joins(full, joins)) return false;
      }
      extents.push_back({c, full.end - have});
      *out = extents;
      return true;
    }
    // Clean well past the join, up to a warning or to the end of the run: a middle piece,
    // whose own break lies before that point; the search goes on from there.
    if (!full.clean && full.where > have && run.eoi_end == 0 && c + (full.where - have) + 8 * kSector >= run.end &&
        static_cast<int>(extents.size()) + 1 < kMaxPieces) {
      const uint64_t past = std::min<uint64_t>(full.where - have, cn);
      int rows_past = 0;
      for (uint64_t e : full.row_end) rows_past += e > have && e <= full.where ? 1 : 0;
      const bool long_enough = progressive_ ? past >= kMinMiddleBytes : rows_past >= kProbeRows;
      if (long_enough && past >= kMinMiddleSectors * kSector) {
        std::vector<const uint8_t *> bytes = prefix_bytes;
        extents.push_back({c, 0});
        bytes.push_back(cp);
        chain_.push_back(middle_states);
        const bool joined = extend(extents, bytes, cn, c + floor_sector(past), middle_states, out);
        chain_.pop_back();
        return joined;
      }
    }
    return false;
  }

  // ---- The reader's look at the rows at a join (sequential pictures).

  // A piece of the file in hand: where it begins in the file, its bytes, and the reader's
  // states in it (their positions from the piece's start).
  struct ChainPiece {
    uint64_t at = 0;
    uint64_t len = 0;
    const std::vector<JeState> *states = nullptr;
  };
  // The pieces of prefix, the last one cut at b, with the states of each.
  std::vector<ChainPiece> chain_of(const std::vector<JpegJoinExtent> &prefix, uint64_t b) const {
    std::vector<ChainPiece> chain;
    if (chain_.size() != prefix.size()) return chain;
    uint64_t at = 0;
    for (size_t i = 0; i < prefix.size(); ++i) {
      const uint64_t len = i + 1 < prefix.size() ? prefix[i].length : b - prefix[i].start;
      chain.push_back({at, len, chain_[i]});
      at += len;
    }
    return chain;
  }

  static bool stop_at_mcu(void *arg, JeState *s) { return s->mcu >= *static_cast<const uint64_t *>(arg); }

  // Whether the reader is sure that the decoder of the file (its pieces: file; those before
  // the join at position join: chain) finds no jump at the join (see rejected_by_rows: every
  // row it might take for the join's row is looked at, whatever bytes it has taken in ahead;
  // where not sure, the decoder judges),
  // and reads rows_past more MCU rows cleanly after the join's row (the probe's rows), or, with
  // rows_past 0, reads on to the rows it looks at or the picture's end. It reads the DC values
  // from a state of the chain some rows before the join (the decoder's check weighs each line
  // against the eight before it). False when it cannot be sure. *read_to: the end of the bytes
  // the reading took, when sure.
  bool smooth_at(const std::vector<ChainPiece> &chain, const std::vector<JeSeg> &file, uint64_t join, int rows_past,
                 uint64_t *read_to = nullptr) {
    if (!dc_rows_.ok || !reader_ || reader_rows_ == 0 || chain.empty()) return false;
    const uint64_t mpr = reader_rows_;
    const auto v = static_cast<uint64_t>(dc_rows_.v);
    const auto h = static_cast<uint64_t>(dc_rows_.h);
    // The join's row, near enough: the last row the chain's states begin before the join.
    uint64_t join_row = 0;
    for (const ChainPiece &p : chain) {
      if (p.states == nullptr) continue;
      for (const JeState &st : *p.states) {
        if (st.next > p.len || p.at + st.next > join) break;
        if (st.mcu % mpr == 0) join_row = st.mcu / mpr;
      }
    }
    // A state with its DC values where a row begins, lines enough before the lowest row the
    // decoder may take for the join's row.
    const uint64_t back = (9 + v - 1) / v + 1;
    uint64_t start_row = join_row > back ? join_row - back : 0;
    const JeState *from = nullptr;
    uint64_t from_at = 0;
    for (;;) {
      for (const ChainPiece &p : chain) {
        if (p.states == nullptr) continue;
        auto it = std::lower_bound(p.states->begin(), p.states->end(), start_row * mpr,
                                   [](const JeState &st, uint64_t m) { return st.mcu < m; });
        if (it != p.states->end() && it->mcu == start_row * mpr && it->next <= p.len && it->dc_known) {
          from = &*it;
          from_at = p.at;
          break;
        }
      }
      if (from != nullptr || start_row == 0) break;
      --start_row;
    }
    if (from == nullptr) return false;
    JeState st = *from;
    st.next += from_at;
    const uint64_t first_mcu = st.mcu;
    // The join's row is join_row or the next, and the decoder may take the row after it for
    // it (its position counts a stuffed byte once, ours may count it twice); the rows looked at
    // go two past that, the probe's rows_past.
    const auto ahead = static_cast<uint64_t>(std::max(rows_past + 1, 3));
    uint64_t stop_mcu = std::min<uint64_t>(mcus_total_, (join_row + 3 + ahead) * mpr);
    std::vector<int16_t> dcs;
    std::vector<JeState> seen;
    reader_->collect_dc(&dcs);
    const JeResult res = reader_->run(file, &st, 0, &seen, &Reassembler::stop_at_mcu, &stop_mcu);
    reader_->collect_dc(nullptr);
    if ((res.stop != JeStop::kKnown && res.stop != JeStop::kComplete) || seen.empty()) return false;
    // Where each row read begins.
    std::vector<uint64_t> row_at;
    for (const JeState &x : seen)
      if (x.mcu % mpr == 0) row_at.push_back(reading_at(x));
    if (row_at.empty() || row_at.size() != (seen.back().mcu - first_mcu) / mpr + 1) return false;
    // The join's row: the last that begins at or before the join; and the lowest the decoder
    // may take for it (a row whose end it has passed in its bytes taken ahead).
    size_t jr = 0;
    while (jr + 1 < row_at.size() && row_at[jr + 1] <= join) ++jr;
    if (jr + 1 >= row_at.size() && res.stop != JeStop::kComplete) return false;
    size_t lo = jr;
    while (lo > 0 && row_at[lo] + kReadAhead > join) --lo;
    if (lo == 0 && start_row > 0 && row_at[0] + kReadAhead > join) return false;
    if (start_row > 0 && lo * v < 9) return false;
    const uint64_t rows_read = (st.mcu - first_mcu) / mpr;  // whole rows read
    const uint64_t need = jr + 2 + static_cast<uint64_t>(rows_past);
    if (rows_past > 0 && rows_read < need) return false;
    // The lines, and the jumps the decoder's check finds among them.
    const uint64_t lines_end = std::min<uint64_t>(dc_rows_.lines, (start_row + rows_read) * v);
    if (dcs.size() < rows_read * mpr * h * v) return false;
    RowCheck check(static_cast<int>(start_row * v));
    Decoded found;
    std::vector<JSAMPLE> line(static_cast<size_t>(dc_rows_.width));
    for (uint64_t y = start_row * v; y < lines_end; ++y) {
      dc_line(dc_rows_, mpr, dcs, start_row, y, line.data());
      check.line(line.data(), line.size(), 1, static_cast<int>(y), static_cast<int>(v), &found);
    }
    // The rows looked at must all have been read, or the picture ended before them.
    const uint64_t last = start_row + jr + 3;
    if (res.stop != JeStop::kComplete && (start_row + rows_read) <= last) return false;
    for (int j : found.jumps)
      if (static_cast<uint64_t>(j) >= start_row + lo && static_cast<uint64_t>(j) <= last) return false;
    if (read_to != nullptr) *read_to = st.next;
    return true;
  }

  // Whether the reader is sure of the joins whose middle piece was not decoded: no jump at
  // each, and MCU rows enough ending in the piece after it (see confirmed_joins; the rows
  // counted are those the decoder would count, or fewer).
  // A reading that was sure of a join's rows before (see try_join) and took no byte past the
  // piece after it holds for the whole file too.
  bool unconfirmed_sure(const std::vector<ChainPiece> &chain, const std::vector<JeSeg> &file) {
    for (const Unconfirmed &u : unconfirmed_) {
      const ChainPiece *piece = nullptr;
      for (const ChainPiece &p : chain)
        if (p.at == u.join) piece = &p;
      if (piece == nullptr || piece->states == nullptr || reader_rows_ == 0) return false;
      int rows = 0;
      for (const JeState &st : *piece->states) {
        if (st.next > piece->len) break;
        if (st.mcu % reader_rows_ == 0 && st.next > static_cast<uint64_t>(st.nbits / 8)) rows++;
      }
      if (rows < kProbeRows) return false;
      const bool sure_before = u.sure_to != 0 && u.sure_to <= piece->at + piece->len;
      if (!sure_before && !smooth_at(chain, file, u.join, 0)) return false;
    }
    return true;
  }

  // The joins whose middle piece was not decoded in full on its own, checked in the clean
  // decode d of the whole file (joins: where each piece after the first begins, in order) as
  // that decode would have checked them: no jump between MCU rows at the join (as the probe
  // found), and MCU rows enough ending in the piece (to the next join, give or take the
  // decoder's read-ahead). The rows up to there are the same in both decodes: the decoder
  // reads in order.
  bool confirmed_joins(const Decoded &d, const std::vector<uint64_t> &joins) const {
    for (const Unconfirmed &u : unconfirmed_) {
      const uint64_t join = u.join;
      auto after = std::upper_bound(joins.begin(), joins.end(), join);
      if (after == joins.end()) return false;
      const uint64_t next = *after;
      if (rejected_by_rows(d, join)) return false;
      int rows = 0;
      for (uint64_t e : d.row_end) rows += e > join && e <= next + kReadAhead ? 1 : 0;
      if (rows < kProbeRows) return false;
    }
    return true;
  }

  // A jump between MCU rows at the join (the row that holds it, or the next two).
  static bool rejected_by_rows(const Decoded &d, uint64_t join) {
    int row = -1;
    for (size_t i = 0; i < d.row_end.size(); ++i) {
      if (d.row_end[i] > join) {
        row = static_cast<int>(i);
        break;
      }
    }
    if (row < 0) return false;
    for (int j : d.jumps)
      if (j >= row && j <= row + 2) return true;
    return false;
  }

  Medium *m_;
  uint64_t size_;
  uint64_t max_size_;
  JpegJoinStats *stats_;
  std::vector<Run> runs_;
  std::vector<Interval> taken_;
  std::map<size_t, Held> cache_;
  std::map<size_t, Held> heads_;
  size_t cached_ = 0;
  size_t head_bytes_ = 0;
  uint64_t data_start_ = 0;
  uint64_t expected_ = 0;  // the expected length of the file, 0 = unknown
  bool progressive_ = false;
  int64_t trials_left_ = 0;
  int64_t quick_left_ = 0;
  std::unique_ptr<JeReader> reader_;
  std::vector<MemoEntry> memo_;  // open addressing, a power of two in size; see known_end
  size_t memo_count_ = 0;
  std::vector<MemoEnd> ends_;
  uint64_t mcus_total_ = 0;
  unsigned reader_layout_restart_ = 0;
  uint64_t reader_rows_ = 0;  // MCUs per row
  // The look that the last last_piece_may_follow passed: the middle piece (the first piece's
  // length, where the middle piece starts), the break (from the middle piece's start), the
  // continuation, and where the reading stopped in it.
  struct PassedLook {
    bool valid = false;
    uint64_t first_len = 0;
    uint64_t mid_start = 0;
    uint64_t b = 0;
    uint64_t c = 0;
    uint64_t stop = 0;
  };
  PassedLook passed_;
  // The joins of the trial in hand not yet decoded, in order, and where a reading sure of the
  // rows there ended (0: none was).
  struct Unconfirmed {
    uint64_t join = 0;
    uint64_t sure_to = 0;
  };
  std::vector<Unconfirmed> unconfirmed_;
  std::vector<const std::vector<JeState> *> chain_;  // the reader's states in each piece of the trial
  DcRows dc_rows_;
  std::vector<JpegJoinExtent> allocated_;  // live files' clusters, by start
  std::vector<Interval> accepted_;  // the ranges of the continuations joined (see accepted)
  std::shared_ptr<std::mutex> read_lock_;  // shared with twins
  std::shared_ptr<std::atomic<bool>> halt_;  // shared with twins
  bool own_live_ = false;
};

std::string join_path(const std::string &dir, const char *name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name;
}

constexpr const char *kJoinsFile = "joins";
constexpr uint64_t kMaxJoinExtents = 64;

// The joins file: per file its start, the number of pieces, and each piece's start and
// length, as 8-byte little-endian values. 0 or kVKStatusWriteFailed.
int write_joins(const std::string &path, const std::vector<JpegJoinRecord> &joins) {
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v) {
    uint8_t b[8];
    cur_put_le(b, v, 8);
    out.insert(out.end(), b, b + 8);
  };
  for (const JpegJoinRecord &j : joins) {
    put(j.start);
    put(j.extents.size());
    for (const JpegJoinExtent &e : j.extents) {
      put(e.start);
      put(e.length);
    }
  }
  FileObj *f = file_open(path.c_str(), "w", FILE_KIND_FD);
  if (f == nullptr) return kVKStatusWriteFailed;
  const bool ok = file_write(f, out.data(), static_cast<int64_t>(out.size())) == static_cast<int64_t>(out.size());
  const bool closed = file_close(f) == 0;
  file_free(&f);
  return ok && closed ? 0 : kVKStatusWriteFailed;
}

bool is_candidate(const Span &s) {
  if (s.fm_id != JPEG_FM_ID || (s.flags & SPAN_START) == 0 || (s.flags & SPAN_PARSED) == 0) return false;
  if (s.dim1 == 0 || s.dim2 == 0 || s.end <= s.start) return false;
  if (s.flags & SPAN_REASSEMBLED) return false;
  return (s.flags & SPAN_BAD) != 0 || (s.flags & SPAN_SUSPECT) != 0;
}

// ---- The pass, step by step.

// The spans' pictures to examine. A picture that starts a live file with a sound cluster chain
// needs no joining: the chain gives its pieces, and it goes straight into joined and joins.
std::vector<size_t> pick_candidates(std::vector<Span> &spans, const JpegJoinFsHint &hint, std::vector<size_t> *joined,
                                    std::vector<JpegJoinRecord> *joins) {
  std::vector<size_t> candidates;
  size_t chained = 0;
  const int64_t n = static_cast<int64_t>(spans.size());
  for (int64_t i = 0; i < n; ++i) {
    Span &s = spans[static_cast<size_t>(i)];
    if (!is_candidate(s)) continue;
    if (const JpegJoinRecord *file = jpeg_join_hint_sound_file(hint, s.start)) {
      chained++;
      // The chain's pieces are the picture's pieces: the carve takes them, so that it is the
      // same file as the card's and is listed once.
      uint64_t total = 0;
      for (const JpegJoinExtent &e : file->extents) total += e.length;
      if (file->extents.size() >= 2 && total > 0) {
        s.end = s.start + total;
        s.flags = static_cast<uint8_t>((s.flags | SPAN_END_FOUND | SPAN_REASSEMBLED) & ~(SPAN_BAD | SPAN_SUSPECT));
        joined->push_back(static_cast<size_t>(i));
        joins->push_back({s.start, file->extents});
      }
      continue;
    }
    candidates.push_back(static_cast<size_t>(i));
  }
  if (chained > 0) trace_report("jpeg reassembly: %zu pictures start live files with sound chains: their chains give their pieces", chained);
  return candidates;
}

// Every parsed file claims its sectors; a candidate only its first piece (the rest of its span
// may hold its own continuation).
Claims claim_parsed_files(Medium *medium, const std::vector<Span> &spans, int64_t max_size) {
  Claims claims;
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span &s = spans[i];
    if ((s.flags & SPAN_PARSED) == 0 || s.end <= s.start) continue;
    if (!is_candidate(s)) {
      claims.add(s.start, s.end);
      continue;
    }
    std::vector<uint8_t> data =
        read_medium(medium, s.start, std::min<uint64_t>(s.end - s.start, static_cast<uint64_t>(max_size)));
    std::vector<Seg> segs{{data.data(), data.size()}};
    // The header's end, from the decoder; without one, the whole span stays claimed.
    DecodeOptions header;
    header.header_only = true;
    Decoded d = decode(segs, header);
    if (!d.header) {
      claims.add(s.start, s.end);
      continue;
    }
    claims.add(s.start, Reassembler::first_piece_bound(s.start, data, d.data_start));
  }
  claims.finish();
  return claims;
}

// One picture examined: what it found, what that rests on (see Reassembler::accepted), its
// counters and its time.
struct Examination {
  bool ready = false;
  bool ok = false;
  bool ran_short = false;
  std::vector<JpegJoinExtent> extents;
  std::vector<Interval> accepted;
  JpegJoinStats stats;
  double seconds = 0;
};

// The pictures are examined one behind: picture k under the claims of the pictures before
// k - 1, so that two can be examined at once. Committed in order, picture k holds as found
// unless picture k - 1 changed it: a search that ran short is done again under every claim
// before it, and so is one whose joined continuations picture k - 1 claimed. Otherwise its
// outcome is what a search under every claim would give: that search tries the same pairs
// of break and continuation in the same order, leaving out those picture k - 1 claimed, and
// each pair fares alike (a look's outcome does not depend on the looks before it), so it
// turns the same pairs away and meets the same join first, or none. The pictures joined are
// the same whether one thread examines them or two.
//
// What the thread that commits (the pass's own) shares with a helper that examines ahead:
// the examinations by candidate, the claims committed in order and how many each picture
// left, the next candidate to take.
struct Examinations {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Examination> done;
  std::vector<Interval> claims;
  std::vector<size_t> claims_after;  // claims.size() after each picture committed
  size_t next = 0;
  bool halt = false;
  double helper_cpu = 0;
  // The claims of the pictures before k - 1 (committed already). Under the lock.
  std::vector<Interval> claims_for(size_t k) const {
    const size_t n = k >= 2 ? claims_after[k - 2] : 0;
    return {claims.begin(), claims.begin() + static_cast<std::ptrdiff_t>(n)};
  }
};

// The sectors a joined picture's pieces claim.
std::vector<Interval> claims_of(const std::vector<JpegJoinExtent> &extents) {
  std::vector<Interval> out;
  for (const JpegJoinExtent &e : extents) out.push_back({floor_sector(e.start), ceil_sector(e.start + e.length)});
  return out;
}

// Examines the picture of a span (its bounds) with r under the claims given.
Examination examine_one(Reassembler &r, const std::pair<uint64_t, uint64_t> &span, std::vector<Interval> claims) {
  Examination e;
  r.set_claims(std::move(claims));
  r.set_stats(&e.stats);
  e.stats.candidates = 1;
  const auto t0 = std::chrono::steady_clock::now();
  e.ok = r.reassemble(span.first, span.second, &e.extents) && e.extents.size() >= 2;
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  e.ran_short = r.ran_short();
  e.accepted = r.accepted();
  r.set_stats(nullptr);
  return e;
}

// Whether picture n's examination holds after picture n - 1's claims (see Examinations).
bool still_holds(const Examination &e, const Examinations &sh, size_t n) {
  if (n == 0) return true;
  if (e.ran_short) return false;
  const size_t from = n >= 2 ? sh.claims_after[n - 2] : 0;
  for (size_t i = from; i < sh.claims_after[n - 1]; ++i)
    for (const Interval &q : e.accepted)
      if (sh.claims[i].start < q.end && q.start < sh.claims[i].end) return false;
  return true;
}

void add_stats(JpegJoinStats *to, const JpegJoinStats &from) {
  to->candidates += from.candidates;
  to->trials += from.trials;
  to->decodes += from.decodes;
  to->quick += from.quick;
  to->by_reader += from.by_reader;
}

// Examines candidate k, taken by this thread (hold: the lock, held), under the claims of the
// pictures before k - 1, and hands the examination over.
void examine_taken(Reassembler &r, size_t k, const std::pair<uint64_t, uint64_t> &span, Examinations &sh,
                   std::unique_lock<std::mutex> &hold) {
  std::vector<Interval> claims = sh.claims_for(k);
  hold.unlock();
  Examination e = examine_one(r, span, std::move(claims));
  hold.lock();
  sh.done[k] = std::move(e);
  sh.done[k].ready = true;
  sh.changed.notify_all();
}

// The helper's loop: takes the next candidate, waits for the claims it is examined under,
// and hands its examination over; until there is none or the pass ends.
void help_examine(Reassembler &r, const std::vector<std::pair<uint64_t, uint64_t>> &spans, Examinations &sh) {
  const double cpu0 = thread_cpu_seconds();
  std::unique_lock<std::mutex> hold(sh.lock);
  while (!sh.halt && sh.next < spans.size()) {
    const size_t k = sh.next++;
    sh.changed.wait(hold, [&] { return sh.halt || sh.claims_after.size() + 1 >= k; });
    if (sh.halt) break;
    examine_taken(r, k, spans[k], sh, hold);
  }
  sh.helper_cpu = thread_cpu_seconds() - cpu0;
  sh.changed.notify_all();
}

// Examines the candidates, with the pictures examined of those to examine and the time to go
// from the time each has taken so far; Finish Early ends the pass and keeps what is joined,
// Cancel ends it (kVKStatusAborted), and so does the pass's time limit, quietly. The pictures
// joined go into joined and joins, their spans' ends and flags set; stats is counted. With a
// second processor a helper examines the picture after the one in hand (see Examinations).
int examine_candidates(Reassembler &ra, std::vector<Span> &spans, const std::vector<size_t> &candidates,
                       JpegJoinStats *stats, std::vector<size_t> *joined, std::vector<JpegJoinRecord> *joins) {
  int result = 0;
  const auto began = std::chrono::steady_clock::now();
  const double cpu_began = thread_cpu_seconds();
  size_t examined = 0;
  be_set_progress2(0, static_cast<int64_t>(candidates.size()));
  be_set_time_remaining(0);
  be_set_summary(lstr("Examined $p of $P pictures found in pieces (phase $e of $E). $R remaining."));
  be_set_label(lstr("Looking for the missing pieces of $P pictures; $c joined so far."));
  be_set_flag(kBeFinishEarlyAllowed, true);
  std::vector<std::pair<uint64_t, uint64_t>> bounds;
  for (size_t i : candidates) bounds.push_back({spans[i].start, spans[i].end});
  Examinations sh;
  sh.done.resize(candidates.size());
  std::unique_ptr<Reassembler> rb;
  std::thread helper;
  if (candidates.size() >= 2 && std::thread::hardware_concurrency() >= 2) {
    rb = ra.twin();
    try {
      helper = std::thread(help_examine, std::ref(*rb), std::cref(bounds), std::ref(sh));
    } catch (const std::system_error &) {
      // No thread to be had: the pictures are examined in turn.
    }
  }
  bool finishing = false;
  for (size_t n = 0; n < candidates.size();) {
    be_set_progress(static_cast<int64_t>(examined));
    be_set_count(static_cast<int32_t>(joins->size()));
    if (examined > 0) {
      const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      be_set_time_remaining(spent / static_cast<double>(examined) * static_cast<double>(candidates.size() - examined));
    }
    if (be_get_flag(kBeAbortRequested)) {
      result = kVKStatusAborted;
      break;
    }
    // Finish Early stops the searches; the pictures examined to the end before it are still
    // committed, in order, as far as they hold.
    if (!finishing && be_get_flag(kBeFinishEarlyRequested)) {
      finishing = true;
      ra.halt();
    }
    if (!finishing && std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() > kPassSeconds) {
      trace_report("jpeg reassembly: time is up; %zu of %zu pictures not examined", candidates.size() - examined,
                   candidates.size());
      break;
    }
    // Picture n, once examined (by the helper or here); meanwhile a picture this thread may
    // take (n itself, or the one after it) is examined here.
    Examination e;
    {
      std::unique_lock<std::mutex> hold(sh.lock);
      if (finishing && !sh.done[n].ready && sh.next <= n) break;  // never taken
      if (!finishing && !sh.done[n].ready && sh.next <= n + 1 && sh.next < candidates.size()) {
        const size_t k = sh.next++;
        examine_taken(ra, k, bounds[k], sh, hold);
        continue;
      }
      sh.changed.wait(hold, [&] { return sh.done[n].ready; });
      e = std::move(sh.done[n]);
    }
    if (finishing && (e.ran_short || !still_holds(e, sh, n))) break;
    if (!still_holds(e, sh, n)) {
      trace_report("jpeg reassembly: the JPEG at %llu examined again under the claims of the picture before it",
                   static_cast<unsigned long long>(bounds[n].first));
      std::vector<Interval> all;
      {
        std::lock_guard<std::mutex> hold(sh.lock);
        all = sh.claims;
      }
      e = examine_one(ra, bounds[n], std::move(all));
    }
    const size_t i = candidates[n];
    ++n;
    ++examined;
    add_stats(stats, e.stats);
    Span &s = spans[i];
    trace_report("jpeg reassembly: the JPEG at %llu: %lld looks, %lld joins tried, %lld full decodes, %lld joins "
                 "held on the reader's reading, %.3f s",
                 static_cast<unsigned long long>(s.start), static_cast<long long>(e.stats.quick),
                 static_cast<long long>(e.stats.trials), static_cast<long long>(e.stats.decodes),
                 static_cast<long long>(e.stats.by_reader), e.seconds);
    {
      std::lock_guard<std::mutex> hold(sh.lock);
      if (e.ok)
        for (const Interval &c : claims_of(e.extents)) sh.claims.push_back(c);
      sh.claims_after.push_back(sh.claims.size());
      sh.changed.notify_all();
    }
    if (!e.ok) continue;
    uint64_t total = 0;
    for (const JpegJoinExtent &x : e.extents) total += x.length;
    trace_report("jpeg reassembly: the JPEG at %llu joined from %zu pieces, %llu bytes",
                 static_cast<unsigned long long>(s.start), e.extents.size(), static_cast<unsigned long long>(total));
    s.end = s.start + total;
    s.flags = static_cast<uint8_t>((s.flags | SPAN_END_FOUND | SPAN_REASSEMBLED) & ~(SPAN_BAD | SPAN_SUSPECT));
    joined->push_back(i);
    joins->push_back({s.start, e.extents});
    stats->joined++;
  }
  if (finishing)
    trace_report("jpeg reassembly: finished early; %zu of %zu pictures not examined", candidates.size() - examined,
                 candidates.size());
  {
    std::lock_guard<std::mutex> hold(sh.lock);
    sh.halt = true;
    sh.changed.notify_all();
  }
  ra.halt();  // the helper's picture in hand, if any, is not needed
  if (helper.joinable()) helper.join();
  be_set_progress(static_cast<int64_t>(examined));
  be_set_count(static_cast<int32_t>(joins->size()));
  be_set_flag(kBeFinishEarlyAllowed, false);
  trace_report("jpeg reassembly: %zu of %zu pictures examined, %zu joined, in %.2f s (CPU %.2f s)", examined,
               candidates.size(), joins->size(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
               thread_cpu_seconds() - cpu_began + sh.helper_cpu);
  be_set_flag(kBeFinishEarlyRequested, false);
  return result;
}

// The joins file, then the spans of the pictures joined: a span flagged reassembled always has
// its pieces there.
int store_joins(FileObj *f, const std::string &joins_path, const std::vector<Span> &spans,
                const std::vector<size_t> &joined, const std::vector<JpegJoinRecord> &joins) {
  if (!joins.empty() && write_joins(joins_path, joins) != 0) return kVKStatusWriteFailed;
  for (size_t i : joined) {
    uint8_t rec[SPAN_BYTES];
    span_encode(spans[i], rec);
    if (file_seek(f, static_cast<int64_t>(i * SPAN_BYTES)) != 0 ||
        file_write(f, rec, static_cast<int64_t>(SPAN_BYTES)) != static_cast<int64_t>(SPAN_BYTES)) {
      return kVKStatusWriteFailed;
    }
  }
  return 0;
}

}  // namespace

bool jpeg_join_plausible_data(const uint8_t *p, size_t len, size_t *eoi) {
  if (eoi) *eoi = 0;
  const uint8_t *q = p;
  const uint8_t *last = p + len;
  while (q < last) {
    q = static_cast<const uint8_t *>(std::memchr(q, 0xFF, static_cast<size_t>(last - q)));
    if (q == nullptr || q + 1 >= last) break;
    if (q[1] == 0xD9) {
      if (eoi) *eoi = static_cast<size_t>(q - p) + 2;
      return true;
    }
    if (!jpeg_marker_in_data(q[1])) return false;
    q += q[1] == 0xFF ? 1 : 2;
  }
  return true;
}

bool jpeg_join_decodes_cleanly(const std::vector<std::string> &pieces, uint64_t *end) {
  std::vector<Seg> segs;
  for (const std::string &s : pieces) segs.push_back({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
  Decoded d = decode(segs);
  if (end) *end = d.clean ? d.end : 0;
  return d.clean;
}

int jpeg_join_entropy_verdict(const std::vector<std::string> &pieces) {
  std::vector<Seg> segs;
  std::vector<JeSeg> je;
  uint64_t total = 0;
  for (const std::string &s : pieces) {
    segs.push_back({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
    je.push_back({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
    total += s.size();
  }
  DecodeOptions header;
  header.header_only = true;
  Decoded d = decode(segs, header);
  if (!d.header || !d.layout_ok) return -1;
  JeReader reader(d.layout);
  if (!reader.usable()) return -1;
  JeState st;
  st.next = d.data_start;
  const JeResult r = reader.run(je, &st);
  // As for a last piece: every MCU, then the end marker within the decoder's read-ahead.
  return r.stop == JeStop::kComplete && r.end <= total && total - r.end <= 2 + kReadAhead ? 1 : 0;
}

int jpeg_join_dc_lines_differ(const std::string &file) {
  const std::vector<Seg> segs{{reinterpret_cast<const uint8_t *>(file.data()), file.size()}};
  DecodeOptions o;
  std::vector<std::vector<JSAMPLE>> lines;
  o.lines = &lines;
  const Decoded d = decode(segs, o);
  const DcRows &r = d.dc_rows;
  if (!d.header || !r.ok) return -1;
  JeReader reader(d.layout);
  if (!reader.usable()) return -1;
  std::vector<int16_t> dcs;
  reader.collect_dc(&dcs);
  JeState st;
  st.next = d.data_start;
  reader.run({{segs[0].p, segs[0].n}}, &st);
  const uint64_t mpr = d.layout.mcus_per_row;
  const uint64_t read = st.mcu / mpr * static_cast<uint64_t>(r.v);  // the lines of whole MCU rows read
  std::vector<JSAMPLE> line(static_cast<size_t>(r.width));
  int differ = 0;
  for (uint64_t y = 0; y < r.lines; ++y) {
    bool same = y < read && y < lines.size();
    if (same) {
      dc_line(r, mpr, dcs, 0, y, line.data());
      same = lines[y] == line;
    }
    differ += same ? 0 : 1;
  }
  return differ;
}

std::vector<int> jpeg_join_entropy_trials(const std::string &first, uint64_t break_at,
                                    const std::vector<std::string> &continuations) {
  std::vector<int> verdicts(continuations.size(), -1);
  const auto *fp = reinterpret_cast<const uint8_t *>(first.data());
  DecodeOptions header;
  header.header_only = true;
  Decoded d = decode({{fp, first.size()}}, header);
  if (!d.header || !d.layout_ok || break_at > first.size()) return verdicts;
  JeReader reader(d.layout);
  if (!reader.usable()) return verdicts;
  JeState st;
  st.next = d.data_start;
  std::vector<JeState> states;
  reader.run({{fp, first.size()}}, &st, 0, &states);
  auto it = std::upper_bound(states.begin(), states.end(), break_at, [](uint64_t v, const JeState &s) { return v < s.next; });
  if (it == states.begin()) return verdicts;
  const JeState from = *std::prev(it);
  for (size_t i = 0; i < continuations.size(); ++i) {
    const std::string &c = continuations[i];
    JeState at = from;
    at.next = 0;
    const uint64_t join = break_at - from.next;
    const std::vector<JeSeg> segs{{fp + from.next, static_cast<size_t>(join)},
                                  {reinterpret_cast<const uint8_t *>(c.data()), c.size()}};
    const JeResult r = reader.run(segs, &at);
    const uint64_t total = join + c.size();
    verdicts[i] = r.stop == JeStop::kComplete && r.end <= total && total - r.end <= 2 + kReadAhead ? 1 : 0;
  }
  return verdicts;
}

int jpeg_join_reassemble(CarveContext *ctx, Medium *medium, JpegJoinStats *stats) {
  if (ctx == nullptr) return kVKStatusNoScan;
  JpegJoinStats own;
  if (stats == nullptr) stats = &own;
  const std::string spans_path = join_path(ctx->directory, "spans");
  const std::string joins_path = join_path(ctx->directory, kJoinsFile);
  std::error_code ec;
  std::filesystem::remove(joins_path, ec);
  if (medium == nullptr) return 0;
  FileObj *f = file_open(spans_path.c_str(), "r+", FILE_KIND_FD);
  if (f == nullptr) return 0;
  const int64_t bytes = file_size(f);
  const int64_t n = bytes > 0 ? bytes / static_cast<int64_t>(SPAN_BYTES) : 0;
  std::vector<uint8_t> all(static_cast<size_t>(n) * SPAN_BYTES);
  if (n == 0 || file_seek(f, 0) != 0 || file_read(f, all.data(), static_cast<int64_t>(all.size())) != static_cast<int64_t>(all.size())) {
    file_close(f);
    file_free(&f);
    return 0;
  }
  std::vector<Span> spans(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) spans[static_cast<size_t>(i)] = span_decode(all.data() + i * static_cast<int64_t>(SPAN_BYTES));
  JpegJoinFsHint hint = jpeg_join_fs_hint(ctx, medium);
  std::vector<size_t> joined;  // the spans reassembled, with their joins
  std::vector<JpegJoinRecord> joins;
  const std::vector<size_t> candidates = pick_candidates(spans, hint, &joined, &joins);
  int result = 0;
  if (!candidates.empty() || !joins.empty()) {
    ProgressScope progress(0, static_cast<int64_t>(candidates.size()));
    be_set_summary(lstr("Looking through $z of $Z for the pieces of pictures found in pieces (phase $e of $E). $R remaining."));
    be_set_label(lstr("Looking through the sectors no file holds."));
    int64_t size = media_size(medium);
    FileModule *jm = fm_find(JPEG_FM_ID);
    const int64_t max_size = jm != nullptr && jm->max_file_size > 0 ? jm->max_file_size : JPEG_DEFAULT_MAX_FILE_SIZE;
    Reassembler ra(medium, size > 0 ? static_cast<uint64_t>(size) : 0, max_size, stats);
    const Claims claims = claim_parsed_files(medium, spans, max_size);
    // The clusters of live files: the file systems' hint, or else the older source.
    std::vector<JpegJoinExtent> allocated = std::move(hint.live);
    if (allocated.empty()) jpeg_join_fs_allocated(ctx, medium, &allocated);
    std::vector<uint64_t> starts;
    for (size_t i : candidates) starts.push_back(spans[i].start);
    if (!candidates.empty() && ra.build_index(claims, std::move(allocated), hint.sound_files, starts) != 0) {
      result = kVKStatusAborted;  // cancelled while the index was built
      be_set_flag(kBeFinishEarlyRequested, false);
    } else {
      result = examine_candidates(ra, spans, candidates, stats, &joined, &joins);
    }
    const int stored = store_joins(f, joins_path, spans, joined, joins);
    if (stored != 0) result = stored;
  }
  file_close(f);
  file_free(&f);
  return result;
}

std::vector<JpegJoinRecord> jpeg_join_load_joins(const CarveContext *ctx) {
  std::vector<JpegJoinRecord> joins;
  if (ctx == nullptr) return joins;
  const std::string path = join_path(ctx->directory, kJoinsFile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return joins;  // nothing was joined
  FileObj *f = file_open(path.c_str(), "r", FILE_KIND_FD);
  if (f == nullptr) return joins;
  const int64_t size = file_size(f);
  std::vector<uint8_t> buf(size > 0 ? static_cast<size_t>(size) : 0);
  if (!buf.empty() && file_read(f, buf.data(), size) != size) buf.clear();
  file_close(f);
  file_free(&f);
  size_t at = 0;
  auto get = [&](uint64_t *v) {
    if (buf.size() - at < 8) return false;
    *v = cur_get_le(buf.data() + at, 8);
    at += 8;
    return true;
  };
  for (;;) {
    JpegJoinRecord j;
    uint64_t count = 0;
    if (!get(&j.start) || !get(&count) || count == 0 || count > kMaxJoinExtents) break;
    bool ok = true;
    for (uint64_t k = 0; k < count && ok; ++k) {
      JpegJoinExtent e;
      ok = get(&e.start) && get(&e.length);
      j.extents.push_back(e);
    }
    if (!ok) break;
    joins.push_back(std::move(j));
  }
  return joins;
}
