// Picture files made in the tests: JPEGs with hand-built EXIF blocks, small TIFF-based raws
// (DNG), GIF, PNG, TIFF and junk. Nothing is read from outside the test.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>
#include <vector>

// A little-endian TIFF laid out from directories, tags and data blocks; offsets between them
// are filled in when the file is built.
class FxTiff {
 public:
  int addIfd();  // directory 0 is the first of the file
  void tag(int ifd, uint16_t tag, uint16_t type, uint32_t count, const QByteArray &value);
  void tagShort(int ifd, uint16_t tag, uint16_t value);
  void tagShorts(int ifd, uint16_t tag, const std::vector<uint16_t> &values);
  void tagLong(int ifd, uint16_t tag, uint32_t value);
  void tagAscii(int ifd, uint16_t tag, const QByteArray &text);
  void tagBytes(int ifd, uint16_t tag, const QByteArray &bytes);
  void tagBlobOffset(int ifd, uint16_t tag, int blob);  // LONG: where blob begins
  void tagIfdOffset(int ifd, uint16_t tag, int child);  // LONG: where directory child begins
  int addBlob(const QByteArray &bytes);
  QByteArray build() const;

 private:
  struct Tag {
    uint16_t tag, type;
    uint32_t count;
    QByteArray value;
    int blob = -1, child = -1;
  };
  std::vector<std::vector<Tag>> ifds_;
  std::vector<QByteArray> blobs_;
};

// A picture with something to see: colour gradients and a diagonal band.
QImage fxPicture(QSize size);

// The EXIF APP1 payload ("Exif\0\0" and a TIFF) with DateTimeOriginal (when not empty) and
// Orientation (when not 0).
QByteArray fxExifPayload(const QByteArray &dateTimeOriginal, int orientation);

// A JPEG of the picture; progressive when asked; the APP1 payload, when given, is placed
// right after the start of image.
QByteArray fxJpeg(const QImage &picture, bool progressive = false,
                  const QByteArray &app1Payload = {});

// Pictures in other formats Qt writes ("png", "tif", "bmp").
QByteArray fxEncoded(const QImage &picture, const char *format);

// A GIF of 4 x 3 pixels (Qt reads GIF but does not write it).
QByteArray fxGif();

// A DNG with a CFA raw of rawSize; with a JPEG preview of previewSize in its first directory
// when previewSize is not empty; DateTime "2013:07:04 12:30:05".
QByteArray fxDng(QSize rawSize, QSize previewSize);

// Writes bytes to path; returns whether it did.
bool fxWrite(const QString &path, const QByteArray &bytes);
