// Grid of previews (see thumbsview.h).
#include "thumbsview.h"

#include <QFile>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStyleOptionGraphicsItem>
#include <algorithm>

namespace {

constexpr int kGridGap = 8;
constexpr int kCheckInset = 4;

// The check mark of marked items: ":thumbCheck.png" when the program has it, else drawn.
QPixmap thumbCheckPixmap(int cellHeight) {
  static const QPixmap resource(QStringLiteral(":thumbCheck.png"));
  if (!resource.isNull()) return resource;
  const int side = cellHeight < 100 ? 16 : 24;
  static QPixmap drawn[2];
  QPixmap &cached = drawn[side == 24];
  if (cached.isNull()) {
    cached = QPixmap(side, side);
    cached.fill(Qt::transparent);
    QPainter painter(&cached);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(QColor(59, 178, 0));
    painter.drawEllipse(QRectF(1, 1, side - 2, side - 2));
    QPainterPath tick;
    tick.moveTo(side * 0.27, side * 0.52);
    tick.lineTo(side * 0.43, side * 0.68);
    tick.lineTo(side * 0.74, side * 0.34);
    painter.setPen(QPen(Qt::white, side / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(tick);
  }
  return cached;
}

}  // namespace

// One cell of the grid. The preview is held compactly and decoded only when painted.
class MyGraphicsPixmapItem : public QGraphicsItem {
 public:
  MyGraphicsPixmapItem(ThumbsView *view, int index, const Thumbnail &picture)
      : view_(view), index_(index), picture_(picture) {}

  QRectF boundingRect() const override { return QRectF(QPointF(0, 0), QSizeF(view_->itemSize_)); }

  void setPicture(const Thumbnail &picture) {
    picture_ = picture;
    update();
  }
  const Thumbnail &picture() const { return picture_; }
  void changeSize() { prepareGeometryChange(); }

  void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override {
    const QRect cell(QPoint(0, 0), view_->itemSize_);
    const QRect shown = picture_.drawCentred(painter, cell);
    if (shown.isEmpty() || !view_->isMarked(index_)) return;
    painter->fillRect(shown, QColor(255, 255, 255, 127));
    painter->setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(QRectF(shown).adjusted(1, 1, -1, -1));
    const QPixmap check = thumbCheckPixmap(cell.height());
    painter->drawPixmap(shown.right() + 1 - kCheckInset - check.width(),
                        shown.bottom() + 1 - kCheckInset - check.height(), check);
  }

 private:
  ThumbsView *view_;
  int index_;
  Thumbnail picture_;
};

ThumbsView::ThumbsView(QWidget *parent)
    : ResultGraphicsView(parent), scene_(new QGraphicsScene(this)) {
  scene_->setBackgroundBrush(resultGraphicsBackground());
  setScene(scene_);
  // The columns sit in the middle of the view, the space they leave split on both sides.
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
}

ThumbsView::~ThumbsView() = default;

void ThumbsView::setItemSize(int width, int height) {
  itemSize_ = QSize(width, height);
  for (MyGraphicsPixmapItem *item : items_) item->changeSize();
  columns_ = 0;
  layoutAll();
}

int ThumbsView::fittingColumns() const {
  if (itemSize_.width() < 0) return 0;
  const int cellW = itemSize_.width() + kGridGap;
  return std::max(0, (viewport()->width() - kGridGap) / cellW);
}

QRect ThumbsView::cellRect(int index) const {
  if (index < 0 || index >= int(items_.size()) || columns_ <= 0) return {};
  const int cellW = itemSize_.width() + kGridGap, cellH = itemSize_.height() + kGridGap;
  return QRect(kGridGap + (index % columns_) * cellW, kGridGap + (index / columns_) * cellH,
               itemSize_.width(), itemSize_.height());
}

void ThumbsView::placeItem(int index) { items_[size_t(index)]->setPos(cellRect(index).topLeft()); }

void ThumbsView::updateSceneRect() {
  const int cellW = itemSize_.width() + kGridGap, cellH = itemSize_.height() + kGridGap;
  const int count = int(items_.size());
  if (count == 0 || columns_ <= 0) {
    scene_->setSceneRect(0, 0, viewport()->width(), viewport()->height());
    return;
  }
  const int rows = (count + columns_ - 1) / columns_;
  scene_->setSceneRect(0, 0, cellW * columns_ + kGridGap,
                       std::max(viewport()->height(), cellH * rows + kGridGap));
}

void ThumbsView::layoutAll() {
  const int fitting = fittingColumns();
  // A viewport narrower than one cell leaves the items where they were.
  if (fitting > 0)
    columns_ = fitting;
  else if (columns_ == 0 && itemSize_.width() >= 0)
    columns_ = 1;
  if (columns_ > 0)
    for (int i = 0; i < int(items_.size()); ++i) placeItem(i);
  updateSceneRect();
}

void ThumbsView::addItem(const Thumbnail &picture) {
  const int index = int(items_.size());
  auto *item = new MyGraphicsPixmapItem(this, index, picture);
  items_.push_back(item);
  appendMark();
  scene_->addItem(item);
  if (columns_ == 0) {
    layoutAll();
    return;
  }
  placeItem(index);
  if (index % columns_ == 0)  // a new row begins: the scene grows
    updateSceneRect();
}

void ThumbsView::setPicture(int index, const Thumbnail &picture) {
  if (index >= 0 && index < int(items_.size())) items_[size_t(index)]->setPicture(picture);
}

Thumbnail ThumbsView::picture(int index) const {
  if (index < 0 || index >= int(items_.size())) return {};
  return items_[size_t(index)]->picture();
}

void ThumbsView::clear() {
  scene_->clear();
  items_.clear();
  clearMarks();
  updateSceneRect();
}

int ThumbsView::itemAtScene(const QPointF &scenePos) const {
  if (columns_ <= 0 || itemSize_.width() <= 0 || itemSize_.height() <= 0) return -1;
  const int cellW = itemSize_.width() + kGridGap, cellH = itemSize_.height() + kGridGap;
  const double x = scenePos.x() - kGridGap, y = scenePos.y() - kGridGap;
  if (x < 0 || y < 0) return -1;
  const int column = int(x) / cellW, row = int(y) / cellH;
  if (column >= columns_ || int(x) % cellW >= itemSize_.width() ||
      int(y) % cellH >= itemSize_.height())
    return -1;
  const qint64 index = qint64(row) * columns_ + column;
  return index < qint64(items_.size()) ? int(index) : -1;
}

void ThumbsView::restyleItem(int index) { items_[size_t(index)]->update(); }

void ThumbsView::resizeEvent(QResizeEvent *event) {
  ResultGraphicsView::resizeEvent(event);
  const int fitting = fittingColumns();
  if (fitting > 0 && fitting != columns_)
    layoutAll();
  else
    updateSceneRect();
}
