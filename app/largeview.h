// The large view: one found file, fitted to the dialog, with everything known about it.
//
// Left and right (or the buttons) step to the previous and next shown item, Space or the
// check box marks it, Esc closes. The dialog asks its owner for each item through a source,
// so that it works on whatever the window shows.
#pragma once

#include <QDialog>
#include <functional>

#include "compactpicture.h"
#include "resultinfo.h"

class QCheckBox;
class QLabel;
class QPushButton;

struct LargeViewSource {
  std::function<int()> count;
  std::function<bool(int)> isShown;
  std::function<Thumbnail(int)> picture;
  // The picture decoded again at the size asked for (a photo's own pixels rather than its
  // preview); null where there is none, and the preview is shown instead.
  std::function<QImage(int, QSize)> fullPicture;
  std::function<ResultInfo(int)> info;
  std::function<bool(int)> isMarked;
  std::function<void(int, bool)> setMarked;
};

class LargeViewDialog : public QDialog {
  Q_OBJECT
 public:
  LargeViewDialog(LargeViewSource source, QWidget *parent = nullptr);

  int current() const { return current_; }
  void showItem(int index);
  void step(int direction);
  // The picture as it is drawn (for tests and screenshots).
  QPixmap shownPicture() const { return shown_; }

 signals:
  void currentChanged(int index);

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  int neighbour(int direction) const;
  void updatePicture();

  LargeViewSource source_;
  int current_ = -1;
  QLabel *picture_;
  QLabel *details_;
  QCheckBox *mark_;
  QPushButton *previous_, *next_;
  QPixmap shown_;
  QImage full_;       // the current item's picture as decoded for the view
  int fullIndex_ = -1;
};
