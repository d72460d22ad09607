// ResultInfo: what a row of the list view says about one found file.
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

#include "imageinfo.h"

struct ResultInfo {
  QString name;
  qint64 size = 0;
  int width = -1;  // values below 1 mean unknown
  int height = -1;
  QDateTime date;  // null or invalid when unknown

  // The four lines of the row: file name, size, dimensions, date.
  QString text() const;

  // How sizes are written; the program sets the engine's size text, the default is the
  // locale's data size.
  static void setSizeFormatter(std::function<QString(qint64)> formatter);
};
