// A whole session with the real engine: a card image made here (pictures of several sizes,
// one cut short, one foreign blob) is added through File > Add Card File, scanned, its
// pictures previewed, three of them recovered into a folder and compared byte for byte; then
// the card is scanned again and the results come back. Screenshots of the steps are written
// into the build's test-artifacts folder for a person to look at.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSlider>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include "appcontroller.h"
#include "enginebridge.h"
#include "fake_engine.h"
#include "largeview.h"
#include "listview.h"
#include "resultsfilterbar.h"
#include "picture_fixtures.h"
#include "thumbsview.h"
#include "mainwindow.h"
#include "thumbfit.h"
#include "treemodels.h"
#include "ui_mainwindow.h"

namespace {

QByteArray make_jpeg(int width, int height, int seed) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, width, height);
  g.setColorAt(0, QColor::fromHsv((seed * 47) % 360, 160, 230));
  g.setColorAt(1, QColor::fromHsv((seed * 47 + 120) % 360, 200, 120));
  p.fillRect(image.rect(), g);
  p.setBrush(QColor::fromHsv((seed * 89) % 360, 120, 250));
  p.drawEllipse(QPoint(width / 2, height / 2), width / 4, height / 4);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 85);
  return bytes;
}

void save_shot(QWidget *window, const QString &name) {
  const QString dir = QStringLiteral(LV_TEST_ARTIFACTS);
  QDir().mkpath(dir);
  window->grab().save(QDir(dir).filePath(name));
}

void on_deselectAll(Ui::MainWindow *ui) { ui->deselectAllButton->click(); }

}  // namespace

class SessionTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void scanMarkRecoverAndScanAgain();
  void demoCardTour();
  void cameraCardAsTheCardHeldIt();
  void previewsOfManyPicturesAtEverySize();
  void cleanupTestCase();

 private:
  QTemporaryDir work_;
  QString cardPath_;
  QList<QByteArray> complete_;
  AppEngineCallbacks callbacks_;
  VKEngine *engine_ = nullptr;
  std::unique_ptr<RealEngineApi> api_;
  ScriptedDialogs dialogs_;
  std::unique_ptr<MainWindow> window_;
  QTranslator translator_;
};

void SessionTest::initTestCase() {
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
  QCoreApplication::setOrganizationName(QString::fromLatin1(kOrgName));
  QApplication::setStyle(QStringLiteral("Fusion"));
  QSettings().clear();
  QVERIFY(work_.isValid());
  // LV_TEST_LANGUAGE=de shows the window in German, for the screenshots of the demo tour
  // (the other cases compare English texts).
  const QString language = qEnvironmentVariable("LV_TEST_LANGUAGE");
  if (!language.isEmpty()) {
    QVERIFY(translator_.load(QStringLiteral(":/%1.qm").arg(language)));
    QCoreApplication::installTranslator(&translator_);
  }

  // The card: 8 MiB of zeros with files at sector boundaries.
  QByteArray card(8 << 20, '\0');
  const QSize sizes[] = {{640, 480}, {1024, 768}, {480, 640}, {800, 600}};
  int offset = 64 * 1024;
  int seed = 1;
  for (QSize s : sizes) {
    QByteArray jpeg = make_jpeg(s.width(), s.height(), seed++);
    complete_.append(jpeg);
    card.replace(offset, jpeg.size(), jpeg);
    offset = (offset + jpeg.size() + 4096 + 511) / 512 * 512;
  }
  QByteArray cut = make_jpeg(900, 700, seed++);
  cut.truncate(cut.size() / 2);
  card.replace(offset, cut.size(), cut);
  offset = (offset + cut.size() + 8192 + 511) / 512 * 512;
  QByteArray blob(40000, '\0');
  QRandomGenerator random(7);
  for (char &c : blob) c = static_cast<char>(random.bounded(256));
  card.replace(offset, blob.size(), blob);
  cardPath_ = work_.filePath(QStringLiteral("session-card.img"));
  QFile file(cardPath_);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(card), card.size());
  file.close();

  VKEngineInitParams params;
  params.exePath = toCx(QCoreApplication::applicationFilePath());
  params.programName = "Lumenvault Session Test";
  params.homeDir = toCx(work_.path());
  params.callbacks = &callbacks_;
  // In German the engine gets the program's German strings, as in the program.
  const QByteArray strings = language.isEmpty() ? QByteArray() : engineStrings(language);
  CXObject *stringsData = strings.isEmpty() ? nullptr : cx_data_create(strings.constData(), strings.size());
  params.stringsData = stringsData;
  params.skipStrings = stringsData == nullptr;
  params.consoleDiagnostics = false;
  params.workspaceParent = toCx(work_.filePath(QStringLiteral("workspace")));
  QDir().mkpath(work_.filePath(QStringLiteral("workspace")));
  CX::String error;
  engine_ = VKEngineCreate(params, &error);
  cx_release(stringsData);
  QVERIFY2(engine_, qPrintable(fromCx(error)));
  api_ = std::make_unique<RealEngineApi>(engine_);

  MainWindowServices services;
  services.engine = api_.get();
  services.dialogs = &dialogs_;
  services.canFormat = true;
  window_ = std::make_unique<MainWindow>(services);
  connect(&callbacks_, &QEngineCallbacks::engineMediaListWillReload, window_.get(),
          &MainWindow::engineMediaListWillReload);
  connect(&callbacks_, &QEngineCallbacks::engineMediaListDidReload, window_.get(),
          &MainWindow::engineMediaListDidReload);
  connect(&callbacks_, &QEngineCallbacks::engineMediaTestDidFinish, window_.get(),
          &MainWindow::engineMediaTestDidFinish);
  window_->resize(800, 560);
  window_->show();
}

void SessionTest::scanMarkRecoverAndScanAgain() {
  Ui::MainWindow *ui = window_->form();
  dialogs_.file = cardPath_;
  window_->action(QStringLiteral("addFileAction"))->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(ui->rightButton->isEnabled(), 20000);
  QCOMPARE(window_->step(), int(MainWindow::kStepChoose));
  save_shot(window_.get(), QStringLiteral("step0-cards.png"));

  for (int round = 0; round < 2; ++round) {
    QTest::mouseClick(ui->rightButton, Qt::LeftButton);
    QCOMPARE(window_->step(), int(MainWindow::kStepScanning));
    if (round == 0) {
      QTest::qWait(150);
      save_shot(window_.get(), QStringLiteral("step1-scanning.png"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(window_->step(), int(MainWindow::kStepResults), 90000);
    QVERIFY(dialogs_.shown.isEmpty());

    // Every complete picture is among the results.
    auto *thumbs = dynamic_cast<ThumbsView *>(window_->thumbsView()->widget());
    auto *list = dynamic_cast<ListView *>(window_->listView()->widget());
    QVERIFY(thumbs && list);
    QVERIFY2(thumbs->itemCount() >= complete_.size(),
             qPrintable(QString::number(thumbs->itemCount())));
    if (round == 0) save_shot(window_.get(), QStringLiteral("step3-results.png"));

    // Every complete picture has its preview, fitted into the cell, with its dimensions in
    // the list; anything that is no picture shows the placeholder.
    QList<QSize> previewed;
    for (int i = 0; i < thumbs->itemCount(); ++i) {
      const ResultInfo info = list->info(i);
      const QSize stored(info.width, info.height);
      const QSize shown = thumbs->picture(i).size();
      if (info.width > 0) {
        previewed << stored;
        QCOMPARE(shown, thumbFitSize(stored, QSize(180, 135)));
        QVERIFY(info.text().contains(
            QStringLiteral("Dimensions: %1 x %2").arg(info.width).arg(info.height)));
        QVERIFY(info.text().contains(QStringLiteral("Date: N/A")));  // no EXIF in these
      } else {
        QCOMPARE(shown, QSize(180, 135));  // the placeholder
        QVERIFY(info.text().contains(QStringLiteral("Dimensions: N/A")));
      }
    }
    std::sort(previewed.begin(), previewed.end(),
              [](QSize a, QSize b) { return a.width() < b.width(); });
    // The picture cut short shows what is left of it.
    QCOMPARE(previewed, QList<QSize>({QSize(480, 640), QSize(640, 480), QSize(800, 600),
                                      QSize(900, 700), QSize(1024, 768)}));
    QVERIFY(QDir(api_->currentWorkspace() + QStringLiteral("/thumbs"))
                .entryList(QDir::Files | QDir::NoDotAndDotDot)
                .isEmpty());

    if (round == 0) {
      // Mark three in the thumbnails: the list follows, and the label counts them.
      for (int i = 0; i < 3; ++i)
        QTest::mouseClick(thumbs->viewport(), Qt::LeftButton, {},
                          thumbs->mapFromScene(QRectF(thumbs->cellRect(i)).center()));
      for (int i = 0; i < list->itemCount(); ++i) QCOMPARE(list->isMarked(i), i < 3);
      QVERIFY(ui->markedLabel->text().startsWith(QStringLiteral("3 of ")));
      QVERIFY(ui->rightButton->isEnabled());

      dialogs_.folder = work_.filePath(QStringLiteral("out"));
      QDir().mkpath(dialogs_.folder);
      dialogs_.answers = {kSummaryRecoverMore};
      QTest::mouseClick(ui->rightButton, Qt::LeftButton);
      QCOMPARE(window_->step(), int(MainWindow::kStepRecovering));
      save_shot(window_.get(), QStringLiteral("step4-recovering.png"));
      QTRY_COMPARE_WITH_TIMEOUT(window_->step(), int(MainWindow::kStepResults), 30000);
      QCOMPARE(dialogs_.shown.size(), 1);  // the summary, with nothing failed
      QVERIFY2(dialogs_.shown[0].text.startsWith(QStringLiteral("3 files (")),
               qPrintable(dialogs_.shown[0].text));
      QCOMPARE(dialogs_.shown[0].informativeText, QString());
      dialogs_.shown.clear();
      QCOMPARE(ui->markedLabel->text(), QStringLiteral("0 of %1 items marked").arg(thumbs->itemCount()));

      QDir out(dialogs_.folder);
      const QStringList made = out.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
      QCOMPARE(made.size(), 1);
      QVERIFY(made.front().startsWith(QStringLiteral("Recovered Files from session-card.img")));
      // The files below the folder, where the card holds them ("Reconstructed Files/...").
      QDir folder(out.filePath(made.front()));
      QStringList files;
      for (QDirIterator it(folder.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << folder.relativeFilePath(it.next());
      QCOMPARE(files.size(), 3);  // unique names: nothing overwritten
      QSet<QByteArray> originals;
      for (const QByteArray &j : complete_)
        originals.insert(QCryptographicHash::hash(j, QCryptographicHash::Sha256));
      for (const QString &name : files) {
        QFile f(folder.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(originals.contains(QCryptographicHash::hash(f.readAll(),
                                                             QCryptographicHash::Sha256)),
                 qPrintable(name));
      }

      // Done, and the card is chosen again for the second scan.
      QTest::mouseClick(ui->leftButton, Qt::LeftButton);
      QCOMPARE(window_->step(), int(MainWindow::kStepChoose));
      ui->mediaTreeView->setCurrentIndex(window_->mediaModel()->index(0, 0));
      QTRY_VERIFY_WITH_TIMEOUT(ui->rightButton->isEnabled(), 10000);
    }
  }
}

void SessionTest::previewsOfManyPicturesAtEverySize() {
  // A card of 200 photos with EXIF dates, every tenth taken upright (orientation 6): all get
  // their previews at every size, marks follow between the views, the copies go away.
  Ui::MainWindow *ui = window_->form();
  if (window_->step() != int(MainWindow::kStepChoose)) {
    QTest::mouseClick(ui->leftButton, Qt::LeftButton);  // Done
    QCOMPARE(window_->step(), int(MainWindow::kStepChoose));
  }
  constexpr int kPictures = 200;
  const QByteArray dated = fxExifPayload("2013:07:04 12:30:05", 0);
  const QByteArray upright = fxExifPayload("2013:07:04 12:30:05", 6);
  QByteArray card(64 * 1024, '\0');
  for (int i = 0; i < kPictures; ++i) {
    const QSize size = i % 2 ? QSize(300, 400) : QSize(400, 300);
    QByteArray jpeg = fxJpeg(fxPicture(size), false, i % 10 == 5 ? upright : dated);
    card.append(jpeg);
    card.append(QByteArray((512 - card.size() % 512) % 512 + 1024, '\0'));
  }
  card.append(QByteArray(64 * 1024, '\0'));
  const QString path = work_.filePath(QStringLiteral("many-pictures.img"));
  QVERIFY(fxWrite(path, card));
  dialogs_.file = path;
  window_->action(QStringLiteral("addFileAction"))->trigger();
  // The card of the test before stays chosen until the new file is listed.
  QTRY_VERIFY_WITH_TIMEOUT(!window_->isChoosingCard() && ui->rightButton->isEnabled(), 20000);
  QTest::mouseClick(ui->rightButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(window_->step(), int(MainWindow::kStepResults), 240000);

  auto *thumbs = dynamic_cast<ThumbsView *>(window_->thumbsView()->widget());
  auto *list = dynamic_cast<ListView *>(window_->listView()->widget());
  QVERIFY(thumbs && list);
  QCOMPARE(thumbs->itemCount(), kPictures);
  const QString thumbsFolder = api_->currentWorkspace() + QStringLiteral("/thumbs");
  for (const QSize cell : {QSize(180, 135), QSize(360, 270), QSize(90, 67)}) {
    if (cell != window_->thumbnailSize()) {
      window_->findChild<QSlider *>()->setValue(cell.width() == 360 ? 2 : 0);
      QCOMPARE(window_->step(), int(MainWindow::kStepPreviews));
      QTRY_COMPARE_WITH_TIMEOUT(window_->step(), int(MainWindow::kStepResults), 240000);
    }
    int upright = 0;
    for (int i = 0; i < kPictures; ++i) {
      const ResultInfo info = list->info(i);
      QVERIFY2(info.width > 0 && info.date.isValid(), qPrintable(info.name));
      const QSize shown = thumbs->picture(i).size();
      const bool turned = (shown.width() < shown.height()) != (info.width < info.height);
      upright += turned;
      QCOMPARE(shown, thumbFitSize(turned ? QSize(info.height, info.width)
                                          : QSize(info.width, info.height),
                                   cell));
      QCOMPARE(list->picture(i).size(), shown);
    }
    QCOMPARE(upright, kPictures / 10);
    QVERIFY(QDir(thumbsFolder).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
    thumbs->verticalScrollBar()->setValue(thumbs->verticalScrollBar()->maximum() / 2);
    save_shot(window_.get(), QStringLiteral("previews-grid-%1.png").arg(cell.width()));
  }

  // Ctrl+A in the list marks everything in both views.
  window_->viewAsListAction();
  list->setFocus();
  QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
  QCOMPARE(thumbs->markedCount(), kPictures);
  QVERIFY(ui->markedLabel->text().startsWith(QStringLiteral("200 of 200 items marked (")));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->mapFromScene(QPointF(4, list->rowRect(1).center().y())));
  QVERIFY(!thumbs->isMarked(1));
  save_shot(window_.get(), QStringLiteral("previews-list-marked.png"));
  window_->viewAsThumbsAction();
  thumbs->verticalScrollBar()->setValue(0);
  save_shot(window_.get(), QStringLiteral("previews-grid-marked.png"));
}

// The sample card, step by step, for the screenshots of the README ("demo-*.png").
void SessionTest::demoCardTour() {
  QString error;
  const QString card = expandDemoCard(&error);
  QVERIFY2(!card.isEmpty(), qPrintable(error));
  Ui::MainWindow *ui = window_->form();
  dialogs_.shown.clear();
  if (window_->step() != MainWindow::kStepChoose) QTest::mouseClick(ui->leftButton, Qt::LeftButton);
  QCOMPARE(window_->step(), int(MainWindow::kStepChoose));
  window_->addCardFileAndSelect(card);
  QTRY_VERIFY_WITH_TIMEOUT(window_->selectedDiskName() == QStringLiteral("demo-card.img") &&
                               ui->rightButton->isEnabled(),
                           20000);
  save_shot(window_.get(), QStringLiteral("demo-1-choose.png"));
  QTest::mouseClick(ui->rightButton, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(ui->progressBar->value() > 0 || window_->step() != 1, 20000);
  QTest::qWait(20);
  if (window_->step() == 1) save_shot(window_.get(), QStringLiteral("demo-2-scanning.png"));
  QTRY_VERIFY_WITH_TIMEOUT(window_->step() == int(MainWindow::kStepResults), 120000);
  QVERIFY(dialogs_.shown.isEmpty());
  auto *thumbs = dynamic_cast<ThumbsView *>(window_->thumbsView()->widget());
  QVERIFY(thumbs);
  // Twelve photos, five of them deleted: a deep scan finds every one.
  QVERIFY2(thumbs->itemCount() >= 12, qPrintable(QString::number(thumbs->itemCount())));
  thumbs->verticalScrollBar()->setValue(0);
  for (int i : {0, 2, 3, 5})
    QTest::mouseClick(thumbs->viewport(), Qt::LeftButton, {},
                      thumbs->mapFromScene(QRectF(thumbs->cellRect(i)).center()));
  QCOMPARE(thumbs->markedCount(), 4);
  save_shot(window_.get(), QStringLiteral("demo-3-results.png"));
  window_->viewAsListAction();
  save_shot(window_.get(), QStringLiteral("demo-4-list.png"));
  window_->viewAsThumbsAction();
  dialogs_.folder = work_.filePath(QStringLiteral("demo-out"));
  QDir().mkpath(dialogs_.folder);
  dialogs_.answers = {kSummaryRecoverMore};
  QTest::mouseClick(ui->rightButton, Qt::LeftButton);
  QCOMPARE(window_->step(), int(MainWindow::kStepRecovering));
  QTRY_VERIFY_WITH_TIMEOUT(!ui->progressLabel->text().isEmpty() || window_->step() == 3, 5000);
  QTest::qWait(20);
  save_shot(window_.get(), QStringLiteral("demo-5-recovering.png"));
  QTRY_COMPARE_WITH_TIMEOUT(window_->step(), int(MainWindow::kStepResults), 30000);
  QCOMPARE(dialogs_.shown.size(), 1);
  QVERIFY(dialogs_.shown[0].text.startsWith(QStringLiteral("4 files (")));
  QDir out(dialogs_.folder + "/" +
           QCoreApplication::translate("RecoveryRun", "Recovered Files from %1").arg("demo-card.img"));
  int recovered = 0;
  for (QDirIterator it(out.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next()) recovered++;
  QCOMPARE(recovered, 4);
}

// A camera card made by mkfs.fat and mtools (tests/data/make-window-card.sh): its folders and
// names come first, each file once, with the badges the engine's records call for; the large
// view opens, steps and marks; the filters hide and count.
void SessionTest::cameraCardAsTheCardHeldIt() {
  for (const char *tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "dd"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
      QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
  const QString src = work_.filePath(QStringLiteral("camera-src"));
  QDir().mkpath(src);
  QMap<QString, QByteArray> photos;
  for (int i = 1; i <= 7; ++i)
    photos[QStringLiteral("p%1.jpg").arg(i)] = make_jpeg(640 + 16 * i, 480, 20 + i);
  photos[QStringLiteral("big.jpg")] = make_jpeg(2400, 1800, 40);
  for (auto it = photos.cbegin(); it != photos.cend(); ++it)
    QVERIFY(fxWrite(QDir(src).filePath(it.key()), it.value()));
  const QString data = QStringLiteral(LV_TEST_DATA);
  QVERIFY(QFile::copy(data + "/av/clip.mp4", src + "/movie.mp4"));
  QVERIFY(QFile::copy(data + "/av/tone.wav", src + "/sound.wav"));
  const QString card = work_.filePath(QStringLiteral("camera-card.img"));
  QProcess make;
  make.start(QStringLiteral("sh"), {data + "/make-window-card.sh", card, src});
  QVERIFY(make.waitForFinished(60000));
  QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());

  Ui::MainWindow *ui = window_->form();
  dialogs_.shown.clear();
  if (window_->step() != MainWindow::kStepChoose) QTest::mouseClick(ui->leftButton, Qt::LeftButton);
  QCOMPARE(window_->step(), int(MainWindow::kStepChoose));
  window_->addCardFileAndSelect(card);
  QTRY_VERIFY_WITH_TIMEOUT(window_->selectedDiskName() == QStringLiteral("camera-card.img") &&
                               ui->rightButton->isEnabled(),
                           20000);
  QTest::mouseClick(ui->rightButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(window_->step(), int(MainWindow::kStepResults), 120000);
  QVERIFY(dialogs_.shown.isEmpty());
  auto *thumbs = dynamic_cast<ThumbsView *>(window_->thumbsView()->widget());
  QVERIFY(thumbs);

  // Every file once; the card's own, by their card paths, come first.
  const std::vector<ResultInfo> &infos = window_->resultInfos();
  QMap<QString, ResultInfo> onCard;
  QList<ResultInfo> other;
  int firstOther = -1;
  for (int i = 0; i < int(infos.size()); ++i) {
    if (infos[size_t(i)].cardPath.isEmpty()) {
      other << infos[size_t(i)];
      if (firstOther < 0) firstOther = i;
    } else {
      QVERIFY2(!onCard.contains(infos[size_t(i)].cardPath), qPrintable(infos[size_t(i)].cardPath));
      QVERIFY2(firstOther < 0, "a card file after the other files");
      onCard.insert(infos[size_t(i)].cardPath, infos[size_t(i)]);
    }
  }
  QString listed;
  for (const ResultInfo &info : infos) listed += info.cardPath + "|" + info.name + " ";
  for (const char *path : {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/?MG_0002.JPG",
                           "DCIM/100CANON/IMG_0004.JPG", "DCIM/100CANON/MVI_0005.MP4",
                           "DCIM/103CANON/IMG_0101.JPG", "DCIM/103CANON/SND_0103.WAV"})
    QVERIFY2(onCard.contains(QLatin1String(path)), qPrintable(path + (" not in " + listed)));
  // The photo in two pieces is there whole, under its name, and not again as a carved piece.
  QCOMPARE(onCard["DCIM/100CANON/IMG_0004.JPG"].size, qint64(photos["big.jpg"].size()));
  QCOMPARE(onCard["DCIM/100CANON/IMG_0004.JPG"].flags, uint32_t(0));
  QVERIFY(onCard["DCIM/100CANON/?MG_0002.JPG"].flags & kResultDeleted);
  QCOMPARE(onCard["DCIM/100CANON/IMG_0001.JPG"].flags, uint32_t(0));
  // A photo without its own capture date shows the card's date of it, the date it is
  // recovered with (the card's files are dated 2024-06-01), also once its preview is made.
  QCOMPARE(onCard["DCIM/100CANON/IMG_0001.JPG"].date.date(), QDate(2024, 6, 1));
  QVERIFY(onCard["DCIM/100CANON/IMG_0001.JPG"].width > 0);
  QCOMPARE(onCard["DCIM/100CANON/MVI_0005.MP4"].kind, ResultKind::Movie);
  QCOMPARE(onCard["DCIM/103CANON/SND_0103.WAV"].kind, ResultKind::Sound);
  // The movie's first picture is its preview, at its stored size (96 x 64), with its duration;
  // the recording has its note picture.
  QCOMPARE(onCard["DCIM/100CANON/MVI_0005.MP4"].width, 96);
  QCOMPARE(onCard["DCIM/100CANON/MVI_0005.MP4"].duration, qint64(1));
  for (int i = 0; i < int(infos.size()); ++i) {
    if (infos[size_t(i)].cardPath.endsWith(QStringLiteral("MVI_0005.MP4")))
      QCOMPARE(thumbs->picture(i).size(), thumbFitSize(QSize(96, 64), window_->thumbnailSize()));
    if (infos[size_t(i)].cardPath.endsWith(QStringLiteral("SND_0103.WAV"))) {
      const QImage note = thumbs->picture(i).toImage();
      QCOMPARE(note.size(), window_->thumbnailSize());
      QCOMPARE(note.pixelColor(2, 2).blue() > note.pixelColor(2, 2).red(), true);  // not grey
    }
  }
  // Found by content alone: the photo cut short, with its badge, and any carve the engine
  // found at odds with the card's file at its place, shown beside it with the Disputed badge
  // (both ends of such a dispute carry it).
  int cutShort = 0, disputed = 0;
  for (const ResultInfo &info : other) {
    QVERIFY2(info.kind != ResultKind::Photo || (info.flags & (kResultCutShort | kResultDisputed)), qPrintable(listed));
    cutShort += (info.flags & kResultCutShort) != 0;
    disputed += (info.flags & kResultDisputed) != 0;
  }
  QCOMPARE(cutShort, 1);
  int disputedOnCard = 0;
  for (const ResultInfo &info : onCard) disputedOnCard += (info.flags & kResultDisputed) != 0;
  QVERIFY(disputedOnCard >= disputed);
  // The sections: the card's folders, then the other files.
  QVERIFY(thumbs->sections().size() >= 3);
  QVERIFY(thumbs->sections()[0].title.endsWith(QStringLiteral("DCIM/100CANON")));
  QVERIFY(thumbs->sections()[1].title.endsWith(QStringLiteral("DCIM/103CANON")));
  QVERIFY(thumbs->sections()[2].title.startsWith(QStringLiteral("Other files found")));
  QVERIFY(!thumbs->headerRect(0).isEmpty());
  QVERIFY(thumbs->headerRect(0).bottom() <= thumbs->cellRect(0).top());
  // The live photos have their previews; the tooltip tells where a file was.
  for (int i = 0; i < int(infos.size()); ++i)
    if (infos[size_t(i)].cardPath == QLatin1String("DCIM/100CANON/IMG_0001.JPG")) {
      QCOMPARE(infos[size_t(i)].width, 656);
      QVERIFY(thumbs->info(i).toolTip().contains(QStringLiteral("DCIM/100CANON/IMG_0001.JPG")));
    }
  thumbs->verticalScrollBar()->setValue(0);
  save_shot(window_.get(), QStringLiteral("card-folders.png"));
  window_->viewAsListAction();
  save_shot(window_.get(), QStringLiteral("card-folders-list.png"));
  window_->viewAsThumbsAction();

  // Filters: the movies alone, then nothing damaged.
  ResultsFilterBar *bar = window_->filterBar();
  const int total = int(infos.size());
  bar->setKindChoice(ResultsFilterBar::kMovies);
  QCOMPARE(thumbs->shownCount(), 1);
  QCOMPARE(bar->countText(), QStringLiteral("1 of %1 items").arg(total));
  const int movie = thumbs->indexAt(thumbs->mapFromScene(QRectF(thumbs->cellRect(
      int(std::find_if(infos.begin(), infos.end(), [](const ResultInfo &i) {
            return i.kind == ResultKind::Movie;
          }) - infos.begin()))).center()));
  QVERIFY(movie >= 0);
  QTest::qWait(20);  // the bar lays its count out again
  save_shot(window_.get(), QStringLiteral("movies.png"));
  bar->setKindChoice(ResultsFilterBar::kAll);
  bar->setShowsDamaged(false);
  for (int i = 0; i < total; ++i)
    QCOMPARE(thumbs->isHidden(i), infos[size_t(i)].isDamaged());
  bar->setShowsDamaged(true);
  QCOMPARE(bar->countText(), QStringLiteral("%1 items").arg(total));

  // The large view: Enter on the focused item opens it; Right steps, Space marks, Esc closes.
  thumbs->setFocus();
  thumbs->setFocusIndex(0);
  QTest::keyClick(thumbs, Qt::Key_Return);
  LargeViewDialog *large = window_->largeView();
  QVERIFY(large && large->isVisible());
  QCOMPARE(large->current(), 0);
  QVERIFY(!large->shownPicture().isNull());
  QVERIFY(large->shownPicture().width() > thumbs->picture(0).size().width());
  QTest::keyClick(large, Qt::Key_Right);
  QCOMPARE(large->current(), 1);
  QTest::keyClick(large, Qt::Key_Space);
  QVERIFY(thumbs->isMarked(1));
  QVERIFY(ui->markedLabel->text().startsWith(QStringLiteral("1 of ")));
  save_shot(large, QStringLiteral("large-view.png"));
  QTest::keyClick(large, Qt::Key_Escape);
  QTRY_VERIFY(!window_->largeView());
  QCOMPARE(thumbs->focusIndex(), 1);
  // Space on the grid takes the mark off again; Shift-click marks a range.
  QTest::keyClick(thumbs, Qt::Key_Space);
  QVERIFY(!thumbs->isMarked(1));
  QTest::mouseClick(thumbs->viewport(), Qt::LeftButton, {},
                    thumbs->mapFromScene(QRectF(thumbs->cellRect(0)).center()));
  QTest::mouseClick(thumbs->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                    thumbs->mapFromScene(QRectF(thumbs->cellRect(3)).center()));
  QCOMPARE(thumbs->markedIndices(), QList<int>({0, 1, 2, 3}));
  on_deselectAll(ui);

  // The deleted photo lost its first letter: the list shows "?", the file is written with "_"
  // (a "?" in a file name is a wildcard and refused by FAT and Windows), into a folder named
  // after the card file as the user added it, not the card's label (CAMERA).
  int deleted = -1;
  for (int i = 0; i < total; ++i)
    if (infos[size_t(i)].cardPath == QLatin1String("DCIM/100CANON/?MG_0002.JPG")) deleted = i;
  QVERIFY(deleted >= 0);
  QTest::mouseClick(thumbs->viewport(), Qt::LeftButton, {},
                    thumbs->mapFromScene(QRectF(thumbs->cellRect(deleted)).center()));
  dialogs_.folder = work_.filePath(QStringLiteral("camera-out"));
  QDir().mkpath(dialogs_.folder);
  dialogs_.answers = {kSummaryRecoverMore};
  QTest::mouseClick(ui->rightButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(window_->step(), int(MainWindow::kStepResults), 30000);
  QCOMPARE(dialogs_.shown.size(), 1);
  QCOMPARE(dialogs_.shown[0].informativeText, QString());
  const QString recovered = dialogs_.folder +
                            "/Recovered Files from camera-card.img/Found Files (CAMERA)/DCIM/"
                            "100CANON/_MG_0002.JPG";
  QFile photo(recovered);
  QVERIFY2(photo.open(QIODevice::ReadOnly), qPrintable(recovered));
  QCOMPARE(photo.readAll(), photos[QStringLiteral("p2.jpg")]);
  dialogs_.shown.clear();
}

void SessionTest::cleanupTestCase() {
  if (!engine_) return;
  QVERIFY(drainEngine(*api_, 20000));
  window_->detachFromEngine();
  window_.reset();
  VKEngineShutdown(engine_);
  VKEngineDestroy(engine_);
}

QTEST_MAIN(SessionTest)
#include "test_app_session.moc"
