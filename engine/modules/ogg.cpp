// The Ogg module ("OggS"): Vorbis, Opus and Theora streams (and several multiplexed in one
// file). A file starts at a page with the beginning-of-stream flag. The parse walks the
// pages (27-byte header, segment table, body; the CRC of every page is checked), follows
// each stream's page sequence numbers, and ends after the page that closes the last open
// stream. A page of a stream not begun at the start (the next file, or foreign data) that
// comes before that end rejects the candidate. The comment header (Vorbis, Opus or Theora,
// reassembled across pages up to a bound) gives the title; the last granule position gives
// the duration.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

constexpr size_t kMaxCommentPacket = 64 * 1024;
constexpr size_t kMaxStreams = 16;

enum : uint16_t { kVorbis = 0, kOpus = 1, kTheora = 2 };
const char *const kExtensions[3] = {"ogg", "opus", "ogv"};

std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int j = 0; j < 8; ++j) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[i] = r;
  }
  return t;
}

uint32_t page_crc(const uint8_t *p, size_t n) {
  static const std::array<uint32_t, 256> kTable = make_crc_table();
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = (i >= 22 && i < 26) ? 0 : p[i];  // the CRC field counts as zeros
    crc = (crc << 8) ^ kTable[((crc >> 24) & 0xFF) ^ b];
  }
  return crc;
}

struct Stream {
  uint32_t next_seq = 0;
  bool closed = false;
  uint16_t codec = kVorbis;
  uint32_t rate = 0;
  uint64_t granule = 0;
  uint32_t packets = 0;     // complete packets seen (the first three are headers)
  std::string packet;       // the packet being assembled (headers only)
  bool packet_too_long = false;
};

// The "title" of a comment packet (vendor, count, "KEY=value" items, each length-prefixed
// and bounded by the packet).
std::string comment_title(const std::string &packet, size_t skip) {
  ByteCursor b(reinterpret_cast<const uint8_t *>(packet.data()), packet.size());
  uint32_t vendor = 0, count = 0;
  uint64_t pos = skip;
  if (!b.le32(pos, &vendor) || !b.has(pos + 4, vendor)) return {};
  pos += 4 + uint64_t{vendor};
  if (!b.le32(pos, &count)) return {};
  pos += 4;
  for (uint32_t i = 0; i < count && i < 1024; ++i) {
    uint32_t n = 0;
    if (!b.le32(pos, &n) || !b.has(pos + 4, n)) return {};
    std::string item(packet, static_cast<size_t>(pos + 4), n);
    pos += 4 + uint64_t{n};
    if (item.size() > 6 && strncasecmp(item.c_str(), "title=", 6) == 0) return item.substr(6, 250);
  }
  return {};
}

// A stream from its first page (the beginning-of-stream flag): the codec its identification
// header names, and the sampling rate where it gives one.
Stream first_page_stream(const uint8_t *page, uint64_t page_len, uint8_t nseg, uint32_t body) {
  Stream s;
  const ByteCursor pc(page, page_len);
  const uint64_t b = 27u + nseg;
  uint32_t rate = 0;
  if (body >= 30 && pc.equals(b, "\x01vorbis", 7) && pc.le32(b + 12, &rate)) {
    s.codec = kVorbis;
    s.rate = rate;
  } else if (body >= 19 && pc.equals(b, "OpusHead", 8)) {
    s.codec = kOpus;
    s.rate = 48000;
  } else if (body >= 7 && pc.equals(b, "\x80theora", 7)) {
    s.codec = kTheora;
  }
  return s;
}

// Gathers the header packets of a stream from one of its pages (lace: the page's segment
// lengths). The second packet is the comment packet: it gives the title when none was found
// yet.
void read_header_packets(Stream &s, const uint8_t *page, uint8_t nseg, const std::vector<uint8_t> &lace,
                         std::string *title) {
  const uint8_t *b = page + 27 + nseg;
  uint32_t off = 0;
  for (uint8_t l : lace) {
    if (s.packet.size() + l <= kMaxCommentPacket) s.packet.append(reinterpret_cast<const char *>(b + off), l);
    else s.packet_too_long = true;
    off += l;
    if (l < 255) {
      if (s.packets == 1 && !s.packet_too_long && title->empty()) {
        if (s.packet.compare(0, 7, "\x03vorbis") == 0) *title = comment_title(s.packet, 7);
        else if (s.packet.compare(0, 8, "OpusTags") == 0) *title = comment_title(s.packet, 8);
        else if (s.packet.compare(0, 7, "\x81theora") == 0) *title = comment_title(s.packet, 7);
      }
      ++s.packets;
      s.packet.clear();
      s.packet_too_long = false;
      if (s.packets >= 3) break;
    }
  }
}

// The result of a walk that ended at end (cut: without the last end-of-stream page). The first
// stream decides the type: a Theora stream makes a movie. A cut file is kept only when a page
// of sound or pictures followed its headers.
void settle_result(const std::map<uint32_t, Stream> &streams, bool cut, uint64_t end, const std::string &title,
                   FmResult *r) {
  uint16_t type = kVorbis;
  double duration = -1;
  for (const auto &[serial, s] : streams) {
    if (s.codec == kTheora) type = kTheora;
    else if (type != kTheora && s.codec == kOpus) type = kOpus;
    if (s.rate && s.codec != kTheora) duration = std::max(duration, static_cast<double>(s.granule) / s.rate);
  }
  bool data = false;  // a page of sound or pictures (its granule position past 0)
  for (const auto &[serial, st] : streams) data = data || st.granule > 0;
  if (cut && !data) return;
  r->status = cut ? FM_NOT_THIS : FM_FOUND;
  r->end = r->fence = end;
  r->flags = cut ? SPAN_BAD : SPAN_END_FOUND;
  r->subtype = type;
  r->duration = duration;
  std::string safe = av_sanitize_name(title);
  if (!safe.empty()) r->name = safe + "." + kExtensions[type];
}

}  // namespace

FmResult ogg_parse(const AvJob &job) {
  FmResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  std::map<uint32_t, Stream> streams;
  bool begun = false;  // past the beginning-of-stream pages
  std::string title;
  uint64_t pos = job.start;
  size_t open = 0;
  // A stream whose pages stop being sound before its end-of-stream page (a cut recording) is
  // kept up to its last sound page, incomplete, once a page of data followed its headers.
  bool cut = false;
  for (;;) {
    uint8_t h[27];
    if (!cur.bytes(pos, h, 27) || std::memcmp(h, "OggS", 4) || h[4] != 0 || h[5] >= 8) {
      r.reason = "No end-of-stream page";
      cut = true;
      break;
    }
    const uint8_t flags = h[5];
    const ByteCursor hc(h, sizeof h);
    uint64_t granule = 0;
    uint32_t serial = 0, seq = 0, crc = 0;
    if (!hc.le64(6, &granule) || !hc.le32(14, &serial) || !hc.le32(18, &seq) || !hc.le32(22, &crc)) return r;
    const uint8_t nseg = h[26];
    const uint8_t *lacing = cur.ptr(pos + 27, nseg);
    if (!lacing) return r;
    uint32_t body = 0;
    for (int i = 0; i < nseg; ++i) body += lacing[i];
    std::vector<uint8_t> lace(lacing, lacing + nseg);
    const uint64_t page_len = 27u + nseg + body;
    const uint8_t *page = cur.ptr(pos, page_len);
    if (!page || page_crc(page, page_len) != crc) {
      r.reason = "Bad page";
      cut = true;
      break;
    }
    auto it = streams.find(serial);
    if (flags & 2) {
      // Beginning of a stream: only before the first data page, once per stream.
      if (begun || it != streams.end() || streams.size() >= kMaxStreams) {
        r.reason = "Another stream begins";
        return r;
      }
      it = streams.emplace(serial, first_page_stream(page, page_len, nseg, body)).first;
      ++open;
    } else {
      begun = true;
      if (it == streams.end() || it->second.closed) {
        r.reason = "Page of an unknown stream";
        return r;
      }
    }
    Stream &s = it->second;
    if (seq != s.next_seq) {
      r.reason = "Page out of sequence";
      return r;
    }
    s.next_seq = seq + 1;
    if (granule != UINT64_MAX) s.granule = granule;
    // Header packets: the comment packet is the second of its stream.
    if (s.packets < 3) read_header_packets(s, page, nseg, lace, &title);
    pos += page_len;
    if (flags & 4) {
      s.closed = true;
      if (--open == 0) break;
    }
  }
  settle_result(streams, cut, pos, title, &r);
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  ByteCursor b(buf, len > 0 ? static_cast<uint64_t>(len) : 0);
  uint8_t version = 0, flags = 0;
  if (!b.equals(0, "OggS", 4) || !b.u8(4, &version) || !b.u8(5, &flags)) return 0;
  if (version != 0 || flags >= 8 || !(flags & 2)) return 0;
  return fm_match_word(64, 0x40);
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, ogg_parse, AvBounds{true}); }

std::string name(FileModule *m, const Span &span, const char *seq, CarveContext *cbr) {
  std::string own = av_name(m, span, seq, cbr);
  if (!own.empty()) return own;
  return std::string("O-") + seq + "." + kExtensions[span.subtype < 3 ? span.subtype : 0];
}

}  // namespace

extern const FmDescriptor fm_desc_ogg = {
    .code = "OggS",
    .display_name = "Ogg",
    .settings_name = "Built-in Ogg module",
    .starts_var = "Ogg starts",
    .types = {{"Audio/Ogg/O-.ogg"}, {"Audio/Ogg/O-.opus"}, {"Movies/Ogg/O-.ogv"}},
    // A page that begins a stream: version 0, header flags 2, 3, 6 or 7.
    .start_bytes = {"O", "g", "g", "S", std::string_view("\0", 1), "\x02\x03\x06\x07"},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 100LL << 20, 0}},
    .match = match,
    .parse = parse,
    .name = name,
};
