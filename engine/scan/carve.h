// Content carving state (CBR): the spans that the block pass records, their parse into files,
// and the statistics of the distances between file starts.
//
// A scan that carves content has one CarveContext. It lives in the carving file system's own
// folder inside the scan's slot ("CBR.<fs index>") and keeps there:
//
//   "spans"          56-byte little-endian span records; record i at byte 56 * i. Start spans
//                    after the block pass, parsed spans after the parse
//   "spans1"         parsed spans being written; renamed to "spans" when the parse ends
//   "gaps"           8-byte little-endian signed distances, in 512-byte blocks, between
//                    consecutive parsed file starts
//   "cbrnames"       the names file of the catalog
//   "0" ... "3"      run files of the external key sort, removed when the sort ends
//
// Life of a scan: carve_new when the scan is set up; carve_pass_begin, one carve_write_span per
// start that a module reports, carve_pass_end around the block pass; carve_postprocess after it
// (its first step, carve_parse_spans, hands every start span to its module; the module's parse
// calls carve_write_span for the file it found and carve_raise_fence past it, and bounds the file
// with carve_next_strong_start); carve_post_scan when the whole scan ended without suspension;
// carve_archive / carve_unarchive with the scan's archive; carve_free with the scan.
//
// Everything here runs on the engine's command thread; a context belongs to one scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/fm.h"

struct Archive;
struct CatDb;
struct FileObj;
struct FileWriteErrors;
struct ScanContext;
struct ScanFs;
struct CarveCatalogOps;

inline constexpr int CARVE_CACHE_SLOTS = 1600;  // one slot stays free: full ring != empty ring
inline constexpr int64_t CARVE_GAP_BLOCK = 512;
inline constexpr int64_t CARVE_NO_BLOCK = -1;  // bn0 before the first parsed start
inline constexpr uint32_t CARVE_FMLIST_MAX = 10000;
inline constexpr uint32_t CARVE_FMLIST_ENTRY_SIZE = 264;  // 256-byte path, fm_id, subtype

// Catalog modes (how the catalog database and the names file are open).
enum : int32_t {
  CARVE_CATALOG_CLOSED = 0,
  CARVE_CATALOG_BUILDING = 1,
  CARVE_CATALOG_APPENDING = 2,
  CARVE_CATALOG_READING = 3,
};

// A (fm_id, subtype) pair of a restored scan that a module of this session files under other
// codes.
struct CarveFmTranslation {
  uint32_t old_fm_id = 0;
  uint16_t old_subtype = 0;
  uint32_t new_fm_id = 0;
  uint16_t new_subtype = 0;
};

// Suspension hooks, called with a checkpoint name: suspend_at is true when a suspension
// starts (or is under way) there; resume_at is true while a resume is under way, and ends it
// at the checkpoint where the scan was suspended.
using CarveSuspendFn = bool (*)(void *arg, const char *checkpoint);

// Where the parse of the spans stands: its place in "spans", the look-ahead ring, and what it
// learnt of the files parsed so far. Archived with the scan, so that a suspended parse goes on
// where it stopped; a fresh parse starts from a new one.
struct CarveParseState {
  int32_t clear = 0;             // unused; archived as "_clear", kept as read
  int32_t files_parsed_ok = 0;   // files parsed without error (archive key "n_strong_fils")
  uint64_t fence = 0;            // start spans below it lie inside a parsed file
  uint32_t start_bin[64] = {};   // parsed file starts by block number modulo 64
  int64_t bn0 = CARVE_NO_BLOCK;    // block number of the previous parsed start
  Span span_cache[CARVE_CACHE_SLOTS] = {};  // look-ahead ring of start spans
  int32_t sc_r = 0;              // ring slots: the next span to parse, the next free one
  int32_t sc_w = 0;
  int64_t i_span = 0;            // spans of "spans" consumed by the parse
};

struct CarveContext {
  std::string directory;   // the carving file system's folder; files are opened there by name
  std::string name;        // display name of the carving engine, for progress titles

  FileObj *spans = nullptr;   // writer: "spans" in the block pass, "spans1" while parsing
  FileObj *gaps = nullptr;
  FileObj *names = nullptr;
  FileObj *spans_in = nullptr;  // reader of "spans" while parsing

  // ---- Archived carving state, in archive order.
  int64_t n_spans = 0;     // spans written; after the parse, the parsed spans
  Span span{};             // the current span that modules fill and carve_write_span appends
  uint64_t preselect_array[8][256] = {};  // block prefilter masks, filled by the framework
  CarveParseState parse;     // where the parse stands (89 KB: its look-ahead ring)

  int32_t catalog_mode = CARVE_CATALOG_CLOSED;
  CatDb *catdb = nullptr;  // the catalog (catalog/catbuild.h carve_catalog); freed through
                           // the catalog's operations
  int64_t max_dir_entries = 10000;  // 0 = no limit
  std::vector<CarveFmTranslation> fm_translation;

  // ---- Run state (not archived).
  // The catalog layer's operations for this context (below), given when it is made or when
  // the catalog layer first opens its catalog. Null: no catalog.
  const CarveCatalogOps *catalog = nullptr;
  // What the file modules see of the scan while it runs (fm_attach_scan fills it when the
  // scan starts, fm_detach_scan empties it): the scan, its medium and this context.
  FmScan modules;
  uint64_t medium_size = 0;     // parsed span ends are clamped to it; 0 = unknown
  int64_t n_in = 0;             // records in "spans" while parsing
  int64_t next_in = 0;          // index of the next record of "spans" to read into the ring
  std::vector<uint8_t> wbuf;    // buffered span records not yet written
  bool write_failed = false;    // a span write failed since the file was opened
  bool parse_suspended = false; // the last parse ended by suspension
  int32_t postprocess_step = 0; // next post-processing step (0-based; archived)
  // Suspension points. Null: the scan driver's suspend_starts_at / suspend_resume_at.
  CarveSuspendFn suspend_at = nullptr;
  CarveSuspendFn resume_at = nullptr;
  void *suspend_arg = nullptr;
  size_t sort_buffer_bytes = 64u << 20;  // memory of the gap sort
  // The scan's count of failed writes: every file the scan writes reports there, and a
  // nonzero count stops the post-processing. Null: not counted.
  FileWriteErrors *write_errors = nullptr;
};

// Creates the context for a scan, with the folder that holds its files (created when
// missing), the display name of the carving engine, the scan's count of failed writes
// (optional) and the catalog layer's operations (optional). Null when the folder cannot be
// made.
CarveContext *carve_new(const char *directory, const char *name,
                    FileWriteErrors *write_errors = nullptr,
                    const CarveCatalogOps *catalog = nullptr);
// Closes the files (buffered spans are written) and frees the context. Null is accepted.
void carve_free(CarveContext *ctx);

// ---- The carving state as a found file system's (the carved files' type, kFsCbr).
// The catalog fills the type's table (catalog/found_fs.cpp) with these and its own operations.
// create makes the context in the file system's folder (the scan's cbr) with the catalog's
// operations; archive/unarchive write and read block "cbr"; free frees it; postprocess runs
// carve_postprocess on the scan's carving state.
int carve_fs_create(ScanContext *scx, ScanFs *fs, const CarveCatalogOps *catalog);
int carve_fs_archive(ScanContext *scx, ScanFs *fs, Archive *archive);
int carve_fs_unarchive(ScanContext *scx, ScanFs *fs, Archive *archive, const CarveCatalogOps *catalog);
void carve_fs_free(ScanContext *scx, ScanFs *fs);
int carve_fs_postprocess(ScanContext *scx, ScanFs *fs, bool resume);

// ---- The catalog of the carved files.
// The catalog layer builds it (catalog/catbuild.h, catb_catalog_ops) and hands these
// operations to every context it makes or opens (CarveContext::catalog): the carving state sits
// below the catalog and cannot call it by name. Without them the post-processing stops after
// the parse with -1, names read from file contents are not kept, and nothing of a catalog is
// freed.
struct CarveCatalogOps {
  // Post-processing steps 1 to 3: the catalog nodes of the parsed spans, the index on the
  // parent column, the children counts of the folders. 0 or a negative status.
  int (*create_nodes)(CarveContext *ctx);
  int (*index_catalog)(CarveContext *ctx);
  int (*fill_children_counts)(CarveContext *ctx);
  // Appends a name read from a file's contents to the scan's names file: its offset, or -1.
  int64_t (*names_append)(CarveContext *ctx, const char *text);
  // The name at an offset of the context's names file ("" when none).
  std::string (*names_read)(CarveContext *ctx, int64_t offset);
  // Closes and frees the context's catalog (the context is being freed).
  void (*free_catalog)(CarveContext *ctx);
};

// A file of a folder ("<dir>/<name>"), and the closing and freeing of a file object (null
// and an object already freed are accepted; the pointer is nulled).
std::string carve_join(const std::string &dir, const char *name);
void carve_close_file(FileObj **f);

// Files a span of a restored scan under the codes a module of this session uses for it
// (ctx->fm_translation); other spans are left as they are.
void carve_translate(const CarveContext *ctx, Span *span);

// ---- Span records.

// The 56-byte little-endian form of a span is fm.h's span_encode / span_decode.
// Appends ctx->span to the spans file being written. A span whose end lies past the medium
// (medium_size, when known) is cut to the medium's size and flagged bad (flags bit 3).
// Records are buffered (a failure may show at a later call or at the flush); a failed or
// short write records error 593, traces "Can't write span: %d" with the bytes written, cuts
// the file back to whole records (n_spans follows the file), sets write_failed and counts the
// failure in ctx->write_errors. 0, or -3 on a write failure.
int carve_write_span(CarveContext *ctx);
// Writes buffered span records. 0 or -3.
int carve_flush_spans(CarveContext *ctx);

// ---- Block pass.

// Opens "spans" for the block pass. Fresh: creates it empty and sets n_spans to 0. Resume:
// opens it for appending after the n_spans records of the suspended pass; a file holding
// fewer records is refused (-1), a longer one or a partial record is cut back, with a log
// line. 0 or -1.
int carve_pass_begin(CarveContext *ctx, bool resume);
// Ends the block pass: the spans file is flushed when suspending, else closed. 0 or -3.
int carve_pass_end(CarveContext *ctx, bool suspending);

// ---- Parse.

// The fence only moves forward.
void carve_raise_fence(CarveContext *ctx, uint64_t offset);

// Next strong start: the first start span, in file order from the parse's read position
// (ring, then the rest of "spans"), whose start lies beyond offset and whose strength is at
// least min_strength (0 = any), passing over spans whose fm_id * 65536 + subtype is in
// excluded (null = none). With a nonzero limit the search stops at the first span starting
// beyond it. True and *out when found. *last_start (optional) is the start of the last span
// examined (0 when none). The parse's read position is not changed.
bool carve_next_strong_start(CarveContext *ctx, const std::vector<uint64_t> *excluded, uint64_t offset,
                           uint64_t limit, int min_strength, Span *out,
                           uint64_t *last_start = nullptr);

// Parses the start spans into "spans1" module by module in file order, then replaces "spans"
// with it. resume continues a suspended parse at i_span. Returns 0; -1 when the files cannot
// be opened or "spans" cannot be read (both files are kept); -3 when a write of the scan's
// files failed (error 423: the parse stops, what was parsed replaces "spans"); -5 on a user
// abort; -21 when suspended (both files are kept for the resume).
int carve_parse_spans(CarveContext *ctx, bool resume);

// The next strong start (strength >= FM_STRONG_STRENGTH, no excluded set) after offset and
// before limit (0 = no limit): its start, or 0 when there is none. For the end limit.
uint64_t carve_strong_start_after(CarveContext *ctx, uint64_t offset, uint64_t limit);

// The post-processing of the carving file system, resumable: runs the steps from
// ctx->postprocess_step (0 parse the spans, 1 create the catalog nodes, 2 index the parent
// column, 3 fill the children counts: catalog/catbuild.h) and keeps there the step to
// continue with; the catalog is closed after every step. resume: the scan resumes a
// post-processing that was suspended (the saved step, or the suspended parse, continues).
// Suspension points: "parse" inside the parse, "cbr post" between steps. 0, the failing
// step's status, -5 on a user abort, -21 when suspended.
int carve_postprocess(CarveContext *ctx, bool resume);

// The carving engine's post_scan: sorts "gaps" and traces the distance statistics. 0 or -1.
int carve_post_scan(CarveContext *ctx);

// ---- Archive (block "cbr").

// 0, or the archive's status (traced "%s: archive error for %d").
int carve_archive(CarveContext *ctx, Archive *archive);
// Restores the state into ctx. Refuses a missing or damaged item, ring indices outside the
// ring, negative counts or positions, a file reference outside the folder, and an fm list
// with more than 10000 entries or entries not 264 bytes long. The files themselves are
// checked where they are used: a resumed pass refuses a spans file shorter than n_spans
// records, a resumed parse a position beyond the spans file.
// 0, or a negative status (ctx is then unchanged).
int carve_unarchive(CarveContext *ctx, Archive *archive);
