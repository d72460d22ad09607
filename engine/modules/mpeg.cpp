// The MPEG module ("mpeg"): MPEG-1 system streams and MPEG-2 program streams (kinds 1 and 3,
// from a first pack header), MPEG-1/2 video elementary streams (kind 2, from a sequence
// header) and transport streams of 188, 204 or 208-byte packets (kind 4).
//
// A program stream is walked pack by pack and packet by packet (pack headers, system
// headers and PES packets with their 16-bit lengths) to the end code 00 00 01 B9, which
// completes it; a stream that stops at anything else ends after its last whole packet and
// must reach min_file_size. An elementary stream is scanned start code by start code (each
// must be one a video stream holds) to its sequence end code. A transport stream runs while
// its packets keep sync and continuity (the MTS module's walk) and must reach min_file_size.
#include <algorithm>
#include <cstring>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

enum : uint16_t { kProgram = 0, kTransport = 1 };
constexpr size_t kChunk = 1 << 20;
constexpr uint32_t kTsSizes[3] = {188, 204, 208};

bool mpeg2_pack(const uint8_t *p) { return (p[4] & 0xC4) == 0x44 && (p[6] & 4) && (p[8] & 4) && (p[9] & 1) && (p[12] & 3) == 3; }
bool mpeg1_pack(const uint8_t *p) { return (p[4] & 0xF1) == 0x21 && (p[6] & 1) && (p[8] & 1) && (p[9] & 0x80) && (p[11] & 1); }

bool sequence_header(const uint8_t *p, uint32_t *w, uint32_t *h) {
  if (p[0] || p[1] || p[2] != 1 || p[3] != 0xB3) return false;
  uint32_t width = uint32_t(p[4]) << 4 | p[5] >> 4, height = uint32_t(p[5] & 0x0F) << 8 | p[6];
  uint8_t rate = p[7] & 0x0F;
  if (!width || !height || rate < 1 || rate > 8) return false;
  *w = width;
  *h = height;
  return true;
}

// The picture size from the first sequence header in [p, p + n).
void find_size(const uint8_t *p, size_t n, uint32_t *w, uint32_t *h) {
  for (size_t i = 0; !*w && i + 8 <= n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3) sequence_header(p + i, w, h);
}

// Kinds 1 and 3: packs and packets to the end code.
FmResult program_stream(const AvJob &job) {
  FmResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  uint64_t pos = job.start;
  uint64_t packets = 0;
  uint64_t last = pos;  // where the last packet read begins
  for (;;) {
    const uint8_t *p = cur.ptr(pos, 4);
    if (!p || p[0] || p[1] || p[2] != 1) break;
    const uint8_t code = p[3];
    if (code == 0xB9) {
      pos += 4;
      r.flags = SPAN_END_FOUND;
      r.size_checked = true;
      break;
    }
    uint64_t len = 0;
    if (code == 0xBA) {
      const uint8_t *q = cur.ptr(pos, 14);
      if (q && mpeg2_pack(q)) len = 14u + (q[13] & 7);
      else if ((q = cur.ptr(pos, 12)) != nullptr && mpeg1_pack(q)) len = 12;
      else break;
    } else if (code >= 0xBB) {
      uint16_t n = 0;
      if (!cur.be16(pos + 4, &n)) break;
      len = 6u + n;
      if (!r.dim1 && code >= 0xE0 && code <= 0xEF && n > 0) {
        if (const uint8_t *q = cur.ptr(pos + 6, n)) find_size(q, n, &r.dim1, &r.dim2);
      }
    } else {
      break;  // not a code of a program stream
    }
    if (!cur.has(pos, len)) break;
    last = pos;
    pos += len;
    ++packets;
  }
  if (packets < 2) {
    r.reason = "No packets";
    return r;
  }
  r.status = FM_FOUND;
  r.end = r.fence = pos;
  r.subtype = kProgram;
  if (!(r.flags & SPAN_END_FOUND)) {
    // No end code: when the last packet's length runs over another file's start, no code
    // after it proves those bytes the stream's, and the stream was cut: it ends at that
    // start, incomplete.
    const uint64_t other = fm_next_strong_start(job.scan, last, pos);
    if (other > last && other < pos) {
      r.status = FM_NOT_THIS;
      r.flags = SPAN_BAD;
      r.end = r.fence = other;
    }
  }
  return r;
}

bool video_code(uint8_t c) { return c <= 0xAF || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB7 || c == 0xB8; }

// Kind 2: start codes to the sequence end code.
FmResult elementary_stream(const AvJob &job) {
  FmResult r;
  std::vector<uint8_t> buf;
  uint64_t pos = job.start;
  if (!av_read_chunk(job.medium, pos, job.limit, 8, &buf) || buf.size() < 8 || !sequence_header(buf.data(), &r.dim1, &r.dim2))
    return r;
  pos += 4;
  while (pos < job.limit) {
    if (!av_read_chunk(job.medium, pos, job.limit, kChunk, &buf) || buf.size() < 4) break;
    const uint8_t *p = buf.data();
    const size_t n = buf.size();
    size_t i = 0;
    for (;;) {
      const void *z = std::memchr(p + i, 1, n - i);
      if (!z) {
        i = n;
        break;
      }
      size_t at = static_cast<const uint8_t *>(z) - p;
      if (at + 1 >= n) {
        i = at;
        break;
      }
      if (at >= 2 && p[at - 1] == 0 && p[at - 2] == 0) {
        const uint8_t code = p[at + 1];
        if (!video_code(code)) {
          r.reason = "Not a video start code";
          return r;
        }
        if (code == 0xB7) {
          r.status = FM_FOUND;
          r.end = r.fence = pos + at + 2;
          r.flags = SPAN_END_FOUND;
          r.size_checked = true;
          r.subtype = kProgram;
          return r;
        }
      }
      i = at + 1;
    }
    // Go on from a little before the chunk's end, so that a code across it is seen.
    pos += n > 3 ? n - 3 : n;
    if (n < 4) break;
  }
  r.reason = "No sequence end code";
  return r;
}

FmResult transport_stream(const AvJob &job, uint32_t packet) {
  FmResult r;
  AvTsRun run = av_ts_walk(job.medium, job.start, job.limit, packet, 0);
  if (run.packets < 3) return r;
  r.status = FM_FOUND;
  r.end = r.fence = run.end;
  r.subtype = kTransport;
  if (run.read_error) r.flags = SPAN_BAD;
  return r;
}

}  // namespace

FmResult mpeg_parse(const AvJob &job) {
  MediaCursor cur(job.medium, job.start, job.limit);
  const uint8_t *p = cur.ptr(job.start, std::min<uint64_t>(3 * 208 + 1, cur.limit() - job.start));
  if (!p || cur.limit() - job.start < 16) return FmResult{};
  if (p[0] == 0x47) {
    const uint64_t avail = std::min<uint64_t>(3 * 208 + 1, cur.limit() - job.start);
    for (uint32_t size : kTsSizes)
      if (avail > 2 * size && p[size] == 0x47 && p[2 * size] == 0x47) return transport_stream(job, size);
    return FmResult{};
  }
  if (p[3] == 0xB3) return elementary_stream(job);
  return program_stream(job);
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  const int32_t n = len;
  if (n < 16) return 0;
  if (buf[0] == 0x47) {
    for (uint32_t size : kTsSizes) {
      int s = av_ts_strength(buf, n, size, 0);
      if (s > 0) return fm_match_word(s, static_cast<uint32_t>(s));
    }
    return 0;
  }
  if (buf[0] || buf[1] || buf[2] != 1) return 0;
  if (buf[3] == 0xBA) {
    static const uint8_t kZeroScr[8] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0};
    if (std::memcmp(buf, kZeroScr, 8) == 0 && mpeg2_pack(buf)) return fm_match_word(32, 0x20);
    // The first pack of a stream carries the system header; later packs of the same stream
    // (every 2 KiB) do not, so they are not starts.
    const int32_t sys = 14 + (buf[13] & 7);
    if (mpeg2_pack(buf) && n >= sys + 4 && !buf[sys] && !buf[sys + 1] && buf[sys + 2] == 1 && buf[sys + 3] == 0xBB)
      return fm_match_word(32, 0x20);
    if (mpeg1_pack(buf) && n >= 16 && !buf[12] && !buf[13] && buf[14] == 1 && buf[15] == 0xBB)
      return fm_match_word(32, 0x20);
    return 0;
  }
  uint32_t w = 0, h = 0;
  if (buf[3] == 0xB3 && sequence_header(buf, &w, &h)) return fm_match_word(32, 0x20);
  return 0;
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, mpeg_parse, AvBounds{}); }

std::string name(FileModule *, const Span &span, const char *seq, CarveContext *) {
  if (span.subtype == kTransport) return std::string("M") + seq + ".m2t";
  return "M" + std::to_string(span.dim1) + "x" + std::to_string(span.dim2) + "-" + seq + ".mpg";
}

}  // namespace

extern const FmDescriptor fm_desc_mpeg = {
    .code = "mpeg",
    .display_name = "MPEG",
    .settings_name = "Built-in MPEG module",
    .starts_var = "MPEG starts",
    .types = {{"Movies/MPEG/M.mpg"}, {"Movies/MPEG/M.m2t"}},
    // Program and elementary streams begin 00 00 01, transport streams 0x47.
    .start_bytes = {std::string_view("\0\x47", 2)},
    .settings = {{PK_ENABLED, 1},
                 {PK_MAX_FILE_SIZE, 256LL << 30, 0},
                 {PK_MIN_IMAGE_DIM, 256, 0},
                 {PK_MIN_FILE_SIZE, 128 * 1024, 0}},
    .patterns = {"*.mpg", "*.MPG", "*.mpeg", "*.MPEG", "*.vob", "*.VOB", "*.m2t", "*.M2T", "*.ts", "*.TS"},
    .match = match,
    .parse = parse,
    .name = name,
};
