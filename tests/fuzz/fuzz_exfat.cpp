// Fuzz target: the exFAT volume parser over one card. The boot regions and their checksums,
// the root's bitmap, up-case table and label, every folder walked with live and deleted entry
// sets, each file's extents, the free and used counts and a path lookup.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "fat/exfat_volume.h"
#include "foundation/belog.h"
#include "fuzz_input.h"

namespace {

struct Walk {
  std::set<uint32_t> *seen;
  int depth;
  int *budget;
  unsigned options;
};

int on_entry(ExfatVolume *v, const ExfatEntry &e, void *user) {
  auto *w = static_cast<Walk *>(user);
  if (--*w->budget <= 0) return 0;
  (void)exfat_name(e);
  if (!e.is_dir()) {
    FatExtentList ext;
    if (e.deleted()) {
      bool damaged = false;
      exfat_deleted_extents(v, e, &ext, &damaged);
    } else if (exfat_file_extents(v, e, &ext) && ext.total() > e.data_length) {
      abort();  // a file's extents never cover more than its data length
    }
    return 1;
  }
  if (w->depth < 64 && w->seen->insert(e.first_cluster).second) {
    Walk sub{w->seen, w->depth + 1, w->budget, w->options};
    exfat_parse_directory(v, &e, on_entry, &sub, w->options);
  }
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
    ExfatVolume bare(nullptr);
    exfat_parse_boot_sector(&bare, sector, sizeof sector);
  }
  ExfatVolume v(&stream);
  if (!exfat_open(&v)) return 0;
  for (unsigned options : {0u, unsigned(EXFAT_WALK_DELETED)}) {
    std::set<uint32_t> seen{v.root_cluster};
    int budget = 20000;
    Walk root{&seen, 0, &budget, options};
    exfat_parse_directory(&v, nullptr, on_entry, &root, options);
  }
  uint64_t free_bytes = 0, used_bytes = 0;
  exfat_free_used_bytes(&v, &free_bytes, &used_bytes);
  ExfatEntry found;
  exfat_lookup(&v, "/DCIM/100CANON/IMG_0001.JPG", &found);
  return 0;
}
