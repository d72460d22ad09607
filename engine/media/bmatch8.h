// Bmatch8: a streaming pattern matcher for searching a medium piece by piece.
//
// The first min(len, 8) bytes of the pattern are matched with an 8-bit shift-or state and a
// table of 256 bit masks (bit i clear for each byte value allowed at pattern position i);
// the bytes after the eighth are verified directly. Candidates whose verification reaches
// the end of a piece are kept and continued with the next piece, so matches that straddle
// pieces are found. An optional mask gives per-byte masks: byte b matches pattern byte p
// under mask m when (b & m) == (p & m); a zero mask byte admits any value.
//
// A matcher belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct Bmatch8;

// Null for a null pattern or a length below 1.
Bmatch8 *bmatch8_new(const unsigned char *pattern, const unsigned char *mask, int len);
void bmatch8_free(Bmatch8 *bm);
// Feeds the next n bytes of the stream. Returns the offset just past the end of the first
// match completed in these bytes (1..n), or 0. After a match the matcher starts afresh with
// the byte after it.
size_t bmatch8_feed(Bmatch8 *bm, const unsigned char *data, size_t n);
// Bytes consumed since creation (up to the end of the last match reported).
uint64_t bmatch8_consumed(const Bmatch8 *bm);
