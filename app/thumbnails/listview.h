// ListView: the found files as rows, each with its preview and the four lines of its
// ResultInfo. Rows are the item height plus 16 pixels; even rows are bare, odd rows shaded,
// marked rows green with white text; the row with the keyboard focus is framed. Hidden rows
// take no place. Rows may be grouped in sections, as in the grid: each section's shown rows
// follow a header line with its title, and a section with no shown row has no header. A
// click finds its row by a binary search over the rows' tops.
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
  // The sections of the rows to come (or of those there, laid out again); first ascending.
  void setSections(std::vector<ResultSection> sections);
  const std::vector<ResultSection> &sections() const { return sections_; }
  // Scene rectangle of the header of section s; empty when none of its rows is shown.
  QRect headerRect(int section) const;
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
  std::vector<int> top_;        // per shown row: its top in the scene
  std::vector<ResultSection> sections_;
  std::vector<SectionHeaderItem *> headers_;  // one per section, hidden while empty
  int cursorSection_ = -1;      // the section of the last shown row
  int nextTop_ = 0;             // where the next shown row goes
  QSize itemSize_{-1, -1};
  int rowWidth_ = 0;
};
