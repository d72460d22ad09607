// Formatting without a disk: label rules, the exact tool commands, the tool runner, and the
// zero overwrite on regular files and through a writer that fails by script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "maintenance/format.h"
#include "maintenance/process.h"
#include "support/test_files.h"

namespace {

// Each case gives a file-system code, a label and whether format_check_label must accept it. The
// limits show in the pairs: FAT32 takes 11 characters ("MY CARD 123") and refuses 12, ASCII only;
// exFAT counts units, so 11 pass and 12 fail; NTFS takes 32 and refuses 33. Code 3 is refused even
// with a plain label.
TEST(FormatLabel, RulesPerFileSystem) {
  struct Case {
    int fs;
    std::string label;
    bool ok;
  };
  const std::vector<Case> cases = {
      {kFormatFat32, "", true},
      {kFormatFat32, "CARD", true},
      {kFormatFat32, "MY CARD 123", true},
      {kFormatFat32, "TWELVE CHARS", false},
      {kFormatFat32, "A\"B", false},
      {kFormatFat32, "A.B", false},
      {kFormatFat32, "A\\B", false},
      {kFormatFat32, "A|B", false},
      {kFormatFat32, "LINE\r\nTWO", false},
      {kFormatFat32, "TAB\tX", false},
      {kFormatFat32, "CAF\xC3\xA9", false},  // not ASCII
      {kFormatExfat, "Ferienfotos", true},
      {kFormatExfat, "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", true},  // 7 units
      {kFormatExfat, "Twelve chars", false},
      {kFormatExfat, "bad\x01", false},
      {kFormatExfat, "\xC3", false},  // cut UTF-8
      {kFormatExfat, "\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7x",
       true},  // 5 pictures of 2 units each, and x: 11
      {kFormatExfat, "\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7xy",
       false},
      {kFormatNtfs, "A label of thirty-two characters", true},
      {kFormatNtfs, "A label of thirty-three characters", false},
      {3, "CARD", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs << " \"" << c.label << "\"");
    std::string why;
    EXPECT_EQ(format_check_label(c.fs, c.label, &why), c.ok ? 0 : -1);
    // why is empty exactly when the label is accepted, so a caller can test either the result or
    // the message.
    EXPECT_EQ(why.empty(), c.ok);
  }
}

TEST(FormatCommands, ExactArgumentVectorsAndPartitionScripts) {
  // Every program resolves to /sbin/<name>, which lets each argument vector be compared whole.
  ProgramLookup lookup = [](const std::string &name) { return "/sbin/" + name; };
  struct Case {
    int fs;
    bool mbr;
    const char *disk;
    const char *label;
    std::string script;
    std::vector<std::string> mkfs;
  };
  const std::vector<Case> cases = {
      {kFormatFat32, true, "/dev/sdb", "CARD", "label: dos\nstart=1MiB, type=c\n",
       {"/sbin/mkfs.vfat", "-F", "32", "-n", "CARD", "/dev/sdb1"}},
      {kFormatExfat, true, "/dev/mmcblk0", "Card 1", "label: dos\nstart=1MiB, type=7\n",
       {"/sbin/mkfs.exfat", "-L", "Card 1", "/dev/mmcblk0p1"}},
      {kFormatExfat, false, "/dev/sdc", "", "label: gpt\nstart=1MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
       {"/sbin/mkfs.exfat", "/dev/sdc1"}},
      {kFormatFat32, false, "/dev/loop4", "", "label: gpt\nstart=1MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
       {"/sbin/mkfs.vfat", "-F", "32", "/dev/loop4p1"}},
      {kFormatNtfs, true, "/dev/sdd", "Archive", "label: dos\nstart=1MiB, type=7\n",
       {"/sbin/mkfs.ntfs", "-Q", "-L", "Archive", "/dev/sdd1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.disk);
    std::vector<FormatCommand> cmds;
    std::string why;
    ASSERT_TRUE(format_commands(c.fs, c.mbr, c.disk, c.label, lookup, &cmds, &why)) << why;
    // The order matters: wipefs clears old signatures, sfdisk then gets the partition script on
    // its input, and mkfs runs last, on the new first partition.
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].argv, (std::vector<std::string>{"/sbin/wipefs", "-a", "-f", c.disk}));
    EXPECT_EQ(cmds[0].input, "");
    EXPECT_EQ(cmds[1].argv, (std::vector<std::string>{"/sbin/sfdisk", "--wipe", "always", "--wipe-partitions",
                                                      "always", c.disk}));
    // An MBR table uses type c for FAT32 and 7 for exFAT and NTFS, while GPT uses the same type
    // GUID for both exFAT and FAT32. Each partition starts at 1 MiB.
    EXPECT_EQ(cmds[1].input, c.script);
    // The partition node depends on the disk name: /dev/sdb gives /dev/sdb1, while /dev/mmcblk0
    // and /dev/loop4 end in a digit and get p1.
    EXPECT_EQ(cmds[2].argv, c.mkfs);
  }
  std::vector<FormatCommand> cmds;
  std::string why;
  EXPECT_FALSE(format_commands(3, true, "/dev/sdb", "", lookup, &cmds, &why));
  EXPECT_EQ(why, "Unsupported file system 3");
  EXPECT_TRUE(cmds.empty());
  // A label with a quote and a line break is refused before any command is built, so cmds stays
  // empty.
  EXPECT_FALSE(format_commands(kFormatFat32, true, "/dev/sdb", "X\"\r\nselect disk 0", lookup, &cmds, &why));
  EXPECT_TRUE(cmds.empty());
  // An empty path from the lookup means the program was not found, and the refusal names it.
  ProgramLookup noNtfs = [](const std::string &name) {
    return name == "mkfs.ntfs" ? std::string() : "/sbin/" + name;
  };
  EXPECT_FALSE(format_commands(kFormatNtfs, true, "/dev/sdb", "", noNtfs, &cmds, &why));
  EXPECT_NE(why.find("file not found: \"mkfs.ntfs\""), std::string::npos);
}

TEST(ProcessRun, OutputExitCodeInputMissingProgramAndTimeout) {
  // More output than a pipe holds, on both streams, before the program ends.
  ProcessRun big = maint_run({"/bin/sh", "-c", "head -c 1500000 /dev/zero | tr '\\0' a; echo err >&2; exit 3"});
  EXPECT_TRUE(big.started);
  EXPECT_EQ(big.exitCode, 3);
  EXPECT_EQ(big.output.size(), 1500000u + 4);
  EXPECT_EQ(big.output.substr(big.output.size() - 4), "err\n");

  // The second argument is fed to the child's standard input; cat echoes it back unchanged.
  ProcessRun cat = maint_run({"/bin/cat"}, "label: dos\nstart=1MiB, type=c\n");
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_EQ(cat.output, "label: dos\nstart=1MiB, type=c\n");

  ProcessRun env = maint_run({"/usr/bin/env"});
  // The child's environment holds LC_ALL=C.
  EXPECT_NE(env.output.find("LC_ALL=C\n"), std::string::npos);

  // Arguments are never split or interpreted.
  ProcessRun args = maint_run({"/usr/bin/printf", "[%s]", "a b", "\"; rm -rf /", "$HOME"});
  EXPECT_EQ(args.output, "[a b][\"; rm -rf /][$HOME]");

  // A program that cannot start reports started false and exit code -1. A relative name is not
  // started either.
  ProcessRun missing = maint_run({"/nonexistent/mkfs.vfat"});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_FALSE(maint_run({"relative-name"}).started);

  // The limit of 300 ends the 30-second sleep early, which sets timedOut and leaves exitCode at
  // -1.
  ProcessRun slow = maint_run({"/bin/sleep", "30"}, "", 300);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, -1);
}

// ---- The overwrite ---------------------------------------------------------------------------

TEST(Shred, RegularFilesOfEverySizeEndAllZeros) {
  lvtest::TempDir dir("lv-shred");
  // The sizes cover many chunks, a partial last chunk, a file of 5000 bytes and exactly one chunk.
  const int64_t sizes[] = {kShredChunk * 20, kShredChunk * 9 + 1234, 5000, kShredChunk};
  for (int64_t size : sizes) {
    SCOPED_TRACE(size);
    std::string path = dir / "card.img";
    lvtest::write_file(path, std::string(static_cast<size_t>(size), '\xA5'));
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint64_t> done;
    uint64_t total = 0;
    bool synced = false;
    // Progress comes with a phase name, and "sync" marks the flush. Returning true lets the
    // overwrite go on.
    int r = shred_zero(fd, size, shred_system_io(), [&](const ShredProgress &p) {
      if (std::string(p.phase) == "sync") synced = true;
      else done.push_back(p.chunksWritten);
      total = p.totalChunks;
      return true;
    });
    ::close(fd);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(synced);
    // A file smaller than one chunk still counts as one chunk. For kShredChunk*9+1234 the total is
    // 9, so the 1234-byte tail belongs to the last chunk.
    uint64_t want = size / kShredChunk == 0 ? 1 : static_cast<uint64_t>(size / kShredChunk);
    EXPECT_EQ(total, want);
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), want);
    std::string after = lvtest::read_file(path);
    // Every byte must now be zero, including the tail past the last full chunk.
    EXPECT_EQ(after, std::string(static_cast<size_t>(size), '\0'));
  }
}

// A writer that fails by script: per call, the bytes to write (-1: all asked) or an errno.
struct ScriptedWriter {
  struct Step {
    ssize_t bytes;  // -1 all, 0 nothing, else that many
    int err = 0;    // when not 0 the call fails with it
  };
  std::vector<Step> script;
  size_t call = 0;
  int64_t written = 0;
  int syncResult = 0;
  ShredIo io() {
    ShredIo io;
    io.pwrite = [this](int, const void *, size_t count, off_t) -> ssize_t {
      // Once the script runs out, each call writes everything it is asked for.
      Step s = call < script.size() ? script[call] : Step{-1};
      call++;
      if (s.err != 0) {
        errno = s.err;
        return -1;
      }
      // A short write returns min(bytes, count); {1000}, for example, writes 1000 bytes, and
      // shred_zero must write the rest at the next offset.
      ssize_t n = s.bytes < 0 ? static_cast<ssize_t>(count) : std::min<ssize_t>(s.bytes, count);
      written += n;
      return n;
    };
    io.fdatasync = [this](int) {
      // fdatasync fails with syncResult as errno whenever syncResult is not zero.
      if (syncResult != 0) errno = syncResult;
      return syncResult == 0 ? 0 : -1;
    };
    return io;
  }
};

TEST(Shred, FaultScripts) {
  const int64_t size = kShredChunk * 10 + 512;  // two writes: 8 chunks, then 2 and the rest
  struct Case {
    const char *what;
    std::vector<ScriptedWriter::Step> script;
    int syncResult;
    int result;
  };
  // The expected results set the retry rules. One EIO or one zero-byte write is retried, but a
  // second in a row fails (EIO, or ENOSPC for zero bytes). Two EINTRs in a row still succeed, any
  // other errno fails at once, and a failed flush turns a full write into EIO.
  const std::vector<Case> cases = {
      {"short writes are completed", {{1000}, {-1}, {4096}, {-1}}, 0, 0},
      {"EIO once is retried", {{-1, EIO}, {-1}}, 0, 0},
      {"EIO twice fails", {{-1, EIO}, {-1, EIO}}, 0, EIO},
      {"nothing written on the last piece, twice", {{-1}, {0}, {0}}, 0, ENOSPC},
      {"nothing written once is retried", {{0}, {-1}}, 0, 0},
      {"another error fails at once", {{-1, ENOSPC}}, 0, ENOSPC},
      {"interrupted writes go on", {{-1, EINTR}, {-1, EINTR}, {-1}}, 0, 0},
      {"a failed flush fails", {}, EIO, EIO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedWriter w;
    w.script = c.script;
    w.syncResult = c.syncResult;
    // The scripted writer ignores the descriptor, and a null callback means no progress reports.
    int r = shred_zero(3, size, w.io(), nullptr);
    EXPECT_EQ(r, c.result);
    if (c.result == 0) {
      // On success the writer has taken exactly size bytes, with short writes completed.
      EXPECT_EQ(w.written, size);
    }
  }
}

TEST(Shred, AbortAtAChunkStopsWriting) {
  ScriptedWriter w;
  int reports = 0;
  int r = shred_zero(3, kShredChunk * 40, w.io(), [&](const ShredProgress &p) {
    reports++;
    // Returning false once 16 chunks are reported stops before any further write, so exactly 16
    // chunks are written.
    return p.chunksWritten < 16;
  });
  EXPECT_EQ(r, kShredAborted);
  EXPECT_EQ(w.written, kShredChunk * 16);
  EXPECT_EQ(reports, 3);
}

}  // namespace
