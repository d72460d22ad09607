// Sector access to a device for the card test and formatting (see rawdisk.h).
#include "platform/linux/rawdisk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/belog.h"
#include "foundation/status.h"
#include "platform/linux/disks.h"
#include "platform/linux/sysfs.h"

namespace CX {

namespace {

const RawDiskIo kSystemIo = {::pread, ::pwrite};
std::atomic<const RawDiskIo *> g_io{&kSystemIo};

}  // namespace

void rawdisk_set_io(const RawDiskIo *io) { g_io = io ? io : &kSystemIo; }

bool AlignedBuffer::allocate(size_t bytes, size_t align) {
  data.reset();
  size = 0;
  if (align < sizeof(void *) || (align & (align - 1)) != 0 || bytes == 0) return false;
  void *p = nullptr;
  if (::posix_memalign(&p, align, bytes) != 0) return false;
  data.reset(static_cast<unsigned char *>(p));
  size = bytes;
  return true;
}

RawDisk::RawDisk(const std::string &name, const std::string &sysRoot) : sysRoot_(sysRoot) {
  path_ = name.find('/') == std::string::npos && !name.empty() ? "/dev/" + name : name;
}

RawDisk::~RawDisk() { close(); }

int RawDisk::fail(int err) {
  lastError_ = err;
  return kVKStatusFailed;
}

void RawDisk::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int RawDisk::open(int mode, bool direct) {
  close();
  errorText_.clear();
  int flags;
  switch (mode) {
    case RAWDISK_READ: flags = O_RDONLY; break;
    case RAWDISK_WRITE: flags = O_WRONLY; break;
    case RAWDISK_READ_WRITE: flags = O_RDWR; break;
    default: return fail(EINVAL);
  }
  flags |= O_CLOEXEC | O_NOCTTY;
  if (direct) flags |= O_DIRECT;
  int fd = ::open(path_.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    errorText_ = disk_open_error_text(path_, err);
    print_message("RawDisk::open: %s", errorText_.c_str());
    return fail(err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
    ::close(fd);
    errorText_ = path_ + " is not a disk";
    return fail(EINVAL);
  }
  uint32_t blockSize = 512;
  int64_t size = 0;
  int64_t maxTransfer = kRawDiskDefaultMaxTransfer;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    int sector = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ::ioctl(fd, BLKSSZGET, &sector) != 0 ||
        sector < 512 || bytes > static_cast<uint64_t>(INT64_MAX)) {
      int err = errno ? errno : EINVAL;
      print_message("%s: Can't get drive geometry: %d", "RawDisk::open", err);
      ::close(fd);
      errorText_ = path_ + ": can't get the drive geometry";
      return fail(EINVAL);
    }
    blockSize = static_cast<uint32_t>(sector);
    size = static_cast<int64_t>(bytes);
    // Partitions share their disk's queue.
    std::string node = sysRoot_ + "/dev/block/" + std::to_string(::major(st.st_rdev)) + ":" +
                       std::to_string(::minor(st.st_rdev));
    int64_t kb = 0;
    if ((sysfs::read_int(node + "/queue/max_sectors_kb", &kb) ||
         sysfs::read_int(node + "/../queue/max_sectors_kb", &kb)) &&
        kb > 0 && kb <= INT32_MAX / 1024)
      maxTransfer = kb * 1024;
  } else {
    size = st.st_size;
  }
  fd_ = fd;
  mode_ = mode;
  blockSize_ = blockSize;
  size_ = size;
  blockCount_ = static_cast<uint64_t>(size) / blockSize;
  maxTransfer_ = maxTransfer;
  lastError_ = 0;
  return 0;
}

namespace {

// What the checks shared by reads and writes refuse: 0, or the errno to fail with.
int transfer_refusal(int fd, int mode, int refusedMode, int64_t offset, const void *buf,
                     size_t count) {
  if (fd < 0) return EINVAL;
  if (mode == refusedMode) return EBADF;
  if (offset < 0 || (count > 0 && !buf) || count > static_cast<size_t>(INT64_MAX) ||
      static_cast<int64_t>(count) > INT64_MAX - offset)
    return EINVAL;
  return 0;
}

// Calls move(done) until count bytes are moved, continuing interrupted calls and short
// transfers. A call that moves nothing ends the transfer with errAtNoProgress (0: a short
// count, as a read at the end of the disk).
struct Moved {
  size_t bytes = 0;
  int err = 0;
};
template <typename Move>
Moved transfer_all(size_t count, int errAtNoProgress, Move move) {
  Moved m;
  while (m.bytes < count) {
    ssize_t n = move(m.bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      m.err = errno;
      break;
    }
    if (n == 0) {
      m.err = errAtNoProgress;
      break;
    }
    m.bytes += static_cast<size_t>(n);
  }
  return m;
}

}  // namespace

int64_t RawDisk::read(int64_t offset, void *buf, size_t count) {
  if (int err = transfer_refusal(fd_, mode_, RAWDISK_WRITE, offset, buf, count)) return fail(err);
  const RawDiskIo *io = g_io.load();
  Moved m = transfer_all(count, 0, [&](size_t done) {
    return io->pread(fd_, static_cast<char *>(buf) + done, count - done,
                     static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
  return m.err != 0 ? fail(m.err) : static_cast<int64_t>(m.bytes);
}

int64_t RawDisk::write(int64_t offset, const void *buf, size_t count) {
  if (int err = transfer_refusal(fd_, mode_, RAWDISK_READ, offset, buf, count)) return fail(err);
  const RawDiskIo *io = g_io.load();
  // A write that makes no progress has reached the end of the device.
  Moved m = transfer_all(count, ENOSPC, [&](size_t done) {
    return io->pwrite(fd_, static_cast<const char *>(buf) + done, count - done,
                      static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
  return m.err != 0 ? fail(m.err) : static_cast<int64_t>(m.bytes);
}

int RawDisk::flush() {
  if (fd_ < 0) return fail(EINVAL);
  if (::fsync(fd_) != 0) return fail(errno);
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode) && mode_ != RAWDISK_READ &&
      ::ioctl(fd_, BLKFLSBUF, 0) != 0)
    return fail(errno);
  return 0;
}

}  // namespace CX
