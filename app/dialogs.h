// The dialog service: every message box and file dialog of the program goes through it, so
// that tests can read the texts and script the answers without a blocking dialog.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

struct DialogMessage {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString text;
  QString informativeText;
  QStringList buttons;  // accept-role buttons; none: a single "OK"
  bool cancel = false;  // adds the standard Cancel button
  bool cancelIsDefault = false;  // Enter presses Cancel, not the first button
  bool windowModal = true;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The index of the button pressed among message.buttons, or -1 (Cancel, closed, or OK).
  virtual int message(QWidget *parent, const DialogMessage &message) = 0;
  // The chosen folder or file, or an empty string when the user cancelled.
  virtual QString chooseFolder(QWidget *parent, const QString &caption) = 0;
  virtual QString chooseFile(QWidget *parent, const QString &caption) = 0;
  // A file to write (a card image), or an empty string.
  virtual QString chooseNewFile(QWidget *parent, const QString &caption, const QString &suggestion);
};

// Real message boxes and file dialogs.
class WidgetDialogs : public Dialogs {
 public:
  int message(QWidget *parent, const DialogMessage &message) override;
  QString chooseFolder(QWidget *parent, const QString &caption) override;
  QString chooseFile(QWidget *parent, const QString &caption) override;
};
