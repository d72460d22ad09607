// Fixtures for the reassembly of JPEGs found in pieces: pictures made in code with
// libjpeg-turbo (gradients with texture, as photos have, baseline or progressive, with or
// without restart intervals), and card images that hold them cut into pieces at chosen
// sector-aligned offsets, in chosen order, with chosen data between them. Each placed file
// states where its pieces lie: the extents a reassembly must find.
#pragma once

#include <jpeglib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace lvtest {

struct PictureSpec {
  int width = 512;
  int height = 384;
  int quality = 90;
  bool progressive = false;
  int restart_rows = 0;  // restart interval in MCU rows, 0 = none
  uint32_t seed = 1;     // different seeds, different pictures
  int luma_h = 2, luma_v = 2;  // the sampling of the first component (1 1: 4:4:4; 2 1: 4:2:2)
  bool grey = false;           // one component
};

// A JFIF picture: smooth colour gradients, a few soft shapes and fine noise.
inline std::string make_jpeg(const PictureSpec &spec) {
  std::mt19937 rng(spec.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double fx = 2.0 + 6.0 * u(rng), fy = 1.0 + 5.0 * u(rng), phase = 6.28 * u(rng);
  const double cx = spec.width * u(rng), cy = spec.height * u(rng), r = 40 + 80 * u(rng);
  std::vector<uint8_t> pixels(static_cast<size_t>(spec.width) * spec.height * 3);
  std::normal_distribution<double> noise(0.0, 6.0);
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      const double gx = static_cast<double>(x) / spec.width, gy = static_cast<double>(y) / spec.height;
      const double wave = 30.0 * std::sin(fx * gx * 6.28 + phase) * std::cos(fy * gy * 6.28);
      const double d = std::hypot(x - cx, y - cy);
      const double blob = d < r ? 60.0 * (1.0 - d / r) : 0.0;
      const double n = noise(rng);
      double rgb[3] = {60 + 140 * gx + wave + blob + n, 80 + 100 * gy - wave * 0.5 + n, 120 + 60 * (1 - gx) + blob * 0.3 + n};
      for (int c = 0; c < 3; ++c) {
        const double v = rgb[c] < 0 ? 0 : (rgb[c] > 255 ? 255 : rgb[c]);
        pixels[(static_cast<size_t>(y) * spec.width + x) * 3 + c] = static_cast<uint8_t>(v);
      }
    }
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(spec.width);
  c.image_height = static_cast<JDIMENSION>(spec.height);
  c.input_components = spec.grey ? 1 : 3;
  c.in_color_space = spec.grey ? JCS_GRAYSCALE : JCS_RGB;
  if (spec.grey) {
    for (size_t i = 0; i < pixels.size() / 3; ++i) pixels[i] = pixels[i * 3];
  }
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, spec.quality, TRUE);
  if (!spec.grey) {
    c.comp_info[0].h_samp_factor = spec.luma_h;
    c.comp_info[0].v_samp_factor = spec.luma_v;
  }
  if (spec.progressive) jpeg_simple_progression(&c);
  c.restart_in_rows = spec.restart_rows;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = pixels.data() + static_cast<size_t>(c.next_scanline) * spec.width * (spec.grey ? 1 : 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string bytes(reinterpret_cast<char *>(out), size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

struct Extent {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const Extent &o) const { return start == o.start && length == o.length; }
};

// One file placed on a card: its bytes and where its pieces are.
struct Placed {
  std::string bytes;
  std::vector<Extent> extents;
};

class CardImage {
 public:
  explicit CardImage(size_t size, uint32_t seed = 7) : image_(size, '\0'), rng_(seed) {}

  // Random bytes (no sector of them starts like a JPEG) over [at, at + len).
  void random(uint64_t at, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) image_[at + i] = static_cast<char>(rng_() & 0xFF);
    for (uint64_t s = (at + 511) / 512 * 512; s + 4 <= at + len; s += 512) image_[s] = 0x11;
  }
  void put(uint64_t at, const std::string &bytes) { image_.replace(at, bytes.size(), bytes); }

  // The file cut at the given offsets of its own bytes (each a multiple of 512) and its
  // pieces written at the given card offsets (multiples of 512).
  Placed split(const std::string &file, const std::vector<uint64_t> &cuts, const std::vector<uint64_t> &at) {
    Placed p;
    p.bytes = file;
    uint64_t from = 0;
    for (size_t i = 0; i < at.size(); ++i) {
      const uint64_t to = i < cuts.size() ? cuts[i] : file.size();
      put(at[i], file.substr(from, to - from));
      p.extents.push_back({at[i], to - from});
      from = to;
    }
    return p;
  }

  const std::string &image() const { return image_; }

 private:
  std::string image_;
  std::mt19937 rng_;
};

// A cut inside the compressed data: the given fraction of the file, down to a sector.
inline uint64_t cut_at(const std::string &file, double fraction) {
  return static_cast<uint64_t>(file.size() * fraction) / 512 * 512;
}

}  // namespace lvtest
