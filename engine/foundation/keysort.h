// External merge sort of the fixed-length keys of a file, for files larger than memory: sorted
// runs of the buffer's size go alternately into two run files, then merge passes of the two
// inputs into the other pair until one file holds every key. The run files are "0" ... "3" in
// the folder of the source and are removed at the end, whatever happens.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/fileobj.h"

// Sorts the fixed-length keys of a file. compare returns <0, 0, >0; the order of equal keys
// is not kept. buffer_bytes: memory for the run phase (at least 3 keys are used). title:
// progress title ("%s, pass %d"). dest: where the sorted keys go; null sorts in place (the
// source is replaced), otherwise the source is kept. A trailing partial key is not sorted.
// Returns the number of keys written, or -1 with the error code (75-85) recorded.
int64_t keysort_sort(const char *path, size_t key_length,
                     int (*compare)(const void *a, const void *b), size_t buffer_bytes,
                     const char *title, const char *dest = nullptr);
// Signed 64-bit little-endian comparison. Sorting with it takes a faster path.
int keysort_compare_i64le(const void *a, const void *b);

// A buffered reader of the keys of a file, in file order.
class KeyFileReader {
 public:
  KeyFileReader(FileObj *f, size_t keyLength) : f_(f), len_(keyLength) {
    buf_.resize(std::max<size_t>(1, (1u << 20) / keyLength) * keyLength);
  }
  // The next key, or null at the end (a trailing partial key is ignored) or on a failure.
  const uint8_t *next() {
    if (pos_ + len_ > have_) {
      size_t rest = have_ - pos_;
      std::memmove(buf_.data(), buf_.data() + pos_, rest);
      have_ = rest;
      pos_ = 0;
      while (have_ < len_) {
        int64_t n = file_read(f_, buf_.data() + have_, static_cast<int64_t>(buf_.size() - have_));
        if (n < 0) failed_ = true;
        if (n <= 0) return nullptr;
        have_ += static_cast<size_t>(n);
      }
    }
    const uint8_t *k = buf_.data() + pos_;
    pos_ += len_;
    return k;
  }
  bool failed() const { return failed_; }

 private:
  FileObj *f_;
  size_t len_;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
};
