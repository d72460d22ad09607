// Fuzz target: the partition maps (Apple, GUID, DOS/MBR) at the start of a card, the volume
// header scores, and the file-system probe of the whole card and of every partition found.
#include <cstdint>
#include <cstdlib>

#include "foundation/belog.h"
#include "fuzz_input.h"
#include "media/fsprobe.h"
#include "media/pm.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  belog_set_console(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const lvfuzz::Card card = lvfuzz::card_of(data, size);
  const int64_t card_size = static_cast<int64_t>(card.size);
  // Reads of the volume of `limit` bytes at `base`.
  auto read_at = [&card](int64_t base, int64_t limit) {
    return [&card, base, limit](int64_t offset, void *buf, size_t len) {
      return offset >= 0 && offset <= limit && static_cast<int64_t>(len) <= limit - offset &&
             card.read(static_cast<uint64_t>(base + offset), buf, len);
    };
  };
  PartitionTable table;
  pm_parse_with(read_at(0, card_size), card_size, &table);
  if (table.count < 0 || table.count > PM_MAX_ENTRIES) abort();
  FsProbeResult probe;
  fsprobe_with(read_at(0, card_size), card_size, &probe);
  for (int i = 0; i < table.count; ++i) {
    const PmEntry &e = table.entries[i];
    // Every entry recorded lies on the card.
    if (e.start < 0 || e.size < 0 || e.start > card_size || e.size > card_size - e.start) abort();
    FsProbeResult part;
    fsprobe_with(read_at(e.start, e.size), e.size, &part);
  }
  unsigned char header[512];
  if (card.read(1024, header, sizeof header)) {
    pm_hfsplus_score(header);
    pm_hfs_score(header);
  }
  return 0;
}
