// Tests of the exFAT volume parser on volumes made by mkfs.exfat, filled by the test writer
// and checked by fsck.exfat, and on crafted damage.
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

  bool build() { return exfatw::make_volume(img, 32, 4096) && w.load(img) && cam.fill(w) && w.save(img); }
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

}  // namespace
