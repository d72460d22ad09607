// Tests of the file-module framework: span records, codes, the registry, the start-byte
// prefilter and block dispatch, the default match, parse and naming, the end limit, the
// property tree, the module information stream and the bounded card readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "scan/carve.h"
#include "foundation/belog.h"
#include "foundation/display_vars.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/bytestream.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "media/media.h"
#include "modules/cursor.h"
#include "modules/fm.h"
#include "plant_module.h"
#include "support/fake_device.h"

namespace fs = std::filesystem;

namespace {

// Fixture shared by most tests: SetUp clears logging, localized strings and the error state, makes
// an empty per-test directory, and sends the log into it so tests can search what was logged.
// TearDown undoes the registration of the plant module and deletes the directory.
class FmTest : public testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    lstr_none();
    error_clear();
    // The process id and the test name go into the directory name, so parallel test processes and
    // different tests in one run never share files.
    dir_ = fs::temp_directory_path() /
           ("lv_modules_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run with the same pid and test name are removed first, so each
    // test starts from an empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = (dir_ / "log.txt").string();
    // Every belog message of the test goes to this file; log_text reads it back.
    belog_set_file(log_.c_str());
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed ASSERT returned early, so the plant module never
    // stays registered into the next test.
    plant_unregister();
    belog_reset();
    fs::remove_all(dir_);
  }
  // Closes the log so that everything written so far reaches the file, reads the whole file, then
  // points the log at the same path again so later messages are still captured.
  std::string log_text() {
    belog_close();
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    belog_set_file(log_.c_str());
    return text;
  }
  // Counts overlapping matches, because each search restarts one byte after the last hit: "aa"
  // occurs 3 times in "aaaa".
  static int occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  fs::path dir_;
  std::string log_;
};

// The masks are 16 KiB: kept on the heap.
struct MasksBox {
  FmPreselect m;
};

// Decodes a spans file as a run of fixed SPAN_BYTES records. A trailing partial record is never
// decoded by the loop bound, but the size check before it flags it as a test failure.
std::vector<Span> read_spans(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size() % SPAN_BYTES, 0u);
  std::vector<Span> out;
  for (size_t at = 0; at + SPAN_BYTES <= bytes.size(); at += SPAN_BYTES) out.push_back(span_decode(bytes.data() + at));
  return out;
}

// ---- Span records and codes ----

TEST(SpanRecord, EncodesTheFiftySixLittleEndianBytes) {
  // The golden bytes below lay out every field little-endian: two u64, six u32 words (id,
  // flags/reserved/subtype, match, type code, creator code, reserved), then the two dimensions,
  // date and extra, 56 bytes in all.
  Span s{};
  s.start = 0x0102030405060708ull;
  s.end = 0x1112131415161718ull;
  s.fm_id = fm_id("jpeg");
  s.flags = SPAN_START | SPAN_PARSED;
  s.subtype = 0x2122;
  s.match = fm_match_word(40, 0x40);
  s.type_code = fm_id("8BPS");
  s.creator_code = fm_id("8BIM");
  s.dim1 = 4000;
  s.dim2 = 3000;
  s.date = 0x5F5E0FF0;
  s.extra = 0xA1B2C3D4;
  const uint8_t golden[SPAN_BYTES] = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // start
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // end
      0x67, 0x65, 0x70, 0x6A,                          // "jpeg" as a little-endian u32
      0x05, 0x00, 0x22, 0x21,                          // flags, reserved, subtype
      0x28, 0x00, 0x40, 0x00,                          // strength 40, class 0x40
      0x53, 0x50, 0x42, 0x38,                          // "8BPS"
      0x4D, 0x49, 0x42, 0x38,                          // "8BIM"
      0x00, 0x00, 0x00, 0x00,                          // reserved
      0xA0, 0x0F, 0x00, 0x00, 0xB8, 0x0B, 0x00, 0x00,  // 4000 x 3000
      0xF0, 0x0F, 0x5E, 0x5F, 0xD4, 0xC3, 0xB2, 0xA1,  // date, extra
  };
  uint8_t out[SPAN_BYTES];
  // 0xEE fills the buffer so that any byte span_encode fails to write shows up as a mismatch
  // against the golden zeros.
  std::memset(out, 0xEE, sizeof out);
  span_encode(s, out);
  EXPECT_EQ(0, std::memcmp(out, golden, SPAN_BYTES));
  // Decoding the golden bytes must give back exactly the fields set above, so encode and decode
  // are inverses.
  Span back = span_decode(golden);
  EXPECT_EQ(0, std::memcmp(&back, &s, sizeof s));
}

// fm_id packs the characters first-to-high, so "jpeg" reads 0x6A 0x70 0x65 0x67 from the top byte
// down. Codes shorter than four characters are padded with spaces, which fm_code_text shows again:
// "avi" comes back as "avi ".
TEST(Codes, FourCharacterCodesAndMatchWords) {
  EXPECT_EQ(fm_id("jpeg"), 0x6A706567u);
  EXPECT_EQ(fm_id("mp3"), fm_id("mp3 "));
  EXPECT_EQ(fm_id("RAF "), 0x52414620u);
  EXPECT_STREQ(fm_code_text(fm_id("qtim")).text, "qtim");
  EXPECT_STREQ(fm_code_text(fm_id("avi")).text, "avi ");
  struct {
    uint32_t word;
    int strength;
    uint32_t cls;
  } const cases[] = {
      {fm_match_word(64, 0x40), 64, 0x40}, {fm_match_word(13, 0x28), 13, 0x28},
      {0x0040FFFFu, -1, 0x40},            {0x00288000u, -32768, 0x28},
      {0u, 0, 0},                          {fm_match_word(96, 0xFFFF), 96, 0xFFFF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(fm_match_strength(c.word), c.strength);
    EXPECT_EQ(fm_match_class(c.word), c.cls);
  }
}

// ---- Registry ----

uint32_t never_match(FileModule *, const uint8_t *, int32_t) { return 0; }

// Bits are handed out in creation order, duplicates and bad input are refused with a log line, and
// removing a module renumbers the ones after it.
TEST_F(FmTest, RegistryBitsFollowCreationOrderAndDuplicatesAreRefused) {
  fm_register_all();
  const int builtins = fm_count();  // the engine's own module, then the built-in content modules
  // A second fm_register_all must add nothing, so registration can be repeated.
  fm_register_all();  // again: nothing new
  ASSERT_EQ(fm_count(), builtins);
  FileModule *cbr = fm_find(FM_ID_CBR);
  ASSERT_NE(cbr, nullptr);
  // The CBR engine module is created first, so it holds bit 0 and heads the module list.
  EXPECT_EQ(cbr->bit, 0);
  EXPECT_EQ(cbr->fs_type, 2);
  EXPECT_TRUE(cbr->fs_module);

  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);
  // The plant module is created after all built-ins, so it takes the next free bit, builtins, and
  // is appended as the list's last entry.
  EXPECT_EQ(plant->bit, builtins);
  EXPECT_EQ(fm_first(), cbr);
  EXPECT_EQ(plant->next, nullptr);

  // The FmSimpleOps fields in order: the start-byte callback, the start match, a third hook left
  // empty in all tests here, and the naming callback.
  static const FmSimpleOps ops = {nullptr, never_match, nullptr, nullptr};
  // An id already in use, id 0 and a null ops table are each refused, and the count does not
  // change.
  EXPECT_EQ(fil_module_new(PLANT_FM_ID, &ops), nullptr);
  EXPECT_EQ(fil_module_new(0, &ops), nullptr);
  EXPECT_EQ(fil_module_new(fm_id("abcd"), nullptr), nullptr);
  EXPECT_EQ(fm_count(), builtins + 1);
  std::string log = log_text();
  EXPECT_NE(log.find("fil_module_new: Existing module with id 0x706C6E74"), std::string::npos);
  EXPECT_EQ(occurrences(log, "fil_module_new: Invalid input"), 2);

  // fm_get_or_create returns an existing module unchanged and only creates one for an unknown id,
  // giving it the next bit.
  EXPECT_EQ(fm_get_or_create(PLANT_FM_ID), plant);
  FileModule *fresh = fm_get_or_create(fm_id("new "));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->bit, builtins + 1);
  EXPECT_EQ(fm_count(), builtins + 2);

  // Removing a module renumbers the later ones.
  fm_remove(plant);
  plant_unregister();
  EXPECT_EQ(fresh->bit, builtins);
  EXPECT_EQ(fm_find(PLANT_FM_ID), nullptr);
}

// Per-id call counters: count_call uses fm_id - 1 as its index, so ids 1 to 65 fill the first 65
// slots.
int g_calls[80];
uint32_t count_call(FileModule *m, const uint8_t *, int32_t) {
  ++g_calls[m->fm_id - 1];
  return 0;
}

// Without fm_register_all, ids 1 to 65 are the only modules. Bits run 0 to 63, so the 65th module
// gets bit -1, is logged as an error when the masks are built, and is never asked by the block
// dispatch.
TEST_F(FmTest, SixtyFifthModuleIsReportedAndTakesNoBlockMatch) {
  std::memset(g_calls, 0, sizeof g_calls);
  static const FmSimpleOps ops = {nullptr, count_call, nullptr, nullptr};
  for (uint32_t id = 1; id <= 65; ++id) ASSERT_NE(fil_module_new(id, &ops), nullptr);
  EXPECT_EQ(fm_find(64)->bit, 63);
  EXPECT_EQ(fm_find(65)->bit, -1);
  auto box = std::make_unique<MasksBox>();
  FmPreselect *masks = &box->m;
  fm_build_preselect(masks);
  EXPECT_EQ(occurrences(log_text(), "ERROR: Too many FMs for implementation, maximum = 63"), 8);
  // Source 0 is registered as the enabled built-in source, so the modules made by fil_module_new
  // are asked at all.
  fm_source_register(0, "", "Built-in", "Application code", FM_SRC_ENABLED);
  uint8_t block[512] = {};
  // None of these modules declares start bytes, so an all-zero block makes each module with a bit
  // a candidate, and each is asked exactly once.
  fm_block_dispatch(nullptr, *masks, 0, block, 512, 512, 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(g_calls[i], 1) << i;
  EXPECT_EQ(g_calls[64], 0);
}

// Counts the calls of the file-system module's block hook, which the dispatch uses instead of
// match_start.
int g_fs_calls = 0;
int fs_block_match(FileModule *, FmCandidate *) {
  ++g_fs_calls;
  return 0;
}

// With the built-in source switched off in the preferences, only modules marked as another source
// and file-system modules are asked; a deleted-files scan leaves out the file-system ones as well.
TEST_F(FmTest, BuiltinSourceDisabledLeavesOnlyFileSystemAndOtherSourceModules) {
  // The preference is set before registration, since fm_register_all reads it and logs that
  // built-ins are off.
  prefs_set_int64("FM_Src", "Built-in", 0);
  fm_register_all();
  EXPECT_FALSE(fm_builtin_enabled());
  EXPECT_NE(log_text().find("Built-in FMs disabled by user preference"), std::string::npos);

  std::memset(g_calls, 0, sizeof g_calls);
  g_fs_calls = 0;
  static const FmSimpleOps ops = {nullptr, count_call, nullptr, nullptr};
  FileModule *builtin = fil_module_new(1, &ops);
  FileModule *other = fil_module_new(2, &ops);
  // Marking module 2 as belonging to another source keeps it in the dispatch while the built-in
  // source is off.
  other->other_source = 1;
  FileModule *fat = fm_get_or_create(fm_id("fat "));
  fat->fs_module = 1;
  fat->fs_type = 4;
  // The fat module answers through block_match, which takes a candidate record rather than raw
  // bytes.
  fat->ops.block_match = fs_block_match;
  ASSERT_TRUE(builtin && other && fat);

  auto box = std::make_unique<MasksBox>();
  FmPreselect *masks = &box->m;
  fm_build_preselect(masks);
  uint8_t block[512] = {};
  fm_block_dispatch(nullptr, *masks, 0, block, 512, 512, 0);
  EXPECT_EQ(g_calls[0], 0);
  EXPECT_EQ(g_calls[1], 1);
  EXPECT_EQ(g_fs_calls, 1);
  // A deleted-files scan leaves the file-system modules out.
  fm_block_dispatch(nullptr, *masks, 512, block, 512, 512, FM_DISPATCH_DELETED_SCAN);
  EXPECT_EQ(g_calls[1], 2);
  EXPECT_EQ(g_fs_calls, 1);

  // Enabled again: every module is asked.
  prefs_set_int64("FM_Src", "Built-in", 1);
  // Changing the preference alone is not enough: fm_reload_builtin_enabled must run before the
  // dispatch sees built-in modules again.
  fm_reload_builtin_enabled();
  fm_block_dispatch(nullptr, *masks, 1024, block, 512, 512, 0);
  EXPECT_EQ(g_calls[0], 1);
}

// Source indices run from 0 to 511: -1, 512 and 100000 return -1 and are logged with the bad
// index, while 511 is stored and can be read back by fm_source.
TEST_F(FmTest, SourceIndexOutsideRangeIsRefused) {
  for (int bad : {-1, 512, 100000}) EXPECT_EQ(fm_source_register(bad, "x", "X", "G", FM_SRC_ENABLED), -1);
  EXPECT_EQ(fm_source_register(511, "plug", "Plug", "G", FM_SRC_ENABLED), 0);
  ASSERT_NE(fm_source(511), nullptr);
  EXPECT_EQ(fm_source(511)->name, "Plug");
  EXPECT_NE(log_text().find("Error: bad FM source index = 512"), std::string::npos);
  EXPECT_NE(error_text().find("478"), std::string::npos);
}

// ---- Prefilter soundness ----

// Fake modules whose start tests mirror the kinds of real ones: a signature on bytes 0-3
// (bytes 4-7 free), bytes 4-7 from a list (the start-byte sets derived from the list), a
// first byte from a small set, and one without start bytes whose test looks past byte 8.
constexpr uint32_t kFakeFirst = 100;
// Call counters of the fake modules, indexed by fm_id - kFakeFirst; the eight slots cover ids 100
// to 107.
uint64_t g_asked[8];

// Matches FF D8 FF followed by any byte from E0 to EF, with strength 40 and class 0x40.
uint32_t jpeg_like(FileModule *m, const uint8_t *b, int32_t) {
  ++g_asked[m->fm_id - kFakeFirst];
  return b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && (b[3] & 0xF0) == 0xE0 ? fm_match_word(40, 0x40) : 0;
}
// Start-byte callback: for each position pos it marks in a[] the byte values that may start a
// match. Positions it leaves untouched stay as the framework set them; the test below checks that
// bytes 4-7 stay open for this module.
void jpeg_like_bytes(int pos, uint8_t a[256]) {
  const int want[3] = {0xFF, 0xD8, 0xFF};
  if (pos < 3) {
    std::memset(a, 0, 256);
    a[want[pos]] = 1;
  } else if (pos == 3) {
    // Byte 3 may be any of the 16 values E0 to EF, the same test match_start applies.
    for (int b = 0; b < 256; ++b) a[b] = (b & 0xF0) == 0xE0;
  }
}

// Names looked for at bytes 4-7; "jP  " is padded with two spaces so all entries are four bytes
// long.
const char *const kAtoms[] = {"ftyp", "moov", "mdat", "wide", "free", "skip", "jP  "};
uint32_t qt_like(FileModule *m, const uint8_t *b, int32_t) {
  ++g_asked[m->fm_id - kFakeFirst];
  for (const char *atom : kAtoms)
    if (std::memcmp(b + 4, atom, 4) == 0) return fm_match_word(24, 0x28);
  return 0;
}
void qt_like_bytes(int pos, uint8_t a[256]) {
  if (pos < 4) return;
  std::memset(a, 0, 256);
  // Each position 4-7 allows the atom characters found at that place: position 4 allows f, m, w, s
  // and j. The mask may let through combinations that are no atom, such as "fdat"; the prefilter
  // only has to never drop a real match.
  for (const char *atom : kAtoms) a[static_cast<uint8_t>(atom[pos - 4])] = 1;
}

// Two start kinds: 00 00 01 followed by BA or B3 with strength 64, or 0x47 with the top bit of the
// next byte clear with strength 16. The start bytes therefore constrain only byte 0, to 0x00 or
// 0x47.
uint32_t mpeg_like(FileModule *m, const uint8_t *b, int32_t) {
  ++g_asked[m->fm_id - kFakeFirst];
  if (b[0] == 0 && b[1] == 0 && b[2] == 1 && (b[3] == 0xBA || b[3] == 0xB3)) return fm_match_word(64, 0x40);
  if (b[0] == 0x47 && (b[1] & 0x80) == 0) return fm_match_word(16, 0x28);
  return 0;
}
void mpeg_like_bytes(int pos, uint8_t a[256]) {
  if (pos != 0) return;
  std::memset(a, 0, 256);
  a[0x00] = a[0x47] = 1;
}

// No start-byte callback, so the prefilter cannot rule this module out; it matches on bytes 8 and
// 9 only when more than nine bytes are given.
uint32_t always_asked(FileModule *m, const uint8_t *b, int32_t len) {
  ++g_asked[m->fm_id - kFakeFirst];
  return len > 9 && b[8] == 0x42 && b[9] == 0x42 ? fm_match_word(13, 0x28) : 0;
}

struct Fake {
  const char *name;
  FmSimpleOps ops;
};

// Registers the fakes with ids 100 to 103 in table order. The id advances even when "alws" is
// skipped, so each fake keeps the same id in every test. Each gets one file type under
// "Misc/<name>", subtype 0.
void register_fakes(bool with_always) {
  const Fake fakes[] = {
      {"jpeg", {jpeg_like_bytes, jpeg_like, nullptr, nullptr}},
      {"qtim", {qt_like_bytes, qt_like, nullptr, nullptr}},
      {"mpeg", {mpeg_like_bytes, mpeg_like, nullptr, nullptr}},
      {"alws", {nullptr, always_asked, nullptr, nullptr}},
  };
  uint32_t id = kFakeFirst;
  for (const Fake &f : fakes) {
    if (with_always || std::strcmp(f.name, "alws") != 0) {
      FileModule *m = fil_module_new(id, &f.ops);
      ASSERT_NE(m, nullptr);
      fm_add_file_type(m, 0, (std::string("Misc/") + f.name + "/X." + f.name).c_str(), 0);
    }
    ++id;
  }
}

// The brute-force check of one block: every module whose own test matches is a candidate,
// and the dispatch asks exactly the candidates.
void check_block(const FmPreselect &masks, const uint8_t *block, int32_t len) {
  // Calls each module's own start test on the block, saving and restoring g_asked so these direct
  // calls are not counted. Any module whose test gives a positive strength must have its bit set
  // among the candidates. Modules with bit -1 are skipped, since they have no bit to test.
  uint64_t cand = fm_candidates(masks, block);
  for (FileModule *m = fm_first(); m; m = m->next) {
    if (!m->ops.match_start || m->bit < 0) continue;
    uint64_t before[8];
    std::memcpy(before, g_asked, sizeof before);
    uint32_t w = m->ops.match_start(m, block, len);
    std::memcpy(g_asked, before, sizeof before);
    if (fm_match_strength(w) > 0) {
      ASSERT_TRUE(cand >> m->bit & 1) << "module " << fm_code_text(m->fm_id).text << " matches but is no candidate";
    }
  }
  uint64_t before[8];
  std::memcpy(before, g_asked, sizeof before);
  // The dispatch must then ask each fake module exactly when its candidate bit is set: once if
  // set, never if not.
  fm_block_dispatch(nullptr, masks, 0, block, len, len, 0);
  for (FileModule *m = fm_first(); m; m = m->next) {
    // Only the fakes count their calls in g_asked, so built-in modules and the plant module are
    // left out of this check.
    if (m->fm_id < kFakeFirst || m->fm_id >= kFakeFirst + 8) continue;
    size_t i = m->fm_id - kFakeFirst;
    ASSERT_EQ(g_asked[i] - before[i], cand >> m->bit & 1) << fm_code_text(m->fm_id).text;
  }
}

// Blocks that each start one kind of match: two JPEG-like heads, one block per atom, an MPEG pack
// header, a 0x47 packet head, the always-asked pattern at bytes 8-9, and a plant file. Heads are
// padded to 32 bytes with 0x33.
std::vector<std::vector<uint8_t>> fixture_blocks() {
  std::vector<std::vector<uint8_t>> out;
  auto block = [&](std::initializer_list<uint8_t> head) {
    std::vector<uint8_t> b(32, 0x33);
    std::copy(head.begin(), head.end(), b.begin());
    out.push_back(b);
  };
  block({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'});
  block({0xFF, 0xD8, 0xFF, 0xE1, 0xAA, 0xBB, 'E', 'x'});
  for (const char *atom : kAtoms) {
    std::vector<uint8_t> b(32, 0);
    b[3] = 0x20;
    std::memcpy(b.data() + 4, atom, 4);
    out.push_back(b);
  }
  block({0x00, 0x00, 0x01, 0xBA, 0x44});
  block({0x47, 0x40, 0x00, 0x10});
  block({1, 2, 3, 4, 5, 6, 7, 8, 0x42, 0x42});
  std::vector<uint8_t> p(32);
  // A plant file with seed 7, so the plant module's own start bytes are exercised too.
  plant_write(p.data(), 32, 7);
  out.push_back(p);
  return out;
}

// Soundness of the prefilter: over the fixture blocks, over all values of bytes 4-7 after a
// JPEG-like head, and over a million random 16-byte blocks, no module whose test matches is
// missing from the candidates.
TEST_F(FmTest, PrefilterCandidatesIncludeEveryMatchingModule) {
  fm_register_all();
  register_fakes(true);
  ASSERT_NE(plant_register(), nullptr);
  std::memset(g_asked, 0, sizeof g_asked);
  auto box = std::make_unique<MasksBox>();
  FmPreselect *masks = &box->m;
  fm_build_preselect(masks);

  for (const auto &b : fixture_blocks()) {
    check_block(*masks, b.data(), static_cast<int32_t>(b.size()));
    // An ASSERT inside check_block returns only from the helper, so the test stops here itself
    // rather than repeating the failure for each block.
    if (HasFatalFailure()) return;
  }
  // A signature on bytes 0-3 leaves bytes 4-7 free.
  FileModule *jpeg = fm_find(kFakeFirst);
  for (int pos = 4; pos < 8; ++pos)
    for (int v = 0; v < 256; ++v) {
      uint8_t b[16] = {0xFF, 0xD8, 0xFF, 0xE1};
      b[pos] = static_cast<uint8_t>(v);
      ASSERT_TRUE(fm_candidates(*masks, b) >> jpeg->bit & 1) << pos << " " << v;
    }

  // A fixed seed makes any failing random block reproducible.
  std::mt19937_64 rng(12345);
  uint8_t zero[16] = {};
  check_block(*masks, zero, 16);
  for (int i = 0; i < 1000000; ++i) {
    uint64_t r[2] = {rng(), rng()};
    uint8_t b[16];
    std::memcpy(b, r, 16);
    check_block(*masks, b, 16);
    if (HasFatalFailure()) return;
  }
}

// The other side of the prefilter: random blocks seldom make a fake module a candidate, and a fake
// is asked exactly when it is one.
TEST_F(FmTest, RandomAndZeroBlocksAskAlmostNoModule) {
  fm_register_all();  // the CBR engine: a candidate at no block
  register_fakes(false);
  ASSERT_NE(plant_register(), nullptr);
  auto box = std::make_unique<MasksBox>();
  FmPreselect *masks = &box->m;
  fm_build_preselect(masks);
  // The fakes' bits: the built-in format modules have start bytes of their own.
  uint64_t fakes = 0;
  for (FileModule *m = fm_first(); m; m = m->next)
    if (m->fm_id >= kFakeFirst && m->fm_id < kFakeFirst + 4 && m->bit >= 0) fakes |= uint64_t{1} << m->bit;
  std::mt19937_64 rng(777);
  std::memset(g_asked, 0, sizeof g_asked);
  int asking = 0;
  for (int i = 0; i < 1000000; ++i) {
    uint64_t r[2] = {rng(), rng()};
    uint8_t b[16];
    std::memcpy(b, r, 16);
    uint64_t before[8];
    std::memcpy(before, g_asked, sizeof before);
    uint64_t cand = fm_candidates(*masks, b) & fakes;
    fm_block_dispatch(nullptr, *masks, 0, b, 16, 16, 0);
    bool asked = std::memcmp(before, g_asked, sizeof before) != 0;
    ASSERT_EQ(asked, cand != 0);  // a block matching no mask asks no module
    asking += asked;
  }
  // Only the MPEG-like first bytes (2 of 256 values) leave a random block a candidate.
  EXPECT_LT(asking, 10000);
  uint8_t zero[16] = {};
  // An all-zero block passes only the MPEG-like first byte 0x00: the JPEG-like mask needs FF and
  // the atom masks need letters at bytes 4-7.
  EXPECT_EQ(fm_candidates(*masks, zero) & fakes, uint64_t{1} << fm_find(kFakeFirst + 2)->bit);  // only mpeg's 00
}

// ---- Default block match, parse and naming over an image ----

struct Planted {
  // A plant file to place in an image: its byte offset and its full length.
  uint64_t at;
  uint32_t length;
};

class PlantScanTest : public FmTest {
 protected:
  // Builds a zeroed image of the given size and writes each plant file at its offset, seeded with
  // that offset, and cut at the image's end. For a 30000-byte file at 40960 in a 65536-byte image,
  // 24576 bytes are kept. The image is then written to card.img for the medium.
  void make_image(const std::vector<Planted> &plants, size_t size) {
    image_.assign(size, 0);
    for (const Planted &p : plants) {
      std::vector<uint8_t> file(p.length);
      plant_write(file.data(), p.length, static_cast<uint32_t>(p.at));
      size_t n = std::min<size_t>(file.size(), size - p.at);
      std::memcpy(image_.data() + p.at, file.data(), n);
    }
    path_ = (dir_ / "card.img").string();
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char *>(image_.data()), image_.size());
  }
  // The block pass over the image in memory: the start spans written.
  std::vector<Span> block_pass(CarveContext *ctx) {
    fm_build_preselect(&ctx->preselect_array);
    EXPECT_EQ(carve_pass_begin(ctx, false), 0);
    for (size_t off = 0; off < image_.size(); off += 512)
      fm_block_dispatch(&ctx->modules, ctx->preselect_array, off, image_.data() + off, 512,
                        static_cast<int32_t>(image_.size() - off), 0);
    EXPECT_EQ(carve_pass_end(ctx, false), 0);
    return read_spans(fs::path(ctx->directory) / "spans");
  }
  std::vector<uint8_t> image_;
  std::string path_;
};

// Three plant files are placed in a 64 KiB image: one whole, one of 12 bytes, and one that runs
// past the image's end.
TEST_F(PlantScanTest, DefaultBlockMatchAndParseWriteTheSpans) {
  const std::vector<Planted> plants = {{4096, 5000}, {20480, 12}, {40960, 30000}};
  make_image(plants, 65536);
  // A signature with a length below the header is no start.
  std::vector<uint8_t> bad(16);
  plant_write(bad.data(), 16);
  // The length field at byte 8 is set to 11, below the header size, so the block pass must reject
  // this signature.
  bad[8] = 11;
  std::memcpy(image_.data() + 1024, bad.data(), bad.size());
  // make_image already wrote the file, so it is written again to include the rejected header at
  // 1024.
  std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char *>(image_.data()), image_.size());

  fm_register_all();
  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);
  Medium *medium = media_create(path_.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
  ASSERT_NE(medium, nullptr);
  ASSERT_EQ(media_open(medium), 0);
  CarveContext *ctx = carve_new((dir_ / "CBR.1").c_str(), fm_cbr_name());
  ASSERT_NE(ctx, nullptr);
  // The parse takes the card's end from medium_size, so files longer than the image are cut at
  // 65536.
  ctx->medium_size = image_.size();
  fm_attach_scan(&ctx->modules, nullptr, medium, ctx);
  // Reloading after attaching lets the modules take up the settings of this scan.
  fm_reload_all();

  std::vector<Span> starts = block_pass(ctx);
  ASSERT_EQ(starts.size(), plants.size());
  for (size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(i);
    // A start span covers no bytes yet: its end equals its start until the parse finds the real
    // end.
    EXPECT_EQ(starts[i].start, plants[i].at);
    EXPECT_EQ(starts[i].end, plants[i].at);
    EXPECT_EQ(starts[i].fm_id, PLANT_FM_ID);
    EXPECT_EQ(starts[i].flags, SPAN_START);
    EXPECT_EQ(starts[i].subtype, 0);
    EXPECT_EQ(starts[i].match, PLANT_MATCH);
  }
  // The type's counter counts the three accepted starts; the rejected signature at 1024 is not
  // counted.
  EXPECT_EQ(*plant->types[0]->counter, 3u);

  // The parse of each start, in file order, through the default parse.
  ASSERT_EQ(carve_pass_begin(ctx, false), 0);
  for (const Span &s : starts) {
    ctx->span = s;
    FmCandidate c = fm_candidate(&ctx->modules, s);
    EXPECT_EQ(fm_parse_span(plant, &c), 0);
  }
  // A start that is no file of the module writes nothing.
  ctx->span = starts[0];
  // Offset 0 of the image is zeros, so no plant file starts there: fm_parse_span returns 1 and no
  // span is written.
  ctx->span.start = 0;
  FmCandidate none = fm_candidate(&ctx->modules, ctx->span);
  EXPECT_EQ(fm_parse_span(plant, &none), 1);
  ASSERT_EQ(carve_pass_end(ctx, false), 0);
  std::vector<Span> parsed = read_spans(fs::path(ctx->directory) / "spans");
  ASSERT_EQ(parsed.size(), plants.size());
  for (size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed[i].start, plants[i].at);
    EXPECT_EQ(parsed[i].fm_id, PLANT_FM_ID);
    EXPECT_EQ(parsed[i].match, PLANT_MATCH);  // the start's match word stays
  }
  // 4096 + 5000 = 9096 lies inside the image, so the end is marked as found.
  EXPECT_EQ(parsed[0].end, 4096u + 5000);
  EXPECT_EQ(parsed[0].flags, SPAN_START | SPAN_PARSED | SPAN_END_FOUND);
  EXPECT_EQ(parsed[1].end, 20480u + 12);
  // The last file runs past the card's end: kept up to the end and marked bad.
  EXPECT_EQ(parsed[2].end, 65536u);
  EXPECT_EQ(parsed[2].flags, SPAN_START | SPAN_PARSED | SPAN_BAD);
  // The fence is left at the end of the last parsed span.
  EXPECT_EQ(ctx->parse.fence, 65536u);

  // No parse slot or no medium: not this module.
  fm_detach_scan(&ctx->modules);
  ctx->span = starts[0];
  FmCandidate detached = fm_candidate(&ctx->modules, starts[0]);
  EXPECT_EQ(fm_default_parse_span(plant, &detached), 2);

  carve_free(ctx);
  media_remove(medium);
}

// A module keeps nothing of a scan: two carving states whose parses take turns each get their
// own files, bounded by their own medium.
TEST_F(PlantScanTest, TwoScansTakingTurnsKeepTheirOwnSpans) {
  // Both scans parse the same two starts on one medium, alternating, with different card sizes.
  make_image({{0, 3000}, {8192, 2000}}, 16384);
  fm_register_all();
  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);
  Medium *medium = media_create(path_.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
  ASSERT_NE(medium, nullptr);
  ASSERT_EQ(media_open(medium), 0);
  CarveContext *a = carve_new((dir_ / "CBR.1").c_str(), fm_cbr_name());
  CarveContext *b = carve_new((dir_ / "CBR.2").c_str(), fm_cbr_name());
  ASSERT_TRUE(a && b);
  a->medium_size = image_.size();
  // 8192 + 2000 = 10192 lies past 10000, so only scan b cuts and marks the second file.
  b->medium_size = 10000;  // the second scan's card is shorter: its last file is cut there
  fm_attach_scan(&a->modules, nullptr, medium, a);
  fm_attach_scan(&b->modules, nullptr, medium, b);
  fm_reload_all();
  const std::vector<Span> starts = block_pass(a);
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(carve_pass_begin(a, false), 0);
  ASSERT_EQ(carve_pass_begin(b, false), 0);
  // The contexts alternate per start, so state kept in the module between parses would mix the two
  // scans' results.
  for (const Span &s : starts) {
    for (CarveContext *ctx : {a, b}) {
      ctx->span = s;
      FmCandidate c = fm_candidate(&ctx->modules, s);
      EXPECT_EQ(fm_parse_span(plant, &c), 0);
    }
  }
  ASSERT_EQ(carve_pass_end(a, false), 0);
  ASSERT_EQ(carve_pass_end(b, false), 0);
  const std::vector<Span> in_a = read_spans(fs::path(a->directory) / "spans");
  const std::vector<Span> in_b = read_spans(fs::path(b->directory) / "spans");
  ASSERT_EQ(in_a.size(), 2u);
  ASSERT_EQ(in_b.size(), 2u);
  EXPECT_EQ(in_a[0].end, 3000u);
  EXPECT_EQ(in_a[1].end, 8192u + 2000);
  EXPECT_EQ(in_b[0].end, 3000u);
  EXPECT_EQ(in_b[1].end, 10000u);  // beyond the second card's end: cut there and marked bad
  EXPECT_EQ(in_b[1].flags & SPAN_BAD, SPAN_BAD);
  fm_detach_scan(&b->modules);
  fm_detach_scan(&a->modules);
  carve_free(a);
  carve_free(b);
  media_remove(medium);
}

// With the module disabled, a block pass over two plant files writes no start span.
TEST_F(PlantScanTest, DisabledModuleWritesNoStart) {
  make_image({{0, 100}, {1024, 100}}, 4096);
  fm_register_all();
  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);
  // Switching the category off switches its modules off.
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Misc", false), PK_ENABLED, 0), 0);
  fm_reload_all();
  EXPECT_EQ(plant->enabled, 0);
  CarveContext *ctx = carve_new((dir_ / "CBR.1").c_str(), fm_cbr_name());
  ASSERT_NE(ctx, nullptr);
  // No medium is attached; the block pass never gets to a parse, since no start is written.
  fm_attach_scan(&ctx->modules, nullptr, nullptr, ctx);
  EXPECT_TRUE(block_pass(ctx).empty());
  fm_detach_scan(&ctx->modules);
  carve_free(ctx);
}

// ---- Naming and name patterns ----

int name_by_dims(FileModule *, const FileTypeEntry *, const Span *span, char *name, const char *prefix,
                 const char *, const char *ext) {
  if (span->dim1 == 0) return -1;
  std::snprintf(name, 256, "%s%ux%u.%s", prefix, span->dim1, span->dim2, ext);
  return 0;
}

// The default name is the type's prefix, the sequence number padded to five digits, then "." and
// the extension; numbers above 99999 simply take more digits. A type without an extension gets no
// dot.
TEST_F(FmTest, DefaultNamesAndNamePatterns) {
  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);
  static const FmSimpleOps ops = {nullptr, never_match, nullptr, name_by_dims};
  FileModule *dims = fil_module_new(fm_id("dims"), &ops);
  ASSERT_NE(dims, nullptr);
  ASSERT_NE(fm_add_file_type(dims, 0, "Images/Dims/D.Dim", 0), nullptr);
  ASSERT_NE(fm_add_file_type(dims, 1, "Misc/Blob/B", 0), nullptr);

  Span s{};
  struct {
    FileModule *m;
    uint16_t subtype;
    uint32_t dim1;
    uint32_t seq;
    const char *name;
  } const cases[] = {
      {plant, 0, 0, 1, "P00001.plnt"},
      {plant, 0, 0, 100000, "P100000.plnt"},
      {dims, 1, 0, 7, "B00007"},            // no extension: no dot
      {dims, 0, 640, 3, "D640x480.Dim"},    // the module's own name
      {dims, 0, 0, 3, "D00003.Dim"},        // the module asks for the default
  };
  for (const auto &c : cases) {
    s.subtype = c.subtype;
    s.dim1 = c.dim1;
    s.dim2 = 480;
    EXPECT_EQ(fm_default_file_name(c.m, s, c.seq), c.name);
  }
  // Each extension is listed once lower-case and once upper-case, whatever its registered case, in
  // module order; the extensionless Blob type adds no pattern.
  std::vector<std::string> patterns = fm_name_patterns();
  EXPECT_EQ(patterns, (std::vector<std::string>{"*.plnt", "*.PLNT", "*.dim", "*.DIM"}));
}

// A file type's folder path and fm_register_path add (module id << 16 | subtype) pairs to every
// folder level. "Images" holds both RAF subtypes, while "Images/RAF" holds only subtype 0 from the
// file type's own path.
TEST_F(FmTest, FileTypesRegisterTheirFolderPaths) {
  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);
  FileModule *raw = fm_get_or_create(fm_id("RAF "));
  ASSERT_NE(fm_add_file_type(raw, 0, "Images/RAF/R.raf", 0), nullptr);
  fm_register_path(raw, "Images/Camera RAW", 1);
  const uint64_t raf0 = uint64_t{fm_id("RAF ")} << 16;
  EXPECT_EQ(fm_path_pairs("Images/RAF"), std::vector<uint64_t>{raf0});
  EXPECT_EQ(fm_path_pairs("Images"), (std::vector<uint64_t>{raf0, raf0 | 1}));
  EXPECT_EQ(fm_path_pairs("Misc"), std::vector<uint64_t>{uint64_t{PLANT_FM_ID} << 16});
  EXPECT_TRUE(fm_path_pairs("Movies").empty());
  // Paths with an empty part at either end, without a folder, empty, or seven levels deep are
  // refused.
  for (const char *bad : {"Images/RAF/", "/R.raf", "RAF", "", "A/B/C/D/E/F/G.x"})
    EXPECT_EQ(fm_add_file_type(raw, 2, bad, 0), nullptr) << bad;
}

// ---- End limit ----

TEST(EndLimit, MediumEndSizeLimitAndNextStrongStart) {
  // fm_end_limit takes the smallest of the medium's end, start + max and a next strong start
  // strictly after start. A bound of 0 means none. With start 1000, max 500 and end 10000, the
  // limit is 1500; a next start at 1200 lowers it to 1200.
  const uint64_t kMax = UINT64_MAX;
  struct {
    uint64_t start, medium_end;
    int64_t max;
    uint64_t next, limit;
  } const cases[] = {
      {1000, 10000, 0, 0, 10000},          // max 0: no limit of its own
      {1000, 10000, 500, 0, 1500},
      {1000, 10000, 50000, 0, 10000},
      {1000, 10000, 500, 1200, 1200},      // next strong start before the size limit
      {1000, 10000, 0, 9000, 9000},
      {1000, 10000, 0, 1000, 10000},       // a start at the candidate is not after it
      {1000, 10000, 0, 500, 10000},
      {1000, 10000, 0, 20000, 10000},
      {1000, 0, 0, 0, 0},                  // nothing bounds it
      {1000, 0, 4096, 0, 5096},
      {kMax - 10, 0, 100, 0, 0},           // start + max overflows: no size bound
      {kMax - 10, kMax, INT64_MAX, 0, kMax},
      {5000, 4000, 0, 0, 4000},            // a start past the end: the caller rejects it
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.medium_end << " " << c.max << " " << c.next);
    EXPECT_EQ(fm_end_limit(c.start, c.medium_end, c.max, c.next), c.limit);
  }
}

// ---- The rules every module's result goes through ----

TEST(ParseResult, MinimumsLeaveOutSmallShortAndTinyFilesOnly) {
  // Minimums are checked on bytes (end - start), duration and both dimensions. A duration below 0
  // means not measured, a dimension of 0 means unknown, and size_checked skips the byte minimum. A
  // file is below only when a measured value falls short.
  struct Case {
    const char *what;
    FmMinimums min;
    uint64_t bytes;
    double duration;
    uint32_t dim1, dim2;
    bool size_checked;
    bool below;
  } const cases[] = {
      {"no minimums", {}, 1, 0.5, 1, 1, false, false},
      {"fewer bytes", {1000, 0, 0}, 999, -1, 0, 0, false, true},
      {"enough bytes", {1000, 0, 0}, 1000, -1, 0, 0, false, false},
      {"size checked by the measure", {1000, 0, 0}, 10, -1, 0, 0, true, false},
      {"too short", {0, 10, 0}, 1, 9.5, 0, 0, false, true},
      {"long enough", {0, 10, 0}, 1, 10, 0, 0, false, false},
      {"duration not measured", {0, 10, 0}, 1, -1, 0, 0, false, false},
      {"narrow", {0, 0, 256}, 1, -1, 255, 1000, false, true},
      {"low", {0, 0, 256}, 1, -1, 1000, 255, false, true},
      {"large enough", {0, 0, 256}, 1, -1, 256, 256, false, false},
      {"unknown height", {0, 0, 256}, 1, -1, 300, 0, false, false},
      {"unknown size", {0, 0, 256}, 1, -1, 0, 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FmResult r;
    r.end = 5000 + c.bytes;
    r.duration = c.duration;
    r.dim1 = c.dim1;
    r.dim2 = c.dim2;
    r.size_checked = c.size_checked;
    EXPECT_EQ(fm_below_minimums(c.min, r, 5000), c.below);
  }
}

// fm_parse_result writes a span for a found file, and for a damaged or unreadable one marked
// SPAN_BAD with bytes past the start. It turns a found file without bytes into FM_NOT_THIS, and
// returns FM_TOO_SMALL under the module's minimums. A found file with no fence gets its end as
// fence; a bad file's fence stays at the start.
TEST(ParseResult, WritesFoundAndDamagedFilesAndNothingElse) {
  constexpr uint64_t kStart = 1000;
  constexpr uint8_t kParsed = SPAN_START | SPAN_PARSED;
  struct Case {
    const char *what;
    int status;
    uint64_t end;
    uint8_t flags;
    uint32_t dim1, dim2;
    uint64_t fence;
    int rc;
    bool written;
    uint8_t span_flags;
    uint64_t span_fence;
  } const cases[] = {
      {"whole", FM_FOUND, 3000, SPAN_END_FOUND, 640, 480, 0, FM_FOUND, true, kParsed | SPAN_END_FOUND, 3000},
      {"fence inside", FM_FOUND, 3000, 0, 640, 480, 1100, FM_FOUND, true, kParsed, 1100},
      {"damaged, kept", FM_NOT_THIS, 2000, SPAN_BAD, 640, 480, 0, FM_NOT_THIS, true, kParsed | SPAN_BAD, kStart},
      {"read error, kept", kVKStatusBeyondEnd, 2000, SPAN_BAD, 0, 0, 0, kVKStatusBeyondEnd, true,
       kParsed | SPAN_BAD, kStart},
      {"found with a read error inside", FM_FOUND, 2000, SPAN_BAD, 0, 0, 0, FM_FOUND, true, kParsed | SPAN_BAD,
       kStart},
      {"damaged without bytes", FM_NOT_THIS, kStart, SPAN_BAD, 640, 480, 0, FM_NOT_THIS, false, 0, 0},
      {"read error", kVKStatusBeyondEnd, 2000, 0, 640, 480, 0, kVKStatusBeyondEnd, false, 0, 0},
      {"not this", FM_NOT_THIS, 2000, SPAN_END_FOUND, 640, 480, 0, FM_NOT_THIS, false, 0, 0},
      {"found without bytes", FM_FOUND, kStart, SPAN_END_FOUND, 640, 480, 0, FM_NOT_THIS, false, 0, 0},
      {"too small", FM_FOUND, 3000, SPAN_END_FOUND, 100, 480, 0, FM_TOO_SMALL, false, 0, 0},
      {"damaged and too small", FM_NOT_THIS, 3000, SPAN_BAD, 640, 100, 0, FM_TOO_SMALL, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FileModule m;  // outside a scan: no strong starts, no names file
    // Minimum dimension 256, so dim1 100 or dim2 100 fails it, even for a damaged file.
    m.min_image_dim = 256;
    FmParse p;
    p.module = &m;
    p.start = kStart;
    p.span.start = p.span.end = kStart;
    p.span.flags = kParsed;
    FmResult r;
    r.status = c.status;
    r.end = c.end;
    r.flags = c.flags;
    r.dim1 = c.dim1;
    r.dim2 = c.dim2;
    r.fence = c.fence;
    r.date = 1700000000;
    EXPECT_EQ(fm_parse_result(&m, &p, r), c.rc);
    if (!c.written) {
      EXPECT_EQ(p.span.end, kStart);
      continue;
    }
    EXPECT_EQ(p.span.end, c.end);
    EXPECT_EQ(p.span.flags, c.span_flags);
    EXPECT_EQ(p.fence, c.span_fence);
    EXPECT_EQ(p.span.dim1, c.dim1);
    EXPECT_EQ(p.span.date, 1700000000u);
  }
}

// ---- Properties ----

struct PropCase {
  // One property change and the values the module and its type must show after it.
  const char *what;
  const char *node;  // null: nothing set
  int desc;
  int64_t value;
  int enabled;
  int64_t max_size;
  int32_t min_dim;
};

// Enabled is inherited down the tree, from the top node through the category to the module's own
// node. The size and dimension limits come only from the type's own node: a category value changes
// nothing, and an own maximum of 0 stays 0.
TEST_F(FmTest, ModuleReadsEnabledWithInheritanceAndLimitsFromItsOwnNode) {
  const PropCase cases[] = {
      {"defaults", nullptr, 0, 0, 1, 5000, 256},
      {"category off", "File Modules/Images", PK_ENABLED, 0, 0, 5000, 256},
      {"top off", "File Modules", PK_ENABLED, 0, 0, 5000, 256},
      {"category size", "File Modules/Images", PK_MAX_FILE_SIZE, 123, 1, 5000, 256},
      {"category dimension", "File Modules/Images", PK_MIN_IMAGE_DIM, 10, 1, 5000, 256},
      {"own size", "File Modules/Images/Fake", PK_MAX_FILE_SIZE, 777, 1, 777, 256},
      {"own size 0", "File Modules/Images/Fake", PK_MAX_FILE_SIZE, 0, 1, 0, 256},
      {"own dimension", "File Modules/Images/Fake", PK_MIN_IMAGE_DIM, 32, 1, 5000, 32},
      {"own off", "File Modules/Images/Fake", PK_ENABLED, 0, 0, 5000, 256},
  };
  // A fresh engine state for each case keeps one case's settings from reaching the next.
  std::optional<EngineStateScope> fresh;  // each case's own; the last one's stays for the end
  for (const PropCase &c : cases) {
    SCOPED_TRACE(c.what);
    fresh.emplace();
    fm_register_all();
    FileModule *m = fm_get_or_create(fm_id("fake"));
    FileTypeEntry *t = fm_add_file_type(m, 0, "Images/Fake/F.fke", 5000);
    ASSERT_NE(t, nullptr);
    // The type's default minimum is set before fm_load_all, which reads the property with this
    // default.
    t->default_min_dim = 256;
    fm_load_all();
    if (c.node) {
      ASSERT_EQ(prop_set_int(prop_node(c.node, false), c.desc, c.value), 0);
      bus_post("PrefsChanged", nullptr);  // the framework reloads
    }
    EXPECT_EQ(m->enabled, c.enabled);
    EXPECT_EQ(t->enabled, c.enabled);
    EXPECT_EQ(t->max_file_size, c.max_size);
    EXPECT_EQ(t->min_image_dim, c.min_dim);
  }
  // The user's own-node setting wins over a category switched off.
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Images", false), PK_ENABLED, 0), 0);
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Images/Fake", false), PK_ENABLED, 1), 0);
  fm_load_all();
  EXPECT_EQ(fm_find(fm_id("fake"))->enabled, 1);
  // After a reset of every property a category switch reaches its modules again.
  prop_reset_all();
  bus_post("PrefsChanged", nullptr);
  EXPECT_EQ(fm_find(fm_id("fake"))->enabled, 1);
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Images", false), PK_ENABLED, 0), 0);
  bus_post("PrefsChanged", nullptr);
  EXPECT_EQ(fm_find(fm_id("fake"))->enabled, 0);
}

// What a first read records on a node, per read mode.
TEST_F(FmTest, ValueFlagsOnFirstReads) {
  PropNode *parent = prop_node("A", true);
  PropNode *child = prop_node("A/B", true);
  ASSERT_TRUE(parent && child);
  // Without inheritance: specified with the default, and persisted.
  EXPECT_EQ(prop_get_int(child, PK_MAX_DIR_ENTRIES, 10, PROP_MARK), 10);
  EXPECT_EQ(prop_value_flags(child, PK_MAX_DIR_ENTRIES), PV_DEFAULT_RECORDED | PV_SPECIFIED | PV_MARK);
  std::string text;
  EXPECT_TRUE(prefs_copy_string("A/B", "max_dir_entries", &text));
  EXPECT_EQ(text, "10");
  // With inheritance: the nearest specified value; the node's own stays unspecified.
  ASSERT_EQ(prop_set_int(parent, PK_FILL_BYTE, 7), 0);
  // An inherited read returns the parent's 7, while the child only records its default and stays
  // unspecified.
  EXPECT_EQ(prop_get_int(child, PK_FILL_BYTE, 1, PROP_INHERIT), 7);
  EXPECT_EQ(prop_value_flags(child, PK_FILL_BYTE), PV_DEFAULT_RECORDED);
  // With inheritance and nothing specified above: the node's own default becomes specified.
  EXPECT_EQ(prop_get_int(child, PK_CHOWN, 1, PROP_INHERIT), 1);
  EXPECT_EQ(prop_value_flags(child, PK_CHOWN), PV_DEFAULT_RECORDED | PV_SPECIFIED);
  // Not persisted: never reaches the store.
  EXPECT_EQ(prop_get_int(child, PK_HFS_QS_BLOCKS, 5, PROP_NOT_PERSISTED), 5);
  EXPECT_FALSE(prefs_copy_string("A/B", "hfs_qs_blocks", &text));
  ASSERT_EQ(prop_set_int(child, PK_HFS_QS_BLOCKS, 6), 0);
  EXPECT_FALSE(prefs_copy_string("A/B", "hfs_qs_blocks", &text));
  // Booleans and 32-bit integers come back sign-extended from their width.
  EXPECT_EQ(prop_get_int(child, PK_TYPE_CODE, -2, 0), -2);
  EXPECT_EQ(prop_get_text(child, PK_EXTENSION, "jpg", 0), "jpg");
}

// Sets are checked against the property's type and width, refused sets leave the value alone,
// accepted ones are stored, and a reset clears them.
TEST_F(FmTest, SetsAreCheckedPersistedAndReset) {
  PropNode *n = prop_node("File Modules/Images/Fake", true);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(prop_get_int(n, PK_MAX_FILE_SIZE, 5000, 0), 5000);
  struct {
    int desc;
    double value;
    int rc;
  } const floats[] = {
      {PK_MAX_FILE_SIZE, 1.5, -1}, {PK_MAX_FILE_SIZE, 2.0, 0},     {PK_MIN_IMAGE_DIM, -0.25, -1},
      {PK_ENABLED, 1.0, 0},        {PK_MAX_FILE_SIZE, 1e300, -1},  {PK_EXTENSION, 1.0, -1},
  };
  for (const auto &f : floats) EXPECT_EQ(prop_set_float(n, f.desc, f.value), f.rc) << f.desc << " " << f.value;
  // Only the accepted 2.0 was stored.
  EXPECT_EQ(prop_get_int(n, PK_MAX_FILE_SIZE, 5000, 0), 2);
  EXPECT_NE(log_text().find("Setting integer property max_file_size to nonintegral value 1.500000 with truncation."),
            std::string::npos);
  // Values beyond the stored width or the text limit are refused, not cut.
  EXPECT_EQ(prop_set_int(n, PK_MIN_IMAGE_DIM, int64_t{1} << 32), -1);
  EXPECT_EQ(prop_set_int(n, PK_ENABLED, 2), -1);
  EXPECT_EQ(prop_set_text(n, PK_EXTENSION, "0123456789abcdef"), -1);
  EXPECT_EQ(prop_set_text(n, PK_EXTENSION, "0123456789abcde"), 0);
  EXPECT_EQ(prop_set_text(n, PK_MAX_FILE_SIZE, "12"), -1);

  std::string text;
  ASSERT_TRUE(prefs_copy_string("File Modules/Images/Fake", "max_file_size", &text));
  EXPECT_EQ(text, "2");

  // After the reset nothing is specified, so an inherited read falls back to the default 5000.
  prop_reset_all();
  EXPECT_EQ(prop_value_flags(n, PK_MAX_FILE_SIZE) & PV_SPECIFIED, 0);
  EXPECT_EQ(prop_get_int(n, PK_MAX_FILE_SIZE, 5000, PROP_INHERIT), 5000);
}

// A saved size survives a new engine state and a reload of the store, under another language. The
// node path stays "File Modules/Misc/Plant" while "File Modules" and "Misc" are translated, so
// stored settings are keyed by the untranslated path.
TEST_F(FmTest, PersistedSettingsSurviveARestartAndAChangeOfLanguage) {
  ASSERT_EQ(prefs_init(dir_.c_str()), 0);
  fm_register_all();
  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);
  ASSERT_EQ(prop_set_int(plant->types[0]->prop, PK_MAX_FILE_SIZE, 4321), 0);
  ASSERT_EQ(prefs_save_now(), 0);

  // A new process, in another language.
  plant_unregister();
  // renew stands for a new process: the registry and properties start again from the store.
  state_.renew();
  const char strings[] = "\"File Modules\" = \"Dateimodule\";\n\"Misc\" = \"Sonstiges\";\n";
  ASSERT_EQ(lstr_load(strings, sizeof strings - 1), 0);
  ASSERT_EQ(prefs_init(dir_.c_str()), 0);
  ASSERT_EQ(prefs_load(), 0);
  fm_register_all();
  plant = plant_register();
  ASSERT_NE(plant, nullptr);
  EXPECT_EQ(plant->types[0]->max_file_size, 4321);
  EXPECT_EQ(prop_value_flags(plant->types[0]->prop, PK_MAX_FILE_SIZE) & PV_SPECIFIED, PV_SPECIFIED);
  EXPECT_EQ(prop_node_path(plant->types[0]->prop), "File Modules/Misc/Plant");
}

// Registration again after the store changes reads the new store's values into the existing
// modules, without adding any.
TEST_F(FmTest, ANewEngineReadsTheSettingsOfItsStore) {
  fm_register_all();
  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);
  const int modules = fm_count();
  ASSERT_EQ(prop_set_int(plant->types[0]->prop, PK_MAX_FILE_SIZE, 4321), 0);
  // Misc switched off in the first store disables the plant module; the new store does not have
  // this, so enabled goes back to 1.
  ASSERT_EQ(prop_set_int(prop_node("File Modules/Misc", false), PK_ENABLED, 0), 0);
  fm_load_all();
  EXPECT_EQ(plant->enabled, 0);
  // Another store (another engine's settings), then registration again.
  ASSERT_EQ(prefs_init(dir_.c_str()), 0);
  ASSERT_EQ(prefs_set_int64("File Modules/Misc/Plant", "max_file_size", 99), 0);
  fm_register_all();
  EXPECT_EQ(fm_count(), modules);
  EXPECT_EQ(plant->types[0]->max_file_size, 99);
  EXPECT_EQ(plant->enabled, 1);
  // A second init of the same directory, with no save in between, gives back no size: 0.
  ASSERT_EQ(prefs_init(dir_.c_str()), 0);
  fm_register_all();
  EXPECT_EQ(plant->types[0]->max_file_size, 0);
}

// Node paths take at most six parts of at most 63 characters each, with no empty part, and lookups
// ignore case.
TEST_F(FmTest, NodePathsAreBounded) {
  const std::string c63(63, 'x'), c64(64, 'x');
  struct {
    std::string path;
    bool ok;
  } const cases[] = {
      {"A/B/C/D/E/F", true}, {"A/B/C/D/E/F/G", false}, {c63, true}, {"A/" + c64, false},
      {"A//B", false},       {"/A", false},            {"A/", false},
  };
  for (const auto &c : cases) EXPECT_EQ(prop_node(c.path.c_str(), true) != nullptr, c.ok) << c.path;
  EXPECT_EQ(prop_node("a/b/c/d/e/f", false), prop_node("A/B/C/D/E/F", false));  // case-insensitive
  PropNode *node = nullptr;
  int desc = -1;
  // prop_split_key takes the last part as the key name and the rest as an existing node; a key
  // alone, an unknown key or node, a leading slash and an empty text are refused.
  EXPECT_TRUE(prop_split_key("A/B/max_file_size", &node, &desc));
  EXPECT_EQ(node, prop_node("A/B", false));
  EXPECT_EQ(desc, PK_MAX_FILE_SIZE);
  for (const char *bad : {"A/B/no_such_key", "enabled", "Missing/enabled", "/enabled", ""})
    EXPECT_FALSE(prop_split_key(bad, &node, &desc)) << bad;
}

// While a scan is attached, a PrefsChanged post leaves loaded values alone; the reload happens
// when the scan detaches.
TEST_F(FmTest, PrefsChangedDuringAScanWaitsForItsEnd) {
  fm_register_all();
  FileModule *plant = plant_register();
  ASSERT_NE(plant, nullptr);
  int scan = 0;
  FmScan record;
  fm_attach_scan(&record, &scan, nullptr, nullptr);
  ASSERT_EQ(prop_set_int(plant->types[0]->prop, PK_MAX_FILE_SIZE, 99), 0);
  bus_post("PrefsChanged", nullptr);
  EXPECT_EQ(plant->types[0]->max_file_size, 0);  // unchanged while the scan runs
  fm_detach_scan(&record);
  EXPECT_EQ(plant->types[0]->max_file_size, 99);
}

// ---- Module information for the host ----

TEST_F(FmTest, ModuleInformationStream) {
  // Translations for the Enabled label, the plant's display name and the first choice of PK_CHOWN.
  const char strings[] = "\"Enabled\" = \"Aktiviert\";\n\"Plant\" = \"Pflanze\";\n\"None\" = \"Keine\";\n";
  ASSERT_EQ(lstr_load(strings, sizeof strings - 1), 0);
  fm_register_all();
  ASSERT_NE(plant_register(), nullptr);
  CXObject *s = fm_copy_info(0);
  ASSERT_NE(s, nullptr);
  uint64_t n = 0;
  ASSERT_EQ(bs_get_unsigned(s, BS_U32, &n), 1);
  ASSERT_EQ(n, static_cast<uint64_t>(PK_COUNT));
  for (int i = 0; i < PK_COUNT; ++i) {
    uint64_t type, pres, level;
    int64_t min, max;
    const char *key, *label, *desc, *choices;
    ASSERT_EQ(bs_get_unsigned(s, BS_U8, &type) + bs_get_unsigned(s, BS_U8, &pres) + bs_get_unsigned(s, BS_U8, &level), 3);
    ASSERT_EQ(bs_get_signed(s, BS_I64, &min) + bs_get_signed(s, BS_I64, &max), 2);
    ASSERT_EQ(bs_get_string(s, &key) + bs_get_string(s, &label) + bs_get_string(s, &desc) + bs_get_string(s, &choices), 4);
    EXPECT_STREQ(key, kPropDescriptors[i].key);
    if (i == PK_ENABLED) {
      EXPECT_EQ(type, 0u);
      EXPECT_EQ(level, 3u);
      EXPECT_EQ(max, 1);
      EXPECT_STREQ(label, "Aktiviert");
      EXPECT_STREQ(choices, "");
    }
    if (i == PK_CHOWN) {
      // Choices are separated by ':' and translated one by one; the second has no translation and
      // stays as it is.
      EXPECT_STREQ(choices, "Keine:For all items");
    }
  }
  ASSERT_EQ(bs_get_unsigned(s, BS_U32, &n), 1);
  bool found = false;
  for (uint64_t k = 0; k < n; ++k) {
    const char *path, *display;
    uint64_t nsrc, leaf, f0, f1, nval;
    const uint8_t *src;
    size_t len;
    ASSERT_EQ(bs_get_string(s, &path) + bs_get_string(s, &display), 2);
    ASSERT_EQ(bs_get_unsigned(s, BS_U32, &nsrc), 1);
    ASSERT_EQ(bs_get_data(s, &src, &len), 1);
    ASSERT_EQ(len, nsrc);
    ASSERT_EQ(bs_get_unsigned(s, BS_U8, &leaf) + bs_get_unsigned(s, BS_U8, &f0) + bs_get_unsigned(s, BS_U8, &f1), 3);
    ASSERT_EQ(bs_get_unsigned(s, BS_U32, &nval), 1);
    std::string p = path;
    for (uint64_t v = 0; v < nval; ++v) {
      uint64_t d, flags;
      ASSERT_EQ(bs_get_unsigned(s, BS_U8, &d), 1);
      ASSERT_LT(d, static_cast<uint64_t>(PK_COUNT));
      int64_t i = 0;
      double f = 0;
      const char *t = nullptr;
      // The width of each value follows its descriptor's type: booleans as i8, integers as i32 or
      // i64, floats as double, anything else as a string.
      switch (kPropDescriptors[d].type) {
        case PROP_BOOL: ASSERT_EQ(bs_get_signed(s, BS_I8, &i), 1); break;
        case PROP_INT32: ASSERT_EQ(bs_get_signed(s, BS_I32, &i), 1); break;
        case PROP_INT64: ASSERT_EQ(bs_get_signed(s, BS_I64, &i), 1); break;
        case PROP_FLOAT: ASSERT_EQ(bs_get_double(s, &f), 1); break;
        default: ASSERT_EQ(bs_get_string(s, &t), 1); break;
      }
      ASSERT_EQ(bs_get_unsigned(s, BS_U8, &flags), 1);
      if (p == "File Modules/Misc/Plant" && d == PK_MAX_FILE_SIZE) {
        EXPECT_EQ(i, 0);
        // Flags value 1 is the specified bit, and the plant's size is 0 in this state.
        EXPECT_EQ(flags, 1u);  // specified
      }
    }
    if (p == "File Modules/Misc/Plant") {
      found = true;
      EXPECT_STREQ(display, "Pflanze");
      EXPECT_EQ(leaf, 1u);
      ASSERT_EQ(nsrc, 1u);
      EXPECT_EQ(src[0], 1u);  // the built-in source
    }
  }
  EXPECT_TRUE(found);
  // The whole stream must be consumed: nothing after the last node.
  EXPECT_EQ(bs_position(s), bs_length(s));
  cx_release(s);
}

// ---- Bounded readers ----

TEST(Cursor, ByteCursorNeverReadsOutsideItsView) {
  // A read succeeds only when offset + width fits within the 16 bytes, with offsets near
  // UINT64_MAX refused rather than wrapping; a failed read leaves the output as it was. le32 at 12
  // reads bytes 12 to 15, the last that fit; 13 does not fit.
  auto data = std::make_unique<uint8_t[]>(16);  // exactly 16 bytes: any overread trips the sanitizer
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i + 1);
  ByteCursor c(data.get(), 16);
  const uint64_t kMax = UINT64_MAX;
  struct {
    uint64_t off;
    bool ok32;
  } const cases[] = {{0, true}, {12, true}, {13, false}, {16, false}, {17, false},
                     {kMax - 3, false}, {kMax - 2, false}, {kMax, false}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.off);
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(c.le32(t.off, &v), t.ok32);
    if (!t.ok32) {
      EXPECT_EQ(v, 0xDEADBEEFu);
    }
    EXPECT_EQ(c.ptr(t.off, 4) != nullptr, t.ok32);
  }
  uint32_t v = 0;
  // Bytes at 12 to 15 hold 13 to 16, so the big-endian read gives 0x0D0E0F10 and the little-endian
  // one 0x100F0E0D.
  ASSERT_TRUE(c.be32(12, &v));
  EXPECT_EQ(v, 0x0D0E0F10u);
  ASSERT_TRUE(c.le32(12, &v));
  EXPECT_EQ(v, 0x100F0E0Du);
  uint64_t w = 0;
  EXPECT_TRUE(c.be64(8, &w));
  EXPECT_FALSE(c.le64(9, &w));
  uint8_t b = 0;
  EXPECT_TRUE(c.u8(15, &b));
  EXPECT_FALSE(c.u8(16, &b));
  // An empty range at the view's end is allowed; one byte past it is not.
  EXPECT_TRUE(c.has(16, 0));
  EXPECT_FALSE(c.has(17, 0));
  uint64_t sum;
  EXPECT_FALSE(cur_add(kMax, 1, &sum));
  // 2^32 * 2^32 overflows 64 bits and is refused; 2^31 * 2 fits.
  EXPECT_FALSE(cur_mul(uint64_t{1} << 32, uint64_t{1} << 32, &sum));
  EXPECT_TRUE(cur_mul(uint64_t{1} << 31, 2, &sum));
}

// MediaCursor(m, 1000, 90000) allows reads in [1000, 90000): 89996 + 4 reaches 90000 exactly,
// while 89997 and 999 fall outside. A read across the end of its kWindow-byte window still
// succeeds.
TEST_F(FmTest, MediaCursorStopsAtItsLimitAndTheMediumEnd) {
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  std::string path = (dir_ / "m.img").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  Medium *m = media_create(path.c_str(), "m", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(media_open(m), 0);
  MediaCursor c(m, 1000, 90000);
  const uint64_t kMax = UINT64_MAX;
  struct {
    uint64_t pos;
    bool ok;
  } const cases[] = {{1000, true}, {999, false}, {89996, true}, {89997, false}, {90000, false},
                     {70000, true}, {1000 + MediaCursor::kWindow - 2, true}, {kMax - 2, false}, {kMax, false}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.pos);
    uint32_t v = 0;
    ASSERT_EQ(c.le32(t.pos, &v), t.ok);
    if (t.ok) {
      EXPECT_EQ(v, cur_le32(bytes.data() + t.pos));
    }
  }
  // Refusals for the limit are no read failures: failed() stays false.
  EXPECT_FALSE(c.failed());
  // Lowering the limit to 2000 allows a read at 1996 but not at 1998; a higher value afterwards
  // does not raise it again.
  c.lower_limit(2000);
  uint32_t v;
  EXPECT_FALSE(c.le32(1998, &v));
  EXPECT_TRUE(c.le32(1996, &v));
  c.lower_limit(500000);  // never raised
  EXPECT_FALSE(c.le32(1998, &v));
  // A limit past the medium's end: reads there fail instead of returning stale bytes.
  MediaCursor past(m, 99000, 200000);
  EXPECT_TRUE(past.le32(99996, &v));
  EXPECT_FALSE(past.le32(99998, &v));
  EXPECT_FALSE(past.le32(150000, &v));
  media_remove(m);
}

// The fake device reports the bytes from 4096 to 4608 as unreadable, so reads through the medium
// fail there. A failed read sets failed(), yet later reads outside the bad sector still succeed.
TEST_F(FmTest, MediaCursorReadsAroundAnUnreadableSector) {
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  std::string path = (dir_ / "bad.img").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  lvtest::FakeDevice dev;
  dev.file = path;
  dev.badFrom = 4096;
  dev.badTo = 4096 + 512;
  // Registering the device for this path, with the medium created as virtual, makes the fake
  // device serve the image's reads.
  ASSERT_EQ(vfile_register(path.c_str(), &lvtest::kFakeDeviceOps, &dev), 0);
  Medium *m = media_create(path.c_str(), "m", MEDIA_SOURCE_DISK_IMAGE,
                       MEDIA_CREATE_TEMPORARY | MEDIA_CREATE_VIRTUAL);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(media_open(m), 0);
  MediaCursor c(m, 0, bytes.size());
  uint32_t v = 0;
  // The 64 KiB window from 100 runs into the bad sector; the four bytes asked for do not.
  ASSERT_TRUE(c.le32(100, &v));
  EXPECT_EQ(v, cur_le32(bytes.data() + 100));
  // 4106 lies inside the bad sector, so the read fails and the cursor records it.
  EXPECT_FALSE(c.le32(4096 + 10, &v));  // inside the bad sector
  EXPECT_TRUE(c.failed());
  ASSERT_TRUE(c.le32(5000, &v));
  EXPECT_EQ(v, cur_le32(bytes.data() + 5000));
  media_remove(m);
  vfile_unregister(path.c_str());
}

}  // namespace
