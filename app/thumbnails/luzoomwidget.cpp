// Zoom slider holder (see luzoomwidget.h).
#include "luzoomwidget.h"

#include <QPainter>

LUZoomWidget::LUZoomWidget(QWidget *parent) : QWidget(parent) {}

// Both frames are centred vertically: an 8 x 6 frame at the left edge and a 12 x 10 frame two
// pixels from the right. The line leaves 4 pixels free beside each frame.
void LUZoomWidget::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  const int middle = height() / 2;
  const QRect small(1, middle - 3, 8, 6);
  const QRect large(width() - 14, middle - 5, 12, 10);
  painter.setPen(QPen(QColor(130, 130, 130), 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(small);
  painter.drawRect(large);
  painter.setPen(QPen(QColor(160, 160, 160), 1));
  painter.drawLine(small.right() + 4, middle, large.left() - 4, middle);
}
