// What the benchmarks of the desktop program's main window share: dialogs that print and
// answer Cancel, an event loop that waits for a condition, and the main window over a real
// engine on one card image, timed from the start of the previews to the last one shown.
#pragma once

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "dialogs.h"
#include "engineapi.h"
#include "enginebridge.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

namespace windowbench {

// No dialog may stop a benchmark: every message is printed and answered with Cancel.
class PrintingDialogs : public Dialogs {
 public:
  int message(QWidget *, const DialogMessage &m) override {
    std::fprintf(stderr, "bench: message: %s %s\n", qPrintable(m.text), qPrintable(m.informativeText));
    return -1;
  }
  QString chooseFolder(QWidget *, const QString &) override { return {}; }
  QString chooseFile(QWidget *, const QString &) override { return {}; }
};

// Runs the event loop until done() holds, sleeping between events as the program's own loop
// does: a loop that only polls would take a core from the copies and the decoding it measures.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs) {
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

struct PreviewRun {
  bool finished = false;
  int items = 0;       // the items of the results
  double seconds = 0;  // from the first preview asked for to the last one shown
};

// Scans the card in the main window over a real engine whose workspace and home lie in work,
// with previews on, and times the previews. name: the program name the engine is given.
inline PreviewRun runPreviews(const QString &cardPath, const QString &work, const char *name) {
  PreviewRun run;
  AppEngineCallbacks callbacks;
  VKEngineInitParams params;
  params.exePath = toCx(QCoreApplication::applicationFilePath());
  params.programName = name;
  params.homeDir = toCx(work);
  params.callbacks = &callbacks;
  params.skipStrings = true;
  params.consoleDiagnostics = false;
  params.workspaceParent = toCx(QDir(work).filePath("workspace"));
  QDir().mkpath(QDir(work).filePath("workspace"));
  CX::String error;
  VKEngine *engine = VKEngineCreate(params, &error);
  if (!engine) {
    std::fprintf(stderr, "bench: no engine: %s\n", qPrintable(fromCx(error)));
    return run;
  }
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
    QElapsedTimer timer;
    if (waitFor([&] { return ui->rightButton->isEnabled(); }, 30000)) {
      ui->rightButton->click();
      if (waitFor([&] { return window.step() == MainWindow::kStepPreviews; }, 300000)) {
        timer.start();
        if (waitFor([&] { return window.step() == MainWindow::kStepResults; }, 600000)) {
          run.seconds = timer.nsecsElapsed() / 1e9;
          run.items = window.thumbsView()->count();
          run.finished = true;
        }
      }
    }
    if (!run.finished) std::fprintf(stderr, "bench: the previews did not finish\n");
    window.hide();
    waitFor([&] { return api.state() == kVKStateIdle; }, 30000);
    window.detachFromEngine();
  }
  QObject::disconnect(&callbacks, nullptr, nullptr, nullptr);
  VKEngineShutdown(engine);
  return run;
}

}  // namespace windowbench
