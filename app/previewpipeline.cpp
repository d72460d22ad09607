// The preview pipeline (see previewpipeline.h).
#include "previewpipeline.h"

#include <QFileInfo>

#include "engineapi.h"
#include "thumbjob.h"
#include "treemodels.h"

PreviewPipeline::PreviewPipeline(EngineApi *engine, QObject *parent)
    : QObject(parent), engine_(engine) {}

void PreviewPipeline::setMaker(PreviewMaker *maker) {
  // Only this pipeline's connections to the old maker are cut, so the old maker's reports stop
  // reaching it.
  if (maker_) disconnect(maker_, nullptr, this, nullptr);
  maker_ = maker;
  connect(maker_, &PreviewMaker::processedFile, this, &PreviewPipeline::processedFile);
}

void PreviewPipeline::start(std::deque<Item> items, const QString &thumbsFolder) {
  // Ends any earlier run first: its queue and decodes go, and a copy still under way is marked
  // stale so its file is deleted when extracted reports it.
  drop();
  queue_ = std::move(items);
  folder_ = thumbsFolder;
  maker_->setThumbsFolder(folder_);
  active_ = true;
  stopping_ = false;
  next();
}

void PreviewPipeline::stop() {
  if (!active_) return;
  stopping_ = true;
  next();
}

void PreviewPipeline::drop() {
  queue_.clear();
  if (maker_) maker_->cancel();
  decoding_ = 0;
  active_ = false;
  stopping_ = false;
  if (copyingIndex_ >= 0) copyStale_ = true;
}

void PreviewPipeline::next() {
  if (!active_) return;
  if (stopping_) {
    for (const Item &item : queue_) emit previewReady(item.index, {}, {});
    queue_.clear();
  }
  // At most one engine copy and two decodes at a time. While a copy is under way no later item
  // starts, which keeps previews in item order. Example: two movies read in place raise decoding_
  // to 2, and the loop waits for processedFile.
  while (!queue_.empty() && copyingIndex_ < 0 && decoding_ < 2) {
    const Item item = queue_.front();
    queue_.pop_front();
    if (!item.node->node()) {
      emit previewReady(item.index, {}, {});
      continue;
    }
    // A movie too large to copy out is read where it lies.
    if (maker_->processNode(*item.node->node(), item.index)) {
      ++decoding_;
      continue;
    }
    copyingIndex_ = item.index;
    engine_->recoverNode(*item.node->node(), folder_);
  }
  // The run is over only when nothing is queued, copied or decoded.
  if (queue_.empty() && copyingIndex_ < 0 && decoding_ == 0) {
    active_ = false;
    stopping_ = false;
    emit finished();
  }
}

void PreviewPipeline::extracted(const QString &path) {
  // Read and cleared first, so the next() below may start another copy.
  const int index = copyingIndex_;
  const bool stale = copyStale_;
  copyingIndex_ = -1;
  copyStale_ = false;
  const bool copied = !path.isEmpty() && QFileInfo(path).isFile();
  // Inactive also covers a run that finished or was dropped while the copy was made.
  if (stale || !active_) {
    // Previews were dropped while this copy was made: it only goes away.
    if (copied) thumbJobRemoveInside(path, folder_);
    return;
  }
  if (copied) {
    ++decoding_;
    maker_->processFile(path, index);
  } else {
    emit previewReady(index, {}, {});
  }
  next();
}

void PreviewPipeline::processedFile(const Thumbnail &picture, const ImageInfo &info, int index) {
  if (!active_) return;
  // A report from a decode begun before a drop and a new start would otherwise take the count
  // below zero.
  if (decoding_ > 0) --decoding_;
  emit previewReady(index, picture, info);
  next();
}
