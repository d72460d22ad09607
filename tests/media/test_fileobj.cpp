// Tests of the file objects: mode strings, the four kinds, the block cache against a model,
// failing writes, gzip positions, the free lock and the virtual-file registry.
#include "foundation/engine_state.h"
#include "foundation/fileobj.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/belog.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own engine state, its own temporary directory and a log file inside that
// directory. Tests can then search the log for the messages they expect.
class FileObjTest : public ::testing::Test {
 protected:
  EngineStateScope state_;  // this test's own engine state: made first, freed last
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    // The process id and test name keep separate runs and separate tests from sharing files. The
    // remove_all before create_directories clears anything left by an earlier run of the same test
    // that stopped before TearDown.
    dir_ = fs::temp_directory_path() /
           ("lv_fileobj_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Messages go to a file in the test directory instead of the console, so log_text can search
    // them.
    belog_set_file((dir_ / "log.txt").c_str());
  }
  void TearDown() override {
    // The log is reset before the directory is removed, so the log file is no longer in use when
    // it is deleted.
    belog_reset();
    fs::remove_all(dir_);
  }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  static void write_file(const std::string &p, const std::string &bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string read_file(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string log_text() const {
    // The log is closed first so that every message written so far is in the file when it is read.
    belog_close();
    return read_file((dir_ / "log.txt").string());
  }

  fs::path dir_;
};

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // The i / 251 term shifts the sequence every 251 bytes, and the seed gives each caller its own
  // contents. A byte read from a wrong offset or from another buffer therefore shows up. With seed
  // 1, byte 0 is 7 and byte 1 is 38.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xff);
  return s;
}

// One expected decoding of a mode string: the access mode under O_ACCMODE, whether O_CREAT,
// O_TRUNC and O_APPEND are set, and the binary flag.
struct ModeCase {
  const char *mode;
  int access;
  bool create, truncate, append, binary;
};

TEST_F(FileObjTest, ModeStringsGiveOpenFlags) {
  // A null mode, an unknown character ("x") and the empty string all decode to read-only with
  // binary set. Uppercase R and W never ask for creation or truncation here, while lowercase w
  // truncates and a appends.
  const ModeCase cases[] = {
      {"r", O_RDONLY, false, false, false, false},
      {"rb", O_RDONLY, false, false, false, true},
      {"R", O_RDONLY, false, false, false, false},
      {"Rb", O_RDONLY, false, false, false, true},
      {"w", O_WRONLY, true, true, false, false},
      {"wb", O_WRONLY, true, true, false, true},
      {"W", O_WRONLY, false, false, false, false},
      {"Wb", O_WRONLY, false, false, false, true},
      {"a", O_WRONLY, true, false, true, false},
      {"ab", O_WRONLY, true, false, true, true},
      {"r+", O_RDWR, false, false, false, false},
      {"rb+", O_RDWR, false, false, false, true},
      {"r+b", O_RDWR, false, false, false, true},
      {"w+", O_RDWR, true, true, false, false},
      {"Wb+", O_RDWR, false, false, false, true},
      {"a+", O_RDWR, true, false, true, false},
      {"rxb+", O_RDONLY, false, false, false, true},  // "+" counts only second or after "b"
      {nullptr, O_RDONLY, false, false, false, true},
      {"x", O_RDONLY, false, false, false, true},
      {"", O_RDONLY, false, false, false, true},
  };
  for (const ModeCase &c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "(null)");
    // binary starts false, so the expectation can tell that mode_bits set it for the null, unknown
    // and empty modes.
    bool binary = false;
    int flags = mode_bits(c.mode, &binary);
    EXPECT_EQ(flags & O_ACCMODE, c.access);
    EXPECT_EQ((flags & O_CREAT) != 0, c.create);
    EXPECT_EQ((flags & O_TRUNC) != 0, c.truncate);
    EXPECT_EQ((flags & O_APPEND) != 0, c.append);
    EXPECT_EQ(binary, c.binary);
  }
  // Two messages are required: one for the null mode and one for an unknown character, which comes
  // from "rxb+" or "x".
  std::string log = log_text();
  EXPECT_NE(log.find("mode_bits: NULL mode given"), std::string::npos);
  EXPECT_NE(log.find("mode_bits: Unknown mode character"), std::string::npos);
}

// "W" writes in place (devices, files the engine rewrites), "w" truncates, "R" creates,
// and "W" never creates: a missing card must not turn into a new file.
TEST_F(FileObjTest, CreationAndTruncationFollowTheModeForEveryKind) {
  // The gzip kind is left out of this loop. Each kind uses its own file name, so nothing left by
  // one kind affects the next.
  for (int kind : {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_BLOCK}) {
    SCOPED_TRACE(kind);
    std::string p = path("f" + std::to_string(kind));

    write_file(p, "abcdef");
    // With "Wb" on the six-byte file, writing "XY" at offset 0 overwrites only the first two
    // bytes, giving "XYcdef".
    FileObj *f = file_open(p.c_str(), "Wb", kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_write(f, "XY", 2), 2);
    // file_free takes the pointer's address so it can set the caller's pointer to null. It returns
    // 0 on success.
    EXPECT_EQ(file_free(&f), 0);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(read_file(p), "XYcdef");

    // "wb" truncates: after one byte is written, the former six-byte file holds only "Q".
    f = file_open(p.c_str(), "wb", kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_write(f, "Q", 1), 1);
    file_free(&f);
    EXPECT_EQ(read_file(p), "Q");

    std::string missing = path("new" + std::to_string(kind));
    // This failed open is what writes the "xopen: Can't open" message checked after the loop.
    EXPECT_EQ(file_open(missing.c_str(), "Wb", kind), nullptr);
    EXPECT_FALSE(fs::exists(missing));
    // "Rb" on the same missing path creates an empty file, so the first read returns 0 bytes.
    f = file_open(missing.c_str(), "Rb", kind);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fs::exists(missing));
    char c;
    EXPECT_EQ(file_read(f, &c, 1), 0);
    file_free(&f);

    // Adding FILE_KIND_OPEN_FLAG to the kind sets openFlag, while the object's kind keeps only the
    // base value.
    f = file_open(missing.c_str(), "rb", kind | FILE_KIND_OPEN_FLAG);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->openFlag);
    EXPECT_EQ(f->kind, kind);
    file_free(&f);
  }
  EXPECT_NE(log_text().find("xopen: Can't open"), std::string::npos);
}

TEST_F(FileObjTest, AppendStartsAtTheEnd) {
  for (int kind : {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_BLOCK}) {
    SCOPED_TRACE(kind);
    std::string p = path("a" + std::to_string(kind));
    write_file(p, "12345");
    // In append mode the position right after the open is the old size, 5, and the two bytes land
    // after "12345".
    FileObj *f = file_open(p.c_str(), "ab", kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_tell(f), 5);
    EXPECT_EQ(file_write(f, "67", 2), 2);
    file_free(&f);
    EXPECT_EQ(read_file(p), "1234567");
  }
}

TEST_F(FileObjTest, ReadPastTheEndReturnsWhatIsThereThenZero) {
  std::string p = path("short");
  write_file(p, "0123456789");
  for (int kind : {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_BLOCK, FILE_KIND_GZIP}) {
    SCOPED_TRACE(kind);
    // For every kind, including gzip, the same 10-byte file is read starting at offset 6. A
    // 10-byte request returns the 4 remaining bytes and sets eof. A second read returns 0 and the
    // position stays at 10.
    FileObj *f = file_open(p.c_str(), "rb", kind);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(file_seek(f, 6), 0);
    char buf[16] = {};
    EXPECT_EQ(file_read(f, buf, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_TRUE(f->eof);
    EXPECT_EQ(file_read(f, buf, 10), 0);
    EXPECT_EQ(file_tell(f), 10);
    file_free(&f);
  }
}

TEST_F(FileObjTest, PositionedKindsNeverMoveTheDescriptorOffset) {
  std::string p = path("pos");
  write_file(p, pattern(5000));
  for (int kind : {FILE_KIND_FD, FILE_KIND_BLOCK}) {
    SCOPED_TRACE(kind);
    // The FD and block kinds must read and write at explicit positions. Their trace is: seek to
    // 3000, read 700 bytes to reach 3700, seek back 1000 to reach 2700, then write. After all
    // that, the descriptor's own offset, as lseek reports it, is still 0.
    FileObj *f = file_open(p.c_str(), "rb+", kind);
    ASSERT_NE(f, nullptr);
    int fd = file_descriptor(f);
    ASSERT_GE(fd, 0);
    char buf[700];
    ASSERT_EQ(file_seek(f, 3000), 0);
    EXPECT_EQ(file_read(f, buf, sizeof buf), 700);
    EXPECT_EQ(file_seek_relative(f, -1000), 0);
    EXPECT_EQ(file_tell(f), 2700);
    EXPECT_EQ(file_write(f, buf, 100), 100);
    EXPECT_EQ(file_flush(f), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    // An absolute seek to a negative position returns -12. So does a relative seek that would go
    // below zero.
    EXPECT_EQ(file_seek(f, -1), -12);
    EXPECT_EQ(file_seek_relative(f, -100000), -12);
    file_free(&f);
  }
}

TEST_F(FileObjTest, BlockCacheWriteReadsAndWritesBackOnlyTheTouchedBlock) {
  std::string p = path("blocks");
  const std::string original = pattern(4096);
  write_file(p, original);
  // A block-kind object in "Wb" mode uses 512-byte blocks. A 10-byte write at 1000 falls inside
  // block 1 (bytes 512 to 1023), so the cache reads just that block and writes nothing yet.
  FileObj *f = file_open(p.c_str(), "Wb", FILE_KIND_BLOCK);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->blockSize, 512);
  ASSERT_EQ(file_seek(f, 1000), 0);
  ASSERT_EQ(file_write(f, "0123456789", 10), 10);
  EXPECT_EQ(f->stats.reads, 1u);
  EXPECT_EQ(f->stats.bytesRead, 512u);
  EXPECT_EQ(f->stats.writes, 0u);

  // Growing the window into the next block reads only that block and leaves the dirty one.
  ASSERT_EQ(file_seek(f, 1022), 0);
  // "abcd" covers bytes 1022 to 1025, which spans blocks 1 and 2. Block 1 is already cached, so
  // only block 2 (bytes 1024 to 1535) is read, which brings bytesRead to 1024. The later write at
  // 1100 is also in block 2 and needs no further read.
  ASSERT_EQ(file_write(f, "abcd", 4), 4);
  ASSERT_EQ(file_seek(f, 1100), 0);
  ASSERT_EQ(file_write(f, "Z", 1), 1);
  EXPECT_EQ(f->stats.bytesRead, 1024u);

  // The flush writes both changed blocks back as a single 1024-byte write covering blocks 1 and 2.
  ASSERT_EQ(file_flush(f), 0);
  EXPECT_EQ(f->stats.writes, 1u);
  EXPECT_EQ(f->stats.bytesWritten, 1024u);
  file_free(&f);

  // The expected disk contents are the original with the three edits applied. Bytes outside blocks
  // 1 and 2 must be unchanged.
  std::string expect = original;
  expect.replace(1000, 10, "0123456789");
  expect.replace(1022, 4, "abcd");
  expect[1100] = 'Z';
  EXPECT_EQ(read_file(p), expect);
}

// A model of a file: what the object must show through reads and size, and what must be on
// disk after the close. Small windows make every window transition happen often.
TEST_F(FileObjTest, BlockCacheMatchesAModelUnderRandomAccess) {
  // Each configuration sets the starting size of the file, the window size and one seed. The seed
  // is used both for the starting pattern and for the random operations.
  struct Config {
    size_t initial;
    size_t bufferBytes;  // 0: the default window
    unsigned seed;
  };
  // The configurations include an empty file and sizes that are not multiples of 512, such as 777
  // and 12345, so the last block is often partial.
  const Config configs[] = {
      {0, 2048, 1}, {1000, 2048, 2}, {5000, 1536, 3}, {777, 0, 4}, {12345, 512, 5},
  };
  for (const Config &cfg : configs) {
    SCOPED_TRACE(cfg.seed);
    std::string p = path("model" + std::to_string(cfg.seed));
    std::string model = pattern(cfg.initial, cfg.seed);
    write_file(p, model);
    FileObj *f = file_open(p.c_str(), "rb+", FILE_KIND_BLOCK);
    ASSERT_NE(f, nullptr);
    if (cfg.bufferBytes) {
      ASSERT_EQ(file_set_buffer_size(f, cfg.bufferBytes), 0);
    }
    std::mt19937 rng(cfg.seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Each step does one operation: 45% writes, 45% reads, 5% flushes and 5% resizes. The position
    // is random up to 14000, often past the current end, so writes regularly extend the file
    // across a gap.
    for (int step = 0; step < 3000; ++step) {
      int op = pick(0, 99);
      int64_t pos = pick(0, 14000);
      int64_t len = pick(1, 3000);
      ASSERT_EQ(file_seek(f, pos), 0);
      if (op < 45) {
        std::string data = pattern(static_cast<size_t>(len), static_cast<unsigned>(step + 100));
        ASSERT_EQ(file_write(f, data.data(), len), len);
        // When a write starts past the end, the model grows with zero bytes, which is what the
        // object must show for the gap.
        if (model.size() < static_cast<size_t>(pos + len)) model.resize(pos + len, '\0');
        model.replace(pos, len, data);
      } else if (op < 90) {
        std::string got(len, '\0');
        int64_t n = file_read(f, got.data(), len);
        // The expected count is the number of bytes available from pos, clamped between 0 and len.
        // With a model of 1000 bytes, pos 900 and len 300 give 100, and pos 1200 gives 0.
        int64_t want = std::max<int64_t>(0, std::min<int64_t>(len, model.size() - pos));
        ASSERT_EQ(n, want) << "step " << step << " pos " << pos << " len " << len;
        // The substr start is clamped to the model size, so a read past the end compares zero
        // bytes instead of throwing.
        ASSERT_EQ(got.substr(0, n), model.substr(std::min<size_t>(pos, model.size()), n))
            << "step " << step;
      } else if (op < 95) {
        ASSERT_EQ(file_flush(f), 0);
      } else {
        int64_t size = pick(0, 14000);
        // The resize both shrinks and extends the file, and the model is resized with zeros to
        // match.
        ASSERT_EQ(file_set_size(f, size), 0);
        model.resize(size, '\0');
      }
      // The size is checked after every operation, including reads and flushes.
      ASSERT_EQ(file_size(f), static_cast<int64_t>(model.size())) << "step " << step;
    }
    ASSERT_EQ(file_free(&f), 0);
    // Freeing the object must bring every write onto the disk, so the file has to equal the model
    // byte for byte.
    EXPECT_EQ(read_file(p) == model, true) << "file on disk differs from the model";
  }
}

TEST_F(FileObjTest, WritesToAFullDeviceFailAndSetTheWriteError) {
  // Every write to /dev/full fails with ENOSPC. The test is skipped where that device cannot be
  // opened for writing.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
  const std::string big(300 * 1024, 'x');
  struct Case {
    int kind;
    size_t length;
    bool failsAtFlush;
  };
  const Case cases[] = {
      {FILE_KIND_FD, 10, false},
      {FILE_KIND_STREAM, big.size(), false},  // larger than the stream buffer
      {FILE_KIND_STREAM, 10, true},           // buffered: the flush must report it
      {FILE_KIND_BLOCK, 10, true},            // cached: the write-back must report it
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    // The sink's count shows how many write failures were reported to it.
    FileWriteErrors sink;
    FileObj *f = file_open("/dev/full", "Wb", c.kind);
    ASSERT_NE(f, nullptr);
    file_set_write_errors(f, &sink);
    if (c.failsAtFlush) {
      EXPECT_EQ(file_write(f, big.data(), static_cast<int64_t>(c.length)),
                static_cast<int64_t>(c.length));
      EXPECT_EQ(sink.count.load(), 0u);  // nothing failed before the flush
      // A write failure shows as -3, whether it comes back from file_write or from file_flush.
      EXPECT_EQ(file_flush(f), -3);
    } else {
      EXPECT_EQ(file_write(f, big.data(), static_cast<int64_t>(c.length)), -3);
    }
    EXPECT_GE(sink.count.load(), 1u);
    // The object keeps the errno of the failed write.
    EXPECT_EQ(file_last_error(f), ENOSPC);
    file_free(&f);
  }
  std::string log = log_text();
  // The message carries the length 10 and errno 28, which is ENOSPC on Linux.
  EXPECT_NE(log.find("file_write: Can't write 10: 28"), std::string::npos);
}

TEST_F(FileObjTest, WriteZerosAndSetSize) {
  std::string p = path("zeros");
  for (int kind : {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_BLOCK}) {
    SCOPED_TRACE(kind);
    // "wb+" truncates, so each kind starts from an empty file although all kinds share one path.
    FileObj *f = file_open(p.c_str(), "wb+", kind);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(file_write(f, "abc", 3), 3);
    // After "abc" plus 100000 zeros, both the position and the size are 100003. Setting the size
    // to 50 then leaves "abc" followed by 47 zero bytes.
    ASSERT_EQ(file_write_zeros(f, 100000), 0);
    EXPECT_EQ(file_tell(f), 100003);
    EXPECT_EQ(file_size(f), 100003);
    ASSERT_EQ(file_set_size(f, 50), 0);
    EXPECT_EQ(file_size(f), 50);
    file_free(&f);
    EXPECT_EQ(read_file(p), "abc" + std::string(47, '\0'));
  }
}

TEST_F(FileObjTest, StreamReadsLines) {
  std::string p = path("lines");
  // Returned lines lose their newline. The empty line gives 0, and the last line is returned
  // although it has no newline. After that, the call returns -1.
  write_file(p, "ab\ncd\n\nlast");
  FileObj *f = file_open(p.c_str(), "r", FILE_KIND_STREAM);
  ASSERT_NE(f, nullptr);
  char buf[64];
  const std::vector<std::string> want = {"ab", "cd", "", "last"};
  for (const std::string &line : want) {
    ASSERT_EQ(file_read_line(f, buf, sizeof buf), static_cast<int>(line.size()));
    EXPECT_EQ(std::string(buf), line);
  }
  EXPECT_EQ(file_read_line(f, buf, sizeof buf), -1);
  file_free(&f);
  f = file_open(p.c_str(), "r", FILE_KIND_FD);
  // The FD kind refuses line reads with -15, and a null object gives -12.
  EXPECT_EQ(file_read_line(f, buf, sizeof buf), -15);
  file_free(&f);
  EXPECT_EQ(file_read_line(nullptr, buf, sizeof buf), -12);
}

TEST_F(FileObjTest, GzipRoundTripWithSeeks) {
  std::string p = path("data.gz");
  // 3 MiB of patterned data go through gzip and are read back on the same object after a close and
  // reopen.
  const std::string data = pattern(3 << 20, 9);
  FileObj *f = file_open(p.c_str(), "wb", FILE_KIND_GZIP);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(file_write(f, data.data(), static_cast<int64_t>(data.size())),
            static_cast<int64_t>(data.size()));
  // After file_close the object still exists: it reports not open, and asking for its descriptor
  // returns -15. Reopening an object that is already open returns -19.
  ASSERT_EQ(file_close(f), 0);
  EXPECT_FALSE(file_is_open(f));
  EXPECT_EQ(file_descriptor(f), -15);
  ASSERT_EQ(file_reopen(f, "rb", FILE_KIND_GZIP), 0);
  EXPECT_EQ(file_reopen(f, "rb", FILE_KIND_GZIP), -19);

  // The positions jump backward (17 after 2000000, and 0 after 3000000). The last one is 5 bytes
  // before the end, where only 5 bytes remain, so want is 5.
  const int64_t positions[] = {2000000, 17, 3000000, 0, (3 << 20) - 5};
  for (int64_t pos : positions) {
    SCOPED_TRACE(pos);
    ASSERT_EQ(file_seek(f, pos), 0);
    char buf[64];
    int64_t want = std::min<int64_t>(64, static_cast<int64_t>(data.size()) - pos);
    ASSERT_EQ(file_read(f, buf, 64), want);
    EXPECT_EQ(std::string(buf, want), data.substr(pos, want));
    EXPECT_EQ(file_tell(f), pos + want);
  }
  // Past 4 GiB a position must not wrap to its low 32 bits (which would land in the data).
  const int64_t far = (int64_t{1} << 32) + 100;
  ASSERT_EQ(file_seek(f, far), 0);
  // After the seek, tell reports the far position exactly, and a read there returns 0.
  EXPECT_EQ(file_tell(f), far);
  char c;
  EXPECT_EQ(file_read(f, &c, 1), 0);
  file_free(&f);

  write_file(p, "this is not gzip data");  // zlib reads it through, as plain bytes
  f = file_open(p.c_str(), "rb", FILE_KIND_GZIP);
  ASSERT_NE(f, nullptr);
  char buf[8];
  EXPECT_EQ(file_read(f, buf, 4), 4);
  file_free(&f);

  // A second file holds 100000 compressed bytes. One byte in the middle of the compressed file is
  // then flipped. The read must either fail with -1 or return bytes that differ from the original.
  f = file_open(p.c_str(), "wb", FILE_KIND_GZIP);
  ASSERT_NE(f, nullptr);
  file_write(f, data.data(), 100000);
  file_free(&f);
  std::string corrupt = read_file(p);
  corrupt[corrupt.size() / 2] ^= 0x55;
  write_file(p, corrupt);
  f = file_open(p.c_str(), "rb", FILE_KIND_GZIP);
  ASSERT_NE(f, nullptr);
  std::string out(100000, '\0');
  int64_t n = file_read(f, out.data(), 100000);
  EXPECT_TRUE(n == -1 || (n >= 0 && out.substr(0, n) != data.substr(0, 100000)));
  file_free(&f);
}

TEST_F(FileObjTest, CloseKeepsTheObjectAndReopenNeverTruncates) {
  std::string p = path("reopen");
  for (int kind : {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_BLOCK}) {
    SCOPED_TRACE(kind);
    // For each kind: file_close keeps the path, so while closed the size comes from the path.
    // Reopening with a null mode and kind 0 opens the file again without truncating "hello". A
    // reopen while still open returns -19 and logs "already open".
    FileObj *f = file_open(p.c_str(), "wb", kind);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(file_write(f, "hello", 5), 5);
    EXPECT_EQ(file_reopen(f, nullptr, 0), -19);
    ASSERT_EQ(file_close(f), 0);
    EXPECT_FALSE(file_is_open(f));
    EXPECT_EQ(file_descriptor(f), -15);
    EXPECT_EQ(file_size(f), 5);  // of the path
    ASSERT_EQ(file_reopen(f, nullptr, 0), 0);
    EXPECT_TRUE(file_is_open(f));
    EXPECT_EQ(read_file(p), "hello");
    file_free(&f);
  }
  EXPECT_NE(log_text().find("file_reopen: already open"), std::string::npos);
}

TEST_F(FileObjTest, FreeLockLetsOnlyTheOwnerFree) {
  std::string p = path("locked");
  write_file(p, "x");
  // The two tokens are the addresses of two separate local ints.
  int owner = 0, other = 0;
  FileObj *f = file_open(p.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  // Once locked with owner's token, a lock attempt with another token fails. Plain file_free fails
  // and so does file_free_owner with the wrong token. In all these cases the pointer stays set and
  // the file stays open. Each failure logs one of the three messages checked at the end.
  ASSERT_EQ(file_free_lock(f, &owner), 0);
  EXPECT_EQ(file_free_lock(f, &other), -1);
  EXPECT_EQ(file_free(&f), -1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_free_owner(&f, &other), -1);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(file_is_open(f));
  EXPECT_EQ(file_free_owner(&f, &owner), 0);
  EXPECT_EQ(f, nullptr);
  std::string log = log_text();
  EXPECT_NE(log.find("file already free locked"), std::string::npos);
  EXPECT_NE(log.find("can't free file"), std::string::npos);
  EXPECT_NE(log.find("file bad free lock"), std::string::npos);
}

TEST_F(FileObjTest, HooksRunBeforeTheOperation) {
  std::string p = path("hooked");
  write_file(p, "abc");
  FileObj *f = file_open(p.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  int calls = 0;
  FileHooks hooks;
  // The hook receives the data pointer given to file_set_hooks and the requested length. Returning
  // -7 makes file_read return -7 without moving the position, and returning 0 lets the read go
  // ahead. Both calls are counted, so calls ends at 2.
  hooks.before_read = [](FileObj *, void *data, void *, int64_t len) -> int64_t {
    ++*static_cast<int *>(data);
    return len == 2 ? -7 : 0;  // refuse reads of two bytes
  };
  file_set_hooks(f, hooks, &calls);
  char buf[4];
  EXPECT_EQ(file_read(f, buf, 2), -7);
  EXPECT_EQ(file_tell(f), 0);
  EXPECT_EQ(file_read(f, buf, 3), 3);
  EXPECT_EQ(calls, 2);
  file_free(&f);
}

// A block that cannot be read makes only itself unreadable: the blocks before it (whose window
// would run into it) and after it read as they are, one block at a time.
TEST_F(FileObjTest, AnUnreadableBlockLeavesItsNeighboursReadable) {
  std::string p = path("card");
  std::string data(1 << 20, '\0');
  // The i / 512 term changes the pattern for each 512-byte block, so a block served from the wrong
  // place shows up.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 512);
  write_file(p, data);
  FileObj *f = file_open(p.c_str(), "rb", FILE_KIND_BLOCK);
  ASSERT_NE(f, nullptr);
  // kBad is the byte offset of block 300.
  static constexpr int64_t kBad = 300 * 512;
  FileHooks hooks;
  // Any device read that overlaps bytes kBad to kBad + 511 fails with EIO. Returning 0 lets every
  // other read go ahead.
  hooks.device_read = [](FileObj *, void *, int64_t offset, int64_t length) -> int64_t {
    if (offset < kBad + 512 && offset + length > kBad) {
      errno = EIO;
      return -1;
    }
    return 0;
  };
  file_set_hooks(f, hooks, nullptr);
  std::vector<char> buf(131072);
  // This 128 KiB read starts 64 KiB before the bad block and covers it, so it fails as a whole.
  ASSERT_EQ(file_seek(f, kBad - 65536), 0);
  EXPECT_LT(file_read(f, buf.data(), 131072), 0) << "a read across the block fails";
  // The 512-byte reads walk from 140 KiB before the bad block to 4 KiB after it. Only the read at
  // kBad may fail, including where a larger window starting earlier would reach into block 300.
  for (int64_t at = kBad - 140 * 1024; at < kBad + 4096; at += 512) {
    SCOPED_TRACE(at);
    ASSERT_EQ(file_seek(f, at), 0);
    int64_t n = file_read(f, buf.data(), 512);
    if (at == kBad) {
      EXPECT_LT(n, 0);
    } else {
      ASSERT_EQ(n, 512);
      EXPECT_EQ(std::string(buf.data(), 512), data.substr(static_cast<size_t>(at), 512));
    }
  }
  file_free(&f);
}

// A handler that serves reads from a fixed letter; its data is the letter.
int64_t letter_read(FileObj *f, void *data, void *buf, int64_t len) {
  // The handler must move f->position itself, which is why file_tell shows 3 after a 3-byte read.
  std::memset(buf, *static_cast<char *>(data), static_cast<size_t>(len));
  f->position += len;
  return len;
}
int letter_open(FileObj *, void *, const char *) { return 0; }
int letter_close(FileObj *f, void *) {
  // The close marks the object closed by setting its kind.
  f->kind = FILE_KIND_CLOSED;
  return 0;
}
const VFileOps kLetterOps = [] {
  // Only open, read and close are set, and every other entry stays null.
  VFileOps ops{};
  ops.open = letter_open;
  ops.read = letter_read;
  ops.close = letter_close;
  return ops;
}();

TEST_F(FileObjTest, VirtualFilesRegisterReplaceAndUnregister) {
  const std::string p = "/virtual/card.dmg";  // never exists on disk
  char a = 'A', b = 'B';
  ASSERT_EQ(vfile_register(p.c_str(), &kLetterOps, &a), 0);
  const VFileOps *ops = nullptr;
  void *data = nullptr;
  ASSERT_TRUE(vfile_lookup(p.c_str(), &ops, &data));
  EXPECT_EQ(data, &a);
  EXPECT_FALSE(vfile_lookup("/virtual/card.dm", &ops, &data));  // exact match only

  // The registered path does not exist on disk. The open goes to the handler although the kind is
  // FILE_KIND_FD.
  FileObj *f = file_open(p.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  char buf[3];
  EXPECT_EQ(file_read(f, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "AAA");
  EXPECT_EQ(file_tell(f), 3);
  file_free(&f);

  // Registering the same path again replaces the data pointer, so reads now give 'B'.
  ASSERT_EQ(vfile_register(p.c_str(), &kLetterOps, &b), 0);
  f = file_open(p.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_read(f, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "BB");
  file_free(&f);

  // After unregistering, a second unregister returns -1. Opening the path then fails because
  // nothing exists there on disk.
  ASSERT_EQ(vfile_unregister(p.c_str()), 0);
  EXPECT_FALSE(vfile_lookup(p.c_str(), &ops, &data));
  EXPECT_EQ(vfile_unregister(p.c_str()), -1);
  EXPECT_EQ(file_open(p.c_str(), "rb", FILE_KIND_FD), nullptr);

  // A table given with the open registers it for the path.
  f = file_open_full("rb", p.c_str(), nullptr, FILE_KIND_FD, 0, &kLetterOps, &a, -1);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(vfile_lookup(p.c_str(), &ops, &data));
  file_free(&f);
}

// A stacked handler that only counts writes; everything else falls through to the file.
struct Counter {
  int writes = 0;
  int stacks = 0;
  int unstacks = 0;
};
int64_t counting_write(FileObj *f, void *data, const void *buf, int64_t len) {
  static_cast<Counter *>(data)->writes++;
  // The write is counted and then passed to f->below, the object under the stacked one.
  return file_write(f->below, buf, len);
}
int counting_stack(FileObj *, void *data) {
  static_cast<Counter *>(data)->stacks++;
  return 0;
}
int counting_unstack(FileObj *, void *data) {
  static_cast<Counter *>(data)->unstacks++;
  return 0;
}

TEST_F(FileObjTest, StackedObjectFallsThroughToTheObjectBelow) {
  std::string p = path("stacked");
  write_file(p, "0123456789");
  FileObj *below = file_open(p.c_str(), "rb+", FILE_KIND_FD);
  ASSERT_NE(below, nullptr);
  VFileOps ops{};
  ops.write = counting_write;
  ops.stack = counting_stack;
  ops.unstack = counting_unstack;
  Counter counter;
  // Only write is handled by the stacked table, so seek and read fall through to the object below.
  // The top object shares the descriptor and size of the object below. The write at 4 leaves the
  // position at 6, so the read that follows gets "6789".
  FileObj *top = vfile_stack(below, &ops, &counter);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(counter.stacks, 1);
  EXPECT_TRUE(file_is_open(top));
  EXPECT_EQ(file_descriptor(top), file_descriptor(below));
  EXPECT_EQ(file_size(top), 10);
  ASSERT_EQ(file_seek(top, 4), 0);
  EXPECT_EQ(file_write(top, "ab", 2), 2);
  EXPECT_EQ(counter.writes, 1);
  EXPECT_EQ(file_tell(top), 6);
  char buf[4];
  EXPECT_EQ(file_read(top, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  // Unstacking runs once, and the two bytes reach the file through the object below.
  EXPECT_EQ(file_free(&top), 0);  // frees the object below as well (ASan checks the leak)
  EXPECT_EQ(counter.unstacks, 1);
  EXPECT_EQ(read_file(p), "0123ab6789");
  EXPECT_EQ(vfile_stack(nullptr, &ops, &counter), nullptr);
}

TEST_F(FileObjTest, NullAndClosedObjectsAreRefused) {
  char buf[4];
  // Every call on a null object returns -12, including a free through a null pointer.
  EXPECT_EQ(file_read(nullptr, buf, 1), -12);
  EXPECT_EQ(file_write(nullptr, buf, 1), -12);
  EXPECT_EQ(file_seek(nullptr, 0), -12);
  EXPECT_EQ(file_descriptor(nullptr), -12);
  FileObj *null = nullptr;
  EXPECT_EQ(file_free(&null), -12);
  // Opening with kind 5 or 0, or with a null path, gives no object.
  EXPECT_EQ(file_open(path("x").c_str(), "rb", 5), nullptr);
  EXPECT_EQ(file_open(path("x").c_str(), "rb", 0), nullptr);
  EXPECT_EQ(file_open(nullptr, "rb", FILE_KIND_FD), nullptr);

  std::string p = path("closed");
  write_file(p, "abc");
  FileObj *f = file_open(p.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  // A null buffer or a negative length returns -1, and a zero length returns 0. The null-buffer
  // read is what logs "file_read f = 0".
  EXPECT_EQ(file_read(f, nullptr, 1), -1);
  EXPECT_EQ(file_read(f, buf, -1), -1);
  EXPECT_EQ(file_read(f, buf, 0), 0);
  // Setting a block size on an FD-kind object returns -15, as do reads and seeks after file_close.
  EXPECT_EQ(file_set_block_size(f, 4096), -15);
  file_close(f);
  EXPECT_EQ(file_read(f, buf, 1), -15);
  EXPECT_EQ(file_seek(f, 1), -15);
  // file_free_and_unlink removes the file, even though the object was already closed.
  EXPECT_EQ(file_free_and_unlink(&f), 0);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_NE(log_text().find("file_read f = 0"), std::string::npos);
}

TEST_F(FileObjTest, ReadOnlyDescriptorRefusesWrites) {
  std::string p = path("ro");
  write_file(p, "abc");
  for (int kind : {FILE_KIND_FD, FILE_KIND_BLOCK}) {
    SCOPED_TRACE(kind);
    FileObj *f = file_open(p.c_str(), "rb", kind);
    ASSERT_NE(f, nullptr);
    // Both kinds open a "rb" file read-only, and the descriptor is marked close-on-exec.
    int fl = ::fcntl(file_descriptor(f), F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(file_descriptor(f), F_GETFD) & FD_CLOEXEC, 0);
    // The FD kind fails at once with -3. The block kind accepts the byte into its cache and fails
    // at the flush. In both cases the error is EBADF and the file keeps "abc".
    int64_t w = file_write(f, "x", 1);
    if (kind == FILE_KIND_BLOCK) {
      EXPECT_EQ(w, 1);  // cached; the write-back fails
      EXPECT_EQ(file_flush(f), -3);
    } else {
      EXPECT_EQ(w, -3);
    }
    EXPECT_EQ(file_last_error(f), EBADF);
    file_free(&f);
    EXPECT_EQ(read_file(p), "abc");
  }
}

// Attaches an image file to a loop device for the life of the object; empty when the
// machine cannot.
struct LoopDevice {
  std::string dev;
  explicit LoopDevice(const std::string &image) {
    // losetup -f --show prints the name of the device it attached. If the command cannot start or
    // fails, dev stays empty.
    std::string cmd = "losetup -f --show '" + image + "' 2>/dev/null";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return;
    char line[256] = {};
    if (std::fgets(line, sizeof line, p)) dev = line;
    // A nonzero exit status clears dev even if a line was read. The trailing newline and spaces
    // are then trimmed.
    if (::pclose(p) != 0) dev.clear();
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
  }
  ~LoopDevice() {
    // Detaching happens only when a device was attached.
    if (!dev.empty()) std::system(("losetup -d '" + dev + "'").c_str());
  }
};

TEST_F(FileObjTest, BlockDeviceSizeAndSectorSizeComeFromTheDevice) {
  std::string image = path("card.img");
  // The image is 3 MiB plus 4096 bytes, and the same size must come back through the device for
  // both kinds.
  const std::string content = pattern(3 * 1024 * 1024 + 4096, 5);
  write_file(image, content);
  LoopDevice loop(image);
  if (loop.dev.empty()) GTEST_SKIP() << "no loop device can be attached here";
  const int64_t size = static_cast<int64_t>(content.size());
  for (int kind : {FILE_KIND_FD, FILE_KIND_BLOCK}) {
    SCOPED_TRACE(kind);
    FileObj *f = file_open(loop.dev.c_str(), "rb", kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(::fcntl(file_descriptor(f), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(file_size(f), size);
    if (kind == FILE_KIND_BLOCK) {
      EXPECT_EQ(f->blockSize, 512);
    }
    // Reading 100 bytes from 10 before the end returns 10 and then 0. After file_close, the size
    // is still found through the path.
    ASSERT_EQ(file_seek(f, size - 10), 0);
    char buf[100];
    EXPECT_EQ(file_read(f, buf, 100), 10);
    EXPECT_EQ(std::string(buf, 10), content.substr(content.size() - 10));
    EXPECT_EQ(file_read(f, buf, 100), 0);
    file_close(f);
    EXPECT_EQ(file_size(f), size);  // by path
    file_free(&f);
  }
}

}  // namespace
