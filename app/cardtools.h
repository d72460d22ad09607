// Formatting and testing a card: the questions before, the engine's operation, and what the
// user is told at the end. Only cards in a reader are formatted or tested, never a card file.
#pragma once

#include <QCoreApplication>
#include <QString>

#include "front/vkengine.h"

class Dialogs;
class EngineApi;
class QWidget;

class CardTools {
  Q_DECLARE_TR_FUNCTIONS(MainWindow)

 public:
  // The file systems the format question offers, in the order of its buttons.
  enum FormatChoice { kFormatFat32 = 0, kFormatExfat = 1 };

  CardTools(EngineApi *engine, Dialogs *dialogs, QWidget *window);

  // Asks, then starts the format (or the full overwrite and format); true when it started.
  bool askAndFormat(const VK::Disk &disk, bool secure);
  // Asks, then starts the test; true when it started.
  bool askAndTest(const VK::Disk &disk);
  // What the user is told when the engine has finished.
  void formatFinished(int status, const QString &engineMessage);
  void testFinished(int status, const QString &engineMessage, quint64 badBlocks);

 private:
  EngineApi *engine_;
  Dialogs *dialogs_;
  QWidget *window_;
};
