// EXIF reading through Exiv2 (see picturemeta.h).
#include "picturemeta.h"

#include <QDebug>
#include <QFile>
#include <cstdio>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <mutex>

namespace {

// Exiv2 keeps process-wide state (its log handler, the XMP toolkit); set it up once, before
// the first job reads a file on a worker thread.
void metaInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

}  // namespace

QDateTime pictureMetaParseDate(const QString &text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const QByteArray bytes = text.toLatin1();
  const bool six = std::sscanf(bytes.constData(), "%d:%d:%d %d:%d:%d", &year, &month, &day, &hour,
                               &minute, &second) == 6;
  if (six) {
    // QDateTime takes an invalid time for midnight: both parts are checked first.
    const QDate calendarDay(year, month, day);
    const QTime time(hour, minute, second);
    const QDateTime date(calendarDay, time, Qt::LocalTime);
    if (calendarDay.isValid() && time.isValid() && date.isValid()) return date;
  }
  qDebug().noquote() << "Invalid date: " + text;
  return {};
}

PictureMeta pictureMetaRead(const QString &path) {
  metaInitOnce();
  PictureMeta meta;
  try {
    auto image = Exiv2::ImageFactory::open(std::string(QFile::encodeName(path).constData()));
    if (!image.get()) return meta;
    image->readMetadata();
    const Exiv2::ExifData &exif = image->exifData();
    auto date = exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
    if (date != exif.end() && date->typeId() == Exiv2::asciiString)
      meta.date = pictureMetaParseDate(QString::fromLatin1(date->toString().c_str()));
    auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (orientation != exif.end() && orientation->count() >= 1) {
      const long value = orientation->toLong(0);
      if (value >= 1 && value <= 8) meta.orientation = int(value);
    }
  } catch (const Exiv2::AnyError &) {
    // not a format Exiv2 knows, or damaged metadata: nothing known
  } catch (const std::exception &) {
    // allocation failures on absurd counts in damaged files
  }
  return meta;
}
