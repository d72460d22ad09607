// The map of a card image: which areas of the card are copied into the image, which are bad,
// and which are not yet tried.
//
// The map covers [0, size) with contiguous areas, each in one state. It is stored as a text
// file in the mapfile format of GNU ddrescue, so that the user's own imaging tools read and
// continue it (and ours continues theirs):
//
//   # comment lines
//   0x00000000     ?               1        current position, current phase, current pass
//   0x00000000  0x00100000  +               position, size, state of each area
//
// States: '?' not tried, '*' failed in a large read and not trimmed yet, '/' trimmed but not
// scraped (not read sector by sector yet), '-' a bad sector that failed on its own, '+' copied.
// Neighbouring areas of one state are merged. Numbers are read in any base strtoll accepts
// (ddrescue writes hexadecimal); a map with overlapping areas, areas out of order, an unknown
// state or a malformed line is refused. Gaps read as not tried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : char {
  kMapUntried = '?',
  kMapUntrimmed = '*',
  kMapUnscraped = '/',
  kMapBad = '-',
  kMapDone = '+',
};

struct CloneArea {
  int64_t pos = 0;
  int64_t size = 0;
  char state = kMapUntried;
  int64_t end() const { return pos + size; }
};

struct CloneMap {
  int64_t size = 0;                 // bytes of the card
  std::vector<CloneArea> areas;     // contiguous, sorted, merged; cover [0, size)
  int64_t currentPos = 0;
  char currentPhase = kMapUntried;  // '?' copying, '*' trimming, '/' scraping, '+' finished
  int currentPass = 1;
};

// A map of a card of that size with everything not tried.
CloneMap clone_map_new(int64_t size);
// Sets [pos, pos + len) to the state (clamped to the map), merging neighbours.
void clone_map_set(CloneMap *map, int64_t pos, int64_t len, char state);
// The state of the byte at pos ('?' outside the map).
char clone_map_state_at(const CloneMap &map, int64_t pos);
// Bytes in the state.
int64_t clone_map_bytes(const CloneMap &map, char state);
// The areas in the state, in order.
std::vector<CloneArea> clone_map_select(const CloneMap &map, char state);
// The areas of the map that are not the card's data (every state but '+').
std::vector<CloneArea> clone_map_unreadable(const CloneMap &map);

// The text of the map (ddrescue's mapfile format); header lines start with "# ".
std::string clone_map_text(const CloneMap &map, const std::string &header);
// Reads a map's text. 0, or -1 with the reason (line number and what is wrong).
int clone_map_parse(const std::string &text, CloneMap *map, std::string *why);
// Reads a map file. 0; kVKStatusNotFound when the file does not exist; kVKStatusFailed with
// the reason.
int clone_map_load(const std::string &path, CloneMap *map, std::string *why);
// Writes the map through a temporary file beside it, flushed to disk and renamed over the old
// one, so that a map on disk is always whole. 0 or -1 with the reason. durable false leaves
// the flush to the system: for a map that claims nothing yet.
int clone_map_save(const std::string &path, const CloneMap &map, const std::string &header,
                   std::string *why, bool durable = true);
