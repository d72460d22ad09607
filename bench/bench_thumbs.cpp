// Preview benchmark, each figure beside its reference measured in the same run.
//   - A 12 MP JPEG (4000 x 3000, EXIF, photo-like noise): the preview job (scaled decode, EXIF,
//     fitting, compact storage) at the three sizes, beside a full decode of the same file and
//     Qt's JPEG reader alone at 1/8 (goal: <= 30 ms at the medium size); the same for a 4:2:2
//     JPEG with restart markers, the coding of many cameras.
//   - A raw with an embedded JPEG (DNG, 1616 x 1080 preview over a 4000 x 3000 raw): the
//     preview job, beside developing the same raw at half size (goal: <= 50 ms).
//   - The result views with 10,000 items: adding them to each view (goal: <= 100 ms), a full
//     relayout after a size change (goal: <= 30 ms), a mark click with the other view brought
//     in line and both repainted (goal: <= 20 ms).
//   - Memory: bytes a large preview holds, projected for 16,000 pictures (goal: well under
//     2 GB), beside the 32-bit pixmaps the views would otherwise keep.
// Median of several runs; files go to $LV_BENCH_DIR (default: the temp folder).
#include <QApplication>
#include <QBitArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMouseEvent>
#include <QScrollBar>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "listview.h"
#include "picture_fixtures.h"
#include "placeholder.h"
#include "rawthumb.h"
#include "thumbjob.h"
#include "thumbsview.h"

namespace {

double medianMs(int runs, const std::function<void()> &work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer timer;
    timer.start();
    work();
    times.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}


void row(const char *what, double ms, const char *reference, double refMs, const char *goal) {
  std::printf("  %-44s %8.1f ms   | %-30s %8.1f ms   (%s)\n", what, ms, reference, refMs, goal);
}

// The preview job on one JPEG, beside a full decode and Qt's JPEG reader alone at 1/8.
void benchJpegFile(const QString &path, bool allSizes) {
  const double full = medianMs(5, [&] { QImage(path).isNull(); });
  const double eighth = medianMs(9, [&] {
    QImageReader reader(path);
    reader.setQuality(49);
    reader.setScaledSize(QSize(500, 375));
    reader.read().isNull();
  });
  const double medium = medianMs(9, [&] { thumbJobDecode(path, QSize(180, 135)); });
  row("preview, medium 180 x 135", medium, "full decode", full, "goal <= 30 ms");
  row("preview, medium 180 x 135", medium, "the JPEG decoder alone at 1/8", eighth, "");
  if (!allSizes) return;
  const double large = medianMs(9, [&] { thumbJobDecode(path, QSize(360, 270)); });
  const double small = medianMs(9, [&] { thumbJobDecode(path, QSize(90, 67)); });
  row("preview, large 360 x 270", large, "full decode", full, "");
  row("preview, small 90 x 67", small, "full decode", full, "");
}

void benchJpeg(const QString &dir) {
  // 4:2:0 as Qt writes it, without restart markers
  const QString path = dir + "/photo-12mp.jpg";
  fxWrite(path, fxJpeg(fxPhotoLike(QSize(4000, 3000), 7), false,
                       fxExifPayload("2013:07:04 12:30:05", 1)));
  std::printf("12 MP JPEG, 4:2:0 (%lld bytes)\n", static_cast<long long>(QFileInfo(path).size()));
  benchJpegFile(path, true);
  // 4:2:2 with a restart marker after every row of blocks, as many cameras write
  const QString camera = dir + "/camera-12mp.jpg";
  FxJpegCoding coding;
  coding.lumaH = 2;
  coding.lumaV = 1;
  coding.restartInterval = 4000 / 16;
  coding.quality = 92;
  fxWrite(camera, fxLibJpeg(fxPhotoLike(QSize(4000, 3000), 8), coding));
  std::printf("12 MP JPEG, 4:2:2 with restart markers (%lld bytes)\n",
              static_cast<long long>(QFileInfo(camera).size()));
  benchJpegFile(camera, false);
  const ThumberResult result = thumbJobDecode(path, QSize(360, 270));
  const double held = double(result.picture.storedBytes());
  const double pixmap = 360.0 * 270 * 4;
  std::printf("  large preview held in %.0f bytes; 16,000 of them: %.2f GB (32-bit pixmaps: %.2f GB)\n",
              held, held * 16000 / 1e9, pixmap * 16000 / 1e9);
}

void benchRaw(const QString &dir) {
  const QString path = dir + "/raw-12mp.dng";
  fxWrite(path, fxDng(QSize(4000, 3000), QSize(1616, 1080)));
  std::printf("12 MP raw with an embedded JPEG (%lld bytes)\n",
              static_cast<long long>(QFileInfo(path).size()));
  const double preview = medianMs(7, [&] { thumbJobDecode(path, QSize(180, 135)); });
  const QString bare = dir + "/raw-12mp-bare.dng";
  fxWrite(bare, fxDng(QSize(4000, 3000), QSize()));
  const double developed = medianMs(3, [&] { rawPreviewRead(bare, QSize(180, 135)); });
  row("preview from the embedded JPEG", preview, "developed at half size", developed,
      "goal <= 50 ms");
  QFile::remove(bare);
}

void benchViews() {
  constexpr int kItems = 10000;
  const QPixmap placeholder = makePlaceholder(QSize(180, 135), "Loading Preview");
  ThumbsView grid;
  ListView list;
  for (QGraphicsView *view : {static_cast<QGraphicsView *>(&grid), static_cast<QGraphicsView *>(&list)}) {
    view->resize(1000, 700);
    view->show();
  }
  grid.setItemSize(180, 135);
  list.setItemSize(180, 135);
  QApplication::processEvents();
  std::printf("Result views, %d items\n", kItems);

  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kItems; ++i) grid.addItem(placeholder);
  const double addGrid = timer.nsecsElapsed() / 1e6;
  timer.restart();
  for (int i = 0; i < kItems; ++i)
    list.addItem(placeholder, ResultInfo{QStringLiteral("IMG_%1.JPG").arg(i), 2500000, -1, -1, {}, {}});
  const double addList = timer.nsecsElapsed() / 1e6;
  // reference: the same number of bare items in a plain scene
  QGraphicsScene plain;
  timer.restart();
  for (int i = 0; i < kItems; ++i) plain.addPixmap(placeholder)->setPos(i % 5 * 188, i / 5 * 143);
  const double addPlain = timer.nsecsElapsed() / 1e6;
  QApplication::processEvents();
  row("adding to the grid", addGrid, "plain scene of pixmap items", addPlain, "goal <= 100 ms");
  row("adding to the list", addList, "plain scene of pixmap items", addPlain, "goal <= 100 ms");

  bool large = false;
  const double relayoutGrid = medianMs(5, [&] {
    large = !large;
    grid.setItemSize(large ? 360 : 180, large ? 270 : 135);
  });
  const double relayoutList = medianMs(5, [&] {
    large = !large;
    list.setItemSize(large ? 360 : 180, large ? 270 : 135);
  });
  grid.setItemSize(180, 135);
  list.setItemSize(180, 135);
  const double moveAll = medianMs(5, [&] {
    const auto items = plain.items();
    for (QGraphicsItem *item : items) item->setPos(item->pos() + QPointF(1, 0));
  });
  row("grid relayout on a size change", relayoutGrid, "moving every plain item", moveAll,
      "goal <= 30 ms");
  row("list relayout on a size change", relayoutList, "moving every plain item", moveAll,
      "goal <= 30 ms");

  grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum() / 2);
  QApplication::processEvents();
  const QPoint centre = grid.viewport()->rect().center();
  const double click = medianMs(9, [&] {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(centre), grid.viewport()->mapToGlobal(QPointF(centre)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid.viewport(), &press);
    list.setMarks(grid.marks());
    grid.viewport()->repaint();
    list.viewport()->repaint();
  });
  const double repaintOnly = medianMs(9, [&] {
    grid.viewport()->repaint();
    list.viewport()->repaint();
  });
  row("mark click, both views in line and painted", click, "repainting both views", repaintOnly,
      "goal <= 20 ms");
}

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString base = qEnvironmentVariable("LV_BENCH_DIR", QDir::tempPath());
  QTemporaryDir dir(base + "/lv-bench-thumbs-XXXXXX");
  if (!dir.isValid()) {
    std::fprintf(stderr, "bench_thumbs: cannot make a folder in %s\n", qPrintable(base));
    return 1;
  }
  benchJpeg(dir.path());
  benchRaw(dir.path());
  benchViews();
  return 0;
}
