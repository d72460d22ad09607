// Capture date and orientation of a picture file, read from its EXIF data through Exiv2.
// Card files are untrusted: every failure of the library ends in "nothing known", never in an
// exception or a crash of the caller.
#pragma once

#include <QDateTime>
#include <QString>

struct PictureMeta {
  QDateTime date;       // DateTimeOriginal in local time; null when absent or invalid
  int orientation = 1;  // EXIF orientation 1..8; 1 when absent or out of range
};

// Reads the EXIF block of the file at path (JPEG, TIFF and the TIFF-based raws).
PictureMeta pictureMetaRead(const QString &path);

// Parses an EXIF date "YYYY:MM:DD HH:MM:SS" as local time. Texts that do not give six numbers
// or that name no real moment (camera placeholders such as "0000:00:00 00:00:00") give a null
// date and the debug line "Invalid date: " with the text.
QDateTime pictureMetaParseDate(const QString &text);
