// What a preview job learns about a picture besides its pixels.
#pragma once

#include <QDateTime>
#include <QMetaType>

struct ImageInfo {
  int width = -1;   // stored width of the original picture in pixels; -1 when unknown
  int height = -1;  // stored height; -1 when unknown
  QDateTime date;   // capture date in local time; null when unknown
};

Q_DECLARE_METATYPE(ImageInfo)
