// The GIF module ("gif "): the 13-byte header with the logical screen, the global colour
// table, then blocks (extensions, images, the trailer) up to the trailer 0x3B, where the file
// ends. The first image must lie inside the logical screen. The walk never goes past the
// candidate's end limit (its maximum size, the next strong start, the medium's end): a GIF
// whose trailer is lost is kept as a bad file ending where the walk stopped, when its screen
// is large enough.
#include <algorithm>

#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

uint32_t gif_match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  if ((b.equals(0, "GIF87a", 6) || b.equals(0, "GIF89a", 6))) return fm_match_word(47, 0x2F);
  return 0;
}

// The walk over the blocks; pos moves as the reads succeed.
struct GifWalk {
  MediaCursor cur;
  uint64_t pos;
  std::string reason;
  bool read_error = false;

  bool fail(const char *why) {
    reason = why;
    read_error = cur.failed();
    return false;
  }
  bool byte(uint8_t *v) {
    if (!cur.u8(pos, v)) return fail("Truncated");
    ++pos;
    return true;
  }
  bool skip(uint64_t n) {
    if (!cur.has(pos, n)) return fail("Truncated");
    pos += n;
    return true;
  }
  // Data sub-blocks up to the zero length.
  bool sub_blocks() {
    for (;;) {
      uint8_t n = 0;
      if (!byte(&n)) return false;
      if (n == 0) return true;
      if (!skip(n)) return false;
    }
  }
  bool color_table(uint8_t flags) { return !(flags & 0x80) || skip(3u << ((flags & 7) + 1)); }
  // An extension block whose first byte is the size of its fixed part.
  bool fixed(uint8_t size) {
    uint8_t n = 0;
    if (!byte(&n)) return false;
    if (n != size) return fail("Bad extension size");
    return skip(size);
  }
};

void gif_measure(const StillCtx &ctx, FmResult *r) {
  GifWalk w{MediaCursor(ctx.medium, ctx.start, ctx.end_limit()), ctx.start, {}};
  uint8_t head[13];
  if (!w.cur.bytes(ctx.start, head, 13) || fm_match_strength(gif_match(nullptr, head, 13)) <= 0) {
    r->reason = "Bad header";
    return;
  }
  const ByteCursor hc(head, sizeof head);
  uint16_t screen_w = 0, screen_h = 0;
  if (!hc.le16(6, &screen_w) || !hc.le16(8, &screen_h)) {
    r->reason = "Bad header";
    return;
  }
  r->dim1 = screen_w;
  r->dim2 = screen_h;
  w.pos = ctx.start + 13;
  bool ok = w.color_table(head[10]);
  bool first_image = true;
  while (ok) {
    uint8_t block = 0;
    if (!w.byte(&block)) break;
    if (block == 0x00) continue;
    if (block == 0x3B) {
      r->flags |= SPAN_END_FOUND;
      r->status = STILL_OK;
      break;
    }
    if (block == 0x21) {
      uint8_t label = 0;
      if (!w.byte(&label)) break;
      switch (label) {
        case 0x01: ok = w.fixed(12) && w.sub_blocks(); break;
        case 0xF9: ok = w.fixed(4) && w.skip(1); break;
        case 0xFE: ok = w.sub_blocks(); break;
        case 0xFF: ok = w.fixed(11) && w.sub_blocks(); break;
        default: ok = w.fail("Bad extension label");
      }
      continue;
    }
    if (block == 0x2C) {
      uint8_t d[9];
      const ByteCursor dc(d, sizeof d);
      uint16_t left = 0, top = 0, iw = 0, ih = 0;
      if (!w.cur.bytes(w.pos, d, 9) || !dc.le16(0, &left) || !dc.le16(2, &top) || !dc.le16(4, &iw) ||
          !dc.le16(6, &ih)) {
        ok = w.fail("Truncated");
        break;
      }
      w.pos += 9;
      // The first image must lie inside the screen. Later frames may not (encoders size the
      // screen by the first frame; viewers clip), so they are not held against the file.
      if (first_image && (uint32_t{left} + iw > screen_w || uint32_t{top} + ih > screen_h)) {
        w.reason = "Image outside the screen";
        r->reason = w.reason;
        return;  // rejected: nothing is kept
      }
      first_image = false;
      ok = w.color_table(d[8]) && w.skip(1) && w.sub_blocks();
      continue;
    }
    ok = w.fail("Bad block introducer");
  }
  r->end = w.pos;
  // A screen without width or height shows no picture.
  const bool screen = screen_w > 0 && screen_h > 0;
  if (r->status == STILL_OK) {
    if (!screen) r->status = STILL_REJECT, r->reason = "Empty screen";
    return;
  }
  r->status = w.read_error ? STILL_READ_ERROR : STILL_REJECT;
  r->reason = w.reason;
  // A bad GIF is kept, up to where the walk stopped, when it has a screen (and the screen
  // passes the minimum picture size, which the framework applies).
  if (screen) r->flags |= SPAN_BAD;
  r->fence = ctx.start + 13;
}

std::string gif_name(FileModule *, const Span &s, const char *seq, CarveContext *) { return cx_format("G%ux%u-%s.gif", s.dim1, s.dim2, seq); }

int gif_parse(FileModule *m, FmParse *p) { return still_parse(m, p, gif_measure); }

}  // namespace

extern const FmDescriptor fm_desc_gif = {
    .code = "gif ",
    .display_name = "GIF",
    .settings_name = "Built-in GIF module",
    .starts_var = "GIF starts",
    .types = {{"Images/GIF/G.gif"}},
    .start_bytes = {"G", "I", "F", "8"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 10485760}, {PK_MIN_IMAGE_DIM, 256, 0}},
    .match = gif_match,
    .parse = gif_parse,
    .name = gif_name,
};
const StillFormat kGifFormat = {&fm_desc_gif, gif_measure};
