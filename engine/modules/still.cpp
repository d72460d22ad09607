// What the still-picture modules share: the measuring context of a candidate (its size limit
// and the strong starts after it) and the parse that hands a measure's result to the
// framework (fm_parse_result), which writes the span.
#include "modules/still.h"

#include <algorithm>

#include "media/media.h"
#include "modules/props.h"

uint64_t StillCtx::size_limit() const { return fm_end_limit(start, medium_end, max_file_size, 0); }

uint64_t StillCtx::next_strong(uint64_t after, uint64_t limit, const std::vector<uint64_t> *excluded) const {
  uint64_t next = fm_next_strong_start(scan, after, limit, excluded);
  if (next <= after || (limit && next >= limit)) return 0;
  return next;
}

uint64_t StillCtx::end_limit() const {
  uint64_t lim = size_limit();
  return fm_end_limit(start, lim, 0, next_strong(start, lim));
}

StillCtx still_context(FileModule *m, Medium *medium, uint64_t start, const FmScan *scan) {
  StillCtx ctx;
  ctx.medium = medium;
  ctx.scan = scan;
  ctx.start = start;
  ctx.medium_end = fm_limits(scan, medium, start, 0, false).medium_end;
  if (m) {
    ctx.max_file_size = m->max_file_size;
    ctx.min_image_dim = m->min_image_dim;
    if (m->desc) ctx.lenient_ascii = static_cast<int32_t>(fm_setting(m, PK_LENIENT_ASCII) != 0 ? 1 : 0);
  }
  return ctx;
}

FmResult still_measure(const StillFormat *format, const StillCtx &ctx) {
  FmResult r;
  r.end = ctx.start;
  if (!format || !ctx.medium) {
    r.reason = "null media";
    return r;
  }
  format->measure(ctx, &r);
  FmMinimums min;
  min.dim = ctx.min_image_dim;
  if ((r.status == FM_FOUND || r.kept_damaged()) && fm_below_minimums(min, r, ctx.start)) {
    r.status = STILL_REJECT;
    r.flags &= static_cast<uint8_t>(~SPAN_BAD);
    r.reason = "Too small";
  }
  return r;
}

int still_parse(FileModule *m, FmParse *p, StillMeasure measure) {
  StillCtx ctx = still_context(m, p->medium, p->start, p->scan);
  FmResult r;
  r.end = p->start;
  measure(ctx, &r);
  return fm_parse_result(m, p, r);
}
