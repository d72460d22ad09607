// Descriptions of found files (see resultinfo.h).
#include "resultinfo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QSet>

namespace {

std::function<QString(qint64)> &resultSizeFormatter() {
  // Empty until setSizeFormatter is called; text() then falls back to the locale's data-size
  // format. Being a function-local static, it is created on first use rather than depending on the
  // start-up order of globals.
  static std::function<QString(qint64)> formatter;
  return formatter;
}

// The row texts, marked for the translation tools under the list view's context.
struct ResultText {
  // QT_TRANSLATE_NOOP3 yields a {source, comment} pair that fills these two fields, while the
  // translation tools collect the texts under the ListView context.
  const char *source;
  const char *comment;
};
constexpr ResultText kFilename = QT_TRANSLATE_NOOP3("ListView", "Filename: %1", "list view");
constexpr ResultText kCardPath = QT_TRANSLATE_NOOP3("ListView", "On the card: %1", "list view");
constexpr ResultText kNoCardPath =
    QT_TRANSLATE_NOOP3("ListView", "Found by its content (no folder entry)", "list view");
constexpr ResultText kSize = QT_TRANSLATE_NOOP3("ListView", "Size: %1", "list view");
constexpr ResultText kDimensions =
    QT_TRANSLATE_NOOP3("ListView", "Dimensions: %1 x %2", "list view");
constexpr ResultText kNoDimensions = QT_TRANSLATE_NOOP3("ListView", "Dimensions: N/A", "list view");
constexpr ResultText kDuration = QT_TRANSLATE_NOOP3("ListView", "Duration: %1", "list view");
constexpr ResultText kNoDuration = QT_TRANSLATE_NOOP3("ListView", "Duration: N/A", "list view");
constexpr ResultText kDate = QT_TRANSLATE_NOOP3("ListView", "Date: %1", "list view");
constexpr ResultText kNoDate = QT_TRANSLATE_NOOP3("ListView", "Date: N/A", "list view");

// Badges are short labels; the tips below repeat each label with an explanation.
constexpr ResultText kBadgeDeleted = QT_TRANSLATE_NOOP3("ListView", "Deleted", "badge");
constexpr ResultText kBadgeCutShort = QT_TRANSLATE_NOOP3("ListView", "Cut short", "badge");
constexpr ResultText kBadgeJoined = QT_TRANSLATE_NOOP3("ListView", "Joined", "badge");
constexpr ResultText kBadgeDamaged = QT_TRANSLATE_NOOP3("ListView", "Damaged", "badge");
constexpr ResultText kBadgeUnreadable = QT_TRANSLATE_NOOP3("ListView", "Unreadable parts", "badge");
constexpr ResultText kBadgeDisputed = QT_TRANSLATE_NOOP3("ListView", "Disputed", "badge");
constexpr ResultText kTipDeleted = QT_TRANSLATE_NOOP3(
    "ListView", "Deleted: the card's folder still names it, but it was deleted.", "tooltip");
constexpr ResultText kTipCutShort = QT_TRANSLATE_NOOP3(
    "ListView", "Cut short: only its beginning was found; the rest is missing.", "tooltip");
constexpr ResultText kTipJoined = QT_TRANSLATE_NOOP3(
    "ListView", "Joined from pieces: it lay on the card in pieces, put together again.",
    "tooltip");
constexpr ResultText kTipDamaged = QT_TRANSLATE_NOOP3(
    "ListView", "Damaged: parts of it have since been overwritten by other files.", "tooltip");
constexpr ResultText kTipUnreadable = QT_TRANSLATE_NOOP3(
    "ListView",
    "Unreadable parts: the card could not give some of its sectors; they come back as zeros.",
    "tooltip");
constexpr ResultText kTipDisputed = QT_TRANSLATE_NOOP3(
    "ListView",
    "Disputed: the card's folder and the file found by its content disagree about it (another "
    "length or other bytes). Both are listed; compare them after recovering.",
    "tooltip");

// The context passed here must equal the one in the macros, or no translation is found and the
// source text shows.
QString resultTr(const ResultText &text) {
  return QCoreApplication::translate("ListView", text.source, text.comment);
}

struct FlagText {
  ResultFlag flag;
  const ResultText *badge;
  const ResultText *tip;
};
// The table's order is the order in which badges and tooltip notes appear.
const FlagText kFlagTexts[] = {
    {kResultDeleted, &kBadgeDeleted, &kTipDeleted},
    {kResultCutShort, &kBadgeCutShort, &kTipCutShort},
    {kResultJoined, &kBadgeJoined, &kTipJoined},
    {kResultDamaged, &kBadgeDamaged, &kTipDamaged},
    {kResultUnreadable, &kBadgeUnreadable, &kTipUnreadable},
    {kResultDisputed, &kBadgeDisputed, &kTipDisputed},
};

}  // namespace

ResultKind resultKindForName(const QString &name) {
  // The lookup uses the lowercased suffix, so each set lists lowercase forms only; a suffix found
  // in no set makes the file Other.
  static const QSet<QString> photos = {
      "jpg", "jpeg", "jpe", "jfif", "png", "gif", "bmp", "tif", "tiff", "heic", "heif", "webp",
      "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "dng", "orf", "rw2", "raf", "pef",
      "srw", "x3f", "kdc", "dcr", "mrw", "3fr", "erf", "mef", "mos", "rwl", "iiq", "psd"};
  static const QSet<QString> movies = {
      "mov", "mp4", "m4v", "avi", "mpg", "mpeg", "m2v", "vob", "mts", "m2ts", "ts", "dv",
      "mxf", "ogv", "3gp", "3g2", "mkv", "webm", "wmv", "asf", "flv", "mod", "tod", "r3d"};
  static const QSet<QString> sounds = {"wav", "mp3", "m4a", "aac", "ogg", "oga", "opus", "wma",
                                       "flac", "amr", "aif", "aiff", "aifc", "au", "bwf"};
  // Only the text after the last dot counts, lowercased: "a.tar.gz" gives gz and so Other; a name
  // without a dot gives an empty suffix and Other.
  const QString suffix = QFileInfo(name).suffix().toLower();
  if (photos.contains(suffix)) return ResultKind::Photo;
  if (movies.contains(suffix)) return ResultKind::Movie;
  if (sounds.contains(suffix)) return ResultKind::Sound;
  return ResultKind::Other;
}

void ResultInfo::setSizeFormatter(std::function<QString(qint64)> formatter) {
  // The formatter is shared by every ResultInfo's text(); an empty function restores the locale
  // format.
  resultSizeFormatter() = std::move(formatter);
}

QString ResultInfo::durationText(qint64 seconds) {
  // Negative durations show as 0:00.
  if (seconds < 0) seconds = 0;
  // 3725 seconds give 1, 2 and 5, so "1:02:05"; 125 seconds give "2:05", the minutes unpadded when
  // there are no hours.
  const qint64 h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
  if (h > 0)
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10,
                                                                                 QLatin1Char('0'));
  return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QStringList ResultInfo::badges() const {
  QStringList out;
  // One badge per set flag, in table order; none when flags is 0.
  for (const FlagText &f : kFlagTexts)
    if (flags & f.flag) out << resultTr(*f.badge);
  return out;
}

QStringList ResultInfo::damageNotes() const {
  QStringList out;
  // Only cut-short and damaged get a note, reusing their tooltip texts.
  if (flags & kResultCutShort) out << resultTr(kTipCutShort);
  if (flags & kResultDamaged) out << resultTr(kTipDamaged);
  return out;
}

QString ResultInfo::text() const {
  const auto &formatter = resultSizeFormatter();
  const QString sizeText = formatter ? formatter(size) : QLocale().formattedDataSize(size);
  QString measure;
  // Movies and recordings show a duration, or N/A at 0; a movie with a known size adds it, as in
  // "Duration: 1:02:05, 1920 x 1080". Everything else shows its dimensions, N/A when either is
  // below 1.
  if (kind == ResultKind::Movie || kind == ResultKind::Sound) {
    measure = duration > 0 ? resultTr(kDuration).arg(durationText(duration)) : resultTr(kNoDuration);
    if (kind == ResultKind::Movie && width > 0 && height > 0)
      measure += QStringLiteral(", %1 x %2").arg(width).arg(height);
  } else {
    measure = (width < 1 || height < 1) ? resultTr(kNoDimensions)
                                        : resultTr(kDimensions).arg(width).arg(height);
  }
  // Only the day is shown, in the system locale's short format; the time of day is left out.
  const QString dateText =
      date.isValid()
          ? resultTr(kDate).arg(QLocale::system().toString(date.date(), QLocale::ShortFormat))
          : resultTr(kNoDate);
  // An empty card path gives the found-by-content line instead of a place on the card.
  const QString where = cardPath.isEmpty() ? resultTr(kNoCardPath) : resultTr(kCardPath).arg(cardPath);
  // Five lines in a fixed order: name, place, size, measure, date.
  return resultTr(kFilename).arg(name) + QLatin1Char('\n') + where + QLatin1Char('\n') +
         resultTr(kSize).arg(sizeText) + QLatin1Char('\n') + measure + QLatin1Char('\n') +
         dateText;
}

QString ResultInfo::toolTip() const {
  // The text, followed by one explanatory line per set flag in table order.
  QString tip = text();
  for (const FlagText &f : kFlagTexts)
    if (flags & f.flag) tip += QLatin1Char('\n') + resultTr(*f.tip);
  return tip;
}
