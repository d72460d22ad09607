// The command-line tool's reports: the texts of its results and errors for people, and the
// pieces of its JSON documents for scripts. Names from a card may hold any byte, so text
// output goes through printable() and JSON through JsonWriter, which both keep every line and
// every document whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "front/vkengine.h"
#include "json_writer.h"

namespace cli {

constexpr const char *kProgram = "lumenvault-cli";
// Exit statuses of the tool (not engine statuses): documented in its help.
constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The end of one long operation as its announcement told it.
struct OperationEnd {
  int status = kVKStatusFailed;
  std::string message;
  int64_t files = 0;
  int64_t folders = 0;
  int64_t bytes = 0;
  int64_t unreadable = 0;  // bytes of the medium a scan could not read
  // The figures of a clone.
  int64_t size = 0, saved = 0, bad = 0, pending = 0, badAreas = 0, rate = 0, pass = 0;
  std::string summary;
  std::string mapPath;
  // The end of a recovery: files marked but not kept, kept cut short, kept with unreadable
  // parts, and what became of each of them (VKEngineCopyRecoverOutcomes).
  int64_t notRecovered = 0, cutShort = 0, partlyUnreadable = 0;
  std::vector<VKRecoverOutcome> outcomes;
};

struct FolderCount {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

struct FoundFile {
  std::string path;
  int64_t size = 0;
  int64_t start = 0;
  uint32_t flags = 0;
  int64_t duration = 0;  // seconds; 0 = not measured
  std::vector<std::pair<int64_t, int64_t>> pieces;  // (start, length) of a file in pieces
  uint64_t key = 0;
  int64_t unreadable = 0;  // bytes its recovery could not read from the card (zeros in the file)
  std::string carvedName;  // a file-system file that carving found too: carving's path
  int64_t captured = 0;    // the capture date carving read (seconds since 1970); 0 = none
};

struct ScanResult {
  std::map<std::string, FolderCount> folders;  // catalog path -> its files
  std::vector<FoundFile> files;
  uint64_t totalFiles = 0;
  uint64_t totalBytes = 0;
  uint64_t incompleteFiles = 0;  // carved files cut short (no end marker), among totalFiles
  uint64_t reassembledFiles = 0;  // carved files joined from pieces, among totalFiles
  uint64_t disputedFiles = 0;  // files that carving and a file system disagree about
  uint64_t unreadableFiles = 0;   // files recovered with unreadable parts, and their bytes
  uint64_t unreadableBytes = 0;
  bool truncated = false;  // a walk stopped at the depth limit or a repeated node
};

// ---- Text ------------------------------------------------------------------------------------

// One line on standard error, "lumenvault-cli: text", whatever the paths in it hold.
void error_line(const std::string &text);
// The text with invalid UTF-8 repaired and control characters shown as '?'.
std::string printable(const std::string &utf8);
// A size in powers of 1024 for people; scripts read the exact counts from --json.
std::string size_text(int64_t bytes);
// "quick", "deleted" or "deep" for the scan types 1, 2 and 3.
std::string scan_type_name(int type);
// The engine's statuses in words, for the one-line error of a failed operation.
std::string status_text(int status);
// A scan's key as the tool prints it and reads it back: 16 hexadecimal digits.
std::string key_text(uint64_t key);
// "1:02:03" or "2:03" for a measured duration, "" otherwise.
std::string duration_text(int64_t seconds);
// The node flags a listing shows ("deleted,incomplete"), "-" for none.
// "12 small pictures and 2 short recordings were left out; --all-sizes keeps them", or "" when
// none were.
std::string left_out_line(uint32_t pictures, uint32_t recordings);
std::string flag_words(uint32_t flags);
// One line per disk, children indented below it.
void disk_text(const VK::Disk &d, int depth);

// ---- JSON ------------------------------------------------------------------------------------

// The document {"error": text} on standard output.
void print_json_error(const std::string &text);
// A disk and its children as one object.
void disk_json(JsonWriter &j, const VK::Disk &d);
// The found files of --list --json, the same record for a scan and for a recovery.
void found_files_json(JsonWriter &j, const std::vector<FoundFile> &files);
// The "recovery" object: the folder, the recovery's status when given, and what it wrote.
void recovery_json(JsonWriter &j, const std::string &folder, const OperationEnd &end, const int *status);
// Why a file of a recovery was not kept, or kept cut short or with zeros, in words.
std::string outcome_text(const VKRecoverOutcome &o);
// The lines after "Recovered N files ...": the files cut short and those not recovered, each
// with its reason (paths relative to folder).
void print_recovery_outcomes(const std::string &folder, const OperationEnd &end);

}  // namespace cli
