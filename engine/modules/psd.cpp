// The Photoshop module ("psd "): PSD (version 1) and large-document PSB (version 2) files.
// The header is checked (channels, size, depth, colour mode), then the sections are walked:
// colour-mode data, the image resources (8BIM blocks that must fill their section exactly),
// layers and masks, and the merged image. Raw image data has a known size (rows of
// ceil(width x depth / 8) bytes, so 1-bit bitmaps are measured right); RLE data is measured
// from its row-length table, checked against the size limit before it is read; ZIP data has no
// length and ends at the next strong start.
#include <algorithm>

#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

constexpr uint32_t kMaxChannels = 56;

struct Header {
  uint16_t version, channels, depth, mode;
  uint32_t height, width;
};

bool header_ok(ByteCursor b, Header *h) {
  if (!b.equals(0, "8BPS", 4) || !b.be16(4, &h->version) || !b.equals(6, "\0\0\0\0\0\0", 6)) return false;
  if (!b.be16(12, &h->channels) || !b.be32(14, &h->height) || !b.be32(18, &h->width) || !b.be16(22, &h->depth) ||
      !b.be16(24, &h->mode))
    return false;
  const uint32_t max_dim = h->version == 1 ? 30000 : h->version == 2 ? 300000 : 0;
  return max_dim && h->channels != 0 && h->channels <= kMaxChannels && h->height != 0 && h->width != 0 &&
         h->height <= max_dim && h->width <= max_dim &&
         (h->depth == 1 || h->depth == 8 || h->depth == 16 || h->depth == 32) && h->mode <= 9;
}

uint32_t psd_match(FileModule *, const uint8_t *buf, int32_t len) {
  Header h{};
  return header_ok(ByteCursor(buf, len > 0 ? static_cast<uint64_t>(len) : 0), &h) ? fm_match_word(42, 0x2A) : 0;
}

void psd_measure(const StillCtx &ctx, FmResult *r) {
  const uint64_t limit = ctx.size_limit();
  MediaCursor cur(ctx.medium, ctx.start, limit);
  uint8_t head[26];
  Header h{};
  if (!cur.bytes(ctx.start, head, 26) || !header_ok(ByteCursor(head, 26), &h)) {
    r->reason = "Bad header";
    return;
  }
  const bool psb = h.version == 2;
  r->dim1 = h.width;
  r->dim2 = h.height;
  r->subtype = psb ? 1 : 0;
  r->type_code = fm_id("8BPS");
  r->creator_code = fm_id("8BIM");
  auto fail = [&](const char *why) {
    r->status = cur.failed() ? STILL_READ_ERROR : STILL_REJECT;
    r->reason = why;
  };
  uint64_t pos = ctx.start + 26;
  uint32_t n32 = 0;
  // Colour-mode data.
  if (!cur.be32(pos, &n32)) return fail("Truncated");
  pos += 4 + uint64_t{n32};
  // Image resources: 8BIM blocks filling the section exactly.
  if (!cur.be32(pos, &n32)) return fail("Truncated");
  const uint64_t res_end = pos + 4 + uint64_t{n32};
  pos += 4;
  while (pos < res_end) {
    const uint8_t *b = cur.ptr(pos, 7);
    if (!b) return fail("Truncated resource");
    if (!std::equal(b, b + 4, "8BIM")) return fail("Bad resource block");
    uint64_t name = 1 + uint64_t{b[6]};
    pos += 6 + name + (name & 1);
    uint32_t size = 0;
    if (!cur.be32(pos, &size)) return fail("Truncated resource");
    pos += 4 + uint64_t{size} + (size & 1);
  }
  if (pos != res_end) return fail("Resources overrun their section");
  // Layers and masks.
  uint64_t layers = 0;
  if (psb) {
    if (!cur.be64(pos, &layers)) return fail("Truncated");
    pos += 8;
  } else {
    if (!cur.be32(pos, &n32)) return fail("Truncated");
    layers = n32, pos += 4;
  }
  if (!cur_add(pos, layers, &pos)) return fail("Bad layer size");
  uint16_t compression = 0;
  if (!cur.be16(pos, &compression) || compression > 3) return fail("Bad compression");
  pos += 2;
  const uint64_t rows = uint64_t{h.channels} * h.height;
  uint64_t data = 0;
  if (compression == 0) {
    data = rows * ((uint64_t{h.width} * h.depth + 7) / 8);
  } else if (compression == 1) {
    const uint64_t entry = psb ? 4 : 2;
    uint64_t table_end = pos + rows * entry;
    if (table_end > limit) return fail("Row table beyond the limit");
    for (uint64_t done = 0; done < rows;) {
      uint64_t n = std::min<uint64_t>(rows - done, MediaCursor::kWindow / entry);
      const ByteCursor t(cur.ptr(pos + done * entry, n * entry), n * entry);
      if (!t.size()) return fail("Truncated row table");
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t l32 = 0;
        uint16_t l16 = 0;
        if (psb ? !t.be32(4 * i, &l32) : !t.be16(2 * i, &l16)) return fail("Truncated row table");
        data += psb ? l32 : l16;
      }
      done += n;
    }
    data += rows * entry;
  } else {
    // ZIP data carries no length: the file runs to the next strong start.
    r->end = ctx.end_limit();
    r->fence = pos;
    r->status = STILL_OK;
    return;
  }
  r->unread_from = pos;
  uint64_t end = 0;
  if (!cur_add(pos, data, &end) || (ctx.max_file_size > 0 && end - ctx.start > static_cast<uint64_t>(ctx.max_file_size)))
    return fail("Beyond the maximum size");
  r->end = end;
  r->flags |= SPAN_END_FOUND;
  r->status = STILL_OK;
}

std::string psd_name(FileModule *, const Span &s, const char *seq, CarveContext *) { return cx_format("P%s.%s", seq, s.subtype == 1 ? "psb" : "psd"); }

int psd_parse(FileModule *m, FmParse *p) { return still_parse(m, p, psd_measure); }

}  // namespace

extern const FmDescriptor fm_desc_psd = {
    .code = "psd ",
    .display_name = "PSD",
    .settings_name = "Built-in PSD module",
    .starts_var = "psd_starts",
    .types = {{"Images/PSD/P.psd"}, {"Images/PSD/P.psb"}},
    .start_bytes = {"8", "B", "P", "S"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 4294967296LL}},
    .match = psd_match,
    .parse = psd_parse,
    .name = psd_name,
};
const StillFormat kPsdFormat = {&fm_desc_psd, psd_measure};
