// A card image carved the way a deep scan carves it, for tests of the format modules: the
// image is written to a file and opened as a medium, then the block pass runs in 512-byte
// steps through the prefilter and the candidate modules, and the start spans are parsed.
// The registry (fm_register_all and any test modules) must be set up before carve().
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/display_vars.h"
#include "foundation/lstr.h"
#include "foundation/notify.h"
#include "foundation/prefs.h"
#include "foundation/progress.h"
#include "scan/carve.h"
#include "scan/driver.h"
#include "media/media.h"
#include "modules/fm.h"
#include "modules/props.h"
#include "support/test_files.h"

namespace lvtest {

// Forgets the diagnostics of the test before, then registers the built-in modules into the
// state in use (a test's own: EngineStateScope, which brings its own settings), as an engine
// does when it starts.
inline void reset_module_registry() {
  belog_reset();
  belog_set_console(false);
  error_clear();
  lstr_none();
  be_reset();
  fm_register_all();
}

class CardCarver {
 public:
  explicit CardCarver(const char *prefix = "lv-carve") : dir_(prefix) {}
  ~CardCarver() { close(); }
  CardCarver(const CardCarver &) = delete;
  CardCarver &operator=(const CardCarver &) = delete;

  // Writes the image and opens it as the medium (closing the one before). False on failure.
  bool open(const std::string &image) {
    close();
    image_ = image;
    std::string path = dir_ / "card.img";
    write_file(path, image_);
    medium_ = media_create(path.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
    return medium_ != nullptr && media_open(medium_) == 0;
  }
  // The block pass and the parse over the open medium; the spans file afterwards (the parsed
  // spans, and the start spans no module parsed). ok is false when a step failed.
  std::vector<Span> carve(bool *ok = nullptr) {
    bool good = medium_ != nullptr;
    if (ctx_) carve_free(ctx_);
    ctx_ = carve_new((dir_.path() / "CBR.1").c_str(), fm_cbr_name());
    good = good && ctx_ != nullptr;
    std::vector<Span> out;
    if (good) {
      ctx_->medium_size = image_.size();
      fm_attach_scan(&ctx_->modules, nullptr, medium_, ctx_);
      fm_reload_all();
      fm_build_preselect(&ctx_->preselect_array);
      good = carve_pass_begin(ctx_, false) == 0;
      const uint8_t *img = reinterpret_cast<const uint8_t *>(image_.data());
      for (size_t off = 0; good && off + 8 <= image_.size(); off += 512)
        // As the scan driver does: a short last block offers only the bytes it holds.
        fm_block_dispatch(&ctx_->modules, ctx_->preselect_array, off, img + off,
                          static_cast<int32_t>(std::min<size_t>(512, image_.size() - off)),
                          static_cast<int32_t>(image_.size() - off), 0);
      good = good && carve_pass_end(ctx_, false) == 0 && carve_parse_spans(ctx_, false) == 0;
      std::string bytes = read_file(std::filesystem::path(ctx_->directory) / "spans");
      for (size_t at = 0; at + SPAN_BYTES <= bytes.size(); at += SPAN_BYTES)
        out.push_back(span_decode(reinterpret_cast<const uint8_t *>(bytes.data()) + at));
      fm_detach_scan(&ctx_->modules);
    }
    if (ok) *ok = good;
    return out;
  }
  void close() {
    fm_detach_scan(ctx_ ? &ctx_->modules : nullptr);
    if (ctx_) carve_free(ctx_);
    ctx_ = nullptr;
    if (medium_) media_remove(medium_);
    medium_ = nullptr;
  }

  Medium *medium() const { return medium_; }
  CarveContext *context() const { return ctx_; }
  const std::string &image() const { return image_; }
  const TempDir &dir() const { return dir_; }

 private:
  TempDir dir_;
  Medium *medium_ = nullptr;
  CarveContext *ctx_ = nullptr;
  std::string image_;
};

}  // namespace lvtest
