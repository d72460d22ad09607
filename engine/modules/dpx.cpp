// The DPX module ("dpx "): "SDPX" (big-endian) or "XPDS" (little-endian), and the file size
// the header states, lowered to the candidate's end limit (then the file is kept as a bad,
// cut file). A stated size smaller than the 2048-byte header rejects the candidate.
#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

constexpr uint32_t kHeaderSize = 2048;

uint32_t dpx_match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  return b.equals(0, "SDPX", 4) || b.equals(0, "XPDS", 4) ? fm_match_word(64, 0x40) : 0;
}

void dpx_measure(const StillCtx &ctx, FmResult *r) {
  MediaCursor cur(ctx.medium, ctx.start, ctx.size_limit());
  uint8_t head[20];
  if (!cur.bytes(ctx.start, head, 20) || fm_match_strength(dpx_match(nullptr, head, 20)) <= 0) {
    r->reason = "Bad header";
    return;
  }
  const ByteCursor hc(head, sizeof head);
  uint32_t size = 0;
  if (!(head[0] == 'S' ? hc.be32(16, &size) : hc.le32(16, &size))) {
    r->reason = "Bad header";
    return;
  }
  if (size < kHeaderSize) {
    r->reason = "File size below the header";
    return;
  }
  const uint64_t end = ctx.start + size, limit = ctx.end_limit();
  r->status = STILL_OK;
  r->end = end;
  r->flags |= SPAN_END_FOUND;
  if (limit && end > limit) {
    r->end = limit;
    r->flags = SPAN_BAD;
    r->status = STILL_REJECT;
    r->reason = "Cut at the end limit";
  }
}

std::string dpx_name(FileModule *, const Span &, const char *seq, CarveContext *) { return cx_format("D%s.dpx", seq); }

int dpx_parse(FileModule *m, FmParse *p) { return still_parse(m, p, dpx_measure); }

}  // namespace

extern const FmDescriptor fm_desc_dpx = {
    .code = "dpx ",
    .display_name = "DPX",
    .settings_name = "Built-in DPX module",
    .starts_var = "DPX starts",
    .types = {{"Images/DPX/D.dpx"}},
    .start_bytes = {"SX", "DP", "PD", "XS"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 524288000}},
    .match = dpx_match,
    .parse = dpx_parse,
    .name = dpx_name,
};
const StillFormat kDpxFormat = {&fm_desc_dpx, dpx_measure};
