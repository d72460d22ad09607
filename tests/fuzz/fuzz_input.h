// The card (or image file) a fuzz input stands for. A card is mostly zeros between its few
// structures, so an input may carry only the pieces that are not:
//
//   'S' size-in-KiB (3 bytes)  then pieces: offset (4 bytes) length (2 bytes) bytes...
//   anything else              the card is the input as it is
//
// (numbers little-endian). The card is zeros where no piece lies; a later piece overwrites an
// earlier one; a piece past the card's size is cut; a cut last piece takes what is left. A
// FAT32 volume of 32 MiB is then a seed of a few kilobytes, and the fuzzer still mutates the
// size a volume claims against the size of the card it sits on.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fat/fat_volume.h"

namespace lvfuzz {

// The largest card an input may describe: enough for every FAT type (FAT32 from 32 MiB with
// 512-byte clusters), small enough that a pass over the whole card stays quick.
inline constexpr uint64_t kMaxCardBytes = 64ull << 20;
inline constexpr size_t kMaxPieces = 4096;

struct Piece {
  uint64_t offset;
  const uint8_t *bytes;
  size_t length;
};

struct Card {
  std::vector<Piece> pieces;
  uint64_t size = 0;

  // Copies [offset, offset + n) of the card into buf; false past the end of the card.
  bool read(uint64_t offset, void *buf, size_t n) const {
    if (offset > size || n > size - offset) return false;
    if (n == 0) return true;
    auto *out = static_cast<uint8_t *>(buf);
    std::memset(out, 0, n);
    for (const Piece &p : pieces) {
      uint64_t from = std::max(offset, p.offset);
      uint64_t to = std::min(offset + n, p.offset + p.length);
      if (from < to) std::memcpy(out + (from - offset), p.bytes + (from - p.offset), to - from);
    }
    return true;
  }
  // The whole card in memory.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(size);
    read(0, out.data(), out.size());  // nothing for an empty card
    return out;
  }
};

inline Card card_of(const uint8_t *data, size_t length) {
  Card c;
  if (length < 4 || data[0] != 'S') {
    c.pieces.push_back({0, data, length});
    c.size = length;
    return c;
  }
  uint64_t kib = data[1] | (uint64_t(data[2]) << 8) | (uint64_t(data[3]) << 16);
  c.size = std::min(kib << 10, kMaxCardBytes);
  for (size_t at = 4; at + 6 <= length && c.pieces.size() < kMaxPieces;) {
    uint64_t offset = data[at] | (uint64_t(data[at + 1]) << 8) | (uint64_t(data[at + 2]) << 16) |
                      (uint64_t(data[at + 3]) << 24);
    size_t n = std::min<size_t>(data[at + 4] | (size_t(data[at + 5]) << 8), length - at - 6);
    if (offset < c.size) c.pieces.push_back({offset, data + at + 6, std::min<uint64_t>(n, c.size - offset)});
    at += 6 + n;
  }
  return c;
}

// Targets that go through files keep them in memory when the machine offers a tmpfs: the
// engine syncs what it writes, and a sync per input on a disk would leave the fuzzer waiting.
inline void use_memory_temp() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
}

// The card as the FAT and exFAT parsers read it.
class CardStream : public FatStream {
 public:
  explicit CardStream(const Card &card) : card_(card) {}
  uint64_t size() override { return card_.size; }
  bool seek(uint64_t pos) override {
    if (pos > card_.size) return false;
    pos_ = pos;
    return true;
  }
  bool read(void *buf, size_t n) override {
    if (!card_.read(pos_, buf, n)) return false;
    pos_ += n;
    return true;
  }
  uint64_t tell() override { return pos_; }

 private:
  const Card &card_;
  uint64_t pos_ = 0;
};

}  // namespace lvfuzz
