// JPEGs found in pieces: card images made of pictures cut at sector-aligned offsets, with
// zeros, random data and other pictures between the pieces, in order and out of order, are
// carved; the reassembly must give back each cut picture byte for byte, leave whole pictures
// alone, never join a piece to the wrong picture, and keep a picture whose continuation is
// gone as incomplete. The catalog holds the pieces as extents and recovery copies them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catbuild.h"
#include "catalog/catdb.h"
#include "catalog/found_fs.h"
#include "catalog/recover.h"
#include "foundation/belog.h"
#include "foundation/display_vars.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "foundation/progress.h"
#include "foundation/status.h"
#include "media/media.h"
#include "modules/fm.h"
#include "modules/jpeg.h"
#include "modules/props.h"
#include "scan/carve.h"
#include "scan/jpeg_reassembly.h"
#include "scan/fs_types.h"
#include "scan/jpeg_join_fs_hint.h"
#include "support/card_carver.h"
#include "support/test_files.h"
#include "jpeg_pieces.h"

namespace {

using lvtest::CardImage;
using lvtest::cut_at;
using lvtest::make_jpeg;
using lvtest::PictureSpec;
using lvtest::Placed;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

class JpegReassemblyTest : public ::testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    lvtest::reset_module_registry();
  }
  void TearDown() override {
    carver_.close();
    be_reset();
    belog_reset();
  }

  // Carves the card and runs the reassembly; the spans afterwards.
  std::vector<Span> scan(const std::string &image) {
    EXPECT_TRUE(carver_.open(image));
    bool ok = false;
    carver_.carve(&ok);
    EXPECT_TRUE(ok);
    stats_ = JpegJoinStats{};
    EXPECT_EQ(jpeg_join_reassemble(carver_.context(), carver_.medium(), &stats_), 0);
    std::string bytes = lvtest::read_file(std::filesystem::path(carver_.context()->directory) / "spans");
    std::vector<Span> out;
    for (size_t at = 0; at + SPAN_BYTES <= bytes.size(); at += SPAN_BYTES)
      out.push_back(span_decode(reinterpret_cast<const uint8_t *>(bytes.data()) + at));
    return out;
  }

  // The bytes of a file through its pieces.
  std::string through(const std::vector<JpegJoinExtent> &extents) const {
    std::string s;
    for (const JpegJoinExtent &e : extents) s += carver_.image().substr(e.start, e.length);
    return s;
  }

  // The placed file came back whole: its span is flagged reassembled, its join names the
  // expected pieces, and they give the original bytes.
  void expect_joined(const std::vector<Span> &spans, const Placed &p, const char *what) {
    SCOPED_TRACE(what);
    const uint64_t start = p.extents[0].start;
    auto s = std::find_if(spans.begin(), spans.end(), [&](const Span &x) { return x.start == start; });
    ASSERT_NE(s, spans.end());
    EXPECT_TRUE(s->flags & SPAN_REASSEMBLED);
    EXPECT_TRUE(s->flags & SPAN_END_FOUND);
    EXPECT_FALSE(s->flags & SPAN_BAD);
    EXPECT_EQ(s->end - s->start, p.bytes.size());
    std::vector<JpegJoinRecord> joins = jpeg_join_load_joins(carver_.context());
    auto j = std::find_if(joins.begin(), joins.end(), [&](const JpegJoinRecord &x) { return x.start == start; });
    ASSERT_NE(j, joins.end());
    ASSERT_EQ(j->extents.size(), p.extents.size());
    for (size_t i = 0; i < p.extents.size(); ++i) {
      EXPECT_EQ(j->extents[i].start, p.extents[i].start) << "piece " << i;
      EXPECT_EQ(j->extents[i].length, p.extents[i].length) << "piece " << i;
    }
    EXPECT_TRUE(through(j->extents) == p.bytes);
  }

  lvtest::CardCarver carver_{"lv-jra"};
  JpegJoinStats stats_;
};

struct TwoPieceCase {
  const char *name;
  PictureSpec picture;
  double cut;        // where the picture is cut, as a fraction of its length
  uint64_t first;    // card offset of the first piece
  uint64_t second;   // card offset of the second piece (before the first: out of order)
  enum Fill { kZeros, kRandom, kPicture } fill;  // what lies between and around the pieces
};

// Two-piece pictures: gaps from 4 KiB to several MB, both orders, each kind of filling,
// baseline and progressive, with and without restart intervals.
TEST_F(JpegReassemblyTest, TwoPiecePicturesComeBackWhole) {
  const TwoPieceCase cases[] = {
      {"in order, 4 KiB of zeros", {512, 384, 90, false, 0, 1}, 0.4, 64 * KiB, 0, TwoPieceCase::kZeros},
      {"in order, 64 KiB of random data", {512, 384, 85, false, 0, 2}, 0.5, 64 * KiB, 0, TwoPieceCase::kRandom},
      {"in order, another picture between", {640, 480, 90, false, 0, 3}, 0.3, 64 * KiB, 0, TwoPieceCase::kPicture},
      {"out of order, random data", {512, 384, 90, false, 0, 4}, 0.6, 1 * MiB, 128 * KiB, TwoPieceCase::kRandom},
      {"out of order, zeros", {512, 512, 80, false, 0, 5}, 0.35, 2 * MiB, 256 * KiB, TwoPieceCase::kZeros},
      {"3 MB gap of random data", {512, 384, 90, false, 0, 6}, 0.5, 64 * KiB, 0, TwoPieceCase::kRandom},
      {"restart intervals, random data", {512, 384, 90, false, 1, 7}, 0.45, 64 * KiB, 0, TwoPieceCase::kRandom},
      {"restart intervals, zeros", {640, 480, 92, false, 2, 8}, 0.55, 64 * KiB, 0, TwoPieceCase::kZeros},
      {"progressive, zeros", {512, 384, 90, true, 0, 9}, 0.5, 64 * KiB, 0, TwoPieceCase::kZeros},
      {"progressive, random data", {640, 480, 88, true, 0, 10}, 0.4, 64 * KiB, 0, TwoPieceCase::kRandom},
      {"progressive, out of order, another picture", {512, 384, 90, true, 0, 11}, 0.6, 1536 * KiB, 256 * KiB,
       TwoPieceCase::kPicture},
      {"progressive, restart intervals, random data", {640, 480, 90, true, 1, 12}, 0.3, 64 * KiB, 0, TwoPieceCase::kRandom},
      {"progressive, restart intervals, out of order, zeros", {512, 384, 88, true, 2, 13}, 0.75, 2 * MiB, 128 * KiB,
       TwoPieceCase::kZeros},
  };
  int whole = 0;
  for (const TwoPieceCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = make_jpeg(c.picture);
    const uint64_t cut = cut_at(file, c.cut);
    CardImage card(6 * MiB, c.picture.seed);
    if (c.fill == TwoPieceCase::kRandom) card.random(0, 6 * MiB);
    uint64_t second = c.second;
    if (second == 0) {
      // After the first piece: the gap named by the case.
      const uint64_t gap = std::string(c.name).find("3 MB") != std::string::npos
                               ? 3 * MiB
                               : (std::string(c.name).find("64 KiB") != std::string::npos ? 64 * KiB : 4 * KiB);
      second = (c.first + cut + gap + 511) / 512 * 512;
      if (c.fill == TwoPieceCase::kPicture) second = (c.first + cut + 200 * KiB) / 512 * 512;
    }
    if (c.fill == TwoPieceCase::kPicture) {
      // A whole picture right after the first piece.
      PictureSpec other = c.picture;
      other.seed += 100;
      card.put(c.first + cut, make_jpeg(other));
    }
    Placed p = card.split(file, {cut}, {c.first, second});
    std::vector<Span> spans = scan(card.image());
    expect_joined(spans, p, c.name);
    if (!::testing::Test::HasFailure()) ++whole;
    // Every whole picture on the card is left as the parse found it.
    for (const Span &s : spans) {
      if (s.start != c.first && s.fm_id == JPEG_FM_ID) {
        EXPECT_FALSE(s.flags & SPAN_REASSEMBLED);
        EXPECT_TRUE(s.flags & SPAN_END_FOUND);
      }
    }
  }
  EXPECT_EQ(whole, static_cast<int>(std::size(cases)));
}

// Pictures made by ImageMagick and exiftool (tests/data/make-jpeg-pieces-fixtures.sh), an
// Exif baseline one and a progressive one, cut in two and placed in both orders between
// random data and a whole picture.
TEST_F(JpegReassemblyTest, ToolMadePicturesComeBackWhole) {
  const std::string dir = LV_JPEG_PIECES;
  const std::string baseline = lvtest::read_file(dir + "/plasma.jpg");
  const std::string progressive = lvtest::read_file(dir + "/plasma_progressive.jpg");
  ASSERT_FALSE(baseline.empty());
  ASSERT_FALSE(progressive.empty());
  for (bool in_order : {true, false}) {
    SCOPED_TRACE(in_order ? "in order" : "out of order");
    CardImage card(4 * MiB, in_order ? 3 : 4);
    card.random(0, 4 * MiB);
    card.put(1 * MiB, make_jpeg({512, 384, 90, false, 0, 71}));
    Placed b = card.split(baseline, {cut_at(baseline, 0.45)}, {in_order ? 64 * KiB : 2 * MiB, in_order ? 1536 * KiB : 256 * KiB});
    Placed p = card.split(progressive, {cut_at(progressive, 0.55)}, {in_order ? 768 * KiB : 3 * MiB, in_order ? 2560 * KiB : 512 * KiB});
    std::vector<Span> spans = scan(card.image());
    expect_joined(spans, b, "baseline");
    expect_joined(spans, p, "progressive");
  }
}

// Two cut pictures of the same size and tables, their pieces interleaved (A1 B1 A2 B2 and
// B2 before A2): each first piece must get its own continuation, never the other's.
TEST_F(JpegReassemblyTest, PiecesOfLookalikePicturesAreNotSwapped) {
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "B2 before A2" : "A2 before B2");
    const std::string a = make_jpeg({512, 384, 90, false, 0, 21});
    const std::string b = make_jpeg({512, 384, 90, false, 0, 22});
    const uint64_t ca = cut_at(a, 0.5), cb = cut_at(b, 0.5);
    CardImage card(4 * MiB);
    card.random(0, 4 * MiB);
    const uint64_t a1 = 64 * KiB, b1 = 512 * KiB;
    const uint64_t x = 1 * MiB, y = 2 * MiB;
    Placed pa = card.split(a, {ca}, {a1, swapped ? y : x});
    Placed pb = card.split(b, {cb}, {b1, swapped ? x : y});
    std::vector<Span> spans = scan(card.image());
    expect_joined(spans, pa, "A");
    expect_joined(spans, pb, "B");
  }
}

// Pictures in three pieces, the middle one long enough to be told from random data: a
// baseline one, and progressive ones with and without restart intervals, one of them with its
// pieces out of order.
TEST_F(JpegReassemblyTest, ThreePiecePicturesComeBackWhole) {
  CardImage card(8 * MiB);
  card.random(0, 8 * MiB);
  const std::string baseline = make_jpeg({800, 600, 92, false, 0, 31});
  Placed b = card.split(baseline, {cut_at(baseline, 0.3), cut_at(baseline, 0.65)}, {64 * KiB, 1 * MiB, 2 * MiB});
  const std::string progressive = make_jpeg({800, 600, 92, true, 0, 32});
  Placed p = card.split(progressive, {cut_at(progressive, 0.35), cut_at(progressive, 0.7)},
                        {2560 * KiB, 3584 * KiB, 4608 * KiB});
  const std::string restart = make_jpeg({800, 600, 90, true, 1, 33});
  Placed r = card.split(restart, {cut_at(restart, 0.25), cut_at(restart, 0.6)}, {7 * MiB, 6 * MiB, 5632 * KiB});
  std::vector<Span> spans = scan(card.image());
  expect_joined(spans, b, "baseline");
  expect_joined(spans, p, "progressive");
  expect_joined(spans, r, "progressive, restart intervals, out of order");
  // The entropy reader takes up its reading at the breaks after a middle piece too: each
  // picture costs a few full decodes, not hundreds.
  EXPECT_LE(stats_.trials, 30);
}

// Two baseline pictures of the same size and tables, each in three pieces, laid out so that
// the other picture's middle piece lies nearest to each first piece: the entropy reader reads
// a wrong middle cleanly once it has found its way into the other picture's data. A middle
// piece it reads through is not decoded in full on its own; the wrong one must still be
// turned away at its join, before a costly search for a piece after it (which would use up
// the trials of the picture). Each picture comes back whole, without a full decode of its
// first and middle pieces apart from the decode of the whole file.
TEST_F(JpegReassemblyTest, WrongMiddlePiecesOfLookalikePicturesAreRefused) {
  struct Case {
    const char *name;
    uint64_t a[3], b[3];  // card offsets of the pieces
  };
  const Case cases[] = {
      {"the other middle first", {64 * KiB, 2 * MiB, 4 * MiB}, {3 * MiB, 1 * MiB, 5 * MiB}},
      {"out of order", {4 * MiB, 2 * MiB, 6 * MiB}, {1 * MiB, 5 * MiB, 3 * MiB}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = make_jpeg({800, 600, 92, false, 0, 61});
    const std::string b = make_jpeg({800, 600, 92, false, 0, 62});
    CardImage card(8 * MiB);
    card.random(0, 8 * MiB);
    Placed pa = card.split(a, {cut_at(a, 0.3), cut_at(a, 0.65)}, {c.a[0], c.a[1], c.a[2]});
    Placed pb = card.split(b, {cut_at(b, 0.35), cut_at(b, 0.7)}, {c.b[0], c.b[1], c.b[2]});
    std::vector<Span> spans = scan(card.image());
    expect_joined(spans, pa, "A");
    expect_joined(spans, pb, "B");
    EXPECT_EQ(stats_.joined, 2);
    // The true joins (a middle and a last piece of each picture) are held on the entropy
    // reader's reading, with no decode; a join it is not sure of (a wrong middle piece) costs
    // one decode at most.
    EXPECT_EQ(stats_.by_reader, 2);
    EXPECT_LE(stats_.decodes, stats_.trials - 4);
  }
}

// Middle pieces as short as a middle piece may be (four sectors; a progressive one 8 KiB) are
// still joined, and a last piece whose end marker is split between two sectors (0xFF ends
// one, 0xD9 starts the next) is taken as a last piece.
TEST_F(JpegReassemblyTest, ShortMiddlePiecesAndSplitEndMarkersAreJoined) {
  struct Case {
    const char *name;
    PictureSpec picture;
    double cut;
    uint64_t middle;  // bytes of the middle piece, 0: two pieces
  };
  const Case cases[] = {
      {"baseline, a middle piece of four sectors", {512, 384, 25, false, 0, 61}, 0.3, 4 * 512},
      {"progressive, a middle piece of 8 KiB", {640, 480, 90, true, 0, 62}, 0.3, 8 * KiB},
      {"baseline, the end marker split", {512, 384, 90, false, 0, 63}, 0.4, 0},
      {"progressive, the end marker split", {512, 384, 90, true, 0, 64}, 0.5, 0},
      {"baseline, a short middle piece, the end marker split", {512, 384, 25, false, 0, 65}, 0.3, 4 * 512},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = make_jpeg(c.picture);
    if (std::string(c.name).find("split") != std::string::npos) {
      // A comment after the first segment makes the file one byte longer than a multiple of
      // 512: its end marker's 0xFF ends a sector wherever the pieces start on one.
      const size_t pad = (513 - (file.size() + 4) % 512) % 512;
      const size_t after = 4 + (static_cast<uint8_t>(file[4]) << 8 | static_cast<uint8_t>(file[5]));
      std::string com = "\xFF\xFE";
      com += static_cast<char>((pad + 2) >> 8);
      com += static_cast<char>((pad + 2) & 0xFF);
      com += std::string(pad, 'c');
      file.insert(after, com);
      ASSERT_EQ(file.size() % 512, 1u);
    }
    const uint64_t cut = cut_at(file, c.cut);
    CardImage card(4 * MiB, c.picture.seed);
    card.random(0, 4 * MiB);
    Placed p = c.middle == 0 ? card.split(file, {cut}, {64 * KiB, 1 * MiB})
                             : card.split(file, {cut, cut + c.middle}, {64 * KiB, 2 * MiB, 1 * MiB});
    std::vector<Span> spans = scan(card.image());
    expect_joined(spans, p, c.name);
  }
}

// A first piece followed by sectors of another picture's compressed data, with the same
// tables: the bound of its end lies past them, so trials from wrong breaks read through the
// continuation first (and what they learn of it is used by the later ones), and the join at
// the true break must still hold. Pictures with and without restart intervals.
TEST_F(JpegReassemblyTest, TrialsFromWrongBreaksDoNotHideTheTrueOne) {
  for (int kind : {0, 1, 2, 3}) {
    const int restart = kind & 1;
    const bool progressive = kind >= 2;
    SCOPED_TRACE(kind);
    const std::string file = make_jpeg({800, 600, 90, progressive, restart, static_cast<uint32_t>(41 + kind)});
    const std::string other = make_jpeg({800, 600, 90, progressive, restart, static_cast<uint32_t>(51 + kind)});
    const uint64_t cut = cut_at(file, 0.4);
    CardImage card(4 * MiB);
    card.random(0, 4 * MiB);
    Placed p = card.split(file, {cut}, {64 * KiB, 1 * MiB});
    for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
      const uint64_t from = cut_at(other, 0.5) + (k - 1) * 512;
      card.put(64 * KiB + cut + (k - 1) * 512, other.substr(from, 512));
    }
    std::vector<Span> spans = scan(card.image());
    expect_joined(spans, p, "after sectors of another picture");
  }
  // The same for a picture in three pieces: the trials from wrong breaks read through the
  // middle piece first, and what they learn of it must not turn the true break away.
  for (int restart : {0, 1}) {
    SCOPED_TRACE(restart);
    const std::string file = make_jpeg({800, 600, 90, false, restart, static_cast<uint32_t>(71 + restart)});
    const std::string other = make_jpeg({800, 600, 90, false, restart, static_cast<uint32_t>(81 + restart)});
    const uint64_t cut = cut_at(file, 0.3), cut2 = cut_at(file, 0.6);
    CardImage card(4 * MiB);
    card.random(0, 4 * MiB);
    Placed p = card.split(file, {cut, cut2}, {64 * KiB, 2 * MiB, 1 * MiB});
    card.put(64 * KiB + cut, other.substr(cut_at(other, 0.5), 3 * 512));
    std::vector<Span> spans = scan(card.image());
    expect_joined(spans, p, "three pieces, after sectors of another picture");
  }
}

// Whole pictures stay as they are; a cut picture whose continuation is gone (overwritten by
// random data) stays incomplete and is not joined to anything; a cut picture whose tail was
// zeroed right after it is not joined either.
TEST_F(JpegReassemblyTest, WholeAndOrphanedPicturesAreLeftAlone) {
  const std::string whole1 = make_jpeg({512, 384, 90, false, 0, 41});
  const std::string whole2 = make_jpeg({512, 384, 90, true, 0, 42});
  const std::string whole3 = make_jpeg({640, 480, 90, false, 1, 43});
  const std::string cut = make_jpeg({512, 384, 90, false, 0, 44});
  CardImage card(3 * MiB);
  card.random(0, 3 * MiB);
  card.put(64 * KiB, whole1);
  card.put(512 * KiB, whole2);
  card.put(1 * MiB, whole3);
  card.put(2 * MiB, cut.substr(0, cut_at(cut, 0.5)));
  std::vector<Span> spans = scan(card.image());
  int jpegs = 0;
  for (const Span &s : spans) {
    if (s.fm_id != JPEG_FM_ID) continue;
    ++jpegs;
    EXPECT_FALSE(s.flags & SPAN_REASSEMBLED) << s.start;
    if (s.start == 2 * MiB) {
      EXPECT_TRUE(s.flags & SPAN_BAD);
    } else {
      EXPECT_TRUE(s.flags & SPAN_END_FOUND) << s.start;
    }
  }
  EXPECT_EQ(jpegs, 4);
  EXPECT_TRUE(jpeg_join_load_joins(carver_.context()).empty());
  EXPECT_EQ(stats_.joined, 0);
  EXPECT_GE(stats_.candidates, 1);
}

// A progressive picture whose continuation lost its first sector: the rest of it follows the
// first piece well enough for the decoder, which takes the join without a warning (the last
// scan's final end-of-band run covers the blocks the missing data held), though the picture is
// spoilt. It must not be joined; nor to another progressive picture's tail cut at the same
// place.
TEST_F(JpegReassemblyTest, ProgressivePicturesRefuseContinuationsWithDataMissing) {
  const std::string file = make_jpeg({512, 384, 90, true, 0, 405});
  const std::string other = make_jpeg({512, 384, 90, true, 0, 406});
  const uint64_t cut = cut_at(file, 0.5);
  EXPECT_TRUE(jpeg_join_decodes_cleanly({file.substr(0, cut), file.substr(cut + 512)}));
  CardImage card(3 * MiB);
  card.random(0, 3 * MiB);
  card.put(64 * KiB, file.substr(0, cut));
  card.put(1 * MiB, std::string(512, '\0'));
  card.put(1 * MiB + 512, file.substr(cut + 512));
  card.put(2 * MiB, other.substr(cut_at(other, 0.5)));
  std::vector<Span> spans = scan(card.image());
  EXPECT_TRUE(jpeg_join_load_joins(carver_.context()).empty());
  EXPECT_EQ(stats_.joined, 0);
  EXPECT_GE(stats_.candidates, 1);
}

// The file systems' account of the card: a live file's clusters hold that file, so they are
// never searched for the continuation of a deleted picture, nor of a picture that starts in
// another live file; a picture that starts in them (a live file whose chain is not sound)
// still finds its own pieces there, after everything else, and so does a picture stored
// inside a live file; a picture that starts a live file with a sound chain is not joined at
// all (the chain gives its pieces). Both the file systems' hint and the older source of live
// ranges count.
TEST_F(JpegReassemblyTest, LiveFilesClustersHoldOnlyTheirOwnFiles) {
  enum Sound { kNone, kStartsThere, kHoldsTheSecondPiece, kHoldsBothPieces };
  static uint64_t live_start = 0, live_len = 0;
  static std::vector<JpegJoinRecord> sound_files;
  struct Case {
    const char *name;
    bool first_in_live;  // the picture starts inside the live range
    Sound sound;         // the live files with sound chains
    bool old_source;     // the live ranges come from the older source, not the hint
    bool joined;
  };
  const Case cases[] = {
      {"deleted picture, continuation in a live file", false, kNone, false, false},
      {"deleted picture, continuation in a live file (older source)", false, kNone, true, false},
      {"live picture, its own second piece", true, kNone, false, true},
      {"live picture, its own second piece (older source)", true, kNone, true, true},
      {"live picture with a sound chain", true, kStartsThere, false, false},
      {"live picture, continuation in another file's sound chain", true, kHoldsTheSecondPiece, false, false},
      {"picture stored inside a live file with a sound chain", true, kHoldsBothPieces, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = make_jpeg({512, 384, 90, false, 0, 81});
    const uint64_t cut = cut_at(file, 0.5);
    CardImage card(2 * MiB);
    card.random(0, 2 * MiB);
    const uint64_t first = 128 * KiB, second = 1 * MiB;
    Placed p = card.split(file, {cut}, {first, second});
    live_start = c.first_in_live ? first : second;
    live_len = c.first_in_live ? second + 512 * KiB - first : 512 * KiB;
    sound_files.clear();
    if (c.sound == kStartsThere) sound_files.push_back({first, {{first, 4096}}});
    if (c.sound == kHoldsTheSecondPiece) sound_files.push_back({second, {{second, 512 * KiB}}});
    if (c.sound == kHoldsBothPieces)
      sound_files.push_back({first - 64 * KiB, {{first - 64 * KiB, 256 * KiB}, {second, 512 * KiB}}});
    // A file-system type that answers from its allocation table or with a hint.
    FsTypeOps volume{.type = 9};
    if (c.old_source) {
      volume.allocated = [](CarveContext *, Medium *, std::vector<JpegJoinExtent> *out) { out->push_back({live_start, live_len}); };
    } else {
      volume.fs_hint = [](CarveContext *, Medium *, JpegJoinFsHint *hint) {
        hint->live.push_back({live_start, live_len});
        hint->sound_files = sound_files;
      };
    }
    std::vector<Span> spans;
    fs_type_add(&volume);  // the walked volume, for this case only
    spans = scan(card.image());
    fs_type_remove(volume.type);
    if (c.joined) {
      expect_joined(spans, p, c.name);
    } else {
      EXPECT_EQ(stats_.joined, 0);
      EXPECT_TRUE(jpeg_join_load_joins(carver_.context()).empty());
    }
    EXPECT_EQ(stats_.candidates, c.sound == kStartsThere ? 0 : 1);
    carver_.close();
  }
}

// Pictures are examined one behind (two at once with a second processor): a picture whose
// search took a piece that the picture before it claims is examined again. Two copies of a
// picture's first piece and one last piece: the first copy is joined, the second is not.
TEST_F(JpegReassemblyTest, APieceIsJoinedOnceWhenTwoPicturesWantIt) {
  CardImage card(4 * MiB);
  card.random(0, 4 * MiB);
  const std::string file = make_jpeg({800, 600, 90, false, 0, 71});
  const uint64_t cut = cut_at(file, 0.5);
  Placed p = card.split(file, {cut}, {64 * KiB, 2 * MiB});
  card.put(1 * MiB, file.substr(0, cut));
  std::vector<Span> spans = scan(card.image());
  expect_joined(spans, p, "the first copy");
  EXPECT_EQ(stats_.joined, 1);
  EXPECT_EQ(jpeg_join_load_joins(carver_.context()).size(), 1u);
  auto copy = std::find_if(spans.begin(), spans.end(), [](const Span &x) { return x.start == 1 * MiB; });
  ASSERT_NE(copy, spans.end());
  EXPECT_FALSE(copy->flags & SPAN_REASSEMBLED);
}

// The user's requests during the pass: a stop ends it at once (the scan is aborted, nothing
// joined); Finish Early ends it, keeps the pictures already joined and leaves the request
// cleared for what follows. While it runs, the progress tells the pictures examined of those
// to examine.
TEST_F(JpegReassemblyTest, StopAndFinishEarlyEndThePass) {
  // Six pictures: with a second processor two are examined at once, and the pictures examined
  // before Finish Early are kept.
  constexpr int kPictures = 6;
  CardImage card(8 * MiB);
  card.random(0, 8 * MiB);
  std::vector<Placed> placed;
  for (int i = 0; i < kPictures; ++i) {
    const std::string file = make_jpeg({1024, 768, 90, false, 0, static_cast<uint32_t>(91 + i)});
    placed.push_back(card.split(file, {cut_at(file, 0.5)}, {(64 + 640 * static_cast<uint64_t>(i)) * KiB,
                                                            (4096 + 640 * static_cast<uint64_t>(i)) * KiB}));
  }
  for (BeFlag request : {kBeAbortRequested, kBeFinishEarlyRequested}) {
    SCOPED_TRACE(request == kBeAbortRequested ? "stop" : "finish early");
    ASSERT_TRUE(carver_.open(card.image()));
    carver_.carve();
    be_set_flag(request, true);
    JpegJoinStats stats;
    EXPECT_EQ(jpeg_join_reassemble(carver_.context(), carver_.medium(), &stats),
              request == kBeAbortRequested ? kVKStatusAborted : 0);
    EXPECT_EQ(stats.candidates, 0);
    EXPECT_TRUE(jpeg_join_load_joins(carver_.context()).empty());
    if (request == kBeFinishEarlyRequested) {
      EXPECT_FALSE(be_get_flag(kBeFinishEarlyRequested));
    }
    be_reset();
    carver_.close();
  }

  // Finish Early once a picture is examined, from another thread, as the host does;
  // the pass runs as the second of a scan's three phases.
  ASSERT_TRUE(carver_.open(card.image()));
  carver_.carve();
  be_set_phases(3);
  be_next_phase();
  JpegJoinStats stats;
  int result = -1;
  std::atomic<bool> done{false};
  std::thread pass([&] {
    result = jpeg_join_reassemble(carver_.context(), carver_.medium(), &stats);
    done = true;
  });
  std::vector<std::string> seen;
  bool requested = false;
  while (!done) {
    BeProgressReport report;
    be_get_progress(&report);
    if (seen.empty() || seen.back() != report.summary) seen.push_back(report.summary);
    // Once a picture is examined (two may be committed at once).
    if (!requested && report.summary.find("Examined ") == 0 && report.summary.find("Examined 0 of") != 0)
      requested = be_request_finish_early();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pass.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(requested);
  bool counted = false;
  for (const std::string &t : seen) counted = counted || t.find("Examined 0 of 6 pictures found in pieces (phase 2 of 3).") == 0;
  EXPECT_TRUE(counted);
  std::vector<JpegJoinRecord> joins = jpeg_join_load_joins(carver_.context());
  EXPECT_GE(joins.size(), 1u);
  EXPECT_LT(joins.size(), static_cast<size_t>(kPictures));
  for (const JpegJoinRecord &j : joins) {
    auto p = std::find_if(placed.begin(), placed.end(), [&](const Placed &x) { return x.extents[0].start == j.start; });
    ASSERT_NE(p, placed.end());
    EXPECT_TRUE(through(j.extents) == p->bytes);
  }
  EXPECT_FALSE(be_get_flag(kBeFinishEarlyRequested));
  EXPECT_FALSE(be_get_flag(kBeFinishEarlyAllowed));
}

// A card of ordinary damage: pictures cut off with nothing to continue them, and pictures
// with a flipped sector every hundred, baseline and progressive. No picture there has a join,
// and the entropy reader must turn the candidates away itself: only a handful of them may
// reach a full decode.
TEST_F(JpegReassemblyTest, DamagedPicturesAreTurnedAwayCheaply) {
  CardImage card(14 * MiB);
  card.random(0, 14 * MiB);
  for (int i = 0; i < 10; ++i) {
    std::string file = make_jpeg({800, 600, 90, i >= 6, i % 3 == 2 ? 1 : 0, static_cast<uint32_t>(300 + i)});
    if (i % 2 == 0) {
      file.resize(cut_at(file, 0.5));
    } else {
      for (size_t at = 2048; at < file.size() - 512; at += 100 * 512) file[at + 7] = static_cast<char>(file[at + 7] ^ 0xFF);
    }
    card.put(256 * KiB + static_cast<uint64_t>(i) * 1280 * KiB, file);
  }
  scan(card.image());
  EXPECT_EQ(stats_.joined, 0);
  EXPECT_GE(stats_.candidates, 5);
  EXPECT_LE(stats_.trials, 2 * stats_.candidates);
}

// The catalog names one file with the pieces as its extents, flagged reassembled, and
// recovery through the extents writes the original bytes.
TEST_F(JpegReassemblyTest, CatalogHoldsThePiecesAndRecoveryCopiesThem) {
  const std::string file = make_jpeg({512, 384, 90, false, 0, 51});
  const uint64_t cut = cut_at(file, 0.5);
  CardImage card(2 * MiB);
  card.random(0, 2 * MiB);
  Placed p = card.split(file, {cut}, {128 * KiB, 1 * MiB});
  scan(card.image());
  CarveContext *ctx = carver_.context();
  ASSERT_EQ(carve_create_nodes(ctx), 0);
  ASSERT_EQ(carve_set_catalog_mode(ctx, CARVE_CATALOG_READING), 0);
  CatDb *db = carve_catalog(ctx);
  bool found = false;
  for (int64_t id = 2; id <= catb_biggest_id(); ++id) {
    CatDbNode node;
    if (catdb_get_node(db, id, &node) != 0 || node.is_dir || node.start != static_cast<int64_t>(p.extents[0].start))
      continue;
    found = true;
    EXPECT_EQ(node.size, static_cast<int64_t>(file.size()));
    EXPECT_EQ(node.flags, CATDB_FLAG_COMPLETE | CATDB_FLAG_REASSEMBLED);
    std::vector<CatDbExtent> extents;
    ASSERT_EQ(catdb_get_extents(db, id, 0, &extents), 0);
    ASSERT_EQ(extents.size(), 2u);
    std::vector<FoundFsExtent> ffs;
    for (const CatDbExtent &e : extents) ffs.push_back({e.start, e.length});
    const std::string out = (carver_.dir().path() / "recovered.jpg").string();
    int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    int64_t written = 0;
    EXPECT_EQ(recover_copy_extents(carver_.medium(), ffs, node.size, fd, "recovered.jpg", &written), 0);
    ::close(fd);
    EXPECT_EQ(written, static_cast<int64_t>(file.size()));
    EXPECT_TRUE(lvtest::read_file(out) == file);
  }
  EXPECT_TRUE(found);
  carve_set_catalog_mode(ctx, CARVE_CATALOG_CLOSED);
}

// The entropy reader never turns away what the decoder takes: over pictures of several
// layouts, whole, in arbitrary pieces and spoilt in the ways a wrong join spoils them, a
// clean decode always has the reader's pass; whole pictures pass, and data missing or
// doubled at a sector is caught by the reader alone. For a progressive picture the decoder
// takes some wrong joins without a warning (an end-of-band run that runs past the scan's last
// block hides data missing before it): the reader turns those away too, and passes the true
// pieces.
TEST(JpegReassemblyData, EntropyReaderAgreesWithTheDecoder) {
  std::vector<std::pair<std::string, std::string>> pictures = {
      {"4:2:0", make_jpeg({512, 384, 90, false, 0, 401})},
      {"4:2:0, odd size", make_jpeg({333, 251, 75, false, 0, 402})},
      {"restart every row", make_jpeg({512, 384, 92, false, 1, 403})},
      {"restart every two rows", make_jpeg({640, 480, 85, false, 2, 404})},
      {"tool-made with Exif", lvtest::read_file(std::string(LV_JPEG_PIECES) + "/plasma.jpg")},
      {"progressive", make_jpeg({512, 384, 90, true, 0, 405})},
      {"progressive, odd size", make_jpeg({333, 251, 75, true, 0, 406})},
      {"progressive, restart every row", make_jpeg({512, 384, 92, true, 1, 407})},
      {"progressive, tool-made", lvtest::read_file(std::string(LV_JPEG_PIECES) + "/plasma_progressive.jpg")},
  };
  for (const auto &[name, file] : pictures) {
    SCOPED_TRACE(name);
    const bool progressive = name.find("progressive") == 0;
    ASSERT_GT(file.size(), 8192u);
    EXPECT_EQ(jpeg_join_entropy_verdict({file}), 1);
    EXPECT_EQ(jpeg_join_entropy_verdict({file.substr(0, 700), file.substr(700, 3001), file.substr(3701)}), 1);
    const uint64_t cut = cut_at(file, 0.5);
    const std::vector<std::vector<std::string>> spoilt = {
        {file.substr(0, cut), file.substr(cut + 512)},
        {file.substr(0, cut), file.substr(cut - 512)},
        {file.substr(0, cut), std::string(512, '\0'), file.substr(cut)},
        {file.substr(0, cut), file.substr(cut + 1024, 512), file.substr(cut)},
    };
    for (size_t i = 0; i < spoilt.size(); ++i) {
      SCOPED_TRACE(i);
      const int verdict = jpeg_join_entropy_verdict(spoilt[i]);
      if (!progressive) {
        EXPECT_FALSE(jpeg_join_decodes_cleanly(spoilt[i]) && verdict == 0);
      }
      if (i < 2) {
        EXPECT_EQ(verdict, 0);
      }
    }
    // Trials as the search makes them, one after another from the state at a break (the
    // reader has read the whole picture first): wrong continuations, a sector missing or
    // doubled, never spoil the true one after them.
    for (double at : {0.2, 0.5, 0.85}) {
      const uint64_t b = cut_at(file, at);
      EXPECT_EQ(jpeg_join_entropy_trials(file, b, {file.substr(b + 512), file.substr(b), file.substr(b - 512), file.substr(b)}),
                (std::vector<int>{0, 1, 0, 1}))
          << at;
    }
    for (size_t step : {size_t{97}, size_t{1000}, size_t{4099}}) {
      std::string flipped = file;
      for (size_t i = 700; i < flipped.size() - 2; i += step) flipped[i] = static_cast<char>(flipped[i] ^ 0x24);
      // (A flipped correction bit of a progressive picture reads as well as the true one.)
      const int verdict = jpeg_join_entropy_verdict({flipped});
      if (!progressive) {
        EXPECT_FALSE(jpeg_join_decodes_cleanly({flipped}) && verdict == 0) << step;
      }
    }
  }
}

// A join is held without a decode when the entropy reader is sure of the rows at it: those
// rows come from the reader's DC values. Over sequential pictures of several layouts they are
// the decoder's lines at 1/8 scale, pixel for pixel; a picture the decoder gives in colour
// (RGB data) and a progressive one are left to the decoder.
TEST(JpegReassemblyData, ReaderRowsAreTheDecodersRows) {
  struct Row {
    const char *name;
    std::string file;
    int differ;
  };
  PictureSpec s422{640, 480, 90, false, 0, 411};
  s422.luma_v = 1;
  PictureSpec s444{333, 251, 95, false, 0, 412};
  s444.luma_h = s444.luma_v = 1;
  PictureSpec grey{517, 389, 88, false, 0, 413};
  grey.grey = true;
  PictureSpec grey_restart = grey;
  grey_restart.restart_rows = 1;
  const std::string pieces = LV_JPEG_PIECES;
  const Row rows[] = {
      {"4:2:0", make_jpeg({512, 384, 90, false, 0, 410}), 0},
      {"4:2:0, odd size, quality 98", make_jpeg({333, 251, 98, false, 0, 414}), 0},
      {"4:2:0, restart every two rows", make_jpeg({640, 480, 85, false, 2, 415}), 0},
      {"4:2:2", make_jpeg(s422), 0},
      {"4:4:4, odd size", make_jpeg(s444), 0},
      {"grey", make_jpeg(grey), 0},
      {"grey, restart every row", make_jpeg(grey_restart), 0},
      {"tool-made with Exif", lvtest::read_file(pieces + "/plasma.jpg"), 0},
      {"progressive", make_jpeg({512, 384, 90, true, 0, 416}), -1},
      {"RGB data", lvtest::read_file(pieces + "/../rgb.jpg"), -1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_GT(r.file.size(), 1000u);
    EXPECT_EQ(jpeg_join_dc_lines_differ(r.file), r.differ);
  }
}

// The data test of the index and the decoder's verdict, on bytes in memory.
TEST(JpegReassemblyData, PlausibleDataAndCleanDecodes) {
  struct Row {
    std::string bytes;
    bool plausible;
    size_t eoi;
  };
  const Row rows[] = {
      {std::string("\x12\xFF\x00\x34\xFF\xD3\x56", 7), true, 0},
      {std::string("\x12\xFF\x01\x34", 4), false, 0},
      {std::string("\xFF\xD8\xFF\xE0", 4), false, 0},
      {std::string("\x12\xFF\xD9\xFF\x01", 5), true, 3},
      {std::string("\xFF\xFF\xFF\xDA\x00", 5), true, 0},
      {std::string("\x10\x20\xFF", 3), true, 0},
  };
  for (const Row &r : rows) {
    size_t eoi = 99;
    EXPECT_EQ(jpeg_join_plausible_data(reinterpret_cast<const uint8_t *>(r.bytes.data()), r.bytes.size(), &eoi), r.plausible);
    if (r.plausible) {
      EXPECT_EQ(eoi, r.eoi);
    }
  }
  const std::string file = make_jpeg({320, 256, 90, false, 0, 61});
  uint64_t end = 0;
  EXPECT_TRUE(jpeg_join_decodes_cleanly({file.substr(0, 1000), file.substr(1000)}, &end));
  EXPECT_EQ(end, file.size());
  const uint64_t cut = cut_at(file, 0.5);
  // Data missing, data doubled, zeros in the middle: never clean.
  EXPECT_FALSE(jpeg_join_decodes_cleanly({file.substr(0, cut), file.substr(cut + 512)}));
  EXPECT_FALSE(jpeg_join_decodes_cleanly({file.substr(0, cut), file.substr(cut - 512)}));
  EXPECT_FALSE(jpeg_join_decodes_cleanly({file.substr(0, cut), std::string(512, '\0'), file.substr(cut)}));
  // Truncated and corrupted copies never crash.
  for (size_t n : {size_t{0}, size_t{2}, size_t{100}, cut}) EXPECT_FALSE(jpeg_join_decodes_cleanly({file.substr(0, n)}));
  std::string flipped = file;
  for (size_t i = 0; i < flipped.size(); i += 97) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
  jpeg_join_decodes_cleanly({flipped});
}

}  // namespace
