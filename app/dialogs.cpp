// Real message boxes and file dialogs (see dialogs.h).
#include "dialogs.h"

#include <QFileDialog>
#include <QPushButton>

// Accept buttons are added in the order of message.buttons, and their indices are what is
// returned. Window modality applies only when there is a parent.
int WidgetDialogs::message(QWidget *parent, const DialogMessage &message) {
  QMessageBox box(parent);
  box.setIcon(message.icon);
  box.setText(message.text);
  if (!message.informativeText.isEmpty()) box.setInformativeText(message.informativeText);
  if (parent && message.windowModal) box.setWindowModality(Qt::WindowModal);
  QList<QAbstractButton *> buttons;
  for (const QString &label : message.buttons)
    buttons.append(box.addButton(label, QMessageBox::AcceptRole));
  if (message.cancel) {
    QPushButton *cancel = box.addButton(QMessageBox::Cancel);
    if (message.cancelIsDefault) box.setDefaultButton(cancel);
  }
  // The OK added when there are no buttons and no Cancel is not in the list, so pressing it
  // returns -1, as Cancel does.
  if (buttons.isEmpty() && !message.cancel) box.addButton(QMessageBox::Ok);
  box.exec();
  return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

QString WidgetDialogs::chooseFolder(QWidget *parent, const QString &caption) {
  return QFileDialog::getExistingDirectory(parent, caption, QString(),
                                           QFileDialog::ShowDirsOnly);
}

QString WidgetDialogs::chooseFile(QWidget *parent, const QString &caption) {
  return QFileDialog::getOpenFileName(parent, caption);
}

// Unlike the other two dialogs, this is an implementation in the base class, and WidgetDialogs
// inherits it.
QString Dialogs::chooseNewFile(QWidget *parent, const QString &caption, const QString &suggestion) {
  return QFileDialog::getSaveFileName(parent, caption, suggestion);
}
