// ListView: the found files as rows, each with its preview and the four lines of its
// ResultInfo. Rows are the item height plus 16 pixels; even rows are bare, odd rows shaded,
// marked rows green with white text; the row with the keyboard focus is framed. Hidden rows
// take no place. A click finds its row by dividing by the row height.
#pragma once

#include <QBrush>
#include <vector>

#include "compactpicture.h"
#include "imageinfo.h"
#include "resultgraphicsview.h"
#include "resultinfo.h"

class ListRowItem;

class ListView : public ResultGraphicsView {
  Q_OBJECT
 public:
  explicit ListView(QWidget *parent = nullptr);
  ~ListView() override;

  void setItemSize(int width, int height);
  QSize itemSize() const { return itemSize_; }
  int rowHeight() const { return itemSize_.height() + 16; }

  void addItem(const Thumbnail &picture, const ResultInfo &info);
  // Replaces the row's picture and takes its dimensions and date from info; the name and
  // size stay.
  void setPicture(int index, const Thumbnail &picture, const ImageInfo &info);
  Thumbnail picture(int index) const;
  ResultInfo info(int index) const;
  void clear();

  QRect rowRect(int index) const;
  QBrush rowBrush(int index) const;
  QBrush textBrush(int index) const;

 protected:
  int itemAtScene(const QPointF &scenePos) const override;
  void restyleItem(int index) override;
  QRectF itemSceneRect(int index) const override { return rowRect(index); }
  void relayout() override { layoutAll(); }
  QString itemToolTip(int index) const override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  friend class ListRowItem;
  void placeRow(int index);
  void updateSceneRect();
  void layoutAll();

  QGraphicsScene *scene_;
  std::vector<ListRowItem *> rows_;
  std::vector<int> shown_;      // the shown rows' items, top to bottom
  std::vector<int> position_;   // per item: its place in shown_, -1 when hidden
  QSize itemSize_{-1, -1};
  int rowWidth_ = 0;
};
