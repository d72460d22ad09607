// The external merge sort of keysort.h.
#include "foundation/keysort.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/belog.h"
#include "foundation/cursor.h"
#include "foundation/progress.h"
#include "foundation/status.h"

namespace {

std::string join(const std::string &dir, const char *name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

void close_file(FileObj **f) {
  if (*f == nullptr) return;
  file_close(*f);
  file_free(f);
}

void remove_quietly(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

class KeyWriter {
 public:
  explicit KeyWriter(FileObj *f) : f_(f) { buf_.reserve(1u << 20); }
  bool put(const uint8_t *key, size_t len) {
    buf_.insert(buf_.end(), key, key + len);
    return buf_.size() < (1u << 20) || flush();
  }
  bool flush() {
    if (buf_.empty()) return ok_;
    if (file_write(f_, buf_.data(), static_cast<int64_t>(buf_.size())) !=
        static_cast<int64_t>(buf_.size())) {
      ok_ = false;
    }
    buf_.clear();
    return ok_;
  }

 private:
  FileObj *f_;
  std::vector<uint8_t> buf_;
  bool ok_ = true;
};

// One input of a merge pass, read as a sequence of ascending runs.
struct RunInput {
  KeyFileReader *reader;
  size_t len;
  int (*compare)(const void *, const void *);
  std::vector<uint8_t> cur;  // the key at the head of the input
  bool has = false;          // the input has a head key
  bool inRun = false;        // the head key belongs to the current run

  void advance() {
    const uint8_t *k = reader->next();
    if (k == nullptr) {
      has = false;
      inRun = false;
      return;
    }
    // A run ends where the next key is smaller than the previous one.
    inRun = !has || compare(k, cur.data()) >= 0;
    std::memcpy(cur.data(), k, len);
    has = true;
  }
};

}  // namespace

int keysort_compare_i64le(const void *a, const void *b) {
  int64_t x = static_cast<int64_t>(cur_get_le(static_cast<const uint8_t *>(a), 8));
  int64_t y = static_cast<int64_t>(cur_get_le(static_cast<const uint8_t *>(b), 8));
  return (x > y) - (x < y);
}

int64_t keysort_sort(const char *path, size_t key_length,
                     int (*compare)(const void *a, const void *b), size_t buffer_bytes,
                     const char *title, const char *dest) {
  if (path == nullptr || key_length == 0 || compare == nullptr) return kVKStatusFailed;
  const std::string src = path;
  const std::string target = dest != nullptr ? dest : src;
  std::string dir = std::filesystem::path(src).parent_path().string();
  if (dir.empty()) dir = ".";
  const std::string names[4] = {join(dir, "0"), join(dir, "1"), join(dir, "2"), join(dir, "3")};
  if (title == nullptr) title = "";

  FileObj *files[4] = {nullptr, nullptr, nullptr, nullptr};
  FileObj *in = nullptr;
  auto cleanup = [&]() {
    close_file(&in);
    for (FileObj *&f : files) close_file(&f);
    for (const std::string &n : names) remove_quietly(n);
  };
  auto fail = [&](int code) -> int64_t {
    add_error(code);
    cleanup();
    return kVKStatusFailed;
  };

  in = file_open(src.c_str(), "r", FILE_KIND_FD);
  if (in == nullptr) return fail(kErrSortOpenSource);
  int64_t bytes = file_size(in);
  if (bytes < 0) return fail(kErrSortOpenSource);
  const int64_t total = bytes / static_cast<int64_t>(key_length);
  if (total == 0) {
    close_file(&in);
    return 0;
  }

  ProgressScope progress(0, total);
  be_printf_label("%s, pass %d", title, 0);

  // Run phase: sorted chunks of the buffer's size, alternately into "0" and "1".
  const size_t perRun = std::max<size_t>(3, buffer_bytes / key_length);
  files[0] = file_open(names[0].c_str(), "w", FILE_KIND_FD);
  if (files[0] == nullptr) return fail(kErrSortOpenRunA);
  files[1] = file_open(names[1].c_str(), "w", FILE_KIND_FD);
  if (files[1] == nullptr) return fail(kErrSortOpenRunB);
  int64_t count[2] = {0, 0};
  {
    // Signed 64-bit keys (the gaps) are sorted as numbers in one buffer of the run's size;
    // other keys through an order of pointers.
    const bool numeric = key_length == 8 && compare == keysort_compare_i64le;
    std::vector<uint64_t> words(numeric ? perRun : 0);
    std::vector<uint8_t> chunk(numeric ? 0 : perRun * key_length);
    std::vector<uint8_t> sorted(chunk.size());
    std::vector<const uint8_t *> order;
    uint8_t *const area = numeric ? reinterpret_cast<uint8_t *>(words.data()) : chunk.data();
    int64_t done = 0;
    int out = 0;
    while (done < total) {
      if (be_get_flag(kBeAbortRequested)) return fail(kErrSortAbortRuns);
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(perRun), total - done));
      errno = 0;
      int64_t got = file_read(in, area, static_cast<int64_t>(want * key_length));
      size_t keys = got > 0 ? static_cast<size_t>(got) / key_length : 0;
      if (keys == 0) {
        trace_report("merge sort error: errno=%d, n=%d, keys %lld %lld", errno,
                     static_cast<int>(want), static_cast<long long>(done),
                     static_cast<long long>(total));
        return fail(kErrSortRead);
      }
      const uint8_t *result = area;
      if (numeric) {
        if constexpr (std::endian::native != std::endian::little) {
          for (size_t i = 0; i < keys; ++i) words[i] = cur_get_le(area + 8 * i, 8);
        }
        std::sort(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(keys),
                  [](uint64_t x, uint64_t y) {
                    return static_cast<int64_t>(x) < static_cast<int64_t>(y);
                  });
        if constexpr (std::endian::native != std::endian::little) {
          for (size_t i = 0; i < keys; ++i) {
            uint64_t v = words[i];
            cur_put_le(area + 8 * i, v, 8);
          }
        }
      } else {
        order.resize(keys);
        for (size_t i = 0; i < keys; ++i) order[i] = chunk.data() + i * key_length;
        std::stable_sort(order.begin(), order.end(), [&](const uint8_t *x, const uint8_t *y) {
          return compare(x, y) < 0;
        });
        for (size_t i = 0; i < keys; ++i) {
          std::memcpy(sorted.data() + i * key_length, order[i], key_length);
        }
        result = sorted.data();
      }
      int64_t len = static_cast<int64_t>(keys * key_length);
      if (file_write(files[out], result, len) != len) return fail(kErrSortWrite);
      count[out] += static_cast<int64_t>(keys);
      done += static_cast<int64_t>(keys);
      be_set_progress(done);
      out ^= 1;
      // Bytes past the last whole key are never sorted: the read stops at `total` keys.
      if (static_cast<size_t>(got) % key_length != 0) {
        file_seek(in, done * static_cast<int64_t>(key_length));
      }
    }
  }
  close_file(&in);
  close_file(&files[0]);
  close_file(&files[1]);

  // Merge passes until one output holds every key.
  int inA = 0;  // inputs names[inA], names[inA + 1]; outputs the other pair
  int pass = 0;
  while (count[1] != 0) {
    ++pass;
    be_printf_label("%s, pass %d", title, pass);
    be_set_progress(0);
    const int outA = inA ^ 2;
    files[inA] = file_open(names[inA].c_str(), "r", FILE_KIND_FD);
    if (files[inA] == nullptr) return fail(kErrSortMergeInputA);
    files[inA + 1] = file_open(names[inA + 1].c_str(), "r", FILE_KIND_FD);
    if (files[inA + 1] == nullptr) return fail(kErrSortMergeInputB);
    files[outA] = file_open(names[outA].c_str(), "w", FILE_KIND_FD);
    if (files[outA] == nullptr) return fail(kErrSortMergeOutputA);
    files[outA + 1] = file_open(names[outA + 1].c_str(), "w", FILE_KIND_FD);
    if (files[outA + 1] == nullptr) return fail(kErrSortMergeOutputB);

    KeyFileReader ra(files[inA], key_length), rb(files[inA + 1], key_length);
    KeyWriter wa(files[outA]), wb(files[outA + 1]);
    KeyWriter *w[2] = {&wa, &wb};
    RunInput a{&ra, key_length, compare, std::vector<uint8_t>(key_length)};
    RunInput b{&rb, key_length, compare, std::vector<uint8_t>(key_length)};
    a.advance();
    b.advance();
    int64_t written[2] = {0, 0};
    int64_t merged = 0;
    int out = 0;
    std::vector<uint8_t> last(key_length);
    while (a.has || b.has) {
      if (be_get_flag(kBeAbortRequested)) return fail(kErrSortAbortMerge);
      // Each input's head key starts its next run.
      a.inRun = a.has;
      b.inRun = b.has;
      while (a.inRun || b.inRun) {
        RunInput *take = (a.inRun && (!b.inRun || compare(a.cur.data(), b.cur.data()) <= 0)) ? &a : &b;
        if (!w[out]->put(take->cur.data(), key_length)) return fail(out == 0 ? kErrSortMergeOutputA : kErrSortMergeOutputB);
        written[out]++;
        merged++;
        take->advance();
      }
      out ^= 1;
      if ((merged & 0xFFFF) == 0) be_set_progress(merged);
    }
    if (ra.failed()) return fail(kErrSortMergeInputA);
    if (rb.failed()) return fail(kErrSortMergeInputB);
    if (!wa.flush()) return fail(kErrSortMergeOutputA);
    if (!wb.flush()) return fail(kErrSortMergeOutputB);
    for (FileObj *&f : files) close_file(&f);
    count[0] = written[0];
    count[1] = written[1];
    inA = outA;
  }

  // names[inA] now holds every key.
  std::error_code ec;
  if (target == src) remove_quietly(src);
  std::filesystem::rename(names[inA], target, ec);
  if (ec) {
    trace_report("%s: Can't rename %s to %s: %s", "keysort_sort", names[inA].c_str(),
                 target.c_str(), ec.message().c_str());
    return fail(kErrSortWrite);
  }
  cleanup();
  return count[0];
}
