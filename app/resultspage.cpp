// The results page (see resultspage.h).
#include "resultspage.h"

#include <QBitArray>
#include <QBuffer>
#include <QDir>
#include <QHeaderView>
#include <QImageReader>
#include <QLocale>
#include <QSettings>
#include <deque>

#include "dialogs.h"
#include "engineapi.h"
#include "largeview.h"
#include "placeholder.h"
#include "previewpipeline.h"
#include "resultgroups.h"
#include "resultsfilterbar.h"
#include "statustext.h"
#include "thumbjob.h"
#include "treemodels.h"
#include "ui_mainwindow.h"

// Each step doubles the width and height of the one below it, always at 4:3; any value but Small
// or Large, Medium included, gets 180x135.
QSize zoomThumbnailSize(ResultsPage::Zoom zoom) {
  switch (zoom) {
    case ResultsPage::kZoomSmall: return {90, 67};
    case ResultsPage::kZoomLarge: return {360, 270};
    default: return {180, 135};
  }
}

// The order of construction matters: the preview pipeline exists before setPreviewMaker() hands it
// a maker, and the views are placed while no maker is set, so both take the medium size.
ResultsPage::ResultsPage(Ui::MainWindow *ui, EngineApi *engine, Dialogs *dialogs,
                         QWidget *window, Hooks hooks)
    : ui_(ui), engine_(engine), dialogs_(dialogs), window_(window), hooks_(std::move(hooks)) {
  nodesModel_ = new NodeTreeModel(engine_, {tr("Name"), tr("Size")}, window_);
  ui_->nodesTreeView->setModel(nodesModel_);
  ui_->nodesTreeView->header()->setStretchLastSection(false);
  ui_->nodesTreeView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  ui_->nodesTreeView->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  ui_->nodesTreeView->header()->resizeSection(1, 100);
  // Any selection change in the tree view reaches the window through the changed hook.
  QObject::connect(ui_->nodesTreeView->selectionModel(), &QItemSelectionModel::selectionChanged,
                   window_, [this] { changed(); });

  filterBar_ = new ResultsFilterBar(ui_->resultsPage);
  // Inserted at index 0 of the page's layout, so the bar sits above the stacked views.
  ui_->resultsPageLayout->insertWidget(0, filterBar_);
  QObject::connect(filterBar_, &ResultsFilterBar::filterChanged, window_,
                   [this] { applyFilters(); });

  previews_ = new PreviewPipeline(engine_, window_);
  QObject::connect(previews_, &PreviewPipeline::previewReady, window_,
                   [this](int index, const Thumbnail &picture, const ImageInfo &info) {
                     showPreview(index, picture, info);
                   });
  QObject::connect(previews_, &PreviewPipeline::finished, window_, [this] {
    if (hooks_.previewsFinished) hooks_.previewsFinished();
  });
  setResultViews(new ThumbsResultView, new ListResultView);
  // However small the window, the results keep room for one row of pictures under its heading.
  ui_->resultsStackedWidget->setMinimumHeight(zoomThumbnailSize(kZoomMedium).height() +
                                              3 * ui_->resultsStackedWidget->fontMetrics().height());
  // thumber_ is still null at this point, so thumbnailSize() gives the medium size and the first
  // maker starts at it.
  setPreviewMaker(new ThumberPreviewMaker(window_, engine_));
}

// Clearing drops the previews, closes the large view and releases the tree model's root and the
// scan.
ResultsPage::~ResultsPage() { clear(); }

void ResultsPage::changed() {
  if (hooks_.changed) hooks_.changed();
}

QSize ResultsPage::thumbnailSize() const {
  // Until a maker is set, the medium zoom's size stands in.
  return thumber_ ? thumber_->size() : zoomThumbnailSize(kZoomMedium);
}

void ResultsPage::setResultViews(ResultView *thumbs, ResultView *list) {
  // The old view's widget is deleted before the new one is added, so each page only ever holds the
  // newest view.
  auto place = [](QWidget *page, ResultView *old, ResultView *view) {
    if (old) delete old->widget();
    page->layout()->addWidget(view->widget());
  };
  place(ui_->thumbsPage, thumbsView_, thumbs);
  place(ui_->listViewPage, listView_, list);
  thumbsView_ = thumbs;
  listView_ = list;
  QSize size = thumbnailSize();
  thumbsView_->setItemSize(size);
  listView_->setItemSize(size);
  // A mark made in one view shows in the other.
  thumbsView_->setMarksChangedHandler([this] { setMarks(marks()); });
  listView_->setMarksChangedHandler([this] {
    QBitArray bits(listView_->count());
    for (int i : listView_->markedIndices()) bits.setBit(i);
    setMarks(bits);
  });
  thumbsView_->setOpenHandler([this](int index) { openLargeView(index); });
  listView_->setOpenHandler([this](int index) { openLargeView(index); });
}

void ResultsPage::setPreviewMaker(PreviewMaker *maker) {
  // The size is read before the old maker goes, so a new maker keeps the current zoom; deleteLater
  // defers the old maker's deletion to the event loop.
  QSize size = thumbnailSize();
  if (thumber_) thumber_->deleteLater();
  thumber_ = maker;
  thumber_->setParent(window_);
  thumber_->setSize(size);
  previews_->setMaker(thumber_);
}

// ---- The scan and its results -------------------------------------------------------------------

ResultsPage::ScanReload ResultsPage::reloadScans(bool rebuild, bool scanning, bool busy) {
  VK::ScanList scans = engine_->copyScans();
  if (currentScan_) {
    for (const auto &scan : scans) {
      // A scan is the same only when both key and serial match; the fresh copy replaces the old
      // pointer so its readiness is current.
      if (scan && scan->key == currentScan_->key && scan->serial == currentScan_->serial) {
        // The same scan: follow its readiness (a card pulled out), keep the tree.
        currentScan_ = scan;
        if (!rebuild) return ScanReload::Kept;
        break;
      }
    }
  }
  // A running scan is not read: its catalog is being written on the command thread.
  if (!rebuild && scanning) return ScanReload::Kept;
  // Traced cases: the shown scan still listed and no rebuild gives Kept at once; a shown scan gone
  // while busy keeps the stale results; gone and not busy gives Dropped and a tree built on the
  // first scan; rebuild gives Kept with a new tree.
  ScanReload reload = ScanReload::Kept;
  if (!rebuild && currentScan_) {
    // The scan shown is gone. Results built on it cannot be kept.
    if (busy) return ScanReload::Kept;
    reload = ScanReload::Dropped;
  }
  // Everything built on the previous scan goes before the new tree is made.
  clear();
  // Only the first scan the engine lists is shown; with none, the page stays empty and reports
  // Dropped.
  currentScan_ = scans.empty() ? nullptr : scans.front();
  if (!currentScan_) return ScanReload::Dropped;
  // The root gets only the scan's top-level children, and null children are skipped; the root is
  // flagged loaded because its children were just added.
  auto *root = new NodeTreeNode();
  for (const auto &child : engine_->copyScanChildren(*currentScan_))
    if (child) root->addChild(new NodeTreeNode(child));
  root->loaded = true;
  nodesModel_->setRoot(root);
  nodesModel_->setScan(currentScan_);
  return reload;
}

bool ResultsPage::showResults() {
  auto *root = static_cast<NodeTreeNode *>(nodesModel_->root());
  if (!root) return false;
  // The whole tree is loaded so that collection reaches every file, not only the folders the user
  // opened.
  nodesModel_->loadAll(root);
  // With this setting off, no previews are queued: every item shows its kind's placeholder and
  // previewsFinished fires at once.
  const bool generate = QSettings().value(QStringLiteral("GenerateThumbnails"), true).toBool();

  // The card's folders first, then the files found by their content alone; each file once.
  ArrangedResults arranged = arrangeResults(collectFoundFiles(root, engine_->copyFileExtensions()));
  resultItems_.clear();
  resultInfos_ = std::move(arranged.infos);
  resultSections_.clear();
  // Each item's index is its position, so it is also its place in resultInfos_, in both views and
  // in the mark bits.
  for (const FoundFile &f : arranged.files)
    resultItems_.push_back({f.node, static_cast<int>(resultItems_.size())});
  // A section starts at its group's first item and carries its title.
  for (const ResultGroup &g : arranged.groups) resultSections_.push_back({g.first, g.title});
  // With nothing found, false returns before any preview is started.
  if (resultItems_.empty()) return false;
  // The size stays the same; only the items and previews are rebuilt.
  setThumbnailSize(generate, thumbnailSize());
  return true;
}

void ResultsPage::clear() {
  dropPreviews();
  ui_->nodesTreeView->clearSelection();
  resultItems_.clear();
  resultInfos_.clear();
  resultSections_.clear();
  // The large view deletes itself on close, which leaves the QPointer null.
  if (largeView_) largeView_->close();
  if (thumbsView_) thumbsView_->clearItems();
  if (listView_) listView_->clearItems();
  if (nodesModel_) {
    nodesModel_->setRoot(nullptr);
    nodesModel_->setScan(nullptr);
  }
  currentScan_.reset();
}

void ResultsPage::setZoom(Zoom zoom) {
  const QSize size = zoomThumbnailSize(zoom);
  // Choosing the size already in use does nothing.
  if (thumbnailSize() == size) return;
  if (!resultItems_.empty()) {
    // With results shown, every preview is made again at the new size.
    setThumbnailSize(true, size);
    return;
  }
  // Nothing shown yet: the size waits for the next results.
  thumber_->setSize(size);
  thumbsView_->setItemSize(size);
  listView_->setItemSize(size);
}

void ResultsPage::setThumbnailSize(bool regenerate, QSize size) {
  dropPreviews();
  // The maker's size must be set first: makePlaceholder() below reads it through thumbnailSize().
  thumber_->setSize(size);
  // The cached placeholders are cleared because they were drawn at the old size; the movie and
  // sound ones are redrawn lazily by placeholderFor().
  noPreviewPixmap_ = QPixmap();
  loadingPixmap_ = QPixmap();
  moviePixmap_ = soundPixmap_ = undecodableMoviePixmap_ = QPixmap();
  thumbsView_->clearItems();
  listView_->clearItems();
  // The window hears of the emptied views before they are refilled.
  changed();
  thumbsView_->setItemSize(size);
  listView_->setItemSize(size);
  noPreviewPixmap_ = makePlaceholder(tr("No Preview Available"));
  loadingPixmap_ = makePlaceholder(tr("Loading Preview"));

  thumbsView_->setSections(resultSections_);
  listView_->setSections(resultSections_);
  std::deque<PreviewPipeline::Item> queue;
  for (const ResultItem &item : resultItems_) {
    // An item with no info of its own gets its node's name and size, with -1 for the unknown width
    // and height.
    const ResultInfo info = size_t(item.index) < resultInfos_.size()
                                ? resultInfos_[size_t(item.index)]
                                : ResultInfo{item.node->name(), item.node->size(), -1, -1, {}, {}};
    // An item is queued only when regenerating, when its node has an engine node and when the
    // maker accepts it; queued items show "Loading Preview", and every other item shows its kind's
    // placeholder.
    bool queued = regenerate && item.node->node() && thumber_->accepts(*item.node->node());
    const QPixmap picture = queued ? loadingPixmap_ : placeholderFor(info, false);
    thumbsView_->addItem(picture, info);
    listView_->addItem(picture, info);
    // The queue carries each item's index, which comes back in previewReady to say which item the
    // picture belongs to.
    if (queued) queue.push_back({item.node, item.index});
  }
  // Filters are applied after the items exist, so the hidden bits match the new list.
  applyFilters();
  // Previews are made under the workspace's "thumbs" folder; without regeneration the window is
  // told at once that previews are finished.
  if (regenerate) {
    if (hooks_.previewsStarted) hooks_.previewsStarted();
    previews_->start(std::move(queue),
                     QDir(engine_->currentWorkspace()).filePath(QStringLiteral("thumbs")));
  } else if (hooks_.previewsFinished) {
    hooks_.previewsFinished();
  }
}

// ---- Previews -----------------------------------------------------------------------------------

// The picture of an item without a preview: what kind of file it is, or that it would not
// decode.
QPixmap ResultsPage::placeholderFor(const ResultInfo &info, bool undecodable) {
  // Placeholders are drawn once per size and cached; photos and other kinds share the "No Preview"
  // picture, and the undecodable flag only changes a movie's picture.
  switch (info.kind) {
    case ResultKind::Movie:
      if (undecodable) {
        if (undecodableMoviePixmap_.isNull())
          undecodableMoviePixmap_ = makePlaceholder(tr("Movie cannot be decoded"));
        return undecodableMoviePixmap_;
      }
      if (moviePixmap_.isNull()) moviePixmap_ = makePlaceholder(tr("Movie"));
      return moviePixmap_;
    case ResultKind::Sound:
      if (soundPixmap_.isNull()) soundPixmap_ = makePlaceholder(tr("Sound Recording"));
      return soundPixmap_;
    default:
      return noPreviewPixmap_;
  }
}

QPixmap ResultsPage::makePlaceholder(const QString &text) const {
  return ::makePlaceholder(thumbnailSize(), text, window_->devicePixelRatioF());
}

void ResultsPage::showPreview(int index, const Thumbnail &picture, const ImageInfo &info) {
  // An index beyond the views is ignored, for example a preview that arrives after the items were
  // cleared.
  if (index < 0 || index >= thumbsView_->count()) return;
  Thumbnail shown = picture;
  if (size_t(index) < resultInfos_.size()) {
    ResultInfo &known = resultInfos_[size_t(index)];
    // A decoded picture's dimensions replace the known ones; its date does so only when valid,
    // else the card's date stays.
    if (!picture.isNull()) {
      known.width = info.width;
      known.height = info.height;
      if (info.date.isValid()) known.date = info.date;  // else the card's date stays
    }
    // A positive duration is kept even when no picture came.
    if (info.duration > 0) known.duration = info.duration;
    if (picture.isNull()) shown = placeholderFor(known, info.undecodable);
  }
  ImageInfo kept = info;
  // The unreadable flag comes from resultInfos_, where previewCopied() set it, not from the
  // preview's own info.
  kept.unreadable = size_t(index) < resultInfos_.size() &&
                    (resultInfos_[size_t(index)].flags & kResultUnreadable);
  if (picture.isNull()) {
    // No picture: nothing of its dimensions or date is known, its duration may be.
    kept = ImageInfo{-1, -1, {}, info.duration, {}, false, kept.unreadable};
    // The picture is still null here only for an index beyond resultInfos_, which then shows "No
    // Preview".
    if (shown.isNull()) shown = Thumbnail(noPreviewPixmap_);
  }
  // A preview without a valid date shows the card's date instead.
  if (!kept.date.isValid() && size_t(index) < resultInfos_.size())
    kept.date = resultInfos_[size_t(index)].date;
  thumbsView_->setItem(index, shown, kept);
  listView_->setItem(index, shown, kept);
}

void ResultsPage::stopPreviews() { previews_->stop(); }

void ResultsPage::dropPreviews() {
  if (previews_) previews_->drop();
}

void ResultsPage::previewCopied(int status, const QString &path) {
  // A copy that was cut short by unreadable sectors still shows what could be read.
  const bool copied = status == kVKStatusOK || status == kVKStatusPartlyUnreadable;
  const int index = previews_->copyingIndex();
  if (status == kVKStatusPartlyUnreadable && index >= 0 && size_t(index) < resultInfos_.size())
    resultInfos_[size_t(index)].flags |= kResultUnreadable;
  previews_->extracted(copied ? path : QString());
}

// ---- Views, marks and filters -------------------------------------------------------------------

void ResultsPage::showView(View view) {
  // The names and the stacked widget's pages are indexed by View: 0 tree, 1 thumbs, 2 list; the
  // chosen name is saved in the settings.
  static const char *const names[] = {"tree", "thumbs", "list"};
  QSettings().setValue(QStringLiteral("MainWindow/View"), QLatin1String(names[view]));
  ui_->resultsStackedWidget->setCurrentIndex(view);
  changed();
}

ResultsPage::View ResultsPage::view() const {
  return static_cast<View>(ui_->resultsStackedWidget->currentIndex());
}

int ResultsPage::count() const { return thumbsView_ ? thumbsView_->count() : 0; }

int ResultsPage::markedCount() const {
  // Marks are counted in the thumbs view; setMarks() keeps the list's marks the same.
  return thumbsView_ ? static_cast<int>(thumbsView_->markedIndices().size()) : 0;
}

qint64 ResultsPage::markedBytes() const {
  qint64 bytes = 0;
  if (!thumbsView_) return 0;
  // Marked indices outside the items are skipped, so they add no bytes.
  for (int i : thumbsView_->markedIndices())
    if (i >= 0 && i < static_cast<int>(resultItems_.size()))
      bytes += resultItems_[static_cast<size_t>(i)].node->size();
  return bytes;
}

QString ResultsPage::markedText() const {
  const QLocale locale;
  const int marked = markedCount();
  if (marked > 0)
    return tr("%1 of %2 items marked (%3)", nullptr, marked)
        .arg(locale.toString(marked), locale.toString(count()), formatSize(markedBytes()));
  return tr("0 of %1 items marked").arg(locale.toString(count()));
}

QString ResultsPage::leftOutNote() const {
  const auto [pictures, recordings] = engine_->leftOutCounts();
  if (pictures == 0 && recordings == 0) return {};
  QString what;
  // One kind reads "3 small pictures", both read "3 small pictures and 1 short recording".
  if (pictures) what = pictures == 1 ? tr("1 small picture") : tr("%1 small pictures").arg(pictures);
  if (pictures && recordings) what += tr(" and ");
  if (recordings) what += recordings == 1 ? tr("1 short recording") : tr("%1 short recordings").arg(recordings);
  // The note starts with three spaces, to stand apart from the text that precedes it.
  return QStringLiteral("   ") +
         tr("(%1 left out; \"Also find small pictures and short recordings\" in Preferences keeps them)")
             .arg(what);
}

QBitArray ResultsPage::marks() const {
  // The thumbs view is the reference for marks; the bit count is its item count.
  QBitArray bits(thumbsView_->count());
  for (int i : thumbsView_->markedIndices()) bits.setBit(i);
  return bits;
}

void ResultsPage::setMarks(const QBitArray &bits) {
  // Both views take the same bits, then the window hears of the change.
  thumbsView_->setMarks(bits);
  listView_->setMarks(bits);
  changed();
}

void ResultsPage::markAll(bool marked) { setMarks(QBitArray(thumbsView_->count(), marked)); }

void ResultsPage::setResultMark(int index, bool marked) {
  QBitArray bits = marks();
  // An index outside the items changes nothing.
  if (index < 0 || index >= bits.size()) return;
  bits.setBit(index, marked);
  setMarks(bits);
}

void ResultsPage::applyFilters() {
  const QBitArray hidden = filterBar_->hiddenBits(resultInfos_);
  thumbsView_->setHiddenItems(hidden);
  listView_->setHiddenItems(hidden);
  const int total = static_cast<int>(resultInfos_.size());
  // Shown is total minus hidden: 123 infos with 119 hidden gives "4 of 123 items".
  filterBar_->setCounts(total - static_cast<int>(hidden.count(true)), total);
  changed();
}

void ResultsPage::scrollToTop() {
  thumbsView_->scrollToTop();
  listView_->scrollToTop();
}

// ---- The large view -----------------------------------------------------------------------------

// A photo read from the card again and decoded at about the size asked for; null for other
// kinds, for very large files and when nothing decodes.
QImage ResultsPage::fullPicture(int index, QSize size) const {
  // The limit is 64 MiB (64 << 20 = 67,108,864 bytes); larger photos get no full picture.
  constexpr qint64 kLargeViewLimit = qint64(64) << 20;
  if (index < 0 || size_t(index) >= resultItems_.size() || size_t(index) >= resultInfos_.size())
    return {};
  const ResultItem &item = resultItems_[size_t(index)];
  // The card is not read while the previews copy, while another copy is in flight, or while the
  // engine is not idle.
  const bool copying =
      previews_->copying() || (hooks_.otherCopyInFlight && hooks_.otherCopyInFlight());
  if (!item.node || !item.node->node() || resultInfos_[size_t(index)].kind != ResultKind::Photo ||
      item.node->size() <= 0 || item.node->size() > kLargeViewLimit || copying ||
      engine_->state() != kVKStateIdle)
    return {};
  QByteArray bytes = engine_->readNodeData(*item.node->node(), kLargeViewLimit);
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Auto-transform turns the picture by its stored orientation before it is returned.
  reader.setAutoTransform(true);
  const QSize stored = reader.size();
  // Only larger pictures are scaled down, keeping their shape: 4000x3000 asked into 1000x1000
  // decodes at 1000x750; smaller ones decode at their stored size.
  if (stored.isValid() && (stored.width() > size.width() || stored.height() > size.height()))
    reader.setScaledSize(stored.scaled(size, Qt::KeepAspectRatio));
  return reader.read();
}

LargeViewDialog *ResultsPage::largeView() const { return largeView_.data(); }

LargeViewDialog *ResultsPage::openLargeView(int index) {
  if (index < 0 || size_t(index) >= resultInfos_.size()) return nullptr;
  // One dialog is reused; its source calls read the page's state each time, so later filter or
  // mark changes show in it.
  if (!largeView_) {
    LargeViewSource source;
    source.count = [this] { return static_cast<int>(resultInfos_.size()); };
    source.isShown = [this](int i) {
      return size_t(i) < resultInfos_.size() && filterBar_->shows(resultInfos_[size_t(i)]);
    };
    source.picture = [this](int i) { return thumbsView_->picture(i); };
    source.fullPicture = [this](int i, QSize size) { return fullPicture(i, size); };
    source.info = [this](int i) {
      return size_t(i) < resultInfos_.size() ? resultInfos_[size_t(i)] : ResultInfo();
    };
    source.isMarked = [this](int i) { return thumbsView_->markedIndices().contains(i); };
    source.setMarked = [this](int i, bool marked) { setResultMark(i, marked); };
    largeView_ = new LargeViewDialog(source, window_);
    // It deletes itself on close, so the next open builds it again.
    largeView_->setAttribute(Qt::WA_DeleteOnClose);
    // Moving through the large view moves the focus in both views.
    QObject::connect(largeView_, &LargeViewDialog::currentChanged, window_, [this](int i) {
      thumbsView_->setFocusIndex(i);
      listView_->setFocusIndex(i);
    });
  }
  largeView_->showItem(index);
  largeView_->show();
  largeView_->raise();
  largeView_->activateWindow();
  return largeView_;
}

// ---- Recover and Done ---------------------------------------------------------------------------

bool ResultsPage::askRecovery(std::vector<RecoveryRun::Item> *items, QString *destination) {
  if (!currentScan_) return false;
  // With the card out, the user is told and nothing is asked; the marks stay.
  if (!currentScan_->isReady()) {
    DialogMessage m;
    m.icon = QMessageBox::Information;
    m.text = tr("The card was removed.");
    m.informativeText = tr("Put the card back in to recover files from it; the results "
                           "and marks stay as they are.");
    dialogs_->message(window_, m);
    return false;
  }
  const QString folder =
      dialogs_->chooseFolder(window_, tr("Select a destination folder for recovered files."));
  if (folder.isEmpty()) return false;
  // The folder is named after the card as the list showed it: the engine names an image
  // file's medium after its volume label, which the user never saw in the list.
  const QString card = cardName_.isEmpty() ? fromCx(currentScan_->mediaName) : cardName_;
  *destination = QDir(QDir::toNativeSeparators(folder)).filePath(recoveryFolderName(card));
  // The items are rebuilt from the thumbs view's marks, each with its result index so outcomes map
  // back to their marks.
  items->clear();
  for (int i : thumbsView_->markedIndices())
    if (i >= 0 && i < static_cast<int>(resultItems_.size()))
      items->push_back({resultItems_[static_cast<size_t>(i)].node, i});
  return true;
}

ResultsPage::AfterRecovery ResultsPage::recoveryEnded(const RecoveryRun &run, bool quiet) {
  QBitArray bits = marks();
  int recovered = 0;
  for (const RecoveryRun::Outcome &o : run.outcomes()) {
    // Only recovered files lose their marks; failed ones stay marked so they can be tried again.
    if (!o.recovered()) continue;
    ++recovered;
    if (o.index >= 0 && o.index < bits.size()) bits.clearBit(o.index);
  }
  setMarks(bits);
  // A recovery cancelled before any file was written has nothing to tell.
  if (quiet || (run.cancelled() && recovered == 0)) return AfterRecovery::Stay;
  // The summary gets each item's damage notes by result index; an index beyond the infos has none.
  const int answer = dialogs_->message(window_, recoverySummary(run, [this](int index) {
    return size_t(index) < resultInfos_.size() ? resultInfos_[size_t(index)].damageNotes()
                                               : QStringList();
  }));
  if (answer == kSummaryOpenFolder) {
    const QString folder = run.folder();
    // A missing or failing hook leads to a message naming the folder instead.
    if (!hooks_.openFolder || !hooks_.openFolder(folder)) {
      DialogMessage m;
      m.icon = QMessageBox::Information;
      m.text = tr("No file manager could be started.");
      m.informativeText = tr("The recovered files are in \"%1\".").arg(folder);
      dialogs_->message(window_, m);
    }
  } else if (answer == kSummaryDone) {
    return AfterRecovery::Leave;
  }
  // Opening the folder, or any other answer but Done, keeps the results.
  return AfterRecovery::Stay;
}

bool ResultsPage::agreeToLeave() {
  // Marks not yet recovered would be lost: the user says so first.
  const int marked = markedCount();
  if (marked == 0) return true;
  DialogMessage m;
  m.icon = QMessageBox::Question;
  m.text = marked == 1 ? tr("1 marked file not recovered.")
                       : tr("%n marked files not recovered.", nullptr, marked);
  m.informativeText = tr("Leaving the results drops the marks; finding the files again takes "
                         "another scan.");
  m.buttons = {tr("Leave Results")};
  m.cancel = true;
  m.cancelIsDefault = true;
  // Button 0 is "Leave Results"; cancel is the default button, so the default choice keeps the
  // results.
  return dialogs_->message(window_, m) == 0;
}
