// Block-pass benchmark of the file modules: the same 1 GiB image (random data, as compressed
// photos and movies look, with one 2 MiB run of zeros in every 16, as free space looks) read
// in 2 MiB windows and stepped through in 512-byte blocks, each block handed to the
// prefilter and the candidate modules' start tests, as the scan's block pass does:
//   - with the JPEG module alone (the reference), and
//   - with every built-in module registered,
// beside a plain read() of the file. Goal: every module within 1.5x the JPEG-only pass.
// Files go to $LV_BENCH_DIR (default: the temp folder) and are deleted at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/found_fs.h"
#include "scan/carve.h"
#include "foundation/belog.h"
#include "foundation/prefs.h"
#include "modules/fm.h"
#include "modules/jpeg.h"
#include "modules/props.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int64_t kSize = int64_t(1) << 30;
constexpr int32_t kChunk = 2 * 1024 * 1024;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool make_image(const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> chunk(kChunk / 8);
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (int64_t off = 0, i = 0; off < kSize; off += kChunk, ++i) {
    for (auto &w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = i % 16 == 7 ? 0 : x;
    }
    if (::write(fd, chunk.data(), kChunk) != kChunk) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// The block pass over the file with the registered modules: seconds, and the starts found.
double block_pass(const std::string &path, const std::string &dir, int64_t *starts) {
  CarveContext *ctx = carve_new(dir.c_str(), fm_cbr_name());
  if (!ctx) return -1;
  ctx->medium_size = static_cast<uint64_t>(kSize);
  fm_attach_scan(&ctx->modules, nullptr, nullptr, ctx);
  fm_reload_all();
  fm_build_preselect(&ctx->preselect_array);
  carve_pass_begin(ctx, false);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kChunk);
  int64_t found = 0;
  uint64_t off = 0;
  auto t0 = Clock::now();
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), kChunk);
    if (n <= 0) break;
    for (ssize_t at = 0; at + 512 <= n; at += 512)
      found += fm_block_dispatch(&ctx->modules, ctx->preselect_array, off + static_cast<uint64_t>(at), buf.data() + at, 512,
                                 static_cast<int32_t>(n - at), 0);
    off += static_cast<uint64_t>(n);
  }
  double t = seconds_since(t0);
  ::close(fd);
  carve_pass_end(ctx, false);
  fm_detach_scan(&ctx->modules);
  carve_free(ctx);
  *starts = found;
  return t;
}

double plain_read(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kChunk);
  auto t0 = Clock::now();
  while (::read(fd, buf.data(), kChunk) > 0) {
  }
  double t = seconds_since(t0);
  ::close(fd);
  return t;
}

}  // namespace

int main() {
  belog_set_console(false);
  const char *dirEnv = std::getenv("LV_BENCH_DIR");
  fs::path dir = fs::path(dirEnv ? dirEnv : fs::temp_directory_path().string()) / "lv-bench-modules";
  fs::create_directories(dir);
  const std::string image = (dir / "card.img").string();
  if (!make_image(image)) {
    std::fprintf(stderr, "bench_modules: can't write %s\n", image.c_str());
    return 1;
  }
  plain_read(image);  // into the page cache
  prefs_init(dir.c_str());
  fm_register_all();
  found_fs_init();  // the catalog and found-file-system steps of a scan's post-processing
  int all_modules = fm_count();
  const double mb = static_cast<double>(kSize) / 1e6;
  int64_t all_starts = 0, jpeg_starts = 0;
  double tRead = plain_read(image);
  double tAll = block_pass(image, (dir / "all").string(), &all_starts);
  // The JPEG module alone: the others leave the registry.
  for (FileModule *m = fm_first(); m;) {
    FileModule *next = m->next;
    if (m->fm_id != JPEG_FM_ID && m->fm_id != FM_ID_CBR) fm_remove(m);
    m = next;
  }
  double tJpeg = block_pass(image, (dir / "jpeg").string(), &jpeg_starts);
  std::printf("block pass of a 1 GiB image (random data, 1/16 zeros), 512-byte steps\n");
  std::printf("  plain read():          %8.0f MB/s  (%.3f s)\n", mb / tRead, tRead);
  std::printf("  JPEG module alone:     %8.0f MB/s  (%.3f s), %lld starts\n", mb / tJpeg, tJpeg,
              static_cast<long long>(jpeg_starts));
  std::printf("  all %2d modules:        %8.0f MB/s  (%.3f s), %lld starts\n", all_modules - 1, mb / tAll, tAll,
              static_cast<long long>(all_starts));
  std::printf("  all / JPEG-only time:  %8.2f  (goal: at most 1.5)\n", tAll / tJpeg);
  fs::remove_all(dir);
  return 0;
}
