// Disk images: structured image files of a card presented as plain sequences of 512-byte
// sectors.
//
// Two formats are read:
//   UDIF          a "koly" trailer in the last 512 bytes points at an XML property list whose
//                 "resource-fork" / "blkx" array holds "mish" block tables; each table maps runs
//                 of sectors to chunks stored raw, zlib- or bzip2-compressed, or not stored at
//                 all (zero and ignored runs read as zeros).
//   DiskCopy 4.2  an 84-byte header followed by the raw data of a 400K, 720K, 800K or 1440K disk.
//
// An image is opened over a file object of the image file and is read-only: nothing is ever
// written to the image file. Everything in the file is untrusted; a damaged image is refused at
// open with one trace line, and a chunk that turns out damaged when it is read fails that read.
//
// The engine publishes an image as a medium by registering it as a virtual file for its own
// path (disk_image_register): from then on file_open(path, "rb", kind) gives an object whose
// size is the image's content (sector count x 512) and whose reads, at any position and
// length, return the decoded sectors.
//
// A DiskImage is a reference-counted CX object. Reads on one image are serialised by the
// image's own lock, so an image may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct CXObject;
struct FileObj;
struct DiskImage;

enum : int {
  DISK_IMAGE_UDIF = 1,
  DISK_IMAGE_DISKCOPY42 = 2,
};

enum : uint32_t { DISK_IMAGE_SECTOR_SIZE = 512 };

// ---- The image --------------------------------------------------------------------------------

// Tries UDIF, then DiskCopy 4.2. On success the image owns the stream (an open, readable file
// object of the image file) and frees it with its last reference; on failure (null) the stream
// stays with the caller.
DiskImage *disk_image_open(FileObj *stream);
// Opens the file at path read-only and then the image over it. Null on failure.
DiskImage *disk_image_open_path(const char *path);

// Both accept null. Retain returns its argument.
DiskImage *disk_image_retain(DiskImage *image);
void disk_image_release(DiskImage *image);
// The CX object that carries the image (its retain count is the image's).
CXObject *disk_image_object(DiskImage *image);

// DISK_IMAGE_UDIF or DISK_IMAGE_DISKCOPY42; 0 for null.
int disk_image_kind(const DiskImage *image);
// Number of 512-byte sectors of the disk.
uint64_t disk_image_sector_count(const DiskImage *image);
// UDIF: XML offset + XML length + 512; DiskCopy: 84 + data size + tag size.
uint64_t disk_image_end_of_data(const DiskImage *image);

// Reads one sector. length must be 512, buffer present and sector below the sector count.
bool disk_image_read_sector(DiskImage *image, uint64_t sector, void *buffer, size_t length);
// True when a DiskCopy image's data checksum matches its header; always false for UDIF.
bool disk_image_verify(DiskImage *image);

// Damage found when the image was opened. A DiskCopy image cut short opens with the sector
// count of its header: the sectors past the cut fail to read, and this is the number of their
// bytes inside [from, to) of the content (0 for a whole image or UDIF).
uint64_t disk_image_missing_bytes(const DiskImage *image, uint64_t from, uint64_t to);
// A whole DiskCopy image whose data do not match the header's checksum.
bool disk_image_checksum_failed(const DiskImage *image);

// Reads any byte range of the content (partial sectors included): the bytes read, fewer at the
// end of the content and 0 from there on, or -1 when a sector cannot be read.
int64_t disk_image_read_bytes(DiskImage *image, uint64_t offset, void *buffer, uint64_t length);

// Number of chunks decompressed (or re-read from the file into the chunk cache) since the image
// was opened. For tests and benchmarks of the chunk cache.
uint64_t disk_image_chunk_loads(const DiskImage *image);

// ---- Byte stream with 512-byte granularity ------------------------------------------------------
// Positions must be multiples of 512 within the content and lengths multiples of 512.

struct DmgByteStream;

// Retains the image. Null for a null image.
DmgByteStream *dmg_byte_stream_create(DiskImage *image);
void dmg_byte_stream_free(DmgByteStream *stream);
// Sector count x 512.
int64_t dmg_byte_stream_size(const DmgByteStream *stream);
int64_t dmg_byte_stream_tell(const DmgByteStream *stream);
bool dmg_byte_stream_seek(DmgByteStream *stream, uint64_t position);
// Reads whole sectors from the current position and moves it on. Returns the bytes read (fewer
// when the content ends first; 0 for a length of 0), or -1 for an invalid position or length
// or a failed sector.
int64_t dmg_byte_stream_read(DmgByteStream *stream, void *buffer, uint64_t length);

// ---- Virtual file binding ---------------------------------------------------------------------

// Opens the image at path and registers it as the virtual file of that path. A path this module
// registered before is replaced (objects already open on the old image keep reading it). When
// image is not null it receives one reference to the new image. Returns 0; -12 for a null or
// empty path; -1 when the file cannot be opened, is not a valid image, or the path is already
// served by another virtual-file handler.
int disk_image_register(const char *path, DiskImage **image);
// Removes the registration of path made by disk_image_register; open objects keep their image
// until they are freed. 0, or -1 when this module did not register the path.
int disk_image_unregister(const char *path);
// The image registered for path with one reference handed over, or null.
DiskImage *disk_image_lookup(const char *path);
