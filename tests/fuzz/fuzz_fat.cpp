// Fuzz target: the FAT12/16/32 volume parser over one card. The boot sector, the FAT check,
// every folder walked as the quick and the deleted-files scans walk it (live and deleted
// entries, freed folders through their first cluster), each file's extents, the free and used
// counts, the label and a path lookup.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "foundation/belog.h"
#include "fuzz_input.h"

namespace {

struct Walk {
  std::set<uint32_t> *seen;
  int depth;
  int *budget;  // entries left for the whole card, so one input stays quick
};

int on_entry(FatVolume *v, unsigned options, const FatDirEntry *e, const FatDirEntry *, void *user) {
  auto *w = static_cast<Walk *>(user);
  if (--*w->budget <= 0) return 0;
  (void)fat_entry_name(*e);
  if (e->kind == FAT_KIND_FILE) {
    FatExtentList ext;
    if (e->flags & FAT_ENTRY_DELETED) {
      bool damaged = false;
      fat_deleted_extents(v, *e, &ext, &damaged);
    } else if (fat_file_extents(v, *e, &ext) && ext.total() > e->size) {
      abort();  // a live file's extents never cover more than its size
    }
    return 1;
  }
  if (e->kind != FAT_KIND_DIR || w->depth >= 64 || !w->seen->insert(e->first_cluster).second) return 1;
  bool deleted = e->flags & FAT_ENTRY_DELETED;
  if (deleted && !fat_dir_cluster_intact(v, e->first_cluster)) return 1;
  Walk sub{w->seen, w->depth + 1, w->budget};
  fat_parse_directory(v, 0, e, on_entry, &sub, options | (deleted ? FAT_WALK_FIRST_CLUSTER : 0u));
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  belog_set_console(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lvfuzz::Card card = lvfuzz::card_of(data, size);
  lvfuzz::CardStream stream(card);
  // A deep scan checks every sector that may start a volume on its own, without a stream.
  uint8_t sector[512];
  if (card.read(0, sector, sizeof sector)) {
    FatVolume bare(nullptr);
    fat_parse_boot_sector(&bare, sector, sizeof sector, nullptr);
  }
  FatVolume v(&stream);
  if (!fat_parse_boot_sector(&v, nullptr, 0, nullptr) || !fat_valid(&v)) return 0;
  for (unsigned options : {0u, unsigned(FAT_WALK_DELETED)}) {
    std::set<uint32_t> seen;
    int budget = 20000;
    Walk root{&seen, 0, &budget};
    fat_parse_directory(&v, 0, nullptr, on_entry, &root, options);
  }
  uint64_t free_bytes = 0, used_bytes = 0;
  fat_free_used_bytes(&v, &free_bytes, &used_bytes);
  (void)fat_volume_label(&v);
  FatDirEntry found;
  fat_lookup(&v, "/DCIM/100CANON/IMG_0001.JPG", &found);
  std::vector<FatDirEntry> listed;
  fat_list(&v, "/DCIM", &listed);
  uint64_t value;
  for (int item = FAT_GEO_BYTES_PER_SECTOR; item <= FAT_GEO_CLUSTER_COUNT; ++item) fat_geometry(&v, item, &value);
  return 0;
}
