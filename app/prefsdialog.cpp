// The preferences dialog (see prefsdialog.h).
#include "prefsdialog.h"

#include <QDialogButtonBox>
#include <QSettings>

#include "ui_prefsdialog.h"

PrefsDialog::PrefsDialog(QWidget *parent) : QDialog(parent), ui(new Ui::PrefsDialog) {
  ui->setupUi(this);
  connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Only the generated form object is freed here; the widgets it built in setupUi are children of
// the dialog and go with it.
PrefsDialog::~PrefsDialog() { delete ui; }

void PrefsDialog::open() {
  // A missing key reads as true here and as false for AllSizes below, so previews are made until
  // the user turns them off.
  ui->generateThumbsCheckbox->setChecked(
      QSettings().value(QStringLiteral("GenerateThumbnails"), true).toBool());
  ui->allSizesCheckbox->setChecked(QSettings().value(QStringLiteral("AllSizes"), false).toBool());
  show();
  // Raising and activating bring a dialog that is already shown to the front, since it is not
  // modal.
  raise();
  activateWindow();
}

void PrefsDialog::on_generateThumbsCheckbox_clicked() {
  // Each click is written at once; there is no OK step that saves.
  QSettings().setValue(QStringLiteral("GenerateThumbnails"),
                       ui->generateThumbsCheckbox->isChecked());
}

void PrefsDialog::on_allSizesCheckbox_clicked() {
  QSettings().setValue(QStringLiteral("AllSizes"), ui->allSizesCheckbox->isChecked());
}
