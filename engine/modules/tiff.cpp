// The TIFF and camera-raw module ("tiff"): TIFF images and the raws built on TIFF (NEF, DCR,
// CR2, DNG, MOS, SRF, ARW, ORF, FFF, RW2).
//
// A file is recognised by its II/MM header (42, or the ORF and RW2 variants of it), then its
// chain of image file directories is walked with every entry checked against the TIFF rules
// known here. The file's length is the furthest byte that an entry, strip, tile, SubIFD, the
// Exif IFD or an embedded JPEG refers to: a TIFF ends exactly at its last byte, never padded.
// The raw variant comes from the signature, the compression and photometric tags, DNGVersion,
// the Leaf tag and the camera model. Raws that keep their image outside the standard strips
// end at the next strong start of another file at or after their structures.
//
// Every read goes through a MediaCursor below min(medium end, start + max size); IFDs are
// remembered so that a chain pointing back on itself ends, and every count and offset is
// checked in 64-bit arithmetic.
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/cx_printf.h"
#include "media/media.h"
#include "modules/cursor.h"
#include "modules/jpeg.h"
#include "modules/props.h"
#include "modules/still.h"

namespace {

constexpr uint32_t kWeakClass = 0x1F;
constexpr int kMaxStrips = 65536;
constexpr int kMaxIfds = 256;            // IFDs in the main chain
constexpr size_t kMaxSubIfdTags = 16;    // recorded SubIFD tags; further ones are ignored
constexpr uint32_t kMaxSubIfdOffsets = 128;
// Bounds of the work one candidate may cost, so that corrupted directories that point at the
// same bytes again and again end quickly.
constexpr int kMaxSubIfdsParsed = 256;
constexpr uint64_t kMaxAsciiChecked = 64ull << 20;
constexpr uint32_t kMaxAsciiCount = 1000000;
constexpr uint64_t kReadableTail = 128;

enum Tag : uint16_t {
  T_RW2_JPEG = 46, T_NEW_SUBFILE = 254, T_SUBFILE = 255, T_WIDTH = 256, T_HEIGHT = 257, T_BPS = 258,
  T_COMPRESSION = 259, T_PHOTOMETRIC = 262, T_THRESHOLDING = 263, T_FILL_ORDER = 266, T_MAKE = 271,
  T_MODEL = 272, T_STRIP_OFFSETS = 273, T_ORIENTATION = 274, T_SPP = 277, T_ROWS = 278,
  T_STRIP_COUNTS = 279, T_PLANAR = 284, T_GRAY_UNIT = 290, T_RES_UNIT = 296, T_DATETIME = 306,
  T_TILE_W = 322, T_TILE_L = 323, T_TILE_OFFSETS = 324, T_TILE_COUNTS = 325, T_SUBIFDS = 330,
  T_JPEG_IF = 513, T_JPEG_IF_LEN = 514, T_LEAF = 34310, T_EXIF = 34665, T_DNG_VERSION = 50706,
};

// Field types 1..12 of TIFF 6.0, and 13 (IFD, a 4-byte offset) that SubIFD and Exif pointers
// are written with by many cameras.
constexpr uint8_t kTypeSize[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};

constexpr uint32_t kCompressions[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99, 262, 32766, 32767, 32769, 32771,
                                      32773, 32809, 32867, 32895, 32896, 32897, 32898, 32908, 32909, 32946,
                                      32947, 34661, 34676, 34677, 34712, 34713, 34715, 34718, 34719, 34720,
                                      65000, 65535};
constexpr uint32_t kPhotometrics[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 32803, 32844, 32845, 34892};

template <size_t N>
bool listed(const uint32_t (&list)[N], uint32_t v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

bool starts_with(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

struct Order {
  bool le = true;
  // Reads through a ByteCursor or the card's MediaCursor; false when outside.
  template <class C>
  bool u16(C &c, uint64_t at, uint16_t *v) const { return le ? c.le16(at, v) : c.be16(at, v); }
  template <class C>
  bool u32(C &c, uint64_t at, uint32_t *v) const { return le ? c.le32(at, v) : c.be32(at, v); }
};

// One 12-byte directory entry.
struct Entry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  uint32_t value = 0;     // the value field as a 32-bit offset
  uint8_t raw[4] = {};    // the value field's bytes (inline values)
  uint64_t bytes() const { return uint64_t{kTypeSize[type]} * count; }
  bool is_inline() const { return bytes() <= 4; }
  // The first value of an inline BYTE, SHORT or LONG field.
  uint32_t first(const Order &o) const {
    const ByteCursor b(raw, sizeof raw);
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    switch (type) {
      case 1: case 6: case 7: return raw[0];
      case 3: case 8: return o.u16(b, 0, &v16) ? v16 : 0;
      default: return o.u32(b, 0, &v32) ? v32 : 0;
    }
  }
};

// The entry at `at`; false when its 12 bytes are not all there.
bool decode_entry(const Order &o, const ByteCursor &b, uint64_t at, Entry *e) {
  return o.u16(b, at, &e->tag) && o.u16(b, at + 2, &e->type) && o.u32(b, at + 4, &e->count) &&
         o.u32(b, at + 8, &e->value) && b.bytes(at + 8, e->raw, 4);
}

// The value checks of single-valued tags; the reason of a failed check, or null.
const char *value_check(uint16_t tag, uint32_t v) {
  switch (tag) {
    case T_NEW_SUBFILE: return v < 8 ? nullptr : "Bad NewSubfileType";
    case T_SUBFILE: return v < 4 ? nullptr : "Bad SubfileType";
    case T_COMPRESSION: return listed(kCompressions, v) ? nullptr : "Unknown compression type";
    case T_PHOTOMETRIC: return listed(kPhotometrics, v) ? nullptr : "Unknown photometric type";
    case T_THRESHOLDING: return v >= 1 && v <= 3 ? nullptr : "Bad Thresholding";
    case T_FILL_ORDER: return v == 1 || v == 2 ? nullptr : "Bad fill order";
    case T_ORIENTATION: return v >= 1 && v <= 9 ? nullptr : "Bad Orientation";
    case T_SPP: return v >= 1 && v <= 8 ? nullptr : "Bad SamplesPerPixel";
    case T_ROWS: return v != 0 ? nullptr : "Bad RowsPerStrip";
    case T_PLANAR: return v == 1 || v == 2 ? nullptr : "Bad PlanarConfiguration";
    case T_GRAY_UNIT: return v >= 1 && v <= 5 ? nullptr : "Bad GrayResponseUnit";
    case T_RES_UNIT: return v >= 1 && v <= 3 ? nullptr : "Bad ResolutionUnit";
    default: return nullptr;
  }
}

bool scalar_type(uint16_t type) { return type == 1 || type == 3 || type == 4; }

// An entry as the header test sees it: a known type and, for an inline single value, its check.
bool entry_parses(const Order &o, const ByteCursor &b, uint64_t at) {
  Entry e;
  if (!decode_entry(o, b, at, &e)) return false;
  if (e.tag == 0) return true;
  if (e.type == 0 || e.type > 13) return false;
  if (e.is_inline() && scalar_type(e.type) && e.count >= 1) return value_check(e.tag, e.first(o)) == nullptr;
  return true;
}

// A list of offsets or byte counts (strips, tiles): type, count and the value field.
struct Array {
  bool present = false;
  Entry e;
};

// Per IFD.
struct Image {
  uint32_t width = 0, height = 0, bps = 0, spp = 1, compression = 1, photometric = 0, planar = 1, rows = 0;
  Array strip_offsets, strip_counts, tile_offsets, tile_counts;
  uint32_t tile_w = 0, tile_l = 0;
  uint32_t jpeg_off = 0, jpeg_len = 0;
};

enum class Data { kNone, kStrips, kFailed };

struct Tiff {
  const StillCtx &ctx;
  MediaCursor cur;
  Order o;
  uint64_t start;
  uint64_t max;              // start-relative bound of every end (0 = none)
  uint16_t variant = TIFF_TIF;
  uint64_t length = 0;       // relative to start
  uint64_t fence = 0;        // relative
  uint32_t entries = 0;      // parsed in the main chain
  char make[32] = {}, model[32] = {};
  uint32_t rw2_jpeg = 0, exif = 0, date = 0;
  uint32_t max_w = 0, max_h = 0;
  bool cfa = false, raw_without_strips = false, strips_failed = false;
  uint64_t ascii_checked = 0;  // bytes of out-of-line text checked
  int subifds_parsed = 0;
  std::vector<std::pair<uint32_t, uint32_t>> subifds;  // (offset, count; 0 = the offset itself)
  Image img;
  std::string reason;

  Tiff(const StillCtx &c, uint64_t limit)
      : ctx(c), cur(c.medium, c.start, limit), start(c.start),
        max(c.max_file_size > 0 ? static_cast<uint64_t>(c.max_file_size) : 0) {}

  int reject(const char *why) {
    reason = why;
    return STILL_REJECT;
  }
  // Raises the length to a start-relative end; false when that passes the maximum size.
  bool raise(uint64_t end) {
    if (max && end > max) return false;
    length = std::max(length, end);
    return true;
  }
  bool abs(uint64_t rel, uint64_t *out) const { return cur_add(start, rel, out); }

  int parse_entry(const Entry &e, bool main_chain);
  int check_ascii(const Entry &e);
  void read_text(const Entry &e, char out[32]);
  bool read_values(const Array &a, std::vector<uint32_t> *out);
  Data data_of(const Array &offsets, const Array &counts, uint32_t expected, int *rc);
  int parse_ifd(uint32_t offset, bool main_chain, uint32_t *next, bool *has_data);
  int measure(FmResult *r);
};

int Tiff::check_ascii(const Entry &e) {
  if (e.is_inline()) {
    for (uint32_t i = 0; i < e.count && i < 4; ++i)
      if (e.raw[i] & 0x80) return reject("Bad ASCII field");
    return 0;
  }
  if (e.count > kMaxAsciiCount) return reject("Bad ASCII field");
  uint64_t pos = 0;
  if (!abs(e.value, &pos)) return reject("Bad ASCII field");
  ascii_checked += e.count;
  if (ascii_checked > kMaxAsciiChecked) return reject("Too much text");
  bool zero = false, chars = false;
  for (uint64_t done = 0; done < e.count;) {
    uint64_t n = std::min<uint64_t>(e.count - done, MediaCursor::kWindow);
    const uint8_t *p = cur.ptr(pos + done, n);
    if (!p) return reject("Bad ASCII field");
    for (uint64_t i = 0; i < n; ++i) {
      if (p[i] == 0) {
        zero = true;
        continue;
      }
      if ((p[i] & 0x80) && !(ctx.lenient_ascii && zero && chars)) return reject("Bad ASCII field");
      if (!zero) chars = true;
    }
    done += n;
  }
  fence = std::max(fence, uint64_t{e.value} + e.count);
  return 0;
}

void Tiff::read_text(const Entry &e, char out[32]) {
  std::memset(out, 0, 32);
  uint32_t n = std::min<uint32_t>(e.count, 31);
  if (e.is_inline()) {
    std::memcpy(out, e.raw, std::min<uint32_t>(n, 4));
  } else {
    uint64_t pos = 0;
    if (!abs(e.value, &pos) || !cur.bytes(pos, out, n)) std::memset(out, 0, 32);
  }
  out[31] = 0;
}

int Tiff::parse_entry(const Entry &e, bool main_chain) {
  if (e.tag == 0) return 0;
  if (e.type == 0 || e.type > 13) return reject("Bad field type");
  if (e.tag == T_LEAF) {
    std::strcpy(make, "Leaf");
    variant = TIFF_MOS;
  }
  if (!e.is_inline() && !raise(uint64_t{e.value} + e.bytes())) return reject("Field beyond the maximum size");
  if (e.type == 2 && e.tag != T_LEAF) {
    if (int rc = check_ascii(e)) return rc;
  }
  const uint32_t v = e.count >= 1 && e.is_inline() && scalar_type(e.type) ? e.first(o) : 0;
  const bool single = e.count >= 1 && e.is_inline() && scalar_type(e.type);
  if (single) {
    if (const char *why = value_check(e.tag, v)) return reject(why);
  }
  switch (e.tag) {
    case 7: case T_WIDTH:
      if (single) img.width = v, max_w = std::max(max_w, v);
      break;
    case 6: case T_HEIGHT:
      if (single) img.height = v, max_h = std::max(max_h, v);
      break;
    case T_RW2_JPEG: rw2_jpeg = e.value; break;
    case T_BPS:
      if (e.is_inline()) img.bps = e.first(o);
      break;
    case T_COMPRESSION:
      img.compression = v;
      if (v == 34713 && variant != TIFF_DNG) variant = TIFF_NEF;
      if (v == 65000) variant = TIFF_DCR;
      break;
    case T_PHOTOMETRIC:
      img.photometric = v;
      if (v == 32803) cfa = true;
      break;
    case T_MAKE: read_text(e, make); break;
    case T_MODEL: read_text(e, model); break;
    case T_STRIP_OFFSETS: case T_STRIP_COUNTS:
      if (!scalar_type(e.type)) return reject(e.tag == T_STRIP_OFFSETS ? "Bad StripOffsets type" : "Bad StripByteCounts type");
      if (e.count > kMaxStrips) return reject(e.tag == T_STRIP_OFFSETS ? "Bad strip offset count" : "Bad strip byte counts count");
      (e.tag == T_STRIP_OFFSETS ? img.strip_offsets : img.strip_counts) = Array{true, e};
      break;
    case T_SPP: img.spp = v; break;
    case T_ROWS: img.rows = v; break;
    case T_PLANAR: img.planar = v; break;
    case T_DATETIME:
      if (e.count != 20 && e.count != 17) return reject("DataTime count");
      if (e.count == 20 && !e.is_inline()) {
        uint8_t text[20];
        uint64_t pos = 0;
        if (abs(e.value, &pos) && cur.bytes(pos, text, 20)) date = jpeg_exif_date(text);
      }
      break;
    case T_TILE_W: img.tile_w = single && v % 16 == 0 ? v : 0; break;
    case T_TILE_L: img.tile_l = single && v % 16 == 0 ? v : 0; break;
    case T_TILE_OFFSETS: img.tile_offsets = Array{scalar_type(e.type), e}; break;
    case T_TILE_COUNTS: img.tile_counts = Array{scalar_type(e.type), e}; break;
    case T_SUBIFDS:
      if (!main_chain || subifds.size() >= kMaxSubIfdTags) break;
      if (e.count == 1) {
        if (!raise(e.value)) return reject("SubIFD beyond the maximum size");
        subifds.emplace_back(e.value, 0);
      } else if (e.count > 1) {
        subifds.emplace_back(e.value, e.count);
      }
      break;
    case T_JPEG_IF: img.jpeg_off = e.value; break;
    case T_JPEG_IF_LEN: img.jpeg_len = e.value; break;
    case T_EXIF:
      if (main_chain && !exif) exif = e.value;
      break;
    case T_DNG_VERSION: variant = TIFF_DNG; break;
    default: break;
  }
  return 0;
}

// The values of a BYTE, SHORT or LONG list (at most kMaxStrips), inline or out of line.
bool Tiff::read_values(const Array &a, std::vector<uint32_t> *out) {
  const Entry &e = a.e;
  out->clear();
  if (!scalar_type(e.type) || e.count > kMaxStrips) return false;
  const uint8_t size = kTypeSize[e.type];
  auto one = [&](const ByteCursor &b, uint64_t at) -> bool {
    uint8_t v8 = 0;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    if (size == 1 ? !b.u8(at, &v8) : size == 2 ? !o.u16(b, at, &v16) : !o.u32(b, at, &v32)) return false;
    out->push_back(size == 1 ? v8 : size == 2 ? v16 : v32);
    return true;
  };
  out->reserve(e.count);
  if (e.is_inline()) {
    const ByteCursor b(e.raw, sizeof e.raw);
    for (uint32_t i = 0; i < e.count; ++i)
      if (!one(b, uint64_t{i} * size)) return false;
    return true;
  }
  uint64_t pos = 0;
  if (!abs(e.value, &pos)) return false;
  const uint64_t per = MediaCursor::kWindow / size;
  for (uint64_t done = 0; done < e.count;) {
    uint64_t n = std::min<uint64_t>(e.count - done, per);
    const ByteCursor b(cur.ptr(pos + done * size, n * size), n * size);
    if (!b.size()) return false;
    for (uint64_t i = 0; i < n; ++i)
      if (!one(b, i * size)) return false;
    done += n;
  }
  return true;
}

// Strips or tiles: equal counts (and the expected number when nonzero), each piece raising
// the length. kFailed when a piece passes the maximum size; kNone when there is no valid list.
Data Tiff::data_of(const Array &offsets, const Array &counts, uint32_t expected, int *rc) {
  *rc = 0;
  if (!offsets.present || !counts.present) return Data::kNone;
  if (offsets.e.count != counts.e.count || offsets.e.count > kMaxStrips || offsets.e.count == 0) {
    *rc = reject("Strip or tile counts differ");
    return Data::kNone;
  }
  if (expected && offsets.e.count != expected) return Data::kNone;
  std::vector<uint32_t> off, cnt;
  if (!read_values(offsets, &off) || !read_values(counts, &cnt)) {
    *rc = reject("Unreadable strip or tile list");
    return Data::kNone;
  }
  for (size_t i = 0; i < off.size(); ++i)
    if (!raise(uint64_t{off[i]} + cnt[i])) return Data::kFailed;
  return Data::kStrips;
}

uint32_t ceil_div(uint32_t a, uint32_t b) { return b ? static_cast<uint32_t>((uint64_t{a} + b - 1) / b) : 0; }

// One IFD at a start-relative offset: its entries, then its strips or tiles. *has_data tells
// whether it holds image data (strips, tiles or a JPEG stream).
int Tiff::parse_ifd(uint32_t offset, bool main_chain, uint32_t *next, bool *has_data) {
  img = Image{};
  *has_data = false;
  uint64_t pos = 0;
  uint16_t count = 0;
  if (!abs(offset, &pos) || !o.u16(cur, pos, &count)) return reject("Unreadable IFD");
  if (count == 0) return reject("Empty IFD");
  if (!raise(uint64_t{offset} + 12u * count + 6u)) return reject("IFD beyond the maximum size");
  for (uint32_t done = 0; done < count;) {
    uint32_t n = std::min<uint32_t>(count - done, 64);
    uint64_t at = pos + 2 + uint64_t{12} * done;
    std::vector<uint8_t> group(uint64_t{12} * n);  // entry checks read the medium too
    if (!cur.bytes(at, group.data(), group.size())) return reject("Unreadable IFD entries");
    const ByteCursor g(group.data(), group.size());
    for (uint32_t i = 0; i < n; ++i) {
      Entry e;
      if (!decode_entry(o, g, uint64_t{12} * i, &e)) return reject("Unreadable IFD entries");
      if (int rc = parse_entry(e, main_chain)) return rc;
      if (main_chain) ++entries;
    }
    done += n;
    fence = std::max(fence, uint64_t{offset} + 2 + 12u * done);
  }
  if (!o.u32(cur, pos + 2 + uint64_t{12} * count, next)) return reject("Unreadable IFD link");
  fence = std::max(fence, uint64_t{offset} + 12u * count + 6u);

  int rc = 0;
  Data d = data_of(img.strip_offsets, img.strip_counts, 0, &rc);
  if (rc) return rc;
  if (d == Data::kNone && img.tile_w && img.tile_l) {
    uint64_t tiles = uint64_t{ceil_div(img.height, img.tile_l)} * ceil_div(img.width, img.tile_w);
    if (img.tile_offsets.present && img.planar == 2 && img.tile_offsets.e.count == tiles * img.spp) tiles *= img.spp;
    if (tiles && tiles <= kMaxStrips) d = data_of(img.tile_offsets, img.tile_counts, static_cast<uint32_t>(tiles), &rc);
    if (rc) return rc;
  }
  if (d == Data::kFailed) {
    if (variant != TIFF_RW2) return reject("Strip beyond the maximum size");
    strips_failed = true;
  }
  if (img.jpeg_off && img.jpeg_len) {
    if (!raise(uint64_t{img.jpeg_off} + img.jpeg_len)) return reject("JPEG beyond the maximum size");
  }
  *has_data = d != Data::kNone || (img.jpeg_off && img.jpeg_len);
  if (!main_chain || d != Data::kNone) return 0;
  // No strips or tiles: the camera model tells a raw that keeps its image elsewhere.
  if (starts_with(model, "Canon EOS") || variant == TIFF_CR2) {
    variant = TIFF_CR2;
  } else if (variant == TIFF_MOS) {
  } else if (starts_with(model, "DSC-F")) {
    variant = TIFF_SRF, raw_without_strips = true;
  } else if (starts_with(model, "DSLR") || starts_with(model, "NEX-") || starts_with(model, "ILCE-") ||
             starts_with(model, "ILCA-") || starts_with(model, "SLT-") || starts_with(model, "DSC-")) {
    variant = TIFF_ARW, raw_without_strips = true;
  } else if (starts_with(model, "E-")) {
    variant = TIFF_ORF, raw_without_strips = true;
  } else if (*has_data) {
    // A thumbnail directory holding a JPEG stream.
  } else if (make[0]) {
    raw_without_strips = true;
  } else {
    return reject("No strips and no camera model");
  }
  return 0;
}

uint32_t header_variant(const uint8_t *b, int32_t len, Order *o, uint16_t *variant);

int Tiff::measure(FmResult *r) {
  uint8_t head[512];
  uint64_t n = std::min<uint64_t>(sizeof head, cur.limit() - start);
  if (!cur.bytes(start, head, n)) return reject("Unreadable header");
  if (fm_match_strength(header_variant(head, static_cast<int32_t>(n), &o, &variant)) <= 0)
    return reject("Bad header");
  const ByteCursor hc(head, n);
  uint32_t offset = 0;
  if (!o.u32(hc, 4, &offset)) return reject("Bad header");
  std::vector<uint32_t> visited;
  while (offset) {
    if (std::find(visited.begin(), visited.end(), offset) != visited.end()) break;  // a loop ends the chain
    if (visited.size() >= kMaxIfds) break;
    visited.push_back(offset);
    uint32_t next = 0;
    bool has_data = false;
    if (int rc = parse_ifd(offset, true, &next, &has_data)) return rc;
    offset = next;
  }
  const uint64_t size_limit = ctx.size_limit();
  // The Exif IFD and the SubIFDs: entries checked, their ends raising the length. For a raw
  // without standard strips they only give the least length, so their faults are forgiven.
  const bool forgiving = raw_without_strips || (variant == TIFF_RW2 && strips_failed);
  auto sub = [&](uint32_t off, bool exif_ifd) -> int {
    if (++subifds_parsed > kMaxSubIfdsParsed) return forgiving ? 0 : reject("Too many SubIFDs");
    uint32_t next = 0;
    bool has_data = false;
    int rc = parse_ifd(off, false, &next, &has_data);
    if (rc == 0 && !exif_ifd && !has_data) rc = reject("SubIFD without strips");
    return forgiving ? 0 : rc;
  };
  if (exif) {
    if (int rc = sub(exif, true)) return rc;
  }
  for (auto [off, count] : std::vector<std::pair<uint32_t, uint32_t>>(subifds)) {
    if (count == 0) {
      if (int rc = sub(off, false)) return rc;
      continue;
    }
    if (count > kMaxSubIfdOffsets) {
      if (forgiving) continue;
      return reject("Too many SubIFDs");
    }
    Array a{true, Entry{}};
    a.e.type = 4, a.e.count = count, a.e.value = off;
    std::vector<uint32_t> offs;
    if (!read_values(a, &offs)) {
      if (forgiving) continue;
      return reject("Unreadable SubIFD list");
    }
    for (uint32_t so : offs)
      if (int rc = sub(so, false)) return rc;
  }

  // The CFA photometric marks a Nikon raw; other makers' CFA files keep the TIFF extension.
  if (cfa && variant == TIFF_TIF && (!make[0] || starts_with(make, "NIKON"))) variant = TIFF_NEF;

  r->status = STILL_OK;
  if (variant == TIFF_RW2 && strips_failed) {
    std::vector<uint64_t> jpegs = fm_path_pairs(JPEG_FOLDER);
    uint64_t other = ctx.next_strong(start, size_limit, &jpegs);
    if (other) {
      length = std::max(length, other - start);
      uint64_t jpeg_at = 0, jpeg_end = 0;
      if (rw2_jpeg && abs(rw2_jpeg, &jpeg_at) &&
          jpeg_measure(ctx.medium, ctx.scan, jpeg_at, size_limit, &jpeg_end, nullptr, nullptr) == 0 &&
          jpeg_end > start)
        length = std::max(length, jpeg_end - start);
      raw_without_strips = false;
    } else {
      raw_without_strips = true;
    }
  }
  if (raw_without_strips) {
    uint64_t least = start + std::max<uint64_t>(length, 1) - 1;
    uint64_t next = ctx.next_strong(least, size_limit);
    uint64_t end = next ? next : size_limit;
    length = std::max(length, end - start);
  } else if (variant != TIFF_RW2 || !strips_failed) {
    r->flags |= SPAN_END_FOUND;
    // The bytes after the file must be readable (up to the medium's end).
    uint64_t end = start + length;
    uint64_t tail_end = std::min(end + kReadableTail, ctx.medium_end);
    if (tail_end > end) {
      uint8_t tail[kReadableTail];
      if (media_seek(ctx.medium, static_cast<int64_t>(end)) != 0 ||
          media_read(ctx.medium, tail, static_cast<int64_t>(tail_end - end)) != static_cast<int64_t>(tail_end - end)) {
        r->status = STILL_READ_ERROR;
        r->flags |= SPAN_BAD;
        reason = "read error after the file";
      }
    }
  }
  return r->status;
}

uint32_t header_variant(const uint8_t *b, int32_t len, Order *o, uint16_t *variant) {
  ByteCursor c(b, len > 0 ? static_cast<uint64_t>(std::min(len, 512)) : 0);
  const uint8_t *h = c.ptr(0, 8);
  if (!h) return fm_match_word(0, kWeakClass);
  if (h[0] == 'I' && h[1] == 'I') o->le = true;
  else if (h[0] == 'M' && h[1] == 'M') o->le = false;
  else return fm_match_word(0, kWeakClass);
  uint16_t magic = 0;
  uint32_t ifd = 0;
  if (!o->u16(c, 2, &magic) || !o->u32(c, 4, &ifd)) return fm_match_word(0, kWeakClass);
  *variant = TIFF_TIF;
  if (magic == 0x4F52 || magic == 0x5352) *variant = TIFF_ORF;
  else if (h[2] == 'U') *variant = TIFF_RW2;
  else if (magic != 42) return fm_match_word(0, kWeakClass);
  if (c.equals(4, "\x00\x03\x17\x12\x00\x03", 6) ||
      c.equals(4, "\x00\x08\x00\x00\x00\x1B\x00\xFE\x00\x04\x00\x01\x00", 13))
    *variant = TIFF_FFF;
  else if (*variant == TIFF_TIF && c.equals(8, "CR", 2))
    *variant = TIFF_CR2;
  uint16_t count = 0;
  if (!o->u16(c, ifd, &count)) return fm_match_word(31, kWeakClass);
  if (count == 0) return fm_match_word(0, kWeakClass);
  const uint64_t e = uint64_t{ifd} + 2;
  if (!c.has(e, 12u * std::min<uint16_t>(count, 2))) return fm_match_word(31, kWeakClass);
  if (!entry_parses(*o, c, e)) return fm_match_word(0, kWeakClass);
  if (count == 1) return fm_match_word(43, 0x2B);
  if (!entry_parses(*o, c, e + 12)) return fm_match_word(0, kWeakClass);
  return fm_match_word(55, 0x37);
}

uint32_t tiff_match(FileModule *, const uint8_t *buf, int32_t len) {
  Order o;
  uint16_t variant = 0;
  return header_variant(buf, len, &o, &variant);
}

void tiff_measure(const StillCtx &ctx, FmResult *r) {
  Tiff t(ctx, ctx.size_limit());
  int rc = t.measure(r);
  r->subtype = t.variant;
  r->dim1 = t.max_w;
  r->dim2 = t.max_h;
  r->date = t.date;
  r->reason = t.reason;
  r->end = ctx.start + t.length;
  r->fence = ctx.start + std::max<uint64_t>(t.fence, 1);
  if (rc != STILL_OK && !r->kept_damaged()) {
    r->status = rc;
    return;
  }
  // Kept only with a real length and enough entries (the minimum picture size is the
  // framework's).
  if (t.length <= 128 || t.entries <= 2 || (t.max && t.length > t.max)) {
    r->status = STILL_REJECT;
    r->flags &= static_cast<uint8_t>(~SPAN_BAD);
    if (r->reason.empty()) r->reason = "Too small";
  }
}

std::string tiff_name(FileModule *, const Span &s, const char *seq, CarveContext *) {
  return cx_format("T%ux%u-%s.%s", s.dim1, s.dim2, seq, tiff_extension(s.subtype));
}

int tiff_parse(FileModule *m, FmParse *p) { return still_parse(m, p, tiff_measure); }

}  // namespace

const char *tiff_extension(uint16_t variant) {
  static const char *const kExt[TIFF_VARIANTS] = {"tif", "nef", "dcr", "cr2", "dng", "mos",
                                                  "srf", "arw", "orf", "fff", "rw2"};
  return variant < TIFF_VARIANTS ? kExt[variant] : "tif";
}

// Today's high-resolution cameras write raws of 150 to 250 MB: the default maximum is 1 GiB.
extern const FmDescriptor fm_desc_tiff = {
    .code = "tiff",
    .display_name = "TIFF",
    .settings_name = "Built-in TIFF module",
    .starts_var = "TIFF starts",
    .types = {{"Images/TIFF/T.tif"}, {"Images/TIFF/T.nef"}, {"Images/TIFF/T.dcr"}, {"Images/TIFF/T.cr2"},
              {"Images/TIFF/T.dng"}, {"Images/TIFF/T.mos"}, {"Images/TIFF/T.srf"}, {"Images/TIFF/T.arw"},
              {"Images/TIFF/T.orf"}, {"Images/TIFF/T.fff"}, {"Images/TIFF/T.rw2"}},
    .start_bytes = {"IM", "IM", std::string_view("\0*ORU", 5), std::string_view("\0*ORS", 5)},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 1LL << 30}, {PK_LENIENT_ASCII, 1, 0}, {PK_MIN_IMAGE_DIM, 256, 0}},
    .patterns = {"*.tif", "*.TIF", "*.tiff", "*.TIFF", "*.nef", "*.NEF", "*.dcr", "*.DCR", "*.cr2", "*.CR2", "*.dng", "*.DNG",
                 "*.mos", "*.MOS", "*.srf", "*.SRF", "*.arw", "*.ARW", "*.orf", "*.ORF", "*.fff", "*.FFF", "*.rw2", "*.RW2"},
    .match = tiff_match,
    .parse = tiff_parse,
    .name = tiff_name,
};
const StillFormat kTiffFormat = {&fm_desc_tiff, tiff_measure};
