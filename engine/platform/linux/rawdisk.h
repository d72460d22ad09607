// Sector access to a whole device, for the card test and formatting.
//
// A raw disk names a device ("sdb" becomes "/dev/sdb"; a path stays as given) and opens it
// for reading (mode 0), writing (1) or both (2). Block devices report their logical block
// size and length through the kernel; regular files (image files, tests) count as disks
// of 512-byte blocks. Reads and writes are positioned and complete: interrupted calls and
// short transfers are continued until the whole count is done or the device fails.
//
// Failures keep their errno as the object's last error: 22 when the disk is not open or is
// not a disk, 9 for a write to a disk opened for reading, 19 for an operation the device
// does not support. A raw disk belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace CX {

enum : int { RAWDISK_READ = 0, RAWDISK_WRITE = 1, RAWDISK_READ_WRITE = 2 };

// The transfer length used when the device does not say.
inline constexpr int64_t kRawDiskDefaultMaxTransfer = 131072;

// A buffer aligned for direct I/O.
struct AlignedBuffer {
  struct Free {
    void operator()(unsigned char *p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char[], Free> data;
  size_t size = 0;
  // Allocates size bytes aligned to align (a power of two, at least sizeof(void *)); false
  // when that fails.
  bool allocate(size_t size, size_t align);
};

class RawDisk {
 public:
  // sysRoot is where the device's queue limits are read (max_sectors_kb).
  explicit RawDisk(const std::string &name, const std::string &sysRoot = "/sys");
  virtual ~RawDisk();
  RawDisk(const RawDisk &) = delete;
  RawDisk &operator=(const RawDisk &) = delete;

  // Opens with O_CLOEXEC (and O_DIRECT when direct: offsets, lengths and buffers must then
  // be multiples of the block size). 0, or -1 with the last error and the error text set.
  int open(int mode, bool direct = false);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // The whole count at offset, or fewer bytes at the end of the disk; -1 on failure.
  int64_t read(int64_t offset, void *buf, size_t count);
  int64_t write(int64_t offset, const void *buf, size_t count);
  // Writes the device's buffers out (fsync; for a block device its buffer cache too).
  int flush();

  const std::string &path() const { return path_; }
  int fd() const { return fd_; }
  int last_error() const { return lastError_; }
  // A sentence for the user about the last failure of open ("" when none).
  const std::string &error_text() const { return errorText_; }
  uint32_t block_size() const { return blockSize_; }
  uint64_t block_count() const { return blockCount_; }
  int64_t size() const { return size_; }
  int64_t max_transfer_length() const { return maxTransfer_; }

 private:
  int fail(int err);

  std::string path_;
  std::string sysRoot_;
  int fd_ = -1;
  int mode_ = RAWDISK_READ;
  int lastError_ = 0;
  std::string errorText_;
  uint32_t blockSize_ = 512;
  uint64_t blockCount_ = 0;
  int64_t size_ = 0;
  int64_t maxTransfer_ = kRawDiskDefaultMaxTransfer;
};

// The system calls behind reads and writes, replaceable so that tests can interrupt and
// shorten transfers. Null restores the real calls.
struct RawDiskIo {
  ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
};
void rawdisk_set_io(const RawDiskIo *io);

}  // namespace CX
