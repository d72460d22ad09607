// Content carving state: the spans file of the block pass, the parse of every start span by
// its module with a look-ahead ring and a fence, the start-gap statistics with an external
// merge sort, and the "cbr" block of the scan's archive that lets a suspended parse resume.
//
// Span records are fixed 56-byte little-endian records (fm.h's span_encode/span_decode), so
// record i sits at byte 56 * i. That addressing is why a failed write never leaves a partial
// record behind: the file is cut back to whole records at once.
#include "scan/cbr.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "catalog/catbuild.h"
#include "catalog/catdb.h"
#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/fileobj.h"
#include "media/media.h"
#include "modules/fm.h"
#include "scan/driver.h"
#include "scan/jpeg_reassembly.h"
#include "scan/scx.h"

namespace {

// Signed record size for int64_t offset arithmetic: record i sits at i * kSpanBytes, e.g. record
// 10 at byte 560.
constexpr int64_t kSpanBytes = static_cast<int64_t>(SPAN_BYTES);
// Buffered span writes: whole records, about 64 KiB per system call.
constexpr size_t kWriteRecords = 1170;
// Records read from "spans" per system call while parsing and while looking ahead.
constexpr int kReadRecords = 512;
// The statistics trace at most this many gap values; a card can hold millions of them.
constexpr size_t kGapTraceLines = 1000;

// Adds '/' only when dir is nonempty and doesn't already end in one; an empty dir gives the bare
// name.
std::string join(const std::string &dir, const char *name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}


// A hook set on the context decides suspension for this context; without one the scan-wide
// sr_suspend_at does.
bool suspend_at(CbrContext *ctx, const char *name) {
  if (ctx->suspend_at != nullptr) return ctx->suspend_at(ctx->suspend_arg, name);
  return sr_suspend_at(name);
}
// Same choice as suspend_at, for reaching the checkpoint a resume was waiting for.
bool resume_at(CbrContext *ctx, const char *name) {
  if (ctx->resume_at != nullptr) return ctx->resume_at(ctx->suspend_arg, name);
  return sr_resume_at(name);
}

// Files that the scan writes report their failed writes to the scan's counter, so that the
// driver's write-error check sees them.
FileObj *open_file(CbrContext *ctx, const char *name, const char *mode) {
  std::string path = join(ctx->directory, name);
  FileObj *f = file_open(path.c_str(), mode, FILE_KIND_FD);
  // Any mode not starting with 'r' is a writing mode here, so "w", "a" and "W" all report failed
  // writes to the scan's counter.
  if (f != nullptr && mode[0] != 'r') file_set_write_errors(f, scan_write_errors());
  return f;
}

void close_file(FileObj **f) {
  if (*f == nullptr) return;
  file_close(*f);
  file_free(f);
}

// True when this context saw a failed span write or the scan-wide write-error check reports one.
bool write_error_pending(const CbrContext *ctx) { return ctx->write_failed || scan_write_error(); }

// The first translation whose old pair matches wins; spans whose pair isn't listed keep their
// codes.
void translate(const CbrContext *ctx, Span *s) {
  for (const CbrFmTranslation &t : ctx->fm_translation) {
    if (t.old_fm_id == s->fm_id && t.old_subtype == s->subtype) {
      s->fm_id = t.new_fm_id;
      s->subtype = t.new_subtype;
      return;
    }
  }
}

// Reads up to count records of "spans" from record index first. The number read.
int read_records(CbrContext *ctx, int64_t first, int count, Span *out) {
  // Returns 0 with no input file, a count of 0 or less, or first outside 0..n_in-1. The count is
  // clamped to the records left, e.g. n_in 1000, first 900, count 512 reads 100.
  if (ctx->spans_in == nullptr || count <= 0 || first < 0 || first >= ctx->n_in) return 0;
  count = static_cast<int>(std::min<int64_t>(count, ctx->n_in - first));
  std::vector<uint8_t> buf(static_cast<size_t>(count) * SPAN_BYTES);
  if (file_seek(ctx->spans_in, first * kSpanBytes) != 0) return 0;
  int64_t got = file_read(ctx->spans_in, buf.data(), static_cast<int64_t>(buf.size()));
  if (got <= 0) return 0;
  // A short read hands out only its whole records; trailing bytes of a partial one are dropped.
  int n = static_cast<int>(got / kSpanBytes);
  for (int i = 0; i < n; ++i) {
    out[i] = span_decode(buf.data() + static_cast<size_t>(i) * SPAN_BYTES);
    // Each record is translated as it is read, so every caller sees current module codes.
    translate(ctx, &out[i]);
  }
  return n;
}

// The parse's sequential reader of "spans": next_in is the next record to hand out.
struct InBuffer {
  // spans holds count valid records starting at record index first of the spans file.
  std::vector<Span> spans;
  int64_t first = 0;
  int count = 0;
};

// Refills the window when next_in falls outside [first, first + count); e.g. with first 0 and
// count 512, asking for record 512 reads from there. Returns false at the end or on a failed read,
// without advancing next_in.
bool next_input(CbrContext *ctx, InBuffer *in, Span *out) {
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
  // An unreadable size counts as 0. E.g. 130 bytes keep 112: 2 records, with 18 bytes cut off.
  int64_t size = file_size(f);
  if (size < 0) size = 0;
  int64_t whole = size / kSpanBytes * kSpanBytes;
  if (whole != size) file_set_size(f, whole);
  file_seek(f, whole);
  return whole / kSpanBytes;
}

// Opens a spans file for appending after `records` whole records. A file holding fewer is
// refused; extra records or a partial one are cut off. 0 or -1.
int open_spans_append(CbrContext *ctx, const char *name, int64_t records, FileObj **out) {
  std::string path = join(ctx->directory, name);
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    trace_report("%s: Can't open %s: %s", "cbr", path.c_str(), ec.message().c_str());
    return -1;
  }
  // Checked before opening, so a file too short for the archived count is refused untouched; e.g.
  // 10 records need 560 bytes.
  uint64_t want = static_cast<uint64_t>(records) * SPAN_BYTES;
  if (records < 0 || size < want) {
    trace_report("%s: %s holds %ju bytes, fewer than the %lld spans saved with the scan", "cbr",
                 path.c_str(), size, static_cast<long long>(records));
    return -1;
  }
  FileObj *f = open_file(ctx, name, "W");
  if (f == nullptr) return -1;
  // Bytes past the archived count, such as records written after the archive was saved or a
  // partial record, are cut off.
  if (size != want) {
    trace_report("%s: cutting %s from %ju to %ju bytes (%lld spans)", "cbr", path.c_str(), size,
                 static_cast<uintmax_t>(want), static_cast<long long>(records));
    if (file_set_size(f, static_cast<int64_t>(want)) != 0) {
      close_file(&f);
      return -1;
    }
  }
  // The next record appended lands at index records.
  file_seek(f, static_cast<int64_t>(want));
  *out = f;
  return 0;
}

// ---- Start gaps.

struct GapWriter {
  // Pending gap values, 8 little-endian bytes each, written to "gaps" in batches.
  std::vector<uint8_t> buf;
};

// Returns -3 without a gaps file or on a failed write; the buffer is cleared either way, so a
// failed batch is not retried.
int flush_gaps(CbrContext *ctx, GapWriter *g) {
  if (g->buf.empty()) return 0;
  int64_t n = ctx->gaps != nullptr
                  ? file_write(ctx->gaps, g->buf.data(), static_cast<int64_t>(g->buf.size()))
                  : -3;
  g->buf.clear();
  return n < 0 ? -3 : 0;
}

void record_gap(CbrContext *ctx, GapWriter *g, uint64_t start) {
  // The file start is binned by block number b = start / CBR_GAP_BLOCK, and start_bin counts b
  // modulo 64. A gap is written only when a previous block exists and this one is strictly later,
  // e.g. bn0 5 and b 9 writes 4; an equal or earlier block writes nothing but still becomes bn0.
  int64_t b = static_cast<int64_t>(start / CBR_GAP_BLOCK);
  ctx->start_bin[b % 64]++;
  if (ctx->bn0 != -1 && b - ctx->bn0 > 0) {
    uint8_t v[8];
    cur_put_le(v, static_cast<uint64_t>(b - ctx->bn0), 8);
    g->buf.insert(g->buf.end(), v, v + 8);
    // 64 KiB holds 8192 gap values.
    if (g->buf.size() >= 64 * 1024) flush_gaps(ctx, g);
  }
  ctx->bn0 = b;
}

// bn0 of -1 marks no previous start yet, the lowest value cbr_unarchive accepts.
void reset_parse_state(CbrContext *ctx) {
  ctx->clear = 0;
  ctx->files_parsed_ok = 0;
  ctx->fence = 0;
  std::memset(ctx->start_bin, 0, sizeof ctx->start_bin);
  ctx->bn0 = -1;
  std::memset(static_cast<void *>(ctx->span_cache), 0, sizeof ctx->span_cache);
  ctx->sc_r = 0;
  ctx->sc_w = 0;
  ctx->i_span = 0;
}

// "gaps" and "cbrnames" for the parse; a fresh names file starts with "xx\0" so that no name
// sits at offset 0.
int open_parse_outputs(CbrContext *ctx, bool resume) {
  // A resumed parse appends to both files; a fresh one truncates them.
  ctx->gaps = open_file(ctx, "gaps", resume ? "a" : "w");
  ctx->names = open_file(ctx, "cbrnames", resume ? "a" : "w");
  // Either file may be open on failure; cbr_parse_spans's fail closes both.
  if (ctx->gaps == nullptr || ctx->names == nullptr) return -1;
  if (!resume) {
    static const char kNamesHead[3] = {'x', 'x', '\0'};
    // The 3-byte head keeps every name at a nonzero offset.
    if (file_write(ctx->names, kNamesHead, 3) != 3) return -1;
    // Only a fresh parse resets the count; a resume keeps the archived one.
    ctx->files_parsed_ok = 0;
  }
  return 0;
}

md *scan_medium() {
  // The medium comes from the module registered as FM_ID_CBR; null when no such module exists.
  FileModule *cbr = fm_find(FM_ID_CBR);
  return cbr != nullptr ? cbr->medium : nullptr;
}

// 0 when there is no medium or its size is not positive; a medium_size of 0 turns off the clamping
// in cbr_write_span.
uint64_t medium_size_of_scan() {
  md *medium = scan_medium();
  if (medium == nullptr) return 0;
  int64_t size = media_size(medium);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// ---- External sort: buffered key files.

class KeyReader {
 public:
  // The buffer holds a whole number of keys, about 1 MiB: 131072 keys of 8 bytes. A key longer
  // than 1 MiB still gets room for one.
  KeyReader(FileObj *f, size_t keyLength) : f_(f), len_(keyLength) {
    buf_.resize(std::max<size_t>(1, (1u << 20) / keyLength) * keyLength);
  }
  // The next key, or null at the end (a trailing partial key is ignored) or on a failure.
  const uint8_t *next() {
    // When fewer than one key's bytes remain, the leftover tail is moved to the front and the
    // buffer refilled until a whole key is present; a partial key at the end of the file yields
    // null.
    if (pos_ + len_ > have_) {
      size_t rest = have_ - pos_;
      std::memmove(buf_.data(), buf_.data() + pos_, rest);
      have_ = rest;
      pos_ = 0;
      while (have_ < len_) {
        int64_t n = file_read(f_, buf_.data() + have_, static_cast<int64_t>(buf_.size() - have_));
        // A read error is remembered for failed(); a read of 0 or less ends the keys.
        if (n < 0) failed_ = true;
        if (n <= 0) return nullptr;
        have_ += static_cast<size_t>(n);
      }
    }
    // The pointer is into buf_ and is overwritten by the next call; RunInput copies the key for
    // that reason.
    const uint8_t *k = buf_.data() + pos_;
    pos_ += len_;
    return k;
  }
  bool failed() const { return failed_; }

 private:
  FileObj *f_;
  size_t len_;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
};

class KeyWriter {
 public:
  // Keys collect in a buffer of up to 1 MiB before one write.
  explicit KeyWriter(FileObj *f) : f_(f) { buf_.reserve(1u << 20); }
  bool put(const uint8_t *key, size_t len) {
    buf_.insert(buf_.end(), key, key + len);
    // Failure shows only when a flush happens; once a write has failed, every later flush returns
    // false.
    return buf_.size() < (1u << 20) || flush();
  }
  bool flush() {
    // An empty buffer still reports whether any earlier write failed.
    if (buf_.empty()) return ok_;
    if (file_write(f_, buf_.data(), static_cast<int64_t>(buf_.size())) !=
        static_cast<int64_t>(buf_.size())) {
      ok_ = false;
    }
    buf_.clear();
    return ok_;
  }

 private:
  FileObj *f_;
  std::vector<uint8_t> buf_;
  bool ok_ = true;
};

// One input of a merge pass, read as a sequence of ascending runs.
struct RunInput {
  // The reader this input pulls keys from.
  KeyReader *reader;
  size_t len;
  int (*compare)(const void *, const void *);
  // A copy of the head key, taken because the reader's pointer is overwritten on each call.
  std::vector<uint8_t> cur;  // the key at the head of the input
  bool has = false;          // the input has a head key
  bool inRun = false;        // the head key belongs to the current run

  // At the end of the input both flags drop. Otherwise the first key read is always in the run,
  // and each later key stays in it when it is not smaller than the previous head under compare.
  void advance() {
    const uint8_t *k = reader->next();
    if (k == nullptr) {
      has = false;
      inRun = false;
      return;
    }
    // A run ends where the next key is smaller than the previous one.
    inRun = !has || compare(k, cur.data()) >= 0;
    std::memcpy(cur.data(), k, len);
    has = true;
  }
};

// Errors, including a file that doesn't exist, are ignored.
void remove_quietly(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// ---- Context.

namespace {

// The carving sink of the file modules (modules/fm.h).
const FmSinkOps kSinkOps = {
    [](CbrContext *c) { return &c->span; },
    cbr_write_span,
    cbr_raise_fence,
    [](CbrContext *c) { return c->fence; },
    [](CbrContext *c) { return c->medium_size; },
    cbr_strong_start_after,
    cbr_post_scan,
    [](CbrContext *c, const std::vector<uint64_t> *excluded, uint64_t offset, uint64_t limit) -> uint64_t {
      // Returns 0 when no strong start follows offset; a found start is always greater than
      // offset, so 0 can't be mistaken for a found start.
      Span s{};
      return cbr_next_strong_start(c, excluded, offset, limit, FM_STRONG_STRENGTH, &s) ? s.start : 0;
    },
    catb_names_append,
    [](int64_t offset) { return catb_names_read(catb_cbr(), offset); },
};

}  // namespace

// The carving sink is installed before the argument checks, so it is set even when creation fails.
// An existing directory is accepted; a null name becomes empty.
CbrContext *cbr_new(const char *directory, const char *name) {
  fm_set_sink(&kSinkOps);
  if (directory == nullptr || directory[0] == '\0') {
    trace_report("%s: no folder for the carving files", "cbr_new");
    return nullptr;
  }
  std::error_code ec;
  // create_directories also succeeds when the path exists, so is_directory catches a path that
  // exists as a plain file.
  std::filesystem::create_directories(directory, ec);
  if (ec || !std::filesystem::is_directory(directory, ec)) {
    trace_report("%s: Can't create %s: %s", "cbr_new", directory, ec.message().c_str());
    return nullptr;
  }
  auto *ctx = new CbrContext;
  ctx->directory = directory;
  ctx->name = name != nullptr ? name : "";
  return ctx;
}

// Pending spans are flushed before the files close, and the catalog mode is closed before catdb is
// freed.
void cbr_free(CbrContext *ctx) {
  if (ctx == nullptr) return;
  cbr_flush_spans(ctx);
  close_file(&ctx->spans);
  close_file(&ctx->spans_in);
  close_file(&ctx->gaps);
  close_file(&ctx->names);
  cbr_set_catalog_mode(ctx, CBR_CATALOG_CLOSED);
  catdb_free(ctx->catdb);
  delete ctx;
}

// ---- Span records.

int cbr_flush_spans(CbrContext *ctx) {
  // Nothing pending is success.
  if (ctx == nullptr || ctx->wbuf.empty()) return 0;
  const int64_t want = static_cast<int64_t>(ctx->wbuf.size());
  // With no spans file the batch counts as failed like a failed write.
  int64_t n = ctx->spans != nullptr ? file_write(ctx->spans, ctx->wbuf.data(), want) : -3;
  // The batch is dropped before the check, so a failed batch is never retried; n_spans is
  // corrected from the file below instead.
  ctx->wbuf.clear();
  if (n == want) return 0;
  // A partial record would shift every later one: cut back to whole records and count them.
  add_error(kErrSpanWrite);
  trace_report("Can't write span: %d", static_cast<int>(n < 0 ? 0 : n));
  ctx->write_failed = true;
  // A short write may come without an error of the file object: count it for the scan.
  scan_write_errors()->count.fetch_add(1, std::memory_order_relaxed);
  // n_spans becomes the whole records now in the file. E.g. a full batch of 1170 records (65520
  // bytes) to an empty file that takes only 40000 bytes leaves 714 records (39984 bytes), and the
  // 16 extra bytes are cut.
  if (ctx->spans != nullptr) ctx->n_spans = cut_to_records(ctx->spans);
  return kVKStatusWriteFailed;
}

// A span that starts inside the medium but ends past it is clamped and flagged SPAN_BAD, e.g.
// medium 1000 and span 900..1200 becomes 900..1000; a span starting past the medium is left alone.
// n_spans also counts records still buffered.
int cbr_write_span(CbrContext *ctx) {
  if (ctx == nullptr) return kVKStatusNoScan;
  Span &s = ctx->span;
  if (ctx->medium_size != 0 && s.end > ctx->medium_size && s.start <= ctx->medium_size) {
    s.end = ctx->medium_size;
    s.flags |= SPAN_BAD;
  }
  // Without a spans file the record is counted as a write error and not buffered.
  if (ctx->spans == nullptr) {
    add_error(kErrSpanWrite);
    trace_report("Can't write span: %d", 0);
    ctx->write_failed = true;
    scan_write_errors()->count.fetch_add(1, std::memory_order_relaxed);
    return kVKStatusWriteFailed;
  }
  size_t at = ctx->wbuf.size();
  ctx->wbuf.resize(at + SPAN_BYTES);
  span_encode(s, ctx->wbuf.data() + at);
  ctx->n_spans++;
  // The batch is written once 1170 records, about 64 KiB, are buffered.
  if (ctx->wbuf.size() >= kWriteRecords * SPAN_BYTES) return cbr_flush_spans(ctx);
  return 0;
}

// ---- Block pass.

int cbr_pass_begin(CbrContext *ctx, bool resume) {
  // Records buffered before this call are dropped, not written. A resume reopens "spans" at the
  // archived n_spans; a fresh pass truncates it and restarts post-processing at step 0.
  if (ctx == nullptr) return kVKStatusNoScan;
  ctx->wbuf.clear();
  ctx->write_failed = false;
  close_file(&ctx->spans);
  if (resume) {
    if (open_spans_append(ctx, "spans", ctx->n_spans, &ctx->spans) != 0) {
      trace_report("%s: can't resume the spans of %s", "cbr_pass_begin", ctx->directory.c_str());
      return -1;
    }
    return 0;
  }
  ctx->n_spans = 0;
  ctx->postprocess_step = 0;
  ctx->parse_suspended = false;
  ctx->spans = open_file(ctx, "spans", "w");
  return ctx->spans != nullptr ? 0 : -1;
}

// When suspending, "spans" stays open so cbr_archive can flush it again and record its reference
// with archive_fp.
int cbr_pass_end(CbrContext *ctx, bool suspending) {
  if (ctx == nullptr) return kVKStatusNoScan;
  int r = cbr_flush_spans(ctx);
  if (ctx->spans != nullptr && file_flush(ctx->spans) != 0) r = kVKStatusWriteFailed;
  if (!suspending) close_file(&ctx->spans);
  return r;
}

// ---- Parse.

void cbr_raise_fence(CbrContext *ctx, uint64_t offset) {
  // The fence only rises here; the parse skips every span starting below it.
  if (ctx != nullptr && offset > ctx->fence) ctx->fence = offset;
}

// Searches the ring from sc_r to sc_w first, then the rest of "spans" from next_in, restoring the
// file position afterwards. The first span past limit stops the search (limit 0 means none);
// excluded pairs are skipped; a span is taken when it starts after offset and, for min_strength
// above 0, its match is at least that strong.
bool cbr_next_strong_start(CbrContext *ctx, const std::vector<uint64_t> *excluded,
                           uint64_t offset, uint64_t limit, int min_strength, Span *out,
                           uint64_t *last_start) {
  if (last_start != nullptr) *last_start = 0;
  if (ctx == nullptr) return false;
  // 1 found, -1 stop, 0 go on.
  auto examine = [&](const Span &s) -> int {
    if (last_start != nullptr) *last_start = s.start;
    if (limit != 0 && s.start > limit) return -1;
    if (excluded != nullptr) {
      // The pair is fm_id shifted left 16 bits or'ed with subtype, e.g. fm_id 3 with subtype 2
      // gives 0x30002.
      uint64_t pair = (static_cast<uint64_t>(s.fm_id) << 16) | s.subtype;
      if (std::find(excluded->begin(), excluded->end(), pair) != excluded->end()) return 0;
    }
    if (s.start > offset && (min_strength <= 0 || fm_match_strength(s.match) >= min_strength)) {
      if (out != nullptr) *out = s;
      return 1;
    }
    return 0;
  };
  // The walk wraps around, e.g. sc_r at the last slot and sc_w 1 visits the last slot, then slot
  // 0.
  for (int32_t i = ctx->sc_r; i != ctx->sc_w; i = (i + 1) % CBR_CACHE_SLOTS) {
    int r = examine(ctx->span_cache[i]);
    if (r != 0) return r > 0;
  }
  if (ctx->spans_in == nullptr) return false;
  const int64_t saved = file_tell(ctx->spans_in);
  std::vector<Span> chunk(kReadRecords);
  bool found = false;
  // i advances by the records read; a read that returns none ends the search as not found.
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

// 0 when no strong start follows offset.
uint64_t cbr_strong_start_after(CbrContext *ctx, uint64_t offset, uint64_t limit) {
  Span s{};
  if (!cbr_next_strong_start(ctx, nullptr, offset, limit, FM_STRONG_STRENGTH, &s)) return 0;
  return s.start;
}

// Parses "spans" in order through a look-ahead ring, writing the modules' records to "spans1",
// which replaces "spans" when the run ends other than by suspension or a -1 failure. On resume,
// i_span, the fence, the gap state and n_spans continue from the archive.
int cbr_parse_spans(CbrContext *ctx, bool resume) {
  if (ctx == nullptr) return kVKStatusNoScan;
  trace_report("Parsing %lld spans", static_cast<long long>(ctx->n_spans));
  // n_spans counts records of "spans1"; a resume keeps the archived count so "spans1" is reopened
  // at that length.
  if (!resume) {
    ctx->n_spans = 0;
    reset_parse_state(ctx);
  }
  ctx->parse_suspended = false;
  ctx->write_failed = false;
  ctx->wbuf.clear();
  if (ctx->medium_size == 0) ctx->medium_size = medium_size_of_scan();
  // All four files are closed first because the parse reopens each in its own mode.
  close_file(&ctx->spans);
  close_file(&ctx->spans_in);
  close_file(&ctx->gaps);
  close_file(&ctx->names);

  // Closes every file, ends the module scan with 1 and returns -1.
  auto fail = [&](const char *why) {
    trace_report("%s: %s", "cbr_parse_spans", why);
    close_file(&ctx->spans);
    close_file(&ctx->spans_in);
    close_file(&ctx->gaps);
    close_file(&ctx->names);
    fm_scan_end(1);
    trace_report("Parsing CBR spans aborted");
    return -1;
  };

  ctx->spans_in = open_file(ctx, "spans", "r");
  if (ctx->spans_in == nullptr) return fail("Can't open the spans file");
  int64_t bytes = file_size(ctx->spans_in);
  if (bytes < 0) return fail("Can't read the size of the spans file");
  // The trailing partial record is ignored, since N counts whole records only.
  if (bytes % kSpanBytes != 0) {
    trace_report("%s: spans file ends in a partial record (%lld bytes); it is not parsed",
                 "cbr_parse_spans", static_cast<long long>(bytes % kSpanBytes));
  }
  const int64_t N = bytes / kSpanBytes;
  ctx->n_in = N;
  // i_span equal to N is accepted: nothing is left to parse.
  if (resume && ctx->i_span > N) return fail("the saved parse position lies beyond the spans file");

  // With no spans, fresh gaps and names files are created and closed, no "spans1" is made, and no
  // rename follows.
  if (N == 0) {
    ctx->n_spans = 0;
    trace_report("No CBR spans to process");
    int r = open_parse_outputs(ctx, false);
    close_file(&ctx->gaps);
    close_file(&ctx->names);
    close_file(&ctx->spans_in);
    fm_scan_end(0);
    return r;
  }

  // A resume appends to "spans1" after the archived n_spans records.
  if (resume) {
    if (open_spans_append(ctx, "spans1", ctx->n_spans, &ctx->spans) != 0) {
      return fail("Can't reopen the parsed spans");
    }
  } else {
    ctx->spans = open_file(ctx, "spans1", "w");
    if (ctx->spans == nullptr) return fail("Can't create the parsed spans file");
  }

  ProgressScope progress(ctx->i_span, N);
  be_set_summary(lstr("Reconstructed $p of $P files (phase $e of $E)."));
  be_set_label(lstr("Current module: $t"));

  // Ring: up to 1599 spans from i_span on.
  std::memset(static_cast<void *>(ctx->span_cache), 0, sizeof ctx->span_cache);
  // The ring is refilled from the file at i_span, holding at most CBR_CACHE_SLOTS - 1 spans,
  // because sc_r == sc_w means empty and a full ring would look empty. E.g. N 100 and i_span 40
  // read 60 spans.
  ctx->next_in = ctx->i_span;
  int fill = static_cast<int>(std::min<int64_t>(N - ctx->i_span, CBR_CACHE_SLOTS - 1));
  int got = read_records(ctx, ctx->i_span, fill, ctx->span_cache);
  ctx->sc_r = 0;
  ctx->sc_w = got;
  ctx->next_in = ctx->i_span + got;

  // Outputs are opened once the ring is filled; fm_scan_begin is paired with fm_scan_end after the
  // loop.
  if (open_parse_outputs(ctx, resume) != 0) return fail("Can't create the gaps or names file");
  fm_scan_begin();

  InBuffer in;
  GapWriter gaps;
  int result = 0;
  // span_cache[sc_r] always holds record i_span: each turn takes one span and refills one slot,
  // keeping the look-ahead used by cbr_next_strong_start.
  while (ctx->i_span < N) {
    if (be_get_flag(kBeAbortRequested)) {
      result = kVKStatusAborted;
      break;
    }
    // Suspension is checked before a span is taken, so the archived i_span is the next unparsed
    // span.
    if (suspend_at(ctx, "parse")) {
      ctx->parse_suspended = true;
      result = kVKStatusSuspended;
      break;
    }
    be_set_progress(ctx->i_span);
    // An empty ring while i_span < N means a read of "spans" failed.
    if (ctx->sc_r == ctx->sc_w) {
      // Spans remain but none could be read: the rest of the file is kept unparsed.
      trace_report("%s: Can't read span %lld of %s", "cbr_parse_spans",
                   static_cast<long long>(ctx->i_span), ctx->directory.c_str());
      result = -1;
      break;
    }
    const Span s = ctx->span_cache[ctx->sc_r];
    ctx->sc_r = (ctx->sc_r + 1) % CBR_CACHE_SLOTS;

    // A span starting below the fence is skipped, e.g. with fence 5000 a span at 4096 is not
    // parsed.
    if (s.start >= ctx->fence) {
      ctx->span = s;
      be_set_fmid(s.fm_id);
      FileModule *m = fm_find(s.fm_id);
      int r = -1;
      if (m != nullptr) {
        // The module's candidate starts at the span's start, with its end and fence there too.
        m->cand_subtype = s.subtype;
        m->cand_start = s.start;
        m->cand_end = s.start;
        m->cand_fence = s.start;
        r = fm_parse_span(m);
        // Only a successful parse by a module that isn't a file-system module counts and records a
        // start gap.
        if (r == 0 && m->fs_module == 0) {
          ctx->files_parsed_ok++;
          record_gap(ctx, &gaps, s.start);
        }
      }
      // Checked after every parsed span; the loop still refills and advances i_span before
      // stopping, so that span counts as done.
      if (write_error_pending(ctx)) {
        add_error(kErrSpanWriteStopped);
        trace_report("%s: a write failed; parsing stops at span %lld", "cbr_parse_spans",
                     static_cast<long long>(ctx->i_span));
        result = kVKStatusWriteFailed;
      }
    }

    Span next{};
    if (next_input(ctx, &in, &next)) {
      ctx->span_cache[ctx->sc_w] = next;
      ctx->sc_w = (ctx->sc_w + 1) % CBR_CACHE_SLOTS;
    }
    ctx->i_span++;
    if (result != 0) break;
  }

  // Failures while flushing gaps or spans replace only a success result.
  if (flush_gaps(ctx, &gaps) != 0 && result == 0) result = kVKStatusWriteFailed;
  close_file(&ctx->gaps);
  close_file(&ctx->names);
  fm_scan_end(0);
  if (cbr_flush_spans(ctx) != 0 && result == 0) result = kVKStatusWriteFailed;
  close_file(&ctx->spans);
  close_file(&ctx->spans_in);
  ctx->n_in = 0;
  ctx->next_in = 0;

  // A suspended parse keeps "spans1" unrenamed so the resume appends to it.
  if (result == kVKStatusSuspended) {
    trace_report("Suspended parsing CBR spans");
    return result;
  }
  // Only -1 keeps "spans"; an abort or write failure still renames "spans1" over it with the spans
  // parsed so far and returns its status.
  if (result == -1) {
    trace_report("Parsing CBR spans aborted");
    return result;
  }
  std::error_code ec;
  const std::string spans = join(ctx->directory, "spans");
  const std::string spans1 = join(ctx->directory, "spans1");
  std::filesystem::rename(spans1, spans, ec);
  if (ec) {
    trace_report("%s: Can't rename %s: %s", "cbr_parse_spans", spans1.c_str(),
                 ec.message().c_str());
    return -1;
  }
  uintmax_t size = std::filesystem::file_size(spans, ec);
  // n_spans is recounted from the renamed file; an unreadable size gives 0.
  ctx->n_spans = ec ? 0 : static_cast<int64_t>(size / SPAN_BYTES);
  trace_report("Done parsing CBR spans, %lld spans", static_cast<long long>(ctx->n_spans));
  return result;
}

// Runs four steps from postprocess_step, which always names the next step to run: parse with
// reassembly, node creation, catalog index, children counts. An out-of-range step restarts at 0.
int cbr_postprocess(CbrContext *ctx, bool resume) {
  if (ctx == nullptr) return kVKStatusNoScan;
  TraceScope trace("cbr post");
  constexpr int32_t kSteps = 4;
  if (ctx->postprocess_step < 0 || ctx->postprocess_step > kSteps) ctx->postprocess_step = 0;
  // The parse resumes only when it was suspended and post-processing was still at step 0.
  bool resumeParse = resume && ctx->parse_suspended && ctx->postprocess_step == 0;
  // Reaching the checkpoint the scan was suspended at ends the resume.
  if (resume) resume_at(ctx, resumeParse ? "parse" : "cbr post");
  for (int32_t step = ctx->postprocess_step; step < kSteps; ++step) {
    int r = 0;
    if (step == 0) {
      r = cbr_parse_spans(ctx, resumeParse);
      // Reassembly runs only after a successful parse; a suspended parse returns before it, and
      // step 0 is rerun on resume.
      if (r == 0) r = jra_reassemble(ctx, scan_medium());
    }
    else if (step == 1) r = cbr_create_nodes(ctx);
    else if (step == 2) r = cbr_index_catalog(ctx);
    else r = cbr_fill_children_counts(ctx);
    // Only the first step run may resume a parse.
    resumeParse = false;
    // The step stays current so the resume reruns it.
    if (r == kVKStatusSuspended) {
      ctx->postprocess_step = step;
      return r;
    }
    if (r != 0) return r;
    // The step advances before the abort and write checks, so a later run starts at the next step.
    ctx->postprocess_step = step + 1;
    if (be_get_flag(kBeAbortRequested)) return kVKStatusAborted;
    if (scan_write_error()) return kVKStatusWriteFailed;
    // Suspension is offered between steps but not after the last one.
    if (step + 1 < kSteps && suspend_at(ctx, "cbr post")) return kVKStatusSuspended;
  }
  return 0;
}

// ---- Start-gap statistics.

int cbr_compare_i64le(const void *a, const void *b) {
  // Compares the keys as signed 64-bit little-endian numbers, e.g. all bytes 0xFF is -1 and sorts
  // before 0.
  int64_t x = static_cast<int64_t>(cur_get_le(static_cast<const uint8_t *>(a), 8));
  int64_t y = static_cast<int64_t>(cur_get_le(static_cast<const uint8_t *>(b), 8));
  return x < y ? -1 : (x > y ? 1 : 0);
}

int cbr_post_scan(CbrContext *ctx) {
  if (ctx == nullptr) return kVKStatusNoScan;
  const std::string path = join(ctx->directory, "gaps");
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  // A missing file or one under one 8-byte key has nothing to count.
  if (ec || size < 8) return 0;
  // The translated template is used only when it still has exactly one "%s".
  std::string title = lstr("Sorting %s start gaps");
  size_t at = title.find("%s");
  // The translated title is used only when its sole '%' begins "%s"; e.g. one with two "%s" falls
  // back to the English text.
  if (at == std::string::npos || title.find('%', at + 2) != std::string::npos ||
      title.find('%') != at) {
    title = "Sorting %s start gaps";
    at = title.find("%s");
  }
  title.replace(at, 2, ctx->name);
  // Sorts "gaps" in place, as dest is not given.
  int64_t n = cbr_sort_keys(path.c_str(), 8, cbr_compare_i64le, ctx->sort_buffer_bytes,
                            title.c_str());
  if (n < 0) {
    add_error(kErrKeySort);
    return -1;
  }
  FileObj *f = file_open(path.c_str(), "r", FILE_KIND_FD);
  if (f == nullptr) return -1;
  std::vector<std::pair<int64_t, int64_t>> counts;  // (value, count) in value order
  {
    KeyReader reader(f, 8);
    // The keys come sorted, so equal values are adjacent: 4, 4, 7 gives (4, 2), (7, 1).
    while (const uint8_t *k = reader.next()) {
      int64_t v = static_cast<int64_t>(cur_get_le(k, 8));
      if (!counts.empty() && counts.back().first == v) {
        counts.back().second++;
      } else {
        counts.emplace_back(v, 1);
      }
    }
  }
  close_file(&f);
  // By count, most frequent first; equal counts keep their value order.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  // At most kGapTraceLines values are traced.
  size_t shown = std::min(counts.size(), kGapTraceLines);
  for (size_t i = 0; i < shown; ++i) {
    trace_report("gap[%d]: value=%llx count=%lld", static_cast<int>(i),
                 static_cast<unsigned long long>(counts[i].first),
                 static_cast<long long>(counts[i].second));
  }
  if (shown < counts.size()) {
    trace_report("gap: %zu rarer values not listed", counts.size() - shown);
  }
  return 0;
}

// ---- External merge sort.

int64_t cbr_sort_keys(const char *path, size_t key_length,
                      int (*compare)(const void *a, const void *b), size_t buffer_bytes,
                      const char *title, const char *dest) {
  // Sorts the keys of path with an external merge sort, writing to dest or in place, and returns
  // the key count or -1.
  if (path == nullptr || key_length == 0 || compare == nullptr) return -1;
  const std::string src = path;
  const std::string target = dest != nullptr ? dest : src;
  std::string dir = std::filesystem::path(src).parent_path().string();
  if (dir.empty()) dir = ".";
  // The work files "0" to "3" sit in the source's folder; cleanup removes them, so files of those
  // names there are lost.
  const std::string names[4] = {join(dir, "0"), join(dir, "1"), join(dir, "2"), join(dir, "3")};
  if (title == nullptr) title = "";

  FileObj *files[4] = {nullptr, nullptr, nullptr, nullptr};
  FileObj *in = nullptr;
  // Closes every handle and removes the four work files.
  auto cleanup = [&]() {
    close_file(&in);
    for (FileObj *&f : files) close_file(&f);
    for (const std::string &n : names) remove_quietly(n);
  };
  // Records code with add_error, cleans up and returns -1.
  auto fail = [&](int code) -> int64_t {
    add_error(code);
    cleanup();
    return -1;
  };

  in = file_open(src.c_str(), "r", FILE_KIND_FD);
  if (in == nullptr) return fail(75);
  int64_t bytes = file_size(in);
  if (bytes < 0) return fail(75);
  // A trailing partial key is ignored, e.g. 100 bytes of 8-byte keys give 12 keys.
  const int64_t total = bytes / static_cast<int64_t>(key_length);
  // No keys: no work files are made, the source is left as it is, and 0 is returned.
  if (total == 0) {
    close_file(&in);
    return 0;
  }

  ProgressScope progress(0, total);
  be_printf_label("%s, pass %d", title, 0);

  // Run phase: sorted chunks of the buffer's size, alternately into "0" and "1".
  const size_t perRun = std::max<size_t>(3, buffer_bytes / key_length);
  files[0] = file_open(names[0].c_str(), "w", FILE_KIND_FD);
  if (files[0] == nullptr) return fail(76);
  files[1] = file_open(names[1].c_str(), "w", FILE_KIND_FD);
  if (files[1] == nullptr) return fail(77);
  int64_t count[2] = {0, 0};
  {
    // Signed 64-bit keys (the gaps) are sorted as numbers in one buffer of the run's size;
    // other keys through an order of pointers.
    const bool numeric = key_length == 8 && compare == cbr_compare_i64le;
    std::vector<uint64_t> words(numeric ? perRun : 0);
    std::vector<uint8_t> chunk(numeric ? 0 : perRun * key_length);
    std::vector<uint8_t> sorted(chunk.size());
    std::vector<const uint8_t *> order;
    // For numeric keys the read lands straight in words.
    uint8_t *const area = numeric ? reinterpret_cast<uint8_t *>(words.data()) : chunk.data();
    int64_t done = 0;
    int out = 0;
    while (done < total) {
      if (be_get_flag(kBeAbortRequested)) return fail(80);
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(perRun), total - done));
      // errno is cleared so the trace shows the read's own error.
      errno = 0;
      int64_t got = file_read(in, area, static_cast<int64_t>(want * key_length));
      size_t keys = got > 0 ? static_cast<size_t>(got) / key_length : 0;
      // Reading no keys before total is reached is a failure.
      if (keys == 0) {
        trace_report("merge sort error: errno=%d, n=%d, keys %lld %lld", errno,
                     static_cast<int>(want), static_cast<long long>(done),
                     static_cast<long long>(total));
        return fail(78);
      }
      const uint8_t *result = area;
      if (numeric) {
        // On little-endian hosts the bytes already are the words; elsewhere they are converted
        // before and after sorting.
        if constexpr (std::endian::native != std::endian::little) {
          for (size_t i = 0; i < keys; ++i) words[i] = cur_get_le(area + 8 * i, 8);
        }
        std::sort(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(keys),
                  [](uint64_t x, uint64_t y) {
                    // Signed order, matching cbr_compare_i64le.
                    return static_cast<int64_t>(x) < static_cast<int64_t>(y);
                  });
        if constexpr (std::endian::native != std::endian::little) {
          for (size_t i = 0; i < keys; ++i) {
            uint64_t v = words[i];
            cur_put_le(area + 8 * i, v, 8);
          }
        }
      } else {
        order.resize(keys);
        for (size_t i = 0; i < keys; ++i) order[i] = chunk.data() + i * key_length;
        // stable_sort keeps equal keys in input order.
        std::stable_sort(order.begin(), order.end(), [&](const uint8_t *x, const uint8_t *y) {
          return compare(x, y) < 0;
        });
        for (size_t i = 0; i < keys; ++i) {
          std::memcpy(sorted.data() + i * key_length, order[i], key_length);
        }
        result = sorted.data();
      }
      int64_t len = static_cast<int64_t>(keys * key_length);
      if (file_write(files[out], result, len) != len) return fail(79);
      count[out] += static_cast<int64_t>(keys);
      done += static_cast<int64_t>(keys);
      be_set_progress(done);
      // Runs go alternately to "0" and "1", with count holding each file's keys.
      out ^= 1;
      // Bytes past the last whole key are never sorted: the read stops at `total` keys.
      if (static_cast<size_t>(got) % key_length != 0) {
        file_seek(in, done * static_cast<int64_t>(key_length));
      }
    }
  }
  close_file(&in);
  close_file(&files[0]);
  close_file(&files[1]);

  // Merge passes until one output holds every key.
  int inA = 0;  // inputs names[inA], names[inA + 1]; outputs the other pair
  int pass = 0;
  // Each pass merges runs pairwise from the two inputs, putting merged runs alternately into the
  // two outputs, so 5 runs become 3, then 2, then 1; a single run needs no pass.
  while (count[1] != 0) {
    ++pass;
    be_printf_label("%s, pass %d", title, pass);
    be_set_progress(0);
    // inA ^ 2 switches between the pairs 0/1 and 2/3.
    const int outA = inA ^ 2;
    files[inA] = file_open(names[inA].c_str(), "r", FILE_KIND_FD);
    if (files[inA] == nullptr) return fail(81);
    files[inA + 1] = file_open(names[inA + 1].c_str(), "r", FILE_KIND_FD);
    if (files[inA + 1] == nullptr) return fail(82);
    files[outA] = file_open(names[outA].c_str(), "w", FILE_KIND_FD);
    if (files[outA] == nullptr) return fail(83);
    files[outA + 1] = file_open(names[outA + 1].c_str(), "w", FILE_KIND_FD);
    if (files[outA + 1] == nullptr) return fail(84);

    KeyReader ra(files[inA], key_length), rb(files[inA + 1], key_length);
    KeyWriter wa(files[outA]), wb(files[outA + 1]);
    KeyWriter *w[2] = {&wa, &wb};
    RunInput a{&ra, key_length, compare, std::vector<uint8_t>(key_length)};
    RunInput b{&rb, key_length, compare, std::vector<uint8_t>(key_length)};
    a.advance();
    b.advance();
    int64_t written[2] = {0, 0};
    int64_t merged = 0;
    int out = 0;
    std::vector<uint8_t> last(key_length);
    while (a.has || b.has) {
      if (be_get_flag(kBeAbortRequested)) return fail(85);
      // Each input's head key starts its next run.
      a.inRun = a.has;
      b.inRun = b.has;
      while (a.inRun || b.inRun) {
        // On ties the key from a is taken first.
        RunInput *take = (a.inRun && (!b.inRun || compare(a.cur.data(), b.cur.data()) <= 0)) ? &a : &b;
        // Each merged run goes to the other output than the last one.
        if (!w[out]->put(take->cur.data(), key_length)) return fail(out == 0 ? 83 : 84);
        written[out]++;
        merged++;
        take->advance();
      }
      out ^= 1;
      // Progress is updated only when the merged count at a run's end is a multiple of 65536.
      if ((merged & 0xFFFF) == 0) be_set_progress(merged);
    }
    // Read failures surface only here, once the merge loop has ended.
    if (ra.failed()) return fail(81);
    if (rb.failed()) return fail(82);
    if (!wa.flush()) return fail(83);
    if (!wb.flush()) return fail(84);
    for (FileObj *&f : files) close_file(&f);
    // These counts drive the loop test: the sort is done when the second output got nothing.
    count[0] = written[0];
    count[1] = written[1];
    inA = outA;
  }

  // names[inA] now holds every key.
  std::error_code ec;
  // For an in-place sort the source is removed so the sorted file can take its name.
  if (target == src) remove_quietly(src);
  std::filesystem::rename(names[inA], target, ec);
  if (ec) {
    trace_report("%s: Can't rename %s to %s: %s", "cbr_sort_keys", names[inA].c_str(),
                 target.c_str(), ec.message().c_str());
    return fail(79);
  }
  cleanup();
  // count[0] is every key: when no merge pass ran it is the run phase's total.
  return count[0];
}

// ---- Archive.

namespace {

// Writes preselect_array row by row as 8-byte little-endian values; decode_preselect reads the
// same order.
void encode_preselect(const CbrContext *ctx, std::vector<uint8_t> *out) {
  out->resize(sizeof ctx->preselect_array);
  size_t at = 0;
  for (const auto &row : ctx->preselect_array) {
    for (uint64_t v : row) {
      cur_put_le(out->data() + at, v, 8);
      at += 8;
    }
  }
}

// Reads at fixed offsets; cbr_unarchive's bytes lambda has already required the item's length to
// equal the array's size.
void decode_preselect(CbrContext *ctx, const uint8_t *in) {
  size_t at = 0;
  for (auto &row : ctx->preselect_array) {
    for (uint64_t &v : row) {
      v = cur_get_le(in + at, 8);
      at += 8;
    }
  }
}

// A code of 0 becomes -1 so the result never reads as success.
int archive_fail(const char *fn, int code) {
  trace_report("%s: archive error for %d", fn, code);
  return code != 0 ? code : -1;
}

// The list of catalog paths of the module file types known now. The list this system writes
// is empty: its codes never change between sessions.
int archive_fm_list(Archive *ar) {
  // Always writes an empty list with the fixed entry size, so reading it back adds no
  // translations.
  int r = archive_start_block(ar, "fmlist");
  if (r == 0) r = archive_put_int(ar, "n", 0);
  if (r == 0) r = archive_put_int(ar, "size", static_cast<int32_t>(CBR_FMLIST_ENTRY_SIZE));
  if (r == 0) r = archive_put_bytes(ar, "data", "", 0);
  int e = archive_end_block(ar, "fmlist");
  if (r == 0) r = e;
  return r != 0 ? archive_fail("cbr_archive_fm_list", r) : 0;
}

const FileTypeEntry *find_type_by_path(const std::string &path) {
  for (FileModule *m = fm_first(); m != nullptr; m = m->next) {
    for (const FileTypeEntry *t : m->types) {
      if (t != nullptr && t->folder == path) return t;
    }
  }
  return nullptr;
}

// Each archived path still known gets a translation when its archived (fm_id, subtype) differs
// from the current one; unknown paths are traced and skipped.
int unarchive_fm_list(CbrContext *ctx, Archive *ar) {
  int r = archive_start_block(ar, "fmlist");
  if (r != 0) return archive_fail("cbr_unarchive_fm_list", r);
  int32_t n = 0, size = 0;
  const uint8_t *data = nullptr;
  size_t length = 0;
  r = archive_get_int(ar, "n", &n);
  if (r == 0) r = archive_get_int(ar, "size", &size);
  // n must lie in 0..CBR_FMLIST_MAX and size must equal the entry size; a negative size cast to
  // uint32_t fails the equality.
  if (r == 0 && (n < 0 || static_cast<uint32_t>(n) > CBR_FMLIST_MAX ||
                 static_cast<uint32_t>(size) != CBR_FMLIST_ENTRY_SIZE)) {
    trace_report("%s: refusing a list of %d entries of %d bytes", "cbr_unarchive_fm_list", n,
                 size);
    r = kVKStatusArchiveUnreadable;
  }
  // Data is read only for a nonempty list, and its length must be exactly n entries.
  if (r == 0 && n > 0) {
    r = archive_get_bytes(ar, "data", &data, &length);
    if (r == 0 && length != static_cast<size_t>(n) * CBR_FMLIST_ENTRY_SIZE) r = kVKStatusArchiveUnreadable;
  }
  if (r == 0) {
    for (int32_t i = 0; i < n; ++i) {
      // Entry i begins at i times the entry size: a 256-byte path, then the old id at +256 and the
      // old subtype at +260, both 32-bit little endian.
      const uint8_t *e = data + static_cast<size_t>(i) * CBR_FMLIST_ENTRY_SIZE;
      // The path is a fixed 256-byte field that need not be terminated.
      std::string path(reinterpret_cast<const char *>(e), strnlen(reinterpret_cast<const char *>(e), 256));
      uint32_t id = static_cast<uint32_t>(cur_get_le(e + 256, 4));
      uint32_t sub = static_cast<uint32_t>(cur_get_le(e + 260, 4));
      const FileTypeEntry *t = find_type_by_path(path);
      if (t == nullptr || t->module == nullptr) {
        trace_report("Archived FM path %s (fm_id=%s subtype=%x) does not exist in the current program session",
                     path.c_str(), fm_code_text(id).text, sub);
        continue;
      }
      uint32_t newId = t->module->fm_id;
      uint32_t newSub = static_cast<uint32_t>(t->subtype);
      // Only changed pairs are recorded for translate.
      if (newId != id || newSub != sub) {
        trace_report("Archived FM path %s: adding translation from fm_id=%s, subtype=%x to fm_id=%s, subtype=%x",
                     path.c_str(), fm_code_text(id).text, sub, fm_code_text(newId).text, newSub);
        ctx->fm_translation.push_back({id, static_cast<uint16_t>(sub), newId,
                                       static_cast<uint16_t>(newSub)});
      }
    }
  }
  int e = archive_end_block(ar, "fmlist");
  if (r == 0) r = e;
  return r != 0 ? archive_fail("cbr_unarchive_fm_list", r) : 0;
}

}  // namespace

// Pending spans are flushed before n_spans is archived; the item order below is the one
// cbr_unarchive reads back.
int cbr_archive(CbrContext *ctx, Archive *ar) {
  if (ctx == nullptr || ar == nullptr) return kVKStatusNoScan;
  cbr_flush_spans(ctx);
  if (ctx->spans != nullptr) file_flush(ctx->spans);
  int r = archive_start_block(ar, "cbr");
  if (r != 0) return archive_fail("cbr_archive", r);
  uint8_t span[SPAN_BYTES];
  span_encode(ctx->span, span);
  std::vector<uint8_t> pre;
  encode_preselect(ctx, &pre);
  uint8_t bins[sizeof ctx->start_bin];
  for (int i = 0; i < 64; ++i) cur_put_le(bins + 4 * i, ctx->start_bin[i], 4);
  std::vector<uint8_t> cache(CBR_CACHE_SLOTS * SPAN_BYTES);
  for (int i = 0; i < CBR_CACHE_SLOTS; ++i) span_encode(ctx->span_cache[i], cache.data() + i * SPAN_BYTES);

  // item names the item where writing stopped in the failure trace, e.g. 6 for "fence".
  int item = 0;
  auto step = [&](int status) {
    ++item;
    if (r == 0 && status != 0) r = status;
  };
  step(archive_put_int64(ar, "n_spans", ctx->n_spans));
  if (r == 0) step(archive_put_bytes(ar, "span", span, sizeof span));
  if (r == 0) step(archive_put_bytes(ar, "preselect_array", pre.data(), pre.size()));
  if (r == 0) step(archive_put_int(ar, "_clear", ctx->clear));
  if (r == 0) step(archive_put_int(ar, "n_strong_fils", ctx->files_parsed_ok));
  if (r == 0) step(archive_put_int64(ar, "fence", static_cast<int64_t>(ctx->fence)));
  if (r == 0) step(archive_put_bytes(ar, "start_bin", bins, sizeof bins));
  if (r == 0) step(archive_put_int64(ar, "bn0", ctx->bn0));
  if (r == 0) step(archive_put_bytes(ar, "span_cache", cache.data(), cache.size()));
  if (r == 0) step(archive_put_int(ar, "sc_r", ctx->sc_r));
  if (r == 0) step(archive_put_int(ar, "sc_w", ctx->sc_w));
  if (r == 0) step(archive_put_int64(ar, "i_span", ctx->i_span));
  const char *base = ctx->directory.c_str();
  // Three references in the order spans, gaps, names, read back in the same order.
  if (r == 0) step(archive_fp(ar, ctx->spans, base));
  if (r == 0) step(archive_fp(ar, ctx->gaps, base));
  if (r == 0) step(archive_fp(ar, ctx->names, base));
  if (r == 0) step(archive_fm_list(ar));
  // Written last because cbr_unarchive treats them as optional.
  if (r == 0) step(archive_put_int(ar, "postprocess_step", ctx->postprocess_step));
  if (r == 0) step(archive_put_int(ar, "parse_suspended", ctx->parse_suspended ? 1 : 0));
  // A failing close counts as one more item.
  int e = archive_end_block(ar, "cbr");
  if (r == 0 && e != 0) {
    r = e;
    ++item;
  }
  if (r != 0) {
    archive_fail("cbr_archive", item);
    return r;
  }
  return 0;
}

// Reads into a scratch context in cbr_archive's order and copies into ctx only after every read
// and range check succeeds; any failure leaves ctx unchanged.
int cbr_unarchive(CbrContext *ctx, Archive *ar) {
  if (ctx == nullptr || ar == nullptr) return kVKStatusNoScan;
  int r = archive_start_block(ar, "cbr");
  if (r != 0) return archive_fail("cbr_unarchive", r);

  // Read into a scratch state; ctx changes only when everything checks out.
  auto tmp = std::make_unique<CbrContext>();
  int item = 0;
  auto step = [&](int status) {
    ++item;
    if (r == 0 && status != 0) r = status;
  };
  // Any byte item of the wrong length is refused, so the fixed-offset decoders below stay within
  // the item.
  auto bytes = [&](const char *name, size_t want, const uint8_t **data) {
    size_t len = 0;
    int s = archive_get_bytes(ar, name, data, &len);
    if (s == 0 && len != want) {
      trace_report("%s: %s holds %zu bytes instead of %zu", "cbr_unarchive_v3", name, len, want);
      s = kVKStatusArchiveUnreadable;
    }
    return s;
  };
  const uint8_t *p = nullptr;
  int64_t fence = 0;
  step(archive_get_int64(ar, "n_spans", &tmp->n_spans));
  if (r == 0) {
    step(bytes("span", SPAN_BYTES, &p));
    if (r == 0) tmp->span = span_decode(p);
  }
  if (r == 0) {
    step(bytes("preselect_array", sizeof tmp->preselect_array, &p));
    if (r == 0) decode_preselect(tmp.get(), p);
  }
  if (r == 0) step(archive_get_int(ar, "_clear", &tmp->clear));
  if (r == 0) step(archive_get_int(ar, "n_strong_fils", &tmp->files_parsed_ok));
  if (r == 0) step(archive_get_int64(ar, "fence", &fence));
  if (r == 0) {
    step(bytes("start_bin", sizeof tmp->start_bin, &p));
    if (r == 0) {
      for (int i = 0; i < 64; ++i) tmp->start_bin[i] = static_cast<uint32_t>(cur_get_le(p + 4 * i, 4));
    }
  }
  if (r == 0) step(archive_get_int64(ar, "bn0", &tmp->bn0));
  if (r == 0) {
    step(bytes("span_cache", CBR_CACHE_SLOTS * SPAN_BYTES, &p));
    if (r == 0) {
      for (int i = 0; i < CBR_CACHE_SLOTS; ++i) tmp->span_cache[i] = span_decode(p + i * SPAN_BYTES);
    }
  }
  if (r == 0) step(archive_get_int(ar, "sc_r", &tmp->sc_r));
  if (r == 0) step(archive_get_int(ar, "sc_w", &tmp->sc_w));
  if (r == 0) step(archive_get_int64(ar, "i_span", &tmp->i_span));
  // The file references are checked (a name outside the folder is refused); the files
  // themselves are opened by name when they are used.
  const char *base = ctx->directory.c_str();
  // Each of the three references is opened only to check it and closed at once; a result of -1 is
  // accepted so a vanished file doesn't stop the load.
  for (int i = 0; i < 3 && r == 0; ++i) {
    FileObj *f = nullptr;
    int s = unarchive_fp(ar, &f, base);
    close_file(&f);
    // A file that is gone is found missing where it is needed (the resumed pass or parse).
    step(s == -1 ? 0 : s);
  }
  if (r == 0) step(unarchive_fm_list(tmp.get(), ar));
  // Items added after the first layout: absent in older archives.
  if (r == 0) {
    int32_t v = 0;
    // An absent item keeps the scratch context's default.
    if (archive_get_int(ar, "postprocess_step", &v) == 0) tmp->postprocess_step = v;
    v = 0;
    if (archive_get_int(ar, "parse_suspended", &v) == 0) tmp->parse_suspended = v != 0;
  }
  int e = archive_end_block(ar, "cbr");
  if (r == 0 && e != 0) {
    r = e;
    ++item;
  }
  if (r != 0) {
    archive_fail("cbr_unarchive_v3", item);
    return r;
  }

  // Values that index the ring or the spans file.
  const char *bad = nullptr;
  // A bad value would index past the ring or the spans file; e.g. sc_w equal to CBR_CACHE_SLOTS is
  // one past the last slot, and bn0 may be -1 (no start yet) but not lower.
  if (tmp->n_spans < 0) bad = "n_spans";
  else if (tmp->sc_r < 0 || tmp->sc_r >= CBR_CACHE_SLOTS) bad = "sc_r";
  else if (tmp->sc_w < 0 || tmp->sc_w >= CBR_CACHE_SLOTS) bad = "sc_w";
  else if (tmp->i_span < 0) bad = "i_span";
  else if (tmp->bn0 < -1) bad = "bn0";
  else if (tmp->postprocess_step < 0 || tmp->postprocess_step > 4) bad = "postprocess_step";
  if (bad != nullptr) {
    trace_report("%s: %s out of range", "cbr_unarchive", bad);
    archive_fail("cbr_unarchive_v3", item);
    return kVKStatusArchiveUnreadable;
  }

  ctx->n_spans = tmp->n_spans;
  ctx->span = tmp->span;
  std::memcpy(ctx->preselect_array, tmp->preselect_array, sizeof ctx->preselect_array);
  ctx->clear = tmp->clear;
  ctx->files_parsed_ok = tmp->files_parsed_ok;
  // fence was read into a signed local and is stored back as unsigned.
  ctx->fence = static_cast<uint64_t>(fence);
  std::memcpy(ctx->start_bin, tmp->start_bin, sizeof ctx->start_bin);
  ctx->bn0 = tmp->bn0;
  std::memcpy(static_cast<void *>(ctx->span_cache), tmp->span_cache, sizeof ctx->span_cache);
  ctx->sc_r = tmp->sc_r;
  ctx->sc_w = tmp->sc_w;
  ctx->i_span = tmp->i_span;
  // The translations replace any ctx had before.
  ctx->fm_translation = std::move(tmp->fm_translation);
  ctx->postprocess_step = tmp->postprocess_step;
  ctx->parse_suspended = tmp->parse_suspended;
  return 0;
}

// ---- The carving file-system type of the scan contexts.

namespace {

// Creates the carving context once per file system, in the folder the scan gives it, and publishes
// it both as the file system's impl and as scx->cbr.
int fs_create(ScxContext *scx, ScxFs *fs) {
  if (fs->impl != nullptr) return 0;
  std::string dir = scx_fs_directory(scx, fs);
  CbrContext *ctx = cbr_new(dir.c_str(), fm_cbr_name());
  if (ctx == nullptr) return -1;
  ctx->max_dir_entries = fm_cbr_max_dir_entries();
  fs->impl = ctx;
  scx->cbr = ctx;
  return 0;
}

// A file system that never created its context writes no "cbr" block.
int fs_archive(ScxContext *, ScxFs *fs, Archive *ar) {
  if (fs->impl == nullptr) return 0;
  return cbr_archive(static_cast<CbrContext *>(fs->impl), ar);
}

// The context is created before reading so the archived state has somewhere to go.
int fs_unarchive(ScxContext *scx, ScxFs *fs, Archive *ar) {
  int r = fs_create(scx, fs);
  if (r != 0) return r;
  return cbr_unarchive(static_cast<CbrContext *>(fs->impl), ar);
}

void fs_free(ScxContext *scx, ScxFs *fs) {
  auto *ctx = static_cast<CbrContext *>(fs->impl);
  // scx->cbr is cleared only when it points to this context.
  if (scx != nullptr && scx->cbr == ctx) scx->cbr = nullptr;
  cbr_free(ctx);
  fs->impl = nullptr;
}

// The operations table that registers this file-system type under the name "CBR".
const ScxFsOps kCbrFsOps = {"CBR", fs_create, fs_archive, fs_unarchive, nullptr, fs_free};

}  // namespace

void cbr_register_fs_type() { scx_register_fs_type(kScxFsCbr, &kCbrFsOps); }
