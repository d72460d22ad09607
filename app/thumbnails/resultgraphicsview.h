// ResultGraphicsView: what the grid and the list of found files share. Both show the same items in
// the same order, item i being result i; the user marks items by clicking them, with Space or
// with Ctrl+A.
//
// Marks are one bit per item. A change restyles only the items whose bit changed, and a click
// finds its item by arithmetic on the layout, so neither costs more with more items. Items can
// be hidden (a filter); hidden items keep their marks but are neither shown nor marked by
// Ctrl+A or a Shift-click range.
//
// One item has the keyboard focus: the arrow keys, Home, End and Page Up/Down move it, Space
// marks or unmarks it, Enter or a double-click opens it (opened()). A Shift-click sets the
// marks of every shown item between the focus and the clicked one to the clicked one's new
// mark.
#pragma once

#include <QBitArray>
#include <QGraphicsItem>
#include <QGraphicsView>
#include <QList>
#include <QString>
#include <vector>

// A titled run of consecutive items (a card folder, "Other files found: Photos").
struct ResultSection {
  int first;      // the section's first item
  QString title;
};
// The section of item index among sections sorted by first; -1 before the first one.
int resultSectionOf(const std::vector<ResultSection> &sections, int index);

// The title line over a section, in the grid and in the list.
class SectionHeaderItem : public QGraphicsItem {
 public:
  static constexpr int kHeight = 28;
  explicit SectionHeaderItem(QString title) : title_(std::move(title)) {}
  QRectF boundingRect() const override { return QRectF(0, 0, width_, kHeight); }
  void setWidth(int width);
  void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override;

 private:
  QString title_;
  int width_ = 0;
};

class ResultGraphicsView : public QGraphicsView {
  Q_OBJECT
 public:
  explicit ResultGraphicsView(QWidget *parent = nullptr);

  int itemCount() const { return int(marks_.size()); }
  int markedCount() const { return markedCount_; }
  bool isMarked(int index) const;
  QList<int> markedIndices() const;
  QBitArray marks() const { return marks_; }

  // These change the marks without a signal; the items whose mark changed are repainted.
  void setMarks(const QBitArray &bits);
  // Marks every shown item.
  void markAll();
  void unmarkAll();

  bool isHidden(int index) const;
  int shownCount() const { return itemCount() - hiddenCount_; }
  // Hides the items whose bit is set and lays the rest out again.
  void setHiddenItems(const QBitArray &hidden);

  int focusIndex() const { return focus_; }
  // Moves the focus (to a shown item; -1 for none) and scrolls it into view.
  void setFocusIndex(int index);

  // The item under a point of the viewport; -1 when none.
  int indexAt(const QPoint &viewportPos) const;

 signals:
  // The user changed the marks.
  void selectionChanged();
  // The user asked to look at the item closely.
  void opened(int index);
  void focusMoved(int index);

 protected:
  // The subclass's item under a scene point, -1 when none.
  virtual int itemAtScene(const QPointF &scenePos) const = 0;
  // Repaints item index after its mark or focus changed.
  virtual void restyleItem(int index) = 0;
  // Scene rectangle of a shown item; empty for hidden ones.
  virtual QRectF itemSceneRect(int index) const = 0;
  // Lays every item out again after the hidden set changed.
  virtual void relayout() = 0;
  // The tooltip of an item.
  virtual QString itemToolTip(int index) const { Q_UNUSED(index); return {}; }

  // Item bookkeeping for the subclasses.
  void appendMark();
  void clearMarks();

  bool viewportEvent(QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;

 private:
  void setMark(int index, bool marked);
  // The shown item nearest to a point of the scene in a direction, for the arrow keys.
  int neighbour(int from, int dx, int dy) const;

  QBitArray marks_;
  QBitArray hidden_;
  int markedCount_ = 0;
  int hiddenCount_ = 0;
  int focus_ = -1;
};

// The scene background of the result views.
QBrush resultGraphicsBackground();
