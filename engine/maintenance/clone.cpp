// Saving a card into an image file. See clone.h.
#include "maintenance/clone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_format.h"
#include "foundation/cx_printf.h"
#include "foundation/fileobj.h"
#include "foundation/status.h"
#include "platform/linux/sysfs.h"

namespace {

using Clock = std::chrono::steady_clock;

// The medium itself is gone: reading on cannot give anything.
bool medium_gone(int e) { return e == ENODEV || e == ENXIO || e == ENOMEDIUM || e == EBADF || e == ESHUTDOWN; }

std::string bytes_text(int64_t n) { return cx_format("%s bytes", cx_format_integer(n).c_str()); }

std::string folder_of(const std::string &path) {
  std::filesystem::path p = std::filesystem::absolute(path).parent_path();
  return p.empty() ? std::string("/") : p.string();
}

// The whole disk of a device number: a partition names its parent (from sysfs).
dev_t whole_disk(dev_t dev) {
  std::string dir = cx_format("/sys/dev/block/%u:%u", major(dev), minor(dev));
  if (!sysfs::exists(dir + "/partition")) return dev;
  unsigned ma = 0, mi = 0;
  if (sysfs::read_devno(sysfs::resolve(dir) + "/../dev", &ma, &mi)) return makedev(ma, mi);
  return dev;
}

struct Source {
  FileObj *file = nullptr;
  bool direct = false;
  bool exclusive = false;
  bool block = false;
  dev_t rdev = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int sector = 512;
  int64_t size = 0;
  ~Source() { file_free(&file); }
};

// Opens the source read-only: direct and exclusive where it can be, else without.
int open_source(const std::string &path, bool wantDirect, Source *s, std::string *why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *why = cx_format("cannot use %s: %s", path.c_str(), std::strerror(errno));
    return kVKStatusFailed;
  }
  s->block = S_ISBLK(st.st_mode);
  if (!s->block && !S_ISREG(st.st_mode)) {
    *why = cx_format("%s is neither a card nor an image file", path.c_str());
    return kVKStatusFailed;
  }
  s->rdev = st.st_rdev;
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  int base = O_RDONLY;
  bool exclusive = s->block;  // O_EXCL without O_CREAT means "nobody else holds it" on devices only
  bool direct = wantDirect;
  int fd = -1;
  for (;;) {
    fd = file_open_descriptor(path.c_str(), base | (exclusive ? O_EXCL : 0) | (direct ? O_DIRECT : 0));
    if (fd >= 0) break;
    if (errno == EBUSY && exclusive) {
      // Mounted or held by another program: it is still only read.
      print_message("clone: %s is in use elsewhere; reading it without holding it exclusively", path.c_str());
      exclusive = false;
      continue;
    }
    if (errno == EINVAL && direct) {
      direct = false;  // a file system without direct reads
      continue;
    }
    *why = cx_format("cannot open %s: %s", path.c_str(), std::strerror(errno));
    return kVKStatusCantOpen;
  }
  s->direct = direct;
  s->exclusive = exclusive;
  if (s->block) {
    int sector = 0;
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector >= 512 && sector <= 65536) s->sector = sector;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) s->size = static_cast<int64_t>(bytes);
  } else {
    s->size = st.st_size;
  }
  if (!direct) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  s->file = file_open_full("rb", path.c_str(), nullptr, FILE_KIND_FD, 0, nullptr, nullptr, fd);
  if (s->file == nullptr) {
    *why = cx_format("cannot open %s", path.c_str());
    return kVKStatusCantOpen;
  }
  // A failing card fails thousands of reads: the clone counts them and reports them once.
  s->file->quietReadErrors = true;
  return 0;
}

// The image is written behind the reads by a thread of its own, so that reading the card and
// writing the image overlap. Blocks are written in the order they were read: with O_DIRECT
// where the image's file system takes it and the block is aligned for it, else through the
// page cache with its writeback started at once, so that the flush before a map write finds
// little left to do. The map may claim a block only after drain() has seen it written and the
// image was flushed.
class ImageWriter {
 public:
  static constexpr int kBuffers = 4;
  static constexpr int64_t kDirectAlign = 4096;

  ~ImageWriter() { finish(); }

  // fd: the image. Buffers of bufferBytes, aligned for direct reads and writes. False without memory.
  bool start(int fd, size_t bufferBytes, bool direct) {
    fd_ = fd;
    for (int i = 0; i < kBuffers; ++i) {
      void *mem = nullptr;
      if (posix_memalign(&mem, static_cast<size_t>(kDirectAlign), bufferBytes) != 0) return false;
      owned_.emplace_back(static_cast<unsigned char *>(mem));
      free_.push_back(owned_.back().get());
    }
    // The same file opened again for direct writes (not the same open file: its flags stay).
    if (direct) {
      std::string self = cx_format("/proc/self/fd/%d", fd);
      directFd_ = ::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
    }
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  // A free buffer; waits while every buffer is queued for writing.
  unsigned char *take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    unsigned char *b = free_.back();
    free_.pop_back();
    return b;
  }
  // A buffer taken and not written.
  void give_back(unsigned char *b) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(b);
    changed_.notify_all();
  }
  // Queues len bytes of b for pos; the buffer is free again once written.
  void write(unsigned char *b, int64_t pos, int64_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({b, pos, len});
    changed_.notify_all();
  }
  // Waits until everything queued is written: 0, or the errno of the first write that failed.
  int drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return error_;
  }
  // The errno of the first failed write (0: none so far), without waiting.
  int error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  // The areas handed over that did not reach the image (from the first failure on), once.
  std::vector<std::pair<int64_t, int64_t>> take_lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lost_, {});
  }
  bool direct() const { return directFd_ >= 0; }

  void finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
      }
      thread_.join();
    }
    if (directFd_ >= 0) ::close(directFd_);
    directFd_ = -1;
  }

 private:
  struct Job {
    unsigned char *buffer;
    int64_t pos, len;
  };
  struct FreeAligned {
    void operator()(unsigned char *p) const { std::free(p); }
  };

  // All len bytes at pos, or the errno.
  static int write_all(int fd, const unsigned char *b, int64_t len, int64_t pos) {
    for (int64_t done = 0; done < len;) {
      ssize_t w = ::pwrite(fd, b + done, static_cast<size_t>(len - done), pos + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : ENOSPC;
      done += w;
    }
    return 0;
  }

  int put(const Job &j) {
    if (directFd_ >= 0 && j.pos % kDirectAlign == 0 && j.len % kDirectAlign == 0) {
      int e = write_all(directFd_, j.buffer, j.len, j.pos);
      if (e != EINVAL) return e;
      // The file system wants another alignment, or takes no direct writes after all.
      ::close(directFd_);
      directFd_ = -1;
    }
    int e = write_all(fd_, j.buffer, j.len, j.pos);
    if (e == 0) ::sync_file_range(fd_, j.pos, j.len, SYNC_FILE_RANGE_WRITE);
    return e;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job j = queue_.front();
      queue_.pop_front();
      busy_ = true;
      const bool write = error_ == 0;
      lock.unlock();
      int e = write ? put(j) : 0;
      lock.lock();
      busy_ = false;
      if (!write || e != 0) {
        if (error_ == 0) error_ = e;
        lost_.push_back({j.pos, j.len});
      }
      free_.push_back(j.buffer);
      changed_.notify_all();
    }
  }

  int fd_ = -1;
  int directFd_ = -1;
  std::vector<std::unique_ptr<unsigned char, FreeAligned>> owned_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char *> free_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::vector<std::pair<int64_t, int64_t>> lost_;
  std::thread thread_;
};

enum class ReadResult { kOk, kBad, kHalt };

class Cloner {
 public:
  Cloner(const CloneRequest &r, const CloneCallbacks &cb, CloneFigures *fig)
      : req_(r), cb_(cb), fig_(*fig) {}
  ~Cloner() {
    writer_.finish();
    if (imageFd_ >= 0) ::close(imageFd_);
  }

  int run(std::string *message);

 private:
  int prepare(std::string *message);
  ReadResult read_area(int64_t pos, int64_t len, char failState, int64_t *good, bool *slow);
  void sweep(bool forward, bool skipping, int64_t chunk, int pass);
  void bisect(int pass);
  void trim();
  void scrape();
  bool halted() const { return haltStatus_ != 0; }
  void halt(int status, const std::string &why) {
    if (haltStatus_ == 0) {
      haltStatus_ = status;
      haltWhy_ = why;
    }
  }
  bool stop_requested() {
    if (halted()) return true;
    if (cb_.stop && cb_.stop()) halt(kVKStatusAborted, "stopped");
    return halted();
  }
  void figures(bool force);
  bool checkpoint(bool force);
  bool writes_ok();
  void set_phase(int phase, int pass, char mapPhase) {
    fig_.phase = phase;
    fig_.pass = pass;
    map_.currentPhase = mapPhase;
    map_.currentPass = pass;
    figures(true);
  }
  int64_t align_down(int64_t v) const { return v / sector_ * sector_; }

  const CloneRequest &req_;
  const CloneCallbacks &cb_;
  CloneFigures &fig_;
  Source src_;
  std::string mapPath_;
  CloneMap map_;
  int imageFd_ = -1;
  bool freshImage_ = false;
  int64_t sector_ = 512;
  int64_t maxSkip_ = kCloneSkipStart;
  ImageWriter writer_;
  bool writeFailed_ = false;
  int haltStatus_ = 0;
  std::string haltWhy_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastCheckpoint_ = Clock::now();
  Clock::time_point lastFigures_{};
  int64_t savedThisRun_ = 0;
  std::string header_;
  // Where a copying pass goes on from (its next position, past any skip): what the map keeps
  // as the current position, so that a resumed pass neither re-enters the areas it skipped nor
  // starts over. -1 outside the copying passes.
  int64_t sweepPos_ = -1;
  bool sweepForward_ = true;
  int resumePass_ = 1;        // the copying pass a resumed clone goes on with
  int64_t resumePos_ = -1;    // and where; -1 from the pass's own start
};

int Cloner::prepare(std::string *message) {
  if (req_.source.empty() || req_.image.empty()) {
    *message = "a clone needs a source and an image file";
    return kVKStatusFailed;
  }
  mapPath_ = req_.map.empty() ? clone_default_map(req_.image) : req_.map;
  int status = open_source(req_.source, req_.directReads, &src_, message);
  if (status != 0) return status;
  if (src_.size <= 0) {
    *message = cx_format("%s is empty (no card in the reader?)", req_.source.c_str());
    return kVKStatusNoMedia;
  }
  sector_ = src_.sector;
  fig_.directReads = src_.direct;
  fig_.size = src_.size;

  // Nothing is written onto the source, and the image and the map never replace each other.
  struct stat ist {};
  bool imageExists = ::stat(req_.image.c_str(), &ist) == 0;
  if (imageExists) {
    if (!S_ISREG(ist.st_mode)) {
      *message = cx_format("%s is not a regular file: an image is written into a file only", req_.image.c_str());
      return kVKStatusFailed;
    }
    if (!src_.block && ist.st_dev == src_.dev && ist.st_ino == src_.ino) {
      *message = cx_format("%s is the source itself", req_.image.c_str());
      return kVKStatusFailed;
    }
  }
  std::error_code ec;
  auto same = [&](const std::string &a, const std::string &b) {
    return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
  };
  if (same(mapPath_, req_.image) || same(mapPath_, req_.source) || same(req_.image, req_.source)) {
    *message = "the source, the image and the map must be three different files";
    return kVKStatusFailed;
  }
  std::string folder = folder_of(req_.image);
  struct stat fst {};
  if (::stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) {
    *message = cx_format("the folder %s does not exist", folder.c_str());
    return kVKStatusFailed;
  }
  if (src_.block && whole_disk(fst.st_dev) == whole_disk(src_.rdev)) {
    *message = cx_format("the image %s would be written onto the card being saved (%s); choose a folder on "
                         "another disk", req_.image.c_str(), req_.source.c_str());
    return kVKStatusFailed;
  }

  std::string why;
  int loaded = clone_map_load(mapPath_, &map_, &why);
  if (loaded == kVKStatusFailed) {
    *message = why;
    return kVKStatusFailed;
  }
  if (loaded == kVKStatusNotFound) {
    if (imageExists && ist.st_size > 0) {
      *message = cx_format("%s already exists and has no map %s; it is not overwritten. Name another image, "
                           "or the map it was saved with", req_.image.c_str(), mapPath_.c_str());
      return kVKStatusFailed;
    }
    map_ = clone_map_new(src_.size);
  } else {
    if (map_.size != src_.size) {
      *message = cx_format("the map %s is of a card of %s; %s has %s", mapPath_.c_str(),
                           bytes_text(map_.size).c_str(), req_.source.c_str(), bytes_text(src_.size).c_str());
      return kVKStatusFailed;
    }
    if (!imageExists && clone_map_bytes(map_, kMapDone) > 0) {
      *message = cx_format("the map %s says %s are saved in %s, but that file is missing", mapPath_.c_str(),
                           bytes_text(clone_map_bytes(map_, kMapDone)).c_str(), req_.image.c_str());
      return kVKStatusFailed;
    }
    fig_.resumed = true;
  }

  int64_t needed = map_.size - clone_map_bytes(map_, kMapDone) - clone_map_bytes(map_, kMapBad);
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) == 0) {
    int64_t avail = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    if (avail < needed) {
      *message = cx_format("the image needs up to %s more; %s has %s free", bytes_text(needed).c_str(),
                           folder.c_str(), bytes_text(avail).c_str());
      return kVKStatusWriteFailed;
    }
  }

  imageFd_ = ::open(req_.image.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (imageExists ? 0 : O_CREAT | O_EXCL), 0644);
  if (imageFd_ < 0) {
    *message = cx_format("cannot write %s: %s", req_.image.c_str(), std::strerror(errno));
    return kVKStatusWriteFailed;
  }
  freshImage_ = !imageExists || ist.st_size == 0;
  // The image takes the card's size at once, as a sparse file where the file system has them.
  struct stat now {};
  if (::fstat(imageFd_, &now) == 0 && now.st_size < src_.size && ::ftruncate(imageFd_, src_.size) != 0) {
    *message = cx_format("cannot size %s: %s", req_.image.c_str(), std::strerror(errno));
    return kVKStatusWriteFailed;
  }
  header_ = cx_format("Map of a card image (GNU ddrescue mapfile format)\nSource: %s\nImage: %s",
                      req_.source.c_str(), req_.image.c_str());
  // A new map claims nothing yet: it need not wait for the disk.
  if (clone_map_save(mapPath_, map_, header_, message, loaded != kVKStatusNotFound) != 0) return kVKStatusWriteFailed;

  if (sector_ > ImageWriter::kDirectAlign || !writer_.start(imageFd_, static_cast<size_t>(kCloneBlock), true)) {
    *message = sector_ > ImageWriter::kDirectAlign ? cx_format("%s has sectors of %lld bytes; at most %lld are supported",
                                                               req_.source.c_str(), static_cast<long long>(sector_),
                                                               static_cast<long long>(ImageWriter::kDirectAlign))
                                                   : "not enough memory";
    return kVKStatusNoMemory;
  }
  maxSkip_ = std::max<int64_t>(kCloneSkipStart, align_down(src_.size / 64));
  print_message("clone: %s (%s, sector %d, %s reads%s) into %s (%s writes), map %s%s", req_.source.c_str(),
                bytes_text(src_.size).c_str(), src_.sector, src_.direct ? "direct" : "buffered",
                src_.exclusive ? ", exclusive" : "", req_.image.c_str(), writer_.direct() ? "direct" : "buffered",
                mapPath_.c_str(), fig_.resumed ? " (continued)" : "");
  return 0;
}

// Reads [pos, pos + len) and writes it into the image. On success the area is copied. On a
// failure *good bytes at pos came through (a short read before a bad sector) and are copied;
// the rest takes failState (0: left as it is).
ReadResult Cloner::read_area(int64_t pos, int64_t len, char failState, int64_t *good, bool *slow) {
  *good = 0;
  *slow = false;
  if (!writes_ok() || stop_requested()) return ReadResult::kHalt;
  len = std::min({len, src_.size - pos, kCloneBlock});
  if (len <= 0) return ReadResult::kOk;
  const int64_t request = (len + sector_ - 1) / sector_ * sector_;
  fig_.position = pos;
  unsigned char *buffer = writer_.take();
  auto t0 = Clock::now();
  int64_t n = file_seek(src_.file, pos) == 0 ? file_read(src_.file, buffer, request) : -1;
  int err = n < 0 ? file_last_error(src_.file) : 0;
  int64_t copied = n < 0 ? 0 : (n >= len ? len : align_down(n));
  if (copied > 0) {
    // An all-zero block of a new image stays a hole: it reads as zeros already.
    bool zeros = freshImage_ && buffer[0] == 0 && std::memcmp(buffer, buffer + 1, static_cast<size_t>(copied - 1)) == 0;
    if (zeros) {
      writer_.give_back(buffer);
    } else {
      writer_.write(buffer, pos, copied);
    }
    clone_map_set(&map_, pos, copied, kMapDone);
    savedThisRun_ += copied;
  } else {
    writer_.give_back(buffer);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  fig_.reads++;
  if (req_.slowMs > 0 && ms > req_.slowMs) {
    *slow = true;
    fig_.slowReads++;
    if (fig_.slowReads >= std::max(1, req_.slowWarnCount)) fig_.slowCard = true;
  }
  if (n < 0 && medium_gone(err)) {
    halt(kVKStatusAbortedMediaRemoved, cx_format("%s went away (%s)", req_.source.c_str(), std::strerror(err)));
    return ReadResult::kHalt;
  }
  if (n < 0 && err == EINVAL) {
    halt(kVKStatusFailed, cx_format("%s refused a read at %lld: %s", req_.source.c_str(),
                                    static_cast<long long>(pos), std::strerror(err)));
    return ReadResult::kHalt;
  }
  if (n == 0) {
    halt(kVKStatusAbortedMediaRemoved, cx_format("%s ended at %lld, before its size", req_.source.c_str(),
                                                 static_cast<long long>(pos)));
    return ReadResult::kHalt;
  }
  *good = copied;
  if (copied == len) {
    checkpoint(false);
    return halted() ? ReadResult::kHalt : ReadResult::kOk;
  }
  fig_.failedReads++;
  if (failState != 0) clone_map_set(&map_, pos + copied, len - copied, failState);
  checkpoint(false);
  return halted() ? ReadResult::kHalt : ReadResult::kBad;
}

void Cloner::figures(bool force) {
  auto now = Clock::now();
  if (!force && now - lastFigures_ < std::chrono::milliseconds(200)) return;
  lastFigures_ = now;
  fig_.saved = clone_map_bytes(map_, kMapDone);
  fig_.bad = clone_map_bytes(map_, kMapBad);
  fig_.pending = map_.size - fig_.saved - fig_.bad;
  fig_.badAreas = static_cast<int64_t>(clone_map_unreadable(map_).size());
  double seconds = std::chrono::duration<double>(now - start_).count();
  fig_.rate = seconds > 0.05 ? static_cast<double>(savedThisRun_) / seconds : 0;
  int64_t untried = clone_map_bytes(map_, kMapUntried);
  fig_.secondsLeft = fig_.rate > 0 ? static_cast<double>(untried) / fig_.rate : -1;
  if (cb_.progress) cb_.progress(fig_);
}

// A write of the image that failed halts the clone, and what did not reach the image is
// untried again in the map (the map took it as copied when it was read).
bool Cloner::writes_ok() {
  int e = writer_.error();
  if (e == 0) return true;
  for (auto [pos, len] : writer_.take_lost()) {
    clone_map_set(&map_, pos, len, kMapUntried);
    savedThisRun_ -= len;
    // The pass under way goes on (now or in the next run) from before what was lost.
    if (sweepPos_ >= 0) sweepPos_ = sweepForward_ ? std::min(sweepPos_, pos) : std::max(sweepPos_, pos + len);
  }
  if (!writeFailed_) {
    writeFailed_ = true;
    halt(kVKStatusWriteFailed, cx_format("cannot write %s: %s", req_.image.c_str(), std::strerror(e)));
  }
  return false;
}

// Data first, then the map: a map on disk never claims bytes the image does not hold.
bool Cloner::checkpoint(bool force) {
  figures(false);
  auto now = Clock::now();
  if (!force && now - lastCheckpoint_ < std::chrono::seconds(kCloneCheckpointSeconds)) return true;
  lastCheckpoint_ = now;
  // Once the writer is idle, every block it lost is known and no longer claimed: what the
  // map then says is copied is in the image.
  writer_.drain();
  writes_ok();
  map_.currentPos = sweepPos_ >= 0 ? sweepPos_ : fig_.position;
  if (::fdatasync(imageFd_) != 0) {
    halt(kVKStatusWriteFailed, cx_format("cannot write %s: %s", req_.image.c_str(), std::strerror(errno)));
    return false;
  }
  std::string why;
  if (clone_map_save(mapPath_, map_, header_, &why) != 0) {
    halt(kVKStatusWriteFailed, why);
    return false;
  }
  return true;
}

// The untried areas in one direction, in blocks of chunk bytes; with skipping, a failed or
// slow read moves on past a growing stretch that stays untried.
void Cloner::sweep(bool forward, bool skipping, int64_t chunk, int pass) {
  set_phase(kClonePhaseCopying, pass, kMapUntried);
  const int64_t segment = std::max<int64_t>(kCloneBlock, (src_.size / 16 + kCloneBlock - 1) / kCloneBlock * kCloneBlock);
  const bool bySegment = req_.strategy == kCloneSegment && pass == 1;
  int64_t skip = kCloneSkipStart;
  int64_t pos = forward ? 0 : map_.size;
  if (pass == resumePass_ && resumePos_ >= 0) pos = std::clamp<int64_t>(resumePos_, 0, map_.size);
  sweepPos_ = pos;
  sweepForward_ = forward;
  while (!halted()) {
    // The next untried area from pos on in the direction of the sweep.
    const CloneArea *area = nullptr;
    if (forward) {
      for (const CloneArea &a : map_.areas) {
        if (a.end() > pos && a.state == kMapUntried) {
          area = &a;
          break;
        }
      }
    } else {
      for (auto it = map_.areas.rbegin(); it != map_.areas.rend(); ++it) {
        if (it->pos < pos && it->state == kMapUntried) {
          area = &*it;
          break;
        }
      }
    }
    if (area == nullptr) break;
    int64_t start, len;
    if (forward) {
      start = std::max(pos, area->pos);
      len = std::min(chunk, area->end() - start);
    } else {
      int64_t end = std::min(pos, area->end());
      start = std::max(area->pos, align_down(end - chunk));
      if (start >= end) start = area->pos;
      len = end - start;
    }
    int64_t good = 0;
    bool slow = false;
    ReadResult r = read_area(start, len, kMapUntrimmed, &good, &slow);
    if (r == ReadResult::kHalt) break;
    bool trouble = r == ReadResult::kBad || slow;
    if (forward) {
      pos = start + len;
    } else {
      pos = start;
    }
    if (trouble && bySegment) {
      pos = forward ? (start / segment + 1) * segment : start / segment * segment;
    } else if (trouble && skipping) {
      pos = forward ? pos + skip : std::max<int64_t>(0, pos - skip);
      skip = std::min(skip * 2, maxSkip_);
    } else if (!trouble) {
      skip = kCloneSkipStart;
    }
    sweepPos_ = pos;
  }
  if (!halted()) sweepPos_ = -1;
}

// Each untried area from its middle outwards: a read that works is followed to both sides, a
// read that fails halves the area. Areas of a few blocks are left to the next pass.
void Cloner::bisect(int pass) {
  set_phase(kClonePhaseCopying, pass, kMapUntried);
  while (!halted()) {
    const CloneArea *largest = nullptr;
    for (const CloneArea &a : map_.areas) {
      if (a.state == kMapUntried && (largest == nullptr || a.size > largest->size)) largest = &a;
    }
    if (largest == nullptr || largest->size <= 4 * kCloneBlock) break;
    const int64_t lo = largest->pos, hi = largest->end();
    const int64_t mid = align_down(lo + largest->size / 2);
    int64_t good = 0;
    bool slow = false;
    ReadResult r = read_area(mid, kCloneBlock, kMapUntrimmed, &good, &slow);
    if (r != ReadResult::kOk) continue;
    for (int64_t p = mid + kCloneBlock; p < hi && !halted();) {
      int64_t len = std::min(kCloneBlock, hi - p);
      if (read_area(p, len, kMapUntrimmed, &good, &slow) != ReadResult::kOk || slow) break;
      p += len;
    }
    for (int64_t p = mid; p > lo && !halted();) {
      int64_t start = std::max(lo, p - kCloneBlock);
      if (read_area(start, p - start, kMapUntrimmed, &good, &slow) != ReadResult::kOk || slow) break;
      p = start;
    }
  }
}

// Each untrimmed area from both edges up to its first bad sector on each side.
void Cloner::trim() {
  set_phase(kClonePhaseTrimming, 4, kMapUntrimmed);
  for (const CloneArea &area : clone_map_select(map_, kMapUntrimmed)) {
    if (halted()) return;
    const int64_t a = area.pos, b = area.end();
    int64_t good = 0;
    bool slow = false;
    // The leading edge: clusters while they read, then sectors inside the one that failed.
    int64_t firstBad = -1;
    // The edge sector alone first: an area that is bad from its edge on costs one read there.
    for (int64_t p = a; p < b && firstBad < 0 && !halted();) {
      int64_t len = std::min(p == a ? sector_ : kCloneCluster, b - p);
      ReadResult r = read_area(p, len, 0, &good, &slow);
      if (r == ReadResult::kHalt) return;
      if (r == ReadResult::kOk) {
        p += len;
        continue;
      }
      if (len <= sector_) {
        firstBad = p;
        break;
      }
      for (int64_t s = p + good; s < p + len; s += sector_) {
        ReadResult rs = read_area(s, std::min(sector_, b - s), 0, &good, &slow);
        if (rs == ReadResult::kHalt) return;
        if (rs == ReadResult::kBad) {
          firstBad = s;
          break;
        }
      }
      if (firstBad < 0) p += len;
    }
    if (firstBad < 0) continue;  // the whole area read after all
    // The trailing edge, backwards down to the first bad sector.
    int64_t lastBad = firstBad;
    const int64_t floor = firstBad + std::min(sector_, b - firstBad);
    for (int64_t q = b; q > floor && !halted();) {
      int64_t start = std::max(floor, q - (q == b ? 1 : kCloneCluster));
      if (start > floor) start = align_down(start);
      ReadResult r = read_area(start, q - start, 0, &good, &slow);
      if (r == ReadResult::kHalt) return;
      if (r == ReadResult::kOk) {
        q = start;
        continue;
      }
      if (q - start <= sector_) {
        lastBad = start;
        break;
      }
      // Sector by sector from the cluster's end backwards, down to what the failed read gave.
      for (int64_t sEnd = q; sEnd > start + good;) {
        int64_t sp = std::max(start + good, align_down(sEnd - 1));
        int64_t g = 0;
        ReadResult rs = read_area(sp, sEnd - sp, 0, &g, &slow);
        if (rs == ReadResult::kHalt) return;
        if (rs == ReadResult::kBad) {
          lastBad = sp;
          break;
        }
        sEnd = sp;
      }
      break;
    }
    // What neither edge reached is left for scraping; the two sectors that stopped them are bad.
    for (const CloneArea &rest : clone_map_select(map_, kMapUntrimmed)) {
      if (rest.pos >= a && rest.end() <= b) clone_map_set(&map_, rest.pos, rest.size, kMapUnscraped);
    }
    clone_map_set(&map_, firstBad, std::min(firstBad + sector_, b) - firstBad, kMapBad);
    clone_map_set(&map_, lastBad, std::min(lastBad + sector_, b) - lastBad, kMapBad);
    checkpoint(false);
  }
}

// The unscraped areas sector by sector.
void Cloner::scrape() {
  set_phase(kClonePhaseScraping, 5, kMapUnscraped);
  const bool backward = req_.strategy == kCloneReverse;
  std::vector<CloneArea> areas = clone_map_select(map_, kMapUnscraped);
  if (backward) std::reverse(areas.begin(), areas.end());
  for (const CloneArea &area : areas) {
    int64_t count = (area.size + sector_ - 1) / sector_;
    for (int64_t i = 0; i < count && !halted(); ++i) {
      int64_t s = backward ? area.pos + (count - 1 - i) * sector_ : area.pos + i * sector_;
      int64_t good = 0;
      bool slow = false;
      if (read_area(s, std::min(sector_, area.end() - s), kMapBad, &good, &slow) == ReadResult::kHalt) return;
    }
  }
}

int Cloner::run(std::string *message) {
  int status = prepare(message);
  if (status != 0) {
    figures(true);
    return status;
  }
  const bool reverse = req_.strategy == kCloneReverse;
  // A continued clone goes on with the pass it stopped in, from where that pass had come to;
  // the passes before it had ended. Past the copying passes only pass 3 runs again, over
  // nothing unless an area was left untried.
  if (fig_.resumed) {
    if (map_.currentPhase == kMapUntried && map_.currentPass >= 1 && map_.currentPass <= 3) {
      resumePass_ = map_.currentPass;
      resumePos_ = map_.currentPos;
    } else if (map_.currentPhase != kMapUntried) {
      resumePass_ = 3;
    }
  }
  if (resumePass_ <= 1) sweep(!reverse, true, kCloneBlock, 1);
  if (resumePass_ <= 2) {
    if (req_.strategy == kCloneBisect) {
      bisect(2);
    } else {
      sweep(reverse, true, kCloneBlock, 2);
    }
  }
  sweep(!reverse, false, kCloneCluster, 3);
  if (!halted()) trim();
  if (!halted()) scrape();
  if (!halted()) {
    fig_.phase = kClonePhaseDone;
    map_.currentPhase = kMapDone;
  }
  // The last checkpoint is written whatever stopped the clone.
  int saveStatus = haltStatus_;
  std::string saveWhy = haltWhy_;
  haltStatus_ = 0;
  haltWhy_.clear();
  checkpoint(true);
  if (haltStatus_ != 0) {
    saveWhy = saveStatus == 0 ? haltWhy_ : saveWhy + "; " + haltWhy_;
    if (saveStatus == 0) saveStatus = haltStatus_;
  }
  figures(true);
  std::string summary = cx_format("%s of %s saved into %s", bytes_text(fig_.saved).c_str(),
                                  bytes_text(fig_.size).c_str(), req_.image.c_str());
  if (fig_.bad > 0 || fig_.badAreas > 0) {
    summary += cx_format("; %s in %lld areas could not be read", bytes_text(fig_.pending + fig_.bad).c_str(),
                         static_cast<long long>(fig_.badAreas));
  }
  if (saveStatus != 0) {
    *message = saveWhy + ". " + summary + cx_format(". Run the clone again with the map %s to go on.", mapPath_.c_str());
    if (saveStatus == kVKStatusAborted) *message = "Stopped. " + summary + cx_format(". Run the clone again with the map %s to go on.", mapPath_.c_str());
    print_message("clone: %s", message->c_str());
    return saveStatus;
  }
  *message = summary + ".";
  print_message("clone: %s (%lld reads, %lld failed)", message->c_str(), static_cast<long long>(fig_.reads),
                static_cast<long long>(fig_.failedReads));
  return fig_.pending + fig_.bad > 0 ? kVKStatusPartlyUnreadable : 0;
}

}  // namespace

std::string clone_default_map(const std::string &image) { return image + ".map"; }

int clone_qualify(const std::string &source, const std::string &image, const std::string &map,
                  CloneQualification *q) {
  *q = CloneQualification();
  Source s;
  int status = open_source(source, true, &s, &q->problem);
  if (status != 0) return kVKStatusFailed;
  q->size = s.size;
  q->sectorSize = s.sector;
  q->directReads = s.direct;
  q->blockDevice = s.block;
  if (image.empty()) return 0;
  std::string folder = folder_of(image);
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) == 0) {
    q->freeBytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  } else {
    q->problem = cx_format("the folder %s does not exist", folder.c_str());
    return 0;
  }
  CloneMap m;
  std::string why;
  std::string mapPath = map.empty() ? clone_default_map(image) : map;
  int loaded = clone_map_load(mapPath, &m, &why);
  q->neededBytes = s.size;
  if (loaded == 0 && m.size == s.size) {
    q->mapExists = true;
    q->savedBytes = clone_map_bytes(m, kMapDone);
    q->neededBytes = s.size - q->savedBytes - clone_map_bytes(m, kMapBad);
  } else if (loaded == kVKStatusFailed) {
    q->problem = why;
  } else if (loaded == 0) {
    q->problem = cx_format("the map %s is of another card (%s)", mapPath.c_str(), bytes_text(m.size).c_str());
  }
  struct stat st {};
  if (q->problem.empty() && !q->mapExists && ::stat(image.c_str(), &st) == 0 && st.st_size > 0) {
    q->problem = cx_format("%s already exists and has no map %s", image.c_str(), mapPath.c_str());
  }
  if (q->problem.empty() && q->freeBytes >= 0 && q->freeBytes < q->neededBytes) {
    q->problem = cx_format("the image needs up to %s more; %s has %s free", bytes_text(q->neededBytes).c_str(),
                           folder.c_str(), bytes_text(q->freeBytes).c_str());
  }
  return 0;
}

int clone_run(const CloneRequest &request, const CloneCallbacks &callbacks, CloneFigures *figures,
              std::string *message) {
  *figures = CloneFigures();
  message->clear();
  Cloner cloner(request, callbacks, figures);
  return cloner.run(message);
}
