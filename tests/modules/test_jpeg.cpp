// Tests of the JPEG module: the start signature, every check of the marker-segment parser as
// a table of mutations of a small hand-built JPEG, the fixtures made by real tools (baseline,
// progressive, restart intervals, Exif with a thumbnail, a multi-picture file, a tall image),
// card images assembled from them and carved through the block pass and the span parse, the
// fence, the size limit, unreadable sectors, names and catalog nodes, truncated or byte-flipped
// input, and a deep scan with recovery through the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "catalog/catbuild.h"
#include "scan/carve.h"
#include "support/card_carver.h"
#include "foundation/belog.h"
#include "foundation/display_vars.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "front/vkengine.h"
#include "foundation/fileobj.h"
#include "media/media.h"
#include "modules/fm.h"
#include "modules/jpeg.h"
#include "modules/props.h"
#include "scan/driver.h"
#include "support/engine_reset.h"
#include "support/fake_device.h"
#include "support/test_files.h"
#include "support/test_host.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const char *name) {
  std::string bytes = lvtest::read_file(fs::path(LV_JPEG_FIXTURES) / name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

std::string filler(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// ---- A small hand-built JPEG ----

std::string seg(uint8_t marker, const std::string &body) {
  std::string s = "\xFF";
  s += static_cast<char>(marker);
  size_t len = body.size() + 2;
  s += static_cast<char>(len >> 8);
  s += static_cast<char>(len & 0xFF);
  return s + body;
}
std::string be16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string sof_body(int precision, unsigned h, unsigned w, const std::string &comps, int nf = -1) {
  std::string b(1, static_cast<char>(precision));
  b += be16(h) + be16(w);
  b += static_cast<char>(nf >= 0 ? nf : static_cast<int>(comps.size() / 3));
  return b + comps;
}
std::string dht_body(uint8_t info, std::vector<uint8_t> counts, size_t nvalues) {
  std::string b(1, static_cast<char>(info));
  counts.resize(16, 0);
  for (uint8_t c : counts) b += static_cast<char>(c);
  return b + std::string(nvalues, '\x01');
}

struct Parts {
  std::string soi = "\xFF\xD8";
  std::string app0 = seg(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  std::string dqt = seg(0xDB, std::string(1, '\0') + std::string(64, '\x02'));
  std::string sof = seg(0xC0, sof_body(8, 300, 400, std::string("\x01\x11\x00", 3)));
  std::string dht = seg(0xC4, dht_body(0x00, {0, 1}, 1));
  std::string extra;  // before the scan header
  std::string sos = seg(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
  std::string data = std::string("\x12\x34\xFF\x00\x56\xFF\xD0\x78", 8);
  std::string eoi = "\xFF\xD9";
  std::string join() const { return soi + app0 + dqt + sof + dht + extra + sos + data + eoi; }
};

// The parser over bytes written to a card image file (zeros after them).
class JpegParseTest : public testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
  }
  void TearDown() override {
    belog_reset();
  }
  FmResult parse(const std::string &bytes, JpegOptions o = {}, size_t pad = 4096, uint64_t at = 0) {
    std::string path = dir_ / "card.img";
    std::string image(at, '\0');
    image += bytes + std::string(pad, '\0');
    lvtest::write_file(path, image);
    Medium *medium = media_create(path.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
    EXPECT_NE(medium, nullptr);
    if (!medium) return {};
    EXPECT_EQ(media_open(medium), 0);
    FmResult r = jpeg_parse_file(medium, at, o);
    media_close(medium);
    media_remove(medium);
    return r;
  }
  lvtest::TempDir dir_{"lv-jpeg"};
};

// ---- Signature ----

TEST(JpegSignature, StrengthsFollowTheHeaderKind) {
  struct Case {
    std::string bytes;
    int strength;
    uint32_t cls;
    int kind;
  };
  const std::string jfif = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0", 11);
  const Case cases[] = {
      {jfif, 64, 0x40, 1},
      {std::string("\xFF\xD8\xFF\xE0\x00\x0FJFIF\0", 11), 0, 0x28, 0},  // APP0 length 15: no start
      {std::string("\xFF\xD8\xFF\xE1\x12\x34" "Exif\0\0", 12), 40, 0x28, 2},
      {std::string("\xFF\xD8\xFF\xE1\x12\x34" "Exit\0\0", 12), 0, 0x28, 0},
      {std::string("\xFF\xD8\xFF\xE0\x00\x10JFXX\0", 11), 0, 0x28, 0},
      // No application segment: whole quantization tables make a weak start.
      {std::string("\xFF\xD8\xFF\xDB\x00\x43\x00\x01\x01\x01\x01", 11), 24, 0x28, 4},
      {std::string("\xFF\xD8\xFF\xDB\x00\x84\x00\x01\x01\x01\x01", 11), 24, 0x28, 4},
      {std::string("\xFF\xD8\xFF\xDB\x00\x44\x00\x01\x01\x01\x01", 11), 0, 0x28, 0},
      {std::string("\xFF\xD8\xFF\xDB\x00\x43\x24\x01\x01\x01\x01", 11), 0, 0x28, 0},
      // An Adobe segment first (RGB, CMYK, YCCK files): transform 0, 1 or 2.
      {std::string("\xFF\xD8\xFF\xEE\x00\x0E" "Adobe\x00\x64\x00\x00\x00\x00\x00", 18), 40, 0x28, 3},
      {std::string("\xFF\xD8\xFF\xEE\x00\x0E" "Adobe\x00\x64\x00\x00\x00\x00\x02", 18), 40, 0x28, 3},
      {std::string("\xFF\xD8\xFF\xEE\x00\x0E" "Adobe\x00\x64\x00\x00\x00\x00\x07", 18), 0, 0x28, 0},
      {std::string("\xFF\xD8\xFF\xEE\x00\x0E" "Adobf\x00\x64\x00\x00\x00\x00\x00", 18), 0, 0x28, 0},
      {std::string("\xFF\xD8\xFF\xEE\x00\x0E" "Adobe\x00", 12), 0, 0x28, 0},  // cut before the transform
      {std::string("\xFF\xD9\xFF\xE0\x00\x10JFIF\0", 11), 0, 0x28, 0},
      {jfif.substr(0, 3), 0, 0x28, 0},  // too short to tell
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    int kind = -1;
    uint32_t w = jpeg_match(reinterpret_cast<const uint8_t *>(c.bytes.data()), static_cast<int32_t>(c.bytes.size()), &kind);
    EXPECT_EQ(fm_match_strength(w), c.strength);
    EXPECT_EQ(fm_match_class(w), c.cls);
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(JpegSignature, StartBytesAreFfD8FfThenAnAppOrTables) {
  const std::vector<std::vector<int>> accepted = {{0xFF}, {0xD8}, {0xFF}, {0xE0, 0xE1, 0xEE, 0xDB}};
  for (int pos = 0; pos < 8; ++pos) {
    uint8_t accept[256];
    std::memset(accept, 1, sizeof accept);
    jpeg_start_bytes(pos, accept);
    for (int b = 0; b < 256; ++b) {
      bool want = pos >= 4;
      if (pos < 4)
        for (int a : accepted[static_cast<size_t>(pos)]) want = want || a == b;
      EXPECT_EQ(accept[b] != 0, want) << "pos " << pos << " byte " << b;
    }
  }
}

// ---- The checks of the marker-segment parser ----

struct Mutation {
  const char *name;
  std::function<void(Parts &)> apply;
  const char *reason;  // null: parses
};

const Mutation kMutations[] = {
    {"sof_before_soi", [](Parts &p) { p.soi = ""; p.app0 = p.sof + p.app0; p.sof = ""; }, "SOF doesn't follow SOI"},
    {"duplicate_sof", [](Parts &p) { p.sof += p.sof; }, "Duplicate SOF"},
    {"sof_precision", [](Parts &p) { p.sof = seg(0xC2, sof_body(9, 300, 400, std::string("\x01\x11\x00", 3))); }, "Bad SOF precision"},
    {"sof_precision_12_ok", [](Parts &p) { p.sof = seg(0xC1, sof_body(12, 300, 400, std::string("\x01\x11\x00", 3))); }, nullptr},
    {"sof_nf_zero", [](Parts &p) { p.sof = seg(0xC0, sof_body(8, 300, 400, "", 0)); }, "Bad SOF Nf"},
    {"sof_nf_past_segment", [](Parts &p) { p.sof = seg(0xC0, sof_body(8, 300, 400, std::string("\x01\x11\x00", 3), 3)); }, "Bad SOF Nf"},
    {"sof_short_segment", [](Parts &p) { p.sof = seg(0xC0, std::string("\x08\x01", 2)); }, "Bad SOF length"},
    {"sof_tqi", [](Parts &p) { p.sof = seg(0xC9, sof_body(8, 300, 400, std::string("\x01\x11\x04", 3))); }, "Bad SOF Tqi"},
    {"dht_before_soi", [](Parts &p) { p.soi = p.dht; p.dht = "\xFF\xD8"; }, "DHT doesn't follow SOI"},
    {"dht_tc", [](Parts &p) { p.dht = seg(0xC4, dht_body(0x20, {0, 1}, 1)); }, "Bad DHT Tc"},
    {"dht_th", [](Parts &p) { p.dht = seg(0xC4, dht_body(0x14, {0, 1}, 1)); }, "Bad DHT Th"},
    {"dht_li_total", [](Parts &p) { p.dht = seg(0xC4, dht_body(0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 57}, 257)); }, "Bad DHT Li total"},
    {"dht_values_past_segment", [](Parts &p) { p.dht = seg(0xC4, dht_body(0x00, {0, 2, 3}, 2)); }, "Bad DHT table length"},
    {"dht_counts_past_segment", [](Parts &p) { p.dht = seg(0xC4, std::string("\x10\x00\x01", 3)); }, "Bad DHT table length"},
    {"dht_codes_overflow", [](Parts &p) { p.dht = seg(0xC4, dht_body(0x00, {2}, 2)); }, "Bad DHT value list"},
    {"dht_codes_overflow_deeper", [](Parts &p) { p.dht = seg(0xC4, dht_body(0x11, {1, 1, 2}, 4)); }, "Bad DHT value list"},
    {"dht_two_tables", [](Parts &p) { p.dht = seg(0xC4, dht_body(0x00, {0, 1}, 1) + dht_body(0x13, {0, 2, 2}, 4)); }, nullptr},
    {"dqt_table_number", [](Parts &p) { p.dqt = seg(0xDB, std::string(1, '\x04') + std::string(64, '\x02')); }, "Bad DQT info byte"},
    {"dqt_precision", [](Parts &p) { p.dqt = seg(0xDB, std::string(1, '\x20') + std::string(128, '\x02')); }, "Bad DQT precision"},
    {"dqt_zero_value", [](Parts &p) { p.dqt = seg(0xDB, std::string(1, '\0') + std::string(63, '\x02') + std::string(1, '\0')); }, "Zero DQT value"},
    {"dqt_zero_16bit", [](Parts &p) { p.dqt = seg(0xDB, std::string(1, '\x11') + std::string(126, '\x01') + std::string(2, '\0')); }, "Zero DQT value"},
    {"dqt_16bit_ok", [](Parts &p) { p.dqt = seg(0xDB, std::string(1, '\x11') + std::string(128, '\x01')); }, nullptr},
    {"dqt_size_mismatch", [](Parts &p) { p.dqt = seg(0xDB, std::string(1, '\0') + std::string(65, '\x02')); }, "DQT size mismatch"},
    {"dri_before_soi", [](Parts &p) { p.soi = seg(0xDD, be16(4)) + "\xFF\xD8"; }, "DRI doesn't follow SOI"},
    {"dri_length", [](Parts &p) { p.extra = seg(0xDD, std::string("\x00\x04\x00", 3)); }, "Bad DRI"},
    {"dri_ok", [](Parts &p) { p.extra = seg(0xDD, be16(4)); }, nullptr},
    {"sos_before_soi", [](Parts &p) { p.soi = p.sos; }, "SOS doesn't follow SOI"},
    {"sos_zero_ns", [](Parts &p) { p.sos = seg(0xDA, std::string("\x00\x00\x3F\x00", 4)); }, "SOS zero Ns"},
    {"sos_unknown_component", [](Parts &p) { p.sos = seg(0xDA, std::string("\x01\x02\x00\x00\x3F\x00", 6)); }, "Bad SOS Csi"},
    {"sos_without_sof", [](Parts &p) { p.sof = ""; }, "Bad SOS Csi"},
    {"sos_ns_past_segment", [](Parts &p) { p.sos = seg(0xDA, std::string("\x03\x01\x00\x00\x3F\x00", 6)); }, "Bad SOS length"},
    {"com_before_soi", [](Parts &p) { p.soi = seg(0xFE, "hello") + "\xFF\xD8"; }, "COM doesn't follow SOI"},
    {"long_comment_skipped_whole", [](Parts &p) { p.extra = seg(0xFE, std::string(1000, '\xFF')); }, nullptr},
    {"rst_in_header", [](Parts &p) { p.extra = "\xFF\xD3"; }, "RST not after SOS"},
    {"duplicate_soi", [](Parts &p) { p.extra = "\xFF\xD8"; }, "Duplicate SOI"},
    {"eoi_before_soi", [](Parts &p) { p.soi = "\xFF\xD9"; }, "EOI with no SOI"},
    {"unknown_marker", [](Parts &p) { p.extra = seg(0xC8, "xx"); }, "Unsupported or illegal segment type 0xc8"},
    {"fill_byte_marker", [](Parts &p) { p.extra = "\xFF\xFF"; }, "Unsupported or illegal segment type 0xff"},
    {"no_ff", [](Parts &p) { p.extra = std::string(1, '\0'); }, "No FF where expected"},
    {"segment_length_below_two", [](Parts &p) { p.extra = std::string("\xFF\xE5\x00\x01", 4); }, "Bad segment length"},
    {"app_segment_past_limit", [](Parts &p) { p.extra = std::string("\xFF\xE5\xFF\xFF", 4); p.sos = p.data = p.eoi = ""; }, "Truncated segment"},
    {"app_segments_any", [](Parts &p) { p.extra = seg(0xEF, "anything") + seg(0xE3, "") ; }, nullptr},
};

TEST_F(JpegParseTest, EachCheckOfTheSegmentTable) {
  for (const Mutation &m : kMutations) {
    SCOPED_TRACE(m.name);
    Parts p;
    m.apply(p);
    const std::string bytes = p.join();
    JpegOptions o;
    o.max_file_size = 0;
    FmResult r = parse(bytes, o, 1000);
    if (m.reason) {
      EXPECT_EQ(r.status, FM_NOT_THIS);
      EXPECT_EQ(r.reason, m.reason);
      EXPECT_EQ(r.flags & SPAN_END_FOUND, 0);
    } else {
      EXPECT_EQ(r.status, 0) << r.reason;
      EXPECT_EQ(r.end, bytes.size());
      EXPECT_EQ(r.flags, SPAN_END_FOUND);
      EXPECT_EQ(r.dim1, 400u);
      EXPECT_EQ(r.dim2, 300u);
    }
  }
}

TEST_F(JpegParseTest, EndsAtTheFirstFfD9AfterTheScanHeader) {
  // Restart markers and stuffed bytes in the data are not interpreted; a second FF D9 later
  // is not reached.
  Parts p;
  p.data = std::string("\xFF\x00\xFF\xD0\x11\xFF\xFF", 7);
  std::string bytes = p.join() + std::string("\x55\xFF\xD9", 3);
  FmResult r = parse(bytes);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.end, bytes.size() - 3);
  EXPECT_EQ(r.fence, p.join().size() - p.data.size() - 2);  // just after the scan header
}

TEST_F(JpegParseTest, EoiBeforeAnyScanHeaderEndsRightAfterIt) {
  Parts p;
  std::string header = p.soi + p.app0 + p.dqt + p.sof + "\xFF\xD9";
  FmResult r = parse(header + filler(3000, 5));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.end, header.size());
  EXPECT_EQ(r.flags, SPAN_END_FOUND);
  EXPECT_EQ(r.dim1, 400u);
}

TEST_F(JpegParseTest, ExifDateAndBadExifOffsets) {
  // A TIFF header with one IFD entry for tag 306; offsets relative to the TIFF header.
  // The date itself always follows the directory (offset 26); value_off is what the entry says.
  auto exif = [](uint32_t ifd, uint16_t count, uint32_t value_off, const char *date) {
    std::string t = "MM";
    t += be16(42);
    t += std::string{0, 0, 0, static_cast<char>(ifd)};
    t.resize(ifd, '\0');
    t += be16(count);
    t += be16(306) + be16(2) + std::string("\0\0\0\x14", 4);
    t += std::string{0, 0, static_cast<char>(value_off >> 8), static_cast<char>(value_off & 0xFF)};
    t += std::string(4, '\0');
    t += std::string(date, 20);
    return seg(0xE1, std::string("Exif\0\0", 6) + t);
  };
  // Segment bytes: FF E1, length, "Exif\0\0" (4..9), the TIFF header from 10.
  auto patched = [](std::string seg_bytes, size_t at, uint8_t v) {
    seg_bytes[at] = static_cast<char>(v);
    return seg_bytes;
  };
  auto cut_segment = [](std::string seg_bytes, size_t keep) {
    seg_bytes.resize(keep);
    seg_bytes[2] = static_cast<char>((keep - 2) >> 8);
    seg_bytes[3] = static_cast<char>((keep - 2) & 0xFF);
    return seg_bytes;
  };
  struct Case {
    const char *name;
    std::string app1;
    uint32_t date;
  };
  const char *good = "2024:05:17 10:42:30";
  const Case cases[] = {
      {"good", exif(8, 1, 26, good), 1715942550u},
      {"ifd_past_segment", patched(exif(8, 1, 26, good), 17, 0xF0), 0},
      {"tiff_header_cut", cut_segment(exif(8, 1, 26, good), 16), 0},
      {"count_past_segment", exif(8, 40, 26, good), 0},
      {"value_past_segment", exif(8, 1, 4000, good), 0},
      {"not_a_date", exif(8, 1, 26, "2024-05-17 10:42:30"), 0},
      {"month_13", exif(8, 1, 26, "2024:13:17 10:42:30"), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    p.extra = c.app1;
    FmResult r = parse(p.join());
    EXPECT_EQ(r.status, 0) << r.reason;  // a bad Exif directory only loses the date
    EXPECT_EQ(r.date, c.date);
  }
}

// The sub-seconds of the date come from the Exif directory (SubSecTime, inline when up to four
// bytes, else at an offset) and end up in the name; a malformed one only loses them.
TEST_F(JpegParseTest, ExifSubSecondsNameTheFile) {
  auto be32s = [](uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); };
  auto exif = [&](const std::string &subsec) {
    // Header (8), IFD0 at 8 with DateTime and the Exif pointer (30 bytes), the date at 38, the
    // Exif directory at 58 with one entry (18 bytes), long sub-second texts at 76.
    std::string t = "MM" + be16(42) + be32s(8);
    t += be16(2);
    t += be16(306) + be16(2) + be32s(20) + be32s(38);
    t += be16(0x8769) + be16(4) + be32s(1) + be32s(58);
    t += be32s(0);
    t += std::string("2024:05:17 10:42:30\0", 20);
    const uint32_t n = static_cast<uint32_t>(subsec.size());
    t += be16(1) + be16(0x9290) + be16(2) + be32s(n);
    t += n <= 4 ? subsec + std::string(4 - n, '\0') : be32s(76);
    t += be32s(0);
    if (n > 4) t += subsec;
    return seg(0xE1, std::string("Exif\0\0", 6) + t);
  };
  const struct {
    const char *name;
    std::string subsec;
    const char *file;
  } cases[] = {
      {"two_digits_inline", std::string("35\0", 3), "2024-05-17 10-42-30.35.jpg"},
      {"leading_zero", std::string("050\0", 4), "2024-05-17 10-42-30.050.jpg"},
      {"long_at_an_offset", std::string("1234567\0", 8), "2024-05-17 10-42-30.123456.jpg"},
      {"blank_padded", std::string("7   \0", 5), "2024-05-17 10-42-30.7.jpg"},
      {"not_digits", std::string("3a\0", 3), "2024-05-17 10-42-30.jpg"},
      {"empty", std::string("\0", 1), "2024-05-17 10-42-30.jpg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    p.extra = exif(c.subsec);
    FmResult r = parse(p.join());
    ASSERT_EQ(r.status, 0) << r.reason;
    EXPECT_EQ(r.date, 1715942550u);
    Span s{};
    s.date = r.date;
    s.extra = r.extra;
    EXPECT_EQ(jpeg_file_name(s, "00001", true), c.file);
  }
}

// ---- Fixtures made by real tools ----

struct FixtureCase {
  const char *file;
  uint32_t width, height;
  uint32_t date;
  uint32_t images;
};
const FixtureCase kFixtures[] = {
    {"baseline.jpg", 288, 256, 0, 1},   {"progressive.jpg", 288, 256, 0, 1},
    {"restart.jpg", 288, 256, 0, 1},    {"exif_thumb.jpg", 320, 272, 1715942550u, 1},
    {"mpo.jpg", 288, 256, 0, 2},        {"tall.jpg", 200, 3000, 0, 1},
    // RGB files (no colour transform): baseline, progressive, blue subsampled, and one with no
    // application segment at all.
    {"rgb.jpg", 288, 256, 0, 1},        {"rgb_progressive.jpg", 288, 256, 0, 1},
    {"rgb_blue_half.jpg", 288, 256, 0, 1}, {"rgb_bare.jpg", 288, 256, 0, 1},
};

TEST_F(JpegParseTest, FixturesParseToTheirExactEnd) {
  for (const FixtureCase &f : kFixtures) {
    SCOPED_TRACE(f.file);
    std::string bytes = fixture(f.file);
    // Followed by random data, and placed away from the card's start.
    std::string image = bytes + filler(20000, 3);
    FmResult r = parse(image, {}, 0, 1536);
    EXPECT_EQ(r.status, 0) << r.reason;
    EXPECT_EQ(r.end, 1536 + bytes.size());
    EXPECT_EQ(r.flags, SPAN_END_FOUND);
    EXPECT_EQ(r.dim1, f.width);
    EXPECT_EQ(r.dim2, f.height);
    EXPECT_EQ(r.date, f.date);
    EXPECT_EQ(r.images, f.images);
    EXPECT_GT(r.fence, 1536u);
    // The scan header's end; for a multi-picture file the exact end of its last image.
    if (f.images == 1) EXPECT_LT(r.fence, r.end);
    else EXPECT_EQ(r.fence, r.end);
  }
}

// The MPF index of mpo.jpg: the second image starts where the primary (with its index) ends.
uint64_t mpo_primary_size(const std::string &mpo) {
  // The entries follow the index's 3-entry directory; the second gives the primary's size.
  const uint8_t *b = reinterpret_cast<const uint8_t *>(mpo.data());
  const size_t mpf = mpo.find(std::string("MPF\0", 4));
  if (mpf == std::string::npos || mpf + 80 > mpo.size()) return 0;
  const uint64_t base = mpf + 4, entries = base + 8 + 2 + 3 * 12 + 4;
  return b[entries + 4] | b[entries + 5] << 8 | b[entries + 6] << 16 | uint64_t(b[entries + 7]) << 24;
}

TEST_F(JpegParseTest, MultiPictureFileWithDamagedOrUnreachableSecondImage) {
  const std::string mpo = fixture("mpo.jpg");
  const uint64_t primary = mpo_primary_size(mpo);
  ASSERT_GT(primary, 1000u);
  ASSERT_LT(primary, mpo.size());
  ASSERT_EQ(mpo.substr(primary - 2, 4), std::string("\xFF\xD9\xFF\xD8", 4));
  {
    SCOPED_TRACE("second image damaged: kept with the primary's extent");
    std::string bad = mpo;
    bad[primary + 1] = '\x00';
    FmResult r = parse(bad + filler(5000, 9));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.end, primary);
    EXPECT_EQ(r.flags, SPAN_END_FOUND);
    EXPECT_EQ(r.images, 1u);
    EXPECT_EQ(r.dim1, 288u);
  }
  {
    SCOPED_TRACE("second image beyond the medium: the index fails, the primary stands");
    FmResult r = parse(mpo.substr(0, primary + 100), {}, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.end, primary);
    EXPECT_EQ(r.images, 1u);
  }
  {
    SCOPED_TRACE("second image beyond the size limit");
    JpegOptions o;
    o.max_file_size = static_cast<int64_t>(primary + 100);
    FmResult r = parse(mpo + filler(5000, 9), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.end, primary);
  }
}

TEST_F(JpegParseTest, NoEndMarkerWithinTheLimit) {
  std::string bytes = fixture("baseline.jpg");
  bytes.resize(bytes.size() - 2);  // no FF D9
  std::string noeoi = bytes + std::string(30000, '\x11');
  {
    SCOPED_TRACE("size limit");
    JpegOptions o;
    o.max_file_size = 16384;
    FmResult r = parse(noeoi, o, 0, 512);
    EXPECT_EQ(r.status, FM_NOT_THIS);
    EXPECT_EQ(r.reason, "Too large");
    EXPECT_EQ(r.end, 512u + 16384);
    EXPECT_EQ(r.dim1, 288u);
  }
  {
    SCOPED_TRACE("no limit: the medium's end");
    JpegOptions o;
    o.max_file_size = 0;
    FmResult r = parse(noeoi, o, 0, 512);
    EXPECT_EQ(r.status, FM_NOT_THIS);
    EXPECT_EQ(r.end, 512u + noeoi.size());
  }
}

// Compressed data without its end marker ends at the first marker that cannot stand in it
// (another file's FF D8 among them), also when the FF is the last byte of a read window; the
// markers that may stand between scans do not end it.
TEST_F(JpegParseTest, MarkersImpossibleInCompressedDataEndAnIncompleteFile) {
  struct Case {
    const char *name;
    std::string data;
    bool complete;
    size_t end_in_data;  // for an incomplete file: where the FF stands in data
  };
  const size_t window = 1 << 20;
  const std::string eoi_later = std::string(100, '\x33') + "\xFF\xD9";
  const Case cases[] = {
      {"next_file_start", std::string("\x12\x34\x56\xFF\xD8\xFF\xE0", 7) + eoi_later, false, 3},
      {"reserved_marker", std::string("\x12\xFF\x01", 3) + eoi_later, false, 1},
      {"frame_header", std::string("\x12\x55\xFF\xC0\x00\x11", 6) + eoi_later, false, 2},
      {"jpg_extension", std::string("\xFF\xF7", 2) + eoi_later, false, 0},
      {"ff_last_of_a_window", std::string(window - 1, '\x22') + "\xFF\xD8" + eoi_later, false, window - 1},
      {"progressive_segments",
       std::string("\x11\xFF\xC4\xFF\xDA\xFF\xDB\xFF\xDD\xFF\xE2\xFF\xFE\xFF\xFF\xFF\x00", 17) + eoi_later, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    p.data = c.data;
    p.eoi = "";
    const std::string head = p.soi + p.app0 + p.dqt + p.sof + p.dht + p.sos;
    JpegOptions o;
    o.max_file_size = 0;
    FmResult r = parse(p.join(), o, 1000, 512);
    if (c.complete) {
      EXPECT_EQ(r.status, 0) << r.reason;
      EXPECT_EQ(r.end, 512 + p.join().size());
    } else {
      EXPECT_EQ(r.status, FM_NOT_THIS);
      EXPECT_EQ(r.flags & SPAN_END_FOUND, 0);
      EXPECT_EQ(r.end, 512 + head.size() + c.end_in_data);
      EXPECT_EQ(r.dim1, 400u);
    }
  }
}

TEST_F(JpegParseTest, FfD9SplitAcrossReadWindows) {
  // The FF of the end marker is the last byte of a read window, D9 the first of the next.
  Parts p;
  std::string head = p.soi + p.app0 + p.dqt + p.sof + p.dht + p.sos;
  const size_t window = 1 << 20;
  std::string data(window - head.size() - 1, '\x22');
  std::string bytes = head + data + "\xFF\xD9";
  JpegOptions o;
  o.max_file_size = 0;
  FmResult r = parse(bytes, o, 100);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.end, bytes.size());
}

// Unreadable sectors: one after the file does not keep its end from being found; one inside
// its compressed data ends the parse there with the read error.
TEST_F(JpegParseTest, UnreadableSectorsNearOrInsideTheFile) {
  const std::string base = fixture("baseline.jpg");
  const size_t sos = base.find(std::string("\xFF\xDA", 2));
  ASSERT_NE(sos, std::string::npos);
  const uint64_t at = 4096;
  const std::string path = dir_ / "bad.img";
  lvtest::write_file(path, std::string(at, '\0') + base + std::string(3 << 20, '\x11'));
  const uint64_t after = (at + base.size() + 1024) / 512 * 512;
  const uint64_t inside = (at + sos + 1024) / 512 * 512;
  ASSERT_LT(inside + 512, at + base.size());
  struct Case {
    const char *name;
    int64_t bad_from;
    int status;
  };
  const Case cases[] = {{"after the file", static_cast<int64_t>(after), 0},
                        {"inside the data", static_cast<int64_t>(inside), -18}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lvtest::FakeDevice dev;
    dev.file = path;
    dev.badFrom = c.bad_from;
    dev.badTo = c.bad_from + 4096;
    ASSERT_EQ(vfile_register(path.c_str(), &lvtest::kFakeDeviceOps, &dev), 0);
    Medium *medium = media_create(path.c_str(), "bad", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
    ASSERT_NE(medium, nullptr);
    ASSERT_EQ(media_open(medium), 0);
    FmResult r = jpeg_parse_file(medium, at, {});
    EXPECT_EQ(r.status, c.status) << r.reason;
    EXPECT_EQ(r.dim1, 288u);
    if (c.status == 0) {
      EXPECT_EQ(r.end, at + base.size());
    } else {
      EXPECT_LE(r.end, inside);
      EXPECT_GT(r.end + 512, inside);
    }
    media_close(medium);
    media_remove(medium);
    vfile_unregister(path.c_str());
  }
}

// Truncated and byte-flipped fixtures: every parse ends within the medium, and never reads
// out of bounds (AddressSanitizer).
TEST_F(JpegParseTest, TruncatedAndFlippedInputNeverCrashes) {
  std::mt19937 rng(42);
  for (const FixtureCase &f : kFixtures) {
    SCOPED_TRACE(f.file);
    const std::string bytes = fixture(f.file);
    // Cut before its end marker (a multi-picture file: the primary's), no file is whole.
    const size_t whole = f.images > 1 ? mpo_primary_size(bytes) : bytes.size();
    for (size_t cut = 1; cut < bytes.size(); cut += 97) {
      JpegOptions o;
      o.limit = cut;
      FmResult r = parse(bytes, o, 0);
      EXPECT_LE(r.end, cut);
      if (cut < whole) EXPECT_NE(r.status, 0) << "cut " << cut;
      else EXPECT_EQ(r.end, whole) << "cut " << cut;
    }
    for (int round = 0; round < 40; ++round) {
      std::string flipped = bytes;
      for (int k = 0; k < 4; ++k) {
        size_t at = rng() % std::min<size_t>(flipped.size(), 2000);  // mostly the header
        flipped[at] = static_cast<char>(rng() & 0xFF);
      }
      FmResult r = parse(flipped, {}, 64);
      EXPECT_LE(r.end, flipped.size() + 64);
    }
  }
}

// ---- Names ----

TEST(JpegNames, DimensionsOrCaptureDate) {
  Span s{};
  s.dim1 = 4000;
  s.dim2 = 3000;
  EXPECT_EQ(jpeg_file_name(s, "00042", true), "J4000x3000-00042.jpg");
  s.date = 1715942550u;  // 2024-05-17 10:42:30 on the camera's clock
  EXPECT_EQ(jpeg_file_name(s, "00042", true), "2024-05-17 10-42-30.jpg");
  EXPECT_EQ(jpeg_file_name(s, "00042", false), "J4000x3000-00042.jpg");
  const uint8_t leap[20] = "2024:02:29 23:59:59";
  EXPECT_EQ(jpeg_exif_date(leap), 1709251199u);
  const uint8_t early[20] = "1969:12:31 23:59:59";
  EXPECT_EQ(jpeg_exif_date(early), 0u);
  const uint8_t blank[20] = "    :  :     :  :  ";
  EXPECT_EQ(jpeg_exif_date(blank), 0u);
}

// ---- The module in the framework: block pass and span parse over assembled card images ----

class JpegCardTest : public testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    lvtest::reset_module_registry();
    jpeg_ = fm_find(JPEG_FM_ID);
    ASSERT_NE(jpeg_, nullptr);
  }
  void TearDown() override {
    fm_detach_scan(ctx_ ? &ctx_->modules : nullptr);
    if (ctx_) carve_free(ctx_);
    if (medium_) media_remove(medium_);
    be_reset();
    belog_reset();
  }

  struct Placed {
    std::string bytes;
    uint64_t at;
  };
  // A card image of size bytes: random (seed != 0) or zero filler with the files placed.
  void assemble(size_t size, const std::vector<Placed> &files, uint32_t seed) {
    image_ = seed ? filler(size, seed) : std::string(size, '\0');
    for (const Placed &f : files) {
      ASSERT_LE(f.at + f.bytes.size(), size);
      image_.replace(f.at, f.bytes.size(), f.bytes);
    }
    std::string path = dir_ / "card.img";
    lvtest::write_file(path, image_);
    medium_ = media_create(path.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
    ASSERT_NE(medium_, nullptr);
    ASSERT_EQ(media_open(medium_), 0);
    ctx_ = carve_new((dir_.path() / "CBR.1").c_str(), fm_cbr_name());
    ASSERT_NE(ctx_, nullptr);
    ctx_->medium_size = image_.size();
    fm_attach_scan(&ctx_->modules, nullptr, medium_, ctx_);
    fm_reload_all();
  }
  std::vector<Span> read_spans() {
    std::string bytes = lvtest::read_file(fs::path(ctx_->directory) / "spans");
    std::vector<Span> out;
    for (size_t at = 0; at + SPAN_BYTES <= bytes.size(); at += SPAN_BYTES)
      out.push_back(span_decode(reinterpret_cast<const uint8_t *>(bytes.data()) + at));
    return out;
  }
  // The block pass in 512-byte steps; extra start spans (in file order) may be added.
  std::vector<Span> block_pass(const std::vector<uint64_t> &extra_starts = {}) {
    fm_build_preselect(&ctx_->preselect_array);
    EXPECT_EQ(carve_pass_begin(ctx_, false), 0);
    const uint8_t *img = reinterpret_cast<const uint8_t *>(image_.data());
    size_t next_extra = 0;
    for (size_t off = 0; off < image_.size(); off += 512) {
      fm_block_dispatch(&ctx_->modules, ctx_->preselect_array, off, img + off, 512, static_cast<int32_t>(image_.size() - off), 0);
      while (next_extra < extra_starts.size() && extra_starts[next_extra] < off + 512) {
        ctx_->span = Span{};
        ctx_->span.start = ctx_->span.end = extra_starts[next_extra++];
        ctx_->span.fm_id = JPEG_FM_ID;
        ctx_->span.flags = SPAN_START;
        ctx_->span.match = fm_match_word(64, 0x40);
        carve_write_span(ctx_);
      }
    }
    EXPECT_EQ(carve_pass_end(ctx_, false), 0);
    return read_spans();
  }
  std::vector<Span> carve(const std::vector<uint64_t> &extra_starts = {}) {
    block_pass(extra_starts);
    EXPECT_EQ(carve_parse_spans(ctx_, false), 0);
    return read_spans();
  }

  lvtest::TempDir dir_{"lv-jpeg-card"};
  FileModule *jpeg_ = nullptr;
  Medium *medium_ = nullptr;
  CarveContext *ctx_ = nullptr;
  std::string image_;
};

TEST_F(JpegCardTest, ModuleDefaults) {
  EXPECT_EQ(jpeg_->bit, 1);  // right after the carving engine
  EXPECT_EQ(jpeg_->enabled, 1);
  EXPECT_EQ(jpeg_->max_file_size, JPEG_DEFAULT_MAX_FILE_SIZE);
  EXPECT_EQ(jpeg_->min_image_dim, JPEG_DEFAULT_MIN_IMAGE_DIM);
  std::vector<std::string> pats = fm_name_patterns();
  for (const char *p : {"*.jpg", "*.JPG", "*.jpeg", "*.JPEG"})
    EXPECT_NE(std::find(pats.begin(), pats.end(), p), pats.end()) << p;
  auto pairs = fm_path_pairs("Images/JPEG");
  EXPECT_EQ(pairs, std::vector<uint64_t>{uint64_t{JPEG_FM_ID} << 16});
}

// Real files at 512-aligned offsets among random or zero filler: each found once with its
// exact extent; the Exif thumbnail only inside its file; the tall image dropped.
TEST_F(JpegCardTest, AssembledCardYieldsThePlantedFiles) {
  struct Expect {
    const char *file;
    uint64_t at;
    bool found;
    uint32_t match;
  };
  const Expect planted[] = {
      {"baseline.jpg", 512 * 2, true, fm_match_word(64, 0x40)},
      {"exif_thumb.jpg", 512 * 20, true, fm_match_word(40, 0x28)},
      {"progressive.jpg", 512 * 40, true, fm_match_word(64, 0x40)},
      {"restart.jpg", 512 * 60, true, fm_match_word(64, 0x40)},
      {"mpo.jpg", 512 * 80, true, fm_match_word(64, 0x40)},
      {"tall.jpg", 512 * 120, false, 0},
      {"rgb.jpg", 512 * 200, true, fm_match_word(40, 0x28)},
      {"rgb_progressive.jpg", 512 * 240, true, fm_match_word(40, 0x28)},
      {"rgb_blue_half.jpg", 512 * 280, true, fm_match_word(40, 0x28)},
      {"rgb_bare.jpg", 512 * 300, true, fm_match_word(24, 0x28)},
  };
  for (uint32_t seed : {0u, 77u}) {
    SCOPED_TRACE(seed ? "random filler" : "zero filler");
    std::vector<Placed> files;
    for (const Expect &e : planted) files.push_back({fixture(e.file), e.at});
    assemble(512 * 340, files, seed);
    std::vector<Span> spans = carve();
    std::vector<Span> jpegs;
    for (const Span &s : spans)
      if (s.fm_id == JPEG_FM_ID) jpegs.push_back(s);
    size_t i = 0;
    for (size_t k = 0; k < std::size(planted); ++k) {
      const Expect &e = planted[k];
      if (!e.found) continue;
      SCOPED_TRACE(e.file);
      ASSERT_LT(i, jpegs.size());
      const Span &s = jpegs[i++];
      EXPECT_EQ(s.start, e.at);
      EXPECT_EQ(s.end, e.at + files[k].bytes.size());
      EXPECT_EQ(s.flags, SPAN_START | SPAN_PARSED | SPAN_END_FOUND);
      EXPECT_EQ(s.match, e.match);
      EXPECT_GE(s.dim1, 256u);
    }
    EXPECT_EQ(i, jpegs.size());
    EXPECT_EQ(ctx_->parse.files_parsed_ok, 9);
    fm_detach_scan(ctx_ ? &ctx_->modules : nullptr);
    carve_free(ctx_);
    ctx_ = nullptr;
    media_remove(medium_);
    medium_ = nullptr;
  }
}

TEST_F(JpegCardTest, FenceSkipsStartsInTheHeaderButNotInTheData) {
  const std::string exif = fixture("exif_thumb.jpg");
  const size_t thumb = exif.find("\xFF\xD8", 2);
  ASSERT_NE(thumb, std::string::npos);
  const std::string base = fixture("baseline.jpg");
  const std::string inner = fixture("progressive.jpg");
  // baseline at 16 KiB with progressive written over its compressed data, one block in.
  const size_t sos = base.find(std::string("\xFF\xDA", 2));
  ASSERT_NE(sos, std::string::npos);
  const uint64_t outer_at = 16384;
  const uint64_t inner_at = outer_at + ((sos + 512) / 512 + 1) * 512;
  std::string outer = base;
  outer.resize(inner_at - outer_at);
  assemble(65536, {{exif, 0}, {outer, outer_at}, {inner, inner_at}}, 0);
  // A start inside the Exif header (its thumbnail) is reported too: the fence skips it.
  std::vector<Span> spans = carve({thumb});
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].start, 0u);
  EXPECT_EQ(spans[0].end, exif.size());
  EXPECT_EQ(spans[1].start, outer_at);
  // Overwritten in place: its data ends where the next file starts, and it is incomplete.
  EXPECT_EQ(spans[1].end, inner_at);
  EXPECT_EQ(spans[1].flags, SPAN_START | SPAN_PARSED | SPAN_BAD);
  EXPECT_EQ(spans[2].start, inner_at);
  EXPECT_EQ(spans[2].end, inner_at + inner.size());
  EXPECT_EQ(spans[2].flags, SPAN_START | SPAN_PARSED | SPAN_END_FOUND);
}

// Rejected files with dimensions are kept bad up to where the parse stopped; without
// dimensions, or smaller than min_image_dim, they are dropped.
TEST_F(JpegCardTest, BadFileRules) {
  const std::string base = fixture("baseline.jpg");
  std::string no_eoi = base.substr(0, base.size() - 2);
  Parts early;  // a fault before the frame header
  early.extra = "\xFF\xD3";
  std::swap(early.extra, early.sof);  // RST where the SOF was; then the SOF
  Parts late;   // a fault after it
  late.extra = "\xFF\xD3";
  assemble(1 << 20, {{no_eoi + std::string(200000, '\x11'), 0}, {early.join(), 512 * 600}, {late.join(), 512 * 700}}, 0);
  ASSERT_EQ(prop_set_int(prop_node(JPEG_PROP_NODE, true), PK_MAX_FILE_SIZE, 65536), 0);
  fm_reload_all();
  ASSERT_EQ(jpeg_->max_file_size, 65536);
  std::vector<Span> spans = carve();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 0u);
  EXPECT_EQ(spans[0].end, 65536u);  // stopped by the size limit
  EXPECT_EQ(spans[0].flags, SPAN_START | SPAN_PARSED | SPAN_BAD);
  EXPECT_EQ(spans[0].dim1, 288u);
  EXPECT_EQ(spans[1].start, 512u * 700);
  EXPECT_EQ(spans[1].flags, SPAN_START | SPAN_PARSED | SPAN_BAD);
  EXPECT_GT(spans[1].end, spans[1].start);
  EXPECT_EQ(spans[1].dim1, 400u);
  EXPECT_EQ(ctx_->parse.files_parsed_ok, 0);
}

TEST_F(JpegCardTest, MeasuringEntryRaisesTheFenceAndWritesNothing) {
  const std::string base = fixture("baseline.jpg");
  assemble(65536, {{base, 4096}}, 0);
  ASSERT_EQ(carve_pass_begin(ctx_, false), 0);
  uint64_t end = 0;
  uint32_t w = 0, h = 0;
  EXPECT_EQ(jpeg_measure(medium_, &ctx_->modules, 4096, 0, &end, &w, &h), 0);
  EXPECT_EQ(end, 4096 + base.size());
  EXPECT_EQ(w, 288u);
  EXPECT_EQ(h, 256u);
  EXPECT_EQ(ctx_->parse.fence, end);
  EXPECT_EQ(ctx_->n_spans, 0);
  EXPECT_EQ(jpeg_measure(medium_, &ctx_->modules, 100, 0, &end, &w, &h), FM_NOT_THIS);
  EXPECT_EQ(carve_pass_end(ctx_, false), 0);
}

// Catalog nodes: in Images/JPEG, named by dimensions and sequence, or by the capture date
// (camera clock) and created at that date.
TEST_F(JpegCardTest, NodesAreNamedInTheJpegFolder) {
  struct Rows {
    std::vector<std::string> folders;
    std::vector<CatDbNode> files;
  } rows;
  CatNodeWriter writer;
  writer.arg = &rows;
  writer.write_folder = [](void *arg, const char *name, int64_t, int64_t) {
    static_cast<Rows *>(arg)->folders.push_back(name);
    return 0;
  };
  writer.write_file = [](void *arg, const CatDbNode &node) {
    static_cast<Rows *>(arg)->files.push_back(node);
    return 0;
  };
  catb_set_writer(&writer);
  Span s{};
  s.start = 4096;
  s.end = 4096 + 5000;
  s.fm_id = JPEG_FM_ID;
  s.flags = SPAN_START | SPAN_PARSED | SPAN_END_FOUND;
  s.dim1 = 640;
  s.dim2 = 480;
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(catb_name_file(jpeg_, s), 0);
  Span dated = s;
  dated.date = 1715942550u;
  ASSERT_EQ(catb_name_file(jpeg_, dated), 0);
  ASSERT_EQ(prop_set_int(prop_node(JPEG_PROP_NODE, false), PK_DATE_TIME_IN_NAME, 0), 0);
  fm_load_all();
  ASSERT_EQ(catb_name_file(jpeg_, dated), 0);

  EXPECT_EQ(rows.folders, (std::vector<std::string>{"Images", "JPEG"}));
  ASSERT_EQ(rows.files.size(), 3u);
  EXPECT_EQ(rows.files[0].name, "J640x480-00001.jpg");
  EXPECT_GE(rows.files[0].date_created, before);
  EXPECT_EQ(rows.files[0].size, 5000);
  EXPECT_EQ(rows.files[0].start, 4096);
  EXPECT_EQ(rows.files[1].name, "2024-05-17 10-42-30.jpg");
  EXPECT_EQ(rows.files[1].date_created, 1715942550);
  EXPECT_EQ(rows.files[2].name, "J640x480-00003.jpg");
  for (const CatDbNode &f : rows.files) EXPECT_EQ(f.pid, rows.files[0].pid);
}

// ---- End to end through the engine: deep scan, mark all, recover ----

using EngineHost = lvtest::Host;

TEST(JpegEngine, DeepScanRecoversEveryPlantedPhotoByteForByte) {
  lvtest::reset_engine_state();
  lvtest::TempDir dir("lv-jpeg-engine");
  EngineHost host;
  VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineScanDidStop, EngineHost::scan_stopped, &host);
  VKEngineAddObserver(VKEngineGetNotificationCenter(), kVKEngineRecoverDidFinish, EngineHost::recovered, &host);
  VKEngineInitParams params = lvtest::engine_params(&host, dir.path(), "Lumenvault");
  CX::String error;
  VKEngine *engine = VKEngineCreate(params, &error);
  ASSERT_NE(engine, nullptr) << error.utf8();
  struct Cleanup {
    VKEngine *engine;
    ~Cleanup() {
      VKEngineDestroy(engine);
      lvtest::reset_engine_state();
    }
  } cleanup{engine};

  // Photos on a card of random data; the tall one is below the minimum dimension.
  struct Planted {
    const char *file;
    uint64_t at;
    const char *name;  // "" = not recovered
  };
  const Planted planted[] = {
      {"baseline.jpg", 0x10000, "J288x256-00001.jpg"},
      {"exif_thumb.jpg", 0x20000, "2024-05-17 10-42-30.jpg"},
      {"progressive.jpg", 0x40200, "J288x256-00003.jpg"},  // the date-named file took 00002
      {"tall.jpg", 0x60000, ""},
      {"restart.jpg", 0x80400, "J288x256-00004.jpg"},
      {"mpo.jpg", 0xA0000, "J288x256-00005.jpg"},
  };
  std::string image = filler(1 << 20, 99);
  std::map<std::string, std::string> expected;
  for (const Planted &p : planted) {
    std::string bytes = fixture(p.file);
    image.replace(p.at, bytes.size(), bytes);
    if (*p.name) expected[std::string("Reconstructed Files/Images/JPEG/") + p.name] = bytes;
  }
  const std::string imagePath = dir / "card.img";
  lvtest::write_file(imagePath, image);

  VKEngineAddCardFile(engine, CX::String(imagePath.c_str()));
  host.run(&host.reloads, [&] { VKEngineReloadMediaList(engine); });
  VK::Disk disk;
  for (const auto &d : VKEngineCopyMediaList(engine))
    if (d->hasFilePath() && std::string(d->filePath.utf8()) == imagePath) disk = *d;
  ASSERT_TRUE(disk.hasFilePath());
  host.run(&host.scans, [&] { VKEngineStartDeepScan(engine, disk); });
  ASSERT_EQ(host.scanStatus, 0);
  VK::ScanList scans = VKEngineCopyScans(engine);
  ASSERT_EQ(scans.size(), 1u);

  CXObject *outer = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  CXObject *inner = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  CXObject *number = cx_number_create_int64(static_cast<int64_t>(scans[0]->key));
  cx_array_append(inner, number);
  cx_array_append(outer, inner);
  cx_release(number);
  cx_release(inner);
  EXPECT_EQ(VKEngineMarkNodes(engine, outer, 1), 0);
  cx_release(outer);

  const std::string dest = dir / "Recovered";
  host.run(&host.recoveries, [&] { VKEngineRecoverMarked(engine, *scans[0], CX::String(dest.c_str())); });
  EXPECT_EQ(host.recoverStatus, 0);
  std::map<std::string, std::string> got;
  for (const auto &entry : fs::recursive_directory_iterator(dest))
    if (entry.is_regular_file()) got[fs::relative(entry.path(), dest).string()] = lvtest::read_file(entry.path());
  std::string names;
  for (const auto &entry : got) names += entry.first + "\n";
  EXPECT_EQ(got.size(), expected.size()) << names;
  for (const auto &[name, bytes] : expected) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << name << " not among\n" << names;
      continue;
    }
    EXPECT_TRUE(it->second == bytes) << name;
  }
}

}  // namespace
