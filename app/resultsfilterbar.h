// The bar over the results: which kinds of file are shown, whether damaged files are, and how
// many items that leaves.
#pragma once

#include <QBitArray>
#include <QWidget>
#include <vector>

#include "resultinfo.h"

class QCheckBox;
class QComboBox;
class QLabel;

class ResultsFilterBar : public QWidget {
  Q_OBJECT
 public:
  enum KindChoice { kAll = 0, kPhotos = 1, kMovies = 2, kSound = 3 };

  explicit ResultsFilterBar(QWidget *parent = nullptr);

  int kindChoice() const;
  void setKindChoice(int choice);
  bool showsDamaged() const;
  void setShowsDamaged(bool show);

  // Whether an item passes the filters.
  bool shows(const ResultInfo &info) const;
  // One bit per item, set for the items the filters hide.
  QBitArray hiddenBits(const std::vector<ResultInfo> &infos) const;
  // "4 of 123 items", or "123 items" when nothing is hidden.
  void setCounts(int shown, int total);
  QString countText() const;

  QComboBox *kindBox() const { return kind_; }
  QCheckBox *damagedBox() const { return damaged_; }

 signals:
  void filterChanged();

 private:
  QComboBox *kind_;
  QCheckBox *damaged_;
  QLabel *count_;
};
