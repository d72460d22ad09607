// MemBuf: the engine's growable buffer of equal-sized elements, and its text builder.
//
// Media lists, media summaries, search results and message texts are built in MemBufs.
// Storage grows in whole growth units (128 bytes unless given): an ordinary append grows
// to max(needed, current + current / 4) units, so long runs of appends stay linear. A limit
// caps the element count: an append is cut to the room left, and nothing is appended to a
// full buffer. All size arithmetic is overflow-checked; a request that does not fit fails
// with -10 (or null) and leaves the buffer as it was.
//
// Buffers can be recycled through two process-wide pools (untagged and tagged, under one
// mutex): membuf_get / membuf_get_tagged take one, membuf_release gives it back with its
// storage. A buffer belongs to one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/cx_printf.h"

struct MemBuf;

// Element comparison for membuf_sort: negative, 0 or positive, as for qsort.
using MemBufCompare = int (*)(const void *a, const void *b);
// Runs once when the buffer is released (or destroyed), before the buffer goes back to a
// pool; it may itself release other buffers.
using MemBufReleaseFn = void (*)(MemBuf *mb, void *userData);

struct MemBuf {
  std::vector<std::byte> data;   // size() is the capacity in bytes
  std::string tag;               // at most 15 characters; empty when untagged
  size_t growthUnit = 128;       // bytes; the capacity is always a multiple of it
  size_t count = 0;              // elements in use
  size_t limit = 0;              // largest element count accepted; 0: no limit
  size_t elementSize = 1;
  MemBufCompare compare = nullptr;
  MemBufReleaseFn release = nullptr;
  void *releaseData = nullptr;
  bool pooled = false;
  std::string scratch;           // working text of the formatting helpers
};

constexpr size_t kMemBufTagMax = 15;

// initialBytes: storage to allocate now (0: none); growthUnit 0: 128. Null on failure.
MemBuf *membuf_create(size_t initialBytes, size_t growthUnit);
MemBuf *membuf_create_tagged(const char *tag, size_t initialBytes, size_t growthUnit);
// A reset buffer from the untagged pool (or the tagged one when that is empty), else new.
MemBuf *membuf_get();
// The first pooled buffer whose tag equals tag; when none, a new tagged one if create is
// set, else null.
MemBuf *membuf_get_tagged(const char *tag, bool create);
// Pooled buffers go back to their pool with their storage; others are destroyed.
void membuf_release(MemBuf *mb);
// The same, clearing the reference.
void membuf_release_ref(MemBuf **ref);
// Zeroes the used storage and frees the storage and the buffer, clearing the reference.
void membuf_destroy(MemBuf **ref);
// Frees every pooled buffer. For tests and shutdown.
void membuf_pool_drain();
// Prints the pools ("MemBuf _mb_pool:", "MemBuf _mb_tagged_pool:") to the engine log.
void membuf_dump_pools(bool verbose);

void membuf_set_limit(MemBuf *mb, size_t limit);
// Only on an empty buffer; -1 otherwise or for size 0.
int membuf_set_element_size(MemBuf *mb, size_t size);
void membuf_set_compare(MemBuf *mb, MemBufCompare compare);
void membuf_set_release(MemBuf *mb, MemBufReleaseFn fn, void *userData);

// Makes room for at least `bytes` bytes (whole units, no extra growth). 0, -1 for a null
// buffer, -10 when the size overflows or memory runs out.
int membuf_reserve(MemBuf *mb, size_t bytes);
// Appends n elements copied from src, or zero-filled when src is null; returns the first
// new element, or null (full buffer, overflow, no memory, or n cut to 0).
void *membuf_append(MemBuf *mb, const void *src, size_t n);
// Element size above 1: appends one element holding at most elementSize - 1 bytes of text
// (never cut inside a UTF-8 sequence) and a terminator.
void *membuf_append_text_element(MemBuf *mb, const char *text);
// The element at index, or null when out of range.
void *membuf_at(MemBuf *mb, size_t index);
// Sorts with the comparison, or by unsigned byte order of the elements without one.
void membuf_sort(MemBuf *mb);

// Text building (element size 1); the text is kept NUL-terminated.
// Appends text with its terminator (a list of strings one after another).
int membuf_append_string(MemBuf *mb, const char *text);
// Appends text to the current text; sep (may be null) goes between when the text is not
// empty.
int membuf_concat(MemBuf *mb, const char *text, const char *sep);
int membuf_printf(MemBuf *mb, const char *format, ...) LV_PRINTF(2, 3);
// Replaces the text by the formatted text.
int membuf_set_printf(MemBuf *mb, const char *format, ...) LV_PRINTF(2, 3);
// Appends the formatted text after a blank, unless the text is empty or already ends in a
// blank, tab, carriage return or newline.
int membuf_printf_sep(MemBuf *mb, const char *format, ...) LV_PRINTF(2, 3);
// The current text ("" when empty).
const char *membuf_text(const MemBuf *mb);
