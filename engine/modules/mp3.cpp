// The MP3 module ("mp3 "): MPEG audio (Layers I to III of MPEG-1, MPEG-2 and MPEG-2.5) with
// or without an ID3v2 tag in front and an ID3v1 trailer behind. A start is an ID3v2 tag
// header, or a bare frame header followed by a second one where its length says. The parse
// reads the tag's title and track, walks the frames (each must keep the first frame's
// version, layer and sampling rate; one byte of slack is allowed between frames), and ends
// after the last frame, or after the ID3v1 trailer, which marks the file complete. The
// duration (samples per frame x frames / sampling rate) must reach min_duration.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "media/media.h"
#include "modules/avkit.h"
#include "modules/cursor.h"

namespace {

constexpr int kMinFramesForSearch = 50;
constexpr uint64_t kTrailerSearch = 2048;
constexpr size_t kMaxText = 251;

// ---- Frame headers ----

// Bit rates in kbit/s: [MPEG-1 or not][layer I, II, III][index].
constexpr uint16_t kRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
// Sampling rates by version bits (3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5) and index.
constexpr uint32_t kSampling[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

struct Frame {
  uint32_t length = 0;   // bytes, padding included
  uint32_t samples = 0;
  uint32_t rate = 0;     // sampling rate
  uint8_t key = 0;       // version, layer and sampling bits: the same in every frame
};

bool frame_test(const uint8_t *h) {
  return h[0] == 0xFF && h[1] >= 0xE0 && ((h[1] >> 3) & 3) != 1 && ((h[1] >> 1) & 3) != 0 && h[2] < 0xF0 &&
         ((h[2] >> 2) & 3) != 3;
}

// The frame at h; length 0 when it is not one.
Frame frame_of(const uint8_t *h) {
  Frame f;
  if (!frame_test(h)) return f;
  const int version = (h[1] >> 3) & 3;
  const int layer = 4 - ((h[1] >> 1) & 3);  // 1, 2, 3
  const int bitrate = kRates[version == 3 ? 0 : 1][layer - 1][h[2] >> 4];
  const uint32_t rate = kSampling[version][(h[2] >> 2) & 3];
  const uint32_t pad = (h[2] >> 1) & 1;
  if (!bitrate || !rate) return f;
  // 384 samples for Layer I, 1152 for Layer II and MPEG-1 Layer III, 576 for the Layer III
  // of MPEG-2 and 2.5.
  f.samples = layer == 1 ? 384 : (layer == 2 || version == 3) ? 1152 : 576;
  f.rate = rate;
  if (layer == 1) f.length = (12 * bitrate * 1000 / rate + pad) * 4;
  else f.length = f.samples / 8 * bitrate * 1000 / rate + pad;
  f.key = static_cast<uint8_t>((h[1] & 0x1E) << 2 | ((h[2] >> 2) & 3));
  return f;
}

bool tag_test(const uint8_t *h) {
  return h[0] == 'I' && h[1] == 'D' && h[2] == '3' && h[3] != 0xFF && h[4] != 0xFF &&
         !((h[6] | h[7] | h[8] | h[9]) & 0x80);
}

uint32_t syncsafe(const uint8_t *p) {
  return uint32_t(p[0] & 0x7F) << 21 | uint32_t(p[1] & 0x7F) << 14 | uint32_t(p[2] & 0x7F) << 7 | (p[3] & 0x7F);
}

// ---- Tags ----

// A text frame's value (encoding byte, then the text) as UTF-8; empty when unusable.
std::string id3_text(const uint8_t *p, uint32_t n) {
  if (n < 2) return {};
  std::string_view body(reinterpret_cast<const char *>(p + 1), n - 1);
  std::string text;
  switch (p[0]) {
    case 0: text = av_latin1(body); break;
    case 1: if (n >= 4) text = av_utf16(body, true, false); break;
    case 2: text = av_utf16(body, false, true); break;
    case 3: text = std::string(body.substr(0, body.find('\0'))); break;
    default: return {};
  }
  if (text.size() > kMaxText) text.resize(kMaxText);
  return text;
}

struct Tags {
  std::string title;
  long track = 0;
};

// The ID3v2 tag in [pos, end): its title and track. Frames past the tag end stop the walk.
void read_id3v2(MediaCursor &cur, uint64_t pos, uint64_t end, uint8_t version, uint8_t flags, Tags *tags) {
  const uint32_t hdr = version == 2 ? 6 : 10;
  if (flags & 0x40 && version >= 3) {
    // An extended header, skipped by its size (v3: excluding the size field; v4: including).
    uint8_t s[4];
    uint32_t plain = 0;
    if (!cur.bytes(pos, s, 4) || !ByteCursor(s, sizeof s).be32(0, &plain)) return;
    uint64_t skip = version == 3 ? uint64_t{4} + plain : syncsafe(s);
    if (skip > end - pos) return;
    pos += skip;
  }
  for (int n = 0; n < 4096 && end - pos >= hdr; ++n) {
    const uint8_t *h = cur.ptr(pos, hdr);
    if (!h || h[0] == 0) return;  // padding
    const ByteCursor hc(h, hdr);
    uint32_t size = 0;
    if (version == 2) {
      uint8_t s3[3];
      if (!hc.bytes(3, s3, 3)) return;
      size = uint32_t(s3[0]) << 16 | s3[1] << 8 | s3[2];
    } else if (version == 4) {
      const uint8_t *s4 = hc.ptr(4, 4);
      if (!s4) return;
      size = syncsafe(s4);
    } else if (!hc.be32(4, &size)) {
      return;
    }
    if (size < 1 || size > end - pos - hdr) return;
    std::string id(reinterpret_cast<const char *>(h), version == 2 ? 3 : 4);
    const bool title = id == "TIT2" || id == "TT2";
    const bool track = id == "TRCK" || id == "TRK";
    if ((title || track) && size <= 4096) {
      const uint8_t *body = cur.ptr(pos + hdr, size);
      std::string text = body ? id3_text(body, size) : std::string();
      if (title && !text.empty() && tags->title.empty()) tags->title = text;
      if (track) tags->track = std::strtol(text.c_str(), nullptr, 10);
    }
    pos += hdr + size;
  }
}

// The ID3v1 trailer at p (128 bytes, or 355 for an extended one whose regular trailer
// follows 227 bytes on): its length, and the title when it has a printable one.
uint32_t read_id3v1(const uint8_t *p, uint64_t n, std::string *title) {
  auto clean = [](std::string t) {
    t = t.substr(0, t.find('\0'));
    for (char c : t)
      if (c < 0x20 || c > 0x7E) return std::string();
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  if (n < 128 || std::memcmp(p, "TAG", 3) != 0) return 0;
  if (p[3] == '+') {
    if (n < 355 || std::memcmp(p + 227, "TAG", 3) != 0) return 0;
    *title = clean(std::string(reinterpret_cast<const char *>(p + 230), 30) +
                   std::string(reinterpret_cast<const char *>(p + 4), 60));
    return 355;
  }
  *title = clean(std::string(reinterpret_cast<const char *>(p + 3), 30));
  return 128;
}

}  // namespace

FmResult mp3_parse(const AvJob &job) {
  FmResult r;
  MediaCursor cur(job.medium, job.start, job.limit);
  const uint64_t limit = cur.limit();
  uint64_t pos = job.start;
  Tags tags;
  bool tagged = false;
  if (const uint8_t *h = cur.ptr(pos, 10); h && tag_test(h)) {
    const uint8_t version = h[3], flags = h[5];
    if (version < 2 || version > 4) {
      r.reason = "ID3v2 version";
      return r;
    }
    uint64_t size = uint64_t{10} + syncsafe(h + 6) + ((version == 4 && (flags & 0x10)) ? 10 : 0);
    if (size > limit - pos) {
      r.reason = "Tag past the limit";
      return r;
    }
    read_id3v2(cur, pos + 10, pos + size - ((version == 4 && (flags & 0x10)) ? 10 : 0), version, flags, &tags);
    pos += size;
    tagged = true;
  }
  uint64_t frames = 0, samples = 0;
  uint32_t rate = 0;
  uint8_t key = 0;
  std::string trailer_title;
  bool complete = false;
  bool too_large = false;
  for (;;) {
    const uint8_t *h = cur.ptr(pos, std::min<uint64_t>(5, limit - std::min(limit, pos)));
    if (!h || limit - pos < 4) break;
    if (limit - pos >= 3 && std::memcmp(h, "TAG", 3) == 0) {
      uint64_t n = std::min<uint64_t>(kTrailerSearch, limit - pos);
      const uint8_t *t = cur.ptr(pos, n);
      uint32_t len = t ? read_id3v1(t, n, &trailer_title) : 0;
      if (len && frames > 0) {
        pos += len;
        complete = true;
      }
      break;
    }
    Frame f;
    uint64_t at = pos;
    if (limit - pos >= 4) f = frame_of(h);
    if (!f.length || (key && f.key != key)) {
      const uint8_t *h1 = limit - pos >= 5 ? cur.ptr(pos + 1, 4) : nullptr;
      f = h1 ? frame_of(h1) : Frame{};
      at = pos + 1;
      if (!f.length || (key && f.key != key)) {
        // Neither here nor a byte on: junk before a trailer may follow a long stream.
        if (frames >= kMinFramesForSearch && !tagged) {
          uint64_t n = std::min<uint64_t>(kTrailerSearch, limit - pos);
          const uint8_t *t = cur.ptr(pos, n);
          for (uint64_t i = 0; t && i + 128 <= n; ++i) {
            if (t[i] != 'T') continue;
            uint32_t len = read_id3v1(t + i, n - i, &trailer_title);
            if (len) {
              pos += i + len;
              complete = true;
              break;
            }
          }
        }
        break;
      }
    }
    if (f.length <= 4) break;
    if (f.length > limit - at) {
      too_large = job.size_limit && limit >= job.size_limit;
      break;
    }
    if (!key) {
      key = f.key;
      rate = f.rate;
    }
    pos = at + f.length;
    ++frames;
    samples += f.samples;
  }
  if (too_large) {
    r.reason = "Too large";
    return r;
  }
  if (frames == 0 || !rate) {
    r.reason = "No frames";
    return r;
  }
  r.status = FM_FOUND;
  r.end = r.fence = pos;
  r.flags = complete ? SPAN_END_FOUND : 0;
  r.dim1 = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
  r.dim2 = rate;
  r.duration = static_cast<double>(samples) / rate;
  std::string title = tags.title.empty() ? trailer_title : tags.title;
  if (!tags.title.empty() && tags.track > 0 && tags.track < 1000000) {
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "%02ld ", tags.track);
    title = prefix + title;
  }
  std::string safe = av_sanitize_name(title);
  if (!safe.empty()) r.name = safe + ".mp3";
  return r;
}

namespace {

uint32_t match(FileModule *, const uint8_t *buf, int32_t len) {
  const int32_t n = len;
  if (n < 10) return 0;
  if (tag_test(buf)) return fm_match_word(28, 0x1C);
  Frame f = frame_of(buf);
  if (!f.length) return 0;
  // The next frame must follow where this one says.
  if (static_cast<uint64_t>(f.length) + 4 > static_cast<uint64_t>(n)) return 0;
  Frame g = frame_of(buf + f.length);
  if (!g.length || g.key != f.key) return 0;
  return fm_match_word(13, 0x0D);
}

int parse(FileModule *m, FmParse *p) { return av_parse(m, p, mp3_parse, AvBounds{}); }

// Start bytes: "ID3", or a frame header (FF, then a byte with its three top bits set, then
// one whose bit-rate index is not 15 and whose sampling index is not 3).
constexpr auto kSecond = [] {
  std::array<char, 33> a{};
  a[0] = 'D';
  for (int i = 0; i < 32; ++i) a[static_cast<size_t>(i) + 1] = static_cast<char>(0xE0 + i);
  return a;
}();
constexpr auto kThird = [] {
  std::array<char, 180> a{};
  size_t n = 0;
  for (int b = 0; b < 256; ++b)
    if ((b >> 4) != 0xF && ((b >> 2) & 3) != 3) a[n++] = static_cast<char>(b);
  return a;
}();

}  // namespace

extern const FmDescriptor fm_desc_mp3 = {
    .code = "mp3 ",
    .display_name = "MP3",
    .settings_name = "Built-in MP3 module",
    .starts_var = "MP3 starts",
    .types = {{"Audio/MP3/M.mp3"}},
    .start_bytes = {"I\xFF", std::string_view(kSecond.data(), kSecond.size()),
                    std::string_view(kThird.data(), kThird.size())},
    .settings = {{PK_ENABLED, 1}, {PK_MAX_FILE_SIZE, 100LL << 20, 0}, {PK_MIN_DURATION, 10}},
    .match = match,
    .parse = parse,
    .name = av_name,
};
