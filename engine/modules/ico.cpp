// The Windows icon module ("ico "): a 6-byte header (0, 1, the image count) and a directory
// of 16-byte entries (square, even width; 0 or 255 colours; nonzero size and offset). The
// images follow the directory without a gap; the file ends at the end of the furthest image.
#include <algorithm>

#include "foundation/cx_printf.h"
#include "modules/cursor.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

// Only the first 31 directory entries are checked at match time. A header announcing 100 images is
// judged on entries 0 to 30.
constexpr uint32_t kMatchedEntries = 31;

// The directory entry at `at`: width, height, colour count, image size and offset.
bool entry_ok(const ByteCursor &b, uint64_t at, uint32_t n) {
  // ptr fails unless all 16 bytes are present. The offset floor is the end of the directory: with
  // n = 2 it is 6 + 32 = 38.
  const uint8_t *e = b.ptr(at, 16);
  uint32_t size = 0, off = 0;
  return e && b.le32(at + 8, &size) && b.le32(at + 12, &off) && e[0] == e[1] && (e[0] & 1) == 0 &&
         (e[2] == 0 || e[2] == 255) && size != 0 && off >= n * 16u + 6u;
}

uint32_t ico_match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint16_t n = 0;
  // The 4 signature bytes are followed by a little-endian image count, which must be nonzero.
  if (!b.equals(0, "\0\0\1\0", 4) || !b.le16(4, &n) || n == 0) return 0;
  const uint32_t check = std::min<uint32_t>(n, kMatchedEntries);
  for (uint32_t i = 0; i < check; ++i)
    if (!entry_ok(b, 6 + 16u * i, n)) return 0;
  return fm_match_word(64, 0x40);
}

void ico_measure(const StillCtx &ctx, FmResult *r) {
  MediaCursor cur(ctx.medium, ctx.start, ctx.size_limit());
  uint16_t n = 0;
  if (!cur.le16(ctx.start + 4, &n) || n == 0) {
    r->reason = "Bad header";
    return;
  }
  // The whole directory, 16 bytes per image, is taken as one block. An empty cursor means it could
  // not be read, and cur.failed() separates a medium error from a plain truncation.
  const ByteCursor dir(cur.ptr(ctx.start + 6, 16u * n), 16u * n);
  if (!dir.size()) {
    r->status = cur.failed() ? STILL_READ_ERROR : STILL_REJECT;
    r->reason = "Truncated directory";
    return;
  }
  uint64_t smallest = UINT64_MAX, end = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Entry offsets here are relative to the directory block, not to the medium.
    const uint64_t at = 16u * i;
    uint32_t off32 = 0, size32 = 0;
    uint8_t w = 0;
    if (!entry_ok(dir, at, n) || !dir.u8(at, &w) || !dir.le32(at + 8, &size32) || !dir.le32(at + 12, &off32)) {
      r->reason = "Bad directory entry";
      return;
    }
    // The values are widened to 64 bits so that off + size cannot wrap: 0xFFFFFFFF + 0xFFFFFFFF
    // stays exact.
    const uint64_t off = off32, size = size32;
    smallest = std::min(smallest, off);
    end = std::max(end, off + size);
    // A width byte of 0 stands for 256. The largest width wins, and the height copies it because
    // entries are square.
    r->dim1 = std::max<uint32_t>(r->dim1, w ? w : 256);
    r->dim2 = r->dim1;
  }
  // The lowest image offset must be exactly the directory's end. With one image that is 22.
  if (smallest != 16u * n + 6u) {
    r->reason = "Images do not follow the directory";
    return;
  }
  // The furthest image end, measured from the start, is checked against the configured maximum.
  if (ctx.max_file_size > 0 && end > static_cast<uint64_t>(ctx.max_file_size)) {
    r->reason = "Too large";
    return;
  }
  r->end = ctx.start + end;
  // Reading resumes at the first image, right after the directory.
  r->unread_from = ctx.start + smallest;
  r->flags |= SPAN_END_FOUND;
  r->status = STILL_OK;
}

std::string ico_name(FileModule *, const Span &, const char *seq, CarveContext *) { return cx_format("M%s.ico", seq); }

int ico_parse(FileModule *m, FmParse *p) { return still_parse(m, p, ico_measure); }

}  // namespace

extern const FmDescriptor fm_desc_ico = {
    .code = "ico ",
    .display_name = "ICO",
    .settings_name = "Built-in ICO module",
    .starts_var = "ico_starts",
    .types = {{"Images/ICO/M.ico"}},
    .start_bytes = {std::string_view("\0", 1), std::string_view("\0", 1), "\x01", std::string_view("\0", 1)},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 1048576}},
    .match = ico_match,
    .parse = ico_parse,
    .name = ico_name,
};
// Pairs the descriptor with its measure function for the still-image framework.
const StillFormat kIcoFormat = {&fm_desc_ico, ico_measure};
