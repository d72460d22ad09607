// End-to-end preview benchmark: the desktop program's main window over the real engine, on a
// card image of 12 MP JPEGs (photo-like noise, EXIF) read once beforehand so that it sits in
// the page cache. From the end of the scan to the last preview on screen, the engine copies
// each picture into the workspace and the preview maker decodes it, two deep. Printed beside
// the preview job alone on the same picture (the decoding ceiling).
// Goal: at least 20 previews a second. The card goes to $LV_BENCH_DIR (default: the temp
// folder) and is deleted at the end. Options: --pictures N (default 40).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dialogs.h"
#include "engineapi.h"
#include "enginebridge.h"
#include "mainwindow.h"
#include "picture_fixtures.h"
#include "thumbjob.h"
#include "ui_mainwindow.h"

namespace {

// No dialog may stop the benchmark: every message is printed and answered with Cancel.
class PrintingDialogs : public Dialogs {
 public:
  int message(QWidget *, const DialogMessage &m) override {
    std::fprintf(stderr, "bench_previews: message: %s %s\n", qPrintable(m.text),
                 qPrintable(m.informativeText));
    return -1;
  }
  QString chooseFolder(QWidget *, const QString &) override { return {}; }
  QString chooseFile(QWidget *, const QString &) override { return {}; }
};


// Runs the event loop until done() holds, sleeping between events as the program's own loop
// does: a loop that only polls would take a core from the copies and the decoding it measures.
bool waitFor(const std::function<bool()> &done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  QTimer tick;  // wakes the loop to look at done() and the time
  tick.start(5);
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int pictures = 40;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pictures") && i + 1 < argc) {
      pictures = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_previews [--pictures N]\n");
      return 2;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString base = qEnvironmentVariable("LV_BENCH_DIR", QDir::tempPath());
  QTemporaryDir work(base + "/lv-bench-previews-XXXXXX");
  if (!work.isValid()) {
    std::fprintf(stderr, "bench_previews: cannot make a folder in %s\n", qPrintable(base));
    return 1;
  }
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(work.filePath("config")));
  QCoreApplication::setOrganizationName("Lumenvault Bench");
  QCoreApplication::setApplicationName("Lumenvault Bench");
  QSettings().setValue(QStringLiteral("GenerateThumbnails"), true);

  // The card: the same 12 MP photo at sector boundaries, with gaps between.
  const QByteArray jpeg =
      fxJpeg(fxPhotoLike(QSize(4000, 3000), 11), false, fxExifPayload("2013:07:04 12:30:05", 1));
  const QString cardPath = work.filePath("card.img");
  {
    QFile card(cardPath);
    if (!card.open(QIODevice::WriteOnly)) return 1;
    const QByteArray gap(8192 + (512 - jpeg.size() % 512) % 512, '\0');
    card.write(QByteArray(65536, '\0'));
    for (int i = 0; i < pictures; ++i) {
      card.write(jpeg);
      card.write(gap);
    }
    card.write(QByteArray(65536, '\0'));
  }
  {
    QFile card(cardPath);  // into the page cache
    card.open(QIODevice::ReadOnly);
    while (!card.read(1 << 20).isEmpty()) {
    }
  }
  const QString one = work.filePath("one.jpg");
  fxWrite(one, jpeg);
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < 5; ++i) thumbJobDecode(one, QSize(180, 135));
  const double decodeMs = timer.nsecsElapsed() / 1e6 / 5;

  AppEngineCallbacks callbacks;
  VKEngineInitParams params;
  params.exePath = toCx(QCoreApplication::applicationFilePath());
  params.programName = "Lumenvault Bench";
  params.homeDir = toCx(work.path());
  params.callbacks = &callbacks;
  params.skipStrings = true;
  params.consoleDiagnostics = false;
  params.workspaceParent = toCx(work.filePath("workspace"));
  QDir().mkpath(work.filePath("workspace"));
  CX::String error;
  VKEngine *engine = VKEngineCreate(params, &error);
  if (!engine) {
    std::fprintf(stderr, "bench_previews: no engine: %s\n", qPrintable(fromCx(error)));
    return 1;
  }
  int result = 1;
  {
    RealEngineApi api(engine);
    PrintingDialogs dialogs;
    MainWindowServices services;
    services.engine = &api;
    services.dialogs = &dialogs;
    MainWindow window(services);
    QObject::connect(&callbacks, &QEngineCallbacks::engineMediaListDidReload, &window,
                     &MainWindow::engineMediaListDidReload);
    window.resize(1000, 700);
    window.show();
    window.addCardFileAndSelect(cardPath);
    Ui::MainWindow *ui = window.form();
    if (waitFor([&] { return ui->rightButton->isEnabled(); }, 30000)) {
      ui->rightButton->click();
      if (waitFor([&] { return window.step() == MainWindow::kStepPreviews; }, 300000)) {
        timer.restart();
        if (waitFor([&] { return window.step() == MainWindow::kStepResults; }, 600000)) {
          const double seconds = timer.nsecsElapsed() / 1e9;
          const int count = window.thumbsView()->count();
          const double rate = count / seconds;
          const double perItem = 1000.0 * seconds / count;
          std::printf("Previews of %d 12 MP JPEGs (%lld bytes each), medium size\n", count,
                      static_cast<long long>(jpeg.size()));
          std::printf("  end to end, two deep        %8.1f previews/s  (%6.1f ms each)  goal >= 20/s\n",
                      rate, perItem);
          std::printf("  preview job alone           %8.1f previews/s  (%6.1f ms each)\n",
                      1000.0 / decodeMs, decodeMs);
          result = 0;
        }
      }
    }
    if (result) std::fprintf(stderr, "bench_previews: the previews did not finish\n");
    window.hide();
    waitFor([&] { return api.state() == kVKStateIdle; }, 30000);
    window.detachFromEngine();
  }
  QObject::disconnect(&callbacks, nullptr, nullptr, nullptr);
  VKEngineShutdown(engine);
  return result;
}
