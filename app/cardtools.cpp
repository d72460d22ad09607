// Formatting and testing a card (see cardtools.h).
#include "cardtools.h"

#include "dialogs.h"
#include "engineapi.h"
#include "statustext.h"

namespace {

// The engine's file system codes.
constexpr uint32_t kEngineFat32 = 2, kEngineExfat = 4;

}  // namespace

CardTools::CardTools(EngineApi *engine, Dialogs *dialogs, QWidget *window)
    : engine_(engine), dialogs_(dialogs), window_(window) {}

bool CardTools::askAndFormat(const VK::Disk &disk, bool secure) {
  // Returns false without any dialog, so the caller cannot tell this apart from a cancelled
  // question.
  if (disk.hasFilePath()) return false;  // an image file is never formatted
  const QString name = QString::fromStdString(disk.name);
  DialogMessage m;
  m.icon = QMessageBox::Warning;
  m.cancel = true;
  m.cancelIsDefault = true;  // Enter must not format
  if (secure) {
    m.text = tr("Secure format \"%1\"?").arg(name);
    m.informativeText =
        tr("This will permanently destroy all data on the card.", "secure format info");
    m.buttons = {tr("Secure Format FAT32"), tr("Secure Format exFAT")};
  } else {
    m.text = tr("Format \"%1\"?").arg(name);
    m.informativeText = tr("This will destroy all files on the card.", "format info");
    m.buttons = {tr("Format FAT32"), tr("Format exFAT")};
  }
  // The answer is the index of the chosen button, compared with kFormatFat32 and kFormatExfat;
  // Cancel or any other answer returns false and leaves the card untouched.
  const int chosen = dialogs_->message(window_, m);
  if (chosen != kFormatFat32 && chosen != kFormatExfat) return false;
  const QString label = tr("Untitled", "format volume label");
  // True means only that a format was requested. Its outcome reaches formatFinished.
  engine_->partitionAndFormat(disk, 1, chosen == kFormatFat32 ? kEngineFat32 : kEngineExfat,
                              label, secure);
  return true;
}

bool CardTools::askAndTest(const VK::Disk &disk) {
  if (disk.hasFilePath()) return false;
  DialogMessage m;
  m.icon = QMessageBox::Question;
  m.text = tr("Test \"%1\"?").arg(QString::fromStdString(disk.name));
  m.informativeText = tr("The test reads every block of the card and changes nothing on it. "
                         "On a large card it takes a while; Cancel stops it.",
                         "test format info");
  m.buttons = {tr("Test")};
  m.cancel = true;
  // The Test button is index 0, so any other answer, Cancel included, returns false.
  if (dialogs_->message(window_, m) != 0) return false;
  engine_->testMedia(disk);
  return true;
}

void CardTools::formatFinished(int status, const QString &engineMessage) {
  // Success and a cancel by the user show nothing.
  if (status == kVKStatusOK || status == kVKStatusAborted) return;
  DialogMessage m;
  m.icon = QMessageBox::Warning;
  // When the card cannot be taken offline, nothing was written to it, so only that is reported.
  if (status == kVKStatusCantTakeOffline) {
    m.text = tr("Unable to unmount the card.");
    m.informativeText = statusSentence(status, StatusContext::Format) + QChar(' ') +
                        tr("Nothing on the card was changed.");
  } else {
    m.text = tr("The card could not be formatted.");
    m.informativeText = statusSentence(status, StatusContext::Format) + QChar(' ') +
                        tr("The card may hold no usable file system now; format it again "
                           "before using it in a camera.");
    // Any engine message is appended after a blank line, following the sentence about the file
    // system.
    if (!engineMessage.isEmpty()) m.informativeText += QStringLiteral("\n\n") + engineMessage;
  }
  dialogs_->message(window_, m);
}

void CardTools::testFinished(int status, const QString &engineMessage, quint64 badBlocks) {
  // Only a cancel by the user is silent; a clean test still shows its result.
  if (status == kVKStatusAborted) return;
  DialogMessage m;
  if (status == kVKStatusCantTakeOffline) {
    m.icon = QMessageBox::Warning;
    m.text = tr("Unable to unmount the card.");
    m.informativeText = statusSentence(status, StatusContext::Test) + QChar(' ') +
                        tr("Nothing on the card was changed.");
  } else if (status != kVKStatusOK) {
    m.icon = QMessageBox::Warning;
    m.text = tr("The card test could not be finished.");
    m.informativeText = statusSentence(status, StatusContext::Test) + QChar(' ') +
                        tr("The test only reads: nothing on the card was changed.");
    if (!engineMessage.isEmpty()) m.informativeText += QStringLiteral("\n\n") + engineMessage;
  } else if (badBlocks == 0) {
    m.icon = QMessageBox::Information;
    m.text = tr("No errors were detected with the card.");
  } else {
    m.icon = QMessageBox::Critical;
    // For example, badBlocks 3 gives "3 bad blocks found."
    m.text = tr("%1 bad blocks found.").arg(badBlocks);
    m.informativeText = tr("The card is damaged and should be discarded.");
  }
  dialogs_->message(window_, m);
}
