// The page shown while the engine works on a card (scanning, formatting, testing) and while
// files are recovered: the bar, the engine's words on how far it has come, and the detail
// bar of the current step (Shift+Z). While the engine works, the page reads its progress ten
// times a second, and Cancel follows the engine's word on whether the operation can be
// stopped.
#pragma once

#include <QTimer>

#include "front/vkengine.h"

namespace Ui {
class MainWindow;
}
class EngineApi;

class ProgressPage {
 public:
  ProgressPage(Ui::MainWindow *ui, EngineApi *engine);

  // Starts and stops following the engine; stop clears the page.
  void start();
  void stop();
  // Reads the engine's progress once (the timer does, while started).
  void update();
  void toggleDetail();

 private:
  Ui::MainWindow *ui_;
  EngineApi *engine_;
  QTimer timer_;
};
