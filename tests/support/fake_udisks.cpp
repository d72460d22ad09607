// A stand-in for the desktop's disk service on a private bus, for tests.
//
//   fake_udisks ADDRESS CARD MODE LOG
//
// It owns org.freedesktop.UDisks2 on the bus at ADDRESS. The Manager's ResolveDevice knows one
// path, CARD, as the block object /org/freedesktop/UDisks2/block_devices/card. What that
// object's OpenDevice does depends on MODE:
//   ok      opens CARD with the asked mode and flags and hands the descriptor over
//   refuse  answers NotAuthorizedDismissed, as after a dismissed password prompt
//   slow    answers only after 30 seconds
//   old     has no OpenDevice, only OpenForRead and OpenForRestore (an older service)
//   erase   as ok, but a Block.Format that erases takes 30 seconds unless its job is
//           cancelled (Job.Cancel of the job the object manager lists while it runs)
// A path below CARD ("/dev/loop0p1") is a partition of it with a file system, whose Unmount
// unmounts it (or is refused in mode refuse).
// The card's object formats too: Block.Format writes zeros over the card when asked to erase
// (and only logs otherwise), PartitionTable.CreatePartitionAndFormat only logs; both are
// refused in mode refuse.
// Every request appends one line to LOG ("OpenDevice r 0", "Unmount PATH", "Format dos
// erase=zero interactive", "CreatePartitionAndFormat 1048576 0 0x0c vfat label=CARD
// interactive", "Cancel"), so tests count the prompts and check the options.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>

namespace {

std::string g_card, g_mode, g_log;
constexpr const char *kObject = "/org/freedesktop/UDisks2/block_devices/card";

void note(const std::string &line) {
  if (FILE *f = std::fopen(g_log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Reads an a{sv} and returns the string value of key (or "") and the int value of "flags".
int read_options(sd_bus_message *m, const char *key, std::string *value, int *flags) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char *name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    const char *type = nullptr;
    sd_bus_message_peek_type(m, nullptr, &type);
    if (key && std::strcmp(name, key) == 0 && type && std::strcmp(type, "s") == 0) {
      const char *s = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &s)) < 0) return r;
      *value = s;
    } else if (flags && std::strcmp(name, "flags") == 0 && type && std::strcmp(type, "i") == 0) {
      if ((r = sd_bus_message_read(m, "v", "i", flags)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Filesystem.Unmount of a partition of the card: every mount of it goes.
int unmount(sd_bus_message *m, void *userdata, sd_bus_error *error) {
  const std::string &device = *static_cast<std::string *>(userdata);
  note("Unmount " + device);
  if (g_mode == "refuse")
    return sd_bus_error_set(error, "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed",
                            "The authentication dialog was dismissed");
  if (std::system(("/bin/umount " + device).c_str()) != 0)
    return sd_bus_error_set(error, "org.freedesktop.UDisks2.Error.Failed", "umount failed");
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kFilesystem[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Unmount", "a{sv}", "", unmount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// A partition of the card ("/dev/loop0p1" of "/dev/loop0") gets an object with a file system.
std::string partition_object(sd_bus *bus, const std::string &path) {
  static std::map<std::string, std::string> objects;
  auto it = objects.find(path);
  if (it != objects.end()) return it->second;
  std::string object = std::string(kObject) + "_part" + std::to_string(objects.size() + 1);
  sd_bus_add_object_vtable(bus, nullptr, object.c_str(), "org.freedesktop.UDisks2.Filesystem", kFilesystem,
                           new std::string(path));
  objects[path] = object;
  return object;
}

int resolve_device(sd_bus_message *m, void *, sd_bus_error *) {
  std::string path;
  int r = read_options(m, "path", &path, nullptr);
  if (r < 0) return r;
  sd_bus_message *reply = nullptr;
  std::string object = path == g_card ? kObject
                       : path.size() > g_card.size() && path.compare(0, g_card.size(), g_card) == 0
                           ? partition_object(sd_bus_message_get_bus(m), path)
                           : "";
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = object.empty() ? sd_bus_message_append(reply, "ao", 0) : sd_bus_message_append(reply, "ao", 1, object.c_str());
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int answer_open(sd_bus_message *m, const char *mode, int flags, sd_bus_error *error) {
  note(std::string("OpenDevice ") + mode + " " + std::to_string(flags));
  if (g_mode == "refuse")
    return sd_bus_error_set(error, "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed",
                            "The authentication dialog was dismissed");
  if (g_mode == "slow") ::sleep(30);
  int access = std::strcmp(mode, "rw") == 0 ? O_RDWR : std::strcmp(mode, "w") == 0 ? O_WRONLY : O_RDONLY;
  int fd = ::open(g_card.c_str(), access | (flags & (O_DIRECT | O_EXCL)) | O_CLOEXEC);
  if (fd < 0 && (flags & O_DIRECT) && errno == EINVAL) fd = ::open(g_card.c_str(), access | O_CLOEXEC);
  if (fd < 0) return sd_bus_error_set_errnof(error, errno, "Error opening %s", g_card.c_str());
  int r = sd_bus_reply_method_return(m, "h", fd);
  ::close(fd);
  return r;
}

int open_device(sd_bus_message *m, void *, sd_bus_error *error) {
  const char *mode = nullptr;
  int flags = 0;
  int r = sd_bus_message_read(m, "s", &mode);
  if (r >= 0) r = read_options(m, nullptr, nullptr, &flags);
  if (r < 0) return r;
  return answer_open(m, mode, flags, error);
}

int open_for_read(sd_bus_message *m, void *, sd_bus_error *error) { return answer_open(m, "r", 0, error); }
int open_for_restore(sd_bus_message *m, void *, sd_bus_error *error) { return answer_open(m, "rw", 0, error); }

// Reads an a{sv} of format options: the strings of erase and label, and whether the caller
// allows the password prompt (auth.no_user_interaction false).
int read_format_options(sd_bus_message *m, std::string *text) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  bool interactive = false;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char *name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    const char *type = nullptr;
    sd_bus_message_peek_type(m, nullptr, &type);
    if (type && std::strcmp(type, "s") == 0) {
      const char *value = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
      *text += std::string(" ") + name + "=" + value;
    } else if (type && std::strcmp(type, "b") == 0 && std::strcmp(name, "auth.no_user_interaction") == 0) {
      int b = 1;
      if ((r = sd_bus_message_read(m, "v", "b", &b)) < 0) return r;
      interactive = b == 0;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if (interactive && sd_bus_message_get_allow_interactive_authorization(m)) *text += " interactive";
  return sd_bus_message_exit_container(m);
}

// A Block.Format that erases in mode erase: answered when its time is up or its job cancelled.
struct PendingErase {
  sd_bus_message *call = nullptr;
  sd_bus_slot *job = nullptr;
  std::chrono::steady_clock::time_point until;
};
PendingErase g_erase;
constexpr const char *kJobObject = "/org/freedesktop/UDisks2/jobs/1";

int job_objects(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *) {
  return sd_bus_message_append(reply, "ao", 1, kObject);
}
int job_operation(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *) {
  return sd_bus_message_append(reply, "s", "format-erase");
}

void end_erase(bool cancelled) {
  if (!g_erase.call) return;
  if (cancelled) {
    sd_bus_error e = SD_BUS_ERROR_MAKE_CONST("org.freedesktop.UDisks2.Error.Cancelled", "The job was cancelled");
    sd_bus_reply_method_error(g_erase.call, &e);
  } else {
    sd_bus_reply_method_return(g_erase.call, "");
  }
  sd_bus_message_unref(g_erase.call);
  sd_bus_slot_unref(g_erase.job);
  g_erase = PendingErase{};
}

int job_cancel(sd_bus_message *m, void *, sd_bus_error *) {
  note("Cancel");
  end_erase(true);
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kJob[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Objects", "ao", job_objects, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Operation", "s", job_operation, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Cancel", "a{sv}", "", job_cancel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

int format(sd_bus_message *m, void *, sd_bus_error *error) {
  const char *table = nullptr;
  std::string options;
  int r = sd_bus_message_read(m, "s", &table);
  if (r >= 0) r = read_format_options(m, &options);
  if (r < 0) return r;
  note(std::string("Format ") + table + options);
  if (g_mode == "refuse")
    return sd_bus_error_set(error, "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed",
                            "The authentication dialog was dismissed");
  if (options.find(" erase=zero") == std::string::npos) return sd_bus_reply_method_return(m, "");
  if (g_mode == "erase") {
    g_erase.call = sd_bus_message_ref(m);
    g_erase.until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    sd_bus_add_object_vtable(sd_bus_message_get_bus(m), &g_erase.job, kJobObject, "org.freedesktop.UDisks2.Job",
                             kJob, nullptr);
    return 1;
  }
  int fd = ::open(g_card.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return sd_bus_error_set_errnof(error, errno, "Error opening %s", g_card.c_str());
  const off_t size = ::lseek(fd, 0, SEEK_END);
  static const char zeros[65536] = {};
  for (off_t at = 0; at < size;) {
    const ssize_t n = ::pwrite(fd, zeros, static_cast<size_t>(std::min<off_t>(sizeof zeros, size - at)), at);
    if (n <= 0) break;
    at += n;
  }
  ::close(fd);
  return sd_bus_reply_method_return(m, "");
}

int create_partition_and_format(sd_bus_message *m, void *, sd_bus_error *error) {
  uint64_t offset = 0, size = 0;
  const char *type = nullptr, *name = nullptr, *fs = nullptr;
  std::string options, fsOptions;
  int r = sd_bus_message_read(m, "ttss", &offset, &size, &type, &name);
  if (r >= 0) r = read_format_options(m, &options);
  if (r >= 0) r = sd_bus_message_read(m, "s", &fs);
  if (r >= 0) r = read_format_options(m, &fsOptions);
  if (r < 0) return r;
  note("CreatePartitionAndFormat " + std::to_string(offset) + " " + std::to_string(size) + " " + type + " " + fs +
       fsOptions);
  if (g_mode == "refuse")
    return sd_bus_error_set(error, "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed",
                            "The authentication dialog was dismissed");
  return sd_bus_reply_method_return(m, "o", (std::string(kObject) + "_part1").c_str());
}

const sd_bus_vtable kPartitionTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreatePartitionAndFormat", "ttssa{sv}sa{sv}", "o", create_partition_and_format,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ResolveDevice", "a{sv}a{sv}", "ao", resolve_device, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kBlock[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenDevice", "sa{sv}", "h", open_device, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Format", "sa{sv}", "", format, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kOldBlock[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenForRead", "a{sv}", "h", open_for_read, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenForRestore", "a{sv}", "h", open_for_restore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fake_udisks ADDRESS CARD MODE LOG\n");
    return 2;
  }
  g_card = argv[2];
  g_mode = argv[3];
  g_log = argv[4];
  sd_bus *bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/UDisks2/Manager", "org.freedesktop.UDisks2.Manager",
                                 kManager, nullptr);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, nullptr, kObject, "org.freedesktop.UDisks2.Block",
                                 g_mode == "old" ? kOldBlock : kBlock, nullptr);
  if (r >= 0 && g_mode != "old")
    r = sd_bus_add_object_vtable(bus, nullptr, kObject, "org.freedesktop.UDisks2.PartitionTable", kPartitionTable,
                                 nullptr);
  if (r >= 0) r = sd_bus_add_object_manager(bus, nullptr, "/org/freedesktop/UDisks2");
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.UDisks2", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake_udisks: %s\n", std::strerror(-r));
    return 1;
  }
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    uint64_t wait = UINT64_MAX;
    if (g_erase.call) {
      const auto left = g_erase.until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        end_erase(false);
        continue;
      }
      wait = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    }
    if (sd_bus_wait(bus, wait) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
