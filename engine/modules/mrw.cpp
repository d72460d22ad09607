// The Minolta MRW module ("mrw "): "\0MRM" and a big-endian header size, then the header's
// blocks (PRD, TTW, WBG, RIF, PAD: 32-bit tag and size, big-endian as the format is). The
// raw data after the header has no stated end: the file runs to the next strong start, or to
// its size limit.
#include <algorithm>
#include <iterator>

#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

// The header's block tags: "\0PRD", "\0TTW", "\0WBG", "\0RIF", "\0PAD".
constexpr uint32_t kBlocks[] = {0x00505244, 0x00545457, 0x00574247, 0x00524946, 0x00504144};

uint32_t mrw_match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint32_t size = 0;
  return b.equals(0, "\0MRM", 4) && b.be32(4, &size) && size != 0 ? fm_match_word(64, 0x40) : 0;
}

void mrw_measure(const StillCtx &ctx, FmResult *r) {
  const uint64_t limit = ctx.end_limit();
  MediaCursor cur(ctx.medium, ctx.start, limit);
  uint32_t size = 0;
  if (!cur.be32(ctx.start + 4, &size) || size == 0) {
    r->reason = "Bad header";
    return;
  }
  const uint64_t header_end = ctx.start + 8 + uint64_t{size};
  if (header_end > limit) {
    r->reason = "Header beyond the limit";
    return;
  }
  for (uint64_t pos = ctx.start + 8; pos < header_end;) {
    uint32_t tag = 0, size = 0;
    if (!cur.be32(pos, &tag) || !cur.be32(pos + 4, &size)) {
      r->reason = "Truncated block";
      return;
    }
    if (std::find(std::begin(kBlocks), std::end(kBlocks), tag) == std::end(kBlocks)) {
      r->reason = cx_format("Unknown MRW tag: 0x%08X", tag);
      return;
    }
    pos += 8 + uint64_t{size};
  }
  r->end = limit;
  r->fence = header_end;
  r->status = STILL_OK;
}

std::string mrw_name(FileModule *, const Span &, const char *seq, CarveContext *) { return cx_format("M%s.mrw", seq); }

int mrw_parse(FileModule *m, FmParse *p) { return still_parse(m, p, mrw_measure); }

}  // namespace

extern const FmDescriptor fm_desc_mrw = {
    .code = "mrw ",
    .display_name = "MRW",
    .settings_name = "Built-in MRW module",
    .starts_var = "mrw_starts",
    .types = {{"Images/MRW/M.mrw"}},
    .start_bytes = {std::string_view("\0", 1), "M", "R", "M"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 104857600}},
    .match = mrw_match,
    .parse = mrw_parse,
    .name = mrw_name,
};
const StillFormat kMrwFormat = {&fm_desc_mrw, mrw_measure};
