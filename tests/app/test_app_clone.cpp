// Saving a card into an image file from the window, against a scripted engine: the menu
// action asks for the image and starts the clone, the dialog shows the figures while it runs
// and the end in words, and offers to scan the image, which then becomes the chosen card; a
// scan that met slow reads or unreadable areas of a card offers, once, to save the card first.
#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTest>

#include "clonedialog.h"
#include "enginebridge.h"
#include "fake_engine.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

namespace {

struct Rig {
  FakeEngine engine;
  ScriptedDialogs dialogs;
  std::unique_ptr<MainWindow> window;

  Rig() {
    auto card = make_disk("Card A", 8 << 20);
    card->devicePath = "/dev/sdz";
    engine.disks = {card};
    MainWindowServices services;
    services.engine = &engine;
    services.dialogs = &dialogs;
    window = std::make_unique<MainWindow>(services);
    window->engineMediaListDidReload();
  }
  void selectCard() {
    window->form()->mediaTreeView->selectionModel()->select(
        window->mediaModel()->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  CloneDialog *dialog() { return window->findChild<CloneDialog *>(); }
  // Slow reads of a medium as a scan reports them, delivered on this thread.
  void slowReads(const QString &path, int64_t count, int64_t unreadable = 0) {
    CXObject *info = vk_userinfo_create();
    vk_userinfo_set_string(info, kVKKeyFilePath, path.toUtf8().constData());
    vk_userinfo_set_int(info, kVKKeySlowReads, count, true);
    vk_userinfo_set_int(info, kVKKeyUnreadableBytes, unreadable, true);
    for (const auto &o : std::vector(engine.observers))
      if (o.name == kVKEngineScanDidReadSlowly) o.fn(kVKEngineScanDidReadSlowly, info, o.userData);
    cx_release(info);
    QCoreApplication::processEvents();
  }
  // The end of a scan as the engine posts it, delivered on this thread.
  void scanEnds(int status, int64_t unreadable) {
    CXObject *info = vk_userinfo_create();
    vk_userinfo_set_int(info, kVKKeyStatus, status);
    vk_userinfo_set_int(info, kVKKeyUnreadableBytes, unreadable, true);
    for (const auto &o : std::vector(engine.observers))
      if (o.name == kVKEngineScanDidStop) o.fn(kVKEngineScanDidStop, info, o.userData);
    cx_release(info);
    QCoreApplication::processEvents();
  }
  // The offers to save the card shown so far.
  int offers() const {
    int n = 0;
    for (const DialogMessage &m : dialogs.shown) n += m.buttons.contains(QStringLiteral("Save Card Image") + QChar(0x2026));
    return n;
  }
  // The end of the clone as the engine posts it, delivered on this thread.
  void finish(int status, const char *summary, const VKCloneProgress *figures = nullptr) {
    CXObject *info = vk_userinfo_create();
    vk_userinfo_set_int(info, kVKKeyStatus, status);
    vk_userinfo_set_string(info, kVKKeyCloneSummary, summary);
    if (figures) {
      vk_userinfo_set_int(info, kVKKeyCloneSize, figures->size, true);
      vk_userinfo_set_int(info, kVKKeyCloneBytesSaved, figures->saved, true);
      vk_userinfo_set_int(info, kVKKeyCloneBytesBad, figures->bad, true);
      vk_userinfo_set_int(info, kVKKeyCloneBytesPending, figures->pending, true);
      vk_userinfo_set_int(info, kVKKeyCloneBadAreas, figures->badAreas, true);
    }
    for (const auto &o : std::vector(engine.observers))
      if (o.name == kVKEngineCloneDidFinish) o.fn(kVKEngineCloneDidFinish, info, o.userData);
    cx_release(info);
    QCoreApplication::processEvents();
  }
};

}  // namespace

class CloneWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // The image is offered under the card's name; a card file's image as a copy of the file,
  // neither "camera.img.img" nor the card file itself.
  void offersAnImageNameOfItsOwn() {
    Rig rig;
    QAction *save = rig.window->findChild<QAction *>(QStringLiteral("saveCardImageAction"));
    rig.selectCard();
    save->trigger();
    QCOMPARE(QFileInfo(rig.dialogs.newFileSuggestion).fileName(), QStringLiteral("Card A.img"));
    rig.engine.disks = {make_disk("camera.img", 8 << 20, "/tmp/cards/camera.img")};
    rig.window->engineMediaListDidReload();
    rig.selectCard();
    save->trigger();
    QCOMPARE(QFileInfo(rig.dialogs.newFileSuggestion).fileName(), QStringLiteral("camera copy.img"));
  }

  void savesTheChosenCardAndOffersToScanTheImage() {
    Rig rig;
    rig.dialogs.newFile = QStringLiteral("/tmp/saved-card.img");
    rig.window->findChild<QAction *>(QStringLiteral("saveCardImageAction"))->trigger();
    QVERIFY(rig.dialog() == nullptr);  // no card chosen: told so, nothing started
    QCOMPARE(rig.dialogs.shown.size(), 1);
    QVERIFY(rig.engine.calls.filter(QStringLiteral("cloneToFile")).isEmpty());

    rig.selectCard();
    rig.window->findChild<QAction *>(QStringLiteral("saveCardImageAction"))->trigger();
    QVERIFY(rig.engine.calls.contains(QStringLiteral("cloneToFile Card A /tmp/saved-card.img")));
    CloneDialog *dialog = rig.dialog();
    QVERIFY(dialog != nullptr);

    rig.engine.clone.running = true;
    rig.engine.clone.size = 8 << 20;
    rig.engine.clone.pending = 4 << 20;
    rig.engine.clone.saved = 4 << 20;
    rig.engine.clone.bad = 1024;
    rig.engine.clone.badAreas = 2;
    rig.engine.clone.pass = 1;
    QTRY_VERIFY(dialog->statusText().contains(QStringLiteral("Pass 1 of 5")));
    QVERIFY(dialog->statusText().contains(QStringLiteral("2 areas")));

    auto *stop = dialog->findChild<QPushButton *>(QStringLiteral("stopCloneButton"));
    QVERIFY(dialog->findChild<QPushButton *>(QStringLiteral("scanImageButton")) == nullptr);
    // The end is told from the engine's figures in the window's units, not in its raw bytes.
    VKCloneProgress end = rig.engine.clone;
    end.saved = (8 << 20) - 1024;
    end.pending = 0;
    rig.finish(kVKStatusPartlyUnreadable, "8,387,584 bytes of 8,388,608 bytes saved; 1,024 bytes in 2 areas could not be read.",
               &end);
    QVERIFY(dialog->finished());
    QVERIFY2(dialog->statusText().contains(QLocale().formattedDataSize(8 << 20) + QStringLiteral(" saved")) &&
                 dialog->statusText().contains(QLocale().formattedDataSize(1024) +
                                               QStringLiteral(" in 2 areas could not be read")) &&
                 !dialog->statusText().contains(QStringLiteral("bytes")),
             qPrintable(dialog->statusText()));
    QCOMPARE(stop->text(), QStringLiteral("Close"));
    auto *scan = dialog->findChild<QPushButton *>(QStringLiteral("scanImageButton"));
    QVERIFY(scan != nullptr);
    QFile saved(QStringLiteral("/tmp/saved-card.img"));  // what the engine would have written
    QVERIFY(saved.open(QIODevice::WriteOnly) && saved.write(QByteArray(512, 'x')) == 512);
    saved.close();
    scan->click();
    // The image is added as a card file and chosen, ready to be scanned.
    QVERIFY(rig.engine.calls.filter(QStringLiteral("/tmp/saved-card.img")).size() >= 2);
    saved.remove();
  }

  void stopAsksTheEngineToAbortAndSaysHowToGoOn() {
    Rig rig;
    rig.selectCard();
    rig.dialogs.newFile = QStringLiteral("/tmp/saved-card.img");
    rig.window->findChild<QAction *>(QStringLiteral("saveCardImageAction"))->trigger();
    CloneDialog *dialog = rig.dialog();
    QVERIFY(dialog != nullptr);
    dialog->findChild<QPushButton *>(QStringLiteral("stopCloneButton"))->click();
    QVERIFY(rig.engine.calls.contains(QStringLiteral("abort")));
    rig.finish(kVKStatusAborted, "Stopped.");
    QVERIFY(dialog->statusText().contains(QStringLiteral("again to go on")));
    QVERIFY(dialog->findChild<QPushButton *>(QStringLiteral("scanImageButton")) == nullptr);
  }

  // Slow reads of a card during a scan offer, once per card, to stop the scan and save the
  // card; an image file that reads slowly is not offered, and a refusal starts nothing.
  void slowCardIsOfferedOnceAndSavedOnRequest() {
    Rig rig;
    rig.selectCard();
    rig.dialogs.newFile = QStringLiteral("/tmp/saved-card.img");
    rig.dialogs.answers = {-1};
    rig.slowReads(QStringLiteral("/dev/sdy"), 3);
    QCOMPARE(rig.dialogs.shown.size(), 1);
    QVERIFY(rig.dialogs.shown[0].text.contains(QStringLiteral("reads slowly")));
    QVERIFY(rig.dialogs.shown[0].informativeText.contains(QStringLiteral("3 read")));
    QVERIFY(!rig.engine.calls.contains(QStringLiteral("abort")));
    QVERIFY(rig.dialog() == nullptr);
    rig.slowReads(QStringLiteral("/dev/sdy"), 5);  // the same card again: not asked twice
    QCOMPARE(rig.dialogs.shown.size(), 1);

    QTemporaryFile image;
    QVERIFY(image.open());
    rig.slowReads(image.fileName(), 1);  // an image file is a copy already
    QCOMPARE(rig.dialogs.shown.size(), 1);

    rig.slowReads(QStringLiteral("/dev/sdz"), 1);  // the card being scanned, and this time yes
    QCOMPARE(rig.dialogs.shown.size(), 2);
    QVERIFY(rig.engine.calls.contains(QStringLiteral("abort")));
    QVERIFY(rig.engine.calls.contains(QStringLiteral("cloneToFile Card A /tmp/saved-card.img")));
    QVERIFY(rig.dialog() != nullptr);
  }

  // Slow reads and unreadable parts of one card lead to one offer that names both: declined
  // during the scan, it is not made again when the scan ends with parts unreadable.
  void oneOfferPerCardNamesEverySign() {
    Rig rig;
    rig.selectCard();
    QTest::mouseClick(rig.window->form()->rightButton, Qt::LeftButton);
    rig.dialogs.answers = {-1};
    rig.slowReads(QStringLiteral("/dev/sdz"), 2, 4096);
    QCOMPARE(rig.offers(), 1);
    const DialogMessage &m = rig.dialogs.shown.last();
    QVERIFY2(m.text.contains(QStringLiteral("reads slowly, and parts of it could not be read")), qPrintable(m.text + QLatin1Char('|') + m.informativeText));
    QVERIFY(m.informativeText.contains(QStringLiteral("2 read")));
    QVERIFY(m.informativeText.contains(QStringLiteral("Stop the scan")));
    rig.scanEnds(kVKStatusPartlyUnreadable, 8192);
    QCOMPARE(rig.offers(), 1);
    QVERIFY(!rig.engine.calls.contains(QStringLiteral("abort")));
  }

  // A scan that ends with parts of a card unreadable offers to save it, once; yes opens the
  // saving of the card, and later slow reads of the same card do not ask again.
  void unreadablePartsAtTheEndOfferToSaveTheCard() {
    Rig rig;
    rig.selectCard();
    rig.dialogs.newFile = QStringLiteral("/tmp/saved-card.img");
    QTest::mouseClick(rig.window->form()->rightButton, Qt::LeftButton);
    rig.scanEnds(kVKStatusPartlyUnreadable, 8192);
    QCOMPARE(rig.offers(), 1);
    QCOMPARE(rig.dialogs.shown.last().text, QStringLiteral("Parts of the card could not be read."));
    QVERIFY(rig.engine.calls.contains(QStringLiteral("cloneToFile Card A /tmp/saved-card.img")));
    rig.slowReads(QStringLiteral("/dev/sdz"), 3);
    QCOMPARE(rig.offers(), 1);
  }

  void cancelledChoiceStartsNothing() {
    Rig rig;
    rig.selectCard();
    rig.window->findChild<QAction *>(QStringLiteral("saveCardImageAction"))->trigger();
    QVERIFY(rig.dialog() == nullptr);
    QVERIFY(rig.engine.calls.filter(QStringLiteral("cloneToFile")).isEmpty());
  }
};

QTEST_MAIN(CloneWindowTest)
#include "test_app_clone.moc"
