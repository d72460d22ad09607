// Deep scan benchmark.
//   - Throughput: a 1 GiB image of random data with a planted file of a small test format every
//     4 MiB, cached by one read beforehand, read in the same run
//       * by plain sequential read() with a 2 MiB buffer (the reference), and
//       * by a whole deep scan of the image through the scan driver: the block pass (512-byte
//         steps, the prefilter and the candidate modules, spans written) and the parse of the
//         planted starts.
//     Prints MB/s side by side and the time ratio (goals: >= 1.5 GB/s, within 2x of the read).
//     Then the deep scan with JPEG as the only picture module beside the scan with every
//     still-picture module registered (goal: within 1.5x).
//   - Memory: the peak resident size (VmHWM, reset through /proc/self/clear_refs before each
//     scan) of a deep scan of a 1 GiB and of a 4 GiB sparse image; it must not grow with the
//     size of the card.
// Files go to $LV_BENCH_DIR (default: the temp folder) and are deleted at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/found_fs.h"
#include "scan/carve.h"
#include "foundation/belog.h"
#include "foundation/progress.h"
#include "media/media.h"
#include "modules/fm.h"
#include "modules/still.h"
#include "scan/driver.h"
#include "scan/scan_ctx.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int32_t kChunk = 2 * 1024 * 1024;
constexpr int64_t kPlantEvery = 4 * 1024 * 1024;
constexpr char kMagic[] = "LVBENCH1";
constexpr uint32_t kPlantLength = 100000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- The test format: "LVBENCH1" + u32 LE length ----

void plant_start_bytes(int pos, uint8_t accept[256]) {
  for (int b = 0; b < 256; ++b) accept[b] = b == static_cast<uint8_t>(kMagic[pos]);
}

uint32_t plant_match(FileModule *, const uint8_t *buf, int32_t len) {
  if (len < 12 || std::memcmp(buf, kMagic, 8) != 0) return 0;
  return fm_match_word(64, 0x40);
}

int plant_parse(FileModule *, FmCandidate *c, Span *span) {
  Medium *medium = c->scan->medium;
  uint8_t header[12];
  if (media_read(medium, header, sizeof header) != static_cast<int64_t>(sizeof header)) return 2;
  if (std::memcmp(header, kMagic, 8) != 0) return 2;
  uint32_t length;
  std::memcpy(&length, header + 8, 4);
  c->end = span->start + length;
  carve_raise_fence(c->scan->cbr, c->end);
  return 0;
}

const FmSimpleOps kPlantOps = {plant_start_bytes, plant_match, plant_parse, nullptr};

// ---- Files ----

bool make_random_image(const std::string &path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> chunk(kChunk / 8);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t off = 0; off < size; off += kChunk) {
    for (auto &w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // One planted start per 4 MiB, a little after the chunk's start.
    if (off % kPlantEvery == 0) {
      auto *bytes = reinterpret_cast<uint8_t *>(chunk.data());
      std::memcpy(bytes + 4096, kMagic, 8);
      std::memcpy(bytes + 4096 + 8, &kPlantLength, 4);
    }
    if (::write(fd, chunk.data(), kChunk) != kChunk) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

bool make_sparse_image(const std::string &path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

double plain_read(const std::string &path, uint64_t *sum) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint64_t> buf(kChunk / 8);
  uint64_t s = 0;
  auto t0 = Clock::now();
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), kChunk);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n / 8; i += 64) s += buf[static_cast<size_t>(i)];
  }
  double t = seconds_since(t0);
  ::close(fd);
  *sum = s;
  return t;
}

long vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool reset_hwm() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

struct ScanResult {
  int status = 0;
  double seconds = 0;
  int64_t spans = 0;
  int64_t scanned = 0;  // the position the block pass reached
};

// A whole deep scan of the image, the way message 1 runs it.
ScanResult deep_scan(const std::string &image, const std::string &workspace) {
  ScanResult r;
  Medium *m = media_add_path(image.c_str(), nullptr, MEDIA_SOURCE_FILE, 0);
  if (m == nullptr) {
    r.status = -7;
    return r;
  }
  auto t0 = Clock::now();
  r.status = scan_media(m->id, kScanDeepScan, workspace.c_str());
  r.seconds = seconds_since(t0);
  if (ScanContext *scx = scan_ctx_by_slot(1); scx != nullptr) {
    r.scanned = scx->bytePos;
    std::error_code ec;
    auto bytes = fs::file_size(workspace + "/Scan.01/CBR.1/spans", ec);
    r.spans = ec ? -1 : static_cast<int64_t>(bytes / SPAN_BYTES);
  }
  scan_ctx_delete_all();
  be_reset();
  return r;
}

}  // namespace

int main() {
  belog_set_console(false);
  const char *dirEnv = std::getenv("LV_BENCH_DIR");
  std::string base = dirEnv != nullptr && *dirEnv != '\0' ? dirEnv : fs::temp_directory_path().string();
  std::string dir = base + "/lv-bench-scan-" + std::to_string(::getpid());
  std::string workspace = dir + "/BenchWorkspace";
  fs::create_directories(workspace);
  belog_set_file((workspace + "/ScanEngineLog.txt").c_str());
  fm_register_all();
  found_fs_init();  // the catalog and found-file-system steps of a scan's post-processing
  FileModule *plant = fil_module_new(fm_id("lvbn"), &kPlantOps);
  if (plant == nullptr || fm_add_file_type(plant, 0, "Misc/BENCH/B.bin", 0) == nullptr) {
    std::fprintf(stderr, "bench_scan: can't register the test module\n");
    return 1;
  }

  int rc = 0;
  const std::string random = dir + "/random-1g.img";
  std::printf("deep scan of a 1 GiB image of random data, a planted start every 4 MiB\n");
  if (!make_random_image(random, kGiB)) {
    std::fprintf(stderr, "bench_scan: can't write %s\n", random.c_str());
    rc = 1;
  } else {
    uint64_t sum = 0;
    plain_read(random, &sum);  // into the page cache
    double tRead = plain_read(random, &sum);
    ScanResult scan = deep_scan(random, workspace);
    double mb = static_cast<double>(kGiB) / 1e6;
    std::printf("  plain read():      %8.0f MB/s  (%.3f s)\n", mb / tRead, tRead);
    std::printf("  deep scan:         %8.0f MB/s  (%.3f s), status %d, %lld bytes scanned, "
                "%lld parsed spans (expected %lld)\n",
                mb / scan.seconds, scan.seconds, scan.status,
                static_cast<long long>(scan.scanned), static_cast<long long>(scan.spans),
                static_cast<long long>(kGiB / kPlantEvery));
    std::printf("  scan / read time:  %8.2f  (goal: at most 2; scan at least 1500 MB/s)\n",
                scan.seconds / tRead);
    if (scan.status != 0) rc = 1;

    // The same scan with the JPEG module as the only picture module, beside the scan with
    // every still-picture module (TIFF and the raws, PNG, GIF, PSD, ...).
    const FmDescriptor *const stills[] = {&fm_desc_png, &fm_desc_gif, &fm_desc_tiff, &fm_desc_crw, &fm_desc_x3f,
                                          &fm_desc_mrw, &fm_desc_ico, &fm_desc_psd, &fm_desc_dpx, &fm_desc_raf};
    for (const FmDescriptor *d : stills) fm_remove(fm_find(fm_id(d->code)));
    ScanResult jpegOnly = deep_scan(random, workspace);
    for (const FmDescriptor *d : stills) fm_register_descriptor(d);
    ScanResult all = deep_scan(random, workspace);
    std::printf("  deep scan, JPEG the only picture module: %8.0f MB/s  (%.3f s), status %d\n",
                mb / jpegOnly.seconds, jpegOnly.seconds, jpegOnly.status);
    std::printf("  deep scan, every still-picture module:   %8.0f MB/s  (%.3f s), status %d\n",
                mb / all.seconds, all.seconds, all.status);
    std::printf("  all stills / JPEG only time:  %8.2f  (goal: at most 1.5)\n", all.seconds / jpegOnly.seconds);
    if (jpegOnly.status != 0 || all.status != 0) rc = 1;
    fs::remove(random);
  }

  std::printf("peak memory of a deep scan of a sparse image (VmHWM)\n");
  for (int64_t size : {kGiB, 4 * kGiB}) {
    // A path of its own per size: the media list knows a path by the size it first saw.
    const std::string sparse = dir + "/sparse-" + std::to_string(size / kGiB) + "g.img";
    if (!make_sparse_image(sparse, size)) {
      std::fprintf(stderr, "bench_scan: can't make %s\n", sparse.c_str());
      rc = 1;
      break;
    }
    bool reset = reset_hwm();
    long before = vm_hwm_kib();
    ScanResult scan = deep_scan(sparse, workspace);
    long peak = vm_hwm_kib();
    std::printf("  %lld GiB: peak %ld KiB (%s %ld KiB before the scan), %.2f s, status %d, "
                "%lld bytes scanned\n",
                static_cast<long long>(size / kGiB), peak, reset ? "reset to" : "not reset,",
                before, scan.seconds, scan.status, static_cast<long long>(scan.scanned));
    if (scan.status != 0) rc = 1;
    fs::remove(sparse);
  }
  belog_close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
