// Test pictures (see fixtures.h).
#include "fixtures.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <algorithm>
#include <map>

namespace {

// Appends the low byte first and then the high byte, which is the little-endian order that the
// "II" header written by build promises.
void fxPut16(QByteArray &out, uint16_t v) {
  out.append(char(v & 0xFF));
  out.append(char(v >> 8));
}

// Appends the four bytes of v from least to most significant, giving the same little-endian order
// as fxPut16.
void fxPut32(QByteArray &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xFF));
}

void fxSet32(QByteArray &out, int at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xFF);
}

// These are the TIFF field type codes used here. A tag's count is the number of values of its
// type, not the number of bytes.
constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4;

}  // namespace

// The index returned here is what the tag calls and tagIfdOffset take. Index 0 is the directory
// that the header points to.
int FxTiff::addIfd() {
  ifds_.emplace_back();
  return int(ifds_.size()) - 1;
}

// The value bytes are stored as given and are placed only when build runs. ifd must be an index
// already returned by addIfd.
void FxTiff::tag(int ifd, uint16_t tag, uint16_t type, uint32_t count, const QByteArray &value) {
  ifds_[size_t(ifd)].push_back(Tag{tag, type, count, value});
}

void FxTiff::tagShort(int ifd, uint16_t t, uint16_t value) { tagShorts(ifd, t, {value}); }

// Each value takes two bytes, so {8, 8, 8} becomes 6 bytes with count 3. Anything over four bytes
// is written out of line by build.
void FxTiff::tagShorts(int ifd, uint16_t t, const std::vector<uint16_t> &values) {
  QByteArray bytes;
  for (uint16_t v : values) fxPut16(bytes, v);
  tag(ifd, t, kShort, uint32_t(values.size()), bytes);
}

void FxTiff::tagLong(int ifd, uint16_t t, uint32_t value) {
  QByteArray bytes;
  fxPut32(bytes, value);
  tag(ifd, t, kLong, 1, bytes);
}

// The terminating NUL is counted. "Lumen" gives count 6 and 6 bytes, so its text goes out of line.
void FxTiff::tagAscii(int ifd, uint16_t t, const QByteArray &text) {
  QByteArray bytes = text;
  bytes.append('\0');
  tag(ifd, t, kAscii, uint32_t(bytes.size()), bytes);
}

void FxTiff::tagBytes(int ifd, uint16_t t, const QByteArray &bytes) {
  tag(ifd, t, kByte, uint32_t(bytes.size()), bytes);
}

// The four zero bytes only reserve the entry's size. build writes the blob's real position there,
// so blob must be a valid addBlob index when build runs.
void FxTiff::tagBlobOffset(int ifd, uint16_t t, int blob) {
  ifds_[size_t(ifd)].push_back(Tag{t, kLong, 1, QByteArray(4, '\0'), blob, -1});
}

// As with blobs, the zeros are replaced by the child directory's position at build time.
void FxTiff::tagIfdOffset(int ifd, uint16_t t, int child) {
  ifds_[size_t(ifd)].push_back(Tag{t, kLong, 1, QByteArray(4, '\0'), -1, child});
}

int FxTiff::addBlob(const QByteArray &bytes) {
  blobs_.push_back(bytes);
  return int(blobs_.size()) - 1;
}

QByteArray FxTiff::build() const {
  // Layout: header, every directory followed by its out-of-line values, then the blobs.
  std::vector<uint32_t> ifdAt(ifds_.size()), blobAt(blobs_.size());
  // The first directory begins right after the 8-byte header.
  uint32_t at = 8;
  for (size_t i = 0; i < ifds_.size(); ++i) {
    ifdAt[i] = at;
    // Each directory takes a 2-byte entry count, 12 bytes per entry and a 4-byte next offset.
    // Three tags take 2 + 36 + 4 = 42 bytes.
    at += 2 + 12 * uint32_t(ifds_[i].size()) + 4;
    // Values longer than four bytes are padded to an even length. The writing pass below follows
    // the same rule, so the offsets computed here match what is written.
    for (const Tag &t : ifds_[i])
      if (t.value.size() > 4) at += uint32_t(t.value.size() + (t.value.size() & 1));
  }
  // Blobs follow all the directories. Each is padded to even length in the same way as when it is
  // appended at the end.
  for (size_t b = 0; b < blobs_.size(); ++b) {
    blobAt[b] = at;
    at += uint32_t(blobs_[b].size() + (blobs_[b].size() & 1));
  }

  // "II" marks little-endian order and 42 is the TIFF magic number. The next four bytes give the
  // offset of the first directory, or 0 when there is none.
  QByteArray out("II*\0", 4);
  fxPut32(out, ifds_.empty() ? 0 : ifdAt[0]);
  for (size_t i = 0; i < ifds_.size(); ++i) {
    // The copy is needed because build is const. TIFF wants entries in ascending tag order, and
    // stable_sort keeps duplicates in the order they were added. Sorting leaves the sizes
    // unchanged, so ifdAt stays valid.
    std::vector<Tag> tags = ifds_[i];
    std::stable_sort(tags.begin(), tags.end(),
                     [](const Tag &a, const Tag &b) { return a.tag < b.tag; });
    QByteArray outOfLine;
    // The out-of-line data of this directory starts right after its next-directory offset.
    const uint32_t dataAt = ifdAt[i] + 2 + 12 * uint32_t(tags.size()) + 4;
    fxPut16(out, uint16_t(tags.size()));
    for (const Tag &t : tags) {
      fxPut16(out, t.tag);
      fxPut16(out, t.type);
      fxPut32(out, t.count);
      if (t.blob >= 0) {
        fxPut32(out, blobAt[size_t(t.blob)]);
      } else if (t.child >= 0) {
        fxPut32(out, ifdAt[size_t(t.child)]);
      } else if (t.value.size() <= 4) {
        // Inline values are padded with zero bytes to fill the four-byte field.
        out.append(t.value.leftJustified(4, '\0'));
      } else {
        // The offset is the start of this directory's data plus the bytes already queued for
        // earlier tags.
        fxPut32(out, dataAt + uint32_t(outOfLine.size()));
        outOfLine.append(t.value);
        if (t.value.size() & 1) outOfLine.append('\0');
      }
    }
    fxPut32(out, 0);  // one directory in the chain; the others hang from tags
    out.append(outOfLine);
  }
  // Blobs are appended in index order, which matches the positions in blobAt.
  for (const QByteArray &blob : blobs_) {
    out.append(blob);
    if (blob.size() & 1) out.append('\0');
  }
  return out;
}

// Red rises from left to right and green from top to bottom, with blue fixed at 128. std::max(1,
// ...) keeps a one-pixel width or height from dividing by zero.
QImage fxPicture(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y) {
    auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
    for (int x = 0; x < size.width(); ++x)
      line[x] = qRgb(255 * x / std::max(1, size.width() - 1),
                     255 * y / std::max(1, size.height() - 1), 128);
  }
  QPainter painter(&image);
  // The line width grows with the picture width but is never less than 2.
  painter.setPen(QPen(Qt::white, std::max(2, size.width() / 40)));
  painter.drawLine(0, 0, size.width(), size.height());
  painter.fillRect(0, 0, size.width() / 4, size.height() / 4, Qt::red);  // top-left marker
  return image;
}

// Orientation 0 adds no tag, and an empty date adds no Exif directory. With both absent, directory
// 0 is still written, holding zero entries.
QByteArray fxExifPayload(const QByteArray &dateTimeOriginal, int orientation) {
  FxTiff tiff;
  const int ifd0 = tiff.addIfd();
  if (orientation) tiff.tagShort(ifd0, 0x0112, uint16_t(orientation));
  if (!dateTimeOriginal.isEmpty()) {
    const int exif = tiff.addIfd();
    // build chains only directory 0, so the Exif directory is reached only through this offset
    // tag.
    tiff.tagIfdOffset(ifd0, 0x8769, exif);
    tiff.tagAscii(exif, 0x9003, dateTimeOriginal);
  }
  // TIFF offsets count from the TIFF header, so the six-byte prefix in front does not shift them.
  return QByteArray("Exif\0\0", 6) + tiff.build();
}

QByteArray fxJpeg(const QImage &picture, bool progressive, const QByteArray &app1Payload) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(90);
  writer.setProgressiveScanWrite(progressive);
  writer.write(picture);
  // Without a payload, the writer's bytes are returned unchanged.
  if (app1Payload.isEmpty()) return bytes;
  QByteArray segment("\xFF\xE1", 2);
  // The JPEG segment length counts its own two bytes plus the payload, but not the marker, and is
  // stored big-endian. A 100-byte payload gives 102, written as 0x00 0x66.
  const int length = int(app1Payload.size()) + 2;
  segment.append(char(length >> 8));
  segment.append(char(length & 0xFF));
  segment.append(app1Payload);
  // The first two bytes are the start-of-image marker. Inserting after them puts APP1 ahead of
  // every segment the writer produced.
  return bytes.left(2) + segment + bytes.mid(2);
}

QByteArray fxEncoded(const QImage &picture, const char *format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter(&buffer, format).write(picture);
  return bytes;
}

QByteArray fxGif() {
  // 4 x 3, red with one blue pixel; written by ImageMagick once and kept here as bytes.
  static const unsigned char gif[] = {
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x04, 0x00, 0x03, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00,
      0x00, 0x00, 0x00, 0xff, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
      0x00, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x02, 0x04, 0x0c, 0x8e, 0x09, 0x05, 0x00, 0x3b};
  return QByteArray(reinterpret_cast<const char *>(gif), sizeof gif);
}

// With a preview, directory 0 describes the JPEG and the raw lives in a child directory. Without
// one, rawIfd stays ifd0 and the raw tags go into directory 0.
QByteArray fxDng(QSize rawSize, QSize previewSize) {
  FxTiff tiff;
  const int ifd0 = tiff.addIfd();
  int rawIfd = ifd0;
  tiff.tagBytes(ifd0, 50706, QByteArray("\x01\x04\x00\x00", 4));  // DNGVersion
  tiff.tagAscii(ifd0, 50708, "Lumen TestCam");                    // UniqueCameraModel
  tiff.tagAscii(ifd0, 271, "Lumen");
  tiff.tagAscii(ifd0, 272, "TestCam");
  tiff.tagAscii(ifd0, 306, "2013:07:04 12:30:05");
  tiff.tagShort(ifd0, 274, 1);
  // isEmpty is true when either side is zero or negative, so such a size gives no preview.
  if (!previewSize.isEmpty()) {
    const QByteArray preview = fxJpeg(fxPicture(previewSize));
    // Value 1 marks this image as the reduced one, and the raw directory below gets 0.
    tiff.tagLong(ifd0, 254, 1);
    tiff.tagLong(ifd0, 256, uint32_t(previewSize.width()));
    tiff.tagLong(ifd0, 257, uint32_t(previewSize.height()));
    tiff.tagShorts(ifd0, 258, {8, 8, 8});
    tiff.tagShort(ifd0, 259, 6);
    tiff.tagShort(ifd0, 262, 6);
    tiff.tagShort(ifd0, 277, 3);
    tiff.tagBlobOffset(ifd0, 513, tiff.addBlob(preview));
    tiff.tagLong(ifd0, 514, uint32_t(preview.size()));
    // The raw directory is added only here and is reachable only through tag 330 in directory 0.
    rawIfd = tiff.addIfd();
    tiff.tagIfdOffset(ifd0, 330, rawIfd);
  }
  QByteArray raw;
  for (int y = 0; y < rawSize.height(); ++y)
    for (int x = 0; x < rawSize.width(); ++x) {
      // Samples run from 256 to 256 + 63 * 32 = 2272, below the white level of 4095. At x = 1, y =
      // 0 the sample is 256 + 13 * 32 = 672.
      const uint16_t v = uint16_t(256 + ((x * 13 + y * 7) % 64) * 32);
      // Samples are stored little-endian, matching the file's byte order.
      raw.append(char(v & 0xFF));
      raw.append(char(v >> 8));
    }
  tiff.tagLong(rawIfd, 254, 0);
  tiff.tagLong(rawIfd, 256, uint32_t(rawSize.width()));
  tiff.tagLong(rawIfd, 257, uint32_t(rawSize.height()));
  tiff.tagShort(rawIfd, 258, 16);
  tiff.tagShort(rawIfd, 259, 1);
  tiff.tagShort(rawIfd, 262, 32803);  // CFA
  tiff.tagBlobOffset(rawIfd, 273, tiff.addBlob(raw));
  tiff.tagShort(rawIfd, 277, 1);
  // Rows per strip equals the height, so the raw is a single strip whose byte count is 2 * width *
  // height.
  tiff.tagLong(rawIfd, 278, uint32_t(rawSize.height()));
  tiff.tagLong(rawIfd, 279, uint32_t(raw.size()));
  tiff.tagShort(rawIfd, 284, 1);
  // This declares a 2 x 2 pattern, and the next tag gives one colour index for each of its four
  // positions.
  tiff.tagShorts(rawIfd, 33421, {2, 2});
  tiff.tagBytes(rawIfd, 33422, QByteArray("\x00\x01\x01\x02", 4));
  tiff.tagLong(rawIfd, 50717, 4095);  // WhiteLevel
  return tiff.build();
}

bool fxWrite(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  // The && stops at a failed open. A short write also returns false.
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
