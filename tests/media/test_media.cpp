// Tests of media descriptors and the media list: partition maps (MBR, GUID, Apple, and
// damaged ones), child media for partitions and their reuse after repartitioning, the
// children limit, I/O boundaries through the file and the block reader, the scored device
// match, device names, byte search, checksums, the saved form, texts, the file-system probe
// and card images made by real tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "media/bmatch8.h"
#include "foundation/fileobj.h"
#include "media/fsprobe.h"
#include "media/media.h"
#include "support/test_files.h"
#include "media/pm.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

void put_le32(Bytes &b, size_t at, uint32_t v) {
  // Writes v least significant byte first. For example, 0x11223344 becomes 44 33 22 11; put_be32
  // writes the same bytes in the reverse order.
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_le64(Bytes &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_le16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put_be32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}
void put_be16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}
// Copies the characters without a terminating zero.
void put_text(Bytes &b, size_t at, const char *s) { std::memcpy(b.data() + at, s, std::strlen(s)); }

// Every byte differs from its neighbours' pattern so that a wrong offset shows.
Bytes patterned(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<unsigned char>((i * 131 + i / 251) & 0xFF);
  return b;
}

void mbr_entry(Bytes &b, int k, uint8_t status, uint8_t type, uint32_t lba, uint32_t count) {
  // Entry k starts at 446 + 16k, so entry 1 is at 462. The status is at +0, the type at +4, and
  // the start sector and sector count at +8 and +12, little-endian.
  size_t e = 446 + 16 * static_cast<size_t>(k);
  b[e] = status;
  b[e + 4] = type;
  put_le32(b, e + 8, lba);
  put_le32(b, e + 12, count);
}

void mbr_signature(Bytes &b) {
  // Writes the two signature bytes at offsets 510 and 511 of sector 0.
  b[510] = 0x55;
  b[511] = 0xAA;
}

// Zeroes the first four 512-byte sectors. Any earlier map goes, while the patterned partition data
// after it stays.
void clear_map(Bytes &b) { std::fill(b.begin(), b.begin() + 2048, 0); }

// GUID types as they lie on the card.
const unsigned char kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                      0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
const unsigned char kHfsPlus[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                    0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
const unsigned char kLinuxData[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                      0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

void gpt_header(Bytes &b, uint64_t arrayLba, uint32_t count, uint32_t entrySize) {
  // The header goes at offset 512. The entry array's sector number is at +72, the entry count at
  // +80 and the entry size at +84. No checksum fields are filled in.
  put_text(b, 512, "EFI PART");
  put_le64(b, 512 + 72, arrayLba);
  put_le32(b, 512 + 80, count);
  put_le32(b, 512 + 84, entrySize);
  // A protective MBR, as real GUID disks carry.
  mbr_entry(b, 0, 0, 0xEE, 1, 0xFFFFFFFF);
  mbr_signature(b);
}

void gpt_entry(Bytes &b, size_t at, const unsigned char *type, uint64_t first, uint64_t last) {
  // The type's 16 bytes go at +0, the first sector at +32 and the last at +40. The last sector is
  // inclusive: 2048 to 4095 gives 1 MiB.
  std::memcpy(b.data() + at, type, 16);
  put_le64(b, at + 32, first);
  put_le64(b, at + 40, last);
}

void apple_entry(Bytes &b, int i, uint32_t mapCount, uint32_t start, uint32_t blocks, const char *type) {
  // Entry i lives in block i + 1, at 512 * (i + 1). The two signature bytes come first, then the
  // map count at +4, the start at +8 and the length at +12, all big-endian, with the type text at
  // +48.
  size_t e = 512 * (static_cast<size_t>(i) + 1);
  b[e] = 'P';
  b[e + 1] = 'M';
  put_be32(b, e + 4, mapCount);
  put_be32(b, e + 8, start);
  put_be32(b, e + 12, blocks);
  put_text(b, e + 48, type);
}

void hfsplus_header(Bytes &b, size_t volumeStart) {
  // The header lies 1024 bytes into the volume: a two-byte signature, the value 4 at +2 and "10.0"
  // at +8.
  size_t h = volumeStart + 1024;
  b[h] = 'H';
  b[h + 1] = '+';
  put_be16(b, h + 2, 4);
  put_text(b, h + 8, "10.0");
}

using lvtest::TempDir;

void write_file(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Posted {
  std::vector<std::pair<std::string, int>> items;
  static void post(const char *name, Medium *m, void *ctx) {
    // Records each notification as a pair of name and medium id, with id 0 when there is no
    // medium. count counts exactly matching pairs.
    static_cast<Posted *>(ctx)->items.emplace_back(name, m ? m->id : 0);
  }
  int count(const std::string &name, int id) const {
    return static_cast<int>(std::count(items.begin(), items.end(), std::make_pair(name, id)));
  }
};

class MediaTest : public testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  // The fixture gives each test its own engine state and log file, and installs a poster that
  // records every notification in posted_.
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    lstr_none();
    log_ = dir_ / "log.txt";
    belog_set_file(log_.c_str());
    media_set_poster(&Posted::post, &posted_);
  }
  void TearDown() override { belog_reset(); }
  std::string log_text() {
    belog_close();
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string image(const std::string &name, const Bytes &bytes) {
    std::string path = dir_ / name;
    write_file(path, bytes);
    return path;
  }
  Medium *add_image(const std::string &name, const Bytes &bytes) {
    // The bytes are written under the temporary directory, and that path is added as a file source
    // with no name.
    return media_add_path(image(name, bytes).c_str(), nullptr, MEDIA_SOURCE_FILE, 0);
  }

  TempDir dir_;
  std::string log_;
  Posted posted_;
};

// ---- Partition maps ----------------------------------------------------------------------------

struct Expected {
  int32_t kind;
  int64_t start;
  int64_t size;
};

struct MapCase {
  const char *name;
  size_t imageSize;
  std::function<void(Bytes &)> build;
  int32_t pmType;
  std::vector<Expected> entries;
};

TEST_F(MediaTest, PartitionMapsOfImageFiles) {
  const int64_t MiB = 1 << 20;
  const MapCase cases[] = {
      {"mbr_two_entries", 4 * MiB,
       [](Bytes &b) {
         // Sector 2048 times 512 puts the start at 1 MiB, and 2048 sectors give 1 MiB. The second
         // entry runs from 2 MiB to the 4 MiB end of the image.
         mbr_entry(b, 0, 0x80, 0x0C, 2048, 2048);
         mbr_entry(b, 1, 0x00, 0x07, 4096, 4096);
         mbr_signature(b);
       },
       PM_MBR, {{PM_KIND_MBR, MiB, MiB}, {PM_KIND_MBR, 2 * MiB, 2 * MiB}}},
      {"mbr_three_bad_status_is_no_mbr", 4 * MiB,
       [](Bytes &b) {
         // Three entries with status 0x01 mean the sector is not taken as an MBR at all, although
         // it carries the signature.
         mbr_entry(b, 0, 0x01, 0x0C, 2048, 2048);
         mbr_entry(b, 1, 0x01, 0x0C, 4096, 100);
         mbr_entry(b, 2, 0x01, 0x0C, 5000, 100);
         mbr_signature(b);
       },
       PM_NONE, {}},
      {"mbr_without_signature", 4 * MiB, [](Bytes &b) { mbr_entry(b, 0, 0x80, 0x0C, 2048, 2048); },
       PM_NONE, {}},
      {"mbr_empty_entries_skipped", 4 * MiB,
       [](Bytes &b) {
         mbr_entry(b, 0, 0x00, 0x00, 2048, 2048);  // no type
         mbr_entry(b, 1, 0x00, 0x0C, 2048, 0);     // no sectors
         // The entries without a type or without sectors are skipped. The third entry is recorded
         // as number 1 and starts at 3 MiB (6144 × 512), with 1024 sectors, which is 512 KiB.
         mbr_entry(b, 2, 0x00, 0x0B, 6144, 1024);
         mbr_signature(b);
       },
       PM_MBR, {{PM_KIND_MBR, 3 * MiB, MiB / 2}}},
      {"mbr_entry_beyond_end_dropped_and_overlong_cut", 4 * MiB,
       [](Bytes &b) {
         // The 4 MiB image has 8192 sectors. An entry starting at 8192 or far beyond is dropped.
         // The entry at 6144 with count 0xFFFFFFFF is cut to 8192 − 6144 = 2048 sectors, which is
         // 1 MiB.
         mbr_entry(b, 0, 0x00, 0x0C, 8192, 100);         // starts at the end
         mbr_entry(b, 1, 0x00, 0x0C, 0xFFFFFFF0, 100);   // far beyond
         mbr_entry(b, 2, 0x00, 0x0C, 6144, 0xFFFFFFFF);  // runs past the end
         mbr_signature(b);
       },
       PM_MBR, {{PM_KIND_MBR, 3 * MiB, MiB}}},
      {"gpt_basic_data_recorded_linux_ignored", 4 * MiB,
       [](Bytes &b) {
         // The array is at sector 2, offset 1024. The kLinuxData entry is not recorded. The
         // kHfsPlus entry's last sector 8000 is inclusive, so its size is (8001 − 6144) × 512.
         gpt_header(b, 2, 128, 128);
         gpt_entry(b, 1024, kBasicData, 2048, 4095);
         gpt_entry(b, 1024 + 128, kLinuxData, 4096, 6143);
         gpt_entry(b, 1024 + 256, kHfsPlus, 6144, 8000);
       },
       PM_GUID, {{PM_KIND_OTHER, MiB, MiB}, {PM_KIND_HFS, 3 * MiB, (8001 - 6144) * 512}}},
      {"gpt_entry_size_512_and_more", 4 * MiB,
       [](Bytes &b) {
         // With 1024-byte entries, the second entry is read at 1024 + 1024. Each of the two
         // entries spans 100 sectors.
         gpt_header(b, 2, 4, 1024);
         gpt_entry(b, 1024, kBasicData, 100, 199);
         gpt_entry(b, 1024 + 1024, kBasicData, 300, 399);
       },
       PM_GUID, {{PM_KIND_OTHER, 100 * 512, 100 * 512}, {PM_KIND_OTHER, 300 * 512, 100 * 512}}},
      {"gpt_huge_count_stops_at_the_end_of_the_medium", 64 * 1024,
       [](Bytes &b) {
         // A count of 0xFFFFFFFF on a 64 KiB image: reading entries stops at the end of the
         // medium. The single valid entry covers sectors 34 to 99, which is 66 sectors.
         gpt_header(b, 2, 0xFFFFFFFF, 128);
         gpt_entry(b, 1024, kBasicData, 34, 99);
       },
       PM_GUID, {{PM_KIND_OTHER, 34 * 512, 66 * 512}}},
      {"gpt_many_unknown_entries_are_bounded", 2 * MiB,
       [](Bytes &b) {
         gpt_header(b, 2, 0xFFFFFFFF, 128);
         // The whole image after the header is filled with entries of a type that is not recorded.
         // The map is GUID with no entries.
         for (size_t at = 1024; at + 128 <= b.size(); at += 128) gpt_entry(b, at, kLinuxData, 3000, 3001);
       },
       PM_GUID, {}},
      {"gpt_array_far_beyond_the_end", 4 * MiB,
       [](Bytes &b) { gpt_header(b, uint64_t{1} << 60, 128, 128); }, PM_GUID, {}},
      {"gpt_array_lba_overflows", 4 * MiB,
       [](Bytes &b) { gpt_header(b, 0xFFFFFFFFFFFFFFFFull, 128, 128); }, PM_GUID, {}},
      {"gpt_entry_size_zero", 4 * MiB,
       [](Bytes &b) {
         gpt_header(b, 2, 128, 0);
         gpt_entry(b, 1024, kBasicData, 2048, 4095);
       },
       PM_GUID, {}},
      {"gpt_entry_size_huge", 4 * MiB,
       [](Bytes &b) {
         gpt_header(b, 2, 128, 0x80000000u);
         gpt_entry(b, 1024, kBasicData, 2048, 4095);
       },
       PM_GUID, {}},
      {"gpt_bad_ranges", 4 * MiB,
       [](Bytes &b) {
         gpt_header(b, 2, 4, 128);
         gpt_entry(b, 1024, kBasicData, 4095, 2048);                   // first > last
         gpt_entry(b, 1024 + 128, kBasicData, 8192, 9000);             // beyond the end
         gpt_entry(b, 1024 + 256, kBasicData, 6144, ~0ull);            // overflowing end: cut
         gpt_entry(b, 1024 + 384, kBasicData, uint64_t{1} << 62, 5);   // overflowing start
       },
       PM_GUID, {{PM_KIND_OTHER, 3 * MiB, MiB}}},
      {"apple_hfs_with_block_size_probe", 4 * MiB,
       [](Bytes &b) {
         // The word at offset 0 and a block size of 512 at offset 2 form block 0. Map entries and
         // Apple_Free give no entry. The HFS+ header at 128 × 4096 is why the Apple_HFS entry is
         // measured in 4096-byte units.
         put_be16(b, 0, 0x4552);
         put_be16(b, 2, 512);
         apple_entry(b, 0, 3, 1, 63, "Apple_partition_map");
         apple_entry(b, 1, 3, 128, 256, "Apple_HFS");          // 4096-byte blocks: 512 KiB
         apple_entry(b, 2, 3, 2048, 2048, "Apple_Free");
         hfsplus_header(b, 128 * 4096);
       },
       PM_APPLE, {{PM_KIND_HFS, 128 * 4096, 256 * 4096}}},
      {"apple_raid_and_duplicate_start", 4 * MiB,
       [](Bytes &b) {
         put_be16(b, 0, 0x4552);
         // Apple_partition_map is not recorded. The second entry at start 64 is dropped as a
         // duplicate. 7000 + 2000 blocks would go past the 8192 blocks of the image, so the last
         // entry is dropped too.
         apple_entry(b, 0, 4, 1, 63, "Apple_partition_map");
         apple_entry(b, 1, 4, 64, 1000, "Apple_RAID");
         apple_entry(b, 2, 4, 64, 1000, "Apple_Boot_SoftRAID_Volume");  // same start: dropped
         apple_entry(b, 3, 4, 7000, 2000, "Apple_RAID");               // past the end: dropped
       },
       PM_APPLE, {{PM_KIND_OTHER, 64 * 512, 1000 * 512}}},
      {"apple_huge_scan_limit", 64 * 1024,
       [](Bytes &b) {
         // Block 0 is all zero and the map count is 0xFFFFFFFF on a 64 KiB image. The scan stops
         // at the end of the image, drops the entry with the huge start and keeps the 20 blocks at
         // block 40.
         apple_entry(b, 0, 0xFFFFFFFF, 1, 0xFFFFFFFF, "Apple_partition_map");
         apple_entry(b, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "Apple_HFS");
         apple_entry(b, 2, 0xFFFFFFFF, 40, 20, "Apple_HFS");
       },
       PM_APPLE, {{PM_KIND_HFS, 40 * 512, 20 * 512}}},
      {"apple_bad_driver_block_size", 4 * MiB,
       [](Bytes &b) {
         put_be16(b, 0, 0x4552);
         // With a block size of 0 in block 0, the entry is still measured in 512-byte units.
         put_be16(b, 2, 0);
         apple_entry(b, 0, 2, 1, 63, "Apple_partition_map");
         apple_entry(b, 1, 2, 64, 64, "Apple_RAID");
       },
       PM_APPLE, {{PM_KIND_OTHER, 64 * 512, 64 * 512}}},
      {"truncated_to_100_bytes", 100, [](Bytes &) {}, PM_NONE, {}},
      {"truncated_gpt_header_only", 700,
       [](Bytes &b) {
         put_text(b, 512, "EFI PAR");  // cut before its end
       },
       PM_NONE, {}},
      {"truncated_gpt_array", 1100,
       [](Bytes &b) {
         // The 1100-byte image ends inside the first 128-byte entry at 1024. The header is
         // recognised, but no entry is recorded.
         gpt_header(b, 2, 128, 128);
         b[1024] = 0xA2;
       },
       PM_GUID, {}},
  };
  for (const MapCase &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b(c.imageSize, 0);
    c.build(b);
    Medium *m = add_image(std::string(c.name) + ".img", b);
    ASSERT_NE(m, nullptr);
    // Every case must give a characterized file medium. The table's map type must agree with the
    // medium's own, and entries are numbered from 1 in order.
    EXPECT_TRUE(m->characterized);
    EXPECT_EQ(m->type, MEDIA_FILE);
    EXPECT_EQ(m->partition_table.pm_type, c.pmType);
    EXPECT_EQ(m->pm_type, c.pmType);
    ASSERT_EQ(m->partition_table.count, static_cast<int32_t>(c.entries.size()));
    for (size_t k = 0; k < c.entries.size(); k++) {
      const PmEntry &e = m->partition_table.entries[k];
      EXPECT_EQ(e.number, static_cast<int32_t>(k + 1));
      EXPECT_EQ(e.kind, c.entries[k].kind) << k;
      EXPECT_EQ(e.start, c.entries[k].start) << k;
      EXPECT_EQ(e.size, c.entries[k].size) << k;
    }
  }
}

TEST(PartitionMapScores, HfsHeaders) {
  Bytes h(512, 0);
  int max = 0;
  // With an all-zero header, the score is −56 out of a maximum of 56. The fields set next raise it
  // to the full 56, and a nonzero byte at offset 5 lowers it to 48.
  EXPECT_EQ(pm_hfsplus_score(h.data(), &max), -56);
  EXPECT_EQ(max, 56);
  h[0] = 'H';
  h[1] = 'X';
  put_be16(h, 2, 5);
  put_text(h, 8, "HFSJ");
  EXPECT_EQ(pm_hfsplus_score(h.data()), 56);
  h[5] = 1;
  EXPECT_EQ(pm_hfsplus_score(h.data()), 48);

  Bytes mdb(512, 0);
  // An all-zero header scores 0 out of 41, and the full set scores 41. Changing the field at 14
  // from 3 to 2 gives 9. Then 700 instead of 1024 at offset 20 gives −9, and restoring 3 at 14
  // gives 23.
  EXPECT_EQ(pm_hfs_score(mdb.data(), &max), 0);
  EXPECT_EQ(max, 41);
  put_text(mdb, 0, "BD");
  put_be32(mdb, 20, 1024);
  put_be16(mdb, 14, 3);
  EXPECT_EQ(pm_hfs_score(mdb.data()), 41);
  put_be16(mdb, 14, 2);
  EXPECT_EQ(pm_hfs_score(mdb.data()), 9);
  put_be32(mdb, 20, 700);
  EXPECT_EQ(pm_hfs_score(mdb.data()), -9);
  put_be16(mdb, 14, 3);
  EXPECT_EQ(pm_hfs_score(mdb.data()), 23);
}

// ---- Child media -------------------------------------------------------------------------------

Bytes two_partition_card() {
  // The map area is cleared, so only the two entries remain: 1 MiB at 1 MiB and 2 MiB at 2 MiB,
  // the second ending at the end of the 4 MiB image.
  Bytes b = patterned(4 << 20);
  clear_map(b);
  mbr_entry(b, 0, 0x80, 0x0C, 2048, 2048);
  mbr_entry(b, 1, 0x00, 0x0C, 4096, 4096);
  mbr_signature(b);
  return b;
}

TEST_F(MediaTest, MbrImageGetsOneChildPerEntryWithTheEntrysRange) {
  Bytes card = two_partition_card();
  Medium *m = add_image("card.img", card);
  ASSERT_NE(m, nullptr);
  // A whole image file has slice −2 and a block size of 1.
  EXPECT_EQ(m->slice, -2);
  EXPECT_EQ(m->block_size, 1);
  EXPECT_EQ(media_size(m), 4 << 20);
  std::vector<Medium *> children = media_add_partitions(m);
  ASSERT_EQ(children.size(), 2u);
  const int64_t starts[] = {1 << 20, 2 << 20};
  const int64_t sizes[] = {1 << 20, 2 << 20};
  for (int k = 0; k < 2; k++) {
    Medium *c = children[static_cast<size_t>(k)];
    SCOPED_TRACE(k);
    EXPECT_EQ(c->name, "Partition " + std::to_string(k + 1));
    EXPECT_EQ(c->type, MEDIA_PARTITION);
    EXPECT_EQ(c->slice, k + 1);
    EXPECT_EQ(c->start_pos, starts[k]);
    EXPECT_EQ(c->stop_pos, starts[k] + sizes[k]);
    EXPECT_EQ(c->orig_start_pos, starts[k]);
    EXPECT_EQ(c->orig_stop_pos, starts[k] + sizes[k]);
    EXPECT_EQ(media_size(c), sizes[k]);
    EXPECT_EQ(c->parent_id, m->id);
    EXPECT_TRUE(c->present);
    EXPECT_TRUE(c->characterized);
    EXPECT_EQ(c->path, m->path);
    EXPECT_EQ(m->children[k], c->id);
    EXPECT_EQ(posted_.count("NewMedia", c->id), 1);
    // The child reads its own range of the file.
    ASSERT_EQ(media_open(c), 0);
    // Position 0 of a child is the partition start in the file, as the byte comparison shows.
    ASSERT_EQ(media_seek(c, 0), 0);
    Bytes got(1000);
    ASSERT_EQ(media_read(c, got.data(), 1000), 1000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), card.begin() + starts[k]));
    ASSERT_EQ(media_seek(c, sizes[k] - 10), 0);
    // At 10 bytes before the partition end, a 1000-byte read returns only 10 bytes, none of them
    // from the next partition.
    EXPECT_EQ(media_read(c, got.data(), 1000), 10);  // cut at the end of the partition
    media_close(c);
  }
  EXPECT_EQ(m->num_children, 2);
  EXPECT_EQ(posted_.count("NewMedia", m->id), 1);

  // A second reload finds the same children.
  std::vector<Medium *> again = media_add_partitions(m);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]->id, children[0]->id);
  EXPECT_EQ(again[1]->id, children[1]->id);
  EXPECT_EQ(m->num_children, 2);
  // The parent and its two children make three media in the list.
  EXPECT_EQ(media_list_copy().size(), 3u);
}

TEST_F(MediaTest, RepartitionedCardUpdatesReusedChildAndRetiresTheVanishedOne) {
  std::string path = image("card.img", two_partition_card());
  Medium *m = media_add_path(path.c_str(), nullptr, MEDIA_SOURCE_FILE, 0);
  ASSERT_NE(m, nullptr);
  std::vector<Medium *> before = media_add_partitions(m);
  ASSERT_EQ(before.size(), 2u);
  int firstId = before[0]->id;
  Medium *second = before[1];

  // The card is repartitioned: one partition at 2 MiB.
  Bytes card = read_file(path);
  clear_map(card);
  // After the rewrite, the single entry covers 2 MiB to 3 MiB, which is the range of the old
  // second partition.
  mbr_entry(card, 0, 0x00, 0x0C, 4096, 2048);
  mbr_signature(card);
  write_file(path, card);
  // MEDIA_OPT_RECHARACTERIZE rereads the map of a path that is already known, and the same medium
  // is returned.
  ASSERT_EQ(media_add_path(path.c_str(), nullptr, MEDIA_SOURCE_FILE, MEDIA_OPT_RECHARACTERIZE), m);
  EXPECT_EQ(m->partition_table.count, 1);
  std::vector<Medium *> after = media_add_partitions(m);
  ASSERT_EQ(after.size(), 1u);
  // The first child's id is kept and takes the new range. The old second child is marked not
  // present, and a MediaChanged is posted for it.
  EXPECT_EQ(after[0]->id, firstId);
  EXPECT_EQ(after[0]->start_pos, 2 << 20);
  EXPECT_EQ(after[0]->stop_pos, 3 << 20);
  EXPECT_EQ(after[0]->orig_stop_pos, 3 << 20);
  EXPECT_TRUE(after[0]->characterized);
  EXPECT_FALSE(second->present);
  EXPECT_GE(posted_.count("MediaChanged", second->id), 1);
}

TEST_F(MediaTest, ChildListHoldsAtMost32DistinctIds) {
  Medium *parent = media_create(nullptr, "parent", MEDIA_SOURCE_DEVICE, 0);
  ASSERT_NE(parent, nullptr);
  std::vector<Medium *> kids;
  for (int i = 0; i < 33; i++) kids.push_back(media_create(nullptr, nullptr, MEDIA_SOURCE_DEVICE, 0));
  // The first 32 additions succeed. Adding kids[5] again returns 0 and changes nothing. The 33rd
  // child is refused with −1 and keeps parent_id 0, and adding the parent to itself returns −15.
  for (int i = 0; i < 32; i++) ASSERT_EQ(media_add_child(parent, kids[static_cast<size_t>(i)]), 0);
  EXPECT_EQ(media_add_child(parent, kids[5]), 0);  // already there: nothing changes
  EXPECT_EQ(parent->num_children, 32);
  EXPECT_EQ(media_add_child(parent, kids[32]), -1);
  EXPECT_EQ(kids[32]->parent_id, 0);
  EXPECT_EQ(media_add_child(parent, parent), -15);
  // The log line is matched exactly, with both ids.
  std::string expected = "Can't add media id " + std::to_string(kids[32]->id) + " () to media id " +
                         std::to_string(parent->id) + " (): too many children";
  EXPECT_NE(log_text().find(expected), std::string::npos);
}

// ---- I/O ---------------------------------------------------------------------------------------

TEST_F(MediaTest, IoBoundariesThroughFileAndReader) {
  // The data is three 256 KiB chunks plus 1234 bytes, so the final piece is short.
  Bytes data = patterned(3 * 0x40000 + 1234);
  Medium *m = add_image("data.img", data);
  ASSERT_NE(m, nullptr);
  const int64_t size = static_cast<int64_t>(data.size());
  ASSERT_EQ(media_size(m), size);
  // Without a reader, media_get_bytes returns −15.
  EXPECT_EQ(media_get_bytes(m, nullptr, 10, nullptr), -15);  // no reader
  ASSERT_EQ(media_open(m), 0);
  // Seeking to the size, past it or below zero returns −18. The message for the seek to the size
  // includes that position and the size.
  for (int64_t bad : {size, size + 1, int64_t{-1}}) EXPECT_EQ(media_seek(m, bad), -18) << bad;
  EXPECT_NE(log_text().find("media_seek: pos " + std::to_string(size) + " out of range (" +
                            std::to_string(size) + ")"),
            std::string::npos);
  ASSERT_EQ(media_seek(m, size - 1), 0);

  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded);
    // The same steps run once with a plain reader and once with a threaded one. The reader is set
    // up after media_open and detached at the end of each pass.
    ASSERT_EQ(setup_reader(m, threaded, nullptr), 0);
    ASSERT_EQ(media_seek(m, 1000), 0);
    const unsigned char *p = nullptr;
    int32_t got = 0;
    // A request of 2 MiB + 1 is refused with −15 and leaves byte_pos alone.
    EXPECT_EQ(media_get_bytes(m, &p, 0x200001, &got), -15);
    EXPECT_EQ(m->byte_pos, 1000);
    // The pointer refers to the reader's data. data_pos is where the returned bytes start and
    // byte_pos is just past them.
    ASSERT_EQ(media_get_bytes(m, &p, 5000, &got), 0);
    EXPECT_EQ(got, 5000);
    EXPECT_EQ(m->data_pos, 1000);
    EXPECT_EQ(m->byte_pos, 6000);
    EXPECT_TRUE(std::equal(p, p + got, data.begin() + 1000));

    // The scan's window: 2 MiB asked, advance by 512 so that the next starts 512 later.
    m->chunk_len = 0x40000;
    ASSERT_EQ(media_seek(m, 0), 0);
    // With an advance of 512, the call returns chunk_got bytes from 0 but moves byte_pos only to
    // 512. The next call, with an advance of 0, returns data from 512 and moves byte_pos past the
    // whole chunk.
    ASSERT_EQ(media_get_max_bytes(m, &p, 512), 0);
    EXPECT_EQ(m->chunk_got, 0x40000);
    EXPECT_EQ(m->byte_pos, 512);
    ASSERT_EQ(media_get_max_bytes(m, &p, 0), 0);
    EXPECT_EQ(m->data_pos, 512);
    EXPECT_TRUE(std::equal(p, p + m->chunk_got, data.begin() + 512));
    EXPECT_EQ(m->byte_pos, 512 + m->chunk_got);

    // A short copying read at the end leaves the position where it was.
    ASSERT_EQ(media_seek(m, size - 100), 0);
    Bytes buf(300);
    // At size − 100, a 300-byte read gives −34 and a 100-byte read succeeds. A read of 1 at the
    // end then gives −18, and so does media_get_bytes_full for 101 bytes, leaving byte_pos
    // unchanged.
    EXPECT_EQ(media_read(m, buf.data(), 300), -34);
    EXPECT_EQ(m->byte_pos, size - 100);
    EXPECT_EQ(media_read(m, buf.data(), 100), 100);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, data.end() - 100));
    EXPECT_EQ(media_read(m, buf.data(), 1), -18);
    ASSERT_EQ(media_seek(m, size - 100), 0);
    EXPECT_EQ(media_get_bytes_full(m, &p, 101), -18);
    EXPECT_EQ(m->byte_pos, size - 100);
    media_detach_reader(m);
  }
  EXPECT_EQ(media_close(m), 0);
  // A second close returns −1, and a null medium gives −1 for both open and close.
  EXPECT_EQ(media_close(m), -1);
  EXPECT_EQ(media_open(nullptr), -1);
  EXPECT_EQ(media_close(nullptr), -1);
}

TEST_F(MediaTest, ReaderOfAPartitionStaysInsideItsRange) {
  Bytes card = two_partition_card();
  Medium *m = add_image("card.img", card);
  std::vector<Medium *> kids = media_add_partitions(m);
  ASSERT_EQ(kids.size(), 2u);
  Medium *c = kids[0];
  ASSERT_EQ(media_open(c), 0);
  ASSERT_EQ(setup_reader(c, false, nullptr), 0);
  int64_t total = 0;
  const unsigned char *p = nullptr;
  int32_t got = 0;
  // Reads ask for 192 KiB at a time until a call fails. 1 MiB is five full pieces and a 64 KiB
  // remainder, and every piece must match the card at 1 MiB plus the running total.
  while (media_get_bytes(c, &p, 0x30000, &got) == 0) {
    ASSERT_TRUE(std::equal(p, p + got, card.begin() + (1 << 20) + total));
    total += got;
  }
  EXPECT_EQ(total, 1 << 20);
  media_detach_reader(c);
  media_close(c);
}

// ---- Presence, lookup and notifications ---------------------------------------------------------

TEST_F(MediaTest, PathLookupPresenceAndRemoval) {
  std::string path = dir_ / "later.img";
  // The file does not exist yet, so the medium is neither present nor characterized. media_by_id
  // finds it with 2 as its second argument but not with 1.
  Medium *m = media_add_path(path.c_str(), "Later", MEDIA_SOURCE_FILE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->present);
  EXPECT_FALSE(m->characterized);
  EXPECT_EQ(media_by_id(m->id, 1), nullptr);
  EXPECT_EQ(media_by_id(m->id, 2), m);

  write_file(path, two_partition_card());
  // Once the file exists, adding the same path returns the same medium, now present with the
  // card's two entries, and posts one MediaChanged.
  EXPECT_EQ(media_add_path(path.c_str(), nullptr, MEDIA_SOURCE_FILE, 0), m);
  EXPECT_TRUE(m->present);
  EXPECT_TRUE(m->characterized);  // characterized once the file is there
  EXPECT_EQ(m->partition_table.count, 2);
  EXPECT_EQ(posted_.count("MediaChanged", m->id), 1);
  EXPECT_EQ(media_by_id(m->id, 1), m);

  media_add_partitions(m);
  // Removing the device marks the image and its children not present. It also clears the DEVICE
  // and PARTITION source bits of every listed medium.
  media_device_removed(path.c_str());
  for (Medium *d : media_list_copy()) {
    EXPECT_FALSE(d->present) << media_describe(d);
    EXPECT_EQ(d->source_flags & (MEDIA_SOURCE_DEVICE | MEDIA_SOURCE_PARTITION), 0u);
  }
  EXPECT_EQ(media_describe(m), "id=" + std::to_string(m->id) + ", path=" + path + ", name=Later");
  EXPECT_EQ(media_describe(nullptr), "(null)");

  int id = m->id;
  media_remove(m);
  EXPECT_EQ(media_by_id(id), nullptr);
}

TEST_F(MediaTest, NotificationsFollowPresence) {
  // A temporary medium is not announced and not listed.
  Medium *temp = media_create(nullptr, "probe", 0, MEDIA_CREATE_TEMPORARY);
  EXPECT_EQ(posted_.count("NewMedia", temp->id), 0);
  EXPECT_TRUE(media_list_copy().empty());
  media_remove(temp);

  // An image file reported again while it is missing: announced, but not present.
  std::string path = dir_ / "gone.img";
  // The image path does not exist yet. The first report announces a medium that is not present;
  // the second posts MediaChanged and still leaves it not present.
  Medium *m = media_add_device(path.c_str(), "Gone", 0, nullptr, 0, MEDIA_SOURCE_FILE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->present);
  EXPECT_EQ(posted_.count("NewMedia", m->id), 1);
  EXPECT_EQ(media_add_device(path.c_str(), "Gone", 0, nullptr, 0, MEDIA_SOURCE_FILE, 0), m);
  EXPECT_FALSE(m->present);
  EXPECT_EQ(posted_.count("MediaChanged", m->id), 1);
  write_file(path, Bytes(4096, 9));
  // Once the 4096-byte file exists, the medium becomes present with a single checksum, and a
  // second MediaChanged is posted.
  EXPECT_EQ(media_add_device(path.c_str(), "Gone", 0, nullptr, 0, MEDIA_SOURCE_FILE, 0), m);
  EXPECT_TRUE(m->present);
  EXPECT_EQ(m->checksum_count, 1);
  EXPECT_EQ(posted_.count("MediaChanged", m->id), 2);

  // Without a poster nothing is posted and nothing fails.
  media_set_poster(nullptr, nullptr);
  // With no poster, creation still works and the recorded list stays at its three items.
  EXPECT_NE(media_create(path.c_str(), nullptr, MEDIA_SOURCE_FILE, 0), nullptr);
  EXPECT_EQ(posted_.items.size(), 3u);
}

TEST_F(MediaTest, LinuxDeviceNamesSplitAndCompareByFamily) {
  struct Case {
    const char *path;
    bool device;
    const char *disk;
    int part;
    const char *pattern;
  };
  // The digits of the disk number become '#' in the pattern, while the partition number stays.
  // rdisk names split to the disk name without the r. The /dev/disk forms keep the path as their
  // pattern. Boot areas, overlong partition numbers and other paths are not split, and their
  // pattern is the path itself.
  const Case cases[] = {
      {"/dev/sdb", true, "/dev/sdb", 0, "/dev/sd#"},
      {"/dev/sdb1", true, "/dev/sdb", 1, "/dev/sd#1"},
      {"/dev/sdaa12", true, "/dev/sdaa", 12, "/dev/sd#12"},
      {"/dev/mmcblk0", true, "/dev/mmcblk0", 0, "/dev/mmcblk#"},
      {"/dev/mmcblk0p1", true, "/dev/mmcblk0", 1, "/dev/mmcblk#p1"},
      {"/dev/nvme0n1p2", true, "/dev/nvme0n1", 2, "/dev/nvme#n1p2"},
      {"/dev/loop3p1", true, "/dev/loop3", 1, "/dev/loop#p1"},
      {"/dev/rdisk4s1", true, "/dev/disk4", 1, "/dev/rdisk#s1"},
      {"/dev/disk4s1", true, "/dev/disk4", 1, "/dev/disk4s1"},
      {"/dev/disk4", true, "/dev/disk4", 0, "/dev/disk4"},
      {"/dev/mmcblk0boot0", false, "", 0, "/dev/mmcblk0boot0"},
      {"/dev/sd", false, "", 0, "/dev/sd"},
      {"/dev/sdb1x", false, "", 0, "/dev/sdb1x"},
      {"/dev/sdb99999999999999", false, "", 0, "/dev/sdb99999999999999"},
      {"/dev/mmcblk0p99999999999", false, "", 0, "/dev/mmcblk0p99999999999"},
      {"/dev/disk/by-id/usb-Card", false, "", 0, "/dev/disk/by-id/usb-Card"},
      {"/home/user/card.img", false, "", 0, "/home/user/card.img"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    std::string disk;
    int part = -1;
    EXPECT_EQ(media_split_device_path(c.path, &disk, &part), c.device);
    if (c.device) {
      EXPECT_EQ(disk, c.disk);
      EXPECT_EQ(part, c.part);
    }
    EXPECT_EQ(media_device_pattern(c.path), c.pattern);
  }
}

TEST_F(MediaTest, DeviceMatchByScore) {
  const int64_t size = 31914983424;
  struct Case {
    const char *name;
    const char *oldPath, *oldName, *oldBus;
    bool oldPresent;
    int64_t oldSize;
    const char *path, *newName, *bus;
    int64_t newSize;
    bool same;
  };
  // Read as rules: a present medium with another path never matches, and a different size refuses
  // unless the old size is 0. A different name refuses. The same path matches when absent, and
  // when present it is taken whatever its name and size. A bus alone matches. For /dev/sd the
  // partition number must agree, and /dev/disk numbers and other forms must be equal.
  const Case cases[] = {
      {"raw_disk_number_changed", "/dev/rdisk4s1", "Card", "USB", false, size, "/dev/rdisk5s1", "Card",
       "USB", size, true},
      {"bus_differs_still_4_minus_1", "/dev/rdisk4s1", "Card", "USB", false, size, "/dev/rdisk5s1", "Card",
       "SD", size, true},
      {"sd_letter_changed", "/dev/sdb1", "Card", nullptr, false, size, "/dev/sdc1", "Card", nullptr, size,
       true},
      {"sd_partition_differs", "/dev/sdb1", "Card", nullptr, false, size, "/dev/sdc2", "Card", nullptr,
       size, false},
      {"mmcblk_number_changed", "/dev/mmcblk0", "SD Card", "SD", false, size, "/dev/mmcblk1", "SD Card",
       "SD", size, true},
      {"block_disk_number_must_be_equal", "/dev/disk4s1", "Card", nullptr, false, size, "/dev/disk5s1",
       "Card", nullptr, size, false},
      {"present_with_other_path_never", "/dev/sdb", "Card", nullptr, true, size, "/dev/sdc", "Card",
       nullptr, size, false},
      {"size_differs", "/dev/sdb", "Card", nullptr, false, size, "/dev/sdc", "Card", nullptr, size + 512,
       false},
      {"unknown_size_matches", "/dev/sdb", "Card", nullptr, false, 0, "/dev/sdc", "Card", nullptr, size,
       true},
      {"name_differs", "/dev/sdb", "Card", nullptr, false, size, "/dev/sdc", "Other", nullptr, size, false},
      {"apple_reader_name_scores_one", "/dev/sdb", "Apple Read Card", nullptr, false, size, "/dev/sdc",
       "Apple Read Card", nullptr, size, true},
      {"same_path_absent_scores_one", "/dev/sdb", nullptr, nullptr, false, size, "/dev/sdb", nullptr,
       nullptr, size, true},
      {"same_path_name_differs", "/dev/sdb", "Card", nullptr, false, size, "/dev/sdb", "Other", nullptr,
       size, false},
      {"same_path_present_taken_at_once", "/dev/sdb", "Card", nullptr, true, size, "/dev/sdb", "Other",
       nullptr, size + 1, true},
      {"bus_alone", "/dev/sdb", nullptr, "USB", false, size, "/dev/sdc", nullptr, "USB", size, true},
      {"other_path_forms_must_be_equal", "/dev/disk/by-id/a", "Card", nullptr, false, size,
       "/dev/disk/by-id/b", "Card", nullptr, size, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    state_.renew();
    Medium *old = media_add_device(c.oldPath, c.oldName, c.oldSize, c.oldBus, 1,
                               c.oldPresent ? uint32_t{MEDIA_SOURCE_DEVICE} : 0u, 0);
    ASSERT_NE(old, nullptr);
    old->orig_stop_pos = c.oldSize;  // the device node does not exist here
    EXPECT_EQ(old->present, c.oldPresent);
    Medium *found = media_add_device(c.path, c.newName, c.newSize, c.bus, 1, MEDIA_SOURCE_DEVICE, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found == old, c.same);
    EXPECT_TRUE(found->present);
    if (c.same && c.bus) {
      // On a match, the bus is taken from the new report.
      EXPECT_EQ(found->bus, c.bus);
    }
  }
}

// ---- Byte search -------------------------------------------------------------------------------

TEST(Bmatch8, FindsMatchesAcrossPiecesOfAnySize) {
  std::mt19937 rng(7);
  Bytes data(20000);
  // Values 0 to 3 give many near-matches. expected is the first occurrence, which can come before
  // at.
  for (auto &b : data) b = static_cast<unsigned char>(rng() % 4);  // many near-matches
  for (int len : {1, 3, 8, 9, 13, 40}) {
    for (size_t at : {size_t{0}, size_t{5000}, size_t{19999} - static_cast<size_t>(len) + 1}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " at " << at);
      Bytes pattern(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at) + len);
      auto expected = std::search(data.begin(), data.end(), pattern.begin(), pattern.end()) - data.begin();
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
        Bmatch8 *bm = bmatch8_new(pattern.data(), nullptr, len);
        ASSERT_NE(bm, nullptr);
        int64_t found = -1;
        for (size_t off = 0; off < data.size() && found < 0; off += piece) {
          size_t n = std::min(piece, data.size() - off);
          // The feed returns how far into this piece the match ends, or 0 when there is none, so
          // the match starts at off + k − len. For piece 7, off 4998 and k 5 with len 5, it starts
          // at 4998.
          size_t k = bmatch8_feed(bm, data.data() + off, n);
          if (k) found = static_cast<int64_t>(off + k) - len;
        }
        EXPECT_EQ(found, expected) << "piece " << piece;
        // The consumed count stops at the end of the match.
        EXPECT_EQ(bmatch8_consumed(bm), static_cast<uint64_t>(expected + len));
        bmatch8_free(bm);
      }
    }
  }
  // A null pattern and a zero length are both refused.
  EXPECT_EQ(bmatch8_new(nullptr, nullptr, 3), nullptr);
  unsigned char one = 1;
  EXPECT_EQ(bmatch8_new(&one, nullptr, 0), nullptr);
}

TEST(Bmatch8, MaskBytesAdmitValues) {
  const unsigned char pattern[] = {0xFF, 0xD8, 0x00, 0xE0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x00, 0x60};
  const unsigned char mask[] = {0xFF, 0xFF, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF};
  Bytes data = {1, 2, 0xFF, 0xD8, 0x77, 0xE5, 0x10, 0x20, 0x30, 0x40, 0x50, 0x99, 0x60, 9};
  Bmatch8 *bm = bmatch8_new(pattern, mask, sizeof pattern);
  // Mask 0x00 admits any byte and 0xF0 compares the high nibble only. The 11-byte pattern starts
  // at index 2, so the match ends after 13 bytes.
  EXPECT_EQ(bmatch8_feed(bm, data.data(), data.size()), 13u);
  bmatch8_free(bm);
  data[5] = 0xD0;  // high nibble must be 0xE
  bm = bmatch8_new(pattern, mask, sizeof pattern);
  EXPECT_EQ(bmatch8_feed(bm, data.data(), data.size()), 0u);
  bmatch8_free(bm);
}

TEST_F(MediaTest, ByteSearchOverAMedium) {
  std::mt19937 rng(11);
  Bytes data(100000);
  for (auto &b : data) b = static_cast<unsigned char>(rng());
  Medium *m = add_image("search.img", data);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(media_open(m), 0);
  struct Case {
    int64_t at;
    int len;
  };
  // Patterns that straddle the 16 KiB piece boundary (counted from `from` = 0) and a few
  // that do not.
  const Case cases[] = {{0x4000 - 2, 4}, {0x4000 - 4, 8}, {0x4000 - 6, 13}, {0x8000 - 1, 9},
                        {100, 5},        {99990, 10}};
  // Each case runs once through the file and once through a reader.
  for (bool reader : {false, true}) {
    if (reader) {
      ASSERT_EQ(setup_reader(m, false, nullptr), 0);
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "reader " << reader << " at " << c.at << " len " << c.len);
      const unsigned char *p = data.data() + c.at;
      int64_t expected = std::search(data.begin(), data.end(), p, p + c.len) - data.begin();
      // The third argument is an exclusive end for the whole match. A limit one byte short gives
      // −17, the not-found result.
      EXPECT_EQ(media_byte_search(m, 0, media_size(m), p, c.len), expected);
      // A match that would end beyond `to` is not reported.
      EXPECT_EQ(media_byte_search(m, 0, expected + c.len - 1, p, c.len), -17);
      EXPECT_EQ(media_byte_search(m, 0, expected + c.len, p, c.len), expected);
    }
    const unsigned char absent[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05};
    ASSERT_EQ(std::search(data.begin(), data.end(), absent, absent + 9), data.end());
    EXPECT_EQ(media_byte_search(m, 0, media_size(m), absent, 9), -17);
    // Only the first two bytes count, so the result is the first place where both of them match.
    const unsigned char mask[] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};
    Bytes masked(data.begin() + 70000, data.begin() + 70009);
    int64_t first = -1;
    for (size_t i = 0; i + 9 <= data.size() && first < 0; i++) {
      if (data[i] == masked[0] && data[i + 1] == masked[1]) first = static_cast<int64_t>(i);
    }
    EXPECT_EQ(media_byte_search(m, 0, media_size(m), masked.data(), 9, mask), first);
    // A search from the end to the end gives −1, a set abort flag gives −5, and a zero-length
    // pattern gives −1 while logging the Bmatch8 failure.
    EXPECT_EQ(media_byte_search(m, media_size(m), media_size(m), absent, 9), -1);
    be_set_flag(kBeAbortRequested, true);
    EXPECT_EQ(media_byte_search(m, 0, media_size(m), absent, 9), -5);
    be_set_flag(kBeAbortRequested, false);
    EXPECT_EQ(media_byte_search(m, 0, media_size(m), absent, 0), -1);
  }
  media_detach_reader(m);
  media_close(m);
  EXPECT_NE(log_text().find("media_byte_search: Can't create Bmatch8"), std::string::npos);
}

// ---- Checksums and the saved form --------------------------------------------------------------

TEST_F(MediaTest, ChecksumsOfLargeAndTinyMedia) {
  Bytes data = patterned(1 << 20);
  Medium *m = add_image("big.img", data);
  ASSERT_EQ(m->checksum_count, 16);
  // Sixteen samples are taken, each a sum of 1024 little-endian words (4096 bytes). The start step
  // is rounded down to 512: (1048576 − 4097) / 15 = 69631, and 69631 / 512 × 512 = 69120.
  const int64_t step = ((int64_t{1} << 20) - 4097) / 15 / 512 * 512;
  for (int i = 0; i < 16; i++) {
    uint32_t sum = 0;
    for (int w = 0; w < 1024; w++) {
      size_t at = static_cast<size_t>(i * step + w * 4);
      sum += static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
             static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
    }
    EXPECT_EQ(m->csum[i], sum) << i;
  }
  // Media of at most 4096 bytes get one sum over all bytes, with a partial last word. For 1 byte
  // the tail is 0x01010101 >> 24 = 1. For 1000 bytes it is 250 words and no tail.
  for (size_t tiny : {size_t{1}, size_t{1000}, size_t{4096}}) {
    SCOPED_TRACE(tiny);
    Medium *t = add_image("tiny" + std::to_string(tiny) + ".img", Bytes(tiny, 1));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->checksum_count, 1);
    uint32_t words = static_cast<uint32_t>(tiny / 4);
    uint32_t tail = tiny % 4 ? (0x01010101u >> (8 * (4 - tiny % 4))) : 0;
    EXPECT_EQ(t->csum[0], words * 0x01010101u + tail);
  }
  // An empty file gets no checksum and size 0.
  Medium *empty = add_image("empty.img", Bytes());
  EXPECT_EQ(empty->checksum_count, 0);
  EXPECT_EQ(media_size(empty), 0);
}

TEST_F(MediaTest, ArchiveRoundTripAndFailedRefreshKeepsChecksums) {
  std::string path = image("card.img", two_partition_card());
  Medium *m = media_add_path(path.c_str(), "My Card", MEDIA_SOURCE_FILE, 0);
  // The bus and byte_pos are set by hand to show that the archive saves them.
  m->bus = "USB";
  m->byte_pos = 777;
  uint32_t before[16];
  std::memcpy(before, m->csum, sizeof before);

  std::string arch = dir_ / "media.arch";
  Archive *a = archive_new(arch.c_str(), ARCHIVE_WRITE);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(media_archive(m, a, 1), 0);
  ASSERT_EQ(archive_free(a), 0);

  // The card is pulled: a refresh fails and the archive keeps the checksums it had.
  std::string moved = path + ".away";
  ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
  std::string arch2 = dir_ / "media2.arch";
  a = archive_new(arch2.c_str(), ARCHIVE_WRITE);
  ASSERT_EQ(media_archive(m, a, 1), 0);
  ASSERT_EQ(archive_free(a), 0);
  EXPECT_EQ(std::memcmp(before, m->csum, sizeof before), 0);
  EXPECT_EQ(m->checksum_count, 16);
  EXPECT_NE(log_text().find("media_archive: can't refresh csum"), std::string::npos);

  // The image changes meanwhile; the saved description is what is read back.
  write_file(path, Bytes(100, 0));
  for (const std::string &which : {arch, arch2}) {
    SCOPED_TRACE(which);
    // ArchivePtr frees the reader at the end of each pass.
    ArchivePtr r(archive_new(which.c_str(), ARCHIVE_READ));
    ASSERT_NE(r, nullptr);
    int status = 1;
    Medium *back = media_unarchive(r.get(), &status);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(back->path, path);
    EXPECT_EQ(back->name, "My Card");
    EXPECT_EQ(back->bus, "USB");
    EXPECT_EQ(back->type, MEDIA_FILE);
    EXPECT_EQ(back->slice, -2);
    EXPECT_EQ(back->stop_pos, 4 << 20);
    EXPECT_EQ(back->orig_stop_pos, 4 << 20);
    EXPECT_EQ(back->byte_pos, 777);
    EXPECT_EQ(back->checksum_count, 16);
    EXPECT_EQ(std::memcmp(back->csum, before, sizeof before), 0);
    // The partition table must come back byte for byte.
    EXPECT_EQ(std::memcmp(&back->partition_table, &m->partition_table, sizeof(PartitionTable)), 0);
    EXPECT_EQ(back->pm_type, PM_MBR);
    EXPECT_TRUE(back->characterized);
    EXPECT_EQ(media_by_id(back->id), nullptr);  // temporary: not listed
    media_remove(back);
  }
}

TEST_F(MediaTest, DamagedMediaArchivesAreRefused) {
  struct Case {
    const char *name;
    size_t csumLength;
    size_t tableLength;
    int32_t tableCount;
    int64_t startPos;
    bool withBlock;
  };
  // Each case breaks one rule: the checksums must be 64 bytes, the table 776 bytes with a count of
  // at most 32, the start non-negative, and the block named "media". Every case gives no medium
  // and status −16.
  const Case cases[] = {
      {"csum_63_bytes", 63, 776, 0, 0, true},   {"csum_65_bytes", 65, 776, 0, 0, true},
      {"table_775_bytes", 64, 775, 0, 0, true}, {"table_count_33", 64, 776, 33, 0, true},
      {"negative_start", 64, 776, 0, -5, true}, {"no_media_block", 64, 776, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / (std::string(c.name) + ".arch");
    Archive *a = archive_new(path.c_str(), ARCHIVE_WRITE);
    ASSERT_NE(a, nullptr);
    const char *block = c.withBlock ? "media" : "other";
    archive_start_block(a, block);
    archive_put_string(a, "media_path", "/nowhere");
    archive_put_string(a, "name", "n");
    archive_put_string(a, "bus", "");
    for (const char *k : {"start_pos", "stop_pos", "byte_pos", "data_pos", "orig_start_pos", "orig_stop_pos"}) {
      archive_put_int64(a, k, std::strcmp(k, "start_pos") == 0 ? c.startPos : 0);
    }
    archive_put_int(a, "type", MEDIA_DISK);
    archive_put_int(a, "slice", 0);
    archive_put_int(a, "ncs", 0);
    Bytes csum(c.csumLength, 0);
    archive_put_bytes(a, "csum", csum.data(), csum.size());
    Bytes table(c.tableLength, 0);
    // The count goes at offset 4 of the table bytes.
    if (table.size() >= 8) put_le32(table, 4, static_cast<uint32_t>(c.tableCount));
    archive_put_bytes(a, "partition_table", table.data(), table.size());
    archive_end_block(a, block);
    ASSERT_EQ(archive_free(a), 0);
    ArchivePtr r(archive_new(path.c_str(), ARCHIVE_READ));
    ASSERT_NE(r, nullptr);
    int status = 0;
    EXPECT_EQ(media_unarchive(r.get(), &status), nullptr);
    EXPECT_EQ(status, -16);
  }
}

// ---- Texts -------------------------------------------------------------------------------------

TEST(MediaTexts, SizeTextAndParse) {
  EngineStateScope state;
  lstr_none();
  // Up to 1024 a value stays in bytes. Above that the next unit is used with one decimal, which is
  // why 1 MiB reads "1024.0 KB" and 1 MiB + 1 reads "1.0 MB".
  const std::pair<int64_t, const char *> texts[] = {
      {0, "0 bytes"},           {-7, "-7 bytes"},          {1024, "1024 bytes"},
      {1025, "1.0 KB"},         {1 << 20, "1024.0 KB"},    {(1 << 20) + 1, "1.0 MB"},
      {int64_t{3} << 29, "1.5 GB"}, {int64_t{1} << 40, "1024.0 GB"}, {int64_t{5} << 40, "5.0 TB"},
  };
  for (auto &[bytes, text] : texts) EXPECT_EQ(media_size_text(bytes), text) << bytes;
  EXPECT_EQ(media_size_text(512, false), "512");

  // Suffixes multiply by powers of 1024, and leading spaces and a "bytes" word are accepted. Empty
  // or unreadable text, negatives, NaN and overflow give −1. For example, 8388608T is 2^23 × 2^40
  // = 2^63, which is past the int64 range.
  const std::pair<const char *, int64_t> parses[] = {
      {"512", 512},  {"1k", 1024},           {"1.5M", 1572864}, {"2g", int64_t{2} << 30},
      {"1T", int64_t{1} << 40}, {"  7 bytes", 7}, {"abc", -1}, {"", -1},
      {"1e30T", -1}, {"-5", -1},             {"nan", -1},       {"8388608T", -1},
  };
  for (auto &[text, bytes] : parses) EXPECT_EQ(media_parse_size(text), bytes) << text;
  EXPECT_EQ(media_parse_size(nullptr), -1);
}

TEST(MediaTexts, CodeNames) {
  EXPECT_STREQ(media_fs_name(0x43), "FAT32");
  EXPECT_STREQ(media_fs_name(0x44), "ExFAT");
  EXPECT_STREQ(media_fs_name(0x51), "NTFS");
  EXPECT_STREQ(media_fs_name(0x32), "HFS+");
  // An unknown code gives "Unknown". An unknown bus gives the empty string.
  EXPECT_STREQ(media_fs_name(0x99), "Unknown");
  EXPECT_STREQ(media_pm_name(PM_MBR), "DOS/MBR partition map");
  EXPECT_STREQ(media_pm_name(9), "Unknown partition map");
  EXPECT_EQ(media_pm_short_name(PM_VOLUME_ONLY, 0x44), "ExFAT");
  EXPECT_EQ(media_pm_short_name(12, 0), "Mirror RAID");
  EXPECT_STREQ(media_kind_word(MEDIA_PARTITION), "volume");
  EXPECT_STREQ(media_kind_word(MEDIA_OTHER), "drive");
  EXPECT_EQ(media_bus_name(8), "SD");
  EXPECT_EQ(media_bus_name(13), "Disk Image");
  EXPECT_EQ(media_bus_name(17), "");
}

TEST_F(MediaTest, SummaryCutsLongTextsAndFlagsAbsence) {
  std::string longName(300, 'n');
  std::string path = dir_ / (std::string(100, 'p') + ".img");
  write_file(path, Bytes(2048, 3));
  // MEDIA_CREATE_KEEP_NAME keeps the long given name.
  Medium *m = media_add_path(path.c_str(), longName.c_str(), MEDIA_SOURCE_FILE, MEDIA_CREATE_KEEP_NAME);
  ASSERT_NE(m, nullptr);
  media_device_removed(path.c_str());
  std::vector<media_summary> all = media_summaries();
  ASSERT_EQ(all.size(), 1u);
  const media_summary &s = all[0];
  // The summary cuts the name to 127 characters and the path to 63, while full_path keeps the
  // whole path. The flags after the removal are 1 | 8.
  EXPECT_EQ(std::string(s.name), longName.substr(0, 127));
  EXPECT_EQ(std::string(s.path), path.substr(0, 63));
  EXPECT_EQ(std::string(s.full_path), path);
  EXPECT_EQ(s.flags, 1u | 8u);
  EXPECT_EQ(s.size, 2048);
  EXPECT_EQ(s.id, m->id);
  EXPECT_EQ(s.characterized, 1);
}

// ---- Virtual devices (disk images) -------------------------------------------------------------

struct MemoryDevice {
  // Card bytes served from memory through the VFileOps handlers below.
  Bytes bytes;
};

int mem_open(FileObj *, void *, const char *) { return 0; }
int mem_close(FileObj *f, void *) {
  f->kind = FILE_KIND_CLOSED;
  return 0;
}
int64_t mem_read(FileObj *f, void *data, void *buf, int64_t len) {
  auto *d = static_cast<MemoryDevice *>(data);
  int64_t size = static_cast<int64_t>(d->bytes.size());
  // A read at or past the end returns 0. Otherwise it copies what remains up to len and moves the
  // position.
  if (f->position >= size) return 0;
  int64_t n = std::min(len, size - f->position);
  std::memcpy(buf, d->bytes.data() + f->position, static_cast<size_t>(n));
  f->position += n;
  return n;
}
int mem_seek(FileObj *f, void *, int64_t pos) {
  f->position = pos;
  return 0;
}
int64_t mem_size(FileObj *, void *data) { return static_cast<int64_t>(static_cast<MemoryDevice *>(data)->bytes.size()); }

TEST_F(MediaTest, DiskImageIsADriveOfItsContentSize) {
  static const VFileOps ops = [] {
    VFileOps o{};
    o.open = mem_open;
    o.close = mem_close;
    o.read = mem_read;
    o.seek = mem_seek;
    o.size = mem_size;
    return o;
  }();
  // The 1000-byte file only gives the path. Size, type and map all come from the registered
  // handler, which reports the 4 MiB card.
  MemoryDevice dev{two_partition_card()};
  std::string path = image("card.dmg", Bytes(1000, 0));  // the compressed file is small
  ASSERT_EQ(vfile_register(path.c_str(), &ops, &dev), 0);
  Medium *m = media_add_path(path.c_str(), nullptr, MEDIA_SOURCE_DISK_IMAGE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->present);
  EXPECT_TRUE(m->create_flags & MEDIA_CREATE_VIRTUAL);
  EXPECT_EQ(m->type, MEDIA_DISK);
  EXPECT_EQ(m->block_size, 512);
  EXPECT_EQ(media_size(m), 4 << 20);
  EXPECT_EQ(m->pm_type, PM_MBR);
  std::vector<Medium *> kids = media_add_partitions(m);
  ASSERT_EQ(kids.size(), 2u);
  ASSERT_EQ(media_open(kids[1]), 0);
  ASSERT_EQ(setup_reader(kids[1], false, nullptr), 0);
  const unsigned char *p = nullptr;
  ASSERT_EQ(media_get_bytes_full(kids[1], &p, 4096), 0);
  // The second child's first 4096 bytes equal the card at 2 MiB.
  EXPECT_TRUE(std::equal(p, p + 4096, dev.bytes.begin() + (2 << 20)));
  media_detach_reader(kids[1]);
  media_close(kids[1]);
}

// ---- File-system probe -------------------------------------------------------------------------

Bytes ntfs_volume(const char16_t *label) {
  Bytes b(64 * 1024, 0);
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  // 512-byte sectors and 8 sectors per cluster put the MFT at cluster 2, which is byte 8192.
  // Record 3 sits at 8192 + 3 × 1024.
  put_text(b, 3, "NTFS    ");
  put_le16(b, 11, 512);
  b[13] = 8;                // 4 KiB clusters
  put_le64(b, 48, 2);       // MFT at cluster 2 (8192)
  b[64] = 0xF6;             // records of 2^10 bytes
  mbr_signature(b);
  size_t r = 8192 + 3 * 1024;
  put_text(b, r, "FILE");
  put_le16(b, r + 4, 48);   // update sequence at 48, 3 entries (1024 / 512 + 1)
  put_le16(b, r + 6, 3);
  // The update sequence value 0x1234 must also appear at the end of each 512-byte sector of the
  // record, offsets 510 and 1022.
  put_le16(b, r + 48, 0x1234);
  put_le16(b, r + 50, 0xAAAA);  // the real bytes at 510 and 1022
  put_le16(b, r + 52, 0xBBBB);
  put_le16(b, r + 510, 0x1234);
  put_le16(b, r + 1022, 0x1234);
  put_le16(b, r + 20, 56);  // first attribute
  size_t a = r + 56;
  put_le32(b, a, 0x30);     // a name attribute first
  put_le32(b, a + 4, 24);
  a += 24;
  size_t n = std::char_traits<char16_t>::length(label);
  // The label attribute's length is 24 + 2n + 6 bytes, with the label at +24 as UTF-16
  // little-endian. The end marker is written right after the attribute.
  put_le32(b, a, 0x60);
  put_le32(b, a + 4, static_cast<uint32_t>(24 + 2 * n + 6));
  b[a + 8] = 0;
  put_le32(b, a + 16, static_cast<uint32_t>(2 * n));
  put_le16(b, a + 20, 24);
  for (size_t i = 0; i < n; i++) put_le16(b, a + 24 + 2 * i, label[i]);
  put_le32(b, a + 24 + 2 * n + 6, 0xFFFFFFFF);
  return b;
}

TEST(FsProbe, BootSectorsAndLabels) {
  auto probe = [](const Bytes &b, FsProbeResult *out) {
    return fsprobe_with(
        [&b](int64_t off, void *buf, size_t len) {
          // Reads that are out of range are refused rather than cut short.
          if (off < 0 || static_cast<size_t>(off) > b.size() || len > b.size() - static_cast<size_t>(off)) return false;
          std::memcpy(buf, b.data() + off, len);
          return true;
        },
        static_cast<int64_t>(b.size()), out);
  };
  FsProbeResult r;
  Bytes ntfs = ntfs_volume(u"Kamera\u00e9");
  ASSERT_TRUE(probe(ntfs, &r));
  EXPECT_EQ(r.code, FS_NTFS);
  // The label comes back as UTF-8, so é takes two bytes.
  EXPECT_EQ(r.label, "Kamera\xc3\xa9");

  // A torn record (update sequence mismatch) still names the file system, without a label.
  Bytes torn = ntfs;
  put_le16(torn, 8192 + 3 * 1024 + 510, 0x9999);
  ASSERT_TRUE(probe(torn, &r));
  EXPECT_EQ(r.code, FS_NTFS);
  EXPECT_EQ(r.label, "");

  // Attribute lengths that would loop or run out of the record end the walk.
  Bytes loop = ntfs;
  // Setting the first attribute's length to 0 would make the walk loop, so the label is lost but
  // the probe still succeeds.
  put_le32(loop, 8192 + 3 * 1024 + 56 + 4, 0);
  ASSERT_TRUE(probe(loop, &r));
  EXPECT_EQ(r.label, "");

  // MFT far beyond the end.
  Bytes far = ntfs;
  put_le64(far, 48, 0x7FFFFFFFFFFFFFFFull);
  ASSERT_TRUE(probe(far, &r));
  EXPECT_EQ(r.label, "");

  Bytes zero(4096, 0);
  // An all-zero sector and a 100-byte image are not recognised, and the code is FS_UNKNOWN.
  EXPECT_FALSE(probe(zero, &r));
  EXPECT_EQ(r.code, FS_UNKNOWN);
  EXPECT_FALSE(probe(Bytes(100, 0), &r));

  // FAT16 boot sector with a boot-sector label only; "NO NAME" means none.
  Bytes fat(1 << 20, 0);
  fat[0] = 0xEB;
  fat[1] = 0x3C;
  fat[2] = 0x90;
  put_le16(fat, 11, 512);
  fat[13] = 1;
  put_le16(fat, 14, 1);
  fat[16] = 2;
  put_le16(fat, 17, 512);
  put_le16(fat, 19, 0);
  put_le32(fat, 32, 20000);
  fat[21] = 0xF8;
  put_le16(fat, 22, 80);
  fat[38] = 0x29;
  put_text(fat, 43, "SHOTS      ");
  mbr_signature(fat);
  ASSERT_TRUE(probe(fat, &r));
  EXPECT_EQ(r.code, FS_FAT16);
  EXPECT_EQ(r.label, "SHOTS");
  put_text(fat, 43, "NO NAME    ");
  ASSERT_TRUE(probe(fat, &r));
  EXPECT_EQ(r.label, "");
  // A label entry in the root directory wins.
  size_t root = (1 + 80 * 2) * 512;
  put_text(fat, root, "HOLIDAY    ");
  fat[root + 11] = 0x08;
  ASSERT_TRUE(probe(fat, &r));
  EXPECT_EQ(r.label, "HOLIDAY");
  fat[21] = 0x12;  // bad media byte
  EXPECT_FALSE(probe(fat, &r));
}

// ---- Card images made by real tools ----------------------------------------------------------

bool have_tool(const char *name) {
  // A tool counts as present when it is on PATH or is an executable in /usr/sbin or /sbin.
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1 || test -x /usr/sbin/" + name +
                    " || test -x /sbin/" + name;
  return std::system(cmd.c_str()) == 0;
}

int run(const std::string &cmd) {
  // The sbin directories are added to PATH and all output is discarded. The result is system's
  // status.
  return std::system(("PATH=$PATH:/usr/sbin:/sbin " + cmd + " >/dev/null 2>&1").c_str());
}

struct ToolCard {
  const char *name;
  const char *tool;
  const char *mkfs;  // formats the file {part}
  int32_t code;
  const char *label;
};

class ToolCardTest : public MediaTest, public testing::WithParamInterface<ToolCard> {};

TEST_P(ToolCardTest, CardImageMadeByRealToolsIsListedWithItsFileSystem) {
  const ToolCard &c = GetParam();
  if (!have_tool("sfdisk")) GTEST_SKIP() << "sfdisk (fdisk) is not installed";
  if (!have_tool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
  const int64_t MiB = 1 << 20;
  std::string card = dir_ / (std::string(c.name) + ".img");
  std::string part = dir_ / (std::string(c.name) + ".part");
  // One partition starts at sector 2048 (1 MiB) and fills the rest of the 40 MiB image. The
  // formatted 39 MiB file is copied in at 1 MiB without truncating the image.
  ASSERT_EQ(run("truncate -s 40M " + card), 0);
  ASSERT_EQ(run("sh -c \"echo 'start=2048, type=c' | sfdisk " + card + "\""), 0);
  ASSERT_EQ(run("truncate -s " + std::to_string(40 * MiB - MiB) + " " + part), 0);
  std::string mkfs = c.mkfs;
  // The {part} placeholder is replaced once by the partition file's path.
  mkfs.replace(mkfs.find("{part}"), 6, part);
  ASSERT_EQ(run(mkfs), 0) << mkfs;
  ASSERT_EQ(run("dd if=" + part + " of=" + card + " bs=1M seek=1 conv=notrunc"), 0);

  Medium *m = media_add_path(card.c_str(), nullptr, MEDIA_SOURCE_FILE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pm_type, PM_MBR);
  ASSERT_EQ(m->partition_table.count, 1);
  EXPECT_EQ(m->partition_table.entries[0].start, MiB);
  EXPECT_EQ(m->partition_table.entries[0].size, 39 * MiB);
  std::vector<Medium *> kids = media_add_partitions(m);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(media_fs_code(kids[0]), c.code);
  EXPECT_EQ(kids[0]->name, c.label);
  EXPECT_EQ(media_size(kids[0]), 39 * MiB);

  // The same volume without a map (a "superfloppy" card) is probed on the whole medium.
  Medium *floppy = media_add_path(part.c_str(), nullptr, MEDIA_SOURCE_FILE, 0);
  ASSERT_NE(floppy, nullptr);
  EXPECT_EQ(floppy->partition_table.count, 0);
  media_probe_fs(floppy);
  EXPECT_EQ(media_fs_code(floppy), c.code);
  EXPECT_EQ(floppy->name, c.label);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, ToolCardTest,
    testing::Values(ToolCard{"fat32", "mkfs.fat", "mkfs.fat -F 32 -n CARDLABEL {part}", FS_FAT32, "CARDLABEL"},
                    ToolCard{"exfat", "mkfs.exfat", "mkfs.exfat -L EXCARD {part}", FS_EXFAT, "EXCARD"},
                    ToolCard{"fat16", "mkfs.fat", "mkfs.fat -F 16 -n SMALL {part}", FS_FAT16, "SMALL"}),
    [](const testing::TestParamInfo<ToolCard> &info) { return std::string(info.param.name); });

TEST_F(MediaTest, ProbeKeepsTheNameWhenAsked) {
  if (!have_tool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat (dosfstools) is not installed";
  std::string part = dir_ / "keep.img";
  ASSERT_EQ(run("truncate -s 32M " + part), 0);
  ASSERT_EQ(run("mkfs.fat -F 16 -n VOLNAME " + part), 0);
  Medium *keep = media_create(part.c_str(), "Given", MEDIA_SOURCE_FILE, MEDIA_CREATE_KEEP_NAME);
  Medium *take = media_create(part.c_str(), nullptr, MEDIA_SOURCE_FILE, 0);
  // Both probes find FAT16. keep keeps "Given" while take gets the volume label.
  media_probe_fs(keep);
  media_probe_fs(take);
  EXPECT_EQ(keep->name, "Given");
  EXPECT_EQ(media_fs_code(keep), FS_FAT16);
  EXPECT_EQ(take->name, "VOLNAME");
  // With a name and a code the probe does not run again.
  take->name = "Renamed";
  media_probe_fs(take);
  EXPECT_EQ(take->name, "Renamed");
}

// ---- A real block device ------------------------------------------------------------------------

// Attaches an image file as a loop device for one test and detaches exactly that device.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string &image) {
    std::string cmd = "PATH=$PATH:/usr/sbin:/sbin losetup -f --show " + image + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return;
    char line[256] = {};
    if (fgets(line, sizeof line, p)) device_ = line;
    if (pclose(p) != 0) device_.clear();
    while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) device_.pop_back();
  }
  ~LoopDevice() {
    if (device_.empty()) return;
    // Partition nodes are removed before the device itself is detached.
    run("partx -d " + device_);
    run("losetup -d " + device_);
  }
  const std::string &device() const { return device_; }
  // Makes the kernel create the partition nodes; the node of partition 1, or "" when none.
  std::string add_partitions() {
    if (run("partx -a " + device_) != 0) return "";
    std::string node = device_ + "p1";
    struct stat st {};
    // Waits up to 50 × 100 ms, five seconds in all, for the node to appear.
    for (int i = 0; i < 50 && ::stat(node.c_str(), &st) != 0; i++) usleep(100000);
    return S_ISBLK(st.st_mode) ? node : "";
  }

 private:
  std::string device_;
};

int run_quiet(const std::string &cmd) { return run(cmd); }

TEST_F(MediaTest, LoopDeviceIsADriveWithPartitionsAndAVolumeNode) {
  if (geteuid() != 0 || !have_tool("losetup") || !have_tool("sfdisk") || !have_tool("mkfs.fat")) {
    GTEST_SKIP() << "needs root, losetup, sfdisk and mkfs.fat to attach a loop device";
  }
  std::string img = dir_ / "loop.img";
  ASSERT_EQ(run_quiet("truncate -s 24M " + img), 0);
  // Partition 1 covers sectors 2048 to 22527, which is 10 MiB. Partition 2 runs from 22528 to the
  // end, 24 MiB − 22528 × 512 = 13 MiB. Only partition 1 is formatted.
  ASSERT_EQ(run_quiet("sh -c \"printf 'start=2048, size=20480, type=e\\nstart=22528, type=c\\n' | sfdisk " +
                      img + "\""),
            0);
  ASSERT_EQ(run_quiet("mkfs.fat -F 16 -n LOOPCARD --offset 2048 " + img + " 20480"), 0);
  LoopDevice loop(img);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached";

  Medium *drive = media_add_device(loop.device().c_str(), "Loop Reader", 24 << 20, "Virtual", 0,
                               MEDIA_SOURCE_DEVICE, MEDIA_OPT_DRIVES_ONLY);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->type, MEDIA_DISK);
  EXPECT_EQ(drive->slice, 0);
  EXPECT_EQ(drive->block_size, 512);
  // A drive has slice 0, 512-byte blocks and 512-byte I/O units, and gets the full 16 checksums.
  EXPECT_EQ(drive->io_unit, 512);
  EXPECT_EQ(drive->orig_stop_pos, 24 << 20);
  EXPECT_EQ(media_size(drive), 24 << 20);
  EXPECT_EQ(drive->pm_type, PM_MBR);
  ASSERT_EQ(drive->partition_table.count, 2);
  EXPECT_EQ(drive->checksum_count, 16);
  std::vector<Medium *> kids = media_add_partitions(drive);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0]->type, MEDIA_PARTITION);
  EXPECT_EQ(kids[0]->block_size, 512);
  EXPECT_EQ(media_fs_code(kids[0]), FS_FAT16);
  EXPECT_EQ(kids[0]->name, "LOOPCARD");
  // The unformatted partition keeps the default name.
  EXPECT_EQ(kids[1]->name, "Partition 2");
  EXPECT_EQ(media_size(kids[1]), (24 << 20) - 22528 * 512);

  // Reading the device through the reader gives the image's bytes.
  Bytes bytes = read_file(img);
  ASSERT_EQ(media_open(kids[0]), 0);
  ASSERT_EQ(setup_reader(kids[0], true, nullptr), 0);
  const unsigned char *p = nullptr;
  ASSERT_EQ(media_get_bytes_full(kids[0], &p, 0x10000), 0);
  // The threaded reader's first 64 KiB equal the image at partition 1's start, 1 MiB.
  EXPECT_TRUE(std::equal(p, p + 0x10000, bytes.begin() + 2048 * 512));
  media_detach_reader(kids[0]);
  media_close(kids[0]);

  // The same card found again keeps its id.
  EXPECT_EQ(media_add_device(loop.device().c_str(), "Loop Reader", 24 << 20, "Virtual", 0,
                             MEDIA_SOURCE_DEVICE, MEDIA_OPT_DRIVES_ONLY | MEDIA_OPT_RECHARACTERIZE),
            drive);

  std::string node = loop.add_partitions();
  if (!node.empty()) {
    // The node of partition 1 is a volume with slice 1 and 10 MiB. Removing the drive marks it not
    // present as well.
    Medium *volume = media_add_device(node.c_str(), nullptr, 0, nullptr, 0, MEDIA_SOURCE_DEVICE, 0);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->type, MEDIA_VOLUME);
    EXPECT_EQ(volume->slice, 1);
    EXPECT_EQ(media_size(volume), 20480 * 512);
    EXPECT_EQ(volume->parent_id, drive->id);  // joined its drive by name
    media_device_removed(loop.device().c_str());
    EXPECT_FALSE(volume->present);
  } else {
    media_device_removed(loop.device().c_str());
  }
  EXPECT_FALSE(drive->present);
  EXPECT_FALSE(kids[0]->present);
}

// A loop device detached under an open medium: once the medium is opened again, the device
// reads as empty, and a read says the card was removed (-30) instead of "partly unreadable".
TEST_F(MediaTest, DetachedLoopDeviceReadsAsRemoved) {
  if (geteuid() != 0 || !have_tool("losetup")) GTEST_SKIP() << "needs root and losetup";
  std::string img = dir_ / "gone.img";
  ASSERT_EQ(run_quiet("truncate -s 8M " + img), 0);
  auto loop = std::make_unique<LoopDevice>(img);
  if (loop->device().empty()) GTEST_SKIP() << "no loop device could be attached";
  Medium *m = media_add_device(loop->device().c_str(), "Loop Reader", 8 << 20, "Virtual", 0,
                           MEDIA_SOURCE_DEVICE, MEDIA_OPT_DRIVES_ONLY);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(media_open(m), 0);
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(media_seek(m, 4096), 0);
  EXPECT_EQ(media_read(m, buf.data(), 4096), 4096);
  EXPECT_FALSE(media_source_gone(m));
  EXPECT_EQ(media_source_size(m), 8 << 20);
  media_close(m);
  // Destroying the LoopDevice detaches the device.
  loop.reset();  // detached
  // If the node no longer opens after the detach, the rest of the test is skipped.
  if (media_open(m) != 0) GTEST_SKIP() << "the detached device node is gone";
  ASSERT_EQ(media_seek(m, 4096), 0);
  EXPECT_TRUE(media_source_gone(m));
  EXPECT_EQ(media_read(m, buf.data(), 4096), kVKStatusAbortedMediaRemoved);
  media_close(m);
}

}  // namespace
