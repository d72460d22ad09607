// Fitting arithmetic of previews (see thumbfit.h).
#include "thumbfit.h"

#include <algorithm>
#include <cstdint>

QSize thumbFitSize(QSize size, QSize target) {
  const int64_t w = size.width(), h = size.height();
  const int64_t tw = target.width(), th = target.height();
  // Zero or negative sides give an empty QSize. The 64-bit products cannot overflow for int sides.
  if (w <= 0 || h <= 0 || tw <= 0 || th <= 0) return {};
  if (w == tw && h == th) return size;
  // The larger of w/tw and h/th decides; compared without division.
  if (w * th >= h * tw) {
    // The width limits: the height follows by truncating division, is at least 1 and is never more
    // than th. For 4000 x 3000 into 180 x 135: 540000 >= 540000, so fh = 3000*180/4000 = 135.
    const int64_t fh = std::max<int64_t>(1, h * tw / w);
    return QSize(int(tw), int(std::min(fh, th)));
  }
  const int64_t fw = std::max<int64_t>(1, w * th / h);
  return QSize(int(std::min(fw, tw)), int(th));
}

QRect thumbPlaceInCell(QSize pictureSize, QSize cellSize) {
  if (pictureSize.isEmpty() || cellSize.isEmpty()) return {};
  QSize drawn = pictureSize;
  // Smaller pictures keep their size. A 100 x 50 picture in a 180 x 135 cell sits at (40, 42).
  if (drawn.width() > cellSize.width() || drawn.height() > cellSize.height())
    drawn = thumbFitSize(drawn, cellSize);
  return QRect(
      QPoint((cellSize.width() - drawn.width()) / 2, (cellSize.height() - drawn.height()) / 2),
      drawn);
}
