// The JPEG module (see jpeg.h): start signature, marker-segment parser with its checks, the
// multi-picture index, the search for the end marker in the compressed data, and naming.
//
// Every byte of a candidate is read below the candidate's end limit: marker segments through
// a MediaCursor (and, when its read-ahead runs into an unreadable sector, just the bytes
// needed), the compressed data in the reader's large windows, scanned for FF D9 with memchr
// and carrying the last byte of each window into the next.
#include "modules/jpeg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"
#include "media/media.h"
#include "media/reader.h"
#include "modules/cursor.h"
#include "modules/props.h"

namespace {

// ---- Signature ----

constexpr uint32_t kClassStrong = 0x40;
constexpr uint32_t kClassWeak = 0x28;
constexpr int kJfifStrength = 64;
constexpr int kExifStrength = 40;
// An Adobe segment first: RGB and CMYK files written without JFIF (transform 0 or 2).
constexpr int kAdobeStrength = 40;
// The quantization tables right after the start marker: files written with no
// application segment at all (RGB files of some encoders, stripped files). A weak start:
// it never bounds the file before it.
constexpr int kBareStrength = 24;
constexpr size_t kMaxMpEntries = 8;
constexpr int64_t kScanWindow = 1 << 20;  // without a reader
constexpr int64_t kSector = 512;

// ---- Parse state ----

struct MpEntry {
  uint32_t attribute;
  uint64_t start;
  uint64_t end;
};

struct Component {
  uint8_t id, sampling, tq;
};

struct HuffTable {
  bool present = false;
  uint8_t counts[16] = {};
  uint8_t values[256] = {};
};

// Cleared before every image of a file.
struct ImageState {
  bool soi = false, eoi = false, sof = false;
  uint8_t precision = 0;
  uint16_t height = 0, width = 0;
  uint8_t ncomp = 0;
  Component comp[255] = {};
  uint16_t qt[4][64] = {};
  HuffTable dc[4], ac[4];
  uint16_t restart = 0;
  uint8_t ns = 0;
  uint32_t date = 0;
  uint32_t subsec = 0;  // jpeg_subsec_pack of the Exif sub-second digits, 0 = none
  uint8_t flags = 0;
  std::vector<MpEntry> mp;
};

struct Parser {
  Medium *medium;
  MediaCursor cur;
  uint64_t file_start;
  uint64_t limit;          // exclusive bound of every read
  bool limit_by_size;      // the limit is start + max_file_size
  bool secondary = false;
  ImageState st;
  // Result of the image being parsed.
  uint64_t end = 0;
  uint64_t fence = 0;
  uint64_t stop = 0;       // where the parse stopped (the end of a bad file)
  uint64_t touched = 0;
  std::string reason;
  bool read_error = false;     // the last read failed on the medium, not at the limit
  std::vector<uint8_t> exact;  // bytes read past an unreadable window
  const FmScan *scan = nullptr;  // its starts: compressed data ends at the next one

  Parser(Medium *m, uint64_t start, uint64_t lim, bool by_size)
      : medium(m), cur(m, start, lim), file_start(start), limit(cur.limit()), limit_by_size(by_size) {
    stop = touched = start;
  }

  void touch(uint64_t pos) {
    touched = std::max(touched, pos);
    stop = std::max(stop, pos);
  }
  // Rejection: the data is not a JPEG of this module.
  int reject(const char *why) {
    reason = why;
    return FM_NOT_THIS;
  }
  // A read that failed: a read error of the medium, or the candidate's limit.
  int read_failed(const char *why) {
    if (read_error) {
      reason = "read error";
      return kVKStatusPartlyUnreadable;
    }
    return reject(why);
  }
  // n bytes at pos (n <= the cursor's window), valid until the next read; null outside the
  // limit or when those very bytes cannot be read.
  const uint8_t *get(uint64_t pos, uint64_t n) {
    read_error = false;
    if (const uint8_t *p = cur.ptr(pos, n)) return p;
    if (!cur.failed() || !cur.has(pos, n)) return nullptr;
    // The cursor's read-ahead window ran into an unreadable area: read just these bytes.
    exact.resize(static_cast<size_t>(n));
    if (n == 0) return exact.data();
    if (pos > static_cast<uint64_t>(INT64_MAX) || media_seek(medium, static_cast<int64_t>(pos)) != 0 ||
        media_read(medium, exact.data(), static_cast<int64_t>(n)) != static_cast<int64_t>(n)) {
      read_error = true;
      return nullptr;
    }
    return exact.data();
  }
  bool bytes(uint64_t pos, void *out, uint64_t n) {
    const uint8_t *p = get(pos, n);
    if (p && n) std::memcpy(out, p, static_cast<size_t>(n));
    return p != nullptr;
  }
  bool be16(uint64_t pos, uint16_t *v) {
    const uint8_t *p = get(pos, 2);
    if (p) *v = cur_be16(p);
    return p != nullptr;
  }

  int parse_image(uint64_t start, uint64_t hint);
  int segment_sof(uint64_t body, uint32_t n);
  int segment_dht(uint64_t body, uint32_t n);
  int segment_dqt(uint64_t body, uint32_t n);
  int segment_sos(uint64_t body, uint32_t n);
  void segment_app(uint8_t marker, uint64_t body, uint32_t n);
  bool parse_mpf(uint64_t base, uint64_t seg_end);
  void parse_exif(const uint8_t *p, uint32_t n);
  int scan_to_eoi(uint64_t from, uint64_t hint);
};

int Parser::segment_sof(uint64_t body, uint32_t n) {
  if (!st.soi) return reject("SOF doesn't follow SOI");
  if (st.sof) return reject("Duplicate SOF");
  const uint8_t *p = get(body, n);
  if (!p) return read_failed("Truncated SOF");
  ByteCursor b(p, n);
  uint8_t precision = 0, nf = 0;
  uint16_t height = 0, width = 0;
  if (!b.u8(0, &precision) || !b.be16(1, &height) || !b.be16(3, &width) || !b.u8(5, &nf))
    return reject("Bad SOF length");
  if (precision != 8 && precision != 12 && precision != 16) return reject("Bad SOF precision");
  if (nf == 0) return reject("Bad SOF Nf");
  if (!b.has(6, uint64_t{3} * nf)) return reject("Bad SOF Nf");
  for (uint32_t i = 0; i < nf; ++i) {
    const uint8_t *c = p + 6 + 3 * i;
    if (c[2] > 3) return reject("Bad SOF Tqi");
    st.comp[i] = Component{c[0], c[1], c[2]};
  }
  st.sof = true;
  st.precision = precision;
  st.height = height;
  st.width = width;
  st.ncomp = nf;
  return 0;
}

int Parser::segment_dht(uint64_t body, uint32_t n) {
  if (!st.soi) return reject("DHT doesn't follow SOI");
  const uint8_t *p = get(body, n);
  if (!p) return read_failed("Truncated DHT");
  uint32_t off = 0;
  while (off < n) {
    uint8_t info = p[off];
    uint8_t tc = info >> 4, th = info & 15;
    if (tc > 1) return reject("Bad DHT Tc");
    if (th > 3) return reject("Bad DHT Th");
    if (n - off < 17) return reject("Bad DHT table length");
    const uint8_t *counts = p + off + 1;
    uint32_t total = 0;
    for (int i = 0; i < 16; ++i) total += counts[i];
    if (total > 256) return reject("Bad DHT Li total");
    if (n - off - 17 < total) return reject("Bad DHT table length");
    // Canonical codes: after the codes of length L are given out, the next code must stay
    // below 2^L (a code of all one bits is never used).
    uint32_t code = 0;
    for (int len = 1; len <= 16; ++len) {
      code += counts[len - 1];
      if (code >= (1u << len)) return reject("Bad DHT value list");
      code <<= 1;
    }
    HuffTable &t = tc == 0 ? st.dc[th] : st.ac[th];
    t.present = true;
    std::memcpy(t.counts, counts, 16);
    std::memcpy(t.values, p + off + 17, total);
    off += 17 + total;
  }
  return 0;
}

int Parser::segment_dqt(uint64_t body, uint32_t n) {
  const uint8_t *p = get(body, n);
  if (!p) return read_failed("Truncated DQT");
  const ByteCursor d(p, n);
  uint32_t off = 0;
  while (off < n) {
    uint8_t info = 0;
    if (!d.u8(off, &info)) return reject("DQT size mismatch");
    uint8_t tq = info & 15, pq = info >> 4;
    if (tq > 3) return reject("Bad DQT info byte");
    if (pq > 1) return reject("Bad DQT precision");
    uint32_t need = 64u * (pq + 1u);
    if (n - off - 1 < need) return reject("DQT size mismatch");
    for (uint32_t i = 0; i < 64; ++i) {
      uint16_t q = 0;
      uint8_t q8 = 0;
      if (pq ? !d.be16(off + 1 + 2 * i, &q) : !d.u8(off + 1 + i, &q8)) return reject("DQT size mismatch");
      if (!pq) q = q8;
      if (q == 0) return reject("Zero DQT value");
      st.qt[tq][i] = q;
    }
    off += 1 + need;
  }
  if (off != n) return reject("DQT size mismatch");
  return 0;
}

int Parser::segment_sos(uint64_t body, uint32_t n) {
  if (!st.soi) return reject("SOS doesn't follow SOI");
  const uint8_t *p = get(body, n);
  if (!p) return read_failed("Truncated SOS");
  if (n < 1) return reject("Bad SOS length");
  uint8_t ns = p[0];
  if (ns == 0) return reject("SOS zero Ns");
  if (uint64_t{1} + 2u * ns + 3u > n) return reject("Bad SOS length");
  for (uint32_t i = 0; i < ns; ++i) {
    uint8_t cs = p[1 + 2 * i];
    bool known = false;
    for (uint32_t c = 0; st.sof && c < st.ncomp && !known; ++c) known = st.comp[c].id == cs;
    if (!known) return reject("Bad SOS Csi");
  }
  st.ns = ns;
  return 0;
}

// Multi-picture index right after "MPF\0" (base). False when the index is malformed; the
// entries read before the fault stay in the list.
bool Parser::parse_mpf(uint64_t base, uint64_t seg_end) {
  if (!st.mp.empty()) return true;  // only the first index of an image counts
  if (seg_end < base) return false;
  uint64_t n = seg_end - base;
  const uint8_t *p = get(base, n);
  if (!p) return false;
  ByteCursor b(p, n);
  bool le;
  if (b.equals(0, "\x49\x49\x2A\x00", 4)) le = true;
  else if (b.equals(0, "\x4D\x4D\x00\x2A", 4)) le = false;
  else return false;
  auto r16 = [&](uint64_t off, uint16_t *v) { return le ? b.le16(off, v) : b.be16(off, v); };
  auto r32 = [&](uint64_t off, uint32_t *v) { return le ? b.le32(off, v) : b.be32(off, v); };
  uint32_t first = 0;
  if (!r32(4, &first) || first != 8) return false;
  uint16_t count = 0;
  if (!r16(8, &count) || count < 3 || count > 8) return false;
  uint16_t tag0 = 0, tag1 = 0, tag2 = 0;
  uint32_t nimages = 0, bytes = 0, offset = 0;
  if (!r16(10, &tag0) || tag0 != 0xB000) return false;
  if (!r16(22, &tag1) || tag1 != 0xB001 || !r32(30, &nimages)) return false;
  if (!r16(34, &tag2) || tag2 != 0xB002 || !r32(38, &bytes) || !r32(42, &offset)) return false;
  if (nimages < 1) return true;
  if (nimages > kMaxMpEntries) return false;
  if (bytes != nimages * 16u) return false;
  if (offset < 12u * count + 14u) return false;
  uint64_t entries_end = 0;
  if (!cur_add(base, offset, &entries_end) || !cur_add(entries_end, uint64_t{16} * nimages, &entries_end) ||
      entries_end > limit)
    return false;
  // The picture entries may lie outside the segment (the limit bounds them).
  const uint8_t *e = get(base + offset, uint64_t{16} * nimages);
  if (!e) return false;
  // Read, but not a place the parse reached: a bad file does not end there.
  touched = std::max(touched, entries_end);
  ByteCursor eb(e, uint64_t{16} * nimages);
  for (uint32_t i = 0; i < nimages; ++i) {
    uint32_t attr = 0, size = 0, off = 0;
    if (le) {
      eb.le32(16 * i, &attr), eb.le32(16 * i + 4, &size), eb.le32(16 * i + 8, &off);
    } else {
      eb.be32(16 * i, &attr), eb.be32(16 * i + 4, &size), eb.be32(16 * i + 8, &off);
    }
    uint64_t start = off == 0 ? file_start : base + off;
    uint64_t end = 0;
    if (!cur_add(start, size, &end) || end > limit) return false;
    st.mp.push_back(MpEntry{attr, start, end});
  }
  return true;
}

// The Exif DateTime (tag 306) of the first directory. Every offset is checked against the
// segment; a malformed directory only means no date.
void Parser::parse_exif(const uint8_t *p, uint32_t n) {
  ByteCursor body(p, n);
  if (!body.equals(0, "Exif\0\0", 6)) return;
  ByteCursor t(p + 6, n - 6);
  bool le;
  if (t.equals(0, "II", 2)) le = true;
  else if (t.equals(0, "MM", 2)) le = false;
  else return;
  auto r16 = [&](uint64_t off, uint16_t *v) { return le ? t.le16(off, v) : t.be16(off, v); };
  auto r32 = [&](uint64_t off, uint32_t *v) { return le ? t.le32(off, v) : t.be32(off, v); };
  uint16_t magic = 0, count = 0;
  uint32_t ifd = 0;
  if (!r16(2, &magic) || magic != 42 || !r32(4, &ifd) || ifd < 8) return;
  if (!r16(ifd, &count) || !t.has(uint64_t{ifd} + 2, uint64_t{12} * count)) return;
  uint32_t exif_ifd = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t e = uint64_t{ifd} + 2 + 12u * i;
    uint16_t tag = 0, type = 0;
    uint32_t cnt = 0, value = 0;
    r16(e, &tag), r16(e + 2, &type), r32(e + 4, &cnt), r32(e + 8, &value);
    if (tag == 0x8769 && type == 4 && cnt == 1) exif_ifd = value;
    if (tag != 306) continue;
    if (type != 2 || cnt != 20) break;
    const uint8_t *text = t.ptr(value, 20);
    if (!text || text[19] != 0) break;
    st.date = jpeg_exif_date(text);
  }
  // The sub-seconds of that date (SubSecTime, else SubSecTimeOriginal) in the Exif directory.
  uint16_t entries = 0;
  if (st.date == 0 || exif_ifd < 8 || !r16(exif_ifd, &entries) ||
      !t.has(uint64_t{exif_ifd} + 2, uint64_t{12} * entries))
    return;
  for (uint16_t want : {uint16_t{0x9290}, uint16_t{0x9291}}) {
    for (uint32_t i = 0; i < entries; ++i) {
      uint64_t e = uint64_t{exif_ifd} + 2 + 12u * i;
      uint16_t tag = 0, type = 0;
      uint32_t cnt = 0, value = 0;
      r16(e, &tag), r16(e + 2, &type), r32(e + 4, &cnt), r32(e + 8, &value);
      if (tag != want || type != 2 || cnt == 0 || cnt > 64) continue;
      // Up to four bytes stand in the entry itself.
      const uint8_t *text = cnt <= 4 ? t.ptr(e + 8, cnt) : t.ptr(value, cnt);
      if (text && (st.subsec = jpeg_subsec_pack(reinterpret_cast<const char *>(text), cnt)) != 0) return;
    }
  }
}

void Parser::segment_app(uint8_t marker, uint64_t body, uint32_t n) {
  const uint8_t *mpf = nullptr;
  if (marker == 0xE2 && n >= 4 && (mpf = get(body, 4)) != nullptr && std::memcmp(mpf, "MPF\0", 4) == 0) {
    if (!parse_mpf(body + 4, body + n)) trace_report("%s: Failed to parse JPEG MPF IFD", "segment_app");
    return;
  }
  if (marker == 0xE1 && n >= 6) {
    if (const uint8_t *p = get(body, n)) parse_exif(p, n);
  }
}

// Whether FF followed by b may stand in compressed data: a stuffed zero, a restart marker,
// the end marker, a fill byte, or a segment that may come between the scans of a progressive
// or multi-scan image (tables, restart interval, line count, scan header, comment, APPn).
bool marker_in_data(uint8_t b) {
  if (b == 0x00 || b == 0xFF || (b >= 0xD0 && b <= 0xD7) || b == 0xD9) return true;
  if (b == 0xC4 || b == 0xCC || (b >= 0xDA && b <= 0xDF)) return true;
  return (b >= 0xE0 && b <= 0xEF) || b == 0xFE;
}

// The start of the first sector-aligned sector of zeros within n bytes at pos, or 0.
uint64_t zero_sector(uint64_t pos, const uint8_t *p, size_t n) {
  constexpr uint64_t kSize = kSector;
  for (uint64_t s = (pos + kSize - 1) / kSize * kSize; s + kSize <= pos + n; s += kSize) {
    const uint8_t *q = p + (s - pos);
    if (q[0] == 0 && q[kSize / 2] == 0 && q[kSize - 1] == 0 && std::memcmp(q, q + 1, kSize - 1) == 0) return s;
  }
  return 0;
}

// The compressed data after the scan header: the image ends at the first FF D9, or exactly at
// the multi-picture end hint when FF D9 stands right before it.
//
// Without an end marker the data ends where the block pass found the next file's start, or
// at a marker that cannot stand in compressed data (another file's FF D8 among them): the
// image is then incomplete, ends there, and never runs into the files after it.
int Parser::scan_to_eoi(uint64_t from, uint64_t hint) {
  if (hint > 1 && hint - 2 >= from && hint <= limit) {
    uint8_t two[2];
    if (bytes(hint - 2, two, 2) && two[0] == 0xFF && two[1] == 0xD9) {
      end = fence = hint;
      st.flags |= SPAN_END_FOUND;
      touch(hint);
      return 0;
    }
  }
  bool prev_ff = false;
  uint64_t pos = from;
  // The first whole sector of zeros in the data: compressed data never holds one, so a file
  // whose end marker lies past it is whole only in appearance (flagged SPAN_SUSPECT).
  uint64_t zero_at = 0;
  std::vector<uint8_t> own;
  // After a large read fails, the same range is read again a sector at a time, so that an
  // end marker before an unreadable sector is still found.
  uint64_t careful_until = 0;
  uint64_t data_end = limit;
  if (scan) {
    const uint64_t next = fm_next_strong_start(scan, from, limit);
    if (next > from && next < data_end) data_end = next;
  }
  auto foreign_marker = [&](uint64_t at, uint8_t b) {
    stop = at;
    touched = std::max(touched, at);
    char text[64];
    std::snprintf(text, sizeof text, "Marker 0x%02x in the compressed data", b);
    reason = text;
    return FM_NOT_THIS;
  };
  while (pos < data_end) {
    int64_t want = static_cast<int64_t>(std::min<uint64_t>(data_end - pos, INT32_MAX));
    if (pos < careful_until) want = std::min<int64_t>(want, kSector);
    const uint8_t *p = nullptr;
    int64_t got = 0;
    bool ok = pos <= static_cast<uint64_t>(INT64_MAX) && media_seek(medium, static_cast<int64_t>(pos)) == 0;
    if (ok && medium->rd) {
      int32_t g = 0;
      want = std::min<int64_t>(want, reader_max_request(medium->rd));
      ok = media_get_bytes(medium, &p, static_cast<int32_t>(want), &g) == 0 && g > 0 && p;
      got = g;
    } else if (ok) {
      own.resize(static_cast<size_t>(std::min<int64_t>(want, kScanWindow)));
      want = static_cast<int64_t>(own.size());
      got = media_read(medium, own.data(), want);
      ok = got > 0;
      p = own.data();
    }
    if (!ok) {
      if (want > kSector) {
        careful_until = pos + static_cast<uint64_t>(want);
        continue;
      }
      stop = std::max(stop, pos);
      reason = "read error";
      return kVKStatusBeyondEnd;
    }
    got = std::min<int64_t>(got, static_cast<int64_t>(data_end - pos));
    const size_t n = static_cast<size_t>(got);
    if (zero_at == 0) zero_at = zero_sector(pos, p, n);
    if (prev_ff && p[0] == 0xD9) {
      end = pos + 1;
      st.flags |= SPAN_END_FOUND;
      if (zero_at != 0 && zero_at < end) st.flags |= SPAN_SUSPECT;
      touch(end);
      return 0;
    }
    if (prev_ff && !marker_in_data(p[0])) return foreign_marker(pos - 1, p[0]);
    const uint8_t *q = p;
    const uint8_t *last = p + n;
    while (q < last) {
      q = static_cast<const uint8_t *>(std::memchr(q, 0xFF, static_cast<size_t>(last - q)));
      if (!q) break;
      if (q + 1 < last && q[1] == 0xD9) {
        end = pos + static_cast<uint64_t>(q - p) + 2;
        st.flags |= SPAN_END_FOUND;
        if (zero_at != 0 && zero_at < end) st.flags |= SPAN_SUSPECT;
        touch(end);
        return 0;
      }
      if (q + 1 < last && !marker_in_data(q[1])) return foreign_marker(pos + static_cast<uint64_t>(q - p), q[1]);
      ++q;
    }
    prev_ff = p[n - 1] == 0xFF;
    pos += n;
    touch(pos);
  }
  stop = std::max(stop, data_end);
  if (data_end < limit) return reject("No end marker before the next file");
  return reject(limit_by_size ? "Too large" : "No end marker before the end of the medium");
}

// One image from start: its marker segments up to the scan header, then its compressed data.
int Parser::parse_image(uint64_t start, uint64_t hint) {
  end = start;
  uint64_t pos = start;
  for (;;) {
    if (!medium) return reject("null media");
    uint8_t mk[2];
    if (!bytes(pos, mk, 2)) return read_failed("Truncated marker");
    touch(pos + 2);
    if (mk[0] != 0xFF) return reject("No FF where expected");
    const uint8_t marker = mk[1];
    if (marker >= 0xD0 && marker <= 0xD7) return reject("RST not after SOS");
    if (marker == 0xD8) {
      if (st.soi) return reject("Duplicate SOI");
      st.soi = true;
      pos += 2;
      continue;
    }
    if (marker == 0xD9) {
      if (!st.soi) return reject("EOI with no SOI");
      st.eoi = true;
      // Before any scan header the file is its header only: it ends right after FF D9.
      end = pos + 2;
      fence = std::max(fence, end);
      st.flags |= SPAN_END_FOUND;
      return 0;
    }
    const bool sof = (marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC9 && marker <= 0xCB);
    const bool known = sof || marker == 0xC4 || marker == 0xCC || marker == 0xDA || marker == 0xDB || marker == 0xDD ||
                       (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
    if (!known) {
      char text[64];
      std::snprintf(text, sizeof text, "Unsupported or illegal segment type 0x%02x", marker);
      reason = text;
      return FM_NOT_THIS;
    }
    uint16_t len = 0;
    if (!be16(pos + 2, &len)) return read_failed("Truncated segment length");
    touch(pos + 4);
    if (len < 2) return reject("Bad segment length");
    const uint64_t body = pos + 4;
    const uint32_t n = len - 2u;
    const uint64_t seg_end = pos + 2 + len;
    if (!cur.has(body, n)) return read_failed("Truncated segment");
    int r = 0;
    if (sof) {
      r = segment_sof(body, n);
    } else if (marker == 0xC4) {
      r = segment_dht(body, n);
    } else if (marker == 0xDB) {
      r = segment_dqt(body, n);
    } else if (marker == 0xDD) {
      if (!st.soi) r = reject("DRI doesn't follow SOI");
      else if (len != 4) r = reject("Bad DRI");
      else if (!be16(body, &st.restart)) r = read_failed("Truncated DRI");
    } else if (marker == 0xDA) {
      r = segment_sos(body, n);
      if (r == 0) {
        touch(seg_end);
        fence = std::max(fence, seg_end);
        return scan_to_eoi(seg_end, hint);
      }
    } else if (marker == 0xFE) {
      if (!st.soi) r = reject("COM doesn't follow SOI");
    } else {
      segment_app(marker, body, n);
    }
    touch(seg_end);
    if (r != 0) return r;
    pos = seg_end;
  }
}

// The primary image and then every further image of its multi-picture list.
FmResult parse_file(Medium *medium, uint64_t start, const JpegOptions &o) {
  FmResult res;
  // The compressed data, not the file's start, meets the next strong start (scan_to_eoi).
  const FmLimits bounds = fm_limits(o.scan, medium, start, o.max_file_size, false);
  uint64_t limit = bounds.size_limit;
  if (o.limit && (limit == 0 || o.limit < limit)) limit = o.limit;
  const bool limited_by_size = bounds.size_end != 0 && bounds.size_end == limit;
  Parser ps(medium, start, limit ? limit : UINT64_MAX, limited_by_size);
  ps.fence = start;
  ps.scan = o.scan;
  int rc = ps.parse_image(start, 0);
  res.dim1 = ps.st.width;
  res.dim2 = ps.st.height;
  res.date = ps.st.date;
  res.extra = ps.st.subsec;
  res.images = 1;
  uint64_t file_end = ps.end, file_fence = ps.fence;
  uint8_t file_flags = ps.st.flags;
  if (rc == FM_FOUND && ps.st.mp.size() > 1) {
    const std::vector<MpEntry> list = ps.st.mp;  // the primary's list drives the loop
    uint64_t best_end = file_end, best_fence = file_fence;
    uint8_t last_flag = file_flags & SPAN_END_FOUND;
    bool all = true;
    for (size_t i = 1; i < list.size(); ++i) {
      const MpEntry &e = list[i];
      if (e.start >= ps.limit) {
        rc = kVKStatusBeyondEnd;  // the secondary image cannot be reached
        ps.reason = "Can't position at a secondary image";
        all = false;
        break;
      }
      ps.st = ImageState{};
      ps.secondary = true;
      ps.fence = e.start;
      if (ps.parse_image(e.start, e.end) != FM_FOUND) {
        all = false;
        break;
      }
      ++res.images;
      best_end = std::max(best_end, ps.end);
      best_fence = std::max(best_fence, ps.fence);
      last_flag = ps.st.flags & SPAN_END_FOUND;
    }
    if (all) {
      file_end = best_end;
      file_fence = best_fence;
      file_flags = static_cast<uint8_t>((file_flags & ~SPAN_END_FOUND) | last_flag);
    }
  }
  res.status = rc;
  res.reason = rc == FM_FOUND ? std::string() : ps.reason;
  res.touched = ps.touched;
  res.flags = file_flags;
  res.fence = file_fence;
  res.end = rc == FM_FOUND ? file_end : std::max(ps.stop, file_end);
  return res;
}

// ---- The module's three functions ----

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) { return jpeg_match(buf, len); }

// A picture needs a frame header with both dimensions: without one the data is not an image
// (tables alone, or a stray start marker). A damaged image whose frame header was read is
// kept, marked bad.
int parse(FileModule *m, FmParse *p) {
  JpegOptions o;
  o.max_file_size = m->max_file_size;
  o.scan = p->scan;
  FmResult r = parse_file(p->medium, p->start, o);
  if (r.dim1 == 0 || r.dim2 == 0) return FM_NOT_THIS;
  if (r.status != FM_FOUND) r.flags |= SPAN_BAD;
  return fm_parse_result(m, p, r);
}

std::string name(FileModule *m, const Span &span, const char *sequence, CarveContext *) {
  return jpeg_file_name(span, sequence, fm_setting(m, PK_DATE_TIME_IN_NAME) != 0);
}

// ---- Module table ----

}  // namespace

// The JPEG module's table (the built-in list in builtin.cpp names it).
extern const FmDescriptor fm_desc_jpeg = {
    .code = "jpeg",
    .display_name = "JPEG",
    .settings_name = "Built-in JPEG module",
    .starts_var = "JPEG starts",
    .types = {{"Images/JPEG/J.jpg"}},
    .start_bytes = {"\xFF", "\xD8", "\xFF", "\xE0\xE1\xEE\xDB"},
    // The module's own minimum dimension, not the image category's smaller one: read
    // without inheritance.
    .settings = {{PK_ENABLED, 1},
                 {PK_MAX_FILE_SIZE, JPEG_DEFAULT_MAX_FILE_SIZE},
                 {PK_MIN_IMAGE_DIM, JPEG_DEFAULT_MIN_IMAGE_DIM, 0},
                 {PK_DATE_TIME_IN_NAME, 1}},
    .patterns = {"*.jpg", "*.JPG", "*.jpeg", "*.JPEG"},
    .match = match,
    .parse = parse,
    .name = name,
};

// ---- Public entries ----

void jpeg_start_bytes(int pos, uint8_t accept[256]) { fm_descriptor_start_bytes(&fm_desc_jpeg, pos, accept); }

uint32_t jpeg_match(const uint8_t *buf, int32_t len, int *header_kind) {
  if (header_kind) *header_kind = 0;
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  if (!b.equals(0, "\xFF\xD8\xFF", 3)) return fm_match_word(0, kClassWeak);
  uint8_t app = 0;
  uint16_t seglen = 0;
  b.u8(3, &app);
  if (app == 0xE0 && b.be16(4, &seglen) && seglen > 15 && b.equals(6, "JFIF", 4)) {
    if (header_kind) *header_kind = 1;
    return fm_match_word(kJfifStrength, kClassStrong);
  }
  if (app == 0xE1 && b.equals(6, "Exif", 4)) {
    if (header_kind) *header_kind = 2;
    return fm_match_word(kExifStrength, kClassWeak);
  }
  // "Adobe", version, two flag words and the colour transform (0 RGB or CMYK, 1 YCbCr, 2 YCCK).
  uint8_t transform = 0;
  if (app == 0xEE && b.be16(4, &seglen) && seglen >= 14 && b.equals(6, "Adobe", 5) && b.u8(17, &transform) &&
      transform <= 2) {
    if (header_kind) *header_kind = 3;
    return fm_match_word(kAdobeStrength, kClassWeak);
  }
  // A quantization segment: whole 8-bit (65-byte) or 16-bit (129-byte) tables.
  uint8_t pq_tq = 0;
  if (app == 0xDB && b.be16(4, &seglen) && seglen >= 67 && b.u8(6, &pq_tq) && (pq_tq >> 4) <= 1 &&
      (pq_tq & 15) <= 3 && ((seglen - 2) % 65 == 0 || (seglen - 2) % 129 == 0)) {
    if (header_kind) *header_kind = 4;
    return fm_match_word(kBareStrength, kClassWeak);
  }
  return fm_match_word(0, kClassWeak);
}

FmResult jpeg_parse_file(Medium *medium, uint64_t start, const JpegOptions &options) {
  if (!medium) {
    FmResult r;
    r.status = FM_NOT_THIS;
    r.reason = "null media";
    r.end = r.fence = r.touched = start;
    return r;
  }
  return parse_file(medium, start, options);
}

int jpeg_measure(Medium *medium, const FmScan *scan, uint64_t start, uint64_t limit, uint64_t *end,
                 uint32_t *width, uint32_t *height) {
  JpegOptions o;
  if (FileModule *m = fm_find(JPEG_FM_ID)) o.max_file_size = m->max_file_size;
  o.limit = limit;
  FmResult r = jpeg_parse_file(medium, start, o);
  fm_raise_fence(scan, r.touched);
  if (r.status != FM_FOUND) return r.status;
  if (end) *end = r.end;
  if (width) *width = r.dim1;
  if (height) *height = r.dim2;
  return FM_FOUND;
}

bool jpeg_marker_in_data(uint8_t b) { return marker_in_data(b); }

uint32_t jpeg_exif_date(const uint8_t text[20]) {
  if (!text || text[19] != 0) return 0;
  // "YYYY:MM:DD HH:MM:SS"
  static const char kShape[] = "dddd:dd:dd dd:dd:dd";
  for (int i = 0; i < 19; ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != static_cast<uint8_t>(kShape[i]))
      return 0;
  }
  auto num = [&](int at, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  int year = num(0, 4), mon = num(5, 2), day = num(8, 2), hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
  if (year < 1970 || year > 2105 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
    return 0;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  time_t t = timegm(&tm);
  if (t <= 0 || static_cast<uint64_t>(t) > UINT32_MAX) return 0;
  return static_cast<uint32_t>(t);
}

uint32_t jpeg_subsec_pack(const char *text, size_t n) {
  uint32_t value = 0, digits = 0;
  for (size_t i = 0; text && i < n && text[i] != '\0'; ++i) {
    if (text[i] == ' ') break;  // padded with blanks
    if (text[i] < '0' || text[i] > '9') return 0;
    if (digits < 6) {
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
      ++digits;
    }
  }
  return digits == 0 ? 0 : digits << 24 | value;
}

std::string jpeg_file_name(const Span &span, const char *sequence, bool date_in_name) {
  if (span.date != 0 && date_in_name) {
    // The date holds the camera's clock fields as if they were UTC: shown as they were taken.
    time_t t = static_cast<time_t>(span.date);
    struct tm tm {};
    char text[64];
    if (gmtime_r(&t, &tm) && std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &tm) > 0) {
      std::string name = text;
      // Sub-seconds as the camera wrote them: "2024-05-17 10-42-30.35.jpg".
      if (const uint32_t digits = span.extra >> 24; digits > 0 && digits <= 6)
        name += cx_format(".%0*u", static_cast<int>(digits), span.extra & 0xFFFFFF);
      return name + ".jpg";
    }
  }
  return cx_format("J%ux%u-%s.jpg", span.dim1, span.dim2, sequence ? sequence : "");
}

