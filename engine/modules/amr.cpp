// The AMR module ("amr "): voice memos in the AMR storage format of phones and recorders,
// narrow-band ("#!AMR\n", .amr) and wide-band ("#!AMR-WB\n", .awb). After the magic come
// frames of 20 ms, each a header byte (a zero bit, the 4-bit frame type, the quality bit, two
// zero bits) and the frame's bytes, whose number the frame type gives. The file ends before
// the first byte that is not a frame header (or a frame that would pass the limit); zeros
// after a recording read as frames of bad quality, so a frame must have its quality bit set
// unless it carries no speech; and a recorder keeps one bit rate, so every speech frame has
// the frame type of the first (random bytes after a file rarely go on as frames).
#include <cstring>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

enum AmrKind : uint16_t { kNarrow = 0, kWide = 1 };

constexpr char kNarrowMagic[] = "#!AMR\n";
constexpr char kWideMagic[] = "#!AMR-WB\n";
constexpr double kFrameSeconds = 0.02;

// Bytes of a frame (its header byte included) by frame type; 0 = a type no encoder writes.
constexpr uint8_t kNarrowSize[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kWideSize[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 0, 0, 0, 0, 1, 1};

// Frames without speech (comfort noise, lost or no data) may have the quality bit clear.
bool no_speech(uint16_t kind, uint8_t type) { return kind == kNarrow ? type >= 8 : type >= 9; }

}  // namespace

FmResult amr_parse(const AvJob &job) {
  FmResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  uint8_t head[9];
  const bool wide = cur.bytes(job.start, head, 9) && std::memcmp(head, kWideMagic, 9) == 0;
  if (!wide && !(cur.bytes(job.start, head, 6) && std::memcmp(head, kNarrowMagic, 6) == 0)) return r;
  const uint16_t kind = wide ? kWide : kNarrow;
  const uint8_t *sizes = wide ? kWideSize : kNarrowSize;
  uint64_t pos = job.start + (wide ? 9 : 6);
  const uint64_t limit = cur.limit();
  uint64_t frames = 0, speech = 0;
  int mode = -1;  // the frame type of the speech frames
  for (;;) {
    uint8_t h = 0;
    if (pos >= limit || !cur.u8(pos, &h)) break;
    const uint8_t type = (h >> 3) & 15;
    if ((h & 0x83) != 0 || sizes[type] == 0 || (!(h & 4) && !no_speech(kind, type))) break;
    if (!no_speech(kind, type) && mode >= 0 && type != mode) break;
    if (limit - pos < sizes[type]) break;  // cut short by the limit
    pos += sizes[type];
    ++frames;
    if (!no_speech(kind, type)) {
      ++speech;
      mode = type;
    }
  }
  if (cur.failed()) r.status = kVKStatusPartlyUnreadable;
  // At least one frame of speech: a magic text alone is no recording.
  if (speech == 0) {
    r.reason = "No speech frames";
    return r;
  }
  r.status = FM_FOUND;
  r.end = r.fence = pos;
  r.subtype = kind;
  r.dim1 = 1;
  r.dim2 = wide ? 16000 : 8000;
  r.duration = static_cast<double>(frames) * kFrameSeconds;
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint8_t first = 0;
  // The magic, then a frame header.
  if (b.equals(0, kWideMagic, 9) && b.u8(9, &first) && (first & 0x83) == 0) return fm_match_word(64, 0x40);
  if (b.equals(0, kNarrowMagic, 6) && b.u8(6, &first) && (first & 0x83) == 0) return fm_match_word(64, 0x40);
  return 0;
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, amr_parse, AvBounds{true}); }

}  // namespace

extern const FmDescriptor fm_desc_amr = {
    .code = "amr ",
    .display_name = "AMR",
    .settings_name = "Built-in AMR module",
    .starts_var = "AMR starts",
    .types = {{"Audio/AMR/A.amr"}, {"Audio/AMR/A.awb"}},
    .start_bytes = {"#", "!", "A", "M", "R", "\n-", "", ""},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 100LL << 20, 0}, {PK_MIN_DURATION, 1}},
    .match = match,
    .parse = parse,
    .name = av_name,
};
