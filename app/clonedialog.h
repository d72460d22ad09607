// Saving a card into an image file from the window: the progress of the clone (pass, bytes
// saved and bad, bad areas, read rate and estimate), Stop, and at the end what happened, with
// the offer to scan the image. The clone itself is the engine's; the image's map lies beside it,
// so saving again into the same image goes on where it stopped.
#pragma once

#include <QDialog>
#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>

#include "engineapi.h"

class Dialogs;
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
  // figures: what the engine reports at the end (size 0 when the clone did not get as far as
  // the image).
  void cloneFinished(int status, const QString &summary, const VKCloneProgress &figures);
  // The end's figures in the window's language and units; empty without figures.
  QString endFiguresText(const VKCloneProgress &figures) const;
  // Shows a text of the figures' line and grows the dialog to its wrapped lines: a top-level
  // dialog does not follow the height its wrapped labels need on its own.
  void setFigures(const QString &text);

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

// The offer to save a failing card into an image file first. Two signs of a dying card lead to
// it: a scan that meets slow reads (the engine's "VKEngineScanDidReadSlowly", while the scan
// goes on), and a scan that ends with parts of the card unreadable (status -34). Either way the
// user is asked once per card in this run of the program, in one question that names every
// sign seen so far: a user who declined is not asked again when the scan ends. Image files are
// copies already and are not offered.
class SlowCardOffer : public QObject {
  Q_OBJECT

 public:
  // saveCard opens the saving of the chosen card (the one being scanned). The engine api and
  // the dialogs must outlive the offer.
  SlowCardOffer(EngineApi *engine, Dialogs *dialogs, QWidget *window, std::function<void()> saveCard);
  ~SlowCardOffer() override;

  // Whether the card at this path was offered already.
  bool offered(const QString &path) const { return offered_.contains(path); }
  // A scan of the card at path ended with unreadable bytes: the offer, unless made already.
  void unreadableParts(const QString &path, qint64 bytes);

 protected:
  void customEvent(QEvent *event) override;

 private:
  void slowReads(const QString &path, qint64 count, qint64 unreadable);
  // Asks; true when the user chose to save the card.
  bool ask(const QString &path, qint64 slowReads, qint64 unreadable, bool scanRunning);

  EngineApi *engine_;
  Dialogs *dialogs_;
  QWidget *window_;
  std::function<void()> saveCard_;
  QSet<QString> offered_;
  QHash<QString, qint64> slowReads_;  // per card, as the last notice counted them
};
