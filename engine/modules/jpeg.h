// The JPEG module: finds JFIF and Exif images (multi-picture files with their secondary
// images included) by their start signature in the block pass, then walks each candidate's
// marker segments to decide whether it is a real image, how large it is and where it ends.
//
// A file ends at the first FF D9 after its first scan header (SOS), or exactly where its
// multi-picture index says. Compressed data without FF D9 ends at the next start the block
// pass found or at a marker that cannot stand in it (FF D8 among them); such a file is kept,
// flagged bad (incomplete), and never overlaps the files after it. The module raises the carving fence only to the end of the scan
// header, so a JPEG inside another's header (an Exif thumbnail) is not found again, while one
// that starts inside compressed data (an image overwritten in place) still is.
//
// Files are named "J<width>x<height>-<sequence>.jpg", or after the Exif DateTime
// ("2024-05-17 10-42-30.jpg", with its sub-seconds when the camera wrote them, in the camera's
// own clock time) when the module's date_time_in_name is
// set. The camera-raw module measures JPEG streams embedded in raw files with jpeg_measure.
#pragma once

#include <cstdint>
#include <string>

#include "modules/fm.h"

struct Medium;

constexpr uint32_t JPEG_FM_ID = fm_id("jpeg");
constexpr const char *JPEG_FOLDER = "Images/JPEG";
constexpr const char *JPEG_PROP_NODE = "File Modules/Images/JPEG/J.jpg";
constexpr int64_t JPEG_DEFAULT_MAX_FILE_SIZE = 100LL << 20;  // 0 = no limit
constexpr int32_t JPEG_DEFAULT_MIN_IMAGE_DIM = 256;


// The signature test of a buffer that begins at a block start: strength 64 (class 0x40) for
// a JFIF header, 40 (class 0x28) for an Exif header or an Adobe segment (RGB, CMYK and YCCK
// files), 24 (class 0x28, a weak start) for quantization tables right after the start
// marker, else 0. *header_kind (optional) becomes 1 for JFIF, 2 for Exif, 3 for Adobe, 4 for
// bare tables, 0 otherwise.
uint32_t jpeg_match(const uint8_t *buf, int32_t len, int *header_kind = nullptr);
// The start bytes: FF D8 FF E0/E1/EE/DB.
void jpeg_start_bytes(int pos, uint8_t accept[256]);

struct JpegOptions {
  int64_t max_file_size = JPEG_DEFAULT_MAX_FILE_SIZE;  // 0 = no limit
  uint64_t limit = 0;  // further bound on the file's end (0 = none besides the medium's end)
  // The scan whose starts bound the file (optional): compressed data without an end marker
  // ends at the next strong start the block pass found.
  const FmScan *scan = nullptr;
};

// Parses the JPEG (with its secondary images) that starts at start on the medium. Reads only
// below min(medium size, start + max_file_size, limit). Writes nothing. The result: status
// FM_FOUND, FM_NOT_THIS (not a valid JPEG) or a read error; end (for a failed parse: where it
// stopped); fence (the end of the first scan header, or the exact end); touched (the furthest
// offset read); flags SPAN_END_FOUND and SPAN_SUSPECT; dim1 x dim2 of the primary image (0
// without a frame header); date (the Exif DateTime as camera clock seconds since 1970);
// extra (its sub-seconds, jpeg_subsec_pack); images (secondary images included); reason.
FmResult jpeg_parse_file(Medium *medium, uint64_t start, const JpegOptions &options);

// The measuring entry for modules that find JPEG streams inside their own files: parses the
// stream at start (bounded by limit, 0 = the module's own bound), writes no span, and raises
// the carving fence of the caller's scan (optional) to the furthest offset read. Returns 0 with *end, *width
// and *height (each optional), FM_NOT_THIS when the data is not a valid JPEG, or a read error.
int jpeg_measure(Medium *medium, const FmScan *scan, uint64_t start, uint64_t limit, uint64_t *end,
                 uint32_t *width, uint32_t *height);

// Whether FF followed by b may stand in compressed data: a stuffed zero, a fill byte, a
// restart marker, the end marker, or a segment that may come between the scans of a
// progressive or multi-scan image.
bool jpeg_marker_in_data(uint8_t b);

// "YYYY:MM:DD HH:MM:SS" and a NUL (20 bytes) as seconds since 1970 of those clock fields
// (taken as UTC: cameras record their own clock without a zone). 0 when malformed or outside
// 1970..2105.
uint32_t jpeg_exif_date(const uint8_t text[20]);

// The Exif sub-second digits (ASCII, n bytes, ending at a NUL or blank) packed as
// digits << 24 | value, up to 6 digits kept; 0 when there are none or they are not digits.
uint32_t jpeg_subsec_pack(const char *text, size_t n);

// The file name of a parsed span: the date name ("2024-05-17 10-42-30.jpg", with the
// sub-seconds of span.extra when known: "2024-05-17 10-42-30.35.jpg") when the span has a date
// and date_in_name is set, else "J%ux%u-%s.jpg" with the sequence text.
std::string jpeg_file_name(const Span &span, const char *sequence, bool date_in_name);
