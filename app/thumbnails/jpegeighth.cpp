// DC-only JPEG decoding at one eighth (see jpegeighth.h).
//
// Three passes. The marker segments are read (frame, tables, restart interval, scan header).
// The compressed data of the scan is copied once with its stuffed zero bytes removed and split
// at its restart markers, into a buffer padded with zeros, so that the bit reader can take 64
// bits at any position without a bounds check of its own. Then every block is decoded: its DC
// difference in full, its AC coefficients only skipped. The values kept are the blocks' DC
// levels, turned into samples exactly as a decoder's 1 x 1 inverse DCT does, and the colour
// planes are brought to the output size by taking the nearest sample.
#include "jpegeighth.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kLookBits = 12;                 // bits of a code found with one look-up
constexpr int kLookSize = 1 << kLookBits;
constexpr size_t kPadding = 4096;             // zero bytes after the data: more than one MCU reads
constexpr int kMaxBlocksInMcu = 10;           // the standard's limit for interleaved scans
constexpr int kEndOfBlockAdvance = 128;       // k jumps past the block on an end-of-block code
constexpr int kMaxDcLevel = 32767;

struct JeHuffman {
  bool present = false;
  // by the next kLookBits bits: (code length << 8 | symbol), 0 when the code is longer
  std::array<uint16_t, kLookSize> look{};
  // for AC tables, by the same bits: (coefficient advance << 8 | code and value bits), 0 when
  // the code is longer
  std::array<uint16_t, kLookSize> skip{};
  // for AC tables, by the same bits: every code that lies whole (with its value bits) in them,
  // as (advance << 16 | advance before the last code << 8 | bits); 0 when not even one does
  std::array<uint32_t, kLookSize> run{};
  std::array<int32_t, 17> maxCode{};  // largest code of each length, -1 when there is none
  std::array<int32_t, 17> valueOffset{};
  std::array<uint8_t, 256> values{};
  int count = 0;
};

struct JeComponent {
  int id = 0, h = 1, v = 1, tq = 0;
  int dcTable = 0, acTable = 0;
  int planeWidth = 0, planeHeight = 0;  // in blocks
  std::vector<uint8_t> plane;           // one sample per block
};

struct JeFrame {
  bool frame = false, scan = false;
  int width = 0, height = 0;
  int hMax = 1, vMax = 1;
  std::vector<JeComponent> comps;
  std::vector<int> scanOrder;  // component indices in the order of the scan
  std::array<bool, 4> quantPresent{};
  std::array<int, 4> quantDc{};
  JeHuffman dc[4], ac[4];
  int restartInterval = 0;
  int adobeTransform = -1;
  size_t entropyStart = 0;
};

int jeBe16(const uint8_t *p) { return (p[0] << 8) | p[1]; }

int jeAdvance(int symbol) {
  const int run = symbol >> 4, size = symbol & 15;
  return size ? run + 1 : (run == 15 ? 16 : kEndOfBlockAdvance);
}

// Several AC codes at once: noisy pictures spend about five bits a code, so one look-up of
// twelve bits often passes two or three of them.
void jeBuildRuns(JeHuffman &t) {
  for (int index = 0; index < kLookSize; ++index) {
    int used = 0, advance = 0, before = 0;
    while (used < kLookBits) {
      const uint16_t entry = t.look[size_t((index << used) & (kLookSize - 1))];
      const int length = entry >> 8, symbol = entry & 0xFF;
      if (!length || used + length + (symbol & 15) > kLookBits) break;
      before = advance;
      advance += jeAdvance(symbol);
      used += length + (symbol & 15);
      if (jeAdvance(symbol) == kEndOfBlockAdvance) break;
    }
    if (used) t.run[size_t(index)] = uint32_t(advance << 16 | before << 8 | used);
  }
}

bool jeBuildHuffman(JeHuffman &t, bool isAc, const uint8_t *counts, const uint8_t *values) {
  t = JeHuffman{};
  int total = 0;
  for (int l = 0; l < 16; ++l) total += counts[l];
  if (total > 256) return false;
  std::memcpy(t.values.data(), values, size_t(total));
  t.count = total;
  int32_t code = 0;
  int index = 0;
  for (int length = 1; length <= 16; ++length) {
    const int n = counts[length - 1];
    if (code + n > (1 << length)) return false;  // more codes than the length holds
    t.valueOffset[length] = index - code;
    t.maxCode[length] = n ? code + n - 1 : -1;
    for (int i = 0; i < n; ++i, ++index, ++code) {
      if (length > kLookBits) continue;
      const uint8_t symbol = values[index];
      const int first = code << (kLookBits - length);
      const int span = 1 << (kLookBits - length);
      for (int j = 0; j < span; ++j) {
        t.look[size_t(first + j)] = uint16_t(length << 8 | symbol);
        if (!isAc) continue;
        t.skip[size_t(first + j)] = uint16_t(jeAdvance(symbol) << 8 | (length + (symbol & 15)));
      }
    }
    code <<= 1;
  }
  if (isAc) jeBuildRuns(t);
  t.present = true;
  return true;
}

// The bit reader over the unstuffed data: the next bits left-aligned in a register, topped up
// before every code without a branch. The bit at position count of buf is always the first
// bit of the byte at next, and the bits below count that are already loaded are stream bits,
// so loading them again changes nothing.
struct JeBits {
  const uint8_t *base = nullptr;
  const uint8_t *next = nullptr;
  uint64_t buf = 0;
  int count = 0;

  void start(const uint8_t *data, size_t byte) {
    base = data;
    next = data + byte;
    buf = 0;
    count = 0;
  }
  // at least 56 bits in buf afterwards
  void refill() {
    uint64_t word;
    std::memcpy(&word, next, sizeof word);
    buf |= __builtin_bswap64(word) >> count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  void consume(int n) {
    buf <<= n;
    count -= n;
  }
  size_t position() const { return size_t(next - base) * 8 - size_t(count); }
};

// A code longer than the look-up covers: the canonical walk over the longer lengths.
bool jeDecodeLong(const JeHuffman &t, uint64_t bits, int *length, int *symbol) {
  for (int l = kLookBits + 1; l <= 16; ++l) {
    const int32_t code = int32_t(bits >> (64 - l));
    if (t.maxCode[size_t(l)] >= 0 && code <= t.maxCode[size_t(l)]) {
      const int index = t.valueOffset[size_t(l)] + code;
      if (index < 0 || index >= t.count) return false;
      *length = l;
      *symbol = t.values[size_t(index)];
      return true;
    }
  }
  return false;
}

bool jeReadFrame(const uint8_t *seg, int len, JeFrame &f) {
  if (f.frame || len < 6) return false;
  if (seg[0] != 8) return false;  // 12-bit samples go to the general decoder
  f.height = jeBe16(seg + 1);
  f.width = jeBe16(seg + 3);
  const int count = seg[5];
  if (f.width < 1 || f.height < 1 || (count != 1 && count != 3) || len < 6 + 3 * count)
    return false;
  for (int i = 0; i < count; ++i) {
    JeComponent c;
    c.id = seg[6 + 3 * i];
    c.h = seg[7 + 3 * i] >> 4;
    c.v = seg[7 + 3 * i] & 15;
    c.tq = seg[8 + 3 * i];
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return false;
    f.hMax = std::max(f.hMax, c.h);
    f.vMax = std::max(f.vMax, c.v);
    f.comps.push_back(std::move(c));
  }
  f.frame = true;
  return true;
}

bool jeReadHuffmanTables(const uint8_t *seg, int len, JeFrame &f) {
  int p = 0;
  while (p < len) {
    if (len - p < 17) return false;
    const int tc = seg[p] >> 4, th = seg[p] & 15;
    if (tc > 1 || th > 3) return false;
    int total = 0;
    for (int i = 0; i < 16; ++i) total += seg[p + 1 + i];
    if (len - p - 17 < total) return false;
    JeHuffman &table = tc ? f.ac[th] : f.dc[th];
    if (!jeBuildHuffman(table, tc == 1, seg + p + 1, seg + p + 17)) return false;
    p += 17 + total;
  }
  return true;
}

bool jeReadQuantTables(const uint8_t *seg, int len, JeFrame &f) {
  int p = 0;
  while (p < len) {
    const int pq = seg[p] >> 4, tq = seg[p] & 15;
    if (pq > 1 || tq > 3) return false;
    const int size = 1 + 64 * (pq + 1);
    if (len - p < size) return false;
    const int dc = pq ? jeBe16(seg + p + 1) : seg[p + 1];
    if (dc == 0) return false;
    f.quantDc[size_t(tq)] = dc;
    f.quantPresent[size_t(tq)] = true;
    p += size;
  }
  return true;
}

bool jeReadScan(const uint8_t *seg, int len, JeFrame &f) {
  if (!f.frame || len < 1) return false;
  const int count = seg[0];
  if (count != int(f.comps.size()) || len < 1 + 2 * count + 3) return false;
  const uint8_t *tail = seg + 1 + 2 * count;
  if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return false;  // a sequential scan
  int blocks = 0;
  for (int i = 0; i < count; ++i) {
    const int id = seg[1 + 2 * i];
    auto it = std::find_if(f.comps.begin(), f.comps.end(),
                           [id](const JeComponent &c) { return c.id == id; });
    if (it == f.comps.end()) return false;
    const int index = int(it - f.comps.begin());
    if (std::find(f.scanOrder.begin(), f.scanOrder.end(), index) != f.scanOrder.end())
      return false;
    it->dcTable = seg[2 + 2 * i] >> 4;
    it->acTable = seg[2 + 2 * i] & 15;
    if (it->dcTable > 3 || it->acTable > 3 || !f.dc[it->dcTable].present ||
        !f.ac[it->acTable].present || !f.quantPresent[size_t(it->tq)])
      return false;
    f.scanOrder.push_back(index);
    blocks += it->h * it->v;
  }
  if (count > 1 && blocks > kMaxBlocksInMcu) return false;
  f.scan = true;
  return true;
}

// The marker segments up to and including the scan header.
bool jeReadHeader(const uint8_t *data, size_t size, JeFrame &f) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t p = 2;
  while (!f.scan) {
    if (p >= size || data[p] != 0xFF) return false;
    while (p < size && data[p] == 0xFF) ++p;
    if (p >= size) return false;
    const int marker = data[p++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || size - p < 2) return false;
    const int length = jeBe16(data + p);
    if (length < 2 || size - p < size_t(length)) return false;
    const uint8_t *seg = data + p + 2;
    const int len = length - 2;
    bool ok = true;
    if (marker == 0xC0 || marker == 0xC1) {
      ok = jeReadFrame(seg, len, f);
    } else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC) {
      ok = false;  // progressive, lossless, hierarchical or arithmetic coding
    } else if (marker == 0xC4) {
      ok = jeReadHuffmanTables(seg, len, f);
    } else if (marker == 0xDB) {
      ok = jeReadQuantTables(seg, len, f);
    } else if (marker == 0xDD) {
      ok = len >= 2;
      if (ok) f.restartInterval = jeBe16(seg);
    } else if (marker == 0xEE) {
      if (len >= 12 && std::memcmp(seg, "Adobe", 5) == 0) f.adobeTransform = seg[11];
    } else if (marker == 0xDA) {
      ok = jeReadScan(seg, len, f);
    }
    if (!ok) return false;
    p += size_t(length);
  }
  f.entropyStart = p;
  return true;
}

// The compressed data without its stuffing, and where each restart interval starts in it.
// The copy ends with kPadding zero bytes.
void jeUnstuff(const uint8_t *data, size_t size, size_t start, std::vector<uint8_t> &clean,
               std::vector<size_t> &segments) {
  clean.clear();
  clean.reserve(size - start + kPadding);
  segments.assign(1, 0);
  const uint8_t *p = data + start;
  const uint8_t *end = data + size;
  while (p < end) {
    const auto *ff = static_cast<const uint8_t *>(std::memchr(p, 0xFF, size_t(end - p)));
    if (!ff) {
      clean.insert(clean.end(), p, end);
      break;
    }
    clean.insert(clean.end(), p, ff);
    const uint8_t *q = ff + 1;
    while (q < end && *q == 0xFF) ++q;  // fill bytes
    if (q >= end) break;
    if (*q == 0x00) {
      clean.push_back(0xFF);
    } else if (*q >= 0xD0 && *q <= 0xD7) {
      segments.push_back(clean.size());
    } else {
      break;  // the marker after the scan
    }
    p = q + 1;
  }
  clean.resize(clean.size() + kPadding, 0);
}

// One block: its DC difference added to *level, its AC coefficients passed over. False on a
// code no table holds or coefficients running past the block.
inline bool jeBlock(JeBits &bits, const JeHuffman &dc, const JeHuffman &ac, int *level) {
  bits.refill();
  const uint16_t dcEntry = dc.look[bits.buf >> (64 - kLookBits)];
  int length = dcEntry >> 8;
  int size = dcEntry & 0xFF;
  if (!length && !jeDecodeLong(dc, bits.buf, &length, &size)) return false;
  if (size > 11) return false;
  if (size) {
    const int raw = int((bits.buf << length) >> (64 - size));
    const int diff = raw < (1 << (size - 1)) ? raw - (1 << size) + 1 : raw;
    *level += diff;
    if (*level > kMaxDcLevel || *level < -kMaxDcLevel) return false;
  }
  bits.consume(length + size);
  int k = 1;
  while (k < 64) {
    bits.refill();
    const size_t index = bits.buf >> (64 - kLookBits);
    const uint32_t codes = ac.run[index];
    if (k + int((codes >> 8) & 0xFF) < 64 && codes) {
      // every code but the last lies inside the block
      bits.consume(int(codes & 0xFF));
      k += int(codes >> 16);
      continue;
    }
    const uint16_t entry = ac.skip[index];
    if (entry) {
      bits.consume(entry & 0xFF);
      k += entry >> 8;
      continue;
    }
    int symbol = 0;
    if (!jeDecodeLong(ac, bits.buf, &length, &symbol)) return false;
    const int run = symbol >> 4;
    size = symbol & 15;
    bits.consume(length + size);
    k += size ? run + 1 : (run == 15 ? 16 : kEndOfBlockAdvance);
  }
  return k == 64 || k >= kEndOfBlockAdvance;
}

uint8_t jeSample(int level, int quantDc) {
  // the 1 x 1 inverse DCT: the dequantised DC scaled down by 8, rounded, centred on 128
  const int64_t value = ((int64_t(level) * quantDc + 4) >> 3) + 128;
  return uint8_t(std::clamp<int64_t>(value, 0, 255));
}

bool jeDecodeScan(JeFrame &f, const uint8_t *data, const std::vector<size_t> &segments,
                  size_t dataBits) {
  const bool single = f.comps.size() == 1;
  int mcusX, mcusY;
  if (single) {
    JeComponent &c = f.comps[0];
    const int width = (f.width * c.h + f.hMax - 1) / f.hMax;
    const int height = (f.height * c.v + f.vMax - 1) / f.vMax;
    mcusX = (width + 7) / 8;
    mcusY = (height + 7) / 8;
    c.planeWidth = mcusX;
    c.planeHeight = mcusY;
  } else {
    mcusX = (f.width + 8 * f.hMax - 1) / (8 * f.hMax);
    mcusY = (f.height + 8 * f.vMax - 1) / (8 * f.vMax);
    for (JeComponent &c : f.comps) {
      c.planeWidth = mcusX * c.h;
      c.planeHeight = mcusY * c.v;
    }
  }
  // every block takes at least two bits: a header that promises more blocks than the data
  // can hold is damaged, and nothing is allocated for it
  uint64_t blocks = 0;
  for (const JeComponent &c : f.comps) blocks += uint64_t(c.planeWidth) * uint64_t(c.planeHeight);
  if (blocks > dataBits / 2) return false;
  for (JeComponent &c : f.comps) c.plane.assign(size_t(c.planeWidth) * size_t(c.planeHeight), 0);

  const int64_t mcus = int64_t(mcusX) * mcusY;
  const int64_t interval = f.restartInterval ? f.restartInterval : mcus;
  if ((mcus + interval - 1) / interval > int64_t(segments.size())) return false;
  size_t segment = 0;
  JeBits bits;
  bits.start(data, 0);
  size_t segmentEnd = (segments.size() > 1 ? segments[1] * 8 : dataBits);
  std::array<int, 4> levels{};
  for (int64_t m = 0; m < mcus; ++m) {
    if (m && m % interval == 0) {
      // an interval ends in the last byte before its marker, padded with at most 7 bits
      if (segmentEnd - bits.position() >= 8) return false;
      ++segment;
      bits.start(data, segments[segment]);
      segmentEnd = segment + 1 < segments.size() ? segments[segment + 1] * 8 : dataBits;
      levels.fill(0);
    }
    const int mx = int(m % mcusX), my = int(m / mcusX);
    for (int index : f.scanOrder) {
      JeComponent &c = f.comps[size_t(index)];
      const JeHuffman &dc = f.dc[c.dcTable];
      const JeHuffman &ac = f.ac[c.acTable];
      const int hs = single ? 1 : c.h, vs = single ? 1 : c.v;
      for (int by = 0; by < vs; ++by) {
        for (int bx = 0; bx < hs; ++bx) {
          if (!jeBlock(bits, dc, ac, &levels[size_t(index)])) return false;
          const size_t x = size_t(mx * hs + bx), y = size_t(my * vs + by);
          c.plane[y * size_t(c.planeWidth) + x] =
              jeSample(levels[size_t(index)], f.quantDc[size_t(c.tq)]);
        }
      }
    }
    if (bits.position() > segmentEnd) return false;  // the interval's data ran out: damaged
  }
  return true;
}

inline uint8_t jeClamp(int value) { return uint8_t(std::clamp(value, 0, 255)); }

QImage jeCompose(const JeFrame &f) {
  const int outWidth = (f.width + 7) / 8, outHeight = (f.height + 7) / 8;
  // the nearest sample of each plane for every output column and row
  auto column = [&](const JeComponent &c, int x) {
    return std::min(x * c.h / f.hMax, c.planeWidth - 1);
  };
  auto row = [&](const JeComponent &c, int y) {
    return std::min(y * c.v / f.vMax, c.planeHeight - 1);
  };
  if (f.comps.size() == 1) {
    QImage image(outWidth, outHeight, QImage::Format_Grayscale8);
    if (image.isNull()) return {};
    const JeComponent &c = f.comps[0];
    for (int y = 0; y < outHeight; ++y) {
      uchar *line = image.scanLine(y);
      const uint8_t *source = c.plane.data() + size_t(row(c, y)) * size_t(c.planeWidth);
      for (int x = 0; x < outWidth; ++x) line[x] = source[column(c, x)];
    }
    return image;
  }
  QImage image(outWidth, outHeight, QImage::Format_RGB32);
  if (image.isNull()) return {};
  const bool rgb = f.adobeTransform == 0 ||
                   (f.adobeTransform < 0 && f.comps[0].id == 'R' && f.comps[1].id == 'G' &&
                    f.comps[2].id == 'B');
  const JeComponent &c0 = f.comps[0], &c1 = f.comps[1], &c2 = f.comps[2];
  for (int y = 0; y < outHeight; ++y) {
    auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
    const uint8_t *p0 = c0.plane.data() + size_t(row(c0, y)) * size_t(c0.planeWidth);
    const uint8_t *p1 = c1.plane.data() + size_t(row(c1, y)) * size_t(c1.planeWidth);
    const uint8_t *p2 = c2.plane.data() + size_t(row(c2, y)) * size_t(c2.planeWidth);
    for (int x = 0; x < outWidth; ++x) {
      const int a = p0[column(c0, x)], b = p1[column(c1, x)], c = p2[column(c2, x)];
      if (rgb) {
        line[x] = qRgb(a, b, c);
        continue;
      }
      // YCbCr to RGB in the fixed point of the JPEG decoders (16 fraction bits)
      const int cb = b - 128, cr = c - 128;
      const int red = a + ((91881 * cr + 32768) >> 16);
      const int green = a + ((-22554 * cb - 46802 * cr + 32768) >> 16);
      const int blue = a + ((116130 * cb + 32768) >> 16);
      line[x] = qRgb(jeClamp(red), jeClamp(green), jeClamp(blue));
    }
  }
  return image;
}

}  // namespace

QSize jpegEighthStoredSize(QByteArrayView bytes) {
  auto frame = std::make_unique<JeFrame>();
  if (!jeReadHeader(reinterpret_cast<const uint8_t *>(bytes.data()), size_t(bytes.size()), *frame))
    return {};
  return QSize(frame->width, frame->height);
}

QImage jpegEighthDecode(QByteArrayView bytes) {
  const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
  const size_t size = size_t(bytes.size());
  auto frame = std::make_unique<JeFrame>();  // the tables are too large for a worker's stack
  JeFrame &f = *frame;
  if (!jeReadHeader(data, size, f)) return {};
  std::vector<uint8_t> clean;
  std::vector<size_t> segments;
  jeUnstuff(data, size, f.entropyStart, clean, segments);
  const size_t dataBits = (clean.size() - kPadding) * 8;
  if (!jeDecodeScan(f, clean.data(), segments, dataBits)) return {};
  return jeCompose(f);
}
