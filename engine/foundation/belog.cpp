// The engine log and the error accumulator.
//
// Lines are formatted outside the file lock and written with one fwrite and fflush under it,
// so lines never interleave. A message longer than the line limit is preceded by a notice
// line and written cut, so the notice never replaces the message.
#include "foundation/belog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Messages longer than this are cut to it, less the length of any errno text, and the timestamp
// and channel prefix are not counted.
constexpr size_t kLineLimit = 65535;    // bytes of one formatted message
constexpr size_t kChannelLimit = 99;    // bytes of one channel name
// While six channels are open, further pushes only bump the calling thread's t_ignoredPushes.
constexpr int kMaxChannels = 6;
// Once 16 entries exist, a new code is dropped, but a repeat of the last code still raises its
// count.
constexpr int kMaxErrors = 16;
// belog_rotate walks copies from this number down to 0, so a copy numbered 20 is always removed.
constexpr int kRotateMaxCopies = 20;

// The channel list is shared by all threads, so every line's prefix shows every open channel,
// while owner lets trace_pop remove only a channel its own thread pushed.
struct Channel {
  std::string name;
  std::thread::id owner;
};

// All fields are guarded by mutex. headerWritten is cleared by belog_set_file and belog_reset but
// not by belog_reopen, so a reopen continues without a new header.
struct LogState {
  std::mutex mutex;
  std::string logPath;
  std::string programPath;
  FILE *file = nullptr;
  bool headerWritten = false;
  std::chrono::system_clock::time_point startTime;
  std::vector<Channel> channels;
};

LogState &log_state() {
  static LogState state;
  return state;
}

std::atomic<bool> g_console{true};

// Pushes past the sixth are ignored; each thread counts its own so that its pops match.
thread_local int t_ignoredPushes = 0;

// One run of consecutive identical codes: codes 5, 5, 7 give {5,2} and {7,1}.
struct ErrorEntry {
  int code;
  int count;
};

struct ErrorState {
  std::mutex mutex;
  ErrorEntry entries[kMaxErrors];
  int n = 0;
};

ErrorState &error_state() {
  static ErrorState state;
  return state;
}

void close_locked(LogState &s) {
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
}

void write_header_locked(LogState &s) {
  // The prefix's elapsed time is measured from here, that is from the first open after the path
  // was set.
  s.startTime = std::chrono::system_clock::now();
  std::time_t now = std::chrono::system_clock::to_time_t(s.startTime);
  char when[64] = "";
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", &local);  // ctime's layout
  }
  struct stat st {};
  const std::string &program = s.programPath.empty() ? std::string("/proc/self/exe") : s.programPath;
  // On failure the owner, group and mode are printed as zeros.
  if (stat(program.c_str(), &st) != 0) std::memset(&st, 0, sizeof st);
  std::fprintf(s.file, "Log started at %s", when);
  std::fprintf(s.file, "Program=\"%s\"\n", s.programPath.c_str());
  std::fprintf(s.file, "Owner=%d, group=%d, mode=%o\n", static_cast<int>(st.st_uid),
               static_cast<int>(st.st_gid), static_cast<unsigned>(st.st_mode));
  std::fflush(s.file);
  s.headerWritten = true;
}

bool open_locked(LogState &s) {
  if (s.file != nullptr) return true;
  // With no path set every message is dropped.
  if (s.logPath.empty()) return false;
  // Appends, and the "e" flag asks glibc to set close-on-exec.
  s.file = std::fopen(s.logPath.c_str(), "abe");
  if (s.file == nullptr) return false;
  if (!s.headerWritten) write_header_locked(s);
  return true;
}

std::string prefix_locked(const LogState &s) {
  auto elapsed = std::chrono::system_clock::now() - s.startTime;
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) ms = 0;
  // 61005 ms since the header gives "    61.005 ", followed by each channel name and a space.
  std::string out = cx_format("%6lld.%03lld ", ms / 1000, ms % 1000);
  for (const Channel &c : s.channels) {
    out += c.name;
    out += ' ';
  }
  return out;
}

void write_line_locked(LogState &s, const std::string &text) {
  std::string line = prefix_locked(s);
  line += text;
  // One trailing newline is dropped and exactly one is added, so "x\n" and "x" both end as "x\n".
  if (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), s.file);
  std::fflush(s.file);
}

// Formats, cuts to the line limit (leaving room for an errno text), then writes.
void log_message(const char *format, va_list args, int savedErrno, bool withErrno) {
  std::string text;
  cx_vformat(text, format, args);
  std::string errnoText;
  if (withErrno && savedErrno != 0) {
    errnoText = ": ";
    errnoText += std::strerror(savedErrno);
  }
  bool cut = false;
  size_t room = kLineLimit - errnoText.size();
  if (text.size() > room) {
    cx_utf8_cut(text, room);
    cut = true;
  }
  if (!errnoText.empty()) {
    // The errno text must follow the message on the same line, not after its newline.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    text += errnoText;
  }
  LogState &s = log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!open_locked(s)) return;
  // The notice goes before the cut message, so both lines appear.
  if (cut) write_line_locked(s, "print buffer too small");
  write_line_locked(s, text);
}

void accumulate(int code) {
  ErrorState &e = error_state();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.n > 0 && e.entries[e.n - 1].code == code) {
    e.entries[e.n - 1].count++;
  } else if (e.n < kMaxErrors) {
    e.entries[e.n++] = ErrorEntry{code, 1};
  }
}

}  // namespace

void belog_set_program(const char *path) {
  LogState &s = log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.programPath = path != nullptr ? path : "";
}

void belog_set_file(const char *path) {
  LogState &s = log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  close_locked(s);
  s.headerWritten = false;
  s.logPath = path != nullptr ? path : "";
}

std::string belog_get_file() {
  LogState &s = log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.logPath;
}

std::string belog_copy_name(const std::string &path, int n) {
  if (n == 0) return path;
  // The dot counts as an extension only when no '/' follows it: "logs/run.txt", 2 gives
  // "logs/run-2.txt", while "a.d/log", 2 gives "a.d/log-2".
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
  }
  return path + "-" + std::to_string(n);
}

std::string belog_copy_path(int n) {
  return belog_copy_name(belog_get_file(), n);
}

void belog_rotate(const char *path, int keep) {
  if (path == nullptr || *path == '\0') return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  std::string base(path);
  // Copies go from highest to lowest so that each rename targets a name already cleared. With keep
  // 2, copies 20 to 2 are removed, copy 1 becomes 2 and the file itself becomes copy 1. With keep
  // 0 even the file is removed. Errors are ignored.
  for (int n = kRotateMaxCopies; n >= 0; n--) {
    std::string from = belog_copy_name(base, n);
    if (n < kRotateMaxCopies && n < keep) {
      std::filesystem::rename(from, belog_copy_name(base, n + 1), ec);
    }
    std::filesystem::remove(from, ec);
  }
}

void belog_reopen() {
  LogState &s = log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A log that was never opened stays closed until the next message opens it.
  if (s.file == nullptr) return;
  close_locked(s);
  open_locked(s);
}

void belog_close() {
  LogState &s = log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  close_locked(s);
}

void print_message(const char *format, ...) {
  // errno is saved before formatting and restored afterwards, so logging leaves the caller's errno
  // unchanged.
  int saved = errno;
  va_list args;
  va_start(args, format);
  log_message(format, args, saved, false);
  va_end(args);
  errno = saved;
}

void print_message_errno(const char *format, ...) {
  int saved = errno;
  va_list args;
  va_start(args, format);
  log_message(format, args, saved, true);
  va_end(args);
  errno = saved;
}

void belog_set_console(bool on) { g_console.store(on, std::memory_order_relaxed); }

void trace_report(const char *format, ...) {
  int saved = errno;
  std::string text;
  va_list args;
  va_start(args, format);
  cx_vformat(text, format, args);
  va_end(args);
  if (g_console.load(std::memory_order_relaxed)) {
    // The console copy is the bare text, without timestamp or channels.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  // The log line carries NBTrace as its last channel unless six channels are already open.
  trace_push("NBTrace");
  print_message("%s", text.c_str());
  trace_pop();
  errno = saved;
}

void trace_push(const char *name) {
  LogState &s = log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (static_cast<int>(s.channels.size()) >= kMaxChannels) {
    t_ignoredPushes++;
    return;
  }
  Channel c;
  c.name = name != nullptr ? name : "";
  cx_utf8_cut(c.name, kChannelLimit);
  c.owner = std::this_thread::get_id();
  s.channels.push_back(std::move(c));
}

void trace_pop() {
  // Pops first cancel this thread's ignored pushes, keeping pushes and pops paired.
  if (t_ignoredPushes > 0) {
    t_ignoredPushes--;
    return;
  }
  LogState &s = log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::thread::id me = std::this_thread::get_id();
  // Scans from the end, so the thread's most recent push is removed; a thread without channels
  // removes nothing.
  for (size_t i = s.channels.size(); i-- > 0;) {
    if (s.channels[i].owner == me) {
      s.channels.erase(s.channels.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void add_error(int code) {
  print_message("add_error: %d", code);
  // Also echoed to the console, unlike add_error_errno.
  trace_report("%s: %d\n", "add_error", code);
  accumulate(code);
}

void add_error_errno(int code) {
  int saved = errno;
  print_message("add_error_errno: %d %d", code, saved);
  // The code and errno are folded into one entry: code 3 with errno 2 gives 2003.
  accumulate(code + saved * 1000);
  errno = saved;
}

void error_clear() {
  ErrorState &e = error_state();
  std::lock_guard<std::mutex> lock(e.mutex);
  // Only the count is reset; old entries are overwritten by later errors.
  e.n = 0;
}

int error_count() {
  ErrorState &e = error_state();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.n;
}

std::string error_text() {
  ErrorState &e = error_state();
  std::lock_guard<std::mutex> lock(e.mutex);
  std::string out = "[";
  for (int i = 0; i < e.n; i++) {
    const char *sep = i == 0 ? "" : " ";
    if (e.entries[i].count < 2) {
      out += cx_format("%s%d", sep, e.entries[i].code);
    } else {
      // Entries {5,2} and {7,1} give "[2*5 7]".
      out += cx_format("%s%d*%d", sep, e.entries[i].count, e.entries[i].code);
    }
  }
  out += "]";
  return out;
}

void belog_reset() {
  {
    LogState &s = log_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    close_locked(s);
    s.logPath.clear();
    s.programPath.clear();
    s.headerWritten = false;
    s.channels.clear();
  }
  // Only the calling thread's ignored-push count is reset.
  t_ignoredPushes = 0;
  error_clear();
  belog_set_console(true);
}
