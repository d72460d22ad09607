// Tests of the preview generator: fitting arithmetic, EXIF dates, the decoding of every kind
// of picture a card gives (and of what is no picture), the deletion of the extracted copies,
// and the one-report-per-request contract of Thumber.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>
#include <algorithm>

#include "picture_fixtures.h"
#include "picturemeta.h"
#include "thumber.h"
#include "thumbfit.h"
#include "moviethumb.h"
#include "thumbjob.h"

namespace {

const QSize kMedium(180, 135);

struct DecodeCase {
  const char *name;
  QString fileName;
  QByteArray bytes;
  QSize target;
  QSize picture;     // expected preview size; empty: no preview
  QSize dimensions;  // expected stored dimensions; (-1, -1): unknown
  bool dated;        // expected date 2013-07-04 12:30:05
};

QColor averageColor(const QImage &image, const QRect &area) {
  long r = 0, g = 0, b = 0, n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb p = image.pixel(x, y);
      r += qRed(p), g += qGreen(p), b += qBlue(p), ++n;
    }
  return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

bool isRedCorner(const QImage &image, bool right) {
  const int w = image.width() / 8, h = image.height() / 8;
  const QRect area(right ? image.width() - 1 - w : 0, 0, w, h);
  const QColor c = averageColor(image, area);
  return c.red() > 200 && c.green() < 80 && c.blue() < 80;
}

}  // namespace

class ThumbJobTest : public QObject {
  Q_OBJECT

 private slots:
  void fitting_data();
  void fitting();
  void placeInCell();
  void exifDate_data();
  void exifDate();
  void pictureNames();
  void moviesAndRecordings();
  void largeMovieIsReadWhereItLies();
  void decode();
  void orientationIsHonoured();
  void damagedCameraJpegShowsItsDamage();
  void damagedFilesNeverCrash();
  void removesOnlyInsideThumbsFolder();
  void thumberReportsEachRequestOnce();
};

void ThumbJobTest::fitting_data() {
  QTest::addColumn<QSize>("size");
  QTest::addColumn<QSize>("target");
  QTest::addColumn<QSize>("fitted");
  QTest::newRow("landscape 4:3") << QSize(4000, 3000) << kMedium << QSize(180, 135);
  QTest::newRow("portrait 3:4") << QSize(3000, 4000) << kMedium << QSize(101, 135);
  QTest::newRow("small enlarged") << QSize(100, 50) << kMedium << QSize(180, 90);
  QTest::newRow("width decides exactly") << QSize(55, 36) << QSize(90, 67) << QSize(90, 58);
  QTest::newRow("exact division") << QSize(720, 540) << QSize(360, 270) << QSize(360, 270);
  QTest::newRow("equal sizes") << QSize(90, 67) << QSize(90, 67) << QSize(90, 67);
  QTest::newRow("one pixel high") << QSize(10000, 1) << kMedium << QSize(180, 1);
  QTest::newRow("one pixel wide") << QSize(1, 10000) << kMedium << QSize(1, 135);
  QTest::newRow("huge") << QSize(65535, 65535) << QSize(360, 270) << QSize(270, 270);
  QTest::newRow("empty picture") << QSize(0, 100) << kMedium << QSize();
  QTest::newRow("empty target") << QSize(100, 100) << QSize(0, 0) << QSize();
}

void ThumbJobTest::fitting() {
  QFETCH(QSize, size);
  QFETCH(QSize, target);
  QFETCH(QSize, fitted);
  QCOMPARE(thumbFitSize(size, target), fitted);
}

void ThumbJobTest::placeInCell() {
  QCOMPARE(thumbPlaceInCell(QSize(101, 135), kMedium), QRect(39, 0, 101, 135));
  QCOMPARE(thumbPlaceInCell(QSize(180, 90), kMedium), QRect(0, 22, 180, 90));
  // a picture larger than its cell (made for another size) is shrunk, not left overlapping
  QCOMPARE(thumbPlaceInCell(QSize(360, 270), kMedium), QRect(0, 0, 180, 135));
  QCOMPARE(thumbPlaceInCell(QSize(), kMedium), QRect());
}

void ThumbJobTest::exifDate_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QDateTime>("date");
  const QDateTime none;
  QTest::newRow("valid") << "2013:07:04 12:30:05"
                         << QDateTime(QDate(2013, 7, 4), QTime(12, 30, 5), Qt::LocalTime);
  QTest::newRow("camera without clock") << "0000:00:00 00:00:00" << none;
  QTest::newRow("month 13") << "2013:13:04 12:30:05" << none;
  QTest::newRow("hour 25") << "2013:07:04 25:30:05" << none;
  QTest::newRow("garbage") << "yesterday at noon" << none;
  QTest::newRow("five numbers") << "2013:07:04 12:30" << none;
  QTest::newRow("blank") << "                   " << none;
}

void ThumbJobTest::exifDate() {
  QFETCH(QString, text);
  QFETCH(QDateTime, date);
  if (!date.isValid()) QTest::ignoreMessage(QtDebugMsg, qPrintable("Invalid date: " + text));
  const QDateTime parsed = pictureMetaParseDate(text);
  QCOMPARE(parsed, date);
  QCOMPARE(parsed.isNull(), !date.isValid());
}

void ThumbJobTest::pictureNames() {
  const char *pictures[] = {"a.jpg", "B.JPEG", "c.tif", "d.tiff", "e.png", "f.gif",
                            "g.bmp", "h.psd",  "i.cr2", "j.NEF",  "k.dng", "l.arw",
                            "m.orf", "n.rw2",  "o.raf", "p.crw",  "q.mrw", "r.x3f",
                            "s.srf", "t.mos",  "u.dcr", "v.fff"};
  for (const char *name : pictures) QVERIFY2(Thumber::canThumbnail(name), name);
  // Movies and recordings have previews too (their first picture, a note).
  const char *media[] = {"a.mov", "b.mp4", "c.avi", "d.mp3", "e.wav", "f.mts", "g.MXF", "h.ogg"};
  for (const char *name : media) QVERIFY2(Thumber::canThumbnail(name), name);
  const char *others[] = {"g", "h.jpg.txt", "i.xmp", "j.thm.txt"};
  for (const char *name : others) QVERIFY2(!Thumber::canThumbnail(name), name);
  QVERIFY(thumbJobIsRawName("x.CR2"));
  QVERIFY(!thumbJobIsRawName("x.tif"));
}

// The movies and recordings the engine finds, made by ffmpeg: a movie's first picture at its
// stored size, a recording's note picture, durations and titles; a damaged movie says so.
void ThumbJobTest::moviesAndRecordings() {
  struct Case {
    const char *file;
    bool movie;       // a picture of 96 x 64 (the 3GP clip: 176 x 144)
    qint64 seconds;
    const char *title;
  };
  const Case cases[] = {
      {"clip.mov", true, 1, ""},       {"clip.mp4", true, 1, "Beach / Day"},
      {"faststart.mp4", true, 1, ""},  {"clip.3gp", true, 1, ""},
      {"clip.avi", true, 1, ""},       {"clip.mpg", true, 1, ""},
      {"clip.m2ts", true, 2, ""},      {"clip.ts", true, 2, ""},
      {"clip.mxf", true, 1, ""},       {"tone.wav", false, 1, ""},
      {"song.m4a", false, 2, "Song"},  {"song.ogg", false, 3, "Ogg Title"},
      {"tag23.mp3", false, 12, "Tagged"},
  };
  QTemporaryDir dir;
  for (const Case &c : cases) {
    const QString path = QStringLiteral(LV_TEST_AV_DIR "/") + c.file;
    QVERIFY2(QFileInfo::exists(path), c.file);
    const ThumberResult r = thumbJobDecode(path, kMedium);
    QVERIFY2(!r.picture.isNull(), c.file);
    QVERIFY2(qAbs(r.info.duration - c.seconds) <= 1, qPrintable(QStringLiteral("%1: %2 s").arg(c.file).arg(r.info.duration)));
    QCOMPARE(r.info.title, QString::fromUtf8(c.title));
    if (c.movie) {
      const QSize stored = QByteArray(c.file).endsWith(".3gp") ? QSize(176, 144) : QSize(96, 64);
      QCOMPARE(QSize(r.info.width, r.info.height), stored);
      // shown with square pixels: the 3GP clip's are 12:11, so it fills the cell
      QCOMPARE(r.picture.size(), stored.width() == 176 ? kMedium : thumbFitSize(stored, kMedium));
    } else {
      QCOMPARE(r.picture.size(), kMedium);  // the note picture fills the cell
    }
  }
  // A movie whose data is gone (its index says there is a picture, but zeros follow): no
  // picture, and it says it could not be decoded; garbage under a movie name likewise.
  QFile clip(QStringLiteral(LV_TEST_AV_DIR "/clip.avi"));
  QVERIFY(clip.open(QIODevice::ReadOnly));
  QByteArray bytes = clip.readAll();
  bytes.replace(4096, bytes.size() - 4096, QByteArray(bytes.size() - 4096, '\0'));
  for (const QByteArray &damaged : {bytes, QByteArray(20000, '\x5a')}) {
    const QString path = dir.filePath("damaged.avi");
    QVERIFY(fxWrite(path, damaged));
    const ThumberResult r = thumbJobDecode(path, kMedium);
    QVERIFY(r.picture.isNull());
    QVERIFY(r.info.undecodable);
  }
}

// A movie too large to copy out is read where it lies: a clip whose media data is grown by a
// gigabyte of zeros (its index at the end, or at the start) gives the same picture and
// duration from a few blocks of its head, its index and its first picture, never the whole.
void ThumbJobTest::largeMovieIsReadWhereItLies() {
  const qint64 grown = qint64(1) << 30;
  for (const char *file : {"clip.mp4", "faststart.mp4", "clip.mov"}) {
    QFile clip(QStringLiteral(LV_TEST_AV_DIR "/") + file);
    QVERIFY(clip.open(QIODevice::ReadOnly));
    QByteArray bytes = clip.readAll();
    // The zeros go in at the end of the media data box, whose length grows by as much.
    qint64 at = bytes.size();
    for (qint64 p = 0; p + 8 <= bytes.size();) {
      const quint32 n = qFromBigEndian<quint32>(bytes.constData() + p);
      if (n < 8) break;
      if (bytes.mid(p + 4, 4) == "mdat") {
        at = p + n;
        qToBigEndian<quint32>(quint32(n + grown), bytes.data() + p);
      }
      p += n;
    }
    const qint64 size = bytes.size() + grown;
    qint64 reads = 0;
    const MovieReadFn read = [&](qint64 offset, char *buffer, qint64 length) -> qint64 {
      ++reads;
      const qint64 n = std::min(length, size - offset);
      for (qint64 i = 0; i < n; ++i) {
        const qint64 o = offset + i;
        buffer[i] = o < at ? bytes[o] : o < at + grown ? '\0' : bytes[o - grown];
      }
      return n;
    };
    qint64 bytesRead = 0;
    const MoviePreview viaReader = moviePreviewReadFrom(read, size, file, kMedium, qint64(64) << 20, &bytesRead);
    const MoviePreview onDisk = moviePreviewRead(clip.fileName(), kMedium);
    QVERIFY2(!viaReader.image.isNull(), file);
    QCOMPARE(viaReader.image.size(), onDisk.image.size());
    QCOMPARE(QSize(viaReader.width, viaReader.height), QSize(onDisk.width, onDisk.height));
    QCOMPARE(viaReader.durationSeconds, onDisk.durationSeconds);
    QVERIFY2(bytesRead <= qint64(8) << 20, qPrintable(QStringLiteral("%1: %2 bytes").arg(file).arg(bytesRead)));
    QVERIFY(reads > 0);

    // A card that fails every read, or a budget too small for anything: nothing decodes, nothing breaks.
    const MovieReadFn failing = [](qint64, char *, qint64) -> qint64 { return -1; };
    QVERIFY(moviePreviewReadFrom(failing, size, file, kMedium).image.isNull());
    QVERIFY(moviePreviewReadFrom(read, size, file, kMedium, 1000).image.isNull());
    const ThumberResult r = thumbJobFromReader(failing, size, file, kMedium);
    QVERIFY(r.picture.isNull());
    QVERIFY(r.info.undecodable);
  }
}

void ThumbJobTest::decode() {
  const QSize unknown(-1, -1);
  const QByteArray dated = fxExifPayload("2013:07:04 12:30:05", 0);
  const QByteArray jpeg = fxJpeg(fxPicture(QSize(800, 600)), false, dated);
  const QByteArray large = fxJpeg(fxPicture(QSize(1600, 1200)), false, dated);
  QByteArray movie(4096, '\x5A');
  movie.replace(0, 12,
                QByteArray("\0\0\0\x18"
                           "ftypqt  ",
                           12));

  const std::vector<DecodeCase> cases = {
      {"baseline jpeg",
       "a.jpg",
       fxJpeg(fxPicture(QSize(800, 600))),
       kMedium,
       {180, 135},
       {800, 600},
       false},
      {"portrait jpeg",
       "b.jpg",
       fxJpeg(fxPicture(QSize(600, 800))),
       kMedium,
       {101, 135},
       {600, 800},
       false},
      {"jpeg with date", "c.jpg", jpeg, kMedium, {180, 135}, {800, 600}, true},
      {"progressive jpeg with date",
       "d.jpg",
       fxJpeg(fxPicture(QSize(640, 480)), true, dated),
       kMedium,
       {180, 135},
       {640, 480},
       true},
      {"jpeg small size", "e.jpg", jpeg, QSize(90, 67), {89, 67}, {800, 600}, true},
      {"jpeg large size", "f.jpg", jpeg, QSize(360, 270), {360, 270}, {800, 600}, true},
      {"jpeg without clock",
       "g.jpg",
       fxJpeg(fxPicture(QSize(640, 480)), false, fxExifPayload("0000:00:00 00:00:00", 0)),
       kMedium,
       {180, 135},
       {640, 480},
       false},
      {"png enlarged",
       "h.png",
       fxEncoded(fxPicture(QSize(100, 50)), "png"),
       kMedium,
       {180, 90},
       {100, 50},
       false},
      {"gif", "i.gif", fxGif(), kMedium, {180, 135}, {4, 3}, false},
      {"bmp",
       "j.bmp",
       fxEncoded(fxPicture(QSize(64, 64)), "bmp"),
       kMedium,
       {135, 135},
       {64, 64},
       false},
      {"tiff",
       "k.tif",
       fxEncoded(fxPicture(QSize(640, 480)), "tif"),
       kMedium,
       {180, 135},
       {640, 480},
       false},
      {"dng with jpeg preview",
       "l.dng",
       fxDng(QSize(64, 48), QSize(320, 240)),
       kMedium,
       {180, 135},
       {64, 48},
       true},
      {"dng developed",
       "m.dng",
       fxDng(QSize(64, 48), QSize()),
       kMedium,
       {180, 135},
       {64, 48},
       true},
      {"raw content under a tiff name",
       "n.tif",
       fxDng(QSize(64, 48), QSize(320, 240)),
       kMedium,
       {180, 135},
       {64, 48},
       true},
      {"jpeg under a raw name", "o.cr2", jpeg, kMedium, {180, 135}, {800, 600}, true},
      {"junk", "p.jpg", QByteArray(5000, '\x33'), kMedium, {}, unknown, false},
      {"movie", "q.mov", movie, kMedium, {}, unknown, false},
      {"empty file", "r.jpg", QByteArray(), kMedium, {}, unknown, false},
      {"jpeg cut in its header", "s.jpg", jpeg.left(300), kMedium, {}, unknown, false},
      // what decodes is shown, the rest grey (below)
      {"jpeg cut in its picture data", "t.jpg", jpeg.left(jpeg.size() / 2), kMedium, {180, 135},
       {800, 600}, true},
      {"jpeg padded with zeros", "u.jpg", jpeg + QByteArray(700, '\0'), kMedium, {180, 135},
       {800, 600}, true},
      // large enough for the DC decoder at every size
      {"camera-sized jpeg", "v.jpg", large, kMedium, {180, 135}, {1600, 1200}, true},
      {"camera-sized jpeg, large size", "w.jpg", large, QSize(360, 270), {360, 270},
       {1600, 1200}, true},
      {"camera-sized progressive jpeg", "x.jpg",
       fxJpeg(fxPicture(QSize(1600, 1200)), true, dated), kMedium, {180, 135}, {1600, 1200},
       true},
  };

  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString thumbs = dir.filePath("thumbs");
  QVERIFY(QDir().mkpath(thumbs));
  const QDateTime when(QDate(2013, 7, 4), QTime(12, 30, 5), Qt::LocalTime);
  for (const DecodeCase &c : cases) {
    const QString path = thumbs + "/" + c.fileName;
    QVERIFY(fxWrite(path, c.bytes));
    const ThumberResult result = thumbJobRun(path, c.target, thumbs);
    QVERIFY2(!QFile::exists(path), c.name);
    QCOMPARE(result.picture.size(), c.picture);
    QVERIFY2(result.picture.isNull() == c.picture.isEmpty(), c.name);
    if (!c.picture.isEmpty()) QCOMPARE(result.picture.toImage().size(), c.picture);
    QCOMPARE(QSize(result.info.width, result.info.height), c.dimensions);
    QVERIFY2(result.info.date.isValid() == c.dated, c.name);
    if (c.dated) QCOMPARE(result.info.date, when);
  }
  QVERIFY(QDir(thumbs).isEmpty());

  // A photo cut short, alone or running on into empty card space: its top as it was, its
  // missing bottom a flat grey.
  for (const QByteArray &tail : {QByteArray(), QByteArray(64 * 1024, '\0')}) {
    const QString cutPath = thumbs + "/cut.jpg";
    QVERIFY(fxWrite(cutPath, jpeg.left(jpeg.size() / 2) + tail));
    const QImage cut = thumbJobDecode(cutPath, kMedium).picture.toImage();
    QVERIFY(!cut.isNull());
    const QColor bottom = cut.pixelColor(cut.width() / 2, cut.height() - 2);
    QVERIFY2(qAbs(bottom.red() - bottom.green()) < 6 && qAbs(bottom.green() - bottom.blue()) < 6,
             qPrintable(bottom.name()));
    QVERIFY(cut.pixelColor(cut.width() / 2, 2) != bottom);
  }
}

void ThumbJobTest::orientationIsHonoured() {
  // The red marker sits at the stored top-left corner. EXIF orientation 6 (turn 90 degrees
  // clockwise to view) brings it to the top-right; the dimensions stay the stored ones. The
  // larger picture goes through the DC decoder, the smaller one through Qt's reader.
  QTemporaryDir dir;
  const QString path = dir.filePath("rotated.jpg");
  for (const QSize stored : {QSize(800, 600), QSize(1600, 1200)}) {
    QVERIFY(fxWrite(path, fxJpeg(fxPicture(stored), false, fxExifPayload({}, 6))));
    const ThumberResult rotated = thumbJobDecode(path, kMedium);
    QCOMPARE(rotated.picture.size(), QSize(101, 135));
    QCOMPARE(QSize(rotated.info.width, rotated.info.height), stored);
    const QImage image = rotated.picture.toImage();
    QVERIFY(isRedCorner(image, true));
    QVERIFY(!isRedCorner(image, false));

    QVERIFY(fxWrite(path, fxJpeg(fxPicture(stored), false, fxExifPayload({}, 3))));
    const QImage upsideDown = thumbJobDecode(path, kMedium).picture.toImage();
    QCOMPARE(upsideDown.size(), QSize(180, 135));
    QVERIFY(!isRedCorner(upsideDown, false));

    QVERIFY(fxWrite(path, fxJpeg(fxPicture(stored))));
    QVERIFY(isRedCorner(thumbJobDecode(path, kMedium).picture.toImage(), false));
  }
}

void ThumbJobTest::damagedCameraJpegShowsItsDamage() {
  // A carved picture whose second half is another file's data (a fragmented card) but which
  // still ends with an end marker: the preview shows the damage, not a clean picture.
  QTemporaryDir dir;
  const QString path = dir.filePath("spliced.jpg");
  const QByteArray clean = fxJpeg(fxPicture(QSize(1600, 1200)), false,
                                  fxExifPayload("2013:07:04 12:30:05", 1));
  QVERIFY(fxWrite(path, clean));
  const QImage intact = thumbJobDecode(path, kMedium).picture.toImage();
  QCOMPARE(intact.size(), QSize(180, 135));
  const QByteArray foreign = fxJpeg(fxPhotoLike(QSize(1600, 1200), 3));
  QVERIFY(fxWrite(path, clean.left(clean.size() / 2) + foreign.mid(foreign.size() / 2)));
  const ThumberResult damaged = thumbJobDecode(path, kMedium);
  if (damaged.picture.isNull()) return;  // "No Preview Available" is the truth as well
  const QImage shown = damaged.picture.toImage();
  const QRect lowerHalf(0, 90, 180, 45);
  const QColor a = averageColor(intact, lowerHalf), b = averageColor(shown, lowerHalf);
  const int gap = std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                  std::abs(a.blue() - b.blue());
  QVERIFY2(gap > 30, qPrintable(QString("the lower half looks intact (%1)").arg(gap)));
}

void ThumbJobTest::damagedFilesNeverCrash() {
  // Cut and scrambled copies of every kind of file the decoders and the EXIF and raw
  // libraries read: no crash, no hang, at most a null preview.
  const QByteArray exif = fxExifPayload("2013:07:04 12:30:05", 6);
  const std::vector<std::pair<QString, QByteArray>> seeds = {
      {"a.jpg", fxJpeg(fxPicture(QSize(160, 120)), false, exif)},
      {"b.jpg", fxJpeg(fxPicture(QSize(160, 120)), true, exif)},
      {"c.dng", fxDng(QSize(32, 24), QSize(160, 120))},
      {"d.dng", fxDng(QSize(32, 24), QSize())},
      {"e.tif", fxEncoded(fxPicture(QSize(64, 48)), "tif")},
      {"f.png", fxEncoded(fxPicture(QSize(64, 48)), "png")},
      {"g.gif", fxGif()},
  };
  QTemporaryDir dir;
  QRandomGenerator random(13);
  QElapsedTimer timer;
  timer.start();
  for (const auto &[name, seed] : seeds) {
    const QString path = dir.filePath(name);
    for (int round = 0; round < 24; ++round) {
      QByteArray bytes = seed;
      if (round % 3 == 0) {
        bytes.truncate(int(random.bounded(qint64(bytes.size()))));
      } else {
        const int flips = 1 + int(random.bounded(8));
        for (int i = 0; i < flips && !bytes.isEmpty(); ++i)
          bytes[int(random.bounded(qint64(bytes.size())))] = char(random.bounded(256));
      }
      QVERIFY(fxWrite(path, bytes));
      const ThumberResult result = thumbJobDecode(path, kMedium);
      if (!result.picture.isNull()) {
        QVERIFY(result.picture.size().width() <= kMedium.width());
        QVERIFY(result.picture.size().height() <= kMedium.height());
      }
    }
  }
  QVERIFY2(timer.elapsed() < 120000, "damaged files took minutes");
}

void ThumbJobTest::removesOnlyInsideThumbsFolder() {
  QTemporaryDir dir;
  const QString thumbs = dir.filePath("thumbs");
  QVERIFY(QDir().mkpath(thumbs + "/sub"));
  const QString outside = dir.filePath("user-photo.jpg");
  const QString inside = thumbs + "/sub/copy.jpg";
  QVERIFY(fxWrite(outside, "keep"));
  QVERIFY(fxWrite(inside, "drop"));

  QVERIFY(!thumbJobRemoveInside(outside, thumbs));
  QVERIFY(!thumbJobRemoveInside(thumbs + "/../user-photo.jpg", thumbs));
  QVERIFY(!thumbJobRemoveInside(outside, QString()));
  QVERIFY(!thumbJobRemoveInside(thumbs + "/sub", thumbs));
  QVERIFY(QFile::exists(outside));
  QVERIFY(QDir(thumbs + "/sub").exists());

  // a link inside the folder goes, the file it points to stays
  const QString link = thumbs + "/link.jpg";
  QVERIFY(QFile::link(outside, link));
  QVERIFY(thumbJobRemoveInside(link, thumbs));
  QVERIFY(!QFileInfo(link).isSymLink());
  QVERIFY(QFile::exists(outside));

  QVERIFY(thumbJobRemoveInside(inside, thumbs));
  QVERIFY(!QFile::exists(inside));

  // a job on a file outside the folder decodes it and leaves it in place
  QVERIFY(fxWrite(outside, fxJpeg(fxPicture(QSize(64, 48)))));
  QVERIFY(!thumbJobRun(outside, kMedium, thumbs).picture.isNull());
  QVERIFY(QFile::exists(outside));
}

void ThumbJobTest::thumberReportsEachRequestOnce() {
  QTemporaryDir dir;
  const QString thumbs = dir.filePath("thumbs");
  QVERIFY(QDir().mkpath(thumbs));
  Thumber thumber(180, 135);
  thumber.setThumbsFolder(thumbs);
  QCOMPARE(thumber.size(), kMedium);

  QSet<quintptr> seen;
  int reports = 0, pictures = 0;
  bool onGuiThread = true;
  connect(&thumber, &Thumber::processedFile, this,
          [&](const Thumbnail &picture, const ImageInfo &, void *ctx) {
            ++reports;
            seen.insert(quintptr(ctx));
            pictures += picture.isNull() ? 0 : 1;
            onGuiThread = onGuiThread && QThread::currentThread() == thread();
          });
  const int requests = 6;
  for (int i = 0; i < requests; ++i) {
    const QString path = thumbs + QStringLiteral("/%1.jpg").arg(i);
    // every other file is junk: it still gets its report
    QVERIFY(fxWrite(path, i % 2 ? QByteArray(900, 'x') : fxJpeg(fxPicture(QSize(320, 240)))));
    thumber.processFile(path, reinterpret_cast<void *>(quintptr(100 + i)));
  }
  // a file that no longer exists reports as well
  thumber.processFile(thumbs + "/gone.jpg", reinterpret_cast<void *>(quintptr(100 + requests)));
  QTRY_COMPARE_WITH_TIMEOUT(reports, requests + 1, 60000);
  QTest::qWait(50);
  QCOMPARE(reports, requests + 1);
  QCOMPARE(seen.size(), requests + 1);
  for (int i = 0; i <= requests; ++i) QVERIFY(seen.contains(quintptr(100 + i)));
  QCOMPARE(pictures, requests / 2);
  QVERIFY(onGuiThread);
  QCOMPARE(thumber.jobsRunning(), 0);
  QVERIFY(QDir(thumbs).isEmpty());
}

QTEST_MAIN(ThumbJobTest)
#include "tst_thumbjob.moc"
