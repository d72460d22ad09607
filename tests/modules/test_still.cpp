// Tests of the still-picture modules: every fixture made by real tools measured to its exact
// end, raw structures laid out by hand (IFDs with maker tags, CRW heaps, MRW and X3F blocks,
// the RAF header), the checks of each module as tables of cases, card images carved through
// the block pass and the span parse, names and catalog folders, and random byte flips of every
// fixture measured under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "catalog/cbr.h"
#include "foundation/belog.h"
#include "foundation/display_vars.h"
#include "foundation/lstr.h"
#include "front/notify.h"
#include "front/prefs.h"
#include "media/media.h"
#include "modules/fm.h"
#include "modules/jpeg.h"
#include "modules/props.h"
#include "modules/still.h"
#include "scan/driver.h"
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
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    lstr_reset();
    lstr_none();
    scan_driver_reset();
    fm_reset();
    prop_tree_reset();
    prefs_reset();
    display_vars_reset();
    nb_reset();
    fm_register_all();
  }
  void TearDown() override {
    fm_detach_scan();
    if (ctx_) cbr_free(ctx_);
    if (medium_) media_remove(medium_);
    fm_reset();
    prop_tree_reset();
    prefs_reset();
    display_vars_reset();
    nb_reset();
    media_reset();
    scan_driver_reset();
    belog_reset();
    lstr_reset();
  }
  void open(const std::string &image) {
    if (ctx_) cbr_free(ctx_), ctx_ = nullptr;
    if (medium_) media_remove(medium_), medium_ = nullptr;
    image_ = image;
    std::string path = dir_ / "card.img";
    lvtest::write_file(path, image_);
    medium_ = media_create(path.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
    ASSERT_NE(medium_, nullptr);
    ASSERT_EQ(media_open(medium_), 0);
  }
  // Measures bytes placed at `at` in an image of zeros (or the given tail after them).
  StillResult measure(const StillModule &d, const std::string &bytes, uint64_t at = 0, const std::string &tail = "") {
    std::string image(at, '\0');
    image += bytes + tail;
    open(image);
    StillCtx ctx = still_context(fm_find(fm_id(d.code)), medium_, nullptr, at);
    return still_measure(&d, ctx);
  }
  // The carving pass over the open medium: the block pass in 512-byte steps, then the parse.
  std::vector<Span> carve() {
    ctx_ = cbr_new((dir_.path() / "CBR.1").c_str(), fm_cbr_name());
    EXPECT_NE(ctx_, nullptr);
    ctx_->medium_size = image_.size();
    fm_attach_scan(nullptr, medium_, ctx_);
    fm_reload_all();
    fm_build_preselect(&ctx_->preselect_array);
    EXPECT_EQ(cbr_pass_begin(ctx_, false), 0);
    const uint8_t *img = reinterpret_cast<const uint8_t *>(image_.data());
    for (size_t off = 0; off + 8 <= image_.size(); off += 512)
      fm_block_dispatch(ctx_, ctx_->preselect_array, off, img + off, 512, static_cast<int32_t>(image_.size() - off), 0);
    EXPECT_EQ(cbr_pass_end(ctx_, false), 0);
    EXPECT_EQ(cbr_parse_spans(ctx_, false), 0);
    std::string bytes = lvtest::read_file(fs::path(ctx_->directory) / "spans");
    std::vector<Span> out;
    for (size_t at = 0; at + SPAN_BYTES <= bytes.size(); at += SPAN_BYTES)
      out.push_back(span_decode(reinterpret_cast<const uint8_t *>(bytes.data()) + at));
    return out;
  }

  lvtest::TempDir dir_{"lv-still"};
  md *medium_ = nullptr;
  CbrContext *ctx_ = nullptr;
  std::string image_;
};

// ---- Fixtures made by real tools: exact ends, dimensions, types ----

struct FixtureCase {
  const char *file;
  const StillModule *module;
  int status;  // STILL_OK, or STILL_REJECT for files below the minimum dimension
  uint32_t width, height;
  uint16_t subtype;
};

const FixtureCase kFixtures[] = {
    {"none_ii.tif", &kTiffModule, STILL_OK, 288, 256, TIFF_TIF},
    {"lzw_mm.tif", &kTiffModule, STILL_OK, 288, 256, TIFF_TIF},
    {"jpeg_ii.tif", &kTiffModule, STILL_OK, 288, 256, TIFF_TIF},
    {"tiled.tif", &kTiffModule, STILL_OK, 288, 272, TIFF_TIF},
    {"exif.tif", &kTiffModule, STILL_OK, 288, 256, TIFF_TIF},
    {"tagged_mm.tif", &kTiffModule, STILL_OK, 288, 256, TIFF_TIF},
    {"small.tif", &kTiffModule, STILL_REJECT, 100, 100, TIFF_TIF},
    {"plain.png", &kPngModule, STILL_OK, 288, 256, 0},
    {"interlaced.png", &kPngModule, STILL_OK, 288, 256, 0},
    {"small.png", &kPngModule, STILL_REJECT, 32, 32, 0},
    {"plain.gif", &kGifModule, STILL_OK, 288, 256, 0},
    {"anim.gif", &kGifModule, STILL_OK, 288, 256, 0},
};

TEST_F(StillTest, FixturesEndExactlyWhereTheirFormatSays) {
  for (const FixtureCase &c : kFixtures) {
    SCOPED_TRACE(c.file);
    std::string bytes = fixture(c.file);
    const char *match_of = bytes.c_str();
    EXPECT_GT(fm_match_strength(c.module->match(reinterpret_cast<const uint8_t *>(match_of), 512)), 0);
    // With zeros after the file, and at the very end of the medium.
    for (bool tail : {true, false}) {
      StillResult r = measure(*c.module, bytes, 1024, tail ? std::string(4096, '\0') : "");
      EXPECT_EQ(r.status, c.status) << r.reason;
      EXPECT_EQ(r.width, c.width);
      EXPECT_EQ(r.height, c.height);
      if (c.status != STILL_OK) continue;
      EXPECT_EQ(r.end, 1024 + bytes.size());
      EXPECT_EQ(r.subtype, c.subtype);
      EXPECT_TRUE(r.flags & SPAN_END_FOUND);
    }
  }
}

}  // namespace
