// The still-picture modules (TIFF and the camera raws, PNG, GIF, PSD, ICO, CRW, MRW, X3F, RAF,
// DPX) and what they share: a descriptor per module (code, display name, catalog folder,
// defaults, start bytes, signature test, measure, name) from which still_register fills the
// module's framework slots, and the measuring context every measure works in.
//
// A measure reads one candidate on the medium and says where it ends; it never writes. The
// glue turns its result into a parsed span: written when the measure succeeded or asked to
// keep a bad file, with the fence raised past the candidate's parsed structure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/fm.h"

struct md;
struct CbrContext;

// Everything a measure may know about its candidate. Offsets are absolute on the medium.
struct StillCtx {
  md *medium = nullptr;
  CbrContext *cbr = nullptr;       // null outside a scan (tests): no strong starts then
  uint64_t start = 0;
  uint64_t medium_end = 0;         // the medium's size
  int64_t max_file_size = 0;       // 0 = no limit
  int32_t min_image_dim = 0;
  int32_t lenient_ascii = 1;

  // min(medium end, start + max_file_size).
  uint64_t size_limit() const;
  // The first strong start (strength >= 32) after `after` and before `limit`, passing over
  // the (fm_id << 16 | subtype) pairs in excluded; 0 when none.
  uint64_t next_strong(uint64_t after, uint64_t limit, const std::vector<uint64_t> *excluded = nullptr) const;
  // The end limit of the candidate: size_limit lowered to the next strong start after it.
  uint64_t end_limit() const;
};

enum StillStatus : int {
  STILL_OK = 0,
  STILL_REJECT = 2,       // not a file of this module
  STILL_READ_ERROR = -18, // the medium could not be read
};

struct StillResult {
  int status = STILL_REJECT;
  bool keep = false;          // write the span although the status is not OK (a bad file)
  uint64_t end = 0;           // absolute end (exclusive)
  uint64_t fence = 0;         // furthest offset of the parsed structure (0: the end on success)
  uint8_t flags = 0;          // SPAN_END_FOUND
  uint16_t subtype = 0;
  uint32_t width = 0, height = 0;
  uint32_t date = 0;
  uint32_t type_code = 0, creator_code = 0;
  std::string reason;         // why it was rejected (diagnostics)
};

struct StillModule {
  const char *code;            // four-character code
  const char *display_name;    // "Built-in TIFF module"
  const char *short_name;      // "TIFF"
  const char *prop_node;       // "File Modules/Images/TIFF/T.tif"
  const char *folder;          // "Images/TIFF"
  const char *starts_var;      // "TIFF starts"
  int64_t default_max_size;    // 0 = no limit
  int32_t default_min_dim;
  std::vector<const char *> extensions;  // lower case; patterns in both cases
  void (*start_bytes)(int pos, uint8_t accept[256]);
  uint32_t (*match)(const uint8_t *buf, int32_t len);
  void (*measure)(const StillCtx &ctx, StillResult *out);
  // The file name of a parsed span with the folder's sequence text.
  std::string (*name)(const Span &span, const char *seq);
};

// Creates (or finds) the module of a descriptor, fills its slots and loads its properties.
FileModule *still_register(const StillModule *desc);
// The measuring context of a candidate at start on the medium for a registered module (its
// loaded limits); cbr may be null.
StillCtx still_context(FileModule *m, md *medium, CbrContext *cbr, uint64_t start);
// Measures a candidate with a module's descriptor (tests and tools).
StillResult still_measure(const StillModule *desc, const StillCtx &ctx);

// Start bytes from fixed patterns: accept[b] is kept at position pos only for the bytes
// listed for that position (an empty list leaves the position free).
void still_accept_only(uint8_t accept[256], std::initializer_list<uint8_t> bytes);

// The descriptors, in registration order.
extern const StillModule kTiffModule, kPngModule, kGifModule, kPsdModule, kIcoModule, kCrwModule,
    kMrwModule, kX3fModule, kRafModule, kDpxModule;

// TIFF variants (the span's subtype) and their extensions.
enum TiffVariant : uint16_t {
  TIFF_TIF = 0, TIFF_NEF, TIFF_DCR, TIFF_CR2, TIFF_DNG, TIFF_MOS, TIFF_SRF, TIFF_ARW, TIFF_ORF,
  TIFF_FFF, TIFF_RW2, TIFF_VARIANTS
};
const char *tiff_extension(uint16_t variant);
