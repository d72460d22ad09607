// Previews of movies and sound recordings through FFmpeg's libraries: a movie's first picture
// (or the cover picture its container carries), its stored size and duration; a recording's
// duration and title.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <functional>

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

// Reads up to length bytes at offset into buffer; the bytes read, 0 at the end, -1 on failure.
using MovieReadFn = std::function<qint64(qint64 offset, char *buffer, qint64 length)>;

// The same preview from a file that is not on disk (a movie still on the card), read through
// read: only the parts the container points to are read (its head, its index wherever it
// lies, the first picture's data), in blocks, and never more than budget bytes in all.
// name gives the kind of file; size is the file's length. *bytesRead, when given, tells how
// much was read.
MoviePreview moviePreviewReadFrom(const MovieReadFn &read, qint64 size, const QString &name,
                                  QSize target, qint64 budget = qint64(64) << 20,
                                  qint64 *bytesRead = nullptr);

// A recording's preview: a note on a soft background with its title, fitted to target.
QImage soundPreviewPicture(QSize target, const QString &title);

// Whether a found file of this name is a movie or a recording the preview reads.
bool movieThumbIsMediaName(const QString &fileName);
