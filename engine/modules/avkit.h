// What the movie and sound modules share on top of the module template (fm.h): the result
// of a parse and the adapter that turns it into the template's parse, the limits of a
// candidate, names read from files (text conversion, sanitising, the names file) and the
// transport-stream packet walk.
//
// A movie or sound module is one descriptor table and three functions (README.md); its
// parse is a function from an AvJob (the candidate and its limit) to an FmResult (fm.h):
// av_parse computes the limit (start + max_file_size, the medium's end and, where the module
// asks, the next strong start not of its inner kinds) and hands the result to the framework
// (fm_parse_result), which applies the minimum size, duration and picture size settings,
// puts the name in the scan's names file and writes the span. A result's fence is raised to
// the file's end unless fence_inside is set.
//
// Parsed spans of these modules: dim1/dim2 hold the picture size of a movie, or channels
// and sampling rate of a recording (frames and sampling rate for MP3); duration the length
// in seconds (0 = not measured), which the catalog keeps; extra the offset of a name read
// from the file in the names file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cursor.h"
#include "modules/fm.h"

struct Medium;
struct CarveContext;

// One candidate to parse.
struct AvJob {
  Medium *medium = nullptr;
  uint64_t start = 0;
  uint64_t limit = 0;          // exclusive bound of every read (the end limit)
  uint64_t size_limit = 0;     // start + max_file_size (0 = none): reaching it rejects
  FileModule *module = nullptr;
  const FmScan *scan = nullptr;  // the scan of the candidate (null outside a scan)
};

// How a module's candidates are bounded beyond start + max_file_size and the medium's end.
struct AvBounds {
  bool next_start = false;             // by the next strong start ...
  const char *const *inner = nullptr;  // ... that is not filed in one of these folders
  size_t inner_count = 0;
};

using AvParseFn = FmResult (*)(const AvJob &job);

// The template's parse of a movie or sound module.
int av_parse(FileModule *m, FmParse *p, AvParseFn fn, const AvBounds &bounds);
// The template's name: the name read from the file (the names file of cbr), else "".
std::string av_name(FileModule *m, const Span &span, const char *sequence, CarveContext *cbr);
// The candidate at start in a scan (null outside a scan).
AvJob av_job(FileModule *m, const FmScan *scan, Medium *medium, uint64_t start, const AvBounds &bounds);
// A parse outside a scan (tests, benchmarks): the module's limits, no settings applied.
FmResult av_parse_at(AvParseFn fn, FileModule *m, Medium *medium, uint64_t start);
// The extension of a module's file type ("mp4").
std::string av_extension(const FmDescriptor &desc, int subtype);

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
bool av_read_chunk(Medium *medium, uint64_t pos, uint64_t limit, size_t want, std::vector<uint8_t> *buf);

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
AvTsRun av_ts_walk(Medium *medium, uint64_t start, uint64_t limit, uint32_t packet_size, uint32_t sync_at);
// The strength (0 = none) of a transport stream at a block: sync bytes at the packet
// boundaries, stronger as more packets follow in sync.
int av_ts_strength(const uint8_t *buf, int32_t avail, uint32_t packet_size, uint32_t sync_at);

// ---- The modules' parses (tests call them through av_parse_at).

FmResult qtim_parse(const AvJob &job);
FmResult mts_parse(const AvJob &job);
FmResult avi_parse(const AvJob &job);
FmResult wav_parse(const AvJob &job);
FmResult mp3_parse(const AvJob &job);
FmResult mpeg_parse(const AvJob &job);
FmResult aiff_parse(const AvJob &job);
FmResult au_parse(const AvJob &job);
FmResult ogg_parse(const AvJob &job);
FmResult dv_parse(const AvJob &job);
FmResult mxf_parse(const AvJob &job);
FmResult amr_parse(const AvJob &job);
FmResult flac_parse(const AvJob &job);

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
constexpr uint32_t AMR_FM_ID = fm_id("amr ");
constexpr uint32_t FLAC_FM_ID = fm_id("flac");
