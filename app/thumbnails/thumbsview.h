// ThumbsView: the grid of previews of found files.
//
// Cells of the item size plus 8 pixels, from (8, 8), as many columns as the viewport holds.
// Items may be grouped in sections (a card folder, "Other files found: Photos"): each section
// begins a new row under a header line with its title. Appending places only the new item and
// grows the scene; all items move only when the item size, the number of columns or the
// hidden items change. A marked item keeps its picture as it is, framed in green with a check
// mark in its bottom-right corner; the item with the keyboard focus is framed in the
// highlight colour. Badges (deleted, cut short ...) sit in the top-left corner, a movie's or
// recording's duration in the bottom-left.
#pragma once

#include <QString>
#include <vector>

#include "compactpicture.h"
#include "resultgraphicsview.h"
#include "resultinfo.h"

class MyGraphicsPixmapItem;

class ThumbsView : public ResultGraphicsView {
  Q_OBJECT
 public:
  using Section = ResultSection;

  explicit ThumbsView(QWidget *parent = nullptr);
  ~ThumbsView() override;

  void setItemSize(int width, int height);
  QSize itemSize() const { return itemSize_; }

  // The sections of the items to come (or of those there, laid out again); first ascending.
  void setSections(std::vector<Section> sections);
  const std::vector<Section> &sections() const { return sections_; }

  void addItem(const Thumbnail &picture, const ResultInfo &info = {});
  void setPicture(int index, const Thumbnail &picture);
  // Also takes the picture's dimensions and date.
  void setPicture(int index, const Thumbnail &picture, const ImageInfo &info);
  Thumbnail picture(int index) const;
  ResultInfo info(int index) const;
  void clear();

  int columns() const { return columns_; }
  // Scene rectangle of item index's cell (item size, without the gap); empty when hidden.
  QRect cellRect(int index) const;
  // Scene rectangle of the header of section s; empty when none of its items is shown.
  QRect headerRect(int section) const;

 protected:
  int itemAtScene(const QPointF &scenePos) const override;
  void restyleItem(int index) override;
  QRectF itemSceneRect(int index) const override { return cellRect(index); }
  void relayout() override { layoutAll(); }
  QString itemToolTip(int index) const override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  friend class MyGraphicsPixmapItem;
  struct Row {
    int top;
    int first;  // its first item; the row's items are the shown ones from there
  };
  int fittingColumns() const;
  int sectionOf(int index) const;
  void placeNext(int index);
  void updateSceneRect();
  void layoutAll();

  QGraphicsScene *scene_;
  std::vector<MyGraphicsPixmapItem *> items_;
  std::vector<Section> sections_;
  std::vector<SectionHeaderItem *> headers_;   // one per section, hidden while empty
  std::vector<QRect> cells_;                   // per item; empty when hidden
  std::vector<Row> rows_;
  QSize itemSize_{-1, -1};
  int columns_ = 0;
  // Where the next shown item goes.
  int cursorSection_ = -1, cursorColumn_ = 0, cursorTop_ = 0;
};
