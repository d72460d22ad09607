// Tests of the exFAT volume parser on volumes made by mkfs.exfat, filled by the test writer
// and checked by fsck.exfat, and on crafted damage.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fat/exfat_volume.h"
#include "fat/exfat_writer.h"
#include "fat/fat_tools.h"
#include "foundation/belog.h"
#include "support/test_files.h"

namespace {

using fattools::q;
using fattools::run;

using exfatw::fsck_clean;
using exfatw::have_tools;

std::string read_extents(FatStream *s, const FatExtentList &ext) {
  std::string out;
  for (const FatExtent &x : ext.all()) {
    std::string part(x.length, '\0');
    if (!s->read_at(x.start, part.data(), part.size())) return out + "<read error>";
    out += part;
  }
  return out;
}

struct Node {
  ExfatEntry e;
  std::string data;
  bool damaged = false;
};
using Tree = std::map<std::string, Node>;

struct Walk {
  Tree *tree;
  std::string prefix;
  std::set<uint32_t> *seen;
  int depth;
  unsigned options;
};

int walk_cb(ExfatVolume *v, const ExfatEntry &e, void *user) {
  auto *w = static_cast<Walk *>(user);
  std::string path = w->prefix + exfat_name(e) + (e.is_dir() ? "/" : "");
  Node n{e, {}, false};
  if (!e.is_dir()) {
    FatExtentList ext;
    if (e.deleted()) exfat_deleted_extents(v, e, &ext, &n.damaged);
    else exfat_file_extents(v, e, &ext);
    n.data = read_extents(v->stream, ext);
  }
  (*w->tree)[path] = n;
  if (e.is_dir() && w->depth < 64 && w->seen->insert(e.first_cluster).second) {
    Walk sub{w->tree, path, w->seen, w->depth + 1, w->options};
    exfat_parse_directory(v, &e, walk_cb, &sub, w->options);
  }
  return 1;
}

Tree walk(ExfatVolume *v, unsigned options) {
  Tree t;
  std::set<uint32_t> seen{v->root_cluster};
  Walk w{&t, "/", &seen, 0, options};
  exfat_parse_directory(v, nullptr, walk_cb, &w, options);
  return t;
}

struct Quiet : testing::Test {
  void SetUp() override { belog_set_console(false); }
  void TearDown() override { belog_reset(); }
};

struct Card {
  lvtest::TempDir dir{"lv-exfat"};
  std::string img = dir / "card.img";
  exfatw::Image w;
  exfatw::CameraCard cam;
  std::map<std::string, std::string> &files = cam.files;
  exfatw::Dir &dcim = cam.dcim;
  exfatw::Dir &canon = cam.canon;

  bool build() { return exfatw::make_volume(img, 4, 4096) && w.load(img) && cam.fill(w) && w.save(img); }
};

TEST_F(Quiet, LiveFilesComeBackByteIdenticalUnderTheirNamesAndFolders) {
  if (!have_tools()) GTEST_SKIP() << "exfatprogs missing";
  Card card;
  ASSERT_TRUE(card.build());
  ASSERT_TRUE(fsck_clean(card.img));
  std::string bytes = lvtest::read_file(card.img);
  FatMemoryStream s(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  ExfatVolume v(&s);
  ASSERT_TRUE(exfat_open(&v));
  EXPECT_FALSE(v.from_backup);
  EXPECT_EQ(v.label, "CARD");
  EXPECT_EQ(v.cluster_size, 4096u);
  Tree t = walk(&v, 0);
  std::map<std::string, std::string> got;
  for (const auto &[path, n] : t)
    if (!n.e.is_dir()) got[path] = n.data;
  EXPECT_EQ(got, card.files);
  EXPECT_TRUE(t.count("/DCIM/100CANON/"));
  // The fragmented movie is chained through every other cluster.
  ExfatEntry mov;
  ASSERT_TRUE(exfat_lookup(&v, "/dcim/100canon/mvi_0003.mov", &mov));
  FatExtentList ext;
  ASSERT_TRUE(exfat_file_extents(&v, mov, &ext));
  EXPECT_GT(ext.count(), 10u);
  EXPECT_FALSE(mov.flags & EXFAT_ENTRY_NO_FAT_CHAIN);
  // Lookup folds through the volume's up-case table, beyond ASCII.
  ExfatEntry e;
  EXPECT_TRUE(exfat_lookup(&v, "/DCIM/ÉTÉ À ZÜRICH, LE GRAND LAC BLEU — PHOTO 1.JPG", &e));
  EXPECT_TRUE(e.flags & EXFAT_ENTRY_NO_FAT_CHAIN);
  EXPECT_FALSE(exfat_lookup(&v, "/DCIM/nothing", &e));
  // 2024-05-17 10:20:31.5 at UTC+2 is 08:20:31 UTC.
  EXPECT_EQ(e.modified, 1715934031);
  EXPECT_EQ(e.modified_ms, 1500);
  EXPECT_EQ(e.valid_length, 9000u);
  uint64_t free_b = 0, used_b = 0;
  ASSERT_TRUE(exfat_free_used_bytes(&v, &free_b, &used_b));
  EXPECT_EQ(free_b + used_b, uint64_t(v.cluster_count) * v.cluster_size);
  EXPECT_GT(used_b, 160000u);
}

TEST_F(Quiet, DeletedFilesAndFoldersComeBackWithTheirNames) {
  if (!have_tools()) GTEST_SKIP() << "exfatprogs missing";
  Card card;
  ASSERT_TRUE(card.build());
  uint32_t chained = card.w.first_cluster(card.canon, u"IMG_0002.JPG");
  ASSERT_NE(chained, 0u);
  ASSERT_TRUE(card.w.remove(card.w.root(), u"notes.txt"));
  ASSERT_TRUE(card.w.remove(card.dcim, u"100CANON"));
  // A new file takes the freed clusters of the chained photo and the movie.
  ASSERT_TRUE(card.w.add_file(card.w.root(), u"NEW.BIN", fattools::content(40 * 4096, 9), false, 0,
                              chained));
  ASSERT_TRUE(card.w.save(card.img));
  ASSERT_TRUE(fsck_clean(card.img));
  std::string bytes = lvtest::read_file(card.img);
  FatMemoryStream s(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  ExfatVolume v(&s);
  ASSERT_TRUE(exfat_open(&v));
  Tree live = walk(&v, 0);
  EXPECT_FALSE(live.count("/notes.txt"));
  EXPECT_FALSE(live.count("/DCIM/100CANON/"));
  Tree all = walk(&v, EXFAT_WALK_DELETED);
  ASSERT_TRUE(all.count("/notes.txt"));
  EXPECT_TRUE(all["/notes.txt"].e.deleted());
  EXPECT_EQ(all["/notes.txt"].data, card.files["/notes.txt"]);
  ASSERT_TRUE(all.count("/DCIM/100CANON/IMG_0001.JPG"));
  const Node &img1 = all["/DCIM/100CANON/IMG_0001.JPG"];
  EXPECT_TRUE(img1.e.deleted());
  EXPECT_EQ(img1.data, card.files["/DCIM/100CANON/IMG_0001.JPG"]);
  EXPECT_FALSE(img1.damaged);
  // The chained and fragmented files were overwritten by NEW.BIN: flagged.
  EXPECT_TRUE(all["/DCIM/100CANON/IMG_0002.JPG"].damaged);
  EXPECT_TRUE(all["/DCIM/100CANON/MVI_0003.MOV"].damaged);
}

void put32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
}
// Rewrites the checksum sector of the boot region at byte at (512-byte sectors).
void reseal(std::string &b, size_t at) {
  uint32_t sum = exfat_boot_checksum(reinterpret_cast<const uint8_t *>(b.data() + at), 512);
  for (int i = 0; i < 128; ++i) put32(b, at + 11 * 512 + 4 * i, sum);
}

TEST_F(Quiet, BootRegionChecksumAndGeometry) {
  if (!have_tools()) GTEST_SKIP() << "exfatprogs missing";
  Card card;
  ASSERT_TRUE(card.build());
  const std::string good = lvtest::read_file(card.img);
  auto open = [](std::string &b, bool *backup) {
    FatMemoryStream s(reinterpret_cast<const uint8_t *>(b.data()), b.size());
    ExfatVolume v(&s);
    bool ok = exfat_open(&v);
    if (backup) *backup = v.from_backup;
    return ok;
  };
  // A byte of the main boot code changed: the checksum fails, the backup region serves.
  std::string b = good;
  b[200] ^= 0x5A;
  bool backup = false;
  ASSERT_TRUE(open(b, &backup));
  EXPECT_TRUE(backup);
  b[12 * 512 + 200] ^= 0x5A;
  EXPECT_FALSE(open(b, nullptr));
  // Absurd geometry, each sealed with a right checksum so that only the geometry is judged.
  struct Case {
    const char *what;
    size_t at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"sector shift 8", 108, {8}},       {"sector shift 13", 108, {13}},
      {"cluster shift 30", 109, {30}},    {"no FAT", 110, {0}},
      {"three FATs", 110, {3}},           {"FAT in the boot region", 80, {0, 0, 0, 0}},
      {"no clusters", 92, {0, 0, 0, 0}},  {"root cluster 1", 96, {1, 0, 0, 0}},
      {"root past the heap", 96, {0xFF, 0xFF, 0xFF, 0x00}},
      {"heap inside the FAT", 88, {1, 0, 0, 0}},
      {"volume shorter than its heap", 72, {0x10, 0, 0, 0, 0, 0, 0, 0}},
      {"clusters past the volume", 92, {0xFF, 0xFF, 0xFF, 0x0F}},
      {"a must-be-zero byte", 40, {1}},
      {"no signature", 510, {0}},
  };
  for (const Case &c : cases) {
    std::string m = good;
    for (size_t i = 0; i < c.bytes.size(); ++i) m[c.at + i] = char(c.bytes[i]);
    reseal(m, 0);
    for (size_t i = 0; i < c.bytes.size(); ++i) m[12 * 512 + c.at + i] = char(c.bytes[i]);
    reseal(m, 12 * 512);
    EXPECT_FALSE(open(m, nullptr)) << c.what;
  }
}

TEST_F(Quiet, HostileChainsFoldersAndEntrySetsEndWithAFiniteTree) {
  if (!have_tools()) GTEST_SKIP() << "exfatprogs missing";
  Card card;
  ASSERT_TRUE(card.build());
  // The chained photo's second cluster points at itself.
  uint32_t c = card.w.first_cluster(card.canon, u"IMG_0002.JPG");
  ASSERT_NE(c, 0u);
  card.w.set_fat(c, c);
  // The movie's chain leaves the volume.
  card.w.set_fat(card.w.first_cluster(card.canon, u"MVI_0003.MOV"), 0x7FFFFFF0);
  // A folder in DCIM points back at DCIM, with an absurd length.
  card.w.mkdir(card.dcim, u"LOOP");
  uint8_t *folder = card.w.entry_of(card.dcim, u"LOOP");
  ASSERT_NE(folder, nullptr);
  for (int i = 0; i < 4; ++i) folder[32 + 20 + i] = uint8_t(card.dcim.first >> (8 * i));
  for (int i = 0; i < 8; ++i) folder[32 + 24 + i] = 0xFF;
  // A folder whose length is zero holds nothing to read.
  card.w.mkdir(card.dcim, u"ZERO");
  uint8_t *zero = card.w.entry_of(card.dcim, u"ZERO");
  ASSERT_NE(zero, nullptr);
  for (int i = 0; i < 8; ++i) zero[32 + 8 + i] = zero[32 + 24 + i] = 0;
  // A live set whose checksum fails is still listed, flagged.
  uint8_t *notes = card.w.entry_of(card.w.root(), u"notes.txt");
  ASSERT_NE(notes, nullptr);
  notes[2] ^= 0xFF;
  // The last entry of the root claims 18 secondaries past the folder's end.
  uint8_t *last = card.w.bytes().data() + card.w.cluster_pos(card.w.root().first) + card.w.cluster_size() - 32;
  last[0] = 0x85;
  last[1] = 18;
  std::string bytes(card.w.bytes().begin(), card.w.bytes().end());
  FatMemoryStream s(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  ExfatVolume v(&s);
  ASSERT_TRUE(exfat_open(&v));
  Tree t = walk(&v, EXFAT_WALK_DELETED);
  EXPECT_LT(t.size(), 100u);
  ASSERT_TRUE(t.count("/notes.txt"));
  EXPECT_TRUE(t["/notes.txt"].e.flags & EXFAT_ENTRY_BAD_CHECKSUM);
  EXPECT_EQ(t["/notes.txt"].data, card.files["/notes.txt"]);
  const std::string img2 = "/DCIM/100CANON/IMG_0002.JPG";
  ASSERT_TRUE(t.count(img2));
  EXPECT_EQ(t[img2].data, card.files[img2].substr(0, 4096));
  EXPECT_EQ(t["/DCIM/100CANON/MVI_0003.MOV"].data, card.files["/DCIM/100CANON/MVI_0003.MOV"].substr(0, 4096));
  // A deleted set with a broken checksum but sound name and stream entries is listed.
  ASSERT_TRUE(card.w.remove(card.w.root(), u"empty.dat"));
  uint8_t *gone = nullptr;
  uint8_t *root = card.w.bytes().data() + card.w.cluster_pos(card.w.root().first);
  for (uint32_t i = 0; i < card.w.cluster_size(); i += 32)
    if (root[i] == 0x05) gone = root + i;
  ASSERT_NE(gone, nullptr);
  gone[2] ^= 0xFF;
  bytes.assign(card.w.bytes().begin(), card.w.bytes().end());
  FatMemoryStream s2(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  ExfatVolume v2(&s2);
  ASSERT_TRUE(exfat_open(&v2));
  Tree t2 = walk(&v2, EXFAT_WALK_DELETED);
  ASSERT_TRUE(t2.count("/empty.dat"));
  EXPECT_TRUE(t2["/empty.dat"].e.deleted());
  // Its stream entry broken: no longer listed.
  gone[32] = 0x00;
  bytes.assign(card.w.bytes().begin(), card.w.bytes().end());
  FatMemoryStream s3(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  ExfatVolume v3(&s3);
  ASSERT_TRUE(exfat_open(&v3));
  EXPECT_FALSE(walk(&v3, EXFAT_WALK_DELETED).count("/empty.dat"));
}

TEST_F(Quiet, MutatedVolumesNeverCrashOrHang) {
  if (!have_tools()) GTEST_SKIP() << "exfatprogs missing";
  Card card;
  ASSERT_TRUE(card.build());
  ASSERT_TRUE(card.w.remove(card.dcim, u"100CANON"));
  const std::string good(card.w.bytes().begin(), card.w.bytes().end());
  FatMemoryStream gs(reinterpret_cast<const uint8_t *>(good.data()), good.size());
  ExfatVolume gv(&gs);
  ASSERT_TRUE(exfat_open(&gv));
  const size_t fat = size_t(gv.fat_offset) * 512, heap = size_t(gv.heap_offset) * 512;
  std::mt19937 rng(14);
  for (int round = 0; round < 200; ++round) {
    std::string b = good;
    int n = 1 + int(rng() % 16);
    for (int i = 0; i < n; ++i) {
      size_t region = rng() % 3;
      size_t at = region == 0 ? rng() % 512 : region == 1 ? fat + rng() % 4096 : heap + rng() % (64 * 4096);
      b[at] = char(rng());
    }
    if (round % 2) reseal(b, 0);
    FatMemoryStream s(reinterpret_cast<const uint8_t *>(b.data()), b.size());
    ExfatVolume v(&s);
    if (!exfat_open(&v)) continue;
    Tree t = walk(&v, EXFAT_WALK_DELETED);
    EXPECT_LT(t.size(), 5000u) << round;
    ExfatEntry e;
    exfat_lookup(&v, "/DCIM/100CANON/IMG_0001.JPG", &e);
    uint64_t f = 0, u = 0;
    exfat_free_used_bytes(&v, &f, &u);
  }
}

}  // namespace

namespace {

// A stream that refuses large reads, and remembers the largest it served.
class SmallReads : public FatStream {
 public:
  SmallReads(const uint8_t *data, size_t size, size_t limit) : inner_(data, size), limit_(limit) {}
  uint64_t size() override { return inner_.size(); }
  bool seek(uint64_t pos) override { return inner_.seek(pos); }
  bool read(void *buf, size_t n) override {
    largest = std::max(largest, n);
    return n <= limit_ && inner_.read(buf, n);
  }
  uint64_t tell() override { return inner_.tell(); }
  size_t largest = 0;

 private:
  FatMemoryStream inner_;
  size_t limit_;
};

}  // namespace

// Large folders nested deep are read through a window: the walk never asks for a whole
// folder at once, so what it holds does not grow with the folders' sizes or their depth.
TEST_F(Quiet, DeepLargeFoldersAreReadThroughAWindow) {
  if (!have_tools()) GTEST_SKIP() << "exfatprogs missing";
  lvtest::TempDir dir("lv-exfat");
  const std::string img = dir / "card.img";
  ASSERT_TRUE(exfatw::make_volume(img, 16, 4096));
  exfatw::Image w;
  ASSERT_TRUE(w.load(img));
  exfatw::Dir d = w.root();
  std::string path = "/";
  for (int i = 0; i < 12; ++i) {
    std::u16string name = u"L" + std::u16string(1, char16_t(u'a' + i));
    d = w.mkdir(d, name, 64);  // 256 KiB each
    ASSERT_NE(d.first, 0u) << i;
    path += "L" + std::string(1, char('a' + i)) + "/";
  }
  // The file's entry set sits 150 KiB into its folder, behind benign entries: past the
  // first windows.
  uint8_t *folder = w.bytes().data() + w.cluster_pos(d.first);
  for (size_t off = 0; off < (150u << 10); off += 32) folder[off] = 0xA0;
  const std::string data = fattools::content(9000, 7);
  ASSERT_TRUE(w.add_file(d, u"bottom.jpg", data, false));
  std::vector<uint8_t> &bytes = w.bytes();
  SmallReads s(bytes.data(), bytes.size(), 128u << 10);
  ExfatVolume v(&s);
  ASSERT_TRUE(exfat_open(&v));
  Tree t = walk(&v, EXFAT_WALK_DELETED);
  ASSERT_TRUE(t.count(path + "bottom.jpg")) << t.size();
  EXPECT_EQ(t[path + "bottom.jpg"].data, data);
  EXPECT_LE(s.largest, size_t(128u << 10));
}

// Data lengths the volume cannot hold are clipped to its cluster heap and flagged.
TEST_F(Quiet, AbsurdDataLengthsAreClippedToTheVolume) {
  if (!have_tools()) GTEST_SKIP() << "exfatprogs missing";
  Card card;
  ASSERT_TRUE(card.build());
  for (uint64_t size : {0x7FFFFFFFFFFFFFFFull, 1ull << 62, ~0ull}) {
    SCOPED_TRACE(size);
    uint8_t *e = card.w.entry_of(card.w.root(), u"notes.txt");
    ASSERT_NE(e, nullptr);
    for (int i = 0; i < 8; ++i) e[32 + 8 + i] = e[32 + 24 + i] = uint8_t(size >> (8 * i));
    uint16_t sum = exfat_set_checksum(e, size_t(e[1]) + 1);
    e[2] = uint8_t(sum);
    e[3] = uint8_t(sum >> 8);
    FatMemoryStream s(card.w.bytes().data(), card.w.bytes().size());
    ExfatVolume v(&s);
    ASSERT_TRUE(exfat_open(&v));
    Tree t = walk(&v, 0);
    ASSERT_TRUE(t.count("/notes.txt"));
    const ExfatEntry &n = t["/notes.txt"].e;
    EXPECT_TRUE(n.flags & EXFAT_ENTRY_BAD_SIZE);
    EXPECT_FALSE(n.flags & EXFAT_ENTRY_BAD_CHECKSUM);
    EXPECT_EQ(n.data_length, uint64_t(v.cluster_count) * v.cluster_size);
    EXPECT_LE(n.valid_length, n.data_length);
    // The rest of the card is untouched by it.
    EXPECT_EQ(t["/DCIM/100CANON/IMG_0001.JPG"].data, card.files["/DCIM/100CANON/IMG_0001.JPG"]);
  }
}
