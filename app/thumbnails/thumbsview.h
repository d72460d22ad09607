// ThumbsView: the grid of previews of found files.
//
// Cells of the item size plus 8 pixels, from (8, 8), as many columns as the viewport holds.
// Appending places only the new item and grows the scene; all items move only when the item
// size or the number of columns changes. A marked item is lightened, framed in black and
// carries a check mark in its bottom-right corner.
#pragma once

#include <vector>

#include "compactpicture.h"
#include "resultgraphicsview.h"

class MyGraphicsPixmapItem;

class ThumbsView : public ResultGraphicsView {
  Q_OBJECT
 public:
  explicit ThumbsView(QWidget *parent = nullptr);
  ~ThumbsView() override;

  void setItemSize(int width, int height);
  QSize itemSize() const { return itemSize_; }

  void addItem(const Thumbnail &picture);
  void setPicture(int index, const Thumbnail &picture);
  Thumbnail picture(int index) const;
  void clear();

  int columns() const { return columns_; }
  // Scene rectangle of item index's cell (item size, without the gap).
  QRect cellRect(int index) const;

 protected:
  int itemAtScene(const QPointF &scenePos) const override;
  void restyleItem(int index) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  friend class MyGraphicsPixmapItem;
  int fittingColumns() const;
  void placeItem(int index);
  void updateSceneRect();
  void layoutAll();

  QGraphicsScene *scene_;
  std::vector<MyGraphicsPixmapItem *> items_;
  QSize itemSize_{-1, -1};
  int columns_ = 0;
};
