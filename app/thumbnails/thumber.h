// Thumber: makes previews of picture files on Qt's thread pool and reports each one on the
// user-interface thread.
//
// Every processFile yields exactly one processedFile, with the caller's ctx echoed back and a
// null picture when nothing could be decoded. Several jobs may be outstanding at once (the
// main window keeps two in flight: the engine copies the next picture while this one is
// decoded); reports may then arrive in any order, and ctx says which request each one answers.
#pragma once

#include <QFuture>
#include <QObject>
#include <QSize>
#include <QString>

#include "compactpicture.h"
#include "imageinfo.h"
#include "thumbjob.h"

class Thumber : public QObject {
  Q_OBJECT
 public:
  Thumber(int width, int height, QObject *parent = nullptr);
  ~Thumber() override;

  int width() const { return size_.width(); }
  int height() const { return size_.height(); }
  QSize size() const { return size_; }
  // Affects jobs started afterwards.
  void setSize(int width, int height);

  // The folder whose files the jobs may delete after decoding them; files elsewhere are
  // left alone.
  void setThumbsFolder(const QString &folder);
  QString thumbsFolder() const { return thumbsFolder_; }

  // Whether a preview is worth making for a found file of this name (pictures only).
  static bool canThumbnail(const QString &fileName);

  void processFile(const QString &path, void *ctx);
  // A movie or recording of size bytes read through read on the pool, without a copy; the
  // function may be called from the pool's thread until the job reports.
  void processReader(MovieReadFn read, qint64 size, const QString &name, void *ctx);
  int jobsRunning() const { return running_; }

 signals:
  void processedFile(const Thumbnail &picture, const ImageInfo &info, void *ctx);

 private:
  void watch(QFuture<ThumberResult> future, void *ctx);

  QSize size_;
  QString thumbsFolder_;
  int running_ = 0;
};
