// The AVI module ("avi "): RIFF files of form "AVI ". The parse walks the RIFF's chunks and
// the sub-chunks of every LIST (the "movi" list chunk by chunk); the walk must end exactly at
// the RIFF's end and an "idx1" index must have been seen. OpenDML files go on in "AVIX"
// RIFFs right after the first, which extend the file. The picture size, frame count and
// duration come from the main header ("avih"). A file whose walk breaks off after its main
// header (a cut movie) is kept, incomplete, up to the end of its last sound chunk.
#include <algorithm>
#include <cstring>

#include "foundation/belog.h"
#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

constexpr int kMaxListDepth = 8;
constexpr uint64_t kTrailerSearch = 1008;

bool id_char(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

struct AviWalk {
  MediaCursor cur;
  bool idx1 = false;
  uint64_t reached = 0;  // the end of the furthest chunk that was read whole
  uint32_t us_per_frame = 0, frames = 0, width = 0, height = 0;
  AviWalk(Medium *m, uint64_t start, uint64_t limit) : cur(m, start, limit) {}

  // A stream chunk id: two digits and "db", "dc", "pc" or "wb"; other ids are four
  // characters between '0' and 'z'.
  static bool list_id_ok(const uint8_t id[4]) {
    for (int i = 0; i < 4; ++i)
      if (id[i] < 0x30 || id[i] > 0x7A) return false;
    if (id[0] >= '0' && id[0] <= '9' && id[1] >= '0' && id[1] <= '9') {
      static const char *const kEnds[] = {"db", "dc", "pc", "wb", "tx"};
      for (const char *e : kEnds)
        if (std::memcmp(id + 2, e, 2) == 0) return true;
      return false;
    }
    return true;
  }

  // The chunks in [pos, end); true when they fill it exactly.
  bool chunks(uint64_t pos, uint64_t end, int depth, bool in_list) {
    if (depth > kMaxListDepth) return false;
    while (pos < end) {
      uint8_t id[4];
      uint32_t size = 0;
      if (end - pos < 8 || !cur.bytes(pos, id, 4) || !cur.le32(pos + 4, &size)) return false;
      if (in_list ? !list_id_ok(id) : !(id_char(id[0]) && id_char(id[1]) && id_char(id[2]) && id_char(id[3])))
        return false;
      uint64_t body = pos + 8;
      uint64_t next = body + size + (size & 1);
      if (next > end) {
        // The last chunk of a list may leave out its pad byte.
        if (body + size != end) return false;
        next = end;
      }
      if (std::memcmp(id, "LIST", 4) == 0) {
        if (size < 4) return false;
        uint8_t type[4];
        if (!cur.bytes(body, type, 4)) return false;
        if (!chunks(body + 4, body + size, depth + 1, true)) {
          trace_report("Bad data in RIFF LIST %llx vs %llx", static_cast<unsigned long long>(body + 4),
                       static_cast<unsigned long long>(body + size));
          return false;
        }
      } else if (std::memcmp(id, "idx1", 4) == 0) {
        idx1 = true;
      } else if (std::memcmp(id, "avih", 4) == 0 && size >= 40 && !width) {
        cur.le32(body, &us_per_frame);
        cur.le32(body + 16, &frames);
        cur.le32(body + 32, &width);
        cur.le32(body + 36, &height);
      }
      pos = next;
      if (cur.has(pos - 1, 1)) reached = std::max(reached, pos);
    }
    return pos == end;
  }
};

}  // namespace

FmResult avi_parse(const AvJob &job) {
  FmResult r;
  AviWalk w(job.medium, job.start, job.limit);
  uint32_t size = 0;
  if (!w.cur.le32(job.start + 4, &size)) return r;
  uint64_t end = job.start + 8 + size;
  const bool past = end > w.cur.limit();
  if (past || !w.chunks(job.start + 12, end, 0, false) || !w.idx1) {
    r.reason = past ? "RIFF past the limit" : w.idx1 ? "Bad RIFF chunk" : "No idx1";
    if (past) w.chunks(job.start + 12, w.cur.limit(), 0, false);
    // Cut short after its main header: kept up to its last whole chunk.
    if (w.width && w.reached > job.start + 12) {
      r.flags = SPAN_BAD;
      r.end = r.fence = w.reached;
      r.dim1 = w.width;
      r.dim2 = w.height;
    }
    return r;
  }
  // OpenDML extensions: "RIFF" size "AVIX" right after.
  for (int parts = 0; parts < 4096; ++parts) {
    uint8_t head[12];
    uint32_t xsize = 0;
    const ByteCursor hc(head, sizeof head);
    if (!w.cur.bytes(end, head, 12) || !hc.equals(0, "RIFF", 4) || !hc.equals(8, "AVIX", 4) || !hc.le32(4, &xsize))
      break;
    uint64_t xend = end + 8 + xsize;
    if (xsize < 4 || xend > w.cur.limit() || !w.chunks(end + 12, xend, 0, false)) break;
    end = xend;
  }
  r.flags = SPAN_END_FOUND;
  // Some writers leave a 16-byte trailer that begins 78 56 34 12 a little after the RIFF.
  uint64_t window = std::min<uint64_t>(kTrailerSearch, w.cur.limit() - end);
  if (const uint8_t *p = window >= 4 ? w.cur.ptr(end, window) : nullptr) {
    static const uint8_t kTrailer[4] = {0x78, 0x56, 0x34, 0x12};
    for (uint64_t i = 0; i + 16 <= window; ++i)
      if (std::memcmp(p + i, kTrailer, 4) == 0) {
        end += i + 16;
        break;
      }
  }
  r.status = FM_FOUND;
  r.end = r.fence = end;
  r.dim1 = w.width;
  r.dim2 = w.height;
  if (w.us_per_frame && w.frames) r.duration = static_cast<double>(w.us_per_frame) * w.frames / 1e6;
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  if (!b.equals(0, "RIFF", 4) || !b.equals(8, "AVI LIST", 8)) return 0;
  return fm_match_word(96, 0x60);
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, avi_parse, AvBounds{}); }

}  // namespace

extern const FmDescriptor fm_desc_avi = {
    .code = "avi ",
    .display_name = "AVI",
    .settings_name = "Built-in AVI module",
    .starts_var = "AVI starts",
    .types = {{"Movies/AVI/M.avi"}},
    .start_bytes = {"R", "I", "F", "F"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 10LL << 30, 0}},
    .match = match,
    .parse = parse,
    .name = av_name,
};
