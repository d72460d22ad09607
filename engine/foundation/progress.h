// Progress reporting: the engine's state (foundation/engine_state.h) that a long engine
// operation writes and the host polls.
//
// The command thread pushes a progress record for each nested step of a long operation and
// stores only numbers and templates in it; the host's polling thread asks for progress and
// gets the texts expanded from the records ("Scanned block $b of $B." -> "Scanned block 1,024
// of 8,192."). Beside the record stack the state holds a summary template, a phase counter
// for operations made of several phases, the engine state and the request flags with which
// the user stops, finishes early or suspends the running operation.
//
// Everything here is guarded by one reader/writer lock, the progress lock: every change takes
// it exclusively, every read shared. Setters are cheap (one uncontended lock, a few stores) so
// that the scan loop can call them on every block; all formatting happens in be_get_progress,
// on the polling thread.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "foundation/cx_printf.h"

// What be_get_progress fills. Texts are UTF-8.
struct BeProgressReport {
  double fraction = -1;      // overall 0..1, or -1 when nothing runs
  std::string summary;       // the main line
  double stepFraction = -1;  // fraction of the record that detail belongs to, or -1
  std::string detail;        // the text of that record
};

// ---- The record stack. Every setter below works on the top record; with an empty stack it
// changes nothing, logs "<name>: invalid state" and returns -1 (else 0).

// Pushes a record with progress and total (a total of -1 marks an indeterminate step).
int be_progress_push(int64_t progress, int64_t total);
int be_progress_pop();
int be_set_progress(int64_t progress);
int be_set_progress2(int64_t progress, int64_t total);
int be_increment_progress();
int be_increment_progress_by(int64_t n);
int be_set_block(uint64_t block);
int be_set_end_block(uint64_t block);
int be_set_time_remaining(double seconds);
// Four characters, the first in the most significant byte ("fat " = 0x66617420).
int be_set_fmid(uint32_t code);
int be_set_count(int32_t count);
// index 0-3; any other index is refused with -1.
int be_set_value(int index, int64_t value);
int be_value_increment(int index, int64_t n);
// The label is a template with $-placeholders, already translated by the caller.
int be_set_label(const char *text);
int be_printf_label(const char *format, ...) LV_PRINTF(1, 2);
// The per-step update of a block loop in one exclusive section: progress, block and time
// remaining of the top record.
int be_set_step(int64_t progress, uint64_t block, double secondsRemaining);
// The cheapest per-step path of a block loop: be_bind_step binds the top record (under the
// lock, once, before the loop), and be_step then stores progress, block and time remaining
// of that record with three relaxed atomic stores on every step; readers fold them into the
// record. The binding ends when that record is popped or the state is reset; setters of the
// bound record keep its step numbers in line.
int be_bind_step();
void be_step(int64_t progress, uint64_t block, double secondsRemaining);

// Pushes a record for the life of a scope. If be_reset has emptied the stack in between, the
// destructor leaves the stack alone instead of popping a record that is not its own.
class ProgressScope {
 public:
  ProgressScope(int64_t progress, int64_t total);
  ~ProgressScope();
  ProgressScope(const ProgressScope &) = delete;
  ProgressScope &operator=(const ProgressScope &) = delete;

 private:
  uint64_t generation_;
  size_t depth_;
};

// ---- Global texts and phases (no stack needed).

int be_set_summary(const char *text);
int be_printf_summary(const char *format, ...) LV_PRINTF(1, 2);
// An operation of count phases; the phase index and the substeps start at 0.
void be_set_phases(uint64_t count);
void be_next_phase();
// Substeps divide the current phase evenly (used when there are at least 2 phases).
void be_set_substeps(uint32_t n);
void be_next_substep();

// Ends an operation: clears the three request flags, empties the record stack, the summary,
// the phases and the last fraction handed out.
void be_reset();

// Expands the texts and fractions for the host (shared lock). Numbers are formatted for the
// given ICU locale name, or the default locale when null. In phase mode the overall fraction
// never decreases between polls, also with several pollers.
void be_get_progress(BeProgressReport *out, const char *locale = nullptr);

// ---- Engine state and request flags, under the same lock.

// Internal engine states (what the command thread is doing).
enum BeEngineState : int {
  kBeStateIdle = 0,
  kBeStateScanning = 1,
  kBeStateRecovering = 2,
  kBeStateReloadingMedia = 3,
  kBeStateLoadingTreeInfo = 7,
  kBeStateCloning = 8,
  kBeStateFormatting = 9,
  kBeStateTesting = 12,
};

// Public values of the host interface: Idle 0, ReloadingMedia 1, Scanning 2, Recovering 3,
// LoadingTreeInfo 4, Cloning 5, Formatting 6, Testing 7.
int be_engine_state_public(int internalState);  // -1 for a value that is not a state
// Refuses (-1) a value that is not one of the internal states.
int be_set_engine_state(int internalState);
int be_get_engine_state();         // internal value
int be_get_public_engine_state();  // public value

enum BeFlag : int {
  kBeAbortRequested = 0,
  kBeFinishEarlyRequested,
  kBeSuspendRequested,
  kBeAbortAllowed,
  kBeFinishEarlyAllowed,
  kBeSuspendAllowed,
  kBeFlagCount
};

// Flags are written under the exclusive lock and may be read from any thread; a read never
// blocks, so long loops can test them on every step.
bool be_get_flag(BeFlag flag);
void be_set_flag(BeFlag flag, bool on);
// The user's requests: finish-early and suspend take effect only while allowed (checked and
// set in one exclusive section). True when the flag was set.
bool be_request_abort();
bool be_request_finish_early();
bool be_request_suspend();

// ---- Time remaining.

// Seconds from a monotonic clock.
double cx_clock_get();

// Estimates the seconds to go of one long loop from the positions it reaches; owned by the
// loop, no lock. Default-construct it or use rate_estimator_init. The rate is sampled at most
// once per minInterval seconds (a sample per clock tick would measure in-memory steps rather
// than reads); each sample adds the rate since the previous sample, and the estimate is the
// remaining distance over the mean of the sampled rates.
struct RateEstimator {
  double lastTime = 0;  // 0 before the first sample
  uint64_t lastPosition = 0;
  uint64_t rateSum = 0;
  uint32_t samples = 0;
  double estimate = 0;
  double minInterval = 1.0;
  double (*clock)(void *arg) = nullptr;  // null: cx_clock_get
  void *clockArg = nullptr;
};

void rate_estimator_init(RateEstimator *re, double (*clock)(void *arg) = nullptr, void *clockArg = nullptr);
// The estimated seconds to go from position to end. Between samples, after the position went
// backwards and while no progress has been measured, the previous estimate stands (0 at
// first); at or past the end it is 0.
double rate_estimate(RateEstimator *re, uint64_t position, uint64_t end);

// A time to go in words ("About 11 minutes", "1 day, 2 hours"), each phrase translated.
// A negative or non-finite value counts as 0.
std::string format_time_remaining(double seconds);
// A byte count as the user reads it ("1.5 MB", "512 bytes"): the number for the ICU locale (the
// default locale when null), the unit word of counts below a kilobyte translated.
std::string format_byte_count(uint64_t count, const char *locale = nullptr);
// "0:ss", "m:ss" or "h:mm:ss", rounded to the nearest second.
std::string format_clock(double seconds);

// ---- For the foundation modules that share the progress lock (display variables).
std::shared_mutex &be_progress_lock();
