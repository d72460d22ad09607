// The page where the user chooses a card: the list of cards and card files, the card chosen
// (kept across reloads of the list), the hint when no card is listed, and adding a card file.
//
// The page lives in the main window's form; the window decides which buttons it shows.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <memory>

#include "front/vkengine.h"

namespace Ui {
class MainWindow;
}
class Dialogs;
class EngineApi;
class MediaTreeModel;
class QLabel;
class QWidget;

class ChooseCardPage {
  Q_DECLARE_TR_FUNCTIONS(MainWindow)

 public:
  ChooseCardPage(Ui::MainWindow *ui, EngineApi *engine, Dialogs *dialogs, QWidget *window);

  MediaTreeModel *model() const { return model_; }
  std::shared_ptr<VK::Disk> selectedDisk() const;
  QString selectedDiskName() const;
  // The chosen card as the list shows it ("camera.img", "CAMERA (sdb1)"); empty when none is.
  QString selectedListName() const;
  bool hasSelection() const;
  // The listed cards, one line each, the chosen one marked with "*".
  QStringList listedCards() const;
  // True while a card file added is not yet listed and chosen.
  bool isChoosingCard() const { return !preselectPath_.isEmpty(); }

  // Takes the engine's new list of cards; the card chosen stays chosen.
  void reload();
  // Lists a card image file and chooses it once the list has reloaded; a file that cannot be
  // a card is refused with its reason.
  void addCardFile(const QString &path);
  // Why a file cannot be scanned as a card; empty when it can be tried.
  static QString cardFileRefusal(const QString &path);

 private:
  Ui::MainWindow *ui_;
  EngineApi *engine_;
  Dialogs *dialogs_;
  QWidget *window_;
  MediaTreeModel *model_ = nullptr;
  QLabel *noCardsLabel_ = nullptr;
  QString preselectPath_;
};
