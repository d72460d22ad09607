// The Sigma X3F module ("x3f "): "FOVb" and a 2.x version, then the section directory
// ("SECd", version 2.0, 1 to 10 entries) found by searching forward; the directory is the
// file's tail, and its last four bytes point back at it. The file ends right after it.
#include <algorithm>
#include <cstring>

#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

uint32_t x3f_match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint32_t version = 0;
  if (!b.equals(0, "FOVb", 4) || !b.le32(4, &version)) return 0;
  return version > 0xFFFF && version < 0x30000 && (version & 0xFFFF) < 6 ? fm_match_word(64, 0x40) : 0;
}

void x3f_measure(const StillCtx &ctx, FmResult *r) {
  const uint64_t limit = ctx.end_limit();
  MediaCursor cur(ctx.medium, ctx.start, limit);
  uint64_t pos = ctx.start + 8;
  while (pos + 4 <= limit) {
    const uint64_t n = std::min<uint64_t>(MediaCursor::kWindow, limit - pos);
    const uint8_t *w = cur.ptr(pos, n);
    if (!w) break;
    const uint8_t *hit = static_cast<const uint8_t *>(memmem(w, static_cast<size_t>(n), "SECd", 4));
    if (!hit) {
      pos += n - 3;  // a signature across the windows' seam is found in the next window
      continue;
    }
    const uint64_t at = pos + static_cast<uint64_t>(hit - w);
    uint32_t version = 0, count = 0, back = 0;
    if (cur.le32(at + 4, &version) && version == 0x00020000 && cur.le32(at + 8, &count) && count >= 1 &&
        count <= 10 && cur.le32(at + 12 * count + 12, &back) && back == at - ctx.start) {
      r->end = at + 12 * count + 16;
      r->flags |= SPAN_END_FOUND;
      r->status = STILL_OK;
      return;
    }
    pos = at + 8;
  }
  r->status = cur.failed() ? STILL_READ_ERROR : STILL_REJECT;
  r->reason = "No section directory";
}

std::string x3f_name(FileModule *, const Span &, const char *seq, CarveContext *) { return cx_format("M%s.x3f", seq); }

int x3f_parse(FileModule *m, FmParse *p) { return still_parse(m, p, x3f_measure); }

}  // namespace

// Today's high-resolution raws run to a few hundred megabytes: the default maximum is 1 GiB.
extern const FmDescriptor fm_desc_x3f = {
    .code = "x3f ",
    .display_name = "X3F",
    .settings_name = "Built-in X3F module",
    .starts_var = "X3F starts",
    .types = {{"Images/X3F/M.x3f"}},
    .start_bytes = {"F", "O", "V", "b"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 1LL << 30}},
    .match = x3f_match,
    .parse = x3f_parse,
    .name = x3f_name,
};
const StillFormat kX3fFormat = {&fm_desc_x3f, x3f_measure};
