// Preview generator (see thumber.h).
#include "thumber.h"

#include "moviethumb.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include "thumbjob.h"

// Registers ImageInfo and Thumbnail with Qt's meta-type system so that processedFile can also be
// connected to receivers on other threads through a queued connection.
Thumber::Thumber(int width, int height, QObject *parent) : QObject(parent), size_(width, height) {
  qRegisterMetaType<ImageInfo>();
  qRegisterMetaType<Thumbnail>();
}

Thumber::~Thumber() {
  // Jobs still running finish on the pool; their watchers go with this object, so no
  // report reaches a deleted receiver.
}

void Thumber::setSize(int width, int height) { size_ = QSize(width, height); }

void Thumber::setThumbsFolder(const QString &folder) { thumbsFolder_ = folder; }

bool Thumber::canThumbnail(const QString &fileName) {
  return thumbJobIsPictureName(fileName) || movieThumbIsMediaName(fileName);
}

// The watcher is a child of this object and reports on its thread. running_ is raised before the
// future is handed over and lowered before the report is emitted, so a slot reading jobsRunning
// already sees this job as finished. deleteLater is used because the watcher is still inside its
// own finished signal.
void Thumber::watch(QFuture<ThumberResult> future, void *ctx) {
  auto *watcher = new QFutureWatcher<ThumberResult>(this);
  connect(watcher, &QFutureWatcher<ThumberResult>::finished, this, [this, watcher, ctx] {
    const ThumberResult result = watcher->result();
    watcher->deleteLater();
    --running_;
    emit processedFile(result.picture, result.info, ctx);
  });
  ++running_;
  watcher->setFuture(std::move(future));
}

void Thumber::processReader(MovieReadFn read, qint64 size, const QString &name, void *ctx) {
  // size_ is copied when the job starts, which is why setSize only affects later jobs.
  watch(QtConcurrent::run(thumbJobFromReader, std::move(read), size, name, size_), ctx);
}

void Thumber::processFile(const QString &path, void *ctx) {
  // thumbsFolder_ is also copied here; changing it afterwards does not change which file this job
  // deletes.
  watch(QtConcurrent::run(thumbJobRun, path, size_, thumbsFolder_), ctx);
}
