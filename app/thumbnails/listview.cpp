// List of found files (see listview.h).
#include "listview.h"

#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <algorithm>

namespace {

constexpr int kRowPad = 8;

// A translucent black brush (alpha 10) laid over the scene background for rows in odd places; it
// is built once, on first use.
const QBrush &listBrushOdd() {
  static const QBrush brush(QColor(0, 0, 0, 10));
  return brush;
}

const QBrush &listBrushMarked() {
  static const QBrush brush(QColor(59, 178, 0));
  return brush;
}

}  // namespace

// One row: background, preview and text, painted together. The preview is held compactly
// and the text is laid out only for rows that are painted.
class ListRowItem : public QGraphicsItem {
 public:
  // index is the row's item index in the view; paint passes it back to the view for the brushes
  // and the focus test, so it must match the row's slot in rows_.
  ListRowItem(ListView *view, int index, const Thumbnail &picture, const ResultInfo &info)
      : view_(view), index_(index), picture_(picture), info_(info) {}

  // The width and height are read from the view on each call, so a new row width or item size
  // moves every row's bounds; layoutAll calls changeGeometry on each row so the scene hears of it.
  QRectF boundingRect() const override {
    return QRectF(0, 0, view_->rowWidth_, view_->rowHeight());
  }

  void changeGeometry() { prepareGeometryChange(); }
  const Thumbnail &picture() const { return picture_; }
  const ResultInfo &info() const { return info_; }

  // A duration replaces the old one only when it is positive, so an unknown duration never erases
  // a known one; unreadable can set the flag but never clears it.
  void setPicture(const Thumbnail &picture, const ImageInfo &info) {
    picture_ = picture;
    info_.width = info.width;
    info_.height = info.height;
    info_.date = info.date;
    if (info.duration > 0) info_.duration = info.duration;
    if (info.unreadable) info_.flags |= kResultUnreadable;
    update();
  }

  void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override {
    const QBrush background = view_->rowBrush(index_);
    if (background.style() != Qt::NoBrush) painter->fillRect(boundingRect(), background);
    const QSize item = view_->itemSize_;
    picture_.drawCentred(painter, QRect(QPoint(kRowPad, kRowPad), item));
    painter->setPen(view_->textBrush(index_).color());
    painter->setFont(view_->font());
    // The text starts one pad right of the preview and loses three pads of width (left, between,
    // right), clamped at 0. Example: row 400, item 160 wide: x = 176, width 400 - 160 - 24 = 216.
    const QRectF textBox(item.width() + 2 * kRowPad, kRowPad,
                         std::max(0, view_->rowWidth_ - item.width() - 3 * kRowPad),
                         item.height() + kRowPad);
    QString text = info_.text();
    const QStringList badges = info_.badges();
    // Badges go on one extra line under the info text, joined by commas.
    if (!badges.isEmpty()) text += QLatin1Char('\n') + badges.join(QStringLiteral(", "));
    painter->drawText(textBox, Qt::AlignLeft | Qt::AlignTop, text);
    // The frame is drawn only while the view itself has focus; the 1-pixel inset keeps the 2-pixel
    // pen inside the bounding rectangle.
    if (view_->focusIndex() == index_ && view_->hasFocus()) {
      painter->setPen(QPen(view_->palette().color(QPalette::Highlight), 2, Qt::DashLine));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(boundingRect().adjusted(1, 1, -1, -1));
    }
  }

 private:
  ListView *view_;
  int index_;
  Thumbnail picture_;
  ResultInfo info_;
};

ListView::ListView(QWidget *parent) : ResultGraphicsView(parent), scene_(new QGraphicsScene(this)) {
  scene_->setBackgroundBrush(resultGraphicsBackground());
  setScene(scene_);
}

ListView::~ListView() = default;

// Every row's height and text box depend on the item size, so all rows are laid out again.
void ListView::setItemSize(int width, int height) {
  itemSize_ = QSize(width, height);
  layoutAll();
}

// Empty for an index out of range or a hidden row; the top is looked up through the row's place
// among the shown rows.
QRect ListView::rowRect(int index) const {
  if (index < 0 || index >= int(position_.size()) || position_[size_t(index)] < 0) return {};
  return QRect(0, top_[size_t(position_[size_t(index)])], rowWidth_, rowHeight());
}

QRect ListView::headerRect(int section) const {
  if (section < 0 || section >= int(headers_.size()) || !headers_[size_t(section)]->isVisible())
    return {};
  return headers_[size_t(section)]->sceneBoundingRect().toRect();
}

// The old headers are taken out of the scene before they are deleted. The new ones start hidden,
// and layoutAll shows only those that receive a shown row.
void ListView::setSections(std::vector<ResultSection> sections) {
  for (SectionHeaderItem *h : headers_) {
    scene_->removeItem(h);
    delete h;
  }
  headers_.clear();
  sections_ = std::move(sections);
  for (const ResultSection &section : sections_) {
    auto *header = new SectionHeaderItem(section.title);
    header->setVisible(false);
    scene_->addItem(header);
    headers_.push_back(header);
  }
  layoutAll();
}

// Marking wins over striping. Parity comes from the row's place among the shown rows, not from its
// index, so hiding a row keeps the stripes alternating. Example: items 0, 1, 2 with 1 hidden; item
// 2 is in place 1 and is shaded.
QBrush ListView::rowBrush(int index) const {
  if (isMarked(index)) return listBrushMarked();
  const int place = index >= 0 && index < int(position_.size()) ? position_[size_t(index)] : index;
  return place % 2 ? listBrushOdd() : QBrush();
}

QBrush ListView::textBrush(int index) const {
  return QBrush(isMarked(index) ? Qt::white : Qt::black);
}

// Rows must be placed in item order after a reset, because this appends to shown_ and top_; that
// keeps top_ ascending for itemAtScene's binary search. A header goes in only when the section
// differs from the last shown row's, and a row in no section (-1) gets none.
void ListView::placeRow(int index) {
  ListRowItem *row = rows_[size_t(index)];
  if (isHidden(index)) {
    position_[size_t(index)] = -1;
    row->setVisible(false);
    return;
  }
  const int section = resultSectionOf(sections_, index);
  if (section != cursorSection_ && section >= 0) {
    SectionHeaderItem *header = headers_[size_t(section)];
    // The header is inset by one pad on each side.
    header->setWidth(std::max(0, rowWidth_ - 2 * kRowPad));
    header->setPos(kRowPad, nextTop_);
    header->setVisible(true);
    nextTop_ += SectionHeaderItem::kHeight;
  }
  cursorSection_ = section;
  position_[size_t(index)] = int(shown_.size());
  shown_.push_back(index);
  top_.push_back(nextTop_);
  row->setPos(0, nextTop_);
  row->setVisible(true);
  nextTop_ += rowHeight();
}

void ListView::updateSceneRect() {
  // The scene is at least as tall as the viewport, so a short or empty list still fills the view.
  const qreal height = std::max<qreal>(nextTop_, viewport()->height());
  scene_->setSceneRect(0, 0, viewport()->width(), shown_.empty() ? viewport()->height() : height);
}

// Starts from nothing: it resets the cursor state placeRow reads, hides every header and marks
// every item hidden before placing the rows again.
void ListView::layoutAll() {
  rowWidth_ = viewport()->width();
  shown_.clear();
  top_.clear();
  cursorSection_ = -1;
  nextTop_ = 0;
  for (SectionHeaderItem *h : headers_) h->setVisible(false);
  position_.assign(rows_.size(), -1);
  for (int i = 0; i < int(rows_.size()); ++i) {
    // Called before placeRow because boundingRect now reads the new width and height.
    rows_[size_t(i)]->changeGeometry();
    placeRow(i);
  }
  updateSceneRect();
}

// A new row goes at the end without moving the others; this works because the state placeRow keeps
// already covers all earlier rows. The scene rectangle grows only when the new bottom passes it.
void ListView::addItem(const Thumbnail &picture, const ResultInfo &info) {
  const int index = int(rows_.size());
  auto *row = new ListRowItem(this, index, picture, info);
  rows_.push_back(row);
  position_.push_back(-1);
  appendMark();
  scene_->addItem(row);
  placeRow(index);
  if (nextTop_ > scene_->sceneRect().height()) updateSceneRect();
}

void ListView::setPicture(int index, const Thumbnail &picture, const ImageInfo &info) {
  if (index >= 0 && index < int(rows_.size())) rows_[size_t(index)]->setPicture(picture, info);
}

Thumbnail ListView::picture(int index) const {
  if (index < 0 || index >= int(rows_.size())) return {};
  return rows_[size_t(index)]->picture();
}

ResultInfo ListView::info(int index) const {
  if (index < 0 || index >= int(rows_.size())) return {};
  return rows_[size_t(index)]->info();
}

void ListView::clear() {
  // Clearing the scene deletes all of its items, rows and headers included, so the vectors below
  // are only emptied.
  scene_->clear();
  rows_.clear();
  headers_.clear();
  sections_.clear();
  shown_.clear();
  top_.clear();
  position_.clear();
  cursorSection_ = -1;
  nextTop_ = 0;
  clearMarks();
  updateSceneRect();
}

int ListView::itemAtScene(const QPointF &scenePos) const {
  // A point above or to the left of the scene, or a list with no shown row, hits nothing.
  if (scenePos.y() < 0 || scenePos.x() < 0 || top_.empty()) return -1;
  // The last row starting at or above the point; a header above it belongs to no row.
  auto after = std::upper_bound(top_.begin(), top_.end(), int(scenePos.y()));
  if (after == top_.begin()) return -1;
  const size_t place = size_t(after - top_.begin()) - 1;
  // A point below the found row's bottom lies on the header before the next row. Example: tops {0,
  // 200}, row height 176; y = 190 gives place 0 and 190 >= 176, so -1; y = 210 gives place 1.
  if (scenePos.y() >= top_[place] + rowHeight()) return -1;
  return shown_[place];
}

QString ListView::itemToolTip(int index) const {
  if (index < 0 || index >= int(rows_.size())) return {};
  return rows_[size_t(index)]->info().toolTip();
}

// There is no range check here: index must be a valid row.
void ListView::restyleItem(int index) { rows_[size_t(index)]->update(); }

void ListView::resizeEvent(QResizeEvent *event) {
  ResultGraphicsView::resizeEvent(event);
  // Only a new width changes the rows. A new height changes only the scene rectangle's minimum.
  if (viewport()->width() != rowWidth_)
    layoutAll();
  else
    updateSceneRect();
}
