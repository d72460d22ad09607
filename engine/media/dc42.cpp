// DiskCopy 4.2 images: an 84-byte big-endian header, then the raw data of a 400K, 720K, 800K
// or 1440K floppy disk, then its tag bytes. The header's data checksum lets a reader verify the
// data; the check is offered separately (disk_image_verify) because it reads the whole disk.
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "media/diskimage_internal.h"
#include "foundation/fileobj.h"

namespace diskimage {
namespace {

const char *const kOpenFn = "dc42_open";
constexpr uint64_t kHeaderSize = 84;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

bool dc42_open(DiskImageRec *img, bool *quiet) {
  *quiet = true;
  uint8_t h[kHeaderSize];
  if (uint64_t(img->fileSize) < kHeaderSize || !read_file_at(img, 0, h, sizeof h)) return false;
  ByteCursor header(h, sizeof h);
  uint8_t nameLength = 0;
  uint32_t dataSize = 0;
  uint32_t tagSize = 0;
  uint32_t checksum = 0;
  if (!header.u8(0, &nameLength) || !header.be32(64, &dataSize) || !header.be32(68, &tagSize) ||
      !header.be32(72, &checksum)) {
    return false;
  }
  const bool dataOk = dataSize == 409600 || dataSize == 737280 || dataSize == 819200 ||
                      dataSize == 1474560;
  const bool tagOk = tagSize == 0 || tagSize == 9600 || tagSize == 19200;
  if (nameLength >= 64 || !dataOk || !tagOk || checksum == 0 || !header.equals(82, "\x01\x00", 2)) {
    return false;
  }
  // The header is a DiskCopy header; from here on a mismatch is a damaged image, not another
  // format.
  *quiet = false;
  const uint64_t end = kHeaderSize + uint64_t(dataSize) + tagSize;
  img->kind = DISK_IMAGE_DISKCOPY42;
  img->sectorCount = dataSize / kSector;
  img->endOfData = end;
  img->dataChecksum = checksum;
  img->dataPresent = std::min<uint64_t>(dataSize, uint64_t(img->fileSize) - kHeaderSize);
  if (img->dataPresent < dataSize) {
    // A copy cut short still holds the sectors before the cut: they are read, the rest is
    // unreadable (the scan reports it), and the checksum cannot be checked.
    trace_report("%s: The image holds %llu bytes, its header needs %llu\n", kOpenFn,
                 ull(uint64_t(img->fileSize)), ull(end));
    print_message("DiskCopy image %s is cut short: %llu of its %llu data bytes are missing",
                  img->stream->path.c_str(), ull(dataSize - img->dataPresent), ull(dataSize));
    return true;
  }
  if (!dc42_verify(img)) {
    img->checksumFailed = true;
    print_message("DiskCopy image %s: its data do not match the header's checksum; the data "
                  "are damaged", img->stream->path.c_str());
  }
  return true;
}

bool dc42_read_sectors(DiskImageRec *img, uint64_t sector, uint64_t count, uint8_t *out) {
  const uint64_t offset = kHeaderSize + sector * kSector;
  if ((sector + count) * kSector > img->dataPresent) {
    trace_report("%s: sectors %llu..%llu lie past the end of the cut image\n", "dc42_read_sectors",
                 ull(sector), ull(sector + count - 1));
    return false;
  }
  if (file_seek(img->stream, int64_t(offset)) != 0) {
    trace_report("Can't seek to sector offset\n");
    return false;
  }
  const int64_t want = int64_t(count * kSector);
  if (file_read(img->stream, out, want) != want) {
    trace_report("Can't read %u bytes\n", unsigned(want));
    return false;
  }
  return true;
}

bool dc42_verify(DiskImageRec *img) {
  uint32_t sum = 0;
  std::vector<uint8_t> sector(kSector);
  for (uint64_t s = 0; s < img->sectorCount; ++s) {
    if (!dc42_read_sectors(img, s, 1, sector.data())) {
      trace_report("%s: Can't read sector %llu\n", "disk_image_verify", ull(s));
      return false;
    }
    for (size_t i = 0; i < kSector; i += 2) {
      sum += (uint32_t(sector[i]) << 8) | sector[i + 1];
      sum = (sum >> 1) | (sum << 31);
    }
  }
  return sum == img->dataChecksum;
}

}  // namespace diskimage
