// Thumbnail: a preview picture held compactly.
//
// A scan may find tens of thousands of pictures, and every one of them keeps its preview for
// as long as the results are shown. Decoded pixmaps would cost 4 bytes a pixel (about 6 GB for
// 16,000 previews at 360 x 270), so a preview is kept as a small JPEG (PNG when it has
// transparency) and decoded only when it is painted, through a bounded cache of pixmaps.
// Placeholders are ordinary pixmaps shared by every item that shows them.
//
// Thumbnail is a value type, cheap to copy; fromImage may run on any thread, drawing and
// pixmap() only on the user-interface thread.
#pragma once

#include <QImage>
#include <QMetaType>
#include <QPixmap>
#include <QRect>
#include <memory>

class QPainter;

class Thumbnail {
 public:
  Thumbnail() = default;
  Thumbnail(const QPixmap &pixmap);  // NOLINT: a shared pixmap stands for itself
  static Thumbnail fromImage(const QImage &image);

  bool isNull() const;
  QSize size() const;
  qint64 storedBytes() const;  // bytes this preview holds of its own (0 for shared pixmaps)
  QPixmap pixmap() const;
  QImage toImage() const;
  bool isSameAs(const Thumbnail &other) const { return d == other.d; }

  // Draws the picture centred in cell (shrunk when larger than the cell); returns the
  // rectangle it covers.
  QRect drawCentred(QPainter *painter, const QRect &cell) const;

 private:
  struct Data;
  std::shared_ptr<const Data> d;
};

Q_DECLARE_METATYPE(Thumbnail)
