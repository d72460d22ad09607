// End-to-end preview benchmark: the desktop program's main window over the real engine, on a
// card image of 12 MP JPEGs (photo-like noise, EXIF) read once beforehand so that it sits in
// the page cache. From the end of the scan to the last preview on screen, the engine copies
// each picture into the workspace and the preview maker decodes it, two deep. Printed beside
// the preview job alone on the same picture (the decoding ceiling).
// Goal: at least 20 previews a second. The card goes to $LV_BENCH_DIR (default: the temp
// folder) and is deleted at the end. Options: --pictures N (default 40).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "picture_fixtures.h"
#include "thumbjob.h"
#include "window_bench.h"

int main(int argc, char **argv) {
  int pictures = 40;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pictures") && i + 1 < argc) {
      pictures = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_previews [--pictures N]\n");
      return 2;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString base = qEnvironmentVariable("LV_BENCH_DIR", QDir::tempPath());
  QTemporaryDir work(base + "/lv-bench-previews-XXXXXX");
  if (!work.isValid()) {
    std::fprintf(stderr, "bench_previews: cannot make a folder in %s\n", qPrintable(base));
    return 1;
  }
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(work.filePath("config")));
  QCoreApplication::setOrganizationName("Lumenvault Bench");
  QCoreApplication::setApplicationName("Lumenvault Bench");
  QSettings().setValue(QStringLiteral("GenerateThumbnails"), true);

  // The card: the same 12 MP photo at sector boundaries, with gaps between.
  const QByteArray jpeg =
      fxJpeg(fxPhotoLike(QSize(4000, 3000), 11), false, fxExifPayload("2013:07:04 12:30:05", 1));
  const QString cardPath = work.filePath("card.img");
  {
    QFile card(cardPath);
    if (!card.open(QIODevice::WriteOnly)) return 1;
    const QByteArray gap(8192 + (512 - jpeg.size() % 512) % 512, '\0');
    card.write(QByteArray(65536, '\0'));
    for (int i = 0; i < pictures; ++i) {
      card.write(jpeg);
      card.write(gap);
    }
    card.write(QByteArray(65536, '\0'));
  }
  {
    QFile card(cardPath);  // into the page cache
    card.open(QIODevice::ReadOnly);
    while (!card.read(1 << 20).isEmpty()) {
    }
  }
  const QString one = work.filePath("one.jpg");
  fxWrite(one, jpeg);
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < 5; ++i) thumbJobDecode(one, QSize(180, 135));
  const double decodeMs = timer.nsecsElapsed() / 1e6 / 5;

  const windowbench::PreviewRun run = windowbench::runPreviews(cardPath, work.path(), "Lumenvault Bench");
  if (!run.finished) return 1;
  const double rate = run.items / run.seconds;
  const double perItem = 1000.0 * run.seconds / run.items;
  std::printf("Previews of %d 12 MP JPEGs (%lld bytes each), medium size\n", run.items,
              static_cast<long long>(jpeg.size()));
  std::printf("  end to end, two deep        %8.1f previews/s  (%6.1f ms each)  goal >= 20/s\n", rate,
              perItem);
  std::printf("  preview job alone           %8.1f previews/s  (%6.1f ms each)\n", 1000.0 / decodeMs,
              decodeMs);
  return 0;
}
