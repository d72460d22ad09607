// A GIF-like test format made from the module template, as a new format module would be:
// "GLF9" + width (LE16) + height (LE16) + blocks of (length byte, that many bytes), a zero
// length byte ends the block list and the trailer byte 0x3B ends the file.
#include <algorithm>
#include <string>

#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/fm.h"

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint16_t w = 0, h = 0;
  if (!b.equals(0, "GLF9", 4) || !b.le16(4, &w) || !b.le16(6, &h) || w == 0 || h == 0) return 0;
  return fm_match_word(64, 0x40);
}

int parse(FileModule *m, FmParse *p) {
  MediaCursor cur(p->medium, p->start, fm_limits(p->scan, p->medium, p->start, m->max_file_size).end_limit);
  uint16_t w = 0, h = 0;
  if (!cur.le16(p->start + 4, &w) || !cur.le16(p->start + 6, &h)) return FM_NOT_THIS;
  uint64_t pos = p->start + 8;
  for (uint8_t n = 1; n != 0; pos += 1 + n) {
    if (!cur.u8(pos, &n)) return FM_NOT_THIS;  // no end before the limit
  }
  uint8_t trailer = 0;
  if (!cur.u8(pos, &trailer) || trailer != 0x3B) return FM_NOT_THIS;
  p->span.end = pos + 1;
  p->span.flags |= SPAN_END_FOUND;
  p->span.dim1 = w;
  p->span.dim2 = h;
  return FM_FOUND;
}

std::string name(FileModule *, const Span &span, const char *sequence, CarveContext *) {
  return cx_format("G%ux%u-%s.glf", span.dim1, span.dim2, sequence);
}

}  // namespace

extern const FmDescriptor fm_desc_glf = {
    .code = "glf ",
    .display_name = "GLF",
    .settings_name = "Built-in GLF module",
    .starts_var = "GLF starts",
    .types = {{"Images/GLF/G.glf"}},
    .start_bytes = {"G", "L", "F", "9"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 1 << 20, 0}},  // own limit, not inherited
    .match = match,
    .parse = parse,
    .name = name,
};
