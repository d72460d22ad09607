// Tests of the still-picture modules: every fixture made by real tools measured to its exact
// end, raw structures laid out by hand (IFDs with maker tags, CRW heaps, MRW and X3F blocks,
// the RAF header), the checks of each module as tables of cases, card images carved through
// the block pass and the span parse, names and catalog folders, and random byte flips of every
// fixture measured under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "scan/carve.h"
#include "foundation/belog.h"
#include "foundation/display_vars.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "front/vkengine.h"
#include "media/media.h"
#include "modules/fm.h"
#include "modules/jpeg.h"
#include "modules/props.h"
#include "modules/still.h"
#include "scan/driver.h"
#include "support/card_carver.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string &name) {
  fs::path dir = name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0 ? LV_JPEG_FIXTURES : LV_STILL_FIXTURES;
  std::string bytes = lvtest::read_file(dir / name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

std::string filler(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// ---- Byte layouts written by hand ----

struct Layout {
  bool le;
  std::string b;
  Layout(bool little, size_t size) : le(little), b(size, '\0') {}
  void put(size_t at, uint64_t v, int n) {
    if (b.size() < at + n) b.resize(at + n, '\0');
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * (le ? i : n - 1 - i)));
  }
  void u16(size_t at, uint16_t v) { put(at, v, 2); }
  void u32(size_t at, uint32_t v) { put(at, v, 4); }
  void text(size_t at, const std::string &s) {
    if (b.size() < at + s.size()) b.resize(at + s.size(), '\0');
    b.replace(at, s.size(), s);
  }
};

// A TIFF laid out by hand: header, IFDs at chosen offsets, values placed by the test.
struct TiffLayout : Layout {
  struct E {
    uint16_t tag, type;
    uint32_t count, value;
  };
  TiffLayout(bool little, size_t size, uint32_t first_ifd = 8, const char *magic = nullptr) : Layout(little, size) {
    text(0, little ? "II" : "MM");
    if (magic) text(2, std::string(magic, 2));
    else u16(2, 42);
    u32(4, first_ifd);
  }
  void ifd(size_t at, const std::vector<E> &es, uint32_t next = 0) {
    u16(at, static_cast<uint16_t>(es.size()));
    for (size_t i = 0; i < es.size(); ++i) {
      size_t e = at + 2 + 12 * i;
      u16(e, es[i].tag);
      u16(e + 2, es[i].type);
      u32(e + 4, es[i].count);
      if (es[i].type == 3 && es[i].count == 1) u16(e + 8, static_cast<uint16_t>(es[i].value));
      else u32(e + 8, es[i].value);
    }
    u32(at + 2 + 12 * es.size(), next);
  }
};
using E = TiffLayout::E;

// The usual picture entries: 300 x 400, one strip at off of n bytes.
std::vector<E> picture(uint32_t off, uint32_t n, std::vector<E> more = {}) {
  std::vector<E> es = {{256, 3, 1, 300}, {257, 3, 1, 400}, {259, 3, 1, 1}, {262, 3, 1, 2}, {273, 4, 1, off}, {279, 4, 1, n}};
  es.insert(es.end(), more.begin(), more.end());
  std::sort(es.begin(), es.end(), [](const E &a, const E &b) { return a.tag < b.tag; });
  return es;
}

// ---- Measuring a candidate on a medium made of the given bytes ----

class StillTest : public testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    lvtest::reset_module_registry();
  }
  void TearDown() override {
    card_.close();
    belog_reset();
  }
  void open(const std::string &image) { ASSERT_TRUE(card_.open(image)); }
  Medium *medium() const { return card_.medium(); }
  // Measures bytes placed at `at` in an image of zeros (or the given tail after them).
  FmResult measure(const StillFormat &d, const std::string &bytes, uint64_t at = 0, const std::string &tail = "") {
    std::string image(at, '\0');
    image += bytes + tail;
    open(image);
    StillCtx ctx = still_context(fm_find(fm_id(d.desc->code)), medium(), at);
    return still_measure(&d, ctx);
  }
  // The carving pass over the open medium: the block pass in 512-byte steps, then the parse.
  std::vector<Span> carve() {
    bool ok = false;
    std::vector<Span> spans = card_.carve(&ok);
    EXPECT_TRUE(ok);
    return spans;
  }

  lvtest::CardCarver card_{"lv-still"};
};

// ---- Fixtures made by real tools: exact ends, dimensions, types ----

struct FixtureCase {
  const char *file;
  const StillFormat *module;
  int status;  // STILL_OK, or STILL_REJECT for files below the minimum dimension
  uint32_t width, height;
  uint16_t subtype;
  uint64_t length = 0;  // where the file's own header says it ends (0: its size)
};

const FixtureCase kFixtures[] = {
    {"none_ii.tif", &kTiffFormat, STILL_OK, 288, 256, TIFF_TIF},
    {"lzw_mm.tif", &kTiffFormat, STILL_OK, 288, 256, TIFF_TIF},
    {"jpeg_ii.tif", &kTiffFormat, STILL_OK, 288, 256, TIFF_TIF},
    {"tiled.tif", &kTiffFormat, STILL_OK, 288, 272, TIFF_TIF},
    {"exif.tif", &kTiffFormat, STILL_OK, 288, 256, TIFF_TIF},
    {"tagged_mm.tif", &kTiffFormat, STILL_OK, 288, 256, TIFF_TIF},
    {"small.tif", &kTiffFormat, STILL_REJECT, 100, 100, TIFF_TIF},
    {"plain.png", &kPngFormat, STILL_OK, 288, 256, 0},
    {"interlaced.png", &kPngFormat, STILL_OK, 288, 256, 0},
    {"small.png", &kPngFormat, STILL_REJECT, 32, 32, 0},
    {"plain.gif", &kGifFormat, STILL_OK, 288, 256, 0},
    {"anim.gif", &kGifFormat, STILL_OK, 288, 256, 0},
    {"rle.psd", &kPsdFormat, STILL_OK, 128, 96, 0},
    {"raw.psd", &kPsdFormat, STILL_OK, 128, 96, 0},
    {"bitmap.psd", &kPsdFormat, STILL_OK, 128, 96, 0},
    {"big.psb", &kPsdFormat, STILL_OK, 128, 96, 1},
    {"multi.ico", &kIcoFormat, STILL_OK, 48, 48, 0},
    // ImageMagick states 17408 bytes in the header of this 20480-byte file: the header rules.
    {"plain.dpx", &kDpxFormat, STILL_OK, 0, 0, 0, 17408},
};

TEST_F(StillTest, FixturesEndExactlyWhereTheirFormatSays) {
  for (const FixtureCase &c : kFixtures) {
    SCOPED_TRACE(c.file);
    std::string bytes = fixture(c.file);
    const char *match_of = bytes.c_str();
    EXPECT_GT(fm_match_strength(c.module->match(reinterpret_cast<const uint8_t *>(match_of), 512)), 0);
    // With zeros after the file, and at the very end of the medium.
    for (bool tail : {true, false}) {
      FmResult r = measure(*c.module, bytes, 1024, tail ? std::string(4096, '\0') : "");
      EXPECT_EQ(r.status, c.status) << r.reason;
      EXPECT_EQ(r.dim1, c.width);
      EXPECT_EQ(r.dim2, c.height);
      if (c.status != STILL_OK) continue;
      EXPECT_EQ(r.end, 1024 + (c.length ? c.length : bytes.size()));
      EXPECT_EQ(r.subtype, c.subtype);
      EXPECT_TRUE(r.flags & SPAN_END_FOUND);
    }
  }
}

// ---- TIFF and the camera raws, laid out by hand ----

// A two-level raw: IFD0 with a small strip and the maker's texts, a SubIFD holding the raw
// image (strips from 0x1000 to 0x4000, or what `sub` says).
std::string nikon_like(const std::string &make, const std::string &model, std::vector<E> sub, std::vector<E> more0 = {}) {
  TiffLayout t(true, 0x4000);
  t.text(0x200, make + '\0');
  t.text(0x240, model + '\0');
  std::vector<E> e0 = {{271, 2, static_cast<uint32_t>(make.size() + 1), 0x200},
                       {272, 2, static_cast<uint32_t>(model.size() + 1), 0x240},
                       {330, 4, 1, 0x300}};
  e0.insert(e0.end(), more0.begin(), more0.end());
  t.ifd(8, picture(0x800, 0x100, e0));
  t.ifd(0x300, sub);
  return t.b;
}
std::vector<E> raw_sub(uint16_t compression, uint32_t end = 0x4000) {
  return {{256, 4, 1, 600}, {257, 4, 1, 400}, {259, 3, 1, compression}, {262, 3, 1, 32803}, {273, 4, 1, 0x1000}, {279, 4, 1, end - 0x1000}};
}

struct RawCase {
  const char *name;
  std::string bytes;
  int status;
  uint16_t variant;
  uint64_t end;  // 0: to the medium's end (a raw without standard strips, alone on the medium)
};

std::vector<RawCase> raw_cases() {
  std::vector<RawCase> v;
  v.push_back({"nef_by_compression", nikon_like("NIKON CORPORATION", "NIKON D850", raw_sub(34713)), STILL_OK, TIFF_NEF, 0x4000});
  v.push_back({"nef_by_cfa", nikon_like("NIKON CORPORATION", "NIKON D850", raw_sub(1)), STILL_OK, TIFF_NEF, 0x4000});
  v.push_back({"pef_stays_tif", nikon_like("PENTAX Corporation", "PENTAX K-1", raw_sub(65535)), STILL_OK, TIFF_TIF, 0x4000});
  v.push_back({"dcr", nikon_like("Kodak", "DCS Pro", raw_sub(65000)), STILL_OK, TIFF_DCR, 0x4000});
  {
    // NEF SubIFD0 holds the full-size JPEG only (no strips), SubIFD1 the raw.
    TiffLayout t(true, 0x5000);
    t.text(0x200, std::string("NIKON CORPORATION") + '\0');
    t.u32(0x280, 0x300), t.u32(0x284, 0x380);
    t.ifd(8, picture(0x800, 0x100, {{271, 2, 18, 0x200}, {330, 4, 2, 0x280}}));
    t.ifd(0x300, {{259, 3, 1, 6}, {513, 4, 1, 0x4000}, {514, 4, 1, 0x1000}});
    t.ifd(0x380, raw_sub(34713));
    v.push_back({"nef_jpeg_subifd", t.b, STILL_OK, TIFF_NEF, 0x5000});
  }
  {
    // DNG: the raw SubIFD is tiled, 2 x 2 tiles of 256.
    TiffLayout t(true, 0x3000);
    t.ifd(8, picture(0x800, 0x100, {{330, 13, 1, 0x300}, {50706, 1, 4, 0x00000401}}));
    t.ifd(0x300, {{256, 4, 1, 512}, {257, 4, 1, 500}, {259, 3, 1, 7}, {262, 3, 1, 32803}, {322, 3, 1, 256}, {323, 3, 1, 256},
                  {324, 4, 4, 0x380}, {325, 4, 4, 0x3A0}});
    for (uint32_t i = 0; i < 4; ++i) t.u32(0x380 + 4 * i, 0x1000 + 0x800 * i), t.u32(0x3A0 + 4 * i, 0x800);
    v.push_back({"dng_tiled_subifd", t.b, STILL_OK, TIFF_DNG, 0x3000});
  }
  {
    // CR2: "CR" after the header; IFD1 a thumbnail JPEG, IFD2 the raw strips.
    TiffLayout t(true, 0x3000, 0x10);
    t.text(8, "CR\x02\0");
    t.text(0x200, std::string("Canon") + '\0');
    t.text(0x220, std::string("Canon EOS R5") + '\0');
    t.ifd(0x10, picture(0x800, 0x100, {{271, 2, 6, 0x200}, {272, 2, 13, 0x220}}), 0x280);
    t.ifd(0x280, {{259, 3, 1, 6}, {513, 4, 1, 0x900}, {514, 4, 1, 0x100}}, 0x2C0);
    t.ifd(0x2C0, {{256, 3, 1, 600}, {257, 3, 1, 400}, {259, 3, 1, 6}, {273, 4, 1, 0x1000}, {279, 4, 1, 0x2000}});
    v.push_back({"cr2_signature", t.b, STILL_OK, TIFF_CR2, 0x3000});
    // Without the signature the model tells it, at a directory with neither strips nor JPEG.
    t.text(8, std::string(4, '\0'));
    t.ifd(0x280, {{254, 4, 1, 1}, {259, 3, 1, 6}, {296, 3, 1, 2}}, 0x2C0);
    v.push_back({"cr2_model", t.b, STILL_OK, TIFF_CR2, 0x3000});
  }
  for (const char *model : {"ILCE-7M3", "NEX-5", "DSLR-A100", "SLT-A99", "DSC-RX100"}) {
    TiffLayout t(true, 0x3000);
    t.text(0x200, std::string("SONY") + '\0');
    t.text(0x220, std::string(model) + '\0');
    t.ifd(8, {{259, 3, 1, 6}, {271, 2, 5, 0x200}, {272, 2, static_cast<uint32_t>(std::strlen(model) + 1), 0x220},
              {513, 4, 1, 0x600}, {514, 4, 1, 0x100}});
    v.push_back({model, t.b, STILL_OK, TIFF_ARW, 0});
  }
  {
    TiffLayout t(true, 0x3000);
    t.text(0x200, std::string("SONY") + '\0');
    t.text(0x220, std::string("DSC-F828") + '\0');
    t.ifd(8, {{259, 3, 1, 6}, {271, 2, 5, 0x200}, {272, 2, 9, 0x220}, {296, 3, 1, 2}});
    v.push_back({"srf", t.b, STILL_OK, TIFF_SRF, 0});
    // An unnamed maker's raw without strips is kept (variant 0), without a make it is not.
    t.text(0x200, std::string("ACME") + '\0');
    t.text(0x220, std::string("Raw 1") + '\0');
    v.push_back({"unknown_raw_with_make", t.b, STILL_OK, TIFF_TIF, 0});
    t.ifd(8, {{259, 3, 1, 6}, {272, 2, 6, 0x220}, {296, 3, 1, 2}});
    v.push_back({"no_strips_no_make", t.b, STILL_REJECT, 0, 0});
  }
  {
    TiffLayout t(true, 0x2000, 8, "RO");
    t.ifd(8, picture(0x1000, 0x1000));
    v.push_back({"orf", t.b, STILL_OK, TIFF_ORF, 0x2000});
    TiffLayout u(true, 0x2000, 8, "U\0");
    u.ifd(8, picture(0x1000, 0x1000, {{2, 3, 1, 300}, {3, 3, 1, 400}}));
    v.push_back({"rw2", u.b, STILL_OK, TIFF_RW2, 0x2000});
    TiffLayout m(true, 0x2000);
    m.ifd(8, picture(0x1000, 0x1000, {{34310, 7, 8, 0x200}}));
    v.push_back({"mos", m.b, STILL_OK, TIFF_MOS, 0x2000});
  }
  {
    // Hasselblad: "MM", 42, then 00 03 17 12 00 03 (the first IFD far out).
    TiffLayout t(false, 0x31800, 0x00031712);
    t.u16(8, 3);
    t.ifd(0x31712, picture(0x1000, 0x1000));
    v.push_back({"fff", t.b, STILL_OK, TIFF_FFF, 0x31712 + 2 + 12 * 6 + 4});
  }
  return v;
}

TEST_F(StillTest, RawVariantsAndTheirEnds) {
  for (const RawCase &c : raw_cases()) {
    SCOPED_TRACE(c.name);
    FmResult r = measure(kTiffFormat, c.bytes, 512);
    EXPECT_EQ(r.status, c.status) << r.reason;
    if (c.status != STILL_OK) continue;
    EXPECT_EQ(r.subtype, c.variant);
    EXPECT_EQ(r.end, 512 + (c.end ? c.end : c.bytes.size()));
    EXPECT_EQ(static_cast<bool>(r.flags & SPAN_END_FOUND), c.end != 0);
  }
}

TEST_F(StillTest, TiffChecks) {
  struct Case {
    const char *name;
    std::function<void(TiffLayout &)> edit;
    int status;
    uint64_t end;
  };
  const Case cases[] = {
      {"plain", [](TiffLayout &) {}, STILL_OK, 0x2000},
      {"ifd_points_to_itself", [](TiffLayout &t) { t.ifd(8, picture(0x1000, 0x1000), 8); }, STILL_OK, 0x2000},
      {"two_ifds_in_a_loop", [](TiffLayout &t) { t.ifd(8, picture(0x1000, 0x1000), 0x200); t.ifd(0x200, picture(0x1000, 0x800), 8); }, STILL_OK, 0x2000},
      {"strip_counts_differ", [](TiffLayout &t) { t.ifd(8, {{256, 3, 1, 300}, {257, 3, 1, 400}, {273, 4, 2, 0x300}, {279, 4, 1, 0x100}}); }, STILL_REJECT, 0},
      {"two_entries_only", [](TiffLayout &t) { t.ifd(8, {{273, 4, 1, 0x1000}, {279, 4, 1, 0x1000}}); }, STILL_REJECT, 0},
      {"empty_ifd", [](TiffLayout &t) { t.ifd(8, {}); }, STILL_REJECT, 0},
      {"bad_type", [](TiffLayout &t) { t.ifd(8, picture(0x1000, 0x1000, {{300, 14, 1, 0}})); }, STILL_REJECT, 0},
      {"bad_compression", [](TiffLayout &t) { t.ifd(8, picture(0x1000, 0x1000)); t.u16(8 + 2 + 12 * 2 + 8, 11); }, STILL_REJECT, 0},
      {"bad_orientation", [](TiffLayout &t) { t.ifd(8, picture(0x1000, 0x1000, {{274, 3, 1, 10}})); }, STILL_REJECT, 0},
      {"ascii_high_bit", [](TiffLayout &t) { t.text(0x200, "Make\xC3\0"); t.ifd(8, picture(0x1000, 0x1000, {{271, 2, 6, 0x200}})); }, STILL_REJECT, 0},
      {"ascii_high_bit_after_nul", [](TiffLayout &t) { t.text(0x200, "Make\0\xC3"); t.ifd(8, picture(0x1000, 0x1000, {{271, 2, 6, 0x200}})); }, STILL_OK, 0x2000},
      {"datetime_count", [](TiffLayout &t) { t.ifd(8, picture(0x1000, 0x1000, {{306, 2, 19, 0x200}})); }, STILL_REJECT, 0},
      {"no_strips_no_model", [](TiffLayout &t) { t.ifd(8, {{256, 3, 1, 300}, {257, 3, 1, 400}, {259, 3, 1, 1}}); }, STILL_REJECT, 0},
      {"strip_past_the_maximum", [](TiffLayout &t) { t.ifd(8, picture(0x7FFFFFFF, 0x7FFFFFFF)); }, STILL_REJECT, 0},
      {"too_small", [](TiffLayout &t) { t.ifd(8, {{256, 3, 1, 100}, {257, 3, 1, 100}, {273, 4, 1, 0x1000}, {279, 4, 1, 0x1000}}); }, STILL_REJECT, 0},
      {"subifd_without_strips", [](TiffLayout &t) { t.ifd(8, picture(0x1000, 0x1000, {{330, 4, 1, 0x300}})); t.ifd(0x300, {{256, 3, 1, 300}}); }, STILL_REJECT, 0},
      {"exif_ifd_needs_no_strips_and_ends_exactly", [](TiffLayout &t) {
         t.ifd(8, picture(0x1000, 0x1000, {{34665, 4, 1, 0x2000}}));
         t.ifd(0x2000, {{36867, 2, 20, 0x2020}});
         t.text(0x2020, std::string("2024:05:17 10:42:30") + '\0');
       }, STILL_OK, 0x2034},
      {"subifds_parsed_are_bounded", [](TiffLayout &t) {
         std::vector<E> es = picture(0x1000, 0x1000);
         for (int i = 0; i < 3; ++i) es.push_back({330, 4, 128, 0x400});
         t.ifd(8, es);
         for (uint32_t i = 0; i < 128; ++i) t.u32(0x400 + 4 * i, 0x300);
         t.ifd(0x300, picture(0x1000, 0x800));
       }, STILL_REJECT, 0},
      {"many_subifd_tags_bounded", [](TiffLayout &t) {
         std::vector<E> es = picture(0x1000, 0x1000);
         for (int i = 0; i < 40; ++i) es.push_back({330, 4, 1, 0x300});
         t.ifd(8, es);
         t.ifd(0x300, picture(0x1000, 0x800));
       }, STILL_OK, 0x2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TiffLayout t(true, 0x2000);
    t.ifd(8, picture(0x1000, 0x1000));
    c.edit(t);
    FmResult r = measure(kTiffFormat, t.b, 0, std::string(1024, '\0'));
    EXPECT_EQ(r.status, c.status) << r.reason;
    if (c.status == STILL_OK) {
      EXPECT_EQ(r.end, c.end);
    }
  }
}

TEST_F(StillTest, TiffHeaderStrength) {
  TiffLayout near(true, 0x2000);
  near.ifd(8, picture(0x1000, 0x1000));
  auto strength = [](const std::string &b) { return fm_match_strength(kTiffFormat.match(reinterpret_cast<const uint8_t *>(b.data()), 512)); };
  EXPECT_EQ(strength(near.b), 55);
  TiffLayout one(false, 0x2000);
  one.ifd(8, {{256, 3, 1, 300}});
  EXPECT_EQ(strength(one.b), 43);
  TiffLayout bad(true, 0x2000);
  bad.ifd(8, {{256, 3, 1, 300}, {274, 3, 1, 12}});
  EXPECT_EQ(strength(bad.b), 0);
  // The first IFD beyond the block: a weak start, still parsed.
  TiffLayout far(true, 0x2000, 0x1800);
  far.ifd(0x1800, picture(0x1000, 0x800));
  EXPECT_EQ(strength(far.b), 31);
  EXPECT_EQ(measure(kTiffFormat, far.b).status, STILL_OK);
  for (const char *not_tiff : {"IM*\0", "II+\0", "MM\0+"}) EXPECT_EQ(strength(std::string(not_tiff) + std::string(600, '\0')), 0) << not_tiff;
}

// ---- PNG and GIF ----

TEST_F(StillTest, PngChunks) {
  const std::string png = fixture("plain.png");
  const size_t ihdr_crc = 8 + 8 + 13;
  struct Case {
    const char *name;
    std::function<void(std::string &)> edit;
    int status;
    bool keep;
  };
  const Case cases[] = {
      {"crc_flipped_is_kept_bad", [&](std::string &b) { b[ihdr_crc + 40] ^= 1; }, STILL_REJECT, true},
      {"data_flipped_is_kept_bad", [&](std::string &b) { b[b.size() / 2] ^= 0x10; }, STILL_REJECT, true},
      {"chunk_type_not_letters", [&](std::string &b) { b[ihdr_crc + 4 + 4] = '1'; }, STILL_REJECT, false},
      {"chunk_length_past_2g", [&](std::string &b) { b[ihdr_crc + 4] = '\x80'; }, STILL_REJECT, false},
      {"ihdr_length", [&](std::string &b) { b[11] = 12; }, STILL_REJECT, false},
      {"truncated", [&](std::string &b) { b.resize(b.size() - 20); }, STILL_REJECT, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = png;
    c.edit(b);
    FmResult r = measure(kPngFormat, b);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.kept_damaged(), c.keep);
    if (c.keep) {
      EXPECT_EQ(r.end, png.size());
    }
  }
}

TEST_F(StillTest, GifBlocks) {
  const std::string gif = fixture("plain.gif");
  // The first image descriptor of ImageMagick's file follows the global table and the
  // graphic control extension.
  size_t desc = gif.find('\x2C', 13 + 3 * 64);
  ASSERT_NE(desc, std::string::npos);
  std::string big = gif;
  big[desc + 6] = '\x03';  // width + 512: beyond the screen
  FmResult r = measure(kGifFormat, big);
  EXPECT_EQ(r.status, STILL_REJECT);
  EXPECT_FALSE(r.kept_damaged());
  // A later frame larger than the screen (encoders size the screen by the first frame) is kept.
  {
    const std::string anim = fixture("anim.gif");
    // Each frame is a graphic control extension (21 F9 04, 4 bytes, 00) and its descriptor.
    size_t second = anim.find("\x21\xF9\x04");
    second = anim.find("\x21\xF9\x04", second + 1);
    ASSERT_NE(second, std::string::npos);
    ASSERT_EQ(anim[second + 8], '\x2C');
    std::string later = anim;
    later[second + 8 + 6] = '\x03';  // that frame 768 pixels wider
    EXPECT_EQ(measure(kGifFormat, later).status, STILL_OK);
  }
  // Trailer lost, zeros after it: the walk stops at the size limit as a bad file.
  std::string cut = gif.substr(0, gif.size() - 1);
  {
    std::string image = cut + std::string(1 << 20, '\0');
    open(image);
    FileModule *m = fm_find(fm_id("gif "));
    StillCtx ctx = still_context(m, medium(), 0);
    ctx.max_file_size = 64 * 1024;
    r = still_measure(&kGifFormat, ctx);
    EXPECT_NE(r.status, STILL_OK);
    EXPECT_TRUE(r.kept_damaged());
    EXPECT_EQ(r.end, 64u * 1024);
  }
  // Running into another file's data: rejected at the first byte that introduces no block.
  r = measure(kGifFormat, cut + "\x89PNG" + std::string(100, '\0'));
  EXPECT_NE(r.status, STILL_OK);
  EXPECT_TRUE(r.kept_damaged());
  EXPECT_EQ(r.end, cut.size() + 1);
  // A small screen is dropped, whole or not.
  std::string small = gif;
  small[6] = 100, small[7] = 0;
  EXPECT_EQ(measure(kGifFormat, small).status, STILL_REJECT);
  EXPECT_FALSE(measure(kGifFormat, small.substr(0, small.size() - 1)).kept_damaged());
}

// ---- The other raws, laid out by hand ----

// A CIFF file: header, a root heap whose data holds a sensor-info record and a sub-heap, the
// root's table at its end. Padded so that the end lies past the search's first candidate.
std::string crw_file(bool le = true, uint32_t width = 3000, uint32_t height = 2000) {
  const size_t data = 0xA0000;  // the root heap's data area
  Layout f(le, 26 + data);
  f.text(0, le ? "II" : "MM");
  f.u32(2, 26);
  f.text(6, "HEAPCCDR");
  f.u32(14, 0x00010002);
  const size_t root = 26;
  // Sensor info (0x1031) at 0x100 of the heap, a sub-heap (0x300A) at 0x200 of 0x40 bytes.
  f.u16(root + 0x100 + 2, static_cast<uint16_t>(width));
  f.u16(root + 0x100 + 4, static_cast<uint16_t>(height));
  const size_t sub = root + 0x200, sub_len = 0x30;
  // The sub-heap: one in-record entry, its table at 0x20.
  f.u16(sub + 0x20, 1);
  f.u16(sub + 0x22, 0x4801);
  f.u32(sub + sub_len - 4, 0x20);
  // The root table after the data: 2 entries.
  const size_t table = data;
  f.u16(root + table, 2);
  f.u16(root + table + 2, 0x1031), f.u32(root + table + 4, 6), f.u32(root + table + 8, 0x100);
  f.u16(root + table + 12, 0x300A), f.u32(root + table + 14, sub_len), f.u32(root + table + 18, 0x200);
  f.u32(root + table + 22, static_cast<uint32_t>(table));
  return f.b;
}

std::string mrw_file() {
  Layout f(false, 0);
  f.text(0, std::string("\0MRM", 4));
  const uint32_t blocks[][2] = {{0x00505244, 24}, {0x00545457, 64}, {0x00574247, 12}, {0x00524946, 20}, {0x00504144, 8}};
  size_t pos = 8;
  for (auto &b : blocks) {
    f.u32(pos, b[0]);
    f.u32(pos + 4, b[1]);
    pos += 8 + b[1];
  }
  f.u32(4, static_cast<uint32_t>(pos - 8));
  f.b.resize(pos + 0x4000, '\x55');  // raw data
  return f.b;
}

std::string x3f_file(bool points_back = true) {
  Layout f(true, 0x3000);
  f.text(0, "FOVb");
  f.u32(4, 0x00020002);
  // A false "SECd" in the body, then the directory at 0x2F00 with 2 entries.
  f.text(0x800, "SECd");
  f.u32(0x804, 0x00020000);
  f.u32(0x808, 1);
  const size_t dir = 0x2F00;
  f.text(dir, "SECd");
  f.u32(dir + 4, 0x00020000);
  f.u32(dir + 8, 2);
  f.u32(dir + 12 + 24, points_back ? dir : dir - 4);
  f.b.resize(dir + 12 + 24 + 4);
  return f.b;
}

std::string raf_file() {
  std::string jpeg = fixture("baseline.jpg");
  Layout f(false, 0x100);
  f.text(0, "FUJIFILMCCD-RAW 0201FF383501");
  const uint32_t jpeg_at = 0x100, hdr_at = static_cast<uint32_t>(0x100 + jpeg.size() + 0x40);
  const uint32_t cfa_at = hdr_at + 0x200, cfa_len = 0x3000;
  f.u32(84, jpeg_at), f.u32(88, static_cast<uint32_t>(jpeg.size()));
  f.u32(92, hdr_at), f.u32(96, 0x200);
  f.u32(100, cfa_at), f.u32(104, cfa_len);
  f.text(jpeg_at, jpeg);
  f.b.resize(cfa_at + cfa_len, '\x33');
  return f.b;
}

TEST_F(StillTest, OtherRawsEndWhereTheirStructureSays) {
  std::string crw = crw_file();
  FmResult r = measure(kCrwFormat, crw, 512, std::string(0x4000, '\0'));
  EXPECT_EQ(r.status, STILL_OK) << r.reason;
  EXPECT_EQ(r.end, 512 + crw.size());
  EXPECT_EQ(r.dim1, 3000u);
  EXPECT_EQ(r.dim2, 2000u);
  std::string crw_mm = crw_file(false);
  EXPECT_EQ(measure(kCrwFormat, crw_mm).end, crw_mm.size());
  // A sub-heap that reaches outside its parent's data: the heap does not walk.
  std::string bad = crw;
  Layout patch(true, 0);
  patch.b = bad;
  patch.u32(26 + 0xA0000 + 14, 0xA0000);
  EXPECT_EQ(measure(kCrwFormat, patch.b, 0, std::string(0x4000, '\0')).status, STILL_REJECT);
  // Too short for the first candidate.
  EXPECT_EQ(measure(kCrwFormat, crw.substr(0, 0x1000)).status, STILL_REJECT);

  std::string x3f = x3f_file();
  r = measure(kX3fFormat, x3f, 0, std::string(0x1000, '\0'));
  EXPECT_EQ(r.status, STILL_OK);
  EXPECT_EQ(r.end, x3f.size());
  EXPECT_EQ(measure(kX3fFormat, x3f_file(false), 0, std::string(0x1000, '\0')).status, STILL_REJECT);

  std::string raf = raf_file();
  r = measure(kRafFormat, raf, 0, std::string(0x1000, '\0'));
  EXPECT_EQ(r.status, STILL_OK);
  EXPECT_EQ(r.end, raf.size());  // the raw data after the preview is kept
  std::string raf_bad = raf;
  raf_bad[0x100 + 3] = '\xDB';  // the preview is not an Exif/JFIF JPEG
  EXPECT_EQ(measure(kRafFormat, raf_bad).status, STILL_REJECT);
  r = measure(kRafFormat, raf.substr(0, raf.size() - 0x1000));  // cut by the medium's end
  EXPECT_NE(r.status, STILL_OK);
  EXPECT_TRUE(r.kept_damaged());
  EXPECT_EQ(r.end, raf.size() - 0x1000);

  std::string mrw = mrw_file();
  r = measure(kMrwFormat, mrw);
  EXPECT_EQ(r.status, STILL_OK);
  EXPECT_EQ(r.end, mrw.size());  // alone on the medium: to its end
  std::string mrw_bad = mrw;
  mrw_bad[8 + 8 + 24 + 3] = 'X';  // the second block's tag
  EXPECT_EQ(measure(kMrwFormat, mrw_bad).status, STILL_REJECT);
}

TEST_F(StillTest, PsdIcoDpxChecks) {
  Layout psd(false, 26);
  psd.text(0, "8BPS");
  psd.u16(4, 2), psd.u16(12, 3), psd.u32(14, 200000), psd.u32(18, 200000), psd.u16(22, 8), psd.u16(24, 3);
  auto strength = [](const StillFormat &m, const std::string &b) {
    std::string block = b + std::string(512, '\0');
    return fm_match_strength(m.match(reinterpret_cast<const uint8_t *>(block.data()), 512));
  };
  EXPECT_EQ(strength(kPsdFormat, psd.b), 42);  // PSB of 200000 x 200000
  psd.u16(4, 1);
  EXPECT_EQ(strength(kPsdFormat, psd.b), 0);   // too large for a PSD
  psd.u16(4, 2), psd.u16(22, 4);
  EXPECT_EQ(strength(kPsdFormat, psd.b), 0);   // depth 4

  // An RLE row table that lies past the size limit is refused before it is read.
  std::string rle = fixture("rle.psd");
  {
    open(rle);
    StillCtx ctx = still_context(fm_find(fm_id("psd ")), medium(), 0);
    ctx.max_file_size = 2000;
    EXPECT_EQ(still_measure(&kPsdFormat, ctx).status, STILL_REJECT);
  }
  // Resources that do not fill their section exactly.
  std::string broken = rle;
  const size_t res_len = 26 + 4 + (static_cast<uint8_t>(rle[26 + 2]) << 8 | static_cast<uint8_t>(rle[26 + 3]));
  broken[res_len + 3] ^= 0x02;
  EXPECT_EQ(measure(kPsdFormat, broken).status, STILL_REJECT);

  std::string ico = fixture("multi.ico");
  std::string gap = ico;
  for (int i = 0; i < 3; ++i) gap[6 + 16 * i + 12] = static_cast<char>(gap[6 + 16 * i + 12] + 2);
  EXPECT_EQ(measure(kIcoFormat, gap).status, STILL_REJECT);  // the images leave a gap after the directory
  std::string odd = ico;
  odd[6] = 17, odd[7] = 17;
  EXPECT_EQ(strength(kIcoFormat, odd), 0);

  std::string dpx = fixture("plain.dpx");
  for (uint32_t size : {0u, 100u, 2047u}) {
    std::string b = dpx;
    Layout l(false, 0);
    l.b = b;
    l.u32(16, size);
    EXPECT_EQ(measure(kDpxFormat, l.b).status, STILL_REJECT) << size;
  }
  FmResult r = measure(kDpxFormat, dpx.substr(0, 8192));
  EXPECT_TRUE(r.kept_damaged());
  EXPECT_EQ(r.end, 8192u);
}

// ---- Card images carved through the block pass and the span parse ----

TEST_F(StillTest, CardYieldsEveryPlantedPictureByteForByte) {
  struct Planted {
    std::string bytes;
    uint64_t at;
    const char *code;  // null: not found (too small)
    uint16_t subtype;
    uint64_t end;      // 0: at + size
  };
  TiffLayout arw(true, 0x3000);
  arw.text(0x200, std::string("SONY") + '\0');
  arw.text(0x220, std::string("ILCE-7M3") + '\0');
  arw.ifd(8, {{256, 4, 1, 6000}, {257, 4, 1, 4000}, {259, 3, 1, 6}, {271, 2, 5, 0x200}, {272, 2, 9, 0x220}, {513, 4, 1, 0x600}, {514, 4, 1, 0x100}});
  const std::string jpeg = fixture("baseline.jpg");
  const std::vector<Planted> planted = {
      {fixture("none_ii.tif"), 0x10000, "tiff", TIFF_TIF, 0},
      {fixture("lzw_mm.tif"), 0x30000, "tiff", TIFF_TIF, 0},
      {fixture("tiled.tif"), 0x40000, "tiff", TIFF_TIF, 0},
      {fixture("exif.tif"), 0x48000, "tiff", TIFF_TIF, 0},
      {fixture("plain.png"), 0x60000, "png ", 0, 0},
      {fixture("plain.gif"), 0x70000, "gif ", 0, 0},
      {fixture("anim.gif"), 0x78000, "gif ", 0, 0},
      {fixture("rle.psd"), 0x90000, "psd ", 0, 0},
      {fixture("multi.ico"), 0xA0000, "ico ", 0, 0},
      {raf_file(), 0xA8000, "RAF ", 0, 0},
      {x3f_file(), 0xB0000, "x3f ", 0, 0},
      {mrw_file(), 0xB8000, "mrw ", 0, 0xC0000},
      {jpeg, 0xC0000, "jpeg", 0, 0},
      {arw.b, 0xD0000, "tiff", TIFF_ARW, 0xD8000},  // a raw without strips: to the next strong start
      {jpeg, 0xD8000, "jpeg", 0, 0},
      {nikon_like("NIKON CORPORATION", "NIKON Z 7", raw_sub(34713)), 0xE0000, "tiff", TIFF_NEF, 0},
      {crw_file(), 0x100000, "crw ", 0, 0},
      {fixture("small.tif"), 0x1C0000, nullptr, 0, 0},
      {fixture("small.png"), 0x1D0000, nullptr, 0, 0},
  };
  for (uint32_t seed : {0u, 31u}) {
    SCOPED_TRACE(seed ? "random filler" : "zero filler");
    std::string image = seed ? filler(0x200000, seed) : std::string(0x200000, '\0');
    for (const Planted &p : planted) {
      ASSERT_LE(p.at + p.bytes.size(), image.size());
      image.replace(p.at, p.bytes.size(), p.bytes);
    }
    open(image);
    std::vector<Span> spans = carve();
    std::vector<Span> parsed;
    for (const Span &s : spans)
      if (s.flags & SPAN_PARSED) parsed.push_back(s);
    size_t expected = 0;
    for (const Planted &p : planted) {
      auto it = std::find_if(parsed.begin(), parsed.end(), [&](const Span &s) { return s.start == p.at; });
      if (!p.code) {
        EXPECT_EQ(it, parsed.end()) << std::hex << p.at;
        continue;
      }
      ++expected;
      SCOPED_TRACE(p.code);
      ASSERT_NE(it, parsed.end()) << std::hex << p.at;
      EXPECT_EQ(it->fm_id, fm_id(p.code));
      EXPECT_EQ(it->subtype, p.subtype);
      EXPECT_EQ(it->end, p.end ? p.end : p.at + p.bytes.size()) << std::hex << p.at;
      EXPECT_FALSE(it->flags & SPAN_BAD);
    }
    EXPECT_EQ(parsed.size(), expected);  // nothing that matches no planted file
  }
}

// An RW2 whose strip offsets run past any size: it reaches to the next strong start that is
// not a JPEG (its own preview is one), and at least to the end of that preview.
TEST_F(StillTest, Rw2WithoutUsableStripsEndsAtTheNextOtherStart) {
  const std::string jpeg = fixture("baseline.jpg");
  const std::string png = fixture("plain.png");
  TiffLayout rw2(true, 0x1000, 8, "U\0");
  rw2.ifd(8, {{2, 3, 1, 5184}, {3, 3, 1, 3888}, {46, 7, static_cast<uint32_t>(jpeg.size()), 0x1000}, {271, 2, 10, 0x200},
              {273, 4, 1, 0x7FFFFFFF}, {279, 4, 1, 0x7FFFFFFF}});
  rw2.text(0x200, std::string("Panasonic") + '\0');
  rw2.text(0x1000, jpeg);
  // The other start: a whole PNG after the file, or a bare RAF signature between the
  // directory and the preview.
  for (uint64_t other_at : {0x20000u, 0x10800u}) {
    SCOPED_TRACE(other_at);
    std::string image = filler(0x40000, 3);
    image.replace(0x10000, rw2.b.size(), rw2.b);
    image.replace(other_at, other_at == 0x20000 ? png.size() : 8, other_at == 0x20000 ? png : std::string("FUJIFILM"));
    open(image);
    std::vector<Span> spans = carve();
    auto it = std::find_if(spans.begin(), spans.end(), [](const Span &s) { return s.start == 0x10000 && (s.flags & SPAN_PARSED); });
    ASSERT_NE(it, spans.end());
    EXPECT_EQ(it->subtype, TIFF_RW2);
    // The preview ends at 0x11000 + its size; the other start bounds the file unless it lies
    // before that.
    EXPECT_EQ(it->end, std::max<uint64_t>(other_at, 0x11000 + jpeg.size()));
  }
}

TEST_F(StillTest, NamesFoldersAndExtensions) {
  struct Case {
    const StillFormat *module;
    uint16_t subtype;
    uint32_t w, h;
    const char *name;
  };
  const Case cases[] = {
      {&kTiffFormat, TIFF_TIF, 288, 256, "T288x256-00007.tif"}, {&kTiffFormat, TIFF_NEF, 8256, 5504, "T8256x5504-00007.nef"},
      {&kTiffFormat, TIFF_CR2, 0, 0, "T0x0-00007.cr2"},         {&kTiffFormat, TIFF_RW2, 1, 2, "T1x2-00007.rw2"},
      {&kTiffFormat, TIFF_SRF, 1, 2, "T1x2-00007.srf"},         {&kPngFormat, 0, 288, 256, "P288x256-00007.png"},
      {&kGifFormat, 0, 288, 256, "G288x256-00007.gif"},         {&kPsdFormat, 0, 1, 1, "P00007.psd"},
      {&kPsdFormat, 1, 1, 1, "P00007.psb"},                     {&kIcoFormat, 0, 48, 48, "M00007.ico"},
      {&kCrwFormat, 0, 3000, 2000, "R3000x2000-00007.crw"},     {&kMrwFormat, 0, 0, 0, "M00007.mrw"},
      {&kX3fFormat, 0, 0, 0, "M00007.x3f"},                     {&kRafFormat, 0, 0, 0, "R00007.raf"},
      {&kDpxFormat, 0, 0, 0, "D00007.dpx"},
  };
  for (const Case &c : cases) {
    FileModule *m = fm_find(fm_id(c.module->desc->code));
    ASSERT_NE(m, nullptr) << c.module->desc->code;
    Span s{};
    s.subtype = c.subtype, s.dim1 = c.w, s.dim2 = c.h;
    EXPECT_EQ(fm_default_file_name(m, s, 7), c.name);
    EXPECT_FALSE(fm_path_pairs(fm_type_folder(m, c.subtype).c_str()).empty()) << c.module->desc->code;
  }
  std::vector<std::string> exts = vk_file_extensions(fm_name_patterns());
  for (const char *e : {"tif", "tiff", "nef", "dcr", "cr2", "dng", "mos", "srf", "arw", "orf", "fff", "rw2", "png", "gif",
                        "psd", "psb", "ico", "crw", "mrw", "x3f", "raf", "dpx", "jpg"})
    EXPECT_NE(std::find(exts.begin(), exts.end(), e), exts.end()) << e;
  // The registry's order: JPEG first, then the still pictures.
  std::vector<std::string> order;
  for (FileModule *m = fm_first(); m; m = m->next) order.push_back(fm_code_text(m->fm_id).text);
  const std::vector<std::string> want = {"cbr ", "jpeg", "png ", "gif ", "tiff", "crw ", "x3f ", "mrw ", "ico ", "psd ", "dpx ", "RAF "};
  EXPECT_TRUE(std::search(order.begin(), order.end(), want.begin() + 1, want.begin() + 2) != order.end());
  for (size_t i = 1; i + 1 < want.size(); ++i) {
    auto a = std::find(order.begin(), order.end(), want[i]), b = std::find(order.begin(), order.end(), want[i + 1]);
    EXPECT_TRUE(a != order.end() && b != order.end() && a < b) << want[i] << " before " << want[i + 1];
  }
}

// Random byte flips of every fixture and hand-laid raw: each measure ends, within the medium.
TEST_F(StillTest, FlippedBytesNeverCrashOrRunAway) {
  struct Input {
    const StillFormat *module;
    std::string bytes;
  };
  std::vector<Input> inputs;
  for (const FixtureCase &c : kFixtures) inputs.push_back({c.module, fixture(c.file)});
  for (const RawCase &c : raw_cases())
    if (c.bytes.size() < 0x10000) inputs.push_back({&kTiffFormat, c.bytes});
  inputs.push_back({&kX3fFormat, x3f_file()});
  inputs.push_back({&kRafFormat, raf_file()});
  inputs.push_back({&kMrwFormat, mrw_file()});
  std::mt19937 rng(1234);
  for (const Input &in : inputs) {
    for (int round = 0; round < 40; ++round) {
      std::string b = in.bytes;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; ++i) {
        // Mostly the structures near the start, sometimes anywhere.
        size_t at = rng() % 4 ? rng() % std::min<size_t>(b.size(), 1024) : rng() % b.size();
        b[at] = static_cast<char>(b[at] ^ (1u << (rng() % 8)));
      }
      if (round % 5 == 0) b.resize(rng() % b.size());
      FmResult r = measure(*in.module, b, 0, std::string(256, '\0'));
      const uint64_t size = b.size() + 256;
      // Ends past the medium are cut by the span writer; none passes the size limit.
      const bool may_pass_medium = in.module == &kTiffFormat || in.module == &kPsdFormat || in.module == &kIcoFormat;
      const uint64_t bound = may_pass_medium ? static_cast<uint64_t>(fm_find(fm_id(in.module->desc->code))->max_file_size) : size;
      if (r.status == STILL_OK || r.kept_damaged()) {
        EXPECT_LE(r.end, bound) << in.module->desc->code;
      }
      EXPECT_TRUE(r.status == STILL_OK || r.status == STILL_REJECT || r.status == STILL_READ_ERROR);
    }
  }
  // The CRW search over a long candidate, once with its table pointer broken.
  std::string crw = crw_file();
  crw[crw.size() - 2] ^= 0x40;
  EXPECT_EQ(measure(kCrwFormat, crw).status, STILL_REJECT);
}

}  // namespace
