// The DV module ("dv  "): raw DV streams (IEC 61834 / SMPTE 314M), as camcorders and
// "-target pal-dv" write them. A stream is a run of 80-byte DIF blocks in a fixed order: in
// each DIF sequence of 150 blocks a header, two subcode, three VAUX blocks and nine groups of
// one audio and fifteen video blocks; 10 sequences make a 525/60 frame, 12 a 625/50 one.
// The parse checks every block's ID against its place in that order and the time code of
// the subcode (pack 0x13) from frame to frame: it must advance by one frame, and a second
// jump in a row ends the stream. The stream ends at the first block out of place.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

constexpr uint32_t kBlock = 80;
constexpr uint32_t kSequence = 150 * kBlock;
constexpr size_t kChunk = 87 * kSequence;  // about 1 MiB

// The section type (0 header, 1 subcode, 2 VAUX, 3 audio, 4 video) and block number that
// stand at place i of a DIF sequence.
void place(uint32_t i, uint8_t *type, uint8_t *number) {
  if (i == 0) {
    *type = 0, *number = 0;
  } else if (i < 3) {
    *type = 1, *number = static_cast<uint8_t>(i - 1);
  } else if (i < 6) {
    *type = 2, *number = static_cast<uint8_t>(i - 3);
  } else {
    uint32_t k = i - 6, group = k / 16, in = k % 16;
    if (in == 0) *type = 3, *number = static_cast<uint8_t>(group);
    else *type = 4, *number = static_cast<uint8_t>(group * 15 + in - 1);
  }
}

// The time code of a frame's subcode blocks in frames since 00:00:00:00, -1 when none.
int64_t time_code(const uint8_t *subcode, int fps) {
  // Six sync blocks of 8 bytes (3 ID bytes, a 5-byte pack) after the 3-byte block ID.
  for (int s = 0; s < 6; ++s) {
    const uint8_t *pack = subcode + 3 + s * 8 + 3;
    if (pack[0] != 0x13) continue;
    auto bcd = [](uint8_t v, uint8_t mask) { return ((v & mask) >> 4) * 10 + (v & 0x0F); };
    int f = bcd(pack[1], 0x30), sec = bcd(pack[2], 0x70), min = bcd(pack[3], 0x70), hour = bcd(pack[4], 0x30);
    if ((pack[1] & 0x3F) == 0x3F || f >= fps || sec > 59 || min > 59 || hour > 23) return -1;
    return ((int64_t{hour} * 60 + min) * 60 + sec) * fps + f;
  }
  return -1;
}

}  // namespace

FmResult dv_parse(const AvJob &job) {
  FmResult r;
  std::vector<uint8_t> buf;
  uint64_t pos = job.start;
  uint64_t blocks = 0, frames = 0;
  int sequences = 0, fps = 0;
  int64_t last_tc = -1, good_tc = -1;
  int jumps = 0;
  uint64_t frame_start = pos;
  bool stop = false;
  while (!stop) {
    if (!av_read_chunk(job.medium, pos, job.limit, kChunk, &buf) || buf.size() < kBlock) break;
    const size_t whole = buf.size() / kBlock * kBlock;
    size_t off = 0;
    for (; off < whole; off += kBlock, ++blocks) {
      const uint8_t *b = buf.data() + off;
      const uint32_t i = static_cast<uint32_t>(blocks % 150);
      const uint32_t seq = static_cast<uint32_t>(blocks / 150);
      uint8_t type = 0, number = 0;
      place(i, &type, &number);
      if ((b[0] >> 5) != type || !(b[0] & 0x10) || (b[1] & 7) != 7 || b[2] != number) {
        stop = true;
        break;
      }
      const uint32_t dseq = b[1] >> 4;
      if (i == 0) {
        if (blocks == 0) {
          sequences = (b[3] & 0x80) ? 12 : 10;
          fps = sequences == 12 ? 25 : 30;
        }
        if (dseq != seq % static_cast<uint32_t>(sequences)) {
          stop = true;
          break;
        }
        if (seq % static_cast<uint32_t>(sequences) == 0) frame_start = pos + off;
      } else if (dseq != seq % static_cast<uint32_t>(sequences)) {
        stop = true;
        break;
      }
      // The time code of a frame, from its second subcode block of the last sequence.
      if (type == 1 && number == 1 && seq % static_cast<uint32_t>(sequences) == static_cast<uint32_t>(sequences) - 1) {
        int64_t tc = time_code(b, fps);
        const int64_t day = int64_t{24} * 3600 * fps;
        auto follows = [&](int64_t prev, int64_t n) { return prev >= 0 && tc == (prev + n) % day; };
        if (tc >= 0 && last_tc >= 0) {
          if (follows(last_tc, 1)) {
            jumps = 0;  // in step (or a new run after one jump)
          } else if (jumps == 1 && follows(good_tc, 2)) {
            jumps = 0;  // the frame before held one damaged time code
          } else if (++jumps >= 2) {
            // A second jump in a row: the stream of this frame is another recording.
            off = static_cast<size_t>(frame_start - pos);
            blocks = (frame_start - job.start) / kBlock;
            stop = true;
            break;
          }
        }
        if (tc >= 0) {
          if (jumps == 0) good_tc = tc;
          else if (jumps == 1) good_tc = last_tc;
          last_tc = tc;
        }
      }
      if (i == 149 && seq % static_cast<uint32_t>(sequences) == static_cast<uint32_t>(sequences) - 1) ++frames;
    }
    pos += off;
    if (off < whole) break;
  }
  if (frames == 0 || !fps) {
    r.reason = "No whole frame";
    return r;
  }
  // A stream ends with its last whole frame.
  const uint64_t frame_bytes = uint64_t{kSequence} * static_cast<uint64_t>(sequences);
  r.status = FM_FOUND;
  r.end = r.fence = job.start + frames * frame_bytes;
  r.dim1 = 720;
  r.dim2 = sequences == 12 ? 576 : 480;
  r.duration = std::round(static_cast<double>(frames) / (fps == 30 ? 29.97 : 25.0) * 100) / 100;
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  if (len < 243) return 0;
  const uint8_t *b = buf;
  if ((b[0] & 0xF0) != 0x10 || b[1] != 0x07 || b[2] != 0) return 0;
  if (b[76] != 0xFF || b[77] != 0xFF || b[78] != 0xFF || b[79] != 0xFF) return 0;
  if ((b[80] & 0xF0) != 0x30 || b[81] != 0x07 || b[82] != 0) return 0;
  if ((b[240] & 0xF0) != 0x50 || b[241] != 0x07 || b[242] != 0) return 0;
  return fm_match_word(92, 0x5C);
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, dv_parse, AvBounds{}); }

}  // namespace

extern const FmDescriptor fm_desc_dv = {
    .code = "dv  ",
    .display_name = "DV",
    .settings_name = "Built-in DV module",
    .starts_var = "DV starts",
    .types = {{"Movies/DV/M.dv"}},
    .start_bytes = {"", "\x07", std::string_view("\0", 1)},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 100LL << 30, 0}, {PK_MIN_DURATION, 1}},
    .patterns = {"*.dv", "*.DV", "*.dif", "*.DIF"},
    .match = match,
    .parse = parse,
    .name = av_name,
};
