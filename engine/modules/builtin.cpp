// The built-in content modules, in registration order: each module's place after the carving
// engine's is its bit in the start-byte prefilter, so a new module goes at the end. A module
// file defines its table as `extern const FmDescriptor fm_desc_<name>`; one line here lists it.
#include "modules/fm.h"

#define LV_BUILTIN_MODULES(X) \
  X(jpeg)                       \
  /* still pictures */          \
  X(png) X(gif) X(tiff) X(crw) X(x3f) X(mrw) X(ico) X(psd) X(dpx) X(raf) \
  /* movies and sound */ \
  X(mp3) X(qtim) X(avi) X(wav) X(mpeg) X(dv) X(mxf) X(ogg) X(mts) X(aiff) X(au) X(amr) X(flac)

#define LV_DECLARE_MODULE(name) extern const FmDescriptor fm_desc_##name;
LV_BUILTIN_MODULES(LV_DECLARE_MODULE)
#undef LV_DECLARE_MODULE

std::vector<const FmDescriptor *> fm_builtin_descriptors() {
#define LV_LIST_MODULE(name) &fm_desc_##name,
  return {LV_BUILTIN_MODULES(LV_LIST_MODULE)};
#undef LV_LIST_MODULE
}
