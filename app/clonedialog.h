// Saving a card into an image file from the window: the progress of the clone (pass, bytes
// saved and bad, bad areas, read rate and estimate), Stop, and at the end what happened, with
// the offer to scan the image. The clone itself is the engine's; the image's map lies beside it,
// so saving again into the same image goes on where it stopped.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

#include "engineapi.h"

class QDialogButtonBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

class CloneDialog : public QDialog {
  Q_OBJECT

 public:
  // Starts the clone of disk into imagePath at once. The engine api must outlive the dialog.
  CloneDialog(EngineApi *engine, const VK::Disk &disk, const QString &imagePath, QWidget *parent = nullptr);
  ~CloneDialog() override;

  // The texts shown, for tests.
  QString statusText() const;
  bool finished() const { return finished_; }
  int status() const { return status_; }

 signals:
  // The user asked to scan the saved image.
  void scanImageRequested(const QString &imagePath);

 private slots:
  void poll();
  void stopOrClose();
  void scanImage();

 private:
  static void observe(const char *name, CXObject *info, void *data);
  void cloneFinished(int status, const QString &summary);

  EngineApi *engine_;
  QString imagePath_;
  QLabel *title_;
  QLabel *figures_;
  QProgressBar *bar_;
  QPushButton *stopButton_;
  QDialogButtonBox *buttons_;
  QTimer *timer_;
  bool finished_ = false;
  int status_ = 0;
};
