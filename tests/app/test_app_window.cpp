// The main window against a scripted engine: which buttons each step shows, what each
// engine report makes of the window, the messages for every status, and the order of the
// single-node recoveries behind previews and Recover.
#include <QCloseEvent>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTranslator>
#include <QtTest>

#include "appcontroller.h"
#include "enginebridge.h"
#include "fake_engine.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "mainwindow.h"
#include "recoveryrun.h"
#include "statustext.h"
#include "treemodels.h"
#include "ui_mainwindow.h"

namespace {

// The scan's root, the folder of found files and each file have keys of their own; files are
// numbered from 100 so that none takes the folder's key, and file_key(99) is the non-picture.
constexpr uint64_t kScanKey = vk_key_scan_root(1);
const uint64_t kFsKey = vk_key_make(1, 0, 1);
uint64_t file_key(int n) { return vk_key_make(1, 0, 100 + n); }

// Previews by hand: the test decides when each is ready, and in which order.
class FakePreviewMaker : public PreviewMaker {
 public:
  // Paths handed over for decoding, in the order they came.
  QStringList processed;
  QList<int> pending;  // item indices handed over, oldest first
  // Times cancel was called.
  int cancels = 0;
  // 180 is the width that stopEndsPreviewsAfterTheRunningExtraction expects for an item left
  // without a preview.
  QSize size_{180, 135};
  void setSize(QSize s) override { size_ = s; }
  QSize size() const override { return size_; }
  // Accepting every node leaves the choice of items to the window, which still drops notes.txt.
  bool accepts(const VK::Node &) const override { return true; }
  void setThumbsFolder(const QString &) override {}
  // Only queues the item; nothing is reported until the test calls finish.
  void processFile(const QString &path, int index) override {
    processed << path;
    pending << index;
  }
  // Drops every queued item without reporting any of them.
  void cancel() override {
    ++cancels;
    pending.clear();
  }
  // Reports the oldest (or the given) pending preview with a picture of this width.
  void finish(int width, int which = 0) {
    // The picture's width tells the item apart, so a test can read it back from either view and
    // see which preview landed where.
    QPixmap p(width, 10);
    p.fill(Qt::red);
    // which counts along the pending queue, not item indices; taking an entry from the middle lets
    // reports arrive out of order.
    const int index = pending.takeAt(which);
    ImageInfo info;
    info.width = width;
    info.height = 10;
    emit processedFile(Thumbnail(p), info, index);
  }
};

// Builds a scripted engine with one card, one ready scan and a folder of pictures plus notes.txt,
// and a main window wired to them, with the card already chosen. The window is declared after
// engine and dialogs, so it is destroyed before the objects it points to.
struct Rig {
  FakeEngine engine;
  ScriptedDialogs dialogs;
  FakePreviewMaker *previews = nullptr;
  std::unique_ptr<MainWindow> window;
  QTemporaryDir temp;

  QStringList opened;  // folders shown in the file manager
  // What openFolder returns; false stands for a desktop that cannot show the folder.
  bool fileManager = true;

  // A card in a reader, or a card file (an image of one).
  explicit Rig(int files = 3, bool canFormat = true, bool cardFile = false) {
    // A card file is listed with the path of its image; a card in a reader gets a device path
    // instead, and the formatting tests tell the two apart.
    if (cardFile) {
      engine.disks = {make_disk("Card A", 8 << 20, "/tmp/card-a.img")};
    } else {
      auto card = make_disk("Card A", 8 << 20);
      card->devicePath = "/dev/sdz";
      engine.disks = {card};
    }
    auto scan = std::make_shared<VK::Scan>();
    scan->key = kScanKey;
    scan->serial = 1;
    // Recover goes ahead only while the scan is ready; cardPulledDuringResults lowers the
    // readiness to show a removed card.
    scan->readiness = VK::kVKScanReady;
    // The medium's own name; recoveryFolderNames checks that the recovery folder does not take its
    // name from here.
    scan->mediaName = "E:\\";
    engine.scans = {scan};
    // The folder gets the file count; file i is 1000 * (i + 1) bytes, so P0 is 1000 and P4 is
    // 5000, and the marked sizes in the tests add up from these.
    engine.addChild(kScanKey, make_node(kFsKey, "Found Files", true, 0, files));
    for (int i = 0; i < files; ++i)
      engine.addChild(kFsKey, make_node(file_key(i), qPrintable(QStringLiteral("P%1.jpg").arg(i)),
                                        false, 1000 * (i + 1)));
    engine.addChild(kFsKey, make_node(file_key(99), "notes.txt", false, 5));
    // Previews are extracted into the thumbs folder of this workspace, as
    // previewsGoOneAtATimeInOrder checks.
    engine.workspace = temp.path();
    MainWindowServices services;
    services.engine = &engine;
    services.dialogs = &dialogs;
    services.canFormat = canFormat;
    services.openFolder = [this](const QString &folder) {
      opened << folder;
      return fileManager;
    };
    // The preview maker is swapped in and the media list loaded before the card is selected, so
    // every test starts in step 0 with the card buttons live.
    window = std::make_unique<MainWindow>(services);
    previews = new FakePreviewMaker;
    window->setPreviewMaker(previews);
    window->engineMediaListDidReload();
    selectCard();
  }
  Ui::MainWindow *ui() { return window->form(); }
  void selectCard() {
    ui()->mediaTreeView->selectionModel()->select(
        window->mediaModel()->index(0, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  // Engine reports reach the window as posted events; delivering them here makes each one take
  // effect before the next check.
  void deliver() { QCoreApplication::sendPostedEvents(window.get(), NotificationEvent::kType); }
  void post(const char *name, int status = 0, const QString &path = {},
            const QString &error = {}) {
    engine.post(name, status, path, error);
    deliver();
  }
  // dynamic_cast gives null when the widget is not of that view type.
  ThumbsView *thumbs() { return dynamic_cast<ThumbsView *>(window->thumbsView()->widget()); }
  ListView *list() { return dynamic_cast<ListView *>(window->listView()->widget()); }
  // A click on item i of a result view, as the user makes it.
  static void click(ThumbsView *view, int i) {
    // Cell rectangles are in scene coordinates, so the cell's centre is mapped to the viewport
    // before clicking.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->mapFromScene(QRectF(view->cellRect(i)).center()));
  }
  static void click(ListView *view, int i) {
    // The row's middle height, 4 pixels in from the left edge.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->mapFromScene(QPointF(4, view->rowRect(i).center().y())));
  }
  int pictureWidth(int i) { return thumbs()->picture(i).size().width(); }
  // An extracted preview file as the engine would leave it, in the workspace's previews folder.
  QString extracted(int i) {
    // Writes a one-byte file under thumbs in the workspace and returns its path, for an engine
    // report to name.
    QDir(temp.path()).mkpath(QStringLiteral("thumbs"));
    QString path = temp.filePath(QStringLiteral("thumbs/x%1.jpg").arg(i));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("x");
    return path;
  }
  void scan(bool previewsOn) {
    // The setting is written before the click because the window reads it when the scan starts;
    // with previews on the scan ends in step 2, with them off in step 3.
    QSettings().setValue(QStringLiteral("GenerateThumbnails"), previewsOn);
    QTest::mouseClick(ui()->rightButton, Qt::LeftButton);
    post(kVKEngineScanDidStop, 0);
  }
  // Makes every queued preview, in order.
  void finishPreviews() {
    // Each round's recoverNode count is the index of the item being extracted: its extraction is
    // reported first, then its preview with width count + 1, until the window leaves step 2.
    while (window->step() == MainWindow::kStepPreviews) {
      int before = engine.callCount("recoverNode");
      post(kVKEngineRecoverDidFinish, 0, extracted(before));
      previews->finish(before + 1);
    }
  }
  // Brings the window to the given step, as the steps are numbered in stepTable_data. Step 4 marks
  // item 0 and picks the temporary folder as destination before Recover; steps 5 and 6 answer 0 to
  // the question that Format or Test asks, which for Format is FAT32.
  void driveTo(int step) {
    switch (step) {
      case 1: QTest::mouseClick(ui()->rightButton, Qt::LeftButton); break;
      case 2: scan(true); break;
      case 3: scan(false); break;
      case 4:
        scan(false);
        click(thumbs(), 0);
        dialogs.folder = temp.path();
        QTest::mouseClick(ui()->rightButton, Qt::LeftButton);
        break;
      case 5:
        dialogs.answers = {0};
        QTest::mouseClick(ui()->leftButton, Qt::LeftButton);
        break;
      case 6:
        dialogs.answers = {0};
        QTest::mouseClick(ui()->testButton, Qt::LeftButton);
        break;
      default: break;
    }
  }
};

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("Lumenvault Tests"));
    QCoreApplication::setApplicationName(QStringLiteral("Window"));
    // Registers ImageInfo with the meta-type system, since processedFile carries it.
    qRegisterMetaType<ImageInfo>();
  }
  // Settings are cleared before each test, so GenerateThumbnails and AllSizes from one test do not
  // reach the next.
  void init() { QSettings().clear(); }

  void stepTable_data();
  void stepTable();
  void idleEngineGatesTheCardButtons();
  void noCardsShowsItsLabel();
  void addCardFile();
  void scanFailureMessages_data();
  void scanFailureMessages();
  void formatAndTestMessages_data();
  void formatAndTestMessages();
  void formatChoices();
  void formattingOfferedOnlyForCards();
  void cancelInEveryLongStep();
  void summaryButtons();
  void summaryTellsTheDamageTheScanFound();
  void doneAsksWhenMarkedFilesWereNotRecovered();
  void cardPulledDuringResults();
  void closeDuringScanOffersStopAndQuit();
  void everyStatusInWords();
  void progressInGerman();
  void recoveryFolderNames();
  void previewsGoOneAtATimeInOrder();
  void stopEndsPreviewsAfterTheRunningExtraction();
  void previewsOffGoStraightToResults();
  void sizeChangeRemakesPreviews();
  void recoverCopiesMarkedFilesOneByOne();
  void recoveryErrorsAndUnreadableParts();
  void cancelledRecoveryDropsItsQueue();
  void secondScanShowsResultsAgain();
  void lateScanEndAfterCancelStaysInStepZero();
  void previewEndingAfterDoneIsDeleted();
  void closeAndExitRefusedWhileBusy();
  void marksFollowBetweenViews();
  void smallFilesOnRequestAndCounted();
};

void WindowTest::stepTable_data() {
  QTest::addColumn<int>("step");
  QTest::addColumn<QString>("prompt");
  QTest::addColumn<QString>("left");   // empty: hidden
  QTest::addColumn<QString>("right");
  QTest::addColumn<bool>("cardTools");  // Secure Format and Test
  QTest::addColumn<bool>("resultTools");  // Select All, Deselect All, Zoom, View
  // The busy steps end their prompt with an ellipsis character, not three dots.
  const QString dots = QString(QChar(0x2026));
  QTest::newRow("0 choose") << 0 << "Select a memory card:" << "Format" << "Scan" << true << false;
  QTest::newRow("1 scanning") << 1 << "Scanning" + dots << "" << "Cancel" << false << false;
  QTest::newRow("2 previews") << 2 << "Select images to recover:" << "Done" << "Stop" << false << true;
  QTest::newRow("3 results") << 3 << "Select images to recover:" << "Done" << "Recover" << false << true;
  QTest::newRow("4 recovering") << 4 << "Recovering" + dots << "" << "Cancel" << false << false;
  QTest::newRow("5 formatting") << 5 << "Formatting" + dots << "" << "Cancel" << false << false;
  QTest::newRow("6 testing") << 6 << "Testing" + dots << "" << "Cancel" << false << false;
}

// The preference reaches the engine when a scan starts; the results say what was left out.
void WindowTest::smallFilesOnRequestAndCounted() {
  for (bool on : {false, true}) {
    QSettings().setValue(QStringLiteral("AllSizes"), on);
    Rig rig;
    // The engine's flag starts opposite to the setting, so the compare below shows that the scan's
    // start passed the setting on.
    rig.engine.allSizes = !on;
    // Counts the engine reports as left out; the results prompt puts them into words.
    rig.engine.leftOut = {12, 1};
    rig.driveTo(3);
    QCOMPARE(rig.engine.allSizes, on);
    QVERIFY2(rig.ui()->topLabel->text().contains(QStringLiteral("12 small pictures and 1 short recording left out")),
             qPrintable(rig.ui()->topLabel->text()));
  }
}

void WindowTest::stepTable() {
  QFETCH(int, step);
  QFETCH(QString, prompt);
  QFETCH(QString, left);
  QFETCH(QString, right);
  QFETCH(bool, cardTools);
  QFETCH(bool, resultTools);
  Rig rig;
  rig.driveTo(step);
  auto *ui = rig.ui();
  QCOMPARE(rig.window->step(), step);
  QCOMPARE(ui->topLabel->text(), prompt);
  QCOMPARE(!ui->leftButton->isHidden(), !left.isEmpty());
  if (!left.isEmpty()) QCOMPARE(ui->leftButton->text(), left);
  QCOMPARE(ui->rightButton->text(), right);
  QCOMPARE(!ui->secureFormatButton->isHidden(), cardTools);
  QCOMPARE(!ui->testButton->isHidden(), cardTools);
  QCOMPARE(!ui->selectAllButton->isHidden(), resultTools);
  QCOMPARE(!ui->deselectAllButton->isHidden(), resultTools);
  QCOMPARE(!rig.window->findChild<QWidget *>("zoomWidget")->isHidden(), resultTools);
  QCOMPARE(!rig.window->findChild<QWidget *>("viewWidget")->isHidden(), resultTools);
  // The list view is offered only while results are shown.
  QCOMPARE(rig.window->action("viewAsListAction")->isEnabled(), resultTools);
  // Sizes change only once the previews are made: never two extractions at once.
  QCOMPARE(rig.window->action("smallThumbsAction")->isEnabled(), step == 3);
  QCOMPARE(rig.window->findChild<QSlider *>()->isEnabled(), step == 3);
  // Cards can be added or the list refreshed only in step 0.
  QCOMPARE(rig.window->action("addFileAction")->isEnabled(), step == 0);
  QCOMPARE(rig.window->action("refreshAction")->isEnabled(), step == 0);
  const QWidget *page = ui->stepsStackedWidget->currentWidget();
  // Step 0 shows the card list, the result steps show the results, and every other step shows the
  // progress page.
  QCOMPARE(page, step == 0 ? ui->mediaPage : resultTools ? ui->resultsPage : ui->progressPage);
  // Cancel follows the engine's can-abort flag in every long step; the recovery's own queue
  // can always be cancelled.
  if (step == 1 || step == 4 || step == 5 || step == 6) {
    QVERIFY(ui->rightButton->isEnabled());
    // QTRY waits up to its timeout, so the window must notice the flag change by itself, with no
    // report from the engine. Step 4 is left out because Cancel in a recovery stops its queue even
    // when the engine cannot abort.
    rig.engine.abortable = false;
    if (step != 4) QTRY_VERIFY(!ui->rightButton->isEnabled());
    rig.engine.abortable = true;
    QTRY_VERIFY(ui->rightButton->isEnabled());
  }
}

void WindowTest::idleEngineGatesTheCardButtons() {
  Rig rig;
  auto *ui = rig.ui();
  QVERIFY(ui->rightButton->isEnabled());
  rig.engine.engineState = kVKStateReloadingMedia;
  // The window is told of a reload while the engine is busy reloading; the list and all four card
  // buttons are disabled until it is idle again.
  rig.window->engineMediaListWillReload();
  QCOMPARE(ui->topLabel->text(), QStringLiteral("Loading cards") + QChar(0x2026));
  QVERIFY(!ui->mediaTreeView->isEnabled());
  for (QPushButton *b : {ui->rightButton, ui->leftButton, ui->secureFormatButton, ui->testButton})
    QVERIFY(!b->isEnabled());
  // The window looks again on its own once the engine is idle.
  rig.engine.engineState = kVKStateIdle;
  // Nothing more is sent to the window, so this passes only if it keeps checking the engine on its
  // own.
  QTRY_VERIFY(ui->rightButton->isEnabled());
  QCOMPARE(ui->topLabel->text(), QStringLiteral("Select a memory card:"));
  // Another reload (a card arriving elsewhere) keeps the card chosen.
  rig.engine.disks.push_back(make_disk("Another", 1 << 20));
  rig.window->engineMediaListDidReload();
  // The new card is added as a second row, and the selection of "Card A" is kept.
  QCOMPARE(rig.window->mediaModel()->rowCount(), 2);
  QVERIFY(ui->rightButton->isEnabled());
  QCOMPARE(ui->mediaTreeView->selectionModel()->selectedRows().value(0).data().toString(),
           QStringLiteral("Card A"));
  // A press on empty space clears the selection, and with it the card buttons.
  ui->mediaTreeView->clearSelection();
  QVERIFY(!ui->rightButton->isEnabled());
  QVERIFY(!ui->testButton->isEnabled());
}

void WindowTest::noCardsShowsItsLabel() {
  Rig rig;
  auto *label = rig.window->findChild<QLabel *>("noCardsLabel");
  QVERIFY(label && label->isHidden());
  rig.engine.disks.clear();
  rig.window->engineMediaListDidReload();
  QVERIFY(!label->isHidden());
  QVERIFY(rig.ui()->mediaTreeView->isHidden());
  QTextDocument shown;
  // The label holds HTML; QTextDocument turns it into the plain text a user would read.
  shown.setHtml(label->text());
  QVERIFY(shown.toPlainText().startsWith(QStringLiteral("No cards found.")));
  QVERIFY2(shown.toPlainText().contains(QStringLiteral("File > Add Card File to Scan")),
           qPrintable(shown.toPlainText()));
}

void WindowTest::addCardFile() {
  Rig rig;
  // An empty file name is what the file chooser gives when it is cancelled.
  rig.dialogs.file.clear();  // cancelled
  rig.window->action("addFileAction")->trigger();
  QCOMPARE(rig.engine.callCount("add"), 0);
  QCOMPARE(rig.dialogs.captions.last(), QStringLiteral("Choose a file to scan."));
  auto make = [&](const char *name, const QByteArray &bytes) {
    const QString path = rig.temp.filePath(QLatin1String(name));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
  };
  // A raw image is listed as a card file; a disk image as itself.
  const QString raw = make("raw.img", QByteArray(512, 'x'));
  rig.dialogs.file = raw;
  rig.window->action("addFileAction")->trigger();
  // The last three calls: the file is offered first as a disk image, and after the engine refuses
  // it, added as a card file; the list is then reloaded.
  QCOMPARE(rig.engine.calls.mid(rig.engine.calls.size() - 3),
           QStringList({"addDiskImage " + raw, "addCardFile " + raw, "reloadMediaList"}));
  // Now the engine takes the file as a disk image, so it is not added a second time as a card
  // file.
  rig.engine.diskImageAnswer = true;
  const QString dmg = make("card.dmg", QByteArray(512, 'y'));
  rig.dialogs.file = dmg;
  rig.window->action("addFileAction")->trigger();
  QCOMPARE(rig.engine.calls.mid(rig.engine.calls.size() - 2),
           QStringList({"addDiskImage " + dmg, "reloadMediaList"}));
  QVERIFY(rig.dialogs.shown.isEmpty());
  // What cannot be a card is refused with its reason, and the engine is not asked.
  const QString empty = make("empty.img", {});
  const QString locked = make("locked.img", QByteArray(512, 'z'));
  // Only the owner may write and nobody may read, so opening it for reading fails for an ordinary
  // user.
  QFile::setPermissions(locked, QFileDevice::WriteOwner);
  const struct {
    QString path;
    const char *reason;
  } refused[] = {
      {empty, "is empty (0 bytes): it holds no card to scan."},
      {rig.temp.filePath("gone.img"), "was not found."},
      {rig.temp.path(), "is a folder, not a card file."},
      {locked, "cannot be read"},
  };
  for (const auto &r : refused) {
    // A user who can read the locked file anyway, such as root, gets no refusal, so that row is
    // skipped.
    if (r.path == locked && QFile(locked).open(QIODevice::ReadOnly)) continue;  // root reads all
    const int calls = rig.engine.calls.size();
    rig.dialogs.file = r.path;
    rig.window->action("addFileAction")->trigger();
    // The window refuses the file before any engine call.
    QCOMPARE(rig.engine.calls.size(), calls);
    QCOMPARE(rig.dialogs.shown.last().text, QStringLiteral("This file cannot be scanned."));
    QVERIFY2(rig.dialogs.shown.last().informativeText.contains(QLatin1String(r.reason)),
             qPrintable(rig.dialogs.shown.last().informativeText));
  }
  // Once listed, the file just added is the card chosen.
  rig.engine.disks.push_back(make_disk("card.dmg", 1 << 20, qPrintable(dmg)));
  rig.window->engineMediaListDidReload();
  QCOMPARE(rig.window->selectedDiskName(), QStringLiteral("card.dmg"));
}

// An empty info means no message for a cancelled scan, and for the row where nothing known is
// found, a message with no details and an Information icon.
void WindowTest::scanFailureMessages_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<int>("files");
  QTest::addColumn<QString>("info");  // empty: no message
  QTest::newRow("cancelled") << -5 << 3 << "";
  QTest::newRow("no medium") << -7 << 3 << "There is no card in the reader.";
  QTest::newRow("card file gone") << -4 << 3
      << "The card or card file could not be opened: it may have been removed, renamed or deleted.";
  QTest::newRow("records") << -40 << 3 << "The scan's records could not be read or written.";
  QTest::newRow("unknown") << -99 << 3 << "An unexpected error occurred (code -99).";
  QTest::newRow("nothing known found") << 0 << 0 << "";
}

void WindowTest::scanFailureMessages() {
  QFETCH(int, status);
  QFETCH(int, files);
  QFETCH(QString, info);
  // The message text names the application, so its name is set for this test and restored at the
  // end.
  QCoreApplication::setApplicationName(QStringLiteral("Lumenvault 2"));
  Rig rig(files);
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  rig.post(kVKEngineScanDidStop, status);
  QCOMPARE(rig.window->step(), 0);
  // Only the cancelled row, whose -5 the test takes for kVKStatusAborted, shows no message.
  QCOMPARE(rig.dialogs.shown.size(), status == kVKStatusAborted ? 0 : 1);
  if (status != kVKStatusAborted) {
    QCOMPARE(rig.dialogs.shown[0].text, QStringLiteral("Lumenvault 2 was unable to find any files."));
    QCOMPARE(rig.dialogs.shown[0].informativeText, info);
    // A message with a reason warns; a scan that found nothing, with no reason, only informs.
    QCOMPARE(rig.dialogs.shown[0].icon, info.isEmpty() ? QMessageBox::Information : QMessageBox::Warning);
  }
  // The card stays chosen for another try.
  QCOMPARE(rig.window->selectedDiskName(), QStringLiteral("Card A"));
  QCoreApplication::setApplicationName(QStringLiteral("Window"));
}

void WindowTest::formatAndTestMessages_data() {
  QTest::addColumn<bool>("format");
  QTest::addColumn<int>("status");
  QTest::addColumn<quint64>("badBlocks");
  QTest::addColumn<int>("icon");
  QTest::addColumn<QString>("text");  // empty: no message
  QTest::addColumn<QString>("info");
  // The same text for format and test: an in-use card stops either before anything is written.
  const QString inUse =
      "The card is in use by another program. Close other programs and then try again. "
      "Nothing on the card was changed.";
  QTest::newRow("format ok") << true << 0 << quint64(0) << 0 << "" << "";
  QTest::newRow("format cancelled") << true << -5 << quint64(0) << 0 << "" << "";
  QTest::newRow("format in use") << true << -41 << quint64(0) << int(QMessageBox::Warning)
                                 << "Unable to unmount the card." << inUse;
  QTest::newRow("format failed") << true << -3 << quint64(0) << int(QMessageBox::Warning)
      << "The card could not be formatted."
      << "Writing failed. The card may hold no usable "
         "file system now; format it again before using it in a camera.\n\nnot available";
  QTest::newRow("test cancelled") << false << -5 << quint64(0) << 0 << "" << "";
  QTest::newRow("test in use") << false << -41 << quint64(0) << int(QMessageBox::Warning)
                               << "Unable to unmount the card." << inUse;
  QTest::newRow("test card gone") << false << -30 << quint64(0) << int(QMessageBox::Warning)
      << "The card test could not be finished."
      << "The card was removed. Put it back in and try again. The test only reads: nothing on "
         "the card was changed.\n\nnot available";
  QTest::newRow("test clean") << false << 0 << quint64(0) << int(QMessageBox::Information)
                              << "No errors were detected with the card." << "";
  // A bad-block count beyond 32 bits must appear in full: 0x100000005 is written out as
  // 4294967301.
  QTest::newRow("test bad") << false << 0 << quint64(0x100000005ull)
                            << int(QMessageBox::Critical) << "4294967301 bad blocks found."
                            << "The card is damaged and should be discarded.";
}

void WindowTest::formatAndTestMessages() {
  QFETCH(bool, format);
  QFETCH(int, status);
  QFETCH(quint64, badBlocks);
  QFETCH(int, icon);
  QFETCH(QString, text);
  QFETCH(QString, info);
  Rig rig;
  rig.driveTo(format ? 5 : 6);
  // The question that driveTo answered is cleared, so only the result's message is counted.
  rig.dialogs.shown.clear();
  // A format's end comes as an engine report; a test's end is passed to the window directly, since
  // only the direct call carries the bad-block count.
  if (format)
    rig.post(kVKEngineMediaPartitionAndFormatDidFinish, status, {}, QStringLiteral("not available"));
  else
    rig.window->engineMediaTestDidFinish(status, QStringLiteral("not available"), badBlocks);
  QCOMPARE(rig.window->step(), 0);
  QCOMPARE(rig.dialogs.shown.size(), text.isEmpty() ? 0 : 1);
  if (text.isEmpty()) return;
  QCOMPARE(int(rig.dialogs.shown[0].icon), icon);
  QCOMPARE(rig.dialogs.shown[0].text, text);
  QCOMPARE(rig.dialogs.shown[0].informativeText, info);
}

void WindowTest::formatChoices() {
  Rig rig;
  // Cancel asks nothing of the engine.
  rig.dialogs.answers = {-1};
  QTest::mouseClick(rig.ui()->leftButton, Qt::LeftButton);
  QCOMPARE(rig.engine.callCount("partitionAndFormat"), 0);
  QCOMPARE(rig.dialogs.shown.last().text, QStringLiteral("Format \"Card A\"?"));
  QCOMPARE(rig.dialogs.shown.last().buttons,
           QStringList({"Format FAT32", "Format exFAT"}));
  QVERIFY(rig.dialogs.shown.last().cancelIsDefault);  // Enter does not format
  rig.dialogs.answers = {1};
  // Answer 1 picks the second format offered; the calls at 731 and 737 differ in the format chosen
  // and in their last field, which is 1 only for the secure format.
  QTest::mouseClick(rig.ui()->secureFormatButton, Qt::LeftButton);
  QCOMPARE(rig.dialogs.shown.last().text, QStringLiteral("Secure format \"Card A\"?"));
  QCOMPARE(rig.engine.calls.last(), QStringLiteral("partitionAndFormat Card A 1 4 Untitled 1"));
  QCOMPARE(rig.window->step(), 5);
  rig.post(kVKEngineMediaPartitionAndFormatDidFinish, 0);
  // The card is selected again before Format is clicked once more.
  rig.selectCard();
  rig.dialogs.answers = {0};
  QTest::mouseClick(rig.ui()->leftButton, Qt::LeftButton);
  QCOMPARE(rig.engine.calls.last(), QStringLiteral("partitionAndFormat Card A 1 2 Untitled 0"));
}

// Format, Secure Format and Test are for cards in a reader; what is not offered says why.
void WindowTest::formattingOfferedOnlyForCards() {
  // Per row: a card file or a card in a reader, whether formatting can be done at all, which
  // buttons should be enabled, and the reason the tooltips must give when one is disabled.
  const struct {
    bool cardFile, canFormat, format, test;
    const char *why;
  } rows[] = {
      {false, true, true, true, ""},
      {true, true, false, false, "is a card file: formatting and testing are for cards in a reader"},
      {false, false, false, true, "Formatting needs the desktop's disk service"},
  };
  for (const auto &r : rows) {
    Rig rig(3, r.canFormat, r.cardFile);
    auto *ui = rig.ui();
    // Disabled buttons stay visible, so that their tooltips can say why they are off.
    QVERIFY(!ui->leftButton->isHidden() && !ui->secureFormatButton->isHidden());
    QCOMPARE(ui->leftButton->isEnabled(), r.format);
    QCOMPARE(ui->secureFormatButton->isEnabled(), r.format);
    QCOMPARE(ui->testButton->isEnabled(), r.test);
    QVERIFY(ui->rightButton->isEnabled());  // Scan
    if (*r.why) {
      QVERIFY2(ui->leftButton->toolTip().contains(QLatin1String(r.why)),
               qPrintable(ui->leftButton->toolTip()));
      QVERIFY(ui->secureFormatButton->toolTip().contains(QLatin1String(r.why)));
    }
    // A click on what is not offered asks nothing.
    rig.dialogs.answers = {-1, -1, -1};
    for (QPushButton *b : {ui->leftButton, ui->secureFormatButton, ui->testButton})
      QTest::mouseClick(b, Qt::LeftButton);
    // Format and Secure Format each ask once when offered, and Test asks once; a disabled button
    // asks nothing.
    QCOMPARE(rig.dialogs.shown.size(), (r.format ? 2 : 0) + (r.test ? 1 : 0));
    // Even when asked directly, a card file is neither formatted nor tested.
    rig.dialogs.answers = {-1, -1};
    rig.dialogs.shown.clear();
    // Calling the slots directly skips the disabled buttons, yet a card file still gets no
    // question, and the Cancel answers keep the engine untouched in every row.
    rig.window->on_secureFormatButton_clicked();
    rig.window->on_testButton_clicked();
    if (r.cardFile) QCOMPARE(rig.dialogs.shown.size(), 0);
    QCOMPARE(rig.engine.callCount("partitionAndFormat") + rig.engine.callCount("testMedia"), 0);
  }
  // The test's question says that it only reads.
  Rig rig;
  rig.dialogs.answers = {-1};
  QTest::mouseClick(rig.ui()->testButton, Qt::LeftButton);
  QVERIFY(rig.dialogs.shown.last().informativeText.startsWith(
      QStringLiteral("The test reads every block of the card and changes nothing on it.")));
  QCOMPARE(rig.engine.callCount("testMedia"), 0);
}

// Cancel in the long steps of the engine stops it and returns to the cards.
void WindowTest::cancelInEveryLongStep() {
  // The steps where the engine does the work; a cancelled recovery returns to the results instead,
  // as cancelledRecoveryDropsItsQueue shows.
  for (int step : {1, 5, 6}) {
    Rig rig;
    rig.driveTo(step);
    QCOMPARE(rig.window->step(), step);
    QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
    QCOMPARE(rig.engine.calls.last(), QStringLiteral("abort"));
    QCOMPARE(rig.window->step(), 0);
    QCOMPARE(rig.window->selectedDiskName(), QStringLiteral("Card A"));
  }
}

void WindowTest::previewsGoOneAtATimeInOrder() {
  Rig rig(3);
  rig.scan(true);
  QCOMPARE(rig.window->step(), 2);
  QCOMPARE(rig.thumbs()->itemCount(), 3);  // notes.txt is not of a known kind
  // One extraction at a time in the engine, in item order; the next one is made while the
  // picture before is decoded, and no more than two pictures wait for their previews.
  auto extractedKey = [&] { return rig.engine.calls.last().section(' ', 1, 1); };
  QCOMPARE(rig.engine.callCount("recoverNode"), 1);
  QVERIFY(rig.engine.calls.last().endsWith(rig.temp.path() + "/thumbs"));
  QCOMPARE(extractedKey(), QString::number(file_key(0)));
  rig.post(kVKEngineRecoverDidFinish, 0, rig.extracted(0));
  // Once item 0's extraction is done, it is handed to the previews and item 1's extraction starts
  // at once.
  QCOMPARE(rig.previews->pending, QList<int>{0});
  QCOMPARE(rig.engine.callCount("recoverNode"), 2);
  QCOMPARE(extractedKey(), QString::number(file_key(1)));
  // The card could not give all of item 1: its copy still previews, and it gets its badge.
  rig.post(kVKEngineRecoverDidFinish, kVKStatusPartlyUnreadable, rig.extracted(1));
  QCOMPARE(rig.previews->pending, QList<int>({0, 1}));
  // With two pictures waiting for previews, no third extraction is started.
  QCOMPARE(rig.engine.callCount("recoverNode"), 2);  // two deep: wait
  // Item 1 reports before item 0; its place frees up and item 2's extraction starts.
  rig.previews->finish(101, 1);                        // reports may cross
  QCOMPARE(rig.engine.callCount("recoverNode"), 3);
  QCOMPARE(extractedKey(), QString::number(file_key(2)));
  rig.post(kVKEngineRecoverDidFinish, 0, rig.extracted(2));
  QCOMPARE(rig.window->step(), 2);
  rig.previews->finish(102, 1);
  QCOMPARE(rig.window->step(), 2);
  // The last preview, item 0 with width 100, ends the step: widths 100, 101 and 102 went to items
  // 0, 1 and 2.
  rig.previews->finish(100);
  QCOMPARE(rig.window->step(), 3);
  // Preview i went to item i, in both views.
  for (int i = 0; i < 3; ++i) {
    QCOMPARE(rig.pictureWidth(i), 100 + i);
    QCOMPARE(rig.list()->picture(i).size().width(), 100 + i);
    QCOMPARE(rig.list()->info(i).width, 100 + i);
    QCOMPARE(bool(rig.thumbs()->info(i).flags & kResultUnreadable), i == 1);
    QCOMPARE(bool(rig.list()->info(i).flags & kResultUnreadable), i == 1);
  }
  QCOMPARE(rig.ui()->markedLabel->text(), QStringLiteral("0 of 3 items marked"));
}

void WindowTest::stopEndsPreviewsAfterTheRunningExtraction() {
  Rig rig(5);
  rig.scan(true);
  // Stop ends the queue but lets the running extraction finish, so the button stays disabled until
  // then.
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);  // Stop
  QVERIFY(!rig.ui()->rightButton->isEnabled());
  QCOMPARE(rig.window->step(), 2);
  rig.post(kVKEngineRecoverDidFinish, 0, rig.extracted(0));
  rig.previews->finish(42);
  QCOMPARE(rig.window->step(), 3);
  QCOMPARE(rig.engine.callCount("recoverNode"), 1);
  QCOMPARE(rig.pictureWidth(0), 42);
  // Item 4 was never extracted: it keeps the 180-wide placeholder, and its dimensions read N/A.
  QCOMPARE(rig.pictureWidth(4), 180);
  QVERIFY(rig.list()->info(4).text().contains("Dimensions: N/A"));
}

void WindowTest::previewsOffGoStraightToResults() {
  Rig rig(3);
  rig.scan(false);
  QCOMPARE(rig.window->step(), 3);
  QCOMPARE(rig.engine.callCount("recoverNode"), 0);
  QCOMPARE(rig.thumbs()->itemCount(), 3);
  QCOMPARE(rig.list()->info(0).name, QStringLiteral("P0.jpg"));
}

void WindowTest::sizeChangeRemakesPreviews() {
  Rig rig(2);
  rig.scan(false);
  // Medium is the size already shown, so no previews are remade.
  rig.window->viewThumbsMedium();  // the size shown: nothing
  QCOMPARE(rig.window->step(), 3);
  QCOMPARE(rig.engine.callCount("recoverNode"), 0);
  // Slider position 2 is the large size, 360 by 270; previews are made again, so the window goes
  // back to step 2.
  rig.window->findChild<QSlider *>()->setValue(2);
  QCOMPARE(rig.window->step(), 2);
  QCOMPARE(rig.window->thumbnailSize(), QSize(360, 270));
  QVERIFY(rig.window->action("largeThumbsAction")->isChecked());
  QVERIFY(!rig.window->action("mediumThumbsAction")->isChecked());
  rig.finishPreviews();
  QCOMPARE(rig.engine.callCount("recoverNode"), 2);
  QCOMPARE(rig.window->step(), 3);
}

void WindowTest::recoverCopiesMarkedFilesOneByOne() {
  Rig rig(5);
  rig.scan(false);
  // Items 1, 3 and 4 are 2000, 4000 and 5000 bytes, so the label shows 11000 in all.
  for (int i : {1, 3, 4}) Rig::click(rig.thumbs(), i);
  QCOMPARE(rig.ui()->markedLabel->text(),
           QStringLiteral("3 of 5 items marked (%1)").arg(formatSize(2000 + 4000 + 5000)));
  rig.dialogs.folder = rig.temp.path();
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  QCOMPARE(rig.dialogs.captions.last(),
           QStringLiteral("Select a destination folder for recovered files."));
  QCOMPARE(rig.window->step(), 4);
  QCOMPARE(rig.ui()->progressBar->maximum(), 3);
  // The destination is a folder named after the card, inside the folder chosen.
  const QString destination = rig.temp.path() + "/Recovered Files from Card A";
  // Recover More keeps the results on screen after the summary.
  rig.dialogs.answers = {kSummaryRecoverMore};
  int n = 0;
  for (int i : {1, 3, 4}) {
    QCOMPARE(rig.engine.callCount("recoverNode"), n + 1);
    QCOMPARE(rig.engine.calls.last(),
             QStringLiteral("recoverNode %1 %2").arg(file_key(i)).arg(destination));
    QCOMPARE(rig.ui()->progressLabel->text(), QStringLiteral("Recovering \"P%1.jpg\"").arg(i));
    // The bar shows n files done while file n is being copied.
    QCOMPARE(rig.ui()->progressBar->value(), n);
    rig.post(kVKEngineRecoverDidFinish, 0, destination + "/x.jpg");
    ++n;
  }
  QCOMPARE(rig.window->step(), 3);
  // Recovered files lose their marks.
  QCOMPARE(rig.ui()->markedLabel->text(), QStringLiteral("0 of 5 items marked"));
  // The summary: how many, how large, where; nothing failed.
  QCOMPARE(rig.dialogs.shown.size(), 1);
  const DialogMessage &summary = rig.dialogs.shown[0];
  QCOMPARE(summary.text, QStringLiteral("3 files (%1) recovered into \"%2\".")
                             .arg(formatSize(11000), destination));
  QCOMPARE(summary.informativeText, QString());
  QCOMPARE(summary.icon, QMessageBox::Information);
  QCOMPARE(summary.buttons, QStringList({"Open Folder", "Recover More", "Done"}));
  // Open Folder was not chosen, so no folder is shown.
  QVERIFY(rig.opened.isEmpty());
}

void WindowTest::recoveryErrorsAndUnreadableParts() {
  // Parts unreadable, or past the end of the card: the copy is kept and flagged, the next
  // files follow; a missing record costs that file only.
  Rig rig(4);
  rig.scan(false);
  // All four files are marked. The test's expected text shows -34 as a copy with parts filled with
  // zeros (P0), -2 as a record no longer found (P1) and -18 as a copy running past the card's end
  // (P3), while P2 copies without trouble.
  rig.window->on_selectAllButton_clicked();
  rig.dialogs.folder = rig.temp.path();
  rig.dialogs.answers = {kSummaryRecoverMore};
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  rig.post(kVKEngineRecoverDidFinish, -34, "a");
  rig.post(kVKEngineRecoverDidFinish, -2, "");
  rig.post(kVKEngineRecoverDidFinish, 0, "c");
  // No summary until the last file has reported.
  QVERIFY(rig.dialogs.shown.isEmpty());
  rig.post(kVKEngineRecoverDidFinish, -18, "d");
  QCOMPARE(rig.window->step(), 3);
  QCOMPARE(rig.engine.callCount("recoverNode"), 4);
  QCOMPARE(rig.dialogs.shown.size(), 1);
  QCOMPARE(rig.dialogs.shown[0].text,
           QStringLiteral("3 files (%1) recovered into \"%2/Recovered Files from Card A\".")
               .arg(formatSize(1000 + 3000 + 4000), rig.temp.path()));
  QCOMPARE(rig.dialogs.shown[0].icon, QMessageBox::Warning);
  QCOMPARE(rig.dialogs.shown[0].informativeText,
           QStringLiteral("1 file not recovered:\n"
                          "A found file is no longer in the scan's records. P1.jpg\n"
                          "2 recovered files may show damage:\n"
                          "Parts of the file could not be read from the card and were filled "
                          "with zeros. P0.jpg\n"
                          "The file runs past the end of the card: what the card holds of it "
                          "was kept. P3.jpg"));
  // The file not recovered keeps its mark, for another try.
  QVERIFY(rig.thumbs()->isMarked(1));
  // Only the first 20 characters are compared, leaving out the size in brackets.
  QCOMPARE(rig.ui()->markedLabel->text().left(20), QStringLiteral("1 of 4 items marked "));

  // A full destination ends the run: what was saved and what not, in words.
  Rig other(3);
  other.scan(false);
  other.window->on_selectAllButton_clicked();
  other.dialogs.folder = other.temp.path();
  other.dialogs.answers = {kSummaryRecoverMore};
  QTest::mouseClick(other.ui()->rightButton, Qt::LeftButton);
  other.post(kVKEngineRecoverDidFinish, 0, "a");
  // -3 here is the full or read-only destination; the run stops at once, so P2 is never asked for.
  other.post(kVKEngineRecoverDidFinish, -3);
  QCOMPARE(other.window->step(), 3);
  QCOMPARE(other.engine.callCount("recoverNode"), 2);
  QCOMPARE(other.dialogs.shown.size(), 1);
  QVERIFY(other.dialogs.shown[0].text.startsWith(QStringLiteral("1 file (")));
  QCOMPARE(other.dialogs.shown[0].informativeText,
           QStringLiteral("2 files not recovered:\n"
                          "The destination could not be written: it may be full or read-only. "
                          "P1.jpg\n"
                          "Not tried after the error above. P2.jpg"));
  // Recovered files lose their marks; the failed file and the one never tried keep theirs.
  QVERIFY(!other.thumbs()->isMarked(0));
  QVERIFY(other.thumbs()->isMarked(1) && other.thumbs()->isMarked(2));

  // The destination on the card being recovered, the card file deleted: nothing saved.
  for (int status : {-1, -4}) {
    Rig failed(2);
    failed.scan(false);
    failed.window->on_selectAllButton_clicked();
    failed.dialogs.folder = failed.temp.path();
    failed.dialogs.answers = {kSummaryRecoverMore};
    QTest::mouseClick(failed.ui()->rightButton, Qt::LeftButton);
    // The first file fails, and the summary says that nothing was recovered.
    failed.post(kVKEngineRecoverDidFinish, status);
    QCOMPARE(failed.dialogs.shown.size(), 1);
    QCOMPARE(failed.dialogs.shown[0].text, QStringLiteral("No files were recovered."));
    QVERIFY(failed.dialogs.shown[0].informativeText.contains(
        statusSentence(status, StatusContext::Recovery) + " P0.jpg"));
    // The sentence replaces the numeric code, so no "(-" appears.
    QVERIFY(!failed.dialogs.shown[0].informativeText.contains(QStringLiteral("(-")));
  }
}

// Open Folder shows the folder in the file manager (or says where it is); Done leaves the
// results with the card still chosen.
void WindowTest::summaryButtons() {
  for (bool fileManager : {true, false}) {
    Rig rig(2);
    rig.fileManager = fileManager;
    rig.scan(false);
    Rig::click(rig.thumbs(), 0);
    rig.dialogs.folder = rig.temp.path();
    rig.dialogs.answers = {kSummaryOpenFolder};
    QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
    rig.post(kVKEngineRecoverDidFinish, 0, "a");
    const QString folder = rig.temp.path() + "/Recovered Files from Card A";
    QCOMPARE(rig.opened, QStringList{folder});
    QCOMPARE(rig.window->step(), 3);
    // When the file manager cannot show the folder, a second message gives its path.
    QCOMPARE(rig.dialogs.shown.size(), fileManager ? 1 : 2);
    if (!fileManager)
      QVERIFY(rig.dialogs.shown[1].informativeText.contains(folder));
  }
  Rig rig(2);
  rig.scan(false);
  Rig::click(rig.thumbs(), 0);
  rig.dialogs.folder = rig.temp.path();
  // Done in the summary leaves the results for step 0 with the card still chosen.
  rig.dialogs.answers = {kSummaryDone};
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  rig.post(kVKEngineRecoverDidFinish, 0, "a");
  QCOMPARE(rig.window->step(), 0);
  QCOMPARE(rig.window->selectedDiskName(), QStringLiteral("Card A"));
  QVERIFY(rig.ui()->rightButton->isEnabled());
}

// A photo found cut short, or deleted and partly written over since, is copied without an error
// yet does not come back whole: the summary says so, as it does for the copy's own troubles.
void WindowTest::summaryTellsTheDamageTheScanFound() {
  Rig rig(3);
  // Flags the scan set on P0 and P2; both copy with status 0, yet the summary warns about them.
  rig.engine.children[kFsKey][0] = make_node(file_key(0), "P0.jpg", false, 1000, 0, VK::kVKNodeIncomplete);
  rig.engine.children[kFsKey][2] = make_node(file_key(2), "P2.jpg", false, 3000, 0,
                                             VK::kVKNodeDeleted | VK::kVKNodeDamaged);
  rig.scan(false);
  rig.window->on_selectAllButton_clicked();
  rig.dialogs.folder = rig.temp.path();
  rig.dialogs.answers = {kSummaryRecoverMore};
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  for (const char *path : {"a", "b", "c"}) rig.post(kVKEngineRecoverDidFinish, 0, path);
  QCOMPARE(rig.dialogs.shown.size(), 1);
  const DialogMessage &summary = rig.dialogs.shown[0];
  QVERIFY(summary.text.startsWith(QStringLiteral("3 files (")));
  QCOMPARE(summary.icon, QMessageBox::Warning);
  QCOMPARE(summary.informativeText,
           QStringLiteral("2 recovered files may show damage:\n"
                          "Cut short: only its beginning was found; the rest is missing. P0.jpg\n"
                          "Damaged: parts of it have since been overwritten by other files. P2.jpg"));
}

void WindowTest::doneAsksWhenMarkedFilesWereNotRecovered() {
  Rig rig(3);
  rig.scan(false);
  // Nothing marked: Done asks nothing.
  QTest::mouseClick(rig.ui()->leftButton, Qt::LeftButton);
  QCOMPARE(rig.window->step(), 0);
  QVERIFY(rig.dialogs.shown.isEmpty());
  QCOMPARE(rig.window->selectedDiskName(), QStringLiteral("Card A"));
  rig.scan(false);
  Rig::click(rig.thumbs(), 0);
  Rig::click(rig.thumbs(), 2);
  // Two files are marked; the question's Cancel is the default, and choosing it keeps the results
  // and the marks.
  rig.dialogs.answers = {-1};  // Cancel: the results and marks stay
  QTest::mouseClick(rig.ui()->leftButton, Qt::LeftButton);
  QCOMPARE(rig.window->step(), 3);
  QCOMPARE(rig.dialogs.shown.last().text, QStringLiteral("2 marked files not recovered."));
  QCOMPARE(rig.dialogs.shown.last().buttons, QStringList{"Leave Results"});
  QVERIFY(rig.dialogs.shown.last().cancelIsDefault);
  QVERIFY(rig.thumbs()->isMarked(2));
  // Answer 0, Leave Results, drops the results with the files not recovered.
  rig.dialogs.answers = {0};
  QTest::mouseClick(rig.ui()->leftButton, Qt::LeftButton);
  QCOMPARE(rig.window->step(), 0);
  QCOMPARE(rig.window->selectedDiskName(), QStringLiteral("Card A"));
}

void WindowTest::cardPulledDuringResults() {
  Rig rig(2);
  rig.scan(false);
  Rig::click(rig.thumbs(), 0);
  // A copy of the scan whose readiness is 2, not ready: the card is out.
  auto pulled = std::make_shared<VK::Scan>(*rig.engine.scans[0]);
  pulled->readiness = 2;
  rig.engine.scans = {pulled};
  rig.post(kVKEngineScansChanged);
  // The results stay, and so do Done and Recover; Recover says to put the card back.
  QCOMPARE(rig.window->step(), 3);
  QCOMPARE(rig.thumbs()->itemCount(), 2);
  QVERIFY(rig.ui()->leftButton->isEnabled());
  QVERIFY(rig.ui()->rightButton->isEnabled());
  rig.dialogs.folder = rig.temp.path();
  // Recover refuses with a message and starts nothing; the marks stay for the next try.
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  QCOMPARE(rig.dialogs.shown.last().text, QStringLiteral("The card was removed."));
  QCOMPARE(rig.engine.callCount("recoverNode"), 0);
  QCOMPARE(rig.window->step(), 3);
  QVERIFY(rig.thumbs()->isMarked(0));
  // Back in: Recover goes ahead.
  rig.engine.scans = {std::make_shared<VK::Scan>(*rig.window->currentScan())};
  rig.engine.scans[0]->readiness = VK::kVKScanReady;
  rig.post(kVKEngineScansChanged);
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  QCOMPARE(rig.window->step(), 4);
}

void WindowTest::closeDuringScanOffersStopAndQuit() {
  Rig rig(2);
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  // Cancel keeps the window open, and the scan goes on without an abort.
  rig.dialogs.answers = {-1};
  QCloseEvent close;
  QCoreApplication::sendEvent(rig.window.get(), &close);
  QVERIFY(!close.isAccepted());
  QCOMPARE(rig.dialogs.shown.last().buttons, QStringList{"Stop and Quit"});
  QVERIFY(rig.dialogs.shown.last().cancel && rig.dialogs.shown.last().cancelIsDefault);
  QCOMPARE(rig.engine.callCount("abort"), 0);
  QCOMPARE(rig.window->step(), 1);
  // Stop and Quit accepts the close and aborts the engine once.
  rig.dialogs.answers = {0};
  QCloseEvent stop;
  QCoreApplication::sendEvent(rig.window.get(), &stop);
  QVERIFY(stop.isAccepted());
  QCOMPARE(rig.engine.callCount("abort"), 1);
  // The scan's end, reported while the program drains the engine, shows nothing more.
  const int shown = rig.dialogs.shown.size();
  rig.post(kVKEngineScanDidStop, kVKStatusAborted);
  rig.post(kVKEngineScanDidStop, kVKStatusCatalogError);
  QCOMPARE(rig.dialogs.shown.size(), shown);

  // During a recovery: the files so far are kept; the run's end brings no summary.
  Rig recovering(2);
  // The quit question during a recovery says the files recovered so far are kept.
  recovering.driveTo(4);
  recovering.dialogs.answers = {0};
  QCloseEvent quit;
  QCoreApplication::sendEvent(recovering.window.get(), &quit);
  QVERIFY(quit.isAccepted());
  QVERIFY(recovering.dialogs.shown.last().informativeText.contains(QStringLiteral("kept")));
  const int before = recovering.dialogs.shown.size();
  // The run's end after quitting brings no summary.
  recovering.post(kVKEngineRecoverDidFinish, 0, "a");
  QCOMPARE(recovering.dialogs.shown.size(), before);
}

// Every status the engine gives has its sentence, without a code, in English and in German.
void WindowTest::everyStatusInWords() {
  QTranslator german;
  QVERIFY(german.load(QStringLiteral(":/de.qm")));
  // The English sentence must not show its code, and the German one must differ from it, which
  // proves each status has its own translation.
  for (int status : knownStatuses()) {
    for (StatusContext c : {StatusContext::General, StatusContext::Recovery}) {
      const QString english = statusSentence(status, c);
      QVERIFY2(!english.contains(QString::number(status)), qPrintable(english));
      QCoreApplication::installTranslator(&german);
      const QString deutsch = statusSentence(status, c);
      QCoreApplication::removeTranslator(&german);
      QVERIFY2(deutsch != english, qPrintable(english));
    }
  }
  // A status with no sentence of its own names its code.
  QCOMPARE(statusSentence(-99), QStringLiteral("An unexpected error occurred (code -99)."));
}

// In a German window the engine's progress texts are German too: the program hands the
// engine its German table, and the page shows what the engine expands from it.
void WindowTest::progressInGerman() {
  EngineStateScope engineState;  // the German table and the progress go with it
  QTranslator german;
  QVERIFY(german.load(QStringLiteral(":/de.qm")));
  QCoreApplication::installTranslator(&german);
  // The German table is built by the program and loaded into the engine's text store; 0 counts as
  // success.
  const QByteArray strings = engineStrings(QStringLiteral("de"));
  QVERIFY(lstr_load(strings.constData(), size_t(strings.size())) == 0);
  // Writes the engine's progress into the scripted engine's report in German formatting, then
  // resets the progress for the next setup.
  auto engineSays = [](FakeEngine &engine) {
    be_get_progress(&engine.report, "de_DE");
    be_reset();
  };

  Rig rig;
  // Three phases, block 2048 of 16384 and 690 seconds left: German groups thousands with a dot,
  // and 690 s, 11.5 minutes, comes out as about 12 minutes.
  be_set_phases(3);
  be_set_summary(lstr("Scanned block $b of $B (phase $e of $E)."));
  be_progress_push(1 << 20, 8 << 20);
  be_set_label(lstr("Scanned $z of $Z. $R remaining."));
  be_set_end_block(16384);
  be_set_block(2048);
  be_set_time_remaining(690);
  engineSays(rig.engine);
  rig.driveTo(1);
  QCOMPARE(rig.ui()->topLabel->text(), QStringLiteral("Durchsuchen…"));
  QTRY_COMPARE(rig.ui()->progressLabel->text(),
               QStringLiteral("Block 2.048 von 16.384 durchsucht (Phase 1 von 3)."));
  QVERIFY2(rig.ui()->detailProgressLabel->text().endsWith(QStringLiteral(" durchsucht. Noch etwa 12 Minuten.")),
           qPrintable(rig.ui()->detailProgressLabel->text()));

  // A format says what it does in its record only; that is the page's main line then.
  Rig formatting;
  formatting.driveTo(5);
  QCOMPARE(formatting.window->step(), 5);
  // A -1 end gives no count to show, so the label is the page's main line.
  be_progress_push(0, -1);
  be_set_label(lstr(lstr_text("Formatting")));
  engineSays(formatting.engine);
  QTRY_COMPARE(formatting.ui()->progressLabel->text(), QStringLiteral("Karte wird formatiert"));

  QCoreApplication::removeTranslator(&german);
}

void WindowTest::recoveryFolderNames() {
  // The list name is made fit for a folder name: a colon, backslash, slash or tab becomes "_", a
  // trailing dot and space are dropped, and a name that is empty or only dots becomes "card".
  const QStringList rows[] = {
      {"demo-card.img", "Recovered Files from demo-card.img"},
      {"E:\\", "Recovered Files from E__"},
      {"a/b\tc", "Recovered Files from a_b_c"},
      {"Urlaub 2026. ", "Recovered Files from Urlaub 2026"},
      {"..", "Recovered Files from card"},
      {"", "Recovered Files from card"},
  };
  for (const QStringList &r : rows) QCOMPARE(recoveryFolderName(r[0]), r[1]);

  // The folder is named after the card as the list shows it, not after the medium's name in
  // the scan (an image file's volume label): a card in a reader by its name, a card file by its
  // file name, the dot kept.
  for (bool cardFile : {false, true}) {
    Rig rig(1, true, cardFile);
    // The scan's medium name is set to something else, so the folder name must come from the list.
    rig.engine.scans.front()->mediaName = "CAMERA";
    rig.scan(false);
    rig.window->on_selectAllButton_clicked();
    rig.dialogs.folder = rig.temp.path();
    QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
    const QString name = cardFile ? "card-a.img" : "Card A";
    QCOMPARE(rig.engine.calls.last(), QStringLiteral("recoverNode %1 %2/Recovered Files from %3")
                                          .arg(file_key(0))
                                          .arg(rig.temp.path(), name));
  }
}

void WindowTest::cancelledRecoveryDropsItsQueue() {
  Rig rig(3);
  rig.scan(false);
  rig.window->on_selectAllButton_clicked();
  rig.dialogs.folder = rig.temp.path();
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  // The second click is Cancel; the queue is dropped, and the results stay.
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);  // Cancel
  QCOMPARE(rig.engine.calls.last(), QStringLiteral("abort"));
  QCOMPARE(rig.window->step(), 3);
  // The aborted copy's report brings no summary.
  rig.post(kVKEngineRecoverDidFinish, -5);
  QVERIFY(rig.dialogs.shown.isEmpty());
  // The next Recover starts from its own marks only, into its own folder.
  rig.window->on_deselectAllButton_clicked();
  Rig::click(rig.thumbs(), 2);
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  QVERIFY(rig.engine.calls.last().startsWith(QStringLiteral("recoverNode %1").arg(file_key(2))));
  // Only the one new mark is queued, none from the cancelled run.
  QCOMPARE(rig.ui()->progressBar->maximum(), 1);
}

void WindowTest::secondScanShowsResultsAgain() {
  Rig rig(2);
  rig.scan(false);
  QCOMPARE(rig.window->step(), 3);
  QTest::mouseClick(rig.ui()->leftButton, Qt::LeftButton);  // Done
  QCOMPARE(rig.window->step(), 0);
  // Done forgets the scan.
  QVERIFY(!rig.window->currentScan());
  // The new scan reuses the slot, and so the key; only the serial tells it apart.
  auto again = std::make_shared<VK::Scan>(*rig.engine.scans[0]);
  again->serial = 2;
  rig.engine.scans = {again};
  rig.selectCard();
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  // One deletion of all scans for each scan started so far.
  QCOMPARE(rig.engine.callCount("deleteAllScans"), 2);
  rig.post(kVKEngineScansChanged);  // while scanning: the catalog is not read
  QCOMPARE(rig.engine.callCount("copyNodeChildren"), 1);
  rig.post(kVKEngineScanDidStop, 0);
  // The catalog is read once at each scan's end.
  QCOMPARE(rig.engine.callCount("copyNodeChildren"), 2);
  QCOMPARE(rig.window->step(), 3);
  QCOMPARE(rig.thumbs()->itemCount(), 2);
  // The serial shows that the second scan was picked up, not the first.
  QCOMPARE(rig.window->currentScan()->serial, 2);
  // The card pulled out: the same scan, no longer ready; Recover and Done follow.
  auto pulled = std::make_shared<VK::Scan>(*again);
  pulled->readiness = 2;
  rig.engine.scans = {pulled};
  Rig::click(rig.thumbs(), 0);
  // Recover stays enabled with the card out; the refusal comes only on the click.
  QVERIFY(rig.ui()->rightButton->isEnabled());
  rig.post(kVKEngineScansChanged);
  QCOMPARE(rig.thumbs()->itemCount(), 2);
  // No scan left: back to the cards.
  rig.engine.scans.clear();
  // With no scan left at all, the window goes back to the cards.
  rig.post(kVKEngineScansChanged);
  QCOMPARE(rig.window->step(), 0);
}

void WindowTest::lateScanEndAfterCancelStaysInStepZero() {
  Rig rig(2);
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);  // Cancel
  QCOMPARE(rig.engine.calls.last(), QStringLiteral("abort"));
  QCOMPARE(rig.window->step(), 0);
  // A stop report arriving after the cancel shows no results and starts no extraction.
  rig.post(kVKEngineScanDidStop, 0);  // it had finished already
  QCOMPARE(rig.window->step(), 0);
  QVERIFY(rig.dialogs.shown.isEmpty());
  QCOMPARE(rig.engine.callCount("recoverNode"), 0);
}

void WindowTest::previewEndingAfterDoneIsDeleted() {
  Rig rig(3);
  rig.scan(true);
  QTest::mouseClick(rig.ui()->leftButton, Qt::LeftButton);  // Done is disabled while previews run
  QCOMPARE(rig.window->step(), 2);
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);  // Stop
  // The user leaves before the running extraction ends.
  rig.window->findChild<QPushButton *>("leftButton")->setEnabled(true);
  rig.window->on_leftButton_clicked();
  QCOMPARE(rig.window->step(), 0);
  rig.selectCard();
  // Scan waits until the running extraction has reported.
  QVERIFY(!rig.ui()->rightButton->isEnabled());  // the extraction still runs
  const QString late = rig.extracted(0);
  rig.post(kVKEngineRecoverDidFinish, 0, late);
  // The late preview file is deleted and never handed to the previews.
  QVERIFY(!QFile::exists(late));
  QCOMPARE(rig.previews->processed.size(), 0);
  QVERIFY(rig.ui()->rightButton->isEnabled());
}

void WindowTest::closeAndExitRefusedWhileBusy() {
  Rig rig(2);
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);
  // Each close or exit question gets Cancel.
  rig.dialogs.answers = {-1, -1, -1};  // Cancel: the window stays
  QCloseEvent close;
  QCoreApplication::sendEvent(rig.window.get(), &close);
  QVERIFY(!close.isAccepted());
  QCOMPARE(rig.dialogs.shown.size(), 1);
  rig.window->exitMenuAction();
  QCOMPARE(rig.dialogs.shown.size(), 2);
  // Idle for a moment between two previews: still busy.
  rig.post(kVKEngineScanDidStop, 0);
  QCOMPARE(rig.window->step(), 2);
  QCloseEvent between;
  QCoreApplication::sendEvent(rig.window.get(), &between);
  QVERIFY(!between.isAccepted());
  // Back at the cards with an idle engine, the window closes.
  QTest::mouseClick(rig.ui()->rightButton, Qt::LeftButton);  // Stop
  // The running extraction reports after Stop, and the window shows the results.
  rig.post(kVKEngineRecoverDidFinish, -1);
  QCOMPARE(rig.window->step(), 3);
  QTest::mouseClick(rig.ui()->leftButton, Qt::LeftButton);
  QCloseEvent idle;
  QCoreApplication::sendEvent(rig.window.get(), &idle);
  QVERIFY(idle.isAccepted());
}

void WindowTest::marksFollowBetweenViews() {
  Rig rig(4);
  rig.scan(false);
  // A mark made in the list shows in the thumbnails too.
  Rig::click(rig.list(), 2);
  QVERIFY(rig.thumbs()->isMarked(2));
  QCOMPARE(rig.ui()->markedLabel->text(),
           QStringLiteral("1 of 4 items marked (%1)").arg(formatSize(3000)));
  QVERIFY(rig.ui()->selectAllButton->isEnabled());
  rig.window->on_selectAllButton_clicked();
  for (int i = 0; i < 4; ++i) QVERIFY(rig.list()->isMarked(i));
  // Select All is disabled once every item is marked.
  QVERIFY(!rig.ui()->selectAllButton->isEnabled());
  Rig::click(rig.thumbs(), 0);
  QVERIFY(!rig.list()->isMarked(0));
  QVERIFY(rig.ui()->markedLabel->text().startsWith(QStringLiteral("3 of 4 items marked")));
}

QTEST_MAIN(WindowTest)
#include "test_app_window.moc"
