// Disk images: the image record shared by the format readers (udif.cpp, dc42.cpp) and the
// generic layer (diskimage.cpp), and the property-list reader used by UDIF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/diskimage.h"

struct CXObject;
struct FileObj;

namespace diskimage {

constexpr uint32_t kSector = DISK_IMAGE_SECTOR_SIZE;

enum : uint32_t {
  kChunkZero = 0x00000000,
  kChunkRaw = 0x00000001,
  kChunkIgnore = 0x00000002,
  kChunkComment = 0x7FFFFFFE,
  kChunkAdc = 0x80000004,
  kChunkZlib = 0x80000005,
  kChunkBzip2 = 0x80000006,
  kChunkTerminator = 0xFFFFFFFF,
};

struct UdifChunk {
  uint32_t type = 0;
  uint32_t comment = 0;
  uint64_t sector = 0;  // relative to the table's first sector
  uint64_t count = 0;
  uint64_t offset = 0;  // absolute offset in the image file
  uint64_t length = 0;
};

struct UdifTable {
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;
  std::vector<UdifChunk> chunks;
};

// A run of sectors served by one chunk, in absolute sectors. The runs are sorted and disjoint,
// which lets a lookup bisect instead of walking every table.
struct UdifRun {
  uint64_t start = 0;
  uint64_t count = 0;
  uint32_t table = 0;
  uint32_t chunk = 0;
};

// A decompressed chunk kept for the reads that follow.
struct ChunkCacheEntry {
  size_t run = SIZE_MAX;
  uint64_t lastUse = 0;
  std::vector<uint8_t> data;
};

struct DiskImageRec {
  CXObject *self = nullptr;
  std::mutex mutex;            // guards the stream's position and the caches
  FileObj *stream = nullptr;   // owned
  int64_t fileSize = 0;
  int kind = 0;
  uint64_t sectorCount = 0;
  uint64_t endOfData = 0;

  // UDIF
  std::vector<UdifTable> tables;
  std::vector<UdifRun> runs;
  size_t lastRun = SIZE_MAX;   // the run that served the previous read
  std::vector<ChunkCacheEntry> cache;
  uint64_t useClock = 0;
  uint64_t chunkLoads = 0;
  std::vector<bool> failedRuns;  // runs whose chunk failed to load: never tried again

  // DiskCopy 4.2
  uint32_t dataChecksum = 0;
  uint64_t dataPresent = 0;    // data bytes the file holds (fewer than the header's when cut)
  bool checksumFailed = false; // a whole image whose data do not match the header's checksum
};

// Reads exactly length bytes at offset of the image file; false on a short read or failure.
bool read_file_at(DiskImageRec *img, uint64_t offset, void *buf, size_t length);

// Format readers. The open functions fill img (stream and fileSize are set) and return false,
// after one trace line for a damaged image, when the file is not a valid image of the format;
// `quiet` is set when the file simply is not of that format (no trace line was written).
bool udif_open(DiskImageRec *img, bool *quiet);
bool dc42_open(DiskImageRec *img, bool *quiet);
// Read count sectors from sector on (all below the sector count) into out. Caller holds the lock.
bool udif_read_sectors(DiskImageRec *img, uint64_t sector, uint64_t count, uint8_t *out);
bool dc42_read_sectors(DiskImageRec *img, uint64_t sector, uint64_t count, uint8_t *out);
bool dc42_verify(DiskImageRec *img);

// Property lists: the XML text becomes CX objects: dictionary (string keys), array, string,
// data, number (integer as int64, real and date as double: a date is seconds since
// 1970-01-01 UTC, true and false as int32 1 and 0). Null, after a trace line, on failure.
CXObject *plist_parse(const char *xml, size_t length);

}  // namespace diskimage
