// The main window: the program's one window, leading the user through its steps.
//
//   0 choose a card      1 scanning      2 results, previews being made      3 results
//   4 recovering         5 formatting    6 testing
//
// The window conducts: it owns the step, decides which buttons are shown and enabled, and
// acts on the engine's reports, which reach it on the user-interface thread through the
// bridge. What each step does lives in its own class: the card list (ChooseCardPage), the
// progress page of the long operations (ProgressPage), the found files with their marks,
// filters and previews (ResultsPage, with its PreviewPipeline), formatting and testing
// (CardTools) and the recovery of the marked files (RecoveryRun). The window keeps at most one
// single-node recovery in the engine at a time and hands its end to whichever asked for it.
// The window's frame (its look, the bottom bar, the menus, the Help menu's dialogs) is built
// in mainwindowframe.cpp.
#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "front/vkengine.h"
#include "previewpipeline.h"
#include "recoveryrun.h"
#include "resultspage.h"
#include "resultviews.h"

namespace Ui {
class MainWindow;
}

class QAction;
class QLabel;
class QMenu;
class QSlider;
class QPushButton;
class Dialogs;
class EngineApi;
class CardTools;
class ChooseCardPage;
class ProgressPage;
class MediaTreeModel;
class NodeTreeModel;
class PrefsDialog;
class ResultsFilterBar;
class LargeViewDialog;

// What the window needs of the program around it.
struct MainWindowServices {
  EngineApi *engine = nullptr;
  Dialogs *dialogs = nullptr;
  QString language;
  bool canFormat = true;                // root, or the disk service
  std::function<void()> showHelp;       // the help page
  std::function<void()> quit;           // File > Exit, once the window agreed
  // Shows a folder in the desktop's file manager; false when nothing answered.
  std::function<bool(const QString &)> openFolder;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  enum Step {
    kStepChoose = 0,
    kStepScanning = 1,
    kStepPreviews = 2,
    kStepResults = 3,
    kStepRecovering = 4,
    kStepFormatting = 5,
    kStepTesting = 6,
  };

  explicit MainWindow(MainWindowServices services, QWidget *parent = nullptr);
  ~MainWindow() override;

  int step() const { return step_; }
  // True while an operation of the window runs (steps 1, 2, 4, 5, 6) or the engine is busy:
  // the window then refuses to close.
  bool isBusy();
  // Removes the engine observers; nothing more reaches the window afterwards.
  void detachFromEngine();
  // Lists a card image file and selects it once the media list has reloaded.
  void addCardFileAndSelect(const QString &path);
  // True while a card file added is not yet listed and chosen.
  bool isChoosingCard() const;
  // The listed cards, one line each, the chosen one marked with "*".
  QStringList listedCards() const;

  // The results page, and what tests reach of it.
  ResultsPage *results() const { return results_.get(); }
  void setResultViews(ResultView *thumbs, ResultView *list) { results_->setResultViews(thumbs, list); }
  void setPreviewMaker(PreviewMaker *maker) { results_->setPreviewMaker(maker); }
  ResultView *thumbsView() const { return results_->thumbsView(); }
  ResultView *listView() const { return results_->listView(); }
  NodeTreeModel *nodesModel() const { return results_->nodesModel(); }
  const std::shared_ptr<VK::Scan> &currentScan() const { return results_->currentScan(); }
  QSize thumbnailSize() const { return results_->thumbnailSize(); }
  ResultsFilterBar *filterBar() const { return results_->filterBar(); }
  const std::vector<ResultInfo> &resultInfos() const { return results_->resultInfos(); }
  // Opens the large view on a result; null when index is no shown result.
  LargeViewDialog *openLargeView(int index) { return results_->openLargeView(index); }
  LargeViewDialog *largeView() const { return results_->largeView(); }
  MediaTreeModel *mediaModel() const;
  Ui::MainWindow *form() const { return ui; }
  QAction *action(const QString &objectName) const;
  // The name of the card chosen, empty when none is.
  QString selectedDiskName() const;

 public slots:
  void engineMediaListWillReload();
  void engineMediaListDidReload();
  void engineMediaTestDidFinish(int status, const QString &errorMessage, quint64 numBadBlocks);

  void on_leftButton_clicked();
  void on_rightButton_clicked();
  void on_secureFormatButton_clicked();
  void on_testButton_clicked();
  void on_selectAllButton_clicked();
  void on_deselectAllButton_clicked();

  void updateUI();
  void progressUpdate();
  void mediaItemDoubleClicked();
  void refreshDrivesMenuAction();
  void addFileToScanMenuAction();
  // Saves the chosen card into an image file (clonedialog.h).
  void saveCardImageMenuAction();
  void viewAsThumbsAction();
  void viewAsTreeAction();
  void viewAsListAction();
  void viewThumbsSmall();
  void viewThumbsMedium();
  void viewThumbsLarge();
  void zoomValueChanged(int value);
  void preferences();
  void showHelp();
  void showAcknowledgements();
  void checkForUpdatesAction();
  void aboutMenuAction();
  void exitMenuAction();

 protected:
  void customEvent(QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  void setStep(int n);
  void reloadScans(bool rebuild);
  void previewsFinished();
  void recoveryWorking(const QString &name, int done);
  void recoveryEnded();
  // Done: back to the cards, the card still chosen.
  void leaveResults();
  // True while the engine copies a file for the previews or the recovery.
  bool copyingNode() const { return results_->previews()->copying() || recovery_->copying(); }
  std::shared_ptr<VK::Disk> selectedDisk() const;
  void setButtonImage(QPushButton *button, const QString &name);
  void formatCard(bool secure);
  void showScanFailure(int status);
  // While an operation runs: asks whether to stop it and quit, and stops it when the user
  // agrees.
  bool agreeToQuitWhileBusy();
  void buildMenus();
  void buildBottomBar();
  void applyStyle();
  QPixmap bannerPixmap() const;
  void setZoom(ResultsPage::Zoom zoom);
  void showView(ResultsPage::View view);
  void restoreViewSettings();

  Ui::MainWindow *ui;
  MainWindowServices services_;
  EngineApi *engine_;
  Dialogs *dialogs_;
  std::unique_ptr<ChooseCardPage> cards_;
  std::unique_ptr<ProgressPage> progress_;
  std::unique_ptr<CardTools> cardTools_;
  std::unique_ptr<ResultsPage> results_;
  RecoveryRun *recovery_ = nullptr;
  int step_ = kStepChoose;
  QTimer idleWatch_;
  PrefsDialog *prefsDialog_ = nullptr;
  QSlider *zoomSlider_ = nullptr;
  QWidget *zoomWidget_ = nullptr;
  QWidget *viewWidget_ = nullptr;
  QPushButton *gridButton_ = nullptr;
  QPushButton *listButton_ = nullptr;
  QMenu *debugMenu_ = nullptr;
  QAction *addFileAction_ = nullptr, *refreshAction_ = nullptr;
  QAction *thumbsAction_ = nullptr, *treeAction_ = nullptr, *listAction_ = nullptr;
  QAction *smallAction_ = nullptr, *mediumAction_ = nullptr, *largeAction_ = nullptr;
  bool observing_ = false;
  bool quitting_ = false;  // the user chose Stop and Quit
};
