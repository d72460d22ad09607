// What the movie and sound modules share: the result of a parse, a module descriptor that the
// kit turns into a registered module (settings, start counting, block match, span parse,
// naming), text conversion of tags and the sanitising of names read from file contents.
//
// A movie or sound module is a table and three functions: a match of the block's first bytes,
// a parse that measures one candidate below its end limit and says where the file ends, and
// (optionally) a name. The kit computes the limit (start + the type's maximum size, the
// medium's end and, for the modules that ask, the next strong start), applies the minimum
// size and duration, writes the parsed span with the name in the scan's names file, and
// names the catalog node from it.
//
// Parsed spans of these modules: dim1/dim2 hold the picture size of a movie, or frames and
// sampling rate of a recording (as the module says); duration the length in seconds (0 = not
// measured), which the catalog keeps; extra the offset of a name read from the file in the
// names file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cursor.h"
#include "modules/fm.h"

struct md;
struct CbrContext;

// What a parse found. Offsets are absolute medium offsets.
struct AvResult {
  int status = 2;          // 0 = a file; 2 = not a file of this module; < 0 read error
  uint64_t end = 0;        // just past the file (a bad file: where the parse stopped)
  uint64_t fence = 0;      // later starts before this are inside the file
  uint8_t flags = 0;       // SPAN_END_FOUND; SPAN_BAD = kept although cut short
  uint16_t subtype = 0;
  uint32_t dim1 = 0, dim2 = 0;
  uint32_t type_code = 0, creator_code = 0;
  double duration = -1;    // seconds; < 0 when the module does not measure one
  bool size_checked = false;  // the parse applied its own minimum size
  std::string name;        // from the file's contents, sanitised, with its extension
  std::string reason;      // why it was rejected (diagnostics)
};

// One candidate to parse.
struct AvJob {
  md *medium = nullptr;
  CbrContext *cbr = nullptr;   // null outside a scan (tests)
  uint64_t start = 0;
  uint64_t limit = 0;          // exclusive bound of every read (the end limit)
  uint64_t size_limit = 0;     // start + the maximum size (0 = none): reaching it rejects
  uint64_t medium_end = 0;
  int64_t max_file_size = 0;   // of the module's first type; 0 = no limit
  FileModule *module = nullptr;
};

// A file type of a movie or sound module.
struct AvTypeDesc {
  const char *folder;          // catalog folder, "Movies/AVI"
  const char *prefix;          // default name prefix, "M"
  const char *extension;       // "avi"
  const char *prop_node;       // its settings node; null = governed by type `governor`
  int governor;                // for types without a node of their own
  int64_t default_max;         // 0 = no limit
};

struct AvModuleDesc {
  uint32_t id;
  const char *display_name;    // "Built-in AVI module"
  const char *short_name;      // "AVI"
  const char *starts_var;      // "AVI starts"
  std::vector<AvTypeDesc> types;
  int32_t default_min_duration;   // seconds, 0 = none
  int64_t default_min_file_size;  // bytes, 0 = none
  int32_t default_min_dim;        // 0 = none
  bool bounded_by_next_start;  // the limit stops at the next strong start
  void (*start_bytes)(int pos, uint8_t accept[256]);
  // The match word of a block (len = step length, avail = readable bytes from buf).
  uint32_t (*match)(const uint8_t *buf, int32_t len, int32_t avail);
  AvResult (*parse)(const AvJob &job);
  // Optional: the name of a file without a name from its contents.
  std::string (*default_name)(const AvTypeDesc &type, const Span &span, const char *seq);
  std::vector<const char *> patterns;  // null-free list; empty = "*.ext" of every type
  // Folders whose files may start inside this module's files: their starts do not bound
  // the limit.
  std::vector<const char *> inner_kinds;
};

// Registers the module of a descriptor (the descriptor must outlive the registry) and loads
// its settings.
FileModule *av_register(const AvModuleDesc *desc);
// The limits of a candidate of the module at start (for tests and the kit).
AvJob av_job(FileModule *m, md *medium, CbrContext *cbr, uint64_t start);
// Runs the descriptor's parse on a medium outside a scan (tests, benchmarks).
AvResult av_parse_at(FileModule *m, md *medium, uint64_t start);
// Whether a file type is enabled (its own setting, or its governor's).
bool av_type_enabled(FileModule *m, int subtype);

// ---- Names and texts.

// A name read from a file made safe for every file system a card is recovered to: "/",
// "\", NUL, control characters and the characters Windows forbids become "_", invalid
// UTF-8 bytes become "_", blanks and dots at the ends go, "." and ".." give "", and the name
// is cut to max_bytes on a character boundary.
std::string av_sanitize_name(std::string_view text, size_t max_bytes = 200);
// Latin-1 to UTF-8.
std::string av_latin1(std::string_view text);
// UTF-16 to UTF-8: with a byte-order mark when bom is true (none: big-endian when be).
// Stops at a NUL character; unpaired surrogates become U+FFFD.
std::string av_utf16(std::string_view bytes, bool bom, bool be);

// ---- Bulk reads.

// Reads up to want bytes at pos below limit into buf (resized to what came). False when
// nothing could be read.
bool av_read_chunk(md *medium, uint64_t pos, uint64_t limit, size_t want, std::vector<uint8_t> *buf);

// ---- Transport streams.

// A run of transport-stream packets from start: packets of packet_size bytes whose sync
// byte 0x47 stands at sync_at (0 for 188-byte packets, 4 after the arrival time stamp of
// 192-byte ones), while each stream's continuity counter follows on. The run ends at the
// first packet that is out of sync, breaks the continuity of a stream (another stream's
// packets), does not fit below limit, or cannot be read.
struct AvTsRun {
  uint64_t end = 0;        // just past the last packet of the run
  uint64_t packets = 0;
  bool read_error = false;
  bool at_limit = false;   // stopped because the next packet would pass limit
};
AvTsRun av_ts_walk(md *medium, uint64_t start, uint64_t limit, uint32_t packet_size, uint32_t sync_at);
// The strength (0 = none) of a transport stream at a block: sync bytes at the packet
// boundaries, stronger as more packets agree on continuity.
int av_ts_strength(const uint8_t *buf, int32_t avail, uint32_t packet_size, uint32_t sync_at);

// ---- The modules.

FileModule *qtim_register();
FileModule *mts_register();
FileModule *avi_register();
FileModule *wav_register();
FileModule *mp3_register();
FileModule *mpeg_register();
FileModule *aiff_register();
FileModule *au_register();
FileModule *ogg_register();
FileModule *dv_register();
FileModule *mxf_register();

constexpr uint32_t QTIM_FM_ID = fm_id("qtim");
constexpr uint32_t MTS_FM_ID = fm_id("m2ts");
constexpr uint32_t AVI_FM_ID = fm_id("avi ");
constexpr uint32_t WAV_FM_ID = fm_id("wav ");
constexpr uint32_t MP3_FM_ID = fm_id("mp3 ");
constexpr uint32_t MPEG_FM_ID = fm_id("mpeg");
constexpr uint32_t AIFF_FM_ID = fm_id("AIFF");
constexpr uint32_t AU_FM_ID = fm_id("au  ");
constexpr uint32_t OGG_FM_ID = fm_id("OggS");
constexpr uint32_t DV_FM_ID = fm_id("dv  ");
constexpr uint32_t MXF_FM_ID = fm_id("mxf ");
