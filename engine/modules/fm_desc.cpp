// Descriptor modules: the generic slots that turn a module's table and its match, parse and
// name functions into a full FileModule (block match, parse of a start span, settings,
// starts counter, name patterns, naming). The start bytes are read from the table by the
// prefilter (fm_build_preselect).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "foundation/cx_printf.h"
#include "foundation/display_vars.h"
#include "modules/fm.h"
#include "modules/props.h"

namespace {

const FmDescriptor *desc_of(const FileModule *m) { return m ? m->desc : nullptr; }

int type_count(const FmDescriptor *d) {
  int n = 0;
  while (n < FM_DESC_MAX_TYPES && d->types[n].sample_path) ++n;
  return n;
}

std::string prop_path(const FmDescriptor *d) {
  return std::string("File Modules/") + (d->types[0].sample_path ? d->types[0].sample_path : "");
}

void zero_starts(FileModule *m) {
  if (m->starts) display_var_store<uint32_t>(m->starts, 0);
}

uint32_t slot_match_start(FileModule *m, const uint8_t *buf, int32_t len) {
  const FmDescriptor *d = desc_of(m);
  return d && d->match ? d->match(m, buf, len) : 0;
}

// Modules that are disabled, or candidates with no block bytes, never match. The match reads up to
// the larger of block_len and block_avail. Only a positive match strength records a start span and
// bumps the starts counter.
int slot_block_match(FileModule *m, FmCandidate *c) {
  if (!m->enabled || !c->block) return 0;
  uint32_t w = slot_match_start(m, c->block, std::max(c->block_len, c->block_avail));
  if (fm_match_strength(w) <= 0) return 0;
  fm_write_start_span(m, *c, w);
  fm_count_start(m);
  return 1;
}

// Works on the sink's current span. The parser gets a copy with end collapsed onto start and the
// flags reset to start|parsed, so the parser itself must set how far the file reaches.
int slot_parse_span(FileModule *m, FmCandidate *cand) {
  CarveContext *c = cand->scan->cbr;
  Span *current = fm_sink_span(c);
  const FmDescriptor *d = desc_of(m);
  if (!current || !d || !d->parse) return FM_NOT_THIS;
  FmParse p;
  p.module = m;
  p.scan = cand->scan;
  p.medium = cand->scan->medium;
  p.start = current->start;
  p.span = *current;
  p.span.end = p.span.start;
  p.span.fm_id = m->fm_id;
  p.span.flags = SPAN_START | SPAN_PARSED;
  // With no medium the parser is never called and the candidate is treated as not this type.
  int rc = p.medium ? d->parse(m, &p) : FM_NOT_THIS;
  // A file below the module's minimums is counted as left out, and the caller sees it as
  // FM_NOT_THIS.
  if (rc == FM_TOO_SMALL) {
    fm_count_left_out(m);
    return FM_NOT_THIS;
  }
  // A damaged file flagged SPAN_BAD is written like a found one. The current span takes the
  // parser's copy either way; only a written span updates the candidate, the fence and the
  // counter.
  const bool write = rc == FM_FOUND || (p.span.flags & SPAN_BAD) != 0;
  *current = p.span;
  if (!write) return rc;
  Span &s = *current;
  s.flags |= SPAN_START | SPAN_PARSED;
  s.end = std::max(s.end, s.start);
  cand->end = s.end;
  cand->subtype = s.subtype;
  // FM_FENCE_AT_END puts the fence at the span's end; any other value is taken as the offset the
  // parser chose.
  fm_sink_raise_fence(c, p.fence == FM_FENCE_AT_END ? s.end : p.fence);
  fm_sink_write(c);  // a failed write is recorded there; the parse goes on
  fm_count_start(m);
  return rc;
}

// Settings come from the module's property node when it exists. Without a node, each setting keeps
// its descriptor default and the enabled, max_file_size and min_image_dim fields stay unchanged.
int slot_load_props(FileModule *m) {
  const FmDescriptor *d = desc_of(m);
  PropNode *node = prop_node(prop_path(d).c_str(), true);
  if (node) {
    if (d->settings_name) prop_node_set_display_name(node, d->settings_name);
    prop_node_add_source(node, 0);
  }
  // The settings list ends at the first negative key or at FM_DESC_MAX_SETTINGS.
  for (int i = 0; i < FM_DESC_MAX_SETTINGS && d->settings[i].key >= 0; ++i) {
    const FmSettingDesc &sd = d->settings[i];
    int64_t v = sd.value;
    if (node) {
      v = prop_get_int(node, sd.key, sd.value, sd.flags);
      // In all-sizes mode the minimum thresholds become zero, so fm_below_minimums never rejects
      // on them; min_image_dim also becomes zero through the branch below.
      if (fm_all_sizes() && (sd.key == PK_MIN_IMAGE_DIM || sd.key == PK_MIN_FILE_SIZE || sd.key == PK_MIN_DURATION))
        v = 0;
      if (sd.key == PK_ENABLED) m->enabled = v != 0;
      else if (sd.key == PK_MAX_FILE_SIZE) m->max_file_size = v;
      else if (sd.key == PK_MIN_IMAGE_DIM) m->min_image_dim = static_cast<int32_t>(v);
    }
    m->setting_values[i] = v;
  }
  if (m->max_file_size < 0) m->max_file_size = 0;
  m->name = d->display_name ? d->display_name : "";
  // The starts counter is created once and kept across reloads. Storage is used only when
  // find_add_display_var returns 0 and hands back a non-null pointer.
  if (!m->starts && d->starts_var) {
    void *storage = nullptr;
    if (find_add_display_var(d->starts_var, kDvUInt32, fm_cbr_name(), "%u", &storage) == 0 && storage)
      m->starts = static_cast<uint32_t *>(storage);
  }
  // Each type's folder is registered with its index, the same index used as span subtype.
  for (int t = 0; t < type_count(d); ++t) fm_register_path(m, fm_sample_parts(d->types[t].sample_path).folder.c_str(), t);
  return 0;
}

// A reload re-reads the settings, then clears the starts count.
int slot_reload_props(FileModule *m) {
  slot_load_props(m);
  zero_starts(m);
  return 0;
}

int slot_scan_begin(FileModule *m) {
  zero_starts(m);
  return 0;
}

// Explicit patterns win. Otherwise each type's extension gives a lower- and upper-case glob,
// skipping duplicates: a sample path "Pictures/a.Jpg" adds "*.jpg" and "*.JPG".
int slot_name_patterns(FileModule *m, std::vector<std::string> *out) {
  const FmDescriptor *d = desc_of(m);
  if (!out) return 0;
  if (d->patterns[0]) {
    for (int i = 0; i < FM_DESC_MAX_PATTERNS && d->patterns[i]; ++i) out->push_back(d->patterns[i]);
    return 0;
  }
  for (int t = 0; t < type_count(d); ++t) {
    std::string ext = fm_sample_parts(d->types[t].sample_path).extension;
    if (ext.empty()) continue;
    std::string lo = ext, up = ext;
    for (char &c : lo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char &c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string &p : {"*." + lo, "*." + up})
      if (std::find(out->begin(), out->end(), p) == out->end()) out->push_back(p);
  }
  return 0;
}

// The name is truncated to 256 bytes by copy_bounded. A null sequence is taken as empty.
int slot_name_format(FileModule *m, const FileTypeEntry *, const Span *span, char *name, const char *,
                     const char *seq, const char *) {
  if (!span || !name) return kVKStatusFailed;
  std::string text = fm_descriptor_file_name(m, *span, seq ? seq : "");
  copy_bounded(name, 256, text.c_str(), text.size());
  return 0;
}

}  // namespace

// Positions 0 to 7 only. An empty set leaves the caller's table untouched, meaning any byte.
// Otherwise the table is cleared and only the listed bytes are set to 1.
void fm_descriptor_start_bytes(const FmDescriptor *d, int pos, uint8_t accept[256]) {
  if (!d || pos < 0 || pos > 7) return;
  std::string_view set = d->start_bytes[pos];
  if (set.empty()) return;  // any byte
  std::memset(accept, 0, 256);
  for (char c : set) accept[static_cast<uint8_t>(c)] = 1;
}

// Splits at the last slash, then at the last dot of the file part only. "Pictures/a.tar.gz" gives
// folder "Pictures", prefix "a.tar", extension "gz". "README" gives only a prefix. "a.b/c" has no
// extension.
FmSampleParts fm_sample_parts(const char *sample_path) {
  FmSampleParts p;
  std::string s(sample_path ? sample_path : "");
  size_t slash = s.rfind('/');
  std::string file = slash == std::string::npos ? s : s.substr(slash + 1);
  if (slash != std::string::npos) p.folder = s.substr(0, slash);
  size_t dot = file.rfind('.');
  p.prefix = dot == std::string::npos ? file : file.substr(0, dot);
  if (dot != std::string::npos) p.extension = file.substr(dot + 1);
  return p;
}

std::string fm_type_folder(const FileModule *m, int subtype) {
  const FmDescriptor *d = desc_of(m);
  if (!d || subtype < 0 || subtype >= type_count(d)) return {};
  return fm_sample_parts(d->types[subtype].sample_path).folder;
}

// The module's own name function comes first; an empty result falls back to the sample path. A
// subtype past the type count uses type 0. Prefix "photo", sequence "0007" and extension "jpg"
// give "photo0007.jpg".
std::string fm_descriptor_file_name(FileModule *m, const Span &span, const char *sequence, CarveContext *cbr) {
  const FmDescriptor *d = desc_of(m);
  if (!d) return {};
  if (d->name) {
    std::string own = d->name(m, span, sequence ? sequence : "", cbr);
    if (!own.empty()) return own;
  }
  const int t = span.subtype < type_count(d) ? span.subtype : 0;
  FmSampleParts p = fm_sample_parts(d->types[t].sample_path);
  std::string name = p.prefix + (sequence ? sequence : "");
  return p.extension.empty() ? name : name + "." + p.extension;
}

void fm_count_start(FileModule *m) {
  if (m && m->starts) display_var_add<uint32_t>(m->starts, 1);
}

// Returns the value stored at the key's slot, or 0 when the descriptor declares no such key.
int64_t fm_setting(const FileModule *m, int key) {
  const FmDescriptor *d = desc_of(m);
  if (!d) return 0;
  for (int i = 0; i < FM_DESC_MAX_SETTINGS && d->settings[i].key >= 0; ++i)
    if (d->settings[i].key == key) return m->setting_values[i];
  return 0;
}

void fm_raise_fence(const FmScan *scan, uint64_t offset) {
  if (scan) fm_sink_raise_fence(scan->cbr, offset);
}

// Size and duration come from the settings array, while the dimension comes from the min_image_dim
// field. All three are clamped to zero or more.
FmMinimums fm_minimums(const FileModule *m) {
  FmMinimums min;
  if (!m) return min;
  min.size = std::max<int64_t>(fm_setting(m, PK_MIN_FILE_SIZE), 0);
  min.duration = std::max<int64_t>(fm_setting(m, PK_MIN_DURATION), 0);
  min.dim = std::max<int64_t>(m->min_image_dim, 0);
  return min;
}

// The size check is skipped once the result is size_checked, and an end before start counts as
// length 0. With start 1000, end 1400 and a minimum of 512, 400 bytes is too small. A negative
// duration or a zero dimension means unknown and is not judged.
bool fm_below_minimums(const FmMinimums &min, const FmResult &r, uint64_t start) {
  if (min.size > 0 && !r.size_checked && r.end - std::min(r.end, start) < static_cast<uint64_t>(min.size))
    return true;
  if (min.duration > 0 && r.duration >= 0 && r.duration < static_cast<double>(min.duration)) return true;
  auto small = [&](uint32_t dim) { return dim != 0 && static_cast<int64_t>(dim) < min.dim; };
  return min.dim > 0 && (small(r.dim1) || small(r.dim2));
}

int fm_parse_result(FileModule *m, FmParse *p, FmResult &r) {
  const uint64_t start = p->start;
  // A result that is not found passes through unchanged, unless it is flagged bad and reaches past
  // start.
  if (r.status != FM_FOUND && (!(r.flags & SPAN_BAD) || r.end <= start)) return r.status;
  if (r.end <= start) return FM_NOT_THIS;  // a file holds at least one byte
  const bool damaged = r.kept_damaged() || r.status != FM_FOUND;
  if (r.unread_from > start && r.end > r.unread_from) {
    // Another file's start among the bytes the file claims but the measure did not read: the
    // file was cut there.
    const uint64_t next = fm_next_strong_start(p->scan, r.unread_from - 1, r.end);
    // The next strong start must lie at or after unread_from, after start and before end. The file
    // is then cut there, loses SPAN_END_FOUND, becomes bad and is reported FM_NOT_THIS, yet
    // slot_parse_span still writes it because of SPAN_BAD.
    if (next > r.unread_from - 1 && next > start && next < r.end) {
      r.end = next;
      // A zero fence means unset, so the fence becomes next or an earlier fence already set.
      r.fence = std::min(r.fence ? r.fence : next, next);
      r.flags = static_cast<uint8_t>((r.flags & ~SPAN_END_FOUND) | SPAN_BAD);
      r.status = FM_NOT_THIS;
    }
  } else if (damaged) {
    // A damaged file never runs over the start of another file that the block pass found.
    const uint64_t next = fm_next_strong_start(p->scan, start, r.end);
    if (next > start && next < r.end) {
      r.end = next;
      if (r.fence > next) r.fence = next;
    }
  }
  // Minimums are checked after trimming, so a cut file can turn out too small.
  if (fm_below_minimums(fm_minimums(m), r, start)) return FM_TOO_SMALL;
  Span &s = p->span;
  const bool bad = damaged || r.kept_damaged();
  s.end = r.end;
  s.subtype = r.subtype;
  s.flags = static_cast<uint8_t>(SPAN_START | SPAN_PARSED | (r.flags & (SPAN_END_FOUND | SPAN_SUSPECT)) |
                                 (bad ? SPAN_BAD : 0));
  s.type_code = r.type_code;
  s.creator_code = r.creator_code;
  s.dim1 = r.dim1;
  s.dim2 = r.dim2;
  s.date = r.date;
  // Rounded and capped at UINT32_MAX, so 2.6 becomes 3. A duration of zero or less is stored as 0.
  s.duration = r.duration > 0 ? static_cast<uint32_t>(std::min(std::lround(r.duration), long{UINT32_MAX})) : 0;
  s.extra = r.extra;
  if (!r.name.empty() && p->scan && p->scan->cbr) {
    const int64_t off = fm_sink_append_name(p->scan->cbr, r.name.c_str());
    // The name's offset in the sink's name store replaces r.extra. It becomes 0 when the offset is
    // not in 1 to UINT32_MAX.
    s.extra = off > 0 && off <= UINT32_MAX ? static_cast<uint32_t>(off) : 0;
  }
  // An explicit fence wins. Otherwise a damaged file fences at its start and a sound file at its
  // end.
  p->fence = r.fence ? r.fence : (bad ? start : r.end);
  return r.status;
}

FileModule *fm_register_descriptor(const FmDescriptor *d) {
  // A descriptor needs a code, a first sample path, and match and parse functions.
  if (!d || !d->code || !d->types[0].sample_path || !d->match || !d->parse) return nullptr;
  FileModule *m = fm_get_or_create(fm_id(d->code));
  if (!m) return nullptr;
  m->desc = d;
  // Defaults are copied before the props load, so fm_setting answers even when no property node is
  // found.
  for (int i = 0; i < FM_DESC_MAX_SETTINGS && d->settings[i].key >= 0; ++i) m->setting_values[i] = d->settings[i].value;
  m->ops.match_start = slot_match_start;
  m->ops.block_match = slot_block_match;
  m->ops.parse_span = slot_parse_span;
  m->ops.load_props = slot_load_props;
  m->ops.reload_props = slot_reload_props;
  m->ops.scan_begin = slot_scan_begin;
  m->ops.name_patterns = slot_name_patterns;
  m->ops.name_format = slot_name_format;
  slot_load_props(m);
  return m;
}
