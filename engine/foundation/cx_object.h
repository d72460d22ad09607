// CX objects: the engine's reference-counted heap objects.
//
// Every CX object is one heap block: a header with an atomic retain count and a class id,
// then the class's payload. Classes live in a process-wide registry of at most 49 entries;
// each entry is an operation record (retain, release, finalise, equal, hash) whose empty
// slots fall back to the defaults (count +1, count -1 and free at 0, nothing, identity, 0).
//
// Ownership: a function that creates or copies an object hands over one reference; the
// holder releases it. Counts are atomic, so an object may be retained on one thread and
// released on another.
//
// The registry registers the engine's own classes (data, string, number, array, dictionary)
// when it is first used; other modules register theirs with cx_register_class, which returns
// the same id when the same operation record is registered again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct CXObject;

struct CXClassOps {
  CXObject *(*retain)(CXObject *object);
  void (*release)(CXObject *object);
  void (*finalise)(CXObject *object);
  int (*equal)(const CXObject *a, const CXObject *b);  // 0 or 1
  int (*hash)(const CXObject *object);
};

enum { CX_MAX_CLASSES = 49 };

// Registers a class and returns its id (1 for the first class, then 2, 3 ...), or -1 when the
// registry is full or ops is null. Registering the same record again returns its id.
// Safe from any thread.
int cx_register_class(const CXClassOps *ops);
// Number of registered classes.
int cx_class_count();
// Forgets every class registered after the engine's own ones. For tests: no object of a
// forgotten class may still be alive, and modules must register their classes again.
void cx_class_registry_reset();

// A zeroed object of the class with count 1, or null for an unknown class or when memory
// runs out. The payload is aligned for any type.
CXObject *cx_create(int classId, size_t payloadSize);
void *cx_payload(CXObject *object);
const void *cx_payload(const CXObject *object);

// Both accept null and do nothing with it. Retain returns its argument.
CXObject *cx_retain(CXObject *object);
void cx_release(CXObject *object);
// 0 when either is null or their classes differ; else the class's equality (identity by
// default).
int cx_equal(const CXObject *a, const CXObject *b);
int cx_hash(const CXObject *object);
int cx_retain_count(const CXObject *object);
// The class id, or -1 for null or an object whose class id is not in the registry.
int cx_class_of(const CXObject *object);

// The default retain and release, for classes whose own operations add a rule on top.
CXObject *cx_default_retain(CXObject *object);
void cx_default_release(CXObject *object);

// Class ids of the engine's own classes.
int cx_data_class();
int cx_string_class();
int cx_number_class();
int cx_array_class();
int cx_dictionary_class();

// ---- Data: a byte buffer, owned or borrowed -------------------------------------------------
// Functions given an object of another class return null, 0 or -1 and change nothing.

CXObject *cx_data_create(const void *bytes, size_t length);
// Borrows the bytes: the caller keeps them alive and unchanged while the object lives. The
// first change to the object copies them.
CXObject *cx_data_create_borrowed(const void *bytes, size_t length);
CXObject *cx_data_copy(const CXObject *data);
size_t cx_data_length(const CXObject *data);
// Valid until the next change to the object. Null for an empty object.
const uint8_t *cx_data_bytes(const CXObject *data);
// The following return 0, or -1 (object unchanged) for a bad range or when memory runs out.
int cx_data_append(CXObject *data, const void *bytes, size_t length);
int cx_data_grow(CXObject *data, size_t zeroBytes);
int cx_data_get_range(const CXObject *data, size_t offset, size_t length, void *out);
int cx_data_delete_range(CXObject *data, size_t offset, size_t length);
int cx_data_replace_range(CXObject *data, size_t offset, size_t length, const void *bytes,
                          size_t newLength);
int cx_data_truncate(CXObject *data);
// The whole file in a new object, or null when it cannot be opened or read.
CXObject *cx_data_create_from_file(const char *path);

// ---- Number ---------------------------------------------------------------------------------

enum { CX_NUMBER_INT32 = 0, CX_NUMBER_INT64 = 1, CX_NUMBER_DOUBLE = 2 };

CXObject *cx_number_create_int32(int32_t value);
CXObject *cx_number_create_int64(int64_t value);
CXObject *cx_number_create_double(double value);
// The kind, or -1 for something that is not a number.
int cx_number_kind(const CXObject *number);
// Reads with conversion. A double is truncated toward zero and clamped to the integer's
// range (NaN reads as 0); an int64 read as int32 is clamped. Non-numbers read as 0.
int32_t cx_number_int32(const CXObject *number);
int64_t cx_number_int64(const CXObject *number);
double cx_number_double(const CXObject *number);

// ---- Collections ----------------------------------------------------------------------------

// How a collection holds its elements (or keys, or values). Null slots mean: not retained,
// not released, compared and hashed by address.
struct CXCallbacks {
  const void *(*retain)(const void *value);
  void (*release)(const void *value);
  int (*equal)(const void *a, const void *b);
  int (*hash)(const void *value);
};
// Elements are CX objects: cx_retain, cx_release, cx_equal, cx_hash.
extern const CXCallbacks kCXObjectCallbacks;

// A null callbacks pointer means no callbacks at all.
CXObject *cx_array_create(const CXCallbacks *callbacks, const void *const *values, size_t count);
size_t cx_array_count(const CXObject *array);
// Null outside 0..count-1.
const void *cx_array_get(const CXObject *array, size_t index);
// Append and insert retain the value; remove releases it. 0, or -1 for a bad index.
int cx_array_append(CXObject *array, const void *value);
int cx_array_insert(CXObject *array, size_t index, const void *value);
int cx_array_remove(CXObject *array, size_t index);
// The first index whose element is equal to value, or -1.
long cx_array_index_of(const CXObject *array, const void *value);
// Stable sort by compare (<0, 0, >0).
void cx_array_sort(CXObject *array, int (*compare)(const void *a, const void *b, void *context),
                   void *context);

CXObject *cx_dictionary_create(const CXCallbacks *keyCallbacks,
                               const CXCallbacks *valueCallbacks);
// Retains key and value; a key already present keeps its key object and gets the new value
// (the old one is released). 0, or -1 when memory runs out.
int cx_dictionary_set(CXObject *dictionary, const void *key, const void *value);
// 1 and the value (not retained) when the key is present, else 0.
int cx_dictionary_get(const CXObject *dictionary, const void *key, const void **value);
// Releases key and value. 1 when the key was present.
int cx_dictionary_remove(CXObject *dictionary, const void *key);
size_t cx_dictionary_count(const CXObject *dictionary);
// A new dictionary with the same callbacks, keys and values (retained).
CXObject *cx_dictionary_copy(const CXObject *dictionary);
// Every key and value (not retained), in matching order.
void cx_dictionary_get_all(const CXObject *dictionary, std::vector<const void *> *keys,
                           std::vector<const void *> *values);
