// Formatting a card, optionally after overwriting it with zeros, and testing it.
//
// A format clears every signature of the disk (wipefs), writes a new MBR or GPT map with one
// partition from 1 MiB to the end (sfdisk), waits for the kernel's partition node and makes
// the file system on it (mkfs.vfat -F 32, mkfs.exfat, or mkfs.ntfs where installed), each
// tool run with an argument vector and its output kept for the user. Before any of it the
// disk is taken off-line (unmounted, never lazily, then opened exclusively); the secure
// overwrite writes zeros from the first byte to the last through that exclusive descriptor
// and flushes them. The identity of the disk is checked once more just before the first write.
//
// Status codes as the engine reports them: 0, -1 failure (with a sentence in the output),
// -5 aborted during the overwrite, -41 the disk could not be taken off-line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/process.h"
#include "maintenance/target.h"
#include "maintenance/verify.h"

enum : int { kFormatNtfs = 1, kFormatFat32 = 2, kFormatExfat = 4 };
// Where the one partition starts: 1 MiB, the alignment cards are made with.
inline constexpr int64_t kFormatPartitionStart = 1 << 20;

// 0, or -1 with the reason: FAT32 takes up to 11 bytes of printable ASCII without
// "*+,./:;<=>?[\]|, exFAT up to 11 UTF-16 units and NTFS up to 32, neither with control
// characters. An empty label is accepted.
int format_check_label(int fsCode, const std::string &label, std::string *why);

struct FormatCommand {
  std::vector<std::string> argv;
  std::string input;  // for its standard input
};

// Finds a program's absolute path, or "" when it is not installed.
using ProgramLookup = std::function<std::string(const std::string &name)>;

// The commands for the disk: wipefs, sfdisk (with its script) and mkfs for the partition
// node. False with the reason for another file-system code, a bad label or a tool that is
// not installed.
bool format_commands(int fsCode, bool mbr, const std::string &diskPath, const std::string &label,
                     const ProgramLookup &lookup, std::vector<FormatCommand> *out, std::string *why);

// ---- The overwrite ---------------------------------------------------------------------------

inline constexpr int64_t kShredChunk = 128 * 1024;  // the unit of progress
inline constexpr int kShredAborted = kVKStatusAborted;  // negative, so never an errno value

struct ShredIo {
  std::function<ssize_t(int fd, const void *buf, size_t count, off_t offset)> pwrite;
  std::function<int(int fd)> fdatasync;
};
// The real calls.
ShredIo shred_system_io();

struct ShredProgress {
  uint64_t chunksWritten = 0;
  uint64_t totalChunks = 0;
  const char *phase = "shred";  // "shred", then "sync"
  int lastError = 0;
};

// Writes zeros over [0, size) of fd in pieces of whole chunks (the remainder goes with the
// last one; a disk smaller than one chunk is one piece), each piece completed; a write that
// fails with EIO or writes nothing is tried once more. Then fdatasync. report is called after
// every piece and returns false to abort. 0, kShredAborted, or the errno of the failure.
int shred_zero(int fd, int64_t size, const ShredIo &io, const std::function<bool(const ShredProgress &)> &report);

// ---- The operations --------------------------------------------------------------------------

struct MaintCallbacks {
  // A new phase: its localized title and whether it has a known total.
  std::function<void(const char *title, bool determinate)> phase;
  // Progress in blocks or chunks; false when the user asked to stop.
  std::function<bool(uint64_t done, uint64_t total)> progress;
  std::function<bool()> stopRequested;
  // Runs a tool; tests replace it. Default: maint_run with a time limit.
  std::function<ProcessRun(const FormatCommand &)> run;
  // Whether the user may stop the operation now (the overwrite and the test: yes; the steps
  // that make the new file system: no, a card cut there holds nothing).
  std::function<void(bool)> stoppable;
};

struct FormatRequest {
  int fsCode = kFormatFat32;
  bool mbr = true;
  std::string label;
  bool secure = false;
};

// Formats the resolved disk. Output collects the tools' output and the reasons of failures.
// A user who may not write the card's device (a desktop user, not root) has the desktop's disk
// service format it (udisks_format: the password prompt, then a partition table, zeros over
// the card for a secure format, and the one partition with its file system), after the same
// checks: the card taken off-line and its identity checked once more just before.
int maint_format(const CXDiskRoots &roots, const MaintTarget &target, const FormatRequest &request,
                 const MaintCallbacks &callbacks, std::string *output);

// Tests the resolved disk: takes it off-line, then reads every block (verify_area) through an
// exclusive O_DIRECT descriptor. 0, -1, -5 or -41; the counters hold what was found.
int maint_test(const CXDiskRoots &roots, const MaintTarget &target, const MaintCallbacks &callbacks,
               VerifyCounters *counters);
