// A whole session with the real engine: a card image made here (pictures of several sizes,
// one cut short, one foreign blob) is added through File > Add Card File, scanned, its
// pictures previewed, three of them recovered into a folder and compared byte for byte; then
// the card is scanned again and the results come back. Screenshots of the steps are written
// into the build's test-artifacts folder for a person to look at.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "appcontroller.h"
#include "enginebridge.h"
#include "fake_engine.h"
#include "mainwindow.h"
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

}  // namespace

class SessionTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void scanMarkRecoverAndScanAgain();
  void demoCardTour();
  void cleanupTestCase();

 private:
  QTemporaryDir work_;
  QString cardPath_;
  QList<QByteArray> complete_;
  IREngineCallbacks callbacks_;
  VKEngine *engine_ = nullptr;
  std::unique_ptr<RealEngineApi> api_;
  ScriptedDialogs dialogs_;
  std::unique_ptr<MainWindow> window_;
};

void SessionTest::initTestCase() {
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
  QCoreApplication::setOrganizationName(QString::fromLatin1(kOrgName));
  QApplication::setStyle(QStringLiteral("Fusion"));
  QSettings().clear();
  QVERIFY(work_.isValid());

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
  params.skipStrings = true;
  params.consoleDiagnostics = false;
  params.workspaceParent = toCx(work_.filePath(QStringLiteral("workspace")));
  QDir().mkpath(work_.filePath(QStringLiteral("workspace")));
  CX::String error;
  engine_ = VKEngineCreate(params, &error);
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
    auto *thumbs = dynamic_cast<QListWidget *>(window_->thumbsView()->widget());
    QVERIFY(thumbs);
    QVERIFY2(thumbs->count() >= complete_.size(), qPrintable(QString::number(thumbs->count())));
    if (round == 0) save_shot(window_.get(), QStringLiteral("step3-results.png"));

    if (round == 0) {
      // Mark three in the thumbnails: the list follows, and the label counts them.
      for (int i = 0; i < 3; ++i) thumbs->item(i)->setCheckState(Qt::Checked);
      auto *list = dynamic_cast<QListWidget *>(window_->listView()->widget());
      for (int i = 0; i < list->count(); ++i)
        QCOMPARE(list->item(i)->checkState() == Qt::Checked, i < 3);
      QVERIFY(ui->markedLabel->text().startsWith(QStringLiteral("3 of ")));
      QVERIFY(ui->rightButton->isEnabled());

      dialogs_.folder = work_.filePath(QStringLiteral("out"));
      QDir().mkpath(dialogs_.folder);
      QTest::mouseClick(ui->rightButton, Qt::LeftButton);
      QCOMPARE(window_->step(), int(MainWindow::kStepRecovering));
      save_shot(window_.get(), QStringLiteral("step4-recovering.png"));
      QTRY_COMPARE_WITH_TIMEOUT(window_->step(), int(MainWindow::kStepResults), 30000);
      QVERIFY(dialogs_.shown.isEmpty());
      QCOMPARE(ui->markedLabel->text(), QStringLiteral("0 of %1 images").arg(thumbs->count()));

      QDir out(dialogs_.folder);
      const QStringList made = out.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
      QCOMPARE(made.size(), 1);
      QVERIFY(made.front().startsWith(QStringLiteral("Recovered Files from session-card_img")));
      QDir folder(out.filePath(made.front()));
      const QStringList files = folder.entryList(QDir::Files);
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
  auto *thumbs = dynamic_cast<QListWidget *>(window_->thumbsView()->widget());
  // Twelve photos, five of them deleted: a deep scan finds every one.
  QVERIFY2(thumbs->count() >= 12, qPrintable(QString::number(thumbs->count())));
  for (int i : {0, 2, 3, 5}) thumbs->item(i)->setCheckState(Qt::Checked);
  save_shot(window_.get(), QStringLiteral("demo-3-results.png"));
  window_->viewAsListAction();
  save_shot(window_.get(), QStringLiteral("demo-4-list.png"));
  window_->viewAsThumbsAction();
  dialogs_.folder = work_.filePath(QStringLiteral("demo-out"));
  QDir().mkpath(dialogs_.folder);
  QTest::mouseClick(ui->rightButton, Qt::LeftButton);
  QCOMPARE(window_->step(), int(MainWindow::kStepRecovering));
  QTRY_VERIFY_WITH_TIMEOUT(!ui->progressLabel->text().isEmpty() || window_->step() == 3, 5000);
  QTest::qWait(20);
  save_shot(window_.get(), QStringLiteral("demo-5-recovering.png"));
  QTRY_COMPARE_WITH_TIMEOUT(window_->step(), int(MainWindow::kStepResults), 30000);
  QVERIFY(dialogs_.shown.isEmpty());
  QDir out(dialogs_.folder + "/Recovered Files from demo-card_img");
  QCOMPARE(out.entryList(QDir::Files).size(), 4);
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
