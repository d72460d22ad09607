// The Canon CRW module ("crw "): a CIFF file, "II" or "MM", a 26-byte header and "HEAPCCDR",
// then one root heap reaching to the end of the file. A heap keeps its offset table at its
// end and the table's position in its last four bytes, so the file's end is found by reading
// on two bytes at a time: a position is an end candidate when the four bytes before it point
// at a table of 2 to 7 entries that ends exactly there, and the heap it closes walks (every
// entry inside the heap's data, sub-heaps strictly inside their parent, at most 8 deep). The
// last end found within 0x3000 bytes of the one before is the file's end.
#include <algorithm>
#include <vector>

#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

constexpr uint64_t kHeaderSize = 26;
constexpr uint64_t kFirstCandidateStep = 0x4FFFF;
constexpr uint64_t kMaxSteps = 0x1800000;
constexpr uint64_t kSearchPastEnd = 0x3000;
constexpr int kMaxDepth = 8;
constexpr int kMaxHeaps = 4096;

uint32_t crw_match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint32_t hl = 0;
  const bool ii = b.equals(0, "II", 2) && b.le32(2, &hl) && hl == kHeaderSize;
  const bool mm = !ii && b.equals(0, "MM", 2) && b.be32(2, &hl) && hl == kHeaderSize;
  return (ii || mm) && b.equals(6, "HEAPCCDR", 8) ? fm_match_word(13, 0x0D) : 0;
}

struct HeapWalk {
  MediaCursor &cur;
  bool le;
  int heaps = 0;
  uint32_t width = 0, height = 0;

  bool u16(uint64_t pos, uint16_t *v) { return le ? cur.le16(pos, v) : cur.be16(pos, v); }
  bool u32(uint64_t pos, uint32_t *v) { return le ? cur.le32(pos, v) : cur.be32(pos, v); }
  bool u16(const ByteCursor &b, uint64_t off, uint16_t *v) const { return le ? b.le16(off, v) : b.be16(off, v); }
  bool u32(const ByteCursor &b, uint64_t off, uint32_t *v) const { return le ? b.le32(off, v) : b.be32(off, v); }

  bool walk(uint64_t heap, uint64_t len, int depth) {
    if (depth > kMaxDepth || len < 6 || ++heaps > kMaxHeaps) return false;
    uint32_t table32 = 0;
    uint16_t count16 = 0;
    if (!u32(heap + len - 4, &table32)) return false;
    const uint64_t table = table32;
    if (table > len - 6 || !u16(heap + table, &count16)) return false;
    const uint64_t count = count16;
    if (table + 2 + 10 * count + 4 != len) return false;
    std::vector<uint8_t> entries(10 * count);
    if (!cur.bytes(heap + table + 2, entries.data(), entries.size())) return false;
    const ByteCursor list(entries.data(), entries.size());
    for (uint64_t i = 0; i < count; ++i) {
      uint16_t tag = 0;
      uint32_t size32 = 0, off32 = 0;
      if (!u16(list, 10 * i, &tag) || !u32(list, 10 * i + 2, &size32) || !u32(list, 10 * i + 6, &off32)) return false;
      const uint64_t size = size32, off = off32;
      if ((tag & 0xC000) == 0x4000) continue;  // the value is in the entry itself
      if ((tag & 0xC000) != 0 || off + size > table) return false;
      const uint16_t kind = tag & 0x3800;
      if ((kind == 0x2800 || kind == 0x3000) && !walk(heap + off, size, depth + 1)) return false;
      if ((tag & 0x3FFF) == 0x1031 && size >= 6) {
        uint16_t w = 0, h = 0;
        if (cur.has(heap + off, 6) && u16(heap + off + 2, &w) && u16(heap + off + 4, &h)) width = w, height = h;
      }
    }
    return true;
  }
};

void crw_measure(const StillCtx &ctx, FmResult *r) {
  const uint64_t limit = ctx.size_limit();
  MediaCursor scan(ctx.medium, ctx.start, limit), look(ctx.medium, ctx.start, limit);
  uint8_t head[14];
  if (!scan.bytes(ctx.start, head, sizeof head) || fm_match_strength(crw_match(nullptr, head, sizeof head)) <= 0) {
    r->reason = "Bad header";
    return;
  }
  const bool le = head[0] == 'I';
  uint64_t last_end = 0;
  uint32_t width = 0, height = 0;
  uint64_t p = ctx.start + 4;  // the end of the four bytes examined
  bool stop = false;
  while (!stop) {
    const uint64_t wstart = p - 4;
    if (wstart >= limit || limit - wstart < 4) break;
    const uint64_t n = std::min<uint64_t>(MediaCursor::kWindow, limit - wstart);
    const uint8_t *w = scan.ptr(wstart, n);
    if (!w) break;
    for (; p <= wstart + n; p += 2) {
      const uint64_t x = p - ctx.start;
      if (x / 2 > kMaxSteps || (last_end && p > last_end + kSearchPastEnd)) {
        stop = true;
        break;
      }
      if (x / 2 < kFirstCandidateStep) continue;
      const uint8_t *q = w + (p - 4 - wstart);
      const uint64_t v = le ? cur_le32(q) : cur_be32(q);
      if (x < v + 32 || (x - v - 32) % 10 != 0) continue;
      const uint64_t k = (x - v - 32) / 10;
      if (k < 2 || k > 7) continue;
      HeapWalk walk{look, le};
      if (walk.walk(ctx.start + kHeaderSize, x - kHeaderSize, 0)) {
        last_end = p;
        width = walk.width, height = walk.height;
      }
    }
  }
  if (!last_end) {
    r->status = scan.failed() ? STILL_READ_ERROR : STILL_REJECT;
    r->reason = "No heap end found";
    return;
  }
  r->end = last_end;
  r->dim1 = width;
  r->dim2 = height;
  r->flags |= SPAN_END_FOUND;
  r->status = STILL_OK;
}

std::string crw_name(FileModule *, const Span &s, const char *seq, CarveContext *) { return cx_format("R%ux%u-%s.crw", s.dim1, s.dim2, seq); }

int crw_parse(FileModule *m, FmParse *p) { return still_parse(m, p, crw_measure); }

}  // namespace

extern const FmDescriptor fm_desc_crw = {
    .code = "crw ",
    .display_name = "CRW",
    .settings_name = "Built-in CRW module",
    .starts_var = "CRW starts",
    .types = {{"Images/CRW/R.crw"}},
    .start_bytes = {"IM", "IM", std::string_view("\0\x1A", 2), std::string_view("\0", 1), std::string_view("\0", 1),
                    std::string_view("\0\x1A", 2), "H", "E"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 104857600}, {PK_MIN_IMAGE_DIM, 256, 0}},
    .match = crw_match,
    .parse = crw_parse,
    .name = crw_name,
};
const StillFormat kCrwFormat = {&fm_desc_crw, crw_measure};
