// Partition maps: Apple (driver descriptor "ER", entries "PM"), GUID ("EFI PART") and
// DOS/MBR, read in 512-byte units from the start of a medium.
//
// The table keeps at most 32 entries; numbers count the recorded entries from 1. Map fields
// come from the card and are never trusted: the GUID entry array is capped in count and entry
// size, every offset is computed with overflow checks, a read that fails ends the walk, and
// entries that start beyond the end of the medium are dropped while entries that run past it
// are cut at the end.
#include "media/pm.h"

#include <cstring>
#include <string>

#include "foundation/belog.h"
#include "foundation/cursor.h"

namespace {

// Every map offset here is counted in 512-byte sectors; only Apple entries may use a larger block
// size.
constexpr int64_t kSector = 512;

// Numbers entries from 1 in the order they are recorded. Once PM_MAX_ENTRIES entries are held it
// refuses and returns false, which callers ignore because their loops stop at the same cap.
bool add_entry(PartitionTable *t, int32_t kind, int64_t start, int64_t size) {
  if (t->count >= PM_MAX_ENTRIES) return false;
  PmEntry &e = t->entries[t->count];
  e.kind = kind;
  e.number = t->count + 1;
  e.start = start;
  e.size = size;
  t->count++;
  return true;
}

// GUIDs as they lie on the card: the first three fields little-endian.
struct GuidType {
  // Compared byte for byte with the first 16 bytes of an entry.
  unsigned char bytes[16];
  int32_t kind;
  // Format string that takes the first and last block as unsigned long long.
  const char *trace;
};

// parse_gpt keeps the last row that matches, so the order of rows matters only if two rows held
// equal bytes.
constexpr GuidType kGuidTypes[] = {
    {{0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11, 0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC},
     PM_KIND_HFS, "GUID HFS+ PM entry: start block %llx, end block %llx"},
    {{0x23, 0x54, 0xAB, 0x48, 0x3E, 0x98, 0x81, 0x41, 0xB0, 0x4E, 0x30, 0x2B, 0x61, 0x36, 0x18, 0xB5},
     PM_KIND_HFS, "GUID Hidden HFS+ PM entry: start block %llx, end block %llx"},
    {{0x44, 0x49, 0x41, 0x52, 0x00, 0x00, 0xAA, 0x11, 0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC},
     PM_KIND_OTHER, "GUID RAID PM entry: start block %llx, end block %llx"},
    {{0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D, 0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE},
     PM_KIND_OTHER, "GUID PM entry: start block %llx, end block %llx"},
    {{0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7},
     PM_KIND_OTHER, "GUID PM entry: start block %llx, end block %llx"},
};

// Cuts [start, start + size) to a medium of msize bytes. False when nothing of it is left.
bool fit_to_medium(int64_t start, int64_t *size, int64_t msize) {
  // Example: with start 0x1000, size 0x3000 and msize 0x2000, the size is cut to 0x1000 and the
  // result is true; a start of 0x2000 gives false.
  if (start < 0 || start >= msize || *size <= 0) return false;
  if (*size > msize - start) *size = msize - start;
  return true;
}

// Sets pm_type first, so a header whose array fields cannot be read still reports a GUID map with
// no entries.
void parse_gpt(const PmReadFn &read, int64_t msize, const ByteCursor &header, PartitionTable *t) {
  t->pm_type = PM_GUID;
  uint64_t arrayLba = 0;
  uint32_t count = 0;
  uint32_t entrySize = 0;
  if (!header.le64(72, &arrayLba) || !header.le32(80, &count) || !header.le32(84, &entrySize)) return;
  if (entrySize < PM_GPT_MIN_ENTRY_SIZE || entrySize > PM_GPT_MAX_ENTRY_SIZE) {
    trace_report("GUID partition map: entry size %u refused", entrySize);
    return;
  }
  if (count > PM_GPT_MAX_ENTRIES) {
    trace_report("GUID partition map: %u entries, reading %u", count, PM_GPT_MAX_ENTRIES);
    count = PM_GPT_MAX_ENTRIES;
  }
  // The array's byte offset is its LBA times 512; for example, LBA 2 gives 1024. It must lie
  // inside the medium.
  int64_t arrayStart = 0;
  if (arrayLba > static_cast<uint64_t>(INT64_MAX) ||
      !cur_mul_i64(static_cast<int64_t>(arrayLba), kSector, &arrayStart) || arrayStart >= msize) {
    return;
  }
  unsigned char entry[PM_GPT_MIN_ENTRY_SIZE];
  for (uint32_t i = 0; i < count && t->count < PM_MAX_ENTRIES; i++) {
    int64_t at = 0;
    // Entry i lies at arrayStart + i × entrySize; with the array at 1024 and entries of 128 bytes,
    // entry 3 is read at 1408. An overflow or a failed read ends the walk instead of skipping the
    // entry.
    if (!cur_mul_i64(static_cast<int64_t>(i), entrySize, &at) || !cur_add_i64(arrayStart, at, &at)) break;
    // Only the first 56 bytes of an entry are used, whatever its size.
    if (!read(at, entry, sizeof entry)) break;
    ByteCursor e(entry, sizeof entry);
    const GuidType *type = nullptr;
    for (const GuidType &g : kGuidTypes) {
      if (e.equals(0, g.bytes, 16)) type = &g;
    }
    uint64_t first = 0;
    uint64_t last = 0;
    // Entries with an unknown type or unreadable LBAs are skipped, and the walk goes on.
    if (!type || !e.le64(32, &first) || !e.le64(40, &last)) continue;
    trace_report(type->trace, static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(last));
    int64_t start = 0;
    int64_t end = 0;
    // The last LBA is inclusive: first 40 and last 1039 give start 20480, end 532480 and size
    // 512000.
    if (first > last || first > static_cast<uint64_t>(INT64_MAX) ||
        !cur_mul_i64(static_cast<int64_t>(first), kSector, &start)) {
      continue;
    }
    // An end too large to express lies beyond any medium and is cut below.
    if (last >= static_cast<uint64_t>(INT64_MAX) || !cur_mul_i64(static_cast<int64_t>(last) + 1, kSector, &end)) {
      end = INT64_MAX;
    }
    int64_t size = end - start;
    if (!fit_to_medium(start, &size, msize)) {
      trace_report("GUID PM entry beyond the end of the medium dropped");
      continue;
    }
    add_entry(t, type->kind, start, size);
  }
}

// Scores the four 16-byte slots at 446. The signature word at 510 adds 16 or subtracts 16, and
// each slot whose status is neither 0x00 nor 0x80 costs 7. With the signature, two bad slots leave
// 2 and the table is taken, while three bad slots leave −5. Without the signature the table is
// always refused.
bool parse_mbr(const ByteCursor &b0, int64_t msize, PartitionTable *t) {
  uint16_t signature = 0;
  int score = (b0.be16(510, &signature) && signature == 0x55AA) ? 16 : -16;
  for (int k = 0; k < 4; k++) {
    uint8_t status = 0;
    if (!b0.u8(446 + 16 * k, &status) || (status != 0x00 && status != 0x80)) score -= 7;
  }
  // A refused table leaves *t untouched, so the caller falls back to the Apple scan.
  if (score <= 0) return false;
  t->pm_type = PM_MBR;
  for (int k = 0; k < 4; k++) {
    uint64_t at = 446 + 16 * k;
    uint8_t status = 0;
    uint8_t type = 0;
    uint32_t lba = 0;
    uint32_t sectors = 0;
    if (!b0.u8(at, &status) || !b0.u8(at + 4, &type) || !b0.le32(at + 8, &lba) || !b0.le32(at + 12, &sectors)) {
      continue;
    }
    // Slots that are empty, have zero size or carry a bad status are skipped even in an accepted
    // table.
    if (type == 0 || sectors == 0 || (status != 0x00 && status != 0x80)) continue;
    // A 32-bit LBA or count times 512 stays below 2^41, so no overflow check is needed.
    int64_t start = static_cast<int64_t>(lba) * kSector;
    int64_t size = static_cast<int64_t>(sectors) * kSector;
    trace_report("MBR PM entry: start %llx, size %llx", static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(size));
    int64_t fitted = size;
    if (!fit_to_medium(start, &fitted, msize)) {
      trace_report("MBR PM entry starts beyond the end of the medium (%lld): dropped",
                   static_cast<long long>(msize));
      continue;
    }
    if (fitted != size) {
      trace_report("MBR PM entry runs past the end of the medium: size cut to %llx",
                   static_cast<unsigned long long>(fitted));
    }
    add_entry(t, PM_KIND_MBR, start, fitted);
  }
  return true;
}

// The entry's 32-byte type field at 48 starts with prefix (every prefix is shorter).
bool type_is(const ByteCursor &e, const char *prefix) { return e.equals(48, prefix, std::strlen(prefix)); }

// Reads one entry per sector from sector 1 on. blockSize is passed by value but changed by the HFS
// probe below, so a size found for one entry applies to every later entry.
void apple_scan(const PmReadFn &read, int64_t msize, uint32_t n, int64_t blockSize, PartitionTable *t) {
  unsigned char e[kSector];
  unsigned char header[kSector];
  for (uint32_t i = 0; i < n && t->count < PM_MAX_ENTRIES; i++) {
    if (!read((static_cast<int64_t>(i) + 1) * kSector, e, sizeof e)) break;
    ByteCursor c(e, sizeof e);
    if (!c.equals(0, "PM", 2)) continue;
    if (i == 0) {
      uint32_t m = 0;
      // When the first entry's count at 4 is between 1 and 16, that count replaces n and the entry
      // itself is not recorded.
      if (c.be32(4, &m) && m >= 1 && m <= 16) {
        n = m;
        continue;
      }
    }
    bool hfs = type_is(c, "Apple_HFS") || type_is(c, "Hidden_HFS");
    bool raid = type_is(c, "Apple_Boot_SoftRAID_Volume") || type_is(c, "Apple_RAID");
    if (!hfs && !raid) continue;
    uint32_t startBlock = 0;
    uint32_t blocks = 0;
    const char *typeField = reinterpret_cast<const char *>(c.ptr(48, 32));
    if (!c.be32(8, &startBlock) || !c.be32(12, &blocks) || !typeField) continue;
    std::string type(typeField, strnlen(typeField, 32));
    trace_report("%s PM entry: start block %x, n_blocks=%x", type.c_str(), startBlock, blocks);
    if (hfs) {
      bool found = false;
      // Tries seven block sizes, from 512 up to 32768 by doubling. Each reads the header at
      // startBlock × bs + 1024, and the first size whose header scores above 0 wins.
      for (int64_t bs = 512; bs <= 32768 && !found; bs *= 2) {
        int64_t at = static_cast<int64_t>(startBlock) * bs + 1024;  // < 2^47, no overflow
        if (at >= msize || !read(at, header, sizeof header)) continue;
        if (pm_hfsplus_score(header) > 0 || pm_hfs_score(header) > 0) {
          blockSize = bs;
          found = true;
        }
      }
      if (!found) {
        trace_report("Could't find likely HFS volume in partition, using %d for a block size.",
                     static_cast<int>(blockSize));
      }
    }
    int64_t start = static_cast<int64_t>(startBlock) * blockSize;
    int64_t size = static_cast<int64_t>(blocks) * blockSize;
    // Apple entries that do not fit the medium are dropped, not cut as GUID and MBR entries are.
    if (start > msize || size >= msize || start + size <= 0 || start + size > msize) continue;
    bool duplicate = false;
    // An entry whose start equals one already recorded is dropped.
    for (int k = 0; k < t->count; k++) duplicate |= t->entries[k].start == start;
    if (duplicate) continue;
    // In the fallback scan, the map is marked Apple only once an entry is accepted.
    if (t->pm_type == PM_NONE) t->pm_type = PM_APPLE;
    add_entry(t, hfs ? PM_KIND_HFS : PM_KIND_OTHER, start, size);
  }
}

}  // namespace

// The best score is 56 = −26 + 30 + 22 + 30, since the attribute checks can only subtract. A
// header with the right signature and version but an unknown writer scores −4 and does not count
// as found.
int pm_hfsplus_score(const unsigned char *header, int *max) {
  if (max) *max = 56;
  ByteCursor h(header, kSector);
  int score = -26;
  if (h.equals(0, "H+", 2) || h.equals(0, "HX", 2)) score += 30;
  uint16_t version = 0;
  if (h.be16(2, &version) && (version == 4 || version == 5)) score += 22;
  uint8_t attr0 = 0;
  uint8_t attr1 = 0;
  // The low seven bits of byte 4 must be clear.
  if (!h.u8(4, &attr0) || (attr0 & 0x7F)) score -= 7;
  if (!h.u8(5, &attr1) || attr1 != 0) score -= 8;
  static const char *const kWriters[] = {"8.10", "10.0", "HFSJ", "fsck", "FSK!", "cerd"};
  bool known = false;
  for (const char *w : kWriters) known |= h.equals(8, w, 4);
  score += known ? 30 : -30;
  return score;
}

// Returns 0 without the "BD" signature. Otherwise, an allocation size that is a multiple of 512
// and at least 512 together with version 3 gives 41; the right size alone gives 9, version 3 alone
// gives 23, and neither gives −9.
int pm_hfs_score(const unsigned char *header, int *max) {
  if (max) *max = 41;
  ByteCursor h(header, kSector);
  uint32_t alloc = 0;
  uint16_t version = 0;
  if (!h.equals(0, "BD", 2) || !h.be32(20, &alloc) || !h.be16(14, &version)) return 0;
  bool v = version == 3;
  if (alloc >= 512 && alloc % 512 == 0) return v ? 41 : 9;
  return v ? 23 : -9;
}

void pm_parse_with(const PmReadFn &read, int64_t size, PartitionTable *out) {
  // Clearing first means every early return leaves an empty table.
  std::memset(out, 0, sizeof *out);
  if (size <= 0) return;
  unsigned char b0[kSector];
  unsigned char b1[kSector];
  if (!read(0, b0, sizeof b0)) return;
  ByteCursor c0(b0, sizeof b0);
  int64_t blockSize = kSector;
  if (c0.equals(0, "ER", 2)) {
    trace_report("Block0 at 0");
    out->pm_type = PM_APPLE;
    uint16_t bs = 0;
    // The block size field at 2 is used only when it lies between 512 and 32768 and is a multiple
    // of 512; otherwise 512 stays.
    if (c0.be16(2, &bs) && bs != kSector && bs >= 512 && bs <= 32768 && bs % 512 == 0) {
      blockSize = bs;
      trace_report("Block size = %d", bs);
    }
  }
  // Unread, sector 1 is an empty view: every read of it fails.
  ByteCursor c1 = read(kSector, b1, sizeof b1) ? ByteCursor(b1, sizeof b1) : ByteCursor(nullptr, 0);
  uint32_t n = 0;
  // The count at 12 is capped at PM_APPLE_MAX_SCAN, and 0 means 63 entries.
  if (c1.equals(0, "PM", 2) && c1.be32(12, &n)) {
    if (n > PM_APPLE_MAX_SCAN) n = PM_APPLE_MAX_SCAN;
    if (n == 0) n = 63;
    out->pm_type = PM_APPLE;
    apple_scan(read, size, n, blockSize, out);
    return;
  }
  if (c1.equals(0, "EFI PART", 8)) {
    parse_gpt(read, size, c1, out);
    return;
  }
  // The MBR is tried only when sector 1 holds neither map. Last of all comes a blind scan of 63
  // sectors for Apple entries.
  if (parse_mbr(c0, size, out)) return;
  apple_scan(read, size, 63, blockSize, out);
}

void pm_parse(Medium *m, PartitionTable *out) {
  int64_t size = media_size(m);
  int64_t saved = m->byte_pos;
  pm_parse_with(
      [m](int64_t offset, void *buf, size_t len) {
        return media_seek(m, offset) == 0 &&
               media_read(m, buf, static_cast<int64_t>(len)) == static_cast<int64_t>(len);
      },
      size, out);
  // Restores the caller's position only when it lay inside the medium.
  if (saved >= 0 && saved < size) media_seek(m, saved);
}
