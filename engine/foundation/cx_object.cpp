// The CX object layer: header and class registry, retain/release, and the data, number,
// array and dictionary classes. The string class lives in cx_string.cpp.
#include "foundation/cx_object.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "foundation/belog.h"
#include "foundation/status.h"

struct CXObject {
  std::atomic<int32_t> count;
  int32_t classId;
};

// Defined with the string class.
extern const CXClassOps cx_string_class_ops;

namespace {

// The payload starts at the next multiple of the strictest fundamental alignment.
constexpr size_t kHeaderSize =
    (sizeof(CXObject) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

extern const CXClassOps kDataOps;
extern const CXClassOps kNumberOps;
extern const CXClassOps kArrayOps;
extern const CXClassOps kDictionaryOps;

// Lookups (every retain and release) read the slots without a lock; registration appends
// under the mutex and publishes the new count last.
struct Registry {
  std::mutex lock;
  std::atomic<const CXClassOps *> slots[CX_MAX_CLASSES + 1] = {};
  std::atomic<int> count{0};
  int builtins = 0;
  int dataId = 0, stringId = 0, numberId = 0, arrayId = 0, dictionaryId = 0;

  Registry() {
    dataId = append(&kDataOps);
    stringId = append(&cx_string_class_ops);
    numberId = append(&kNumberOps);
    arrayId = append(&kArrayOps);
    dictionaryId = append(&kDictionaryOps);
    builtins = count.load();
  }

  int find(const CXClassOps *ops) const {
    int n = count.load(std::memory_order_acquire);
    for (int id = 1; id <= n; id++)
      if (slots[id].load(std::memory_order_relaxed) == ops) return id;
    return kVKNoIndex;
  }

  int append(const CXClassOps *ops) {
    int n = count.load(std::memory_order_relaxed);
    if (n >= CX_MAX_CLASSES) return kVKStatusFailed;
    slots[n + 1].store(ops, std::memory_order_relaxed);
    count.store(n + 1, std::memory_order_release);
    return n + 1;
  }
};

Registry &registry() {
  static Registry r;
  return r;
}

const CXClassOps *ops_of(const CXObject *object) {
  Registry &r = registry();
  int id = object->classId;
  if (id < 1 || id > r.count.load(std::memory_order_acquire)) return nullptr;
  return r.slots[id].load(std::memory_order_relaxed);
}

void destroy(CXObject *object, const CXClassOps *ops) {
  if (ops != nullptr && ops->finalise != nullptr) ops->finalise(object);
  object->count.~atomic();
  std::free(object);
}

template <typename T>
T *payload_as(CXObject *object, int classId) {
  if (object == nullptr || object->classId != classId) return nullptr;
  return static_cast<T *>(cx_payload(object));
}

template <typename T>
const T *payload_as(const CXObject *object, int classId) {
  if (object == nullptr || object->classId != classId) return nullptr;
  return static_cast<const T *>(cx_payload(object));
}

// Builds a payload of type T in a new object of the class; null when anything fails.
template <typename T, typename... Args>
CXObject *create_with(int classId, Args &&...args) {
  CXObject *object = cx_create(classId, sizeof(T));
  if (object == nullptr) return nullptr;
  try {
    new (cx_payload(object)) T(std::forward<Args>(args)...);
  } catch (...) {
    object->count.~atomic();
    std::free(object);
    return nullptr;
  }
  return object;
}

template <typename T>
void finalise_as(CXObject *object) {
  static_cast<T *>(cx_payload(object))->~T();
}

// ---- Data ----

struct DataPayload {
  std::vector<uint8_t> owned;
  const uint8_t *borrowed = nullptr;  // non-null while the bytes are the caller's
  size_t borrowedLength = 0;

  const uint8_t *bytes() const { return borrowed != nullptr ? borrowed : owned.data(); }
  size_t length() const { return borrowed != nullptr ? borrowedLength : owned.size(); }

  // Called before every change: a borrowed buffer is never written.
  bool make_owned() {
    if (borrowed == nullptr) return true;
    try {
      owned.assign(borrowed, borrowed + borrowedLength);
    } catch (const std::bad_alloc &) {
      return false;
    }
    borrowed = nullptr;
    borrowedLength = 0;
    return true;
  }
};

int data_equal(const CXObject *a, const CXObject *b) {
  auto *pa = static_cast<const DataPayload *>(cx_payload(a));
  auto *pb = static_cast<const DataPayload *>(cx_payload(b));
  return pa->length() == pb->length() &&
         (pa->length() == 0 || std::memcmp(pa->bytes(), pb->bytes(), pa->length()) == 0);
}

const CXClassOps kDataOps = {nullptr, nullptr, finalise_as<DataPayload>, data_equal, nullptr};

// ---- Number ----

struct NumberPayload {
  int32_t kind;
  union {
    int32_t i32;
    int64_t i64;
    double d;
  } value;
};

const CXClassOps kNumberOps = {nullptr, nullptr, nullptr, nullptr, nullptr};

template <typename I>
I double_to_int(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (d >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(d);
}

// ---- Collections ----

struct Callbacks {
  CXCallbacks cb{};
  explicit Callbacks(const CXCallbacks *c) {
    if (c != nullptr) cb = *c;
  }
  const void *retain(const void *v) const { return cb.retain != nullptr ? cb.retain(v) : v; }
  void release(const void *v) const {
    if (cb.release != nullptr) cb.release(v);
  }
  bool equal(const void *a, const void *b) const {
    return cb.equal != nullptr ? cb.equal(a, b) != 0 : a == b;
  }
  size_t hash(const void *v) const {
    return cb.hash != nullptr ? static_cast<size_t>(static_cast<unsigned>(cb.hash(v)))
                              : std::hash<const void *>()(v);
  }
};

struct ArrayPayload {
  Callbacks callbacks;
  std::vector<const void *> items;
  explicit ArrayPayload(const CXCallbacks *c) : callbacks(c) {}
  ~ArrayPayload() {
    for (const void *v : items) callbacks.release(v);
  }
};

const CXClassOps kArrayOps = {nullptr, nullptr, finalise_as<ArrayPayload>, nullptr, nullptr};

struct KeyHash {
  const Callbacks *c;
  size_t operator()(const void *k) const { return c->hash(k); }
};
struct KeyEqual {
  const Callbacks *c;
  bool operator()(const void *a, const void *b) const { return c->equal(a, b); }
};

struct DictionaryPayload {
  Callbacks keys;
  Callbacks values;
  std::unordered_map<const void *, const void *, KeyHash, KeyEqual> map;
  DictionaryPayload(const CXCallbacks *k, const CXCallbacks *v)
      : keys(k), values(v), map(8, KeyHash{&keys}, KeyEqual{&keys}) {}
  ~DictionaryPayload() {
    for (auto &[k, v] : map) {
      values.release(v);
      keys.release(k);
    }
  }
};

const CXClassOps kDictionaryOps = {nullptr, nullptr, finalise_as<DictionaryPayload>, nullptr,
                                   nullptr};

const void *object_retain(const void *v) {
  return cx_retain(const_cast<CXObject *>(static_cast<const CXObject *>(v)));
}
void object_release(const void *v) {
  cx_release(const_cast<CXObject *>(static_cast<const CXObject *>(v)));
}
int object_equal(const void *a, const void *b) {
  return cx_equal(static_cast<const CXObject *>(a), static_cast<const CXObject *>(b));
}
int object_hash(const void *v) { return cx_hash(static_cast<const CXObject *>(v)); }

}  // namespace

const CXCallbacks kCXObjectCallbacks = {object_retain, object_release, object_equal, object_hash};

// ---- Registry and header ----

int cx_register_class(const CXClassOps *ops) {
  if (ops == nullptr) return kVKStatusFailed;
  Registry &r = registry();
  int id = r.find(ops);
  if (id > 0) return id;
  std::lock_guard<std::mutex> guard(r.lock);
  id = r.find(ops);
  if (id > 0) return id;
  return r.append(ops);
}

int cx_class_count() { return registry().count.load(std::memory_order_acquire); }

void cx_class_registry_reset() {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  int n = r.count.load();
  for (int id = r.builtins + 1; id <= n; id++) r.slots[id].store(nullptr);
  r.count.store(r.builtins, std::memory_order_release);
}

CXObject *cx_create(int classId, size_t payloadSize) {
  Registry &r = registry();
  if (classId < 1 || classId > r.count.load(std::memory_order_acquire)) return nullptr;
  if (payloadSize > std::numeric_limits<size_t>::max() - kHeaderSize) return nullptr;
  void *block = std::calloc(1, kHeaderSize + payloadSize);
  if (block == nullptr) return nullptr;
  auto *object = static_cast<CXObject *>(block);
  new (&object->count) std::atomic<int32_t>(1);
  object->classId = classId;
  return object;
}

void *cx_payload(CXObject *object) {
  return object != nullptr ? reinterpret_cast<char *>(object) + kHeaderSize : nullptr;
}

const void *cx_payload(const CXObject *object) {
  return object != nullptr ? reinterpret_cast<const char *>(object) + kHeaderSize : nullptr;
}

CXObject *cx_default_retain(CXObject *object) {
  object->count.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void cx_default_release(CXObject *object) {
  if (object->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    destroy(object, ops_of(object));
}

CXObject *cx_retain(CXObject *object) {
  if (object == nullptr) return nullptr;
  const CXClassOps *ops = ops_of(object);
  if (ops == nullptr) {
    trace_report("Attempt to retain a non-CX object %p\n", static_cast<void *>(object));
    return object;
  }
  return ops->retain != nullptr ? ops->retain(object) : cx_default_retain(object);
}

void cx_release(CXObject *object) {
  if (object == nullptr) return;
  const CXClassOps *ops = ops_of(object);
  if (ops == nullptr) {
    trace_report("Attempt to release a non-CX object %p\n", static_cast<void *>(object));
    return;
  }
  if (ops->release != nullptr)
    ops->release(object);
  else
    cx_default_release(object);
}

int cx_equal(const CXObject *a, const CXObject *b) {
  if (a == nullptr || b == nullptr) return 0;
  const CXClassOps *opsA = ops_of(a);
  if (opsA == nullptr) {
    trace_report("Attempt to compare equality of non-CX object 1 %p\n",
                 static_cast<const void *>(a));
    return 0;
  }
  if (ops_of(b) == nullptr) {
    trace_report("Attempt to compare equality of non-CX object 2 %p\n",
                 static_cast<const void *>(b));
    return 0;
  }
  if (a->classId != b->classId) return 0;
  if (a == b) return 1;
  return opsA->equal != nullptr ? (opsA->equal(a, b) != 0) : 0;
}

int cx_hash(const CXObject *object) {
  if (object == nullptr) return 0;
  const CXClassOps *ops = ops_of(object);
  if (ops == nullptr) {
    trace_report("Attempt to calculate hash of non-CX object %p\n",
                 static_cast<const void *>(object));
    return 0;
  }
  return ops->hash != nullptr ? ops->hash(object) : 0;
}

int cx_retain_count(const CXObject *object) {
  if (object == nullptr) return 0;
  if (ops_of(object) == nullptr) {
    trace_report("Attempt to obtain retain count of a non-CX object %p\n",
                 static_cast<const void *>(object));
    return 0;
  }
  return object->count.load(std::memory_order_relaxed);
}

int cx_class_of(const CXObject *object) {
  if (object == nullptr || ops_of(object) == nullptr) return kVKNoIndex;
  return object->classId;
}

int cx_data_class() { return registry().dataId; }
int cx_string_class() { return registry().stringId; }
int cx_number_class() { return registry().numberId; }
int cx_array_class() { return registry().arrayId; }
int cx_dictionary_class() { return registry().dictionaryId; }

// ---- Data ----

CXObject *cx_data_create(const void *bytes, size_t length) {
  CXObject *object = create_with<DataPayload>(cx_data_class());
  if (object == nullptr) return nullptr;
  if (length > 0 && cx_data_append(object, bytes, length) != 0) {
    cx_release(object);
    return nullptr;
  }
  return object;
}

CXObject *cx_data_create_borrowed(const void *bytes, size_t length) {
  if (bytes == nullptr || length == 0) return cx_data_create(nullptr, 0);
  CXObject *object = create_with<DataPayload>(cx_data_class());
  if (object == nullptr) return nullptr;
  auto *p = static_cast<DataPayload *>(cx_payload(object));
  p->borrowed = static_cast<const uint8_t *>(bytes);
  p->borrowedLength = length;
  return object;
}

CXObject *cx_data_copy(const CXObject *data) {
  auto *p = payload_as<DataPayload>(data, cx_data_class());
  if (p == nullptr) return nullptr;
  return cx_data_create(p->bytes(), p->length());
}

size_t cx_data_length(const CXObject *data) {
  auto *p = payload_as<DataPayload>(data, cx_data_class());
  return p != nullptr ? p->length() : 0;
}

const uint8_t *cx_data_bytes(const CXObject *data) {
  auto *p = payload_as<DataPayload>(data, cx_data_class());
  return p != nullptr && p->length() > 0 ? p->bytes() : nullptr;
}

int cx_data_append(CXObject *data, const void *bytes, size_t length) {
  auto *p = payload_as<DataPayload>(data, cx_data_class());
  if (p == nullptr || (bytes == nullptr && length > 0)) return kVKStatusFailed;
  if (length == 0) return 0;
  if (!p->make_owned()) return kVKStatusFailed;
  auto *b = static_cast<const uint8_t *>(bytes);
  try {
    // Appending to a buffer that holds the source would invalidate it on reallocation.
    std::vector<uint8_t> copy(b, b + length);
    p->owned.insert(p->owned.end(), copy.begin(), copy.end());
  } catch (const std::bad_alloc &) {
    return kVKStatusFailed;
  } catch (const std::length_error &) {
    return kVKStatusFailed;
  }
  return 0;
}

int cx_data_grow(CXObject *data, size_t zeroBytes) {
  auto *p = payload_as<DataPayload>(data, cx_data_class());
  if (p == nullptr) return kVKStatusFailed;
  if (zeroBytes == 0) return 0;
  if (!p->make_owned()) return kVKStatusFailed;
  try {
    p->owned.resize(p->owned.size() + zeroBytes);
  } catch (const std::bad_alloc &) {
    return kVKStatusFailed;
  } catch (const std::length_error &) {
    return kVKStatusFailed;
  }
  return 0;
}

static bool range_ok(size_t offset, size_t length, size_t total) {
  return offset <= total && length <= total - offset;
}

int cx_data_get_range(const CXObject *data, size_t offset, size_t length, void *out) {
  auto *p = payload_as<DataPayload>(data, cx_data_class());
  if (p == nullptr || !range_ok(offset, length, p->length())) return kVKStatusFailed;
  if (length > 0) {
    if (out == nullptr) return kVKStatusFailed;
    std::memcpy(out, p->bytes() + offset, length);
  }
  return 0;
}

int cx_data_delete_range(CXObject *data, size_t offset, size_t length) {
  return cx_data_replace_range(data, offset, length, nullptr, 0);
}

int cx_data_replace_range(CXObject *data, size_t offset, size_t length, const void *bytes,
                          size_t newLength) {
  auto *p = payload_as<DataPayload>(data, cx_data_class());
  if (p == nullptr || !range_ok(offset, length, p->length())) return kVKStatusFailed;
  if (bytes == nullptr && newLength > 0) return kVKStatusFailed;
  try {
    // Built aside so that a failure leaves the old contents.
    const uint8_t *old = p->bytes();
    size_t total = p->length();
    std::vector<uint8_t> next;
    next.reserve(total - length + newLength);
    next.insert(next.end(), old, old + offset);
    if (newLength > 0) {
      auto *b = static_cast<const uint8_t *>(bytes);
      next.insert(next.end(), b, b + newLength);
    }
    next.insert(next.end(), old + offset + length, old + total);
    p->owned.swap(next);
    p->borrowed = nullptr;
    p->borrowedLength = 0;
  } catch (const std::bad_alloc &) {
    return kVKStatusFailed;
  } catch (const std::length_error &) {
    return kVKStatusFailed;
  }
  return 0;
}

int cx_data_truncate(CXObject *data) {
  auto *p = payload_as<DataPayload>(data, cx_data_class());
  if (p == nullptr) return kVKStatusFailed;
  p->owned.clear();
  p->borrowed = nullptr;
  p->borrowedLength = 0;
  return 0;
}

CXObject *cx_data_create_from_file(const char *path) {
  if (path == nullptr) return nullptr;
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "rb"), std::fclose);
  if (!file) return nullptr;
  CXObject *object = cx_data_create(nullptr, 0);
  if (object == nullptr) return nullptr;
  uint8_t chunk[1024];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    if (n > 0 && cx_data_append(object, chunk, n) != 0) break;
    if (n < sizeof chunk) {
      if (std::ferror(file.get()) == 0) return object;
      break;
    }
  }
  cx_release(object);
  return nullptr;
}

// ---- Number ----

static CXObject *number_create(int kind) {
  CXObject *object = cx_create(cx_number_class(), sizeof(NumberPayload));
  if (object != nullptr) static_cast<NumberPayload *>(cx_payload(object))->kind = kind;
  return object;
}

CXObject *cx_number_create_int32(int32_t value) {
  CXObject *o = number_create(CX_NUMBER_INT32);
  if (o != nullptr) static_cast<NumberPayload *>(cx_payload(o))->value.i32 = value;
  return o;
}

CXObject *cx_number_create_int64(int64_t value) {
  CXObject *o = number_create(CX_NUMBER_INT64);
  if (o != nullptr) static_cast<NumberPayload *>(cx_payload(o))->value.i64 = value;
  return o;
}

CXObject *cx_number_create_double(double value) {
  CXObject *o = number_create(CX_NUMBER_DOUBLE);
  if (o != nullptr) static_cast<NumberPayload *>(cx_payload(o))->value.d = value;
  return o;
}

int cx_number_kind(const CXObject *number) {
  auto *p = payload_as<NumberPayload>(number, cx_number_class());
  return p != nullptr ? p->kind : kVKNoIndex;
}

int64_t cx_number_int64(const CXObject *number) {
  auto *p = payload_as<NumberPayload>(number, cx_number_class());
  if (p == nullptr) return 0;
  switch (p->kind) {
    case CX_NUMBER_INT32: return p->value.i32;
    case CX_NUMBER_INT64: return p->value.i64;
    default: return double_to_int<int64_t>(p->value.d);
  }
}

int32_t cx_number_int32(const CXObject *number) {
  auto *p = payload_as<NumberPayload>(number, cx_number_class());
  if (p == nullptr) return 0;
  if (p->kind == CX_NUMBER_DOUBLE) return double_to_int<int32_t>(p->value.d);
  int64_t v = cx_number_int64(number);
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

double cx_number_double(const CXObject *number) {
  auto *p = payload_as<NumberPayload>(number, cx_number_class());
  if (p == nullptr) return 0;
  switch (p->kind) {
    case CX_NUMBER_INT32: return p->value.i32;
    case CX_NUMBER_INT64: return static_cast<double>(p->value.i64);
    default: return p->value.d;
  }
}

// ---- Array ----

CXObject *cx_array_create(const CXCallbacks *callbacks, const void *const *values, size_t count) {
  CXObject *object = create_with<ArrayPayload>(cx_array_class(), callbacks);
  if (object == nullptr) return nullptr;
  for (size_t i = 0; values != nullptr && i < count; i++) {
    if (cx_array_append(object, values[i]) != 0) {
      cx_release(object);
      return nullptr;
    }
  }
  return object;
}

size_t cx_array_count(const CXObject *array) {
  auto *p = payload_as<ArrayPayload>(array, cx_array_class());
  return p != nullptr ? p->items.size() : 0;
}

const void *cx_array_get(const CXObject *array, size_t index) {
  auto *p = payload_as<ArrayPayload>(array, cx_array_class());
  return p != nullptr && index < p->items.size() ? p->items[index] : nullptr;
}

int cx_array_append(CXObject *array, const void *value) {
  return cx_array_insert(array, cx_array_count(array), value);
}

int cx_array_insert(CXObject *array, size_t index, const void *value) {
  auto *p = payload_as<ArrayPayload>(array, cx_array_class());
  if (p == nullptr || index > p->items.size()) return kVKStatusFailed;
  const void *held = p->callbacks.retain(value);
  try {
    p->items.insert(p->items.begin() + static_cast<ptrdiff_t>(index), held);
  } catch (const std::bad_alloc &) {
    p->callbacks.release(held);
    return kVKStatusFailed;
  }
  return 0;
}

int cx_array_remove(CXObject *array, size_t index) {
  auto *p = payload_as<ArrayPayload>(array, cx_array_class());
  if (p == nullptr || index >= p->items.size()) return kVKStatusFailed;
  const void *v = p->items[index];
  p->items.erase(p->items.begin() + static_cast<ptrdiff_t>(index));
  p->callbacks.release(v);
  return 0;
}

long cx_array_index_of(const CXObject *array, const void *value) {
  auto *p = payload_as<ArrayPayload>(array, cx_array_class());
  if (p == nullptr) return kVKNoIndex;
  for (size_t i = 0; i < p->items.size(); i++)
    if (p->callbacks.equal(p->items[i], value)) return static_cast<long>(i);
  return kVKNoIndex;
}

void cx_array_sort(CXObject *array, int (*compare)(const void *, const void *, void *),
                   void *context) {
  auto *p = payload_as<ArrayPayload>(array, cx_array_class());
  if (p == nullptr || compare == nullptr) return;
  std::stable_sort(p->items.begin(), p->items.end(),
                   [&](const void *a, const void *b) { return compare(a, b, context) < 0; });
}

// ---- Dictionary ----

CXObject *cx_dictionary_create(const CXCallbacks *keyCallbacks, const CXCallbacks *valueCallbacks) {
  return create_with<DictionaryPayload>(cx_dictionary_class(), keyCallbacks, valueCallbacks);
}

int cx_dictionary_set(CXObject *dictionary, const void *key, const void *value) {
  auto *p = payload_as<DictionaryPayload>(dictionary, cx_dictionary_class());
  if (p == nullptr) return kVKStatusFailed;
  auto it = p->map.find(key);
  if (it != p->map.end()) {
    const void *held = p->values.retain(value);
    const void *old = it->second;
    it->second = held;
    p->values.release(old);
    return 0;
  }
  const void *k = p->keys.retain(key);
  const void *v = p->values.retain(value);
  try {
    p->map.emplace(k, v);
  } catch (const std::bad_alloc &) {
    p->values.release(v);
    p->keys.release(k);
    return kVKStatusFailed;
  }
  return 0;
}

int cx_dictionary_get(const CXObject *dictionary, const void *key, const void **value) {
  auto *p = payload_as<DictionaryPayload>(dictionary, cx_dictionary_class());
  if (value != nullptr) *value = nullptr;
  if (p == nullptr) return 0;
  auto it = p->map.find(key);
  if (it == p->map.end()) return 0;
  if (value != nullptr) *value = it->second;
  return 1;
}

int cx_dictionary_remove(CXObject *dictionary, const void *key) {
  auto *p = payload_as<DictionaryPayload>(dictionary, cx_dictionary_class());
  if (p == nullptr) return 0;
  auto it = p->map.find(key);
  if (it == p->map.end()) return 0;
  const void *k = it->first;
  const void *v = it->second;
  p->map.erase(it);
  p->values.release(v);
  p->keys.release(k);
  return 1;
}

size_t cx_dictionary_count(const CXObject *dictionary) {
  auto *p = payload_as<DictionaryPayload>(dictionary, cx_dictionary_class());
  return p != nullptr ? p->map.size() : 0;
}

CXObject *cx_dictionary_copy(const CXObject *dictionary) {
  auto *p = payload_as<DictionaryPayload>(dictionary, cx_dictionary_class());
  if (p == nullptr) return nullptr;
  CXObject *copy = cx_dictionary_create(&p->keys.cb, &p->values.cb);
  if (copy == nullptr) return nullptr;
  for (auto &[k, v] : p->map) {
    if (cx_dictionary_set(copy, k, v) != 0) {
      cx_release(copy);
      return nullptr;
    }
  }
  return copy;
}

void cx_dictionary_get_all(const CXObject *dictionary, std::vector<const void *> *keys,
                           std::vector<const void *> *values) {
  if (keys != nullptr) keys->clear();
  if (values != nullptr) values->clear();
  auto *p = payload_as<DictionaryPayload>(dictionary, cx_dictionary_class());
  if (p == nullptr) return;
  for (auto &[k, v] : p->map) {
    if (keys != nullptr) keys->push_back(k);
    if (values != nullptr) values->push_back(v);
  }
}
