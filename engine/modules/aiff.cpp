// The AIFF module ("AIFF"): Audio IFF and AIFF-C files. The chunks after "FORM" <size>
// "AIFF"/"AIFC" are walked to the FORM's end; a common chunk ("COMM") and sound data
// ("SSND") must both be there. The duration is the sample frame count over the sampling
// rate, an 80-bit extended number in "COMM".
#include <cmath>
#include <cstring>

#include "foundation/belog.h"
#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

// Caps the walk at 1,048,576 chunks; a FORM that needs more stops early, leaves pos short of end
// and is rejected as not filling the FORM.
constexpr uint64_t kMaxChunks = 1u << 20;

// An 80-bit IEEE extended number (sign, 15-bit exponent, 64-bit mantissa).
double extended(const ByteCursor &c) {
  uint8_t sign_exp[2];
  uint64_t mant = 0;
  // A short read gives 0, which the parse treats as an unknown rate: no duration and dim2 0.
  if (!c.bytes(0, sign_exp, 2) || !c.be64(2, &mant)) return 0;
  // The mantissa keeps its integer bit, so the value is mant times 2 to the (exp - 16383 - 63);
  // 44100 Hz is exp 0x400E (16398) with mant 44100 shifted left 48, giving 44100 * 2^48 * 2^-48 =
  // 44100.
  int exp = ((sign_exp[0] & 0x7F) << 8) | sign_exp[1];
  if (exp == 0 && mant == 0) return 0;
  // Infinity and NaN also give 0, so they count as no rate.
  if (exp == 0x7FFF) return 0;
  double v = std::ldexp(static_cast<double>(mant), exp - 16383 - 63);
  return (sign_exp[0] & 0x80) ? -v : v;
}

}  // namespace

FmResult aiff_parse(const AvJob &job) {
  FmResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  uint8_t head[12];
  if (!cur.bytes(job.start, head, 12)) return r;
  const ByteCursor hc(head, sizeof head);
  uint32_t form = 0;
  if (!hc.be32(4, &form)) return r;
  // The FORM size counts from just after its size field; the sum is 64-bit, so a size near 2^32
  // cannot wrap.
  const uint64_t end = job.start + 8 + uint64_t{form};
  // Any form type other than AIFC counts as plain AIFF; the form type itself is checked only by
  // match.
  const bool aifc = std::memcmp(head + 8, "AIFC", 4) == 0;
  if (end > cur.limit()) {
    r.reason = "FORM past the limit";
    return r;
  }
  // Counts every COMM and SSND chunk, duplicates included; the check after the walk asks for at
  // least two.
  int counted = 0;
  double rate = 0;
  uint32_t frames = 0;
  uint16_t channels = 0;
  uint64_t pos = job.start + 12;
  for (uint64_t n = 0; pos < end && n < kMaxChunks; ++n) {
    uint8_t id[4];
    uint32_t size = 0;
    // Fewer than 8 bytes before the FORM's end stop the walk, and the FORM is then rejected.
    if (end - pos < 8 || !cur.bytes(pos, id, 4) || !cur.be32(pos + 4, &size)) break;
    bool bad = false;
    // Chunk IDs must be printable ASCII; an all-zero ID stops the walk without a trace.
    for (uint8_t c : id) bad = bad || c < 0x20 || c >= 0x7F;
    if (bad) {
      if (id[0] | id[1] | id[2] | id[3])
        trace_report("AIFF: Bad chunk ID: 0x%02X%02X%02X%02X", id[0], id[1], id[2], id[3]);
      break;
    }
    uint64_t next = pos + 8 + size;
    if (next > end) break;
    // An odd-sized chunk skips its pad byte only when the pad is there and is zero: size 5 at pos
    // 12 gives next 25, then 26 if the byte at 25 is 0.
    if (size & 1) {
      uint8_t pad = 1;
      if (next < end && cur.u8(next, &pad) && pad == 0) ++next;
    }
    if (!std::memcmp(id, "COMM", 4)) {
      ++counted;
      uint8_t c[18];
      const ByteCursor cc(c, sizeof c);
      // COMM holds the channels (16-bit) at 0, the frame count (32-bit) at 2 and the extended rate
      // at 8 to 17, so it must have at least 18 bytes.
      if (size >= 18 && cur.bytes(pos + 8, c, 18) && cc.be16(0, &channels) && cc.be32(2, &frames)) {
        rate = extended(ByteCursor(c + 8, 10));
      }
    } else if (!std::memcmp(id, "SSND", 4)) {
      ++counted;
    }
    pos = next;
  }
  if (counted < 2 || pos != end) {
    r.reason = counted < 2 ? "No COMM and SSND" : "Chunks do not fill the FORM";
    return r;
  }
  r.status = FM_FOUND;
  r.end = r.fence = end;
  r.flags = SPAN_END_FOUND;
  r.subtype = aifc ? 1 : 0;
  r.dim1 = channels;
  // Only a rate between 0 and 10,000,000 is kept, truncated to whole Hz.
  r.dim2 = rate > 0 && rate < 1e7 ? static_cast<uint32_t>(rate) : 0;
  // 441000 frames at 44100 Hz give 10 seconds.
  if (rate > 0) r.duration = frames / rate;
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint32_t size = 0;
  if (!b.equals(0, "FORM", 4) || !b.be32(4, &size) || size < 12) return 0;
  if (!b.equals(8, "AIFF", 4) && !b.equals(8, "AIFC", 4)) return 0;
  return fm_match_word(64, 0x40);
}

// Bounds the candidate also by the next strong start.
int parse(FileModule *m, FmParse *p) { return av_parse(m, p, aiff_parse, AvBounds{true}); }

}  // namespace

extern const FmDescriptor fm_desc_aiff = {
    .code = "AIFF",
    .display_name = "AIFF",
    .settings_name = "Built-in AIFF module",
    .starts_var = "AIFF starts",
    .types = {{"Audio/AIFF/A.aiff"}, {"Audio/AIFF/A.aifc"}},
    .start_bytes = {"F", "O", "R", "M"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 200LL << 20, 0}},
    .patterns = {"*.aiff", "*.AIFF", "*.aif", "*.AIF", "*.aifc", "*.AIFC"},
    .match = match,
    .parse = parse,
    .name = nullptr,
};
