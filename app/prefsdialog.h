// The preferences dialog: whether previews are made after a scan ("GenerateThumbnails" in the
// program's settings) and whether scans keep small pictures and short recordings
// ("AllSizes"). Not modal; every click is saved at once.
#pragma once

#include <QDialog>

namespace Ui {
class PrefsDialog;
}

class PrefsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit PrefsDialog(QWidget *parent = nullptr);
  ~PrefsDialog() override;
  // Reads the setting into the box and shows the dialog (a second call only refreshes it).
  void open() override;

 private slots:
  void on_generateThumbsCheckbox_clicked();
  void on_allSizesCheckbox_clicked();

 private:
  Ui::PrefsDialog *ui;
};
