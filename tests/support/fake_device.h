// A fake device over a real file, served through a virtual-file handler: reads fail with EIO in
// a byte range (leaving part of the caller's buffer scribbled over, as real devices do, and
// adding the file layer's engine error), are slow in another, or fail with ENODEV from some
// offset on, as when the card is pulled.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/belog.h"
#include "foundation/fileobj.h"

namespace lvtest {

struct FakeDevice {
  std::string file;
  int64_t badFrom = -1, badTo = -1;    // [from, to) fails with EIO
  int64_t slowFrom = -1, slowTo = -1;  // reads touching it take slowMs
  int slowMs = 0;
  int64_t goneFrom = -1;               // reads from here on fail with ENODEV
  std::atomic<int> reads{0};
};

namespace fake_device_detail {

inline bool overlaps(int64_t a, int64_t len, int64_t from, int64_t to) {
  return from >= 0 && a < to && a + len > from;
}

inline int open(FileObj *f, void *data, const char *) {
  f->fd = ::open(static_cast<FakeDevice *>(data)->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd < 0) {
    f->lastError = errno;
    return -1;
  }
  f->position = 0;
  return 0;
}

inline int64_t read(FileObj *f, void *data, void *buf, int64_t len) {
  auto *d = static_cast<FakeDevice *>(data);
  d->reads++;
  if (overlaps(f->position, len, d->slowFrom, d->slowTo)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(d->slowMs));
  }
  if (d->goneFrom >= 0 && f->position + len > d->goneFrom) {
    f->lastError = ENODEV;
    errno = ENODEV;
    return -1;
  }
  if (overlaps(f->position, len, d->badFrom, d->badTo)) {
    std::memset(buf, 0xEE, static_cast<size_t>(len));
    f->lastError = EIO;
    errno = EIO;
    add_error_errno(480);
    return -1;
  }
  ssize_t n = ::pread(f->fd, buf, static_cast<size_t>(len), f->position);
  if (n < 0) {
    f->lastError = errno;
    return -1;
  }
  f->position += n;
  return n;
}

inline int seek(FileObj *f, void *, int64_t pos) {
  if (pos < 0) return -12;
  f->position = pos;
  return 0;
}

inline int64_t size(FileObj *f, void *) {
  struct stat st {};
  return ::fstat(f->fd, &st) == 0 ? st.st_size : -1;
}

inline int close(FileObj *f, void *) {
  if (f->fd >= 0) ::close(f->fd);
  f->fd = -1;
  f->kind = FILE_KIND_CLOSED;
  return 0;
}

inline int last_error(FileObj *f, void *) { return f->lastError; }

}  // namespace fake_device_detail

inline const VFileOps kFakeDeviceOps = [] {
  VFileOps ops{};
  ops.open = fake_device_detail::open;
  ops.read = fake_device_detail::read;
  ops.seek = fake_device_detail::seek;
  ops.size = fake_device_detail::size;
  ops.close = fake_device_detail::close;
  ops.free = fake_device_detail::close;
  ops.last_error = fake_device_detail::last_error;
  return ops;
}();

}  // namespace lvtest
