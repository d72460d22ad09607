// ResultGraphicsView: what the grid and the list of found files share. Both show the same items in
// the same order, item i being result i; the user marks items by clicking them or with Ctrl+A.
//
// Marks are one bit per item. A change restyles only the items whose bit changed, and a click
// finds its item by arithmetic on the layout, so neither costs more with more items.
#pragma once

#include <QBitArray>
#include <QGraphicsView>
#include <QList>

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
  void markAll();
  void unmarkAll();

  // The item under a point of the viewport; -1 when none.
  int indexAt(const QPoint &viewportPos) const;

 signals:
  // The user changed the marks.
  void selectionChanged();

 protected:
  // The subclass's item under a scene point, -1 when none.
  virtual int itemAtScene(const QPointF &scenePos) const = 0;
  // Repaints item index after its mark changed.
  virtual void restyleItem(int index) = 0;

  // Item bookkeeping for the subclasses.
  void appendMark();
  void clearMarks();

  void mousePressEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  void setMark(int index, bool marked);

  QBitArray marks_;
  int markedCount_ = 0;
};

// The scene background of the result views.
QBrush resultGraphicsBackground();
