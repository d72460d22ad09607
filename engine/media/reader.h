// Block reader: turns a device or image file into a stream of large, block-aligned reads
// that the scan consumes without copying.
//
// The reader keeps a ring of equal buffers in one memory block (buffer i at i x buffer size,
// followed by a wrap area of maximum-request bytes that mirrors the start of buffer 0, so
// that one request stays contiguous across the ring's end). Buffers are filled strictly in
// ring order, either by a reader thread of its own (threaded) or on the caller's thread when
// a request needs them. The path is opened through the file objects (foundation/fileobj.h), so
// virtual files (disk images) and devices read the same way; it is only ever opened for
// reading.
//
// Pointer lifetime: the pointer returned by reader_get_bytes stays valid, and its bytes unchanged,
// until the next reader_get_bytes, reader_seek, reader_stop, reader_close or reader_free on the same reader. Growing
// the current request with reader_request keeps the same pointer; shrinking it with reader_request
// keeps the pointer and its bytes too (the released tail is handed out again by the next
// reader_get_bytes).
//
// How many bytes a request gets: `got` is min(n, bytes available), where the reader always
// makes available the rest of the current buffer and the whole next buffer (waiting for or
// filling them), plus any further buffers that are already filled up to the ring's end, plus
// buffer 0 through the wrap area. A request of at most one buffer size therefore comes
// whole except at the end of the range; a longer one may come short mid-range (the scan
// asks for the maximum request and takes what comes).
//
// Read errors: a failing device read is re-read in small units (max(512, block size) bytes)
// so that only the unreadable units are lost; those bytes read as zeros (never as data left
// from an earlier fill). The error state keeps the errno and the block of the last failure
// until cleared; reader_error_bytes counts the bytes zero-filled since the last clear. A failing
// read that was also slow is not repeated unit by unit (a bad stretch of a card can take
// seconds per read): its whole piece reads as zeros. A medium
// that is gone (no device, no medium) fails the reader: reader_failed turns true, every waiter
// wakes and requests yield 0 bytes.
//
// Slow reads: a device read that takes longer than the slow threshold (1 s) sets the slow
// flag, keeps the block of the first slow read, and is followed by a pause (1 s).
//
// Threads: one consumer thread per reader. With a reader thread the buffer descriptors, the
// current request, the wrap flag and the seek request are guarded by the reader's mutex; all
// waits are timed and also end on an abort request (progress.h), reader_stop, and engine
// shutdown (reader_set_engine_shutdown). A reader without a thread takes no locks when filling.
//
// Status: reader_seek and reader_seek_direct return 0 or -1; creation failures return null with a
// message in the engine log (a failed open or read also leaves the file layer's engine
// error number in the error accumulator).
#pragma once

#include <cstdint>
#include <string>

struct MemBuf;
struct BlockReader;  // opaque reader

struct BlockReaderParams {
  std::string path;            // file or device path to open
  int32_t blockSize = 512;     // bytes per block; device positions are block-aligned
  int64_t firstBlock = 0;      // range of blocks to read: [firstBlock, endBlock)
  int64_t endBlock = 0;        // 0: find the end from the size of the file or device
  int32_t maxRequest = 0x200000;   // longest request reader_get_bytes accepts
  int32_t bufferSize = 0x40000;    // bytes per ring buffer, a multiple of blockSize
  int32_t bufferCount = 8;         // at least 2
  bool threaded = false;           // fill the ring on a reader thread
  bool streamMode = false;         // fill through a buffered stream instead of positioned reads
  MemBuf *memory = nullptr;        // memory to use; null: the reader makes its own ("reader")
  int64_t slowThresholdUs = 1000000;  // a device read longer than this is slow
  int32_t slowPauseMs = 1000;         // pause after each slow read
};

// The reader, or null: "bufsize must be multiple of blocksize", "There must be at least 2
// buffers", "%s: Can't allocate %d bytes of memory", "Device %s could not be read with any
// block size.", "%s: open(%s): %s".
BlockReader *reader_new(const BlockReaderParams &params);

// Releases the previous request, makes up to n bytes at the current position available and
// returns a pointer to them (see the lifetime above); *got receives the number available
// (0 at the end of the range, after a failure, or on abort/stop). n above the maximum
// request: "Maximum read request is %d, got %d", null, the position unchanged.
const unsigned char *reader_get_bytes(BlockReader *rd, int32_t n, int32_t *got);

// Grows the current request to n bytes (as far as available) or, when n is not larger than
// it, shrinks it to n so that the next reader_get_bytes starts n bytes after this request's start.
// Returns the current request length. A growth beyond the maximum request: "Maximum request
// length exceeded, reqlen=%d, n=%d" and 0 (the request unchanged).
int32_t reader_request(BlockReader *rd, int32_t n);

// Positions the stream at a byte position of the device (not relative to the first block).
// 0, or -1 for a negative position or one beyond end block x block size. A position inside
// the buffered data does not touch the device.
int reader_seek(BlockReader *rd, int64_t position);

// The device byte position at which the current request starts.
int64_t reader_tell(BlockReader *rd);

// Positioned reads beside the stream: they never move the stream's position. reader_read_direct
// copies from the current ring buffer where it holds the position, reads the rest through
// the direct handle, and returns the bytes delivered (-1 for len < 1 or no position).
int reader_seek_direct(BlockReader *rd, int64_t position);
int64_t reader_read_direct(BlockReader *rd, void *buffer, int64_t len);

int32_t reader_max_request(BlockReader *rd);
int64_t reader_end_block(BlockReader *rd);

// Error state: errno of the last failing device read (0 when none) and its block.
int reader_last_errno(BlockReader *rd);
int64_t reader_error_block(BlockReader *rd);
// Bytes delivered as zeros because they could not be read, since the last clear.
int64_t reader_error_bytes(BlockReader *rd);
void reader_clear_error(BlockReader *rd);
// Slow state: set by a device read above the slow threshold; the block of the first one.
bool reader_slow(BlockReader *rd);
int64_t reader_slow_block(BlockReader *rd);
void reader_clear_slow(BlockReader *rd);
// True once filling failed for good (medium gone, short read before the end of the range).
bool reader_failed(BlockReader *rd);

// Stops the reader thread (no-op without one); the reader then fills on demand.
void reader_stop(BlockReader *rd);
// Closes both file handles.
void reader_close(BlockReader *rd);
// Stops the thread, frees the memory (when owned) and the reader, and clears *ref.
void reader_free(BlockReader **ref);

// Process-wide engine shutdown: every reader's waits end and its thread finishes.
void reader_set_engine_shutdown(bool on);
