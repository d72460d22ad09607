// The main window (see mainwindow.h).
#include "mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QBitArray>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QBuffer>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QVBoxLayout>
#include <set>

#include "cardtools.h"
#include "choosecardpage.h"
#include "clonedialog.h"
#include "dialogs.h"
#include "engineapi.h"
#include "enginebridge.h"
#include "largeview.h"
#include "luzoomwidget.h"
#include "placeholder.h"
#include "prefsdialog.h"
#include "progresspage.h"
#include "resultgroups.h"
#include "resultsfilterbar.h"
#include "statustext.h"
#include "thumbjob.h"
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

constexpr QSize kSmallThumbs(90, 67), kMediumThumbs(180, 135), kLargeThumbs(360, 270);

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

  nodesModel_ = new NodeTreeModel(engine_, {tr("Name"), tr("Size")}, this);
  ui->nodesTreeView->setModel(nodesModel_);
  ui->nodesTreeView->header()->setStretchLastSection(false);
  ui->nodesTreeView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  ui->nodesTreeView->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  ui->nodesTreeView->header()->resizeSection(1, 100);
  connect(ui->nodesTreeView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &MainWindow::updateUI);

  filterBar_ = new ResultsFilterBar(ui->resultsPage);
  ui->resultsPageLayout->insertWidget(0, filterBar_);
  connect(filterBar_, &ResultsFilterBar::filterChanged, this, &MainWindow::applyFilters);

  previews_ = new PreviewPipeline(engine_, this);
  connect(previews_, &PreviewPipeline::previewReady, this, &MainWindow::showPreview);
  connect(previews_, &PreviewPipeline::finished, this, &MainWindow::previewsFinished);
  recovery_ = new RecoveryRun(engine_, this);
  connect(recovery_, &RecoveryRun::working, this, &MainWindow::recoveryWorking);
  connect(recovery_, &RecoveryRun::ended, this, &MainWindow::recoveryEnded);
  setResultViews(new ThumbsResultView, new ListResultView);
  setPreviewMaker(new ThumberPreviewMaker(this, engine_));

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
  const int zoom = std::clamp(settings.value(QStringLiteral("MainWindow/Zoom"), 1).toInt(), 0, 2);
  const QSize size = zoom == 0 ? kSmallThumbs : zoom == 2 ? kLargeThumbs : kMediumThumbs;
  thumber_->setSize(size);
  thumbsView_->setItemSize(size);
  listView_->setItemSize(size);
  {
    QSignalBlocker block(zoomSlider_);
    zoomSlider_->setValue(zoom);
  }
  checkSizeAction(zoom == 0 ? smallAction_ : zoom == 2 ? largeAction_ : mediumAction_);
  const QString view = settings.value(QStringLiteral("MainWindow/View")).toString();
  if (view == QLatin1String("list"))
    viewAsListAction();
  else if (view == QLatin1String("tree"))
    viewAsTreeAction();
  else
    viewAsThumbsAction();
}

MainWindow::~MainWindow() {
  detachFromEngine();
  clearResults();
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

QSize MainWindow::thumbnailSize() const { return thumber_ ? thumber_->size() : kMediumThumbs; }

void MainWindow::setResultViews(ResultView *thumbs, ResultView *list) {
  auto place = [](QWidget *page, ResultView *old, ResultView *view) {
    if (old) delete old->widget();
    page->layout()->addWidget(view->widget());
  };
  place(ui->thumbsPage, thumbsView_, thumbs);
  place(ui->listViewPage, listView_, list);
  thumbsView_ = thumbs;
  listView_ = list;
  QSize size = thumbnailSize();
  thumbsView_->setItemSize(size);
  listView_->setItemSize(size);
  thumbsView_->setMarksChangedHandler([this] { thumbsSelectionChanged(); });
  listView_->setMarksChangedHandler([this] { listSelectionChanged(); });
  thumbsView_->setOpenHandler([this](int index) { openLargeView(index); });
  listView_->setOpenHandler([this](int index) { openLargeView(index); });
}

void MainWindow::setPreviewMaker(PreviewMaker *maker) {
  QSize size = thumbnailSize();
  if (thumber_) thumber_->deleteLater();
  thumber_ = maker;
  thumber_->setParent(this);
  thumber_->setSize(size);
  previews_->setMaker(thumber_);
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
      clearResults();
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
      ui->topLabel->setText(tr("Select images to recover:") + leftOutNote());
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

void MainWindow::clearResults() {
  dropPreviews();
  ui->nodesTreeView->clearSelection();
  resultItems_.clear();
  resultInfos_.clear();
  resultSections_.clear();
  if (largeView_) largeView_->close();
  if (thumbsView_) thumbsView_->clearItems();
  if (listView_) listView_->clearItems();
  if (nodesModel_) {
    nodesModel_->setRoot(nullptr);
    nodesModel_->setScan(nullptr);
  }
  currentScan_.reset();
}

int MainWindow::markedCount() const {
  return thumbsView_ ? static_cast<int>(thumbsView_->markedIndices().size()) : 0;
}

qint64 MainWindow::markedBytes() const {
  qint64 bytes = 0;
  if (!thumbsView_) return 0;
  for (int i : thumbsView_->markedIndices())
    if (i >= 0 && i < static_cast<int>(resultItems_.size()))
      bytes += resultItems_[static_cast<size_t>(i)].node->size();
  return bytes;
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
  const int marked = markedCount();
  const int total = thumbsView_ ? thumbsView_->count() : 0;
  const bool results = step_ == kStepPreviews || step_ == kStepResults;

  listButton_->setEnabled(results && ui->resultsStackedWidget->currentIndex() != kListPage);
  gridButton_->setEnabled(results && ui->resultsStackedWidget->currentIndex() != kThumbsPage);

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
      ui->rightButton->setEnabled(!previews_->stopping());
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

  if (results) {
    const QLocale locale;
    if (marked > 0)
      ui->markedLabel->setText(tr("%1 of %2 items marked (%3)", nullptr, marked)
                                   .arg(locale.toString(marked), locale.toString(total),
                                        formatSize(markedBytes())));
    else
      ui->markedLabel->setText(tr("0 of %1 items marked").arg(locale.toString(total)));
  } else {
    ui->markedLabel->clear();
  }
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
  VK::ScanList scans = engine_->copyScans();
  if (currentScan_) {
    for (const auto &scan : scans) {
      if (scan && scan->key == currentScan_->key && scan->serial == currentScan_->serial) {
        // The same scan: follow its readiness (a card pulled out), keep the tree.
        currentScan_ = scan;
        if (!rebuild) return;
        break;
      }
    }
  }
  // A running scan is not read: its catalog is being written on the command thread.
  if (!rebuild && step_ == kStepScanning) return;
  if (!rebuild && currentScan_) {
    // The scan shown is gone. Results built on it cannot be kept.
    if (step_ == kStepPreviews || step_ == kStepRecovering || copyingNode()) return;
    clearResults();
    if (step_ == kStepResults) setStep(kStepChoose);
  } else {
    clearResults();
  }
  currentScan_ = scans.empty() ? nullptr : scans.front();
  if (!currentScan_) {
    if (step_ == kStepResults) setStep(kStepChoose);
    return;
  }
  auto *root = new NodeTreeNode();
  for (const auto &child : engine_->copyScanChildren(*currentScan_))
    if (child) root->addChild(new NodeTreeNode(child));
  root->loaded = true;
  nodesModel_->setRoot(root);
  nodesModel_->setScan(currentScan_);
}

void MainWindow::showResults() {
  auto *root = static_cast<NodeTreeNode *>(nodesModel_->root());
  nodesModel_->loadAll(root);
  const bool generate = QSettings().value(QStringLiteral("GenerateThumbnails"), true).toBool();

  // The card's folders first, then the files found by their content alone; each file once.
  ArrangedResults arranged = arrangeResults(collectFoundFiles(root, engine_->copyFileExtensions()));
  resultItems_.clear();
  resultInfos_ = std::move(arranged.infos);
  resultSections_.clear();
  for (const FoundFile &f : arranged.files)
    resultItems_.push_back({f.node, static_cast<int>(resultItems_.size())});
  for (const ResultGroup &g : arranged.groups) resultSections_.push_back({g.first, g.title});
  if (resultItems_.empty()) {
    setStep(kStepChoose);
    showScanFailure(kVKStatusOK);
    return;
  }
  QSize size = thumbnailSize();
  setThumbnailSize(generate, size.width(), size.height());
}

void MainWindow::setThumbnailSize(bool regenerate, int width, int height) {
  dropPreviews();
  thumber_->setSize(QSize(width, height));
  noPreviewPixmap_ = QPixmap();
  loadingPixmap_ = QPixmap();
  moviePixmap_ = soundPixmap_ = undecodableMoviePixmap_ = QPixmap();
  thumbsView_->clearItems();
  listView_->clearItems();
  updateUI();
  thumbsView_->setItemSize(QSize(width, height));
  listView_->setItemSize(QSize(width, height));
  noPreviewPixmap_ = makePlaceholder(tr("No Preview Available"));
  loadingPixmap_ = makePlaceholder(tr("Loading Preview"));

  thumbsView_->setSections(resultSections_);
  listView_->setSections(resultSections_);
  std::deque<PreviewPipeline::Item> queue;
  for (const ResultItem &item : resultItems_) {
    const ResultInfo info = size_t(item.index) < resultInfos_.size()
                                ? resultInfos_[size_t(item.index)]
                                : ResultInfo{item.node->name(), item.node->size(), -1, -1, {}};
    bool queued = regenerate && item.node->node() && thumber_->accepts(*item.node->node());
    const QPixmap picture = queued ? loadingPixmap_ : placeholderFor(info, false);
    thumbsView_->addItem(picture, info);
    listView_->addItem(picture, info);
    if (queued) queue.push_back({item.node, item.index});
  }
  applyFilters();
  if (regenerate) {
    setStep(kStepPreviews);
    previews_->start(std::move(queue),
                     QDir(engine_->currentWorkspace()).filePath(QStringLiteral("thumbs")));
  } else {
    previewsFinished();
  }
}

// The picture of an item without a preview: what kind of file it is, or that it would not
// decode.
QPixmap MainWindow::placeholderFor(const ResultInfo &info, bool undecodable) {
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

QPixmap MainWindow::makePlaceholder(const QString &text) const {
  return ::makePlaceholder(thumbnailSize(), text, devicePixelRatioF());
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

// The run has ended: the files recovered lose their marks, those not recovered keep them, and
// the summary says what happened.
void MainWindow::recoveryEnded() {
  QBitArray marks(thumbsView_->count());
  for (int i : thumbsView_->markedIndices()) marks.setBit(i);
  for (const RecoveryRun::Outcome &o : recovery_->outcomes())
    if (o.recovered() && o.index >= 0 && o.index < marks.size()) marks.clearBit(o.index);
  thumbsView_->setMarks(marks);
  listView_->setMarks(marks);
  if (step_ == kStepRecovering) setStep(kStepResults);
  updateUI();
  int recovered = 0;
  for (const RecoveryRun::Outcome &o : recovery_->outcomes()) recovered += o.recovered() ? 1 : 0;
  // A recovery cancelled before any file was written has nothing to tell; nor has one
  // stopped on the way out.
  if ((recovery_->cancelled() && recovered == 0) || quitting_) return;
  const int answer = dialogs_->message(this, recoverySummary(*recovery_));
  if (answer == kSummaryOpenFolder) {
    const QString folder = recovery_->folder();
    if (!services_.openFolder || !services_.openFolder(folder)) {
      DialogMessage m;
      m.icon = QMessageBox::Information;
      m.text = tr("No file manager could be started.");
      m.informativeText = tr("The recovered files are in \"%1\".").arg(folder);
      dialogs_->message(this, m);
    }
  } else if (answer == kSummaryDone) {
    leaveResults();
  }
}

void MainWindow::showPreview(int index, const Thumbnail &picture, const ImageInfo &info) {
  if (index < 0 || index >= thumbsView_->count()) return;
  Thumbnail shown = picture;
  if (size_t(index) < resultInfos_.size()) {
    ResultInfo &known = resultInfos_[size_t(index)];
    if (!picture.isNull()) {
      known.width = info.width;
      known.height = info.height;
      known.date = info.date;
    }
    if (info.duration > 0) known.duration = info.duration;
    if (picture.isNull()) shown = placeholderFor(known, info.undecodable);
  }
  ImageInfo kept = info;
  kept.unreadable = size_t(index) < resultInfos_.size() && (resultInfos_[size_t(index)].flags & kResultUnreadable);
  if (picture.isNull()) {
    // No picture: nothing of its dimensions or date is known, its duration may be.
    kept = ImageInfo{-1, -1, {}, info.duration, {}, false, kept.unreadable};
    if (shown.isNull()) shown = Thumbnail(noPreviewPixmap_);
  }
  thumbsView_->setItem(index, shown, kept);
  listView_->setItem(index, shown, kept);
}

void MainWindow::dropPreviews() {
  if (previews_) previews_->drop();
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
        showResults();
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
      reloadScans(false);
    }
  } else if (name == QLatin1String(kVKEngineRecoverDidFinish)) {
    const QString path = note->userInfo().value(QString::fromLatin1(kVKKeyFilePath)).toString();
    if (previews_->copying()) {
      // A copy that was cut short by unreadable sectors still shows what could be read.
      const bool copied = status == kVKStatusOK || status == kVKStatusPartlyUnreadable;
      const int previewIndex = previews_->copyingIndex();
      if (status == kVKStatusPartlyUnreadable && previewIndex >= 0 && size_t(previewIndex) < resultInfos_.size())
        resultInfos_[size_t(previewIndex)].flags |= kResultUnreadable;
      previews_->extracted(copied ? path : QString());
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
  // Done. Marks not yet recovered would be lost: the user says so first.
  if (const int marked = markedCount(); marked > 0) {
    DialogMessage m;
    m.icon = QMessageBox::Question;
    m.text = marked == 1 ? tr("1 marked file not recovered.")
                         : tr("%n marked files not recovered.", nullptr, marked);
    m.informativeText = tr("Leaving the results drops the marks; finding the files again takes "
                           "another scan.");
    m.buttons = {tr("Leave Results")};
    m.cancel = true;
    m.cancelIsDefault = true;
    if (dialogs_->message(this, m) != 0) return;
  }
  leaveResults();
}

void MainWindow::leaveResults() {
  dropPreviews();
  thumbsView_->scrollToTop();
  listView_->scrollToTop();
  setStep(kStepChoose);
}

// After a scan: how many small pictures and short recordings it left out, and how to keep them.
QString MainWindow::leftOutNote() {
  const auto [pictures, recordings] = engine_->leftOutCounts();
  if (pictures == 0 && recordings == 0) return {};
  QString what;
  if (pictures) what = pictures == 1 ? tr("1 small picture") : tr("%1 small pictures").arg(pictures);
  if (pictures && recordings) what += tr(" and ");
  if (recordings) what += recordings == 1 ? tr("1 short recording") : tr("%1 short recordings").arg(recordings);
  return QStringLiteral("   ") +
         tr("(%1 left out; \"Also find small pictures and short recordings\" in Preferences keeps them)")
             .arg(what);
}

void MainWindow::on_rightButton_clicked() {
  switch (step_) {
    case kStepChoose: {
      std::shared_ptr<VK::Disk> disk = selectedDisk();
      if (!disk) return;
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
      previews_->stop();
      updateUI();
      break;
    case kStepResults: {
      if (!currentScan_) return;
      if (!currentScan_->isReady()) {
        DialogMessage m;
        m.icon = QMessageBox::Information;
        m.text = tr("The card was removed.");
        m.informativeText = tr("Put the card back in to recover files from it; the results "
                               "and marks stay as they are.");
        dialogs_->message(this, m);
        return;
      }
      const QString folder =
          dialogs_->chooseFolder(this, tr("Select a destination folder for recovered files."));
      if (folder.isEmpty()) return;
      const QString destination =
          QDir(QDir::toNativeSeparators(folder))
              .filePath(recoveryFolderName(fromCx(currentScan_->mediaName)));
      std::vector<RecoveryRun::Item> items;
      for (int i : thumbsView_->markedIndices())
        if (i >= 0 && i < static_cast<int>(resultItems_.size()))
          items.push_back({resultItems_[static_cast<size_t>(i)].node, i});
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

void MainWindow::on_selectAllButton_clicked() {
  QBitArray all(thumbsView_->count(), true);
  thumbsView_->setMarks(all);
  listView_->setMarks(all);
  updateUI();
}

void MainWindow::on_deselectAllButton_clicked() {
  QBitArray none(thumbsView_->count(), false);
  thumbsView_->setMarks(none);
  listView_->setMarks(none);
  updateUI();
}

void MainWindow::applyFilters() {
  const QBitArray hidden = filterBar_->hiddenBits(resultInfos_);
  thumbsView_->setHiddenItems(hidden);
  listView_->setHiddenItems(hidden);
  const int total = static_cast<int>(resultInfos_.size());
  filterBar_->setCounts(total - static_cast<int>(hidden.count(true)), total);
  updateUI();
}

void MainWindow::setResultMark(int index, bool marked) {
  QBitArray marks(thumbsView_->count());
  for (int i : thumbsView_->markedIndices()) marks.setBit(i);
  if (index < 0 || index >= marks.size()) return;
  marks.setBit(index, marked);
  thumbsView_->setMarks(marks);
  listView_->setMarks(marks);
  updateUI();
}

// A photo read from the card again and decoded at about the size asked for; null for other
// kinds, for very large files and when nothing decodes.
QImage MainWindow::fullPicture(int index, QSize size) const {
  constexpr qint64 kLargeViewLimit = qint64(64) << 20;
  if (index < 0 || size_t(index) >= resultItems_.size() || size_t(index) >= resultInfos_.size())
    return {};
  const ResultItem &item = resultItems_[size_t(index)];
  if (!item.node || !item.node->node() || resultInfos_[size_t(index)].kind != ResultKind::Photo ||
      item.node->size() <= 0 || item.node->size() > kLargeViewLimit || copyingNode() ||
      engine_->state() != kVKStateIdle)
    return {};
  QByteArray bytes = engine_->readNodeData(*item.node->node(), kLargeViewLimit);
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const QSize stored = reader.size();
  if (stored.isValid() && (stored.width() > size.width() || stored.height() > size.height()))
    reader.setScaledSize(stored.scaled(size, Qt::KeepAspectRatio));
  return reader.read();
}

LargeViewDialog *MainWindow::largeView() const { return largeView_.data(); }

LargeViewDialog *MainWindow::openLargeView(int index) {
  if (index < 0 || size_t(index) >= resultInfos_.size()) return nullptr;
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
    largeView_ = new LargeViewDialog(source, this);
    largeView_->setAttribute(Qt::WA_DeleteOnClose);
    connect(largeView_, &LargeViewDialog::currentChanged, this, [this](int i) {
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

void MainWindow::thumbsSelectionChanged() {
  QBitArray marks(thumbsView_->count());
  for (int i : thumbsView_->markedIndices()) marks.setBit(i);
  listView_->setMarks(marks);
  updateUI();
}

void MainWindow::listSelectionChanged() {
  QBitArray marks(listView_->count());
  for (int i : listView_->markedIndices()) marks.setBit(i);
  thumbsView_->setMarks(marks);
  updateUI();
}

// ---- Progress -----------------------------------------------------------------------------------

void MainWindow::progressUpdate() { progress_->update(); }

// ---- Views and sizes ----------------------------------------------------------------------------

void MainWindow::viewAsThumbsAction() {
  QSettings().setValue(QStringLiteral("MainWindow/View"), QStringLiteral("thumbs"));
  ui->resultsStackedWidget->setCurrentIndex(kThumbsPage);
  thumbsAction_->setChecked(true);
  treeAction_->setChecked(false);
  listAction_->setChecked(false);
  updateUI();
}

void MainWindow::viewAsTreeAction() {
  QSettings().setValue(QStringLiteral("MainWindow/View"), QStringLiteral("tree"));
  ui->resultsStackedWidget->setCurrentIndex(kTreePage);
  thumbsAction_->setChecked(false);
  treeAction_->setChecked(true);
  listAction_->setChecked(false);
  updateUI();
}

void MainWindow::viewAsListAction() {
  QSettings().setValue(QStringLiteral("MainWindow/View"), QStringLiteral("list"));
  ui->resultsStackedWidget->setCurrentIndex(kListPage);
  thumbsAction_->setChecked(false);
  treeAction_->setChecked(false);
  listAction_->setChecked(true);
  updateUI();
}

void MainWindow::checkSizeAction(QAction *chosen) {
  for (QAction *a : {smallAction_, mediumAction_, largeAction_}) a->setChecked(a == chosen);
  const int slider = chosen == smallAction_ ? 0 : chosen == mediumAction_ ? 1 : 2;
  if (zoomSlider_->value() != slider) {
    QSignalBlocker block(zoomSlider_);
    zoomSlider_->setValue(slider);
  }
}

void MainWindow::viewThumbsSmall() {
  checkSizeAction(smallAction_);
  if (step_ != kStepResults || thumbnailSize().width() == kSmallThumbs.width()) return;
  setThumbnailSize(true, kSmallThumbs.width(), kSmallThumbs.height());
}

void MainWindow::viewThumbsMedium() {
  checkSizeAction(mediumAction_);
  if (step_ != kStepResults || thumbnailSize().width() == kMediumThumbs.width()) return;
  setThumbnailSize(true, kMediumThumbs.width(), kMediumThumbs.height());
}

void MainWindow::viewThumbsLarge() {
  checkSizeAction(largeAction_);
  if (step_ != kStepResults || thumbnailSize().width() == kLargeThumbs.width()) return;
  setThumbnailSize(true, kLargeThumbs.width(), kLargeThumbs.height());
}

void MainWindow::zoomValueChanged(int value) {
  QSettings().setValue(QStringLiteral("MainWindow/Zoom"), value);
  switch (value) {
    case 0: viewThumbsSmall(); break;
    case 1: viewThumbsMedium(); break;
    case 2: viewThumbsLarge(); break;
    default: break;
  }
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
  dropPreviews();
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
