// The main window (see mainwindow.h).
#include "mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QVBoxLayout>

#include "cardtools.h"
#include "choosecardpage.h"
#include "clonedialog.h"
#include "dialogs.h"
#include "engineapi.h"
#include "enginebridge.h"
#include "luzoomwidget.h"
#include "prefsdialog.h"
#include "progresspage.h"
#include "statustext.h"
#include "treemodels.h"
#include "ui_mainwindow.h"

namespace {

const QString kEllipsis = QString(QChar(0x2026));

// The notifications the window acts on.
const char *const *observed_notifications() {
  static const char *const names[] = {kVKEngineScanDidStop, kVKEngineRecoverDidFinish,
                                      kVKEngineScansChanged,
                                      kVKEngineMediaPartitionAndFormatDidFinish};
  return names;
}
constexpr int kObservedCount = 4;

const char *const kBarChunk =
    "qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 rgb(59,178,0), stop: 0.2 "
    "rgb(59,178,0), stop: 1 rgb(32,93,0))";

// A caption widget: the control above a centred caption.
QWidget *caption_widget(QWidget *control, const QString &caption, QWidget *parent) {
  auto *box = new QWidget(parent);
  box->setStyleSheet(QStringLiteral("background: none;"));
  auto *layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  control->setFixedHeight(29);
  layout->addWidget(control, 0, Qt::AlignHCenter);
  auto *label = new QLabel(caption, box);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  return box;
}

}  // namespace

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
  hooks.otherCopyInFlight = [this] { return recovery_->copying(); };
  hooks.openFolder = services_.openFolder;
  results_ = std::make_unique<ResultsPage>(ui, engine_, dialogs_, this, std::move(hooks));
  recovery_ = new RecoveryRun(engine_, this);
  connect(recovery_, &RecoveryRun::working, this, &MainWindow::recoveryWorking);
  connect(recovery_, &RecoveryRun::ended, this, &MainWindow::recoveryEnded);

  // The engine reports some ends before its state returns to idle: the window looks again
  // until it is idle.
  idleWatch_.setSingleShot(true);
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
  int headerWidth = qRound(header.width() / header.devicePixelRatio());
  if (minimumWidth() < 2 * headerWidth) setMinimumWidth(2 * headerWidth);

  for (int i = 0; i < kObservedCount; ++i)
    engine_->addObserver(observed_notifications()[i], notificationObserver, this);
  observing_ = true;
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
  if (geometry.isEmpty() || !restoreGeometry(geometry)) {
    // The first start: most of the screen, so that many thumbnails show at once.
    if (const QScreen *screen = this->screen()) {
      const QRect free = screen->availableGeometry();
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
  const QString view = settings.value(QStringLiteral("MainWindow/View")).toString();
  showView(view == QLatin1String("list")   ? ResultsPage::kListView
           : view == QLatin1String("tree") ? ResultsPage::kTreeView
                                           : ResultsPage::kThumbsView);
}

MainWindow::~MainWindow() {
  detachFromEngine();
  results_.reset();  // it works in the form
  delete ui;
}

void MainWindow::detachFromEngine() {
  if (!observing_) return;
  observing_ = false;
  for (int i = 0; i < kObservedCount; ++i)
    engine_->removeObserver(observed_notifications()[i], notificationObserver, this);
}

QAction *MainWindow::action(const QString &objectName) const {
  return findChild<QAction *>(objectName);
}

// ---- Look ---------------------------------------------------------------------------------------

// The banner: the artwork's icon and name, and under the name what the program does, in the
// user's language.
QPixmap MainWindow::bannerPixmap() const {
  const QPixmap art(QStringLiteral(":/header.png"));
  const qreal ratio = art.devicePixelRatio();
  const QSize artSize = (QSizeF(art.size()) / ratio).toSize();
  const QString line = tr("Photo and video recovery for memory cards", "banner");
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(11);
  const QFontMetrics metrics(font);
  constexpr int kLineLeft = 71, kLineTop = 40, kLineHeight = 18;
  const int width = std::max(artSize.width(), kLineLeft + metrics.horizontalAdvance(line) + 4);
  QPixmap banner(QSize(width, artSize.height()) * ratio);
  banner.setDevicePixelRatio(ratio);
  banner.fill(Qt::transparent);
  QPainter p(&banner);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.drawPixmap(0, 0, art);
  p.setFont(font);
  p.setPen(QColor(190, 215, 180));
  p.drawText(QRectF(kLineLeft, kLineTop, width - kLineLeft, kLineHeight),
             Qt::AlignLeft | Qt::AlignVCenter, line);
  return banner;
}

void MainWindow::applyStyle() {
  ui->headerLabel->setStyleSheet(
      QStringLiteral("background: url(':headerBackground.png') repeat-xy bottom left;"));
  ui->progressPage->setStyleSheet(QStringLiteral(
      "#progressPage { background: url(':headerBackground.png') repeat-xy bottom left; }"
      "QLabel { color: white; background: none; }"));
  ui->mediaPage->setStyleSheet(QStringLiteral(
      "#mediaPage { background: url(':headerBackgroundLight.png') repeat-xy bottom left; }"));
  ui->topLabelWidget->setStyleSheet(QStringLiteral(
      "background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 rgb(75,75,75), "
      "stop: 0.15 rgb(47,142,0), stop: 1 rgb(47,142,0));"));
  const QString labelStyle = QStringLiteral("color: white; background-color: rgba(0,0,0,0);");
  ui->topLabel->setStyleSheet(labelStyle);
  ui->markedLabel->setStyleSheet(labelStyle);
  QFont topFont = ui->topLabel->font();
  topFont.setBold(true);
  topFont.setPointSizeF(topFont.pointSizeF() + 1);
  ui->topLabel->setFont(topFont);
  QFont markedFont = ui->markedLabel->font();
  markedFont.setPointSize(8);
  ui->markedLabel->setFont(markedFont);
  ui->toolbarWidget->setStyleSheet(QStringLiteral(
      "#toolbarWidget { background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, "
      "stop: 0 rgb(220,220,220), stop: 1 rgb(190,190,190)); }"
      "QLabel { color: rgb(60,60,60); }"));
  ui->topLine->setStyleSheet(QStringLiteral("background-color: white;"));
  ui->botLine->setStyleSheet(QStringLiteral("background-color: white;"));
  const QString bar = QStringLiteral(
                          "QProgressBar { border: 1px solid gray; background: "
                          "rgba(255,255,255,127); } QProgressBar::chunk { background: %1; }")
                          .arg(QLatin1String(kBarChunk));
  ui->progressBar->setStyleSheet(bar);
  ui->detailProgressBar->setStyleSheet(bar);
}

void MainWindow::buildBottomBar() {
  QLayout *bar = ui->toolbarLayout;
  ui->line->hide();
  while (QLayoutItem *item = bar->takeAt(0)) delete item;

  zoomSlider_ = new QSlider(Qt::Horizontal);
  zoomSlider_->setRange(0, 2);
  zoomSlider_->setValue(1);
  zoomSlider_->setFixedSize(60, 30);
  zoomSlider_->setPageStep(1);
  zoomSlider_->setStyleSheet(QStringLiteral(
      "QSlider {background: none;}QSlider::groove:horizontal {background: "
      "rgba(160,160,160,0);height: 2px;}QSlider::handle:horizontal {width: "
      "26px;background-image: url(:sliderKnob.png);background-repeat: "
      "no-repeat;background-position: top;margin-top: -8px;margin-bottom: -14px;}"));
  connect(zoomSlider_, &QSlider::valueChanged, this, &MainWindow::zoomValueChanged);
  // The slider over a line from a small picture frame to a large one.
  auto *sliderBox = new LUZoomWidget;
  sliderBox->setStyleSheet(QStringLiteral("background: none;"));
  auto *sliderLayout = new QHBoxLayout(sliderBox);
  sliderLayout->setContentsMargins(14, 0, 18, 0);
  sliderLayout->addWidget(zoomSlider_);
  zoomWidget_ = caption_widget(sliderBox, tr("Zoom"), ui->toolbarWidget);
  zoomWidget_->setObjectName(QStringLiteral("zoomWidget"));

  gridButton_ = new QPushButton;
  gridButton_->setObjectName(QStringLiteral("gridButton"));
  gridButton_->setFlat(true);
  gridButton_->setToolTip(tr("View as Thumbnails"));
  listButton_ = new QPushButton;
  listButton_->setObjectName(QStringLiteral("listButton"));
  listButton_->setFlat(true);
  listButton_->setToolTip(tr("View as List"));
  setButtonImage(gridButton_, QStringLiteral("grid.png"));
  setButtonImage(listButton_, QStringLiteral("list.png"));
  connect(gridButton_, &QPushButton::clicked, this, &MainWindow::viewAsThumbsAction);
  connect(listButton_, &QPushButton::clicked, this, &MainWindow::viewAsListAction);
  auto *viewButtons = new QWidget;
  viewButtons->setStyleSheet(QStringLiteral("background: none;"));
  auto *viewLayout = new QHBoxLayout(viewButtons);
  viewLayout->setContentsMargins(0, 0, 0, 0);
  viewLayout->setSpacing(2);
  viewLayout->addWidget(gridButton_);
  viewLayout->addWidget(listButton_);
  viewWidget_ = caption_widget(viewButtons, tr("View"), ui->toolbarWidget);
  viewWidget_->setObjectName(QStringLiteral("viewWidget"));
  zoomWidget_->hide();
  viewWidget_->hide();

  auto *left = new QWidget(ui->toolbarWidget);
  left->setObjectName(QStringLiteral("leftGroup"));
  left->setStyleSheet(QStringLiteral("background: none;"));
  auto *leftLayout = new QHBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->setSpacing(0);
  for (QPushButton *b : {ui->leftButton, ui->secureFormatButton, ui->selectAllButton,
                         ui->deselectAllButton})
    leftLayout->addWidget(b);
  leftLayout->addStretch(1);

  auto *right = new QWidget(ui->toolbarWidget);
  right->setObjectName(QStringLiteral("rightGroup"));
  right->setStyleSheet(QStringLiteral("background: none;"));
  auto *rightLayout = new QHBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(0);
  rightLayout->addStretch(1);
  rightLayout->addWidget(ui->testButton);
  rightLayout->addWidget(zoomWidget_);
  rightLayout->addWidget(viewWidget_);

  left->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  right->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  ui->rightButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  ui->toolbarLayout->addWidget(left, 1);
  ui->toolbarLayout->addWidget(ui->rightButton, 0);
  ui->toolbarLayout->addWidget(right, 1);

  for (QPushButton *b : {ui->leftButton, ui->secureFormatButton, ui->selectAllButton,
                         ui->deselectAllButton, ui->rightButton, ui->testButton}) {
    // No fixed minimum height: the button's own minimum holds its picture and its caption with
    // descenders, so a short window cannot cut the caption's last pixels off.
    b->setFocusPolicy(Qt::TabFocus);
  }
  ui->rightButton->setDefault(true);
}

void MainWindow::setButtonImage(QPushButton *button, const QString &name) {
  const QString path = QStringLiteral(":/") + name;
  if (!QFile::exists(path)) {
    button->setIcon(QIcon());
    return;
  }
  QIcon icon(path);
  QFileInfo info(name);
  const QString pressed =
      QStringLiteral(":/%1Pressed.%2").arg(info.completeBaseName(), info.suffix());
  if (QFile::exists(pressed)) icon.addFile(pressed, QSize(), QIcon::Selected, QIcon::Off);
  QPixmap base(path);
  button->setIcon(icon);
  button->setIconSize(base.deviceIndependentSize().toSize());
}

// ---- Steps --------------------------------------------------------------------------------------

void MainWindow::setStep(int n) {
  step_ = n;
  const bool choose = n == kStepChoose;
  const bool results = n == kStepPreviews || n == kStepResults;
  // Formatting is offered only where it can work.
  ui->secureFormatButton->setVisible(choose);
  ui->testButton->setVisible(choose);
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

bool MainWindow::isBusy() {
  return step_ == kStepScanning || step_ == kStepPreviews || step_ == kStepRecovering ||
         step_ == kStepFormatting || step_ == kStepTesting || copyingNode() ||
         engine_->state() != kVKStateIdle;
}

void MainWindow::updateUI() {
  // Between two single-node recoveries the engine is idle for a moment: the one in flight
  // counts as busy.
  const bool engineIdle = engine_->state() == kVKStateIdle && !copyingNode();
  if (engine_->state() != kVKStateIdle) idleWatch_.start();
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
      ui->topLabel->setText(engine_->state() != kVKStateIdle
                                ? tr("Loading cards%1").arg(kEllipsis)
                                : tr("Select a memory card:"));
      break;
    }
    case kStepPreviews:
      ui->rightButton->setEnabled(!results_->previews()->stopping());
      ui->leftButton->setEnabled(false);
      ui->selectAllButton->setEnabled(false);
      ui->deselectAllButton->setEnabled(false);
      break;
    case kStepResults:
      // A card pulled out keeps its results and Done; Recover then says to put it back.
      ui->rightButton->setEnabled(marked > 0 && !copyingNode());
      ui->leftButton->setEnabled(true);
      ui->selectAllButton->setEnabled(marked != total);
      ui->deselectAllButton->setEnabled(marked > 0);
      break;
    case kStepRecovering:
      // The window's own queue can always be cancelled.
      ui->rightButton->setEnabled(true);
      break;
    default:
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
  zoomSlider_->setEnabled(step_ == kStepResults);
}

// ---- Cards --------------------------------------------------------------------------------------

void MainWindow::engineMediaListWillReload() { updateUI(); }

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
  const QString suggestion = QDir::home().filePath(QString::fromStdString(disk->displayName()) + QStringLiteral(".img"));
  const QString path = dialogs_->chooseNewFile(this, tr("Save Card Image"), suggestion);
  if (path.isEmpty()) return;
  auto *dialog = new CloneDialog(engine_, *disk, path, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &CloneDialog::scanImageRequested, this, &MainWindow::addCardFileAndSelect);
  dialog->open();
}

void MainWindow::addCardFileAndSelect(const QString &path) { cards_->addCardFile(path); }

// ---- Scans and results --------------------------------------------------------------------------

void MainWindow::reloadScans(bool rebuild) {
  const bool busy = step_ == kStepPreviews || step_ == kStepRecovering || copyingNode();
  if (results_->reloadScans(rebuild, step_ == kStepScanning, busy) ==
          ResultsPage::ScanReload::Dropped &&
      step_ == kStepResults)
    setStep(kStepChoose);
}

void MainWindow::previewsFinished() {
  if (step_ == kStepScanning || step_ == kStepPreviews || step_ == kStepResults)
    setStep(kStepResults);
}

void MainWindow::recoveryWorking(const QString &name, int done) {
  if (step_ != kStepRecovering) return;
  ui->progressBar->setValue(done);
  ui->progressLabel->setText(tr("Recovering \"%1\"").arg(name));
}

// The run has ended: back to the results, where the summary says what happened. A run stopped
// on the way out has nothing to tell.
void MainWindow::recoveryEnded() {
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
  if (status != kVKStatusOK) {
    m.icon = QMessageBox::Warning;
    m.informativeText = statusSentence(status, StatusContext::Scan);
  }
  dialogs_->message(this, m);
}

// ---- Engine reports -----------------------------------------------------------------------------

void MainWindow::customEvent(QEvent *event) {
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
      if (status == kVKStatusOK || status == kVKStatusPartlyUnreadable) {
        reloadScans(true);
        if (!results_->showResults()) {
          setStep(kStepChoose);
          showScanFailure(kVKStatusOK);
        }
        std::shared_ptr<VK::Disk> disk = selectedDisk();
        if (status == kVKStatusPartlyUnreadable && disk && !disk->hasFilePath()) {
          DialogMessage m;
          m.icon = QMessageBox::Warning;
          m.text = tr("Parts of the card could not be read.");
          m.informativeText = tr("A failing card may get worse with every reading. Save it into an image file "
                                 "now, and recover from the image?");
          m.buttons = {tr("Save Card Image%1").arg(kEllipsis)};
          m.cancel = true;
          if (dialogs_->message(this, m) == 0) saveCardImageMenuAction();
        }
      } else if (status == kVKStatusAborted) {
        setStep(kStepChoose);
      } else {
        setStep(kStepChoose);
        showScanFailure(status);
      }
    } else {
      reloadScans(false);
    }
  } else if (name == QLatin1String(kVKEngineRecoverDidFinish)) {
    const QString path = note->userInfo().value(QString::fromLatin1(kVKKeyFilePath)).toString();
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
  if (!quitting_) cardTools_->testFinished(status, errorMessage, numBadBlocks);
}

// ---- Buttons ------------------------------------------------------------------------------------

void MainWindow::on_leftButton_clicked() {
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
      engine_->deleteAllScans();
      setStep(kStepScanning);
      engine_->setAllSizes(QSettings().value(QStringLiteral("AllSizes"), false).toBool());
      engine_->startDeepScan(*disk);
      break;
    }
    case kStepScanning:
    case kStepFormatting:
    case kStepTesting:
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
  if (zoomSlider_->value() != zoom) {
    QSignalBlocker block(zoomSlider_);
    zoomSlider_->setValue(zoom);
  }
  if (step_ == kStepResults || results_->count() == 0) results_->setZoom(zoom);
}

void MainWindow::viewThumbsSmall() { setZoom(ResultsPage::kZoomSmall); }
void MainWindow::viewThumbsMedium() { setZoom(ResultsPage::kZoomMedium); }
void MainWindow::viewThumbsLarge() { setZoom(ResultsPage::kZoomLarge); }

void MainWindow::zoomValueChanged(int value) {
  QSettings().setValue(QStringLiteral("MainWindow/Zoom"), value);
  setZoom(static_cast<ResultsPage::Zoom>(std::clamp(value, 0, 2)));
}

// ---- Menus and the rest -------------------------------------------------------------------------

void MainWindow::buildMenus() {
  auto make = [this](const QString &text, const char *objectName, auto slot,
                     const QKeySequence &keys = {}) {
    auto *a = new QAction(text, this);
    a->setObjectName(QLatin1String(objectName));
    if (!keys.isEmpty()) a->setShortcut(keys);
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  const QString app = QApplication::applicationName();
  QMenu *file = menuBar()->addMenu(tr("File"));
  addFileAction_ = make(tr("Add Card File to Scan%1").arg(kEllipsis), "addFileAction",
                        &MainWindow::addFileToScanMenuAction);
  file->addAction(addFileAction_);
  file->addAction(make(tr("Save Card Image%1").arg(kEllipsis), "saveCardImageAction",
                       &MainWindow::saveCardImageMenuAction));
  file->addSeparator();
  refreshAction_ = make(tr("Refresh Cards List"), "refreshAction",
                        &MainWindow::refreshDrivesMenuAction, QKeySequence(Qt::CTRL | Qt::Key_R));
  file->addAction(refreshAction_);
  file->addSeparator();
  file->addAction(make(tr("Exit"), "exitAction", &MainWindow::exitMenuAction));

  QMenu *edit = menuBar()->addMenu(tr("Edit"));
  QAction *prefs = make(tr("Preferences%1").arg(kEllipsis), "preferencesAction",
                        &MainWindow::preferences, QKeySequence(Qt::CTRL | Qt::Key_Comma));
  prefs->setMenuRole(QAction::ApplicationSpecificRole);
  edit->addAction(prefs);

  QMenu *help = menuBar()->addMenu(tr("Help"));
  help->addAction(make(tr("%1 Help").arg(app), "helpAction", &MainWindow::showHelp,
                       QKeySequence(QKeySequence::HelpContents)));
  help->addAction(make(tr("Check for Updates%1").arg(kEllipsis), "updatesAction",
                       &MainWindow::checkForUpdatesAction));
  help->addAction(make(tr("Acknowledgements%1").arg(kEllipsis), "acknowledgementsAction",
                       &MainWindow::showAcknowledgements));
  help->addSeparator();
  QAction *about = make(tr("About %1").arg(app), "aboutAction", &MainWindow::aboutMenuAction);
  about->setMenuRole(QAction::ApplicationSpecificRole);
  help->addAction(about);

  debugMenu_ = new QMenu(tr("Debug"), this);
  thumbsAction_ = make(tr("View as Thumbnails"), "viewAsThumbsAction",
                       &MainWindow::viewAsThumbsAction, QKeySequence(Qt::CTRL | Qt::Key_1));
  treeAction_ = make(tr("View as Tree"), "viewAsTreeAction", &MainWindow::viewAsTreeAction,
                     QKeySequence(Qt::CTRL | Qt::Key_2));
  listAction_ = make(tr("View as List"), "viewAsListAction", &MainWindow::viewAsListAction,
                     QKeySequence(Qt::CTRL | Qt::Key_3));
  smallAction_ = make(tr("Small Thumbnails"), "smallThumbsAction", &MainWindow::viewThumbsSmall,
                      QKeySequence(Qt::CTRL | Qt::Key_4));
  mediumAction_ = make(tr("Medium Thumbnails"), "mediumThumbsAction",
                       &MainWindow::viewThumbsMedium, QKeySequence(Qt::CTRL | Qt::Key_5));
  largeAction_ = make(tr("Large Thumbnails"), "largeThumbsAction", &MainWindow::viewThumbsLarge,
                      QKeySequence(Qt::CTRL | Qt::Key_6));
  for (QAction *a : {thumbsAction_, treeAction_, listAction_, smallAction_, mediumAction_,
                     largeAction_}) {
    a->setCheckable(true);
    addAction(a);  // the keys work while the menu is hidden
  }
  thumbsAction_->setChecked(true);
  mediumAction_->setChecked(true);
  debugMenu_->addActions({thumbsAction_, treeAction_, listAction_});
  debugMenu_->addSeparator();
  debugMenu_->addActions({smallAction_, mediumAction_, largeAction_});
}

void MainWindow::keyPressEvent(QKeyEvent *event) {
  QMainWindow::keyPressEvent(event);
  const auto mods = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                          Qt::AltModifier | Qt::MetaModifier);
  if (event->key() == Qt::Key_D && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
    if (!menuBar()->actions().contains(debugMenu_->menuAction())) menuBar()->addMenu(debugMenu_);
  } else if (event->key() == Qt::Key_Z && mods == Qt::ShiftModifier) {
    progress_->toggleDetail();
  }
}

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
  QSettings().setValue(QStringLiteral("MainWindow/Geometry"), saveGeometry());
  event->accept();
}

void MainWindow::exitMenuAction() {
  if (isBusy() && !agreeToQuitWhileBusy()) return;
  if (services_.quit) services_.quit();
}

void MainWindow::preferences() {
  if (!prefsDialog_) prefsDialog_ = new PrefsDialog(this);
  prefsDialog_->open();
}

void MainWindow::showHelp() {
  if (services_.showHelp) services_.showHelp();
}

void MainWindow::showAcknowledgements() {
  QDialog dialog(this);
  dialog.setWindowTitle(tr("Acknowledgements"));
  auto *layout = new QVBoxLayout(&dialog);
  auto *text = new QPlainTextEdit(&dialog);
  text->setReadOnly(true);
  QFile file(QStringLiteral(":/acknowledgements.txt"));
  if (file.open(QIODevice::ReadOnly)) text->setPlainText(QString::fromUtf8(file.readAll()));
  layout->addWidget(text);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.resize(520, 400);
  dialog.exec();
}

void MainWindow::checkForUpdatesAction() {
  DialogMessage m;
  m.icon = QMessageBox::Information;
  m.text = tr("%1 is updated through your system's software updates.")
               .arg(QApplication::applicationName());
  dialogs_->message(this, m);
}

void MainWindow::aboutMenuAction() {
  DialogMessage m;
  m.icon = QMessageBox::Information;
  // The name carries the generation; the version is said once, in words.
  m.text = QApplication::applicationName();
  m.informativeText = tr("Version %1").arg(QApplication::applicationVersion()) +
                      QStringLiteral("\n\n") +
                      tr("Brings back lost photos, movies and sound recordings from camera "
                         "memory cards.");
  dialogs_->message(this, m);
}
