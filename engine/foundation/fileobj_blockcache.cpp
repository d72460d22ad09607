// The kind-3 block cache of file objects: one window of whole blocks, read from the device
// only where it newly covers blocks and written back only up to the logical end (see
// fileobj.cpp for the two rules).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/belog.h"
#include "foundation/fileobj.h"
#include "foundation/fileobj_internal.h"
#include "foundation/status.h"

void fo_window_empty(FileObj *f, int64_t at) {
  f->winStart = f->winEnd = at;
}

// Writes each contiguous run of dirty blocks with one positioned write. A failed run is
// reported and dropped, so one bad write does not fail every later operation.
int fo_window_write_back(FileObj *f) {
  if (!f->anyDirty) return 0;
  const int64_t bs = f->blockSize;
  const size_t blocks = static_cast<size_t>((f->winEnd - f->winStart) / bs);
  int result = 0;
  for (size_t i = 0; i < blocks;) {
    if (!f->dirty[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < blocks && f->dirty[j]) f->dirty[j++] = false;
    int64_t start = f->winStart + static_cast<int64_t>(i) * bs;
    int64_t end = f->winStart + static_cast<int64_t>(j) * bs;
    if (f->logicalEnd >= 0) end = std::min(end, f->logicalEnd);
    if (end > start &&
        fo_sys_pwrite(f, f->window.data() + i * static_cast<size_t>(bs), end - start, start) < 0) {
      f->lastError = errno;
      trace_report("Can't write %d @ %llx", fo_clamp_int(end - start),
                   static_cast<unsigned long long>(start));
      add_error(kErrWriteRange);
      fo_note_write_error(f);
      result = kVKStatusWriteFailed;
    }
    i = j;
  }
  std::fill(f->dirty.begin(), f->dirty.end(), false);
  f->anyDirty = false;
  return result;
}

int fo_window_alloc(FileObj *f, int blockSize, size_t bytes) {
  size_t bs = static_cast<size_t>(blockSize);
  bytes = std::max(bs, (bytes + bs - 1) / bs * bs);
  try {
    f->window.assign(bytes, 0);
    f->dirty.assign(bytes / bs, false);
  } catch (const std::bad_alloc &) {
    f->window.clear();
    f->dirty.clear();
    return kVKStatusNoMemory;
  }
  f->blockSize = blockSize;
  f->bufferBytes = bytes;
  f->anyDirty = false;
  fo_window_empty(f, 0);
  return 0;
}

int64_t fo_block_read(FileObj *f, char *buf, int64_t len) {
  const int64_t bs = f->blockSize;
  int64_t got = 0;
  while (got < len) {
    int64_t pos = f->position + got;
    if (f->logicalEnd >= 0 && pos >= f->logicalEnd) break;
    if (pos < f->winStart || pos >= f->winEnd) {
      fo_window_write_back(f);
      int64_t start = pos - pos % bs;
      int64_t want = static_cast<int64_t>(f->bufferBytes);
      int64_t n = fo_sys_pread(f, f->window.data(), want, start);
      // A window that runs into an unreadable block must not make the readable blocks asked
      // for unreadable too: the fill is tried again with only the blocks of the request.
      const int64_t asked = std::min(fo_round_up(pos + (len - got), bs) - start, want);
      if (n < 0 && asked < want) {
        want = asked;
        n = fo_sys_pread(f, f->window.data(), want, start);
      }
      if (n < 0) {
        f->lastError = errno;
        fo_window_empty(f, start);
        trace_report("Can't read %d @ %llx", fo_clamp_int(want), static_cast<unsigned long long>(start));
        add_error(kErrFileIo);
        if (got > 0) break;
        return kVKStatusFailed;
      }
      if (n == 0) {
        fo_window_empty(f, start);
        break;
      }
      int64_t padded = std::min(fo_round_up(n, bs), want);
      std::memset(f->window.data() + n, 0, static_cast<size_t>(padded - n));
      f->winStart = start;
      f->winEnd = start + padded;
      // A short fill of a file whose end is unknown (a pipe-like device) marks its end.
      if (f->logicalEnd < 0 && n < want) f->logicalEnd = start + n;
    }
    int64_t avail = f->winEnd - pos;
    if (f->logicalEnd >= 0) avail = std::min(avail, f->logicalEnd - pos);
    if (avail <= 0) break;
    int64_t c = std::min(avail, len - got);
    std::memcpy(buf + got, f->window.data() + (pos - f->winStart), static_cast<size_t>(c));
    got += c;
  }
  return got;
}

int64_t fo_block_write(FileObj *f, const char *buf, int64_t len) {
  const int64_t bs = f->blockSize;
  const int64_t cap = static_cast<int64_t>(f->bufferBytes);
  int64_t done = 0;
  while (done < len) {
    int64_t pos = f->position + done;
    int64_t rem = len - done;
    if (f->winEnd == f->winStart || pos < f->winStart || pos > f->winEnd ||
        pos >= f->winStart + cap) {
      if (fo_window_write_back(f) < 0) return kVKStatusWriteFailed;
      fo_window_empty(f, pos - pos % bs);
    }
    int64_t wantEnd = std::min(fo_round_up(pos + rem, bs), f->winStart + cap);
    if (wantEnd > f->winEnd) {
      // Only the blocks the window newly covers are read: blocks already in it may be dirty.
      int64_t ns = f->winEnd;
      char *dst = reinterpret_cast<char *>(f->window.data()) + (ns - f->winStart);
      std::memset(dst, 0, static_cast<size_t>(wantEnd - ns));
      bool partial = pos > ns || pos + rem < wantEnd;
      int64_t readEnd = wantEnd;
      if (f->logicalEnd >= 0) readEnd = std::min(readEnd, f->logicalEnd);
      if (partial && readEnd > ns && fo_sys_pread(f, dst, readEnd - ns, ns) < 0) {
        // Writing back zeros in place of unreadable data would destroy it.
        f->lastError = errno;
        std::memset(dst, 0, static_cast<size_t>(wantEnd - ns));
        trace_report("Can't read %d @ %llx", fo_clamp_int(readEnd - ns),
                     static_cast<unsigned long long>(ns));
        add_error(kErrFileIo);
        fo_note_write_error(f);
        return kVKStatusWriteFailed;
      }
      f->winEnd = wantEnd;
    }
    int64_t c = std::min(rem, f->winEnd - pos);
    std::memcpy(f->window.data() + (pos - f->winStart), buf + done, static_cast<size_t>(c));
    size_t first = static_cast<size_t>((pos - f->winStart) / bs);
    size_t last = static_cast<size_t>((pos + c - 1 - f->winStart) / bs);
    for (size_t i = first; i <= last; ++i) f->dirty[i] = true;
    f->anyDirty = true;
    if (f->logicalEnd >= 0 && pos + c > f->logicalEnd) f->logicalEnd = pos + c;
    done += c;
  }
  return done;
}
