// The AU module ("au  "): Sun/NeXT audio. A 24-byte (or longer) header ".snd", data offset,
// data size, encoding, sampling rate, channels; the file ends after its data, or at the
// limit when the size is unknown (0xFFFFFFFF).
#include <algorithm>
#include <cstring>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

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

}  // namespace

FmResult au_parse(const AvJob &job) {
  FmResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  uint8_t h[24];
  if (!cur.bytes(job.start, h, 24)) return r;
  const ByteCursor hc(h, sizeof h);
  uint32_t offset = 0, size = 0, encoding = 0, rate = 0, channels = 0;
  if (!hc.be32(4, &offset) || !hc.be32(8, &size) || !hc.be32(12, &encoding) || !hc.be32(16, &rate) ||
      !hc.be32(20, &channels))
    return r;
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
  r.status = FM_FOUND;
  r.end = r.fence = end;
  r.dim1 = channels;
  r.dim2 = rate;
  const uint64_t bytes = uint64_t{sample_bytes(encoding)} * channels * rate;
  if (bytes) r.duration = static_cast<double>(end - job.start - offset) / bytes;
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint32_t offset = 0, channels = 0;
  if (!b.equals(0, ".snd", 4) || !b.be32(4, &offset) || offset <= 23 || !b.be32(20, &channels) || channels == 0)
    return 0;
  return fm_match_word(64, 0x40);
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, au_parse, AvBounds{true}); }

}  // namespace

extern const FmDescriptor fm_desc_au = {
    .code = "au  ",
    .display_name = "AU",
    .settings_name = "Built-in AU module",
    .starts_var = "AU starts",
    .types = {{"Audio/AU/A.au"}},
    .start_bytes = {".", "s", "n", "d"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 50LL << 20, 0}},
    .patterns = {"*.au", "*.AU", "*.snd", "*.SND"},
    .match = match,
    .parse = parse,
    .name = nullptr,
};
