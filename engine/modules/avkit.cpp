// The movie and sound module kit (see avkit.h): the template's parse and name from a
// module's AvResult, the candidate's limits, text conversion and name sanitising.
#include "modules/avkit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "media/media.h"
#include "media/reader.h"
#include "modules/props.h"

namespace {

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
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > n) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  if (len == 2 && c < 0xC2) return 0;
  if (len == 3 && c == 0xE0 && p[1] < 0xA0) return 0;
  if (len == 3 && c == 0xED && p[1] >= 0xA0) return 0;
  if (len == 4 && (c > 0xF4 || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
  return len;
}

}  // namespace

AvJob av_job(FileModule *m, md *medium, CbrContext *cbr, uint64_t start, const AvBounds &bounds) {
  AvJob j;
  j.medium = medium;
  j.start = start;
  j.module = m;
  uint64_t medium_end = cbr && m ? fm_medium_size(m) : 0;
  if (!medium_end && medium) {
    int64_t size = media_size(medium);
    medium_end = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  const int64_t max = m && m->max_file_size > 0 ? m->max_file_size : 0;
  uint64_t lim = fm_end_limit(start, medium_end, max, 0);
  if (max > 0) {
    uint64_t by_size = 0;
    if (cur_add(start, static_cast<uint64_t>(max), &by_size)) j.size_limit = by_size;
  }
  if (bounds.next_start && cbr) {
    std::vector<uint64_t> excluded;
    for (size_t i = 0; i < bounds.inner_count; ++i) {
      std::vector<uint64_t> pairs = fm_path_pairs(bounds.inner[i]);
      excluded.insert(excluded.end(), pairs.begin(), pairs.end());
    }
    uint64_t next = m ? fm_next_strong_start(m, start, lim, excluded.empty() ? nullptr : &excluded) : 0;
    if (next) lim = fm_end_limit(start, medium_end, max, next);
  }
  j.limit = lim ? lim : medium_end;
  return j;
}

AvResult av_parse_at(AvParseFn fn, FileModule *m, md *medium, uint64_t start) {
  if (!fn || !medium) return AvResult{};
  return fn(av_job(m, medium, nullptr, start, AvBounds{}));
}

int av_parse(FileModule *m, FmParse *p, AvParseFn fn, const AvBounds &bounds) {
  AvJob job = av_job(m, p->medium, m->cbr, p->start, bounds);
  AvResult r = fn(job);
  Span &span = p->span;
  const bool keep_bad = r.status != FM_FOUND && (r.flags & SPAN_BAD) && r.end > p->start;
  if (r.status != FM_FOUND && !keep_bad) return r.status == FM_FOUND ? FM_NOT_THIS : r.status;
  if (r.end <= p->start) return FM_NOT_THIS;
  if ((r.flags & SPAN_BAD) && m->cbr) {
    // A damaged file ends where its structure stopped being sound, and never runs over the
    // start of another file that the block pass found.
    const uint64_t next = fm_next_strong_start(m, p->start, r.end);
    if (next > p->start && next < r.end) {
      r.end = next;
      r.fence = std::min(r.fence, next);
    }
  }
  const int64_t min_size = fm_setting(m, PK_MIN_FILE_SIZE);
  const int64_t min_duration = fm_setting(m, PK_MIN_DURATION);
  const int64_t min_dim = fm_setting(m, PK_MIN_IMAGE_DIM);
  if (min_size > 0 && !r.size_checked && r.end - p->start < static_cast<uint64_t>(min_size)) return FM_TOO_SMALL;
  if (min_duration > 0 && r.duration >= 0 && r.duration < static_cast<double>(min_duration)) return FM_TOO_SMALL;
  if (min_dim > 0 && r.dim1 && r.dim2 && (r.dim1 < min_dim || r.dim2 < min_dim)) return FM_TOO_SMALL;
  span.end = r.end;
  span.subtype = r.subtype;
  span.flags = static_cast<uint8_t>(SPAN_START | SPAN_PARSED | (r.flags & (SPAN_END_FOUND | SPAN_BAD)));
  span.type_code = r.type_code;
  span.creator_code = r.creator_code;
  span.dim1 = r.dim1;
  span.dim2 = r.dim2;
  span.date = r.date;
  span.duration = r.duration > 0 ? static_cast<uint32_t>(std::min(std::lround(r.duration), long{UINT32_MAX})) : 0;
  span.extra = 0;
  if (!r.name.empty() && m->cbr) {
    int64_t off = fm_sink_append_name(m->cbr, r.name.c_str());
    if (off > 0 && off <= UINT32_MAX) span.extra = static_cast<uint32_t>(off);
  }
  p->fence = r.fence_inside ? std::max(r.fence, p->start) : std::max(r.fence, r.end);
  return r.status == FM_FOUND ? FM_FOUND : r.status;
}

std::string av_name(FileModule *, const Span &span, const char *) {
  if (!span.extra) return {};
  return av_sanitize_name(fm_sink_read_name(span.extra), 255);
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
      bool bad = c < 0x20 || c == 0x7F || std::strchr(kForbidden, c) != nullptr;
      out.push_back(bad ? '_' : static_cast<char>(c));
    } else if (len == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0) {
      out.push_back('_');  // C1 controls
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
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
  if (out == "." || out == ".." || out.find_first_not_of('.') == std::string::npos) return std::string();
  return out;
}

std::string av_latin1(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    put_utf8(&out, c);
  }
  return out;
}

std::string av_utf16(std::string_view bytes, bool bom, bool be) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  size_t n = bytes.size() & ~size_t{1};
  size_t i = 0;
  if (bom) {
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) be = false, i = 2;
    else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) be = true, i = 2;
  }
  std::string out;
  auto unit = [&](size_t at) { return be ? uint32_t(p[at] << 8 | p[at + 1]) : uint32_t(p[at + 1] << 8 | p[at]); };
  while (i + 1 < n) {
    uint32_t u = unit(i);
    i += 2;
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      uint32_t lo = unit(i);
      if (lo >= 0xDC00 && lo < 0xE000) {
        i += 2;
        put_utf8(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    put_utf8(&out, u);
  }
  return out;
}

bool av_read_chunk(md *medium, uint64_t pos, uint64_t limit, size_t want, std::vector<uint8_t> *buf) {
  buf->clear();
  if (!medium || pos >= limit || pos > static_cast<uint64_t>(INT64_MAX)) return false;
  want = static_cast<size_t>(std::min<uint64_t>(want, limit - pos));
  if (media_seek(medium, static_cast<int64_t>(pos)) != 0) return false;
  if (medium->rd) {
    // Through the scan's reader: whatever part of the request its window holds.
    const unsigned char *p = nullptr;
    int32_t got = 0;
    want = std::min<size_t>(want, static_cast<size_t>(std::max(rd_max_request(medium->rd), 512)));
    if (media_get_bytes(medium, &p, static_cast<int32_t>(want), &got) != 0 || got <= 0 || !p) return false;
    buf->assign(p, p + std::min<size_t>(static_cast<size_t>(got), want));
    return true;
  }
  buf->resize(want);
  int64_t got = media_read(medium, buf->data(), static_cast<int64_t>(want));
  if (got <= 0) {
    buf->clear();
    return false;
  }
  buf->resize(static_cast<size_t>(got));
  return true;
}
