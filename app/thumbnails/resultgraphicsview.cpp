// Marks and input shared by the result views (see resultgraphicsview.h).
#include "resultgraphicsview.h"

#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>

ResultGraphicsView::ResultGraphicsView(QWidget *parent) : QGraphicsView(parent) {
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFocusPolicy(Qt::StrongFocus);
}

bool ResultGraphicsView::isMarked(int index) const {
  return index >= 0 && index < marks_.size() && marks_.testBit(index);
}

QList<int> ResultGraphicsView::markedIndices() const {
  QList<int> indices;
  indices.reserve(markedCount_);
  for (int i = 0; i < marks_.size(); ++i)
    if (marks_.testBit(i)) indices.append(i);
  return indices;
}

void ResultGraphicsView::setMark(int index, bool marked) {
  if (marks_.testBit(index) == marked) return;
  marks_.setBit(index, marked);
  markedCount_ += marked ? 1 : -1;
  restyleItem(index);
}

void ResultGraphicsView::setMarks(const QBitArray &bits) {
  for (int i = 0; i < marks_.size(); ++i) setMark(i, i < bits.size() && bits.testBit(i));
}

void ResultGraphicsView::markAll() {
  for (int i = 0; i < marks_.size(); ++i) setMark(i, true);
}

void ResultGraphicsView::unmarkAll() {
  for (int i = 0; i < marks_.size(); ++i) setMark(i, false);
}

int ResultGraphicsView::indexAt(const QPoint &viewportPos) const {
  return itemAtScene(mapToScene(viewportPos));
}

void ResultGraphicsView::appendMark() { marks_.resize(marks_.size() + 1); }

void ResultGraphicsView::clearMarks() {
  marks_.clear();
  markedCount_ = 0;
}

void ResultGraphicsView::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QGraphicsView::mousePressEvent(event);
    return;
  }
  const int index = indexAt(event->position().toPoint());
  if (index < 0) return;
  setMark(index, !marks_.testBit(index));
  emit selectionChanged();
}

void ResultGraphicsView::keyPressEvent(QKeyEvent *event) {
  if (event->matches(QKeySequence::SelectAll)) {
    markAll();
    emit selectionChanged();
    return;
  }
  QGraphicsView::keyPressEvent(event);
}

QBrush resultGraphicsBackground() {
  static const QString tile = QStringLiteral(":headerBackgroundLight.png");
  if (QFile::exists(tile)) return QBrush(QPixmap(tile));
  return QBrush(QColor(238, 238, 238));
}
