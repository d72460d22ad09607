// The places of the result views and of the preview maker in the main window.
//
// The window fills a thumbnail page and a list page with ResultView objects and makes its
// previews through a PreviewMaker; both are interfaces so that the richer thumbnail views can
// take these places without changes to the window. The simple implementations below are a
// checkable icon grid and list over QListWidget, and a decoder that scales pictures with
// QImageReader on Qt's thread pool.
#pragma once

#include <QDateTime>
#include <QFutureWatcher>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QSize>
#include <functional>

#include "front/vkengine.h"

// What is known of a found picture: its name and size from the catalog, its dimensions and
// date once a preview was made.
struct ResultInfo {
  QString name;
  qint64 size = 0;
  QSize dimensions;  // invalid when unknown
  QDateTime date;    // invalid when unknown
};

struct ImageInfo {
  QSize dimensions;
  QDateTime date;
};

class ResultView {
 public:
  virtual ~ResultView() = default;
  virtual QWidget *widget() = 0;
  virtual void clearItems() = 0;
  virtual void setItemSize(QSize size) = 0;
  virtual void addItem(const QPixmap &picture, const ResultInfo &info) = 0;
  virtual void setItem(int index, const QPixmap &picture, const ImageInfo &info) = 0;
  virtual int count() const = 0;
  virtual QList<int> markedIndices() const = 0;
  // Sets every mark from the bits, without calling the marks handler.
  virtual void setMarks(const QBitArray &marks) = 0;
  virtual void scrollToTop() = 0;
  // Called after the user changed a mark.
  virtual void setMarksChangedHandler(std::function<void()> handler) = 0;
};

// Checkable items over a QListWidget: an icon grid (thumbnails) or rows with details (list).
class SimpleResultView : public QListWidget, public ResultView {
  Q_OBJECT
 public:
  enum Kind { Thumbnails, Details };
  explicit SimpleResultView(Kind kind, QWidget *parent = nullptr);

  QWidget *widget() override { return this; }
  void clearItems() override;
  void setItemSize(QSize size) override;
  void addItem(const QPixmap &picture, const ResultInfo &info) override;
  void setItem(int index, const QPixmap &picture, const ImageInfo &info) override;
  int count() const override { return QListWidget::count(); }
  QList<int> markedIndices() const override;
  void setMarks(const QBitArray &marks) override;
  void scrollToTop() override { QListWidget::scrollToTop(); }
  void setMarksChangedHandler(std::function<void()> handler) override;

 private:
  QString detailText(int index) const;
  Kind kind_;
  QSize itemSize_{180, 135};
  std::vector<ResultInfo> infos_;
  std::function<void()> marksChanged_;
  bool quiet_ = false;
  Qt::CheckState pressedState_ = Qt::Unchecked;
};

// Makes the preview of one extracted file at a time.
class PreviewMaker : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void setSize(QSize size) = 0;
  virtual QSize size() const = 0;
  virtual bool accepts(const VK::Node &node) const = 0;
  // Decodes the file (then deletes it) and emits processedFile; a null picture when the file
  // is no picture.
  virtual void processFile(const QString &path) = 0;
  // Drops a preview still being made: its processedFile never comes.
  virtual void cancel() = 0;

 signals:
  void processedFile(const QPixmap &picture, const ImageInfo &info);
};

class SimplePreviewMaker : public PreviewMaker {
  Q_OBJECT
 public:
  explicit SimplePreviewMaker(QObject *parent = nullptr);
  void setSize(QSize size) override { size_ = size; }
  QSize size() const override { return size_; }
  bool accepts(const VK::Node &node) const override;
  void processFile(const QString &path) override;
  void cancel() override;

 private:
  struct Result {
    QImage image;
    ImageInfo info;
  };
  QSize size_{180, 135};
  QFutureWatcher<Result> *watcher_ = nullptr;
};
