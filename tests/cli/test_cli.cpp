// The command-line tool as a user runs it: a child process with private home, data and
// temporary folders, judged by its exit status, standard output and standard error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../cli/disk_filter.h"
#include "../../cli/json_writer.h"
#include "support/test_files.h"
#include "support/udif_builder.h"

// Runs the command-line tool as a child process in a private folder and checks each run's exit
// status, standard output and standard error, plus the files it leaves behind. CliWorld builds
// that folder and the child's environment, and JsonChecker confirms that machine output is one
// well-formed JSON value. run() starts a child and waits for it; long scans are started with
// spawn(), sent a signal once progress shows, and then collected with wait(). Helpers build test
// cards: planted photos, DiskCopy and UDIF images, and sectors that start a photo and never end
// it. Each spawn overwrites the world's stdout and stderr files, so two children running at once
// need two worlds.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using lvtest::TempDir;

// ---- A small JSON checker: true when text is exactly one valid JSON value (RFC 8259) whose
// strings are valid UTF-8.

class JsonChecker {
 public:
  // Keeps a reference to the text, not a copy, so the checker must not outlive the string it was
  // given.
  explicit JsonChecker(const std::string &text) : s_(text) {}
  // Parses one value from the start, allows whitespace around it, and then requires the end of the
  // text, so "1 2" and "{}x" both fail.
  bool valid() {
    ws();
    if (!value(0)) return false;
    ws();
    // The whole text must come back from utf8_repair unchanged; this is the UTF-8 test on string
    // contents, which str() itself does not check.
    return i_ == s_.size() && utf8_repair(s_) == s_;
  }

 private:
  // Skips only the four whitespace characters JSON allows; a form feed or a non-breaking space
  // ends the skip and the next step fails on it.
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) i_++;
  }
  // Matches a literal such as "true" only at the cursor and moves past it; on a mismatch the
  // cursor stays where it was.
  bool lit(const char *w) {
    size_t n = std::strlen(w);
    // compare() clamps the length at the end of the text, so a truncated "tru" compares unequal
    // instead of reading past the end.
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  // Scans a quoted string from its opening quote to its closing quote. On success the cursor ends
  // just past the closing quote.
  bool str() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (i_++; i_ < s_.size(); i_++) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return true;
      }
      // Raw control bytes below 0x20, such as a literal newline, must be escaped in JSON; bytes
      // from 0x80 up pass here and are checked by the UTF-8 test in valid().
      if (c < 0x20) return false;
      if (c == '\\') {
        // A backslash as the last character leaves no escape to read, so the string is rejected.
        if (++i_ >= s_.size()) return false;
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; k++) {
            if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
          return false;
        }
      }
    }
    // The text ended before a closing quote.
    return false;
  }
  // Accepts an optional minus, an integer part and an optional fraction. For example "-0.5"
  // passes, while "01", "1." and "-" fail.
  bool num() {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') i_++;
    size_t digits = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) i_++;
    // At least one digit is needed after any minus sign.
    if (i_ == digits) return false;
    // A leading zero may only stand alone: "0" and "-0" pass, "00" and "012" fail.
    if (s_[digits] == '0' && i_ - digits > 1) return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      size_t f = ++i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) i_++;
      // A dot must be followed by at least one digit.
      if (i_ == f) return false;
    }
    return i_ > start;
  }
  // Dispatches on the first character, and recurses for arrays and objects with the nesting depth.
  bool value(int depth) {
    // Nesting deeper than 64 levels fails instead of recursing further; running out of text where
    // a value is due also fails.
    if (depth > 64 || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      i_++;
      ws();
      // Empty containers such as "{}" and "[ ]" close at once, before any member is parsed.
      if (i_ < s_.size() && s_[i_] == close) {
        i_++;
        return true;
      }
      for (;;) {
        ws();
        // Object members need a string key and a colon; array elements skip straight to the value.
        if (c == '{') {
          if (!str()) return false;
          ws();
          if (i_ >= s_.size() || s_[i_++] != ':') return false;
          ws();
        }
        // A trailing comma fails here: in "[1,]" the loop continues after the comma and tries to
        // parse "]" as a number, which is rejected.
        if (!value(depth + 1)) return false;
        ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') {
          i_++;
          continue;
        }
        if (s_[i_] == close) {
          i_++;
          return true;
        }
        // Anything other than a comma or the matching close bracket ends the container with
        // failure, so "[1}" is rejected.
        return false;
      }
    }
    if (c == '"') return str();
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    // Every other leading character, including a stray '}' or letters, is handed to num(), which
    // rejects it.
    return num();
  }

  const std::string &s_;
  size_t i_ = 0;
};

// Builds a fresh checker each time, since the cursor only moves forward.
bool valid_json(const std::string &text) { return JsonChecker(text).valid(); }

// ---- Running the tool.

struct Result {
  // -1 stays when there was no child to wait for, or when waitpid failed.
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A private world for the child: home, XDG folders and TMPDIR inside one temporary folder.
class CliWorld {
 public:
  // Creates the five folders that spawn() points the child's home, XDG and temporary variables at.
  CliWorld() {
    for (const char *d : {"home", "data", "config", "cache", "tmp"}) fs::create_directories(dir_ / d);
  }

  // Starts the tool without waiting for it. Standard input is /dev/null, and standard output and
  // standard error go to this world's two files, which are truncated on every spawn. It returns
  // the child's pid, or -1 after recording a test failure.
  pid_t spawn(const std::vector<std::string> &args, const std::string &exe = LV_CLI_PATH) {
    std::vector<std::string> env;
    const std::map<std::string, std::string> mine = {
        {"HOME", dir_ / "home"},         {"XDG_DATA_HOME", dir_ / "data"},
        {"XDG_CONFIG_HOME", dir_ / "config"}, {"XDG_CACHE_HOME", dir_ / "cache"},
        {"TMPDIR", dir_ / "tmp"},        {"LC_ALL", "C.UTF-8"}};
    // Copies the test process's environment except the names this world owns, so variables set
    // with ::setenv in a test, such as the loop-device allowance, reach the child.
    for (char **e = environ; *e != nullptr; e++) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (mine.count(name) == 0) env.push_back(entry);
    }
    // Only the six owned names can be overridden: setEnv() for any other name is stored but never
    // read here. LC_ALL is fixed to C.UTF-8 so the tool's messages and byte handling do not depend
    // on the host's locale.
    for (const auto &[k, v] : mine) env.push_back(k + "=" + (env_.count(k) ? env_.at(k) : v));
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv, cenv;
    // The char pointers point into argv and env, which live until this function returns, so they
    // are still valid when posix_spawn copies them.
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // The file actions take effect in the child before the tool starts, which replaces fds 0, 1
    // and 2 without touching the parent's own streams.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With stdin on /dev/null, any prompt that reads input sees end of file instead of hanging the
    // test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // Reports the spawn error as text, such as a missing executable, without aborting the test;
    // callers ASSERT on the pid.
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  // Blocks until the child ends, then reads both output files. A pid of -1 skips the wait but
  // still returns whatever the files hold.
  Result wait(pid_t pid) {
    Result r;
    int ws = 0;
    if (pid > 0 && waitpid(pid, &ws, 0) == pid) {
      // A child ended by a signal is reported as 128 plus the signal number, in the manner of a
      // shell: SIGKILL (9) gives 137.
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    // Read only after the child has exited, so the files are complete.
    r.out = lvtest::read_file(outPath());
    r.err = lvtest::read_file(errPath());
    return r;
  }

  // Covers the usual case of one run at a time; tests that need to signal the child call spawn()
  // and wait() themselves.
  Result run(const std::vector<std::string> &args, const std::string &exe = LV_CLI_PATH) {
    return wait(spawn(args, exe));
  }

  // Joins a name onto the world's root folder; path("") is the root itself.
  std::string path(const std::string &name) const { return dir_ / name; }
  std::string errPath() const { return dir_ / "stderr.txt"; }
  std::string outPath() const { return dir_ / "stdout.txt"; }
  // True when the tool left nothing in the TMPDIR it was given. A TMPDIR replaced with setEnv() is
  // not the folder checked here.
  bool tmpEmpty() const { return fs::is_empty(dir_.path() / "tmp"); }
  // Replaces one of the child's own variables (HOME, TMPDIR ...).
  void setEnv(const std::string &name, const std::string &value) { env_[name] = value; }

 private:
  // Every CliWorld gets its own temporary root, so tests and worlds do not share files.
  TempDir dir_{"lv-cli"};
  // Values from setEnv(), consulted by spawn() for the six owned names only.
  std::map<std::string, std::string> env_;
};

// Counts newline characters, so "one line" means exactly one trailing newline: a message without
// one counts as zero.
size_t line_count(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

// ---- JSON writer ------------------------------------------------------------------------------

TEST(JsonWriter, StringsAreEscapedAndInvalidUtf8Replaced) {
  // Each row pairs raw bytes with the exact quoted output. Each expected output must also pass the
  // checker, which ties the writer and the checker to each other.
  const struct {
    std::string in;
    std::string quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"quote \" and \\ back", "\"quote \\\" and \\\\ back\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7\""},
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},                       // a byte that never starts UTF-8
      {"a\xE2\x82z", "\"a\xEF\xBF\xBDz\""},                   // a cut sequence counts once
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},           // overlong "/"
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"end\xE2", "\"end\xEF\xBF\xBD\""},
  };
  // Failure messages give the input's size instead of the input, since the raw bytes may not
  // print.
  for (const auto &c : cases) {
    std::string q = json_quote(c.in);
    EXPECT_EQ(q, c.quoted) << "input of " << c.in.size() << " bytes";
    EXPECT_TRUE(valid_json(q)) << q;
  }
}

// Mixes every kind of value, with empty containers inside an array, to show that commas come
// between siblings only and never after an opening bracket or a key.
TEST(JsonWriter, NestedValuesGetTheirCommas) {
  JsonWriter j;
  j.beginObject();
  j.key("a");
  j.beginArray();
  j.number(-1);
  // The largest unsigned 64-bit value, 2^64 - 1, has to print in full without turning negative.
  j.unsignedNumber(18446744073709551615ull);
  j.beginObject();
  j.endObject();
  j.beginArray();
  j.endArray();
  j.boolean(true);
  j.null();
  j.endArray();
  j.key("b\n");
  j.string("x");
  j.endObject();
  // The key "b\n" comes out escaped, just like a string value.
  EXPECT_EQ(j.text(), "{\"a\":[-1,18446744073709551615,{},[],true,null],\"b\\n\":\"x\"}");
  EXPECT_TRUE(valid_json(j.text()));
}

// ---- Disk filter -------------------------------------------------------------------------------

TEST(DiskFilter, ListsRemovableCardsAndNamedImagesUpTo2TiB) {
  // 2^40 bytes. Sizes up to and including 2 TiB are kept, and one sector more is ignored.
  constexpr int64_t kTiB = int64_t{1} << 40;
  const struct {
    const char *what;
    int bus;
    bool removable;
    const char *file;
    int64_t size;
    bool ignored;
  } cases[] = {
      {"SD card in a USB reader", 1, true, "", 64LL << 30, false},
      {"card of exactly 2 TiB", 8, true, "", 2 * kTiB, false},
      {"removable disk above 2 TiB", 1, true, "", 2 * kTiB + 512, true},
      {"fixed system disk", 3, false, "", 500LL << 30, true},
      {"fixed NVMe disk", 0, false, "", 1 * kTiB, true},
      {"loop device", 9, false, "", 64LL << 20, true},
      {"removable virtual disk", 9, true, "", 64LL << 20, true},
      {"card image file", 14, false, "/tmp/card.img", 64LL << 20, false},
      {"UDIF disk image", 13, false, "/tmp/card.dmg", 64LL << 20, false},
      {"image file above 2 TiB", 14, false, "/tmp/huge.img", 3 * kTiB, true},
  };
  // Each row fills only the four fields the filter is given, and the row's description names the
  // row when it fails.
  for (const auto &c : cases) {
    VK::Disk d;
    d.bus = c.bus;
    d.removable = c.removable;
    d.filePath = CX::String(c.file);
    d.size = c.size;
    EXPECT_EQ(cli_ignores_disk(d), c.ignored) << c.what;
  }
}

// ---- Usage ------------------------------------------------------------------------------------

TEST(Cli, BadUsageEndsWithStatus2AndAMessage) {
  // Wrong commands, missing operands, conflicting or repeated modes, options missing their value,
  // and --demo combined with a SOURCE all count as usage errors.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"scan"},
      {"scan", "--deep"},
      {"scan", "a.img", "b.img"},
      {"scan", "a.img", "--deep", "--quick"},
      {"scan", "a.img", "--recover"},
      {"scan", "a.img", "--recover="},
      {"scan", "a.img", "--workspace"},
      {"scan", "a.img", "--colour"},
      {"scan", "--demo", "a.img"},
      {"scan", "a.img", "--demo"},
      {"media", "--list"},
      {"media", "extra"},
  };
  // One world serves all cases, since each run waits for its child before the next begins.
  CliWorld world;
  for (const auto &args : cases) {
    std::string shown;
    for (const auto &a : args) shown += " " + a;
    Result r = world.run(args);
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
    // rfind with position 0 checks only that stderr starts with the prefix, without searching the
    // rest.
    EXPECT_EQ(r.err.rfind("lumenvault-cli: ", 0), 0u) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("usage: lumenvault-cli"), std::string::npos) << shown;
    EXPECT_TRUE(r.out.empty()) << shown << "\n" << r.out;
  }
  // Checked once after all cases: no usage error may leave anything in the temporary folder.
  EXPECT_TRUE(world.tmpEmpty());
}

TEST(Cli, HelpAndVersion) {
  // The global --help, the scan subcommand's --help and -h must all print the same help text to
  // stdout and exit 0.
  CliWorld world;
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--help"}, {"scan", "--help"}, {"-h"}}) {
    Result r = world.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Exit status: 0 success"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--recover DIR"), std::string::npos);
  }
  Result v = world.run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("lumenvault-cli ", 0), 0u) << v.out;
  // The version is a single line, so scripts can read it with one read.
  EXPECT_EQ(line_count(v.out), 1u);
}

// ---- Bad sources and destinations ------------------------------------------------------------

TEST(Cli, MissingOrUnreadableSourceOrFolderIsOneLineAndStatus1) {
  // Each case must fail with exit 1 and a single stderr line naming the problem, both with and
  // without --json.
  CliWorld world;
  lvtest::write_file(world.path("plain"), "not a folder");
  lvtest::write_file(world.path("empty.img"), "");
  lvtest::write_file(world.path("zeros.img"), std::string(64 * 1024, '\0'));
  fs::create_directories(world.path("folder"));
  lvtest::write_file(world.path("huge.img"), "");
  std::error_code ec;
  // Creates a 3 TiB sparse file without writing data. A file system that refuses this sets ec, and
  // the case below then expects the missing-file message instead.
  fs::resize_file(world.path("huge.img"), (int64_t{3} << 40), ec);  // sparse
  const std::string huge = ec ? world.path("missing.img") : world.path("huge.img");
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"scan", huge}, ec ? "No such file or directory" : "larger than 2 TiB"},
      {{"scan", world.path("missing.img")}, "No such file or directory"},
      {{"scan", world.path("plain/below.img")}, "Not a directory"},
      {{"scan", world.path("folder")}, "neither a block device nor an image file"},
      {{"scan", "/dev/null"}, "neither a block device nor an image file"},
      {{"scan", world.path("empty.img")}, "is empty"},
      {{"scan", world.path("zeros.img"), "--recover", world.path("plain/out")}, "cannot recover into"},
      {{"scan", world.path("zeros.img"), "--recover", world.path("plain")}, "not a folder"},
      {{"scan", world.path("zeros.img"), "--recover", world.path("no/such/out")}, "cannot recover into"},
      {{"scan", world.path("zeros.img"), "--workspace", world.path("no/such/ws")}, "cannot use workspace"},
      {{"scan", world.path("zeros.img"), "--workspace", world.path("plain")}, "not a folder"},
  };
  for (const auto &c : cases) {
    // With --json, stdout must still be a valid document that carries an "error" field; without
    // it, stdout stays empty.
    for (bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.push_back("--json");
      Result r = world.run(args);
      EXPECT_EQ(r.status, 1) << args[1] << "\n" << r.err;
      EXPECT_EQ(line_count(r.err), 1u) << r.err;
      EXPECT_EQ(r.err.rfind("lumenvault-cli: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      if (json) {
        EXPECT_TRUE(valid_json(r.out)) << r.out;
        EXPECT_NE(r.out.find("\"error\":"), std::string::npos) << r.out;
      } else {
        EXPECT_TRUE(r.out.empty()) << r.out;
      }
    }
  }
  // The failed "no/such/out" and "no/such/ws" runs must not have created any of the missing
  // parents.
  EXPECT_FALSE(fs::exists(world.path("no")));
  // A destination made for a run that then failed is not left behind.
  Result r = world.run({"scan", world.path("zeros.img"), "--quick", "--recover", world.path("made")});
  EXPECT_EQ(r.status, 1) << r.err;  // zeros hold no file system for a quick scan
  EXPECT_FALSE(fs::exists(world.path("made"))) << r.err;
  EXPECT_TRUE(world.tmpEmpty());
}

// ---- Media ------------------------------------------------------------------------------------

TEST(Cli, MediaListsAsOneJsonDocument) {
  CliWorld world;
  // The list of media must be one JSON document whose top level begins with the "media" array.
  Result r = world.run({"media", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(valid_json(r.out)) << r.out;
  EXPECT_EQ(r.out.rfind("{\"media\":[", 0), 0u) << r.out;
  Result text = world.run({"media"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_FALSE(text.out.empty());
  EXPECT_TRUE(world.tmpEmpty());
}

// ---- Scans ------------------------------------------------------------------------------------

TEST(Cli, ScanOfAnEmptyCardFindsNothingAndCleansUp) {
  CliWorld world;
  // One MiB of zeros, so no scan method finds anything.
  lvtest::write_file(world.path("zeros.img"), std::string(1 << 20, '\0'));
  Result r = world.run({"scan", world.path("zeros.img")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The spacing of the text summary line is compared exactly.
  EXPECT_NE(r.out.find("       0 files      0 bytes  in all (0 bytes)"), std::string::npos) << r.out;
  Result j = world.run({"scan", world.path("zeros.img"), "--json", "--list"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_TRUE(valid_json(j.out)) << j.out;
  EXPECT_NE(j.out.find("\"status\":0"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"totalFiles\":0"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"files\":[]"), std::string::npos) << j.out;
  // The temporary workspace is gone; a workspace of the user's stays, with the engine log.
  EXPECT_TRUE(world.tmpEmpty());
  // A workspace given with --workspace must already exist here; the tool adds its
  // LumenvaultWorkspace folder inside it.
  fs::create_directories(world.path("ws"));
  Result w = world.run({"scan", world.path("zeros.img"), "--workspace", world.path("ws")});
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(fs::exists(world.path("ws/LumenvaultWorkspace/ScanEngineLog.txt")));
  // Its scan went at exit: runs in one workspace never run out of scan slots.
  for (const auto &entry : fs::directory_iterator(world.path("ws/LumenvaultWorkspace"))) {
    // No entry whose name starts with "Scan." may remain after a run that was not kept.
    EXPECT_EQ(entry.path().filename().string().rfind("Scan.", 0), std::string::npos) << entry.path();
  }
}

TEST(Cli, ADamagedStringsFileFallsBackToBuiltInTexts) {
  CliWorld world;
  // Puts a copy of the binary in bin/ with a damaged strings file at Resources/en.lproj beside it,
  // then runs that copy instead of LV_CLI_PATH.
  fs::create_directories(world.path("bin/Resources/en.lproj"));
  fs::copy_file(LV_CLI_PATH, world.path("bin/lumenvault-cli"));
  lvtest::write_file(world.path("bin/Resources/en.lproj/Localizable.strings"), "\xff\xfe not strings");
  lvtest::write_file(world.path("zeros.img"), std::string(64 * 1024, '\0'));
  // The run must still succeed and print its summary, and stderr must say that it fell back to
  // built-in texts.
  Result r = world.run({"scan", world.path("zeros.img")}, world.path("bin/lumenvault-cli"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("running with built-in texts"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("in all"), std::string::npos) << r.out;
}

// A card image of JPEG fixtures at 512-aligned offsets among zeros.
struct PlantedCard {
  std::vector<std::string> files;  // the contents expected back
  std::string image;
};

// Fixtures that are missing are skipped, so callers compare the number of files to 4 before
// relying on the card.
PlantedCard plant_jpegs(const std::string &imagePath) {
  PlantedCard card;
  const std::string dir = std::string(LV_SOURCE_DIR) + "/tests/data/jpeg/";
  // The first photo starts at 64 KiB.
  std::string image(64 * 1024, '\0');
  for (const char *name : {"baseline.jpg", "progressive.jpg", "restart.jpg", "exif_thumb.jpg"}) {
    std::string bytes = lvtest::read_file(dir + name);
    if (bytes.empty()) continue;
    card.files.push_back(bytes);
    image += bytes;
    // Pads to the next 512-byte boundary plus nearly 64 KiB of zeros. For example, at 66536 bytes,
    // 66536 % 512 = 488, so 65048 zeros are added and the next photo starts at 131584 = 257 × 512.
    image.append(64 * 1024 - image.size() % 512, '\0');
  }
  // A quarter MiB of zeros after the last photo means no photo ends exactly at the end of the
  // image.
  image.append(256 * 1024, '\0');
  lvtest::write_file(imagePath, image);
  card.image = imagePath;
  return card;
}

// Returns the contents of every regular file under dir, sorted, so that tests can compare
// recoveries without caring about file names or order.
std::vector<std::string> files_below(const std::string &dir) {
  std::vector<std::string> contents;
  std::error_code ec;
  // Iteration errors, including a folder that does not exist, stop the walk quietly and return
  // what was gathered so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) contents.push_back(lvtest::read_file(it->path()));
  }
  std::sort(contents.begin(), contents.end());
  return contents;
}

TEST(Cli, ScanCountsPlantedPhotosAndRecoversThemByteIdentical) {
  CliWorld world;
  PlantedCard card = plant_jpegs(world.path("card.img"));
  // Skips the test instead of failing when fewer than four fixtures were found.
  if (card.files.size() < 4) GTEST_SKIP() << "the JPEG fixtures are not in tests/data/jpeg";
  Result r = world.run({"scan", card.image, "--json", "--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(valid_json(r.out)) << r.out;
  // Adds up the fixture sizes to get the total bytes the catalog folder should report.
  size_t bytes = 0;
  for (const std::string &f : card.files) bytes += f.size();
  // All four in one catalog folder, each at its own size: no thumbnail counted apart.
  EXPECT_NE(r.out.find("\"files\":4,\"bytes\":" + std::to_string(bytes) + "}"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"totalFiles\":4,"), std::string::npos) << r.out;
  // The first and last photos must be listed at their own sizes, so an embedded thumbnail is not
  // cut out as a shorter file.
  for (size_t size : {card.files[0].size(), card.files[3].size()}) {
    EXPECT_NE(r.out.find("\"size\":" + std::to_string(size) + ","), std::string::npos) << r.out;
  }

  Result text = world.run({"scan", card.image, "--recover", world.path("out")});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Reconstructed Files/"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Recovered 4 files (" + std::to_string(bytes) + " bytes)"), std::string::npos)
      << text.out;
  std::vector<std::string> expected = card.files;
  std::sort(expected.begin(), expected.end());
  // The recovered files must have exactly the fixture contents, byte for byte.
  EXPECT_TRUE(files_below(world.path("out")) == expected);

  // A second recovery into the same folder keeps the first copies and adds new names.
  Result again = world.run({"scan", card.image, "--recover", world.path("out")});
  ASSERT_EQ(again.status, 0) << again.err;
  // After the second recovery, each photo is expected twice: the first copies are kept and the new
  // ones sit beside them.
  std::vector<std::string> twice = expected;
  twice.insert(twice.end(), expected.begin(), expected.end());
  std::sort(twice.begin(), twice.end());
  EXPECT_TRUE(files_below(world.path("out")) == twice);
  EXPECT_TRUE(world.tmpEmpty());
}

// TIFF (both byte orders, strips and tiles, an Exif IFD), PNG, GIF, PSD and ICO files on one
// card: every one is listed in its own folder and comes back with its exact bytes, unpadded.
TEST(Cli, StillPicturesComeBackByteIdenticalInTheirFolders) {
  CliWorld world;
  const std::string dir = std::string(LV_SOURCE_DIR) + "/tests/data/still/";
  std::vector<std::string> files;
  std::string image(64 * 1024, '\0');
  // Unlike plant_jpegs, a missing fixture fails the test here, since the folder counts below
  // depend on all ten.
  for (const char *name : {"none_ii.tif", "lzw_mm.tif", "tiled.tif", "exif.tif", "plain.png", "interlaced.png",
                           "plain.gif", "anim.gif", "rle.psd", "multi.ico"}) {
    std::string bytes = lvtest::read_file(dir + name);
    ASSERT_FALSE(bytes.empty()) << name;
    files.push_back(bytes);
    image += bytes;
    // Pads in the same way as plant_jpegs, so each file starts on a 512-byte boundary.
    image.append(64 * 1024 - image.size() % 512, '\0');
  }
  const std::string card = world.path("card.img");
  lvtest::write_file(card, image);
  Result r = world.run({"scan", card, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each string ends a folder's path and starts its file count, which pins the count to that
  // folder: 4 TIFF, 2 PNG, 2 GIF, 1 PSD and 1 ICO, which makes all ten files.
  for (const char *folder : {"Images/TIFF\",\"files\":4,", "Images/PNG\",\"files\":2,", "Images/GIF\",\"files\":2,",
                             "Images/PSD\",\"files\":1,", "Images/ICO\",\"files\":1,"})
    EXPECT_NE(r.out.find(folder), std::string::npos) << folder << "\n" << r.out;
  Result text = world.run({"scan", card, "--recover", world.path("out")});
  ASSERT_EQ(text.status, 0) << text.err;
  std::sort(files.begin(), files.end());
  EXPECT_TRUE(files_below(world.path("out")) == files);
}

// Counts the manifest's photos and adds up their sizes, then checks that one deep scan of the
// built-in demo card reports each photo both as carved and under its name in the FAT volume.
TEST(Cli, DemoCardScansAsEveryPhotoOfItsManifest) {
  CliWorld world;
  std::string manifest = lvtest::read_file(std::string(LV_SOURCE_DIR) + "/tests/data/demo/demo-card.manifest");
  if (manifest.empty()) GTEST_SKIP() << "no demo card in tests/data/demo";
  size_t photos = 0;
  uint64_t bytes = 0;
  // Walks the manifest one line at a time; a last line without a newline is still read, because a
  // missing newline sets the cursor to the end.
  for (size_t at = 0; at < manifest.size();) {
    size_t end = manifest.find('\n', at);
    std::string line = manifest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? manifest.size() : end + 1;
    // Blank lines and lines starting with '#' are not photos.
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    photos++;
    // The size is the number right after the first tab; stoull stops at the first character that
    // is not a digit, so any later fields are ignored.
    bytes += std::stoull(line.substr(tab + 1));
  }
  // A deep scan finds every photo twice: carved by content, and in the card's FAT volume
  // (deleted ones flagged) under its own name.
  Result r = world.run({"scan", "--demo", "--json", "--recover", world.path("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(valid_json(r.out)) << r.out;
  EXPECT_NE(r.out.find("\"totalFiles\":" + std::to_string(2 * photos) + ","), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"path\":\"Reconstructed Files/Images/JPEG\",\"files\":" +
                       std::to_string(photos) + ",\"bytes\":" + std::to_string(bytes) + "}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"path\":\"Found Files (DEMOCARD)/DCIM/100CAMERA\",\"files\":" +
                       std::to_string(photos) + ",\"bytes\":" + std::to_string(bytes) + "}"),
            std::string::npos)
      << r.out;
  // Every copy is recovered, so the destination holds twice the number of photos in the manifest.
  EXPECT_EQ(files_below(world.path("out")).size(), 2 * photos);
  EXPECT_TRUE(world.tmpEmpty());  // the expanded card went with the workspace
}

// The demo card's FAT32 volume: a quick scan lists the live photos under their card names,
// a deleted-files scan adds the deleted ones, flagged.
TEST(Cli, DemoCardQuickAndDeletedScansListTheCardsOwnNames) {
  CliWorld world;
  std::string manifest = lvtest::read_file(std::string(LV_SOURCE_DIR) + "/tests/data/demo/demo-card.manifest");
  if (manifest.empty()) GTEST_SKIP() << "no demo card in tests/data/demo";
  std::vector<std::string> live, deleted;
  for (size_t at = 0; at < manifest.size();) {
    size_t end = manifest.find('\n', at);
    std::string line = manifest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? manifest.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The path is the field before the first tab, which is how the card's FAT volume names the
    // file.
    std::string path = line.substr(0, line.find('\t'));
    (line.find("\tdeleted\t") != std::string::npos ? deleted : live).push_back(path);
  }
  // A quick scan must list exactly the live photos, none of them flagged as deleted.
  Result quick = world.run({"scan", "--demo", "--quick", "--json", "--list"});
  ASSERT_EQ(quick.status, 0) << quick.err;
  ASSERT_TRUE(valid_json(quick.out)) << quick.out;
  EXPECT_NE(quick.out.find("\"totalFiles\":" + std::to_string(live.size()) + ","), std::string::npos)
      << quick.out;
  for (const std::string &p : live)
    EXPECT_NE(quick.out.find("\"Found Files (DEMOCARD)/" + p + "\""), std::string::npos) << p;
  // Not one record of the quick scan may carry the deleted flag.
  EXPECT_EQ(quick.out.find("\"deleted\":true"), std::string::npos);
  Result del = world.run({"scan", "--demo", "--deleted", "--json", "--list"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_NE(del.out.find("\"totalFiles\":" + std::to_string(live.size() + deleted.size()) + ","),
            std::string::npos)
      << del.out;
  // Counts the deleted flags in the output; their number must match the manifest's deleted
  // entries.
  size_t flagged = 0;
  for (size_t at = del.out.find("\"deleted\":true"); at != std::string::npos;
       at = del.out.find("\"deleted\":true", at + 1))
    ++flagged;
  EXPECT_EQ(flagged, deleted.size());
}

// A DiskCopy 4.2 image: an 84-byte header before the sectors, so a photo at a sector of the
// card lies off the sector grid of the file and is found only through the image's content.
std::string diskcopy_image(const std::string &content) {
  // Computes a checksum over the content: add each big-endian 16-bit word, then rotate the 32-bit
  // sum right by one bit. For example, words 0x0001 and 0x0002 give 1, rotated to 0x80000000, then
  // 0x80000002, rotated to 0x40000001.
  uint32_t sum = 0;
  // A trailing odd byte is not part of any word and is left out of the sum.
  for (size_t i = 0; i + 1 < content.size(); i += 2) {
    sum += uint32_t(static_cast<unsigned char>(content[i])) << 8 | static_cast<unsigned char>(content[i + 1]);
    sum = sum >> 1 | sum << 31;
  }
  // The 84-byte header precedes the content, so each content offset is 84 bytes further into the
  // file.
  std::string header(84, '\0');
  // Writes a 32-bit value into the header in big-endian byte order.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; k++) header[at + k] = static_cast<char>(v >> (24 - 8 * k));
  };
  header[0] = 4;
  std::memcpy(&header[1], "card", 4);
  // The content size goes at offset 64, a zero at 68 and the checksum at 72.
  put32(64, static_cast<uint32_t>(content.size()));
  put32(68, 0);
  put32(72, sum);
  header[80] = 2;
  header[82] = 0x01;
  return header + content;
}

TEST(Cli, DiskCopyImageIsScannedThroughItsContent) {
  CliWorld world;
  std::string photo = lvtest::read_file(std::string(LV_SOURCE_DIR) + "/tests/data/jpeg/baseline.jpg");
  if (photo.empty()) GTEST_SKIP() << "the JPEG fixtures are not in tests/data/jpeg";
  // 819200 zero bytes with the photo at content offset 65536, which lies at file offset 65620
  // because of the header.
  std::string content(819200, '\0');
  content.replace(65536, photo.size(), photo);
  lvtest::write_file(world.path("card.image"), diskcopy_image(content));
  Result r = world.run({"scan", world.path("card.image"), "--json", "--list", "--recover", world.path("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"totalFiles\":1,"), std::string::npos) << r.out;
  // The reported start is the offset in the content, not in the file, which shows the scan read
  // through the image's header.
  EXPECT_NE(r.out.find("\"start\":65536,"), std::string::npos) << r.out;
  EXPECT_TRUE(files_below(world.path("out")) == std::vector<std::string>{photo});
}

// A sector that starts a JPEG (JFIF header, a 65535 x 65535 frame, a scan header) and holds
// no end marker: a card full of them is what a damaged or hostile card looks like.
std::string flood_sector() {
  // Builds a 43-byte prefix from three pieces whose lengths are given explicitly, since the bytes
  // contain zeros that would end a C string.
  std::string s("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  s += std::string("\xFF\xC0\x00\x0B\x08\xFF\xFF\xFF\xFF\x01\x01\x11\x00", 13);
  s += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  // Pads to exactly one 512-byte sector.
  s.resize(512, '\0');
  return s;
}

// Counts "key":value pairs of a JSON text.
size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // Moves one byte past each match, so overlapping matches are counted too; the needles used here
  // cannot overlap.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST(Cli, BrokenStartsEndAtTheNextStartAndAreFlaggedIncomplete) {
  CliWorld world;
  std::string image;
  // 1000 sectors, each of which starts a photo, make a 512000-byte image.
  for (int i = 0; i < 1000; i++) image += flood_sector();
  lvtest::write_file(world.path("flood.img"), image);
  Result r = world.run({"scan", world.path("flood.img"), "--json", "--list", "--recover", world.path("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(valid_json(r.out)) << r.out;
  // Each start must end where the next one begins: 1000 files of 512 bytes each, all flagged
  // incomplete.
  EXPECT_NE(r.out.find("\"totalFiles\":1000,\"totalBytes\":512000,\"incompleteFiles\":1000"), std::string::npos)
      << r.out.substr(0, 600);
  // The size is checked in each record, not just in the totals.
  EXPECT_EQ(count_of(r.out, "\"size\":512,"), 1000u);
  EXPECT_EQ(count_of(r.out, "\"incomplete\":true"), 1000u);
  // Together never larger than the card: each file is its own sector.
  size_t files = 0, bytes = 0;
  for (const std::string &f : files_below(world.path("out"))) {
    files++;
    bytes += f.size();
    EXPECT_EQ(f, flood_sector());
  }
  EXPECT_EQ(files, 1000u);
  // The recovered bytes must add up to the image's size, so no file ran past the next start.
  EXPECT_EQ(bytes, image.size());

  // A photo cut off by the end of the image: recovered with what is there, flagged.
  std::string photo = lvtest::read_file(std::string(LV_SOURCE_DIR) + "/tests/data/jpeg/baseline.jpg");
  if (photo.empty()) GTEST_SKIP() << "the JPEG fixtures are not in tests/data/jpeg";
  // 4096 zero bytes followed by the first two thirds of the photo. The photo has no end marker in
  // the image, so the image ends it.
  std::string cut = std::string(4096, '\0') + photo.substr(0, photo.size() * 2 / 3);
  lvtest::write_file(world.path("cut.img"), cut);
  Result t = world.run({"scan", world.path("cut.img"), "--list", "--recover", world.path("cut")});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("incomplete"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("1 of them incomplete"), std::string::npos) << t.out;
  // The recovered file is everything after the leading zeros: the part of the photo that is there,
  // with nothing added.
  EXPECT_TRUE(files_below(world.path("cut")) == std::vector<std::string>{cut.substr(4096)});
}

// A photo in two pieces, the second before the first, with random data around them: listed
// once, flagged reassembled with its pieces, and recovered byte for byte.
TEST(Cli, PhotoInTwoPiecesIsListedWithItsPiecesAndRecoveredWhole) {
  CliWorld world;
  const std::string photo = lvtest::read_file(std::string(LV_SOURCE_DIR) + "/tests/data/jpeg/pieces/plasma.jpg");
  ASSERT_FALSE(photo.empty());
  // One MiB of noise from a linear congruential generator with a fixed seed, so every run sees the
  // same bytes.
  std::string image(1 << 20, '\0');
  uint32_t x = 12345;
  for (char &c : image) {
    x = x * 1103515245u + 12345u;
    // Keeps bits 23 to 30 of the state, since the cast keeps the low byte of x >> 23.
    c = static_cast<char>(x >> 23);
  }
  // Rounds half the photo down to whole sectors: a 10000-byte photo gives 5000 and then 4608 = 9 ×
  // 512.
  const size_t cut = photo.size() / 2 / 512 * 512;
  // The first piece goes to 512 KiB (524288) and the rest to 128 KiB (131072), earlier on the
  // card, as the extents below expect.
  image.replace(512 * 1024, cut, photo.substr(0, cut));
  image.replace(128 * 1024, photo.size() - cut, photo.substr(cut));
  lvtest::write_file(world.path("pieces.img"), image);
  Result r = world.run({"scan", world.path("pieces.img"), "--json", "--list", "--recover", world.path("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(valid_json(r.out)) << r.out;
  EXPECT_NE(r.out.find("\"reassembledFiles\":1"), std::string::npos) << r.out;
  // The extents are listed in file order: the piece at 524288 first, then the piece at 131072.
  EXPECT_NE(r.out.find("\"reassembled\":true,\"extents\":[{\"start\":524288,\"length\":" + std::to_string(cut) +
                       "},{\"start\":131072,\"length\":" + std::to_string(photo.size() - cut) + "}]"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(files_below(world.path("out")) == std::vector<std::string>{photo});

  Result t = world.run({"scan", world.path("pieces.img"), "--list"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("reassembled"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("1 of them reassembled"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("piece"), std::string::npos) << t.out;
}

// A sparse card long enough to be stopped while it runs.
void make_sparse(const std::string &path, int64_t size) {
  // Creates or truncates the file, then extends it with ftruncate so its size has no data written
  // behind it.
  std::FILE *f = std::fopen(path.c_str(), "wb");
  // A failed ASSERT here returns only from this helper, not from the test that called it.
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ftruncate(fileno(f), size), 0);
  std::fclose(f);
}

// Waits until the child shows progress on standard error; false when it ended first.
bool wait_for_progress(CliWorld &world, pid_t pid) {
  int ws = 0;
  // Polls the stderr file every 50 ms until a '%' appears. It has no time limit of its own while
  // the child keeps running.
  while (lvtest::read_file(world.errPath()).find('%') == std::string::npos) {
    // WNOHANG reaps a child that has already ended. A later wait() on the same pid then finds no
    // child and reports status -1.
    if (waitpid(pid, &ws, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(Cli, ASecondRunOnABusyWorkspaceIsRefusedAndNamesTheHolder) {
  CliWorld world;
  // A second world only to get separate output files: a spawn from world would truncate the
  // running first child's stdout and stderr.
  CliWorld other;  // its own output files
  make_sparse(world.path("big.img"), int64_t{16} << 30);
  lvtest::write_file(world.path("zeros.img"), std::string(64 * 1024, '\0'));
  // The path is inside world, whose root exists, so the first run can create the workspace folder
  // itself.
  const std::string ws = world.path("ws");  // made by the first run: its parent exists
  // A 16 GiB sparse card keeps the first scan busy while the refused runs are tried.
  pid_t first = world.spawn({"scan", world.path("big.img"), "--workspace", ws});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for_progress(world, first)) << lvtest::read_file(world.errPath());
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"scan", world.path("zeros.img"), "--workspace", ws};
    if (json) args.push_back("--json");
    // Each refused run must name the pid of the first run, which holds the workspace.
    Result second = other.run(args);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_EQ(line_count(second.err), 1u) << second.err;
    EXPECT_NE(second.err.find("is in use by another engine (process " + std::to_string(first) + ")"),
              std::string::npos)
        << second.err;
    if (json) {
      EXPECT_TRUE(valid_json(second.out) && second.out.find("in use") != std::string::npos) << second.out;
    }
  }
  // SIGINT ends the first run; it must exit with 1 and free the workspace.
  kill(first, SIGINT);
  Result r = world.wait(first);
  EXPECT_EQ(r.status, 1) << r.err;
  // The refused runs wrote nothing into the first one's log.
  std::string log = lvtest::read_file(ws + "/LumenvaultWorkspace/ScanEngineLog.txt");
  // The refused runs' source name must not appear in the holder's engine log.
  EXPECT_EQ(log.find("zeros.img"), std::string::npos);
  // Free again: the next run gets it.
  Result after = other.run({"scan", world.path("zeros.img"), "--workspace", ws});
  EXPECT_EQ(after.status, 0) << after.err;
}

// A closed terminal (SIGHUP) ends the run as Ctrl-C does: the JSON document, the workspace
// removed, a destination made for the run and left empty removed.
TEST(Cli, HangUpEndsTheRunCleanlyWithItsJson) {
  CliWorld world;
  make_sparse(world.path("big.img"), int64_t{16} << 30);
  // The destination folder does not exist yet, so the run creates it and must remove it again on
  // hang-up.
  pid_t pid = world.spawn({"scan", world.path("big.img"), "--json", "--recover", world.path("made")});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_progress(world, pid)) << lvtest::read_file(world.errPath());
  kill(pid, SIGHUP);
  Result r = world.wait(pid);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(valid_json(r.out)) << r.out;
  // The JSON carries status -5, the same value the Ctrl-C test expects on stderr.
  EXPECT_NE(r.out.find("\"status\":-5"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(world.path("made")));
  EXPECT_TRUE(world.tmpEmpty());
}

// Paths are bytes: one that is not UTF-8 is refused in one line that shows its bytes, and
// nothing is made under it or under a "repaired" name.
TEST(Cli, PathsThatAreNotUtf8AreRefusedAndNothingIsWrittenElsewhere) {
  CliWorld world;
  lvtest::write_file(world.path("zeros.img"), std::string(64 * 1024, '\0'));
  // The byte 0xE9 on its own is not valid UTF-8, so the name is invalid while still being a legal
  // path.
  const std::string bad = world.path("out\xE9");
  fs::create_directories(world.path("ws"));
  const std::string ws = world.path("ws");
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"scan", world.path("zeros.img"), "--recover", bad}, "the destination"},
      {{"scan", world.path("zeros.img"), "--workspace", bad}, "workspace"},
      {{"recover", "0101000000000000", "--workspace", ws, "--recover", bad}, "the destination"},
      {{"recover", "0101000000000000", "--workspace", bad, "--recover", world.path("o")}, "workspace"},
      {{"save-scan", "0101000000000000", bad, "--workspace", ws}, "FILE"},
      {{"scans", "--workspace", bad}, "workspace"},
      {{"load-scans", bad, "--workspace", ws}, "FILE"},
      {{"format", bad, "--fs", "exfat", "--yes"}, "DEVICE"},
      {{"test", bad}, "DEVICE"},
  };
  for (const auto &c : cases) {
    Result r = world.run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The error shows the bad byte as \xE9 instead of writing the raw byte to stderr.
    EXPECT_NE(r.err.find("out\\xE9 is not valid UTF-8"), std::string::npos) << r.err;
  }
  // The same check for a source path, whose message must name SOURCE and whose JSON output must
  // still be valid.
  lvtest::write_file(world.path("card\xE9.img"), std::string(64 * 1024, '\0'));
  Result src = world.run({"scan", world.path("card\xE9.img"), "--json"});
  EXPECT_EQ(src.status, 1) << src.err;
  EXPECT_TRUE(valid_json(src.out)) << src.out;
  EXPECT_NE(src.err.find("SOURCE"), std::string::npos) << src.err;
  fs::create_directories(world.path("tmp\xE9"));
  // TMPDIR is one of the six names the world owns, so this replaces it for the runs that follow.
  world.setEnv("TMPDIR", world.path("tmp\xE9"));
  Result t = world.run({"scan", world.path("zeros.img")});
  EXPECT_EQ(t.status, 1) << t.err;
  EXPECT_NE(t.err.find("TMPDIR"), std::string::npos) << t.err;
  EXPECT_TRUE(fs::is_empty(world.path("tmp\xE9")));
  // Nothing made under the name, nor under a repaired one (U+FFFD).
  EXPECT_FALSE(fs::exists(bad));
  // U+FFFD in UTF-8: nothing may have been created under a name with the bad byte replaced.
  EXPECT_FALSE(fs::exists(world.path("out\xEF\xBF\xBD")));
  EXPECT_FALSE(fs::exists(world.path("tmp\xEF\xBF\xBD")));
  EXPECT_TRUE(world.tmpEmpty());
  EXPECT_FALSE(fs::exists(world.path("o")));
  EXPECT_TRUE(fs::is_empty(ws));

  // Control characters of a path are shown escaped: the error stays one line.
  Result n = world.run({"scan", world.path("no\nsuch.img")});
  EXPECT_EQ(n.status, 1);
  EXPECT_EQ(line_count(n.err), 1u) << n.err;
  EXPECT_NE(n.err.find("no\\x0Asuch.img"), std::string::npos) << n.err;
}

// A scan that found nothing makes no empty catalog folder in the destination.
TEST(Cli, NothingFoundMakesNoFolderInTheDestination) {
  CliWorld world;
  lvtest::write_file(world.path("zeros.img"), std::string(1 << 20, '\0'));
  // The destination is created, stays empty, and the summary reports zero folders.
  Result r = world.run({"scan", world.path("zeros.img"), "--recover", world.path("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Recovered 0 files (0 bytes) in 0 folders"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_directory(world.path("out")));
  EXPECT_TRUE(fs::is_empty(world.path("out")));
}

// A UDIF image of a card with twelve photos in 1 MiB zlib chunks; the chunks listed are cut in
// half, as a copy broken off mid-transfer leaves them.
std::string damaged_udif(const std::string &path, const std::vector<size_t> &cut) {
  const std::string dir = std::string(LV_SOURCE_DIR) + "/tests/data/jpeg/";
  // Four MiB of zeros with twelve photos, progressive and baseline in turn, starting at 64 KiB and
  // 320 KiB apart.
  std::string content(4 << 20, '\0');
  size_t at = 65536;
  for (int i = 0; i < 12; i++) {
    std::string photo = lvtest::read_file(dir + (i % 2 ? "baseline.jpg" : "progressive.jpg"));
    content.replace(at, photo.size(), photo);
    // Photos start at 64K, 384K, 704K, 1024K, 1344K, 1664K, 1984K and so on (in KiB), so four of
    // them start in the second MiB, which is chunk 1.
    at += 320 * 1024;
  }
  lvtest::udif::Damage d;
  // Replaces the stored bytes of each chunk c with the zlib compression of content's c-th MiB.
  d.stored = [&](size_t, size_t c, const lvtest::udif::Bytes &, lvtest::udif::Bytes &stored) {
    const auto *plain = reinterpret_cast<const uint8_t *>(content.data()) + c * (1 << 20);
    stored = lvtest::udif::zlib_compress(plain, 1 << 20);
    // Halving the compressed data of a listed chunk leaves a stream that cannot be fully
    // decompressed.
    if (std::find(cut.begin(), cut.end(), c) != cut.end()) stored.resize(stored.size() / 2);
  };
  const lvtest::udif::Chunk chunk{lvtest::udif::kZlib, 2048};
  // Four table entries, one for each MiB the callback compresses.
  lvtest::udif::Image img = lvtest::udif::build_udif({{chunk, chunk, chunk, chunk}}, 1, d);
  lvtest::write_file(path, std::string(img.file.begin(), img.file.end()));
  return path;
}

// Unreadable parts of a card end the scan with -34 and their size, and exit 1; what could be
// read is listed. A damaged chunk is not decompressed again for each of its sectors.
TEST(Cli, DamagedDiskImageEndsPartlyUnreadableWithTheBytesLost) {
  CliWorld world;
  const struct {
    const char *name;
    std::vector<size_t> cut;
    int status;
    const char *unreadable;
    const char *files;
  } cases[] = {
      {"healthy", {}, 0, "\"unreadableBytes\":0,", "\"totalFiles\":12,"},
      {"one_chunk_cut", {1}, 1, "\"unreadableBytes\":1048576,", "\"totalFiles\":8,"},  // four photos lie in it
      {"every_chunk_cut", {0, 1, 2, 3}, 1, "\"unreadableBytes\":4194304,", "\"totalFiles\":0,"},
  };
  // SCOPED_TRACE names the case in any failure, and each case rewrites card.dmg before scanning
  // it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = world.run({"scan", damaged_udif(world.path("card.dmg"), c.cut), "--json"});
    EXPECT_EQ(r.status, c.status) << r.err;
    ASSERT_TRUE(valid_json(r.out)) << r.out;
    EXPECT_NE(r.out.find(c.unreadable), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.files), std::string::npos) << r.out;
    // Only damaged images must report status -34 in the JSON and the lost-bytes message on stderr.
    if (c.status != 0) {
      EXPECT_NE(r.out.find("\"status\":-34"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("bytes of the medium could not be read"), std::string::npos) << r.err;
    }
  }
}

// The value of a JSON string field (the first one of that name).
std::string json_field(const std::string &json, const std::string &name) {
  // Finds the first occurrence of "name":" and takes the value up to the next double quote; a
  // missing field gives an empty string.
  std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// The sample card as a UDIF image in 64 KiB chunks, one of them cut: a photo whose middle lies
// in it comes back with just those bytes as zeros, flagged with the bytes lost; the photos
// around it come back whole and unflagged.
TEST(Cli, ARecoveredFileWithUnreadablePartsIsFlaggedWithItsBytes) {
  CliWorld world;
  std::string content;
  {
    // Expands the compressed demo card into memory, 64 KiB at a time.
    gzFile gz = gzopen((std::string(LV_SOURCE_DIR) + "/tests/data/demo/demo-card.img.gz").c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    gzclose(gz);
  }
  // The UDIF table below has one 64 KiB chunk per 64 KiB of content, so the size must divide
  // evenly.
  ASSERT_EQ(content.size() % 65536, 0u);
  lvtest::write_file(world.path("raw.img"), content);
  Result raw = world.run({"scan", world.path("raw.img"), "--quick", "--list", "--json"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  // The first photo's start and size, and the chunk in its middle.
  const size_t at = raw.out.find("\"start\":");
  ASSERT_NE(at, std::string::npos) << raw.out;
  const int64_t start = std::stoll(raw.out.substr(at + 8));
  // Searches backwards from that start, so the size belongs to the same record, which lists size
  // before start.
  const size_t sizeAt = raw.out.rfind("\"size\":", at);
  const int64_t size = std::stoll(raw.out.substr(sizeAt + 7));
  // Being larger than three chunks keeps the whole middle chunk inside the photo: with size/2
  // above 65536, the chunk starts after the photo's start and ends before its end, as the fill
  // below needs.
  ASSERT_GT(size, 3 * 65536);
  // The chunk that holds the photo's middle byte. For start 1000000 and size 300000, the middle is
  // 1150000, and 1150000 / 65536 = 17.
  const size_t cut = static_cast<size_t>((start + size / 2) / 65536);

  lvtest::udif::Damage d;
  // Every chunk is compressed from its own 64 KiB; only the chunk at index cut is halved.
  d.stored = [&](size_t, size_t c, const lvtest::udif::Bytes &, lvtest::udif::Bytes &stored) {
    stored = lvtest::udif::zlib_compress(reinterpret_cast<const uint8_t *>(content.data()) + c * 65536, 65536);
    if (c == cut) stored.resize(stored.size() / 2);
  };
  // One zlib chunk for each 64 KiB of the card.
  lvtest::udif::Table table(content.size() / 65536, lvtest::udif::Chunk{lvtest::udif::kZlib, 128});
  lvtest::udif::Image img = lvtest::udif::build_udif({table}, 1, d);
  lvtest::write_file(world.path("card.dmg"), std::string(img.file.begin(), img.file.end()));

  Result r = world.run({"scan", world.path("card.dmg"), "--quick", "--list", "--json", "--recover", world.path("out")});
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_TRUE(valid_json(r.out)) << r.out;
  const size_t mine = r.out.find("\"start\":" + std::to_string(start) + ",");
  ASSERT_NE(mine, std::string::npos) << r.out;
  // The record found by its start must have bit 0x80000 set in its flags.
  EXPECT_NE(std::stoul(r.out.substr(r.out.find("\"flags\":", mine) + 8)) & 0x80000u, 0u) << r.out;
  EXPECT_NE(r.out.find("\"unreadableParts\":true,\"unreadableBytes\":65536}"), std::string::npos) << r.out;
  // A second "unreadableParts":true anywhere would mean another photo was flagged.
  EXPECT_EQ(r.out.find("\"unreadableParts\":true", r.out.find("\"unreadableParts\":true") + 1), std::string::npos)
      << "only the one photo";
  // The file: the photo with the cut chunk's bytes as zeros, nothing else changed.
  std::string expected = content.substr(static_cast<size_t>(start), static_cast<size_t>(size));
  // Zeroes the bytes of the cut chunk, measured from the photo's start, in the expected copy.
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(cut * 65536 - static_cast<size_t>(start)),
            expected.begin() + static_cast<std::ptrdiff_t>(cut * 65536 + 65536 - static_cast<size_t>(start)), '\0');
  // Only requires that the expected file be among the recovered ones; the other photos may be
  // there too.
  EXPECT_TRUE(std::find(files_below(world.path("out")).begin(), files_below(world.path("out")).end(), expected) !=
              files_below(world.path("out")).end());

  Result text = world.run({"scan", world.path("card.dmg"), "--quick", "--list", "--recover", world.path("out2")});
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_NE(text.out.find("unreadable  "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(65536 bytes unreadable, zeros in the file)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("1 of them with unreadable parts (65536 bytes"), std::string::npos) << text.out;
}

TEST(Cli, InterruptStopsTheScanAndEndsCleanly) {
  CliWorld world;
  make_sparse(world.path("big.img"), int64_t{16} << 30);
  // A deep scan of 16 GiB runs long enough to be interrupted once its progress shows.
  pid_t pid = world.spawn({"scan", world.path("big.img"), "--deep"});
  ASSERT_GT(pid, 0);
  // Progress lines (one a second off a terminal) show that the scan runs.
  ASSERT_TRUE(wait_for_progress(world, pid)) << lvtest::read_file(world.errPath());
  kill(pid, SIGINT);
  Result r = world.wait(pid);
  EXPECT_EQ(r.status, 1) << r.err;
  // Stderr reports status -5 after the interrupt.
  EXPECT_NE(r.err.find("status -5"), std::string::npos) << r.err;
  EXPECT_TRUE(world.tmpEmpty());
}


TEST(Cli, KeptScansAreListedRecoveredSavedAndLoadedElsewhere) {
  CliWorld world;
  PlantedCard card = plant_jpegs(world.path("card.img"));
  if (card.files.size() < 4) GTEST_SKIP() << "the JPEG fixtures are not in tests/data/jpeg";
  fs::create_directories(world.path("ws"));
  fs::create_directories(world.path("ws2"));
  // --keep without --workspace is a usage error.
  EXPECT_EQ(world.run({"scan", card.image, "--keep"}).status, 2) << "--keep needs a workspace";
  Result r = world.run({"scan", card.image, "--keep", "--json", "--workspace", world.path("ws")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string key = json_field(r.out, "key");
  // Keys are 16 characters long, as the key checks below assume.
  ASSERT_EQ(key.size(), 16u) << r.out;

  // A later run on the same workspace: the scan found its image again and is Ready.
  Result list = world.run({"scans", "--json", "--workspace", world.path("ws")});
  ASSERT_EQ(list.status, 0) << list.err;
  ASSERT_TRUE(valid_json(list.out)) << list.out;
  EXPECT_EQ(json_field(list.out, "key"), key);
  // A later run reports the kept scan Ready, because its image is still at the same path.
  EXPECT_EQ(json_field(list.out, "readiness"), "Ready");
  EXPECT_EQ(json_field(list.out, "state"), "Completed");
  EXPECT_EQ(json_field(list.out, "type"), "Deep Scan");
  EXPECT_EQ(json_field(list.out, "medium"), "card.img");
  EXPECT_NE(list.out.find("\"matchScore\":"), std::string::npos);

  Result rec = world.run({"recover", key, "--workspace", world.path("ws"), "--recover", world.path("out")});
  ASSERT_EQ(rec.status, 0) << rec.err;
  std::vector<std::string> expected = card.files;
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(files_below(world.path("out")) == expected);

  // Into another workspace through a saved-scans file.
  ASSERT_EQ(world.run({"save-scan", key, world.path("scan.lvscan"), "--workspace", world.path("ws")}).status, 0);
  Result load = world.run({"load-scans", world.path("scan.lvscan"), "--workspace", world.path("ws2"), "--json"});
  ASSERT_EQ(load.status, 0) << load.err;
  std::string key2 = json_field(load.out, "key");
  ASSERT_EQ(key2.size(), 16u) << load.out;
  Result rec2 = world.run({"recover", key2, "--workspace", world.path("ws2"), "--recover", world.path("out2"),
                           "--json", "--list"});
  ASSERT_EQ(rec2.status, 0) << rec2.err;
  EXPECT_TRUE(files_below(world.path("out2")) == expected);
  // The listed files carry the same record as a scan's listing.
  ASSERT_TRUE(valid_json(rec2.out)) << rec2.out;
  EXPECT_EQ(json_field(rec2.out, "key"), key2);
  for (const char *field : {"\"start\":", "\"flags\":", "\"deleted\":false", "\"incomplete\":false"}) {
    EXPECT_NE(rec2.out.find(field), std::string::npos) << field << " in " << rec2.out;
  }

  // Without its image the scan is No Media, and nothing is recovered.
  fs::remove(card.image);
  // With the image removed, recovery fails with "No Media" and does not create the destination.
  Result gone = world.run({"recover", key, "--workspace", world.path("ws"), "--recover", world.path("out3")});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("No Media"), std::string::npos) << gone.err;
  EXPECT_FALSE(fs::exists(world.path("out3")));
  // A well-formed key that names no scan fails with exit 1; a malformed key fails the same way.
  Result unknown = world.run({"recover", "00000000000000ff", "--workspace", world.path("ws"), "--recover",
                              world.path("out3")});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(world.run({"recover", "not-a-key", "--workspace", world.path("ws"), "--recover", world.path("o")}).status,
            1);
}

// save-scan writes a new file; an existing one is replaced only with --force, and a link, a
// folder or a device node at FILE never (the link and what it points to stay as they were).
TEST(Cli, SaveScanNeverReplacesWhatItWasNotToldTo) {
  CliWorld world;
  // 256 KiB of zeros gives a quick kept scan whose saved file is not empty.
  lvtest::write_file(world.path("zeros.img"), std::string(256 * 1024, '\0'));
  fs::create_directories(world.path("ws"));
  const std::string ws = world.path("ws");
  Result kept = world.run({"scan", world.path("zeros.img"), "--keep", "--json", "--workspace", ws});
  ASSERT_EQ(kept.status, 0) << kept.err;
  const std::string key = json_field(kept.out, "key");
  const std::string file = world.path("scan.lvscan");
  ASSERT_EQ(world.run({"save-scan", key, file, "--workspace", ws}).status, 0);
  const std::string first = lvtest::read_file(file);
  ASSERT_FALSE(first.empty());
  // Overwrites the saved file with other text, so a refused replacement can be seen to leave it
  // alone.
  lvtest::write_file(file, "mine");
  Result again = world.run({"save-scan", key, file, "--workspace", ws});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists; add --force"), std::string::npos) << again.err;
  EXPECT_EQ(lvtest::read_file(file), "mine");
  Result forced = world.run({"save-scan", key, file, "--workspace", ws, "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  // The replaced file is gzip data, as its first two bytes show.
  EXPECT_EQ(lvtest::read_file(file).substr(0, 2), "\x1f\x8b");

  lvtest::write_file(world.path("victim"), "victim");
  fs::create_symlink(world.path("victim"), world.path("link.lvscan"));
  fs::create_directories(world.path("folder.lvscan"));
  // A symlink, a folder and a character device are each refused even with --force, in one line
  // each.
  for (const std::string &target : {world.path("link.lvscan"), world.path("folder.lvscan"), std::string("/dev/null")}) {
    SCOPED_TRACE(target);
    Result r = world.run({"save-scan", key, target, "--workspace", ws, "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
  }
  // The link must still be a link, and the file it points to unchanged.
  EXPECT_TRUE(fs::is_symlink(world.path("link.lvscan")));
  EXPECT_EQ(lvtest::read_file(world.path("victim")), "victim");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // Nothing of the saves stays beside them.
  for (const auto &e : fs::directory_iterator(world.path(""))) {
    // No leftover ".part" file may remain in the world's root folder.
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

// A kept scan killed outright (no suspend, no archive at its end) can be deleted, and its
// slot is free again.
TEST(Cli, AKeptScanKilledOutrightCanBeDeleted) {
  CliWorld world;
  make_sparse(world.path("big.img"), int64_t{16} << 30);
  fs::create_directories(world.path("ws"));
  const std::string ws = world.path("ws");
  // A kept scan of 16 GiB is still running when it is killed.
  pid_t pid = world.spawn({"scan", world.path("big.img"), "--keep", "--workspace", ws});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_progress(world, pid)) << lvtest::read_file(world.errPath());
  // SIGKILL cannot be caught, so the tool gets no chance to suspend or archive the scan.
  kill(pid, SIGKILL);
  world.wait(pid);
  Result list = world.run({"scans", "--json", "--workspace", ws});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string key = json_field(list.out, "key");
  ASSERT_EQ(key.size(), 16u) << list.out;
  Result text = world.run({"scans", "--workspace", ws});
  // The text listing prints the exact delete command for the scan.
  EXPECT_NE(text.out.find("scans --delete " + key), std::string::npos) << text.out;
  Result del = world.run({"scans", "--workspace", ws, "--delete", key});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_NE(del.out.find("Deleted scan " + key), std::string::npos) << del.out;
  list = world.run({"scans", "--json", "--workspace", ws});
  EXPECT_EQ(list.out.find("\"key\""), std::string::npos) << list.out;
  // After the delete, the workspace is either empty or has no Scan.01 folder.
  EXPECT_TRUE(fs::is_empty(ws) || !fs::exists(ws + "/Scan.01"));
  Result unknown = world.run({"scans", "--workspace", ws, "--delete", key});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no scan " + key), std::string::npos) << unknown.err;
  // A malformed key is also refused with exit 1.
  EXPECT_EQ(world.run({"scans", "--workspace", ws, "--delete", "nokey"}).status, 1);
}

// A saved-scans file that expands to gigabytes of zeros: SIGTERM stops the load, nothing is
// added and nothing is left in the workspace.
TEST(Cli, SigtermStopsALoadOfScansAndLeavesNothing) {
  CliWorld world;
  fs::create_directories(world.path("ws"));
  std::error_code ec;
  // Skips when less than 8 GiB is free, since the load may write the expanded data before it is
  // stopped.
  if (fs::space(world.path("ws"), ec).available < (uint64_t{8} << 30)) GTEST_SKIP() << "too little free space";
  const std::string bomb = world.path("bomb.lvscan");
  {
    // Uses gzip level 1 so that writing 2 GiB of zeros stays quick.
    gzFile gz = gzopen(bomb.c_str(), "wb1");
    ASSERT_NE(gz, nullptr);
    std::string head("FileArch\x01\x01\0\0\0\0\0\0VK3scan\0", 24);
    // Appends an entry header: "Blk" and a zero byte, the four-character type, sixteen zero bytes,
    // then the length as eight big-endian bytes.
    auto chunk = [&](const char *type, uint64_t length) {
      head.append("Blk\0", 4);
      head.append(type, 4);
      head.append(16, '\0');
      for (int i = 0; i < 8; i++) head.push_back(static_cast<char>(length >> (56 - 8 * i)));
    };
    // The first byte of the 672-byte info record is set to 1, the slot the big entry's name refers
    // to.
    std::string info(672, '\0');
    info[0] = 1;  // slot 1
    chunk("fnam", 13);
    head.append("ScanInfoList\0", 13);
    chunk("fdat", info.size());
    head += info;
    chunk("fnam", 12);
    head.append("Scan.01\\big\0", 12);
    // The data entry claims 2 GiB and then gets it as 512 writes of 4 MiB zeros.
    const uint64_t big = uint64_t{2} << 30;
    chunk("fdat", big);
    gzwrite(gz, head.data(), static_cast<unsigned>(head.size()));
    std::string zeros(1 << 22, '\0');
    for (uint64_t done = 0; done < big; done += zeros.size()) {
      gzwrite(gz, zeros.data(), static_cast<unsigned>(zeros.size()));
    }
    gzclose(gz);
  }
  pid_t pid = world.spawn({"load-scans", bomb, "--workspace", world.path("ws")});
  ASSERT_GT(pid, 0);
  // The load has begun when the engine's log says so (it reads the file through once for its
  // list of scans, then extracts).
  const fs::path aside = fs::path(world.path("ws")) / "LumenvaultWorkspace" / ".loading-Scan.01";
  const fs::path log = fs::path(world.path("ws")) / "LumenvaultWorkspace" / "ScanEngineLog.txt";
  // Waits up to 600 × 50 ms, which is 30 s, for the log to show that the load began.
  for (int i = 0; i < 600 && lvtest::read_file(log).find("Loading scans from") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(lvtest::read_file(log).find("Loading scans from"), std::string::npos) << lvtest::read_file(world.errPath());
  // A short pause so that the signal arrives during extraction, not during the first read of the
  // file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGTERM);
  Result r = world.wait(pid);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  // The aside folder the load extracts into must be gone after the interrupt.
  EXPECT_FALSE(fs::exists(aside));
  Result list = world.run({"scans", "--json", "--workspace", world.path("ws")});
  EXPECT_EQ(list.out.find("\"key\""), std::string::npos) << list.out;
}

// Smaller ones: a relative TMPDIR, a folder given to load-scans, a file system not offered.
TEST(Cli, RelativeTmpdirFolderAsSavedScansAndNtfsAreHandled) {
  CliWorld world;
  lvtest::write_file(world.path("zeros.img"), std::string(64 * 1024, '\0'));
  std::error_code ec;
  // A TMPDIR relative to the test's current folder; the two asserts make sure it really is
  // relative.
  const std::string relative = fs::relative(world.path("tmp"), fs::current_path(), ec).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative[0], '/');
  // The child starts in the test's current folder, so the relative path still leads to the world's
  // tmp folder, which must be empty afterwards.
  world.setEnv("TMPDIR", relative);
  Result r = world.run({"scan", world.path("zeros.img")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(world.tmpEmpty());

  fs::create_directories(world.path("ws"));
  fs::create_directories(world.path("a-folder"));
  // A folder given as the saved-scans file must be named as a folder, not reported as an existing
  // file.
  Result folder = world.run({"load-scans", world.path("a-folder"), "--workspace", world.path("ws")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("is a folder"), std::string::npos) << folder.err;
  EXPECT_EQ(folder.err.find("File exists"), std::string::npos) << folder.err;

  // NTFS is refused as a usage error before the device is looked at.
  Result ntfs = world.run({"format", "/dev/null", "--fs", "ntfs", "--yes"});
  EXPECT_EQ(ntfs.status, 2);
  EXPECT_NE(ntfs.err.find("--fs must be fat32 or exfat"), std::string::npos) << ntfs.err;
}

TEST(Cli, InterruptSuspendsAKeptScanAndResumeFinishesIt) {
  CliWorld world;
  fs::create_directories(world.path("ws"));
  {
    std::FILE *f = std::fopen(world.path("big.img").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A 1 GiB sparse card, much smaller than in the other interrupt tests, so the resumed scan
    // finishes within the test.
    ASSERT_EQ(ftruncate(fileno(f), int64_t{1} << 30), 0);
    std::fclose(f);
  }
  pid_t pid = world.spawn({"scan", world.path("big.img"), "--keep", "--workspace", world.path("ws")});
  ASSERT_GT(pid, 0);
  int ws = 0;
  // The same wait as wait_for_progress, but an early exit fails this test itself, instead of only
  // returning false from a helper.
  while (lvtest::read_file(world.errPath()).find('%') == std::string::npos) {
    ASSERT_NE(waitpid(pid, &ws, WNOHANG), pid) << lvtest::read_file(world.errPath());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGINT);
  Result r = world.wait(pid);
  EXPECT_EQ(r.status, 1) << r.err;
  size_t at = r.err.find("scan --resume ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // The key is the 16 characters after "scan --resume ", which is 14 characters long.
  std::string key = r.err.substr(at + 14, 16);
  Result list = world.run({"scans", "--json", "--workspace", world.path("ws")});
  EXPECT_EQ(json_field(list.out, "state"), "Suspended") << list.out;
  // Resuming by key must finish the scan, and the listing then shows it Completed.
  Result resumed = world.run({"scan", "--resume", key, "--workspace", world.path("ws"), "--json"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(json_field(resumed.out, "key"), key);
  list = world.run({"scans", "--json", "--workspace", world.path("ws")});
  EXPECT_EQ(json_field(list.out, "state"), "Completed") << list.out;
}

TEST(Cli, FormatAndTestRefuseWhatIsNotACard) {
  CliWorld world;
  // One MiB of 0x42 bytes, so any write by a refused format would show in the comparison below.
  lvtest::write_file(world.path("card.img"), std::string(1 << 20, '\x42'));
  Result image = world.run({"format", world.path("card.img"), "--fs", "fat32", "--yes"});
  EXPECT_EQ(image.status, 1);
  EXPECT_NE(image.err.find("is not a disk"), std::string::npos) << image.err;
  // The refused format must leave the image's bytes exactly as they were.
  EXPECT_EQ(lvtest::read_file(world.path("card.img")), std::string(1 << 20, '\x42'));
  EXPECT_EQ(world.run({"test", world.path("card.img")}).status, 1);
  EXPECT_EQ(world.run({"format", "/dev/null", "--fs", "hfs", "--yes"}).status, 2);
  // A missing --fs and an unsupported --fs are both usage errors.
  EXPECT_EQ(world.run({"format", "/dev/null"}).status, 2) << "--fs is needed";
}

// The first line a shell command prints, or "" when it fails.
std::string shell_line(const std::string &command) {
  // Stderr of the command is discarded, so only its stdout's first line is read.
  std::FILE *p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  char buf[512] = {0};
  // Reads at most 511 characters; a longer first line is cut.
  std::string line = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  // Zero only when the command exited with status 0.
  int status = ::pclose(p);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  // Trailing newlines and spaces are trimmed; any failure gives an empty string.
  return status == 0 ? line : "";
}

TEST(Cli, FormatsAndTestsACardOnALoopDevice) {
  CliWorld world;
  lvtest::write_file(world.path("card.img"), std::string(64 << 20, '\x42'));
  // losetup needs privileges, so the test skips where no device was attached; -P makes the kernel
  // expose partitions such as p1.
  std::string device = shell_line("losetup --find --show -P " + world.path("card.img"));
  if (device.empty()) GTEST_SKIP() << "no loop device here";
  ::setenv("LUMENVAULT_ALLOW_LOOP_DEVICES", "1", 1);
  // Without --yes the tool describes the device on stdout, asks for --yes on stderr, and must not
  // write to the card.
  Result asked = world.run({"format", device, "--fs", "exfat", "--label", "CARD"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.out.find(device + ": "), std::string::npos) << asked.out;
  EXPECT_NE(asked.err.find("add --yes"), std::string::npos) << asked.err;
  // The first 4 KiB of the card are still all 0x42 after the refusal.
  EXPECT_EQ(lvtest::read_file(world.path("card.img")).substr(0, 4096), std::string(4096, '\x42'));

  Result bad = world.run({"format", device, "--fs", "fat32", "--label", "TOO LONG LABEL", "--yes"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("can't be used"), std::string::npos) << bad.err;

  // An exFAT format with a label; blkid must then read "CARD" back from the first partition.
  Result done = world.run({"format", device, "--fs", "exfat", "--label", "CARD", "--yes", "--json"});
  EXPECT_EQ(done.status, 0) << done.err << done.out;
  EXPECT_EQ(shell_line("blkid -o value -s LABEL " + device + "p1"), "CARD");
  Result test = world.run({"test", device, "--json"});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_NE(test.out.find("\"badBlocks\":0"), std::string::npos) << test.out;
  ::unsetenv("LUMENVAULT_ALLOW_LOOP_DEVICES");
  // Without the allowance a loop device is no card.
  EXPECT_EQ(world.run({"test", device}).status, 1);
  // Detaches the loop device; no ASSERT above can end the test before this line.
  shell_line("losetup -d " + device);
}

}  // namespace
