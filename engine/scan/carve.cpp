// Content carving state: the spans file of the block pass, the parse of every start span by
// its module with a look-ahead ring and a fence, and the post-processing. The start-gap
// statistics live in carve_gaps.cpp, the "cbr" block of the scan's archive in carve_archive.cpp.
//
// Span records are fixed 56-byte little-endian records (fm.h's span_encode/span_decode), so
// record i sits at byte 56 * i. That addressing is why a failed write never leaves a partial
// record behind: the file is cut back to whole records at once.
#include "scan/carve.h"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/fileobj.h"
#include "foundation/keysort.h"
#include "foundation/status.h"
#include "media/media.h"
#include "modules/fm.h"
#include "scan/driver.h"
#include "scan/jpeg_reassembly.h"
#include "scan/jpeg_join_fs_hint.h"
#include "scan/scan_ctx.h"

namespace {

constexpr int64_t kSpanBytes = static_cast<int64_t>(SPAN_BYTES);
// Buffered span writes: whole records, about 64 KiB per system call.
constexpr size_t kWriteRecords = 1170;
// Records read from "spans" per system call while parsing and while looking ahead.
constexpr int kReadRecords = 512;

bool suspend_at(CarveContext *ctx, const char *name) {
  if (ctx->suspend_at != nullptr) return ctx->suspend_at(ctx->suspend_arg, name);
  return suspend_starts_at(name);
}
bool resume_at(CarveContext *ctx, const char *name) {
  if (ctx->resume_at != nullptr) return ctx->resume_at(ctx->suspend_arg, name);
  return suspend_resume_at(name);
}

// Files that the scan writes report their failed writes to the scan's counter, so that the
// driver's write-error check sees them.
FileObj *open_file(CarveContext *ctx, const char *name, const char *mode) {
  std::string path = carve_join(ctx->directory, name);
  FileObj *f = file_open(path.c_str(), mode, FILE_KIND_FD);
  if (f != nullptr && mode[0] != 'r') file_set_write_errors(f, ctx->write_errors);
  return f;
}

bool write_errors_counted(const CarveContext *ctx) {
  return ctx->write_errors != nullptr && ctx->write_errors->count.load(std::memory_order_relaxed) != 0;
}
void count_write_error(CarveContext *ctx) {
  ctx->write_failed = true;
  if (ctx->write_errors != nullptr) ctx->write_errors->count.fetch_add(1, std::memory_order_relaxed);
}
bool write_error_pending(const CarveContext *ctx) { return ctx->write_failed || write_errors_counted(ctx); }


// Reads up to count records of "spans" from record index first. The number read.
int read_records(CarveContext *ctx, int64_t first, int count, Span *out) {
  if (ctx->spans_in == nullptr || count <= 0 || first < 0 || first >= ctx->n_in) return 0;
  count = static_cast<int>(std::min<int64_t>(count, ctx->n_in - first));
  std::vector<uint8_t> buf(static_cast<size_t>(count) * SPAN_BYTES);
  if (file_seek(ctx->spans_in, first * kSpanBytes) != 0) return 0;
  int64_t got = file_read(ctx->spans_in, buf.data(), static_cast<int64_t>(buf.size()));
  if (got <= 0) return 0;
  int n = static_cast<int>(got / kSpanBytes);
  for (int i = 0; i < n; ++i) {
    out[i] = span_decode(buf.data() + static_cast<size_t>(i) * SPAN_BYTES);
    carve_translate(ctx, &out[i]);
  }
  return n;
}

// The parse's sequential reader of "spans": next_in is the next record to hand out.
struct InBuffer {
  std::vector<Span> spans;
  int64_t first = 0;
  int count = 0;
};

bool next_input(CarveContext *ctx, InBuffer *in, Span *out) {
  if (ctx->next_in >= ctx->n_in) return false;
  if (ctx->next_in < in->first || ctx->next_in >= in->first + in->count) {
    in->spans.resize(kReadRecords);
    in->first = ctx->next_in;
    in->count = read_records(ctx, ctx->next_in, kReadRecords, in->spans.data());
    if (in->count <= 0) return false;
  }
  *out = in->spans[static_cast<size_t>(ctx->next_in - in->first)];
  ctx->next_in++;
  return true;
}

// Cuts a spans file back to whole records after a failed write and places the file's
// position at its end. The number of whole records.
int64_t cut_to_records(FileObj *f) {
  int64_t size = file_size(f);
  if (size < 0) size = 0;
  int64_t whole = size / kSpanBytes * kSpanBytes;
  if (whole != size) file_set_size(f, whole);
  file_seek(f, whole);
  return whole / kSpanBytes;
}

// Opens a spans file for appending after `records` whole records. A file holding fewer is
// refused; extra records or a partial one are cut off. 0 or -1.
int open_spans_append(CarveContext *ctx, const char *name, int64_t records, FileObj **out) {
  std::string path = carve_join(ctx->directory, name);
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    trace_report("%s: Can't open %s: %s", "open_spans_append", path.c_str(), ec.message().c_str());
    return kVKStatusFailed;
  }
  uint64_t want = static_cast<uint64_t>(records) * SPAN_BYTES;
  if (records < 0 || size < want) {
    trace_report("%s: %s holds %ju bytes, fewer than the %lld spans saved with the scan", "open_spans_append",
                 path.c_str(), size, static_cast<long long>(records));
    return kVKStatusFailed;
  }
  FileObj *f = open_file(ctx, name, "W");
  if (f == nullptr) return kVKStatusFailed;
  if (size != want) {
    trace_report("%s: cutting %s from %ju to %ju bytes (%lld spans)", "open_spans_append", path.c_str(), size,
                 static_cast<uintmax_t>(want), static_cast<long long>(records));
    if (file_set_size(f, static_cast<int64_t>(want)) != 0) {
      carve_close_file(&f);
      return kVKStatusFailed;
    }
  }
  file_seek(f, static_cast<int64_t>(want));
  *out = f;
  return 0;
}

// ---- Start gaps.

struct GapWriter {
  std::vector<uint8_t> buf;
};

int flush_gaps(CarveContext *ctx, GapWriter *g) {
  if (g->buf.empty()) return 0;
  int64_t n = ctx->gaps != nullptr
                  ? file_write(ctx->gaps, g->buf.data(), static_cast<int64_t>(g->buf.size()))
                  : int64_t{kVKStatusWriteFailed};
  g->buf.clear();
  return n < 0 ? kVKStatusWriteFailed : 0;
}

void record_gap(CarveContext *ctx, GapWriter *g, uint64_t start) {
  int64_t b = static_cast<int64_t>(start / CARVE_GAP_BLOCK);
  ctx->parse.start_bin[b % 64]++;
  if (ctx->parse.bn0 != CARVE_NO_BLOCK && b - ctx->parse.bn0 > 0) {
    uint8_t v[8];
    cur_put_le(v, static_cast<uint64_t>(b - ctx->parse.bn0), 8);
    g->buf.insert(g->buf.end(), v, v + 8);
    if (g->buf.size() >= 64 * 1024) flush_gaps(ctx, g);
  }
  ctx->parse.bn0 = b;
}

void reset_parse_state(CarveContext *ctx) { ctx->parse = CarveParseState{}; }

// "gaps" and "cbrnames" for the parse; a fresh names file starts with "xx\0" so that no name
// sits at offset 0.
int open_parse_outputs(CarveContext *ctx, bool resume) {
  ctx->gaps = open_file(ctx, "gaps", resume ? "a" : "w");
  ctx->names = open_file(ctx, "cbrnames", resume ? "a" : "w");
  if (ctx->gaps == nullptr || ctx->names == nullptr) return kVKStatusFailed;
  if (!resume) {
    static const char kNamesHead[3] = {'x', 'x', '\0'};
    if (file_write(ctx->names, kNamesHead, 3) != 3) return kVKStatusFailed;
    ctx->parse.files_parsed_ok = 0;
  }
  return 0;
}

Medium *scan_medium(const CarveContext *ctx) { return ctx->modules.medium; }

uint64_t medium_size_of_scan(const CarveContext *ctx) {
  Medium *medium = scan_medium(ctx);
  if (medium == nullptr) return 0;
  int64_t size = media_size(medium);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

}  // namespace

// ---- Context.

namespace {

// The carving sink of the file modules (modules/fm.h).
const FmSinkOps kSinkOps = {
    [](CarveContext *c) { return &c->span; },
    carve_write_span,
    carve_raise_fence,
    [](CarveContext *c) { return c->parse.fence; },
    [](CarveContext *c) { return c->medium_size; },
    carve_strong_start_after,
    carve_post_scan,
    [](CarveContext *c, const std::vector<uint64_t> *excluded, uint64_t offset, uint64_t limit) -> uint64_t {
      Span s{};
      return carve_next_strong_start(c, excluded, offset, limit, FM_STRONG_STRENGTH, &s) ? s.start : 0;
    },
    [](CarveContext *c, const char *text) -> int64_t {
      const CarveCatalogOps *ops = c->catalog;
      return ops != nullptr && ops->names_append != nullptr ? ops->names_append(c, text)
                                                            : int64_t{kVKStatusFailed};
    },
    [](CarveContext *c, int64_t offset) {
      const CarveCatalogOps *ops = c->catalog;
      return ops != nullptr && ops->names_read != nullptr ? ops->names_read(c, offset) : std::string();
    },
};

}  // namespace

std::string carve_join(const std::string &dir, const char *name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

void carve_close_file(FileObj **f) {
  if (*f == nullptr) return;
  file_close(*f);
  file_free(f);
}

void carve_translate(const CarveContext *ctx, Span *s) {
  for (const CarveFmTranslation &t : ctx->fm_translation) {
    if (t.old_fm_id == s->fm_id && t.old_subtype == s->subtype) {
      s->fm_id = t.new_fm_id;
      s->subtype = t.new_subtype;
      return;
    }
  }
}

CarveContext *carve_new(const char *directory, const char *name, FileWriteErrors *write_errors,
                    const CarveCatalogOps *catalog) {
  fm_set_sink(&kSinkOps);
  if (directory == nullptr || directory[0] == '\0') {
    trace_report("%s: no folder for the carving files", "carve_new");
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec || !std::filesystem::is_directory(directory, ec)) {
    trace_report("%s: Can't create %s: %s", "carve_new", directory, ec.message().c_str());
    return nullptr;
  }
  auto *ctx = new CarveContext;
  ctx->directory = directory;
  ctx->name = name != nullptr ? name : "";
  ctx->write_errors = write_errors;
  ctx->catalog = catalog;
  ctx->modules.cbr = ctx;  // until a scan attaches its modules
  return ctx;
}

void carve_free(CarveContext *ctx) {
  if (ctx == nullptr) return;
  carve_flush_spans(ctx);
  carve_close_file(&ctx->spans);
  carve_close_file(&ctx->spans_in);
  carve_close_file(&ctx->gaps);
  carve_close_file(&ctx->names);
  const CarveCatalogOps *ops = ctx->catalog;
  if (ops != nullptr && ops->free_catalog != nullptr) ops->free_catalog(ctx);
  delete ctx;
}

// ---- Span records.

int carve_flush_spans(CarveContext *ctx) {
  if (ctx == nullptr || ctx->wbuf.empty()) return 0;
  const int64_t want = static_cast<int64_t>(ctx->wbuf.size());
  int64_t n = ctx->spans != nullptr ? file_write(ctx->spans, ctx->wbuf.data(), want) : int64_t{kVKStatusWriteFailed};
  ctx->wbuf.clear();
  if (n == want) return 0;
  // A partial record would shift every later one: cut back to whole records and count them.
  add_error(kErrSpanWrite);
  trace_report("Can't write span: %d", static_cast<int>(n < 0 ? 0 : n));
  // A short write may come without an error of the file object: count it for the scan.
  count_write_error(ctx);
  if (ctx->spans != nullptr) ctx->n_spans = cut_to_records(ctx->spans);
  return kVKStatusWriteFailed;
}

int carve_write_span(CarveContext *ctx) {
  if (ctx == nullptr) return kVKStatusNoScan;
  Span &s = ctx->span;
  if (ctx->medium_size != 0 && s.end > ctx->medium_size && s.start <= ctx->medium_size) {
    s.end = ctx->medium_size;
    s.flags |= SPAN_BAD;
  }
  if (ctx->spans == nullptr) {
    add_error(kErrSpanWrite);
    trace_report("Can't write span: %d", 0);
    count_write_error(ctx);
    return kVKStatusWriteFailed;
  }
  size_t at = ctx->wbuf.size();
  ctx->wbuf.resize(at + SPAN_BYTES);
  span_encode(s, ctx->wbuf.data() + at);
  ctx->n_spans++;
  if (ctx->wbuf.size() >= kWriteRecords * SPAN_BYTES) return carve_flush_spans(ctx);
  return 0;
}

// ---- Block pass.

int carve_pass_begin(CarveContext *ctx, bool resume) {
  if (ctx == nullptr) return kVKStatusNoScan;
  ctx->wbuf.clear();
  ctx->write_failed = false;
  carve_close_file(&ctx->spans);
  if (resume) {
    if (open_spans_append(ctx, "spans", ctx->n_spans, &ctx->spans) != 0) {
      trace_report("%s: can't resume the spans of %s", "carve_pass_begin", ctx->directory.c_str());
      return kVKStatusFailed;
    }
    return 0;
  }
  ctx->n_spans = 0;
  ctx->postprocess_step = 0;
  ctx->parse_suspended = false;
  ctx->spans = open_file(ctx, "spans", "w");
  return ctx->spans != nullptr ? 0 : kVKStatusFailed;
}

int carve_pass_end(CarveContext *ctx, bool suspending) {
  if (ctx == nullptr) return kVKStatusNoScan;
  int r = carve_flush_spans(ctx);
  if (ctx->spans != nullptr && file_flush(ctx->spans) != 0) r = kVKStatusWriteFailed;
  if (!suspending) carve_close_file(&ctx->spans);
  return r;
}

// ---- Parse.

void carve_raise_fence(CarveContext *ctx, uint64_t offset) {
  if (ctx != nullptr && offset > ctx->parse.fence) ctx->parse.fence = offset;
}

bool carve_next_strong_start(CarveContext *ctx, const std::vector<uint64_t> *excluded,
                           uint64_t offset, uint64_t limit, int min_strength, Span *out,
                           uint64_t *last_start) {
  if (last_start != nullptr) *last_start = 0;
  if (ctx == nullptr) return false;
  // 1 found, -1 stop, 0 go on.
  auto examine = [&](const Span &s) -> int {
    if (last_start != nullptr) *last_start = s.start;
    if (limit != 0 && s.start > limit) return kVKStatusFailed;
    if (excluded != nullptr) {
      uint64_t pair = (static_cast<uint64_t>(s.fm_id) << 16) | s.subtype;
      if (std::find(excluded->begin(), excluded->end(), pair) != excluded->end()) return 0;
    }
    if (s.start > offset && (min_strength <= 0 || fm_match_strength(s.match) >= min_strength)) {
      if (out != nullptr) *out = s;
      return 1;
    }
    return 0;
  };
  for (int32_t i = ctx->parse.sc_r; i != ctx->parse.sc_w; i = (i + 1) % CARVE_CACHE_SLOTS) {
    int r = examine(ctx->parse.span_cache[i]);
    if (r != 0) return r > 0;
  }
  if (ctx->spans_in == nullptr) return false;
  const int64_t saved = file_tell(ctx->spans_in);
  std::vector<Span> chunk(kReadRecords);
  bool found = false;
  for (int64_t i = ctx->next_in; i < ctx->n_in;) {
    int n = read_records(ctx, i, kReadRecords, chunk.data());
    if (n <= 0) break;
    int r = 0;
    for (int k = 0; k < n && r == 0; ++k) r = examine(chunk[k]);
    if (r != 0) {
      found = r > 0;
      break;
    }
    i += n;
  }
  if (saved >= 0) file_seek(ctx->spans_in, saved);
  return found;
}

uint64_t carve_strong_start_after(CarveContext *ctx, uint64_t offset, uint64_t limit) {
  Span s{};
  if (!carve_next_strong_start(ctx, nullptr, offset, limit, FM_STRONG_STRENGTH, &s)) return 0;
  return s.start;
}

namespace {

void close_parse_files(CarveContext *ctx) {
  carve_close_file(&ctx->spans);
  carve_close_file(&ctx->spans_in);
  carve_close_file(&ctx->gaps);
  carve_close_file(&ctx->names);
}

// A parse that could not start or go on: its files closed.
int parse_failed(CarveContext *ctx, const char *why) {
  trace_report("%s: %s", "carve_parse_spans", why);
  close_parse_files(ctx);
  trace_report("Parsing CBR spans aborted");
  return kVKStatusFailed;
}

// Opens "spans" for reading and counts its whole records into ctx->n_in. Null, or why not.
const char *open_parse_input(CarveContext *ctx, bool resume) {
  ctx->spans_in = open_file(ctx, "spans", "r");
  if (ctx->spans_in == nullptr) return "Can't open the spans file";
  int64_t bytes = file_size(ctx->spans_in);
  if (bytes < 0) return "Can't read the size of the spans file";
  if (bytes % kSpanBytes != 0) {
    trace_report("%s: spans file ends in a partial record (%lld bytes); it is not parsed",
                 "carve_parse_spans", static_cast<long long>(bytes % kSpanBytes));
  }
  ctx->n_in = bytes / kSpanBytes;
  if (resume && ctx->parse.i_span > ctx->n_in) return "the saved parse position lies beyond the spans file";
  return nullptr;
}

// Fills the look-ahead ring with up to CARVE_CACHE_SLOTS - 1 spans from i_span on.
void fill_span_ring(CarveContext *ctx) {
  std::memset(static_cast<void *>(ctx->parse.span_cache), 0, sizeof ctx->parse.span_cache);
  ctx->next_in = ctx->parse.i_span;
  int fill = static_cast<int>(std::min<int64_t>(ctx->n_in - ctx->parse.i_span, CARVE_CACHE_SLOTS - 1));
  int got = read_records(ctx, ctx->parse.i_span, fill, ctx->parse.span_cache);
  ctx->parse.sc_r = 0;
  ctx->parse.sc_w = got;
  ctx->next_in = ctx->parse.i_span + got;
}

// Hands a start span to its module unless it lies inside a file parsed before. 0, or
// kVKStatusWriteFailed when a write of the parse failed (parsing stops).
int parse_span(CarveContext *ctx, const Span &s, GapWriter *gaps) {
  if (s.start < ctx->parse.fence) return 0;
  ctx->span = s;
  be_set_fmid(s.fm_id);
  FileModule *m = fm_find(s.fm_id);
  if (m != nullptr) {
    FmCandidate candidate = fm_candidate(&ctx->modules, s);
    int r = fm_parse_span(m, &candidate);
    if (r == 0 && m->fs_module == 0) {
      ctx->parse.files_parsed_ok++;
      record_gap(ctx, gaps, s.start);
    }
  }
  if (write_error_pending(ctx)) {
    add_error(kErrSpanWriteStopped);
    trace_report("%s: a write failed; parsing stops at span %lld", "carve_parse_spans",
                 static_cast<long long>(ctx->parse.i_span));
    return kVKStatusWriteFailed;
  }
  return 0;
}

// The parse proper: every span from i_span on through the ring, until the end of "spans",
// an abort, a suspension or a failure. 0 or that status.
int parse_span_ring(CarveContext *ctx, GapWriter *gaps) {
  InBuffer in;
  while (ctx->parse.i_span < ctx->n_in) {
    if (be_get_flag(kBeAbortRequested)) return kVKStatusAborted;
    if (suspend_at(ctx, "parse")) {
      ctx->parse_suspended = true;
      return kVKStatusSuspended;
    }
    be_set_progress(ctx->parse.i_span);
    // The ring holds exactly the spans from i_span up to next_in, and one slot stays free.
    assert(ctx->parse.sc_r >= 0 && ctx->parse.sc_r < CARVE_CACHE_SLOTS && ctx->parse.sc_w >= 0 &&
           ctx->parse.sc_w < CARVE_CACHE_SLOTS);
    assert((ctx->parse.sc_w - ctx->parse.sc_r + CARVE_CACHE_SLOTS) % CARVE_CACHE_SLOTS == ctx->next_in - ctx->parse.i_span);
    if (ctx->parse.sc_r == ctx->parse.sc_w) {
      // Spans remain but none could be read: the rest of the file is kept unparsed.
      trace_report("%s: Can't read span %lld of %s", "carve_parse_spans",
                   static_cast<long long>(ctx->parse.i_span), ctx->directory.c_str());
      return kVKStatusFailed;
    }
    const Span s = ctx->parse.span_cache[ctx->parse.sc_r];
    ctx->parse.sc_r = (ctx->parse.sc_r + 1) % CARVE_CACHE_SLOTS;
    const int result = parse_span(ctx, s, gaps);

    Span next{};
    if (next_input(ctx, &in, &next)) {
      assert((ctx->parse.sc_w + 1) % CARVE_CACHE_SLOTS != ctx->parse.sc_r);  // never over an unread span
      ctx->parse.span_cache[ctx->parse.sc_w] = next;
      ctx->parse.sc_w = (ctx->parse.sc_w + 1) % CARVE_CACHE_SLOTS;
    }
    ctx->parse.i_span++;
    if (result != 0) return result;
  }
  return 0;
}

// The parsed spans "spans1" become "spans". 0, or -1 when the rename fails.
int adopt_parsed_spans(CarveContext *ctx) {
  std::error_code ec;
  const std::string spans = carve_join(ctx->directory, "spans");
  const std::string spans1 = carve_join(ctx->directory, "spans1");
  std::filesystem::rename(spans1, spans, ec);
  if (ec) {
    trace_report("%s: Can't rename %s: %s", "carve_parse_spans", spans1.c_str(),
                 ec.message().c_str());
    return kVKStatusFailed;
  }
  uintmax_t size = std::filesystem::file_size(spans, ec);
  ctx->n_spans = ec ? 0 : static_cast<int64_t>(size / SPAN_BYTES);
  trace_report("Done parsing CBR spans, %lld spans", static_cast<long long>(ctx->n_spans));
  return 0;
}

}  // namespace

int carve_parse_spans(CarveContext *ctx, bool resume) {
  if (ctx == nullptr) return kVKStatusNoScan;
  trace_report("Parsing %lld spans", static_cast<long long>(ctx->n_spans));
  if (!resume) {
    ctx->n_spans = 0;
    reset_parse_state(ctx);
  }
  ctx->parse_suspended = false;
  ctx->write_failed = false;
  ctx->wbuf.clear();
  if (ctx->medium_size == 0) ctx->medium_size = medium_size_of_scan(ctx);
  close_parse_files(ctx);

  if (const char *why = open_parse_input(ctx, resume)) return parse_failed(ctx, why);
  if (ctx->n_in == 0) {
    ctx->n_spans = 0;
    trace_report("No CBR spans to process");
    int r = open_parse_outputs(ctx, false);
    carve_close_file(&ctx->gaps);
    carve_close_file(&ctx->names);
    carve_close_file(&ctx->spans_in);
    return r;
  }
  if (resume) {
    if (open_spans_append(ctx, "spans1", ctx->n_spans, &ctx->spans) != 0) {
      return parse_failed(ctx, "Can't reopen the parsed spans");
    }
  } else {
    ctx->spans = open_file(ctx, "spans1", "w");
    if (ctx->spans == nullptr) return parse_failed(ctx, "Can't create the parsed spans file");
  }

  ProgressScope progress(ctx->parse.i_span, ctx->n_in);
  be_set_summary(lstr("Reconstructed $p of $P files (phase $e of $E)."));
  be_set_label(lstr("Current module: $t"));
  fill_span_ring(ctx);
  if (open_parse_outputs(ctx, resume) != 0) return parse_failed(ctx, "Can't create the gaps or names file");
  fm_scan_begin();

  GapWriter gaps;
  int result = parse_span_ring(ctx, &gaps);

  if (flush_gaps(ctx, &gaps) != 0 && result == 0) result = kVKStatusWriteFailed;
  carve_close_file(&ctx->gaps);
  carve_close_file(&ctx->names);
  if (carve_flush_spans(ctx) != 0 && result == 0) result = kVKStatusWriteFailed;
  carve_close_file(&ctx->spans);
  carve_close_file(&ctx->spans_in);
  ctx->n_in = 0;
  ctx->next_in = 0;

  if (result == kVKStatusSuspended) {
    trace_report("Suspended parsing CBR spans");
    return result;
  }
  if (result == kVKStatusFailed) {
    trace_report("Parsing CBR spans aborted");
    return result;
  }
  if (adopt_parsed_spans(ctx) != 0) return kVKStatusFailed;
  return result;
}

int carve_postprocess(CarveContext *ctx, bool resume) {
  if (ctx == nullptr) return kVKStatusNoScan;
  TraceScope trace("cbr post");
  constexpr int32_t kSteps = 4;
  if (ctx->postprocess_step < 0 || ctx->postprocess_step > kSteps) ctx->postprocess_step = 0;
  bool resumeParse = resume && ctx->parse_suspended && ctx->postprocess_step == 0;
  // Reaching the checkpoint the scan was suspended at ends the resume.
  if (resume) resume_at(ctx, resumeParse ? "parse" : "cbr post");
  // Steps 1 to 3 belong to the catalog layer.
  auto catalog_step = [ctx](int32_t step) {
    const CarveCatalogOps *ops = ctx->catalog;
    int (*run)(CarveContext *) = nullptr;
    if (ops != nullptr) {
      run = step == 1 ? ops->create_nodes : step == 2 ? ops->index_catalog : ops->fill_children_counts;
    }
    if (run != nullptr) return run(ctx);
    trace_report("%s: no catalog to build", "carve_postprocess");
    return static_cast<int>(kVKStatusFailed);
  };
  for (int32_t step = ctx->postprocess_step; step < kSteps; ++step) {
    int r = 0;
    if (step == 0) {
      r = carve_parse_spans(ctx, resumeParse);
      // The volumes the parse found are walked before pictures are joined: the joining asks
      // them which clusters live files hold (jpeg_join_fs_hint.h).
      if (r == kVKStatusOK) r = jpeg_join_walk_volumes(ctx, scan_medium(ctx));
      if (r == kVKStatusOK) r = jpeg_join_reassemble(ctx, scan_medium(ctx));
    } else {
      r = catalog_step(step);
    }
    resumeParse = false;
    if (r == kVKStatusSuspended) {
      ctx->postprocess_step = step;
      return r;
    }
    if (r != 0) return r;
    ctx->postprocess_step = step + 1;
    if (be_get_flag(kBeAbortRequested)) return kVKStatusAborted;
    if (write_errors_counted(ctx)) return kVKStatusWriteFailed;
    if (step + 1 < kSteps && suspend_at(ctx, "cbr post")) return kVKStatusSuspended;
  }
  return 0;
}

// ---- The carving state as a found file system's.

int carve_fs_create(ScanContext *scx, ScanFs *fs, const CarveCatalogOps *catalog) {
  if (fs->impl != nullptr) return 0;
  std::string dir = scan_ctx_fs_directory(scx, fs);
  CarveContext *ctx = carve_new(dir.c_str(), fm_cbr_name(), scan_write_errors(), catalog);
  if (ctx == nullptr) return kVKStatusFailed;
  ctx->max_dir_entries = fm_cbr_max_dir_entries();
  fs->impl = ctx;
  scx->cbr = ctx;
  return 0;
}

int carve_fs_archive(ScanContext *, ScanFs *fs, Archive *ar) {
  if (fs->impl == nullptr) return 0;
  return carve_archive(static_cast<CarveContext *>(fs->impl), ar);
}

int carve_fs_unarchive(ScanContext *scx, ScanFs *fs, Archive *ar, const CarveCatalogOps *catalog) {
  int r = carve_fs_create(scx, fs, catalog);
  if (r != 0) return r;
  return carve_unarchive(static_cast<CarveContext *>(fs->impl), ar);
}

void carve_fs_free(ScanContext *scx, ScanFs *fs) {
  auto *ctx = static_cast<CarveContext *>(fs->impl);
  if (scx != nullptr && scx->cbr == ctx) scx->cbr = nullptr;
  carve_free(ctx);
  fs->impl = nullptr;
}

int carve_fs_postprocess(ScanContext *scx, ScanFs *fs, bool resume) {
  CarveContext *cbr = fs == scx->primaryFs && scx->cbr != nullptr
                        ? scx->cbr
                        : static_cast<CarveContext *>(fs->impl);
  return cbr != nullptr ? carve_postprocess(cbr, resume) : 0;
}

