// Disk images: the image object shared by both formats, its sector and byte reads, the
// 512-byte byte stream, and the virtual-file handler that serves an image under its own path.
//
// The image lives in a CX object so that the media layer, open file objects and the
// registration can share it: the registration holds one reference, and every file object
// opened on the registered path holds one from its open until it is freed, so unregistering
// an image never pulls it from under a reader.
#include "media/diskimage.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_object.h"
#include "foundation/engine_state.h"
#include "foundation/status.h"
#include "media/diskimage_internal.h"
#include "foundation/fileobj.h"

struct DiskImage {
  diskimage::DiskImageRec rec;
};

namespace diskimage {

bool read_file_at(DiskImageRec *img, uint64_t offset, void *buf, size_t length) {
  if (offset > uint64_t(INT64_MAX) || file_seek(img->stream, int64_t(offset)) != 0) return false;
  return file_read(img->stream, buf, int64_t(length)) == int64_t(length);
}

}  // namespace diskimage

using diskimage::kSector;

namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

void finalise_image(CXObject *object) {
  DiskImage *img = static_cast<DiskImage *>(cx_payload(object));
  FileObj *stream = img->rec.stream;
  img->~DiskImage();
  if (stream) file_free(&stream);
}

const CXClassOps kImageClass = {nullptr, nullptr, finalise_image, nullptr, nullptr};

// Registered on every use: a test may have reset the class registry since the last one.
int image_class() { return cx_register_class(&kImageClass); }

// Caller holds the image's lock; the range lies below the sector count.
bool read_sectors_locked(DiskImage *image, uint64_t sector, uint64_t count, uint8_t *out) {
  switch (image->rec.kind) {
    case DISK_IMAGE_UDIF:
      return diskimage::udif_read_sectors(&image->rec, sector, count, out);
    case DISK_IMAGE_DISKCOPY42:
      return diskimage::dc42_read_sectors(&image->rec, sector, count, out);
    default:
      trace_report("Unknown type %u (memory corruption?)\n", unsigned(image->rec.kind));
      return false;
  }
}

}  // namespace

DiskImage *disk_image_open(FileObj *stream) {
  if (!stream) return nullptr;
  int cls = image_class();
  CXObject *object = cls < 0 ? nullptr : cx_create(cls, sizeof(DiskImage));
  if (!object) {
    trace_report("%s: No memory for a disk image\n", "disk_image_open");
    return nullptr;
  }
  DiskImage *img = new (cx_payload(object)) DiskImage;
  img->rec.self = object;
  img->rec.stream = stream;
  img->rec.fileSize = file_size(stream);
  bool opened = false;
  if (img->rec.fileSize >= 0) {
    bool udifQuiet = true;
    bool dc42Quiet = true;
    opened = diskimage::udif_open(&img->rec, &udifQuiet);
    if (!opened) {
      img->rec.sectorCount = 0;
      opened = diskimage::dc42_open(&img->rec, &dc42Quiet);
    }
    if (!opened && udifQuiet && dc42Quiet) {
      trace_report("%s: %s is neither a UDIF nor a DiskCopy 4.2 image\n", "disk_image_open",
                   stream->path.c_str());
    }
  } else {
    trace_report("%s: Can't get the size of %s\n", "disk_image_open", stream->path.c_str());
  }
  if (!opened) {
    img->rec.stream = nullptr;  // stays with the caller
    cx_release(object);
    return nullptr;
  }
  return img;
}

DiskImage *disk_image_open_path(const char *path) {
  if (!path || !*path) return nullptr;
  FileObj *stream = file_open(path, "rb", FILE_KIND_FD);
  if (!stream) {
    trace_report("%s: Can't open %s\n", "disk_image_open_path", path);
    return nullptr;
  }
  DiskImage *img = disk_image_open(stream);
  if (!img) file_free(&stream);
  return img;
}

DiskImage *disk_image_retain(DiskImage *image) {
  if (image) cx_retain(image->rec.self);
  return image;
}

void disk_image_release(DiskImage *image) {
  if (image) cx_release(image->rec.self);
}

CXObject *disk_image_object(DiskImage *image) { return image ? image->rec.self : nullptr; }

int disk_image_kind(const DiskImage *image) { return image ? image->rec.kind : 0; }

uint64_t disk_image_sector_count(const DiskImage *image) {
  return image ? image->rec.sectorCount : 0;
}

uint64_t disk_image_end_of_data(const DiskImage *image) {
  return image ? image->rec.endOfData : 0;
}

uint64_t disk_image_chunk_loads(const DiskImage *image) {
  if (!image) return 0;
  std::lock_guard<std::mutex> lock(const_cast<DiskImage *>(image)->rec.mutex);
  return image->rec.chunkLoads;
}

bool disk_image_read_sector(DiskImage *image, uint64_t sector, void *buffer, size_t length) {
  if (!image || !buffer || length != kSector || sector >= image->rec.sectorCount) {
    trace_report("%s: Invalid input (sector=%llu)\n", "disk_image_read_sector", ull(sector));
    return false;
  }
  std::lock_guard<std::mutex> lock(image->rec.mutex);
  return read_sectors_locked(image, sector, 1, static_cast<uint8_t *>(buffer));
}

bool disk_image_verify(DiskImage *image) {
  if (!image || image->rec.kind != DISK_IMAGE_DISKCOPY42) return false;
  std::lock_guard<std::mutex> lock(image->rec.mutex);
  return diskimage::dc42_verify(&image->rec);
}

uint64_t disk_image_missing_bytes(const DiskImage *image, uint64_t from, uint64_t to) {
  if (!image || image->rec.kind != DISK_IMAGE_DISKCOPY42) return 0;
  const uint64_t size = image->rec.sectorCount * kSector;
  // Whole sectors: a sector cut in the middle is unreadable as a whole.
  const uint64_t present = image->rec.dataPresent / kSector * kSector;
  const uint64_t lo = std::max(from, present);
  const uint64_t hi = std::min(to, size);
  return hi > lo ? hi - lo : 0;
}

bool disk_image_checksum_failed(const DiskImage *image) {
  return image && image->rec.kind == DISK_IMAGE_DISKCOPY42 && image->rec.checksumFailed;
}

int64_t disk_image_read_bytes(DiskImage *image, uint64_t offset, void *buffer, uint64_t length) {
  if (!image || (!buffer && length > 0)) return kVKStatusFailed;
  const uint64_t size = image->rec.sectorCount * kSector;
  if (offset >= size || length == 0) return 0;
  length = std::min(length, size - offset);  // size < 2^63: the sector count is capped
  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint64_t left = length;
  uint64_t sector = offset / kSector;
  std::lock_guard<std::mutex> lock(image->rec.mutex);
  // A partial sector at either end goes through a bounce buffer; whole sectors go straight
  // into the caller's buffer.
  const size_t head = size_t(offset % kSector);
  uint8_t bounce[kSector];
  if (head != 0 || left < kSector) {
    if (!read_sectors_locked(image, sector, 1, bounce)) return kVKStatusFailed;
    const size_t take = size_t(std::min<uint64_t>(left, kSector - head));
    std::memcpy(out, bounce + head, take);
    out += take;
    left -= take;
    sector++;
  }
  const uint64_t whole = left / kSector;
  if (whole > 0) {
    if (!read_sectors_locked(image, sector, whole, out)) return kVKStatusFailed;
    out += whole * kSector;
    left -= whole * kSector;
    sector += whole;
  }
  if (left > 0) {
    if (!read_sectors_locked(image, sector, 1, bounce)) return kVKStatusFailed;
    std::memcpy(out, bounce, size_t(left));
  }
  return int64_t(length);
}

// ---- Byte stream ----------------------------------------------------------------------------

struct DmgByteStream {
  DiskImage *image = nullptr;
  uint64_t position = 0;
};

namespace {

bool dmgPositionIsValid(const DmgByteStream *stream, uint64_t position) {
  if (position % kSector != 0) {
    trace_report("%s: Bad position %llu\n", "dmgPositionIsValid", ull(position));
    return false;
  }
  uint64_t sector = position / kSector;
  if (sector >= stream->image->rec.sectorCount) {
    trace_report("%s: Bad sector %llu for position %llu\n", "dmgPositionIsValid", ull(sector),
                 ull(position));
    return false;
  }
  return true;
}

}  // namespace

DmgByteStream *dmg_byte_stream_create(DiskImage *image) {
  if (!image) return nullptr;
  DmgByteStream *stream = new (std::nothrow) DmgByteStream;
  if (!stream) return nullptr;
  stream->image = disk_image_retain(image);
  return stream;
}

void dmg_byte_stream_free(DmgByteStream *stream) {
  if (!stream) return;
  disk_image_release(stream->image);
  delete stream;
}

int64_t dmg_byte_stream_size(const DmgByteStream *stream) {
  return stream ? int64_t(stream->image->rec.sectorCount * kSector) : int64_t{kVKStatusFailed};
}

int64_t dmg_byte_stream_tell(const DmgByteStream *stream) {
  return stream ? int64_t(stream->position) : int64_t{kVKStatusFailed};
}

bool dmg_byte_stream_seek(DmgByteStream *stream, uint64_t position) {
  if (!stream) return false;
  if (!dmgPositionIsValid(stream, position)) {
    trace_report("%s: Invalid seek position %llu\n", "dmg_byte_stream_seek", ull(position));
    return false;
  }
  stream->position = position;
  return true;
}

int64_t dmg_byte_stream_read(DmgByteStream *stream, void *buffer, uint64_t length) {
  if (!stream) return kVKStatusFailed;
  if (!dmgPositionIsValid(stream, stream->position)) {
    trace_report("%s: Invalid read position %llu\n", "dmg_byte_stream_read", ull(stream->position));
    return kVKStatusFailed;
  }
  if (length % kSector != 0) {
    trace_report("%s: Invalid read length %llu\n", "dmg_byte_stream_read", ull(length));
    return kVKStatusFailed;
  }
  if (length == 0) return 0;
  if (!buffer) return kVKStatusFailed;
  DiskImage *image = stream->image;
  const uint64_t first = stream->position / kSector;
  const uint64_t count = std::min(length / kSector, image->rec.sectorCount - first);
  {
    std::lock_guard<std::mutex> lock(image->rec.mutex);
    if (!read_sectors_locked(image, first, count, static_cast<uint8_t *>(buffer))) return kVKStatusFailed;
  }
  stream->position += count * kSector;
  return int64_t(count * kSector);
}

// ---- Virtual file ---------------------------------------------------------------------------

namespace {

void drop_all(struct Registry &r);

// The disk images of one engine, a record of its state (foundation/engine_state.h). Its
// registrations end with it; the media, which hold the open objects, end before it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, DiskImage *> paths;          // one reference each
  std::unordered_map<FileObj *, DiskImage *> holders;  // one reference each

  Registry() = default;
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;
  ~Registry() { drop_all(*this); }
};

Registry &registry() { return engine_state_record<Registry>(kStateDiskImages); }

// Whether a registration or an open object still holds a reference to image. The pointers are
// only compared, never followed: an object may carry the handler data of a registration that
// has gone since (the media layer binds its file objects before it opens them).
bool referenced_locked(const Registry &r, const DiskImage *image) {
  for (const auto &entry : r.paths)
    if (entry.second == image) return true;
  for (const auto &entry : r.holders)
    if (entry.second == image) return true;
  return false;
}

// Gives f one reference to image (and drops a reference f held to another image). False when
// the image is no longer registered or held, so it may be gone.
bool hold(FileObj *f, DiskImage *image) {
  DiskImage *previous = nullptr;
  {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.holders.find(f);
    if (it != r.holders.end() && it->second == image) return true;
    // The reference found here cannot drop to zero meanwhile: it is released only after its
    // entry has left the registry under this lock.
    if (!referenced_locked(r, image)) {
      trace_report("%s: The disk image of %s was removed\n", "hold", f->path.c_str());
      f->lastError = ENODEV;
      return false;
    }
    if (it != r.holders.end()) {
      previous = it->second;
      it->second = disk_image_retain(image);
    } else {
      r.holders.emplace(f, disk_image_retain(image));
    }
  }
  disk_image_release(previous);
  return true;
}

void unhold(FileObj *f) {
  DiskImage *held = nullptr;
  {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.holders.find(f);
    if (it == r.holders.end()) return;
    held = it->second;
    r.holders.erase(it);
  }
  disk_image_release(held);
}

bool refuses_mode(FileObj *f, const char *mode) {
  if ((mode_bits(mode) & O_ACCMODE) == O_RDONLY) return false;
  trace_report("%s: %s is a disk image and opens read-only\n", "refuses_mode", f->path.c_str());
  f->lastError = EROFS;
  return true;
}

int vf_open(FileObj *f, void *data, const char *mode) {
  if (refuses_mode(f, mode) || !hold(f, static_cast<DiskImage *>(data))) return kVKStatusFailed;
  // Served as a positioned descriptor whatever kind was asked for, so that no kind-specific
  // path runs on the handles this object does not have.
  f->kind = FILE_KIND_FD;
  f->position = 0;
  f->eof = false;
  f->lastError = 0;
  return 0;
}

int vf_reopen(FileObj *f, void *data, const char *mode, int) {
  if (mode && refuses_mode(f, mode)) return kVKStatusFailed;
  if (f->kind != FILE_KIND_CLOSED && !mode) return kVKStatusAlreadyOpen;
  if (!hold(f, static_cast<DiskImage *>(data))) return kVKStatusFailed;
  f->kind = FILE_KIND_FD;
  if (mode) f->position = 0;
  f->eof = false;
  return 0;
}

int64_t vf_read(FileObj *f, void *data, void *buf, int64_t length) {
  if (f->kind == FILE_KIND_CLOSED || !buf || length < 0 || f->position < 0) return kVKStatusFailed;
  int64_t got = disk_image_read_bytes(static_cast<DiskImage *>(data), uint64_t(f->position), buf,
                                      uint64_t(length));
  if (got < 0) {
    f->lastError = EIO;
    trace_report("Can't read %lld @ %llx from %s\n", static_cast<long long>(length),
                 ull(uint64_t(f->position)), f->path.c_str());
    return kVKStatusFailed;
  }
  f->position += got;
  if (got < length) f->eof = true;
  return got;
}

int64_t vf_write(FileObj *f, void *, const void *, int64_t) {
  trace_report("%s: Can't write to disk image %s\n", "vf_write", f->path.c_str());
  f->lastError = EROFS;
  return kVKStatusWriteFailed;
}

int vf_seek(FileObj *f, void *, int64_t position) {
  if (position < 0) return kVKStatusNoScan;
  f->position = position;
  f->eof = false;
  return 0;
}

int64_t vf_tell(FileObj *f, void *) { return f->position; }

int64_t vf_size(FileObj *, void *data) {
  return int64_t(static_cast<DiskImage *>(data)->rec.sectorCount * kSector);
}

int vf_is_open(FileObj *f, void *) { return f->kind != FILE_KIND_CLOSED; }

int vf_last_error(FileObj *f, void *) { return f->lastError; }

int vf_close(FileObj *f, void *) {
  f->kind = FILE_KIND_CLOSED;
  return 0;
}

int vf_free(FileObj *f, void *) {
  f->kind = FILE_KIND_CLOSED;
  unhold(f);
  return 0;
}

int vf_read_line(FileObj *, void *, char *, size_t) { return kVKStatusNoFileSystem; }

int vf_set_block_size(FileObj *, void *, int) { return 0; }

int vf_set_buffer_size(FileObj *, void *, size_t) { return 0; }

const VFileOps kDiskImageFileOps = {
    vf_open,      vf_reopen,         vf_read,           vf_write, vf_write,      vf_seek,
    vf_tell,      vf_size,           vf_is_open,        vf_last_error, vf_close, vf_free,
    vf_read_line, vf_set_block_size, vf_set_buffer_size, nullptr,  nullptr,
};

// Removes this module's registration of path; the caller holds the registry lock. Returns the
// image whose reference the registration held, for the caller to release outside the lock.
DiskImage *drop_locked(Registry &r, const std::string &path) {
  auto it = r.paths.find(path);
  if (it == r.paths.end()) return nullptr;
  DiskImage *image = it->second;
  r.paths.erase(it);
  const VFileOps *ops = nullptr;
  void *data = nullptr;
  if (vfile_lookup(path.c_str(), &ops, &data) && ops == &kDiskImageFileOps && data == image) {
    vfile_unregister(path.c_str());
  }
  return image;
}

}  // namespace

int disk_image_register(const char *path, DiskImage **image) {
  if (image) *image = nullptr;
  if (!path || !*path) return kVKStatusNoScan;
  Registry &r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  DiskImage *old = drop_locked(r, path);
  const VFileOps *ops = nullptr;
  if (vfile_lookup(path, &ops, nullptr)) {
    lock.unlock();
    disk_image_release(old);
    trace_report("%s: %s is already served by another virtual file\n", "disk_image_register",
                 path);
    return kVKStatusFailed;
  }
  lock.unlock();
  // The old image's references may be the last ones; its stream must close outside the lock.
  disk_image_release(old);
  DiskImage *img = disk_image_open_path(path);
  if (!img) return kVKStatusFailed;
  lock.lock();
  DiskImage *raced = drop_locked(r, path);
  if (vfile_register(path, &kDiskImageFileOps, img) != 0) {
    lock.unlock();
    disk_image_release(raced);
    disk_image_release(img);
    return kVKStatusFailed;
  }
  r.paths[path] = img;
  if (image) *image = disk_image_retain(img);
  lock.unlock();
  disk_image_release(raced);
  return 0;
}

int disk_image_unregister(const char *path) {
  if (!path) return kVKStatusFailed;
  Registry &r = registry();
  DiskImage *image = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    image = drop_locked(r, path);
  }
  if (!image) return kVKStatusFailed;
  disk_image_release(image);
  return 0;
}

DiskImage *disk_image_lookup(const char *path) {
  if (!path) return nullptr;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.paths.find(path);
  return it == r.paths.end() ? nullptr : disk_image_retain(it->second);
}

namespace {

// Removes every registration this module made.
void drop_all(Registry &r) {
  std::vector<DiskImage *> dropped;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    while (!r.paths.empty()) {
      std::string path = r.paths.begin()->first;
      dropped.push_back(drop_locked(r, path));
    }
  }
  for (DiskImage *image : dropped) disk_image_release(image);
}

}  // namespace
