// Preview job (see thumbjob.h).
//
// Pictures are decoded by Qt's image readers at the scaled size, so that a JPEG is decoded at
// 1/2, 1/4 or 1/8 of its size inside the decoder. Camera raws go to LibRaw first: Qt's TIFF
// reader would take the tiny first-directory preview of a TIFF-based raw for the picture.
// The EXIF orientation is honoured; the dimensions reported are the stored ones.
#include "thumbjob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSet>
#include <algorithm>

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

// Whether a JPEG file ends with its end-of-image marker (trailing zero padding allowed).
// The decoder would show a cut file with a grey lower part; such files get no preview.
bool thumbJpegIsComplete(const QString &path) {
  constexpr qint64 kTail = 4096;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const qint64 size = file.size();
  if (!file.seek(std::max<qint64>(0, size - kTail))) return false;
  QByteArray tail = file.read(kTail);
  while (tail.endsWith('\0')) tail.chop(1);
  return tail.endsWith("\xFF\xD9");
}

// Qt's readers: the picture at the size the preview needs, turned upright.
QImage thumbReadScaled(const QString &path, QSize target, int orientation, ImageInfo *info) {
  QImageReader reader(path);
  QSize stored;
  QImage image = scaledRead(reader, target, orientation, &stored);
  if (image.isNull()) return {};
  info->width = stored.width();
  info->height = stored.height();
  return image;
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

ThumberResult thumbJobDecode(const QString &path, QSize target) {
  const ThumbKind kind = thumbSniff(path);
  const bool rawFirst = thumbJobIsRawName(path) || kind == ThumbKind::Tiff;
  const bool rawLater = !rawFirst && kind == ThumbKind::Unknown;

  if (rawFirst) {
    const RawPreview raw = rawPreviewRead(path, target);
    if (!raw.image.isNull()) return thumbFromRaw(raw);
  }

  if (kind == ThumbKind::Jpeg && !thumbJpegIsComplete(path)) return {};

  ThumberResult result;
  PictureMeta meta;
  if (kind == ThumbKind::Jpeg || kind == ThumbKind::Tiff) meta = pictureMetaRead(path);
  const QImage image = thumbReadScaled(path, target, meta.orientation, &result.info);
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
