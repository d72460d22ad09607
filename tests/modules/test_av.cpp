// Tests of the movie and sound modules: every fixture made by ffmpeg and sox parses to its
// exact end with its type, name and duration; a card of them in random filler is carved
// through the block pass and the span parse; crafted atoms, packets and chunks exercise each
// module's checks; random byte flips of every fixture end within the limit (ASan/UBSan).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <map>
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
#include "media/media.h"
#include "modules/avkit.h"
#include "modules/fm.h"
#include "modules/props.h"
#include "scan/driver.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string &name) {
  fs::path p = fs::path(LV_AV_FIXTURES) / name;
  if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") {
    gzFile f = gzopen(p.c_str(), "rb");
    std::string out;
    if (!f) return out;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
  }
  std::string bytes = lvtest::read_file(p);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

std::string filler(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
// An atom: size, type, body.
std::string atom(const char *type, const std::string &body) { return be32(static_cast<uint32_t>(body.size() + 8)) + type + body; }
std::string ftyp(const char *brand, const std::string &compat = "isom") {
  return atom("ftyp", std::string(brand, 4) + be32(0x200) + compat);
}
// A small movie header: mvhd with a time scale of 1000 and the duration in ms.
std::string moov(uint32_t ms, const std::string &extra = "") {
  std::string mvhd(100, '\0');
  mvhd.replace(12, 4, be32(1000));
  mvhd.replace(16, 4, be32(ms));
  return atom("moov", atom("mvhd", mvhd) + atom("trak", atom("tkhd", std::string(84, '\0'))) + extra);
}

// The parse of a module, by its code.
AvParseFn parser_of(uint32_t id) {
  switch (id) {
    case QTIM_FM_ID: return qtim_parse;
    case MTS_FM_ID: return mts_parse;
    case AVI_FM_ID: return avi_parse;
    case WAV_FM_ID: return wav_parse;
    case MP3_FM_ID: return mp3_parse;
    case MPEG_FM_ID: return mpeg_parse;
    case AIFF_FM_ID: return aiff_parse;
    case AU_FM_ID: return au_parse;
    case OGG_FM_ID: return ogg_parse;
    case DV_FM_ID: return dv_parse;
    case MXF_FM_ID: return mxf_parse;
    case AMR_FM_ID: return amr_parse;
    case FLAC_FM_ID: return flac_parse;
    default: return nullptr;
  }
}

struct Registry {
  EngineStateScope state;  // a fresh engine state, made first, freed last
  Registry() {
    lvtest::reset_module_registry();
  }
  ~Registry() {
    fm_detach_scan(nullptr);
    be_reset();
    belog_reset();
  }
};

class AvTest : public testing::Test {
 protected:
  void TearDown() override {
    fm_detach_scan(ctx_ ? &ctx_->modules : nullptr);
    if (ctx_) carve_free(ctx_);
    ctx_ = nullptr;
    close_medium();
  }
  void close_medium() {
    if (medium_) {
      media_close(medium_);
      media_remove(medium_);
    }
    medium_ = nullptr;
  }
  // A card image holding bytes at `at`, zero (or random) filler around them.
  Medium *card(const std::string &bytes, uint64_t at = 4096, size_t pad = 8192, uint32_t seed = 0) {
    close_medium();
    image_ = seed ? filler(at, seed) : std::string(at, '\0');
    image_ += bytes;
    image_ += seed ? filler(pad, seed + 1) : std::string(pad, '\0');
    std::string path = dir_ / "card.img";
    lvtest::write_file(path, image_);
    medium_ = media_create(path.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
    EXPECT_NE(medium_, nullptr);
    if (medium_) {
      EXPECT_EQ(media_open(medium_), 0);
    }
    return medium_;
  }
  FmResult parse(uint32_t id, const std::string &bytes, uint64_t at = 4096, size_t pad = 8192, uint32_t seed = 0) {
    Medium *m = card(bytes, at, pad, seed);
    FileModule *mod = fm_find(id);
    EXPECT_NE(mod, nullptr);
    if (!m || !mod) return {};
    return av_parse_at(parser_of(id), mod, m, at);
  }

  struct Placed {
    std::string bytes;
    uint64_t at;
  };
  // The block pass and span parse of a card of placed files in random filler.
  std::vector<Span> carve(size_t size, const std::vector<Placed> &files, uint32_t seed) {
    close_medium();
    image_ = filler(size, seed);
    for (const Placed &f : files) {
      EXPECT_LE(f.at + f.bytes.size(), size);
      image_.replace(f.at, f.bytes.size(), f.bytes);
    }
    std::string path = dir_ / "card.img";
    lvtest::write_file(path, image_);
    medium_ = media_create(path.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
    EXPECT_EQ(media_open(medium_), 0);
    ctx_ = carve_new((dir_.path() / "CBR.1").c_str(), fm_cbr_name());
    ctx_->medium_size = image_.size();
    fm_attach_scan(&ctx_->modules, nullptr, medium_, ctx_);
    fm_reload_all();
    fm_build_preselect(&ctx_->preselect_array);
    EXPECT_EQ(carve_pass_begin(ctx_, false), 0);
    const auto *img = reinterpret_cast<const uint8_t *>(image_.data());
    for (size_t off = 0; off < image_.size(); off += 512)
      fm_block_dispatch(&ctx_->modules, ctx_->preselect_array, off, img + off, 512, static_cast<int32_t>(image_.size() - off), 0);
    EXPECT_EQ(carve_pass_end(ctx_, false), 0);
    EXPECT_EQ(carve_parse_spans(ctx_, false), 0);
    std::string bytes = lvtest::read_file(fs::path(ctx_->directory) / "spans");
    std::vector<Span> out;
    for (size_t at = 0; at + SPAN_BYTES <= bytes.size(); at += SPAN_BYTES)
      out.push_back(span_decode(reinterpret_cast<const uint8_t *>(bytes.data()) + at));
    return out;
  }

  Registry registry_;
  lvtest::TempDir dir_{"lv-av"};
  Medium *medium_ = nullptr;
  CarveContext *ctx_ = nullptr;
  std::string image_;
};

// ---- The fixtures ----

struct FixtureCase {
  const char *file;
  uint32_t id;
  uint16_t subtype;
  const char *name;   // from the file's contents ("" = none)
  double duration;    // seconds, < 0 = not checked
  uint32_t dim1, dim2;
};

const FixtureCase kFixtures[] = {
    {"clip.mov", QTIM_FM_ID, 0, "", 1.0, 96, 64},
    {"clip.mp4", QTIM_FM_ID, 4, "03 Beach _ Day.mp4", 1.0, 96, 64},
    {"faststart.mp4", QTIM_FM_ID, 4, "", 1.0, 96, 64},
    {"clip.m4v", QTIM_FM_ID, 5, "", 1.0, 96, 64},
    {"clip.3gp", QTIM_FM_ID, 7, "", 1.0, 176, 144},
    {"song.m4a", QTIM_FM_ID, 1, "Song.m4a", 2.0, 0, 0},
    {"still.heic", QTIM_FM_ID, 8, "", -1, 0, 0},
    {"still.avif", QTIM_FM_ID, 10, "", -1, 0, 0},
    {"still.jp2", QTIM_FM_ID, 6, "", -1, 0, 0},
    {"clip.m2ts", MTS_FM_ID, 0, "", -1, 0, 0},
    {"clip.avi", AVI_FM_ID, 0, "", 1.0, 96, 64},
    {"tone.wav", WAV_FM_ID, 0, "", 1.0, 1, 8000},
    {"protools.wav", WAV_FM_ID, 1, "", 1.0, 1, 8000},
    {"tag23.mp3", MP3_FM_ID, 0, "07 Tagged.mp3", 12.0, 0, 8000},
    {"tag24.mp3", MP3_FM_ID, 0, "Four.mp3", 12.0, 0, 8000},
    {"bare.mp3", MP3_FM_ID, 0, "", 12.0, 0, 8000},
    {"short.mp3", MP3_FM_ID, 0, "", 9.0, 0, 8000},
    {"lsf_layer2.mp3", MP3_FM_ID, 0, "", 12.0, 0, 22050},
    {"clip.ts", MPEG_FM_ID, 1, "", -1, 0, 0},
    {"clip.mpg", MPEG_FM_ID, 0, "", -1, 96, 64},
    {"clip.vob", MPEG_FM_ID, 0, "", -1, 96, 64},
    {"clip.dv.gz", DV_FM_ID, 0, "", 0.12, 720, 576},
    {"clip.mxf", MXF_FM_ID, 0, "", 1.0, 0, 0},
    {"tone.aiff", AIFF_FM_ID, 0, "", 1.0, 1, 8000},
    {"tone.aifc", AIFF_FM_ID, 1, "", 1.0, 1, 8000},
    {"tone.au", AU_FM_ID, 0, "", 1.0, 1, 8000},
    {"song.ogg", OGG_FM_ID, 0, "Ogg Title.ogg", 3.0, 0, 0},
    {"voice.opus", OGG_FM_ID, 1, "", 3.0, 0, 0},
    {"memo.amr", AMR_FM_ID, 0, "", 3.0, 1, 8000},
    {"tone.flac", FLAC_FM_ID, 0, "", 1.0, 1, 8000},
    // Sound alone in ISO files, as phones record it: 3GPP sound and M4A.
    {"memo.3gp", QTIM_FM_ID, 12, "", 2.0, 0, 0},
    {"recorder.m4a", QTIM_FM_ID, 1, "", 2.0, 0, 0},
};

TEST_F(AvTest, EveryFixtureParsesToItsExactEnd) {
  for (const FixtureCase &c : kFixtures) {
    SCOPED_TRACE(c.file);
    std::string bytes = fixture(c.file);
    FmResult r = parse(c.id, bytes);
    EXPECT_EQ(r.status, 0) << r.reason;
    EXPECT_EQ(r.end, 4096 + bytes.size());
    EXPECT_EQ(r.subtype, c.subtype);
    EXPECT_EQ(r.name, c.name);
    EXPECT_FALSE(r.flags & SPAN_BAD);
    if (c.duration >= 0) {
      EXPECT_NEAR(r.duration, c.duration, 0.3);
    }
    if (c.dim1) {
      EXPECT_EQ(r.dim1, c.dim1);
    }
    if (c.dim2) {
      EXPECT_EQ(r.dim2, c.dim2);
    }
    // Followed by random data instead of zeros, the end stays.
    FmResult noisy = parse(c.id, bytes, 4096, 8192, 77);
    EXPECT_EQ(noisy.status, 0) << noisy.reason;
    EXPECT_EQ(noisy.end, 4096 + bytes.size());
  }
}

TEST_F(AvTest, CardOfFixturesIsCarvedByteExact) {
  // The fixtures are smaller and shorter than the defaults keep (MPEG: 256 pixels and
  // 128 KiB; DV: one second).
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Movies/MPEG/M.mpg", true), PK_MIN_IMAGE_DIM, 0), 0);
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Movies/MPEG/M.mpg", true), PK_MIN_FILE_SIZE, 0), 0);
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Movies/DV/M.dv", true), PK_MIN_DURATION, 0), 0);
  fm_load_all();
  std::vector<Placed> files;
  uint64_t at = 8192;
  for (const FixtureCase &c : kFixtures) {
    files.push_back({fixture(c.file), at});
    at += (files.back().bytes.size() + 4096 + 8191) / 8192 * 8192;
  }
  std::vector<Span> spans = carve(at + 65536, files, 5);
  for (size_t i = 0; i < files.size(); ++i) {
    const FixtureCase &c = kFixtures[i];
    SCOPED_TRACE(c.file);
    int found = 0;
    for (const Span &s : spans) {
      if (!(s.flags & SPAN_PARSED) || s.start != files[i].at) continue;
      ++found;
      EXPECT_EQ(s.fm_id, c.id);
      EXPECT_EQ(s.end, files[i].at + files[i].bytes.size());
      EXPECT_EQ(s.subtype, c.subtype);
    }
    // A recording shorter than the MP3 minimum of 10 s is not kept.
    EXPECT_EQ(found, std::string(c.file) == "short.mp3" ? 0 : 1);
  }
  // Nothing else is parsed from inside the files.
  for (const Span &s : spans) {
    if (!(s.flags & SPAN_PARSED)) continue;
    bool planted = false;
    for (const Placed &f : files) planted = planted || s.start == f.at;
    EXPECT_TRUE(planted) << fm_code_text(s.fm_id).text << " at " << s.start;
  }
}

TEST_F(AvTest, FlippedBytesNeverEscapeTheLimit) {
  std::mt19937 rng(42);
  for (const FixtureCase &c : kFixtures) {
    SCOPED_TRACE(c.file);
    std::string bytes = fixture(c.file);
    FileModule *mod = fm_find(c.id);
    for (int round = 0; round < 60; ++round) {
      std::string m = bytes;
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<char>(rng());
      if (round % 6 == 5) m.resize(rng() % m.size());
      Medium *medium = card(m, 4096, 4096, round % 2 ? 9 : 0);
      FmResult r = av_parse_at(parser_of(c.id), mod, medium, 4096);
      EXPECT_LE(r.end, image_.size());
      EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status < 0);
    }
  }
}

// ---- QuickTime and ISO media ----

TEST_F(AvTest, QuickTimeAtomCases) {
  const std::string mdat = atom("mdat", std::string(3000, 'x'));
  struct Case {
    const char *what;
    std::string bytes;
    int status;
    int64_t end;  // relative to the start; -1 = not checked
    uint16_t subtype;
  } cases[] = {
      {"mdat before moov", ftyp("qt  ") + mdat + moov(2500), 0, -1, 0},
      {"64-bit mdat", ftyp("isom") + be32(1) + "mdat" + be64(16 + 5000) + std::string(5000, 'y') + moov(1000), 0, -1, 4},
      {"64-bit size 0 never loops", ftyp("isom") + be32(1) + "mdat" + be64(0) + moov(1000), 2, -1, 4},
      {"64-bit size inside the header", ftyp("isom") + be32(1) + "mdat" + be64(12) + moov(1000), 2, -1, 4},
      {"32-bit size below 8", ftyp("isom") + be32(4) + "mdat" + moov(1000), 2, -1, 4},
      {"two atoms only", ftyp("isom") + mdat, 2, -1, 4},
      {"heic", ftyp("heic", "mif1heic") + atom("meta", be32(0) + atom("hdlr", std::string(25, '\0')) +
                                                         atom("pitm", std::string(6, '\0')) +
                                                         atom("iloc", std::string(8, '\0'))) + mdat,
       0, -1, 8},
      {"mif1 with avif", ftyp("mif1", "mif1avif") + atom("meta", be32(0) + atom("hdlr", std::string(25, '\0')) +
                                                                    atom("pitm", std::string(6, '\0'))) + mdat,
       0, -1, 10},
      {"mif1 alone", ftyp("mif1", "mif1miaf") + atom("meta", be32(0) + atom("hdlr", std::string(25, '\0')) +
                                                              atom("pitm", std::string(6, '\0'))) + mdat,
       0, -1, 9},
      {"avif", ftyp("avif", "mif1") + atom("meta", be32(0) + atom("hdlr", std::string(25, '\0')) +
                                                       atom("pitm", std::string(6, '\0'))) + mdat,
       0, -1, 10},
      {"cr3", ftyp("crx ", "crx isom") + moov(0) + atom("uuid", std::string(40, 'u')) + mdat, 0, -1, 11},
      {"3gp", ftyp("3gp4", "3gp4isom") + mdat + moov(1000), 0, -1, 7},
      {"m4b", ftyp("M4B ", "M4A mp42") + mdat + moov(1000), 0, -1, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FmResult r = parse(QTIM_FM_ID, c.bytes);
    EXPECT_EQ(r.status == 0 ? 0 : 2, c.status) << r.reason;
    if (c.status == 0) {
      EXPECT_EQ(r.end, 4096 + c.bytes.size());
      EXPECT_EQ(r.subtype, c.subtype);
    }
  }
}

TEST_F(AvTest, QuickTimeEnds) {
  const std::string movie = ftyp("isom") + atom("mdat", std::string(3000, 'x')) + moov(1000);
  // A second "ftyp" right after the movie: the next file.
  FmResult r = parse(QTIM_FM_ID, movie + ftyp("isom") + moov(5));
  EXPECT_EQ(r.end, 4096 + movie.size());
  // Zeros after it: complete.
  r = parse(QTIM_FM_ID, movie);
  EXPECT_EQ(r.end, 4096 + movie.size());
  EXPECT_TRUE(r.flags & SPAN_END_FOUND);
  // A size-0 mdat runs to the limit (here the medium's end).
  std::string open = ftyp("isom") + moov(1000) + be32(0) + "mdat" + std::string(2000, 'z');
  r = parse(QTIM_FM_ID, open, 4096, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.end, image_.size());
  // An atom running past the medium: kept, cut short.
  std::string cut = ftyp("isom") + moov(1000) + atom("mdat", std::string(9000, 'q'));
  cut.resize(cut.size() - 5000);
  r = parse(QTIM_FM_ID, cut, 4096, 0);
  EXPECT_TRUE(r.flags & SPAN_BAD);
  EXPECT_EQ(r.end, image_.size());
}

// A container that breaks off, or whose last box runs to the end of the file, followed by a
// photo: the container ends where the photo begins (flagged incomplete when it was cut), and
// the photo comes back whole. A sound movie whose own structure covers a photo's start keeps
// its bytes, and the photo is found on its own as well.
TEST_F(AvTest, ContainersStopAtTheNextFile) {
  const std::string photo = lvtest::read_file(fs::path(LV_JPEG_FIXTURES) / "baseline.jpg");
  ASSERT_FALSE(photo.empty());
  auto cut = [](std::string bytes, double part) {
    bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * part));
    return bytes;
  };
  // A box size of 0: runs to the end of the file.
  auto open_mdat = [](std::string bytes) {
    const size_t at = bytes.find("mdat");
    if (at >= 4) bytes.replace(at - 4, 4, std::string(4, '\0'));
    return bytes;
  };
  auto still = [](const char *name) {
    return lvtest::read_file(fs::path(LV_JPEG_FIXTURES).parent_path() / "still" / name);
  };
  const std::string heic = fixture("still.heic");
  const std::string open_movie = ftyp("isom") + moov(1000) + be32(0) + "mdat" + std::string(3000, 'z');
  // The photo right inside a sound movie's mdat (at a block start), the moov after it.
  std::string wrapped = ftyp("isom") + be32(8 + 3000 + static_cast<uint32_t>(photo.size()) + 3000) + "mdat";
  wrapped += std::string(4096 - 8192 % 4096 - wrapped.size() % 4096, 'w');
  struct Case {
    const char *what;
    uint32_t id;
    std::string bytes;
    bool incomplete;
  } cases[] = {
      {"mp4 cut in its mdat", QTIM_FM_ID, cut(fixture("clip.mp4"), 0.6), true},
      {"mp4 with its moov first, cut", QTIM_FM_ID, cut(fixture("faststart.mp4"), 0.6), true},
      {"mov cut", QTIM_FM_ID, cut(fixture("clip.mov"), 0.5), true},
      {"heic whose mdat says 0", QTIM_FM_ID, open_mdat(heic), false},
      {"mp4 whose mdat says 0", QTIM_FM_ID, open_movie, false},
      {"avi cut", AVI_FM_ID, cut(fixture("clip.avi"), 0.6), true},
      {"mxf cut", MXF_FM_ID, cut(fixture("clip.mxf"), 0.6), true},
      {"mpeg cut", MPEG_FM_ID, cut(fixture("clip.vob"), 0.6), true},
      {"ogg cut", OGG_FM_ID, cut(fixture("song.ogg"), 0.8), true},
      {"psd cut", fm_id("psd "), cut(still("rle.psd"), 0.6), true},
      {"ico cut", fm_id("ico "), cut(still("multi.ico"), 0.6), true},
  };
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Movies/MPEG/M.mpg", true), PK_MIN_IMAGE_DIM, 0), 0);
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Movies/MPEG/M.mpg", true), PK_MIN_FILE_SIZE, 0), 0);
  fm_load_all();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    constexpr uint64_t kAt = 8192;
    // The photo at the first block start after the container, a few blocks of random data
    // after it.
    const uint64_t photo_at = (kAt + c.bytes.size() + 511) / 512 * 512;
    std::vector<Span> spans = carve(photo_at + photo.size() + 8192, {{c.bytes, kAt}, {photo, photo_at}}, 11);
    const Span *container = nullptr, *jpeg = nullptr;
    for (const Span &s : spans) {
      if (!(s.flags & SPAN_PARSED)) continue;
      if (s.start == kAt) container = &s;
      if (s.start == photo_at) jpeg = &s;
    }
    std::string found;
    for (const Span &s : spans)
      found += std::string(fm_code_text(s.fm_id).text) + " " + std::to_string(s.start) + "-" + std::to_string(s.end) +
               " flags " + std::to_string(s.flags) + "\n";
    ASSERT_NE(jpeg, nullptr) << "photo at " << photo_at << "\n" << found;
    EXPECT_EQ(jpeg->end, photo_at + photo.size());
    EXPECT_TRUE(jpeg->flags & SPAN_END_FOUND);
    if (container) {
      EXPECT_EQ(container->fm_id, c.id);
      EXPECT_LE(container->end, photo_at);
      EXPECT_EQ((container->flags & SPAN_BAD) != 0, c.incomplete);
    } else {
      // A cut file that is rejected outright also leaves the photo whole.
      EXPECT_TRUE(c.incomplete) << "the whole file was lost";
    }
    fm_detach_scan(ctx_ ? &ctx_->modules : nullptr);
    carve_free(ctx_);
    ctx_ = nullptr;
  }
  // A whole movie whose mdat covers a photo's start: the moov after it proves the bytes are
  // the movie's; the photo is found on its own too.
  {
    std::string movie = wrapped;
    const uint64_t photo_at = 8192 + movie.size();
    movie += photo + std::string(3000, 'v');
    const uint32_t mdat_size = static_cast<uint32_t>(movie.size() - ftyp("isom").size());
    movie.replace(ftyp("isom").size(), 4, be32(mdat_size));
    movie += moov(1000);
    std::vector<Span> spans = carve(8192 + movie.size() + 8192, {{movie, 8192}}, 12);
    int found = 0;
    for (const Span &s : spans) {
      if (!(s.flags & SPAN_PARSED)) continue;
      if (s.start == 8192) {
        ++found;
        EXPECT_EQ(s.end, 8192 + movie.size());
        EXPECT_FALSE(s.flags & SPAN_BAD);
      }
      if (s.start == photo_at) {
        ++found;
        EXPECT_EQ(s.end, photo_at + photo.size());
      }
    }
    EXPECT_EQ(found, 2);
  }
}

TEST_F(AvTest, QuickTimeTitlesAndProtection) {
  auto item = [](const char *type, const std::string &value) {
    return atom(type, atom("data", be32(1) + be32(0) + value));
  };
  std::string trkn = atom("trkn", atom("data", be32(0) + be32(0) + std::string("\0\0\0\x05\0\x09\0\0", 8)));
  std::string ilst = atom("ilst", item("\xA9nam", "../Evil/Name") + trkn);
  std::string meta = atom("meta", be32(0) + atom("hdlr", std::string(25, '\0')) + ilst);
  std::string drms = atom("stsd", be32(0) + be32(1) + atom("drms", std::string(28, '\0')));
  std::string track = atom("trak", atom("tkhd", std::string(84, '\0')) +
                                       atom("mdia", atom("minf", atom("stbl", drms))));
  std::string file = ftyp("M4A ") + atom("mdat", std::string(100, 'a')) +
                     atom("moov", atom("mvhd", std::string(100, '\0')) + track + atom("udta", meta));
  FmResult r = parse(QTIM_FM_ID, file);
  EXPECT_EQ(r.status, 0) << r.reason;
  EXPECT_EQ(r.subtype, 2);  // protected AAC
  EXPECT_EQ(r.name, "05 .._Evil_Name.m4p");
  // A short "data" item gives no title; deep nesting neither crashes nor loops.
  std::string deep = "x";
  for (int i = 0; i < 200; ++i) deep = atom("udta", deep);
  std::string nested = ftyp("isom") + atom("mdat", "m") +
                       atom("moov", atom("mvhd", std::string(100, '\0')) + item("\xA9nam", "") + deep);
  r = parse(QTIM_FM_ID, nested);
  EXPECT_EQ(r.status, 0) << r.reason;
  EXPECT_EQ(r.name, "");
}

TEST_F(AvTest, QuickTimePastFourGiBIsMeasuredThroughTheLargeSize) {
  // A sparse card: a movie whose 64-bit mdat holds 5 GiB of hole, then its moov.
  const uint64_t body = 5ull << 30;
  std::string head = ftyp("isom") + be32(1) + "mdat" + be64(16 + body);
  std::string tail = moov(1000);
  std::string path = dir_ / "big.img";
  {
    std::string zero(4096, '\0');
    lvtest::write_file(path, zero + head);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(4096 + head.size() + body)), 0);
    FILE *f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fwrite(zero.data(), 1, zero.size(), f);
    std::fclose(f);
  }
  Medium *m = media_create(path.c_str(), "big", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(media_open(m), 0);
  FmResult r = av_parse_at(qtim_parse, fm_find(QTIM_FM_ID), m, 4096);
  EXPECT_EQ(r.status, 0) << r.reason;
  EXPECT_EQ(r.end, 4096 + head.size() + body + tail.size());
  media_close(m);
  media_remove(m);
}

TEST_F(AvTest, SwitchesGovernTheirOwnVariants) {
  FileModule *qt = fm_find(QTIM_FM_ID);
  ASSERT_NE(qt, nullptr);
  auto found = [&](const std::string &bytes) {
    FmParse p;
    p.module = qt;
    p.medium = card(bytes);
    p.start = 4096;
    p.span.start = p.span.end = 4096;
    return qt->desc->parse(qt, &p) == FM_FOUND;
  };
  const std::string body = atom("mdat", std::string(500, 'x')) + moov(1000);
  const std::string mp4 = ftyp("isom") + body, m4a = ftyp("M4A ") + body, heic = ftyp("heic") + body;
  // Audio off must not hide the movies.
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Audio/AAC/QT.m4a", true), PK_ENABLED, 0), 0);
  EXPECT_TRUE(found(mp4));
  EXPECT_FALSE(found(m4a));
  EXPECT_TRUE(found(heic));
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Audio/AAC/QT.m4a", true), PK_ENABLED, 1), 0);
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Images/HEIF/I.heic", true), PK_ENABLED, 0), 0);
  EXPECT_TRUE(found(m4a));
  EXPECT_FALSE(found(heic));
}

// ---- Transport streams ----

TEST_F(AvTest, MtsStreamEndsWhereItsPacketsStopContinuing) {
  const std::string a = fixture("clip.m2ts");
  // Two recordings back to back: each ends where the other begins.
  FmResult r = parse(MTS_FM_ID, a + a);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.end, 4096 + a.size());
  // A gap of foreign data in the middle (a fragment of another file) ends the stream there.
  std::string gapped = a.substr(0, 192 * 110) + filler(4096, 3) + a.substr(192 * 110);
  r = parse(MTS_FM_ID, gapped);
  EXPECT_EQ(r.end, 4096 + 192 * 110);
  // Fewer than 100 packets are not a stream.
  r = parse(MTS_FM_ID, a.substr(0, 192 * 99));
  EXPECT_EQ(r.status, 2);
}

// Streams of several MiB, read through the scan's block reader as the span parse reads them.
TEST_F(AvTest, LongStreamsThroughTheReader) {
  auto stream = [](size_t packets, bool stamped) {
    std::mt19937 rng(9);
    std::string out;
    for (size_t i = 0; i < packets; ++i) {
      if (stamped) out += be32(static_cast<uint32_t>(i * 1000) & 0x3FFFFFFF);
      out += '\x47';
      out += static_cast<char>(i == 0 ? 0x50 : 0x10);  // PID 0x1011
      out += '\x11';
      out += static_cast<char>(0x10 | (i & 15));       // payload, continuity counter
      for (int b = 0; b < 184; ++b) out += static_cast<char>(rng());
    }
    return out;
  };
  struct Case {
    const char *what;
    uint32_t id;
    std::string bytes;
  } cases[] = {
      {"m2ts", MTS_FM_ID, stream(30000, true)},
      {"ts", MPEG_FM_ID, stream(30000, false)},
      {"dv", DV_FM_ID, ""},
  };
  const std::string dv = fixture("clip.dv.gz");
  for (int i = 0; i < 12; ++i) cases[2].bytes += dv;  // the time code starts over: one jump each time
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Medium *m = card(c.bytes, 4096, 8192, 21);
    ASSERT_EQ(setup_reader(m, false, nullptr), 0);
    FmResult r = av_parse_at(parser_of(c.id), fm_find(c.id), m, 4096);
    EXPECT_EQ(r.status, 0) << r.reason;
    EXPECT_EQ(r.end, 4096 + c.bytes.size());
    media_detach_reader(m);
  }
}

// ---- RIFF ----

TEST_F(AvTest, RiffCases) {
  std::string avi = fixture("clip.avi");
  std::string wav = fixture("tone.wav");
  // An AVI without its index is rejected.
  std::string noidx = avi;
  size_t idx = noidx.find("idx1");
  ASSERT_NE(idx, std::string::npos);
  noidx.replace(idx, 4, "junk");
  EXPECT_EQ(parse(AVI_FM_ID, noidx).status, 2);
  // A WAV whose chunks do not add up to the RIFF length is rejected.
  std::string longer = wav;
  longer.replace(4, 4, le32(static_cast<uint32_t>(wav.size() - 8 + 100)));
  EXPECT_EQ(parse(WAV_FM_ID, longer + std::string(100, '\x01')).status, 2);
  // A region chunk names the file; its name is made safe and bounded by the chunk.
  std::string regn(61 + 12, '\0');
  regn[60] = 12;
  regn.replace(61, 12, "Take 1/Voice");
  std::string named = wav + "regn" + le32(static_cast<uint32_t>(regn.size())) + regn;
  named.replace(4, 4, le32(static_cast<uint32_t>(named.size() - 8)));
  FmResult r = parse(WAV_FM_ID, named);
  EXPECT_EQ(r.status, 0) << r.reason;
  EXPECT_EQ(r.name, "Take 1_Voice.wav");
  regn[60] = 40;  // longer than its chunk
  std::string overlong = wav + "regn" + le32(static_cast<uint32_t>(regn.size())) + regn;
  overlong.replace(4, 4, le32(static_cast<uint32_t>(overlong.size() - 8)));
  r = parse(WAV_FM_ID, overlong);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.name, "");
}

// ---- MP3 ----

TEST_F(AvTest, Mp3TagsAndTrailers) {
  std::string bare = fixture("bare.mp3");
  // An ID3v1 trailer after bare frames completes the file and names it.
  std::string v1(128, '\0');
  v1.replace(0, 3, "TAG");
  v1.replace(3, 9, "Old Title");
  FmResult r = parse(MP3_FM_ID, bare + v1);
  EXPECT_EQ(r.end, 4096 + bare.size() + 128);
  EXPECT_TRUE(r.flags & SPAN_END_FOUND);
  EXPECT_EQ(r.name, "Old Title.mp3");
  // Without one the file ends after its last frame, not marked complete.
  r = parse(MP3_FM_ID, bare, 4096, 8192, 11);
  EXPECT_EQ(r.end, 4096 + bare.size());
  EXPECT_FALSE(r.flags & SPAN_END_FOUND);
  // ID3v2 versions above 4 are refused; a tag running past the limit too.
  std::string tagged = fixture("tag24.mp3");
  std::string v5 = tagged;
  v5[3] = 5;
  EXPECT_EQ(parse(MP3_FM_ID, v5).status, 2);
  std::string huge = tagged;
  huge.replace(6, 4, std::string("\x7F\x7F\x7F\x7F", 4));
  EXPECT_EQ(parse(MP3_FM_ID, huge, 4096, 0).status, 2);
}

// ---- MPEG, DV, MXF, Ogg, AIFF, AU ----

TEST_F(AvTest, MpegElementaryStream) {
  // A sequence header of 96x64 at 25 frames/s, a GOP, a picture, a slice, the end code.
  const std::string seq = std::string("\0\0\x01\xB3\x06\x00\x40\x13\xFF\xFF\xE0\x18", 12);
  const std::string body = std::string("\0\0\x01\xB8\x00\x08\x00\x00", 8) +
                           std::string("\0\0\x01\x00\x00\x0F\xFF\xF8", 8) +
                           std::string("\0\0\x01\x01", 4) + std::string(3000, '\x55');
  const std::string end = std::string("\0\0\x01\xB7", 4);
  FmResult r = parse(MPEG_FM_ID, seq + body + end, 4096, 8192, 3);
  EXPECT_EQ(r.status, 0) << r.reason;
  EXPECT_EQ(r.end, 4096 + seq.size() + body.size() + end.size());
  EXPECT_EQ(r.dim1, 96u);
  EXPECT_EQ(r.dim2, 64u);
  // A pack header inside is not a code of a video stream; no end code is no file.
  EXPECT_EQ(parse(MPEG_FM_ID, seq + body + std::string("\0\0\x01\xBA", 4) + end).status, 2);
  EXPECT_EQ(parse(MPEG_FM_ID, seq + body).status, 2);
}

TEST_F(AvTest, DvTimeCodeJumps) {
  const std::string dv = fixture("clip.dv.gz");
  const size_t frame = 144000;
  ASSERT_EQ(dv.size(), 3 * frame);
  // The time code of frame f: the first pack of the second subcode block of its last DIF
  // sequence (frames count in its low byte, BCD).
  auto with_codes = [&](uint8_t f1, uint8_t f2) {
    std::string d = dv;
    for (int f = 1; f <= 2; ++f) {
      size_t at = f * frame + 11 * 12000 + 2 * 80 + 3 + 3;
      EXPECT_EQ(static_cast<uint8_t>(d[at]), 0x13);
      d[at + 1] = static_cast<char>(f == 1 ? f1 : f2);
    }
    return d;
  };
  struct Case {
    uint8_t f1, f2;
    size_t frames;
  } cases[] = {
      {0x01, 0x02, 3},  // in step
      {0x10, 0x11, 3},  // one jump, then a new run
      {0x10, 0x02, 3},  // one damaged time code
      {0x10, 0x20, 2},  // two jumps in a row: the third frame is another recording
  };
  for (const Case &c : cases) {
    FmResult r = parse(DV_FM_ID, with_codes(c.f1, c.f2));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.end, 4096 + c.frames * frame) << int(c.f1) << " " << int(c.f2);
  }
  // A block out of its place ends the stream at the last whole frame.
  std::string broken = dv;
  broken[frame + 5 * 12000 + 7 * 80] = 0x00;
  EXPECT_EQ(parse(DV_FM_ID, broken).end, 4096 + frame);
}

TEST_F(AvTest, MxfLengthsAndEnds) {
  const std::string mxf = fixture("clip.mxf");
  // Two files back to back: the first ends after its random index pack.
  FmResult r = parse(MXF_FM_ID, mxf + mxf);
  EXPECT_EQ(r.end, 4096 + mxf.size());
  EXPECT_TRUE(r.flags & SPAN_END_FOUND);
  // A BER length of more than 8 significant bytes fails; one past the limit cuts the file.
  const std::string key = mxf.substr(0, 16);
  std::string longber = key + std::string("\x89\x01", 2) + std::string(8, '\0') + mxf.substr(124);
  EXPECT_EQ(parse(MXF_FM_ID, longber).status, 2);
  // The first three items (partition pack, fill, header metadata), then one of 1 MiB.
  std::string past = mxf.substr(0, 2339) + mxf.substr(124, 16) + std::string("\x88\0\0\0\0\0\x10\0\0", 9);
  r = parse(MXF_FM_ID, past + std::string(100, '\0'), 4096, 0);
  EXPECT_TRUE(r.flags & SPAN_BAD);
  EXPECT_EQ(r.end, image_.size());
}

TEST_F(AvTest, OggPagesAndStreams) {
  const std::string ogg = fixture("song.ogg");
  // Two files back to back: the first ends after its end-of-stream page.
  FmResult r = parse(OGG_FM_ID, ogg + fixture("voice.opus"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.end, 4096 + ogg.size());
  // A damaged page fails its CRC: the stream is kept up to the page before it, incomplete.
  std::string damaged = ogg;
  damaged[damaged.size() - 300] ^= 0x40;  // in the last page
  r = parse(OGG_FM_ID, damaged);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.flags & SPAN_BAD);
  EXPECT_GT(r.end, 4096u + 2000);
  EXPECT_LE(r.end, 4096 + damaged.size() - 300);
  // Damage in the headers leaves nothing worth keeping.
  std::string early = ogg;
  early[60] ^= 0x40;
  EXPECT_FALSE(parse(OGG_FM_ID, early).flags & SPAN_BAD);
}

TEST_F(AvTest, AmrFrames) {
  // Wide-band: no encoder in the distribution writes it, so the frames are made here: the
  // 23.85 kbit/s type 8 (61 bytes with the header byte 0x44), and one no-data frame.
  std::string wide = "#!AMR-WB\n";
  for (int i = 0; i < 100; ++i) wide += "\x44" + std::string(60, static_cast<char>(i));
  wide += "\x7C";
  struct Case {
    const char *what;
    std::string bytes;
    int status;
    size_t length;  // of the file found
    uint16_t subtype;
  } cases[] = {
      {"wide-band", wide, 0, wide.size(), 1},
      {"a speech frame of another type ends it", wide + "\x0C" + std::string(17, 'x'), 0, wide.size(), 1},
      {"a frame of bad quality ends it", wide.substr(0, 9 + 61 * 40) + "\x40" + std::string(60, 'x'), 0,
       9 + 61 * 40, 1},
      {"magic alone", "#!AMR-WB\n", 2, 0, 0},
      {"no-data frames only", "#!AMR\n" + std::string(50, '\x7C'), 2, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FmResult r = parse(AMR_FM_ID, c.bytes);
    EXPECT_EQ(r.status, c.status) << r.reason;
    if (c.status != 0) continue;
    EXPECT_EQ(r.end, 4096 + c.length);
    EXPECT_EQ(r.subtype, c.subtype);
  }
  FmResult r = parse(AMR_FM_ID, wide);
  EXPECT_NEAR(r.duration, 101 * 0.02, 0.01);
  EXPECT_EQ(r.dim2, 16000u);
}

TEST_F(AvTest, FlacFramesAndCuts) {
  const std::string flac = fixture("tone.flac");
  // Cut inside its frames: kept up to its last whole frame, incomplete.
  FmResult r = parse(FLAC_FM_ID, flac.substr(0, flac.size() * 2 / 3), 4096, 8192, 3);
  EXPECT_TRUE(r.flags & SPAN_BAD);
  EXPECT_GT(r.end, 4096u + 100);
  EXPECT_LE(r.end, 4096 + flac.size() * 2 / 3);
  // A broken frame header (its CRC-8 fails) after the metadata: no frames, not kept.
  std::string broken = flac;
  const size_t first = broken.find("\xFF\xF8");
  ASSERT_NE(first, std::string::npos);
  broken[first + 2] ^= 0x10;
  EXPECT_EQ(parse(FLAC_FM_ID, broken).status, 2);
  // Stream information that is not first: not a FLAC file.
  std::string bad = flac;
  bad[4] = 0x04;
  EXPECT_EQ(parse(FLAC_FM_ID, bad).status, 2);
}

TEST_F(AvTest, AiffAndAuCases) {
  std::string aiff = fixture("tone.aiff");
  size_t ssnd = aiff.find("SSND");
  ASSERT_NE(ssnd, std::string::npos);
  std::string nodata = aiff;
  nodata.replace(ssnd, 4, "SSNX");
  EXPECT_EQ(parse(AIFF_FM_ID, nodata).status, 2);
  // An AU of unknown size runs to the limit (here the medium's end).
  std::string au = fixture("tone.au");
  au.replace(8, 4, std::string(4, '\xFF'));
  FmResult r = parse(AU_FM_ID, au, 4096, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.end, image_.size());
  // A size past the medium is cut there and marked.
  std::string au2 = fixture("tone.au");
  r = parse(AU_FM_ID, au2.substr(0, 4000), 4096, 0);
  EXPECT_TRUE(r.flags & SPAN_BAD);
  EXPECT_EQ(r.end, image_.size());
}

// ---- Names ----

TEST(AvNames, SanitisedForEveryFileSystem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Plain Title", "Plain Title"},     {"a/b\\c", "a_b_c"},      {"..", ""},
      {".", ""},                          {"  x  ", "x"},           {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {std::string("a\0b", 3), "a_b"},    {"tab\there", "tab_here"}, {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF\xFEutf", "bad__utf"},    {"end.", "end"},
  };
  for (const Case &c : cases) EXPECT_EQ(av_sanitize_name(c.in), c.out) << c.in;
  std::string longname(300, 'a');
  longname += "\xC3\xA9";
  EXPECT_EQ(av_sanitize_name(longname, 255).size(), 255u);
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  std::string cut = av_sanitize_name(accents, 255);
  EXPECT_EQ(cut.size(), 254u);  // never half a character
  EXPECT_EQ(av_utf16(std::string("\xFF\xFEH\0i\0", 6), true, false), "Hi");
  EXPECT_EQ(av_utf16(std::string("\0H\0i", 4), false, true), "Hi");
  EXPECT_EQ(av_latin1("caf\xE9"), "caf\xC3\xA9");
}

}  // namespace
