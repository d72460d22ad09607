// UDIF disk images: the "koly" trailer, the property-list index of "mish" block tables, and
// the sector reads that decompress the chunk holding a sector.
//
// Layout (all numbers big-endian). The last 512 bytes of the file are the trailer; it points at
// an XML property list whose "resource-fork" / "blkx" array holds one block table per
// partition, base64-encoded in "Data". A table maps runs of sectors to chunks: zero and ignored
// runs are not stored, raw runs are stored as they are, zlib and bzip2 runs compressed. Stored
// chunk offsets are absolute file offsets (the trailer's data-fork offset is not applied).
//
// At open every table is decoded and checked against the file and the disk: a chunk must lie
// inside the file, inside its table and the disk, must not overlap another chunk, and a
// compressed chunk may not claim more than kMaxChunkSectors, which bounds what one decompression
// may allocate. The data-bearing chunks become a sorted list of runs so that a read bisects
// instead of scanning the tables. Decompressed chunks are kept in a small LRU cache, so that
// reading a chunk sector by sector decompresses it once.
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/belog.h"
#include "foundation/cx_object.h"
#include "foundation/cx_string.h"
#include "foundation/cursor.h"
#include "media/diskimage_internal.h"
#include "foundation/fileobj.h"

namespace diskimage {
namespace {

const char *const kOpenFn = "udif_open";
const char *const kReadFn = "udif_read_sectors";

constexpr uint64_t kTrailerSize = 512;
// The index of a full 2 TB card in 1 MiB chunks is about 110 MB of XML; the length is also
// checked against the file, so a damaged trailer cannot make a small file allocate this much.
constexpr uint64_t kMaxXmlLength = 256ull << 20;
// 64 MiB decompressed; real images use chunks of 1 MiB or less.
constexpr uint64_t kMaxChunkSectors = 131072;
constexpr size_t kMaxRuns = size_t(1) << 23;
constexpr size_t kTableHeader = 204;
constexpr size_t kChunkRecord = 40;
constexpr size_t kCacheEntries = 4;
constexpr uint64_t kCacheBytes = 128ull << 20;
constexpr size_t kReadPiece = 64 * 1024;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

bool is_stored(uint32_t type) {
  return type == kChunkRaw || type == kChunkZlib || type == kChunkBzip2;
}

bool decode_table(const uint8_t *p, size_t length, size_t index, UdifTable *out) {
  if (length < kTableHeader) {
    trace_report("%s: Block table %zu is too short (%zu bytes)\n", kOpenFn, index, length);
    return false;
  }
  const ByteCursor table(p, length);
  if (!table.equals(0, "mish", 4)) {
    trace_report("%s: Block table %zu has no mish signature\n", kOpenFn, index);
    return false;
  }
  uint32_t count = 0;
  if (!table.be64(8, &out->firstSector) || !table.be64(16, &out->sectorCount) ||
      !table.be32(200, &count)) {
    return false;
  }
  uint64_t expected = kTableHeader + uint64_t(kChunkRecord) * count;
  if (length != expected) {
    trace_report("%s: Block table %zu is %zu bytes long, not %llu for %u chunks\n", kOpenFn,
                 index, length, ull(expected), count);
    return false;
  }
  out->chunks.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t c = kTableHeader + uint64_t(i) * kChunkRecord;
    UdifChunk chunk;
    // The length was checked against the count: every record lies inside the table.
    if (!table.be32(c, &chunk.type) || !table.be32(c + 4, &chunk.comment) ||
        !table.be64(c + 8, &chunk.sector) || !table.be64(c + 16, &chunk.count) ||
        !table.be64(c + 24, &chunk.offset) || !table.be64(c + 32, &chunk.length)) {
      return false;
    }
    switch (chunk.type) {
      case kChunkZero:
      case kChunkRaw:
      case kChunkIgnore:
      case kChunkComment:
      case kChunkZlib:
      case kChunkBzip2:
      case kChunkTerminator:
        break;
      case kChunkAdc:
        trace_report("ADC compression images not supported\n");
        return false;
      default:
        trace_report("Unknown type 0x%08X\n", chunk.type);
        return false;
    }
    out->chunks.push_back(chunk);
  }
  return true;
}

// Checks every table against the file and the disk and builds the sorted list of runs.
bool build_runs(DiskImageRec *img) {
  const uint64_t fileSize = uint64_t(img->fileSize);
  std::vector<UdifRun> runs;
  for (size_t t = 0; t < img->tables.size(); ++t) {
    const UdifTable &table = img->tables[t];
    uint64_t tableEnd = 0;
    if (__builtin_add_overflow(table.firstSector, table.sectorCount, &tableEnd) ||
        tableEnd > img->sectorCount) {
      trace_report("%s: Block table %zu (sectors %llu + %llu) lies beyond the disk's %llu "
                   "sectors\n",
                   kOpenFn, t, ull(table.firstSector), ull(table.sectorCount),
                   ull(img->sectorCount));
      return false;
    }
    for (size_t c = 0; c < table.chunks.size(); ++c) {
      const UdifChunk &chunk = table.chunks[c];
      if (chunk.type == kChunkComment || chunk.type == kChunkTerminator || chunk.count == 0) {
        continue;
      }
      uint64_t chunkEnd = 0;
      if (__builtin_add_overflow(chunk.sector, chunk.count, &chunkEnd) ||
          chunkEnd > table.sectorCount) {
        trace_report("%s: Chunk %zu of block table %zu (sectors %llu + %llu) lies outside its "
                     "table\n",
                     kOpenFn, c, t, ull(chunk.sector), ull(chunk.count));
        return false;
      }
      if (is_stored(chunk.type)) {
        uint64_t storedEnd = 0;
        if (__builtin_add_overflow(chunk.offset, chunk.length, &storedEnd) ||
            storedEnd > fileSize) {
          trace_report("%s: Chunk %zu of block table %zu (%llu bytes at %llu) lies outside the "
                       "file\n",
                       kOpenFn, c, t, ull(chunk.length), ull(chunk.offset));
          return false;
        }
        // chunk.count <= the disk's sector count, which is below 2^55: no overflow.
        if (chunk.type == kChunkRaw && chunk.length > chunk.count * kSector) {
          trace_report("%s: Raw chunk %zu of block table %zu stores %llu bytes for %llu "
                       "sectors\n",
                       kOpenFn, c, t, ull(chunk.length), ull(chunk.count));
          return false;
        }
        if (chunk.type != kChunkRaw && chunk.count > kMaxChunkSectors) {
          trace_report("%s: Chunk %zu of block table %zu holds %llu sectors, more than %llu\n",
                       kOpenFn, c, t, ull(chunk.count), ull(kMaxChunkSectors));
          return false;
        }
      }
      if (runs.size() >= kMaxRuns) {
        trace_report("%s: More than %zu chunks\n", kOpenFn, kMaxRuns);
        return false;
      }
      runs.push_back({table.firstSector + chunk.sector, chunk.count, uint32_t(t), uint32_t(c)});
    }
  }
  std::sort(runs.begin(), runs.end(),
            [](const UdifRun &a, const UdifRun &b) { return a.start < b.start; });
  for (size_t i = 1; i < runs.size(); ++i) {
    if (runs[i - 1].start + runs[i - 1].count > runs[i].start) {
      trace_report("%s: Chunks overlap at sector %llu\n", kOpenFn, ull(runs[i].start));
      return false;
    }
  }
  img->runs = std::move(runs);
  return true;
}

// The value for key in a dictionary object, or null when the key is missing.
const CXObject *dictionary_value(const CXObject *dict, const char *key) {
  const void *value = nullptr;
  CX::String k = cx_string_intern(key);
  if (cx_dictionary_get(dict, k.object(), &value) != 1) return nullptr;
  return static_cast<const CXObject *>(value);
}

bool read_tables(DiskImageRec *img, const CXObject *plist) {
  if (cx_class_of(plist) != cx_dictionary_class()) {
    trace_report("%s: The property list is not a dictionary\n", kOpenFn);
    return false;
  }
  const CXObject *fork = dictionary_value(plist, "resource-fork");
  if (cx_class_of(fork) != cx_dictionary_class()) {
    trace_report("%s: The property list has no resource-fork dictionary\n", kOpenFn);
    return false;
  }
  const CXObject *blkx = dictionary_value(fork, "blkx");
  if (cx_class_of(blkx) != cx_array_class()) {
    trace_report("%s: The resource fork has no blkx array\n", kOpenFn);
    return false;
  }
  size_t count = cx_array_count(blkx);
  img->tables.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const CXObject *entry = static_cast<const CXObject *>(cx_array_get(blkx, i));
    if (cx_class_of(entry) != cx_dictionary_class()) {
      trace_report("%s: blkx entry %zu is not a dictionary\n", kOpenFn, i);
      return false;
    }
    const CXObject *data = dictionary_value(entry, "Data");
    if (cx_class_of(data) != cx_data_class()) {
      trace_report("%s: blkx entry %zu has no Data\n", kOpenFn, i);
      return false;
    }
    UdifTable table;
    if (!decode_table(cx_data_bytes(data), cx_data_length(data), i, &table)) return false;
    img->tables.push_back(std::move(table));
  }
  return true;
}

struct ZlibStream {
  z_stream z{};
  bool live = false;
  ~ZlibStream() {
    if (live) inflateEnd(&z);
  }
};

struct Bzip2Stream {
  bz_stream b{};
  bool live = false;
  ~Bzip2Stream() {
    if (live) BZ2_bzDecompressEnd(&b);
  }
};

// Output past the end of the chunk buffer goes to a one-byte spill; any byte there means the
// chunk decompresses to more than its sectors, which is refused rather than truncated.
enum class Feed { NeedInput, Ended, Failed };

Feed feed_zlib(z_stream &z, std::vector<uint8_t> &buf, size_t &outPos, uint64_t sector) {
  for (;;) {
    uint8_t spill = 0;
    bool spilling = outPos == buf.size();
    size_t room = spilling ? 1 : buf.size() - outPos;
    z.next_out = spilling ? &spill : buf.data() + outPos;
    z.avail_out = static_cast<uInt>(room);
    uInt inBefore = z.avail_in;
    int r = inflate(&z, Z_NO_FLUSH);
    size_t produced = room - z.avail_out;
    if (spilling && produced > 0) {
      trace_report("%s: Chunk at sector %llu decompresses to more than %zu bytes\n", kReadFn,
                   ull(sector), buf.size());
      return Feed::Failed;
    }
    if (!spilling) outPos += produced;
    if (r == Z_STREAM_END) return Feed::Ended;
    if (r == Z_BUF_ERROR && z.avail_in == 0) return Feed::NeedInput;
    if (r != Z_OK || (produced == 0 && z.avail_in == inBefore)) {
      trace_report("Inflate error: %d\n", r);
      return Feed::Failed;
    }
    if (z.avail_in == 0 && z.avail_out > 0) return Feed::NeedInput;
  }
}

Feed feed_bzip2(bz_stream &b, std::vector<uint8_t> &buf, size_t &outPos, uint64_t sector) {
  for (;;) {
    char spill = 0;
    bool spilling = outPos == buf.size();
    size_t room = spilling ? 1 : buf.size() - outPos;
    b.next_out = spilling ? &spill : reinterpret_cast<char *>(buf.data() + outPos);
    b.avail_out = static_cast<unsigned>(room);
    unsigned inBefore = b.avail_in;
    int r = BZ2_bzDecompress(&b);
    size_t produced = room - b.avail_out;
    if (spilling && produced > 0) {
      trace_report("%s: Chunk at sector %llu decompresses to more than %zu bytes\n", kReadFn,
                   ull(sector), buf.size());
      return Feed::Failed;
    }
    if (!spilling) outPos += produced;
    if (r == BZ_STREAM_END) return Feed::Ended;
    if (r != BZ_OK) {
      trace_report("bzDecompress error: %d\n", r);
      return Feed::Failed;
    }
    if (b.avail_in == 0 && b.avail_out > 0) return Feed::NeedInput;
    if (produced == 0 && b.avail_in == inBefore) {
      trace_report("bzDecompress error: %d\n", r);
      return Feed::Failed;
    }
  }
}

// Decompresses a stored chunk into buf (zero-filled, chunk count x 512 bytes).
bool load_chunk(DiskImageRec *img, const UdifChunk &chunk, uint64_t sector,
                std::vector<uint8_t> &buf) {
  if (file_seek(img->stream, int64_t(chunk.offset)) != 0) {
    trace_report("Can't seek for data\n");
    return false;
  }
  ZlibStream zs;
  Bzip2Stream bs;
  if (chunk.type == kChunkZlib) {
    int r = inflateInit(&zs.z);
    if (r != Z_OK) {
      trace_report("inflateInit failed: %d\n", r);
      return false;
    }
    zs.live = true;
  } else {
    int r = BZ2_bzDecompressInit(&bs.b, 0, 0);
    if (r != BZ_OK) {
      trace_report("BZ2_bzDecompressInit failed: %d\n", r);
      return false;
    }
    bs.live = true;
  }
  std::vector<uint8_t> piece(size_t(std::min<uint64_t>(chunk.length, kReadPiece)));
  uint64_t left = chunk.length;
  size_t outPos = 0;
  bool ended = false;
  while (left > 0 && !ended) {
    size_t want = size_t(std::min<uint64_t>(left, kReadPiece));
    if (file_read(img->stream, piece.data(), int64_t(want)) != int64_t(want)) {
      trace_report("Can't read %u bytes\n", unsigned(want));
      return false;
    }
    left -= want;
    Feed f;
    if (chunk.type == kChunkZlib) {
      zs.z.next_in = piece.data();
      zs.z.avail_in = uInt(want);
      f = feed_zlib(zs.z, buf, outPos, sector);
    } else {
      bs.b.next_in = reinterpret_cast<char *>(piece.data());
      bs.b.avail_in = unsigned(want);
      f = feed_bzip2(bs.b, buf, outPos, sector);
    }
    if (f == Feed::Failed) return false;
    ended = f == Feed::Ended;
  }
  if (!ended) {
    trace_report(chunk.type == kChunkZlib ? "Zlib stream ended incomplete\n"
                                          : "BZlib stream ended incomplete\n");
    return false;
  }
  return true;
}

// The cached decompression of run r, loading it (and evicting the least recently used entries)
// when needed. Null when the chunk cannot be loaded; a chunk that failed once is remembered
// and fails again at once (a damaged chunk is read sector by sector by the reader's retries).
const std::vector<uint8_t> *cached_chunk(DiskImageRec *img, size_t r, uint64_t sector) {
  if (r < img->failedRuns.size() && img->failedRuns[r]) return nullptr;
  for (ChunkCacheEntry &e : img->cache) {
    if (e.run == r) {
      e.lastUse = ++img->useClock;
      return &e.data;
    }
  }
  const UdifRun &run = img->runs[r];
  const UdifChunk &chunk = img->tables[run.table].chunks[run.chunk];
  const uint64_t size = chunk.count * kSector;
  auto total = [img] {
    uint64_t sum = 0;
    for (const ChunkCacheEntry &e : img->cache) sum += e.data.size();
    return sum;
  };
  while (!img->cache.empty() &&
         (img->cache.size() >= kCacheEntries || total() + size > kCacheBytes)) {
    auto oldest = std::min_element(
        img->cache.begin(), img->cache.end(),
        [](const ChunkCacheEntry &a, const ChunkCacheEntry &b) { return a.lastUse < b.lastUse; });
    img->cache.erase(oldest);
  }
  ChunkCacheEntry entry;
  try {
    entry.data.assign(size_t(size), 0);
  } catch (const std::bad_alloc &) {
    trace_report("%s: No memory for a chunk of %llu bytes\n", kReadFn, ull(size));
    return nullptr;
  }
  img->chunkLoads++;
  if (!load_chunk(img, chunk, sector, entry.data)) {
    if (img->failedRuns.size() < img->runs.size()) img->failedRuns.resize(img->runs.size(), false);
    img->failedRuns[r] = true;
    trace_report("%s: The chunk of sectors %llu..%llu is damaged; it reads as unreadable\n", kReadFn,
                 ull(run.start), ull(run.start + run.count - 1));
    return nullptr;
  }
  entry.run = r;
  entry.lastUse = ++img->useClock;
  img->cache.push_back(std::move(entry));
  return &img->cache.back().data;
}

size_t find_run(DiskImageRec *img, uint64_t sector) {
  auto covers = [&](size_t i) {
    return i < img->runs.size() && sector >= img->runs[i].start &&
           sector - img->runs[i].start < img->runs[i].count;
  };
  if (covers(img->lastRun)) return img->lastRun;
  if (covers(img->lastRun + 1)) return img->lastRun + 1;
  auto it = std::upper_bound(img->runs.begin(), img->runs.end(), sector,
                             [](uint64_t s, const UdifRun &run) { return s < run.start; });
  if (it == img->runs.begin()) return SIZE_MAX;
  size_t i = size_t(it - img->runs.begin()) - 1;
  return covers(i) ? i : SIZE_MAX;
}

}  // namespace

bool udif_open(DiskImageRec *img, bool *quiet) {
  *quiet = false;
  const uint64_t fileSize = uint64_t(img->fileSize);
  if (fileSize < kTrailerSize) {
    *quiet = true;
    return false;
  }
  uint8_t k[kTrailerSize];
  if (!read_file_at(img, fileSize - kTrailerSize, k, sizeof k)) {
    trace_report("%s: Can't read the trailer\n", kOpenFn);
    return false;
  }
  ByteCursor trailer(k, sizeof k);
  if (!trailer.equals(0, "koly", 4)) {
    *quiet = true;
    return false;
  }
  uint32_t version = 0;
  uint32_t headerSize = 0;
  uint64_t xmlOffset = 0;
  uint64_t xmlLength = 0;
  uint64_t sectorCount = 0;
  if (!trailer.be32(4, &version) || !trailer.be32(8, &headerSize) || !trailer.be64(216, &xmlOffset) ||
      !trailer.be64(224, &xmlLength) || !trailer.be64(492, &sectorCount)) {
    trace_report("%s: Can't read the trailer\n", kOpenFn);
    return false;
  }
  xmlLength &= 0xFFFFFFFFu;
  if (version != 4 || headerSize != kTrailerSize) {
    trace_report("%s: Unsupported trailer (version %u, size %u)\n", kOpenFn, version, headerSize);
    return false;
  }
  if (xmlOffset == 0 || xmlLength == 0 || sectorCount == 0) {
    trace_report("%s: Empty trailer field (XML offset %llu, length %llu, sectors %llu)\n",
                 kOpenFn, ull(xmlOffset), ull(xmlLength), ull(sectorCount));
    return false;
  }
  if (sectorCount > uint64_t(INT64_MAX) / kSector) {
    trace_report("%s: Bad sector count %llu\n", kOpenFn, ull(sectorCount));
    return false;
  }
  uint64_t xmlEnd = 0;
  if (xmlLength > kMaxXmlLength || __builtin_add_overflow(xmlOffset, xmlLength, &xmlEnd) ||
      xmlEnd > fileSize - kTrailerSize) {
    trace_report("%s: Property list (%llu bytes at %llu) lies outside the file\n", kOpenFn,
                 ull(xmlLength), ull(xmlOffset));
    return false;
  }
  img->sectorCount = sectorCount;
  std::string xml;
  try {
    xml.resize(size_t(xmlLength));
  } catch (const std::bad_alloc &) {
    trace_report("%s: No memory for the property list\n", kOpenFn);
    return false;
  }
  if (!read_file_at(img, xmlOffset, xml.data(), xml.size())) {
    trace_report("%s: Can't read the property list\n", kOpenFn);
    return false;
  }
  CXObject *plist = plist_parse(xml.data(), xml.size());
  if (!plist) return false;
  bool ok = read_tables(img, plist);
  cx_release(plist);
  if (!ok || !build_runs(img)) {
    img->tables.clear();
    img->runs.clear();
    return false;
  }
  img->kind = DISK_IMAGE_UDIF;
  img->endOfData = xmlEnd + kTrailerSize;
  return true;
}

bool udif_read_sectors(DiskImageRec *img, uint64_t sector, uint64_t count, uint8_t *out) {
  while (count > 0) {
    size_t r = find_run(img, sector);
    if (r == SIZE_MAX) {
      trace_report("%s: Can't find sector %llu\n", kReadFn, ull(sector));
      return false;
    }
    img->lastRun = r;
    const UdifRun &run = img->runs[r];
    const UdifChunk &chunk = img->tables[run.table].chunks[run.chunk];
    const uint64_t rel = sector - run.start;
    const uint64_t n = std::min(count, run.count - rel);
    const size_t bytes = size_t(n * kSector);
    switch (chunk.type) {
      case kChunkZero:
      case kChunkIgnore:
        std::memset(out, 0, bytes);
        break;
      case kChunkRaw: {
        // Raw chunks are read straight from the file: nothing to decompress, so nothing to
        // cache. A stored length short of the chunk reads as zeros past its end.
        const uint64_t relBytes = rel * kSector;
        const uint64_t stored = chunk.length > relBytes ? chunk.length - relBytes : 0;
        const size_t take = size_t(std::min<uint64_t>(bytes, stored));
        if (take > 0 && !read_file_at(img, chunk.offset + relBytes, out, take)) {
          trace_report("Can't read %u bytes\n", unsigned(take));
          trace_report("%s: Didn't get data for sector %llu\n", kReadFn, ull(sector));
          return false;
        }
        std::memset(out + take, 0, bytes - take);
        break;
      }
      case kChunkZlib:
      case kChunkBzip2: {
        const std::vector<uint8_t> *data = cached_chunk(img, r, sector);
        if (!data) return false;
        const uint64_t offset = rel * kSector;
        if (offset + bytes > data->size()) {
          trace_report("%s: Bad mem offset %u for sector %llu\n", kReadFn, unsigned(offset),
                       ull(sector));
          return false;
        }
        std::memcpy(out, data->data() + offset, bytes);
        break;
      }
      default:
        trace_report("%s: Unknown type 0x%08X\n", kReadFn, chunk.type);
        return false;
    }
    out += bytes;
    sector += n;
    count -= n;
  }
  return true;
}

}  // namespace diskimage
