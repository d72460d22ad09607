// What the still-picture modules share: the measuring context of a candidate (its size limit
// and the strong starts after it) and the parse that writes a measure's result as the span.
#include "modules/still.h"

#include <algorithm>

#include "media/media.h"
#include "modules/props.h"

uint64_t StillCtx::size_limit() const { return fm_end_limit(start, medium_end, max_file_size, 0); }

uint64_t StillCtx::next_strong(uint64_t after, uint64_t limit, const std::vector<uint64_t> *excluded) const {
  uint64_t next = fm_next_strong_start(module, after, limit, excluded);
  if (next <= after || (limit && next >= limit)) return 0;
  return next;
}

uint64_t StillCtx::end_limit() const {
  uint64_t lim = size_limit();
  return fm_end_limit(start, lim, 0, next_strong(start, lim));
}

StillCtx still_context(FileModule *m, md *medium, uint64_t start) {
  StillCtx ctx;
  ctx.medium = medium;
  ctx.module = m;
  ctx.start = start;
  if (uint64_t size = m && m->medium == medium ? fm_medium_size(m) : 0) {
    ctx.medium_end = size;
  } else if (medium) {
    int64_t size = media_size(medium);
    ctx.medium_end = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  if (m) {
    ctx.max_file_size = m->max_file_size;
    ctx.min_image_dim = m->min_image_dim;
    if (m->desc) ctx.lenient_ascii = static_cast<int32_t>(fm_setting(m, PK_LENIENT_ASCII) != 0 ? 1 : 0);
  }
  return ctx;
}

StillResult still_measure(const StillFormat *format, const StillCtx &ctx) {
  StillResult r;
  r.end = ctx.start;
  if (!format || !ctx.medium) {
    r.reason = "null media";
    return r;
  }
  format->measure(ctx, &r);
  return r;
}

int still_parse(FileModule *m, FmParse *p, StillMeasure measure) {
  StillCtx ctx = still_context(m, p->medium, p->start);
  StillResult r;
  r.end = p->start;
  measure(ctx, &r);
  Span &s = p->span;
  if (r.small && !r.keep) return FM_TOO_SMALL;
  if (r.unread_from > ctx.start && r.end > r.unread_from && (r.status == STILL_OK || r.keep)) {
    const uint64_t next = ctx.next_strong(r.unread_from - 1, r.end);
    if (next > ctx.start && next < r.end) {
      r.end = next;
      r.fence = std::min(r.fence ? r.fence : next, next);
      r.flags &= static_cast<uint8_t>(~SPAN_END_FOUND);
      r.status = STILL_REJECT;
      r.keep = true;
    }
  } else if (r.keep && r.status != STILL_OK && r.end > ctx.start + 1) {
    // A damaged file never runs over the start of another file that the block pass found.
    const uint64_t next = ctx.next_strong(ctx.start, r.end);
    if (next > ctx.start && next < r.end) {
      r.end = next;
      if (r.fence > next) r.fence = next;
    }
  }
  if (r.status != STILL_OK && !r.keep) return r.status;
  s.end = std::max(r.end, s.start);
  s.flags = static_cast<uint8_t>(SPAN_START | SPAN_PARSED | (r.flags & SPAN_END_FOUND));
  if (r.status != STILL_OK) s.flags |= SPAN_BAD;
  s.subtype = r.subtype;
  s.dim1 = r.width;
  s.dim2 = r.height;
  s.date = r.date;
  s.type_code = r.type_code;
  s.creator_code = r.creator_code;
  p->fence = r.fence ? r.fence : (r.status == STILL_OK ? s.end : s.start);
  return r.status;
}
