// The MXF module ("mxf "): Material Exchange Format files, a run of KLV items (a 16-byte
// SMPTE key, a BER length, the value) from a header partition pack. Every key must begin
// with one of the prefixes MXF files use; the file ends after its random index pack
// (complete), at the header partition of the next file, or at the first other key (complete
// when the local tags of a random index pack stand right before it). The duration comes from the index table segments (edit rate and duration); without
// one it is not measured.
#include <algorithm>
#include <cstring>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

constexpr uint64_t kMaxItems = 1ull << 24;

constexpr uint8_t kPrefixes[][10] = {
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01},
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x01, 0x03, 0x01},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01},
    {0x80, 0x53, 0x08, 0x00, 0x36, 0x21, 0x08, 0x04, 0xB3, 0xB3},
    {0x96, 0x13, 0xB3, 0x8A, 0x87, 0x34, 0x87, 0x46, 0xF1, 0x02},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0E, 0x04},
};
constexpr uint8_t kRipTail[16] = {0x3F, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,
                                  0x3F, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02};
// Random index pack: 06 0E 2B 34 02 05 01 01 0D 01 02 01 01 11 01 00.
bool rip_key(const uint8_t *k) { return !std::memcmp(k, kPrefixes[0], 10) && k[10] == 2 && k[13] == 0x11; }
// Index table segment: 06 0E 2B 34 02 53 01 01 0D 01 02 01 01 10 01 00.
bool index_key(const uint8_t *k) { return !std::memcmp(k, kPrefixes[1], 10) && k[10] == 2 && k[13] == 0x10; }

// Header partition pack: 06 0E 2B 34 02 05 01 01 0D 01 02 01 01 02 xx 00, the first item
// of a file.
bool header_key(const uint8_t *k) { return !std::memcmp(k, kPrefixes[0], 10) && k[10] == 2 && k[13] == 0x02; }

// The listed prefixes, and every SMPTE universal label of the kinds MXF files carry
// (items, groups, fill of any version: 06 0E 2B 34, then a category of 1 to 5).
bool known_key(const uint8_t *k) {
  for (const auto &p : kPrefixes)
    if (!std::memcmp(k, p, 10)) return true;
  return k[0] == 0x06 && k[1] == 0x0E && k[2] == 0x2B && k[3] == 0x34 && k[4] >= 1 && k[4] <= 5;
}

// The duration of an index table segment (local tags of 2 bytes with 2-byte lengths), or < 0.
double index_duration(MediaCursor &cur, uint64_t pos, uint64_t len) {
  uint32_t num = 0, den = 0;
  uint64_t count = 0;
  bool have = false;
  const uint64_t end = pos + std::min<uint64_t>(len, 64 * 1024);
  while (end - pos >= 4) {
    uint16_t tag = 0, n = 0;
    if (!cur.be16(pos, &tag) || !cur.be16(pos + 2, &n) || n > end - pos - 4) break;
    if (tag == 0x3F0B && n == 8) {
      cur.be32(pos + 4, &num);
      cur.be32(pos + 8, &den);
    } else if (tag == 0x3F0D && n == 8) {
      have = cur.be64(pos + 4, &count);
    }
    pos += 4u + n;
  }
  if (!have || !num || !den || count > (1ull << 40)) return -1;
  return static_cast<double>(count) * den / num;
}

}  // namespace

FmResult mxf_parse(const AvJob &job) {
  FmResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  const uint64_t limit = cur.limit();
  uint64_t pos = job.start;
  uint64_t items = 0;
  double duration = -1;
  bool closed = false;
  bool next_file = false;   // the walk stopped at the header partition of the next file
  uint64_t last_item = pos;  // where the last item read begins
  for (; items < kMaxItems; ++items) {
    uint8_t key[17];
    if (limit - pos < 17 || !cur.bytes(pos, key, 17) || !known_key(key) || (items > 0 && header_key(key))) {
      next_file = items > 0 && limit - pos >= 17 && header_key(key);
      // The end of the file: complete after the random index pack.
      uint8_t before[16];
      if (pos - job.start >= 16 && cur.bytes(pos - 16, before, 16) && !std::memcmp(before, kRipTail, 16)) closed = true;
      break;
    }
    uint64_t len = 0;
    uint64_t head = 17;
    if (key[16] < 0x80) {
      len = key[16];
    } else {
      const uint32_t n = key[16] & 0x7F;
      if (n == 0 || n > 15) return r;  // indefinite or malformed lengths
      const uint8_t *b = cur.ptr(pos + 17, n);
      if (!b) break;
      for (uint32_t i = 0; i < n; ++i) {
        if (len >> 56) {
          r.reason = "BER length longer than 8 bytes";
          return r;
        }
        len = len << 8 | b[i];
      }
      head += n;
    }
    uint64_t next = 0;
    if (!cur_add(pos + head, len, &next) || next > limit) {
      // An item running past the limit: the file is cut short there.
      r.flags = SPAN_BAD;
      pos = limit;
      ++items;
      break;
    }
    if (index_key(key)) duration = std::max(duration, index_duration(cur, pos + head, len));
    last_item = pos;
    pos = next;
    if (rip_key(key)) {
      // The random index pack is the last item of a file.
      closed = true;
      ++items;
      break;
    }
  }
  if (items < 3) {
    r.reason = "Too few items";
    return r;
  }
  r.status = FM_FOUND;
  r.end = r.fence = pos;
  if (closed && !(r.flags & SPAN_BAD)) r.flags |= SPAN_END_FOUND;
  if (!closed && !next_file && !(r.flags & SPAN_BAD)) {
    // The items stopped without a random index pack: when the last item's length runs over
    // another file's start, nothing after it proves those bytes its own, and the file was
    // cut: it ends at that start, incomplete.
    const uint64_t other = fm_next_strong_start(job.scan, last_item, pos);
    if (other > last_item && other < pos) {
      r.status = FM_NOT_THIS;
      r.flags = SPAN_BAD;
      r.end = r.fence = other;
    }
  }
  r.duration = duration;
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  static const uint8_t kPartition[8] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01};
  if (len < 8 || std::memcmp(buf, kPartition, 8) != 0) return 0;
  return fm_match_word(64, 0x40);
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, mxf_parse, AvBounds{}); }

}  // namespace

extern const FmDescriptor fm_desc_mxf = {
    .code = "mxf ",
    .display_name = "MXF",
    .settings_name = "Built-in MXF module",
    .starts_var = "MXF starts",
    .types = {{"Movies/MXF/M.mxf"}},
    .start_bytes = {"\x06", "\x0E", "\x2B", "\x34"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 100LL << 30, 0}, {PK_MIN_DURATION, 1}},
    .match = match,
    .parse = parse,
    .name = av_name,
};
