// exFAT quick scan benchmark: an exFAT image made by mkfs.exfat and filled with 100,000 files
// (100 folders of 1,000, one cluster each), cached by a read beforehand, then in the same run
//   - the reference: a plain pread() of the volume's FAT and of every folder, and
//   - a quick scan through the scan driver: boot region, every folder walked as entry sets,
//     every file's extents, the catalog written in one transaction and finished.
// Goal: the quick scan in 2 s or less. Needs mkfs.exfat (exfatprogs). Files go to
// $LV_BENCH_DIR (default: the temp folder) and are deleted at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/found_fs.h"
#include "fat/exfat_writer.h"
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
constexpr int kCluster = 512;
// Three entries a file ("Photo 00000.jpg" fits one name entry).
constexpr uint32_t kDirClusters = (kFilesPerFolder * 3 * 32 + kCluster - 1) / kCluster;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<std::pair<uint64_t, uint64_t>> g_ranges;  // FAT and folders, for the reference

bool make_image(const std::string &path) {
  if (!exfatw::make_volume(path, 96, kCluster, "BENCHCARD")) return false;
  exfatw::Image w;
  if (!w.load(path)) return false;
  std::string data(kCluster, 'x');
  uint32_t from = 2;
  // The root holds one folder of folders (it is one cluster in the writer).
  exfatw::Dir dcim = w.mkdir(w.root(), u"DCIM", (kFolders * 3 * 32 + kCluster - 1) / kCluster);
  if (dcim.first == 0) return false;
  for (int d = 0; d < kFolders; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "DIR%05d", d);
    std::u16string n16(name, name + std::strlen(name));
    exfatw::Dir dir = w.mkdir(dcim, n16, kDirClusters);
    if (dir.first == 0) return false;
    g_ranges.push_back({w.cluster_pos(dir.first), dir.length});
    from = dir.first + kDirClusters;
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::snprintf(name, sizeof name, "Photo %05d.jpg", f);
      std::u16string p16(name, name + std::strlen(name));
      if (!w.add_file(dir, p16, data, false, 0, from)) return false;
      ++from;
    }
  }
  return w.save(path);
}

double plain_read(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  auto t0 = Clock::now();
  std::vector<char> buf;
  for (const auto &[off, len] : g_ranges) {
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
  if (!exfatw::have_tools()) {
    std::printf("bench_exfat: mkfs.exfat missing, skipped\n");
    return 0;
  }
  const char *dirEnv = std::getenv("LV_BENCH_DIR");
  std::string base = dirEnv != nullptr && *dirEnv != '\0' ? dirEnv : fs::temp_directory_path().string();
  std::string dir = base + "/lv-bench-exfat-" + std::to_string(::getpid());
  std::string workspace = dir + "/BenchWorkspace";
  fs::create_directories(workspace);
  belog_set_file((workspace + "/ScanEngineLog.txt").c_str());
  fm_register_all();
  found_fs_init();  // the catalog and found-file-system steps of a scan's post-processing
  fat_register();

  const std::string image = dir + "/exfat-100k.img";
  int rc = 0;
  std::printf("quick scan of an exFAT image with %d files in %d folders\n", kFolders * kFilesPerFolder,
              kFolders);
  if (!make_image(image)) {
    std::fprintf(stderr, "bench_exfat: can't make %s\n", image.c_str());
    rc = 1;
  } else {
    {
      // The FAT, for the reference read.
      int fd = ::open(image.c_str(), O_RDONLY);
      FatFdStream probe(fd);
      ExfatVolume v(&probe);
      if (fd >= 0 && exfat_open(&v))
        g_ranges.push_back({uint64_t(v.fat_offset) * v.bytes_per_sector, (uint64_t(v.cluster_count) + 2) * 4});
      if (fd >= 0) ::close(fd);
    }
    plain_read(image);  // into the page cache
    double tRead = plain_read(image);
    Medium *m = media_add_path(image.c_str(), nullptr, MEDIA_SOURCE_FILE, 0);
    auto t0 = Clock::now();
    int status = m != nullptr ? scan_media(m->id, kScanQuickScan, workspace.c_str()) : -7;
    double tScan = seconds_since(t0);
    std::printf("  plain pread() of the FAT and folders: %.3f s\n", tRead);
    std::printf("  quick scan into the catalog:          %.3f s, status %d (goal: at most 2 s)\n", tScan,
                status);
    std::printf("  scan / read time:                     %.1f\n", tScan / tRead);
    if (status != 0) rc = 1;
    // The walk's own count, from the engine log.
    std::string log;
    if (FILE *lf = std::fopen((workspace + "/ScanEngineLog.txt").c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, lf)) > 0) log.append(buf, n);
      std::fclose(lf);
    }
    size_t at = log.find("exFAT volume at");
    std::printf("  %s\n", at == std::string::npos ? "no walk logged" : log.substr(at, log.find('\n', at) - at).c_str());
    if (log.find(std::to_string(kFolders * kFilesPerFolder) + " files") == std::string::npos) rc = 1;
    scan_ctx_delete_all();
    be_reset();
  }
  belog_close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
