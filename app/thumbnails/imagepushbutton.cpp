// Picture buttons of the bottom bar (see imagepushbutton.h).
#include "imagepushbutton.h"

#include <QApplication>
#include <QPainter>
#include <QWindow>
#include <algorithm>

namespace {

// Point size of the caption under the picture.
constexpr int kCaptionPoints = 8;
// Pixels between the picture and the caption.
constexpr int kCaptionGap = 2;

}  // namespace

ImagePushButton::ImagePushButton(QWidget *parent) : QPushButton(parent) { setFlat(true); }

QFont ImagePushButton::captionFont() const {
  QFont font = QApplication::font();
  font.setPointSize(kCaptionPoints);
  return font;
}

// The picture stacked above the caption, as wide as the wider of the two. For a 32 x 32 icon, a
// caption 50 pixels wide and a 12-pixel font height this gives 50 x 46.
QSize ImagePushButton::contentSize() const {
  const QSize icon = this->icon().isNull() ? QSize(0, 0) : iconSize();
  if (text().isEmpty()) return icon;
  const QFontMetrics metrics(captionFont());
  const int textWidth = metrics.horizontalAdvance(text());
  return QSize(std::max(icon.width(), textWidth), icon.height() + metrics.height() + kCaptionGap);
}

// Adds a margin of 8 x 4, so the example above asks for 58 x 50.
QSize ImagePushButton::sizeHint() const { return contentSize() + QSize(8, 4); }

// The same as the size hint, so that layouts never squeeze the picture or caption.
QSize ImagePushButton::minimumSizeHint() const { return sizeHint(); }

QPixmap ImagePushButton::normalPixmap() const {
  return icon().pixmap(iconSize(), devicePixelRatioF(), QIcon::Normal, QIcon::Off);
}

// SourceAtop lays the tint only over pixels the normal picture already covers, so transparent
// parts stay transparent. The tinted copy is reused while normalPixmap() returns a pixmap with the
// same cache key and is rebuilt otherwise.
QPixmap ImagePushButton::tintedPixmap(const QColor &tint, qint64 *cacheKey, QPixmap *cache) const {
  const QPixmap normal = normalPixmap();
  if (normal.isNull()) return normal;
  if (*cacheKey == normal.cacheKey() && !cache->isNull()) return *cache;
  QPixmap tinted(normal.size());
  tinted.setDevicePixelRatio(normal.devicePixelRatio());
  tinted.fill(Qt::transparent);
  QPainter painter(&tinted);
  painter.drawPixmap(0, 0, normal);
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(QRect(QPoint(0, 0), normal.size()), tint);
  painter.end();
  *cacheKey = normal.cacheKey();
  *cache = tinted;
  return tinted;
}

// An icon that has any Selected-mode picture uses it; otherwise the normal picture is darkened
// with half-transparent black.
QPixmap ImagePushButton::pressedPixmap() const {
  if (!icon().availableSizes(QIcon::Selected, QIcon::Off).isEmpty())
    return icon().pixmap(iconSize(), devicePixelRatioF(), QIcon::Selected, QIcon::Off);
  return tintedPixmap(QColor(0, 0, 0, 127), &pressedKey_, &pressed_);
}

// Lightened with half-transparent white.
QPixmap ImagePushButton::disabledPixmap() const {
  return tintedPixmap(QColor(255, 255, 255, 127), &disabledKey_, &disabled_);
}

void ImagePushButton::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  const QSize content = contentSize();
  const QSize icon = this->icon().isNull() ? QSize(0, 0) : iconSize();
  // Centres the picture and caption as one block vertically.
  const int top = (height() - content.height()) / 2;
  if (!icon.isEmpty()) {
    // Disabled takes precedence over pressed.
    const QPixmap picture =
        !isEnabled() ? disabledPixmap() : (isDown() ? pressedPixmap() : normalPixmap());
    const QRect iconRect(QPoint((width() - icon.width()) / 2, top), icon);
    painter.drawPixmap(iconRect, picture);
  }
  if (!text().isEmpty()) {
    painter.setFont(captionFont());
    QColor color = palette().color(QPalette::ButtonText);
    if (!isEnabled()) color = QColor(150, 150, 150);  // readable on the grey bar
    painter.setPen(color);
    const int textTop = top + icon.height() + (icon.isEmpty() ? 0 : kCaptionGap);
    painter.drawText(QRect(0, textTop, width(), QFontMetrics(captionFont()).height()),
                     Qt::AlignHCenter | Qt::AlignTop, text());
  }
}
