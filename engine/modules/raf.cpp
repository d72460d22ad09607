// The Fujifilm RAF module ("RAF "): "FUJIFILM", then a header whose offsets locate the JPEG
// preview (84/88), the raw header (92/96) and the raw CFA data (100/104). The preview must be
// a JPEG (FF D8 FF E0/E1 ... FF D9); the file ends at the end of the furthest of the three
// parts, so the raw data is never cut off. An end past the limit or past the next strong
// start after the preview is lowered to it and the file kept as bad.
#include <algorithm>

#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

uint32_t raf_match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  return b.equals(0, "FUJIFILM", 8) ? fm_match_word(64, 0x40) : 0;
}

void raf_measure(const StillCtx &ctx, FmResult *r) {
  const uint64_t limit = ctx.size_limit();
  MediaCursor cur(ctx.medium, ctx.start, limit);
  uint8_t head[108];
  if (!cur.bytes(ctx.start, head, sizeof head) || fm_match_strength(raf_match(nullptr, head, sizeof head)) <= 0) {
    r->reason = "Bad header";
    return;
  }
  const ByteCursor hc(head, sizeof head);
  uint32_t jpeg32 = 0, jpeg_len32 = 0;
  if (!hc.be32(84, &jpeg32) || !hc.be32(88, &jpeg_len32)) {
    r->reason = "Bad header";
    return;
  }
  const uint64_t jpeg = jpeg32, jpeg_len = jpeg_len32;
  if (jpeg == 0 || jpeg_len < 4) {
    r->reason = "No JPEG preview";
    return;
  }
  const uint8_t *j = cur.ptr(ctx.start + jpeg, 4);
  uint8_t eoi[2];
  if (!j || j[0] != 0xFF || j[1] != 0xD8 || j[2] != 0xFF || (j[3] != 0xE0 && j[3] != 0xE1) ||
      !cur.bytes(ctx.start + jpeg + jpeg_len - 2, eoi, 2) || eoi[0] != 0xFF || eoi[1] != 0xD9) {
    r->reason = "Bad JPEG preview";
    return;
  }
  uint64_t end = jpeg + jpeg_len;
  // The raw header and the CFA data, when the header names them.
  for (uint64_t at : {92, 100}) {
    uint32_t off = 0, len = 0;
    if (hc.be32(at, &off) && hc.be32(at + 4, &len) && off && len) end = std::max(end, uint64_t{off} + len);
  }
  end += ctx.start;
  r->status = STILL_OK;
  r->flags |= SPAN_END_FOUND;
  uint64_t cut = std::min(end, limit);
  if (uint64_t next = ctx.next_strong(ctx.start + jpeg + jpeg_len - 1, cut)) cut = std::min(cut, next);
  r->end = cut;
  if (cut < end) {
    r->status = STILL_REJECT;
    r->flags = SPAN_BAD;
    r->reason = "Cut at the end limit";
  }
}

std::string raf_name(FileModule *, const Span &, const char *seq, CarveContext *) { return cx_format("R%s.raf", seq); }

int raf_parse(FileModule *m, FmParse *p) { return still_parse(m, p, raf_measure); }

}  // namespace

// Today's high-resolution raws run to a few hundred megabytes: the default maximum is 1 GiB.
extern const FmDescriptor fm_desc_raf = {
    .code = "RAF ",
    .display_name = "RAF",
    .settings_name = "Built-in RAF module",
    .starts_var = "RAF starts",
    .types = {{"Images/RAF/R.raf"}},
    .start_bytes = {"F", "U", "J", "I", "F", "I", "L", "M"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 1LL << 30}},
    .match = raf_match,
    .parse = raf_parse,
    .name = raf_name,
};
const StillFormat kRafFormat = {&fm_desc_raf, raf_measure};
