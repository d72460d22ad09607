// The places of the result views and of the preview maker in the main window.
//
// The window fills a thumbnail page and a list page with ResultView objects and makes its
// previews through a PreviewMaker; both are interfaces, so that tests can put scripted
// stand-ins in their places. The program's own are the grid and list of thumbnails/ and
// the Thumber, which decodes on Qt's thread pool.
#pragma once

#include <QBitArray>
#include <QHash>
#include <QSize>
#include <functional>
#include <memory>

#include "compactpicture.h"
#include "front/vkengine.h"
#include "imageinfo.h"
#include "listview.h"
#include "resultinfo.h"
#include "thumber.h"
#include "thumbsview.h"

class EngineApi;

class ResultView {
 public:
  virtual ~ResultView() = default;
  virtual QWidget *widget() = 0;
  virtual void clearItems() = 0;
  virtual void setItemSize(QSize size) = 0;
  virtual void addItem(const Thumbnail &picture, const ResultInfo &info) = 0;
  virtual void setItem(int index, const Thumbnail &picture, const ImageInfo &info) = 0;
  virtual Thumbnail picture(int index) const = 0;
  virtual int count() const = 0;
  virtual QList<int> markedIndices() const = 0;
  // Sets every mark from the bits, without calling the marks handler.
  virtual void setMarks(const QBitArray &marks) = 0;
  virtual void scrollToTop() = 0;
  // Called after the user changed a mark.
  virtual void setMarksChangedHandler(std::function<void()> handler) = 0;
  // Groups of items under a title (the grid shows them; the list need not).
  virtual void setSections(const std::vector<ThumbsView::Section> &) {}
  // Hides the items whose bit is set; their marks stay.
  virtual void setHiddenItems(const QBitArray &) {}
  // Called when the user opens an item (double-click, Enter).
  virtual void setOpenHandler(std::function<void(int)>) {}
  virtual void setFocusIndex(int) {}
  virtual int focusIndex() const { return -1; }
};

// The grid of previews in the thumbnail page.
class ThumbsResultView : public ThumbsView, public ResultView {
  Q_OBJECT
 public:
  explicit ThumbsResultView(QWidget *parent = nullptr);
  QWidget *widget() override { return this; }
  void clearItems() override { clear(); }
  void setItemSize(QSize size) override { ThumbsView::setItemSize(size.width(), size.height()); }
  void addItem(const Thumbnail &picture, const ResultInfo &info) override {
    ThumbsView::addItem(picture, info);
  }
  void setItem(int index, const Thumbnail &picture, const ImageInfo &info) override {
    setPicture(index, picture, info);
  }
  Thumbnail picture(int index) const override { return ThumbsView::picture(index); }
  int count() const override { return itemCount(); }
  QList<int> markedIndices() const override { return ThumbsView::markedIndices(); }
  void setMarks(const QBitArray &marks) override { ThumbsView::setMarks(marks); }
  void scrollToTop() override;
  void setMarksChangedHandler(std::function<void()> handler) override;
  void setSections(const std::vector<ThumbsView::Section> &sections) override {
    ThumbsView::setSections(sections);
  }
  void setHiddenItems(const QBitArray &hidden) override { ThumbsView::setHiddenItems(hidden); }
  void setOpenHandler(std::function<void(int)> handler) override { opened_ = std::move(handler); }
  void setFocusIndex(int index) override { ThumbsView::setFocusIndex(index); }
  int focusIndex() const override { return ThumbsView::focusIndex(); }

 private:
  std::function<void()> marksChanged_;
  std::function<void(int)> opened_;
};

// The rows of the list page.
class ListResultView : public ListView, public ResultView {
  Q_OBJECT
 public:
  explicit ListResultView(QWidget *parent = nullptr);
  QWidget *widget() override { return this; }
  void clearItems() override { clear(); }
  void setItemSize(QSize size) override { ListView::setItemSize(size.width(), size.height()); }
  void addItem(const Thumbnail &picture, const ResultInfo &info) override {
    ListView::addItem(picture, info);
  }
  void setItem(int index, const Thumbnail &picture, const ImageInfo &info) override {
    setPicture(index, picture, info);
  }
  Thumbnail picture(int index) const override { return ListView::picture(index); }
  int count() const override { return itemCount(); }
  QList<int> markedIndices() const override { return ListView::markedIndices(); }
  void setMarks(const QBitArray &marks) override { ListView::setMarks(marks); }
  void scrollToTop() override;
  void setMarksChangedHandler(std::function<void()> handler) override;
  void setSections(const std::vector<ThumbsView::Section> &sections) override {
    ListView::setSections(sections);
  }
  void setHiddenItems(const QBitArray &hidden) override { ListView::setHiddenItems(hidden); }
  void setOpenHandler(std::function<void(int)> handler) override { opened_ = std::move(handler); }
  void setFocusIndex(int index) override { ListView::setFocusIndex(index); }
  int focusIndex() const override { return ListView::focusIndex(); }

 private:
  std::function<void()> marksChanged_;
  std::function<void(int)> opened_;
};

// Makes previews of extracted files. Each processFile yields one processedFile carrying the
// same item index, unless cancel() came in between.
class PreviewMaker : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void setSize(QSize size) = 0;
  virtual QSize size() const = 0;
  virtual bool accepts(const VK::Node &node) const = 0;
  // The folder the extracted copies lie in; only files there are deleted after decoding.
  virtual void setThumbsFolder(const QString &folder) = 0;
  // Decodes the file (then deletes it) and emits processedFile for index; a null picture
  // when the file is no picture.
  virtual void processFile(const QString &path, int index) = 0;
  // Makes the preview of a found file straight from the card, with no copy (a movie too large
  // to copy out); true when it took the file, which then yields one processedFile.
  virtual bool processNode(const VK::Node &node, int index) {
    Q_UNUSED(node);
    Q_UNUSED(index);
    return false;
  }
  // Drops every preview still being made: their processedFile never comes.
  virtual void cancel() = 0;

 signals:
  void processedFile(const Thumbnail &picture, const ImageInfo &info, int index);
};

// The program's preview maker over the Thumber.
class ThumberPreviewMaker : public PreviewMaker {
  Q_OBJECT
 public:
  // engine: where large movies are read from without a copy (none: they are left out).
  explicit ThumberPreviewMaker(QObject *parent = nullptr, EngineApi *engine = nullptr);
  ~ThumberPreviewMaker() override;
  void setSize(QSize size) override { thumber_.setSize(size.width(), size.height()); }
  QSize size() const override { return thumber_.size(); }
  bool accepts(const VK::Node &node) const override;
  void setThumbsFolder(const QString &folder) override { thumber_.setThumbsFolder(folder); }
  void processFile(const QString &path, int index) override;
  bool processNode(const VK::Node &node, int index) override;
  void cancel() override { pending_.clear(); }

 private:
  struct ReadGate;
  Thumber thumber_;
  EngineApi *engine_;
  std::shared_ptr<ReadGate> gate_;
  QHash<quintptr, int> pending_;  // request token -> item index
  quintptr nextToken_ = 0;
};
