// What the kinds of file objects share between fileobj.cpp and the block cache; not for
// other files.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "foundation/fileobj.h"

inline int fo_clamp_int(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT_MAX)); }
inline int64_t fo_round_up(int64_t v, int64_t unit) { return (v + unit - 1) / unit * unit; }

// Counts a failed write for the process and for the object's owner.
void fo_note_write_error(FileObj *f);
// Positioned read of up to len bytes, over short reads until the end; -1 with errno.
int64_t fo_sys_pread(FileObj *f, void *buf, int64_t len, int64_t off);
// False with errno EIO when the read touches a registered failing area (after the delay of a
// slow one); see file_set_faults.
bool fo_fault_check(const FileObj *f, int64_t len, int64_t off);
// Positioned write of all len bytes; -1 with errno (ENOSPC when the device takes nothing).
int64_t fo_sys_pwrite(FileObj *f, const void *buf, int64_t len, int64_t off);

// ---- The block window of kind 3 (fileobj_blockcache.cpp).
inline constexpr int kFoWindowBlocks = 256;  // blocks of a new window
// Empties the window and places it at a block-aligned position.
void fo_window_empty(FileObj *f, int64_t at);
// Writes the window's dirty range back (never past the logical end). 0 or a negative status.
int fo_window_write_back(FileObj *f);
// Gives the window room for `bytes` (whole blocks of blockSize). 0 or a negative status.
int fo_window_alloc(FileObj *f, int blockSize, size_t bytes);
// Reads and writes through the window; the bytes moved, or a negative status.
int64_t fo_block_read(FileObj *f, char *buf, int64_t len);
int64_t fo_block_write(FileObj *f, const char *buf, int64_t len);
