// The main window's frame (see mainwindow.h): its look, the bottom bar, the menus and the
// small dialogs of the Help menu. The steps and the conducting are in mainwindow.cpp.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "dialogs.h"
#include "luzoomwidget.h"
#include "mainwindow.h"
#include "prefsdialog.h"
#include "progresspage.h"
#include "ui_mainwindow.h"

namespace {

// The one-character ellipsis added to the menu texts of actions that open a dialog before they
// act.
const QString kEllipsis = QString(QChar(0x2026));

// The green fill of both progress bars' chunk: one shade over the top fifth, then darkening to the
// bottom edge.
const char *const kBarChunk =
    "qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 rgb(59,178,0), stop: 0.2 "
    "rgb(59,178,0), stop: 1 rgb(32,93,0))";

// A caption widget: the control above a centred caption.
QWidget *caption_widget(QWidget *control, const QString &caption, QWidget *parent) {
  // The box carries no background of its own, so the bottom bar's gradient shows behind the
  // control and its caption.
  auto *box = new QWidget(parent);
  box->setStyleSheet(QStringLiteral("background: none;"));
  auto *layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Every captioned control gets the same 29-pixel height, so the zoom slider and the view buttons
  // put their captions on one line.
  control->setFixedHeight(29);
  layout->addWidget(control, 0, Qt::AlignHCenter);
  auto *label = new QLabel(caption, box);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  return box;
}


}  // namespace

// ---- Look ---------------------------------------------------------------------------------------

// The banner: the artwork's icon and name, and under the name what the program does, in the
// user's language.
QPixmap MainWindow::bannerPixmap() const {
  // The artwork may be a high-density image. Its size divided by its pixel ratio gives the size in
  // layout units that the banner is measured in.
  const QPixmap art(QStringLiteral(":/header.png"));
  const qreal ratio = art.devicePixelRatio();
  const QSize artSize = (QSizeF(art.size()) / ratio).toSize();
  const QString line = tr("Photo and video recovery for memory cards", "banner");
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(11);
  const QFontMetrics metrics(font);
  constexpr int kLineLeft = 71, kLineTop = 40, kLineHeight = 18;
  const int width = std::max(artSize.width(), kLineLeft + metrics.horizontalAdvance(line) + 4);
  // The pixmap is allocated at the art's pixel ratio and then tagged with it. The art is drawn 1:1
  // and stays sharp, and the sizes below stay in layout units.
  QPixmap banner(QSize(width, artSize.height()) * ratio);
  banner.setDevicePixelRatio(ratio);
  // Everything outside the art and the line stays transparent, so the header's background shows
  // through where the banner is wider than the art.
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
  // The transparent background lets the green gradient of the top label widget show behind both
  // labels.
  const QString labelStyle = QStringLiteral("color: white; background-color: rgba(0,0,0,0);");
  ui->topLabel->setStyleSheet(labelStyle);
  ui->markedLabel->setStyleSheet(labelStyle);
  QFont topFont = ui->topLabel->font();
  topFont.setBold(true);
  // The top label is one point larger than its form font and bold.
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
  // One style string serves both progress bars, with the chunk gradient put in through the %1
  // placeholder.
  const QString bar = QStringLiteral(
                          "QProgressBar { border: 1px solid gray; background: "
                          "rgba(255,255,255,127); } QProgressBar::chunk { background: %1; }")
                          .arg(QLatin1String(kBarChunk));
  ui->progressBar->setStyleSheet(bar);
  ui->detailProgressBar->setStyleSheet(bar);
}

void MainWindow::buildBottomBar() {
  QLayout *bar = ui->toolbarLayout;
  // The bar is rebuilt from nothing. The form's line is hidden and every layout item is taken out,
  // which leaves the form's buttons to be re-added to the new groups.
  ui->line->hide();
  while (QLayoutItem *item = bar->takeAt(0)) delete item;

  // Three zoom steps, 0 to 2, starting at the middle one. A page step of 1 makes a click in the
  // groove move one step only; zoomValueChanged receives the new value.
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
  // The slider sits inside the zoom widget with side margins, which leave room for what that
  // widget draws at each end.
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
  // The images come from the resources, and a pressed variant is added when one exists (see
  // setButtonImage).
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
  // The zoom and view groups start hidden.
  zoomWidget_->hide();
  viewWidget_->hide();

  // The left group packs its buttons to the left with a trailing stretch. The right group mirrors
  // it with a leading stretch.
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
  // Both side groups get stretch 1 and the right button gets 0. The equal shares keep the right
  // button in the middle of the bar whatever each side holds.
  ui->toolbarLayout->addWidget(left, 1);
  ui->toolbarLayout->addWidget(ui->rightButton, 0);
  ui->toolbarLayout->addWidget(right, 1);

  // Tab-only focus means a mouse click on a bar button leaves keyboard focus where it was, for
  // instance in the results view.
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
  // A missing resource clears the icon instead of leaving an older picture on the button.
  if (!QFile::exists(path)) {
    button->setIcon(QIcon());
    return;
  }
  QIcon icon(path);
  QFileInfo info(name);
  // For a name such as "grid.png" this looks for ":/gridPressed.png" and uses it as the icon's
  // Selected form.
  const QString pressed =
      QStringLiteral(":/%1Pressed.%2").arg(info.completeBaseName(), info.suffix());
  if (QFile::exists(pressed)) icon.addFile(pressed, QSize(), QIcon::Selected, QIcon::Off);
  QPixmap base(path);
  button->setIcon(icon);
  // The icon size is the base image's size in layout units, so a high-density image shows at its
  // intended size, not at its pixel count.
  button->setIconSize(base.deviceIndependentSize().toSize());
}

// ---- Menus and the rest -------------------------------------------------------------------------

void MainWindow::buildMenus() {
  // Each action is parented to the window and named, so it can be looked up by object name. It
  // gets a shortcut only when keys are given, and its trigger is connected to the given member
  // slot.
  auto make = [this](const QString &text, const char *objectName, auto slot,
                     const QKeySequence &keys = {}) {
    auto *a = new QAction(text, this);
    a->setObjectName(QLatin1String(objectName));
    if (!keys.isEmpty()) a->setShortcut(keys);
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  // The application name fills the Help and About entries, so they follow whatever name the
  // application is given.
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
  // The application-specific role keeps the entry in the platform's application menu where there
  // is one, instead of a role guessed from its text.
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

  // The Debug menu is built but not put on the menu bar. Ctrl+Shift+D adds it (keyPressEvent).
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
  // All six view actions are checkable, so the menu can show the current view and thumbnail size.
  for (QAction *a : {thumbsAction_, treeAction_, listAction_, smallAction_, mediumAction_,
                     largeAction_}) {
    a->setCheckable(true);
    addAction(a);  // the keys work while the menu is hidden
  }
  // The initial checks are thumbnails and medium, which agree with the zoom slider's starting
  // value of 1.
  thumbsAction_->setChecked(true);
  mediumAction_->setChecked(true);
  debugMenu_->addActions({thumbsAction_, treeAction_, listAction_});
  debugMenu_->addSeparator();
  debugMenu_->addActions({smallAction_, mediumAction_, largeAction_});
}

void MainWindow::keyPressEvent(QKeyEvent *event) {
  // The base class handles the key first. The two combinations below are only extra checks after
  // it.
  QMainWindow::keyPressEvent(event);
  // Only the four modifier keys are compared, so flags such as the keypad modifier do not stop a
  // match.
  const auto mods = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                          Qt::AltModifier | Qt::MetaModifier);
  if (event->key() == Qt::Key_D && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
    // The contains check stops a repeated Ctrl+Shift+D from adding the Debug menu a second time.
    if (!menuBar()->actions().contains(debugMenu_->menuAction())) menuBar()->addMenu(debugMenu_);
  } else if (event->key() == Qt::Key_Z && mods == Qt::ShiftModifier) {
    // Shift+Z shows or hides the progress page's detail.
    progress_->toggleDetail();
  }
}

void MainWindow::preferences() {
  // The dialog is made on first use, parented to the window, and reused afterwards. open() shows
  // it window-modal without blocking here.
  if (!prefsDialog_) prefsDialog_ = new PrefsDialog(this);
  prefsDialog_->open();
}

void MainWindow::showHelp() {
  // Nothing happens when the program supplied no help handler.
  if (services_.showHelp) services_.showHelp();
}

void MainWindow::showAcknowledgements() {
  // A stack dialog run with exec(). Its layout, text and buttons are parented to it, so all of
  // them go when the method returns.
  QDialog dialog(this);
  dialog.setWindowTitle(tr("Acknowledgements"));
  auto *layout = new QVBoxLayout(&dialog);
  auto *text = new QPlainTextEdit(&dialog);
  text->setReadOnly(true);
  QFile file(QStringLiteral(":/acknowledgements.txt"));
  // If the resource cannot be opened, the dialog still shows, with empty text.
  if (file.open(QIODevice::ReadOnly)) text->setPlainText(QString::fromUtf8(file.readAll()));
  layout->addWidget(text);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  // The Close button emits rejected, which ends exec().
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.resize(520, 400);
  dialog.exec();
}

void MainWindow::checkForUpdatesAction() {
  // Only a message: no network check is made, and updates are left to the system.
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
  // The informative text is the version line, a blank line, then one sentence on what the program
  // does.
  m.informativeText = tr("Version %1").arg(QApplication::applicationVersion()) +
                      QStringLiteral("\n\n") +
                      tr("Brings back lost photos, movies and sound recordings from camera "
                         "memory cards.");
  dialogs_->message(this, m);
}
