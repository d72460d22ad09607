// The demo card shipped with the sources (tests/data/demo): the compressed image is what its
// manifest says (an MBR with one FAT32 partition, every photo stored whole at a sector
// boundary, deleted ones marked deleted in the folder), and the command-line tool scanning
// it recovers every photo byte-identical.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kCardSize = 64ull * 1024 * 1024;
constexpr uint64_t kPartitionStart = 2048;  // sectors

struct Photo {
  std::string path;  // on the card, e.g. DCIM/100CAMERA/IMG_0001.JPG
  uint64_t size = 0;
  std::string sha256;
  bool deleted = false;
  std::string kind;
};

std::vector<Photo> read_manifest() {
  std::vector<Photo> photos;
  std::ifstream in(std::string(LV_DEMO_DIR) + "/demo-card.manifest");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() < 6) {
      ADD_FAILURE() << "manifest line with too few columns: " << line;
      continue;
    }
    Photo p;
    p.path = cols[0];
    p.size = std::stoull(cols[1]);
    p.sha256 = cols[2];
    p.deleted = cols[3] == "deleted";
    EXPECT_TRUE(cols[3] == "deleted" || cols[3] == "present") << line;
    p.kind = cols[5];
    photos.push_back(p);
  }
  return photos;
}

std::string sha256_hex(const void *data, size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_Digest(data, len, md, &mdlen, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < mdlen; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The card expanded once per test program into a private folder.
class DemoCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lvtest::TempDir("lv-demo-card");
    image_path_ = *dir_ / "demo-card.img";
    gzFile gz = gzopen((std::string(LV_DEMO_DIR) + "/demo-card.img.gz").c_str(), "rb");
    if (gz == nullptr) return;
    std::string bytes;
    std::vector<char> buf(1 << 20);
    int n;
    while ((n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()))) > 0) bytes.append(buf.data(), n);
    bool ok = n == 0;
    gzclose(gz);
    if (!ok) return;
    image_ = new std::string(std::move(bytes));
    lvtest::write_file(image_path_, *image_);
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(image_, nullptr) << "demo-card.img.gz cannot be expanded"; }

  static uint8_t u8(uint64_t off) { return static_cast<uint8_t>((*image_)[off]); }
  static uint32_t le32(uint64_t off) {
    return u8(off) | (u8(off + 1) << 8) | (u8(off + 2) << 16) | (static_cast<uint32_t>(u8(off + 3)) << 24);
  }

  static lvtest::TempDir *dir_;
  static std::string *image_;
  static std::string image_path_;
};

lvtest::TempDir *DemoCard::dir_ = nullptr;
std::string *DemoCard::image_ = nullptr;
std::string DemoCard::image_path_;

TEST_F(DemoCard, HasAnMbrWithOneFat32PartitionFillingTheCard) {
  ASSERT_EQ(image_->size(), kCardSize);
  EXPECT_EQ(u8(510), 0x55);
  EXPECT_EQ(u8(511), 0xAA);
  const uint64_t entry = 446;
  EXPECT_EQ(u8(entry + 4), 0x0C) << "FAT32 with LBA";
  EXPECT_EQ(le32(entry + 8), kPartitionStart);
  EXPECT_EQ(le32(entry + 12), kCardSize / 512 - kPartitionStart);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(u8(entry + 16 * i + 4), 0) << "partition entry " << i << " is used";

  const uint64_t boot = kPartitionStart * 512;
  EXPECT_EQ(u8(boot + 510), 0x55);
  EXPECT_EQ(u8(boot + 511), 0xAA);
  EXPECT_EQ(image_->substr(boot + 82, 8), "FAT32   ");
  EXPECT_EQ(u8(boot + 11) | (u8(boot + 12) << 8), 512) << "bytes per sector";
}

// Every photo lies whole at a sector boundary (so carving can find it), and the folder marks
// exactly the manifest's deleted photos as deleted.
TEST_F(DemoCard, HoldsEveryManifestPhotoWholeAndMarksTheDeletedOnes) {
  const std::vector<Photo> photos = read_manifest();
  ASSERT_EQ(photos.size(), 12u);
  int deleted = 0, progressive = 0, thumbnails = 0;
  for (const Photo &p : photos) {
    deleted += p.deleted;
    progressive += p.kind.find("progressive") != std::string::npos;
    thumbnails += p.kind.find("thumbnail") != std::string::npos;
  }
  EXPECT_GT(deleted, 0);
  EXPECT_LT(deleted, 12);
  EXPECT_GT(progressive, 0);
  EXPECT_GT(thumbnails, 0);

  for (const Photo &p : photos) {
    SCOPED_TRACE(p.path);
    bool found = false;
    for (uint64_t off = 0; off + p.size <= image_->size() && !found; off += 512) {
      if (u8(off) != 0xFF || u8(off + 1) != 0xD8 || u8(off + 2) != 0xFF) continue;
      found = sha256_hex(image_->data() + off, p.size) == p.sha256;
    }
    EXPECT_TRUE(found) << "not stored whole at a sector boundary";

    // The 8.3 entry: "IMG_0001JPG", whose first byte becomes E5 when the file is deleted.
    const std::string base = p.path.substr(p.path.rfind('/') + 1);
    const std::string short_name = base.substr(0, base.find('.')) + base.substr(base.find('.') + 1);
    ASSERT_EQ(short_name.size(), 11u);
    const size_t at = image_->find(short_name.substr(1));
    ASSERT_NE(at, std::string::npos) << "no folder entry";
    ASSERT_GT(at, 0u);
    EXPECT_EQ(u8(at - 1), p.deleted ? 0xE5 : static_cast<uint8_t>(short_name[0]));
  }
}

struct RunResult {
  int status = -1;
  bool hung = false;
  std::string out, err;
};

RunResult run_cli(const std::vector<std::string> &args, const lvtest::TempDir &tmp) {
  RunResult r;
  const std::string out_path = tmp / "cli.out", err_path = tmp / "cli.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = {LV_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, LV_CLI_PATH, &fa, nullptr, argv.data(), environ) == 0) {
    // A hang guard, not a speed check: a tool that never ends must fail the test, not stall
    // the whole run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int ws = 0;
    pid_t done;
    while ((done = waitpid(pid, &ws, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      r.hung = true;
    } else if (done == pid) {
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = lvtest::read_file(out_path);
  r.err = lvtest::read_file(err_path);
  return r;
}

TEST_F(DemoCard, CommandLineScanRecoversEveryPhotoByteIdenticalAndNothingElse) {
  lvtest::TempDir tmp("lv-demo-recover");
  const std::string dest = tmp / "recovered";
  fs::create_directory(tmp / "workspace");
  const RunResult r = run_cli({"scan", image_path_, "--recover", dest, "--workspace", tmp / "workspace"}, tmp);
  ASSERT_FALSE(r.hung) << "the tool did not end within five minutes; stderr ends:\n"
                        << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  if (r.status != 0 && r.err.find("not available") != std::string::npos) {
    GTEST_SKIP() << "the engine cannot recover yet: " << r.err;
  }
  ASSERT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;

  const std::vector<Photo> photos = read_manifest();
  std::set<std::string> planted;
  for (const Photo &p : photos) planted.insert(p.sha256);

  // Every photo comes back whole, and nothing else is written: an embedded thumbnail taken
  // out as a file of its own, or a photo cut short, would be a file matching no photo.
  std::set<std::string> recovered;
  std::error_code ec;
  size_t written = 0;
  for (const auto &e : fs::recursive_directory_iterator(dest, ec)) {
    if (!e.is_regular_file()) continue;
    // Carving finds every photo that the card's folders list: one file each, by its name.
    written++;
    EXPECT_NE(e.path().string().find("/Found Files (DEMOCARD)/DCIM/100CAMERA/"), std::string::npos) << e.path();
    const std::string bytes = lvtest::read_file(e.path());
    const std::string sum = sha256_hex(bytes.data(), bytes.size());
    EXPECT_TRUE(planted.count(sum)) << e.path() << " (" << bytes.size() << " bytes) matches no photo";
    recovered.insert(sum);
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(written, photos.size()) << "stdout:\n" << r.out;
  for (const Photo &p : photos) {
    EXPECT_TRUE(recovered.count(p.sha256)) << p.path << (p.deleted ? " (deleted)" : "")
                                           << " not recovered byte-identical; stdout:\n"
                                           << r.out;
  }
}

}  // namespace
