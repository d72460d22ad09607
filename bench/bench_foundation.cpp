// Foundation benchmarks, each beside a reference measured in the same run:
//   - strings: 100k short names made into CX::String, against std::string copies;
//   - progress: the per-step update (locked setter and bound record), against three relaxed
//     atomic stores;
//   - archive: 100k items written and read back, against fwrite/fread of the same bytes;
//   - log: 20k log lines, against fwrite+fflush of the same text.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/cx_string.h"
#include "foundation/engine_state.h"
#include "foundation/progress.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void row(const char *what, double ours, const char *refName, double ref, const char *unit) {
  std::printf("%-34s %10.3f %s   %-28s %10.3f %s   ratio %.2f\n", what, ours, unit, refName, ref, unit,
              ref > 0 ? ours / ref : 0.0);
}

std::vector<std::string> make_names(int n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (int i = 0; i < n; i++) names.push_back("IMG_" + std::to_string(10000 + i) + "_Größe.JPG");
  return names;
}

void bench_strings() {
  auto names = make_names(100000);
  size_t sink = 0;
  auto t0 = Clock::now();
  for (const auto &n : names) {
    CX::String s(n.c_str());
    sink += static_cast<size_t>(s.length());
  }
  double ours = seconds_since(t0) * 1e3;
  t0 = Clock::now();
  for (const auto &n : names) {
    std::string s(n);
    sink += s.size();
    asm volatile("" : : "r"(s.data()) : "memory");
  }
  double ref = seconds_since(t0) * 1e3;
  row("100k names -> CX::String", ours, "100k std::string copies", ref, "ms");
  if (sink == 0) std::puts("");
}

void bench_progress() {
  constexpr int64_t kSteps = 20000000;
  EngineStateScope state;  // a progress state of its own
  be_progress_push(0, kSteps);
  auto t0 = Clock::now();
  for (int64_t i = 0; i < kSteps; i++) {
    be_set_step(i, static_cast<uint64_t>(i), 0);
    if (be_get_flag(kBeAbortRequested)) break;
  }
  double ours = seconds_since(t0) * 1e9 / kSteps;
  be_bind_step();
  t0 = Clock::now();
  for (int64_t i = 0; i < kSteps; i++) {
    be_step(i, static_cast<uint64_t>(i), 0);
    if (be_get_flag(kBeAbortRequested)) break;
  }
  double bound = seconds_since(t0) * 1e9 / kSteps;
  be_progress_pop();
  std::atomic<int64_t> a{0}, b{0};
  std::atomic<double> c{0};
  std::atomic<bool> flag{false};
  t0 = Clock::now();
  for (int64_t i = 0; i < kSteps; i++) {
    a.store(i, std::memory_order_relaxed);
    b.store(i, std::memory_order_relaxed);
    c.store(0, std::memory_order_relaxed);
    if (flag.load(std::memory_order_relaxed)) break;
  }
  double ref = seconds_since(t0) * 1e9 / kSteps;
  row("progress step, locked setter", ours, "3 relaxed stores + 1 load", ref, "ns");
  row("progress step, bound record", bound, "3 relaxed stores + 1 load", ref, "ns");
}

void bench_archive(const std::filesystem::path &dir) {
  constexpr int kItems = 100000;
  std::string path = (dir / "bench.arch").string();
  auto t0 = Clock::now();
  Archive *w = archive_new(path.c_str(), ARCHIVE_WRITE);
  archive_start_block(w, "list");
  for (int i = 0; i < kItems / 2; i++) {
    archive_put_int(w, "index", i);
    archive_put_string(w, "name", "IMG_0001.JPG");
  }
  archive_end_block(w, "list");
  int st = archive_free(w);
  double writeMs = seconds_since(t0) * 1e3;
  auto size = std::filesystem::file_size(path);

  t0 = Clock::now();
  Archive *r = archive_new(path.c_str(), ARCHIVE_READ);
  archive_start_block(r, "list");
  int32_t v = 0;
  for (int i = 0; i < kItems / 2; i++) {
    archive_get_int(r, "index", &v);
    archive_get_string(r, "name");
  }
  archive_end_block(r, "list");
  archive_free(r);
  double readMs = seconds_since(t0) * 1e3;

  std::vector<char> bytes(size, 'x');
  std::string plain = (dir / "plain.bin").string();
  t0 = Clock::now();
  FILE *f = std::fopen(plain.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
  fsync(fileno(f));
  std::fclose(f);
  double plainWrite = seconds_since(t0) * 1e3;
  t0 = Clock::now();
  f = std::fopen(plain.c_str(), "rb");
  size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  double plainRead = seconds_since(t0) * 1e3;
  std::printf("archive of %d items, %llu bytes (write status %d, %zu bytes read plainly)\n", kItems,
              static_cast<unsigned long long>(size), st, got);
  row("  write (incl. fsync + rename)", writeMs, "fwrite + fsync", plainWrite, "ms");
  row("  open + read every item", readMs, "fread", plainRead, "ms");
}

void bench_log(const std::filesystem::path &dir) {
  constexpr int kLines = 20000;
  std::string path = (dir / "ScanEngineLog.txt").string();
  belog_set_file(path.c_str());
  belog_set_console(false);
  trace_push("Bench");
  auto t0 = Clock::now();
  for (int i = 0; i < kLines; i++) print_message("%s: read %d bytes at %lld", "bench", 512, static_cast<long long>(i) * 512);
  double ours = seconds_since(t0) * 1e6 / kLines;
  trace_pop();
  belog_close();
  std::string plain = (dir / "plain.txt").string();
  FILE *f = std::fopen(plain.c_str(), "ab");
  t0 = Clock::now();
  for (int i = 0; i < kLines; i++) {
    std::fprintf(f, "%6d.%03d Bench bench: read %d bytes at %lld\n", 0, 0, 512, static_cast<long long>(i) * 512);
    std::fflush(f);
  }
  double ref = seconds_since(t0) * 1e6 / kLines;
  std::fclose(f);
  row("log line", ours, "fprintf + fflush", ref, "us");
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("lv_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  bench_strings();
  bench_progress();
  bench_archive(dir);
  bench_log(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
