// The WAV module ("wav "): RIFF files of form "WAVE". The chunks must fill the RIFF exactly.
// A "bext" chunk whose originator is "Pro Tools" makes a Pro Tools recording (its own file
// type, creator "PTul"); a Pro Tools "regn" chunk names the region, which becomes the file's
// name. The duration is the data size over the byte rate of the "fmt " chunk.
#include <algorithm>
#include <cstring>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

constexpr uint32_t kWave = fm_id("WAVE");
constexpr uint32_t kProTools = fm_id("PTul");
constexpr uint32_t kHook = fm_id("hook");
constexpr uint64_t kMaxChunks = 1u << 20;

// The region name: a Pascal string 68 bytes into the chunk, inside the chunk.
std::string region_name(MediaCursor &cur, uint64_t chunk, uint32_t size) {
  uint8_t n = 0;
  if (size < 61 || !cur.u8(chunk + 68, &n) || n == 0 || uint64_t{61} + n > size) return {};
  std::string text(n, '\0');
  if (!cur.bytes(chunk + 69, text.data(), n)) return {};
  for (char &c : text) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return {};
    if (c == '/') c = ':';
  }
  std::string safe = av_sanitize_name(av_latin1(text));
  return safe.empty() ? safe : safe + ".wav";
}

}  // namespace

FmResult wav_parse(const AvJob &job) {
  FmResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  uint32_t size = 0;
  if (!cur.le32(job.start + 4, &size)) return r;
  const uint64_t end = job.start + 8 + size;
  if (end > cur.limit()) {
    r.reason = "RIFF past the limit";
    return r;
  }
  uint64_t pos = job.start + 12;
  uint32_t byte_rate = 0, rate = 0;
  uint16_t channels = 0;
  uint64_t data = 0;
  bool protools = false;
  std::string name;
  for (uint64_t n = 0; pos < end && n < kMaxChunks; ++n) {
    uint8_t id[4];
    uint32_t csize = 0;
    if (end - pos < 8 || !cur.bytes(pos, id, 4) || !cur.le32(pos + 4, &csize)) break;
    for (uint8_t c : id)
      if (c < 0x20 || c > 0x7E) return r;
    const uint64_t body = pos + 8;
    uint64_t next = body + csize + (csize & 1);
    if (next > end && body + csize == end) next = end;  // the last chunk may lack its pad
    if (next > end) break;
    if (!std::memcmp(id, "fmt ", 4) && csize >= 16) {
      cur.le16(body + 2, &channels);
      cur.le32(body + 4, &rate);
      cur.le32(body + 8, &byte_rate);
    } else if (!std::memcmp(id, "data", 4)) {
      data += csize;
    } else if (!std::memcmp(id, "bext", 4) && csize >= 256 + 32) {
      protools = cur.equals(body + 256, "Pro Tools", 9);
    } else if (!std::memcmp(id, "regn", 4) && name.empty()) {
      name = region_name(cur, pos, csize);
    }
    pos = next;
  }
  if (pos != end) {
    r.reason = "Chunks do not fill the RIFF";
    return r;
  }
  r.status = FM_FOUND;
  r.end = r.fence = end;
  r.flags = SPAN_END_FOUND;
  r.subtype = protools ? 1 : 0;
  r.type_code = kWave;
  r.creator_code = protools ? kProTools : kHook;
  r.dim1 = channels;
  r.dim2 = rate;
  if (byte_rate) r.duration = static_cast<double>(data) / byte_rate;
  r.name = name;
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  if (!b.equals(0, "RIFF", 4) || !b.equals(8, "WAVE", 4)) return 0;
  return fm_match_word(64, 0x40);
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, wav_parse, AvBounds{}); }

}  // namespace

extern const FmDescriptor fm_desc_wav = {
    .code = "wav ",
    .display_name = "WAV",
    .settings_name = "Built-in WAV module",
    .starts_var = "WAV starts",
    .types = {{"Audio/WAV/Wave.wav"}, {"Audio/WAV/ProTools.wav"}},
    .start_bytes = {"R", "I", "F", "F"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 500LL << 20, 0}},
    .match = match,
    .parse = parse,
    .name = av_name,
};
