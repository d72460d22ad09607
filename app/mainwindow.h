// The main window: the program's one window, leading the user through its steps.
//
//   0 choose a card      1 scanning      2 results, previews being made      3 results
//   4 recovering         5 formatting    6 testing
//
// The window conducts: it owns the step, decides which buttons are shown and enabled, and
// acts on the engine's reports, which reach it on the user-interface thread through the
// bridge. What each step does lives in its own class: the card list (ChooseCardPage), the
// progress page of the long operations (ProgressPage), formatting and testing (CardTools), the
// previews (PreviewPipeline) and the recovery of the marked files (RecoveryRun), the last two
// each with their own queue. The window keeps at most one single-node recovery in the engine
// at a time and hands its end to whichever asked for it.
#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "front/vkengine.h"
#include "previewpipeline.h"
#include "recoveryrun.h"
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
class NodeTreeNode;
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
  // The pages of the results: the same files as a tree, as thumbnails, as a list.
  enum ResultsPage { kTreePage = 0, kThumbsPage = 1, kListPage = 2 };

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

  // The result views' places, for the thumbnail and list views to take.
  void setResultViews(ResultView *thumbs, ResultView *list);
  void setPreviewMaker(PreviewMaker *maker);
  ResultView *thumbsView() const { return thumbsView_; }
  ResultView *listView() const { return listView_; }
  MediaTreeModel *mediaModel() const;
  NodeTreeModel *nodesModel() const { return nodesModel_; }
  const std::shared_ptr<VK::Scan> &currentScan() const { return currentScan_; }
  Ui::MainWindow *form() const { return ui; }
  QAction *action(const QString &objectName) const;
  // The name of the card chosen, empty when none is.
  QString selectedDiskName() const;
  QSize thumbnailSize() const;
  ResultsFilterBar *filterBar() const { return filterBar_; }
  // The found files in the order shown, with what is known of each.
  const std::vector<ResultInfo> &resultInfos() const { return resultInfos_; }
  // Opens the large view on a result; null when index is no shown result.
  LargeViewDialog *openLargeView(int index);
  LargeViewDialog *largeView() const;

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
  void thumbsSelectionChanged();
  void listSelectionChanged();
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
  QString leftOutNote();
  struct ResultItem {
    NodeTreeNode *node;
    int index;
  };

  void setStep(int n);
  void clearResults();
  void reloadScans(bool rebuild);
  void showResults();
  void setThumbnailSize(bool regenerate, int width, int height);
  void showPreview(int index, const Thumbnail &picture, const ImageInfo &info);
  void dropPreviews();
  void previewsFinished();
  void recoveryWorking(const QString &name, int done);
  void recoveryEnded();
  // Done: back to the cards, the card still chosen.
  void leaveResults();
  // True while the engine copies a file for the previews or the recovery.
  bool copyingNode() const { return previews_->copying() || recovery_->copying(); }
  std::shared_ptr<VK::Disk> selectedDisk() const;
  QPixmap makePlaceholder(const QString &text) const;
  QPixmap placeholderFor(const ResultInfo &info, bool undecodable);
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
  int markedCount() const;
  qint64 markedBytes() const;
  void checkSizeAction(QAction *chosen);
  void applyFilters();
  void restoreViewSettings();
  void setResultMark(int index, bool marked);
  QImage fullPicture(int index, QSize size) const;

  Ui::MainWindow *ui;
  MainWindowServices services_;
  EngineApi *engine_;
  Dialogs *dialogs_;
  std::unique_ptr<ChooseCardPage> cards_;
  std::unique_ptr<ProgressPage> progress_;
  std::unique_ptr<CardTools> cardTools_;
  NodeTreeModel *nodesModel_ = nullptr;
  ResultView *thumbsView_ = nullptr;
  ResultView *listView_ = nullptr;
  PreviewMaker *thumber_ = nullptr;
  PreviewPipeline *previews_ = nullptr;
  RecoveryRun *recovery_ = nullptr;
  std::shared_ptr<VK::Scan> currentScan_;
  QString scannedCardName_;  // the card scanned, as the card list showed it
  std::vector<ResultItem> resultItems_;
  std::vector<ResultInfo> resultInfos_;           // per result item
  std::vector<ThumbsView::Section> resultSections_;
  ResultsFilterBar *filterBar_ = nullptr;
  QPointer<LargeViewDialog> largeView_;
  int step_ = kStepChoose;
  QTimer idleWatch_;
  QPixmap noPreviewPixmap_, loadingPixmap_;
  QPixmap moviePixmap_, soundPixmap_, undecodableMoviePixmap_;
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
