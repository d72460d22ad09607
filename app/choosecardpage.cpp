// The page where the user chooses a card (see choosecardpage.h).
#include "choosecardpage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>

#include "dialogs.h"
#include "engineapi.h"
#include "treemodels.h"
#include "ui_mainwindow.h"

// The view shows the model, and the header is set so that column 0 (the name) takes all spare
// width while column 1 (the size) stays fixed at 150 pixels, because the last section is told not
// to stretch.
ChooseCardPage::ChooseCardPage(Ui::MainWindow *ui, EngineApi *engine, Dialogs *dialogs,
                               QWidget *window)
    : ui_(ui), engine_(engine), dialogs_(dialogs), window_(window) {
  model_ = new MediaTreeModel(32, {tr("Name"), tr("Size")}, true, window);
  ui_->mediaTreeView->setModel(model_);
  ui_->mediaTreeView->setIconSize(QSize(32, 32));
  ui_->mediaTreeView->header()->setStretchLastSection(false);
  ui_->mediaTreeView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  ui_->mediaTreeView->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  ui_->mediaTreeView->header()->resizeSection(1, 150);
}

void ChooseCardPage::reload() {
  VK::DiskList disks = engine_->copyMediaList();
  // The hint label is built on the first reload only and then kept in the page's layout; later
  // reloads only switch between it and the list.
  if (!noCardsLabel_) {
    // The first run on a computer without a card reader: how to scan an image file instead.
    // The words large, the hint in the normal size, so that a small window shows both.
    const qreal large = ui_->mediaPage->font().pointSizeF() + 6;
    // Both the heading and the hint are HTML-escaped before they go into the rich-text markup, so
    // a translation containing "<" or "&" shows as written.
    noCardsLabel_ = new QLabel(
        QStringLiteral("<p style=\"font-size: %1pt\">%2</p><p>%3</p>")
            .arg(large)
            .arg(tr("No cards found.").toHtmlEscaped(),
                 tr("Put a card into the reader, or choose File > Add Card File to Scan%1 to "
                    "scan an image of a card.")
                     .arg(QString(QChar(0x2026)))
                     .toHtmlEscaped()),
        ui_->mediaPage);
    noCardsLabel_->setTextFormat(Qt::RichText);
    noCardsLabel_->setWordWrap(true);
    noCardsLabel_->setObjectName(QStringLiteral("noCardsLabel"));
    noCardsLabel_->setAlignment(Qt::AlignCenter);
    noCardsLabel_->setStyleSheet(QStringLiteral("color: rgb(160,160,160); background: none"));
    ui_->mediaPage->layout()->addWidget(noCardsLabel_);
  }
  // Exactly one of the two is visible: the list when the engine reports at least one disk, the
  // hint when the list is empty.
  ui_->mediaTreeView->setVisible(!disks.empty());
  noCardsLabel_->setVisible(disks.empty());
  // The card chosen stays chosen across reloads (a card arriving elsewhere reloads the list);
  // a card file just added is chosen once it is listed.
  QString wanted = preselectPath_;
  // The current choice is read before setDisks replaces the rows. A pending added file
  // (preselectPath_) takes priority over whatever is chosen now.
  if (std::shared_ptr<VK::Disk> chosen = selectedDisk(); chosen && wanted.isEmpty())
    wanted = QString::fromStdString(chosen->devicePath);
  model_->setDisks(disks);
  // The first row whose devicePath equals the wanted path is selected. If none matches, no row is
  // selected here, and a pending preselectPath_ stays set so that a later reload can still choose
  // the file.
  for (int row = 0; !wanted.isEmpty() && row < model_->rowCount(); ++row) {
    QModelIndex index = model_->index(row, 0);
    std::shared_ptr<VK::Disk> disk = model_->diskAt(index);
    if (disk && QString::fromStdString(disk->devicePath) == wanted) {
      ui_->mediaTreeView->selectionModel()->select(
          index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      // The pending path is cleared only when it was the one found, so isChoosingCard() turns
      // false only once the added file is both listed and chosen.
      if (wanted == preselectPath_) preselectPath_.clear();
      break;
    }
  }
}

// A disk is returned only when exactly one row is selected; an empty or multi-row selection gives
// null.
std::shared_ptr<VK::Disk> ChooseCardPage::selectedDisk() const {
  QModelIndexList rows = ui_->mediaTreeView->selectionModel()->selectedRows(0);
  return rows.size() == 1 ? model_->diskAt(rows.front()) : nullptr;
}

// The display text of column 0 of the single selected row, as the list shows it.
QString ChooseCardPage::selectedListName() const {
  QModelIndexList rows = ui_->mediaTreeView->selectionModel()->selectedRows(0);
  return rows.size() == 1 ? rows.front().data().toString() : QString();
}

// Unlike selectedDisk(), this is true for any selection, including one of several rows.
bool ChooseCardPage::hasSelection() const {
  return ui_->mediaTreeView->selectionModel()->hasSelection();
}

QString ChooseCardPage::selectedDiskName() const {
  std::shared_ptr<VK::Disk> disk = selectedDisk();
  return disk ? QString::fromStdString(disk->name) : QString();
}

// Each line is the marker, the name, the size and the path, separated by tabs, for example "*
// camera.img\t1 GB\t/cards/camera.img". Rows without a disk are skipped.
QStringList ChooseCardPage::listedCards() const {
  QStringList lines;
  const std::shared_ptr<VK::Disk> selected = selectedDisk();
  const QString chosen = selected ? QString::fromStdString(selected->devicePath) : QString();
  for (int row = 0; row < model_->rowCount(); ++row) {
    const QModelIndex index = model_->index(row, 0);
    std::shared_ptr<VK::Disk> disk = model_->diskAt(index);
    if (!disk) continue;
    // With nothing chosen, chosen is empty and no row is marked, even one whose devicePath is also
    // empty.
    const bool isChosen = !chosen.isEmpty() && QString::fromStdString(disk->devicePath) == chosen;
    lines << QStringLiteral("%1 %2\t%3\t%4")
                 .arg(isChosen ? QStringLiteral("*") : QStringLiteral(" "), index.data().toString(),
                      model_->index(row, 1).data().toString(),
                      QString::fromStdString(disk->devicePath));
  }
  return lines;
}

// Checks go from cheap to costly: existence, folder, a zero-byte regular file, then a real open
// for reading. The QFile closes when it goes out of scope.
QString ChooseCardPage::cardFileRefusal(const QString &path) {
  const QFileInfo info(path);
  const QString name = QDir::toNativeSeparators(info.absoluteFilePath());
  if (!info.exists()) return tr("\"%1\" was not found.").arg(name);
  if (info.isDir()) return tr("\"%1\" is a folder, not a card file.").arg(name);
  // Only a regular file is refused for a size of zero; other entries that are not folders go on to
  // the open test.
  if (info.isFile() && info.size() == 0)
    return tr("\"%1\" is empty (0 bytes): it holds no card to scan.").arg(name);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return tr("\"%1\" cannot be read: %2").arg(name, file.errorString());
  return {};
}

// A refused path shows a warning with the reason and adds nothing.
void ChooseCardPage::addCardFile(const QString &path) {
  if (const QString refusal = cardFileRefusal(path); !refusal.isEmpty()) {
    DialogMessage m;
    m.icon = QMessageBox::Warning;
    m.text = tr("This file cannot be scanned.");
    m.informativeText = refusal;
    dialogs_->message(window_, m);
    return;
  }
  // The path is stored as an absolute path with native separators, the form that reload() compares
  // against each listed devicePath.
  preselectPath_ = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
  // The path is offered as a disk image first, and added as a card file only when the engine does
  // not take it. The new entry is chosen later, in reload().
  if (!engine_->addDiskImage(preselectPath_)) engine_->addCardFile(preselectPath_);
  engine_->reloadMediaList();
}
