// The test module of a made-up format (see plant_module.h).
#include "plant_module.h"

#include <cstring>

#include "modules/cursor.h"

namespace {

constexpr char kSignature[9] = "LVPLANT1";

void plant_start_bytes(int pos, uint8_t accept[256]) {
  if (pos < 0 || pos >= 8) return;
  uint8_t keep = static_cast<uint8_t>(kSignature[pos]);
  std::memset(accept, 0, 256);
  accept[keep] = 1;
}

uint32_t plant_match_start(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor c(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint32_t length = 0;
  if (!c.equals(0, kSignature, 8) || !c.le32(8, &length) || length < PLANT_HEADER) return 0;
  return PLANT_MATCH;
}

// The file ends where its length says; a file that runs past its end limit (the medium's end,
// the next strong start, the type's size limit) is kept up to the limit and marked bad.
int plant_parse(FileModule *m, FmCandidate *cand, Span *span) {
  uint64_t limit = fm_candidate_end_limit(m, *cand);
  MediaCursor c(cand->scan->medium, cand->start, limit ? limit : UINT64_MAX);
  uint32_t length = 0;
  if (!c.equals(cand->start, kSignature, 8) || !c.le32(cand->start + 8, &length) ||
      length < PLANT_HEADER)
    return 1;
  uint64_t end = 0;
  if (!cur_add(cand->start, length, &end)) return 1;
  if (limit && end > limit) {
    end = limit;
    span->flags |= SPAN_BAD;
  } else {
    span->flags |= SPAN_END_FOUND;
  }
  cand->end = end;
  return 0;
}

FileModule *g_plant = nullptr;

}  // namespace

FileModule *plant_register() {
  if (FileModule *existing = fm_find(PLANT_FM_ID)) return g_plant = existing;
  static const FmSimpleOps kOps = {plant_start_bytes, plant_match_start, plant_parse, nullptr};
  FileModule *m = fil_module_new(PLANT_FM_ID, &kOps);
  if (!m) return nullptr;
  m->name = "Plant";
  fm_add_file_type(m, 0, "Misc/Plant/P.plnt", 0);
  fm_load_all();
  g_plant = m;
  return m;
}

void plant_unregister() {
  fm_remove(fm_find(PLANT_FM_ID));
  g_plant = nullptr;
}

size_t plant_write(uint8_t *buf, size_t length, uint32_t seed) {
  if (!buf || length < PLANT_HEADER || length > UINT32_MAX) return 0;
  std::memcpy(buf, kSignature, 8);
  for (int i = 0; i < 4; ++i) buf[8 + i] = static_cast<uint8_t>(length >> (8 * i));
  // Filler below 0x40: never an 'L', so never a signature.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = PLANT_HEADER; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    buf[i] = static_cast<uint8_t>((x >> 16) & 0x3F);
  }
  return length;
}
