// The FLAC module ("flac"): "fLaC", metadata blocks (a header byte with the last-block bit
// and the type, a 24-bit length; the stream information first), then audio frames. A frame
// has no length: it begins with a sync code and a header closed by a CRC-8, and ends with a
// CRC-16 over the whole frame. The walk reads one frame header after the other and finds
// each frame's end where the running CRC-16 comes to zero and the next frame header (or,
// after the last sample the stream information counts, nothing) follows. The file ends after
// the last frame; one cut short ends at the last whole frame, incomplete.
#include <algorithm>
#include <cstring>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

constexpr int kMaxMetadataBlocks = 1024;
constexpr uint64_t kMaxFrameBytes = 16u << 20;  // without a size in the stream information

uint8_t crc8(const uint8_t *p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

struct Crc16Table {
  uint16_t v[256];
  constexpr Crc16Table() : v{} {
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
      v[i] = crc;
    }
  }
};
constexpr Crc16Table kCrc16;

uint16_t crc16_step(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrc16.v[(crc >> 8) ^ byte]);
}

struct Info {
  uint32_t rate = 0, channels = 0, max_frame = 0;
  uint64_t samples = 0;  // 0 = unknown
};

// The frame header at p (n bytes readable): its length and block size (samples per
// channel), or 0 when no valid header stands there.
size_t frame_header(const uint8_t *p, size_t n, uint32_t *block) {
  if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return 0;
  const uint8_t bs = p[2] >> 4, sr = p[2] & 15, ch = p[3] >> 4, ss = (p[3] >> 1) & 7;
  if (bs == 0 || sr == 15 || ch > 10 || ss == 3 || ss == 7 || (p[3] & 1)) return 0;
  size_t at = 4;
  // The frame or sample number, coded like UTF-8 in up to seven bytes.
  int more = 0;
  if (p[at] < 0x80) more = 0;
  else if ((p[at] & 0xE0) == 0xC0) more = 1;
  else if ((p[at] & 0xF0) == 0xE0) more = 2;
  else if ((p[at] & 0xF8) == 0xF0) more = 3;
  else if ((p[at] & 0xFC) == 0xF8) more = 4;
  else if ((p[at] & 0xFE) == 0xFC) more = 5;
  else if (p[at] == 0xFE) more = 6;
  else return 0;
  ++at;
  for (int i = 0; i < more; ++i, ++at)
    if (at >= n || (p[at] & 0xC0) != 0x80) return 0;
  uint32_t size = 0;
  if (bs == 1) size = 192;
  else if (bs <= 5) size = 576u << (bs - 2);
  else if (bs == 6) size = (at < n ? p[at] : 0) + 1u, at += 1;
  else if (bs == 7) size = (at + 1 < n ? (p[at] << 8 | p[at + 1]) : 0) + 1u, at += 2;
  else size = 256u << (bs - 8);
  if (sr == 12) at += 1;
  else if (sr == 13 || sr == 14) at += 2;
  if (at >= n || crc8(p, at) != p[at]) return 0;
  *block = size;
  return at + 1;
}

}  // namespace

FmResult flac_parse(const AvJob &job) {
  FmResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  if (!cur.equals(job.start, "fLaC", 4)) return r;
  const uint64_t limit = cur.limit();
  Info info;
  uint64_t pos = job.start + 4;
  bool last = false;
  for (int i = 0; i < kMaxMetadataBlocks && !last; ++i) {
    uint8_t h[4];
    if (!cur.bytes(pos, h, 4)) return r;
    last = (h[0] & 0x80) != 0;
    const uint8_t type = h[0] & 0x7F;
    const uint32_t len = uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    if (type == 127 || (i == 0) != (type == 0)) {
      r.reason = "Bad metadata block";
      return r;
    }
    if (type == 0) {
      uint8_t s[34];
      if (len != 34 || !cur.bytes(pos + 4, s, 34)) return r;
      info.max_frame = uint32_t{s[7]} << 16 | uint32_t{s[8]} << 8 | s[9];
      info.rate = uint32_t{s[10]} << 12 | uint32_t{s[11]} << 4 | s[12] >> 4;
      info.channels = ((s[12] >> 1) & 7) + 1u;
      info.samples = uint64_t{s[13] & 15u} << 32 | uint64_t{s[14]} << 24 | uint64_t{s[15]} << 16 |
                     uint64_t{s[16]} << 8 | s[17];
      if (info.rate == 0) {
        r.reason = "No sampling rate";
        return r;
      }
    }
    pos += 4 + uint64_t{len};
    if (pos > limit) return r;
  }
  if (!last) return r;
  const uint64_t max_frame = info.max_frame ? info.max_frame : kMaxFrameBytes;
  uint64_t samples = 0, frames = 0;
  bool whole = false;
  // The look-ahead at a possible next frame reads through its own window: the frame's bytes
  // stay valid in cur's.
  MediaCursor peek(job.medium, job.start, limit);
  uint64_t end = pos;  // after the last whole frame
  while (pos < limit) {
    uint8_t head[16];
    const size_t avail = static_cast<size_t>(std::min<uint64_t>(sizeof head, limit - pos));
    uint32_t block = 0;
    size_t hlen = 0;
    if (!cur.bytes(pos, head, avail) || (hlen = frame_header(head, avail, &block)) == 0) break;
    const bool final_frame = info.samples && samples + block >= info.samples;
    // The frame's end: the running CRC-16 comes to zero, then another frame header follows
    // (or the stream is complete).
    uint16_t crc = 0;
    for (size_t i = 0; i < hlen; ++i) crc = crc16_step(crc, head[i]);
    uint64_t at = pos + hlen, found = 0;
    const uint64_t stop = std::min(limit, pos + max_frame + 16);
    while (at < stop && !found) {
      const uint64_t n = std::min<uint64_t>(stop - at, MediaCursor::kWindow);
      const uint8_t *p = cur.ptr(at, n);
      if (!p) break;
      for (uint64_t i = 0; i < n; ++i) {
        crc = crc16_step(crc, p[i]);
        if (crc != 0 || at + i + 1 < pos + hlen + 3) continue;
        const uint64_t e = at + i + 1;
        if (final_frame) {
          found = e;
          break;
        }
        uint8_t next[16];
        const size_t more = static_cast<size_t>(std::min<uint64_t>(sizeof next, limit - e));
        uint32_t nb = 0;
        if (more && peek.bytes(e, next, more) && frame_header(next, more, &nb)) {
          found = e;
          break;
        }
      }
      at += n;
    }
    if (!found) break;
    pos = end = found;
    samples += block;
    ++frames;
    if (final_frame) {
      whole = true;
      break;
    }
  }
  if (cur.failed()) r.status = kVKStatusPartlyUnreadable;
  if (frames == 0) {
    r.reason = "No frames";
    return r;
  }
  // Without a sample count the stream ends where its frames stop.
  if (!info.samples) whole = true;
  r.status = whole ? FM_FOUND : FM_NOT_THIS;
  r.flags = whole ? SPAN_END_FOUND : SPAN_BAD;
  if (!whole) r.reason = "Cut short";
  r.end = r.fence = end;
  r.dim1 = info.channels;
  r.dim2 = info.rate;
  r.duration = static_cast<double>(info.samples ? (whole ? info.samples : samples) : samples) / info.rate;
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint8_t type = 0;
  uint32_t rate = 0;
  uint8_t s[3];
  // "fLaC", then the stream information block (type 0, 34 bytes) with a sampling rate.
  if (!b.equals(0, "fLaC", 4) || !b.u8(4, &type) || (type & 0x7F) != 0 || !b.equals(5, "\0\0\x22", 3) ||
      !b.bytes(18, s, 3))
    return 0;
  rate = uint32_t{s[0]} << 12 | uint32_t{s[1]} << 4 | s[2] >> 4;
  return rate ? fm_match_word(64, 0x40) : 0;
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, flac_parse, AvBounds{true}); }

}  // namespace

extern const FmDescriptor fm_desc_flac = {
    .code = "flac",
    .display_name = "FLAC",
    .settings_name = "Built-in FLAC module",
    .starts_var = "FLAC starts",
    .types = {{"Audio/FLAC/A.flac"}},
    .start_bytes = {"f", "L", "a", "C"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 2LL << 30, 0}, {PK_MIN_DURATION, 1}},
    .match = match,
    .parse = parse,
    .name = av_name,
};
