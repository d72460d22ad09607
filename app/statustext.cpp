// The engine's statuses in words (see statustext.h).
#include "statustext.h"

#include <QCoreApplication>
#include <QList>
#include <iterator>

#include "front/vkengine.h"

namespace {

struct StatusRow {
  int status;
  const char *general;
  const char *recovery;  // null: the general sentence
};

#define S(text) QT_TRANSLATE_NOOP("Status", text)
const StatusRow kRows[] = {
    {kVKStatusOK, S("Done."), nullptr},
    {kVKStatusFailed, S("The operation could not be completed."),
     S("The destination folder cannot be used: it may be on the card being recovered, or not "
       "be writable. Choose a folder on another disk.")},
    {kVKStatusNotFound, S("A found file is no longer in the scan's records."), nullptr},
    {kVKStatusWriteFailed, S("Writing failed: the destination may be full or read-only."),
     S("The destination could not be written: it may be full or read-only.")},
    {kVKStatusCantOpen,
     S("The card or card file could not be opened: it may have been removed, renamed or "
       "deleted."),
     S("The card or card file could not be read any more: it may have been removed, renamed "
       "or deleted.")},
    {kVKStatusAborted, S("Cancelled."), nullptr},
    {kVKStatusNoMedia, S("There is no card in the reader."), nullptr},
    {kVKStatusQuickScanDisabled, S("A quick scan is not available for this card."), nullptr},
    {kVKStatusNoMemory, S("There was not enough memory."), nullptr},
    {kVKStatusNoSlotsForFile, S("Too many files are open at once."), nullptr},
    {kVKStatusNoScan, S("The scan is gone; scan the card again."), nullptr},
    {kVKStatusNoFileSystem, S("No file system of the card could be read."), nullptr},
    {kVKStatusArchiveUnreadable, S("The saved scan could not be read."), nullptr},
    {kVKStatusPatternNotFound, S("What was searched for was not found."), nullptr},
    {kVKStatusBeyondEnd, S("The file runs past the end of the card."),
     S("The file runs past the end of the card: what the card holds of it was kept.")},
    {kVKStatusAlreadyOpen, S("The file is still open."), nullptr},
    {kVKStatusSuspended, S("The scan was paused."), nullptr},
    {kVKStatusArchiveTooOld, S("The saved scan was made by an older version of the program."),
     nullptr},
    {kVKStatusArchiveTooNew, S("The saved scan was made by a newer version of the program."),
     nullptr},
    {kVKStatusAbortedMediaRemoved, S("The card was removed. Put it back in and try again."),
     nullptr},
    {kVKStatusSuspendedMediaRemoved, S("The card was removed. Put it back in to go on."),
     nullptr},
    {kVKStatusPartlyUnreadable, S("Parts of the card could not be read."),
     S("Parts of the file could not be read from the card and were filled with zeros.")},
    {kVKStatusNoFreeName, S("No free file name was left in the destination folder."), nullptr},
    {kVKStatusNoFileSystemFound, S("No file system was found on the card."), nullptr},
    {kVKStatusNoFreeSlot, S("No room is left for another scan."), nullptr},
    {kVKStatusCatalogError, S("The scan's records could not be read or written."), nullptr},
    {kVKStatusCantTakeOffline,
     S("The card is in use by another program. Close other programs and then try again."),
     nullptr},
};
#undef S

}  // namespace

QString statusSentence(int status, StatusContext context) {
  for (const StatusRow &row : kRows) {
    if (row.status != status) continue;
    const char *text = context == StatusContext::Recovery && row.recovery ? row.recovery
                                                                          : row.general;
    return QCoreApplication::translate("Status", text);
  }
  return QCoreApplication::translate("Status", "An unexpected error occurred (code %1).")
      .arg(status);
}

QList<int> knownStatuses() {
  QList<int> out;
  for (const StatusRow &row : kRows) out << row.status;
  return out;
}
