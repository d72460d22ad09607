// The preview rate of the main window over a card of 1080p movies: a FAT32 card image holding
// camera clips (1080p H.264 MP4, the index after the data, as cameras write them) in
// DCIM/100CAMERA, scanned by the real engine in the desktop program's main window; from the
// end of the scan to the last movie preview shown. Beside it, on the same clips, the ffmpeg
// program taking each clip's first frame (`ffmpeg -ss 0 -i FILE -frames:v 1`), one clip after
// the other, and the preview job alone.
//
//   bench_movie_card [--clips N] [--seconds S]     (defaults: 12 clips of 10 s)
//
// Needs ffmpeg, mkfs.fat and mtools. The clips and the card go to $LV_BENCH_DIR (default: the
// temporary folder) and are deleted at the end; the card is read once beforehand so that it
// sits in the page cache.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "moviethumb.h"
#include "window_bench.h"

namespace {

bool tool(const QString &program, const QStringList &arguments) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, arguments);
  return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

int main(int argc, char **argv) {
  int clips = 12, seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--clips") && i + 1 < argc) {
      clips = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_movie_card [--clips N] [--seconds S]\n");
      return 2;
    }
  }
  for (const char *program : {"ffmpeg", "mkfs.fat", "mcopy"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
      std::fprintf(stderr, "bench_movie_card: needs %s (ffmpeg, dosfstools, mtools)\n", program);
      return 77;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString base = qEnvironmentVariable("LV_BENCH_DIR", QDir::tempPath());
  QTemporaryDir work(base + "/lv-bench-movie-card-XXXXXX");
  if (!work.isValid()) {
    std::fprintf(stderr, "bench_movie_card: cannot make a folder in %s\n", qPrintable(base));
    return 1;
  }
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(work.filePath("config")));
  QCoreApplication::setOrganizationName("Lumenvault Bench");
  QCoreApplication::setApplicationName("Lumenvault Bench");
  QSettings().setValue(QStringLiteral("GenerateThumbnails"), true);

  // The clips: each its own test pattern, so that no two files are alike.
  QStringList clipPaths;
  qint64 clipBytes = 0;
  for (int i = 0; i < clips; ++i) {
    const QString clip = work.filePath(QStringLiteral("MVI_%1.MP4").arg(i + 1, 4, 10, QLatin1Char('0')));
    const QString source = QStringLiteral("testsrc2=size=1920x1080:rate=30:duration=%1,hue=h=%2")
                               .arg(seconds)
                               .arg(i * 360 / clips);
    if (!tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset",
                         "veryfast", "-g", "30", "-pix_fmt", "yuv420p", clip})) {
      std::fprintf(stderr, "bench_movie_card: ffmpeg could not make %s\n", qPrintable(clip));
      return 1;
    }
    clipPaths << clip;
    clipBytes += QFileInfo(clip).size();
  }
  // The card: FAT32, large enough for the clips and a little more.
  const QString cardPath = work.filePath("card.img");
  const qint64 cardKiB = std::max<qint64>(64 << 10, (clipBytes * 5 / 4) >> 10);
  if (!tool("mkfs.fat", {"-C", "-F", "32", "-n", "CAMERA", cardPath, QString::number(cardKiB)})) return 1;
  qputenv("MTOOLS_SKIP_CHECK", "1");
  if (!tool("mmd", {"-i", cardPath, "::DCIM", "::DCIM/100CAMERA"})) return 1;
  for (const QString &clip : clipPaths)
    if (!tool("mcopy", {"-i", cardPath, clip, "::DCIM/100CAMERA/" + QFileInfo(clip).fileName()})) return 1;
  {
    QFile card(cardPath);  // into the page cache
    card.open(QIODevice::ReadOnly);
    while (!card.read(1 << 20).isEmpty()) {
    }
  }

  // The references, on the same clips: ffmpeg's first frame, and the preview job alone.
  QElapsedTimer timer;
  timer.start();
  const QString frame = work.filePath("frame.png");
  for (const QString &clip : clipPaths)
    if (!tool("ffmpeg", {"-v", "error", "-y", "-ss", "0", "-i", clip, "-frames:v", "1", frame})) return 1;
  const double ffmpegSeconds = timer.nsecsElapsed() / 1e9;
  timer.restart();
  for (const QString &clip : clipPaths) {
    if (moviePreviewRead(clip, QSize(180, 135)).image.isNull()) {
      std::fprintf(stderr, "bench_movie_card: no picture from %s\n", qPrintable(clip));
      return 1;
    }
  }
  const double jobSeconds = timer.nsecsElapsed() / 1e9;

  const windowbench::PreviewRun run = windowbench::runPreviews(cardPath, work.path(), "Lumenvault Bench");
  if (!run.finished) return 1;
  std::printf("Previews of a FAT32 card of %d 1080p H.264 clips of %d s (%lld bytes in all), medium size\n",
              clips, seconds, static_cast<long long>(clipBytes));
  std::printf("  main window, end to end      %8.2f previews/s  (%d items in %.2f s)\n", run.items / run.seconds,
              run.items, run.seconds);
  std::printf("  ffmpeg -ss 0 -frames:v 1     %8.2f clips/s     (one process per clip, start included)\n",
              clips / ffmpegSeconds);
  std::printf("  preview job alone            %8.2f previews/s\n", clips / jobSeconds);
  return 0;
}
