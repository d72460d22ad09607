// Tests of the DC-only JPEG decoder: the picture it gives beside the JPEG library's own 1/8
// decode of the same file, for the codings cameras write (chroma subsampling, grey, restart
// markers, 16-bit quantisation tables, sizes that are no multiple of a block); the codings it
// leaves to the general decoder; and damaged data, which must give a null picture or a
// picture, never a crash or a read outside the file.
#include <QFile>
#include <QRandomGenerator>
#include <QTest>
#include <cstdio>
#include <jpeglib.h>
#include <vector>

#include "jpegeighth.h"
#include "picture_fixtures.h"

namespace {

// The JPEG library's own decode at 1/8, as RGB32.
QImage ljEighth(const QByteArray &bytes) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(bytes.constData()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d, TRUE);
  d.scale_num = 1;
  d.scale_denom = 8;
  d.out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(&d);
  QImage image(int(d.output_width), int(d.output_height), QImage::Format_RGB32);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = image.scanLine(int(d.output_scanline));
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return image;
}

struct Difference {
  double mean = 0;
  int max = 0;
};

Difference difference(const QImage &a, const QImage &b) {
  Difference d;
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
      for (int e : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) {
        sum += std::abs(e);
        d.max = std::max(d.max, std::abs(e));
      }
    }
  d.mean = sum / (3.0 * x.width() * x.height());
  return d;
}

}  // namespace

class JpegEighthTest : public QObject {
  Q_OBJECT

 private slots:
  void matchesTheLibrary_data();
  void matchesTheLibrary();
  void leavesOtherCodingsAlone();
  void rgbFilesShowTheirColours();
  void damagedDataShowsTheDamage();
  void damagedFilesNeverCrash();
};

void JpegEighthTest::matchesTheLibrary_data() {
  QTest::addColumn<QSize>("size");
  QTest::addColumn<int>("lumaH");
  QTest::addColumn<int>("lumaV");
  QTest::addColumn<bool>("grey");
  QTest::addColumn<int>("restart");
  QTest::addColumn<int>("quality");
  QTest::addColumn<double>("meanLimit");  // mean difference per channel, in levels
  QTest::addColumn<int>("maxLimit");
  // Grey and unsubsampled pictures are decoded exactly as the library does it. Subsampled
  // chroma is taken from the nearest block's DC, where the library develops 4:2:0 chroma
  // from four coefficients; that shows only at the sharp colour edges of the test picture
  // (a mistaken plane or colour conversion differs by tens of levels on average).
  QTest::newRow("4:2:0") << QSize(1001, 667) << 2 << 2 << false << 0 << 90 << 3.0 << 255;
  QTest::newRow("4:2:0, restart every MCU")
      << QSize(640, 480) << 2 << 2 << false << 1 << 90 << 3.0 << 255;
  QTest::newRow("4:2:0, restart every 7 MCUs, odd size")
      << QSize(333, 251) << 2 << 2 << false << 7 << 85 << 3.0 << 255;
  QTest::newRow("4:2:2") << QSize(800, 600) << 2 << 1 << false << 0 << 95 << 1.0 << 255;
  QTest::newRow("4:4:4") << QSize(808, 600) << 1 << 1 << false << 3 << 90 << 0.01 << 1;
  QTest::newRow("4:1:1") << QSize(640, 480) << 4 << 1 << false << 0 << 90 << 1.5 << 255;
  QTest::newRow("grey") << QSize(801, 599) << 1 << 1 << true << 0 << 90 << 0.0 << 0;
  QTest::newRow("grey, restarts") << QSize(640, 480) << 1 << 1 << true << 5 << 75 << 0.0 << 0;
  QTest::newRow("quality 100") << QSize(640, 480) << 2 << 2 << false << 0 << 100 << 3.0 << 255;
  QTest::newRow("one block") << QSize(8, 8) << 1 << 1 << false << 0 << 90 << 0.01 << 1;
}

void JpegEighthTest::matchesTheLibrary() {
  QFETCH(QSize, size);
  QFETCH(int, lumaH);
  QFETCH(int, lumaV);
  QFETCH(bool, grey);
  QFETCH(int, restart);
  QFETCH(int, quality);
  QFETCH(double, meanLimit);
  QFETCH(int, maxLimit);
  FxJpegCoding o;
  o.lumaH = lumaH;
  o.lumaV = lumaV;
  o.grey = grey;
  o.restartInterval = restart;
  o.quality = quality;
  const QByteArray jpeg = fxLibJpeg(fxPhotoLike(size, 5), o);
  QCOMPARE(jpegEighthStoredSize(jpeg), size);
  const QImage mine = jpegEighthDecode(jpeg);
  QVERIFY(!mine.isNull());
  const QImage library = ljEighth(jpeg);
  QCOMPARE(mine.size(), library.size());
  QCOMPARE(mine.size(), QSize((size.width() + 7) / 8, (size.height() + 7) / 8));
  const Difference d = difference(mine, library);
  QVERIFY2(d.mean <= meanLimit && d.max <= maxLimit,
           qPrintable(QString("mean %1, max %2").arg(d.mean).arg(d.max)));
}

void JpegEighthTest::leavesOtherCodingsAlone() {
  // Codings the DC decoder does not read give a null picture, and the caller decodes them with
  // the general decoder.
  const QImage picture = fxPicture(QSize(320, 240));
  FxJpegCoding progressive;
  progressive.progressive = true;
  FxJpegCoding arithmetic;
  arithmetic.arithmetic = true;
  for (const QByteArray &bytes : {fxLibJpeg(picture, progressive), fxLibJpeg(picture, arithmetic),
                                  fxEncoded(picture, "png"), QByteArray("\xFF\xD8\xFF\xD9")}) {
    QVERIFY(!jpegEighthStoredSize(bytes).isValid());
    QVERIFY(jpegEighthDecode(bytes).isNull());
  }
  // 16-bit quantisation tables (extended sequential coding) are read.
  FxJpegCoding coarse;
  coarse.quality = 1;
  coarse.forceBaseline = false;
  const QByteArray extended = fxLibJpeg(picture, coarse);
  QVERIFY(!jpegEighthDecode(extended).isNull());
}

void JpegEighthTest::rgbFilesShowTheirColours() {
  // Files of cjpeg -rgb (no colour transform): an Adobe segment saying so, the blue component
  // subsampled, and no segment at all (the component ids R, G, B tell). Each preview has the
  // library's colours, or is left to the general decoder, which shows it. Subsampled blue is
  // taken from the nearest block's DC as subsampled chroma is; a colour conversion applied by
  // mistake differs by tens of levels.
  const std::pair<const char *, double> files[] = {
      {"rgb.jpg", 0.5}, {"rgb_blue_half.jpg", 6.0}, {"rgb_bare.jpg", 6.0}, {"rgb_progressive.jpg", 0.5}};
  for (const auto &[name, limit] : files) {
    QFile file(QStringLiteral(LV_JPEG_FIXTURES "/") + QLatin1String(name));
    QVERIFY2(file.open(QIODevice::ReadOnly), name);
    const QByteArray jpeg = file.readAll();
    const QImage mine = jpegEighthDecode(jpeg);
    if (mine.isNull()) {
      QVERIFY2(!QImage::fromData(jpeg).isNull(), name);
      continue;
    }
    const QImage library = ljEighth(jpeg);
    QCOMPARE(mine.size(), library.size());
    const Difference d = difference(mine, library);
    QVERIFY2(d.mean <= limit, qPrintable(QString("%1: mean %2").arg(name).arg(d.mean)));
  }
}

void JpegEighthTest::damagedDataShowsTheDamage() {
  // Data that does not decode to the end of the picture (cut, a restart marker lost) gives no
  // picture of its own, so that the general decoder shows the damage.
  FxJpegCoding o;
  o.restartInterval = 4;
  const QByteArray jpeg = fxLibJpeg(fxPhotoLike(QSize(640, 480), 9), o);
  QVERIFY(!jpegEighthDecode(jpeg).isNull());

  const QByteArray cut = jpeg.left(jpeg.size() * 2 / 3) + QByteArray("\xFF\xD9", 2);
  QVERIFY(jpegEighthDecode(cut).isNull());

  QByteArray lostMarker = jpeg;
  const qsizetype marker = lostMarker.indexOf(QByteArray("\xFF\xD3", 2), jpeg.size() / 2);
  QVERIFY(marker > 0);
  lostMarker.remove(marker, 2);
  QVERIFY(jpegEighthDecode(lostMarker).isNull());

  // A Huffman table with more codes of a length than the length holds (three 1-bit codes).
  QByteArray overfull = jpeg;
  const qsizetype table = overfull.indexOf(QByteArray("\xFF\xC4", 2));
  QVERIFY(table > 0);
  const qsizetype counts = table + 5;  // marker, length, class and number
  QVERIFY(overfull[counts] == 0 && quint8(overfull[counts + 2]) >= 3);
  overfull[counts] = 3;
  overfull[counts + 2] = char(overfull[counts + 2] - 3);
  QVERIFY(jpegEighthDecode(overfull).isNull());

  // Another picture's data in place of the first one's second half: whatever decodes is what
  // the library shows too (Huffman codes resynchronise), never a picture of its own.
  const QByteArray other = fxLibJpeg(fxPicture(QSize(640, 480)), o);
  const QByteArray spliced = jpeg.left(jpeg.size() / 2) + other.mid(other.size() / 2);
  const QImage splicedPicture = jpegEighthDecode(spliced);
  if (!splicedPicture.isNull()) QVERIFY(difference(splicedPicture, ljEighth(spliced)).mean < 1);
}

void JpegEighthTest::damagedFilesNeverCrash() {
  FxJpegCoding restarts;
  restarts.restartInterval = 3;
  FxJpegCoding grey;
  grey.grey = true;
  const std::vector<QByteArray> seeds = {
      fxJpeg(fxPhotoLike(QSize(200, 150), 1)),
      fxLibJpeg(fxPhotoLike(QSize(200, 150), 2), restarts),
      fxLibJpeg(fxPhotoLike(QSize(120, 90), 3), grey),
  };
  QRandomGenerator random(8);
  int decoded = 0;
  for (const QByteArray &seed : seeds) {
    for (int round = 0; round < 300; ++round) {
      QByteArray bytes = seed;
      if (round % 4 == 0) {
        bytes.truncate(qsizetype(random.bounded(qint64(bytes.size()))));
      } else {
        const int flips = 1 + int(random.bounded(6));
        for (int i = 0; i < flips; ++i) {
          // the header holds the lengths, counts and tables; hit it as often as the data
          const qint64 span = i % 2 ? qMin<qint64>(bytes.size(), 700) : bytes.size();
          bytes[qsizetype(random.bounded(span))] = char(random.bounded(256));
        }
      }
      const QImage image = jpegEighthDecode(bytes);
      if (!image.isNull()) {
        ++decoded;
        QVERIFY(image.width() >= 1 && image.height() >= 1);
      }
      jpegEighthStoredSize(bytes);
    }
  }
  QVERIFY(decoded > 0);  // some damage leaves a picture that still decodes
}

QTEST_MAIN(JpegEighthTest)
#include "tst_jpegeighth.moc"
