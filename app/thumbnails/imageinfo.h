// What a preview job learns about a picture besides its pixels.
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

struct ImageInfo {
  int width = -1;   // stored width of the original picture in pixels; -1 when unknown
  int height = -1;  // stored height; -1 when unknown
  QDateTime date;   // capture date in local time; null when unknown
  qint64 duration = 0;  // seconds of a movie or recording; 0 when unknown
  QString title;        // a recording's or movie's title; empty when none
  bool undecodable = false;  // a movie whose picture could not be decoded
  bool unreadable = false;   // the copy it was made from lacked sectors the card could not give
};

Q_DECLARE_METATYPE(ImageInfo)
