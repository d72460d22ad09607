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
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "foundation/status.h"

namespace {

std::string join(const std::string &dir, const char *name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// The label of the sort's steps: "<title>, pass $c", translated as one template, with the pass
// number in the record's count. A "$" of the title stays a "$".
std::string pass_label(const char *title) {
  std::string escaped;
  for (const char *p = title != nullptr ? title : ""; *p != '\0'; p++) {
    escaped += *p;
    if (*p == '$') escaped += '$';
  }
  std::string label = lstr("%s, pass $c");
  const size_t at = label.find("%s");
  if (at == std::string::npos || label.find('%', at + 2) != std::string::npos || label.find('%') != at) {
    label = "%s, pass $c";
  }
  return label.replace(label.find("%s"), 2, escaped);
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

namespace {

using KeyCompare = int (*)(const void *a, const void *b);

// The work files of one sort: the source while it is read, and four run files "0".."3"
// beside it. Whatever is left is closed and, once the sort got under way, the run files
// removed when the sort ends.
struct SortFiles {
  std::string names[4];
  FileObj *runs[4] = {nullptr, nullptr, nullptr, nullptr};
  FileObj *in = nullptr;
  bool removeRuns = true;

  explicit SortFiles(const std::string &dir)
      : names{join(dir, "0"), join(dir, "1"), join(dir, "2"), join(dir, "3")} {}
  ~SortFiles() {
    close_file(&in);
    for (FileObj *&f : runs) close_file(&f);
    if (removeRuns) {
      for (const std::string &n : names) remove_quietly(n);
    }
  }
  SortFiles(const SortFiles &) = delete;
  SortFiles &operator=(const SortFiles &) = delete;
};

// Sorts one chunk of keys read into area. Signed 64-bit keys (the gaps) are sorted as numbers
// in place; other keys through an order of pointers into `sorted`. The sorted keys.
const uint8_t *sort_chunk(uint8_t *area, size_t keys, size_t key_length, KeyCompare compare,
                          bool numeric, std::vector<uint8_t> *sorted,
                          std::vector<const uint8_t *> *order) {
  if (numeric) {
    uint64_t *words = reinterpret_cast<uint64_t *>(area);
    if constexpr (std::endian::native != std::endian::little) {
      for (size_t i = 0; i < keys; ++i) words[i] = cur_get_le(area + 8 * i, 8);
    }
    std::sort(words, words + keys, [](uint64_t x, uint64_t y) {
      return static_cast<int64_t>(x) < static_cast<int64_t>(y);
    });
    if constexpr (std::endian::native != std::endian::little) {
      for (size_t i = 0; i < keys; ++i) {
        uint64_t v = words[i];
        cur_put_le(area + 8 * i, v, 8);
      }
    }
    return area;
  }
  order->resize(keys);
  for (size_t i = 0; i < keys; ++i) (*order)[i] = area + i * key_length;
  std::stable_sort(order->begin(), order->end(), [&](const uint8_t *x, const uint8_t *y) {
    return compare(x, y) < 0;
  });
  for (size_t i = 0; i < keys; ++i) {
    std::memcpy(sorted->data() + i * key_length, (*order)[i], key_length);
  }
  return sorted->data();
}

// The run phase: sorted chunks of perRun keys, alternately into "0" and "1"; count[i] is the
// number of keys in run file i. 0, or the error code.
int write_runs(SortFiles &f, int64_t total, size_t key_length, KeyCompare compare,
               size_t perRun, int64_t count[2]) {
  f.runs[0] = file_open(f.names[0].c_str(), "w", FILE_KIND_FD);
  if (f.runs[0] == nullptr) return kErrSortOpenRunA;
  f.runs[1] = file_open(f.names[1].c_str(), "w", FILE_KIND_FD);
  if (f.runs[1] == nullptr) return kErrSortOpenRunB;
  const bool numeric = key_length == 8 && compare == keysort_compare_i64le;
  std::vector<uint64_t> words(numeric ? perRun : 0);
  std::vector<uint8_t> chunk(numeric ? 0 : perRun * key_length);
  std::vector<uint8_t> sorted(chunk.size());
  std::vector<const uint8_t *> order;
  uint8_t *const area = numeric ? reinterpret_cast<uint8_t *>(words.data()) : chunk.data();
  int64_t done = 0;
  int out = 0;
  while (done < total) {
    if (be_get_flag(kBeAbortRequested)) return kErrSortAbortRuns;
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(perRun), total - done));
    errno = 0;
    int64_t got = file_read(f.in, area, static_cast<int64_t>(want * key_length));
    size_t keys = got > 0 ? static_cast<size_t>(got) / key_length : 0;
    if (keys == 0) {
      trace_report("merge sort error: errno=%d, n=%d, keys %lld %lld", errno,
                   static_cast<int>(want), static_cast<long long>(done),
                   static_cast<long long>(total));
      return kErrSortRead;
    }
    const uint8_t *result = sort_chunk(area, keys, key_length, compare, numeric, &sorted, &order);
    int64_t len = static_cast<int64_t>(keys * key_length);
    if (file_write(f.runs[out], result, len) != len) return kErrSortWrite;
    count[out] += static_cast<int64_t>(keys);
    done += static_cast<int64_t>(keys);
    be_set_progress(done);
    out ^= 1;
    // Bytes past the last whole key are never sorted: the read stops at `total` keys.
    if (static_cast<size_t>(got) % key_length != 0) {
      file_seek(f.in, done * static_cast<int64_t>(key_length));
    }
  }
  close_file(&f.in);
  close_file(&f.runs[0]);
  close_file(&f.runs[1]);
  return 0;
}

// One merge pass: the runs of names[inA] and names[inA + 1] merged pairwise, alternately into
// the other pair; count[] becomes the number of keys in each output. 0, or the error code.
int merge_pass(SortFiles &f, int inA, size_t key_length, KeyCompare compare, int64_t count[2]) {
  const int outA = inA ^ 2;
  f.runs[inA] = file_open(f.names[inA].c_str(), "r", FILE_KIND_FD);
  if (f.runs[inA] == nullptr) return kErrSortMergeInputA;
  f.runs[inA + 1] = file_open(f.names[inA + 1].c_str(), "r", FILE_KIND_FD);
  if (f.runs[inA + 1] == nullptr) return kErrSortMergeInputB;
  f.runs[outA] = file_open(f.names[outA].c_str(), "w", FILE_KIND_FD);
  if (f.runs[outA] == nullptr) return kErrSortMergeOutputA;
  f.runs[outA + 1] = file_open(f.names[outA + 1].c_str(), "w", FILE_KIND_FD);
  if (f.runs[outA + 1] == nullptr) return kErrSortMergeOutputB;

  KeyFileReader ra(f.runs[inA], key_length), rb(f.runs[inA + 1], key_length);
  KeyWriter wa(f.runs[outA]), wb(f.runs[outA + 1]);
  KeyWriter *w[2] = {&wa, &wb};
  RunInput a{&ra, key_length, compare, std::vector<uint8_t>(key_length)};
  RunInput b{&rb, key_length, compare, std::vector<uint8_t>(key_length)};
  a.advance();
  b.advance();
  int64_t written[2] = {0, 0};
  int64_t merged = 0;
  int out = 0;
  while (a.has || b.has) {
    if (be_get_flag(kBeAbortRequested)) return kErrSortAbortMerge;
    // Each input's head key starts its next run.
    a.inRun = a.has;
    b.inRun = b.has;
    while (a.inRun || b.inRun) {
      RunInput *take = (a.inRun && (!b.inRun || compare(a.cur.data(), b.cur.data()) <= 0)) ? &a : &b;
      if (!w[out]->put(take->cur.data(), key_length)) return out == 0 ? kErrSortMergeOutputA : kErrSortMergeOutputB;
      written[out]++;
      merged++;
      take->advance();
    }
    out ^= 1;
    if ((merged & 0xFFFF) == 0) be_set_progress(merged);
  }
  if (ra.failed()) return kErrSortMergeInputA;
  if (rb.failed()) return kErrSortMergeInputB;
  if (!wa.flush()) return kErrSortMergeOutputA;
  if (!wb.flush()) return kErrSortMergeOutputB;
  for (FileObj *&run : f.runs) close_file(&run);
  count[0] = written[0];
  count[1] = written[1];
  return 0;
}

}  // namespace

int64_t keysort_sort(const char *path, size_t key_length,
                     int (*compare)(const void *a, const void *b), size_t buffer_bytes,
                     const char *title, const char *dest) {
  if (path == nullptr || key_length == 0 || compare == nullptr) return kVKStatusFailed;
  const std::string src = path;
  const std::string target = dest != nullptr ? dest : src;
  std::string dir = std::filesystem::path(src).parent_path().string();
  if (dir.empty()) dir = ".";
  if (title == nullptr) title = "";

  SortFiles files(dir);
  auto fail = [](int code) -> int64_t {
    add_error(code);
    return kVKStatusFailed;
  };

  files.in = file_open(src.c_str(), "r", FILE_KIND_FD);
  if (files.in == nullptr) return fail(kErrSortOpenSource);
  int64_t bytes = file_size(files.in);
  if (bytes < 0) return fail(kErrSortOpenSource);
  const int64_t total = bytes / static_cast<int64_t>(key_length);
  if (total == 0) {
    files.removeRuns = false;  // nothing to sort: the folder is left as it was
    return 0;
  }

  ProgressScope progress(0, total);
  be_set_label(pass_label(title).c_str());
  be_set_count(0);
  int64_t count[2] = {0, 0};
  // The run buffer is never larger than the keys there are: a short file does not pay for
  // zeroing the whole budget.
  const size_t perRun =
      std::max<size_t>(3, std::min<uint64_t>(buffer_bytes / key_length, static_cast<uint64_t>(total)));
  if (int code = write_runs(files, total, key_length, compare, perRun, count); code != 0) {
    return fail(code);
  }

  // Merge passes until one output holds every key.
  int inA = 0;  // inputs names[inA], names[inA + 1]; outputs the other pair
  for (int pass = 1; count[1] != 0; ++pass) {
    be_set_count(pass);
    be_set_progress(0);
    if (int code = merge_pass(files, inA, key_length, compare, count); code != 0) return fail(code);
    inA ^= 2;
  }

  // names[inA] now holds every key.
  std::error_code ec;
  if (target == src) remove_quietly(src);
  std::filesystem::rename(files.names[inA], target, ec);
  if (ec) {
    trace_report("%s: Can't rename %s to %s: %s", "keysort_sort", files.names[inA].c_str(),
                 target.c_str(), ec.message().c_str());
    return fail(kErrSortWrite);
  }
  return count[0];
}
