// The preview pipeline: after a scan, copies each found picture out of the card and hands the
// copy to the preview maker, two deep (the engine copies one file while the one before is
// decoded), strictly in the order of the items.
//
// The engine holds at most one single-node recovery at a time; the window tells the pipeline
// when the copy it asked for has ended (extracted). A copy that ends after the previews were
// dropped is deleted. Previews end with finished(), once nothing is queued, copied or decoded.
#pragma once

#include <QObject>
#include <QString>
#include <deque>

#include "resultviews.h"

class EngineApi;
class NodeTreeNode;

class PreviewPipeline : public QObject {
  Q_OBJECT
 public:
  struct Item {
    NodeTreeNode *node;
    int index;
  };

  PreviewPipeline(EngineApi *engine, QObject *parent = nullptr);

  void setMaker(PreviewMaker *maker);
  PreviewMaker *maker() const { return maker_; }

  // Makes previews of items into the thumbnails folder, one copy at a time.
  void start(std::deque<Item> items, const QString &thumbsFolder);
  // The user's Stop: queued items give up their previews at once; the copy and the decodes
  // under way still land on their items.
  void stop();
  // Drops everything: queued items, decodes; a copy under way is deleted when it ends.
  void drop();

  // True from start until finished or dropped.
  bool active() const { return active_; }
  bool stopping() const { return stopping_; }
  // True while the engine copies a file for a preview (even one dropped since).
  bool copying() const { return copyingIndex_ >= 0; }
  // The item whose copy the engine is making, or -1.
  int copyingIndex() const { return copyingIndex_; }
  // The copy asked for has ended; path is empty when nothing was copied.
  void extracted(const QString &path);

 signals:
  // A preview for the item; a null picture when there is none.
  void previewReady(int index, const Thumbnail &picture, const ImageInfo &info);
  void finished();

 private:
  void next();
  void processedFile(const Thumbnail &picture, const ImageInfo &info, int index);

  EngineApi *engine_;
  PreviewMaker *maker_ = nullptr;
  std::deque<Item> queue_;
  QString folder_;
  bool active_ = false;
  bool stopping_ = false;
  int copyingIndex_ = -1;  // the item whose copy the engine is making
  bool copyStale_ = false; // that copy belongs to previews since dropped
  int decoding_ = 0;       // previews handed to the maker, not yet reported
};
