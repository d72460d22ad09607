// The AU module ("au  "): Sun/NeXT audio. A 24-byte (or longer) header ".snd", data offset,
// data size, encoding, sampling rate, channels; the file ends after its data, or at the
// limit when the size is unknown (0xFFFFFFFF).
#include <algorithm>
#include <cstring>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

AvResult au_parse(const AvJob &job);
uint32_t au_match(const uint8_t *buf, int32_t len, int32_t avail);
void au_start_bytes(int pos, uint8_t accept[256]);

const AvModuleDesc kAu = {
    AU_FM_ID, "Built-in AU module", "AU", "AU starts",
    {{"Audio/AU", "A", "au", "File Modules/Audio/AU/A.au", 0, 50LL << 20}},
    0, 0, 0, true, au_start_bytes, au_match, au_parse, nullptr, {"*.au", "*.AU", "*.snd", "*.SND"}, {},
};

// Bytes per sample of an encoding, 0 when unknown.
uint32_t sample_bytes(uint32_t encoding) {
  switch (encoding) {
    case 1: case 2: case 27: return 1;
    case 3: return 2;
    case 4: return 3;
    case 5: case 6: return 4;
    case 7: return 8;
    default: return 0;
  }
}

AvResult au_parse(const AvJob &job) {
  AvResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  uint8_t h[24];
  if (!cur.bytes(job.start, h, 24)) return r;
  const uint32_t offset = cur_be32(h + 4), size = cur_be32(h + 8), encoding = cur_be32(h + 12);
  const uint32_t rate = cur_be32(h + 16), channels = cur_be32(h + 20);
  if (offset < 24 || channels == 0) return r;
  const uint64_t limit = cur.limit();
  uint64_t end = 0;
  if (size == 0xFFFFFFFFu) {
    end = limit;
  } else {
    end = job.start + offset + size;
    if (end > limit) {
      end = limit;
      r.flags = SPAN_BAD;
    } else {
      r.flags = SPAN_END_FOUND;
    }
  }
  if (end < job.start + offset) return r;
  r.status = 0;
  r.end = r.fence = end;
  r.dim1 = channels;
  r.dim2 = rate;
  const uint64_t bytes = uint64_t{sample_bytes(encoding)} * channels * rate;
  if (bytes) r.duration = static_cast<double>(end - job.start - offset) / bytes;
  return r;
}

uint32_t au_match(const uint8_t *buf, int32_t len, int32_t) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint32_t offset = 0, channels = 0;
  if (!b.equals(0, ".snd", 4) || !b.be32(4, &offset) || offset <= 23 || !b.be32(20, &channels) || channels == 0)
    return 0;
  return fm_match_word(64, 0x40);
}

void au_start_bytes(int pos, uint8_t accept[256]) {
  if (pos > 3) return;
  std::memset(accept, 0, 256);
  accept[static_cast<uint8_t>(".snd"[pos])] = 1;
}

}  // namespace

FileModule *au_register() { return av_register(&kAu); }
