// I/O of a medium: opening with a check that the path still leads to the same file or
// device, the size, positioned reads through the block reader or the file object.
#include "media/media.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/belog.h"
#include "foundation/fileobj.h"
#include "foundation/status.h"
#include "media/media_internal.h"
#include "media/reader.h"

namespace {

constexpr int32_t kMaxRequest = 0x200000;
constexpr int32_t kBufferSize = 0x40000;
constexpr int32_t kBufferCount = 8;

}  // namespace

namespace {

// Records what the open descriptor of m leads to, or checks it against the record. False when
// it is another file or device. Virtual files (disk images) have no descriptor: their image
// object holds its own stream.
bool same_identity(Medium *m) {
  const int fd = file_descriptor(m->file);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return true;
  const bool device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
  const uint64_t dev = device ? static_cast<uint64_t>(st.st_rdev) : static_cast<uint64_t>(st.st_dev);
  const uint64_t ino = device ? 0 : static_cast<uint64_t>(st.st_ino);
  const int64_t size = device ? -1 : static_cast<int64_t>(st.st_size);
  if (!m->identity_known) {
    m->identity_known = true;
    m->identity_dev = dev;
    m->identity_ino = ino;
    m->identity_size = size;
    return true;
  }
  return dev == m->identity_dev && ino == m->identity_ino && size == m->identity_size;
}

}  // namespace

int media_open(Medium *m) {
  if (!m) {
    add_error(kErrMediaOpenNone);
    return kVKStatusFailed;
  }
  if (!m->file) return kVKStatusFailed;
  if (!file_is_open(m->file)) {
    if (file_reopen(m->file, "rb", FILE_KIND_BLOCK) != 0) return kVKStatusFailed;
    if (!same_identity(m)) {
      print_message("%s: %s is no longer the medium it was (renamed, replaced or changed)",
                    "media_open", m->path.c_str());
      file_close(m->file);
      return MEDIA_REPLACED;
    }
  }
  m->open_count++;
  return 0;
}

int media_close(Medium *m) {
  if (!m) {
    add_error(kErrMediaCloseNone);
    return kVKStatusFailed;
  }
  if (m->open_count <= 0) {
    add_error(kErrMediaCloseUnopened);
    return kVKStatusFailed;
  }
  m->byte_pos = media_size(m);
  if (--m->open_count == 0 && m->file) file_close(m->file);
  return 0;
}

int64_t media_size(Medium *m) {
  if (!m) return 0;
  if (m->stop_pos != 0) return std::max<int64_t>(m->stop_pos - m->start_pos, 0);
  int64_t size = m->file ? file_size(m->file) : -1;
  if (size < 0) {
    trace_report("Can't get size for %s", m->path.c_str());
    return 0;
  }
  return std::max<int64_t>(size - m->start_pos, 0);
}

int media_seek(Medium *m, int64_t pos) {
  if (!m) return kVKStatusFailed;
  int64_t size = media_size(m);
  if (pos < 0 || pos >= size) {
    trace_report("%s: pos %lld out of range (%lld)\n", "media_seek", static_cast<long long>(pos),
                 static_cast<long long>(size));
    return kVKStatusBeyondEnd;
  }
  if (m->rd) {
    if (reader_seek(m->rd, m->start_pos + pos) != 0) return kVKStatusFailed;
  } else if (file_seek(m->file, m->start_pos + pos) != 0) {
    return kVKStatusFailed;
  }
  m->byte_pos = pos;
  return 0;
}

int setup_reader(Medium *m, bool threaded, MemBuf *memory) {
  if (!m || m->path.empty()) return kVKStatusFailed;
  media_detach_reader(m);
  BlockReaderParams p;
  p.path = m->path;
  p.blockSize = m->block_size > 0 ? m->block_size : 512;
  p.firstBlock = m->start_pos / p.blockSize;
  // Round the end up: a range that ends inside a block still reads its last bytes (the
  // requests below are cut at the range's end).
  p.endBlock = m->stop_pos == 0 ? 0 : (m->stop_pos + p.blockSize - 1) / p.blockSize;
  p.maxRequest = kMaxRequest;
  p.bufferSize = kBufferSize;
  p.bufferCount = kBufferCount;
  p.threaded = threaded;
  p.streamMode = false;
  p.memory = memory;
  m->rd = reader_new(p);
  if (!m->rd) {
    trace_report("setup_reader: Failed to open reader for %s: %s", m->path.c_str(), error_text().c_str());
    return kVKStatusFailed;
  }
  m->byte_pos = m->data_pos = 0;
  if (m->start_pos % p.blockSize != 0 && reader_seek(m->rd, m->start_pos) != 0) {
    media_detach_reader(m);
    return kVKStatusFailed;
  }
  return 0;
}

void media_detach_reader(Medium *m) {
  if (!m || !m->rd) return;
  reader_close(m->rd);
  reader_free(&m->rd);
  m->rd = nullptr;
}

int64_t media_source_size(Medium *m) {
  if (!m || m->path.empty() || (m->source_flags & MEDIA_SOURCE_DISK_IMAGE)) return -1;
  struct stat st {};
  if (::stat(m->path.c_str(), &st) != 0) return -1;
  int64_t total = -1;
  if (S_ISREG(st.st_mode)) total = st.st_size;
  else if (S_ISBLK(st.st_mode) && m->file) total = file_size(m->file);
  if (total < 0) return -1;
  return std::max<int64_t>(0, total - m->start_pos);
}

bool media_source_gone(Medium *m) {
  // A virtual file (a disk image, a test's device) answers for its own state.
  if (!m || m->path.empty() || vfile_lookup(m->path.c_str(), nullptr, nullptr)) return false;
  struct stat st {};
  if (::stat(m->path.c_str(), &st) != 0) return errno == ENOENT || errno == ENODEV || errno == ENXIO;
  if (!S_ISBLK(st.st_mode)) return false;
  // Asked afresh: a descriptor opened before may still see the old size.
  int fd = ::open(m->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOMEDIUM;
  uint64_t bytes = 0;
  bool empty = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes == 0;
  ::close(fd);
  return empty;
}

namespace {

// A request of at most len bytes at the position, cut at the end of the medium.
const unsigned char *reader_get(Medium *m, int32_t len, int32_t *got) {
  *got = 0;
  int32_t g = 0;
  const unsigned char *p = reader_get_bytes(m->rd, len, &g);
  if (!p || g <= 0) return nullptr;
  int64_t left = media_size(m) - m->byte_pos;
  if (left <= 0) return nullptr;
  if (g > left) g = reader_request(m->rd, static_cast<int32_t>(left));
  *got = g;
  return p;
}

}  // namespace

int media_get_bytes(Medium *m, const unsigned char **ptr, int32_t len, int32_t *got) {
  if (got) *got = 0;
  if (!m || !m->rd) {
    trace_report("%s: null md->rd", "media_get_bytes");
    return kVKStatusNoFileSystem;
  }
  if (len > reader_max_request(m->rd)) {
    trace_report("%s: read request too large: %d", "media_get_bytes", len);
    return kVKStatusNoFileSystem;
  }
  if (len <= 0) return kVKStatusBeyondEnd;
  int32_t g = 0;
  const unsigned char *p = reader_get(m, len, &g);
  m->data_pos = m->byte_pos;
  if (!p || g <= 0) return kVKStatusBeyondEnd;
  m->byte_pos += g;
  if (ptr) *ptr = p;
  if (got) *got = g;
  return 0;
}

int media_get_bytes_full(Medium *m, const unsigned char **ptr, int32_t len) {
  int32_t got = 0;
  int r = media_get_bytes(m, ptr, len, &got);
  if (r != 0) return r;
  if (got < len) {
    media_seek(m, m->data_pos);
    return kVKStatusBeyondEnd;
  }
  return 0;
}

int64_t media_read(Medium *m, void *buf, int64_t len) {
  if (!m || !buf || len < 0) return kVKStatusFailed;
  if (m->rd) {
    if (len > reader_max_request(m->rd)) {
      trace_report("%s: read request too large: %lld", "media_read", static_cast<long long>(len));
      return kVKStatusNoFileSystem;
    }
    const unsigned char *p = nullptr;
    int32_t got = 0;
    int64_t start = m->byte_pos;
    int r = media_get_bytes(m, &p, static_cast<int32_t>(len), &got);
    if (r == kVKStatusBeyondEnd) return media_source_gone(m) ? kVKStatusAbortedMediaRemoved : r;
    if (r != 0) return r;
    std::memcpy(buf, p, static_cast<size_t>(got));
    if (got < len) {
      // The caller gets nothing it can use: leave the position where the read began.
      media_seek(m, start);
      m->data_pos = start;
      if (media_source_gone(m)) {
        print_message("%s: %s was removed", "media_read", m->path.c_str());
        return kVKStatusAbortedMediaRemoved;
      }
      return kVKStatusPartlyUnreadable;
    }
    return got;
  }
  int64_t left = media_size(m) - m->byte_pos;
  if (len > left) len = std::max<int64_t>(left, 0);
  if (len == 0) return 0;
  if (file_seek(m->file, m->start_pos + m->byte_pos) != 0) return kVKStatusFailed;
  int64_t n = file_read(m->file, buf, len);
  if ((n < 0 || n < len) && media_source_gone(m)) return kVKStatusAbortedMediaRemoved;
  if (n < 0) return kVKStatusFailed;
  m->data_pos = m->byte_pos;
  m->byte_pos += n;
  return n;
}

int64_t media_copy_to_descriptor(Medium *m, int64_t pos, int out, int64_t len) {
  if (!m || !m->file || m->rd || pos < 0 || len <= 0) return -1;
  const int64_t size = media_size(m);
  if (pos >= size) return 0;
  len = std::min(len, size - pos);
  return file_copy_to_descriptor(m->file, m->start_pos + pos, out, len);
}

int media_get_max_bytes(Medium *m, const unsigned char **ptr, int32_t advance) {
  if (!m || !m->rd) {
    trace_report("%s: null md->rd", "media_get_max_bytes");
    return kVKStatusNoFileSystem;
  }
  int32_t len = m->chunk_len > 0 ? std::min(m->chunk_len, reader_max_request(m->rd)) : reader_max_request(m->rd);
  int32_t got = 0;
  const unsigned char *p = reader_get(m, len, &got);
  m->chunk_got = got;
  m->data_pos = m->byte_pos;
  if (ptr) *ptr = p;
  if (advance < 1 || advance >= got) {
    m->byte_pos += got;
  } else {
    reader_request(m->rd, advance);
    m->byte_pos = m->data_pos + advance;
  }
  return 0;
}
