// Card access through the desktop's disk service (see udisks.h).
#include "platform/linux/udisks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_format.h"

namespace CX {

namespace {

constexpr const char *kService = "org.freedesktop.UDisks2";
constexpr const char *kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char *kManagerIface = "org.freedesktop.UDisks2.Manager";
constexpr const char *kBlockIface = "org.freedesktop.UDisks2.Block";
constexpr const char *kBlockPrefix = "/org/freedesktop/UDisks2/block_devices/";
constexpr int kResolveTimeoutMs = 10000;
constexpr int kDefaultOpenTimeoutMs = 120000;
constexpr int kStepMs = 100;                 // a waiting request looks for a cancel this often
constexpr int kRememberFailureMs = 10000;    // one action asks once
constexpr int kRememberRefusalMs = 60000;    // a refused prompt does not come back at every reload

using Clock = std::chrono::steady_clock;

struct Kept {
  int fd = -1;
  dev_t dev = 0;   // what the path led to when the descriptor was handed over
  ino_t ino = 0;
};

struct Remembered {
  UDisksResult result;
  Clock::time_point when;
};

struct State {
  std::mutex requestLock;  // one request at a time: a second open of the card waits for the first
  std::mutex lock;         // guards the maps
  std::map<std::string, Kept> kept;  // key: kind + path
  std::map<std::string, Remembered> last;
};

// Outside the state, so that a signal handler may bump it.
std::atomic<uint64_t> g_cancelGeneration{0};

State &state() {
  static State *s = new State;  // lives to the end: descriptors may be asked for at exit
  return *s;
}

std::string kind_key(const std::string &path, int flags) {
  std::string key = (flags & O_ACCMODE) == O_RDONLY ? "r" : (flags & O_ACCMODE) == O_WRONLY ? "w" : "rw";
  if (flags & O_DIRECT) key += "d";
  return key + ":" + path;
}

// What path leads to now: the device number for a device, else file system and inode.
bool identity(const struct stat &st, dev_t *dev, ino_t *ino) {
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    *dev = st.st_rdev;
    *ino = 0;
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

bool path_identity(const std::string &path, dev_t *dev, ino_t *ino) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && identity(st, dev, ino);
}

bool fd_identity(int fd, dev_t *dev, ino_t *ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && identity(st, dev, ino);
}

int env_int(const char *name, int fallback) {
  const char *v = std::getenv(name);
  if (!v || !*v) return fallback;
  char *end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n > 0 && n <= 3600 * 1000) ? static_cast<int>(n) : fallback;
}

struct Bus {
  sd_bus *bus = nullptr;
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

// Connects to the bus of the service. False with *result set.
bool connect(Bus *b, UDisksResult *result) {
  const char *address = std::getenv(kUDisksBusEnv);
  int r;
  if (address && *address) {
    r = sd_bus_new(&b->bus);
    if (r >= 0) r = sd_bus_set_address(b->bus, address);
    if (r >= 0) r = sd_bus_set_bus_client(b->bus, 1);
    if (r >= 0) r = sd_bus_start(b->bus);
  } else {
    r = sd_bus_open_system(&b->bus);
  }
  if (r >= 0) r = sd_bus_set_method_call_timeout(b->bus, static_cast<uint64_t>(kResolveTimeoutMs) * 1000);
  if (r < 0) {
    result->outcome = UDisksOutcome::NoBus;
    result->detail = std::strerror(-r);
    return false;
  }
  return true;
}

struct Pending {
  bool done = false;
  sd_bus_message *reply = nullptr;
  ~Pending() { sd_bus_message_unref(reply); }
};

int on_reply(sd_bus_message *m, void *userdata, sd_bus_error *) {
  auto *p = static_cast<Pending *>(userdata);
  p->done = true;
  p->reply = sd_bus_message_ref(m);
  return 1;
}

bool name_is(const sd_bus_error *e, const char *name) { return e->name && std::strcmp(e->name, name) == 0; }

// Sorts an error reply. UnknownMethod is left to the caller (older services).
UDisksOutcome classify(const sd_bus_error *e) {
  if (!e->name) return UDisksOutcome::Failed;
  if (std::strncmp(e->name, "org.freedesktop.UDisks2.Error.NotAuthorized", 43) == 0)
    return UDisksOutcome::Refused;
  if (name_is(e, "org.freedesktop.DBus.Error.ServiceUnknown") ||
      name_is(e, "org.freedesktop.DBus.Error.NameHasNoOwner"))
    return UDisksOutcome::NoService;
  if (name_is(e, SD_BUS_ERROR_TIMEOUT) || name_is(e, SD_BUS_ERROR_NO_REPLY))
    return UDisksOutcome::TimedOut;
  if (name_is(e, SD_BUS_ERROR_UNKNOWN_OBJECT) || name_is(e, "org.freedesktop.UDisks2.Error.NotFound"))
    return UDisksOutcome::UnknownDevice;
  return UDisksOutcome::Failed;
}

// Sends call and waits for its answer in short steps. True with *reply (owned by the caller)
// for a method return; false with *result set otherwise; *unknownMethod tells an older service.
bool call(sd_bus *bus, sd_bus_message *msg, int timeoutMs, uint64_t generation,
          sd_bus_message **reply, UDisksResult *result, bool *unknownMethod = nullptr) {
  Pending pending;
  sd_bus_slot *slot = nullptr;
  int r = sd_bus_call_async(bus, &slot, msg, on_reply, &pending, static_cast<uint64_t>(timeoutMs) * 1000);
  if (r < 0) {
    result->outcome = UDisksOutcome::NoBus;
    result->detail = std::strerror(-r);
    return false;
  }
  // The bus's own timeout ends the call; the deadline here is a second guard.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs + 1000);
  while (!pending.done) {
    if (g_cancelGeneration.load() != generation) {
      sd_bus_slot_unref(slot);
      result->outcome = UDisksOutcome::Cancelled;
      result->detail = "cancelled";
      return false;
    }
    if (Clock::now() > deadline) {
      sd_bus_slot_unref(slot);
      result->outcome = UDisksOutcome::TimedOut;
      result->detail = "no answer";
      return false;
    }
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      sd_bus_slot_unref(slot);
      result->outcome = UDisksOutcome::NoBus;
      result->detail = std::strerror(-r);
      return false;
    }
    if (r > 0) continue;
    r = sd_bus_wait(bus, static_cast<uint64_t>(kStepMs) * 1000);
    if (r < 0 && r != -EINTR) {
      sd_bus_slot_unref(slot);
      result->outcome = UDisksOutcome::NoBus;
      result->detail = std::strerror(-r);
      return false;
    }
  }
  sd_bus_slot_unref(slot);
  const sd_bus_error *e = sd_bus_message_get_error(pending.reply);
  if (e) {
    if (unknownMethod) *unknownMethod = name_is(e, SD_BUS_ERROR_UNKNOWN_METHOD);
    result->outcome = classify(e);
    result->detail = cx_format("%s%s%s", e->name ? e->name : "error", e->message ? ": " : "",
                               e->message ? e->message : "");
    return false;
  }
  *reply = sd_bus_message_ref(pending.reply);
  return true;
}

struct Msg {
  sd_bus_message *m = nullptr;
  ~Msg() { sd_bus_message_unref(m); }
};

// The object name the service gives a kernel device name ("sdb" ...): letters, digits and
// '_' stand, any other byte becomes _xx.
std::string object_path_for(const std::string &path) {
  char resolved[PATH_MAX];
  std::string real = ::realpath(path.c_str(), resolved) ? resolved : path;
  std::string base = real.substr(real.rfind('/') + 1);
  std::string out = kBlockPrefix;
  for (unsigned char c : base) {
    if (std::isalnum(c) || c == '_') out += static_cast<char>(c);
    else out += cx_format("_%02x", c);
  }
  return out;
}

// The service's block object for path: ResolveDevice, or the usual name on services without it.
bool resolve(sd_bus *bus, const std::string &path, uint64_t generation, std::string *object,
             UDisksResult *result) {
  Msg msg, reply;
  int r = sd_bus_message_new_method_call(bus, &msg.m, kService, kManagerPath, kManagerIface, "ResolveDevice");
  if (r >= 0) r = sd_bus_message_append(msg.m, "a{sv}", 1, "path", "s", path.c_str());
  if (r >= 0) r = sd_bus_message_append(msg.m, "a{sv}", 0);
  if (r < 0) {
    result->outcome = UDisksOutcome::Failed;
    result->detail = std::strerror(-r);
    return false;
  }
  bool unknownMethod = false;
  if (!call(bus, msg.m, kResolveTimeoutMs, generation, &reply.m, result, &unknownMethod)) {
    if (!unknownMethod) return false;
    *object = object_path_for(path);
    return true;
  }
  const char *found = nullptr;
  r = sd_bus_message_enter_container(reply.m, 'a', "o");
  if (r >= 0) r = sd_bus_message_read(reply.m, "o", &found);
  if (r <= 0 || !found) {
    result->outcome = UDisksOutcome::UnknownDevice;
    result->detail = "the service does not know this device";
    return false;
  }
  *object = found;
  return true;
}

const char *mode_of(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY: return "r";
    case O_WRONLY: return "w";
    default: return "rw";
  }
}

// Asks the block object for the descriptor. -1 with *result set.
int open_device(sd_bus *bus, const std::string &object, int flags, int timeoutMs, uint64_t generation,
                UDisksResult *result) {
  const int extra = flags & (O_DIRECT | O_EXCL);
  Msg msg, reply;
  int r = sd_bus_message_new_method_call(bus, &msg.m, kService, object.c_str(), kBlockIface, "OpenDevice");
  if (r >= 0) r = sd_bus_message_append(msg.m, "s", mode_of(flags));
  if (r >= 0) {
    r = extra ? sd_bus_message_append(msg.m, "a{sv}", 2, "auth.no_user_interaction", "b", 0, "flags", "i", extra)
              : sd_bus_message_append(msg.m, "a{sv}", 1, "auth.no_user_interaction", "b", 0);
  }
  if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(msg.m, 1);
  if (r < 0) {
    result->outcome = UDisksOutcome::Failed;
    result->detail = std::strerror(-r);
    return -1;
  }
  bool unknownMethod = false;
  if (!call(bus, msg.m, timeoutMs, generation, &reply.m, result, &unknownMethod)) {
    if (!unknownMethod) return -1;
    // An older service: OpenForRead and OpenForRestore take no open flags, so an exclusive or
    // direct descriptor cannot be had from it.
    if (extra || (flags & O_ACCMODE) == O_WRONLY) {
      result->outcome = UDisksOutcome::Failed;
      result->detail = "the disk service is too old to open the card this way";
      return -1;
    }
    Msg old;
    const char *method = (flags & O_ACCMODE) == O_RDONLY ? "OpenForRead" : "OpenForRestore";
    r = sd_bus_message_new_method_call(bus, &old.m, kService, object.c_str(), kBlockIface, method);
    if (r >= 0) r = sd_bus_message_append(old.m, "a{sv}", 1, "auth.no_user_interaction", "b", 0);
    if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(old.m, 1);
    if (r < 0 || !call(bus, old.m, timeoutMs, generation, &reply.m, result)) {
      if (r < 0) result->detail = std::strerror(-r);
      return -1;
    }
  }
  int given = -1;
  r = sd_bus_message_read(reply.m, "h", &given);
  int fd = r > 0 && given >= 0 ? ::fcntl(given, F_DUPFD_CLOEXEC, 3) : -1;
  if (fd < 0) {
    result->outcome = UDisksOutcome::Failed;
    result->detail = "the service's answer held no descriptor";
    return -1;
  }
  return fd;
}

void remember(const std::string &path, const UDisksResult &result) {
  std::lock_guard<std::mutex> g(state().lock);
  state().last[path] = Remembered{result, Clock::now()};
}

// A duplicate of the kept descriptor of this kind, or -1 (a kept one whose path leads
// elsewhere now is dropped).
int take_kept(const std::string &key, const std::string &path) {
  std::lock_guard<std::mutex> g(state().lock);
  auto it = state().kept.find(key);
  if (it == state().kept.end()) return -1;
  dev_t dev = 0;
  ino_t ino = 0;
  if (!path_identity(path, &dev, &ino) || dev != it->second.dev || ino != it->second.ino) {
    ::close(it->second.fd);
    state().kept.erase(it);
    return -1;
  }
  return ::fcntl(it->second.fd, F_DUPFD_CLOEXEC, 3);
}

// A recent failure for path, so that one action does not ask again and again.
bool recent_failure(const std::string &path, UDisksResult *out) {
  std::lock_guard<std::mutex> g(state().lock);
  auto it = state().last.find(path);
  if (it == state().last.end() || it->second.result.outcome == UDisksOutcome::Opened) return false;
  if (it->second.result.outcome == UDisksOutcome::Cancelled) return false;
  const int keepMs = it->second.result.outcome == UDisksOutcome::Refused ? kRememberRefusalMs : kRememberFailureMs;
  if (Clock::now() - it->second.when > std::chrono::milliseconds(keepMs)) return false;
  *out = it->second.result;
  return true;
}

}  // namespace

int udisks_open(const std::string &path, int flags, UDisksResult *out) {
  UDisksResult scratch;
  UDisksResult *result = out ? out : &scratch;
  *result = UDisksResult{};
  const bool keep = !(flags & O_EXCL);
  const std::string key = kind_key(path, flags);
  const uint64_t generation = g_cancelGeneration.load();
  std::lock_guard<std::mutex> serial(state().requestLock);
  if (keep) {
    int fd = take_kept(key, path);
    if (fd >= 0) {
      result->outcome = UDisksOutcome::Opened;
      return fd;
    }
  }
  if (recent_failure(path, result)) return -1;
  if (g_cancelGeneration.load() != generation) {
    result->outcome = UDisksOutcome::Cancelled;
    result->detail = "cancelled";
    return -1;
  }

  Bus bus;
  std::string object;
  int fd = -1;
  if (connect(&bus, result) && resolve(bus.bus, path, generation, &object, result)) {
    print_message("Asking the disk service for %s (%s)", path.c_str(), mode_of(flags));
    fd = open_device(bus.bus, object, flags, env_int(kUDisksTimeoutEnv, kDefaultOpenTimeoutMs), generation, result);
  }
  dev_t dev = 0, fdDev = 0;
  ino_t ino = 0, fdIno = 0;
  if (fd >= 0 && (!path_identity(path, &dev, &ino) || !fd_identity(fd, &fdDev, &fdIno) || dev != fdDev ||
                  ino != fdIno)) {
    ::close(fd);
    fd = -1;
    result->outcome = UDisksOutcome::Failed;
    result->detail = "the service handed over a descriptor of another device";
  }
  if (fd >= 0) {
    result->outcome = UDisksOutcome::Opened;
    result->detail.clear();
    if (keep) {
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (copy >= 0) {
        std::lock_guard<std::mutex> g(state().lock);
        state().kept[key] = Kept{copy, dev, ino};
      }
    }
  } else {
    print_message("The disk service did not open %s: %s", path.c_str(), result->detail.c_str());
  }
  remember(path, *result);
  return fd;
}

bool udisks_unmount(const std::string &path, UDisksResult *out) {
  UDisksResult scratch;
  UDisksResult *result = out ? out : &scratch;
  *result = UDisksResult{};
  const uint64_t generation = g_cancelGeneration.load();
  std::lock_guard<std::mutex> serial(state().requestLock);
  Bus bus;
  std::string object;
  if (!connect(&bus, result) || !resolve(bus.bus, path, generation, &object, result)) return false;
  print_message("Asking the disk service to unmount %s", path.c_str());
  Msg msg, reply;
  int r = sd_bus_message_new_method_call(bus.bus, &msg.m, kService, object.c_str(),
                                         "org.freedesktop.UDisks2.Filesystem", "Unmount");
  if (r >= 0) r = sd_bus_message_append(msg.m, "a{sv}", 1, "auth.no_user_interaction", "b", 0);
  if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(msg.m, 1);
  if (r < 0) {
    result->outcome = UDisksOutcome::Failed;
    result->detail = std::strerror(-r);
    return false;
  }
  if (!call(bus.bus, msg.m, env_int(kUDisksTimeoutEnv, kDefaultOpenTimeoutMs), generation, &reply.m, result)) {
    print_message("The disk service did not unmount %s: %s", path.c_str(), result->detail.c_str());
    return false;
  }
  result->outcome = UDisksOutcome::Opened;
  return true;
}

namespace {

constexpr int kFormatTimeoutMs = 12 * 3600 * 1000;  // an erase of a large slow card takes hours
constexpr const char *kJobIface = "org.freedesktop.UDisks2.Job";

// Whether the Job properties of the reader's position name object among "Objects".
bool job_names(sd_bus_message *m, const std::string &object, bool *names) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char *name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return false;
    if (name != nullptr && std::strcmp(name, "Objects") == 0) {
      if (sd_bus_message_enter_container(m, 'v', "ao") < 0 || sd_bus_message_enter_container(m, 'a', "o") < 0)
        return false;
      const char *o = nullptr;
      while (sd_bus_message_read(m, "o", &o) > 0)
        if (o != nullptr && object == o) *names = true;
      if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) return false;
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return false;
    }
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// The service's jobs that work on object (from its object manager).
std::vector<std::string> jobs_on(sd_bus *bus, const std::string &object) {
  std::vector<std::string> jobs;
  Msg msg, reply;
  UDisksResult ignored;
  if (sd_bus_message_new_method_call(bus, &msg.m, kService, "/org/freedesktop/UDisks2",
                                     "org.freedesktop.DBus.ObjectManager", "GetManagedObjects") < 0 ||
      !call(bus, msg.m, kResolveTimeoutMs, g_cancelGeneration.load(), &reply.m, &ignored))
    return jobs;
  sd_bus_message *m = reply.m;
  if (sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}") < 0) return jobs;
  while (sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}") > 0) {
    const char *path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0 || sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0)
      return jobs;
    bool names = false;
    while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
      const char *iface = nullptr;
      if (sd_bus_message_read(m, "s", &iface) < 0) return jobs;
      if (iface != nullptr && std::strcmp(iface, kJobIface) == 0) {
        if (!job_names(m, object, &names)) return jobs;
      } else if (sd_bus_message_skip(m, "a{sv}") < 0) {
        return jobs;
      }
      if (sd_bus_message_exit_container(m) < 0) return jobs;
    }
    if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) return jobs;
    if (names && path != nullptr) jobs.push_back(path);
  }
  return jobs;
}

// Asks the service to stop what it does on object (after the user's cancel).
void cancel_jobs(sd_bus *bus, const std::string &object) {
  for (const std::string &job : jobs_on(bus, object)) {
    Msg msg, reply;
    UDisksResult result;
    int r = sd_bus_message_new_method_call(bus, &msg.m, kService, job.c_str(), kJobIface, "Cancel");
    if (r >= 0) r = sd_bus_message_append(msg.m, "a{sv}", 1, "auth.no_user_interaction", "b", 0);
    if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(msg.m, 1);
    const bool done = r >= 0 && call(bus, msg.m, kResolveTimeoutMs, g_cancelGeneration.load(), &reply.m, &result);
    print_message("Asked the disk service to cancel %s: %s", job.c_str(), done ? "done" : result.detail.c_str());
  }
}

// Sends a call that may take long and bring the prompt; on the user's cancel the service's
// jobs on object are cancelled too.
bool long_call(sd_bus *bus, sd_bus_message *msg, const std::string &object, uint64_t generation,
               UDisksResult *result) {
  Msg reply;
  if (sd_bus_message_set_allow_interactive_authorization(msg, 1) < 0) {
    result->outcome = UDisksOutcome::Failed;
    result->detail = "the request could not be made";
    return false;
  }
  if (call(bus, msg, kFormatTimeoutMs, generation, &reply.m, result)) return true;
  if (result->outcome == UDisksOutcome::Cancelled) cancel_jobs(bus, object);
  return false;
}

}  // namespace

bool udisks_format(const UDisksFormatRequest &request, UDisksResult *result, int *stage) {
  UDisksResult scratch;
  if (result == nullptr) result = &scratch;
  *result = UDisksResult{};
  if (stage != nullptr) *stage = 0;
  const uint64_t generation = g_cancelGeneration.load();
  std::lock_guard<std::mutex> serial(state().requestLock);
  Bus bus;
  std::string object;
  if (!connect(&bus, result) || !resolve(bus.bus, request.path, generation, &object, result)) return false;
  print_message("Asking the disk service to write a new %s partition table on %s%s", request.gpt ? "GPT" : "MBR",
                request.path.c_str(), request.erase ? " after zeros over all of it" : "");
  {
    Msg msg;
    int r = sd_bus_message_new_method_call(bus.bus, &msg.m, kService, object.c_str(), kBlockIface, "Format");
    if (r >= 0) r = sd_bus_message_append(msg.m, "s", request.gpt ? "gpt" : "dos");
    if (r >= 0) {
      r = request.erase ? sd_bus_message_append(msg.m, "a{sv}", 2, "auth.no_user_interaction", "b", 0, "erase", "s", "zero")
                        : sd_bus_message_append(msg.m, "a{sv}", 1, "auth.no_user_interaction", "b", 0);
    }
    if (r < 0) {
      result->outcome = UDisksOutcome::Failed;
      result->detail = std::strerror(-r);
      return false;
    }
    if (!long_call(bus.bus, msg.m, object, generation, result)) {
      print_message("The disk service did not format %s: %s", request.path.c_str(), result->detail.c_str());
      return false;
    }
  }
  if (stage != nullptr) *stage = 1;
  if (request.tableWritten) request.tableWritten();
  print_message("Asking the disk service to make the %s partition of %s", request.fsType.c_str(), request.path.c_str());
  Msg msg;
  int r = sd_bus_message_new_method_call(bus.bus, &msg.m, kService, object.c_str(),
                                         "org.freedesktop.UDisks2.PartitionTable", "CreatePartitionAndFormat");
  if (r >= 0) {
    r = sd_bus_message_append(msg.m, "ttss", static_cast<uint64_t>(request.partitionOffset), uint64_t{0},
                              request.partitionType.c_str(), "");
  }
  if (r >= 0) r = sd_bus_message_append(msg.m, "a{sv}", 1, "auth.no_user_interaction", "b", 0);
  if (r >= 0) r = sd_bus_message_append(msg.m, "s", request.fsType.c_str());
  if (r >= 0) {
    r = request.label.empty()
            ? sd_bus_message_append(msg.m, "a{sv}", 1, "auth.no_user_interaction", "b", 0)
            : sd_bus_message_append(msg.m, "a{sv}", 2, "auth.no_user_interaction", "b", 0, "label", "s",
                                    request.label.c_str());
  }
  if (r < 0) {
    result->outcome = UDisksOutcome::Failed;
    result->detail = std::strerror(-r);
    return false;
  }
  if (!long_call(bus.bus, msg.m, object, generation, result)) {
    print_message("The disk service did not make the partition of %s: %s", request.path.c_str(),
                  result->detail.c_str());
    return false;
  }
  if (stage != nullptr) *stage = 2;
  result->outcome = UDisksOutcome::Opened;
  return true;
}

int udisks_open_fallback(const char *path, int flags) {
  if (!path || (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT)) {
    errno = EACCES;
    return -1;
  }
  int fd = udisks_open(path, flags & (O_ACCMODE | O_DIRECT));
  if (fd < 0) errno = EACCES;
  return fd;
}

void udisks_forget(const std::string &path) {
  std::lock_guard<std::mutex> g(state().lock);
  for (auto it = state().kept.begin(); it != state().kept.end();) {
    if (it->first.substr(it->first.find(':') + 1) == path) {
      ::close(it->second.fd);
      it = state().kept.erase(it);
    } else {
      ++it;
    }
  }
  state().last.erase(path);
}

void udisks_forget_all() {
  std::lock_guard<std::mutex> g(state().lock);
  for (auto &k : state().kept) ::close(k.second.fd);
  state().kept.clear();
  state().last.clear();
}

void udisks_cancel_pending() { g_cancelGeneration.fetch_add(1); }

std::string udisks_outcome_text(const UDisksResult &result) {
  switch (result.outcome) {
    case UDisksOutcome::Opened: return "";
    case UDisksOutcome::NoBus:
      return "The disk service (UDisks2) could not be asked for access: there is no system bus (" + result.detail + ").";
    case UDisksOutcome::NoService:
      return "The disk service (UDisks2) could not be asked for access: it is not running or not installed.";
    case UDisksOutcome::UnknownDevice:
      return "The disk service (UDisks2) does not know this device.";
    case UDisksOutcome::Refused:
      return "The disk service (UDisks2) refused access: the password was not given or the system's rules do not allow it.";
    case UDisksOutcome::TimedOut:
      return "The disk service (UDisks2) did not answer in time.";
    case UDisksOutcome::Cancelled:
      return "The request to the disk service (UDisks2) was cancelled.";
    case UDisksOutcome::Failed:
      break;
  }
  return "The disk service (UDisks2) could not open the device: " + result.detail + ".";
}

bool udisks_last_result(const std::string &path, UDisksResult *out) {
  std::lock_guard<std::mutex> g(state().lock);
  auto it = state().last.find(path);
  if (it == state().last.end()) return false;
  if (out) *out = it->second.result;
  return true;
}

bool udisks_service_available(int timeoutMs) {
  Bus bus;
  UDisksResult result;
  if (!connect(&bus, &result)) return false;
  const uint64_t generation = g_cancelGeneration.load();
  for (const char *method : {"NameHasOwner", "ListActivatableNames"}) {
    Msg msg, reply;
    int r = sd_bus_message_new_method_call(bus.bus, &msg.m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method);
    if (r >= 0 && std::strcmp(method, "NameHasOwner") == 0) r = sd_bus_message_append(msg.m, "s", kService);
    if (r < 0 || !call(bus.bus, msg.m, timeoutMs, generation, &reply.m, &result)) return false;
    if (std::strcmp(method, "NameHasOwner") == 0) {
      int has = 0;
      if (sd_bus_message_read(reply.m, "b", &has) > 0 && has) return true;
      continue;
    }
    if (sd_bus_message_enter_container(reply.m, 'a', "s") <= 0) return false;
    const char *name = nullptr;
    while (sd_bus_message_read(reply.m, "s", &name) > 0)
      if (name && std::strcmp(name, kService) == 0) return true;
  }
  return false;
}

}  // namespace CX
