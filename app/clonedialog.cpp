// Saving a card into an image file from the window. See clonedialog.h.
#include "clonedialog.h"

#include <QDialogButtonBox>
#include <algorithm>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "dialogs.h"
#include "enginebridge.h"
#include "foundation/status.h"

#include <sys/stat.h>

namespace {

// Sizes use the formatting of the default QLocale.
QString bytes_text(int64_t n) { return QLocale().formattedDataSize(n); }

QString areas_text(int64_t n) { return n == 1 ? CloneDialog::tr("1 area") : CloneDialog::tr("%1 areas").arg(n); }

// Passes are mapped to phrases: zero or below is "Starting", 1 to 3 are copying, 4 is trimming,
// and 5 or higher is sector by sector. For example, pass 2 gives "Pass 2 of 5: copying".
QString pass_text(int pass) {
  if (pass <= 0) return CloneDialog::tr("Starting");
  if (pass <= 3) return CloneDialog::tr("Pass %1 of 5: copying").arg(pass);
  if (pass == 4) return CloneDialog::tr("Pass 4 of 5: trimming the bad areas");
  return CloneDialog::tr("Pass 5 of 5: reading the bad areas sector by sector");
}

}  // namespace

// Everything is built first. The finish observer and the poll timer are in place before
// cloneToFile starts the clone, so an early finish notice is not missed.
CloneDialog::CloneDialog(EngineApi *engine, const VK::Disk &disk, const QString &imagePath, QWidget *parent)
    : QDialog(parent), engine_(engine), imagePath_(imagePath) {
  setWindowTitle(tr("Save Card Image"));
  auto *layout = new QVBoxLayout(this);
  title_ = new QLabel(tr("Saving \"%1\" into %2").arg(QString::fromStdString(disk.name), imagePath), this);
  title_->setWordWrap(true);
  layout->addWidget(title_);
  bar_ = new QProgressBar(this);
  // A range of 0 to 1000 gives the bar a resolution of a tenth of a percent.
  bar_->setRange(0, 1000);
  layout->addWidget(bar_);
  figures_ = new QLabel(pass_text(0), this);
  figures_->setObjectName(QStringLiteral("cloneFigures"));
  figures_->setWordWrap(true);
  figures_->setMinimumWidth(420);
  layout->addWidget(figures_);
  buttons_ = new QDialogButtonBox(this);
  auto *buttons = buttons_;
  stopButton_ = buttons->addButton(tr("Stop"), QDialogButtonBox::RejectRole);
  stopButton_->setObjectName(QStringLiteral("stopCloneButton"));
  layout->addWidget(buttons);
  connect(stopButton_, &QPushButton::clicked, this, &CloneDialog::stopOrClose);

  engine_->addObserver(kVKEngineCloneDidFinish, &CloneDialog::observe, this);
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &CloneDialog::poll);
  // The engine's progress is polled every 250 ms until the finish notice arrives.
  timer_->start(250);
  engine_->cloneToFile(disk, imagePath);
}

// The observer is removed with the same name, function and userData it was added with.
CloneDialog::~CloneDialog() { engine_->removeObserver(kVKEngineCloneDidFinish, &CloneDialog::observe, this); }

QString CloneDialog::statusText() const { return figures_->text(); }

// On the engine's thread: the end goes to the dialog's thread (dropped if it is gone).
void CloneDialog::observe(const char *, CXObject *info, void *data) {
  // data is the this pointer given to addObserver in the constructor.
  auto *dialog = static_cast<CloneDialog *>(data);
  // status starts as kVKStatusFailed, so a notice without a status counts as a failure.
  int64_t status = kVKStatusFailed;
  std::string summary;
  vk_userinfo_get_int(info, kVKKeyStatus, &status);
  vk_userinfo_get_string(info, kVKKeyCloneSummary, &summary);
  VKCloneProgress figures;
  vk_userinfo_get_int(info, kVKKeyCloneSize, &figures.size);
  vk_userinfo_get_int(info, kVKKeyCloneBytesSaved, &figures.saved);
  vk_userinfo_get_int(info, kVKKeyCloneBytesBad, &figures.bad);
  vk_userinfo_get_int(info, kVKKeyCloneBytesPending, &figures.pending);
  vk_userinfo_get_int(info, kVKKeyCloneBadAreas, &figures.badAreas);
  const QString text = QString::fromStdString(summary);
  // Only plain values are captured, so nothing from info is used after this callback returns.
  QMetaObject::invokeMethod(
      dialog, [dialog, status, text, figures] { dialog->cloneFinished(static_cast<int>(status), text, figures); },
      Qt::QueuedConnection);
}

// Returns an empty text when the size is zero or below, and cloneFinished then falls back to the
// engine's summary. Example: with 2 GB size, 2 GB saved, 4 KB bad and pending, and 2 bad areas,
// the text is "2 GB of 2 GB saved; 4 KB in 2 areas could not be read."
QString CloneDialog::endFiguresText(const VKCloneProgress &f) const {
  if (f.size <= 0) return {};
  // The image's path is in the dialog's title already.
  QString text = tr("%1 of %2 saved").arg(bytes_text(f.saved), bytes_text(f.size));
  if (f.bad + f.pending > 0 || f.badAreas > 0) {
    text += QLatin1String("; ") +
            tr("%1 in %2 could not be read").arg(bytes_text(f.bad + f.pending), areas_text(f.badAreas));
  }
  return text + QLatin1Char('.');
}

void CloneDialog::poll() {
  VKCloneProgress p;
  // No update happens after the finish, while no progress is available or the clone is not
  // running, or while the size is unknown. The size check also guards the division below.
  if (finished_ || !engine_->cloneProgress(&p) || !p.running || p.size <= 0) return;
  // The bar counts everything no longer pending: with a size of 1000 bytes and 250 pending it
  // shows 1000 * 750 / 1000 = 750, which is 75%.
  bar_->setValue(static_cast<int>(1000.0 * static_cast<double>(p.size - p.pending) / static_cast<double>(p.size)));
  QString text = pass_text(p.pass) + QLatin1Char('\n') +
                 tr("%1 saved, %2 bad in %3").arg(bytes_text(p.saved), bytes_text(p.bad), areas_text(p.badAreas));
  if (p.rate > 0) text += QLatin1Char('\n') + tr("%1 per second").arg(bytes_text(static_cast<int64_t>(p.rate)));
  // The estimate appears only in the copying passes 1 to 3.
  if (p.secondsLeft > 0 && p.pass <= 3) {
    // The phrase is a whole one ("About 2 minutes"), as on the progress page.
    text += QLatin1Char('\n') + tr("%1 remaining.").arg(QString::fromStdString(format_time_remaining(p.secondsLeft)));
  }
  if (p.slowCard) text += QLatin1Char('\n') + tr("The card reads slowly.");
  setFigures(text);
}

// finished_ makes a second finish notice a no-op.
void CloneDialog::cloneFinished(int status, const QString &engineSummary, const VKCloneProgress &figures) {
  if (finished_) return;
  // The figures are told in the window's language and units; the engine's own words (in bytes)
  // only where it sent no figures, and for a failure, which they explain.
  const QString ownFigures = endFiguresText(figures);
  const QString summary = ownFigures.isEmpty() ? engineSummary : ownFigures;
  finished_ = true;
  status_ = status;
  timer_->stop();
  // The bar is filled only when an image was produced; on a stop or failure it keeps the last
  // polled value.
  bar_->setValue(status == kVKStatusOK || status == kVKStatusPartlyUnreadable ? 1000 : bar_->value());
  QString text;
  if (status == kVKStatusOK) {
    text = tr("The card is saved: %1").arg(summary);
  } else if (status == kVKStatusPartlyUnreadable) {
    text = tr("The card is saved, but parts of it could not be read: %1 Those parts are zeros in the image, "
              "and a scan of the image reports them as unreadable.")
               .arg(summary);
  } else if (status == kVKStatusAborted || status == kVKStatusAbortedMediaRemoved) {
    text = tr("Saving stopped: %1 Save into the same image again to go on.").arg(summary);
  } else {
    text = tr("The card could not be saved: %1")
               .arg(engineSummary.isEmpty() ? tr("error %1").arg(status) : engineSummary);
  }
  setFigures(text);
  // An image that holds the card (whole or with zeros for its bad areas) is offered for a scan.
  if (status == kVKStatusOK || status == kVKStatusPartlyUnreadable) {
    auto *scan = buttons_->addButton(tr("Scan the Image"), QDialogButtonBox::AcceptRole);
    scan->setObjectName(QStringLiteral("scanImageButton"));
    connect(scan, &QPushButton::clicked, this, &CloneDialog::scanImage);
  }
  stopButton_->setText(tr("Close"));
}

// An unchanged text is skipped, so repeated polls with the same text cause no relayout. After the
// layout is activated, heightForWidth gives the wrapped height. The dialog only grows here, never
// shrinks.
void CloneDialog::setFigures(const QString &text) {
  if (figures_->text() == text) return;
  figures_->setText(text);
  layout()->activate();
  const int needed = heightForWidth(width());
  if (needed > height()) resize(width(), needed);
}

// Before the finish, the first click aborts the clone and disables the button until the finish
// notice renames it Close. After the finish, the click closes the dialog with reject().
void CloneDialog::stopOrClose() {
  if (finished_) {
    reject();
    return;
  }
  engine_->abort();
  stopButton_->setEnabled(false);
  setFigures(tr("Stopping…"));
}

// The signal is emitted before accept(), while the dialog is still open.
void CloneDialog::scanImage() {
  emit scanImageRequested(imagePath_);
  accept();
}

// The offer is a child of window and registers itself as userData for the slow-read notice.
SlowCardOffer::SlowCardOffer(EngineApi *engine, Dialogs *dialogs, QWidget *window, std::function<void()> saveCard)
    : QObject(window), engine_(engine), dialogs_(dialogs), window_(window), saveCard_(std::move(saveCard)) {
  engine_->addObserver(kVKEngineScanDidReadSlowly, notificationObserver, this);
}

SlowCardOffer::~SlowCardOffer() { engine_->removeObserver(kVKEngineScanDidReadSlowly, notificationObserver, this); }

void SlowCardOffer::customEvent(QEvent *event) {
  // Events of any other type go to the base class, and notices with any other name are ignored.
  if (event->type() != NotificationEvent::kType) return QObject::customEvent(event);
  auto *note = static_cast<NotificationEvent *>(event);
  if (note->name() != QLatin1String(kVKEngineScanDidReadSlowly)) return;
  slowReads(note->userInfo().value(QString::fromLatin1(kVKKeyFilePath)).toString(),
            note->userInfo().value(QString::fromLatin1(kVKKeySlowReads)).toLongLong(),
            note->userInfo().value(QString::fromLatin1(kVKKeyUnreadableBytes)).toLongLong());
}

void SlowCardOffer::slowReads(const QString &path, qint64 count, qint64 unreadable) {
  if (path.isEmpty()) return;
  // A notice counts as at least one slow read, so ask() always takes a slow-read wording for it.
  // The count is recorded even when the card was already offered.
  slowReads_[path] = std::max<qint64>(1, count);
  if (offered_.contains(path)) return;
  // An image file is a copy already: saving it again would not spare the card.
  struct stat st {};
  // A regular file is an image; it is not marked as offered, so each later notice checks it again.
  if (::stat(path.toLocal8Bit().constData(), &st) == 0 && S_ISREG(st.st_mode)) return;
  // When the user declines, the scan is left running.
  if (!ask(path, slowReads_[path], unreadable, true)) return;
  // The running scan is stopped before the saving opens.
  if (engine_->canAbort()) engine_->abort();
  if (saveCard_) saveCard_();
}

void SlowCardOffer::unreadableParts(const QString &path, qint64 bytes) {
  if (path.isEmpty() || offered_.contains(path)) return;
  // bytes is raised to at least 1 so that ask() takes an unreadable-parts wording.
  // slowReads_.value gives 0 for a card with no slow-read notice, which selects the plain "could
  // not be read" question.
  if (ask(path, slowReads_.value(path), std::max<qint64>(1, bytes), false) && saveCard_) saveCard_();
}

// The path is marked before asking, so a declined offer also counts as made.
bool SlowCardOffer::ask(const QString &path, qint64 slowReads, qint64 unreadable, bool scanRunning) {
  offered_.insert(path);
  DialogMessage m;
  m.icon = QMessageBox::Warning;
  if (slowReads > 0 && unreadable > 0) {
    m.text = tr("The card reads slowly, and parts of it could not be read.");
    m.informativeText = tr("%n read(s) of the card took more than a second, and %1 could not be read. A card "
                           "like this is often failing, and may get worse with every reading.",
                           nullptr, static_cast<int>(slowReads))
                            .arg(bytes_text(unreadable)) +
                        QLatin1Char(' ') +
                        (scanRunning ? tr("Stop the scan and save the card into an image file first? You can then "
                                          "scan the image instead of the card.")
                                     : tr("Save it into an image file now, and recover from the image?"));
  } else if (slowReads > 0) {
    m.text = tr("The card reads slowly.");
    m.informativeText = tr("%n read(s) of the card took more than a second. A card that slows down is often "
                           "failing, and may get worse with every reading. Stop the scan and save the card into "
                           "an image file first? You can then scan the image instead of the card.",
                           nullptr, static_cast<int>(slowReads));
  } else {
    m.text = tr("Parts of the card could not be read.");
    m.informativeText = tr("A failing card may get worse with every reading. Save it into an image file "
                           "now, and recover from the image?");
  }
  // There is a single accept button, index 0. Cancel or closing the box gives -1, which makes
  // ask() return false.
  m.buttons = {tr("Save Card Image%1").arg(QChar(0x2026))};
  m.cancel = true;
  m.windowModal = true;
  return dialogs_->message(window_, m) == 0;
}
