// The results page: the files a scan found, as thumbnails, as a list or as the catalog's tree,
// with the user's marks, the filters, the large view and the previews being made. It holds the
// scan shown and the results built on it, and what the end of a recovery does to them (the
// recovered files lose their marks, the summary is shown).
//
// The page lives in the main window's form; the window decides which step is shown and which
// buttons are enabled, and hears back through the page's hooks.
#pragma once

#include <QCoreApplication>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "front/vkengine.h"
#include "recoveryrun.h"
#include "resultviews.h"

namespace Ui {
class MainWindow;
}
class Dialogs;
class EngineApi;
class LargeViewDialog;
class NodeTreeModel;
class NodeTreeNode;
class PreviewPipeline;
class ResultsFilterBar;
class QWidget;

class ResultsPage {
  Q_DECLARE_TR_FUNCTIONS(MainWindow)

 public:
  // The views of the results: the same files as a tree, as thumbnails, as a list.
  enum View { kTreeView = 0, kThumbsView = 1, kListView = 2 };
  // The thumbnail sizes of the zoom, small to large.
  enum Zoom { kZoomSmall = 0, kZoomMedium = 1, kZoomLarge = 2 };
  // What the window hears of the page.
  struct Hooks {
    std::function<void()> changed;            // marks, filters or items changed
    std::function<void()> previewsStarted;    // previews are being made
    std::function<void()> previewsFinished;   // every preview made, or none wanted
    std::function<bool()> otherCopyInFlight;  // the engine copies a file for someone else
    std::function<bool(const QString &)> openFolder;  // the desktop's file manager
  };
  // What the user chose in the summary at the end of a recovery.
  enum class AfterRecovery { Stay, Leave };
  // What a reload of the scans did to the results shown.
  enum class ScanReload { Kept, Dropped };

  ResultsPage(Ui::MainWindow *ui, EngineApi *engine, Dialogs *dialogs, QWidget *window,
              Hooks hooks);
  ~ResultsPage();

  // The places of the thumbnail and list views, and the maker of previews (tests put
  // stand-ins there).
  void setResultViews(ResultView *thumbs, ResultView *list);
  void setPreviewMaker(PreviewMaker *maker);
  ResultView *thumbsView() const { return thumbsView_; }
  ResultView *listView() const { return listView_; }
  NodeTreeModel *nodesModel() const { return nodesModel_; }
  ResultsFilterBar *filterBar() const { return filterBar_; }
  PreviewPipeline *previews() const { return previews_; }
  QSize thumbnailSize() const;

  const std::shared_ptr<VK::Scan> &currentScan() const { return currentScan_; }
  // The found files in the order shown, with what is known of each.
  const std::vector<ResultInfo> &resultInfos() const { return resultInfos_; }
  int count() const;
  int markedCount() const;
  qint64 markedBytes() const;
  // "3 of 5 items marked (12 KB)".
  QString markedText() const;
  // After a scan: how many small pictures and short recordings it left out, and how to keep
  // them; empty when none were.
  QString leftOutNote() const;

  // The card about to be scanned, as the card list shows it: the recovery folder is named
  // after it.
  void setCardName(const QString &name) { cardName_ = name; }
  // Takes the engine's scans again. rebuild: the scan just ended, its tree is built anew.
  // scanning: a scan runs (its catalog is not read). busy: previews or a recovery work on the
  // results, which are then kept whatever happened to their scan.
  ScanReload reloadScans(bool rebuild, bool scanning, bool busy);
  // Lays out the scan's found files and starts their previews; false when it found none.
  bool showResults();
  // Drops the results and the scan.
  void clear();
  // Previews of every item again at another size (the zoom).
  void setZoom(Zoom zoom);
  // Stops the previews (the user's Stop): the items queued give up theirs.
  void stopPreviews();
  void dropPreviews();
  // The engine has ended a copy the previews asked for.
  void previewCopied(int status, const QString &path);
  void showView(View view);
  View view() const;

  void markAll(bool marked);
  LargeViewDialog *openLargeView(int index);
  LargeViewDialog *largeView() const;
  void scrollToTop();

  // Recover: the marked files and their folder, once the user chose where; false when the
  // card is gone or the user did not choose.
  bool askRecovery(std::vector<RecoveryRun::Item> *items, QString *destination);
  // The run has ended: the recovered files lose their marks, the others keep them, and
  // unless quiet the summary says what happened.
  AfterRecovery recoveryEnded(const RecoveryRun &run, bool quiet);
  // Done: true when nothing marked is left, or the user agrees to leave marked files.
  bool agreeToLeave();

 private:
  struct ResultItem {
    NodeTreeNode *node;
    int index;
  };

  void setThumbnailSize(bool regenerate, QSize size);
  void showPreview(int index, const Thumbnail &picture, const ImageInfo &info);
  QPixmap makePlaceholder(const QString &text) const;
  QPixmap placeholderFor(const ResultInfo &info, bool undecodable);
  void applyFilters();
  void setMarks(const QBitArray &marks);
  void setResultMark(int index, bool marked);
  QBitArray marks() const;
  QImage fullPicture(int index, QSize size) const;
  void changed();

  Ui::MainWindow *ui_;
  EngineApi *engine_;
  Dialogs *dialogs_;
  QWidget *window_;
  Hooks hooks_;
  NodeTreeModel *nodesModel_ = nullptr;
  ResultView *thumbsView_ = nullptr;
  ResultView *listView_ = nullptr;
  PreviewMaker *thumber_ = nullptr;
  PreviewPipeline *previews_ = nullptr;
  ResultsFilterBar *filterBar_ = nullptr;
  QPointer<LargeViewDialog> largeView_;
  std::shared_ptr<VK::Scan> currentScan_;
  QString cardName_;
  std::vector<ResultItem> resultItems_;
  std::vector<ResultInfo> resultInfos_;  // per result item
  std::vector<ThumbsView::Section> resultSections_;
  QPixmap noPreviewPixmap_, loadingPixmap_;
  QPixmap moviePixmap_, soundPixmap_, undecodableMoviePixmap_;
};

// The thumbnail size of a zoom step.
QSize zoomThumbnailSize(ResultsPage::Zoom zoom);
