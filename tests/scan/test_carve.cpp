// Content carving state: span records, the spans file, the parse with its ring and fence,
// the next-strong-start search, suspend and resume through the archive and the start-gap
// statistics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scan/carve.h"
#include "catalog/catbuild.h"
#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/display_vars.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/prefs.h"
#include "foundation/fileobj.h"
#include "media/media.h"
#include "modules/fm.h"
#include "modules/props.h"
#include "scan/driver.h"
#include "../foundation/progress_log_capture.h"
#include "../modules/plant_module.h"

#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

using lvtest::read_all;
using lvtest::write_all;

// Turns a hex string into bytes, two digits per byte, skipping spaces wherever they fall between
// pairs. So "0807 06" gives 0x08 0x07 0x06, and the golden record below can be written in readable
// groups.
std::vector<uint8_t> from_hex(const char *hex) {
  std::vector<uint8_t> out;
  for (const char *p = hex; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    unsigned v = 0;
    sscanf(p, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
    p += 2;
  }
  return out;
}

// Builds a bare start record: zero length (end equals start), only SPAN_START set, and the
// strength folded into the match word by fm_match_word. The parse tests plant these as the starts
// found by the block pass.
Span start_span(uint64_t start, uint32_t id, int strength, uint16_t subtype = 0) {
  Span s{};
  s.start = start;
  s.end = start;
  s.fm_id = id;
  s.flags = SPAN_START;
  s.subtype = subtype;
  s.match = fm_match_word(strength, 0x40);
  return s;
}

// Encodes every record into its own SPAN_BYTES slot and writes the lot in one call. The parse and
// resume tests use it to plant a spans file as a block pass would leave it.
void write_spans(const std::string &path, const std::vector<Span> &spans) {
  std::vector<uint8_t> bytes(spans.size() * SPAN_BYTES);
  for (size_t i = 0; i < spans.size(); ++i) span_encode(spans[i], bytes.data() + i * SPAN_BYTES);
  write_all(path, bytes);
}

// Decodes whole records only. A tail shorter than SPAN_BYTES is passed over, so a file cut
// mid-record still reads back as its complete records.
std::vector<Span> read_spans(const std::string &path) {
  std::vector<uint8_t> bytes = read_all(path);
  std::vector<Span> out;
  for (size_t i = 0; i + SPAN_BYTES <= bytes.size(); i += SPAN_BYTES) {
    out.push_back(span_decode(bytes.data() + i));
  }
  return out;
}

// Reads the gaps file as 8-byte little-endian values. The inner loop starts at the last byte of
// each value and shifts left, so bytes 90 01 00 00 00 00 00 00 give 0x190 = 400.
std::vector<int64_t> read_gaps(const std::string &path) {
  std::vector<uint8_t> bytes = read_all(path);
  std::vector<int64_t> out;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | bytes[i + k];
    out.push_back(static_cast<int64_t>(v));
  }
  return out;
}

// Declared ahead of its definition because the planted-file test builds its "fmlist" archive with
// it.
void write_edited(const std::string &file, const std::function<bool(Archive *, const char *)> &edit);

// ---- Test modules, driven through the module registry.
//
// "tst " parses a planted file whose length the test gives (a missing length rejects the
// start), writes the parsed span and raises the fence to its end, as a content module does.
// "nof " accepts 8 bytes and leaves the fence alone, so two of its starts can share a block.
// "wek " rejects everything.
constexpr uint32_t kTst = fm_id("tst ");
constexpr uint32_t kNof = fm_id("nof ");
constexpr uint32_t kWek = fm_id("wek ");

// State shared between a test and the module callbacks. The callbacks are plain function pointers
// with no user argument, so they reach this object through g_plant.
struct Plant {
  std::map<uint64_t, uint64_t> lengths;  // tst: start -> file length
  std::vector<uint64_t> parsed;          // starts handed to a module, in order
  std::function<void(CarveContext *)> on_parse;  // runs inside the first parse call
  // Counted by count_begin, which only the "tst " module has. A parse that reaches any module
  // should begin the scan exactly once.
  int scan_begins = 0;
};
// Set in SetUp and cleared in TearDown. Each callback dereferences it, so the test modules may
// only be driven while a fixture is alive.
Plant *g_plant = nullptr;

// Records the start and runs the one-shot hook. It then rejects (2) a start with no planted
// length. Otherwise it writes a parsed, end-found span and raises the fence to the file's end. For
// start 0 with length 102400, the span ends at 102400 and the start at 4096 never reaches a
// module.
int tst_parse(FileModule *, FmCandidate *c) {
  CarveContext *ctx = c->scan->cbr;
  g_plant->parsed.push_back(c->start);
  if (g_plant->on_parse) {
    // The hook is moved out and cleared before it runs. This keeps it to the first parse call,
    // even if the hook itself causes further parses.
    auto fn = std::move(g_plant->on_parse);
    g_plant->on_parse = nullptr;
    fn(ctx);
  }
  auto it = g_plant->lengths.find(c->start);
  if (it == g_plant->lengths.end()) return 2;
  ctx->span.end = ctx->span.start + it->second;
  ctx->span.flags = SPAN_START | SPAN_PARSED | SPAN_END_FOUND;
  int r = carve_write_span(ctx);
  // The fence is raised even when the write failed; the failure only changes the return value to
  // -3.
  carve_raise_fence(ctx, ctx->span.start + it->second);
  return r == 0 ? 0 : -3;
}

// Always claims 8 bytes, without SPAN_END_FOUND. It leaves the fence where it was, so a second
// start in the same 512-byte block is still handed to a module.
int nof_parse(FileModule *, FmCandidate *c) {
  CarveContext *ctx = c->scan->cbr;
  g_plant->parsed.push_back(c->start);
  ctx->span.end = ctx->span.start + 8;
  ctx->span.flags = SPAN_START | SPAN_PARSED;
  return carve_write_span(ctx) == 0 ? 0 : -3;
}

// Rejects every start, so it writes no record. The next-strong-start test also gives it to "str "
// and "st2 ", whose starts then serve only as search targets.
int wek_parse(FileModule *, FmCandidate *c) {
  g_plant->parsed.push_back(c->start);
  return 2;
}

// Lets a test check how many times the scan was begun.
int count_begin(FileModule *) {
  g_plant->scan_begins++;
  return 0;
}

// Registers or reuses the module for the code and installs its parse. Only "tst " gets a
// scan_begin hook. The ASSERT returns from this function only, not from the test.
void add_module(uint32_t id, int (*parse)(FileModule *, FmCandidate *)) {
  FileModule *m = fm_get_or_create(id);
  ASSERT_NE(m, nullptr);
  m->ops.parse_span = parse;
  m->ops.scan_begin = id == kTst ? count_begin : nullptr;
}

class CarveTest : public testing::Test {
 protected:
  // Declared first so it is built before, and destroyed after, the other members that may use the
  // engine state.
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    // Capture starts before any other set-up, so messages logged while the context is built are
    // captured too.
    log_ = std::make_unique<LogCapture>();
    be_reset();
    error_clear();
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    // The name is made of the process id and the test's name, with slashes replaced so it stays
    // one path component. Anything left by an earlier run is removed next.
    dir_ = testing::TempDir() + "lv_cbr_" + std::to_string(getpid()) + "_" + name;
    fs::remove_all(dir_);
    // The catalog steps of the post-processing come with the context.
    ctx_ = carve_new((dir_ + "/CBR.1").c_str(), "Reconstructed Files", scan_write_errors(), catb_catalog_ops());
    ASSERT_NE(ctx_, nullptr);
    // Must point at this fixture's Plant before any parse calls a module callback.
    g_plant = &plant_;
    add_module(kTst, tst_parse);
    add_module(kNof, nof_parse);
    add_module(kWek, wek_parse);
  }
  // The context is freed while g_plant and the engine state are still in place. Its files are
  // removed only after that.
  void TearDown() override {
    carve_free(ctx_);
    g_plant = nullptr;
    be_reset();
    fs::remove_all(dir_);
    log_.reset();
  }
  // Files the context writes live in its own directory, which carve_new derives from the path it
  // was given.
  std::string path(const char *name) const { return ctx_->directory + "/" + name; }
  std::unique_ptr<LogCapture> log_;
  std::string dir_;
  CarveContext *ctx_ = nullptr;
  Plant plant_;
};

// ---- Span records.

TEST_F(CarveTest, SpanRecordsAreLittleEndianAndFiftySixBytes) {
  // Every field gets a distinct value, so a swapped or misplaced field shows up as a byte mismatch
  // against the golden record.
  Span s{};
  s.start = 0x0102030405060708ull;
  s.end = 0x1112131415161718ull;
  s.fm_id = fm_id("jpeg");
  s.flags = SPAN_START | SPAN_PARSED;
  s.subtype = 0x0203;
  s.match = fm_match_word(64, 0x40);
  s.type_code = fm_id("JPEG");
  s.creator_code = fm_id("8BIM");
  s.dim1 = 4000;
  s.dim2 = 3000;
  s.date = 0x5F5E1000;
  s.extra = 0xAABBCCDD;
  const std::vector<uint8_t> golden = from_hex(
      "0807060504030201 1817161514131211 6765706a 05 00 0302 40004000"
      "4745504a 4d494238 00000000 a00f0000 b80b0000 00105e5f ddccbbaa");
  // The golden bytes must be exactly one record long before any comparison means anything.
  ASSERT_EQ(golden.size(), SPAN_BYTES);

  // The record goes through a full pass, since a written span only has to reach the file by the
  // end of the pass.
  ASSERT_EQ(carve_pass_begin(ctx_, false), 0);
  ctx_->span = s;
  ASSERT_EQ(carve_write_span(ctx_), 0);
  ASSERT_EQ(carve_pass_end(ctx_, false), 0);
  EXPECT_EQ(read_all(path("spans")), golden);
  EXPECT_EQ(ctx_->n_spans, 1);

  // memcmp over the whole struct checks that decoding restores each field exactly, not just the
  // ones compared by name.
  Span back = span_decode(golden.data());
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
}

// With a medium of 1000 bytes: an end exactly at 1000 stays and is not bad. An end of 5000 is cut
// to 1000 and flagged SPAN_BAD. A zero-length span at 900 is kept as it is.
TEST_F(CarveTest, ParsedSpanEndIsClampedToTheMedium) {
  ctx_->medium_size = 1000;
  ASSERT_EQ(carve_pass_begin(ctx_, false), 0);
  struct Case {
    uint64_t start, end;
    uint64_t want_end;
    bool bad;
  } cases[] = {{0, 1000, 1000, false}, {512, 5000, 1000, true}, {900, 900, 900, false}};
  for (const Case &c : cases) {
    ctx_->span = start_span(c.start, kTst, 64);
    ctx_->span.end = c.end;
    ASSERT_EQ(carve_write_span(ctx_), 0);
  }
  ASSERT_EQ(carve_pass_end(ctx_, false), 0);
  std::vector<Span> got = read_spans(path("spans"));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].end, cases[i].want_end);
    EXPECT_EQ((got[i].flags & SPAN_BAD) != 0, cases[i].bad);
  }
}

// A failed write part-way through a buffer of records never leaves a partial record behind.
struct ShortWrite {
  int64_t allowed;  // bytes the "disk" still takes
};
// Writes at most the remaining allowance itself, with pwrite at the file's position, and returns
// the count taken. Once nothing is left it returns -3, so the next buffered write fails outright.
int64_t short_write_hook(FileObj *f, void *data, void *buf, int64_t len) {
  auto *sw = static_cast<ShortWrite *>(data);
  int64_t n = std::min(len, sw->allowed);
  if (n > 0) {
    EXPECT_EQ(pwrite(f->fd, buf, static_cast<size_t>(n), f->position), n);
  }
  sw->allowed -= n;
  return n > 0 ? n : -3;
}

TEST_F(CarveTest, ShortSpanWriteCutsBackToWholeRecords) {
  ASSERT_EQ(carve_pass_begin(ctx_, false), 0);
  // 39230 bytes is 700 whole 56-byte records plus 30 bytes of the 701st. The file must end at
  // 39200 bytes, with the partial record cut away.
  ShortWrite sw{56 * 700 + 30};
  FileHooks hooks;
  hooks.before_write = short_write_hook;
  file_set_hooks(ctx_->spans, hooks, &sw);
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    ctx_->span = start_span(512ull * i, kTst, 64);
    if (carve_write_span(ctx_) != 0) failures++;
  }
  EXPECT_GT(failures, 0);
  carve_pass_end(ctx_, false);
  std::vector<uint8_t> bytes = read_all(path("spans"));
  EXPECT_EQ(bytes.size() % SPAN_BYTES, 0u);
  EXPECT_EQ(bytes.size(), 56u * 700);
  EXPECT_TRUE(scan_write_error());
  EXPECT_NE(error_text().find("593"), std::string::npos);
  // The log reports how many bytes had reached the disk when the write failed.
  EXPECT_TRUE(log_->contains("Can't write span: 39230"));
  // The records that reached the file are the first ones, intact.
  std::vector<Span> got = read_spans(path("spans"));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].start, 512u * i);
}

// ---- Block pass resume.

TEST_F(CarveTest, ResumedPassAppendsAfterTheSavedSpans) {
  // Each case plants two saved records plus a tail, then resumes the pass with the archived count.
  // A 30-byte partial tail or an extra record beyond the count is dropped before appending, so the
  // new record lands third. A file holding fewer records than saved makes the resume fail and
  // leaves the two records alone.
  std::vector<Span> planted = {start_span(0, kTst, 64), start_span(512, kTst, 64)};
  struct Case {
    const char *name;
    std::vector<uint8_t> tail;  // bytes after the two saved records
    int64_t saved;              // n_spans of the archive
    int want;
    size_t want_records;
  } cases[] = {
      {"exact", {}, 2, 0, 3},
      {"partial record", std::vector<uint8_t>(30, 0xEE), 2, 0, 3},
      {"extra record", std::vector<uint8_t>(56, 0xEE), 2, 0, 3},
      {"fewer than saved", {}, 5, -1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from exactly the two planted records, whatever the previous case
    // appended.
    write_spans(path("spans"), planted);
    {
      std::ofstream out(path("spans"), std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char *>(c.tail.data()), static_cast<std::streamsize>(c.tail.size()));
    }
    ctx_->n_spans = c.saved;
    ASSERT_EQ(carve_pass_begin(ctx_, true), c.want);
    if (c.want == 0) {
      ctx_->span = start_span(1024, kTst, 64);
      ASSERT_EQ(carve_write_span(ctx_), 0);
      ASSERT_EQ(carve_pass_end(ctx_, false), 0);
    }
    // Only a resumed pass must leave whole records; the refused case leaves the file as planted.
    if (c.want == 0) {
      EXPECT_EQ(fs::file_size(path("spans")) % SPAN_BYTES, 0u);
    }
    std::vector<Span> got = read_spans(path("spans"));
    ASSERT_EQ(got.size(), c.want_records);
    if (c.want == 0) {
      EXPECT_EQ(got[2].start, 1024u);
    }
  }
}

// ---- The parse.

TEST_F(CarveTest, EmptySpansFileParsesToNothing) {
  // A pass that writes nothing still leaves an empty spans file. The parse then succeeds without
  // beginning any module scan. It writes an empty gaps file and a names file of 'x', 'x', 0, and
  // the post scan copes with no gaps.
  ASSERT_EQ(carve_pass_begin(ctx_, false), 0);
  ASSERT_EQ(carve_pass_end(ctx_, false), 0);
  EXPECT_EQ(carve_parse_spans(ctx_, false), 0);
  EXPECT_TRUE(log_->contains("No CBR spans to process"));
  EXPECT_EQ(error_count(), 0);
  EXPECT_TRUE(fs::exists(path("spans")));
  EXPECT_EQ(fs::file_size(path("spans")), 0u);
  EXPECT_EQ(fs::file_size(path("gaps")), 0u);
  EXPECT_EQ(read_all(path("cbrnames")), (std::vector<uint8_t>{'x', 'x', 0}));
  EXPECT_EQ(plant_.scan_begins, 0);
  EXPECT_EQ(carve_post_scan(ctx_), 0);
}

// Without a prior block pass there is no spans file, and the parse fails instead of treating that
// as empty.
TEST_F(CarveTest, MissingSpansFileFailsTheParse) {
  EXPECT_EQ(carve_parse_spans(ctx_, false), -1);
  EXPECT_TRUE(log_->contains("Parsing CBR spans aborted"));
}

// Starts at 0 (a 100 KiB file), 4096 (inside it: below the fence), 200 KiB (its own file),
// two "nof " starts in one block (a gap of 0 is not written), one start rejected by its
// module, one start of an unknown module, and a file running past the end of the medium.
std::vector<Span> planted_starts() {
  // Start 4096 lies inside the file at 0. The two "nof " starts share block 586 (300032 / 512 and
  // 300100 / 512 both round down to 586).
  return {
      start_span(0, kTst, 64),
      start_span(4096, kTst, 64),
      start_span(204800, kTst, 64),
      start_span(300032, kNof, 40),
      start_span(300100, kNof, 40),
      start_span(340000, kWek, 20),
      start_span(350000, fm_id("none"), 64),
      start_span(390000, kTst, 64),
  };
}

// 4096 gets a length that is never used, because the fence keeps it from the module. The file at
// 390000 runs 50000 bytes, past a 400000-byte medium.
void plant_lengths(Plant *p) {
  p->lengths = {{0, 102400}, {4096, 1000}, {204800, 10240}, {390000, 50000}};
}

// Parsed are every start except 4096 (behind the fence) and 350000 (no such module). Records are
// written for the five accepted starts, since "wek " rejects 340000. The last record is clamped to
// 400000 and flagged bad.
TEST_F(CarveTest, ParseHandsStartsToModulesBehindTheFence) {
  plant_lengths(&plant_);
  write_spans(path("spans"), planted_starts());
  ctx_->n_spans = 8;
  ctx_->medium_size = 400000;
  ASSERT_EQ(carve_parse_spans(ctx_, false), 0);

  EXPECT_EQ(plant_.parsed, (std::vector<uint64_t>{0, 204800, 300032, 300100, 340000, 390000}));
  EXPECT_EQ(plant_.scan_begins, 1);
  // The parse's working file is gone once it finishes normally; the suspend test shows it kept
  // after a suspension.
  EXPECT_FALSE(fs::exists(path("spans1")));

  std::vector<Span> got = read_spans(path("spans"));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(ctx_->n_spans, 5);
  EXPECT_EQ(got[0].start, 0u);
  EXPECT_EQ(got[0].end, 102400u);
  EXPECT_EQ(got[1].start, 204800u);
  EXPECT_EQ(got[1].end, 215040u);
  EXPECT_EQ(got[4].start, 390000u);
  EXPECT_EQ(got[4].end, 400000u);
  EXPECT_NE(got[4].flags & SPAN_BAD, 0);
  EXPECT_EQ(got[0].flags & SPAN_BAD, 0);

  // Blocks 0, 400, 586, 586, 761: gaps 400, 186, 175 (the 0 is not written).
  EXPECT_EQ(read_gaps(path("gaps")), (std::vector<int64_t>{400, 186, 175}));
  // Bins are indexed by block number modulo 64. Block 400 goes to bin 16, both block-586 starts to
  // bin 10, and block 761 to bin 57. The rejected start in block 664 counts nowhere, and bn0 ends
  // on the last block, 761.
  EXPECT_EQ(ctx_->parse.start_bin[0], 1u);
  EXPECT_EQ(ctx_->parse.start_bin[400 % 64], 1u);
  EXPECT_EQ(ctx_->parse.start_bin[586 % 64], 2u);
  EXPECT_EQ(ctx_->parse.start_bin[761 % 64], 1u);
  EXPECT_EQ(ctx_->parse.files_parsed_ok, 5);
  EXPECT_EQ(ctx_->parse.bn0, 761);
  EXPECT_TRUE(log_->contains("Parsing 8 spans"));
  EXPECT_TRUE(log_->contains("Done parsing CBR spans, 5 spans"));
}

// The three stray bytes form no record. The parse logs them and still yields the same five records
// as without them.
TEST_F(CarveTest, ParseIgnoresAPartialTrailingRecord) {
  plant_lengths(&plant_);
  write_spans(path("spans"), planted_starts());
  {
    std::ofstream out(path("spans"), std::ios::binary | std::ios::app);
    out.write("\x01\x02\x03", 3);
  }
  ctx_->n_spans = 8;
  ASSERT_EQ(carve_parse_spans(ctx_, false), 0);
  EXPECT_EQ(read_spans(path("spans")).size(), 5u);
  EXPECT_TRUE(log_->contains("partial record"));
}

// From inside the first module call, every later write to the parsed-spans file is refused. The
// error only surfaces when the buffered records are flushed.
TEST_F(CarveTest, WriteFailureStopsTheParse) {
  plant_lengths(&plant_);
  write_spans(path("spans"), planted_starts());
  plant_.on_parse = [](CarveContext *ctx) {
    // The parsed-spans file goes bad from here on.
    static ShortWrite sw{0};
    FileHooks hooks;
    hooks.before_write = short_write_hook;
    file_set_hooks(ctx->spans, hooks, &sw);
  };
  ctx_->n_spans = 8;
  int r = carve_parse_spans(ctx_, false);
  // The buffer reaches the file when the parse ends; the failure is reported, no partial
  // record is left and the scan's write-error flag is set.
  EXPECT_EQ(r, -3);
  EXPECT_TRUE(scan_write_error());
  EXPECT_EQ(fs::file_size(path("spans")) % SPAN_BYTES, 0u);
}

// Bumping the scan's shared error counter from inside the first module call makes the parse stop
// once that span is done. Only start 0 is handed over, and its record is still written whole.
TEST_F(CarveTest, PendingWriteErrorStopsTheParseAfterTheCurrentSpan) {
  plant_lengths(&plant_);
  write_spans(path("spans"), planted_starts());
  ctx_->n_spans = 8;
  // A write of another of the scan's files failed while the first file was parsed.
  plant_.on_parse = [](CarveContext *) {
    scan_write_errors()->count.fetch_add(1, std::memory_order_relaxed);
  };
  EXPECT_EQ(carve_parse_spans(ctx_, false), -3);
  EXPECT_EQ(plant_.parsed, std::vector<uint64_t>{0});
  EXPECT_NE(error_text().find("423"), std::string::npos);
  // What was parsed is kept as whole records.
  EXPECT_EQ(read_spans(path("spans")).size(), 1u);
}

// ---- Next strong start.

TEST_F(CarveTest, NextStrongStartLooksPastTheRingAndKeepsTheReadPosition) {
  // 2000 weak starts, a strong one beyond the ring at index 1800 and another at 1900.
  constexpr uint32_t kStr = fm_id("str ");
  // Both codes reject their starts. The fence stays at 100 from span 0, so every later start still
  // reaches a module and the ring is not skipped.
  constexpr uint32_t kSt2 = fm_id("st2 ");
  add_module(kStr, wek_parse);
  add_module(kSt2, wek_parse);
  std::vector<Span> spans;
  spans.push_back(start_span(0, kTst, 64));
  for (int i = 1; i < 2000; ++i) {
    if (i == 1800) spans.push_back(start_span(512ull * i, kStr, 40, 3));
    else if (i == 1900) spans.push_back(start_span(512ull * i, kSt2, 64));
    else spans.push_back(start_span(512ull * i, kWek, 20));
  }
  write_spans(path("spans"), spans);
  ctx_->n_spans = static_cast<int64_t>(spans.size());
  plant_.lengths = {{0, 100}};

  // Exclusions are (module code << 16) | subtype pairs; this one matches only the strength-40
  // start at index 1800.
  const std::vector<uint64_t> excl = {(static_cast<uint64_t>(kStr) << 16) | 3};
  struct Case {
    const char *name;
    uint64_t offset, limit;
    int min;
    const std::vector<uint64_t> *excluded;
    bool found;
    uint64_t want;       // start of the span found
    uint64_t want_last;  // start of the last span examined
  } cases[] = {
      {"strong beyond the ring", 0, 0, 32, nullptr, true, 512 * 1800, 512 * 1800},
      {"any strength", 0, 0, 0, nullptr, true, 512, 512},
      {"stops past the limit", 0, 512 * 10, 32, nullptr, false, 0, 512 * 11},
      {"excluded pair passed over", 0, 0, 32, &excl, true, 512 * 1900, 512 * 1900},
      {"after an offset", 512 * 1800, 0, 32, nullptr, true, 512 * 1900, 512 * 1900},
      {"higher minimum", 0, 0, 64, nullptr, true, 512 * 1900, 512 * 1900},
      {"none left", 512 * 1900, 0, 32, nullptr, false, 0, 512 * 1999},
  };
  // The searches run from inside the first module call, while the ring is filled and most spans
  // lie beyond it in the file.
  bool ran = false;
  plant_.on_parse = [&](CarveContext *ctx) {
    ran = true;
    ASSERT_NE(ctx->spans_in, nullptr);
    // Distance from read to write slot with wrap-around: the ring is two short of full when span 0
    // is being parsed.
    EXPECT_EQ((ctx->parse.sc_w - ctx->parse.sc_r + CARVE_CACHE_SLOTS) % CARVE_CACHE_SLOTS, CARVE_CACHE_SLOTS - 2);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int64_t before = file_tell(ctx->spans_in);
      Span out{};
      // Starts at 1, a value no case expects, so a search that never sets it shows up.
      uint64_t last = 1;
      // Each case checks the found start and the last start examined. For "stops past the limit",
      // the search examines block 11, the first beyond a 10-block limit, then stops. The read
      // position of the input file must come back unchanged.
      bool found = carve_next_strong_start(ctx, c.excluded, c.offset, c.limit, c.min, &out, &last);
      EXPECT_EQ(found, c.found);
      if (found) {
        EXPECT_EQ(out.start, c.want);
      }
      EXPECT_EQ(last, c.want_last);
      EXPECT_EQ(file_tell(ctx->spans_in), before);
    }
    // The same search with default strength finds 1800. A third argument of 512 * 100 yields 0.
    EXPECT_EQ(carve_strong_start_after(ctx, 0, 0), 512u * 1800);
    EXPECT_EQ(carve_strong_start_after(ctx, 0, 512 * 100), 0u);
  };
  ASSERT_EQ(carve_parse_spans(ctx_, false), 0);
  EXPECT_TRUE(ran);
  // Every start was handed to its module exactly once, in order.
  ASSERT_EQ(plant_.parsed.size(), 2000u);
  // The searches neither consume nor reorder the ring, so all 2000 starts still reach a module
  // once each, in file order.
  for (size_t i = 0; i < plant_.parsed.size(); ++i) ASSERT_EQ(plant_.parsed[i], 512u * i);
}

// ---- Suspend and resume.

struct SuspendAt {
  CarveContext *ctx;
  int64_t at;  // i_span at which the parse suspends
};
// Suspends only at the "parse" checkpoint, and only when the parse has reached the chosen span
// index.
bool suspend_hook(void *arg, const char *name) {
  auto *s = static_cast<SuspendAt *>(arg);
  return std::strcmp(name, "parse") == 0 && s->ctx->parse.i_span == s->at;
}
// Always lets a resumed run continue.
bool resume_hook(void *, const char *) { return true; }

// Files sit at each 8th block, each with an inner start 2 blocks in, which its 3-block fence
// drops. b runs in steps of 8, so the "nof " pair appears only where b is a multiple of 200: 40
// pairs. That makes 2080 spans in all.
std::vector<Span> many_starts() {
  // Files of 3 blocks every 8 blocks, with a start inside each file (dropped by the fence)
  // and a pair of "nof " starts every 100 blocks; more spans than the ring holds.
  std::vector<Span> spans;
  for (uint64_t b = 0; b < 8 * 1000; b += 8) {
    spans.push_back(start_span(b * 512, kTst, 64));
    spans.push_back(start_span(b * 512 + 1024, kTst, 64));
    if (b % 100 == 0) {
      spans.push_back(start_span(b * 512 + 4 * 512, kNof, 40));
      spans.push_back(start_span(b * 512 + 4 * 512 + 64, kNof, 40));
    }
  }
  return spans;
}

// Only the file starts get lengths; the inner starts never reach the module.
void plant_many(Plant *p) {
  p->lengths.clear();
  for (uint64_t b = 0; b < 8 * 1000; b += 8) p->lengths[b * 512] = 3 * 512;
}

TEST_F(CarveTest, SuspendedParseResumesAtTheNextSpan) {
  const std::vector<Span> spans = many_starts();
  plant_many(&plant_);

  // The uninterrupted run.
  write_spans(path("spans"), spans);
  ctx_->n_spans = static_cast<int64_t>(spans.size());
  // The uninterrupted run gives the reference output for every suspend point.
  ASSERT_EQ(carve_postprocess(ctx_, false), 0);
  const auto want_spans = read_all(path("spans"));
  const auto want_gaps = read_all(path("gaps"));
  const auto want_names = read_all(path("cbrnames"));
  const auto want_parsed = plant_.parsed;
  const uint32_t want_bin0 = ctx_->parse.start_bin[0];
  ASSERT_GT(want_spans.size(), 0u);

  // Suspend points cover the first span, the second, the middle, one past a full ring and the very
  // last span.
  for (int64_t at : {int64_t{0}, int64_t{1}, int64_t{777}, int64_t{1700}, static_cast<int64_t>(spans.size()) - 1}) {
    SCOPED_TRACE(at);
    plant_.parsed.clear();
    for (const char *n : {"spans", "spans1", "gaps", "cbrnames"}) fs::remove(path(n));
    write_spans(path("spans"), spans);
    ctx_->n_spans = static_cast<int64_t>(spans.size());
    // Reset so the post-processing runs again from its first step.
    ctx_->postprocess_step = 0;
    SuspendAt sa{ctx_, at};
    ctx_->suspend_at = suspend_hook;
    ctx_->suspend_arg = &sa;
    // -21 is the status the post-processing returns when the hook suspends it.
    ASSERT_EQ(carve_postprocess(ctx_, false), -21);
    EXPECT_TRUE(log_->contains("Suspended parsing CBR spans"));
    EXPECT_TRUE(fs::exists(path("spans1")));
    EXPECT_EQ(ctx_->parse.i_span, at);

    const std::string arch = dir_ + "/context";
    Archive *w = archive_new(arch.c_str(), ARCHIVE_WRITE);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(carve_archive(ctx_, w), 0);
    ASSERT_EQ(archive_free(w), 0);

    // A fresh context from the archive continues where the first stopped.
    CarveContext *again =
        carve_new(ctx_->directory.c_str(), "Reconstructed Files", scan_write_errors(), catb_catalog_ops());
    ASSERT_NE(again, nullptr);
    Archive *r = archive_new(arch.c_str(), ARCHIVE_READ);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(carve_unarchive(again, r), 0);
    archive_free(r);
    again->resume_at = resume_hook;
    EXPECT_EQ(again->parse.i_span, at);
    EXPECT_TRUE(again->parse_suspended);
    EXPECT_EQ(carve_postprocess(again, true), 0);

    // parsed was cleared only before the suspended run, so it holds both halves. Matching the
    // reference means no start was skipped or handed over twice.
    std::vector<uint64_t> all = plant_.parsed;
    EXPECT_EQ(all, want_parsed);
    EXPECT_EQ(read_all(path("spans")), want_spans);
    EXPECT_EQ(read_all(path("gaps")), want_gaps);
    EXPECT_EQ(read_all(path("cbrnames")), want_names);
    EXPECT_EQ(again->parse.start_bin[0], want_bin0);
    carve_free(again);
    // Cleared because the hook's argument lives only for this iteration.
    ctx_->suspend_at = nullptr;
  }
}

// Fails every read of the file it is set on.
int64_t failing_read_hook(FileObj *, void *, void *, int64_t) { return -1; }

// Reads start failing while span 0 is parsed. The spans already in the ring still get parsed, then
// the next read fails. The parse gives up with -1, leaving the original spans file byte for byte
// as planted and its working copy in place.
TEST_F(CarveTest, UnreadableSpansKeepTheStartSpans) {
  const std::vector<Span> spans = many_starts();
  plant_many(&plant_);
  write_spans(path("spans"), spans);
  const std::vector<uint8_t> before = read_all(path("spans"));
  ctx_->n_spans = static_cast<int64_t>(spans.size());
  // Once the ring is full, every later read of "spans" fails.
  plant_.on_parse = [](CarveContext *ctx) {
    FileHooks hooks;
    hooks.before_read = failing_read_hook;
    file_set_hooks(ctx->spans_in, hooks, nullptr);
  };
  EXPECT_EQ(carve_parse_spans(ctx_, false), -1);
  EXPECT_EQ(ctx_->parse.i_span, CARVE_CACHE_SLOTS - 1);
  EXPECT_EQ(read_all(path("spans")), before);
  EXPECT_TRUE(fs::exists(path("spans1")));
  EXPECT_TRUE(log_->contains("Can't read span 1599"));
}

// Suspends at the checkpoint that follows the parse, so the resumed run finishes the remaining
// steps without handing any start to a module again.
TEST_F(CarveTest, SuspendBetweenStepsResumesAtTheNextStep) {
  plant_lengths(&plant_);
  write_spans(path("spans"), planted_starts());
  ctx_->n_spans = 8;
  ctx_->suspend_at = [](void *, const char *name) { return std::strcmp(name, "cbr post") == 0; };
  EXPECT_EQ(carve_postprocess(ctx_, false), -21);
  EXPECT_EQ(ctx_->postprocess_step, 1);
  size_t parsed = plant_.parsed.size();
  ctx_->suspend_at = [](void *, const char *) { return false; };
  ctx_->resume_at = resume_hook;
  EXPECT_EQ(carve_postprocess(ctx_, true), 0);
  EXPECT_EQ(plant_.parsed.size(), parsed);  // the parse did not run again
  EXPECT_EQ(ctx_->postprocess_step, 4);
}

// ---- The parse through a real module over a card image.

// Planted files parsed by the test module through the default parse: each file is bounded by
// the next strong start and by the card's end. The spans carry the codes of an older session
// (fm list of the archive), which the parse translates to the module's codes of now.
TEST_F(CarveTest, PlantedFilesParseBoundedByTheNextStrongStart) {
  // Uses a real content module whose default parse reads the card, instead of the fixture's test
  // modules.
  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);

  std::vector<uint8_t> image(65536, 0);
  struct Planted {
    uint64_t at;
    size_t length;
  } plants[] = {{0, 3000}, {4096, 100000}, {8192, 2000}, {60000, 10000}};
  for (const Planted &p : plants) {
    std::vector<uint8_t> file(p.length);
    plant_write(file.data(), p.length, static_cast<uint32_t>(p.at));
    // The copy is clipped at the image end, so the file at 60000 keeps only its first 5536 bytes.
    std::copy_n(file.begin(), std::min<size_t>(p.length, image.size() - p.at), image.begin() + static_cast<std::ptrdiff_t>(p.at));
  }
  const std::string card = dir_ + "/card.img";
  write_all(card, image);
  Medium *medium = media_create(card.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
  ASSERT_NE(medium, nullptr);
  ASSERT_EQ(media_open(medium), 0);
  // The modules are attached to this medium so the parse can read the planted bytes.
  fm_attach_scan(&ctx_->modules, nullptr, medium, ctx_);

  // The archive of an older session knew the module as "old " with subtype 5.
  const uint32_t old_id = fm_id("old ");
  {
    const std::string file = dir_ + "/fmlist";
    // A 264-byte entry: the path in the first 256 bytes, the old code little-endian at 256, and
    // subtype 5 at 260.
    write_edited(file, [&](Archive *ar, const char *name) {
      if (std::strcmp(name, "fmlist") != 0) return false;
      std::vector<uint8_t> e(264, 0);
      std::memcpy(e.data(), "Misc/Plant", 10);
      for (int k = 0; k < 4; ++k) e[256 + k] = static_cast<uint8_t>(old_id >> (8 * k));
      e[260] = 5;
      archive_start_block(ar, "fmlist");
      archive_put_int(ar, "n", 1);
      archive_put_int(ar, "size", 264);
      archive_put_bytes(ar, "data", e.data(), e.size());
      archive_end_block(ar, "fmlist");
      return true;
    });
    Archive *r = archive_new(file.c_str(), ARCHIVE_READ);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(carve_unarchive(ctx_, r), 0);
    archive_free(r);
  }
  ASSERT_EQ(ctx_->fm_translation.size(), 1u);
  EXPECT_TRUE(log_->contains("Archived FM path Misc/Plant: adding translation from fm_id=old , subtype=5 to fm_id=plnt, subtype=0"));

  std::vector<Span> starts;
  for (const Planted &p : plants) {
    // Starts carry the old code and subtype. The records written must carry the module's current
    // code with subtype 0, showing the translation was applied.
    Span s = start_span(p.at, old_id, 64, 5);
    s.match = PLANT_MATCH;
    starts.push_back(s);
  }
  write_spans(path("spans"), starts);
  ctx_->n_spans = static_cast<int64_t>(starts.size());
  ctx_->medium_size = image.size();
  ASSERT_EQ(carve_parse_spans(ctx_, false), 0);

  std::vector<Span> got = read_spans(path("spans"));
  ASSERT_EQ(got.size(), 4u);
  // The 3000-byte file ends where it should. The 100000-byte file at 4096 is cut at the next
  // strong start, 8192, and marked bad. The 2000-byte file ends at 10192, and the last is cut at
  // the card's end.
  struct Want {
    uint64_t end;
    uint8_t flags;
  } want[] = {{3000, SPAN_START | SPAN_PARSED | SPAN_END_FOUND},
              {8192, SPAN_START | SPAN_PARSED | SPAN_BAD},
              {8192 + 2000, SPAN_START | SPAN_PARSED | SPAN_END_FOUND},
              {65536, SPAN_START | SPAN_PARSED | SPAN_BAD}};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].start, plants[i].at);
    EXPECT_EQ(got[i].end, want[i].end);
    EXPECT_EQ(got[i].flags, want[i].flags);
    EXPECT_EQ(got[i].fm_id, PLANT_FM_ID);
    EXPECT_EQ(got[i].subtype, 0);
  }
  // Blocks 0, 8, 16 and 117 (60000 / 512 rounded down) give gaps 8, 8 and 101.
  EXPECT_EQ(read_gaps(path("gaps")), (std::vector<int64_t>{8, 8, 101}));
  // Modules are detached before the module is unregistered and the medium removed.
  fm_detach_scan(&ctx_->modules);
  plant_unregister();
  media_remove(medium);
}

// ---- Damaged archives.

struct ArchiveEdit {
  const char *name;
  std::function<void(Archive *, const char *item, bool *handled)> edit;
};

// Writes block "cbr" as carve_archive does, letting an edit replace any item.
void write_edited(const std::string &file, const std::function<bool(Archive *, const char *)> &edit) {
  // Writes each item of the "cbr" block in order, with the default unless the edit returns true.
  // An edit that returns true without writing leaves the item out.
  Archive *a = archive_new(file.c_str(), ARCHIVE_WRITE);
  ASSERT_NE(a, nullptr);
  archive_start_block(a, "cbr");
  // Default sizes: one 56-byte record, and a ring of 89600 bytes, 1600 records of 56 bytes.
  std::vector<uint8_t> span(56), pre(16384), bins(256), cache(89600);
  auto item = [&](const char *name, std::function<void()> normal) {
    if (!edit(a, name)) normal();
  };
  item("n_spans", [&] { archive_put_int64(a, "n_spans", 0); });
  item("span", [&] { archive_put_bytes(a, "span", span.data(), span.size()); });
  item("preselect_array", [&] { archive_put_bytes(a, "preselect_array", pre.data(), pre.size()); });
  item("_clear", [&] { archive_put_int(a, "_clear", 0); });
  item("n_strong_fils", [&] { archive_put_int(a, "n_strong_fils", 0); });
  item("fence", [&] { archive_put_int64(a, "fence", 0); });
  item("start_bin", [&] { archive_put_bytes(a, "start_bin", bins.data(), bins.size()); });
  item("bn0", [&] { archive_put_int64(a, "bn0", -1); });
  item("span_cache", [&] { archive_put_bytes(a, "span_cache", cache.data(), cache.size()); });
  item("sc_r", [&] { archive_put_int(a, "sc_r", 0); });
  item("sc_w", [&] { archive_put_int(a, "sc_w", 0); });
  item("i_span", [&] { archive_put_int64(a, "i_span", 0); });
  // "fp" is written three times, so an edit for it is offered all three.
  for (int i = 0; i < 3; ++i) {
    item("fp", [&] { archive_fp(a, nullptr, nullptr); });
  }
  item("fmlist", [&] {
    archive_start_block(a, "fmlist");
    archive_put_int(a, "n", 0);
    archive_put_int(a, "size", 264);
    archive_put_bytes(a, "data", "", 0);
    archive_end_block(a, "fmlist");
  });
  archive_end_block(a, "cbr");
  ASSERT_EQ(archive_free(a), 0);
}

TEST_F(CarveTest, DamagedArchiveIsRefused) {
  // Each builder returns an edit that replaces just the named item.
  auto put_int = [](const char *target, int32_t v) {
    return [=](Archive *a, const char *name) {
      if (std::strcmp(name, target) != 0) return false;
      archive_put_int(a, name, v);
      return true;
    };
  };
  auto fmlist = [](int32_t n, int32_t size, size_t bytes) {
    return [=](Archive *a, const char *name) {
      if (std::strcmp(name, "fmlist") != 0) return false;
      archive_start_block(a, "fmlist");
      archive_put_int(a, "n", n);
      archive_put_int(a, "size", size);
      // Every path byte is 'A', so no entry holds a terminator inside its 256 bytes.
      std::vector<uint8_t> data(bytes, 'A');  // paths without a terminator
      archive_put_bytes(a, "data", data.data(), data.size());
      archive_end_block(a, "fmlist");
      return true;
    };
  };
  // An entry size of 260 is refused, and 2 entries need 528 bytes where only 264 are given. One
  // unknown, unterminated path is still accepted. A ring one record short, a missing i_span and a
  // negative span count are each refused.
  struct Case {
    const char *name;
    std::function<bool(Archive *, const char *)> edit;
    bool ok;
  } cases[] = {
      {"intact", [](Archive *, const char *) { return false; }, true},
      {"sc_r = 1600", put_int("sc_r", 1600), false},
      {"sc_w = -1", put_int("sc_w", -1), false},
      {"fmlist n = 10001", fmlist(10001, 264, 0), false},
      {"fmlist size 260", fmlist(1, 260, 260), false},
      {"fmlist data too short", fmlist(2, 264, 264), false},
      {"fmlist unknown unterminated path", fmlist(1, 264, 264), true},
      {"span cache cut short",
       [](Archive *a, const char *name) {
         if (std::strcmp(name, "span_cache") != 0) return false;
         std::vector<uint8_t> c(89600 - 56);
         archive_put_bytes(a, name, c.data(), c.size());
         return true;
       },
       false},
      {"i_span missing",
       [](Archive *, const char *name) { return std::strcmp(name, "i_span") == 0; }, false},
      {"negative n_spans",
       [](Archive *a, const char *name) {
         if (std::strcmp(name, "n_spans") != 0) return false;
         archive_put_int64(a, name, -5);
         return true;
       },
       false},
  };
  const std::string file = dir_ + "/edited";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_edited(file, c.edit);
    Archive *r = archive_new(file.c_str(), ARCHIVE_READ);
    ASSERT_NE(r, nullptr);
    // Set to 7 first: an accepted block resets it to the archived 0, while a refused one must
    // leave it untouched, so nothing is half-restored.
    ctx_->parse.sc_r = 7;
    int status = carve_unarchive(ctx_, r);
    archive_free(r);
    if (c.ok) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(ctx_->parse.sc_r, 0);
    } else {
      EXPECT_NE(status, 0);
      EXPECT_EQ(ctx_->parse.sc_r, 7);  // a refused block changes nothing
    }
  }
  EXPECT_TRUE(log_->contains("archive error for"));
}

// Byte flips anywhere in a saved block are either refused or read into a state the parse
// can use; nothing is read out of bounds.
TEST_F(CarveTest, FlippedArchiveBytesNeverBreakTheRestore) {
  // A non-default state gives the flips something besides zeros to corrupt.
  ctx_->n_spans = 3;
  ctx_->parse.sc_r = 5;
  ctx_->parse.sc_w = 9;
  ctx_->parse.i_span = 2;
  const std::string file = dir_ + "/context";
  Archive *w = archive_new(file.c_str(), ARCHIVE_WRITE);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(carve_archive(ctx_, w), 0);
  ASSERT_EQ(archive_free(w), 0);
  const std::vector<uint8_t> good = read_all(file);
  std::mt19937 rng(7);
  int restored = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bad = good;
    // Rounds flip from one to four bits, cycling with the round number.
    for (int k = 0; k < 1 + round % 4; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    write_all(file, bad);
    Archive *r = archive_new(file.c_str(), ARCHIVE_READ);
    // An archive the reader refuses at open is simply skipped.
    if (r == nullptr) continue;
    CarveContext *c = carve_new(ctx_->directory.c_str(), "x");
    ASSERT_NE(c, nullptr);
    if (carve_unarchive(c, r) == 0) {
      restored++;
      ASSERT_GE(c->parse.sc_r, 0);
      ASSERT_LT(c->parse.sc_r, CARVE_CACHE_SLOTS);
      ASSERT_GE(c->parse.sc_w, 0);
      ASSERT_LT(c->parse.sc_w, CARVE_CACHE_SLOTS);
      ASSERT_GE(c->parse.i_span, 0);
      ASSERT_GE(c->n_spans, 0);
    }
    archive_free(r);
    carve_free(c);
  }
  // At least some damaged archives must be accepted, so the range checks above are exercised.
  EXPECT_GT(restored, 0);
}

// Garbage in the spans file (any codes, starts out of order, past the card) parses without
// harm: unknown modules are skipped and only whole records are written.
TEST_F(CarveTest, GarbageSpansParseSafely) {
  std::mt19937_64 rng(11);
  std::vector<Span> spans;
  const uint32_t ids[] = {kTst, kNof, kWek, fm_id("zzzz"), 0};
  for (int i = 0; i < 3000; ++i) {
    Span s{};
    // Every byte of the record is random before the code is chosen, so starts, ends, flags and
    // subtypes take any value.
    for (uint8_t *p = reinterpret_cast<uint8_t *>(&s); p < reinterpret_cast<uint8_t *>(&s) + sizeof s; ++p) {
      *p = static_cast<uint8_t>(rng());
    }
    s.fm_id = ids[rng() % std::size(ids)];
    // Half the starts are brought inside the 1 MiB medium, and a third of all starts get lengths
    // up to 100000.
    if (rng() % 2) s.start %= 1u << 20;
    spans.push_back(s);
    if (rng() % 3 == 0) plant_.lengths[s.start] = rng() % 100000;
  }
  write_spans(path("spans"), spans);
  ctx_->n_spans = 3000;
  ctx_->medium_size = 1u << 20;
  EXPECT_EQ(carve_parse_spans(ctx_, false), 0);
  EXPECT_EQ(fs::file_size(path("spans")) % SPAN_BYTES, 0u);
  EXPECT_EQ(fs::file_size(path("gaps")) % 8, 0u);
  // Only spans starting inside the medium are checked; their ends must be clamped to its size.
  for (const Span &s : read_spans(path("spans"))) {
    if (s.start <= ctx_->medium_size) {
      EXPECT_LE(s.end, ctx_->medium_size);
    }
  }
}

// The saved position points at span 9 while the working file holds no spans. The resume is refused
// before any start is handed over.
TEST_F(CarveTest, ResumeWithAPositionBeyondTheSpansFileIsRefused) {
  write_spans(path("spans"), planted_starts());
  write_spans(path("spans1"), {});
  ctx_->parse.i_span = 9;
  ctx_->n_spans = 0;
  EXPECT_EQ(carve_parse_spans(ctx_, true), -1);
  EXPECT_TRUE(plant_.parsed.empty());
  EXPECT_TRUE(log_->contains("Parsing CBR spans aborted"));
}

// ---- Start-gap statistics.

TEST_F(CarveTest, GapStatisticsListValuesByCount) {
  std::vector<uint8_t> bytes;
  // Written as 8-byte little-endian values in the layout the gaps file uses.
  for (int64_t v : {5, 3, 5, 7, 3, 5, 1, 1, 9}) {
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k)));
  }
  write_all(path("gaps"), bytes);
  ASSERT_EQ(carve_post_scan(ctx_), 0);
  std::string text = log_->text();
  // Distinct values are listed by count, most frequent first, ties by ascending value: 5 three
  // times, then 1 and 3 twice, then 7 and 9. Each line is looked for from the previous match, so
  // the order is checked.
  const char *lines[] = {"gap[0]: value=5 count=3", "gap[1]: value=1 count=2",
                         "gap[2]: value=3 count=2", "gap[3]: value=7 count=1",
                         "gap[4]: value=9 count=1"};
  size_t at = 0;
  for (const char *l : lines) {
    size_t p = text.find(l, at);
    ASSERT_NE(p, std::string::npos) << l;
    at = p;
  }
  // The post scan leaves the gaps file sorted in ascending order.
  EXPECT_EQ(read_gaps(path("gaps")), (std::vector<int64_t>{1, 1, 3, 3, 5, 5, 5, 7, 9}));
}

TEST_F(CarveTest, GapStatisticsOfManyValuesStayShort) {
  std::vector<uint8_t> bytes;
  for (int64_t v = 1; v <= 1500; ++v) {
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k)));
  }
  write_all(path("gaps"), bytes);
  ASSERT_EQ(carve_post_scan(ctx_), 0);
  // Each of the 1500 values occurs once, so ties order them by value and only the first 1000 are
  // listed. The 1000th is value 1000, printed in hex as 3e8.
  EXPECT_EQ(log_->count("gap["), 1000u);
  EXPECT_TRUE(log_->contains("gap[999]: value=3e8 count=1"));
  EXPECT_TRUE(log_->contains("gap: 500 rarer values not listed"));
}

TEST_F(CarveTest, GapSortFailureRecordsItsError) {
  // 64 bytes of 0x01 make eight equal gaps to sort.
  write_all(path("gaps"), std::vector<uint8_t>(64, 1));
  // An abort request makes the post scan fail and record its error code.
  be_set_flag(kBeAbortRequested, true);
  EXPECT_EQ(carve_post_scan(ctx_), -1);
  EXPECT_NE(error_text().find("424"), std::string::npos);
}

}  // namespace
