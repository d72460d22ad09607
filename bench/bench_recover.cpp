// Recovery benchmark.
//   - Large files: a 512 MiB card image of random data, cached by one read beforehand, holding
//     eight files of 64 MiB; copied in the same run
//       * by a plain sequential copy (read() and write() of 1 MiB blocks into one output file per
//         input range: the reference), and
//       * by the recovery of the eight marked files through the found-file-system walk (safe
//         names, O_EXCL files, the copy through extents with its 128 KiB buffer).
//     Three alternating rounds, the best of each, pages written back between them. Prints MB/s
//     side by side and the ratio (goal: recovery >= 85% of the plain copy).
//   - Small files: 10000 files of 100 KB recovered from the same image (goal: <= 15 s).
// The catalog is a small in-memory one, so the figures are those of the copy, not of SQLite.
// Files go to $LV_BENCH_DIR (default: the temp folder) and are deleted at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "catalog/found_fs.h"
#include "catalog/recover.h"
#include "foundation/belog.h"
#include "media/media.h"
#include "scan/scan_ctx.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t kImageSize = 512 * kMiB;
constexpr int kBenchType = 9;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Node {
  std::string name;
  int64_t start;
  int64_t size;
  int state;
};

// A flat catalog: the root (id 1) holds every file (ids 2 ...).
std::vector<Node> g_nodes;

int node_info(FoundFsContext *, int64_t id, VK::NodeInfo *out) {
  out->id = id;
  if (id == 1) {
    out->flags = VK::kVKNodeFolder | 2u;
    return 0;
  }
  if (id < 2 || id - 2 >= static_cast<int64_t>(g_nodes.size())) return -1;
  const Node &n = g_nodes[static_cast<size_t>(id - 2)];
  out->parentId = 1;
  node_info_set_name(out, n.name.c_str());
  out->size = n.size;
  out->flags = static_cast<uint32_t>(n.state);
  out->extentCount = 1;
  out->extents[0].start = n.start;
  out->extents[0].length = n.size;
  return 0;
}

int children(FoundFsContext *, int64_t id, std::vector<int64_t> *out) {
  if (id != 1) return 0;
  for (size_t i = 0; i < g_nodes.size(); i++) out->push_back(static_cast<int64_t>(i) + 2);
  return 0;
}

int node_select(FoundFsContext *, int64_t id, int state) {
  if (id >= 2 && id - 2 < static_cast<int64_t>(g_nodes.size())) {
    g_nodes[static_cast<size_t>(id - 2)].state = state;
  }
  return 0;
}

int extents(FoundFsContext *, int64_t id, std::vector<FoundFsExtent> *out) {
  const Node &n = g_nodes[static_cast<size_t>(id - 2)];
  out->push_back({n.start, n.size});
  return 0;
}

const FsTypeOps kOps = {.type = kBenchType,
                        .logName = "bench",
                        .node_info = node_info,
                        .children = children,
                        .node_select = node_select,
                        .extents = extents};

bool make_image(const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(static_cast<size_t>(kMiB / 8));
  for (int64_t done = 0; done < kImageSize; done += kMiB) {
    for (uint64_t &v : block) v = rng();
    if (::write(fd, block.data(), static_cast<size_t>(kMiB)) != kMiB) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

void cache(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(static_cast<size_t>(kMiB));
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// The reference: read() and write() of 1 MiB blocks, one output file per range.
double plain_copy(const std::string &image, const std::vector<Node> &files,
                  const std::string &dir) {
  fs::create_directories(dir);
  std::vector<char> buf(static_cast<size_t>(kMiB));
  auto t0 = Clock::now();
  int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  for (const Node &n : files) {
    int out = ::open((dir + "/" + n.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (int64_t done = 0; done < n.size;) {
      int64_t len = std::min<int64_t>(kMiB, n.size - done);
      ssize_t got = ::pread(in, buf.data(), static_cast<size_t>(len), n.start + done);
      if (got <= 0 || ::write(out, buf.data(), static_cast<size_t>(got)) != got) break;
      done += got;
    }
    ::close(out);
  }
  ::close(in);
  return seconds_since(t0);
}

double recover_files(ScanContext *scx, const std::string &dir, FoundFsCounts *counts, int *status) {
  auto t0 = Clock::now();
  *status = recover_marked(scx, dir, counts);
  return seconds_since(t0);
}

}  // namespace

int main() {
  const char *base = std::getenv("LV_BENCH_DIR");
  fs::path root = fs::path(base != nullptr ? base : fs::temp_directory_path().c_str()) /
                  ("lv-bench-recover-" + std::to_string(::getpid()));
  fs::create_directories(root);
  belog_set_console(false);
  const std::string image = (root / "card.img").string();
  if (!make_image(image)) {
    std::fprintf(stderr, "cannot write %s\n", image.c_str());
    return 1;
  }
  cache(image);

  fs_type_add(&kOps);
  Medium *medium = media_create(image.c_str(), "card", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
  ScanContext scx;
  ScanFs fsRecord;
  fsRecord.type = kBenchType;
  fsRecord.index = 1;
  fsRecord.displayName = "Found Files";
  scx.slot = 1;
  scx.name = "Scan 1";
  scx.media = medium;
  scx.readiness = kScanReady;
  scx.fsList = {&fsRecord};
  found_fs_context(&scx, &fsRecord);

  // Large files.
  g_nodes.clear();
  for (int i = 0; i < 8; i++) {
    std::string name("movie");
    name += std::to_string(i);
    name += ".mov";
    g_nodes.push_back({name, i * 64 * kMiB, 64 * kMiB, 1});
  }
  // Alternating rounds, the best of each, with the previous round's pages written back first.
  FoundFsCounts counts;
  int status = 0;
  double plain = 1e9;
  double recovered = 1e9;
  for (int round = 0; round < 3; round++) {
    ::sync();
    plain = std::min(plain, plain_copy(image, g_nodes, (root / "plain").string()));
    fs::remove_all(root / "plain");
    ::sync();
    for (Node &n : g_nodes) n.state = 1;
    recovered = std::min(recovered, recover_files(&scx, (root / "large").string(), &counts, &status));
    fs::remove_all(root / "large");
  }
  double mb = 512.0;
  std::printf("large files (8 x 64 MiB): plain copy %.0f MB/s, recovery %.0f MB/s, "
              "recovery/plain %.0f%% (goal >= 85%%), status %d, %lld files\n",
              mb / plain, mb / recovered, 100.0 * plain / recovered, status,
              static_cast<long long>(counts.files));

  // Small files.
  g_nodes.clear();
  const int64_t small = 100000;
  for (int i = 0; i < 10000; i++) {
    int64_t start = (static_cast<int64_t>(i) * 102400) % (kImageSize - small) / 512 * 512;
    std::string name(1, 'P');
    name += std::to_string(100000 + i).substr(1);
    name += ".jpg";
    g_nodes.push_back({name, start, small, 1});
  }
  ::sync();
  double t = recover_files(&scx, (root / "small").string(), &counts, &status);
  fs::remove_all(root / "small");
  std::printf("small files (10000 x 100 KB): %.2f s (goal <= 15 s), %.3f ms per file, "
              "status %d, %lld files\n",
              t, t * 1000.0 / 10000, status, static_cast<long long>(counts.files));

  scx.fsList.clear();
  scx.media = nullptr;
  media_remove(medium);
  fs::remove_all(root);
  return 0;
}
