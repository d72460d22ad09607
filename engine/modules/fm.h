// File modules: the recognisers that find files on a card by their contents, and the
// framework they plug into.
//
// A module (FileModule) is a record with a common part and 11 operation slots; an empty slot
// means the framework's default behaviour. Modules sit in one registry list in creation order;
// a module's place in that list is its bit in the start-byte prefilter (8 x 256 masks over
// the first eight bytes of a block), so the scan's block pass asks only the modules whose
// start bytes fit the block. What a module reports is a Span: a fixed 56-byte little-endian
// record appended to the scan's "spans" file.
//
// The module settings (properties) live in the property tree of engine/modules/props.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fs_type.h"
#include "modules/props.h"

struct Medium;
struct CarveContext;
struct FileModule;
struct PropNode;
struct CXObject;
struct FmDescriptor;

// Settings a descriptor module may list (FmDescriptor::settings).
constexpr int FM_DESC_MAX_SETTINGS = 8;

// ---- Four-character codes ----

// "jpeg" -> 0x6A706567: the four bytes, most significant first. Shorter texts are padded with
// blanks ("mp3" -> "mp3 "); longer ones are cut to four characters.
constexpr uint32_t fm_id(const char *code) {
  uint32_t v = 0;
  int i = 0;
  for (; i < 4 && code[i] != '\0'; ++i) v = (v << 8) | static_cast<uint8_t>(code[i]);
  for (; i < 4; ++i) v = (v << 8) | 0x20u;
  return v;
}
// The printable form: four bytes, most significant first, and a NUL.
struct FmCode {
  char text[5];
};
FmCode fm_code_text(uint32_t code);

// ---- Match words ----

// Low 16 bits: the strength (signed; 0 or less = no match). High 16 bits: confidence class.
constexpr uint32_t fm_match_word(int strength, uint32_t cls) {
  return (cls << 16) | (static_cast<uint32_t>(strength) & 0xFFFFu);
}
constexpr int fm_match_strength(uint32_t word) {
  return static_cast<int16_t>(static_cast<uint16_t>(word & 0xFFFFu));
}
constexpr uint32_t fm_match_class(uint32_t word) { return word >> 16; }
// Spans with at least this strength are strong starts: they bound the candidates before them.
constexpr int FM_STRONG_STRENGTH = 32;

// ---- The span record ----

enum SpanFlags : uint8_t {
  SPAN_START = 1,      // start span written by the block pass (parsed spans keep it)
  SPAN_END_FOUND = 2,  // the format's end marker was found
  SPAN_PARSED = 4,     // parsed by the module
  SPAN_BAD = 8,        // parse failed or was cut short; end = position reached
  SPAN_SUSPECT = 16,   // complete, but the data holds a stretch that cannot be the file's own
  SPAN_REASSEMBLED = 32,  // joined from pieces: end = start + the file's length ("joins")
};

struct Span {
  uint64_t start;         // first byte of the file on the medium
  uint64_t end;           // just past the last byte; == start in a start span
  uint32_t fm_id;
  uint8_t flags;          // SpanFlags
  uint8_t reserved1;
  uint16_t subtype;       // file type index within the module
  uint32_t match;         // match word
  uint32_t type_code;     // four-character file type code, 0 = none
  uint32_t creator_code;  // four-character creator code, 0 = none
  uint32_t duration;      // seconds of a movie or recording, 0 = not measured
  uint32_t dim1;          // width, or a module-specific number
  uint32_t dim2;          // height, or a module-specific number
  uint32_t date;          // seconds since 1970 (UTC), 0 = unknown
  uint32_t extra;         // module-specific
};
static_assert(sizeof(Span) == 56, "a span is 56 bytes");
static_assert(offsetof(Span, fm_id) == 16 && offsetof(Span, flags) == 20 &&
              offsetof(Span, subtype) == 22 && offsetof(Span, match) == 24 &&
              offsetof(Span, type_code) == 28 && offsetof(Span, dim1) == 40 &&
              offsetof(Span, extra) == 52);

constexpr size_t SPAN_BYTES = 56;
// The on-disk form: little-endian, whatever the host's byte order.
void span_encode(const Span &span, uint8_t out[SPAN_BYTES]);
Span span_decode(const uint8_t in[SPAN_BYTES]);

// ---- File types ----

struct FileTypeEntry {
  int32_t subtype = 0;
  std::string folder;        // catalog folder path, "Images/RAF"
  std::string prefix;        // name prefix, "R"
  std::string extension;     // "raf", may be empty
  int64_t max_file_size = 0; // loaded; 0 = no limit
  uint8_t enabled = 1;       // loaded
  int64_t default_max_size = 0;
  uint32_t *counter = nullptr;  // the type's display variable (u32); never null after add
  PropNode *prop = nullptr;     // property node
  int32_t default_min_dim = 0;  // 0 = none
  int32_t min_image_dim = 0;    // loaded
  FileModule *module = nullptr;
};

// ---- The scan the modules work for, and one candidate ----
//
// A module describes a format and stays the same from scan to scan; what one scan or one
// candidate needs lives apart and is handed to the module's operations. The scan's carving
// state owns the scan's record (CarveContext::modules, scan/carve.h): fm_attach_scan fills it
// when the scan starts and fm_detach_scan empties it when the scan ends. Any member may be
// null: outside a scan (tools, tests) modules still match and measure, without the scan's
// bounds.
struct FmScan {
  void *scan = nullptr;       // the scan context (engine/scan/scan_ctx.h)
  Medium *medium = nullptr;       // the card being scanned
  CarveContext *cbr = nullptr;  // its carving state: current span, fence, strong starts, names
};

// One candidate, made by the framework for one call: the block a block match examines, or
// the start span a parse reads.
struct FmCandidate {
  const FmScan *scan = nullptr;    // the scan it belongs to; never null in a call
  uint64_t start = 0;              // where the candidate starts on the medium
  uint16_t subtype = 0;            // the file type: the start span's; a parse may change it
  const uint8_t *block = nullptr;  // block match: the bytes at start (valid during the call)
  int32_t block_len = 0;           // the step length handed to match_start
  int32_t block_avail = 0;         // bytes readable from block
  uint64_t end = 0;                // a parse slot's result: just past the file
};
// The candidate of a start span in a scan.
FmCandidate fm_candidate(const FmScan *scan, const Span &span);

// ---- The module record ----

// Operation slots. Every slot may be empty: an empty slot means the framework's default.
struct FileModuleOps {
  // The block match of a candidate (default fm_default_block_match).
  int (*block_match)(FileModule *m, FmCandidate *c);
  // The signature test of a block start; fm_match_word(strength, class).
  uint32_t (*match_start)(FileModule *m, const uint8_t *buf, int32_t len);
  // The parse of a scan's spans starts (descriptor modules zero their starts counter).
  int (*scan_begin)(FileModule *m);
  // The parse of a candidate whose start span is the carving state's current span (default
  // fm_default_parse_span, which calls parse).
  int (*parse_span)(FileModule *m, FmCandidate *c);
  // Reads the file of the candidate on the scan's medium: sets c->end (and c->subtype) and
  // the span's flags. 0 = found.
  int (*parse)(FileModule *m, FmCandidate *c, Span *span);
  // Settings: read at registration and on "PrefsChanged" (load_props), and before each block
  // pass (reload_props, which also zeroes the counters).
  int (*reload_props)(FileModule *m);
  int (*load_props)(FileModule *m);
  void (*start_bytes)(int pos, uint8_t accept[256]);
  int (*name_patterns)(FileModule *m, std::vector<std::string> *out);
  // After carving: the module finishes its work for the scan (a file-system module builds
  // its tree).
  int (*post_scan)(FileModule *m, const FmScan *scan);
  // Writes a module-specific name into name (256 bytes) and returns 0; nonzero or an empty
  // name asks for the default name.
  int (*name_format)(FileModule *m, const FileTypeEntry *type, const Span *span, char *name,
                     const char *prefix, const char *seq, const char *ext);
};

// The four slots that fil_module_new fills, in this order.
struct FmSimpleOps {
  void (*start_bytes)(int pos, uint8_t accept[256]);
  uint32_t (*match_start)(FileModule *m, const uint8_t *buf, int32_t len);
  int (*parse)(FileModule *m, FmCandidate *c, Span *span);
  int (*name_format)(FileModule *m, const FileTypeEntry *type, const Span *span, char *name,
                     const char *prefix, const char *seq, const char *ext);
};

// A module: what it finds and how (its table and slots), and its loaded settings. Nothing
// here belongs to one scan or one candidate (FmScan, FmCandidate).
struct FileModule {
  FileModule *next = nullptr;
  uint32_t fm_id = 0;
  uint32_t other_source = 0;   // nonzero: not from the built-in source
  uint32_t fs_module = 0;      // nonzero: a file-system module
  uint32_t other_source2 = 0;
  FileModuleOps ops{};
  int32_t fs_type = kFsContent;  // FsType
  int32_t enabled = 1;
  int64_t max_file_size = 0;   // 0 = no limit
  int32_t min_image_dim = 0;
  uint32_t *starts = nullptr;  // the module's "starts" display variable, when it has one
  std::vector<FileTypeEntry *> types;  // owned, index = subtype
  int32_t bit = -1;            // place in the registry = prefilter bit (-1 past 64)
  std::string name;            // display name
  const FmDescriptor *desc = nullptr;  // descriptor modules: their table
  int64_t setting_values[FM_DESC_MAX_SETTINGS] = {};  // descriptor modules: loaded settings
};

// ---- Module descriptors: the one-file module template (engine/modules/README.md) ----
//
// A format module is one descriptor table and three functions (match, parse, name); the
// framework fills every other slot from the table. fm_register_descriptor makes the module.

// One file type of a module. The sample path "Images/JPEG/J.jpg" names the catalog folder
// ("Images/JPEG"), the name prefix ("J") and the extension ("jpg").
struct FmTypeDesc {
  const char *sample_path = nullptr;
};

// One setting of the module, read at load in table order at the module's property node.
// enabled, max_file_size and min_image_dim also set the FileModule fields of those names.
struct FmSettingDesc {
  int key = PK_NONE;                // PropKey; PK_NONE ends the list
  int64_t value = 0;                // the default
  uint32_t flags = PROP_INHERIT;    // PropFlags of the read
};

constexpr int FM_DESC_MAX_TYPES = 16;
constexpr int FM_DESC_MAX_PATTERNS = 24;

// The default fence of a found file: its end.
constexpr uint64_t FM_FENCE_AT_END = UINT64_MAX;

// What parse receives and fills. On entry span holds the start span: start, end = start,
// fm_id, subtype (as the match set it), flags SPAN_START | SPAN_PARSED, the match word.
struct FmParse {
  FileModule *module = nullptr;
  const FmScan *scan = nullptr;     // the scan the candidate belongs to (never null)
  Medium *medium = nullptr;             // the card: read it through a MediaCursor (cursor.h)
  uint64_t start = 0;               // where the candidate starts on the card
  Span span{};                      // the span written for the file
  uint64_t fence = FM_FENCE_AT_END;  // carving fence after the file (found files only)
};

// Results of parse beside the statuses: FM_FOUND writes the span. Any other result (FM_NOT_THIS,
// or a negative status when a read failed) writes the span only when parse marked it SPAN_BAD:
// a module keeps a damaged file that way and returns what stopped it.
//
// FM_TOO_SMALL: a file of this format that the minimum size, picture size or duration
// settings leave out. Nothing is written; the framework counts it (fm_left_out) and treats
// it as FM_NOT_THIS.
enum FmParseResult : int { FM_FOUND = 0, FM_NOT_THIS = 2, FM_TOO_SMALL = 3 };

// What a module's measure found: the one result of every format module, which
// fm_parse_result turns into the span. Offsets are absolute on the medium.
struct FmResult {
  int status = FM_NOT_THIS;  // FM_FOUND, FM_NOT_THIS, or the status of a read that failed
  uint64_t end = 0;          // just past the file (not found: where the measure stopped)
  // Where later starts count again; 0: the end of a found file, the start of a damaged one.
  uint64_t fence = 0;
  bool fence_inside = false;  // movie and sound kit: the fence lies inside the file
  // Where the bytes that the file's lengths claim, but the measure did not read, begin (0 =
  // everything up to the end was read). A strong start of another file among them means the
  // file was cut there: it ends at that start, damaged.
  uint64_t unread_from = 0;
  uint64_t touched = 0;      // the furthest offset read, where a measure tells it
  // SPAN_END_FOUND, SPAN_SUSPECT; SPAN_BAD: a damaged file, kept (and flagged) whatever the
  // status says.
  uint8_t flags = 0;
  uint16_t subtype = 0;
  uint32_t dim1 = 0, dim2 = 0;  // width and height of a picture (0 = unknown); see Span
  uint32_t date = 0;         // seconds since 1970, 0 = unknown
  uint32_t extra = 0;        // module-specific (Span::extra); a name below takes its place
  uint32_t type_code = 0, creator_code = 0;
  double duration = -1;      // seconds; < 0 when the module does not measure one
  bool size_checked = false;  // the measure applied the minimum size itself
  uint32_t images = 0;       // pictures in the file, where a measure counts them
  std::string name;          // a name read from the file (sanitised, with its extension)
  std::string reason;        // why it was rejected (diagnostics)

  bool kept_damaged() const { return (flags & SPAN_BAD) != 0; }
};

// The minimums of a module's files: its min_file_size, min_duration and min_image_dim
// settings (all zero while "all sizes" is on; zero = none).
struct FmMinimums {
  int64_t size = 0;      // bytes
  int64_t duration = 0;  // seconds
  int64_t dim = 0;       // pixels, for the width and the height alike
};
FmMinimums fm_minimums(const FileModule *m);
// Whether the minimums leave a file at start out: fewer bytes than min.size (unless the
// measure checked that itself), a measured duration below min.duration, or a known (nonzero)
// width or height below min.dim. A dimension of 0 is unknown and never held against a file.
bool fm_below_minimums(const FmMinimums &min, const FmResult &r, uint64_t start);

// Writes a measure's result as the candidate's span, applying the rules every module shares:
//   - a result neither found nor marked SPAN_BAD, or with no bytes, writes nothing;
//   - a damaged file (SPAN_BAD, or not found) never runs over the next strong start
//     after its start; a file whose unread bytes hold a strong start ends there, damaged;
//   - the minimums (fm_minimums) leave a file out: FM_TOO_SMALL;
//   - the span gets end, subtype, flags (SPAN_BAD when damaged), dimensions, date, duration,
//     codes and extra; a name goes to the scan's names file and its offset into extra;
//   - p->fence is the result's fence, or by default the found file's end (a damaged one's
//     start).
// Returns FM_FOUND, FM_TOO_SMALL or the result's status.
int fm_parse_result(FileModule *m, FmParse *p, FmResult &r);

struct FmDescriptor {
  const char *code = nullptr;           // four-character code, "jpeg"
  const char *display_name = nullptr;   // display name, "JPEG"
  const char *settings_name = nullptr;  // display name of the property node, "Built-in JPEG module"
  const char *starts_var = nullptr;     // display variable counting starts, "JPEG starts" (may be null)
  FmTypeDesc types[FM_DESC_MAX_TYPES] = {};  // index = subtype; the property node is types[0]'s
  // Start bytes: the bytes accepted at block positions 0..7; an empty entry accepts any byte
  // (write a zero byte as std::string_view("\0", 1)).
  std::string_view start_bytes[8] = {};
  FmSettingDesc settings[FM_DESC_MAX_SETTINGS] = {};
  // Name patterns ("*.jpg"); none listed = "*.<ext>" in lower and upper case for every type.
  const char *patterns[FM_DESC_MAX_PATTERNS] = {};
  // The signature test of a block start: buf holds at least len bytes (len >= 512). Returns
  // fm_match_word(strength, class); strength 0 = no file starts here.
  uint32_t (*match)(FileModule *m, const uint8_t *buf, int32_t len) = nullptr;
  // Reads the file at p->start and fills p->span (end, flags, subtype, dimensions, date ...).
  int (*parse)(FileModule *m, FmParse *p) = nullptr;
  // The file name of a parsed span with its folder's sequence text ("00012"); empty = the
  // default prefix + sequence + "." + extension. cbr is the carving state whose files are
  // named (a name read from the file is fm_sink_read_name(cbr, span.extra)); null when none.
  // May be null.
  std::string (*name)(FileModule *m, const Span &span, const char *sequence, CarveContext *cbr) = nullptr;
};

// Creates (or finds) the module of a descriptor, fills its slots from the table, registers
// its catalog paths and loads its settings. The descriptor must outlive the module.
FileModule *fm_register_descriptor(const FmDescriptor *desc);
// A setting of a descriptor module as last loaded (its default before the first load; 0 when
// the table does not list it).
int64_t fm_setting(const FileModule *m, int key);
// The parts of a sample path "Images/JPEG/J.jpg": folder, prefix and extension.
struct FmSampleParts {
  std::string folder, prefix, extension;
};
FmSampleParts fm_sample_parts(const char *sample_path);
// The catalog folder of a descriptor module's file type (empty when it has none).
std::string fm_type_folder(const FileModule *m, int subtype);
// The file name of a descriptor module's span in a carving state (null: none): its name
// function's, else the default.
std::string fm_descriptor_file_name(FileModule *m, const Span &span, const char *sequence,
                                    CarveContext *cbr = nullptr);
// The start bytes of a descriptor at a block position (0..7), as a start_bytes slot gives them.
void fm_descriptor_start_bytes(const FmDescriptor *desc, int pos, uint8_t accept[256]);
// Counts a start of a descriptor module (its starts display variable).
void fm_count_start(FileModule *m);

// ---- Small files ----
//
// Every module's minimum size, picture size and duration settings are read as zero while
// "all sizes" is on (the scans started from then on keep small pictures and short
// recordings); the files the minimums leave out are counted per block pass.
void fm_set_all_sizes(bool on);
bool fm_all_sizes();
// Counts a file the minimums left out: a recording when the module files into "Audio" or
// "Movies", else a picture.
void fm_count_left_out(FileModule *m);
struct FmLeftOut {
  uint32_t pictures = 0;
  uint32_t recordings = 0;
};
// The files left out since the last fm_attach_scan (the start of a scan).
FmLeftOut fm_left_out();

// The built-in content modules in registration order (builtin.cpp); a module's place is its
// prefilter bit after the carving engine's.
std::vector<const FmDescriptor *> fm_builtin_descriptors();

// Raises the carving fence of a scan (nothing without one). For modules that measure files of
// another format inside their own.
void fm_raise_fence(const FmScan *scan, uint64_t offset);

// ---- The carving sink ----
//
// Modules hand what they find to the carving state of the scan being run (a CarveContext,
// scan/carve.h), which installs these operations when it is made. The framework calls them;
// format modules never do (they fill FmParse, or call fm_raise_fence).
struct FmSinkOps {
  Span *(*span)(CarveContext *cbr);            // the current span
  int (*write_span)(CarveContext *cbr);        // appends the current span; 0 or a status
  void (*raise_fence)(CarveContext *cbr, uint64_t offset);
  uint64_t (*fence)(CarveContext *cbr);
  uint64_t (*medium_size)(CarveContext *cbr);  // 0 = unknown
  // The start of the next strong start span after offset and below limit, 0 = none.
  uint64_t (*strong_start_after)(CarveContext *cbr, uint64_t offset, uint64_t limit);
  int (*post_scan)(CarveContext *cbr);
  // The same, passing over the spans whose (fm_id << 16 | subtype) is in excluded.
  uint64_t (*strong_start_except)(CarveContext *cbr, const std::vector<uint64_t> *excluded, uint64_t offset,
                                  uint64_t limit);
  // The scan's names file (names read from file contents): appends a name, giving its
  // offset (-1 when not written); reads the name at an offset.
  int64_t (*append_name)(CarveContext *cbr, const char *name);
  std::string (*read_name)(CarveContext *cbr, int64_t offset);
};
void fm_set_sink(const FmSinkOps *ops);
// The sink's operations for a context (nothing happens for a null context).
Span *fm_sink_span(CarveContext *cbr);
int fm_sink_write(CarveContext *cbr);
void fm_sink_raise_fence(CarveContext *cbr, uint64_t offset);
// For modules whose files run to the next file: the next strong start after offset and below
// limit in a scan, passing over the (fm_id << 16 | subtype) pairs in excluded (null = none);
// 0 when there is none or no scan.
uint64_t fm_next_strong_start(const FmScan *scan, uint64_t offset, uint64_t limit,
                              const std::vector<uint64_t> *excluded = nullptr);
// The size of the medium a scan runs on (the carving state's, else the medium's); 0 when
// unknown.
uint64_t fm_medium_size(const FmScan *scan);
// The names file of a carving state, through the sink: appends a name read from a file (its
// offset, -1 when not written); reads the name at an offset ("" when none).
int64_t fm_sink_append_name(CarveContext *cbr, const char *name);
std::string fm_sink_read_name(CarveContext *cbr, int64_t offset);

// ---- Registry ----

// Creates a simple module: refuses id 0 or a missing table ("fil_module_new: Invalid input")
// and an id already registered ("fil_module_new: Existing module with id 0x%08X"), returning
// null then. Otherwise appends it and fills start_bytes, match_start, parse, name_format.
FileModule *fil_module_new(uint32_t id, const FmSimpleOps *ops);

// The registered module with that id, or a new empty one appended to the registry.
FileModule *fm_get_or_create(uint32_t id);
FileModule *fm_find(uint32_t id);
// Registry in creation order (the first module holds bit 0).
FileModule *fm_first();
int fm_count();
// Removes a module from the registry and frees it (tests and unloading only: later modules
// take lower bit numbers; never during a scan).
void fm_remove(FileModule *m);

// The registry itself: the modules, the path registry, the module sources, "all sizes" and
// the counts of files left out, and the modules' state for the scan they work for. Each
// engine makes one and installs it while it lives; every fm_ function works on the installed
// registry (without one, on a registry of the process's own). Tests make a fresh one.
struct FmRegistry;
FmRegistry *fm_registry_new();
// Frees a registry and its modules (uninstalling it when installed). Never during a scan.
void fm_registry_free(FmRegistry *registry);
// Installs a registry (null: the process's own); returns the one installed before.
FmRegistry *fm_registry_use(FmRegistry *registry);
FmRegistry *fm_registry_installed();

// Adds a file type from its sample path "Images/RAF/R.raf" (folder, prefix, extension):
// property node "File Modules/<folder>", counter display variable, path registration.
// Null on a malformed sample path.
FileTypeEntry *fm_add_file_type(FileModule *m, int subtype, const char *sample_path,
                                int64_t default_max_size);
// Registers a folder path (and each parent path) for (fm_id, subtype).
void fm_register_path(FileModule *m, const char *folder, int subtype);
// The (fm_id << 16 | subtype) pairs filed into a folder path or below it.
std::vector<uint64_t> fm_path_pairs(const char *folder);

// Creates the CBR engine module and then every built-in module (when the built-in source is
// enabled), in the registry's fixed order, and loads all properties. Called again on the
// same registry it creates nothing and reloads every setting from the preferences store.
void fm_register_all();
// The CBR engine's display name: the group of the modules' display variables.
const char *fm_cbr_name();
constexpr uint32_t FM_ID_CBR = fm_id("cbr ");
// The Scanning setting max_dir_entries of the CBR engine (0 = no limit).
int64_t fm_cbr_max_dir_entries();

// ---- Module sources ----

enum FmSourceFlags : uint32_t { FM_SRC_ENABLED = 1, FM_SRC_PERMANENT = 2 };
struct FmSource {
  int32_t index = -1;  // negative = free
  uint32_t flags = 0;
  std::string key;     // <= 31
  std::string name;    // <= 31
  std::string group;   // <= 63
  std::string path;
};
// Registers a source at index 0..511 (error 478 and a log line otherwise); 0 or -1.
int fm_source_register(int index, const char *key, const char *name, const char *group,
                       uint32_t flags);
const FmSource *fm_source(int index);
// True when the built-in source (index 0) exists and is enabled.
bool fm_builtin_enabled();
// Re-reads the "FM_Src" setting of the built-in source.
void fm_reload_builtin_enabled();

// ---- Dispatchers (each walks the registry in order) ----

// Before a block pass: re-reads whether the built-in source is enabled, then reload_props of
// every module (default: load_props, and content modules zero their counters).
void fm_reload_all();
void fm_load_all();     // load_props of every module (default property loading)
// A scan starts: fills its record (*record, owned by the scan) with the scan context, the
// medium and the carving state, resets the counts of files left out, and holds property
// reloads until the scan ends.
void fm_attach_scan(FmScan *record, void *scan, Medium *medium, CarveContext *cbr);
// The scan ended: empties its record (null: none) and runs the property reloads held
// ("PrefsChanged" during the scan).
void fm_detach_scan(FmScan *record);
void fm_scan_begin();
// After carving: each module finishes its work for the scan; the first failure of a
// file-system module (0 when none).
int fm_post_scan(const FmScan *scan);
// Name patterns of every module ("*.jpg", "*.JPG", ...), duplicates removed, in order.
std::vector<std::string> fm_name_patterns();

// ---- Prefilter and block dispatch ----

using FmPreselect = uint64_t[8][256];
// Fills the masks from every module's start_bytes; a module without one accepts every byte.
void fm_build_preselect(FmPreselect *masks);
// The candidate set of a block: AND of mask[p][block[p]] over p = 0..7.
inline uint64_t fm_candidates(const FmPreselect &masks, const uint8_t *block) {
  return masks[0][block[0]] & masks[1][block[1]] & masks[2][block[2]] & masks[3][block[3]] &
         masks[4][block[4]] & masks[5][block[5]] & masks[6][block[6]] & masks[7][block[7]];
}
enum FmDispatchFlags : uint32_t {
  FM_DISPATCH_DELETED_SCAN = 1,  // deleted-files scan: file-system modules sit out
};
// One scan step: asks the candidate modules whether a file starts at the block (offset on
// the medium; block = the medium's current buffer at that offset, len = the step length, at
// least 8; avail = the bytes readable from block, at least len). Returns the number of
// modules that matched.
int fm_block_dispatch(const FmScan *scan, const FmPreselect &masks, uint64_t offset,
                      const uint8_t *block, int32_t len, int32_t avail, uint32_t flags);
// Writes the start span of a candidate (start = end = c.start, flags 1, subtype c.subtype,
// the match word) as the scan's current span, appends it and counts it for the file type.
// For modules with their own block_match. 0, or -3 when the span could not be written
// (recorded there).
int fm_write_start_span(FileModule *m, const FmCandidate &c, uint32_t match);
// The default block match of a module (also callable by modules that wrap it).
int fm_default_block_match(FileModule *m, FmCandidate *c);
// The default parse of a candidate whose start span is the scan's current span:
// FM_NOT_THIS = not this module, another nonzero = the module's error, FM_FOUND = parsed and
// written.
int fm_default_parse_span(FileModule *m, FmCandidate *c);
// parse_span of a module, or the default.
int fm_parse_span(FileModule *m, FmCandidate *c);

// ---- End limit ----

// The bounds of a candidate at start, computed once for every module: a measure reads
// nothing at or past end_limit.
struct FmLimits {
  uint64_t medium_end = 0;  // the medium's size, 0 = unknown
  uint64_t size_end = 0;    // start + the largest file size, 0 = no largest size
  uint64_t size_limit = 0;  // the nearer of the two, 0 = unbounded
  uint64_t end_limit = 0;   // size_limit lowered to the next strong start after start
};
// The limits of a candidate in a scan (null: no scan) on medium. The medium's end is the
// scan's when the scan runs on that medium; max_file_size 0 = no largest size; the next
// strong start passes over the (fm_id << 16 | subtype) pairs in excluded and is looked for
// only when next_start is set and there is a scan.
FmLimits fm_limits(const FmScan *scan, Medium *medium, uint64_t start, int64_t max_file_size, bool next_start = true,
                   const std::vector<uint64_t> *excluded = nullptr);


// The furthest end (exclusive) a candidate may have: the medium's end, lowered to
// start + max_file_size when that is set (0 = no limit) and to the next strong start after
// start that is known (0 = none). Returns 0 only when nothing bounds the candidate.
uint64_t fm_end_limit(uint64_t start, uint64_t medium_end, int64_t max_file_size,
                      uint64_t next_strong_start);
// The same for a module's candidate: medium end from the scan's medium, the max_file_size of
// the candidate's file type, the next strong start from the scan.
uint64_t fm_candidate_end_limit(const FileModule *m, const FmCandidate &c);

// ---- Naming ----

// The default file name of a span of a file type with a folder sequence number:
// name_format's name when it gives one, else prefix + %05u + "." + extension (no dot when
// the extension is empty).
std::string fm_default_file_name(FileModule *m, const Span &span, uint32_t sequence);

// ---- Host information ----

// The typed-value stream of VKEngineCopyFMInfo (descriptors and the property tree); a new
// byte stream (foundation/bytestream.h) that the caller releases.
CXObject *fm_copy_info(int source_filter);
