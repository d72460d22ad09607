// The file-module framework: registry, file types and the path registry, module sources,
// the start-byte prefilter and block dispatch, the default block match, parse, property
// loading and naming, the end limit of a candidate, and the CBR engine module.
#include "foundation/engine_state.h"
#include "modules/fm.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/display_vars.h"
#include "foundation/lstr.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "media/media.h"

// ---- Codes and spans ----

FmCode fm_code_text(uint32_t code) {
  FmCode c{};
  for (int i = 0; i < 4; ++i) c.text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  c.text[4] = '\0';
  return c;
}

void span_encode(const Span &s, uint8_t out[SPAN_BYTES]) {
  cur_put_le(out + 0, s.start, 8);
  cur_put_le(out + 8, s.end, 8);
  cur_put_le(out + 16, s.fm_id, 4);
  out[20] = s.flags;
  out[21] = s.reserved1;
  cur_put_le(out + 22, s.subtype, 2);
  cur_put_le(out + 24, s.match, 4);
  cur_put_le(out + 28, s.type_code, 4);
  cur_put_le(out + 32, s.creator_code, 4);
  cur_put_le(out + 36, s.duration, 4);
  cur_put_le(out + 40, s.dim1, 4);
  cur_put_le(out + 44, s.dim2, 4);
  cur_put_le(out + 48, s.date, 4);
  cur_put_le(out + 52, s.extra, 4);
}

Span span_decode(const uint8_t in[SPAN_BYTES]) {
  Span s{};
  s.start = cur_get_le(in + 0, 8);
  s.end = cur_get_le(in + 8, 8);
  s.fm_id = static_cast<uint32_t>(cur_get_le(in + 16, 4));
  s.flags = in[20];
  s.reserved1 = in[21];
  s.subtype = static_cast<uint16_t>(cur_get_le(in + 22, 2));
  s.match = static_cast<uint32_t>(cur_get_le(in + 24, 4));
  s.type_code = static_cast<uint32_t>(cur_get_le(in + 28, 4));
  s.creator_code = static_cast<uint32_t>(cur_get_le(in + 32, 4));
  s.duration = static_cast<uint32_t>(cur_get_le(in + 36, 4));
  s.dim1 = static_cast<uint32_t>(cur_get_le(in + 40, 4));
  s.dim2 = static_cast<uint32_t>(cur_get_le(in + 44, 4));
  s.date = static_cast<uint32_t>(cur_get_le(in + 48, 4));
  s.extra = static_cast<uint32_t>(cur_get_le(in + 52, 4));
  return s;
}

// ---- The carving sink ----

namespace {
const FmSinkOps *g_sink = nullptr;
}  // namespace

void fm_set_sink(const FmSinkOps *ops) { g_sink = ops; }

Span *fm_sink_span(CarveContext *cbr) { return cbr && g_sink ? g_sink->span(cbr) : nullptr; }

int fm_sink_write(CarveContext *cbr) { return cbr && g_sink ? g_sink->write_span(cbr) : 0; }

uint64_t fm_next_strong_start(const FmScan *scan, uint64_t offset, uint64_t limit,
                              const std::vector<uint64_t> *excluded) {
  if (!scan || !scan->cbr || !g_sink) return 0;
  if (excluded && !excluded->empty() && g_sink->strong_start_except)
    return g_sink->strong_start_except(scan->cbr, excluded, offset, limit);
  return g_sink->strong_start_after(scan->cbr, offset, limit);
}

uint64_t fm_medium_size(const FmScan *scan) {
  if (!scan) return 0;
  if (scan->cbr && g_sink && g_sink->medium_size(scan->cbr)) return g_sink->medium_size(scan->cbr);
  if (!scan->medium) return 0;
  int64_t size = media_size(scan->medium);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

FmCandidate fm_candidate(const FmScan *scan, const Span &span) {
  FmCandidate c;
  c.scan = scan;
  c.start = span.start;
  c.subtype = span.subtype;
  c.end = span.start;
  return c;
}

int64_t fm_sink_append_name(CarveContext *cbr, const char *name) {
  return cbr && g_sink && g_sink->append_name ? g_sink->append_name(cbr, name) : -1;
}

std::string fm_sink_read_name(CarveContext *cbr, int64_t offset) {
  return cbr && g_sink && g_sink->read_name ? g_sink->read_name(cbr, offset) : std::string();
}

void fm_sink_raise_fence(CarveContext *cbr, uint64_t offset) {
  if (cbr && g_sink) g_sink->raise_fence(cbr, offset);
}

// ---- Registry state ----
//
// The registry changes only at engine creation (and in tests); scans read it without a lock.
// Everything the fm_ functions keep lives in one FmRegistry, a record of the engine's state
// (foundation/engine_state.h): each engine has its own, and so has every fresh state a test
// makes; benchmarks and tools that run no engine use the process's own.

namespace {

constexpr int kMaxBits = 64;

struct CaseLess {
  bool operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

}  // namespace

struct FmRegistry {
  FileModule *first = nullptr;
  FileModule *last = nullptr;
  int count = 0;
  std::array<FileModule *, kMaxBits> by_bit{};
  std::map<std::string, std::vector<uint64_t>, CaseLess> paths;
  std::map<int, FmSource> sources;
  std::atomic<bool> builtin_enabled{false};
  // "PrefsChanged" while a scan is attached waits for the scan's next pass start (or its end).
  std::atomic<bool> scan_attached{false};
  std::atomic<bool> reload_pending{false};
  // "All sizes" and the files the minimums left out since the scan started.
  std::atomic<bool> all_sizes{false};
  std::atomic<uint32_t> small_pictures{0}, short_recordings{0};
  // The counters of file types that found no room among the display variables.
  std::vector<std::unique_ptr<uint64_t>> spare_counters;

  FmRegistry() = default;
  FmRegistry(const FmRegistry &) = delete;
  FmRegistry &operator=(const FmRegistry &) = delete;
  ~FmRegistry();
};

namespace {

// The modules hold pointers into the property tree and the display variables, so their slot
// comes after those two and is freed first.
FmRegistry &reg() { return engine_state_record<FmRegistry>(kStateModules); }

constexpr const char *kFileModules = "File Modules";
constexpr const char *kScanning = "Scanning";
constexpr const char *kCarveName = lstr_text("Reconstructed Files");
constexpr const char *kSourceSection = "FM_Src";

void renumber() {
  FmRegistry &registry = reg();
  registry.by_bit.fill(nullptr);
  int i = 0;
  for (FileModule *m = registry.first; m; m = m->next, ++i) {
    m->bit = i < kMaxBits ? i : -1;
    if (i < kMaxBits) registry.by_bit[static_cast<size_t>(i)] = m;
  }
}

FileModule *append_new(uint32_t id) {
  FmRegistry &registry = reg();
  auto *m = new FileModule();
  m->fm_id = id;
  if (registry.last) registry.last->next = m;
  else registry.first = m;
  registry.last = m;
  ++registry.count;
  renumber();
  return m;
}

void free_module(FileModule *m) {
  for (FileTypeEntry *t : m->types) delete t;
  delete m;
}

}  // namespace

FileModule *fm_find(uint32_t id) {
  FmRegistry &registry = reg();
  for (FileModule *m = registry.first; m; m = m->next)
    if (m->fm_id == id) return m;
  return nullptr;
}

FileModule *fil_module_new(uint32_t id, const FmSimpleOps *ops) {
  if (id == 0 || ops == nullptr) {
    trace_report("%s: Invalid input\n", "fil_module_new");
    return nullptr;
  }
  if (fm_find(id)) {
    trace_report("%s: Existing module with id 0x%08X\n", "fil_module_new", id);
    return nullptr;
  }
  FileModule *m = append_new(id);
  m->ops.start_bytes = ops->start_bytes;
  m->ops.match_start = ops->match_start;
  m->ops.parse = ops->parse;
  m->ops.name_format = ops->name_format;
  return m;
}

FileModule *fm_get_or_create(uint32_t id) {
  if (id == 0) return nullptr;
  if (FileModule *m = fm_find(id)) return m;
  return append_new(id);
}

FileModule *fm_first() { return reg().first; }
int fm_count() { return reg().count; }

void fm_remove(FileModule *m) {
  FmRegistry &registry = reg();
  if (!m) return;
  FileModule *prev = nullptr;
  for (FileModule *p = registry.first; p; prev = p, p = p->next) {
    if (p != m) continue;
    if (prev) prev->next = p->next;
    else registry.first = p->next;
    if (registry.last == p) registry.last = prev;
    --registry.count;
    for (auto &entry : registry.paths) {
      auto &v = entry.second;
      v.erase(std::remove_if(v.begin(), v.end(), [&](uint64_t x) { return (x >> 16) == m->fm_id; }), v.end());
    }
    free_module(p);
    renumber();
    return;
  }
}

namespace {
void on_prefs_changed(const char *, void *, void *);
}

FmRegistry::~FmRegistry() {
  bus_unobserve(kEventPrefsChanged, on_prefs_changed, this);
  while (first) {
    FileModule *n = first->next;
    free_module(first);
    first = n;
  }
}

// ---- Path registry ----

void fm_register_path(FileModule *m, const char *folder, int subtype) {
  FmRegistry &registry = reg();
  if (!m || !folder || !*folder || subtype < 0 || subtype > 0xFFFF) return;
  uint64_t pair = (static_cast<uint64_t>(m->fm_id) << 16) | static_cast<uint64_t>(subtype);
  std::string path(folder);
  while (!path.empty()) {
    auto &v = registry.paths[path];
    if (std::find(v.begin(), v.end(), pair) == v.end()) v.push_back(pair);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path.erase(slash);
  }
}

std::vector<uint64_t> fm_path_pairs(const char *folder) {
  FmRegistry &registry = reg();
  if (!folder) return {};
  auto it = registry.paths.find(folder);
  return it == registry.paths.end() ? std::vector<uint64_t>{} : it->second;
}

// ---- File types ----

namespace {

uint32_t *make_counter(const std::string &display_name) {
  void *storage = nullptr;
  if (find_add_display_var(display_name.c_str(), kDvUInt32, kCarveName, "%u", &storage) != 0 || !storage) {
    // The table is full or the name is taken by another type: count privately.
    auto &spare = reg().spare_counters;
    spare.push_back(std::make_unique<uint64_t>(0));
    storage = spare.back().get();
  }
  return static_cast<uint32_t *>(storage);
}

int source_of(const FileModule *m) { return m->other_source ? static_cast<int>(m->other_source) : 0; }

}  // namespace

FileTypeEntry *fm_add_file_type(FileModule *m, int subtype, const char *sample_path, int64_t default_max_size) {
  if (!m || !sample_path || subtype < 0 || subtype > 0xFFFF) return nullptr;
  std::string sample(sample_path);
  size_t slash = sample.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= sample.size()) {
    print_message("Bad file type sample path \"%s\"", sample_path);
    return nullptr;
  }
  std::string folder = sample.substr(0, slash);
  std::string file = sample.substr(slash + 1);
  size_t dot = file.rfind('.');
  std::string prefix = dot == std::string::npos ? file : file.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : file.substr(dot + 1);
  std::string node_path = std::string(kFileModules) + "/" + folder;
  PropNode *node = prop_node(node_path.c_str(), true);
  if (!node) {
    print_message("Bad file type sample path \"%s\"", sample_path);
    return nullptr;
  }
  std::string display = folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
  prop_node_set_display_name(node, display.c_str());
  prop_node_add_source(node, source_of(m));

  auto *t = new FileTypeEntry();
  t->subtype = subtype;
  t->folder = folder;
  t->prefix = prefix;
  t->extension = ext;
  t->default_max_size = default_max_size;
  t->max_file_size = default_max_size;
  t->counter = make_counter(display);
  t->prop = node;
  t->module = m;
  if (static_cast<size_t>(subtype) >= m->types.size()) m->types.resize(static_cast<size_t>(subtype) + 1, nullptr);
  delete m->types[static_cast<size_t>(subtype)];
  m->types[static_cast<size_t>(subtype)] = t;
  fm_register_path(m, folder.c_str(), subtype);
  return t;
}

// ---- Module sources ----

int fm_source_register(int index, const char *key, const char *name, const char *group, uint32_t flags) {
  FmRegistry &registry = reg();
  if (index < 0 || index > 511) {
    add_error(kErrModuleSourceIndex);
    print_message("Error: bad FM source index = %d", index);
    return kVKStatusFailed;
  }
  FmSource s;
  s.index = index;
  s.flags = flags;
  s.key = std::string(key ? key : "").substr(0, 31);
  s.name = std::string(name ? name : "").substr(0, 31);
  s.group = std::string(group ? group : "").substr(0, 63);
  registry.sources[index] = std::move(s);
  if (index == 0) registry.builtin_enabled = (flags & FM_SRC_ENABLED) != 0;
  return 0;
}

const FmSource *fm_source(int index) {
  FmRegistry &registry = reg();
  auto it = registry.sources.find(index);
  return it == registry.sources.end() ? nullptr : &it->second;
}

bool fm_builtin_enabled() { return reg().builtin_enabled.load(std::memory_order_relaxed); }

namespace {

// The preferences store cannot hold an empty key: the built-in source's empty key is kept
// under its name.
std::string source_pref_key(const FmSource &s) { return s.key.empty() ? s.name : s.key; }

}  // namespace

void fm_reload_builtin_enabled() {
  FmRegistry &registry = reg();
  auto it = registry.sources.find(0);
  if (it == registry.sources.end()) {
    registry.builtin_enabled = false;
    return;
  }
  FmSource &s = it->second;
  int64_t v = 1;
  if (prefs_get_int64(kSourceSection, source_pref_key(s).c_str(), &v) == 0 && v == 0) {
    if (s.flags & FM_SRC_ENABLED) trace_report("Built-in FMs disabled by user preference");
    s.flags &= ~static_cast<uint32_t>(FM_SRC_ENABLED);
  } else {
    s.flags |= FM_SRC_ENABLED;
  }
  registry.builtin_enabled = (s.flags & FM_SRC_ENABLED) != 0;
}

// ---- Properties of modules ----

namespace {

int default_load_props(FileModule *m) {
  bool any = false;
  bool first = true;
  for (FileTypeEntry *t : m->types) {
    if (!t || !t->prop) continue;
    t->enabled = prop_get_int(t->prop, PK_ENABLED, 1, PROP_INHERIT) != 0;
    any = any || t->enabled;
    // Size and dimension limits: the module's own default unless the user set this node.
    t->max_file_size = prop_get_int(t->prop, PK_MAX_FILE_SIZE, t->default_max_size, 0);
    if (t->default_min_dim > 0)
      t->min_image_dim = static_cast<int32_t>(prop_get_int(t->prop, PK_MIN_IMAGE_DIM, t->default_min_dim, 0));
    if (fm_all_sizes()) t->min_image_dim = 0;
    if (first) {
      m->max_file_size = t->max_file_size;
      m->min_image_dim = t->min_image_dim;
      first = false;
    }
  }
  // A module without file types keeps its own enabled flag.
  if (!m->types.empty()) m->enabled = any ? 1 : 0;
  return 0;
}

void load_module(FileModule *m) {
  if (m->ops.load_props) m->ops.load_props(m);
  else default_load_props(m);
}

void zero_counters(FileModule *m) {
  if (m->starts) display_var_store<uint32_t>(m->starts, 0);
  for (FileTypeEntry *t : m->types)
    if (t && t->counter) display_var_store<uint32_t>(t->counter, 0);
}

void load_all(FmRegistry &registry) {
  registry.reload_pending = false;
  for (FileModule *m = registry.first; m; m = m->next) load_module(m);
}

// Runs on the thread that changed a property; serialised with a scan's pass start by the
// properties mutex. When the mutex is busy, its holder is a scan applying the properties or
// another change whose own notification reloads after it: the reload is only noted then (a
// blocking wait could deadlock a holder that releases held notifications).
void on_prefs_changed(const char *, void *, void *user) {
  auto *registry = static_cast<FmRegistry *>(user);
  std::unique_lock<std::mutex> lock(prefs_properties_mutex(), std::try_to_lock);
  if (!lock.owns_lock() || registry->scan_attached.load()) {
    registry->reload_pending = true;  // applied at the next pass start or when the scan ends
    return;
  }
  load_all(*registry);
}

}  // namespace

void fm_load_all() { load_all(reg()); }

void fm_set_all_sizes(bool on) { reg().all_sizes = on; }

bool fm_all_sizes() { return reg().all_sizes; }

void fm_count_left_out(FileModule *m) {
  FmRegistry &registry = reg();
  std::string folder = m && m->desc ? fm_type_folder(m, 0) : std::string();
  if (folder.empty() && m && !m->types.empty() && m->types[0]) folder = m->types[0]->folder;
  const bool recording = folder.rfind("Audio", 0) == 0 || folder.rfind("Movies", 0) == 0;
  ++(recording ? registry.short_recordings : registry.small_pictures);
}

FmLeftOut fm_left_out() {
  FmRegistry &registry = reg();
  return FmLeftOut{registry.small_pictures, registry.short_recordings};
}

void fm_reload_all() {
  FmRegistry &registry = reg();
  registry.reload_pending = false;
  fm_reload_builtin_enabled();
  for (FileModule *m = registry.first; m; m = m->next) {
    if (m->ops.reload_props) {
      m->ops.reload_props(m);
    } else {
      load_module(m);
      if (m->fs_type == kFsContent) zero_counters(m);
    }
  }
}

// ---- Dispatchers ----

void fm_attach_scan(FmScan *record, void *scan, Medium *medium, CarveContext *cbr) {
  FmRegistry &registry = reg();
  registry.small_pictures = 0;
  registry.short_recordings = 0;
  registry.scan_attached = scan != nullptr || cbr != nullptr;
  if (record) *record = FmScan{scan, medium, cbr};
}

void fm_detach_scan(FmScan *record) {
  FmRegistry &registry = reg();
  if (record) *record = FmScan{};
  registry.scan_attached = false;
  if (registry.reload_pending.exchange(false)) fm_load_all();
}

void fm_scan_begin() {
  FmRegistry &registry = reg();
  for (FileModule *m = registry.first; m; m = m->next)
    if (m->ops.scan_begin) m->ops.scan_begin(m);
}

int fm_post_scan(const FmScan *scan) {
  FmRegistry &registry = reg();
  const FmScan none;
  int first = 0;
  for (FileModule *m = registry.first; m; m = m->next) {
    if (!m->ops.post_scan) continue;
    int st = m->ops.post_scan(m, scan ? scan : &none);
    // A file-system module's failure (its tree of found files lost) fails the scan.
    if (m->fs_module && st < 0 && first == 0) first = st;
  }
  return first;
}

std::vector<std::string> fm_name_patterns() {
  FmRegistry &registry = reg();
  std::vector<std::string> out;
  auto add = [&](const std::string &p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (FileModule *m = registry.first; m; m = m->next) {
    if (m->ops.name_patterns) {
      std::vector<std::string> mine;
      m->ops.name_patterns(m, &mine);
      for (const auto &p : mine) add(p);
      continue;
    }
    for (FileTypeEntry *t : m->types) {
      if (!t || t->extension.empty()) continue;
      std::string lo = t->extension, up = t->extension;
      for (char &c : lo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char &c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      add("*." + lo);
      add("*." + up);
    }
  }
  return out;
}

// ---- Prefilter and block dispatch ----

void fm_build_preselect(FmPreselect *masks) {
  FmRegistry &registry = reg();
  if (!masks) return;
  std::memset(masks, 0, sizeof(FmPreselect));
  for (int p = 0; p < 8; ++p) {
    int a = 0;
    for (FileModule *m = registry.first; m; m = m->next, ++a) {
      if (a >= kMaxBits) {
        trace_report("ERROR: Too many FMs for implementation, maximum = 63");
        break;
      }
      uint8_t accept[256];
      std::memset(accept, 1, sizeof accept);
      if (m->desc) fm_descriptor_start_bytes(m->desc, p, accept);
      else if (m->ops.start_bytes) m->ops.start_bytes(p, accept);
      uint64_t bit = uint64_t{1} << a;
      for (int b = 0; b < 256; ++b)
        if (accept[b]) (*masks)[p][b] |= bit;
    }
  }
}

int fm_block_dispatch(const FmScan *scan, const FmPreselect &masks, uint64_t offset, const uint8_t *block,
                      int32_t len, int32_t avail, uint32_t flags) {
  uint64_t set = fm_candidates(masks, block);
  if (set == 0) return 0;
  FmRegistry &registry = reg();
  const FmScan none;
  if (!scan) scan = &none;
  const bool builtin = registry.builtin_enabled.load(std::memory_order_relaxed);
  int matched = 0;
  while (set) {
    int a = std::countr_zero(set);
    set &= set - 1;
    FileModule *m = registry.by_bit[static_cast<size_t>(a)];
    if (!m) continue;
    if (!builtin && !m->other_source && !m->other_source2 && !m->fs_module) continue;
    if (m->fs_module && (flags & FM_DISPATCH_DELETED_SCAN)) continue;
    if (Span *current = fm_sink_span(scan->cbr)) *current = Span{};
    FmCandidate c;
    c.scan = scan;
    c.start = offset;
    c.end = offset;
    c.block = block;
    c.block_len = len;
    c.block_avail = avail;
    int rc = m->ops.block_match ? m->ops.block_match(m, &c) : fm_default_block_match(m, &c);
    if (rc > 0) ++matched;
  }
  return matched;
}

namespace {

void count_type(FileModule *m, int subtype) {
  if (subtype >= 0 && static_cast<size_t>(subtype) < m->types.size() && m->types[static_cast<size_t>(subtype)] &&
      m->types[static_cast<size_t>(subtype)]->counter)
    display_var_add<uint32_t>(m->types[static_cast<size_t>(subtype)]->counter, 1);
}

}  // namespace

int fm_write_start_span(FileModule *m, const FmCandidate &c, uint32_t match) {
  if (!m) return kVKStatusFailed;
  Span s{};
  s.start = c.start;
  s.end = c.start;
  s.fm_id = m->fm_id;
  s.flags = SPAN_START;
  s.subtype = c.subtype;
  s.match = match;
  CarveContext *cbr = c.scan ? c.scan->cbr : nullptr;
  int rc = 0;
  if (Span *current = fm_sink_span(cbr)) {
    *current = s;
    rc = fm_sink_write(cbr);
  }
  count_type(m, c.subtype);
  return rc;
}

int fm_default_block_match(FileModule *m, FmCandidate *c) {
  if (!m || !c || !m->enabled || !m->ops.match_start || !c->block) return 0;
  uint32_t w = m->ops.match_start(m, c->block, c->block_len);
  if (fm_match_strength(w) <= 0) return 0;
  fm_write_start_span(m, *c, w);
  return 1;
}

int fm_default_parse_span(FileModule *m, FmCandidate *c) {
  if (!m || !c || !c->scan || !m->ops.parse || !c->scan->medium || !c->scan->cbr) return FM_NOT_THIS;
  CarveContext *cbr = c->scan->cbr;
  Medium *medium = c->scan->medium;
  Span *current = fm_sink_span(cbr);
  if (!current) return FM_NOT_THIS;
  Span &s = *current;
  if (s.start > static_cast<uint64_t>(INT64_MAX) || media_seek(medium, static_cast<int64_t>(s.start)) != 0)
    return FM_NOT_THIS;
  s.end = 0;
  s.fm_id = m->fm_id;
  s.flags = SPAN_START | SPAN_PARSED;
  c->subtype = s.subtype;
  c->start = s.start;
  c->end = s.start;
  int rc = m->ops.parse(m, c, &s);
  if (rc != 0) return rc;
  // A module's parse never reports an end before the start it was given.
  s.end = std::max(c->end, s.start);
  s.subtype = c->subtype;
  fm_sink_write(cbr);  // a failed write is recorded there; the parse goes on
  fm_sink_raise_fence(cbr, s.end);
  count_type(m, s.subtype);
  return 0;
}

int fm_parse_span(FileModule *m, FmCandidate *c) {
  if (!m || !c) return FM_NOT_THIS;
  return m->ops.parse_span ? m->ops.parse_span(m, c) : fm_default_parse_span(m, c);
}

// ---- End limit ----

uint64_t fm_end_limit(uint64_t start, uint64_t medium_end, int64_t max_file_size, uint64_t next_strong_start) {
  uint64_t lim = medium_end;
  uint64_t e;
  if (max_file_size > 0 && cur_add(start, static_cast<uint64_t>(max_file_size), &e) && (lim == 0 || e < lim))
    lim = e;
  if (next_strong_start > start && (lim == 0 || next_strong_start < lim)) lim = next_strong_start;
  return lim;
}

FmLimits fm_limits(const FmScan *scan, Medium *medium, uint64_t start, int64_t max_file_size, bool next_start,
                   const std::vector<uint64_t> *excluded) {
  FmLimits l;
  if (uint64_t size = scan && scan->medium == medium ? fm_medium_size(scan) : 0) {
    l.medium_end = size;
  } else if (medium) {
    int64_t size = media_size(medium);
    l.medium_end = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  if (max_file_size > 0 && !cur_add(start, static_cast<uint64_t>(max_file_size), &l.size_end)) l.size_end = 0;
  l.size_limit = fm_end_limit(start, l.medium_end, max_file_size, 0);
  l.end_limit = l.size_limit;
  if (next_start && scan && scan->cbr) {
    const uint64_t next = fm_next_strong_start(scan, start, l.size_limit, excluded);
    if (next > start && (l.size_limit == 0 || next < l.size_limit)) l.end_limit = next;
  }
  return l;
}

uint64_t fm_candidate_end_limit(const FileModule *m, const FmCandidate &c) {
  if (!m) return 0;
  int64_t max = m->max_file_size;
  if (c.subtype < m->types.size() && m->types[c.subtype]) max = m->types[c.subtype]->max_file_size;
  return fm_limits(c.scan, c.scan ? c.scan->medium : nullptr, c.start, max).end_limit;
}

// ---- Naming ----

std::string fm_default_file_name(FileModule *m, const Span &span, uint32_t sequence) {
  const FileTypeEntry *t = nullptr;
  if (m && span.subtype < m->types.size()) t = m->types[span.subtype];
  std::string prefix = t ? t->prefix : std::string();
  std::string ext = t ? t->extension : std::string();
  char seq[16];
  std::snprintf(seq, sizeof seq, "%0*u", 5, sequence);
  if (m && m->ops.name_format) {
    char name[256] = {};
    if (m->ops.name_format(m, t, &span, name, prefix.c_str(), seq, ext.c_str()) == 0) {
      name[255] = '\0';
      if (name[0]) return name;
    }
  }
  return ext.empty() ? prefix + seq : prefix + seq + "." + ext;
}

// ---- The CBR engine module and registration ----

namespace {

int carve_post_scan_slot(FileModule *, const FmScan *scan) {
  return scan->cbr && g_sink ? g_sink->post_scan(scan->cbr) : 0;
}

// Never a file start: the engine's own module takes part in no block match.
void carve_start_bytes(int, uint8_t accept[256]) { std::memset(accept, 0, 256); }

void make_category_defaults();

// The engine's module loads first: after a reset of the properties the category defaults are
// specified again before any module reads through them, so a category switch still reaches
// its modules.
int carve_load_props(FileModule *m) {
  make_category_defaults();
  m->enabled = 1;
  return 0;
}

void make_category_defaults() {
  struct Category {
    const char *name;
    int64_t max_size;
    int32_t min_dim;
  };
  static const Category kCategories[] = {
      {"Images", 1073741824LL, 64}, {"Movies", 10737418240LL, 64}, {"Audio", 1073741824LL, 0},
      {"Documents", 1073741824LL, 0}, {"Mail", 1073741824LL, 0},   {"Misc", 1073741824LL, 0},
  };
  PropNode *top = prop_node(kFileModules, true);
  prop_node_add_source(top, 0);
  prop_get_int(top, PK_ENABLED, 1, PROP_INHERIT | PROP_MARK);
  prop_get_int(top, PK_MAX_FILE_SIZE, 104857600LL, PROP_INHERIT | PROP_MARK);
  for (const Category &c : kCategories) {
    PropNode *n = prop_node((std::string(kFileModules) + "/" + c.name).c_str(), true);
    if (!n) continue;
    prop_node_add_source(n, 0);
    prop_get_int(n, PK_ENABLED, 1, PROP_INHERIT);
    prop_get_int(n, PK_MAX_FILE_SIZE, c.max_size, PROP_INHERIT);
    if (c.min_dim) prop_get_int(n, PK_MIN_IMAGE_DIM, c.min_dim, 0);
  }
  if (PropNode *text = prop_node((std::string(kFileModules) + "/Text").c_str(), true)) prop_node_add_source(text, 0);
  PropNode *scanning = prop_node(kScanning, true);
  if (scanning) prop_get_int(scanning, PK_MAX_DIR_ENTRIES, 10000, PROP_MARK);
  PropNode *cbr = prop_node((std::string(kScanning) + "/" + kCarveName).c_str(), true);
  if (cbr) {
    prop_node_set_display_name(cbr, kCarveName);
    prop_get_int(cbr, PK_MAX_DIR_ENTRIES, 10000, 0);
  }
}

FileModule *create_cbr_module() {
  FileModule *m = fm_get_or_create(FM_ID_CBR);
  m->fs_module = 1;
  m->fs_type = kFsCbr;
  m->name = kCarveName;
  m->ops.post_scan = carve_post_scan_slot;
  m->ops.start_bytes = carve_start_bytes;
  m->ops.load_props = carve_load_props;
  bus_observe(kEventPrefsChanged, on_prefs_changed, &reg());  // once per registry
  m->ops.load_props(m);
  return m;
}

}  // namespace

const char *fm_cbr_name() { return lstr(kCarveName); }

int64_t fm_cbr_max_dir_entries() {
  PropNode *n = prop_node((std::string(kScanning) + "/" + kCarveName).c_str(), true);
  return n ? prop_get_int(n, PK_MAX_DIR_ENTRIES, 10000, 0) : 10000;
}

void fm_register_all() {
  if (fm_find(FM_ID_CBR)) {
    // Called again in the same engine state (a test that changed the settings store): the
    // modules stay, their settings come from the store as it is now.
    prefs_hold();
    fm_reload_builtin_enabled();
    prop_reload_persisted();
    fm_load_all();
    prefs_release();
    return;
  }
  prefs_hold();
  if (!fm_source(0)) fm_source_register(0, "", "Built-in", "Application code", FM_SRC_ENABLED | FM_SRC_PERMANENT);
  fm_reload_builtin_enabled();
  create_cbr_module();
  if (fm_builtin_enabled())
    for (const FmDescriptor *desc : fm_builtin_descriptors()) fm_register_descriptor(desc);
  fm_load_all();
  prefs_release();
}
