// The movie and sound module kit (see avkit.h): the template's parse and name from a
// module's FmResult, the candidate's limits, text conversion and name sanitising.
#include "modules/avkit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "media/media.h"
#include "media/reader.h"
#include "modules/props.h"

namespace {

// Encodes a code point as 1 to 4 UTF-8 bytes; 0xE9 gives C3 A9.
void put_utf8(std::string *out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at p (n bytes available), 0 when invalid.
size_t utf8_len(const unsigned char *p, size_t n) {
  unsigned char c = p[0];
  // The lead byte sets the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4, anything else
  // is invalid.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > n) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // C0 and C1 leads could only encode overlong ASCII.
  if (len == 2 && c < 0xC2) return 0;
  if (len == 3 && c == 0xE0 && p[1] < 0xA0) return 0;
  // ED A0 to ED BF would encode UTF-16 surrogates.
  if (len == 3 && c == 0xED && p[1] >= 0xA0) return 0;
  // Rejects code points above U+10FFFF and overlong 4-byte forms.
  if (len == 4 && (c > 0xF4 || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
  return len;
}

}  // namespace

AvJob av_job(FileModule *m, const FmScan *scan, Medium *medium, uint64_t start, const AvBounds &bounds) {
  AvJob j;
  j.medium = medium;
  j.start = start;
  j.module = m;
  j.scan = scan;
  std::vector<uint64_t> excluded;
  // The inner folders matter only when the next start bounds the candidate; their path pairs are
  // all gathered into one excluded list.
  for (size_t i = 0; bounds.next_start && i < bounds.inner_count; ++i) {
    std::vector<uint64_t> pairs = fm_path_pairs(bounds.inner[i]);
    excluded.insert(excluded.end(), pairs.begin(), pairs.end());
  }
  // No module, or a size setting of 0 or below, means no size limit.
  const int64_t max = m && m->max_file_size > 0 ? m->max_file_size : 0;
  // Outside a scan the medium's own size bounds the candidate, and no start does.
  const FmLimits l = fm_limits(scan, medium, start, max, bounds.next_start,
                               excluded.empty() ? nullptr : &excluded);
  j.size_limit = l.size_end;
  // Falls back to the medium's end when no end limit was found.
  j.limit = l.end_limit ? l.end_limit : l.medium_end;
  return j;
}

FmResult av_parse_at(AvParseFn fn, FileModule *m, Medium *medium, uint64_t start) {
  if (!fn || !medium) return FmResult{};
  return fn(av_job(m, nullptr, medium, start, AvBounds{}));
}

int av_parse(FileModule *m, FmParse *p, AvParseFn fn, const AvBounds &bounds) {
  AvJob job = av_job(m, p->scan, p->medium, p->start, bounds);
  FmResult r = fn(job);
  // The kit's fence: the file's end at least, unless the module put it inside the file.
  r.fence = r.fence_inside ? std::max(r.fence, p->start) : std::max(r.fence, r.end);
  return fm_parse_result(m, p, r);
}

std::string av_name(FileModule *, const Span &span, const char *, CarveContext *cbr) {
  if (!span.extra) return {};
  // extra is the name's offset in the names file; 0 means the span has no name, and the name is
  // cut to 255 bytes.
  return av_sanitize_name(fm_sink_read_name(cbr, span.extra), 255);
}

std::string av_extension(const FmDescriptor &desc, int subtype) {
  if (subtype < 0 || subtype >= FM_DESC_MAX_TYPES || !desc.types[subtype].sample_path) return {};
  return fm_sample_parts(desc.types[subtype].sample_path).extension;
}

// ---- Names and texts.

std::string av_sanitize_name(std::string_view text, size_t max_bytes) {
  static const char kForbidden[] = "/\\<>:\"|?*";
  std::string out;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    size_t len = utf8_len(p + i, n - i);
    if (len == 0) {
      out.push_back('_');
      ++i;
      continue;
    }
    if (len == 1) {
      unsigned char c = p[i];
      // ASCII controls, DEL and the forbidden characters become "_".
      bool bad = c < 0x20 || c == 0x7F || std::strchr(kForbidden, c) != nullptr;
      out.push_back(bad ? '_' : static_cast<char>(c));
    } else if (len == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0) {
      out.push_back('_');  // C1 controls
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  // Trailing blanks and dots go, but only leading blanks.
  auto trim = [](char c) { return c == ' ' || c == '.'; };
  while (!out.empty() && trim(out.back())) out.pop_back();
  size_t lead = 0;
  while (lead < out.size() && out[lead] == ' ') ++lead;
  out.erase(0, lead);
  if (out.size() > max_bytes) {
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    while (!out.empty() && trim(out.back())) out.pop_back();
  }
  // A name of dots alone, or an empty name, gives "".
  if (out == "." || out == ".." || out.find_first_not_of('.') == std::string::npos) return std::string();
  return out;
}

std::string av_latin1(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // A NUL byte ends the text.
    if (c == 0) break;
    put_utf8(&out, c);
  }
  return out;
}

std::string av_utf16(std::string_view bytes, bool bom, bool be) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  // An odd trailing byte is dropped.
  size_t n = bytes.size() & ~size_t{1};
  size_t i = 0;
  if (bom) {
    // A byte-order mark overrides be and is skipped.
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) be = false, i = 2;
    else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) be = true, i = 2;
  }
  std::string out;
  auto unit = [&](size_t at) { return be ? uint32_t(p[at] << 8 | p[at + 1]) : uint32_t(p[at + 1] << 8 | p[at]); };
  while (i + 1 < n) {
    uint32_t u = unit(i);
    i += 2;
    if (u == 0) break;
    // A high surrogate followed by a low one joins into one code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      uint32_t lo = unit(i);
      if (lo >= 0xDC00 && lo < 0xE000) {
        i += 2;
        put_utf8(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        continue;
      }
    }
    // A surrogate left unpaired becomes U+FFFD.
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    put_utf8(&out, u);
  }
  return out;
}

bool av_read_chunk(Medium *medium, uint64_t pos, uint64_t limit, size_t want, std::vector<uint8_t> *buf) {
  buf->clear();
  // The seek takes a signed 64-bit position, so larger positions fail.
  if (!medium || pos >= limit || pos > static_cast<uint64_t>(INT64_MAX)) return false;
  want = static_cast<size_t>(std::min<uint64_t>(want, limit - pos));
  if (media_seek(medium, static_cast<int64_t>(pos)) != 0) return false;
  if (medium->rd) {
    // Through the scan's reader: whatever part of the request its window holds.
    const unsigned char *p = nullptr;
    int32_t got = 0;
    // Asks the reader for no more than its largest request, though never less than 512 bytes.
    want = std::min<size_t>(want, static_cast<size_t>(std::max(reader_max_request(medium->rd), 512)));
    if (media_get_bytes(medium, &p, static_cast<int32_t>(want), &got) != 0 || got <= 0 || !p) return false;
    // At most want bytes are kept, even when the reader hands back more.
    buf->assign(p, p + std::min<size_t>(static_cast<size_t>(got), want));
    return true;
  }
  buf->resize(want);
  int64_t got = media_read(medium, buf->data(), static_cast<int64_t>(want));
  // A failed or empty read leaves buf empty and returns false.
  if (got <= 0) {
    buf->clear();
    return false;
  }
  buf->resize(static_cast<size_t>(got));
  return true;
}
