// The command-line tool's command line: the usage and help texts, and the reading of the
// arguments into the options of one command. Reading checks everything that needs no engine
// and no file: unknown options, missing values and arguments, options that exclude each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct ScanOptions {
  std::string source;
  bool demo = false;  // the sample card instead of SOURCE
  int scanType = 3;  // 1 quick, 2 deleted files, 3 deep
  std::string recoverDir;
  bool list = false;
  bool json = false;
  bool verbose = false;
  std::string workspace;
  bool keep = false;        // the scan stays in the workspace
  std::string resumeKey;    // resume this kept scan instead of scanning SOURCE
};

struct MoreOptions {
  std::vector<std::string> args;  // the positional arguments after the command
  std::string workspace;
  std::string recoverDir;
  std::string fs;
  std::string label;
  bool haveLabel = false;
  bool json = false;
  bool list = false;
  bool verbose = false;
  bool gpt = false;
  bool secure = false;
  bool yes = false;
  bool force = false;     // save-scan: replace an existing regular FILE
  std::string deleteKey;  // scans: the scan to delete
};

struct MediaOptions {
  bool json = false;
  bool verbose = false;
};

// The command to run ("media", "scan", "scans", "recover", "save-scan", "load-scans", "format"
// or "test") with the options of its kind.
struct CommandLine {
  std::string command;
  MediaOptions media;
  ScanOptions scan;
  MoreOptions more;  // every command after scan
};

// Reads the arguments into *line. The exit status when reading ended the run (--help,
// --version, bad usage: the message is printed), nullopt when *line holds a command to run.
std::optional<int> read_command_line(int argc, char **argv, CommandLine *line);

// The error line and the usage on standard error; the exit status of bad usage.
int usage_error(const std::string &text);
// A scan key of 1 to 16 hexadecimal digits, "0x" allowed before them.
bool parse_key(const std::string &text, uint64_t *key);

}  // namespace cli
