// The engine log and the error accumulator.
//
// One human-readable log per workspace ("ScanEngineLog.txt") that a user can send in. Each
// line carries the time since the log's header was written and the current trace channels,
// the short stack of names that tells which operation wrote it:
//
//     12.345 AsyncMediaScan FE CMD Enter
//
// The file is opened lazily by the first message after a path change and starts with a
// three-line header. The log keeps five older copies, rotated when the engine starts and
// when the workspace moves.
//
// The error accumulator records the numeric error codes raised during an operation; messages
// quote it as a bracketed list ("[2*623 700]").
//
// All state is process-wide; every function is thread-safe.
#pragma once

#include <string>

#include "foundation/cx_printf.h"
#include "foundation/status.h"

// The executable's path, shown in the log header (its owner, group and mode are read from it).
void belog_set_program(const char *path);
// Closes the current file and sets the log path; the next message opens the new file and
// writes a fresh header. An empty or null path turns logging off.
void belog_set_file(const char *path);
// The current log path ("" when logging is off).
std::string belog_get_file();
// Shifts the log at path into its copies, keeping `keep` of them (the engine keeps 5): copy
// n becomes n + 1, the oldest is deleted, the log itself becomes copy 1. Does nothing when
// the log does not exist. Failures of single renames are ignored.
void belog_rotate(const char *path, int keep);
// Closes and reopens the log file when it is open, so that a crash loses nothing.
void belog_reopen();
void belog_close();
// The log path for n = 0, else the path of its n-th older copy.
std::string belog_copy_path(int n);
// The n-th copy name of any path: "-n" goes before the last "." of the file name when it has
// one, else it is appended ("ScanEngineLog.txt" -> "ScanEngineLog-1.txt").
std::string belog_copy_name(const std::string &path, int n);

// Writes one log line. Messages that begin with a function name take it as their first
// argument: print_message("%s: Can't open %s", "xopen", path).
void print_message(const char *format, ...) LV_PRINTF(1, 2);
// The same with ": " and the text of errno appended when errno is not 0.
void print_message_errno(const char *format, ...) LV_PRINTF(1, 2);
// The trace-report convention: the text goes to the standard error stream, and to the log
// under the channel "NBTrace".
void trace_report(const char *format, ...) LV_PRINTF(1, 2);
// Console echo of trace_report (on by default); tests and quiet hosts turn it off.
void belog_set_console(bool on);

// The trace channels: at most 6 are shown, each cut to 99 bytes. A pop removes the newest
// channel pushed by the calling thread, so threads never take each other's channels off.
void trace_push(const char *name);
void trace_pop();

// Pushes a channel for the life of a scope.
class TraceScope {
 public:
  explicit TraceScope(const char *name) { trace_push(name); }
  ~TraceScope() { trace_pop(); }
  TraceScope(const TraceScope &) = delete;
  TraceScope &operator=(const TraceScope &) = delete;
};

// Error accumulator: up to 16 entries of (code, repeat count). A code equal to the last
// entry's code increases its count; further distinct codes are dropped once 16 are held.
void add_error(int code);
// Accumulates code + errno * 1000.
void add_error_errno(int code);
void error_clear();
int error_count();
// "[]" when empty; otherwise the codes separated by blanks, a repeated code as count*code.
std::string error_text();

// Puts the whole log module back in its starting state (closed, no path, no channels, empty
// accumulator, console echo on). For tests.
void belog_reset();
