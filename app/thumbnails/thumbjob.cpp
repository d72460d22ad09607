// Preview job (see thumbjob.h).
//
// A JPEG whose eighth still covers the preview (every camera picture at every preview size) is
// decoded from its DC coefficients alone; other JPEGs and other pictures are decoded by Qt's
// image readers at the scaled size, so that a JPEG is decoded at 1/2, 1/4 or 1/8 of its size
// inside the decoder. Camera raws go to LibRaw first: Qt's TIFF
// reader would take the tiny first-directory preview of a TIFF-based raw for the picture.
// The EXIF orientation is honoured; the dimensions reported are the stored ones.
#include "thumbjob.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSet>
#include <algorithm>

#include "jpegeighth.h"
#include "moviethumb.h"
#include "resultinfo.h"
#include "picturemeta.h"
#include "rawthumb.h"
#include "scaledread.h"
#include "thumbfit.h"

namespace {

const QSet<QString> &thumbRawSuffixes() {
  static const QSet<QString> suffixes = {
      "nef", "nrw", "dcr", "kdc", "cr2", "cr3", "crw", "dng", "mos", "srf", "sr2", "arw", "orf",
      "fff", "3fr", "rw2", "rwl", "raw", "mrw", "x3f", "raf", "pef", "srw", "erf", "iiq", "mef"};
  return suffixes;
}

const QSet<QString> &thumbPictureSuffixes() {
  static const QSet<QString> suffixes = {"jpg", "jpeg", "tif", "tiff", "png", "gif", "bmp", "psd"};
  return suffixes;
}

constexpr qint64 kJpegTail = 4096;             // bytes searched for the end marker
constexpr qint64 kJpegInMemoryLimit = 64 << 20;  // larger JPEGs are read by Qt from the file

enum class ThumbKind { Jpeg, Tiff, OtherPicture, Unknown };

ThumbKind thumbSniff(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return ThumbKind::Unknown;
  const QByteArray head = file.read(16);
  if (head.startsWith("\xFF\xD8\xFF")) return ThumbKind::Jpeg;
  if (head.startsWith("II*\0") || head.startsWith(QByteArray("MM\0*", 4))) return ThumbKind::Tiff;
  if (head.startsWith("\x89PNG") || head.startsWith("GIF8") || head.startsWith("BM") ||
      head.startsWith("8BPS"))
    return ThumbKind::OtherPicture;
  return ThumbKind::Unknown;
}

// Whether the last bytes of a JPEG file hold its end-of-image marker (trailing zero padding
// allowed). The decoder would show a cut file with a grey lower part; such files get no
// preview.
bool thumbJpegTailIsComplete(QByteArray tail) {
  while (tail.endsWith('\0')) tail.chop(1);
  return tail.endsWith("\xFF\xD9");
}

bool thumbJpegIsComplete(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  if (!file.seek(std::max<qint64>(0, file.size() - kJpegTail))) return false;
  return thumbJpegTailIsComplete(file.read(kJpegTail));
}

// Qt's readers: the picture at the size the preview needs, turned upright.
QImage thumbReadScaled(QImageReader &reader, QSize target, int orientation, ImageInfo *info) {
  QSize stored;
  QImage image = scaledRead(reader, target, orientation, &stored);
  if (image.isNull()) return {};
  info->width = stored.width();
  info->height = stored.height();
  return image;
}

// A JPEG whose eighth still covers the preview: decoded from its DC coefficients alone, turned
// upright and scaled smoothly. Null when the file is not one the DC decoder reads, or its data
// is damaged; the general decoder then shows what it can.
QImage thumbJpegEighth(const QByteArray &bytes, QSize target, int orientation, ImageInfo *info) {
  const QSize stored = jpegEighthStoredSize(bytes);
  if (!stored.isValid()) return {};
  const bool swaps = orientation >= 5;
  const QSize fitted = thumbFitSize(swaps ? stored.transposed() : stored, target);
  const QSize eighth((stored.width() + 7) / 8, (stored.height() + 7) / 8);
  const QSize needed = swaps ? fitted.transposed() : fitted;
  if (eighth.width() < needed.width() || eighth.height() < needed.height()) return {};
  QImage image = jpegEighthDecode(bytes);
  if (image.isNull()) return {};
  image = applyOrientation(image, orientation);
  const QSize shown = thumbFitSize(image.size(), target);
  if (image.size() != shown)
    image = image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  info->width = stored.width();
  info->height = stored.height();
  return image;
}

// A JPEG file, read once into memory: a complete one goes to the DC decoder first and to Qt's
// reader when that cannot read it. One cut short goes to Qt's reader alone, which decodes what
// is there and leaves the rest grey, so that the user sees how much of the photo is left.
ThumberResult thumbFromJpeg(const QString &path, QSize target) {
  ThumberResult result;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray bytes;
  bool complete = true;
  if (file.size() <= kJpegInMemoryLimit) {
    bytes = file.readAll();
    complete = thumbJpegTailIsComplete(bytes.right(kJpegTail));
  } else {
    complete = thumbJpegIsComplete(path);
  }
  file.close();
  if (!complete && !bytes.isEmpty()) {
    // A file found by its content and cut short often runs on into empty card space: the
    // zeros would decode as picture data, so the decoder stops where the zeros begin.
    qsizetype end = bytes.size();
    while (end > 0 && bytes[end - 1] == '\0') --end;
    if (bytes.size() - end >= 512) bytes.truncate(end);
  }
  const PictureMeta meta = pictureMetaRead(path);
  QImage image;
  if (!bytes.isEmpty() && complete)
    image = thumbJpegEighth(bytes, target, meta.orientation, &result.info);
  if (image.isNull()) {
    QBuffer buffer(&bytes);
    QImageReader reader;
    if (bytes.isEmpty()) {
      reader.setFileName(path);
    } else {
      buffer.open(QIODevice::ReadOnly);
      reader.setDevice(&buffer);
    }
    image = thumbReadScaled(reader, target, meta.orientation, &result.info);
  }
  if (image.isNull()) return {};
  result.picture = Thumbnail::fromImage(image);
  result.info.date = meta.date;
  return result;
}

ThumberResult thumbFromRaw(const RawPreview &raw) {
  ThumberResult result;
  result.picture = Thumbnail::fromImage(raw.image);
  result.info.width = raw.width;
  result.info.height = raw.height;
  result.info.date = raw.date;
  return result;
}

}  // namespace

bool thumbJobIsRawName(const QString &fileName) {
  return thumbRawSuffixes().contains(QFileInfo(fileName).suffix().toLower());
}

bool thumbJobIsPictureName(const QString &fileName) {
  const QString suffix = QFileInfo(fileName).suffix().toLower();
  return thumbPictureSuffixes().contains(suffix) || thumbRawSuffixes().contains(suffix);
}

// A movie's first picture, or a recording's note picture, with duration and title.
ThumberResult thumbFromMovie(const MoviePreview &movie, const QString &path, QSize target) {
  ThumberResult result;
  result.info.duration = movie.durationSeconds;
  result.info.title = movie.title;
  if (resultKindForName(path) == ResultKind::Sound || (movie.opened && !movie.hasVideo &&
                                                        movie.image.isNull())) {
    if (movie.opened) result.picture = Thumbnail::fromImage(soundPreviewPicture(target, movie.title));
    return result;
  }
  if (movie.image.isNull()) {
    result.info.undecodable = true;
    return result;
  }
  result.picture = Thumbnail::fromImage(movie.image);
  result.info.width = movie.width;
  result.info.height = movie.height;
  return result;
}

ThumberResult thumbJobFromReader(const MovieReadFn &read, qint64 size, const QString &name, QSize target) {
  return thumbFromMovie(moviePreviewReadFrom(read, size, name, target), name, target);
}

ThumberResult thumbJobDecode(const QString &path, QSize target) {
  if (movieThumbIsMediaName(path)) return thumbFromMovie(moviePreviewRead(path, target), path, target);
  const ThumbKind kind = thumbSniff(path);
  const bool rawFirst = thumbJobIsRawName(path) || kind == ThumbKind::Tiff;
  const bool rawLater = !rawFirst && kind == ThumbKind::Unknown;

  if (rawFirst) {
    const RawPreview raw = rawPreviewRead(path, target);
    if (!raw.image.isNull()) return thumbFromRaw(raw);
  }

  if (kind == ThumbKind::Jpeg) return thumbFromJpeg(path, target);

  ThumberResult result;
  PictureMeta meta;
  if (kind == ThumbKind::Tiff) meta = pictureMetaRead(path);
  QImageReader reader(path);
  const QImage image = thumbReadScaled(reader, target, meta.orientation, &result.info);
  if (!image.isNull()) {
    result.picture = Thumbnail::fromImage(image);
    result.info.date = meta.date;
    return result;
  }

  if (rawLater) {
    const RawPreview raw = rawPreviewRead(path, target);
    if (!raw.image.isNull()) return thumbFromRaw(raw);
  }
  return {};
}

bool thumbJobRemoveInside(const QString &path, const QString &folder) {
  if (path.isEmpty() || folder.isEmpty()) return false;
  const QString root = QDir(folder).canonicalPath();
  const QFileInfo file(path);
  const QString parent = file.absoluteDir().canonicalPath();
  if (root.isEmpty() || parent.isEmpty()) return false;
  if (parent != root && !parent.startsWith(root + QLatin1Char('/'))) return false;
  if (file.isDir() && !file.isSymLink()) return false;
  return QFile::remove(file.absoluteFilePath());
}

ThumberResult thumbJobRun(const QString &path, QSize target, const QString &thumbsFolder) {
  ThumberResult result = thumbJobDecode(path, target);
  thumbJobRemoveInside(path, thumbsFolder);
  return result;
}
