// Grid of previews (see thumbsview.h).
#include "thumbsview.h"

#include <QApplication>
#include <QFile>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QResizeEvent>
#include <QStyleOptionGraphicsItem>
#include <algorithm>

namespace {

constexpr int kGridGap = 8;
constexpr int kCheckInset = 4;
constexpr int kHeaderHeight = SectionHeaderItem::kHeight;

// The check mark of marked items: ":thumbCheck.png" when the program has it, else drawn.
QPixmap thumbCheckPixmap(int cellHeight) {
  // Loaded once; when the resource exists, every cell size gets the same picture.
  static const QPixmap resource(QStringLiteral(":thumbCheck.png"));
  if (!resource.isNull()) return resource;
  const int side = cellHeight < 100 ? 16 : 24;
  // One drawn mark per side (16 or 24 pixels), made on first use and reused afterwards.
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

// Returns the colour of the order-th flag that is set, counting only set flags in the table's
// order. For flags Deleted|Damaged, order 1 skips Deleted and gives the red of Damaged. The text
// argument is ignored.
QColor badgeColour(const QString &, int order, uint32_t flags) {
  // The badges come in the order of the flags: deleted, cut short, joined, damaged,
  // unreadable parts, disputed.
  static const std::pair<uint32_t, QColor> colours[] = {
      {kResultDeleted, QColor(90, 90, 90)},
      {kResultCutShort, QColor(200, 110, 0)},
      {kResultJoined, QColor(30, 110, 190)},
      {kResultDamaged, QColor(190, 30, 30)},
      {kResultUnreadable, QColor(140, 20, 120)},
      {kResultDisputed, QColor(160, 130, 0)},
  };
  int seen = 0;
  for (const auto &[flag, colour] : colours)
    if (flags & flag) {
      if (seen == order) return colour;
      ++seen;
    }
  // Reached when order is at or beyond the number of set flags.
  return QColor(90, 90, 90);
}

// Small labels in the top-left corner of a preview; one letter each in small cells.
void drawBadges(QPainter *painter, const QRect &cell, const ResultInfo &info) {
  const QStringList badges = info.badges();
  if (badges.isEmpty()) return;
  QFont font = QApplication::font();
  font.setPixelSize(cell.height() < 100 ? 9 : 11);
  font.setBold(true);
  painter->setFont(font);
  const QFontMetrics metrics(font);
  // Cells narrower than 150 pixels show only the first letter of each badge.
  const bool shortForm = cell.width() < 150;
  int y = cell.top() + 3;
  for (int i = 0; i < badges.size(); ++i) {
    const QString text = shortForm ? badges[i].left(1) : badges[i];
    // Each label is its text plus 4 pixels on each side. Labels stack downward from the cell's top
    // with 2 pixels between them.
    const int w = metrics.horizontalAdvance(text) + 8, h = metrics.height() + 2;
    const QRectF box(cell.left() + 3, y, w, h);
    painter->setPen(Qt::NoPen);
    painter->setBrush(badgeColour(badges[i], i, info.flags));
    painter->drawRoundedRect(box, 3, 3);
    painter->setPen(Qt::white);
    painter->drawText(box, Qt::AlignCenter, text);
    y += h + 2;
  }
}

// A movie's or recording's duration, white on a dark band in the bottom-left corner.
void drawDuration(QPainter *painter, const QRect &cell, const ResultInfo &info) {
  // Only movies and recordings with a known duration get the band.
  if (info.duration <= 0 || (info.kind != ResultKind::Movie && info.kind != ResultKind::Sound))
    return;
  QFont font = QApplication::font();
  font.setPixelSize(cell.height() < 100 ? 9 : 11);
  painter->setFont(font);
  const QString text = ResultInfo::durationText(info.duration);
  const QFontMetrics metrics(font);
  // Anchored to the bottom of the picture's rectangle, 3 pixels in from the left edge.
  const QRectF box(cell.left() + 3, cell.bottom() - metrics.height() - 3,
                   metrics.horizontalAdvance(text) + 8, metrics.height() + 1);
  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor(0, 0, 0, 170));
  painter->drawRoundedRect(box, 3, 3);
  painter->setPen(Qt::white);
  painter->drawText(box, Qt::AlignCenter, text);
}

}  // namespace

// One cell of the grid. The preview is held compactly and decoded only when painted.
class MyGraphicsPixmapItem : public QGraphicsItem {
 public:
  // index is the item's position in the view's list and is used to ask for its mark and focus. The
  // view is not owned.
  MyGraphicsPixmapItem(ThumbsView *view, int index, const Thumbnail &picture,
                       const ResultInfo &info)
      : view_(view), index_(index), picture_(picture), info_(info) {}

  QRectF boundingRect() const override {
    // Reaches 3 pixels beyond the cell on every side, where paint draws the focus frame around the
    // picture.
    return QRectF(QPointF(0, 0), QSizeF(view_->itemSize_)).adjusted(-3, -3, 3, 3);
  }

  void setPicture(const Thumbnail &picture) {
    picture_ = picture;
    update();
  }
  const Thumbnail &picture() const { return picture_; }
  const ResultInfo &info() const { return info_; }
  // Width, height and date are always replaced, even when unknown. A duration is only taken when
  // positive, so a known one stays. The unreadable flag is only ever added, never cleared. Nothing
  // is repainted here; ThumbsView::setPicture calls setPicture afterwards for that.
  void setImageInfo(const ImageInfo &info) {
    info_.width = info.width;
    info_.height = info.height;
    info_.date = info.date;
    if (info.duration > 0) info_.duration = info.duration;
    if (info.unreadable) info_.flags |= kResultUnreadable;
  }
  // Called by the view for each item when the cell size changes, so the scene re-reads
  // boundingRect.
  void changeSize() { prepareGeometryChange(); }

  void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override {
    const QRect cell(QPoint(0, 0), view_->itemSize_);
    // shown is where the picture landed and is empty when nothing was drawn. In that case badges,
    // duration and the mark are skipped, and only a focus frame around the whole cell remains.
    const QRect shown = picture_.drawCentred(painter, cell);
    painter->setRenderHint(QPainter::Antialiasing);
    if (!shown.isEmpty()) {
      drawBadges(painter, shown, info_);
      drawDuration(painter, shown, info_);
    }
    const bool marked = view_->isMarked(index_);
    if (marked && !shown.isEmpty()) {
      painter->setPen(QPen(QColor(59, 178, 0), 3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(QRectF(shown).adjusted(1.5, 1.5, -1.5, -1.5));
      const QPixmap check = thumbCheckPixmap(cell.height());
      // QRect's right and bottom are inclusive, hence the +1. The mark sits kCheckInset pixels
      // inside the picture's bottom-right corner.
      painter->drawPixmap(shown.right() + 1 - kCheckInset - check.width(),
                          shown.bottom() + 1 - kCheckInset - check.height(), check);
    }
    if (view_->focusIndex() == index_ && view_->hasFocus()) {
      const QRect around = (shown.isEmpty() ? cell : shown).adjusted(-3, -3, 2, 2);
      painter->setPen(QPen(view_->palette().color(QPalette::Highlight), 2, Qt::DashLine));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(around);
    }
  }

 private:
  ThumbsView *view_;
  int index_;
  Thumbnail picture_;
  ResultInfo info_;
};

ThumbsView::ThumbsView(QWidget *parent)
    : ResultGraphicsView(parent), scene_(new QGraphicsScene(this)) {
  scene_->setBackgroundBrush(resultGraphicsBackground());
  setScene(scene_);
  // The columns sit in the middle of the view, the space they leave split on both sides.
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
}

ThumbsView::~ThumbsView() = default;

// columns_ is reset so that layoutAll takes the fitting count, or 1 when the viewport is narrower
// than a cell.
void ThumbsView::setItemSize(int width, int height) {
  itemSize_ = QSize(width, height);
  for (MyGraphicsPixmapItem *item : items_) item->changeSize();
  columns_ = 0;
  layoutAll();
}

// Old headers are deleted. New ones stay hidden until placeNext reaches the first shown item of
// their section.
void ThumbsView::setSections(std::vector<Section> sections) {
  for (SectionHeaderItem *h : headers_) {
    scene_->removeItem(h);
    delete h;
  }
  headers_.clear();
  sections_ = std::move(sections);
  for (const Section &s : sections_) {
    auto *header = new SectionHeaderItem(s.title);
    header->setVisible(false);
    scene_->addItem(header);
    headers_.push_back(header);
  }
  layoutAll();
}

int ThumbsView::fittingColumns() const {
  // A negative width means no size has been set. For a 600-pixel viewport and 180-pixel cells:
  // (600 - 8) / 188 = 3 columns.
  if (itemSize_.width() < 0) return 0;
  const int cellW = itemSize_.width() + kGridGap;
  return std::max(0, (viewport()->width() - kGridGap) / cellW);
}

int ThumbsView::sectionOf(int index) const { return resultSectionOf(sections_, index); }

QRect ThumbsView::cellRect(int index) const {
  if (index < 0 || index >= int(cells_.size())) return {};
  return cells_[size_t(index)];
}

QRect ThumbsView::headerRect(int section) const {
  if (section < 0 || section >= int(headers_.size()) || !headers_[size_t(section)]->isVisible())
    return {};
  return headers_[size_t(section)]->sceneBoundingRect().toRect();
}

// Expects items to be placed in index order after layoutAll or clear reset the cursor. Hidden
// items get an empty cell and take no column.
void ThumbsView::placeNext(int index) {
  MyGraphicsPixmapItem *item = items_[size_t(index)];
  if (columns_ <= 0 || isHidden(index)) {
    item->setVisible(false);
    cells_[size_t(index)] = QRect();
    return;
  }
  const int cellW = itemSize_.width() + kGridGap, cellH = itemSize_.height() + kGridGap;
  const int section = sectionOf(index);
  const bool firstRow = rows_.empty();
  // An item outside every section (section -1) continues the current row without a header.
  if (section != cursorSection_ && section >= 0) {
    // A new section: a new row, under its header.
    if (!firstRow) cursorTop_ += cellH;
    SectionHeaderItem *header = headers_[size_t(section)];
    header->setWidth(cellW * columns_ - kGridGap);
    // The first header is moved up by the gap, so it starts at the scene's top. Later headers
    // start one row below the previous row's top.
    header->setPos(kGridGap, cursorTop_ - (firstRow ? kGridGap : 0));
    header->setVisible(true);
    cursorTop_ += kHeaderHeight - (firstRow ? kGridGap : 0);
    cursorColumn_ = 0;
    // rows_ holds each row's top and its first index, in increasing top order, which the binary
    // search in itemAtScene relies on.
    rows_.push_back({cursorTop_, index});
  } else if (firstRow) {
    rows_.push_back({cursorTop_, index});
  } else if (cursorColumn_ >= columns_) {
    cursorTop_ += cellH;
    cursorColumn_ = 0;
    rows_.push_back({cursorTop_, index});
  }
  cursorSection_ = section;
  const QRect cell(kGridGap + cursorColumn_ * cellW, cursorTop_, itemSize_.width(),
                   itemSize_.height());
  ++cursorColumn_;
  cells_[size_t(index)] = cell;
  item->setPos(cell.topLeft());
  item->setVisible(true);
}

void ThumbsView::updateSceneRect() {
  const int cellW = itemSize_.width() + kGridGap, cellH = itemSize_.height() + kGridGap;
  // With nothing placed, the scene is as large as the viewport, so it never scrolls.
  if (rows_.empty() || columns_ <= 0) {
    scene_->setSceneRect(0, 0, viewport()->width(), viewport()->height());
    return;
  }
  // Tall enough for the last row, and never shorter than the viewport.
  scene_->setSceneRect(0, 0, cellW * columns_ + kGridGap,
                       std::max(viewport()->height(), cursorTop_ + cellH));
}

void ThumbsView::layoutAll() {
  const int fitting = fittingColumns();
  // A viewport narrower than one cell keeps the columns it had.
  if (fitting > 0)
    columns_ = fitting;
  else if (columns_ == 0 && itemSize_.width() >= 0)
    columns_ = 1;
  rows_.clear();
  cursorSection_ = -1;
  cursorColumn_ = 0;
  cursorTop_ = kGridGap;
  // Every header is hidden, and placeNext shows again only those of sections that still have shown
  // items.
  for (SectionHeaderItem *h : headers_) h->setVisible(false);
  cells_.assign(items_.size(), QRect());
  for (int i = 0; i < int(items_.size()); ++i) placeNext(i);
  updateSceneRect();
}

void ThumbsView::addItem(const Thumbnail &picture, const ResultInfo &info) {
  const int index = int(items_.size());
  auto *item = new MyGraphicsPixmapItem(this, index, picture, info);
  items_.push_back(item);
  cells_.emplace_back();
  appendMark();
  scene_->addItem(item);
  // The first item added before any layout lets a full layout choose the column count.
  if (columns_ == 0) {
    layoutAll();
    return;
  }
  const size_t rowsBefore = rows_.size();
  placeNext(index);
  // A new row is the only case where the scene must grow.
  if (rows_.size() != rowsBefore) updateSceneRect();  // a new row begins: the scene grows
}

void ThumbsView::setPicture(int index, const Thumbnail &picture) {
  if (index >= 0 && index < int(items_.size())) items_[size_t(index)]->setPicture(picture);
}

void ThumbsView::setPicture(int index, const Thumbnail &picture, const ImageInfo &info) {
  if (index < 0 || index >= int(items_.size())) return;
  // The info goes in before the picture, so that the repaint requested by setPicture already shows
  // the new badges and dimensions.
  items_[size_t(index)]->setImageInfo(info);
  items_[size_t(index)]->setPicture(picture);
}

Thumbnail ThumbsView::picture(int index) const {
  if (index < 0 || index >= int(items_.size())) return {};
  return items_[size_t(index)]->picture();
}

ResultInfo ThumbsView::info(int index) const {
  if (index < 0 || index >= int(items_.size())) return {};
  return items_[size_t(index)]->info();
}

void ThumbsView::clear() {
  // The scene deletes the items and headers it holds; the lists are emptied afterwards so that
  // they keep no pointers to deleted items.
  scene_->clear();
  items_.clear();
  headers_.clear();
  sections_.clear();
  cells_.clear();
  rows_.clear();
  clearMarks();
  cursorSection_ = -1;
  cursorColumn_ = 0;
  cursorTop_ = kGridGap;
  updateSceneRect();
}

int ThumbsView::itemAtScene(const QPointF &scenePos) const {
  if (rows_.empty() || columns_ <= 0 || itemSize_.width() <= 0 || itemSize_.height() <= 0)
    return -1;
  const double y = scenePos.y();
  // The last row starting at or above the point.
  auto row = std::upper_bound(rows_.begin(), rows_.end(), y,
                              [](double v, const Row &r) { return v < r.top; });
  if (row == rows_.begin()) return -1;
  --row;
  // Points in the gap below a row's cells hit nothing.
  if (y >= row->top + itemSize_.height()) return -1;
  const int cellW = itemSize_.width() + kGridGap;
  const double x = scenePos.x() - kGridGap;
  // With 180-pixel cells, scene x 200 gives 192 % 188 = 4, which is column 1. Scene x 191 gives
  // 183, which lies in the gap.
  if (x < 0 || int(x) % cellW >= itemSize_.width()) return -1;
  const int column = int(x) / cellW;
  if (column >= columns_) return -1;
  // The row's shown items, from its first.
  const int end = (row + 1 == rows_.end()) ? int(items_.size()) : (row + 1)->first;
  int seen = 0;
  for (int i = row->first; i < end; ++i) {
    if (isHidden(i)) continue;
    if (seen == column) return i;
    ++seen;
  }
  return -1;
}

void ThumbsView::restyleItem(int index) { items_[size_t(index)]->update(); }

QString ThumbsView::itemToolTip(int index) const {
  const ResultInfo info = this->info(index);
  // Items without a name get no tooltip.
  return info.name.isEmpty() ? QString() : info.toolTip();
}

void ThumbsView::resizeEvent(QResizeEvent *event) {
  ResultGraphicsView::resizeEvent(event);
  const int fitting = fittingColumns();
  // Only a change in the number of fitting columns re-lays the grid. Otherwise only the scene
  // rectangle follows the viewport.
  if (fitting > 0 && fitting != columns_)
    layoutAll();
  else
    updateSceneRect();
}
