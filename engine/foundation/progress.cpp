// Progress reporting: the record stack, the summary and phases, the engine state and request
// flags, the $-placeholder expansion, the rate estimator and the time-remaining words.
//
// Writers (the command thread) take the progress lock exclusively for a few stores; the
// polling thread takes it shared and does all expansion and number formatting. Log lines of
// misuse are written after the lock is released.
#include "foundation/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_format.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/status.h"

namespace {

struct ProgressRecord {
  int32_t count = 0;
  uint32_t moduleCode = 0;
  uint64_t block = 0;
  uint64_t endBlock = 0;
  int64_t progress = 0;
  int64_t total = 0;
  double timeRemaining = 0;
  int64_t values[4] = {0, 0, 0, 0};
  std::string label;
};

struct ProgressState {
  std::shared_mutex lock;
  std::vector<ProgressRecord> stack;
  std::string summary;
  uint64_t phaseCount = 0;
  uint64_t phaseIndex = 0;
  uint32_t subTotal = 0;
  uint32_t subCount = 0;
  // Several pollers may hand out fractions at once under the shared lock.
  std::atomic<double> lastFraction{0};
  // Bumped whenever the stack is emptied, so that a ProgressScope can tell its record is gone.
  uint64_t generation = 0;
  // The record a block loop steps through (its stack index + 1; 0 for none) and the numbers
  // the loop stores there on every step without the lock; folded into the record when read.
  size_t stepDepth = 0;
  std::atomic<int64_t> stepProgress{0};
  std::atomic<uint64_t> stepBlock{0};
  std::atomic<double> stepTime{0};
  // Written under the exclusive lock; read without it by loops that test them every step.
  std::atomic<int> engineState{kBeStateIdle};
  std::atomic<bool> flags[kBeFlagCount] = {};
};

// The engine's progress state (foundation/engine_state.h): a fresh state is idle, with an
// empty stack and every flag off.
ProgressState &state() { return engine_state_record<ProgressState>(kStateProgress); }

// Keeps the per-step numbers of a bound record equal to what a setter just wrote there.
void sync_step_locked(ProgressState &s) {
  if (s.stepDepth == 0 || s.stepDepth != s.stack.size()) return;
  const ProgressRecord &r = s.stack.back();
  s.stepProgress.store(r.progress, std::memory_order_relaxed);
  s.stepBlock.store(r.block, std::memory_order_relaxed);
  s.stepTime.store(r.timeRemaining, std::memory_order_relaxed);
}

// Forgets the bound record once it has left the stack.
void unbind_gone_locked(ProgressState &s) {
  if (s.stepDepth > s.stack.size()) s.stepDepth = 0;
}

// The record at index as a reader sees it: a bound record carries its latest step numbers.
ProgressRecord record_view(const ProgressState &s, size_t index) {
  ProgressRecord r = s.stack[index];
  if (s.stepDepth == index + 1) {
    r.progress = s.stepProgress.load(std::memory_order_relaxed);
    r.block = s.stepBlock.load(std::memory_order_relaxed);
    r.timeRemaining = s.stepTime.load(std::memory_order_relaxed);
  }
  return r;
}

// Runs f on the top record under the exclusive lock; an empty stack is logged with name.
template <typename F>
int with_top(const char *name, F &&f) {
  ProgressState &s = state();
  {
    std::unique_lock<std::shared_mutex> lock(s.lock);
    if (!s.stack.empty()) {
      f(s.stack.back());
      sync_step_locked(s);
      return 0;
    }
  }
  print_message("%s: invalid state", name);
  return kVKStatusFailed;
}

// The fraction of a record without a total: hosts show no bar.
constexpr double kUnknownFraction = -1;

double fraction_of(const ProgressRecord &r) {
  if (r.total <= 0) return kUnknownFraction;
  double f = static_cast<double>(r.progress) / static_cast<double>(r.total);
  return std::clamp(f, 0.0, 1.0);
}

std::string format_unsigned(uint64_t v, const char *locale) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::to_string(v);
  return cx_format_integer(static_cast<int64_t>(v), locale);
}

std::string format_size(int64_t v, const char *locale) {
  return format_byte_count(v < 0 ? 0 : static_cast<uint64_t>(v), locale);
}

std::string module_code_text(uint32_t code) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = static_cast<unsigned char>(code >> shift);
    // Codes are ASCII; anything else must not put control bytes or broken UTF-8 in a text.
    out += (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == 0 ? static_cast<char>(c) : '?';
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' ||
                          out.back() == '\r' || out.back() == '\0')) {
    out.pop_back();
  }
  // An embedded NUL (a code shorter than four letters written the wrong way round) reads as
  // a blank.
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

struct Phases {
  uint64_t index;
  uint64_t count;
};

std::string expand(const ProgressRecord &r, const std::string &tmpl, Phases phases, const char *locale) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  for (size_t i = 0; i < tmpl.size(); i++) {
    char c = tmpl[i];
    if (c != '$' || i + 1 >= tmpl.size()) {
      out += c;
      continue;
    }
    char k = tmpl[i + 1];
    bool used = true;
    switch (k) {
      case 'b': out += format_unsigned(r.block, locale); break;
      case 'B': out += format_unsigned(r.endBlock, locale); break;
      case 'p': out += cx_format_integer(r.progress, locale); break;
      case 'P': out += cx_format_integer(r.total, locale); break;
      case 'z': out += format_size(r.progress, locale); break;
      case 'Z': out += format_size(r.total, locale); break;
      case 'c': out += cx_format_integer(r.count, locale); break;
      case 't': out += module_code_text(r.moduleCode); break;
      case 'R': out += format_time_remaining(r.timeRemaining); break;
      case 'e': out += format_unsigned(phases.index + 1, locale); break;
      case 'E': out += format_unsigned(phases.count, locale); break;
      case '$': out += '$'; break;
      case 'v':
      case 'V': {
        char d = i + 2 < tmpl.size() ? tmpl[i + 2] : '\0';
        if (d < '0' || d > '3') {
          used = false;
          break;
        }
        int64_t v = r.values[d - '0'];
        out += k == 'v' ? cx_format_integer(v, locale) : format_size(v, locale);
        i++;  // the digit
        break;
      }
      default: used = false; break;
    }
    if (used) {
      i++;  // the letter
    } else {
      out += c;  // the "$"; the letter is copied on the next round
    }
  }
  return out;
}

// Returns the larger of f and the last fraction handed out, and remembers it.
double never_decreasing(std::atomic<double> &last, double f) {
  double seen = last.load(std::memory_order_relaxed);
  while (f > seen && !last.compare_exchange_weak(seen, f, std::memory_order_relaxed)) {
  }
  return std::max(f, seen);
}

int set_text(std::string &target, const char *text) {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  target = text != nullptr ? text : "";
  return 0;
}

// Replaces each "%u" of a translated phrase with the next number, in full 64-bit width.
std::string fill_numbers(const char *phrase, std::initializer_list<uint64_t> numbers) {
  const char *format = lstr_format(phrase);
  std::string out;
  auto next = numbers.begin();
  for (const char *p = format; *p != '\0'; p++) {
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      p++;
    } else if (p[0] == '%' && p[1] == 'u') {
      if (next != numbers.end()) out += std::to_string(*next++);
      p++;
    } else {
      out += *p;
    }
  }
  return out;
}

int64_t whole_seconds(double x, bool round) {
  if (!std::isfinite(x) || x < 0) return 0;
  if (round) x = std::floor(x + 0.5);
  if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(x);
}

}  // namespace

// ---- Record stack.

int be_progress_push(int64_t progress, int64_t total) {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  ProgressRecord r;
  r.progress = progress;
  r.total = total;
  s.stack.push_back(std::move(r));
  return 0;
}

int be_progress_pop() {
  ProgressState &s = state();
  {
    std::unique_lock<std::shared_mutex> lock(s.lock);
    if (!s.stack.empty()) {
      s.stack.pop_back();
      unbind_gone_locked(s);
      return 0;
    }
  }
  print_message("%s: invalid state", "be_progress_pop");
  return kVKStatusFailed;
}

ProgressScope::ProgressScope(int64_t progress, int64_t total) {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  ProgressRecord r;
  r.progress = progress;
  r.total = total;
  s.stack.push_back(std::move(r));
  generation_ = s.generation;
  depth_ = s.stack.size();
}

ProgressScope::~ProgressScope() {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  // Records pushed above ours and never popped go with it.
  if (s.generation == generation_ && s.stack.size() >= depth_) s.stack.resize(depth_ - 1);
  unbind_gone_locked(s);
}

int be_set_progress(int64_t progress) {
  return with_top("be_set_progress", [&](ProgressRecord &r) { r.progress = progress; });
}

int be_set_progress2(int64_t progress, int64_t total) {
  return with_top("be_set_progress2", [&](ProgressRecord &r) {
    r.progress = progress;
    r.total = total;
  });
}

int be_increment_progress() {
  return with_top("be_increment_progress", [](ProgressRecord &r) { r.progress++; });
}

int be_increment_progress_by(int64_t n) {
  return with_top("be_increment_progress_by", [&](ProgressRecord &r) { r.progress += n; });
}

int be_set_block(uint64_t block) {
  return with_top("be_set_block", [&](ProgressRecord &r) { r.block = block; });
}

int be_set_end_block(uint64_t block) {
  return with_top("be_set_end_block", [&](ProgressRecord &r) { r.endBlock = block; });
}

int be_set_time_remaining(double seconds) {
  return with_top("be_set_time_remaining", [&](ProgressRecord &r) { r.timeRemaining = seconds; });
}

int be_set_fmid(uint32_t code) {
  return with_top("be_set_fmid", [&](ProgressRecord &r) { r.moduleCode = code; });
}

int be_set_count(int32_t count) {
  return with_top("be_set_count", [&](ProgressRecord &r) { r.count = count; });
}

int be_set_value(int index, int64_t value) {
  if (index < 0 || index > 3) return kVKStatusFailed;
  return with_top("be_set_value", [&](ProgressRecord &r) { r.values[index] = value; });
}

int be_value_increment(int index, int64_t n) {
  if (index < 0 || index > 3) return kVKStatusFailed;
  return with_top("be_value_increment", [&](ProgressRecord &r) { r.values[index] += n; });
}

int be_set_label(const char *text) {
  return with_top("be_set_label", [&](ProgressRecord &r) { r.label = text != nullptr ? text : ""; });
}

// Formats a label or summary; a format that fails logs "<who>: bad format" and gives "".
static std::string format_or_log(const char *who, const char *format, va_list args) {
  std::string text;
  if (format == nullptr || !cx_vformat(text, format, args)) {
    print_message("%s: bad format \"%s\"", who, format != nullptr ? format : "");
    text.clear();
  }
  return text;
}

int be_printf_label(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_or_log("be_printf_label", format, args);
  va_end(args);
  return with_top("be_printf_label", [&](ProgressRecord &r) { r.label = std::move(text); });
}

int be_set_step(int64_t progress, uint64_t block, double secondsRemaining) {
  return with_top("be_set_step", [&](ProgressRecord &r) {
    r.progress = progress;
    r.block = block;
    r.timeRemaining = secondsRemaining;
  });
}

int be_bind_step() {
  ProgressState &s = state();
  {
    std::unique_lock<std::shared_mutex> lock(s.lock);
    if (!s.stack.empty()) {
      s.stepDepth = s.stack.size();
      sync_step_locked(s);
      return 0;
    }
  }
  print_message("%s: invalid state", "be_bind_step");
  return kVKStatusFailed;
}

void be_step(int64_t progress, uint64_t block, double secondsRemaining) {
  ProgressState &s = state();
  s.stepProgress.store(progress, std::memory_order_relaxed);
  s.stepBlock.store(block, std::memory_order_relaxed);
  s.stepTime.store(secondsRemaining, std::memory_order_relaxed);
}

// ---- Summary and phases.

int be_set_summary(const char *text) { return set_text(state().summary, text); }

int be_printf_summary(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_or_log("be_printf_summary", format, args);
  va_end(args);
  return set_text(state().summary, text.c_str());
}

void be_set_phases(uint64_t count) {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  s.phaseCount = count;
  s.phaseIndex = 0;
  s.subTotal = 0;
  s.subCount = 0;
}

void be_next_phase() {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  s.phaseIndex++;
}

void be_set_substeps(uint32_t n) {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  s.subTotal = n;
  s.subCount = 0;
}

void be_next_substep() {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  s.subCount++;
}

void be_reset() {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  s.flags[kBeAbortRequested].store(false, std::memory_order_release);
  s.flags[kBeFinishEarlyRequested].store(false, std::memory_order_release);
  s.flags[kBeSuspendRequested].store(false, std::memory_order_release);
  // No operation is running when this is called, so no record may outlive it: a step that
  // missed its pop would otherwise show its label and fraction in every later operation.
  s.stack.clear();
  s.stepDepth = 0;
  s.generation++;
  s.summary.clear();
  s.lastFraction.store(0, std::memory_order_relaxed);
  s.phaseCount = 0;
  s.phaseIndex = 0;
  s.subTotal = 0;
  s.subCount = 0;
}

void be_get_progress(BeProgressReport *out, const char *locale) {
  if (out == nullptr) return;
  ProgressState &s = state();
  std::shared_lock<std::shared_mutex> lock(s.lock);
  Phases phases{s.phaseIndex, s.phaseCount};
  if (s.phaseCount != 0) {
    if (!s.stack.empty()) {
      const ProgressRecord r = record_view(s, 0);
      out->detail = expand(r, r.label, phases, locale);
      out->stepFraction = fraction_of(r);
      out->summary = expand(r, s.summary, phases, locale);
    } else {
      out->detail.clear();
      out->stepFraction = -1;
      out->summary = expand(ProgressRecord(), s.summary, phases, locale);
    }
    double within;
    if (s.subTotal != 0 && s.phaseCount >= 2) {
      within = static_cast<double>(s.subCount) / static_cast<double>(s.subTotal);
    } else {
      within = std::max(out->stepFraction, 0.0);
    }
    double f = (static_cast<double>(s.phaseIndex) + within) / static_cast<double>(s.phaseCount);
    out->fraction = never_decreasing(s.lastFraction, std::clamp(f, 0.0, 1.0));
    return;
  }
  if (!s.stack.empty()) {
    const ProgressRecord r = record_view(s, s.stack.size() - 1);
    out->detail = expand(r, r.label, phases, locale);
    out->summary = out->detail;
    out->stepFraction = fraction_of(r);
    out->fraction = out->stepFraction;
    return;
  }
  out->summary.clear();
  out->detail.clear();
  out->fraction = -1;
  out->stepFraction = -1;
}

// ---- Engine state and flags.

int be_engine_state_public(int internalState) {
  switch (internalState) {
    case kBeStateIdle: return 0;
    case kBeStateReloadingMedia: return 1;
    case kBeStateScanning: return 2;
    case kBeStateRecovering: return 3;
    case kBeStateLoadingTreeInfo: return 4;
    case kBeStateCloning: return 5;
    case kBeStateFormatting: return 6;
    case kBeStateTesting: return 7;
    default: return kVKStatusFailed;
  }
}

int be_set_engine_state(int internalState) {
  if (be_engine_state_public(internalState) < 0) return kVKStatusFailed;
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  s.engineState.store(internalState, std::memory_order_release);
  return 0;
}

int be_get_engine_state() { return state().engineState.load(std::memory_order_acquire); }

int be_get_public_engine_state() { return be_engine_state_public(be_get_engine_state()); }

bool be_get_flag(BeFlag flag) {
  if (flag < 0 || flag >= kBeFlagCount) return false;
  return state().flags[flag].load(std::memory_order_acquire);
}

void be_set_flag(BeFlag flag, bool on) {
  if (flag < 0 || flag >= kBeFlagCount) return;
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  s.flags[flag].store(on, std::memory_order_release);
}

bool be_request_abort() {
  be_set_flag(kBeAbortRequested, true);
  return true;
}

namespace {
bool request_if_allowed(BeFlag request, BeFlag allowed) {
  ProgressState &s = state();
  std::unique_lock<std::shared_mutex> lock(s.lock);
  if (!s.flags[allowed].load(std::memory_order_relaxed)) return false;
  s.flags[request].store(true, std::memory_order_release);
  return true;
}
}  // namespace

bool be_request_finish_early() { return request_if_allowed(kBeFinishEarlyRequested, kBeFinishEarlyAllowed); }

bool be_request_suspend() { return request_if_allowed(kBeSuspendRequested, kBeSuspendAllowed); }

// ---- Time remaining.

double cx_clock_get() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void rate_estimator_init(RateEstimator *re, double (*clock)(void *arg), void *clockArg) {
  if (re == nullptr) return;
  *re = RateEstimator();
  re->clock = clock;
  re->clockArg = clockArg;
}

double rate_estimate(RateEstimator *re, uint64_t position, uint64_t end) {
  if (re == nullptr) return 0;
  double now = re->clock != nullptr ? re->clock(re->clockArg) : cx_clock_get();
  if (!(re->lastTime > 0)) {
    re->lastTime = now;
    re->lastPosition = position;
  } else if (now - re->lastTime > 0 && now - re->lastTime >= re->minInterval) {
    if (position >= re->lastPosition) {
      double r = static_cast<double>(position - re->lastPosition) / (now - re->lastTime);
      uint64_t rate = r >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(r);
      re->samples++;
      re->rateSum = rate > std::numeric_limits<uint64_t>::max() - re->rateSum
                        ? std::numeric_limits<uint64_t>::max()
                        : re->rateSum + rate;
      uint64_t mean = re->rateSum / re->samples;
      // A mean below one unit per second tells nothing yet: the last estimate stands.
      if (mean != 0 && end > position) re->estimate = static_cast<double>((end - position) / mean);
    }
    // A position that went back (a re-read) starts a new interval without a sample.
    re->lastTime = now;
    re->lastPosition = position;
  }
  if (end <= position) re->estimate = 0;
  return re->estimate;
}

std::string format_byte_count(uint64_t count, const char *locale) {
  std::string out;
  cx_format_byte_count(count, 0, out, locale);
  for (const char *unit : {lstr_text("bytes"), lstr_text("byte")}) {
    const std::string word = std::string(" ") + unit;
    if (out.size() > word.size() && out.compare(out.size() - word.size(), word.size(), word) == 0) {
      out.replace(out.size() - word.size() + 1, std::string::npos, lstr(unit));
      break;
    }
  }
  return out;
}

std::string format_time_remaining(double x) {
  uint64_t secs = static_cast<uint64_t>(whole_seconds(x, false));
  uint64_t days = secs / 86400;
  uint64_t hours = (secs % 86400) / 3600;
  uint64_t minutes = (secs % 3600) / 60;
  uint64_t seconds = secs % 60;
  if (days >= 1) {
    uint64_t h = minutes >= 30 ? hours + 1 : hours;
    if (days >= 2 && h >= 2) return fill_numbers("%u days, %u hours", {days, h});
    if (days == 1 && h >= 2) return fill_numbers("1 day, %u hours", {h});
    if (days >= 2) return fill_numbers("%u days", {days});
    return fill_numbers("1 day", {});
  }
  if (hours >= 1) {
    uint64_t m = seconds >= 30 ? minutes + 1 : minutes;
    if (hours >= 2 && m >= 2) return fill_numbers("%u hours, %u minutes", {hours, m});
    if (hours == 1 && m >= 2) return fill_numbers("1 hour, %u minutes", {m});
    if (hours >= 2) return fill_numbers("%u hours", {hours});
    return fill_numbers("1 hour", {});
  }
  if (minutes >= 2) {
    if (seconds >= 30 && minutes < 15) return fill_numbers("About %u minutes", {minutes + 1});
    return fill_numbers("%u minutes", {minutes});
  }
  if (minutes == 1) {
    if (seconds < 30) return fill_numbers("About a minute", {});
    return fill_numbers("About %u minutes", {2});
  }
  if (seconds < 30) return fill_numbers("A few seconds", {});
  return fill_numbers("About a minute", {});
}

std::string format_clock(double x) {
  long long secs = whole_seconds(x, true);
  if (secs < 60) return cx_format("0:%02lld", secs);
  if (secs < 3600) return cx_format("%lld:%02lld", secs / 60, secs % 60);
  return cx_format("%lld:%02lld:%02lld", secs / 3600, (secs % 3600) / 60, secs % 60);
}

// ---- Shared with the other foundation modules and tests.

std::shared_mutex &be_progress_lock() { return state().lock; }
