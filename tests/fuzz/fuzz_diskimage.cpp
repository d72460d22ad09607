// Fuzz target: the disk-image readers (UDIF and DiskCopy 4.2) over one image file served from
// memory. The open (trailer, property list, block tables; or the DiskCopy header), the
// checksum, and reads of the decoded card: the first sectors, the last, a few in between, and
// byte ranges across chunk ends through the byte stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/belog.h"
#include "foundation/fileobj.h"
#include "fuzz_input.h"
#include "media/diskimage.h"

namespace {

constexpr const char *kPath = "/lv-fuzz/card.dmg";  // never on disk: a virtual file

lvfuzz::Card g_file;

int mem_open(FileObj *, void *, const char *) { return 0; }
int64_t mem_read(FileObj *f, void *, void *buf, int64_t length) {
  if (length < 0 || f->position < 0) return -1;
  uint64_t pos = static_cast<uint64_t>(f->position);
  if (pos >= g_file.size) return 0;
  uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(length), g_file.size - pos);
  g_file.read(pos, buf, static_cast<size_t>(n));
  f->position += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}
int mem_seek(FileObj *f, void *, int64_t position) {
  if (position < 0) return -12;
  f->position = position;
  return 0;
}
int64_t mem_tell(FileObj *f, void *) { return f->position; }
int64_t mem_size(FileObj *, void *) { return static_cast<int64_t>(g_file.size); }
int mem_close(FileObj *f, void *) {
  f->kind = FILE_KIND_CLOSED;
  return 0;
}

const VFileOps kMemoryOps = [] {
  VFileOps ops{};
  ops.open = mem_open;
  ops.read = mem_read;
  ops.seek = mem_seek;
  ops.tell = mem_tell;
  ops.size = mem_size;
  ops.close = mem_close;
  return ops;
}();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  belog_set_console(false);
  vfile_register(kPath, &kMemoryOps, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_file = lvfuzz::card_of(data, size);
  FileObj *stream = file_open(kPath, "rb", FILE_KIND_FD);
  if (!stream) abort();
  DiskImage *image = disk_image_open(stream);
  if (!image) {
    file_free(&stream);
    return 0;
  }
  const uint64_t sectors = disk_image_sector_count(image);
  (void)disk_image_end_of_data(image);
  disk_image_verify(image);
  std::vector<uint8_t> buf(4 * DISK_IMAGE_SECTOR_SIZE);
  // The first and last sectors and a spread in between: the reads touch every kind of chunk
  // of a small image without decoding a large one whole.
  std::vector<uint64_t> picks;
  for (uint64_t s = 0; s < std::min<uint64_t>(sectors, 8); ++s) picks.push_back(s);
  for (uint64_t i = 1; i <= 8 && sectors > 8; ++i) picks.push_back(sectors / 9 * i);
  if (sectors > 0) picks.push_back(sectors - 1);
  for (uint64_t s : picks) disk_image_read_sector(image, s, buf.data(), DISK_IMAGE_SECTOR_SIZE);
  if (sectors > 0) {
    const uint64_t bytes = sectors * DISK_IMAGE_SECTOR_SIZE;
    disk_image_read_bytes(image, bytes / 3 + 100, buf.data(), buf.size());
    disk_image_read_bytes(image, bytes - 10, buf.data(), buf.size());  // across the end
  }
  DmgByteStream *bs = dmg_byte_stream_create(image);
  if (bs && dmg_byte_stream_seek(bs, 0)) {
    if (dmg_byte_stream_read(bs, buf.data(), buf.size()) > static_cast<int64_t>(buf.size())) abort();
  }
  dmg_byte_stream_free(bs);
  disk_image_release(image);  // frees the stream with it
  return 0;
}
