// LUZoomWidget: the holder of the zoom slider, with a small picture frame at its left end, a
// large one at its right end and a thin line between them under the slider.
#pragma once

#include <QWidget>

class LUZoomWidget : public QWidget {
  Q_OBJECT
 public:
  explicit LUZoomWidget(QWidget *parent = nullptr);

 protected:
  void paintEvent(QPaintEvent *event) override;
};
