// Placeholder pictures (see placeholder.h).
#include "placeholder.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>

namespace {

constexpr int kPlaceholderMinPoints = 8;
constexpr int kPlaceholderMaxPoints = 29;

}  // namespace

QPixmap makePlaceholder(QSize size, const QString &text, qreal devicePixelRatio) {
  if (size.isEmpty()) return {};
  const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  // The pixmap holds size × ratio device pixels (100×60 at ratio 2 gives 200×120), while all
  // painting below stays in size's units.
  QPixmap pixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  // One less than the size, so that the rectangle's one-unit outline stays inside the pixmap.
  const QRect box(0, 0, size.width() - 1, size.height() - 1);
  painter.setPen(QColor(140, 140, 140));
  painter.setBrush(QColor(220, 220, 220));
  painter.drawRect(box);

  QFont font = QApplication::font();
  int chosen = 0;
  // Grows the font until the text no longer fits with 2 units to spare on each side; chosen keeps
  // the last size that fitted, and stays 0 if even 8 points overflowed.
  for (int points = kPlaceholderMinPoints; points <= kPlaceholderMaxPoints; ++points) {
    font.setPointSize(points);
    const QRect need = QFontMetrics(font).boundingRect(box, Qt::AlignCenter, text);
    if (need.width() > box.width() - 4 || need.height() > box.height() - 4) break;
    chosen = points;
  }
  int flags = Qt::AlignCenter;
  if (chosen == 0) {
    chosen = kPlaceholderMinPoints;
    flags |= Qt::TextWordWrap;
  }
  font.setPointSize(chosen);
  painter.setFont(font);
  painter.setPen(QColor(80, 80, 80));
  painter.drawText(box.adjusted(2, 2, -2, -2), flags, text);
  return pixmap;
}
