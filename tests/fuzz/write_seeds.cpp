// Writes the seeds that no outside tool makes, for make-seeds.sh: exFAT cards filled by the
// tests' exFAT writer, UDIF and DiskCopy 4.2 images, keyed archives and saved-scans files
// written by the engine itself; and packs a card image into the sparse form of fuzz_input.h.
//
//   write_seeds pack IMAGE OUT         the image as pieces of its non-zero 512-byte blocks
//   write_seeds exfat IMAGE            fills an empty exFAT volume made by mkfs.exfat in place
//   write_seeds udif DIR               UDIF images (raw, zero, zlib, bzip2 chunks), packed
//   write_seeds dc42 DIR               DiskCopy 4.2 images, packed
//   write_seeds archive DIR            archives: every item type and nested blocks; a medium
//   write_seeds saved DIR              saved-scans files: a finished scan, gzip and plain
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fat/exfat_writer.h"
#include "foundation/archive.h"
#include "foundation/belog.h"
#include "foundation/notify.h"
#include "media/media.h"
#include "scan/driver.h"
#include "scan/saved_scans.h"
#include "scan/scan_ctx.h"
#include "support/test_files.h"
#include "support/udif_builder.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

void put_le(Bytes &out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// 'S', the size in KiB, then one piece per run of non-zero 512-byte blocks (at most 64 KiB - 512
// each).
Bytes pack(const Bytes &image) {
  Bytes out{'S'};
  put_le(out, (image.size() + 1023) / 1024, 3);
  const size_t block = 512;
  auto zero = [&](size_t at) {
    for (size_t i = at; i < std::min(at + block, image.size()); ++i)
      if (image[i]) return false;
    return true;
  };
  for (size_t at = 0; at < image.size();) {
    if (zero(at)) {
      at += block;
      continue;
    }
    size_t end = at;
    while (end < image.size() && !zero(end) && end - at < 65536 - block) end += block;
    end = std::min(end, image.size());
    put_le(out, at, 4);
    put_le(out, end - at, 2);
    out.insert(out.end(), image.begin() + long(at), image.begin() + long(end));
    at = end;
  }
  return out;
}

void save(const fs::path &path, const Bytes &bytes) {
  lvtest::write_all(path.string(), bytes);
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
}

int exfat(const std::string &path) {
  exfatw::Image w;
  if (!w.load(path)) return 1;
  exfatw::Dir dcim = w.mkdir(w.root(), u"DCIM");
  exfatw::Dir canon = w.mkdir(dcim, u"100CANON");
  exfatw::Dir gone = w.mkdir(w.root(), u"MISC");
  bool ok = dcim.first && canon.first && gone.first &&
            w.add_file(canon, u"IMG_0001.JPG", std::string("\xFF\xD8\xFF\xE1 exif", 10), true) &&
            w.add_file(canon, u"IMG_0002.JPG", std::string(1500, 'j'), false, 1) &&
            w.add_file(canon, u"Ferienbild \u00e4\u00f6\u00fc.jpg", "long name", true) &&
            w.add_file(w.root(), u"empty.txt", "", true) &&
            w.add_file(gone, u"old.txt", "deleted", false) && w.add_file(w.root(), u"gone.txt", "gone", true) &&
            w.remove(w.root(), u"gone.txt") && w.remove(w.root(), u"MISC");
  return ok && w.save(path) ? 0 : 1;
}

int udif(const fs::path &dir) {
  using namespace lvtest::udif;
  save(dir / "raw-zero.udif", pack(build_udif({{{kRaw, 2}, {kZero, 6}, {kIgnore, 2}, {kRaw, 1}}}).file));
  save(dir / "zlib-bzip2.udif", pack(build_udif({{{kZlib, 4}, {kBzip2, 4}}, {{kRaw, 1}, {kZlib, 2}}}, 2).file));
  save(dir / "comment.udif", pack(build_udif({{{kComment, 0}, {kRaw, 1}, {kZero, 3}}}, 3).file));
  return 0;
}

int dc42(const fs::path &dir) {
  struct Kind {
    const char *name;
    uint32_t data, tags;
  };
  for (const Kind &k : {Kind{"400k.dc42", 409600, 0}, Kind{"800k-tags.dc42", 819200, 19200}}) {
    Bytes file(84 + k.data + k.tags, 0);
    const char *title = "Camera disk";
    file[0] = uint8_t(std::strlen(title));
    std::memcpy(&file[1], title, std::strlen(title));
    // A boot sector and a few sectors of content; the rest of the disk is zeros.
    for (size_t i = 0; i < 4 * 512; ++i) file[84 + i] = uint8_t('A' + i % 23);
    uint32_t sum = 0;
    for (size_t i = 0; i < k.data; i += 2) {
      sum += (uint32_t(file[84 + i]) << 8) | file[84 + i + 1];
      sum = (sum >> 1) | (sum << 31);
    }
    auto be32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    be32(64, k.data);
    be32(68, k.tags);
    be32(72, sum);
    file[80] = k.data == 409600 ? 0 : 1;
    file[81] = 0x22;
    file[82] = 1;
    save(dir / k.name, pack(file));
  }
  return 0;
}

int archive(const fs::path &dir) {
  const std::string items = (dir / "items.arch").string();
  Archive *a = archive_new(items.c_str(), ARCHIVE_WRITE);
  if (!a) return 1;
  archive_put_char(a, "c", -5);
  archive_put_short(a, "h", 1234);
  archive_put_int(a, "l", -70000);
  archive_put_int64(a, "q", int64_t(1) << 40);
  archive_put_float(a, "f", 1.5f);
  archive_put_double(a, "d", -2.25);
  archive_put_string(a, "s", "DCIM/100CANON");
  archive_put_bytes(a, "b", "\x01\x02\x03\x04", 4);
  archive_start_block(a, "scx");
  archive_put_int(a, "item", 1);
  archive_put_int(a, "item", 2);
  archive_start_block(a, "fp");
  archive_put_string(a, "name", "inner");
  archive_end_block(a, "fp");
  archive_end_block(a, "scx");
  if (archive_free(a) != 0) return 1;
  std::printf("%s\n", items.c_str());

  lvtest::TempDir tmp("lv-seeds");
  const std::string image = tmp / "card.img";
  lvtest::write_file(image, std::string(64 << 10, '\x5a'));
  Medium *m = media_create(image.c_str(), "card.img", MEDIA_SOURCE_FILE, MEDIA_CREATE_TEMPORARY);
  const std::string medium = (dir / "media.arch").string();
  Archive *b = archive_new(medium.c_str(), ARCHIVE_WRITE);
  if (!m || !b || media_open(m) != 0 || media_archive(m, b, 1) != 0 || archive_free(b) != 0) return 1;
  media_remove(m);
  std::printf("%s\n", medium.c_str());
  return 0;
}

int saved(const fs::path &dir) {
  lvtest::TempDir tmp("lv-seeds");
  belog_set_console(false);
  ScanWorkspace *ws = scan_ctx_workspace_create(tmp.file("ws").c_str());
  fs::create_directories(tmp.path() / "ws");
  const std::string image = tmp / "card.img";
  lvtest::write_file(image, std::string(64 << 10, '\x11'));
  Medium *m = media_add_path(image.c_str(), "card.img", MEDIA_SOURCE_FILE, 0);
  ScanContext *scx = m && ws ? scan_ctx_new_scanning(kScanDeletedFilesScan, m, ws) : nullptr;
  if (!scx || scan_ctx_finish(scx, 0) != 0) return 1;
  const std::string gz = (dir / "scan.vkscans").string();
  if (saved_scans_save(scx, gz) != 0) return 1;
  std::printf("%s\n", gz.c_str());
  // The same container stored plain, which loads as well.
  gzFile in = gzopen(gz.c_str(), "rb");
  std::string plain;
  char buf[65536];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) plain.append(buf, size_t(n));
  gzclose(in);
  lvtest::write_file(dir / "plain.vkscans", plain);
  std::printf("%s\n", (dir / "plain.vkscans").c_str());
  scan_ctx_free_all();
  scan_ctx_workspace_free(ws);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  belog_set_console(false);
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "pack" && argc == 4) {
    Bytes packed = pack(lvtest::read_all(argv[2]));
    save(argv[3], packed);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_seeds pack IMAGE OUT | exfat IMAGE | udif|dc42|archive|saved DIR\n");
    return 2;
  }
  if (what == "exfat") return exfat(argv[2]);
  fs::create_directories(argv[2]);
  if (what == "udif") return udif(argv[2]);
  if (what == "dc42") return dc42(argv[2]);
  if (what == "archive") return archive(argv[2]);
  if (what == "saved") return saved(argv[2]);
  return 2;
}
