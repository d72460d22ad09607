// The engine's property tree: user-changeable settings of the file modules and of engine
// nodes (enable flags, size limits ...), typed by a fixed table of descriptors.
//
// A node has a path ("File Modules/Images/JPEG"), children in case-insensitive order, a
// display name, a set of source bits and values. Reads name a default and flags; the first
// read of a (node, descriptor) pair looks the persisted setting up in the preferences store
// (section = the node's internal path, key = the descriptor key). Paths are internal and
// unlocalized; display names are localized only when handed out.
//
// The tree is the engine's (foundation/engine_state.h: a fresh state starts with an empty one)
// and guarded by one mutex; values may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/status.h"

struct PropNode;

enum PropType : uint8_t { PROP_BOOL = 0, PROP_INT32 = 1, PROP_INT64 = 2, PROP_TEXT = 3, PROP_FLOAT = 4 };
enum PropPresentation : uint8_t {
  PROP_PRES_PLAIN = 0, PROP_PRES_BYTES = 1, PROP_PRES_DURATION = 3, PROP_PRES_CODE = 4,
  PROP_PRES_BYTE = 5, PROP_PRES_CHOICE = 7,
};

struct PropDescriptor {
  const char *key;
  uint8_t type;          // PropType
  uint8_t presentation;  // PropPresentation
  uint8_t level;         // 3 per-module content settings, 1 otherwise
  int64_t min;
  int64_t max;
  const char *label;
  const char *description;
  const char *choices;   // labels separated by ':', or null
};

// Descriptor indexes (the table's order).
enum PropKey : int {
  PK_NONE = -1,  // no descriptor of that key
  PK_ENABLED = 0, PK_MAX_DIR_ENTRIES, PK_MIN_FILE_SIZE, PK_MIN_CAPTURE_SIZE, PK_MAX_FILE_SIZE,
  PK_MIN_IMAGE_DIM, PK_MAX_IMAGE_DIM, PK_MIN_DURATION, PK_MAX_DURATION, PK_TYPE_CODE,
  PK_CREATOR_CODE, PK_MAX_BAD_CHARS, PK_LENIENT_ASCII, PK_EXTENSION, PK_HFS_QS_BLOCKS,
  PK_MAKE_ITEMS_VISIBLE, PK_CLEAR_LOCK, PK_KEEP_BAD_FILES, PK_OMIT_EMPTY_FILES, PK_FILL_BYTE,
  PK_START_REPEATS, PK_MAX_JOURNAL_SIZE, PK_SCAN_JOURNAL, PK_SLOW_DETECTION_ENABLED,
  PK_SLOW_DURATION_MS, PK_SLOW_READ_SUPPRESS_COUNT, PK_EBARE_MAX_SIZE, PK_ENABLE_HFSP_ATTRS,
  PK_DATE_TIME_IN_NAME, PK_PERM_PROMOTE, PK_CHOWN, PK_CLONE_STRATEGY, PK_HFSS_ENCODING,
  PK_COUNT
};
static_assert(PK_COUNT == 33);
extern const PropDescriptor kPropDescriptors[PK_COUNT];
// Descriptor index by key ("max_file_size"), or PK_NONE.
int prop_descriptor_index(const char *key);

// Read flags.
enum PropFlags : uint32_t {
  PROP_INHERIT = 1,            // the nearest specified value towards the root
  PROP_MARK = 2,               // recorded with the value's flag 2
  PROP_DEFAULT_SPECIFIED = 4,  // a default read counts as specified
  PROP_NOT_PERSISTED = 8,      // never written to the preferences store
};
// Value flags (as kept and handed out).
enum PropValueFlags : uint8_t {
  PV_MARK = 2, PV_SPECIFIED = 4, PV_NOT_PERSISTED = 8, PV_DEFAULT_RECORDED = 16,
};

// Node paths: components separated by '/', at most 6 components of at most 63 bytes.
constexpr int PROP_MAX_COMPONENTS = 6;
constexpr size_t PROP_MAX_COMPONENT = 63;

PropNode *prop_root();
// The node at a path below the root, created with its parents when create is set; null when
// the path is malformed (too deep, too long a component, empty component) or absent.
PropNode *prop_node(const char *path, bool create);
std::string prop_node_path(const PropNode *node);  // "" for the root
void prop_node_set_display_name(PropNode *node, const char *name);
// Marks the node as declared by a module source (0..511).
void prop_node_add_source(PropNode *node, int source);

// Reads (creating the value on first use; see the flags above). Integers are sign-extended
// from the stored width. A descriptor of another type yields the default.
int64_t prop_get_int(PropNode *node, int desc, int64_t dflt, uint32_t flags);
std::string prop_get_text(PropNode *node, int desc, const char *dflt, uint32_t flags);

// Value flags of (node, desc), or PROP_NO_VALUE when the value does not exist.
constexpr int PROP_NO_VALUE = -1;
int prop_value_flags(PropNode *node, int desc);

// Sets: the value becomes specified and is persisted (unless not persisted). 0 on success,
// -1 when refused (wrong type, out of range text, a nonintegral float for an integer).
// None of these posts "PrefsChanged": the host operations do (once per change).
int prop_set_int(PropNode *node, int desc, int64_t value);
int prop_set_float(PropNode *node, int desc, double value);
int prop_set_text(PropNode *node, int desc, const char *value);

// Host form of a property key: "node path/key". Splits it and finds node and descriptor;
// false when either is missing. A key without a path ("slow_detection_enabled") names one of
// the engine's own settings, which live at the root of the tree.
bool prop_split_key(const char *property_key, PropNode **node, int *desc);
// Whether a descriptor is one of the engine's own settings (slow reads, clone strategy): read
// at the root, named by a bare key.
bool prop_is_engine_setting(int desc);
// Whether slow reads are watched for ("slow_detection_enabled"): on unless the user switched it
// off. Every reader of the setting goes through here, so that all record the same default.
bool prop_slow_detection_enabled();

// The enable hook of a node, called by the host setter when "enabled" changes.
using PropEnableHook = int (*)(PropNode *node, void *user, int64_t value);
void prop_node_set_enable_hook(PropNode *node, PropEnableHook hook, void *user);
// Calls the node's enable hook (0 when it has none).
int prop_call_enable_hook(PropNode *node, int64_t value);

// Clears the specified flag of every value (children before parents). Does not post.
void prop_reset_all();
// Takes every value from the preferences store again, as a new process would find it: the
// persisted setting (specified), or the recorded default (not specified). For a store that
// was loaded anew (a new engine in the same process).
void prop_reload_persisted();

// Pre-order walk of the tree (the root excluded). Values are visited as
// (desc, int value, float value, text value, value flags).
struct PropValueView {
  int desc;
  int64_t i;
  double f;
  std::string text;
  uint8_t flags;
};
struct PropNodeView {
  std::string path;
  std::string display_name;
  std::vector<uint8_t> sources;  // the bytes of the source bit set in use
  bool leaf;
  uint8_t flags0, flags1;
  std::vector<PropValueView> values;
};
std::vector<PropNodeView> prop_snapshot();
