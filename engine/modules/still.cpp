// The glue between the still-picture descriptors (still.h) and the module framework: slots
// filled from a descriptor, property loading, the start counter, the parsed span written
// from a measure's result, and names in the module's catalog folder.
#include "modules/still.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "catalog/catbuild.h"
#include "catalog/cbr.h"
#include "foundation/cx_printf.h"
#include "foundation/display_vars.h"
#include "media/media.h"
#include "modules/cursor.h"
#include "modules/props.h"

uint64_t StillCtx::size_limit() const { return fm_end_limit(start, medium_end, max_file_size, 0); }

uint64_t StillCtx::next_strong(uint64_t after, uint64_t limit, const std::vector<uint64_t> *excluded) const {
  if (!cbr) return 0;
  Span s{};
  if (!cbr_next_strong_start(cbr, excluded, after, limit, FM_STRONG_STRENGTH, &s)) return 0;
  if (s.start <= after || (limit && s.start >= limit)) return 0;
  return s.start;
}

uint64_t StillCtx::end_limit() const {
  uint64_t lim = size_limit();
  return fm_end_limit(start, lim, 0, next_strong(start, lim));
}

void still_accept_only(uint8_t accept[256], std::initializer_list<uint8_t> bytes) {
  if (bytes.size() == 0) return;
  uint8_t keep[256] = {};
  for (uint8_t b : bytes) keep[b] = accept[b];
  std::memcpy(accept, keep, 256);
}

namespace {

struct StillState {
  const StillModule *desc;
  uint32_t spare_starts = 0;
};

StillState *sstate(FileModule *m) { return static_cast<StillState *>(m->state); }
const StillModule *sdesc(FileModule *m) { return sstate(m) ? sstate(m)->desc : nullptr; }

void count_start(FileModule *m) {
  if (m->starts) display_var_add<uint32_t>(m->starts, 1);
  else if (sstate(m)) ++sstate(m)->spare_starts;
}

void zero_starts(FileModule *m) {
  if (m->starts) display_var_store<uint32_t>(m->starts, 0);
  if (sstate(m)) sstate(m)->spare_starts = 0;
}

uint32_t slot_match_start(FileModule *m, const uint8_t *buf, int32_t len) {
  const StillModule *d = sdesc(m);
  return d ? d->match(buf, len) : 0;
}

int slot_block_match(FileModule *m) {
  if (!m->enabled || !m->block) return 0;
  uint32_t w = slot_match_start(m, m->block, std::max(m->block_len, m->block_avail));
  if (fm_match_strength(w) <= 0) return 0;
  fm_write_start_span(m, w);
  count_start(m);
  return 1;
}

int slot_parse_span(FileModule *m) {
  CbrContext *c = m->cbr;
  const StillModule *d = sdesc(m);
  if (!c || !d || !m->medium) return STILL_REJECT;
  Span &s = c->span;
  s.end = s.start;
  s.fm_id = m->fm_id;
  s.flags = SPAN_START | SPAN_PARSED;
  StillResult r = still_measure(d, still_context(m, m->medium, c, s.start));
  if (r.status != STILL_OK && !r.keep) return r.status;
  s.end = std::max(r.end, s.start);
  s.flags = static_cast<uint8_t>(SPAN_START | SPAN_PARSED | (r.flags & SPAN_END_FOUND));
  if (r.status != STILL_OK) s.flags |= SPAN_BAD;
  s.subtype = r.subtype;
  s.dim1 = r.width;
  s.dim2 = r.height;
  s.date = r.date;
  s.type_code = r.type_code;
  s.creator_code = r.creator_code;
  m->cand_end = s.end;
  m->cand_fence = r.fence ? r.fence : (r.status == STILL_OK ? s.end : s.start);
  cbr_raise_fence(c, m->cand_fence);
  cbr_write_span(c);
  count_start(m);
  return r.status;
}

int slot_load_props(FileModule *m) {
  const StillModule *d = sdesc(m);
  if (!d) return -1;
  if (PropNode *node = prop_node(d->prop_node, true)) {
    prop_node_set_display_name(node, d->display_name);
    prop_node_add_source(node, 0);
    m->enabled = prop_get_int(node, PK_ENABLED, 1, PROP_INHERIT) != 0;
    m->max_file_size = prop_get_int(node, PK_MAX_FILE_SIZE, d->default_max_size, PROP_INHERIT);
    // The module's own minimum, not the image category's: read without inheritance.
    m->min_image_dim = d->default_min_dim > 0
                           ? static_cast<int32_t>(prop_get_int(node, PK_MIN_IMAGE_DIM, d->default_min_dim, 0))
                           : 0;
  }
  if (m->max_file_size < 0) m->max_file_size = 0;
  m->name = d->short_name;
  if (!m->starts) {
    void *storage = nullptr;
    if (find_add_display_var(d->starts_var, kDvUInt32, fm_cbr_name(), "%u", &storage) == 0 && storage)
      m->starts = static_cast<uint32_t *>(storage);
  }
  for (uint16_t i = 0; i < std::max<size_t>(1, d->extensions.size()); ++i) fm_register_path(m, d->folder, i);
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

int slot_report_counts(FileModule *m, std::vector<std::pair<int, uint32_t>> *out) {
  uint32_t n = m->starts ? *m->starts : (sstate(m) ? sstate(m)->spare_starts : 0);
  if (n && out) out->emplace_back(0, n);
  return 0;
}

int slot_name_patterns(FileModule *m, std::vector<std::string> *out) {
  const StillModule *d = sdesc(m);
  if (!d || !out) return 0;
  for (const char *e : d->extensions) {
    std::string lo = e, up = e;
    for (char &ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    out->push_back("*." + lo);
    out->push_back("*." + up);
  }
  return 0;
}

int slot_identify_buffer(FileModule *m, const uint8_t *buf, int32_t len, std::vector<std::string> *out) {
  const StillModule *d = sdesc(m);
  if (!d || fm_match_strength(d->match(buf, len)) <= 0) return 0;
  if (out) out->push_back(d->folder);
  return 1;
}

int slot_scan_buffer(FileModule *m, const uint8_t *buf, int32_t len, std::vector<std::string> *out, int) {
  for (int32_t off = 0; buf && len - off >= 512; off += 512)
    if (slot_identify_buffer(m, buf + off, len - off, out)) return 1;
  return 0;
}

int slot_name_format(FileModule *m, const FileTypeEntry *, const Span *span, char *name, const char *,
                     const char *seq, const char *) {
  const StillModule *d = sdesc(m);
  if (!d || !span || !name) return -1;
  std::string text = d->name(*span, seq ? seq : "");
  copy_bounded(name, 256, text.c_str(), text.size());
  return 0;
}

int slot_name_file(FileModule *m, const Span *span) {
  const StillModule *d = sdesc(m);
  if (!d || !span) return -1;
  CatFolder *folder = catb_folder_for_path(d->folder);
  if (!folder) return -1;
  std::string name = d->name(*span, catb_sequence_text(folder).c_str());
  if (span->date != 0) return catb_add_file(folder, name.c_str(), *span, span->date);
  return catb_add_file_now(folder, name.c_str(), *span);
}

void free_state(FileModule *m) {
  delete sstate(m);
  m->state = nullptr;
}

}  // namespace

StillCtx still_context(FileModule *m, md *medium, CbrContext *cbr, uint64_t start) {
  StillCtx ctx;
  ctx.medium = medium;
  ctx.cbr = cbr;
  ctx.start = start;
  if (cbr && cbr->medium_size) {
    ctx.medium_end = cbr->medium_size;
  } else if (medium) {
    int64_t size = media_size(medium);
    ctx.medium_end = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  if (m) {
    ctx.max_file_size = m->max_file_size;
    ctx.min_image_dim = m->min_image_dim;
  }
  return ctx;
}

StillResult still_measure(const StillModule *desc, const StillCtx &ctx) {
  StillResult r;
  r.end = ctx.start;
  if (!desc || !ctx.medium) {
    r.reason = "null media";
    return r;
  }
  desc->measure(ctx, &r);
  return r;
}

FileModule *still_register(const StillModule *desc) {
  FileModule *m = fm_get_or_create(fm_id(desc->code));
  if (!m) return nullptr;
  if (!m->state) {
    m->state = new StillState{desc};
    m->free_state = free_state;
  }
  m->ops.start_bytes = desc->start_bytes;
  m->ops.match_start = slot_match_start;
  m->ops.block_match = slot_block_match;
  m->ops.parse_span = slot_parse_span;
  m->ops.identify_buffer = slot_identify_buffer;
  m->ops.scan_buffer = slot_scan_buffer;
  m->ops.load_props = slot_load_props;
  m->ops.reload_props = slot_reload_props;
  m->ops.scan_begin = slot_scan_begin;
  m->ops.report_counts = slot_report_counts;
  m->ops.name_patterns = slot_name_patterns;
  m->ops.name_format = slot_name_format;
  m->ops.name_file = slot_name_file;
  slot_load_props(m);
  return m;
}
