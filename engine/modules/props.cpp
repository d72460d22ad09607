// The engine's property tree: nodes, values, lookup with defaults and inheritance, and the
// persistence of values in the preferences store.
#include "modules/props.h"

#include <strings.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "foundation/belog.h"
#include "foundation/engine_state.h"
#include "foundation/prefs.h"

namespace {

// The largest value accepted by the 64-bit size descriptors in the table below, as their max
// field.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
// The same value as INT32_MAX, used as the max of the 32-bit integer descriptors.
constexpr int64_t kI32Max = 2147483647;

}  // namespace

// Row i must be the descriptor whose PropKey value is i, because the whole file indexes this table
// by PropKey. The columns are key, type, presentation, level, min, max, label, description and
// choices. For a text descriptor, max is the longest text in bytes that prop_set_text and
// persist_lookup accept, for example 15 for "extension".
const PropDescriptor kPropDescriptors[PK_COUNT] = {
    {"enabled", 0, 0, 3, 0, 1, "Enabled", "Enabled/Disabled. If disabled, this module will not find files.", nullptr},
    {"max_dir_entries", 1, 0, 1, 0, kI32Max, "Maximum files/folder", "Don't create more than this many files/folder.", nullptr},
    {"min_file_size", 2, 1, 3, 0, kI64Max, "Minimum file size", "Files smaller than this will be ignored.", nullptr},
    {"min_capture_size", 2, 1, 3, 0, kI64Max, "Minimum capture size", "Capture at least this many bytes after start pattern.", nullptr},
    {"max_file_size", 2, 1, 3, 0, kI64Max, "Maximum file size", "Files larger than this will be ignored. 0 = no limit.", nullptr},
    {"min_image_dim", 1, 0, 3, 0, kI32Max, "Minimum image dimension", "Movies and images with a height or width less than this will be ignored.", nullptr},
    {"max_image_dim", 1, 0, 3, 0, kI32Max, "Maximum image dimension", "Movies and images with a height or width greater than this will be ignored. 0 = no limit.", nullptr},
    {"min_duration", 1, 3, 3, 0, kI32Max, "Minimum duration", "Recordings shorter than this will be ignored.", nullptr},
    {"max_duration", 1, 3, 3, 0, kI32Max, "Maximum duration", "Recordings longer than this will be ignored. 0 = no limit.", nullptr},
    {"type_code", 1, 4, 1, 0, kI32Max, "Type code", "4-character file type code. blank = none", nullptr},
    {"creator_code", 1, 4, 1, 0, kI32Max, "Creator code", "4-character file creator code. blank = none", nullptr},
    {"max_bad_chars", 1, 0, 3, 0, kI32Max, "Maximum consec bad chars", "More than this many consecutive non-text characters will terminate the file.", nullptr},
    {"lenient_ascii", 0, 0, 3, 0, 1, "Lenient ASCII", "Relax checking on fields that are supposed to be pure ASCII characters.", nullptr},
    {"extension", 3, 0, 3, 0, 15, "Extension", "Extension to use. blank = none.", nullptr},
    {"hfs_qs_blocks", 1, 0, 1, 0, kI32Max, "HFS Quickscan Blocks", "Search this many blocks for volume header in a quickscan.", nullptr},
    {"make_items_visible", 0, 0, 1, 0, 1, "Make items visible", "When recovering an item, force its Mac invisibility flag off, and remove leading periods in names to make them visible to finder.", nullptr},
    {"clear_lock", 0, 0, 1, 0, 1, "Clear lock", "When recovering an item, force any lock bits off so the item may be renamed, deleted etc by the user.", nullptr},
    {"keep_bad_files", 0, 0, 1, 0, 1, "Keep bad files", "Keep found files in the scan results even if they appear to have bad contents or format.", nullptr},
    {"omit_empty_files", 0, 0, 1, 0, 1, "Omit empty files", "Omit zero-length files.", nullptr},
    {"fill_byte", 1, 5, 1, 0, 255, "Fill byte", "When copying and source can't be read, fill destination with this byte.", nullptr},
    {"start_repeats", 0, 0, 1, 0, 1, "Start pattern repeats", "The start pattern may recurr within the body of the file.", nullptr},
    {"max_journal_size", 2, 5, 1, 0, kI64Max, "Max journal size", "Maximum filesystem .journal file size to copy and process for deleted files.", nullptr},
    {"scan_journal", 0, 0, 1, 0, 1, "Scan HFS journal file", "Scan HFS+ .journal file (if found). This takes extra time but can sometimes locate recently deleted files by name.", nullptr},
    {"slow_detection_enabled", 0, 0, 1, 0, 1, "Detect slow reads", "Detect slow reads from drives and display a warning in the GUI.", nullptr},
    {"slow_duration_ms", 1, 0, 1, 0, 1, "Slow read time (ms)", "The read time in milliseconds required for a drive to be detected as slow.", nullptr},
    {"slow_read_suppress_count", 1, 0, 1, 0, 100, "Min slow reads", "The minimum number of slow reads for a drive required to be detected as slow (requires restarting VK).", nullptr},
    {"ebare_max_size", 2, 1, 1, 0, 0, "HFS DMG max size", "The maximum size of an HFS partition required to be detected as a raw disk image.", nullptr},
    {"enable_hfsp_attrs", 0, 0, 1, 0, 1, "Parse HFS+ attributes", "Enable or disable parsing of HFS+ attributes.", nullptr},
    {"date_time_in_name", 0, 0, 1, 0, 1, "Use DateTime in name", "Uses the EXIF TIFF DateTime as the file name.", nullptr},
    {"perm_promote", 1, 7, 1, 0, 0, "Permissions promotion", "Increases permissions for recovered files and folders.", "None:For items with no access:For all items"},
    {"chown", 1, 7, 1, 0, 0, "Change ownership", "Changes file and folder ownership to the current user.", "None:For all items"},
    {"clone_strategy", 1, 7, 1, 0, 0, "Clone strategy", "Strategy for cloning disks with bad sectors.", "Straight copy:Reverse copy:Bisect copy:Segment copy"},
    {"hfss_encoding", 1, 7, 1, 0, 0, "HFS Standard Encoding", "Encoding to use on HFS standard file names.", "System Default:MacRoman:MacJapanese"},
};

// A linear, case-sensitive strcmp scan in table order. For example, "max_file_size" gives 4
// (PK_MAX_FILE_SIZE), while "Max_File_Size" or a null key gives PK_NONE.
int prop_descriptor_index(const char *key) {
  if (!key) return PK_NONE;
  for (int i = 0; i < PK_COUNT; ++i)
    if (std::strcmp(kPropDescriptors[i].key, key) == 0) return i;
  return PK_NONE;
}

namespace {

// One value of one descriptor on one node. Only the member that matches the descriptor's type
// carries meaning: i for bool, int32 and int64, f for float, text for text. The def_ members hold
// the default named by the first read, and flags holds PV_ bits.
struct PropValue {
  int desc = 0;
  int64_t i = 0;
  double f = 0;
  std::string text;
  int64_t def_i = 0;
  double def_f = 0;
  std::string def_text;
  uint8_t flags = 0;
};

}  // namespace

// A tree node. Its children are kept sorted with strcasecmp so that child_locked can binary-search
// them, which means names that differ only in case resolve to the same child.
struct PropNode {
  std::string name;          // path component ("" for the root)
  std::string display_name;  // "" = the name
  PropNode *parent = nullptr;
  std::vector<std::unique_ptr<PropNode>> children;  // case-insensitive order of name
  std::bitset<512> sources;
  uint8_t flags0 = 0, flags1 = 0;
  // Pointers into this vector, handed out by find_value and value_locked, become invalid after a
  // push_back on the same node. They are only used while the tree mutex is held.
  std::vector<PropValue> values;
  PropEnableHook hook = nullptr;
  void *hook_user = nullptr;
};

namespace {

// The engine's tree (foundation/engine_state.h). The file modules hold pointers to its nodes,
// so their slot comes after this one and they are freed first.
struct PropTree {
  // This mutex guards every node and value. The public prop_ functions take it, and the _locked
  // helpers expect their caller to hold it already.
  std::mutex mutex;
  std::unique_ptr<PropNode> root;
};

// Each engine state has its own PropTree, kept in its kStateProps record.
PropTree &tree() { return engine_state_record<PropTree>(kStateProps); }

PropNode *root_locked() {
  PropTree &t = tree();
  // The root is created lazily on first use, under the caller's lock.
  if (!t.root) t.root = std::make_unique<PropNode>();
  return t.root.get();
}

// The three integer types all keep their value in PropValue::i.
bool is_integer_type(uint8_t type) { return type == PROP_BOOL || type == PROP_INT32 || type == PROP_INT64; }

// The value as the stored width keeps it: a byte for booleans, 32 bits for integers.
int64_t stored_width(uint8_t type, int64_t v) {
  switch (type) {
    case PROP_BOOL: return static_cast<int8_t>(v);
    // For example, stored_width(PROP_INT32, 4294967297) gives 1, because only the low 32 bits are
    // kept and then sign-extended.
    case PROP_INT32: return static_cast<int32_t>(v);
    default: return v;
  }
}

// Whether an integer fits the descriptor's stored width without changing.
bool fits_width(uint8_t type, int64_t v) {
  switch (type) {
    // A boolean accepts only 0 or 1, even though it is stored as a byte, so 2 is refused while
    // 0x7FFFFFFF fits INT32.
    case PROP_BOOL: return v == 0 || v == 1;
    case PROP_INT32: return v >= INT32_MIN && v <= INT32_MAX;
    default: return true;
  }
}

// Collects the chain from the node up to, but not including, the root (the only node without a
// parent), then joins the names top-down with '/'. The root and null both give "". A JPEG node
// under Images under "File Modules" gives "File Modules/Images/JPEG".
std::string path_locked(const PropNode *n) {
  std::string out;
  std::vector<const PropNode *> chain;
  for (; n && n->parent; n = n->parent) chain.push_back(n);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += (*it)->name;
  }
  return out;
}

// ---- Persistence: section = the node's internal path, key = the descriptor key. ----

bool persist_lookup(const PropNode *n, int desc, PropValue *v) {
  // Returns false when the store has no entry or the entry does not parse, and in that case leaves
  // v unchanged so the caller keeps the default. Only a bad integer is logged; a bad float or an
  // over-long text is ignored silently.
  std::string text;
  std::string section = path_locked(n);
  if (!prefs_copy_string(section.c_str(), kPropDescriptors[desc].key, &text)) return false;
  uint8_t type = kPropDescriptors[desc].type;
  const char *b = text.data(), *e = text.data() + text.size();
  if (is_integer_type(type)) {
    int64_t x = 0;
    auto r = std::from_chars(b, e, x);
    // A ptr check short of the end rejects trailing characters, so "12abc" fails. fits_width
    // rejects "2" for a boolean.
    if (r.ec != std::errc() || r.ptr != e || !fits_width(type, x)) {
      print_message("Ignoring bad setting %s = %s in [%s]", kPropDescriptors[desc].key, text.c_str(),
                    section.c_str());
      return false;
    }
    v->i = x;
  } else if (type == PROP_FLOAT) {
    double x = 0;
    auto r = std::from_chars(b, e, x);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(x)) return false;
    v->f = x;
  } else {
    if (static_cast<int64_t>(text.size()) > kPropDescriptors[desc].max) return false;
    v->text = text;
  }
  return true;
}

void persist_store(const PropNode *n, const PropValue &v) {
  // A value marked not persisted is never written to the store. Every other value is written on
  // each accept, even when it has not changed.
  if (v.flags & PV_NOT_PERSISTED) return;
  std::string section = path_locked(n);
  const char *key = kPropDescriptors[v.desc].key;
  uint8_t type = kPropDescriptors[v.desc].type;
  int rc;
  // Every integer type is written through prefs_set_int64, so a boolean is persisted as 0 or 1.
  if (is_integer_type(type)) rc = prefs_set_int64(section.c_str(), key, v.i);
  else if (type == PROP_FLOAT) rc = prefs_set_float(section.c_str(), key, v.f);
  else rc = prefs_set_string(section.c_str(), key, v.text.c_str());
  // A failed write is only logged; the value in memory keeps the new setting.
  if (rc != 0) print_message("Can't save setting %s in [%s]", key, section.c_str());
}

// ---- Nodes ----

bool valid_component(const std::string &c) { return !c.empty() && c.size() <= PROP_MAX_COMPONENT; }

PropNode *child_locked(PropNode *parent, const std::string &name, bool create) {
  auto &kids = parent->children;
  // lower_bound with strcasecmp on the sorted children. The match is also case-insensitive, so
  // "images" finds an existing "Images" and keeps its stored spelling.
  auto it = std::lower_bound(kids.begin(), kids.end(), name, [](const std::unique_ptr<PropNode> &a,
                                                                 const std::string &b) {
    return strcasecmp(a->name.c_str(), b.c_str()) < 0;
  });
  if (it != kids.end() && strcasecmp((*it)->name.c_str(), name.c_str()) == 0) return it->get();
  if (!create) return nullptr;
  auto node = std::make_unique<PropNode>();
  node->name = name;
  node->parent = parent;
  // Inserting at the lower_bound position keeps the children sorted without a re-sort.
  return kids.insert(it, std::move(node))->get();
}

// A null path gives null, and "" gives the root. A path is split on '/', and each component must
// be 1 to 63 bytes, with at most 6 components. A leading, trailing or doubled slash makes an empty
// component, so "a//b" gives null.
PropNode *node_locked(const char *path, bool create) {
  if (!path) return nullptr;
  PropNode *n = root_locked();
  std::string p(path);
  if (p.empty()) return n;
  int depth = 0;
  size_t pos = 0;
  // Validate the whole path first so that a bad path creates nothing.
  std::vector<std::string> parts;
  while (true) {
    size_t slash = p.find('/', pos);
    std::string c = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // depth counts the components, so a 7th component rejects the whole path.
    if (!valid_component(c) || ++depth > PROP_MAX_COMPONENTS) return nullptr;
    parts.push_back(std::move(c));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  for (const auto &c : parts) {
    // When create is false, the first missing component ends the walk with null.
    n = child_locked(n, c, create);
    if (!n) return nullptr;
  }
  return n;
}

PropValue *find_value(PropNode *n, int desc) {
  // A node holds at most one value per descriptor, because value_locked and value_for_set only add
  // a value after find_value has missed.
  for (auto &v : n->values)
    if (v.desc == desc) return &v;
  return nullptr;
}

// The first read of (node, desc): the value with its default, or the persisted setting.
PropValue *value_locked(PropNode *n, int desc, int64_t di, double df, const char *dt, uint32_t flags) {
  // An existing value keeps its current contents. A new value starts at the default, truncated to
  // the stored width, and then a persisted setting overrides it and marks it specified.
  if (PropValue *v = find_value(n, desc)) {
    if (!(v->flags & PV_DEFAULT_RECORDED)) {  // set before its first read: record the default now
      uint8_t type = kPropDescriptors[desc].type;
      // Non-integer descriptors keep def_i at 0.
      v->def_i = is_integer_type(type) ? stored_width(type, di) : 0;
      v->def_f = df;
      v->def_text = dt ? dt : "";
      v->flags |= PV_DEFAULT_RECORDED;
    }
    return v;
  }
  PropValue v;
  v.desc = desc;
  uint8_t type = kPropDescriptors[desc].type;
  v.def_i = is_integer_type(type) ? stored_width(type, di) : 0;
  v.def_f = df;
  v.def_text = dt ? dt : "";
  v.i = v.def_i;
  v.f = v.def_f;
  v.text = v.def_text;
  v.flags = PV_DEFAULT_RECORDED;
  if (flags & PROP_NOT_PERSISTED) v.flags |= PV_NOT_PERSISTED;
  if (!(v.flags & PV_NOT_PERSISTED) && persist_lookup(n, desc, &v)) {
    v.flags |= PV_SPECIFIED;
    // PROP_MARK is applied here only when a stored setting was found; otherwise specify_default
    // applies it.
    if (flags & PROP_MARK) v.flags |= PV_MARK;
  } else if (flags & PROP_DEFAULT_SPECIFIED) {
    // A default counted as specified here is not written to the store at this point.
    v.flags |= PV_SPECIFIED;
  }
  // push_back may reallocate values, so the new element is returned through back() rather than
  // through an earlier pointer.
  n->values.push_back(std::move(v));
  return &n->values.back();
}

// Makes a value that is still not specified specified with its default, and persists it.
void specify_default(PropNode *n, PropValue *v, uint32_t flags) {
  // This makes the first read of a value idempotently persisting. For example, a first read of
  // max_file_size with no stored setting marks it specified with the read's default and writes
  // that default to the store.
  if (v->flags & PV_SPECIFIED) return;
  v->flags |= PV_SPECIFIED;
  if (flags & PROP_MARK) v->flags |= PV_MARK;
  persist_store(n, *v);
}

// The value a read returns (see the header): the node's own, or with inheritance the nearest
// specified one towards the root.
const PropValue *read_locked(PropNode *n, int desc, int64_t di, double df, const char *dt,
                             uint32_t flags) {
  // The own value is always created first, so its default is recorded even when an ancestor's
  // value wins. With PROP_INHERIT the search starts at n itself. For example, reading enabled on
  // "File Modules/Images/JPEG" returns the value of "File Modules/Images" when only that node was
  // set. When no node is specified, the node's own default becomes specified.
  PropValue *own = value_locked(n, desc, di, df, dt, flags);
  if (flags & PROP_INHERIT) {
    for (PropNode *p = n; p; p = p->parent) {
      PropValue *v = find_value(p, desc);
      if (v && (v->flags & PV_SPECIFIED)) return v;
    }
  }
  specify_default(n, own, flags);
  return own;
}

bool valid_desc(int desc) { return desc >= 0 && desc < PK_COUNT; }

}  // namespace

PropNode *prop_root() {
  std::lock_guard<std::mutex> lock(tree().mutex);
  // The returned pointer outlives the lock. Nothing in this file removes nodes, so it stays usable
  // while the tree exists.
  return root_locked();
}

PropNode *prop_node(const char *path, bool create) {
  std::lock_guard<std::mutex> lock(tree().mutex);
  return node_locked(path, create);
}

std::string prop_node_path(const PropNode *node) {
  std::lock_guard<std::mutex> lock(tree().mutex);
  return path_locked(node);
}

void prop_node_set_display_name(PropNode *node, const char *name) {
  if (!node) return;
  std::lock_guard<std::mutex> lock(tree().mutex);
  node->display_name = name ? name : "";
}

void prop_node_add_source(PropNode *node, int source) {
  // Source numbers outside 0 to 511 are ignored without a message.
  if (!node || source < 0 || source >= 512) return;
  std::lock_guard<std::mutex> lock(tree().mutex);
  node->sources.set(static_cast<size_t>(source));
}

int64_t prop_get_int(PropNode *node, int desc, int64_t dflt, uint32_t flags) {
  // A null node, a bad index or a non-integer descriptor returns dflt without locking and without
  // creating a value.
  if (!node || !valid_desc(desc) || !is_integer_type(kPropDescriptors[desc].type)) return dflt;
  std::lock_guard<std::mutex> lock(tree().mutex);
  const PropValue *v = read_locked(node, desc, dflt, 0, nullptr, flags);
  // The stored value is narrowed again, so the result is sign-extended from the descriptor's
  // width.
  return stored_width(kPropDescriptors[desc].type, v->i);
}

std::string prop_get_text(PropNode *node, int desc, const char *dflt, uint32_t flags) {
  // The same early return as prop_get_int, and a null default gives "".
  if (!node || !valid_desc(desc) || kPropDescriptors[desc].type != PROP_TEXT) return dflt ? dflt : "";
  std::lock_guard<std::mutex> lock(tree().mutex);
  return read_locked(node, desc, 0, 0, dflt, flags)->text;
}

// Unlike the reads, this never creates a value. The flags are returned widened to int, so
// PROP_NO_VALUE (-1) cannot collide with them.
int prop_value_flags(PropNode *node, int desc) {
  if (!node) return PROP_NO_VALUE;
  std::lock_guard<std::mutex> lock(tree().mutex);
  const PropValue *v = find_value(node, desc);
  return v ? v->flags : PROP_NO_VALUE;
}

namespace {

// The value a set writes to: existing, or created with a zero default (a value set before it
// was ever read; the owner's first read records its default then keeps the user's value).
PropValue *value_for_set(PropNode *n, int desc) {
  // A value created here has zero defaults and no PV_DEFAULT_RECORDED flag, so the first later
  // read fills in its default.
  if (PropValue *v = find_value(n, desc)) return v;
  PropValue v;
  v.desc = desc;
  n->values.push_back(std::move(v));
  return &n->values.back();
}

void accept_locked(PropNode *n, PropValue *v) {
  // Every successful set goes through here, so it always becomes specified and persisted, subject
  // to PV_NOT_PERSISTED.
  v->flags |= PV_SPECIFIED;
  persist_store(n, *v);
}

}  // namespace

// Only the stored width is checked; the descriptor's min and max are not consulted. Float
// descriptors convert the value and delegate to prop_set_float, while text descriptors are
// refused.
int prop_set_int(PropNode *node, int desc, int64_t value) {
  if (!node || !valid_desc(desc)) return kVKStatusFailed;
  uint8_t type = kPropDescriptors[desc].type;
  if (type == PROP_FLOAT) return prop_set_float(node, desc, static_cast<double>(value));
  if (!is_integer_type(type) || !fits_width(type, value)) {
    print_message("Setting property %s to out-of-range value %lld refused.", kPropDescriptors[desc].key,
                  static_cast<long long>(value));
    return kVKStatusFailed;
  }
  std::lock_guard<std::mutex> lock(tree().mutex);
  PropValue *v = value_for_set(node, desc);
  v->i = value;
  accept_locked(node, v);
  return kVKStatusOK;
}

int prop_set_float(PropNode *node, int desc, double value) {
  if (!node || !valid_desc(desc)) return kVKStatusFailed;
  uint8_t type = kPropDescriptors[desc].type;
  if (type == PROP_TEXT) return kVKStatusFailed;
  if (is_integer_type(type)) {
    // A value such as 3.0 reaches prop_set_int as 3, while 3.5, NaN and infinity are refused.
    if (!std::isfinite(value) || std::trunc(value) != value) {
      print_message("Setting integer property %s to nonintegral value %f with truncation.",
                    kPropDescriptors[desc].key, value);
      return kVKStatusFailed;
    }
    // Outside int64 the conversion is undefined: refuse instead.
    if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) return kVKStatusFailed;
    // prop_set_int checks the width again, so 3e9 for an INT32 descriptor is refused there.
    return prop_set_int(node, desc, static_cast<int64_t>(value));
  }
  if (!std::isfinite(value)) return kVKStatusFailed;
  std::lock_guard<std::mutex> lock(tree().mutex);
  PropValue *v = value_for_set(node, desc);
  v->f = value;
  accept_locked(node, v);
  return kVKStatusOK;
}

int prop_set_text(PropNode *node, int desc, const char *value) {
  if (!node || !valid_desc(desc) || !value || kPropDescriptors[desc].type != PROP_TEXT) return kVKStatusFailed;
  // Length is measured in bytes with strlen. For "extension", 15 bytes pass and 16 are refused.
  if (static_cast<int64_t>(std::strlen(value)) > kPropDescriptors[desc].max) return kVKStatusFailed;
  std::lock_guard<std::mutex> lock(tree().mutex);
  PropValue *v = value_for_set(node, desc);
  v->text = value;
  accept_locked(node, v);
  return kVKStatusOK;
}

bool prop_is_engine_setting(int desc) {
  return desc == PK_SLOW_DETECTION_ENABLED || desc == PK_SLOW_DURATION_MS || desc == PK_SLOW_READ_SUPPRESS_COUNT ||
         desc == PK_CLONE_STRATEGY;
}

bool prop_slow_detection_enabled() {
  // Default 1 with flags 0, so the first call specifies and persists "on" at the root.
  return prop_get_int(prop_root(), PK_SLOW_DETECTION_ENABLED, 1, 0) != 0;
}

// Splits at the last '/'. For example, "File Modules/Images/PSD/max_file_size" gives node "File
// Modules/Images/PSD" and descriptor max_file_size. The node must already exist, and *node and
// *desc are only written on success.
bool prop_split_key(const char *property_key, PropNode **node, int *desc) {
  if (!property_key) return false;
  const char *slash = std::strrchr(property_key, '/');
  if (!slash) {
    // A bare key names one of the engine's own settings, kept at the root of the tree.
    int d = prop_descriptor_index(property_key);
    if (d == PK_NONE || !prop_is_engine_setting(d)) return false;
    *node = prop_root();
    *desc = d;
    return true;
  }
  int d = prop_descriptor_index(slash + 1);
  if (d == PK_NONE) return false;
  std::string path(property_key, static_cast<size_t>(slash - property_key));
  PropNode *n = prop_node(path.c_str(), false);
  // "/enabled" has an empty path, which resolves to the root and is refused there, because engine
  // settings are named only by a bare key.
  if (!n || n == prop_root()) return false;
  *node = n;
  *desc = d;
  return true;
}

void prop_node_set_enable_hook(PropNode *node, PropEnableHook hook, void *user) {
  if (!node) return;
  std::lock_guard<std::mutex> lock(tree().mutex);
  node->hook = hook;
  node->hook_user = user;
}

int prop_call_enable_hook(PropNode *node, int64_t value) {
  if (!node) return 0;
  PropEnableHook hook;
  void *user;
  {
    std::lock_guard<std::mutex> lock(tree().mutex);
    hook = node->hook;
    user = node->hook_user;
  }
  // The hook is copied under the lock and called after it is released, so a hook may call the
  // prop_ functions without deadlocking on the non-recursive mutex.
  return hook ? hook(node, user, value) : 0;
}

namespace {

// Children are handled before their parent. Each value goes back to its recorded default and loses
// PV_SPECIFIED and PV_MARK, while keeping PV_NOT_PERSISTED and PV_DEFAULT_RECORDED. The
// preferences store is not touched.
void reset_locked(PropNode *n) {
  for (auto &c : n->children) reset_locked(c.get());
  for (auto &v : n->values) {
    v.i = v.def_i;
    v.f = v.def_f;
    v.text = v.def_text;
    v.flags &= static_cast<uint8_t>(~(PV_SPECIFIED | PV_MARK));
  }
}

// A pre-order walk: each child is emitted before its descendants, siblings come in
// case-insensitive order, and the root is excluded. The display name falls back to the node name.
void snapshot_locked(const PropNode *n, std::vector<PropNodeView> *out) {
  for (const auto &c : n->children) {
    PropNodeView nv;
    nv.path = path_locked(c.get());
    nv.display_name = c->display_name.empty() ? c->name : c->display_name;
    size_t used = 0;
    // Sources are packed into the fewest bytes that cover the highest set bit, with bit b in byte
    // b/8 at position b%8. For example, with bits 3 and 9 set, the result is {0x08, 0x02}; with no
    // bits set, it is empty.
    for (size_t b = 0; b < 512; ++b)
      if (c->sources.test(b)) used = b / 8 + 1;
    nv.sources.assign(used, 0);
    for (size_t b = 0; b < used * 8; ++b)
      if (c->sources.test(b)) nv.sources[b / 8] = static_cast<uint8_t>(nv.sources[b / 8] | (1u << (b % 8)));
    nv.leaf = c->children.empty();
    nv.flags0 = c->flags0;
    nv.flags1 = c->flags1;
    for (const auto &v : c->values) {
      uint8_t type = kPropDescriptors[v.desc].type;
      // Integer values are narrowed again as in prop_get_int, and non-integer descriptors report 0
      // as their integer.
      nv.values.push_back({v.desc, is_integer_type(type) ? stored_width(type, v.i) : 0, v.f, v.text, v.flags});
    }
    out->push_back(std::move(nv));
    snapshot_locked(c.get(), out);
  }
}

}  // namespace

namespace {

// The same reset as reset_locked, followed by a fresh store lookup for each persisted value. A
// value found in the store becomes specified, but PV_MARK is not restored.
void reload_locked(PropNode *n) {
  for (auto &c : n->children) reload_locked(c.get());
  for (auto &v : n->values) {
    v.i = v.def_i;
    v.f = v.def_f;
    v.text = v.def_text;
    v.flags &= static_cast<uint8_t>(~(PV_SPECIFIED | PV_MARK));
    if (!(v.flags & PV_NOT_PERSISTED) && persist_lookup(n, v.desc, &v)) v.flags |= PV_SPECIFIED;
  }
}

}  // namespace

void prop_reload_persisted() {
  std::lock_guard<std::mutex> lock(tree().mutex);
  reload_locked(root_locked());
}

void prop_reset_all() {
  std::lock_guard<std::mutex> lock(tree().mutex);
  reset_locked(root_locked());
}

// Returns copies made under the lock, so the caller can use them after the lock is released.
std::vector<PropNodeView> prop_snapshot() {
  std::lock_guard<std::mutex> lock(tree().mutex);
  std::vector<PropNodeView> out;
  snapshot_locked(root_locked(), &out);
  return out;
}
