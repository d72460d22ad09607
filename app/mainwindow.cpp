// The main window (see mainwindow.h).
#include "mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSlider>

#include "cardtools.h"
#include "choosecardpage.h"
#include "clonedialog.h"
#include "dialogs.h"
#include "engineapi.h"
#include "enginebridge.h"
#include "progresspage.h"
#include "statustext.h"
#include "treemodels.h"
#include "ui_mainwindow.h"

namespace {

// A single horizontal-ellipsis character, appended to the titles of steps that are under way.
const QString kEllipsis = QString(QChar(0x2026));

// The notifications the window acts on.
const char *const *observed_notifications() {
  // Registration and removal both loop kObservedCount times over this array, so the count must
  // match its length of four.
  static const char *const names[] = {kVKEngineScanDidStop, kVKEngineRecoverDidFinish,
                                      kVKEngineScansChanged,
                                      kVKEngineMediaPartitionAndFormatDidFinish};
  return names;
}
constexpr int kObservedCount = 4;

}  // namespace

// The order matters. restoreViewSettings and setStep use the actions and bottom-bar widgets, so
// they follow buildBottomBar and buildMenus. The media list is reloaded last, once the pages and
// the step are in place for the reports it brings.
MainWindow::MainWindow(MainWindowServices services, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), services_(std::move(services)),
      engine_(services_.engine), dialogs_(services_.dialogs) {
  ui->setupUi(this);
  setWindowTitle(QApplication::applicationName());
  progress_ = std::make_unique<ProgressPage>(ui, engine_);

  cards_ = std::make_unique<ChooseCardPage>(ui, engine_, dialogs_, this);
  cardTools_ = std::make_unique<CardTools>(engine_, dialogs_, this);
  connect(ui->mediaTreeView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &MainWindow::updateUI);
  connect(ui->mediaTreeView, &DeselectableTreeView::itemDoubleClicked, this,
          &MainWindow::mediaItemDoubleClicked);

  ResultsPage::Hooks hooks;
  hooks.changed = [this] { updateUI(); };
  hooks.previewsStarted = [this] { setStep(kStepPreviews); };
  hooks.previewsFinished = [this] { previewsFinished(); };
  // The hook reads recovery_ when it is called, not when it is made; recovery_ is created just
  // below.
  hooks.otherCopyInFlight = [this] { return recovery_->copying(); };
  hooks.openFolder = services_.openFolder;
  results_ = std::make_unique<ResultsPage>(ui, engine_, dialogs_, this, std::move(hooks));
  // Parented to the window, so Qt deletes it together with the window.
  recovery_ = new RecoveryRun(engine_, this);
  connect(recovery_, &RecoveryRun::working, this, &MainWindow::recoveryWorking);
  connect(recovery_, &RecoveryRun::ended, this, &MainWindow::recoveryEnded);

  // The engine reports some ends before its state returns to idle: the window looks again
  // until it is idle.
  idleWatch_.setSingleShot(true);
  // Each timeout calls updateUI, which restarts this single shot while the engine is not idle. The
  // window therefore looks again every 100 ms until the engine is idle.
  idleWatch_.setInterval(100);
  connect(&idleWatch_, &QTimer::timeout, this, &MainWindow::updateUI);

  applyStyle();
  buildBottomBar();
  setButtonImage(ui->testButton, QStringLiteral("test.png"));
  setButtonImage(ui->secureFormatButton, QStringLiteral("secureformat.png"));
  setButtonImage(ui->selectAllButton, QStringLiteral("selectall.png"));
  setButtonImage(ui->deselectAllButton, QStringLiteral("deselectall.png"));
  const QPixmap header = bannerPixmap();
  ui->headerLabel->setPixmap(header);
  // The width is in logical pixels: a 600-pixel banner at ratio 2 is 300 wide, so the window is
  // kept at least 600 wide.
  int headerWidth = qRound(header.width() / header.devicePixelRatio());
  if (minimumWidth() < 2 * headerWidth) setMinimumWidth(2 * headerWidth);

  // The window itself is the userData, so notificationObserver posts each report to customEvent.
  // observing_ lets detachFromEngine remove the observers only once.
  for (int i = 0; i < kObservedCount; ++i)
    engine_->addObserver(observed_notifications()[i], notificationObserver, this);
  observing_ = true;
  // Parented to the window; customEvent finds it later through findChild to report unreadable
  // parts.
  new SlowCardOffer(engine_, dialogs_, this, [this] { saveCardImageMenuAction(); });

  buildMenus();
  restoreViewSettings();
  setStep(kStepChoose);
  engine_->reloadMediaList();
}

// Zoom, view and the window's place come back as the user left them.
void MainWindow::restoreViewSettings() {
  QSettings settings;
  const QByteArray geometry = settings.value(QStringLiteral("MainWindow/Geometry")).toByteArray();
  // A saved geometry is used when there is one and restoreGeometry accepts it; otherwise the
  // first-start size is chosen.
  if (geometry.isEmpty() || !restoreGeometry(geometry)) {
    // The first start: most of the screen, so that many thumbnails show at once.
    if (const QScreen *screen = this->screen()) {
      const QRect free = screen->availableGeometry();
      // On a free area of 1920×1080 the size is min(1400, 1728) by min(900, 918), that is
      // 1400×900; on 1280×800 it is 1152×680. It never drops below the minimum size hint and is
      // centred.
      const QSize size = QSize(std::min(1400, free.width() * 9 / 10),
                               std::min(900, free.height() * 85 / 100))
                             .expandedTo(minimumSizeHint());
      resize(size);
      move(free.center() - QPoint(size.width() / 2, size.height() / 2));
    }
  }
  // No results yet: the size is taken without making previews.
  setZoom(static_cast<ResultsPage::Zoom>(
      std::clamp(settings.value(QStringLiteral("MainWindow/Zoom"), 1).toInt(), 0, 2)));
  // A missing or unknown stored view falls back to thumbnails. The zoom above defaults to 1 and is
  // clamped to 0..2, so a stored value out of range cannot reach the enum.
  const QString view = settings.value(QStringLiteral("MainWindow/View")).toString();
  showView(view == QLatin1String("list")   ? ResultsPage::kListView
           : view == QLatin1String("tree") ? ResultsPage::kTreeView
                                           : ResultsPage::kThumbsView);
}

// Observers are removed first, so the engine posts nothing to a half-destroyed window. The results
// page is dropped before ui, because it uses the form's widgets.
MainWindow::~MainWindow() {
  detachFromEngine();
  results_.reset();  // it works in the form
  delete ui;
}

void MainWindow::detachFromEngine() {
  // Makes a second call a no-op, so the destructor can call this after an earlier detach.
  if (!observing_) return;
  observing_ = false;
  for (int i = 0; i < kObservedCount; ++i)
    engine_->removeObserver(observed_notifications()[i], notificationObserver, this);
}

QAction *MainWindow::action(const QString &objectName) const {
  return findChild<QAction *>(objectName);
}

// ---- Steps --------------------------------------------------------------------------------------

void MainWindow::setStep(int n) {
  // Sets what is visible and what the buttons say for the step; which of them are enabled is left
  // to updateUI at the end.
  step_ = n;
  const bool choose = n == kStepChoose;
  const bool results = n == kStepPreviews || n == kStepResults;
  // Formatting is offered only where it can work.
  ui->secureFormatButton->setVisible(choose);
  ui->testButton->setVisible(choose);
  // During scanning, recovering, formatting and testing only the right-hand Cancel is offered.
  ui->leftButton->setVisible(!(n == kStepScanning || n == kStepRecovering ||
                               n == kStepFormatting || n == kStepTesting));
  ui->selectAllButton->setVisible(results);
  ui->deselectAllButton->setVisible(results);
  zoomWidget_->setVisible(results);
  viewWidget_->setVisible(results);
  ui->leftButton->setToolTip(QString());
  for (QAction *a : {thumbsAction_, treeAction_, listAction_}) a->setEnabled(results);
  // Another thumbnail size remakes every preview: only once the previews are made.
  for (QAction *a : {smallAction_, mediumAction_, largeAction_}) a->setEnabled(n == kStepResults);

  switch (n) {
    case kStepChoose:
      // The card chosen stays chosen: after Done, a format or a test the user goes on with it.
      results_->clear();
      ui->stepsStackedWidget->setCurrentWidget(ui->mediaPage);
      ui->topLabel->setText(tr("Select a memory card:"));
      setButtonImage(ui->leftButton, QStringLiteral("format.png"));
      ui->leftButton->setText(tr("Format"));
      setButtonImage(ui->rightButton, QStringLiteral("scan.png"));
      ui->rightButton->setText(tr("Scan"));
      break;
    case kStepScanning:
      ui->stepsStackedWidget->setCurrentWidget(ui->progressPage);
      progress_->start();
      ui->topLabel->setText(tr("Scanning%1").arg(kEllipsis));
      setButtonImage(ui->rightButton, QStringLiteral("cancel.png"));
      ui->rightButton->setText(tr("Cancel"));
      break;
    case kStepPreviews:
    case kStepResults:
      ui->stepsStackedWidget->setCurrentWidget(ui->resultsPage);
      ui->topLabel->setText(tr("Select images to recover:") + results_->leftOutNote());
      setButtonImage(ui->leftButton, QStringLiteral("goback.png"));
      ui->leftButton->setText(tr("Done"));
      setButtonImage(ui->rightButton, n == kStepPreviews ? QStringLiteral("cancel.png")
                                                         : QStringLiteral("recover.png"));
      ui->rightButton->setText(n == kStepPreviews ? tr("Stop") : tr("Recover"));
      break;
    case kStepRecovering:
      // Clears the last recovered file's name. The caller sets the progress bar's range before
      // entering this step.
      ui->progressLabel->clear();
      ui->stepsStackedWidget->setCurrentWidget(ui->progressPage);
      ui->topLabel->setText(tr("Recovering%1").arg(kEllipsis));
      setButtonImage(ui->rightButton, QStringLiteral("cancel.png"));
      ui->rightButton->setText(tr("Cancel"));
      break;
    case kStepFormatting:
    case kStepTesting:
      progress_->start();
      ui->stepsStackedWidget->setCurrentWidget(ui->progressPage);
      ui->topLabel->setText((n == kStepFormatting ? tr("Formatting%1") : tr("Testing%1"))
                                .arg(kEllipsis));
      setButtonImage(ui->rightButton, QStringLiteral("cancel.png"));
      ui->rightButton->setText(tr("Cancel"));
      break;
    default:
      break;
  }
  updateUI();
}

// closeEvent and exitMenuAction ask before quitting when any working step, a single-node copy or a
// non-idle engine is found here.
bool MainWindow::isBusy() {
  return step_ == kStepScanning || step_ == kStepPreviews || step_ == kStepRecovering ||
         step_ == kStepFormatting || step_ == kStepTesting || copyingNode() ||
         engine_->state() != kVKStateIdle;
}

void MainWindow::updateUI() {
  // Between two single-node recoveries the engine is idle for a moment: the one in flight
  // counts as busy.
  const bool engineIdle = engine_->state() == kVKStateIdle && !copyingNode();
  // Keeps the idle watch running for as long as the engine is not idle.
  if (engine_->state() != kVKStateIdle) idleWatch_.start();
  // During previews the engine may be idle, but the card list stays locked all the same.
  const bool mediaEnabled = engineIdle && step_ != kStepPreviews;
  const bool hasCard = cards_->hasSelection();
  const int marked = results_->markedCount();
  const int total = results_->count();
  const bool results = step_ == kStepPreviews || step_ == kStepResults;

  listButton_->setEnabled(results && results_->view() != ResultsPage::kListView);
  gridButton_->setEnabled(results && results_->view() != ResultsPage::kThumbsView);

  switch (step_) {
    case kStepChoose: {
      const bool ready = mediaEnabled && hasCard;
      ui->rightButton->setEnabled(ready);
      // Formatting and testing are for cards in a reader: an image file is left alone.
      std::shared_ptr<VK::Disk> disk = selectedDisk();
      // A disk with a file path is a card file, not a card in a reader.
      const bool cardFile = disk && disk->hasFilePath();
      ui->testButton->setEnabled(ready && !cardFile);
      ui->leftButton->setEnabled(ready && !cardFile && services_.canFormat);
      ui->secureFormatButton->setEnabled(ready && !cardFile && services_.canFormat);
      QString why;
      if (cardFile)
        why = tr("\"%1\" is a card file: formatting and testing are for cards in a reader.")
                  .arg(QString::fromStdString(disk->name));
      else if (!services_.canFormat)
        why = tr("Formatting needs the desktop's disk service or administrator rights.");
      ui->leftButton->setToolTip(
          why.isEmpty() ? tr("Format will delete all data from the card but it may still be "
                             "recoverable")
                        : why);
      ui->secureFormatButton->setToolTip(
          why.isEmpty() ? tr("Secure Format will permanently delete data to ensure it cannot "
                             "be recovered.")
                        : why);
      ui->testButton->setToolTip(cardFile ? why
                                          : tr("Test will check the card for physical block "
                                               "errors."));
      // While the engine is busy in the choosing step, for example reloading the media list, the
      // title says so.
      ui->topLabel->setText(engine_->state() != kVKStateIdle
                                ? tr("Loading cards%1").arg(kEllipsis)
                                : tr("Select a memory card:"));
      break;
    }
    case kStepPreviews:
      // Stop is disabled once stopping has begun, so it cannot be pressed twice.
      ui->rightButton->setEnabled(!results_->previews()->stopping());
      ui->leftButton->setEnabled(false);
      ui->selectAllButton->setEnabled(false);
      ui->deselectAllButton->setEnabled(false);
      break;
    case kStepResults:
      // A card pulled out keeps its results and Done; Recover then says to put it back.
      ui->rightButton->setEnabled(marked > 0 && !copyingNode());
      ui->leftButton->setEnabled(true);
      // With 3 of 10 items marked, both buttons are enabled; with 10 of 10, Select All is off;
      // with 0, Deselect All is off.
      ui->selectAllButton->setEnabled(marked != total);
      ui->deselectAllButton->setEnabled(marked > 0);
      break;
    case kStepRecovering:
      // The window's own queue can always be cancelled.
      ui->rightButton->setEnabled(true);
      break;
    default:
      // Scanning, formatting and testing: Cancel is enabled only while the engine can abort.
      ui->rightButton->setEnabled(engine_->canAbort());
      break;
  }
  ui->mediaTreeView->setEnabled(mediaEnabled);
  addFileAction_->setEnabled(step_ == kStepChoose);
  refreshAction_->setEnabled(step_ == kStepChoose);

  if (results)
    ui->markedLabel->setText(results_->markedText());
  else
    ui->markedLabel->clear();
  // The slider changes the size only on the results step, where the previews are already made.
  zoomSlider_->setEnabled(step_ == kStepResults);
}

// ---- Cards --------------------------------------------------------------------------------------

void MainWindow::engineMediaListWillReload() { updateUI(); }

// Rebuilds the card list first, then refreshes the scans without rebuilding them.
void MainWindow::engineMediaListDidReload() {
  cards_->reload();
  reloadScans(false);
  updateUI();
}

std::shared_ptr<VK::Disk> MainWindow::selectedDisk() const { return cards_->selectedDisk(); }

QString MainWindow::selectedDiskName() const { return cards_->selectedDiskName(); }

QStringList MainWindow::listedCards() const { return cards_->listedCards(); }

MediaTreeModel *MainWindow::mediaModel() const { return cards_->model(); }

bool MainWindow::isChoosingCard() const { return cards_->isChoosingCard(); }

void MainWindow::mediaItemDoubleClicked() {
  // A double-click does what the right button would, Scan on the choosing step, but only while
  // that button is enabled.
  if (ui->rightButton->isEnabled()) ui->rightButton->click();
}

void MainWindow::refreshDrivesMenuAction() { engine_->reloadMediaList(); }

void MainWindow::addFileToScanMenuAction() {
  QString path = dialogs_->chooseFile(this, tr("Choose a file to scan."));
  if (!path.isEmpty()) addCardFileAndSelect(path);
}

void MainWindow::saveCardImageMenuAction() {
  std::shared_ptr<VK::Disk> disk = selectedDisk();
  if (!disk) {
    DialogMessage m;
    m.icon = QMessageBox::Information;
    m.text = tr("Choose the card to save first.");
    dialogs_->message(this, m);
    return;
  }
  // A card's image is named after the card; a card file's after the file, as a copy of it, so
  // that the suggestion is neither "camera.img.img" nor, in the home folder, the file itself.
  QString name = QString::fromStdString(disk->displayName());
  // In English, a card file "camera.img" suggests "camera copy.img" in the home folder, and a card
  // named "SD" suggests "SD.img".
  if (disk->hasFilePath()) {
    if (name.endsWith(QStringLiteral(".img"), Qt::CaseInsensitive)) name.chop(4);
    name = tr("%1 copy").arg(name);
  }
  const QString suggestion = QDir::home().filePath(name + QStringLiteral(".img"));
  const QString path = dialogs_->chooseNewFile(this, tr("Save Card Image"), suggestion);
  if (path.isEmpty()) return;
  // The dialog deletes itself when closed. Asking to scan the saved image adds it as a card file
  // and selects it.
  auto *dialog = new CloneDialog(engine_, *disk, path, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &CloneDialog::scanImageRequested, this, &MainWindow::addCardFileAndSelect);
  dialog->open();
}

void MainWindow::addCardFileAndSelect(const QString &path) { cards_->addCardFile(path); }

// ---- Scans and results --------------------------------------------------------------------------

void MainWindow::reloadScans(bool rebuild) {
  // A preview, a recovery or a single copy under way makes the reload busy. If the reload reports
  // its scans dropped while the results are shown, the window goes back to choosing a card.
  const bool busy = step_ == kStepPreviews || step_ == kStepRecovering || copyingNode();
  if (results_->reloadScans(rebuild, step_ == kStepScanning, busy) ==
          ResultsPage::ScanReload::Dropped &&
      step_ == kStepResults)
    setStep(kStepChoose);
}

void MainWindow::previewsFinished() {
  // Only moves forward from scanning, previews or results; in any other step it does nothing.
  if (step_ == kStepScanning || step_ == kStepPreviews || step_ == kStepResults)
    setStep(kStepResults);
}

void MainWindow::recoveryWorking(const QString &name, int done) {
  // Progress that arrives after Cancel has left the recovering step is ignored.
  if (step_ != kStepRecovering) return;
  ui->progressBar->setValue(done);
  ui->progressLabel->setText(tr("Recovering \"%1\"").arg(name));
}

// The run has ended: back to the results, where the summary says what happened. A run stopped
// on the way out has nothing to tell.
void MainWindow::recoveryEnded() {
  // The step returns to the results first, so that the summary is shown there; Leave then drops
  // the previews and goes back to choosing.
  if (step_ == kStepRecovering) setStep(kStepResults);
  if (results_->recoveryEnded(*recovery_, quitting_) == ResultsPage::AfterRecovery::Leave)
    leaveResults();
  updateUI();
}

void MainWindow::showScanFailure(int status) {
  DialogMessage m;
  m.icon = QMessageBox::Information;
  const QString app = QApplication::applicationName();
  m.text = tr("%1 was unable to find any files.").arg(app);
  // Status OK means that the scan ended and found nothing: this is information only. Any other
  // status is a warning with a sentence that explains it.
  if (status != kVKStatusOK) {
    m.icon = QMessageBox::Warning;
    m.informativeText = statusSentence(status, StatusContext::Scan);
  }
  dialogs_->message(this, m);
}

// ---- Engine reports -----------------------------------------------------------------------------

void MainWindow::customEvent(QEvent *event) {
  // Only NotificationEvents are handled here; other custom events go to the base class.
  if (event->type() != NotificationEvent::kType) {
    QMainWindow::customEvent(event);
    return;
  }
  // Once the user chose to stop and quit, the last reports of the engine change nothing.
  if (quitting_) return;
  auto *note = static_cast<NotificationEvent *>(event);
  const QString &name = note->name();
  const int status = note->status();

  if (name == QLatin1String(kVKEngineScanDidStop)) {
    // A scan's end is acted on only while the window waits for it: after Cancel the user has
    // left, and a late success must not pull the window back into the results.
    if (step_ == kStepScanning) {
      progress_->stop();
      // A partly unreadable card still counts as a finished scan. Its results are shown, and for a
      // card in a reader, though not a card file, the slow-card offer is told how many bytes could
      // not be read.
      if (status == kVKStatusOK || status == kVKStatusPartlyUnreadable) {
        reloadScans(true);
        // When there is nothing to show, the scan is reported as having found no files, with
        // status OK so that no error sentence is added.
        if (!results_->showResults()) {
          setStep(kStepChoose);
          showScanFailure(kVKStatusOK);
        }
        std::shared_ptr<VK::Disk> disk = selectedDisk();
        // One offer per card: not again when the slow reads of this scan offered it already.
        SlowCardOffer *offer = findChild<SlowCardOffer *>();
        if (status == kVKStatusPartlyUnreadable && disk && !disk->hasFilePath() && offer != nullptr) {
          offer->unreadableParts(QString::fromStdString(disk->devicePath),
                                 note->userInfo().value(QString::fromLatin1(kVKKeyUnreadableBytes)).toLongLong());
        }
      } else if (status == kVKStatusAborted) {
        setStep(kStepChoose);
      } else {
        setStep(kStepChoose);
        showScanFailure(status);
      }
    } else {
      // A scan end outside the scanning step only refreshes the list of scans.
      reloadScans(false);
    }
  } else if (name == QLatin1String(kVKEngineRecoverDidFinish)) {
    const QString path = note->userInfo().value(QString::fromLatin1(kVKKeyFilePath)).toString();
    // A finished copy belongs to the previews when they are copying, or else to the recovery run.
    // With neither copying, it is dropped.
    if (results_->previews()->copying()) {
      results_->previewCopied(status, path);
    } else if (recovery_->copying()) {
      recovery_->copied(status, path);
    }
  } else if (name == QLatin1String(kVKEngineScansChanged)) {
    reloadScans(false);
  } else if (name == QLatin1String(kVKEngineMediaPartitionAndFormatDidFinish)) {
    if (step_ == kStepFormatting) {
      progress_->stop();
      setStep(kStepChoose);
    }
    // Called on any step, so a format that ends after the user has left still gets its result
    // shown.
    cardTools_->formatFinished(
        status, note->userInfo().value(QString::fromLatin1(kVKKeyErrorMessage)).toString());
  }
  updateUI();
}

void MainWindow::engineMediaTestDidFinish(int status, const QString &errorMessage,
                                          quint64 numBadBlocks) {
  if (step_ == kStepTesting) {
    progress_->stop();
    setStep(kStepChoose);
  }
  // The step is reset whether or not the user is quitting; only the result dialog is skipped.
  if (!quitting_) cardTools_->testFinished(status, errorMessage, numBadBlocks);
}

// ---- Buttons ------------------------------------------------------------------------------------

void MainWindow::on_leftButton_clicked() {
  // The left button is Format while choosing a card and Done on the results; Done asks the results
  // page first.
  if (step_ == kStepChoose) {
    formatCard(false);
    return;
  }
  // Done.
  if (results_->agreeToLeave()) leaveResults();
}

void MainWindow::leaveResults() {
  results_->dropPreviews();
  results_->scrollToTop();
  setStep(kStepChoose);
}

void MainWindow::on_rightButton_clicked() {
  switch (step_) {
    case kStepChoose: {
      std::shared_ptr<VK::Disk> disk = selectedDisk();
      if (!disk) return;
      results_->setCardName(cards_->selectedListName());
      // Earlier scans are deleted before a new one starts. The AllSizes setting, false by default,
      // is read afresh for each scan.
      engine_->deleteAllScans();
      setStep(kStepScanning);
      engine_->setAllSizes(QSettings().value(QStringLiteral("AllSizes"), false).toBool());
      engine_->startDeepScan(*disk);
      break;
    }
    case kStepScanning:
    case kStepFormatting:
    case kStepTesting:
      // The window returns to choosing at once, without waiting for the engine. A late scan end
      // then finds no scanning step and only refreshes the scans.
      engine_->abort();
      progress_->stop();
      setStep(kStepChoose);
      break;
    case kStepPreviews:
      // The queued items give up their previews at once; the copy and the decodes under way
      // land on their own items, then the window goes to step 3.
      results_->stopPreviews();
      updateUI();
      break;
    case kStepResults: {
      std::vector<RecoveryRun::Item> items;
      QString destination;
      if (!results_->askRecovery(&items, &destination)) return;
      // One step on the bar for each item; recoveryWorking moves it to the number done.
      ui->progressBar->setRange(0, static_cast<int>(items.size()));
      ui->progressBar->setValue(0);
      setStep(kStepRecovering);
      recovery_->start(std::move(items), destination);
      break;
    }
    case kStepRecovering:
      // The run ends once the copy under way has stopped; its summary comes then.
      setStep(kStepResults);
      recovery_->cancel();
      break;
    default:
      break;
  }
}

void MainWindow::on_secureFormatButton_clicked() { formatCard(true); }

void MainWindow::formatCard(bool secure) {
  std::shared_ptr<VK::Disk> disk = selectedDisk();
  // canFormat is checked again here, because the left button also leads to this method.
  if (disk && services_.canFormat && cardTools_->askAndFormat(*disk, secure))
    setStep(kStepFormatting);
}

void MainWindow::on_testButton_clicked() {
  std::shared_ptr<VK::Disk> disk = selectedDisk();
  if (disk && cardTools_->askAndTest(*disk)) setStep(kStepTesting);
}

void MainWindow::on_selectAllButton_clicked() { results_->markAll(true); }

void MainWindow::on_deselectAllButton_clicked() { results_->markAll(false); }

// ---- Progress -----------------------------------------------------------------------------------

void MainWindow::progressUpdate() { progress_->update(); }

// ---- Views and sizes ----------------------------------------------------------------------------

void MainWindow::viewAsThumbsAction() { showView(ResultsPage::kThumbsView); }
void MainWindow::viewAsTreeAction() { showView(ResultsPage::kTreeView); }
void MainWindow::viewAsListAction() { showView(ResultsPage::kListView); }

void MainWindow::showView(ResultsPage::View view) {
  results_->showView(view);
  thumbsAction_->setChecked(view == ResultsPage::kThumbsView);
  treeAction_->setChecked(view == ResultsPage::kTreeView);
  listAction_->setChecked(view == ResultsPage::kListView);
}

// The zoom's three sizes. Another size remakes every preview: only once the previews are made.
void MainWindow::setZoom(ResultsPage::Zoom zoom) {
  smallAction_->setChecked(zoom == ResultsPage::kZoomSmall);
  mediumAction_->setChecked(zoom == ResultsPage::kZoomMedium);
  largeAction_->setChecked(zoom == ResultsPage::kZoomLarge);
  // The blocker stops this programmatic change from re-entering zoomValueChanged, which would
  // store the value again and call setZoom a second time.
  if (zoomSlider_->value() != zoom) {
    QSignalBlocker block(zoomSlider_);
    zoomSlider_->setValue(zoom);
  }
  // During scanning or previews with results present, only the actions and the slider move. The
  // previews keep their size, because another size would remake them all.
  if (step_ == kStepResults || results_->count() == 0) results_->setZoom(zoom);
}

void MainWindow::viewThumbsSmall() { setZoom(ResultsPage::kZoomSmall); }
void MainWindow::viewThumbsMedium() { setZoom(ResultsPage::kZoomMedium); }
void MainWindow::viewThumbsLarge() { setZoom(ResultsPage::kZoomLarge); }

void MainWindow::zoomValueChanged(int value) {
  // The raw slider value is stored; a stored value out of range is clamped when it is read back.
  QSettings().setValue(QStringLiteral("MainWindow/Zoom"), value);
  setZoom(static_cast<ResultsPage::Zoom>(std::clamp(value, 0, 2)));
}

// ---- Closing ---------------------------------------------------------------------------------------

bool MainWindow::agreeToQuitWhileBusy() {
  DialogMessage m;
  const QString app = QApplication::applicationName();
  // A quick format cannot be stopped halfway: the card would be left without a file system.
  if (step_ == kStepFormatting && !engine_->canAbort()) {
    m.icon = QMessageBox::Information;
    m.text = tr("%1 is formatting the card.").arg(app);
    m.informativeText = tr("Formatting cannot be stopped halfway. Wait until it ends, and "
                           "then close the window.");
    dialogs_->message(this, m);
    return false;
  }
  m.icon = QMessageBox::Question;
  switch (step_) {
    case kStepScanning: m.text = tr("%1 is scanning the card.").arg(app); break;
    case kStepRecovering: m.text = tr("%1 is recovering files.").arg(app); break;
    case kStepFormatting: m.text = tr("%1 is overwriting the card.").arg(app); break;
    case kStepTesting: m.text = tr("%1 is testing the card.").arg(app); break;
    default: m.text = tr("%1 is still working.").arg(app); break;
  }
  m.informativeText = step_ == kStepRecovering
                          ? tr("Stop and quit? The files recovered so far are kept.")
                          : tr("Stop and quit?");
  m.buttons = {tr("Stop and Quit")};
  m.cancel = true;
  m.cancelIsDefault = true;
  // The message returns the index of the button pressed. Only Stop and Quit, at 0, goes on.
  // quitting_ is set before the abort, so customEvent ignores the engine's last reports.
  if (dialogs_->message(this, m) != 0) return false;
  quitting_ = true;
  results_->dropPreviews();
  recovery_->cancel();
  engine_->abort();
  return true;
}

void MainWindow::closeEvent(QCloseEvent *event) {
  if (isBusy() && !agreeToQuitWhileBusy()) {
    event->ignore();
    return;
  }
  // The geometry is saved only when the close goes ahead, so the next start reopens the window
  // where it was.
  QSettings().setValue(QStringLiteral("MainWindow/Geometry"), saveGeometry());
  event->accept();
}

void MainWindow::exitMenuAction() {
  if (isBusy() && !agreeToQuitWhileBusy()) return;
  // Nothing happens when the services provide no quit function.
  if (services_.quit) services_.quit();
}
