// Row descriptions of the list view (see resultinfo.h).
#include "resultinfo.h"

#include <QCoreApplication>
#include <QLocale>

namespace {

std::function<QString(qint64)> &resultSizeFormatter() {
  static std::function<QString(qint64)> formatter;
  return formatter;
}

QString resultTr(const char *text) {
  return QCoreApplication::translate("ListView", text, "list view");
}

}  // namespace

void ResultInfo::setSizeFormatter(std::function<QString(qint64)> formatter) {
  resultSizeFormatter() = std::move(formatter);
}

QString ResultInfo::text() const {
  const auto &formatter = resultSizeFormatter();
  const QString sizeText = formatter ? formatter(size) : QLocale().formattedDataSize(size);
  const QString dimensions = (width < 1 || height < 1)
                                 ? resultTr("Dimensions: N/A")
                                 : resultTr("Dimensions: %1 x %2").arg(width).arg(height);
  const QString dateText =
      date.isValid()
          ? resultTr("Date: %1").arg(QLocale::system().toString(date.date(), QLocale::ShortFormat))
          : resultTr("Date: N/A");
  return resultTr("Filename: %1").arg(name) + QLatin1Char('\n') +
         resultTr("Size: %1").arg(sizeText) + QLatin1Char('\n') + dimensions + QLatin1Char('\n') +
         dateText;
}
