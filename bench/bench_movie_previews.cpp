// Movie previews: the first picture of a 1080p H.264 MP4 (as cameras write them: the index
// after the data), fitted into a medium preview cell, beside the ffmpeg program taking the
// same first frame from the same file (`ffmpeg -ss 0 -i FILE -frames:v 1`).
//
//   bench_movie_previews [ROUNDS]
//
// The clip is made once with ffmpeg (testsrc2, 10 s, 1920x1080, 30 frames/s, x264, GOP 30) in
// the system's temporary folder; the target is at most 100 ms per preview.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "moviethumb.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool run(const QStringList &arguments) {
  QProcess p;
  p.start(QStringLiteral("ffmpeg"), arguments);
  return p.waitForFinished(300000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
    std::fprintf(stderr, "bench_movie_previews: needs the ffmpeg program (apt-get install ffmpeg)\n");
    return 77;
  }
  const QString clip = QDir::temp().filePath(QStringLiteral("lv-bench-1080p.mp4"));
  if (!QFileInfo::exists(clip) &&
      !run({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10",
            "-c:v", "libx264", "-preset", "medium", "-g", "30", "-pix_fmt", "yuv420p", clip})) {
    std::fprintf(stderr, "bench_movie_previews: ffmpeg could not make %s\n", qPrintable(clip));
    return 1;
  }
  const QString frame = QDir::temp().filePath(QStringLiteral("lv-bench-frame.png"));
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    QElapsedTimer t;
    t.start();
    const MoviePreview preview = moviePreviewRead(clip, QSize(180, 135));
    ours.push_back(t.nsecsElapsed() / 1e6);
    if (preview.image.isNull()) {
      std::fprintf(stderr, "bench_movie_previews: no picture decoded\n");
      return 1;
    }
    t.restart();
    if (!run({"-v", "error", "-y", "-ss", "0", "-i", clip, "-frames:v", "1", frame})) return 1;
    theirs.push_back(t.nsecsElapsed() / 1e6);
  }
  QFile::remove(frame);
  std::printf("1080p H.264 MP4 (%lld bytes), %d rounds, median ms per first picture\n",
              static_cast<long long>(QFileInfo(clip).size()), rounds);
  std::printf("  preview (fitted into 180x135)     %8.1f   target <= 100\n", median(ours));
  std::printf("  ffmpeg -ss 0 -frames:v 1 (PNG)    %8.1f   (process start included)\n",
              median(theirs));
  return 0;
}
