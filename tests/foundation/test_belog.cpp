// The engine log, its rotation and the error accumulator; the formatting helpers under them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_printf.h"

namespace fs = std::filesystem;

namespace {

// Each test starts with a reset log and console echo off, so only the file is checked. It gets its
// own directory under the system temp path, named by process id and test name, so separate tests
// never share a log file.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    belog_reset();
    belog_set_console(false);
    dir_ = fs::temp_directory_path() /
           ("lv_belog_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears anything left by an earlier run with the same process id and test
    // name; the log path is then always a file that does not yet exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "ScanEngineLog.txt").string();
  }
  void TearDown() override {
    belog_reset();
    fs::remove_all(dir_);
  }

  // Lines come back without their line feeds; a file that cannot be opened gives an empty vector,
  // so size checks fail cleanly.
  static std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The message part of a log line: what follows the time field and the channels.
  static std::string body(const std::string &line) {
    // The time field is optional padding, whole seconds, a dot, exactly three decimals and one
    // space, e.g. "     0.004 ". The pattern is anchored at the start, so a digit run inside a
    // message is never stripped.
    static const std::regex time(R"(^ *\d+\.\d{3} )");
    return std::regex_replace(line, time, "");
  }

  fs::path dir_;
  std::string path_;
};

// A freshly set file gets three header lines (start time, program path, owner/group/mode) before
// any message, so three messages give 3 + 3 = 6 lines.
TEST_F(LogTest, HeaderThenLinesWithTimeAndChannels) {
  belog_set_program("/usr/bin/true");
  belog_set_file(path_.c_str());
  trace_push("AsyncMediaScan");
  print_message("FE CMD Enter");
  print_message("%s: Unknown state %d\n", "VKEngineGetState", 7);
  // Once the channel is popped, later messages carry no channel prefix, as "after" shows.
  trace_pop();
  print_message("after");
  belog_close();

  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("Log started at ", 0), 0u);
  EXPECT_EQ(lines[1], "Program=\"/usr/bin/true\"");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Owner=\d+, group=\d+, mode=[0-7]+)")));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"( {5}\d\.\d{3} AsyncMediaScan FE CMD Enter)"))) << lines[3];
  // One trailing line feed is removed, so no empty line follows.
  EXPECT_EQ(body(lines[4]), "AsyncMediaScan VKEngineGetState: Unknown state 7");
  EXPECT_EQ(body(lines[5]), "after");
}

// Messages sent before any file is set are dropped. Moving to another path closes the first file
// with its four lines (three header lines and "one") and starts the new file with its own header.
TEST_F(LogTest, NewFileGetsNewHeaderAndNoPathDropsMessages) {
  print_message("dropped: no log yet");
  belog_set_file(path_.c_str());
  print_message("one");
  std::string second = (dir_ / "moved.txt").string();
  belog_set_file(second.c_str());
  print_message("two");
  belog_close();
  auto a = lines_of(path_);
  auto b = lines_of(second);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].rfind("Log started at ", 0), 0u);
  EXPECT_EQ(body(a[3]), "one");
  EXPECT_EQ(body(b[3]), "two");
  // A reopen keeps appending to the same file without a second header.
  belog_set_file(path_.c_str());
  print_message("three");
  belog_reopen();
  print_message("four");
  belog_close();
  // The first session left 4 lines. Setting the same path again appends a fresh 3-line header, and
  // "three" and "four" add 2 more; belog_reopen adds no header of its own.
  EXPECT_EQ(lines_of(path_).size(), 4u + 3u + 2u);
}

// The channel prefix holds at most six names. A seventh push is not shown but is still counted, so
// its pop leaves all six in place. The file holds 3 header lines plus 4 messages.
TEST_F(LogTest, SevenChannelsShowSixAndPopsMatchPushes) {
  belog_set_file(path_.c_str());
  for (int i = 1; i <= 7; i++) trace_push(("c" + std::to_string(i)).c_str());
  print_message("deep");
  trace_pop();  // takes back the ignored seventh push
  print_message("still six");
  trace_pop();
  print_message("five");
  // These five pops remove c5 down to c1, which empties the list before the surplus pop.
  for (int i = 0; i < 5; i++) trace_pop();
  trace_pop();  // more pops than pushes change nothing
  print_message("none");
  belog_close();
  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(body(lines[3]), "c1 c2 c3 c4 c5 c6 deep");
  EXPECT_EQ(body(lines[4]), "c1 c2 c3 c4 c5 c6 still six");
  EXPECT_EQ(body(lines[5]), "c1 c2 c3 c4 c5 five");
  EXPECT_EQ(body(lines[6]), "none");
}

// The worker's line shows the host's channel too, so channels from all threads appear in push
// order. Each entry belongs to the thread that pushed it.
TEST_F(LogTest, PopTakesOnlyTheCallingThreadsChannel) {
  belog_set_file(path_.c_str());
  trace_push("Host");
  std::thread worker([] {
    trace_push("Cmd");
    print_message("both");
  });
  worker.join();
  // Pop removes the calling thread's latest push, not the last push overall. The host therefore
  // drops "Host" and "Cmd" stays, even after its thread has ended.
  trace_pop();  // the host's pop must leave the worker's channel
  print_message("worker only");
  belog_close();
  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(body(lines[3]), "Host Cmd both");
  EXPECT_EQ(body(lines[4]), "Cmd worker only");
}

// A 70000-byte message overflows the print buffer. The log gets a notice line, then the text cut
// to 65535 bytes, and the next message is unaffected: 3 header lines plus 3.
TEST_F(LogTest, OverlongMessageKeepsNoticeAndCutText) {
  belog_set_file(path_.c_str());
  std::string big(70000, 'x');
  print_message("%s", big.c_str());
  print_message("next");
  belog_close();
  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(body(lines[3]), "print buffer too small");
  EXPECT_EQ(body(lines[4]), std::string(65535, 'x'));
  EXPECT_EQ(body(lines[5]), "next");
}

// The errno variant strips the trailing line feed, appends ": " and the system text for errno, and
// leaves errno as it found it. With errno 0 it appends nothing, as "plain" shows.
TEST_F(LogTest, ErrnoVariantAppendsTheSystemText) {
  belog_set_file(path_.c_str());
  errno = ENOENT;
  print_message_errno("%s: Can't open %s\n", "xopen", "/nowhere");
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  print_message_errno("plain");
  belog_close();
  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(body(lines[3]), std::string("xopen: Can't open /nowhere: ") + std::strerror(ENOENT));
  EXPECT_EQ(body(lines[4]), "plain");
}

// trace_report writes under an extra NBTrace channel that comes after the channels already pushed.
TEST_F(LogTest, TraceReportLogsUnderNBTrace) {
  belog_set_file(path_.c_str());
  trace_push("Op");
  trace_report("%s: Couldnt hash data\n", "CC_SHA1_Update");
  trace_pop();
  belog_close();
  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(body(lines[3]), "Op NBTrace CC_SHA1_Update: Couldnt hash data");
}

// The target's parent is a regular file, so opening fails. Messages are then discarded without
// error, and no file appears.
TEST_F(LogTest, UnopenableLogIsSilent) {
  std::ofstream(dir_ / "plain") << "x";
  std::string below = (dir_ / "plain" / "log.txt").string();
  belog_set_file(below.c_str());
  print_message("nowhere to go");
  belog_close();
  EXPECT_FALSE(fs::exists(below));
}

// Four threads each write 2000 lines at once. Every one of the 8000 lines after the header must
// match the full shape, so no line may be split or interleaved with another.
TEST_F(LogTest, ConcurrentWritersNeverTearLines) {
  belog_set_file(path_.c_str());
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) print_message("thread %d line %d %s", t, i, "payload-payload-payload");
    });
  }
  for (auto &th : threads) th.join();
  belog_close();
  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
  std::regex shape(R"(^ *\d+\.\d{3} thread \d line \d+ payload-payload-payload$)");
  for (size_t i = 3; i < lines.size(); i++) ASSERT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
}

// The copy number goes before the extension after the last dot, and 0 means the path itself. A dot
// in a directory name is not an extension ("/w/dir.v2/log" becomes "/w/dir.v2/log-2"), and only
// the last dot counts ("a.b.c" becomes "a.b-1.c").
TEST(LogCopyNames, Table) {
  struct Case {
    const char *path;
    int n;
    const char *expected;
  } cases[] = {
      {"ScanEngineLog.txt", 0, "ScanEngineLog.txt"},
      {"ScanEngineLog.txt", 1, "ScanEngineLog-1.txt"},
      {"/w/ScanEngineLog.txt", 5, "/w/ScanEngineLog-5.txt"},
      {"/w/dir.v2/log", 2, "/w/dir.v2/log-2"},
      {"/w/log", 3, "/w/log-3"},
      {"a.b.c", 1, "a.b-1.c"},
  };
  for (const Case &c : cases) EXPECT_EQ(belog_copy_name(c.path, c.n), c.expected) << c.path;
}

// Rotation tests reuse the log fixture's directory and read and write whole files as plain text.
class RotateTest : public LogTest {
 protected:
  void write(const std::string &p, const std::string &text) { std::ofstream(p) << text; }
  std::string read(const std::string &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// With a limit of 5, the log becomes copy 1 and copy k moves to k+1, up to copy 5. With 7 existing
// copies, copies 1–4 become 2–5, and the old copies 5, 6 and 7 are gone afterwards.
TEST_F(RotateTest, KeepsFiveCopiesForAnyNumberExisting) {
  for (int existing : {0, 3, 5, 7}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(path_, "log");
    for (int n = 1; n <= existing; n++) write(belog_copy_name(path_, n), "copy" + std::to_string(n));
    belog_rotate(path_.c_str(), 5);
    EXPECT_FALSE(fs::exists(path_)) << existing;
    EXPECT_EQ(read(belog_copy_name(path_, 1)), "log") << existing;
    for (int n = 2; n <= 5; n++) {
      std::string p = belog_copy_name(path_, n);
      if (n - 1 <= existing) {
        EXPECT_EQ(read(p), "copy" + std::to_string(n - 1)) << existing << " copy " << n;
      } else {
        EXPECT_FALSE(fs::exists(p)) << existing << " copy " << n;
      }
    }
    for (int n = 6; n <= 8; n++) EXPECT_FALSE(fs::exists(belog_copy_name(path_, n))) << existing;
  }
}

// Without a live log nothing shifts, so copy 1 is neither moved nor overwritten.
TEST_F(RotateTest, MissingLogLeavesCopiesAlone) {
  write(belog_copy_name(path_, 1), "old");
  belog_rotate(path_.c_str(), 5);
  EXPECT_EQ(read(belog_copy_name(path_, 1)), "old");
  EXPECT_FALSE(fs::exists(belog_copy_name(path_, 2)));
}

// Error tests reuse the log fixture for the reset and for a log file to check.
class ErrorAccumulator : public LogTest {};

// A code equal to the last entry's code raises that entry's count, shown as "2*623". Reading the
// text does not clear it, and error_count counts entries, not calls (three adds, two entries). At
// most 16 entries are kept, so code 17 is dropped.
TEST_F(ErrorAccumulator, TextTable) {
  EXPECT_EQ(error_text(), "[]");
  add_error(623);
  add_error(623);
  add_error(700);
  EXPECT_EQ(error_text(), "[2*623 700]");
  EXPECT_EQ(error_text(), "[2*623 700]");
  EXPECT_EQ(error_count(), 2);
  add_error(623);  // not the last entry's code: a new entry
  EXPECT_EQ(error_text(), "[2*623 700 623]");
  error_clear();
  EXPECT_EQ(error_text(), "[]");
  for (int code = 1; code <= 17; code++) add_error(code);
  EXPECT_EQ(error_count(), 16);
  EXPECT_EQ(error_text(), "[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16]");
  add_error(16);  // repeats of the last entry still count when full
  EXPECT_NE(error_text().find("2*16]"), std::string::npos);
}

// add_error_errno stores errno * 1000 + code, so errno 28 with code 13 gives 28013, and logs one
// line. add_error logs two lines, the second under NBTrace: 3 header lines plus 3.
TEST_F(ErrorAccumulator, ErrnoVariantAndLogLines) {
  belog_set_file(path_.c_str());
  errno = 28;
  add_error_errno(13);
  errno = 0;
  add_error(480);
  belog_close();
  EXPECT_EQ(error_text(), "[28013 480]");
  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(body(lines[3]), "add_error_errno: 13 28");
  EXPECT_EQ(body(lines[4]), "add_error: 480");
  EXPECT_EQ(body(lines[5]), "NBTrace add_error: 480");
}

// cx_asprintf returns the length without the terminator (5000 + "-42" = 5003), and the caller
// frees the buffer with free. cx_format returns a std::string and handles 64-bit arguments.
TEST(Formatting, NoLengthCap) {
  std::string big(5000, 'y');
  char *out = nullptr;
  int n = cx_asprintf(&out, "%s-%d", big.c_str(), 42);
  ASSERT_EQ(n, 5003);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), big + "-42");
  std::free(out);
  EXPECT_EQ(cx_format("%s=%lld", "k", 1LL << 40), "k=1099511627776");
}

// At most min(maxLen, dstSize - 1) bytes are copied, and the copy is always terminated. A
// multi-byte UTF-8 character that would not fit whole is left out. For example, dstSize 3 allows 2
// bytes, which would end inside "é", so only "h" is copied.
TEST(Formatting, BoundedCopyNeverSplitsACharacter) {
  struct Case {
    const char *src;
    size_t dstSize, maxLen;
    const char *expected;
  } cases[] = {
      {"hello", 10, 100, "hello"},
      {"hello", 4, 100, "hel"},
      {"hello", 10, 2, "he"},
      {"h\xC3\xA9llo", 3, 100, "h"},        // é would be cut in half
      {"h\xC3\xA9llo", 4, 100, "h\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 6, 100, "\xE2\x82\xAC"},  // two euro signs, room for 5 bytes
  };
  for (const Case &c : cases) {
    char dst[16];
    // Filling with '#' means the expected strings can only match if copy_bounded wrote the
    // terminator.
    std::memset(dst, '#', sizeof dst);
    copy_bounded(dst, c.dstSize, c.src, c.maxLen);
    EXPECT_STREQ(dst, c.expected) << c.src << " " << c.dstSize;
  }
  // A zero-size destination or a null source leaves the destination untouched, terminator
  // included.
  char untouched[4] = "abc";
  copy_bounded(untouched, 0, "zzz", 10);
  copy_bounded(untouched, 4, nullptr, 10);
  EXPECT_STREQ(untouched, "abc");
}

// Adjacent delimiters yield an empty token, like strsep. After the last token the cursor becomes
// null and the next call ends the loop.
TEST(Formatting, Tokenizer) {
  char text[] = "a,b;;c";
  char *cursor = text;
  std::vector<std::string> parts;
  while (char *t = cx_tokenize(&cursor, ",;")) parts.push_back(t);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(cursor, nullptr);
}

}  // namespace
