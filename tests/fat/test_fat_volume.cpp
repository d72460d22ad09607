// Tests of the FAT volume parser: boot-sector rules, FAT lookups, directory walks, names and
// extents, on crafted bytes and on images made by mkfs.fat and mtools.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fat/fat_volume.h"
#include "fat/fat_craft.h"
#include "fat/fat_tools.h"
#include "foundation/belog.h"
#include "support/test_files.h"

namespace {

// Turns belog console output off before each test and resets belog after it, so crafted volumes
// that are meant to fail parsing don't print, and no logging setting carries into the next test.
struct Quiet : testing::Test {
  void SetUp() override { belog_set_console(false); }
  void TearDown() override { belog_reset(); }
};

// Every entry below the root by path ("/DCIM/", "/DCIM/A.JPG"), walked with a visited set.
struct TreeEntry {
  FatDirEntry entry;
  std::string data;  // files: the bytes their extents cover
  // Set only for deleted files, from fat_deleted_extents; stays false for live files and for
  // folders.
  bool damaged = false;
};
using Tree = std::map<std::string, TreeEntry>;

// Reads each extent in list order and joins the bytes. On the first failed read it returns what
// was read so far plus the marker "<read error>", so a later comparison with the expected bytes
// fails visibly instead of just coming up short. An empty list gives "".
std::string read_extents(FatStream *s, const FatExtentList &ext) {
  std::string out;
  for (size_t i = 0; i < ext.count(); ++i) {
    std::string part(ext.get(i).length, '\0');
    if (!s->read_at(ext.get(i).start, part.data(), part.size())) return out + "<read error>";
    out += part;
  }
  return out;
}

// Context handed to walk_cb through its user pointer. tree and seen are shared by every level of
// one walk; prefix and depth belong to one folder.
struct WalkCtx {
  Tree *tree;
  std::string prefix;
  std::set<uint32_t> *seen;
  int depth;
  unsigned options;
};

// Called once per directory entry. Anything that is not a file or a folder (labels, free slots) is
// skipped. Files are recorded with their bytes; folders are recorded and then walked recursively
// with a child context. It returns 1 in every case.
int walk_cb(FatVolume *v, unsigned options, const FatDirEntry *e, const FatDirEntry *, void *user) {
  auto *w = static_cast<WalkCtx *>(user);
  if (e->kind != FAT_KIND_FILE && e->kind != FAT_KIND_DIR) return 1;
  // fat_entry_name gives the long name when there is one, else the short name, so keys look like
  // "/Image.jpg" or "/?MAGE2.JPG".
  std::string path = w->prefix + fat_entry_name(*e);
  if (e->kind == FAT_KIND_FILE) {
    TreeEntry t{*e, {}, false};
    FatExtentList ext;
    // Deleted files get their extents from fat_deleted_extents, which also reports whether the
    // clusters look reused. Live files follow the FAT chain through fat_file_extents.
    if (e->flags & FAT_ENTRY_DELETED) fat_deleted_extents(v, *e, &ext, &t.damaged);
    else fat_file_extents(v, *e, &ext);
    t.data = read_extents(v->stream, ext);
    (*w->tree)[path] = t;
    return 1;
  }
  (*w->tree)[path + "/"] = TreeEntry{*e, {}, false};
  // seen holds first clusters for the whole walk, so a folder whose cluster was already entered is
  // listed but not entered again. In HostileChainsEndQuickly, CYCLE enters cluster 60, and its
  // entry BACK (also 60) is recorded as "/CYCLE/BACK/" and then stops here. The depth cap of 64
  // bounds nesting that the set cannot catch.
  if (w->depth >= 64 || !w->seen->insert(e->first_cluster).second) return 1;
  bool deleted = e->flags & FAT_ENTRY_DELETED;
  // Deleting an entry frees its FAT chain, so a deleted folder is entered only when its first
  // cluster still holds a directory. It is then walked with FAT_WALK_FIRST_CLUSTER added, limiting
  // the walk to that cluster.
  if (deleted && !fat_dir_cluster_intact(v, e->first_cluster)) return 1;
  WalkCtx sub{w->tree, path + "/", w->seen, w->depth + 1, w->options};
  // The callback's own options are passed down, plus the first-cluster flag for deleted folders
  // only, so FAT_WALK_DELETED given at the root reaches every level.
  fat_parse_directory(v, 0, e, walk_cb, &sub,
                      options | (deleted ? FAT_WALK_FIRST_CLUSTER : 0u));
  return 1;
}

// Walks from the root (nullptr entry) with depth 0 and a fresh visited set, and returns every file
// and folder below it keyed by path in sorted order.
Tree walk_all(FatVolume *v, unsigned options = 0) {
  Tree tree;
  std::set<uint32_t> seen;
  WalkCtx root{&tree, "/", &seen, 0, options};
  fat_parse_directory(v, 0, nullptr, walk_cb, &root, options);
  return tree;
}

// ---- Boot sector ----------------------------------------------------------------------

struct BootCase {
  // Label printed when a case fails.
  const char *what;
  // Breaks exactly one field of an otherwise sound sector.
  void (*mutate)(std::vector<uint8_t> &b);
  // Whether fat_parse_boot_sector must succeed after the mutation.
  bool accepted;
};

// The mutations write the standard boot-sector offsets: 0 jump, 11 bytes per sector, 13 sectors
// per cluster, 14 reserved sectors, 16 FAT count, 19 and 32 the 16- and 32-bit totals, 21 media,
// 22 sectors per FAT, 510–511 signature. One signature byte alone is accepted; both zero are not.
// A 128-sector cluster is 65536 bytes, over the 32 KiB limit. Two sectors per FAT hold 512
// two-byte entries, far fewer than the 5002 that 5000 clusters need.
TEST_F(Quiet, BootSectorRulesEachBrokenOnce) {
  const BootCase cases[] = {
      {"sound", [](std::vector<uint8_t> &) {}, true},
      {"jump E9", [](std::vector<uint8_t> &b) { b[0] = 0xE9; b[2] = 0; }, true},
      {"jump EB without 90", [](std::vector<uint8_t> &b) { b[2] = 0x00; }, false},
      {"no jump", [](std::vector<uint8_t> &b) { b[0] = 0x00; }, false},
      {"only 55", [](std::vector<uint8_t> &b) { b[511] = 0x00; }, true},
      {"only AA", [](std::vector<uint8_t> &b) { b[510] = 0x00; }, true},
      {"neither 55 nor AA", [](std::vector<uint8_t> &b) { b[510] = 0; b[511] = 0; }, false},
      {"bytes per sector 768", [](std::vector<uint8_t> &b) { fatcraft::put16(&b[11], 768); }, false},
      {"sectors per cluster 3", [](std::vector<uint8_t> &b) { b[13] = 3; }, false},
      {"sectors per cluster 0", [](std::vector<uint8_t> &b) { b[13] = 0; }, false},
      {"cluster over 32 KiB", [](std::vector<uint8_t> &b) { b[13] = 128; }, false},
      {"no reserved sectors", [](std::vector<uint8_t> &b) { fatcraft::put16(&b[14], 0); }, false},
      {"no FATs", [](std::vector<uint8_t> &b) { b[16] = 0; }, false},
      {"media F1", [](std::vector<uint8_t> &b) { b[21] = 0xF1; }, false},
      {"media F0", [](std::vector<uint8_t> &b) { b[21] = 0xF0; }, true},
      {"both totals set", [](std::vector<uint8_t> &b) { fatcraft::put32(&b[32], 9000); }, false},
      {"no total", [](std::vector<uint8_t> &b) { fatcraft::put16(&b[19], 0); }, false},
      {"sectors per FAT 0", [](std::vector<uint8_t> &b) { fatcraft::put16(&b[22], 0); }, false},
      {"first data sector past the total",
       [](std::vector<uint8_t> &b) { fatcraft::put16(&b[22], 60000); }, false},
      {"FAT too small for its clusters",
       [](std::vector<uint8_t> &b) { fatcraft::put16(&b[22], 2); }, false},
  };
  // 5000 clusters lies between the 4085 and 65525 thresholds, so the sound sector is FAT16.
  fatcraft::Geometry g;
  g.clusters = 5000;
  for (const BootCase &c : cases) {
    std::vector<uint8_t> b = fatcraft::boot_sector(g);
    c.mutate(b);
    // No stream is attached; the parser works only on the buffer passed in.
    FatVolume v(nullptr);
    int type = -1;
    EXPECT_EQ(fat_parse_boot_sector(&v, b.data(), b.size(), &type), c.accepted) << c.what;
  }
  std::vector<uint8_t> b = fatcraft::boot_sector(g);
  FatVolume v(nullptr);
  // One byte short of a sector is rejected, and the type output may be null.
  EXPECT_FALSE(fat_parse_boot_sector(&v, b.data(), 511, nullptr)) << "short sector";
}

// The type comes from the cluster count alone: under 4085 is FAT12, under 65525 is FAT16, and
// anything higher is FAT32. Each boundary is checked on both sides, plus a one-cluster volume.
TEST_F(Quiet, TypeFollowsClusterCountThresholds) {
  const struct { uint64_t clusters; int bits; int type; } cases[] = {
      {4084, 12, FAT_TYPE_12}, {4085, 16, FAT_TYPE_16}, {65524, 16, FAT_TYPE_16},
      {65525, 32, FAT_TYPE_32}, {1, 12, FAT_TYPE_12},
  };
  for (const auto &c : cases) {
    fatcraft::Geometry g;
    g.bits = c.bits;
    g.clusters = c.clusters;
    // A FAT32 root lives in the cluster chain, so its boot sector has no fixed root entry count.
    if (c.bits == 32) g.root_entries = 0;
    std::vector<uint8_t> b = fatcraft::boot_sector(g);
    FatVolume v(nullptr);
    int type = -1;
    ASSERT_TRUE(fat_parse_boot_sector(&v, b.data(), b.size(), &type)) << c.clusters;
    EXPECT_EQ(type, c.type) << c.clusters;
    EXPECT_EQ(v.cluster_count, c.clusters);
  }
}

// Worked number: the data area starts at fds = 32 + 2 × sectors per FAT. Cluster 50,000,000 then
// lies at (fds + 64 × 49,999,998) × 512 bytes. That is about 1.64 × 10^12 bytes, past 2^40, and
// the sector count alone (3.2 × 10^9) would overflow 32 bits when multiplied by 512.
TEST_F(Quiet, GeometryIsComputedIn64Bits) {
  // A 2 TB FAT32 volume: cluster offsets lie far past 4 GiB.
  fatcraft::Geometry g;
  g.bits = 32;
  g.root_entries = 0;
  g.reserved = 32;
  g.sectors_per_cluster = 64;
  g.clusters = 60000000;
  std::vector<uint8_t> b = fatcraft::boot_sector(g);
  FatVolume v(nullptr);
  ASSERT_TRUE(fat_parse_boot_sector(&v, b.data(), b.size(), nullptr));
  uint64_t off = 0;
  ASSERT_TRUE(fat_cluster_offset(&v, 50000000, &off));
  uint64_t fds = 32 + 2ull * fatcraft::fat_sectors_for(g);
  EXPECT_EQ(off, (fds + 64ull * (50000000 - 2)) * 512);
  EXPECT_GT(off, 1ull << 40);
  // Data clusters are numbered 2 to cluster_count + 1, so 1 and 60,000,002 both lie outside.
  EXPECT_FALSE(fat_cluster_offset(&v, 1, &off));
  EXPECT_FALSE(fat_cluster_offset(&v, 60000002, &off));
  uint64_t geo = 0;
  ASSERT_TRUE(fat_geometry(&v, FAT_GEO_CLUSTER_COUNT, &geo));
  EXPECT_EQ(geo, 60000000u);
  ASSERT_TRUE(fat_geometry(&v, FAT_GEO_ROOT_OFFSET, &geo));
  // The reported root offset equals the byte offset of the first data sector.
  EXPECT_EQ(geo, fds * 512);
}

// For a FAT16 volume the fixed root directory comes right after the reserved sectors and both FAT
// copies: (4 + 2 × sectors_per_fat) × 512. The crafted volume's own computation is used as a
// second check.
TEST_F(Quiet, RootDirectoryFollowsReservedSectorsAndFats) {
  fatcraft::Geometry g;
  g.reserved = 4;
  g.clusters = 5000;
  fatcraft::Volume vol(g);
  FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
  FatVolume v(&s);
  ASSERT_TRUE(fat_valid(&v));
  EXPECT_EQ(v.root_dir_offset, (4 + 2ull * v.sectors_per_fat) * 512);
  EXPECT_EQ(v.root_dir_offset, vol.root_offset());
}

// fat_valid checks FAT entries 0 and 1. Entry 0 must carry the boot sector's media byte in its low
// byte, and 0xFFF0 carries F0.
TEST_F(Quiet, FatCheckOfTheFirstTwoEntries) {
  fatcraft::Geometry g;
  g.clusters = 5000;
  {
    fatcraft::Volume vol(g);
    vol.set_fat(0, 0xFFF0);  // media byte F8 expected
    FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
    FatVolume v(&s);
    EXPECT_FALSE(fat_valid(&v));
  }
  {
    fatcraft::Volume vol(g);
    // An arbitrary value in entry 1 is refused.
    vol.set_fat(1, 0x1234);
    FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
    FatVolume v(&s);
    EXPECT_FALSE(fat_valid(&v));
  }
  {
    // Clean-shutdown and error bits cleared, as a card pulled from a camera leaves them.
    fatcraft::Volume vol(g);
    // 0x3FFF is 0xFFFF with the top two flag bits of a FAT16 entry 1 cleared, and it must still be
    // accepted.
    vol.set_fat(1, 0x3FFF);
    FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
    FatVolume v(&s);
    EXPECT_TRUE(fat_valid(&v));
  }
}

// ---- FAT entries --------------------------------------------------------------------------

TEST_F(Quiet, Fat12EntriesArePacked) {
  fatcraft::Geometry g;
  g.bits = 12;
  g.clusters = 2000;
  fatcraft::Volume vol(g);
  uint8_t *fat = vol.bytes().data() + vol.fat_offset();
  fat[3] = 0x23; fat[4] = 0x61; fat[5] = 0x45;
  FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
  FatVolume v(&s);
  ASSERT_TRUE(fat_valid(&v));
  uint32_t next = 0;
  ASSERT_TRUE(fat_next_cluster(&v, 2, 0, &next));
  EXPECT_EQ(next, 0x123u);
  ASSERT_TRUE(fat_next_cluster(&v, 3, 0, &next));
  EXPECT_EQ(next, 0x456u);
  // Cluster 1 is reserved and not a chain member.
  EXPECT_FALSE(fat_next_cluster(&v, 1, 0, &next));
  // The third argument selects the FAT copy, so copy index 2 fails with two copies.
  EXPECT_FALSE(fat_next_cluster(&v, 2, 2, &next)) << "only two FAT copies";
}

// Raw values are mapped to FAT_CLUSTER_BAD and FAT_CLUSTER_END per width: 0xFF7/0xFFF7/0x0FFFFFF7
// mean bad, and anything from 0xFF8/0xFFF8/0x0FFFFFF8 up means end. FAT32 values are masked to 28
// bits first, so 0xFFFFFFFF is an end mark and 0xF0000009 reads as 9.
TEST_F(Quiet, ChainValuesAreMaskedAndNormalised) {
  const struct { int bits; uint64_t clusters; uint32_t raw; uint32_t expect; } cases[] = {
      {12, 2000, 0xFF7, FAT_CLUSTER_BAD},  {12, 2000, 0xFF8, FAT_CLUSTER_END},
      {16, 5000, 0xFFF7, FAT_CLUSTER_BAD}, {16, 5000, 0xFFFA, FAT_CLUSTER_END},
      {32, 66000, 0x0FFFFFF7, FAT_CLUSTER_BAD}, {32, 66000, 0xFFFFFFFF, FAT_CLUSTER_END},
      {32, 66000, 0xF0000009, 9},  // reserved top bits are not part of the value
  };
  for (const auto &c : cases) {
    fatcraft::Geometry g;
    g.bits = c.bits;
    g.clusters = c.clusters;
    if (c.bits == 32) g.root_entries = 0;
    fatcraft::Volume vol(g);
    vol.set_fat(5, c.raw);
    FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
    FatVolume v(&s);
    ASSERT_TRUE(fat_valid(&v)) << c.bits;
    uint32_t next = 0;
    ASSERT_TRUE(fat_next_cluster(&v, 5, 0, &next));
    EXPECT_EQ(next, c.expect) << c.bits << " " << std::hex << c.raw;
    // The same normalised value must come from the second copy.
    ASSERT_TRUE(fat_next_cluster(&v, 5, 1, &next)) << "second copy";
    EXPECT_EQ(next, c.expect);
  }
}

// ---- Extents ------------------------------------------------------------------------------

TEST_F(Quiet, ExtentsOfAFragmentedFileMergeIntoRuns) {
  fatcraft::Geometry g;
  g.sectors_per_cluster = 8;
  g.clusters = 5000;
  fatcraft::Volume vol(g);
  vol.chain({5, 6, 9});
  vol.put_entry(0, 0, "FILE    BIN", 0x20, 5, 10000);
  FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
  FatVolume v(&s);
  ASSERT_TRUE(fat_valid(&v));
  std::vector<FatDirEntry> files;
  ASSERT_TRUE(fat_list(&v, "/", &files));
  ASSERT_EQ(files.size(), 1u);
  FatExtentList ext;
  ASSERT_TRUE(fat_file_extents(&v, files[0], &ext));
  ASSERT_EQ(ext.count(), 2u);
  EXPECT_EQ(ext.get(0).start, vol.cluster_offset(5));
  EXPECT_EQ(ext.get(0).length, 8192u);
  EXPECT_EQ(ext.get(1).start, vol.cluster_offset(9));
  EXPECT_EQ(ext.get(1).length, 1808u);
  EXPECT_EQ(ext.total(), 10000u);
}

// Each chain is followed only while it makes progress and stays inside the volume, with 512-byte
// clusters. SELF loops on 10 and yields one cluster. PINGPONG yields 20 and 21. SHORT stops at its
// end mark after two clusters despite a 100000-byte size. FREED stops at the free entry after
// cluster 40. OUTSIDE starts past the last cluster and yields nothing. The time bound checks that
// the 4 GB size is not read cluster by cluster.
TEST_F(Quiet, HostileChainsEndQuickly) {
  fatcraft::Geometry g;
  g.clusters = 5000;
  fatcraft::Volume vol(g);
  vol.set_fat(10, 10);              // c -> c
  vol.set_fat(20, 21);              // A -> B -> A
  vol.set_fat(21, 20);
  vol.chain({30, 31});              // two clusters for a much larger file
  vol.set_fat(40, 0);               // a chain into a free cluster
  vol.put_entry(0, 0, "SELF    BIN", 0x20, 10, 4000000000u);
  vol.put_entry(0, 1, "PINGPONGBIN", 0x20, 20, 3000000);
  vol.put_entry(0, 2, "SHORT   BIN", 0x20, 30, 100000);
  vol.put_entry(0, 3, "FREED   BIN", 0x20, 40, 5000);
  vol.put_entry(0, 4, "OUTSIDE BIN", 0x20, 900000, 5000);
  // Folders: one loops on itself through its chain, one holds an entry pointing back at it.
  vol.set_fat(50, 50);
  vol.put_dots(50, 0);
  vol.put_entry(0, 5, "LOOPDIR    ", 0x10, 50, 0);
  vol.chain({60});
  vol.put_dots(60, 0);
  vol.put_entry(60, 2, "BACK       ", 0x10, 60, 0);
  vol.put_entry(60, 3, "UP         ", 0x10, 0, 0);
  vol.put_entry(0, 6, "CYCLE      ", 0x10, 60, 0);
  FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
  FatVolume v(&s);
  ASSERT_TRUE(fat_valid(&v));
  auto t0 = std::chrono::steady_clock::now();
  Tree tree = walk_all(&v);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(tree["/SELF.BIN"].data.size(), 512u);
  EXPECT_EQ(tree["/PINGPONG.BIN"].data.size(), 1024u);
  EXPECT_EQ(tree["/SHORT.BIN"].data.size(), 1024u);
  EXPECT_EQ(tree["/FREED.BIN"].data.size(), 512u);
  EXPECT_EQ(tree["/OUTSIDE.BIN"].data.size(), 0u);
  // LOOPDIR's chain points to itself, yet it is listed once and the walk ends.
  EXPECT_TRUE(tree.count("/LOOPDIR/"));
  EXPECT_TRUE(tree.count("/CYCLE/BACK/"));
  // A loose bound showing that neither looping folder multiplied its entries.
  EXPECT_LT(tree.size(), 20u);
}

// A failing card flips bits in one copy of the table: where the first copy's chain is broken
// and the second's covers the file, the second gives it; a first copy that covers the file
// is kept, and a chain broken in both stays as far as the first copy goes.
TEST_F(Quiet, ABrokenChainIsTakenFromTheSecondTable) {
  // Describes one table corruption and the bytes the file must then read back.
  struct Case {
    const char *what;
    uint32_t fats;
    std::vector<std::pair<uint32_t, uint32_t>> first;   // entries written in the first copy only
    std::vector<std::pair<uint32_t, uint32_t>> second;  // and in the second copy only
    std::vector<uint32_t> expect;                       // the clusters the file gets
  };
  // The file: clusters 5 -> 6 -> 9 -> 10, 4 clusters of 512 bytes.
  const std::vector<Case> cases = {
      {"both copies sound", 2, {}, {}, {5, 6, 9, 10}},
      {"a loop in the first", 2, {{6, 5}}, {}, {5, 6, 9, 10}},
      {"an early end in the first", 2, {{6, 0xFFFF}}, {}, {5, 6, 9, 10}},
      {"a free cluster in the first", 2, {{9, 0}}, {}, {5, 6, 9, 10}},
      {"out of the volume in the first", 2, {{6, 0xFFF0}}, {}, {5, 6, 9, 10}},
      {"the first sound, the second differs", 2, {}, {{6, 7}}, {5, 6, 9, 10}},
      {"broken in both", 2, {{6, 0xFFFF}}, {{9, 9}}, {5, 6}},
      {"one table only", 1, {{6, 0xFFFF}}, {}, {5, 6}},
  };
  // Each case rebuilds the volume, so writes from one case never leak into the next.
  for (const Case &c : cases) {
    fatcraft::Geometry g;
    g.fats = c.fats;
    fatcraft::Volume vol(g);
    vol.chain({5, 6, 9, 10});
    // Each cluster 2..12 is filled with its own letter, 'a' + k, so the bytes read back show
    // exactly which clusters the extents used.
    for (uint32_t k = 2; k <= 12; ++k)
      std::memset(vol.bytes().data() + vol.cluster_offset(k), int('a' + k), vol.cluster_size());
    // FAT16 entries are two bytes, so cluster at sits at 2 × at inside the chosen copy. Writing
    // raw keeps the other copy untouched.
    for (const auto &[at, value] : c.first) fatcraft::put16(vol.bytes().data() + vol.fat_offset(0) + 2 * at, value);
    for (const auto &[at, value] : c.second) fatcraft::put16(vol.bytes().data() + vol.fat_offset(1) + 2 * at, value);
    vol.put_entry(0, 0, "PHOTO   JPG", 0x20, 5, 4 * 512);
    FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
    FatVolume v(&s);
    ASSERT_TRUE(fat_valid(&v)) << c.what;
    std::vector<FatDirEntry> files;
    ASSERT_TRUE(fat_list(&v, "/", &files)) << c.what;
    ASSERT_EQ(files.size(), 1u) << c.what;
    FatExtentList ext;
    ASSERT_TRUE(fat_file_extents(&v, files[0], &ext)) << c.what;
    std::string expect;
    // Expected bytes: one 512-byte cluster of letter 'a' + k per cluster the file should get. For
    // "broken in both", that is clusters 5 and 6 only: 1024 bytes.
    for (uint32_t k : c.expect) expect += std::string(512, char('a' + k));
    EXPECT_EQ(read_extents(&s, ext), expect) << c.what;
  }
}

// ---- Names --------------------------------------------------------------------------------

TEST_F(Quiet, ShortNamesWithCaseBitsAndMarks) {
  fatcraft::Geometry g;
  fatcraft::Volume vol(g);
  vol.put_entry(0, 0, "README  TXT", 0x20, 0, 0, 0x08);   // base lower case
  vol.put_entry(0, 1, "README  TXT", 0x20, 0, 0, 0x10);   // extension lower case
  vol.put_entry(0, 2, "NOEXT      ", 0x22, 0, 0);         // hidden
  vol.put_entry(0, 3, "\x05" "BC     TXT", 0x20, 0, 0);   // 0x05 stands for 0xE5
  vol.put_entry(0, 4, "bad     TXT", 0x20, 0, 0);         // lower-case bytes are invalid
  vol.put_entry(0, 5, "MY CARD    ", 0x08, 0, 0);         // label
  FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
  FatVolume v(&s);
  ASSERT_TRUE(fat_valid(&v));
  std::vector<FatDirEntry> entries;
  fat_parse_directory(
      &v, 0, nullptr,
      [](FatVolume *, unsigned, const FatDirEntry *e, const FatDirEntry *, void *u) {
        // Free slots are left out; labels and invalid-but-kept entries stay in, so the indexes
        // below match the slots written.
        if (e->kind != FAT_KIND_FREE) static_cast<std::vector<FatDirEntry> *>(u)->push_back(*e);
        return 1;
      },
      &entries, 0);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_STREQ(entries[0].short_name, "readme.TXT");
  EXPECT_STREQ(entries[1].short_name, "README.txt");
  EXPECT_STREQ(entries[2].short_name, "NOEXT");
  EXPECT_TRUE(entries[2].flags & FAT_ENTRY_HIDDEN);
  // Byte 0xE5 of code page 437 is U+03C3, UTF-8 CF 83.
  EXPECT_EQ(fat_entry_name(entries[3]), "\xCF\x83" "BC.TXT");  // 0xE5 of code page 437
  EXPECT_EQ(entries[4].kind, FAT_KIND_LABEL);
  EXPECT_STREQ(entries[4].short_name, "MY CARD");
  EXPECT_EQ(fat_volume_label(&v), "MY CARD");
  // Clock time as written, whatever the machine's time zone: 2021-06-01 11:15:04.
  EXPECT_EQ(entries[0].modified, 1622546104);
  EXPECT_EQ(entries[0].created, 1589711400);
}

// Collects the root's files and folders only, under the given walk options.
std::vector<FatDirEntry> entries_of(FatVolume *v, unsigned options) {
  std::vector<FatDirEntry> out;
  fat_parse_directory(
      v, 0, nullptr,
      [](FatVolume *, unsigned, const FatDirEntry *e, const FatDirEntry *, void *u) {
        if (e->kind == FAT_KIND_FILE || e->kind == FAT_KIND_DIR)
          static_cast<std::vector<FatDirEntry> *>(u)->push_back(*e);
        return 1;
      },
      &out, options);
  return out;
}

// 26 characters fill exactly two 13-character slots. Any slot that fails its check drops the whole
// long name, and the entry falls back to its short name ALONGN~1.TXT.
TEST_F(Quiet, LongNameSlots) {
  const std::string long26 = "A long name of 26 letters.";
  struct Case {
    const char *what;
    void (*build)(fatcraft::Volume &vol, const std::string &name);
    const char *expect;
  };
  const Case cases[] = {
      {"in order",
       [](fatcraft::Volume &vol, const std::string &name) {
         size_t n = vol.put_long_name(0, 0, name, "ALONGN~1TXT");
         vol.put_entry(0, n, "ALONGN~1TXT", 0x20, 0, 0);
       },
       "A long name of 26 letters."},
      {"slots out of order",
       [](fatcraft::Volume &vol, const std::string &name) {
         // Swapping the two slots puts them out of sequence order.
         size_t n = vol.put_long_name(0, 0, name, "ALONGN~1TXT");
         uint8_t tmp[32];
         std::memcpy(tmp, vol.entry(0, 0), 32);
         std::memcpy(vol.entry(0, 0), vol.entry(0, 1), 32);
         std::memcpy(vol.entry(0, 1), tmp, 32);
         vol.put_entry(0, n, "ALONGN~1TXT", 0x20, 0, 0);
       },
       "ALONGN~1.TXT"},
      {"checksum of another entry",
       [](fatcraft::Volume &vol, const std::string &name) {
         // The slots carry the checksum of OTHER.TXT, not of the short entry that follows them.
         size_t n = vol.put_long_name(0, 0, name, "OTHER   TXT");
         vol.put_entry(0, n, "ALONGN~1TXT", 0x20, 0, 0);
       },
       "ALONGN~1.TXT"},
      {"sequence number 0",
       [](fatcraft::Volume &vol, const std::string &name) {
         // Ten characters fit one slot. 0x40 sets the last-slot flag with sequence number 0, and
         // sequence numbers start at 1.
         size_t n = vol.put_long_name(0, 0, name.substr(0, 10), "ALONGN~1TXT", 0x40);
         vol.put_entry(0, n, "ALONGN~1TXT", 0x20, 0, 0);
       },
       "ALONGN~1.TXT"},
  };
  for (const Case &c : cases) {
    fatcraft::Geometry g;
    fatcraft::Volume vol(g);
    c.build(vol, long26);
    FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
    FatVolume v(&s);
    ASSERT_TRUE(fat_valid(&v));
    auto entries = entries_of(&v, 0);
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(fat_entry_name(entries[0]), c.expect) << c.what;
  }
}

// The deleted short entry has lost its first byte to 0xE5. Its long-name slots, also marked 0xE5,
// still carry the checksum of the original short name, so IMAGE.JPG comes back. MAGE2 has no slots
// and gets "?" instead. Cluster 7 is free, so the first file is a clean 3000-byte run. Cluster 20
// is chained by a live file, so the second is flagged damaged.
TEST_F(Quiet, DeletedEntriesGetTheirFirstCharacterBackThroughTheChecksum) {
  fatcraft::Geometry g;
  fatcraft::Volume vol(g);
  // IMAGE.JPG with its long name "Image.jpg", deleted.
  size_t n = vol.put_long_name(0, 0, "Image.jpg", "IMAGE   JPG", 0xE5);
  vol.put_entry(0, n, "\xE5" "MAGE   JPG", 0x20, 7, 3000);
  // The same short name without long-name slots.
  vol.put_entry(0, n + 1, "\xE5" "MAGE2  JPG", 0x20, 20, 100);
  vol.chain({20});  // cluster 20 is in use by a live file now
  FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
  FatVolume v(&s);
  ASSERT_TRUE(fat_valid(&v));
  // Without FAT_WALK_DELETED both deleted entries are skipped.
  EXPECT_TRUE(entries_of(&v, 0).empty()) << "deleted entries only on request";
  auto entries = entries_of(&v, FAT_WALK_DELETED);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0].short_name, "IMAGE.JPG");
  EXPECT_EQ(fat_entry_name(entries[0]), "Image.jpg");
  EXPECT_TRUE(entries[0].flags & FAT_ENTRY_DELETED);
  EXPECT_STREQ(entries[1].short_name, "?MAGE2.JPG");
  FatExtentList ext;
  bool damaged = true;
  ASSERT_TRUE(fat_deleted_extents(&v, entries[0], &ext, &damaged));
  EXPECT_FALSE(damaged);
  ASSERT_EQ(ext.count(), 1u);
  EXPECT_EQ(ext.get(0).start, vol.cluster_offset(7));
  EXPECT_EQ(ext.get(0).length, 3000u);
  ASSERT_TRUE(fat_deleted_extents(&v, entries[1], &ext, &damaged));
  EXPECT_TRUE(damaged);
}

// 20 slots × 13 = 260 characters, and the recovered name is capped at 255. With 21 slots the run
// is longer than a long name may be, so no long name is kept.
TEST_F(Quiet, DeletedLongNamesAreBounded) {
  for (int slots : {20, 21}) {
    fatcraft::Geometry g;
    fatcraft::Volume vol(g);
    std::string name(slots * 13, 'x');
    vol.put_long_name(0, 0, name, "XXXXXX~1   ", 0xE5);
    vol.put_entry(0, slots, "\xE5" "XXXXX~1   ", 0x20, 0, 0);
    FatMemoryStream s(vol.bytes().data(), vol.bytes().size());
    FatVolume v(&s);
    ASSERT_TRUE(fat_valid(&v));
    auto entries = entries_of(&v, FAT_WALK_DELETED);
    ASSERT_EQ(entries.size(), 1u);
    if (slots == 20) {
      EXPECT_EQ(entries[0].long_len, 255);
    } else {
      EXPECT_EQ(entries[0].long_len, 0) << "more than 20 slots: no name";
    }
  }
}

// A lone high surrogate becomes U+FFFD, EF BF BD in UTF-8.
TEST_F(Quiet, UnpairedSurrogatesBecomeReplacementCharacters) {
  FatDirEntry e;
  e.long_name[0] = 'a';
  e.long_name[1] = 0xD800;
  e.long_name[2] = 'b';
  e.long_len = 3;
  EXPECT_EQ(fat_entry_name(e), "a\xEF\xBF\xBD" "b");
  char out[16];
  const uint8_t latin1[] = {'c', 0xE9};
  // Byte 0xE9 under charset 7 becomes C3 A9, and 0 means success.
  EXPECT_EQ(cs_cvt_to_utf8(latin1, 2, 7, out, sizeof out), 0);
  EXPECT_STREQ(out, "c\xC3\xA9");
  // "c" plus two bytes plus the terminator needs 4 bytes, so a 3-byte buffer fails with -1, as
  // does an unknown charset.
  EXPECT_EQ(cs_cvt_to_utf8(latin1, 2, 7, out, 3), -1);
  EXPECT_EQ(cs_cvt_to_utf8(latin1, 2, 99, out, sizeof out), -1);
}

// ---- Images made by mkfs.fat and mtools ---------------------------------------------------

struct ToolImage {
  // Passed to mkfs as the FAT width.
  int bits;
  // Image size in KiB.
  int kib;
  // Further mkfs.fat arguments; " -n TOOLCARD" is appended to set the label.
  const char *mkfs_extra;
};

class ToolImages : public Quiet, public testing::WithParamInterface<ToolImage> {};

// Builds a card with mkfs.fat and mtools, then requires the parser to agree with the tools. The
// paths must match mdir, every file's bytes must match mtype, deleted files must be recovered
// intact, and free space must match mdir's figure. It is skipped when the tools are absent.
TEST_P(ToolImages, WalkEqualsMdirAndDataEqualsMcopy) {
  if (!fattools::have_tools()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  using namespace fattools;
  lvtest::TempDir dir("lv-fat");
  const ToolImage &p = GetParam();
  std::string img = dir / "card.img";
  ASSERT_TRUE(mkfs(img, p.bits, p.kib, p.mkfs_extra + std::string(" -n TOOLCARD")));
  std::string f = dir / "f";
  auto put = [&](size_t size, unsigned seed, const std::string &dest) {
    write_file(f, content(size, seed));
    ASSERT_TRUE(mcopy_in(img, f, dest)) << dest;
  };
  ASSERT_TRUE(mmd(img, "::/DCIM"));
  ASSERT_TRUE(mmd(img, "::/DCIM/100CAMERA"));
  put(3000, 1, "::/DCIM/100CAMERA/IMG_0001.JPG");
  put(40, 2, "::/lower.txt");
  put(0, 3, "::/EMPTY.DAT");
  // Name lengths around the slot size: exactly one slot, exactly two, and 254 characters, near the
  // 255 limit.
  put(700, 4, "::/Thirteen.txt");                     // 13 characters
  put(800, 5, "::/Twenty-six letters.jpeg");           // 26 characters
  put(900, 6, "::/Caf\xC3\xA9 \xE2\x82\xAC.txt");      // non-ASCII
  put(100, 7, "::/" + std::string(250, 'n') + ".txt"); // 254 characters
  // Many entries in one folder (a FAT32 root over several clusters).
  for (int i = 0; i < 60; ++i) put(10, 100 + i, "::/Many entries number " + std::to_string(i) + ".txt");
  put(1500, 30, "::/DCIM/100CAMERA/Deleted long.jpg");
  put(1500, 31, "::/DCIM/100CAMERA/DELSHORT.JPG");
  ASSERT_TRUE(make_fragmented(img, f, "::/DCIM/100CAMERA/FRAGMENT.MOV", 5000, 20));
  // Deleted files with and without a long name.
  ASSERT_TRUE(mdel(img, "::/DCIM/100CAMERA/Deleted long.jpg"));
  ASSERT_TRUE(mdel(img, "::/DCIM/100CAMERA/DELSHORT.JPG"));

  int fd = open(img.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FatFdStream s(fd);
  FatVolume v(&s);
  int type = -1;
  // No buffer is passed; the call still succeeds on this fd-backed volume.
  ASSERT_TRUE(fat_parse_boot_sector(&v, nullptr, 0, &type));
  EXPECT_EQ(type, p.bits == 12 ? FAT_TYPE_12 : p.bits == 16 ? FAT_TYPE_16 : FAT_TYPE_32);
  ASSERT_TRUE(fat_valid(&v));
  EXPECT_EQ(fat_volume_label(&v), "TOOLCARD");

  Tree live = walk_all(&v);
  std::set<std::string> paths;
  for (const auto &[path, t] : live) paths.insert(path);
  // The live walk yields no deleted entries and no labels, so its path set must equal mdir's
  // exactly.
  EXPECT_EQ(paths, mdir_paths(img));
  for (const auto &[path, t] : live) {
    if (t.entry.kind != FAT_KIND_FILE) continue;
    EXPECT_EQ(t.data, mtype(img, "::" + path)) << path;
  }
  FatExtentList ext;
  FatDirEntry frag;
  // The lookup matches despite a lower-case path for upper-case names.
  ASSERT_TRUE(fat_lookup(&v, "/dcim/100camera/fragment.mov", &frag));
  ASSERT_TRUE(fat_file_extents(&v, frag, &ext));
  EXPECT_GT(ext.count(), 1u) << "the fixture's file should be fragmented";
  ASSERT_TRUE(fat_lookup(&v, "/Twenty-six letters.jpeg", &frag));
  EXPECT_EQ(frag.size, 800u);
  EXPECT_FALSE(fat_lookup(&v, "/DCIM/none", &frag));
  if (p.bits == 32) {
    uint32_t next = 0;
    // On FAT32 the root is an ordinary chain, so its first cluster must link onward.
    ASSERT_TRUE(fat_next_cluster(&v, v.root_cluster, 0, &next));
    EXPECT_NE(next, FAT_CLUSTER_END) << "the root should span several clusters";
  }

  Tree all = walk_all(&v, FAT_WALK_DELETED);
  // The deleted long name comes back whole. The short-only file comes back with "?" for its first
  // letter.
  for (const char *name : {"/DCIM/100CAMERA/Deleted long.jpg", "/DCIM/100CAMERA/?ELSHORT.JPG"}) {
    ASSERT_TRUE(all.count(name)) << name;
    EXPECT_TRUE(all[name].entry.flags & FAT_ENTRY_DELETED);
    EXPECT_FALSE(all[name].damaged);
  }
  EXPECT_EQ(all["/DCIM/100CAMERA/Deleted long.jpg"].data, content(1500, 30));
  EXPECT_EQ(all["/DCIM/100CAMERA/?ELSHORT.JPG"].data, content(1500, 31));

  uint64_t free_bytes = 0, used = 0;
  ASSERT_TRUE(fat_free_used_bytes(&v, &free_bytes, &used));
  // Every data cluster counts as either free or used.
  EXPECT_EQ(free_bytes + used, v.cluster_count * v.cluster_size);
  std::string mdir_out = fattools::capture("mdir -i " + q(img) + " ::/");
  std::string free_text = std::to_string(free_bytes);
  std::string grouped;
  // mdir groups digits in threes with spaces. A space goes before index i when the digits left are
  // a multiple of 3, so 1234567 becomes "1 234 567".
  for (size_t i = 0; i < free_text.size(); ++i) {
    if (i && (free_text.size() - i) % 3 == 0) grouped += ' ';
    grouped += free_text[i];
  }
  EXPECT_NE(mdir_out.find(grouped + " bytes free"), std::string::npos) << mdir_out;
  close(fd);
}

// One image per FAT width, named fat12, fat16 and fat32 by the generator.
INSTANTIATE_TEST_SUITE_P(Fat, ToolImages,
                         testing::Values(ToolImage{12, 4096, ""}, ToolImage{16, 20480, ""},
                                         ToolImage{32, 34000, "-s 1"}),
                         [](const auto &info) { return "fat" + std::to_string(info.param.bits); });

// ---- Mutations ----------------------------------------------------------------------------

TEST_F(Quiet, MutatedVolumesNeverCrashOrHang) {
  fatcraft::Geometry g;
  g.clusters = 3000;
  g.root_entries = 64;
  fatcraft::Volume base(g);
  base.chain({3});
  base.put_dots(3, 0);
  size_t n = base.put_long_name(0, 0, "Long folder name", "LONGFO~1   ");
  base.put_entry(0, n, "LONGFO~1   ", 0x10, 3, 0);
  base.chain({4, 5, 7});
  base.put_entry(3, 2, "PHOTO   JPG", 0x20, 4, 1400);
  base.put_entry(3, 3, "\xE5" "ELETED JPG", 0x20, 9, 700);
  // Changes land only in the boot sector, the FATs, the root and clusters up to 7, where the
  // structures live.
  const size_t span = base.cluster_offset(8);  // boot sector, FATs, root, first clusters
  // A fixed seed makes every run corrupt the same bytes, so a failure can be reproduced.
  std::mt19937 rng(1234);
  auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> img = base.bytes();
    int flips = 1 + int(rng() % 16);
    for (int i = 0; i < flips; ++i) img[rng() % span] = uint8_t(rng());
    // Every fifth image is also cut to a random length, possibly zero, to exercise reads past the
    // end.
    if (round % 5 == 0) img.resize(rng() % img.size());
    FatMemoryStream s(img.data(), img.size());
    FatVolume v(&s);
    // Only images that still pass fat_valid are walked, once live and once with deleted entries.
    if (!fat_valid(&v)) continue;
    walk_all(&v, 0);
    walk_all(&v, FAT_WALK_DELETED);
    fat_volume_label(&v);
    uint64_t a, b;
    fat_free_used_bytes(&v, &a, &b);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

}  // namespace
