// A recovery run (see recoveryrun.h).
#include "recoveryrun.h"

#include <QCoreApplication>
#include <QLocale>
#include <map>

#include "dialogs.h"
#include "engineapi.h"
#include "statustext.h"
#include "treemodels.h"

// A copy past the card's end or with unreadable parts still counts as recovered; the summary lists
// it among the damaged files.
bool RecoveryRun::Outcome::recovered() const {
  return tried && (status == kVKStatusOK || status == kVKStatusPartlyUnreadable ||
                   status == kVKStatusBeyondEnd);
}

RecoveryRun::RecoveryRun(EngineApi *engine, QObject *parent) : QObject(parent), engine_(engine) {}

// Any status not listed lets the run go on to the next file.
bool RecoveryRun::endsTheRun(int status) {
  switch (status) {
    case kVKStatusFailed:
    case kVKStatusWriteFailed:
    case kVKStatusCantOpen:
    case kVKStatusAborted:
    case kVKStatusNoMedia:
    case kVKStatusNoMemory:
    case kVKStatusNoScan:
    case kVKStatusAbortedMediaRemoved:
    case kVKStatusSuspendedMediaRemoved:
    case kVKStatusCatalogError:
      return true;
    default:
      return false;
  }
}

// total_ is the item count at start; outcomes_ grows to that size, since finish() adds every item
// still queued.
void RecoveryRun::start(std::vector<Item> items, const QString &folder) {
  queue_.assign(items.begin(), items.end());
  folder_ = folder;
  outcomes_.clear();
  total_ = static_cast<int>(queue_.size());
  active_ = true;
  cancelled_ = false;
  next();
}

void RecoveryRun::cancel() {
  if (!active_) return;
  cancelled_ = true;
  engine_->abort();
  // With no copy under way the run ends now; otherwise copied() either ends it on an ending status
  // or calls next(), which sees cancelled_ and finishes.
  if (!copying_) finish();
}

void RecoveryRun::next() {
  while (active_ && !copying_) {
    if (queue_.empty() || cancelled_) {
      finish();
      return;
    }
    const Item item = queue_.front();
    queue_.pop_front();
    current_ = Outcome();
    current_.index = item.index;
    current_.name = item.node ? item.node->name() : QString();
    current_.size = item.node ? item.node->size() : 0;
    // A file without an engine node gets no copy; it is marked tried with the not-found status, so
    // the summary gives that status's sentence as the reason.
    if (!item.node || !item.node->node()) {
      current_.tried = true;
      current_.status = kVKStatusNotFound;
      outcomes_.push_back(current_);
      continue;
    }
    // done counts the outcomes so far, including skipped files; for the third file it is 2.
    emit working(current_.name, static_cast<int>(outcomes_.size()));
    copying_ = true;
    engine_->recoverNode(*item.node->node(), folder_);
  }
}

void RecoveryRun::copied(int status, const QString &path) {
  // A report that arrives when this run asked for no copy is ignored.
  if (!copying_) return;
  copying_ = false;
  current_.tried = true;
  current_.status = status;
  current_.path = path;
  outcomes_.push_back(current_);
  // The files still queued are handed to finish(), which lists them as not tried.
  if (endsTheRun(status)) {
    finish();
    return;
  }
  next();
}

void RecoveryRun::finish() {
  // The guard keeps ended from being emitted twice, for example when cancel() and copied() both
  // reach here.
  if (!active_) return;
  for (const Item &item : queue_) {
    Outcome o;
    o.index = item.index;
    o.name = item.node ? item.node->name() : QString();
    o.size = item.node ? item.node->size() : 0;
    // tried stays false, so recovered() is false; the summary picks the cancelled or after-error
    // reason from cancelled().
    o.status = cancelled_ ? kVKStatusAborted : kVKStatusOK;
    outcomes_.push_back(o);
  }
  queue_.clear();
  active_ = false;
  emit ended();
}

namespace {

// A count in words: the singular for one, the plural forms otherwise.
QString counted(int n, const QString &one, const QString &many) { return n == 1 ? one : many; }

// Up to a dozen names, then how many more.
QString name_list(const QStringList &names) {
  // Example: with 15 names, the first 12 are listed, followed by the translated " and 3 more".
  constexpr int kShown = 12;
  QStringList shown = names.mid(0, kShown);
  QString text = shown.join(QStringLiteral(", "));
  if (names.size() > kShown)
    text += RecoveryRun::tr(" and %n more", nullptr, static_cast<int>(names.size() - kShown));
  return text;
}

}  // namespace

DialogMessage recoverySummary(const RecoveryRun &run,
                              const std::function<QStringList(int index)> &knownDamage) {
  int recovered = 0;
  qint64 bytes = 0;
  // Reasons in the order first met, each with its files.
  std::vector<std::pair<QString, QStringList>> failed, damaged;
  // A linear search keeps reasons in first-met order, and a repeated reason only gets another
  // name.
  auto add = [](std::vector<std::pair<QString, QStringList>> &list, const QString &reason,
                const QString &name) {
    for (auto &entry : list)
      if (entry.first == reason) {
        entry.second << name;
        return;
      }
    list.push_back({reason, {name}});
  };
  int notRecovered = 0;
  for (const RecoveryRun::Outcome &o : run.outcomes()) {
    if (o.recovered()) {
      ++recovered;
      bytes += o.size;
      // An engine status other than OK gives the damage sentence; otherwise each note from
      // knownDamage becomes a separate reason for the file.
      if (o.status != kVKStatusOK)
        add(damaged, statusSentence(o.status, StatusContext::Recovery), o.name);
      else if (knownDamage)
        for (const QString &note : knownDamage(o.index)) add(damaged, note, o.name);
    } else {
      ++notRecovered;
      QString reason;
      // An untried file was either skipped by a cancel or left after a status that ends the run.
      if (!o.tried)
        reason = run.cancelled() ? RecoveryRun::tr("Not recovered: the recovery was cancelled.")
                                 : RecoveryRun::tr("Not tried after the error above.");
      else
        reason = statusSentence(o.status, StatusContext::Recovery);
      add(failed, reason, o.name);
    }
  }
  DialogMessage m;
  // A warning icon appears whenever a file failed or carries any damage note.
  m.icon = notRecovered > 0 || !damaged.empty() ? QMessageBox::Warning : QMessageBox::Information;
  const QString folder = run.folder();
  // counted chooses the singular text for exactly one file; %1 receives the total size of the
  // recovered files and %2 the folder.
  if (recovered > 0)
    m.text = counted(recovered, RecoveryRun::tr("1 file (%1) recovered into \"%2\"."),
                     RecoveryRun::tr("%n files (%1) recovered into \"%2\".", nullptr, recovered))
                 .arg(formatSize(bytes), folder);
  else
    m.text = RecoveryRun::tr("No files were recovered.");
  QStringList lines;
  if (notRecovered > 0) {
    lines << counted(notRecovered, RecoveryRun::tr("1 file not recovered:"),
                     RecoveryRun::tr("%n files not recovered:", nullptr, notRecovered));
    for (const auto &[reason, names] : failed)
      lines << QStringLiteral("%1 %2").arg(reason, name_list(names));
  }
  if (!damaged.empty()) {
    int n = 0;
    // A file with two damage reasons is counted once under each, so one such file gives n = 2.
    for (const auto &entry : damaged) n += static_cast<int>(entry.second.size());
    lines << counted(n, RecoveryRun::tr("1 recovered file may show damage:"),
                     RecoveryRun::tr("%n recovered files may show damage:", nullptr, n));
    for (const auto &[reason, names] : damaged)
      lines << QStringLiteral("%1 %2").arg(reason, name_list(names));
  }
  m.informativeText = lines.join(QChar('\n'));
  // The order of the buttons must match RecoverySummaryButton: 0 is Open Folder, 1 is Recover More
  // and 2 is Done.
  m.buttons = {RecoveryRun::tr("Open Folder"), RecoveryRun::tr("Recover More"), RecoveryRun::tr("Done")};
  return m;
}

QString recoveryFolderName(const QString &cardName) {
  QString name;
  for (QChar c : cardName) {
    // Characters FAT, exFAT and NTFS destinations refuse, the path separator and controls.
    if (c.unicode() < 0x20 || QStringLiteral("/\\:*?\"<>|").contains(c))
      name += QChar('_');
    else
      name += c;
  }
  // Trailing dots and spaces vanish on FAT and exFAT.
  while (name.endsWith(QChar('.')) || name.endsWith(QChar(' '))) name.chop(1);
  // A name that is empty once the trailing dots and spaces are removed, for example "...", becomes
  // "card".
  if (name.isEmpty()) name = QStringLiteral("card");
  return RecoveryRun::tr("Recovered Files from %1").arg(name);
}
