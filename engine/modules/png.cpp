// The PNG module ("png "): the 8-byte signature, then chunks (length, type, data, CRC) up to
// IEND. A PNG ends right after IEND's CRC. A chunk whose CRC does not match marks the file bad
// but the walk goes on, so a picture with a damaged block is kept whole and flagged; a chunk
// header that is not a chunk (a type that is not four letters, a length past the limit)
// rejects the candidate. The CRC is computed while the chunk streams through the cursor's
// window, so a long chunk is never buffered whole.
#include <zlib.h>

#include <algorithm>

#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kMaxChunk = 0x7FFFFFFF;

bool letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

uint32_t png_match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  return b.equals(0, kSignature, 8) ? fm_match_word(64, 0x40) : 0;
}

void png_measure(const StillCtx &ctx, FmResult *r) {
  MediaCursor cur(ctx.medium, ctx.start, ctx.size_limit());
  if (!cur.equals(ctx.start, kSignature, 8)) {
    r->reason = "Bad signature";
    return;
  }
  uint64_t pos = ctx.start + 8;
  bool crc_bad = false, header = false;
  for (;;) {
    uint32_t len = 0;
    uint8_t type[4];
    if (!cur.be32(pos, &len) || !cur.bytes(pos + 4, type, 4)) {
      r->status = cur.failed() ? STILL_READ_ERROR : STILL_REJECT;
      r->reason = "Truncated chunk";
      return;
    }
    if (len > kMaxChunk || !letter(type[0]) || !letter(type[1]) || !letter(type[2]) || !letter(type[3])) {
      r->reason = "Bad chunk header";
      return;
    }
    const bool ihdr = std::equal(type, type + 4, "IHDR");
    if (!header && !ihdr) {
      r->reason = "IHDR not first";
      return;
    }
    uint32_t crc = crc32(0L, type, 4);
    uint64_t data = pos + 8;
    if (ihdr) {
      uint8_t d[13];
      const ByteCursor dc(d, sizeof d);
      if (!cur.bytes(data, d, sizeof d) || header || len != 13 || !dc.be32(0, &r->dim1) || !dc.be32(4, &r->dim2) ||
          r->dim1 == 0 || r->dim2 == 0) {
        r->reason = "Bad IHDR";
        return;
      }
      header = true;
    }
    for (uint64_t done = 0; done < len;) {
      uint64_t n = std::min<uint64_t>(len - done, MediaCursor::kWindow);
      const uint8_t *d = cur.ptr(data + done, n);
      if (!d) {
        r->status = cur.failed() ? STILL_READ_ERROR : STILL_REJECT;
        r->reason = "Truncated chunk";
        return;
      }
      crc = crc32(crc, d, static_cast<uInt>(n));
      done += n;
    }
    uint32_t stored = 0;
    if (!cur.be32(data + len, &stored)) {
      r->status = cur.failed() ? STILL_READ_ERROR : STILL_REJECT;
      r->reason = "Truncated chunk";
      return;
    }
    if (stored != crc) crc_bad = true;
    pos = data + len + 4;
    r->end = r->fence = pos;
    if (std::equal(type, type + 4, "IEND")) break;
  }
  r->flags |= SPAN_END_FOUND;
  r->status = STILL_OK;
  if (crc_bad) {
    r->status = STILL_REJECT;
    r->flags |= SPAN_BAD;
    r->reason = "Bad chunk CRC";
  }
}

std::string png_name(FileModule *, const Span &s, const char *seq, CarveContext *) { return cx_format("P%ux%u-%s.png", s.dim1, s.dim2, seq); }

int png_parse(FileModule *m, FmParse *p) { return still_parse(m, p, png_measure); }

}  // namespace

extern const FmDescriptor fm_desc_png = {
    .code = "png ",
    .display_name = "PNG",
    .settings_name = "Built-in PNG module",
    .starts_var = "PNG starts",
    .types = {{"Images/PNG/P.png"}},
    .start_bytes = {"\x89", "P", "N", "G", "\r", "\n", "\x1A", "\n"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 20971520}, {PK_MIN_IMAGE_DIM, 64, 0}},
    .match = png_match,
    .parse = png_parse,
    .name = png_name,
};
const StillFormat kPngFormat = {&fm_desc_png, png_measure};
