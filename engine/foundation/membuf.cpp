// MemBuf: growth in whole units, the limit clamp, text building and the two pools.
//
// A released buffer's callback runs before the pool mutex is taken, so a callback that
// releases other buffers cannot deadlock.
#include "foundation/membuf.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>

#include "foundation/belog.h"
#include "foundation/status.h"

namespace {

constexpr size_t kDefaultUnit = 128;

struct Pools {
  std::mutex mutex;
  std::vector<MemBuf *> untagged;  // back is the head
  std::vector<MemBuf *> tagged;
};

Pools &pools() {
  static Pools p;
  return p;
}

bool checked_mul(size_t a, size_t b, size_t *out) { return !__builtin_mul_overflow(a, b, out); }
bool checked_add(size_t a, size_t b, size_t *out) { return !__builtin_add_overflow(a, b, out); }

// Grows the storage to hold `needed` bytes. Ordinary growth adds at least a quarter of the
// current units; an exact reserve takes only the units needed.
int grow(MemBuf *mb, size_t needed, bool exact) {
  // Growth never shrinks: a request no larger than the current storage succeeds at once, even for
  // an exact reserve.
  if (needed <= mb->data.size()) return 0;
  size_t unit = mb->growthUnit;
  // Rounds up to whole units. With a unit of 128 and needed 300 this gives 2 + 1 = 3 units (384
  // bytes). For ordinary growth from 1280 bytes (10 units) it becomes max(3, 10 + 2) = 12 units,
  // 1536 bytes. Below 4 current units the quarter rounds to 0, so no extra unit is added.
  size_t units = needed / unit + (needed % unit != 0);
  if (!exact) {
    size_t current = mb->data.size() / unit;
    units = std::max(units, current + current / 4);
  }
  size_t bytes;
  // The byte count is checked for overflow and against the vector's max_size before any allocation
  // is tried.
  if (!checked_mul(units, unit, &bytes) || bytes > mb->data.max_size()) {
    add_error(kErrTooLarge);
    return kVKStatusNoMemory;
  }
  // resize keeps the existing bytes and zero-fills the new ones, but it may move the storage. Any
  // pointer into data taken before this call is then invalid.
  try {
    mb->data.resize(bytes);
  } catch (const std::bad_alloc &) {
    add_error(kErrMemBufAlloc);
    return kVKStatusNoMemory;
  } catch (const std::length_error &) {
    add_error(kErrTooLarge);
    return kVKStatusNoMemory;
  }
  return 0;
}

// Runs on every buffer handed out by the get functions. It empties the contents but keeps the
// storage, tag and growth unit. It marks the buffer pooled, so membuf_release returns it to a pool
// instead of deleting it.
void reset_for_use(MemBuf *mb) {
  mb->count = 0;
  mb->limit = 0;
  mb->elementSize = 1;
  mb->compare = nullptr;
  mb->pooled = true;
}

// The callback field is cleared before the call, so a nested release of the same buffer from
// inside the callback does not run it a second time.
void run_release(MemBuf *mb) {
  MemBufReleaseFn fn = mb->release;
  mb->release = nullptr;  // once
  if (fn) fn(mb, mb->releaseData);
  mb->releaseData = nullptr;
}

// The text without its trailing terminator.
size_t text_length(const MemBuf *mb) {
  // A buffer of 6 bytes ending in a zero byte holds 5 text bytes; without the zero byte all 6
  // count as text.
  if (mb->count == 0) return 0;
  return mb->data[mb->count - 1] == std::byte{0} ? mb->count - 1 : mb->count;
}

// Replaces the terminator (if any) by text and a new terminator.
int put_text(MemBuf *mb, const char *text, size_t len) {
  // The result always ends in one terminator. With "ab\0" (count 3) and text "cd": keep is 2,
  // total is 5, and the buffer becomes "abcd\0" with count 5. The limit check includes the
  // terminator byte.
  if (!mb || mb->elementSize != 1) return kVKStatusFailed;
  size_t keep = text_length(mb);
  size_t total;
  if (!checked_add(keep, len, &total) || !checked_add(total, 1, &total)) return kVKStatusNoMemory;
  if (mb->limit && total > mb->limit) return kVKStatusFailed;
  if (grow(mb, total, false) != 0) return kVKStatusNoMemory;
  char *p = reinterpret_cast<char *>(mb->data.data());
  std::memcpy(p + keep, text, len);
  p[keep + len] = '\0';
  mb->count = total;
  return 0;
}

int vformat_append(MemBuf *mb, bool sep, const char *format, va_list args) {
  if (!mb || !format) return kVKStatusFailed;
  // The text is formatted into the buffer's own scratch string, which membuf_release empties. A
  // formatting failure is reported as no memory.
  if (!cx_vformat(mb->scratch, format, args)) return kVKStatusNoMemory;
  // With sep, a single space is put in front only when the existing text is non-empty and ends in
  // a character other than a space, tab, CR or LF.
  if (sep) {
    size_t len = text_length(mb);
    if (len > 0) {
      char last = reinterpret_cast<const char *>(mb->data.data())[len - 1];
      if (last != ' ' && last != '\t' && last != '\r' && last != '\n') {
        mb->scratch.insert(0, 1, ' ');
      }
    }
  }
  return put_text(mb, mb->scratch.data(), mb->scratch.size());
}

MemBuf *make(const char *tag, size_t initialBytes, size_t growthUnit) {
  MemBuf *mb = new (std::nothrow) MemBuf;
  if (!mb) {
    add_error(kErrObjectAlloc);
    return nullptr;
  }
  // A growth unit of 0 selects the default. The tag is cut to kMemBufTagMax with the same call
  // membuf_get_tagged uses on its key, so later lookups compare like with like.
  mb->growthUnit = growthUnit ? growthUnit : kDefaultUnit;
  if (tag) {
    mb->tag = tag;
    cx_utf8_cut(mb->tag, kMemBufTagMax);
  }
  // The initial size is an exact reserve. If it fails, the half-built buffer is deleted and null
  // is returned.
  if (initialBytes && grow(mb, initialBytes, true) != 0) {
    add_error(kErrMemBufInit);
    delete mb;
    return nullptr;
  }
  return mb;
}

}  // namespace

MemBuf *membuf_create(size_t initialBytes, size_t growthUnit) {
  return make(nullptr, initialBytes, growthUnit);
}

MemBuf *membuf_create_tagged(const char *tag, size_t initialBytes, size_t growthUnit) {
  return make(tag, initialBytes, growthUnit);
}

MemBuf *membuf_get() {
  MemBuf *mb = nullptr;
  {
    Pools &p = pools();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Untagged buffers are preferred. Otherwise the most recently released tagged buffer is taken
    // and keeps its tag, so on release it goes back to the tagged pool.
    std::vector<MemBuf *> &from = !p.untagged.empty() ? p.untagged : p.tagged;
    if (!from.empty()) {
      mb = from.back();
      from.pop_back();
    }
  }
  // With both pools empty, a new untagged buffer with the default unit is created.
  if (!mb) mb = make(nullptr, 0, 0);
  if (mb) reset_for_use(mb);
  return mb;
}

MemBuf *membuf_get_tagged(const char *tag, bool create) {
  if (!tag) return nullptr;
  std::string key = tag;
  cx_utf8_cut(key, kMemBufTagMax);
  MemBuf *mb = nullptr;
  {
    Pools &p = pools();
    std::lock_guard<std::mutex> lock(p.mutex);
    // The search runs from the back, so the most recently released buffer with this tag wins.
    // std::next(it).base() is the forward iterator to that same element.
    for (auto it = p.tagged.rbegin(); it != p.tagged.rend(); ++it) {
      if ((*it)->tag == key) {
        mb = *it;
        p.tagged.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!mb && create) mb = make(key.c_str(), 0, 0);
  if (mb) reset_for_use(mb);
  return mb;
}

void membuf_release(MemBuf *mb) {
  if (!mb) return;
  // The callback runs before the pool lock is taken. Pooled buffers keep their data storage for
  // reuse and give up only the scratch string.
  run_release(mb);
  if (!mb->pooled) {
    delete mb;
    return;
  }
  mb->scratch.clear();
  mb->scratch.shrink_to_fit();
  mb->compare = nullptr;
  Pools &p = pools();
  std::lock_guard<std::mutex> lock(p.mutex);
  // If the pool cannot grow, the buffer is deleted instead of being kept.
  try {
    (mb->tag.empty() ? p.untagged : p.tagged).push_back(mb);
  } catch (const std::bad_alloc &) {
    delete mb;
  }
}

void membuf_release_ref(MemBuf **ref) {
  if (!ref) return;
  membuf_release(*ref);
  *ref = nullptr;
}

// The caller's pointer is cleared first. The used bytes (count times element size) are zeroed
// before the buffer is freed. That span is clamped to the storage, and the whole storage is zeroed
// if the product overflows.
void membuf_destroy(MemBuf **ref) {
  if (!ref || !*ref) return;
  MemBuf *mb = *ref;
  *ref = nullptr;
  run_release(mb);
  size_t used = 0;
  if (!checked_mul(mb->count, mb->elementSize, &used)) used = mb->data.size();
  used = std::min(used, mb->data.size());
  if (used) std::memset(mb->data.data(), 0, used);
  mb->count = 0;
  delete mb;
}

// The buffers are moved out under the lock and deleted after it is released. Their release
// callbacks already ran when they were released.
void membuf_pool_drain() {
  std::vector<MemBuf *> all;
  {
    Pools &p = pools();
    std::lock_guard<std::mutex> lock(p.mutex);
    all.swap(p.untagged);
    all.insert(all.end(), p.tagged.begin(), p.tagged.end());
    p.tagged.clear();
  }
  for (MemBuf *mb : all) delete mb;
}

// The lock is held for the whole listing. na is the storage in bytes and nu is count times element
// size, listed from the most recently released buffer.
void membuf_dump_pools(bool verbose) {
  Pools &p = pools();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto dump = [&](const char *name, const std::vector<MemBuf *> &pool) {
    print_message("MemBuf %s:", name);
    long long allocated = 0, used = 0;
    for (auto it = pool.rbegin(); it != pool.rend(); ++it) {
      const MemBuf *mb = *it;
      size_t nu = mb->count * mb->elementSize;
      if (verbose) {
        print_message("  %p data=%p na=%d nu=%d", static_cast<const void *>(mb),
                      static_cast<const void *>(mb->data.data()), static_cast<int>(mb->data.size()),
                      static_cast<int>(nu));
      }
      allocated += static_cast<long long>(mb->data.size());
      used += static_cast<long long>(nu);
    }
    print_message("  %d MemBufs, total na=%lld, nu=%lld", static_cast<int>(pool.size()), allocated,
                  used);
  };
  dump("_mb_pool", p.untagged);
  dump("_mb_tagged_pool", p.tagged);
}

// A limit of 0 means none. It is counted in elements, as membuf_append clamps count against it.
void membuf_set_limit(MemBuf *mb, size_t limit) {
  if (mb) mb->limit = limit;
}

// The element size can change only while the buffer holds no elements, since count is measured in
// that size.
int membuf_set_element_size(MemBuf *mb, size_t size) {
  if (!mb || size == 0 || mb->count != 0) return kVKStatusFailed;
  mb->elementSize = size;
  return 0;
}

void membuf_set_compare(MemBuf *mb, MemBufCompare compare) {
  if (mb) mb->compare = compare;
}

void membuf_set_release(MemBuf *mb, MemBufReleaseFn fn, void *userData) {
  if (!mb) return;
  mb->release = fn;
  mb->releaseData = userData;
}

int membuf_reserve(MemBuf *mb, size_t bytes) {
  if (!mb) return kVKStatusFailed;
  return grow(mb, bytes, true);
}

void *membuf_append(MemBuf *mb, const void *src, size_t n) {
  if (!mb) return nullptr;
  // An append that would pass the limit is shortened rather than refused. With limit 10, count 8
  // and n 5, only 2 elements are added. Null means nothing was appended.
  if (mb->limit) {
    if (mb->count >= mb->limit) return nullptr;
    n = std::min(n, mb->limit - mb->count);
  }
  if (n == 0) return nullptr;
  size_t offset, bytes, end;
  if (!checked_mul(mb->count, mb->elementSize, &offset) ||
      !checked_mul(n, mb->elementSize, &bytes) || !checked_add(offset, bytes, &end)) {
    add_error(kErrTooLarge);
    return nullptr;
  }
  // The source may lie in this buffer's own storage, which growing moves.
  const std::byte *from = static_cast<const std::byte *>(src);
  const std::byte *old = mb->data.data();
  bool inside = from && old && from >= old && from < old + mb->data.size();
  size_t fromOffset = inside ? static_cast<size_t>(from - old) : 0;
  if (grow(mb, end, false) != 0) return nullptr;
  // After growth the source pointer is rebuilt from its saved offset, because the old storage may
  // be gone.
  if (inside) src = mb->data.data() + fromOffset;
  std::byte *first = mb->data.data() + offset;
  // A null source appends zeroed elements.
  if (src) {
    std::memmove(first, src, bytes);
  } else {
    std::memset(first, 0, bytes);
  }
  mb->count += n;
  return first;
}

void *membuf_append_text_element(MemBuf *mb, const char *text) {
  // An element size of at least 2 leaves room for a character and a terminator. The element is
  // zero-filled, then the text is copied with copy_bounded, bounded by the element size.
  if (!mb || mb->elementSize < 2) return nullptr;
  void *element = membuf_append(mb, nullptr, 1);
  if (element && text) copy_bounded(static_cast<char *>(element), mb->elementSize, text, SIZE_MAX);
  return element;
}

void *membuf_at(MemBuf *mb, size_t index) {
  if (!mb || index >= mb->count) return nullptr;
  return mb->data.data() + index * mb->elementSize;
}

void membuf_sort(MemBuf *mb) {
  // The buffer is sorted through an index permutation, which is then gathered into a temporary
  // copy. This needs count indices plus count elements of extra memory. Without a compare function
  // the order is bytewise memcmp.
  if (!mb || mb->count < 2) return;
  const size_t size = mb->elementSize;
  const std::byte *base = mb->data.data();
  std::vector<size_t> order(mb->count);
  std::iota(order.begin(), order.end(), size_t{0});
  // stable_sort stays in bounds even with a comparison that is not a strict order.
  if (mb->compare) {
    MemBufCompare cmp = mb->compare;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return cmp(base + a * size, base + b * size) < 0;
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return std::memcmp(base + a * size, base + b * size, size) < 0;
    });
  }
  // Gathering into a separate vector is required: copying in place would overwrite elements that
  // have not yet been moved.
  std::vector<std::byte> sorted(mb->count * size);
  for (size_t i = 0; i < order.size(); ++i) {
    std::memcpy(sorted.data() + i * size, base + order[i] * size, size);
  }
  std::memcpy(mb->data.data(), sorted.data(), sorted.size());
}

int membuf_append_string(MemBuf *mb, const char *text) {
  // Unlike membuf_concat, the terminator already present is kept, so two calls give "a\0b\0", a
  // list of strings. The limit check refuses the whole string rather than letting membuf_append
  // shorten it, and the SIZE_MAX test keeps len + 1 from wrapping.
  if (!mb || !text || mb->elementSize != 1) return kVKStatusFailed;
  size_t len = std::strlen(text);
  if (len == SIZE_MAX) return kVKStatusNoMemory;
  if (mb->limit && (mb->count >= mb->limit || mb->limit - mb->count < len + 1)) return kVKStatusFailed;
  return membuf_append(mb, text, len + 1) ? 0 : kVKStatusNoMemory;
}

int membuf_concat(MemBuf *mb, const char *text, const char *sep) {
  if (!mb || !text) return kVKStatusFailed;
  // The separator is added only between texts. With "a" and then concat("b", ", ") the result is
  // "a, b", but an empty buffer receives just "b".
  if (sep && *sep && text_length(mb) > 0) {
    std::string joined = std::string(sep) + text;
    return put_text(mb, joined.data(), joined.size());
  }
  return put_text(mb, text, std::strlen(text));
}

int membuf_printf(MemBuf *mb, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int r = vformat_append(mb, false, format, args);
  va_end(args);
  return r;
}

int membuf_set_printf(MemBuf *mb, const char *format, ...) {
  if (!mb) return kVKStatusFailed;
  // Setting count to 0 makes text_length report nothing, so the new text overwrites from the
  // start.
  mb->count = 0;
  va_list args;
  va_start(args, format);
  int r = vformat_append(mb, false, format, args);
  va_end(args);
  return r;
}

int membuf_printf_sep(MemBuf *mb, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int r = vformat_append(mb, true, format, args);
  va_end(args);
  return r;
}

const char *membuf_text(const MemBuf *mb) {
  if (!mb || mb->count == 0 || mb->elementSize != 1) return "";
  // Anything not ending in a terminator yields the empty text. The returned pointer is into the
  // storage, which later growth can move.
  if (mb->data[mb->count - 1] != std::byte{0}) return "";
  return reinterpret_cast<const char *>(mb->data.data());
}
