// Previews of movies and sound recordings through FFmpeg's libraries: a movie's first picture
// (or the cover picture its container carries), its stored size and duration; a recording's
// duration and title.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

struct MoviePreview {
  bool opened = false;      // the container was read
  bool hasVideo = false;
  QImage image;             // fitted into the target; null when no picture decoded
  int width = -1, height = -1;  // the stored picture size
  qint64 durationSeconds = 0;
  QString title;
};

// Reads the file at path. Never throws; a damaged or unknown file gives opened == false or a
// null image.
MoviePreview moviePreviewRead(const QString &path, QSize target);

// A recording's preview: a note on a soft background with its title, fitted to target.
QImage soundPreviewPicture(QSize target, const QString &title);

// Whether a found file of this name is a movie or a recording the preview reads.
bool movieThumbIsMediaName(const QString &fileName);
