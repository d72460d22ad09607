// Camera raw previews through LibRaw (see rawthumb.h).
//
// The embedded JPEG is taken before anything is unpacked: unpacking the sensor data costs far
// more than the whole preview. Only a file without a usable embedded picture is developed,
// and then at half size, which is plenty for a thumbnail.
#include "rawthumb.h"

#include <libraw.h>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <memory>

#include "scaledread.h"
#include "thumbfit.h"

namespace {

// LibRaw's flip code (0, 3, 5, 6) as an EXIF orientation.
int rawFlipToOrientation(int flip) {
  switch (flip) {
    case 3:
      return 3;
    case 5:
      return 8;
    case 6:
      return 6;
    default:
      return 1;
  }
}

QImage rawFitImage(const QImage &image, QSize target) {
  if (image.isNull()) return {};
  const QSize fitted = thumbFitSize(image.size(), target);
  if (fitted.isEmpty()) return {};
  return image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Decodes an embedded JPEG at the size the preview needs, letting the JPEG decoder scale.
QImage rawDecodeJpegThumb(const char *data, int length, int orientation, QSize target) {
  QByteArray bytes = QByteArray::fromRawData(data, length);
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpeg");
  return scaledRead(reader, target, orientation, nullptr);
}

QImage rawBitmapToImage(const unsigned char *data, size_t length, int width, int height, int colors,
                        int bits) {
  if (colors != 3 || bits != 8 || width <= 0 || height <= 0) return {};
  const size_t rowBytes = size_t(width) * 3;
  if (length < rowBytes * size_t(height)) return {};
  QImage image(width, height, QImage::Format_RGB888);
  if (image.isNull()) return {};
  for (int y = 0; y < height; ++y) memcpy(image.scanLine(y), data + size_t(y) * rowBytes, rowBytes);
  return image;
}

struct RawMemImageFree {
  void operator()(libraw_processed_image_t *image) const { LibRaw::dcraw_clear_mem(image); }
};

}  // namespace

RawPreview rawPreviewRead(const QString &path, QSize target) {
  RawPreview result;
  auto raw = std::make_unique<LibRaw>();  // large: never on the stack
  if (raw->open_file(QFile::encodeName(path).constData()) != LIBRAW_SUCCESS) return result;
  result.isRaw = true;
  const libraw_data_t &data = raw->imgdata;
  if (data.sizes.width > 0 && data.sizes.height > 0) {
    result.width = data.sizes.width;
    result.height = data.sizes.height;
  }
  if (data.other.timestamp > 0)
    result.date = QDateTime::fromSecsSinceEpoch(qint64(data.other.timestamp), Qt::LocalTime);
  const int orientation = rawFlipToOrientation(data.sizes.flip);

  if (raw->unpack_thumb() == LIBRAW_SUCCESS) {
    const libraw_thumbnail_t &thumb = data.thumbnail;
    if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG && thumb.thumb && thumb.tlength > 0)
      result.image = rawDecodeJpegThumb(thumb.thumb, int(thumb.tlength), orientation, target);
    else if (thumb.tformat == LIBRAW_THUMBNAIL_BITMAP && thumb.thumb)
      result.image = rawFitImage(
          applyOrientation(
              rawBitmapToImage(reinterpret_cast<const unsigned char *>(thumb.thumb), thumb.tlength,
                               thumb.twidth, thumb.theight, thumb.tcolors, 8),
              orientation),
          target);
    if (!result.image.isNull()) return result;
  }

  raw->imgdata.params.half_size = 1;
  if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS) return result;
  int error = 0;
  std::unique_ptr<libraw_processed_image_t, RawMemImageFree> developed(
      raw->dcraw_make_mem_image(&error));
  if (!developed || developed->type != LIBRAW_IMAGE_BITMAP) return result;
  // The developed picture is already turned upright.
  result.image =
      rawFitImage(rawBitmapToImage(developed->data, developed->data_size, developed->width,
                                   developed->height, developed->colors, developed->bits),
                  target);
  return result;
}
