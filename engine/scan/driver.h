// The scan driver: runs one scan of a medium on the command thread, and owns the
// suspend/resume mechanism that lets a thorough scan stop at a named checkpoint, save itself
// into its slot, and continue later from that checkpoint.
//
// A scan is either a file-system scan (quick or deleted files, carried out by the first
// file-system type that recognises the medium) or a thorough scan: the block reader walks the
// medium io_unit bytes at a time, every step is handed to the file modules (modules/fm.h),
// which append the starts they recognise to the scan's spans file (scan/carve.h); then the
// found file systems run their post-processing. The driver maps the end of the run to a
// status and a closing log line (the outcome table below) and records it in the scan context.
//
// Suspend/resume record: the suspendRecord of a scan context (its stored form: scan/scan_ctx.h).
// One record at a time is the process-wide current record, guarded by its own mutex. Code
// that can be suspended (the block loop, post-processing, the span parse) asks at named
// checkpoints: suspend_starts_at(name) is true when a suspend starts there or is in progress (the
// caller saves its place and returns -21); suspend_resume_at(name) is true while a resume is
// under way, and reaching the checkpoint it was suspended at ends the resume.
//
// Status codes: 0 success; -1 reader or read failure, general; -3 write failure of the
// scan's own files; -4 the medium or its block reader cannot be opened; -5 user abort (the
// scan is deleted); -7 no medium; -42 another scan's suspend/resume record is busy; -21 user
// suspend; -24/-25 archive too old/new; -30 abort caused by detaching the medium; -31
// suspend caused by detaching the medium; -38 no file system for a quick or deleted-files
// scan (the scan is deleted); -39 no free slot.
#pragma once

#include <mutex>

#include <cstdint>
#include <string>

struct FileWriteErrors;
struct ScanContext;
struct ScanFs;
struct ScanSuspendRecord;
struct Medium;

// ---- Scans ----

// Message 1: a new scan of the medium with that id (scan type 1 quick, 2 deleted files,
// anything else thorough). The workspace folder is where the slot is made.
int scan_media(int32_t mediaId, int32_t scanType, const char *workspace);
// Message 8: continue the suspended scan with that key. A resume that fails leaves the
// suspended scan's files and archive untouched.
int resume_scan(int64_t scanKey);
// Runs the scan of a prepared context (new, or resuming with its record current).
int start_scan(ScanContext *scx);

// ---- The running scan (used by device removal) ----

// The context whose scan is running now, or null. Set while a scan runs; forgotten when its
// run is recorded (scan_ctx_finish) and when it ends.
ScanContext *scan_running();
void scan_set_running(ScanContext *scx);
void scan_forget_running();
// The claim on scans: the command thread takes a scan for a run, and the host deletes scans,
// only while holding it, so a scan is never deleted between its lookup and the start of its
// run, nor taken for a run while it is being deleted.
std::unique_lock<std::mutex> scan_claim();
// Device removal while a scan runs on that path: asks to suspend when allowed, else to
// abort, and adds the path to the running scan's removed devices. False when no scan runs
// on the path (compared without regard to case).
bool scan_note_device_removed(const char *path);

// ---- Write errors of the scan's own files ----

// The counter every file the running scan writes (spans, gaps, names, catalog) reports its
// failed writes to: give it to file_set_write_errors when opening such a file. Cleared when a
// scan starts. Writes elsewhere in the process (the log, settings) do not count.
FileWriteErrors *scan_write_errors();
bool scan_write_error();
void scan_write_errors_clear();

// ---- Unreadable areas ----

// Bytes of the medium the running scan (or the last one) could not read and took as zeros:
// the block pass's reader reports them, so do modules that read past it. Cleared when a scan
// starts; a scan that completes with some gives "partly unreadable" (-34).
int64_t scan_unreadable_bytes();
void scan_add_unreadable_bytes(int64_t n);

// ---- Outcome ----

struct ScanOutcomeInput {
  int result = 0;             // what the scan type returned
  bool suspending = false;    // a suspend is under way (record state 1)
  bool detached = false;      // the scan's list of removed devices is not empty
  bool abortRequested = false;
  bool writeError = false;
  bool errorsPending = false; // the error accumulator holds codes
  int64_t unreadableBytes = 0; // bytes of the medium that could not be read
};

// The status of the outcome table and its log line (medium: the description to quote).
int scan_outcome(const ScanOutcomeInput &in, const char *medium, std::string *logLine);

// ---- Suspend/resume record ----

enum SuspendState : int32_t { kSuspendRunning = 0, kSuspendSuspending = 1, kSuspendResuming = 2 };

// Makes the record current: 0, or -42 (logged) when another record is current.
// label: how to name the scan in the log line, or null for the record's own name.
int suspend_set_context(ScanSuspendRecord *record, const char *label);
// Current record state = 2: 0, or -1 without a current record.
int suspend_resume();
// State 0, checkpoint cleared, no current record; the flag kBeSuspendRequested cleared.
void suspend_clear();
bool suspend_is_resuming();
bool suspend_is_suspending();
// 0 without a current record; 2 when resuming and name is the saved checkpoint (the resume
// ends there); else the state, after starting a suspend at name when one is requested and
// allowed.
int suspend_checkpoint(const char *name);

// What a checkpoint that keeps a number tells its caller.
enum SuspendValueStep : int {
  kSuspendValueGoOn = 0,      // no suspend and no resume: carry on
  kSuspendValueSuspend = 1,   // a suspend is under way: save the place and return -21
  kSuspendValueRestored = 2,  // resuming: *restored is the number kept at the suspension
};
// Keeps one number across a suspension. Without a current record kSuspendValueGoOn. Running: when
// a suspend is requested and allowed, starts it at name, stores v through value and answers
// kSuspendValueSuspend, else kSuspendValueGoOn. Suspending: kSuspendValueSuspend. Resuming: hands the stored
// number out through restored (which is 0 otherwise) and zeroes it; at the saved checkpoint
// the resume ends.
SuspendValueStep suspend_checkpoint_value(int64_t *value, int64_t v, const char *name, int64_t *restored);
bool suspend_resume_at(const char *name);
bool suspend_starts_at(const char *name);
// The current record's checkpoint name ("" when none).
std::string suspend_checkpoint_name();
