// The movie and sound module kit (see avkit.h): module slots built from a descriptor, the
// candidate's limits, the parsed span, names from the names file, text conversion and name
// sanitising.
#include "modules/avkit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "catalog/catbuild.h"
#include "catalog/cbr.h"
#include "foundation/belog.h"
#include "foundation/display_vars.h"
#include "media/media.h"
#include "modules/props.h"

namespace {

struct AvType {
  bool enabled = true;
  int64_t max_file_size = 0;
};

// The module's own state (FileModule::state).
struct AvState {
  const AvModuleDesc *desc = nullptr;
  std::vector<AvType> types;
  int32_t min_duration = 0;
  int64_t min_file_size = 0;
  int32_t min_dim = 0;
  uint32_t spare_starts = 0;
};

AvState *st(FileModule *m) { return m ? static_cast<AvState *>(m->state) : nullptr; }

void count_start(FileModule *m) {
  if (m->starts) display_var_add<uint32_t>(m->starts, 1);
  else if (AvState *s = st(m)) ++s->spare_starts;
}

void zero_starts(FileModule *m) {
  if (m->starts) display_var_store<uint32_t>(m->starts, 0);
  if (AvState *s = st(m)) s->spare_starts = 0;
}

int slot_load_props(FileModule *m) {
  AvState *s = st(m);
  const AvModuleDesc *d = s->desc;
  s->types.assign(d->types.size(), AvType{});
  bool any = false;
  for (size_t i = 0; i < d->types.size(); ++i) {
    const AvTypeDesc &t = d->types[i];
    if (!t.prop_node) continue;
    PropNode *node = prop_node(t.prop_node, true);
    AvType &v = s->types[i];
    v.max_file_size = t.default_max;
    if (node) {
      prop_node_set_display_name(node, d->display_name);
      prop_node_add_source(node, 0);
      v.enabled = prop_get_int(node, PK_ENABLED, 1, PROP_INHERIT) != 0;
      v.max_file_size = prop_get_int(node, PK_MAX_FILE_SIZE, t.default_max, 0);
      if (i == 0) {
        if (d->default_min_duration)
          s->min_duration = static_cast<int32_t>(prop_get_int(node, PK_MIN_DURATION, d->default_min_duration, PROP_INHERIT));
        if (d->default_min_file_size)
          s->min_file_size = prop_get_int(node, PK_MIN_FILE_SIZE, d->default_min_file_size, 0);
        if (d->default_min_dim)
          s->min_dim = static_cast<int32_t>(prop_get_int(node, PK_MIN_IMAGE_DIM, d->default_min_dim, 0));
      }
    }
    if (v.max_file_size < 0) v.max_file_size = 0;
    any = any || v.enabled;
  }
  // Types without a node of their own follow their governor.
  for (size_t i = 0; i < d->types.size(); ++i) {
    const AvTypeDesc &t = d->types[i];
    if (t.prop_node) continue;
    size_t g = static_cast<size_t>(std::clamp(t.governor, 0, static_cast<int>(d->types.size()) - 1));
    s->types[i] = s->types[g];
  }
  for (size_t i = 0; i < d->types.size() && i < m->types.size(); ++i) {
    if (!m->types[i]) continue;
    m->types[i]->enabled = s->types[i].enabled;
    m->types[i]->max_file_size = s->types[i].max_file_size;
  }
  m->enabled = any;
  m->max_file_size = s->types.empty() ? 0 : s->types[0].max_file_size;
  m->min_image_dim = s->min_dim;
  m->name = d->short_name;
  if (!m->starts) {
    void *storage = nullptr;
    if (find_add_display_var(d->starts_var, kDvUInt32, fm_cbr_name(), "%u", &storage) == 0 && storage)
      m->starts = static_cast<uint32_t *>(storage);
  }
  return 0;
}

int slot_reload_props(FileModule *m) {
  slot_load_props(m);
  zero_starts(m);
  return 0;
}

int slot_scan_begin(FileModule *m) {
  zero_starts(m);
  return 0;
}

uint32_t slot_match_start(FileModule *m, const uint8_t *buf, int32_t len) {
  AvState *s = st(m);
  if (!s || !buf) return 0;
  return s->desc->match(buf, len, len);
}

int slot_block_match(FileModule *m) {
  AvState *s = st(m);
  if (!s || !m->enabled || !m->block) return 0;
  uint32_t w = s->desc->match(m->block, m->block_len, std::max(m->block_len, m->block_avail));
  if (fm_match_strength(w) <= 0) return 0;
  fm_write_start_span(m, w);
  count_start(m);
  return 1;
}

int slot_parse_span(FileModule *m) {
  CbrContext *c = m->cbr;
  AvState *s = st(m);
  if (!c || !s) return 2;
  Span &span = c->span;
  const uint64_t start = span.start;
  AvJob job = av_job(m, m->medium, c, start);
  AvResult r;
  if (m->medium) r = s->desc->parse(job);
  else r.reason = "null media";
  if (r.status > 0 || (r.status != 0 && !(r.flags & SPAN_BAD))) return r.status ? r.status : 2;
  if (r.subtype >= s->types.size() || !av_type_enabled(m, r.subtype)) return 2;
  if (r.end <= start) return 2;
  if (s->min_file_size > 0 && !r.size_checked && r.end - start < static_cast<uint64_t>(s->min_file_size)) return 2;
  if (s->min_duration > 0 && r.duration >= 0 && r.duration < s->min_duration) return 2;
  if (s->min_dim > 0 && r.dim1 && r.dim2 && (r.dim1 < static_cast<uint32_t>(s->min_dim) ||
                                             r.dim2 < static_cast<uint32_t>(s->min_dim)))
    return 2;
  span.end = r.end;
  span.fm_id = m->fm_id;
  span.subtype = r.subtype;
  span.flags = static_cast<uint8_t>(SPAN_START | SPAN_PARSED | (r.flags & (SPAN_END_FOUND | SPAN_BAD)));
  span.type_code = r.type_code;
  span.creator_code = r.creator_code;
  span.dim1 = r.dim1;
  span.dim2 = r.dim2;
  span.date = 0;
  span.duration = r.duration > 0 ? static_cast<uint32_t>(std::min(std::lround(r.duration), long{UINT32_MAX})) : 0;
  span.extra = 0;
  if (!r.name.empty()) {
    int64_t off = catb_names_append(c, r.name.c_str());
    if (off > 0 && off <= UINT32_MAX) span.extra = static_cast<uint32_t>(off);
  }
  m->cand_end = span.end;
  m->cand_fence = std::max(r.fence, r.end);
  cbr_raise_fence(c, m->cand_fence);
  cbr_write_span(c);
  count_start(m);
  return r.status;
}

int slot_name_file(FileModule *m, const Span *span) {
  AvState *s = st(m);
  if (!span || !s) return -1;
  const AvModuleDesc *d = s->desc;
  size_t sub = span->subtype < d->types.size() ? span->subtype : 0;
  const AvTypeDesc &t = d->types[sub];
  CatFolder *folder = catb_folder_for_path(t.folder);
  if (!folder) return -1;
  std::string name;
  if (span->extra) name = av_sanitize_name(catb_names_read(catb_cbr(), span->extra), 255);
  if (name.empty()) {
    std::string seq = catb_sequence_text(folder);
    if (d->default_name) name = d->default_name(t, *span, seq.c_str());
    else name = std::string(t.prefix) + seq + "." + t.extension;
  }
  return catb_add_file_now(folder, name.c_str(), *span);
}

int slot_name_patterns(FileModule *m, std::vector<std::string> *out) {
  AvState *s = st(m);
  if (!s || !out) return 0;
  if (!s->desc->patterns.empty()) {
    for (const char *p : s->desc->patterns) out->push_back(p);
    return 0;
  }
  for (const AvTypeDesc &t : s->desc->types) {
    std::string lower = t.extension, upper = t.extension;
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string &e : {lower, upper}) {
      std::string p = "*." + e;
      if (std::find(out->begin(), out->end(), p) == out->end()) out->push_back(p);
    }
  }
  return 0;
}

int slot_report_counts(FileModule *m, std::vector<std::pair<int, uint32_t>> *out) {
  uint32_t n = m->starts ? *m->starts : (st(m) ? st(m)->spare_starts : 0);
  if (n && out) out->emplace_back(0, n);
  return 0;
}

int slot_identify_buffer(FileModule *m, const uint8_t *buf, int32_t len, std::vector<std::string> *out) {
  AvState *s = st(m);
  if (!s || !buf || fm_match_strength(s->desc->match(buf, len, len)) <= 0) return 0;
  if (out) out->push_back(s->desc->types[0].folder);
  return 1;
}

int slot_scan_buffer(FileModule *m, const uint8_t *buf, int32_t len, std::vector<std::string> *out, int) {
  for (int32_t off = 0; buf && len - off >= 512; off += 512)
    if (slot_identify_buffer(m, buf + off, len - off, out)) return 1;
  return 0;
}

void free_state(FileModule *m) {
  delete st(m);
  m->state = nullptr;
}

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

FileModule *av_register(const AvModuleDesc *desc) {
  if (!desc || desc->types.empty()) return nullptr;
  FileModule *m = fm_get_or_create(desc->id);
  if (!m) return nullptr;
  if (!m->state) {
    auto *s = new AvState();
    s->desc = desc;
    m->state = s;
    m->free_state = free_state;
  }
  for (size_t i = 0; i < desc->types.size(); ++i) {
    const AvTypeDesc &t = desc->types[i];
    std::string sample = std::string(t.folder) + "/" + t.prefix + "." + t.extension;
    fm_add_file_type(m, static_cast<int>(i), sample.c_str(), t.default_max);
  }
  m->ops.start_bytes = desc->start_bytes;
  m->ops.match_start = slot_match_start;
  m->ops.block_match = slot_block_match;
  m->ops.parse_span = slot_parse_span;
  m->ops.name_file = slot_name_file;
  m->ops.load_props = slot_load_props;
  m->ops.reload_props = slot_reload_props;
  m->ops.scan_begin = slot_scan_begin;
  m->ops.report_counts = slot_report_counts;
  m->ops.name_patterns = slot_name_patterns;
  m->ops.identify_buffer = slot_identify_buffer;
  m->ops.scan_buffer = slot_scan_buffer;
  slot_load_props(m);
  return m;
}

bool av_type_enabled(FileModule *m, int subtype) {
  AvState *s = st(m);
  if (!s || subtype < 0 || static_cast<size_t>(subtype) >= s->types.size()) return false;
  return s->types[static_cast<size_t>(subtype)].enabled;
}

AvJob av_job(FileModule *m, md *medium, CbrContext *cbr, uint64_t start) {
  AvJob j;
  j.medium = medium;
  j.cbr = cbr;
  j.start = start;
  j.module = m;
  if (cbr && cbr->medium_size) {
    j.medium_end = cbr->medium_size;
  } else if (medium) {
    int64_t size = media_size(medium);
    j.medium_end = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  AvState *s = st(m);
  // The largest maximum of the module's enabled types bounds every candidate: the parse
  // decides the type.
  int64_t max = 0;
  bool unlimited = false;
  if (s) {
    for (const AvType &t : s->types) {
      if (t.max_file_size == 0) unlimited = true;
      max = std::max(max, t.max_file_size);
    }
  }
  if (unlimited) max = 0;
  j.max_file_size = max;
  uint64_t lim = fm_end_limit(start, j.medium_end, max, 0);
  if (max > 0) {
    uint64_t by_size = 0;
    if (cur_add(start, static_cast<uint64_t>(max), &by_size)) j.size_limit = by_size;
  }
  if (s && s->desc->bounded_by_next_start && cbr) {
    uint64_t next = 0;
    std::vector<uint64_t> excluded;
    for (const char *folder : s->desc->inner_kinds) {
      std::vector<uint64_t> pairs = fm_path_pairs(folder);
      excluded.insert(excluded.end(), pairs.begin(), pairs.end());
    }
    Span found{};
    if (cbr_next_strong_start(cbr, excluded.empty() ? nullptr : &excluded, start, lim, FM_STRONG_STRENGTH, &found))
      next = found.start;
    lim = fm_end_limit(start, j.medium_end, max, next);
  }
  j.limit = lim ? lim : j.medium_end;
  return j;
}

AvResult av_parse_at(FileModule *m, md *medium, uint64_t start) {
  AvState *s = st(m);
  if (!s || !medium) return AvResult{};
  return s->desc->parse(av_job(m, medium, nullptr, start));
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
  buf->resize(want);
  if (media_seek(medium, static_cast<int64_t>(pos)) != 0) {
    buf->clear();
    return false;
  }
  int64_t got = media_read(medium, buf->data(), static_cast<int64_t>(want));
  if (got <= 0) {
    buf->clear();
    return false;
  }
  buf->resize(static_cast<size_t>(got));
  return true;
}
