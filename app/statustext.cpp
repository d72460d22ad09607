// The engine's statuses in words (see statustext.h).
#include "statustext.h"

#include <QCoreApplication>
#include <QList>
#include <iterator>

#include "front/vkengine.h"

namespace {

// One row per engine status: the sentence shown everywhere, and optionally a different sentence
// for recovery; recovery null means recovery shows the general sentence too.
struct StatusRow {
  int status;
  const char *general;
  const char *recovery;  // null: the general sentence
};

// QT_TRANSLATE_NOOP only marks the texts for the translation tool under the "Status" context and
// leaves them plain C strings, so the table can be a constant array; the translating happens when
// a sentence is looked up. Lookup is a linear search, so the row order does not matter, but if a
// status appeared twice only its first row would ever be used.
const StatusRow kRows[] = {
    {kVKStatusOK, QT_TRANSLATE_NOOP("Status", "Done."), nullptr},
    {kVKStatusFailed, QT_TRANSLATE_NOOP("Status", "The operation could not be completed."),
     QT_TRANSLATE_NOOP("Status", "The destination folder cannot be used: it may be on the card being recovered, or not "
       "be writable. Choose a folder on another disk.")},
    {kVKStatusNotFound, QT_TRANSLATE_NOOP("Status", "A found file is no longer in the scan's records."), nullptr},
    {kVKStatusWriteFailed, QT_TRANSLATE_NOOP("Status", "Writing failed."),
     QT_TRANSLATE_NOOP("Status", "The destination could not be written: it may be full or read-only.")},
    {kVKStatusCantOpen,
     QT_TRANSLATE_NOOP("Status", "The card or card file could not be opened: it may have been removed, renamed or "
       "deleted."),
     QT_TRANSLATE_NOOP("Status", "The card or card file could not be read any more: it may have been removed, renamed "
       "or deleted.")},
    {kVKStatusAborted, QT_TRANSLATE_NOOP("Status", "Cancelled."), nullptr},
    {kVKStatusNoMedia, QT_TRANSLATE_NOOP("Status", "There is no card in the reader."), nullptr},
    {kVKStatusQuickScanDisabled, QT_TRANSLATE_NOOP("Status", "A quick scan is not available for this card."), nullptr},
    {kVKStatusNoMemory, QT_TRANSLATE_NOOP("Status", "There was not enough memory."), nullptr},
    {kVKStatusNoSlotsForFile, QT_TRANSLATE_NOOP("Status", "Too many files are open at once."), nullptr},
    {kVKStatusNoScan, QT_TRANSLATE_NOOP("Status", "The scan is gone; scan the card again."), nullptr},
    {kVKStatusNoFileSystem, QT_TRANSLATE_NOOP("Status", "No file system of the card could be read."), nullptr},
    {kVKStatusArchiveUnreadable, QT_TRANSLATE_NOOP("Status", "The saved scan could not be read."), nullptr},
    {kVKStatusPatternNotFound, QT_TRANSLATE_NOOP("Status", "What was searched for was not found."), nullptr},
    {kVKStatusBeyondEnd, QT_TRANSLATE_NOOP("Status", "The file runs past the end of the card."),
     QT_TRANSLATE_NOOP("Status", "The file runs past the end of the card: what the card holds of it was kept.")},
    {kVKStatusAlreadyOpen, QT_TRANSLATE_NOOP("Status", "The file is still open."), nullptr},
    {kVKStatusSuspended, QT_TRANSLATE_NOOP("Status", "The scan was paused."), nullptr},
    {kVKStatusArchiveTooOld, QT_TRANSLATE_NOOP("Status", "The saved scan was made by an older version of the program."),
     nullptr},
    {kVKStatusArchiveTooNew, QT_TRANSLATE_NOOP("Status", "The saved scan was made by a newer version of the program."),
     nullptr},
    {kVKStatusAbortedMediaRemoved, QT_TRANSLATE_NOOP("Status", "The card was removed. Put it back in and try again."),
     nullptr},
    {kVKStatusSuspendedMediaRemoved, QT_TRANSLATE_NOOP("Status", "The card was removed. Put it back in to go on."),
     nullptr},
    {kVKStatusPartlyUnreadable, QT_TRANSLATE_NOOP("Status", "Parts of the card could not be read."),
     QT_TRANSLATE_NOOP("Status", "Parts of the file could not be read from the card and were filled with zeros.")},
    {kVKStatusNoFreeName, QT_TRANSLATE_NOOP("Status", "No free file name was left in the destination folder."), nullptr},
    {kVKStatusNoFileSystemFound, QT_TRANSLATE_NOOP("Status", "No file system was found on the card."), nullptr},
    {kVKStatusNoFreeSlot, QT_TRANSLATE_NOOP("Status", "No room is left for another scan."), nullptr},
    {kVKStatusCatalogError, QT_TRANSLATE_NOOP("Status", "The scan's records could not be read or written."), nullptr},
    {kVKStatusCantTakeOffline,
     QT_TRANSLATE_NOOP("Status", "The card is in use by another program. Close other programs and then try again."),
     nullptr},
};

}  // namespace

// Scans the table for the status. Only StatusContext::Recovery can pick the second sentence; Scan,
// Format, Test and AddCard get the general one like General does. For example,
// kVKStatusWriteFailed in Recovery gives "The destination could not be written: it may be full or
// read-only.", in Scan "Writing failed."; kVKStatusOK in Recovery has no recovery text and gives
// "Done.".
QString statusSentence(int status, StatusContext context) {
  for (const StatusRow &row : kRows) {
    if (row.status != status) continue;
    const char *text = context == StatusContext::Recovery && row.recovery ? row.recovery
                                                                          : row.general;
    // The context must be the same "Status" the texts were marked with, or no translation is found
    // and the English source comes back.
    return QCoreApplication::translate("Status", text);
  }
  // A status missing from the table still gets a sentence: status 999 gives "An unexpected error
  // occurred (code 999)." The template is translated before arg() fills in %1, so translations
  // keep the placeholder.
  return QCoreApplication::translate("Status", "An unexpected error occurred (code %1).")
      .arg(status);
}

// The statuses in table order, one entry per row.
QList<int> knownStatuses() {
  QList<int> out;
  for (const StatusRow &row : kRows) out << row.status;
  return out;
}
