// Marks and input shared by the result views (see resultgraphicsview.h).
#include "resultgraphicsview.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <limits>

ResultGraphicsView::ResultGraphicsView(QWidget *parent) : QGraphicsView(parent) {
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFocusPolicy(Qt::StrongFocus);
}

bool ResultGraphicsView::isMarked(int index) const {
  // Out-of-range indices, -1 included, count as unmarked, so callers may pass the focus or an
  // indexAt() result unchecked.
  return index >= 0 && index < marks_.size() && marks_.testBit(index);
}

bool ResultGraphicsView::isHidden(int index) const {
  return index >= 0 && index < hidden_.size() && hidden_.testBit(index);
}

QList<int> ResultGraphicsView::markedIndices() const {
  QList<int> indices;
  indices.reserve(markedCount_);
  for (int i = 0; i < marks_.size(); ++i)
    if (marks_.testBit(i)) indices.append(i);
  return indices;
}

void ResultGraphicsView::setMark(int index, bool marked) {
  // index must be below itemCount(). Leaving when the bit already matches keeps markedCount_ equal
  // to the number of set bits and spares a needless restyle.
  if (marks_.testBit(index) == marked) return;
  marks_.setBit(index, marked);
  markedCount_ += marked ? 1 : -1;
  restyleItem(index);
}

void ResultGraphicsView::setMarks(const QBitArray &bits) {
  // Bits beyond bits.size() read as unmarked and bits past itemCount() are ignored, so a short
  // array unmarks the tail.
  for (int i = 0; i < marks_.size(); ++i) setMark(i, i < bits.size() && bits.testBit(i));
}

void ResultGraphicsView::markAll() {
  for (int i = 0; i < marks_.size(); ++i)
    if (!isHidden(i)) setMark(i, true);
}

void ResultGraphicsView::unmarkAll() {
  for (int i = 0; i < marks_.size(); ++i) setMark(i, false);
}

void ResultGraphicsView::setHiddenItems(const QBitArray &hidden) {
  // hidden_ is rebuilt at the item count: extra input bits are dropped and missing ones mean
  // shown.
  hidden_ = QBitArray(marks_.size());
  hiddenCount_ = 0;
  for (int i = 0; i < marks_.size() && i < hidden.size(); ++i)
    if (hidden.testBit(i)) {
      hidden_.setBit(i);
      ++hiddenCount_;
    }
  // A focus on a now-hidden item is dropped without focusMoved, before the subclass lays the shown
  // items out again.
  if (isHidden(focus_)) focus_ = -1;
  relayout();
}

void ResultGraphicsView::setFocusIndex(int index) {
  // -1 clears the focus; out-of-range or hidden targets are ignored. The old item is restyled
  // first so it loses its focus look.
  if (index < -1 || index >= itemCount() || isHidden(index)) return;
  const int old = focus_;
  focus_ = index;
  if (old >= 0 && old < itemCount()) restyleItem(old);
  if (index >= 0) {
    restyleItem(index);
    ensureVisible(itemSceneRect(index), 0, 8);
  }
  if (old != index) emit focusMoved(index);
}

int ResultGraphicsView::indexAt(const QPoint &viewportPos) const {
  // Whatever itemAtScene reports for a hidden item becomes -1, so clicks and tooltips never reach
  // hidden items.
  const int index = itemAtScene(mapToScene(viewportPos));
  return isHidden(index) ? -1 : index;
}

void ResultGraphicsView::appendMark() {
  // Both bit arrays grow together so hidden_ always matches marks_ in length; the new item starts
  // unmarked and shown.
  marks_.resize(marks_.size() + 1);
  hidden_.resize(marks_.size());
}

void ResultGraphicsView::clearMarks() {
  marks_.clear();
  hidden_.clear();
  markedCount_ = 0;
  hiddenCount_ = 0;
  focus_ = -1;
}

bool ResultGraphicsView::viewportEvent(QEvent *event) {
  // Returning true keeps every tooltip event from the base class; an empty tip hides any tip still
  // showing.
  if (event->type() == QEvent::ToolTip) {
    auto *help = static_cast<QHelpEvent *>(event);
    const int index = indexAt(help->pos());
    const QString tip = index >= 0 ? itemToolTip(index) : QString();
    if (tip.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), tip, viewport());
    return true;
  }
  return QGraphicsView::viewportEvent(event);
}

void ResultGraphicsView::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QGraphicsView::mousePressEvent(event);
    return;
  }
  const int index = indexAt(event->position().toPoint());
  if (index < 0) return;
  // The clicked item's mark flips; with Shift it spreads: focus on 3 and a click on unmarked 7
  // mark every shown item from 3 to 7, the focused one included.
  const bool marked = !marks_.testBit(index);
  if ((event->modifiers() & Qt::ShiftModifier) && focus_ >= 0 && focus_ != index) {
    // The range between the focus and this item takes this item's new mark.
    const int from = std::min(focus_, index), to = std::max(focus_, index);
    for (int i = from; i <= to; ++i)
      if (!isHidden(i)) setMark(i, marked);
  } else {
    setMark(index, marked);
  }
  setFocusIndex(index);
  emit selectionChanged();
}

void ResultGraphicsView::mouseDoubleClickEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QGraphicsView::mouseDoubleClickEvent(event);
    return;
  }
  const int index = indexAt(event->position().toPoint());
  if (index < 0) return;
  // The first click of the two changed the mark; a double-click only opens.
  setMark(index, !marks_.testBit(index));
  emit selectionChanged();
  emit opened(index);
}

int ResultGraphicsView::neighbour(int from, int dx, int dy) const {
  const QRectF here = itemSceneRect(from);
  // An empty rectangle for from, as for a hidden item, leaves the focus where it is.
  if (here.isEmpty()) return from;
  const QPointF c = here.center();
  int best = -1;
  double bestScore = std::numeric_limits<double>::max();
  // Left and right step through the items in order, so a row's end leads to the next row.
  if (dx != 0) {
    for (int i = from + dx; i >= 0 && i < itemCount(); i += dx)
      if (!isHidden(i)) return i;
    return from;
  }
  for (int i = 0; i < itemCount(); ++i) {
    if (i == from || isHidden(i)) continue;
    const QPointF p = itemSceneRect(i).center();
    // along is the distance in the asked direction; items less than 1 unit ahead, on the same row,
    // are skipped. Vertical distance weighs four times: 120 down and 50 aside scores 530, beating
    // 240 straight down at 960.
    const double along = (p.y() - c.y()) * dy;
    if (along <= 1) continue;
    const double score = along * 4 + std::abs(p.x() - c.x());
    if (score < bestScore) {
      bestScore = score;
      best = i;
    }
  }
  return best < 0 ? from : best;
}

void ResultGraphicsView::keyPressEvent(QKeyEvent *event) {
  if (event->matches(QKeySequence::SelectAll)) {
    markAll();
    emit selectionChanged();
    return;
  }
  auto firstShown = [this](int from, int step) {
    for (int i = from; i >= 0 && i < itemCount(); i += step)
      if (!isHidden(i)) return i;
    return -1;
  };
  // With no focus the first shown item stands in; an arrow key then only places the focus on it.
  const int current = focus_ >= 0 ? focus_ : firstShown(0, 1);
  if (current < 0) {
    QGraphicsView::keyPressEvent(event);
    return;
  }
  switch (event->key()) {
    case Qt::Key_Left: setFocusIndex(focus_ < 0 ? current : neighbour(current, -1, 0)); return;
    case Qt::Key_Right: setFocusIndex(focus_ < 0 ? current : neighbour(current, 1, 0)); return;
    case Qt::Key_Up: setFocusIndex(focus_ < 0 ? current : neighbour(current, 0, -1)); return;
    case Qt::Key_Down: setFocusIndex(focus_ < 0 ? current : neighbour(current, 0, 1)); return;
    case Qt::Key_Home: setFocusIndex(firstShown(0, 1)); return;
    case Qt::Key_End: setFocusIndex(firstShown(itemCount() - 1, -1)); return;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
      const int dy = event->key() == Qt::Key_PageDown ? 1 : -1;
      // Walks row by row towards a point one viewport height away, stopping on the first item at
      // or past it or at the last row; the step count bounds the walk.
      const double target = itemSceneRect(current).center().y() + dy * viewport()->height();
      int index = current;
      for (int step = 0; step < itemCount(); ++step) {
        const int next = neighbour(index, 0, dy);
        if (next == index) break;
        index = next;
        if ((itemSceneRect(index).center().y() - target) * dy >= 0) break;
      }
      setFocusIndex(index);
      return;
    }
    case Qt::Key_Space:
      // Focusing first makes Space work without a focus: it then marks the first shown item.
      setFocusIndex(current);
      setMark(current, !marks_.testBit(current));
      emit selectionChanged();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      setFocusIndex(current);
      emit opened(current);
      return;
    default:
      QGraphicsView::keyPressEvent(event);
  }
}

void ResultGraphicsView::focusInEvent(QFocusEvent *event) {
  QGraphicsView::focusInEvent(event);
  // Restyle so that the focused item's look follows whether the view has keyboard focus.
  if (focus_ >= 0) restyleItem(focus_);
}

void ResultGraphicsView::focusOutEvent(QFocusEvent *event) {
  QGraphicsView::focusOutEvent(event);
  if (focus_ >= 0) restyleItem(focus_);
}

QBrush resultGraphicsBackground() {
  static const QString tile = QStringLiteral(":headerBackgroundLight.png");
  if (QFile::exists(tile)) return QBrush(QPixmap(tile));
  return QBrush(QColor(238, 238, 238));
}

int resultSectionOf(const std::vector<ResultSection> &sections, int index) {
  // upper_bound finds the first section starting after index; the one before it holds index. With
  // firsts 0, 10, 25, index 12 gives position 2, so section 1; with firsts from 5, index 3 gives
  // -1.
  auto after = std::upper_bound(sections.begin(), sections.end(), index,
                                [](int i, const ResultSection &s) { return i < s.first; });
  return int(after - sections.begin()) - 1;
}

void SectionHeaderItem::setWidth(int width) {
  prepareGeometryChange();
  width_ = width;
}

void SectionHeaderItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) {
  QFont font = QApplication::font();
  font.setBold(true);
  painter->setFont(font);
  painter->setPen(QColor(60, 60, 60));
  // The title's line ends 6 units above the item's bottom, long titles losing their middle; the
  // rule lies 3.5 units above the bottom.
  const QRectF text(0, 0, width_, kHeight - 6);
  painter->drawText(text, Qt::AlignLeft | Qt::AlignBottom,
                    QFontMetrics(font).elidedText(title_, Qt::ElideMiddle, width_));
  painter->setPen(QPen(QColor(0, 0, 0, 60), 1));
  painter->drawLine(QPointF(0, kHeight - 3.5), QPointF(width_, kHeight - 3.5));
}
