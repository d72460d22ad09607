// The keep-awake assertion over systemd-logind (see power.h).
//
// logind hands out an inhibitor as a file descriptor: the lock lasts while any copy of it is
// open. The call goes over the system bus with a short timeout so that a bus without logind
// cannot stall the command thread for long.
#include "platform/linux/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include "foundation/belog.h"

namespace NB {

namespace {

// The inhibitor descriptor, or -1 with *why telling what failed.
int take_inhibitor(std::string *why) {
  sd_bus *bus = nullptr;
  sd_bus_message *call = nullptr, *reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int fd = -1;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    *why = std::string("no system bus: ") + std::strerror(-r);
  } else if ((r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                                 "/org/freedesktop/login1",
                                                 "org.freedesktop.login1.Manager", "Inhibit")) < 0 ||
             (r = sd_bus_message_append(call, "ssss", "sleep:idle", "Lumenvault",
                                        "Reading or writing a memory card", "block")) < 0) {
    *why = std::string("can't build the call: ") + std::strerror(-r);
  } else if ((r = sd_bus_call(bus, call, 5 * 1000 * 1000, &error, &reply)) < 0) {
    *why = error.message ? error.message : std::strerror(-r);
  } else {
    int held = -1;
    r = sd_bus_message_read(reply, "h", &held);
    // The descriptor belongs to the reply; keep a copy of our own.
    if (r >= 0 && held >= 0) fd = ::fcntl(held, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) *why = "logind gave no lock";
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace

Power::~Power() {
  if (fd_ >= 0) ::close(fd_);
}

void Power::retain() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_++ > 0) return;
  std::string why;
  fd_ = take_inhibitor(&why);
  if (fd_ < 0 && !reported_) {
    reported_ = true;
    print_message("NB::Power: the system may sleep while the engine works (%s)", why.c_str());
  }
}

void Power::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return;
  if (--count_ > 0) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Power::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool Power::inhibiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

}  // namespace NB
