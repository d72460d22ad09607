// Row descriptions of the list view (see resultinfo.h).
#include "resultinfo.h"

#include <QCoreApplication>
#include <QLocale>

namespace {

std::function<QString(qint64)> &resultSizeFormatter() {
  static std::function<QString(qint64)> formatter;
  return formatter;
}

// The row texts, marked for the translation tools under the list view's context.
struct ResultText {
  const char *source;
  const char *comment;
};
constexpr ResultText kFilename = QT_TRANSLATE_NOOP3("ListView", "Filename: %1", "list view");
constexpr ResultText kSize = QT_TRANSLATE_NOOP3("ListView", "Size: %1", "list view");
constexpr ResultText kDimensions =
    QT_TRANSLATE_NOOP3("ListView", "Dimensions: %1 x %2", "list view");
constexpr ResultText kNoDimensions = QT_TRANSLATE_NOOP3("ListView", "Dimensions: N/A", "list view");
constexpr ResultText kDate = QT_TRANSLATE_NOOP3("ListView", "Date: %1", "list view");
constexpr ResultText kNoDate = QT_TRANSLATE_NOOP3("ListView", "Date: N/A", "list view");

QString resultTr(const ResultText &text) {
  return QCoreApplication::translate("ListView", text.source, text.comment);
}

}  // namespace

void ResultInfo::setSizeFormatter(std::function<QString(qint64)> formatter) {
  resultSizeFormatter() = std::move(formatter);
}

QString ResultInfo::text() const {
  const auto &formatter = resultSizeFormatter();
  const QString sizeText = formatter ? formatter(size) : QLocale().formattedDataSize(size);
  const QString dimensions = (width < 1 || height < 1)
                                 ? resultTr(kNoDimensions)
                                 : resultTr(kDimensions).arg(width).arg(height);
  const QString dateText =
      date.isValid()
          ? resultTr(kDate).arg(QLocale::system().toString(date.date(), QLocale::ShortFormat))
          : resultTr(kNoDate);
  return resultTr(kFilename).arg(name) + QLatin1Char('\n') +
         resultTr(kSize).arg(sizeText) + QLatin1Char('\n') + dimensions + QLatin1Char('\n') +
         dateText;
}
