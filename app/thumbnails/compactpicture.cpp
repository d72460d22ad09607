// Compact storage of previews (see compactpicture.h).
#include "compactpicture.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPixmapCache>
#include <atomic>

#include "thumbfit.h"

// fromImage fills encoded, size and cacheKey; the QPixmap constructor fills only shared and size,
// so a placeholder has no cache key and is never put in the pixmap cache.
struct Thumbnail::Data {
  QPixmap shared;      // placeholders: drawn as they are
  QByteArray encoded;  // previews: a JPEG or PNG of the preview
  QSize size;
  QString cacheKey;  // key of the decoded pixmap in the pixmap cache
};

namespace {

constexpr int kThumbJpegQuality = 90;
// QPixmapCache counts its limit in KiB, so this is 128 MiB of decoded previews.
constexpr int kThumbCacheKiB = 128 * 1024;  // decoded previews kept for painting

// Only ever raises the cache limit, never lowers a larger one set elsewhere. The plain static flag
// relies on pixmap(), its only caller, running on the user-interface thread.
void thumbCacheSizeOnce() {
  static bool done = false;
  if (!done) {
    done = true;
    if (QPixmapCache::cacheLimit() < kThumbCacheKiB) QPixmapCache::setCacheLimit(kThumbCacheKiB);
  }
}

// Atomic because fromImage may run on worker threads; each call gives a new key, so two previews
// never share a cache entry even when their pictures are equal.
QString thumbNextKey() {
  static std::atomic<quint64> serial{0};
  return QStringLiteral("lv-thumb-%1").arg(++serial);
}

}  // namespace

Thumbnail::Thumbnail(const QPixmap &pixmap) {
  if (pixmap.isNull()) return;
  auto data = std::make_shared<Data>();
  data->shared = pixmap;
  data->size = pixmap.deviceIndependentSize().toSize();
  d = std::move(data);
}

// Pictures with alpha are stored as PNG to keep transparency; the rest as JPEG at quality 90,
// converted to RGB888 first. If encoding fails the result is a null Thumbnail.
Thumbnail Thumbnail::fromImage(const QImage &image) {
  Thumbnail thumb;
  if (image.isNull()) return thumb;
  const bool alpha = image.hasAlphaChannel();
  auto data = std::make_shared<Data>();
  QBuffer buffer(&data->encoded);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, alpha ? "png" : "jpeg");
  if (!alpha) writer.setQuality(kThumbJpegQuality);
  const QImage source = alpha ? image : image.convertToFormat(QImage::Format_RGB888);
  if (!writer.write(source)) return thumb;
  buffer.close();
  // Drops the buffer's spare capacity, since the preview is kept for as long as the results are
  // shown.
  data->encoded.squeeze();
  data->size = image.size();
  data->cacheKey = thumbNextKey();
  thumb.d = std::move(data);
  return thumb;
}

bool Thumbnail::isNull() const { return !d; }

QSize Thumbnail::size() const { return d ? d->size : QSize(); }

qint64 Thumbnail::storedBytes() const { return d ? d->encoded.size() : 0; }

QImage Thumbnail::toImage() const {
  if (!d) return {};
  if (!d->shared.isNull()) return d->shared.toImage();
  return QImage::fromData(d->encoded);
}

// On a cache miss the JPEG or PNG is decoded again and reinserted; an evicted preview is simply
// decoded on its next paint.
QPixmap Thumbnail::pixmap() const {
  if (!d) return {};
  if (!d->shared.isNull()) return d->shared;
  thumbCacheSizeOnce();
  QPixmap pixmap;
  if (QPixmapCache::find(d->cacheKey, &pixmap)) return pixmap;
  pixmap = QPixmap::fromImage(QImage::fromData(d->encoded));
  QPixmapCache::insert(d->cacheKey, pixmap);
  return pixmap;
}

QRect Thumbnail::drawCentred(QPainter *painter, const QRect &cell) const {
  if (!d) return {};
  const QRect place = thumbPlaceInCell(d->size, cell.size()).translated(cell.topLeft());
  const QPixmap picture = pixmap();
  if (picture.isNull()) return {};
  // When the placed size equals the pixmap size the pixmap is drawn unscaled; otherwise it is
  // scaled into place.
  if (place.size() == picture.size())
    painter->drawPixmap(place.topLeft(), picture);
  else
    painter->drawPixmap(place, picture);
  return place;
}
