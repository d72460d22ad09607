// Camera raw previews through LibRaw: the embedded JPEG when the file has one, the raw data
// developed at half size only when it has none.
#pragma once

#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>

struct RawPreview {
  bool isRaw = false;  // LibRaw recognised the file
  QImage image;        // fitted into the target and upright; null when nothing decoded
  int width = -1;      // the raw picture's stored size; -1 when unknown
  int height = -1;
  QDateTime date;  // the camera's timestamp in local time; null when it has none
};

RawPreview rawPreviewRead(const QString &path, QSize target);
