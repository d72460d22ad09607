// FAT quick scan benchmark: a FAT32 image of 100,000 files (100 folders of 1,000, every file
// with a long name and one cluster), cached by a read beforehand, then in the same run
//   - the reference: a plain pread() of the volume's FAT and of every directory cluster, and
//   - a quick scan through the scan driver: boot sector, FAT, every directory walked, every
//     file's extents, the catalog written in one transaction and finished (parent index,
//     children counts).
// Goal: the quick scan in 2 s or less. Files go to $LV_BENCH_DIR (default: the temp folder)
// and are deleted at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/found_fs.h"
#include "fat/fat_craft.h"
#include "fat/fat_fs.h"
#include "foundation/belog.h"
#include "foundation/progress.h"
#include "media/media.h"
#include "modules/fm.h"
#include "scan/driver.h"
#include "scan/scan_ctx.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr uint32_t kDirClusters = (kFilesPerFolder * 2 + 2) * 32 / 512 + 1;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Image {
  std::vector<std::pair<uint64_t, uint64_t>> dirs;  // byte ranges of the directories
  uint64_t fat_offset = 0, fat_bytes = 0;
};

bool make_image(const std::string &path, Image *out) {
  fatcraft::Geometry g;
  g.bits = 32;
  g.root_entries = 0;
  g.reserved = 32;
  g.sectors_per_cluster = 1;
  g.clusters = 2 + kFolders * (kDirClusters + kFilesPerFolder) + 1000;
  g.label = "BENCHCARD  ";
  fatcraft::Volume vol(g);
  // The root: clusters 2..8, room for the folders' entries.
  vol.chain({2, 3, 4, 5, 6, 7, 8});
  uint32_t next = 9;
  out->fat_offset = vol.fat_offset();
  out->fat_bytes = (g.clusters + 2) * 4;
  out->dirs.push_back({vol.cluster_offset(2), 7 * 512});
  for (int d = 0; d < kFolders; ++d) {
    uint32_t dir = next;
    std::vector<uint32_t> chain;
    for (uint32_t i = 0; i < kDirClusters; ++i) chain.push_back(next++);
    vol.chain(chain);
    out->dirs.push_back({vol.cluster_offset(dir), uint64_t{kDirClusters} * 512});
    char name11[12];
    std::snprintf(name11, sizeof name11, "DIR%05d   ", d);
    vol.put_entry(0, static_cast<size_t>(d), name11, 0x10, dir, 0);
    vol.put_dots(dir, 0);
    size_t slot = 2;
    for (int f = 0; f < kFilesPerFolder; ++f) {
      char longName[32], short11[12];
      std::snprintf(longName, sizeof longName, "Photo %05d.jpg", f);
      std::snprintf(short11, sizeof short11, "PHOTO~%02dJPG", f % 100);
      short11[6] = static_cast<char>('A' + f / 100);
      slot += vol.put_long_name(dir, slot, longName, short11);
      uint32_t c = next++;
      vol.chain({c});
      vol.put_entry(dir, slot++, short11, 0x20, c, 400);
    }
  }
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return false;
  bool ok = std::fwrite(vol.bytes().data(), 1, vol.bytes().size(), fp) == vol.bytes().size();
  return std::fclose(fp) == 0 && ok;
}

double plain_read(const std::string &path, const Image &img) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  auto t0 = Clock::now();
  std::vector<char> buf(img.fat_bytes);
  if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(img.fat_offset)) < 0) return -1;
  for (const auto &[off, len] : img.dirs) {
    buf.resize(len);
    if (::pread(fd, buf.data(), len, static_cast<off_t>(off)) < 0) return -1;
  }
  double t = seconds_since(t0);
  ::close(fd);
  return t;
}

}  // namespace

int main() {
  belog_set_console(false);
  const char *dirEnv = std::getenv("LV_BENCH_DIR");
  std::string base = dirEnv != nullptr && *dirEnv != '\0' ? dirEnv : fs::temp_directory_path().string();
  std::string dir = base + "/lv-bench-fat-" + std::to_string(::getpid());
  std::string workspace = dir + "/BenchWorkspace";
  fs::create_directories(workspace);
  belog_set_file((workspace + "/ScanEngineLog.txt").c_str());
  fm_register_all();
  found_fs_init();  // the catalog and found-file-system steps of a scan's post-processing
  fat_register();

  const std::string image = dir + "/fat32-100k.img";
  Image img;
  int rc = 0;
  std::printf("quick scan of a FAT32 image with %d files in %d folders\n",
              kFolders * kFilesPerFolder, kFolders);
  if (!make_image(image, &img)) {
    std::fprintf(stderr, "bench_fat: can't write %s\n", image.c_str());
    rc = 1;
  } else {
    plain_read(image, img);  // into the page cache
    double tRead = plain_read(image, img);
    Medium *m = media_add_path(image.c_str(), nullptr, MEDIA_SOURCE_FILE, 0);
    auto t0 = Clock::now();
    int status = m != nullptr ? scan_media(m->id, kScanQuickScan, workspace.c_str()) : -7;
    double tScan = seconds_since(t0);
    std::printf("  plain pread() of the FAT and directories: %.3f s\n", tRead);
    std::printf("  quick scan into the catalog:              %.3f s, status %d (goal: at most 2 s)\n",
                tScan, status);
    std::printf("  scan / read time:                         %.1f\n", tScan / tRead);
    if (status != 0) rc = 1;
    scan_ctx_delete_all();
    be_reset();
  }
  belog_close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
