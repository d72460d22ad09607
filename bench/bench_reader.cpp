// Block reader benchmark: a 1 GiB image file, cached by one read beforehand, read in the
// same run
//   - by plain sequential read() with a 2 MiB buffer (the reference);
//   - through the block reader the way the scan reads a medium: a 2 MiB window at each
//     512-byte step, of which only the first 512 bytes are kept, touching the step's first
//     8 bytes (threaded and unthreaded);
//   - through the block reader in whole 2 MiB windows, stepped through 512 bytes at a time.
// Prints MB/s side by side and the time ratio to the reference (goal: at most 1.3).
// The file is kept between runs in the temp folder; LV_BENCH_KEEP=0 deletes it at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "media/reader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kFileSize = int64_t(1) << 30;
constexpr int32_t kWindow = 2 * 1024 * 1024;
constexpr int32_t kStep = 512;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool make_file(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size == kFileSize) return true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> chunk(kWindow / 8);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t off = 0; off < kFileSize; off += kWindow) {
    for (auto &w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (::write(fd, chunk.data(), kWindow) != kWindow) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// Sequential read() of the whole file; returns the seconds, *sum a checksum of the words
// at every 512-byte step when touch is set (so that the work cannot be left out).
double plain_read(const std::string &path, bool touch, uint64_t *sum) {
  std::vector<unsigned char> buf(kWindow);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto t0 = Clock::now();
  uint64_t s = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (touch) {
      for (ssize_t i = 0; i + 8 <= n; i += kStep) {
        uint64_t w;
        std::memcpy(&w, buf.data() + i, 8);
        s += w;
      }
    } else {
      s += buf[0];
    }
  }
  double t = seconds_since(t0);
  ::close(fd);
  *sum = s;
  return t;
}

BlockReader *open_reader(const std::string &path, bool threaded) {
  BlockReaderParams p;
  p.path = path;
  p.blockSize = 1;  // an image file, as the media descriptors open one
  p.bufferSize = 256 * 1024;
  p.bufferCount = 8;
  p.maxRequest = kWindow;
  p.threaded = threaded;
  return reader_new(p);
}

// The scan's loop: a window request at each step, shrunk to the step.
double reader_scan(const std::string &path, bool threaded, uint64_t *sum, int64_t *bytes) {
  BlockReader *rd = open_reader(path, threaded);
  if (!rd) return -1;
  auto t0 = Clock::now();
  uint64_t s = 0;
  int64_t total = 0;
  for (;;) {
    int32_t got = 0;
    const unsigned char *p = reader_get_bytes(rd, kWindow, &got);
    if (!p || got == 0) break;
    if (got >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      s += w;
    }
    int32_t keep = got < kStep ? got : kStep;
    reader_request(rd, keep);
    total += keep;
  }
  double t = seconds_since(t0);
  reader_free(&rd);
  *sum = s;
  *bytes = total;
  return t;
}

// Whole windows, stepped through in memory.
double reader_windows(const std::string &path, bool threaded, uint64_t *sum, int64_t *bytes) {
  BlockReader *rd = open_reader(path, threaded);
  if (!rd) return -1;
  auto t0 = Clock::now();
  uint64_t s = 0;
  int64_t total = 0;
  for (;;) {
    int32_t got = 0;
    const unsigned char *p = reader_get_bytes(rd, kWindow, &got);
    if (!p || got == 0) break;
    for (int32_t i = 0; i + 8 <= got; i += kStep) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      s += w;
    }
    total += got;
  }
  double t = seconds_since(t0);
  reader_free(&rd);
  *sum = s;
  *bytes = total;
  return t;
}

void row(const char *what, double t, double ref) {
  double mbs = t > 0 ? kFileSize / t / 1e6 : 0;
  double refMbs = ref > 0 ? kFileSize / ref / 1e6 : 0;
  std::printf("%-40s %9.0f MB/s   plain read() %9.0f MB/s   ratio %.2f\n", what, mbs, refMbs,
              ref > 0 ? t / ref : 0.0);
}

}  // namespace

int main() {
  belog_set_console(false);
  std::string path =
      (std::filesystem::temp_directory_path() / "lv_bench_reader_1g.bin").string();
  if (!make_file(path)) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  uint64_t sum = 0, touchSum = 0;
  plain_read(path, false, &sum);  // bring the file into the page cache

  const int kRounds = 3;
  double ref = 1e9, refTouch = 1e9;
  double scanT = 1e9, scanU = 1e9, winT = 1e9, winU = 1e9;
  for (int r = 0; r < kRounds; r++) {
    uint64_t s1 = 0, s2 = 0;
    int64_t b = 0;
    ref = std::min(ref, plain_read(path, false, &s1));
    refTouch = std::min(refTouch, plain_read(path, true, &touchSum));
    double t = reader_scan(path, true, &s2, &b);
    if (s2 != touchSum || b != kFileSize) std::printf("threaded scan read differs\n");
    scanT = std::min(scanT, t);
    t = reader_scan(path, false, &s2, &b);
    if (s2 != touchSum || b != kFileSize) std::printf("unthreaded scan read differs\n");
    scanU = std::min(scanU, t);
    t = reader_windows(path, true, &s2, &b);
    if (s2 != touchSum || b != kFileSize) std::printf("threaded window read differs\n");
    winT = std::min(winT, t);
    t = reader_windows(path, false, &s2, &b);
    if (s2 != touchSum || b != kFileSize) std::printf("unthreaded window read differs\n");
    winU = std::min(winU, t);
  }
  std::printf("1 GiB cached image, best of %d rounds\n", kRounds);
  row("plain read() + touch each 512-byte step", refTouch, ref);
  row("reader, scan steps, threaded", scanT, ref);
  row("reader, scan steps, unthreaded", scanU, ref);
  row("reader, 2 MiB windows, threaded", winT, ref);
  row("reader, 2 MiB windows, unthreaded", winU, ref);
  const char *keep = std::getenv("LV_BENCH_KEEP");
  if (keep && std::strcmp(keep, "0") == 0) std::filesystem::remove(path);
  return 0;
}
