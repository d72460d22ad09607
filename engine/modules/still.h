// The still-picture modules (TIFF and the camera raws, PNG, GIF, PSD, ICO, CRW, MRW, X3F, RAF,
// DPX) and what they share. Each is one file on the module template (a descriptor table with
// match, parse and name); its parse hands the work to a measure, which reads one candidate on
// the medium and says where it ends without writing anything (an FmResult, fm.h);
// still_parse hands that to the framework, which writes the span. Tests and tools call the
// measures directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/fm.h"

struct Medium;

// Everything a measure may know about its candidate. Offsets are absolute on the medium.
struct StillCtx {
  Medium *medium = nullptr;
  const FmScan *scan = nullptr;    // the scan of the candidate; outside a scan (null, in tools
                                   // and tests) there are no strong starts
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
  STILL_OK = FM_FOUND,
  STILL_REJECT = FM_NOT_THIS,  // not a file of this module
  STILL_READ_ERROR = kVKStatusBeyondEnd,  // the medium could not be read (the number the catalog keeps)
};

using StillMeasure = void (*)(const StillCtx &ctx, FmResult *out);

// A module's parse through its measure: fills p->span and p->fence from the result.
int still_parse(FileModule *m, FmParse *p, StillMeasure measure);
// The measuring context of a candidate at start on the medium for a registered module (its
// loaded limits) in a scan; m and scan may be null.
StillCtx still_context(FileModule *m, Medium *medium, uint64_t start, const FmScan *scan = nullptr);

// A format for tests and tools: its table and its measure.
struct StillFormat {
  const FmDescriptor *desc;
  StillMeasure measure;
  uint32_t match(const uint8_t *buf, int32_t len) const { return desc->match(nullptr, buf, len); }
};
// The measure's result as a scan would keep it: a file that ctx's min_image_dim leaves out
// is rejected ("Too small").
FmResult still_measure(const StillFormat *format, const StillCtx &ctx);

extern const FmDescriptor fm_desc_tiff, fm_desc_png, fm_desc_gif, fm_desc_psd, fm_desc_ico, fm_desc_crw,
    fm_desc_mrw, fm_desc_x3f, fm_desc_raf, fm_desc_dpx;
extern const StillFormat kTiffFormat, kPngFormat, kGifFormat, kPsdFormat, kIcoFormat, kCrwFormat, kMrwFormat,
    kX3fFormat, kRafFormat, kDpxFormat;

// TIFF variants (the span's subtype) and their extensions.
enum TiffVariant : uint16_t {
  TIFF_TIF = 0, TIFF_NEF, TIFF_DCR, TIFF_CR2, TIFF_DNG, TIFF_MOS, TIFF_SRF, TIFF_ARW, TIFF_ORF,
  TIFF_FFF, TIFF_RW2, TIFF_VARIANTS
};
const char *tiff_extension(uint16_t variant);
