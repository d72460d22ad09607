// Scaled reading of pictures (see scaledread.h).
//
// Qt's JPEG reader shrinks in the decoder only when asked for a quality below 50, and then
// finishes with a fast (nearest-pixel) scale to the exact size asked. So the reader is asked
// for the size that the decoder's own 1/d reduction gives, and the smooth scale to the
// preview size is done here.
#include "scaledread.h"

#include <QTransform>

#include "thumbfit.h"

namespace {

constexpr int kReaderAllocationLimitMiB = 1024;  // large TIFFs and PNGs decode in full
constexpr int kJpegDecoderScaleQuality = 49;     // below Qt's threshold for scaled decoding

// The size to ask a JPEG reader for: the stored size reduced by the largest of 8, 4, 2 that
// stays at least as large as the fitted preview.
QSize jpegDecoderSize(QSize stored, QSize fittedStored) {
  for (int d : {8, 4, 2}) {
    const QSize reduced(stored.width() / d, stored.height() / d);
    if (reduced.width() >= fittedStored.width() && reduced.height() >= fittedStored.height())
      return reduced;
  }
  return {};
}

}  // namespace

QImage applyOrientation(const QImage &image, int orientation) {
  switch (orientation) {
    case 2:
      return image.mirrored(true, false);
    case 3:
      return image.mirrored(true, true);
    case 4:
      return image.mirrored(false, true);
    case 5:
      return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6:
      return image.transformed(QTransform().rotate(90));
    case 7:
      return image.transformed(QTransform().rotate(90)).mirrored(false, true);
    case 8:
      return image.transformed(QTransform().rotate(270));
    default:
      return image;
  }
}

QImage scaledRead(QImageReader &reader, QSize target, int orientation, QSize *stored) {
  reader.setAutoTransform(false);
  reader.setAllocationLimit(kReaderAllocationLimitMiB);
  const QSize size = reader.size();
  const bool swaps = orientation >= 5;
  if (size.isValid() && !size.isEmpty()) {
    if (stored) *stored = size;
    const QSize shown = swaps ? size.transposed() : size;
    const QSize fitted = thumbFitSize(shown, target);
    if (reader.format() == "jpeg") {
      const QSize decoder = jpegDecoderSize(size, swaps ? fitted.transposed() : fitted);
      if (decoder.isValid()) {
        reader.setQuality(kJpegDecoderScaleQuality);
        reader.setScaledSize(decoder);
      }
    }
  }
  QImage image = reader.read();
  if (image.isNull()) return {};
  if (stored && !stored->isValid()) *stored = image.size();
  image = applyOrientation(image, orientation);
  const QSize fitted = thumbFitSize(image.size(), target);
  if (image.size() != fitted)
    image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return image;
}
