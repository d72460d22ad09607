// Reassembly of JPEGs found in pieces: a camera writes a photo into whatever clusters are
// free, so after deletions a photo often lies in two (sometimes three) pieces with other data
// between them. Once the file system no longer records the pieces, the parse keeps only the
// first piece, as an incomplete file.
//
// After the parse, every JPEG whose compressed data does not run cleanly to its end marker
// (a span flagged bad, or flagged suspect: its data holds a sector of zeros) is decoded with
// libjpeg-turbo from memory:
//
//   1. The break. The first piece ends at the first sector, after the scan header, that
//      cannot be compressed data (an FF followed by a byte no marker in the data has, a
//      sector of zeros) or that another file claims; the decoder's first warning (a bad
//      Huffman code, a marker where data should be, restart markers out of order) bounds it
//      from above too. Candidate breaks are the sector boundaries from there back.
//   2. The continuation. Sectors that no parsed file claims are indexed once into runs of
//      sectors that may be compressed data, each run ending at an end marker or at a sector
//      that cannot be compressed data. A run that ends at an end marker can finish a file;
//      a longer run without one can be a middle piece. Candidates are the first sectors of
//      each run, nearest first, before or after the first piece (pieces may be out of order).
//   3. The test. A picture is first followed by an entropy reader of our own
//      (jpeg_entropy.h), kept at every MCU boundary of the first piece: each trial takes it
//      up at the last boundary before the break and reads on into the candidate, and turns
//      the join away where the decoder would warn (a code no table holds, a restart marker
//      out of turn, data where the end marker must be, too few bits for the picture's MCUs)
//      or where no encoder writes (progressive scans: a coefficient past the band, an
//      end-of-band run past its restart interval or scan, data left over at a scan's end).
//      A last piece passes only when the MCUs end right at its end marker, so nearly every
//      wrong candidate costs a few kilobytes of reading. Trials on the same continuation
//      learn from each other: compressed data resynchronises, and two readings at the same
//      bit read on alike, so a later trial is turned away where an earlier one stopped, or
//      goes on from the state where an earlier one ended too early; a continuation is read
//      once, however many breaks are tried against it. (A progressive picture's trials do
//      not learn from each other: its reader keeps which coefficients each scan made
//      nonzero, and two readings that meet may differ there. Its first piece keeps the
//      reader's states only near its breaks, as a middle piece does near its end.) What
//      passes is judged whole: the join holds only when the decoder would raise no warning at
//      all, the entropy data supplies exactly the bits the image needs and ends at the end
//      marker, and the picture shows no sharp jump between MCU rows at the join (the rows are
//      compared at 1/8 scale, one value per block; for a sequential picture). For a
//      sequential YCbCr or grey picture the reader's own reading says so when it is sure:
//      it has read the whole file, and its DC values are the rows the decoder shows. Anything
//      else is decoded in full in one piece.
//      The decoder takes some wrong joins of a progressive picture without a warning (an
//      end-of-band run that runs past the scan's last block hides data missing before it):
//      the reader's stops turn those away.
//      A candidate that decodes cleanly to its run's end without an end marker makes a middle
//      piece, and the search goes on from its end (three pieces at most).
//
// The search is bounded: candidates whose length does not fit the rate of the rows already
// decoded are passed over; each picture gets at most 20000 looks by the entropy reader and
// 400 trials that go further (a full decode, or the reader far into a candidate); the pass
// stops searching after two minutes, at once when the user stops the scan, and keeps what it
// joined when the user finishes early. It reports the pictures examined of those to examine,
// with the time to go. With a second processor two pictures are searched at once; what is
// joined is what one search after another would join.
//
// The file systems the scan found (jpeg_join_fs_hint.h) say which clusters live files hold. A
// picture that starts a live file with a sound chain is not joined: the chain gives its
// pieces. The clusters of live files hold those files, so they are never searched for the
// continuation of a picture that lies elsewhere; a picture that starts in them (a live file
// whose chain is not sound) may find its pieces there, after everything else. When no picture
// to examine starts in them, they are not even read.
//
// A JPEG that decodes cleanly as it stands is never touched. A reassembled file keeps its
// span (start, and end = start + its length, flagged SPAN_END_FOUND | SPAN_REASSEMBLED) and
// its pieces go into the scan's "joins" file; the catalog stores them as the file's extents.
// A JPEG with no continuation stays incomplete, as the parse left it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CarveContext;
struct Medium;

// One piece of a reassembled file on the medium, in bytes.
struct JpegJoinExtent {
  uint64_t start = 0;
  uint64_t length = 0;
};

// A reassembled file: the start of its span and its pieces in file order.
struct JpegJoinRecord {
  uint64_t start = 0;
  std::vector<JpegJoinExtent> extents;
};

struct JpegJoinStats {
  int64_t candidates = 0;   // JPEGs examined
  int64_t joined = 0;       // reassembled
  int64_t trials = 0;       // joins tried in full
  int64_t decodes = 0;      // full decodes of compressed data (a first piece, a probe, a join)
                            // by the decoder, where the reader was not sure
  int64_t quick = 0;        // joins looked at by the entropy reader first
  int64_t by_reader = 0;    // joins held on the entropy reader's reading alone, with no decode
};

// The pass over the parsed spans of ctx ("spans" in its folder) on medium: reassembles what it
// can, rewrites the spans of the reassembled files in place and writes "joins". 0, or
// kVKStatusWriteFailed when the spans or the joins cannot be written (the catalog is then
// built from the spans as the parse left them). stats may be null.
int jpeg_join_reassemble(CarveContext *ctx, Medium *medium, JpegJoinStats *stats = nullptr);

// The clusters of live files, on the file-system volumes the scan found: continuations are
// looked for there only after everywhere else (a camera writes into free clusters). They come
// from the file systems' hint, else from their allocation tables (jpeg_join_fs_hint.h).

// The joins of a scan ("joins" in its folder); empty when there are none. A damaged file
// yields the joins read before the damage.
std::vector<JpegJoinRecord> jpeg_join_load_joins(const CarveContext *ctx);

// Whether len bytes may be JPEG compressed data (with the marker segments that stand between
// scans): no FF followed by a byte that no such marker has. *eoi (optional) becomes the offset
// just past the first FF D9, or 0; the bytes after it are not examined.
bool jpeg_join_plausible_data(const uint8_t *p, size_t len, size_t *eoi = nullptr);

// The decoder's verdict on a JPEG held in memory pieces: true when it decodes with no
// warning, ending at its end marker. *end (optional): the offset just past the end marker in
// the concatenation. For tests and the benchmark.
bool jpeg_join_decodes_cleanly(const std::vector<std::string> &pieces, uint64_t *end = nullptr);

// The entropy reader's verdict on a JPEG held in memory pieces, taken as a last piece is: 1
// when it reads every MCU and the data ends at the end marker (a clean decode needs that),
// 0 when it stops where the decoder would warn or the data does not end there, -1 when it
// cannot follow the picture (arithmetic-coded, several sequential scans). For tests.
int jpeg_join_entropy_verdict(const std::vector<std::string> &pieces);

// The lines of a sequential JPEG at 1/8 scale (grey) as the entropy reader's DC values make
// them, against the decoder's: the number of lines that differ (a line past the decoder's
// first warning counts), or -1 when the reader cannot make them (a progressive picture, a
// layout it cannot follow, RGB or CMYK data). For tests.
int jpeg_join_dc_lines_differ(const std::string &file);

// The entropy reader's trials, as the search makes them: it reads first from its start,
// keeping its states, and takes up the last one before break_at with each continuation in
// turn (the bytes of first up to break_at, then the continuation), verdicts as above, in
// order. For tests and fuzzing.
std::vector<int> jpeg_join_entropy_trials(const std::string &first, uint64_t break_at,
                                    const std::vector<std::string> &continuations);
