// The result views and the preview maker of the main window (see resultviews.h).
#include "resultviews.h"

#include <QScrollBar>

#include "engineapi.h"
#include "moviethumb.h"
#include "treemodels.h"



ThumbsResultView::ThumbsResultView(QWidget *parent) : ThumbsView(parent) {
  setFrameShape(QFrame::NoFrame);
  connect(this, &ThumbsView::selectionChanged, this, [this] {
    if (marksChanged_) marksChanged_();
  });
  connect(this, &ThumbsView::opened, this, [this](int index) {
    if (opened_) opened_(index);
  });
}

void ThumbsResultView::scrollToTop() { verticalScrollBar()->setValue(0); }

void ThumbsResultView::setMarksChangedHandler(std::function<void()> handler) {
  marksChanged_ = std::move(handler);
}

ListResultView::ListResultView(QWidget *parent) : ListView(parent) {
  setFrameShape(QFrame::NoFrame);
  ResultInfo::setSizeFormatter(formatSize);
  connect(this, &ListView::selectionChanged, this, [this] {
    if (marksChanged_) marksChanged_();
  });
  connect(this, &ListView::opened, this, [this](int index) {
    if (opened_) opened_(index);
  });
}

void ListResultView::scrollToTop() { verticalScrollBar()->setValue(0); }

void ListResultView::setMarksChangedHandler(std::function<void()> handler) {
  marksChanged_ = std::move(handler);
}

ThumberPreviewMaker::ThumberPreviewMaker(QObject *parent)
    : PreviewMaker(parent), thumber_(180, 135) {
  connect(&thumber_, &Thumber::processedFile, this,
          [this](const Thumbnail &picture, const ImageInfo &info, void *ctx) {
            const auto token = reinterpret_cast<quintptr>(ctx);
            auto found = pending_.find(token);
            if (found == pending_.end()) return;  // cancelled: the copy is gone all the same
            const int index = found.value();
            pending_.erase(found);
            emit processedFile(picture, info, index);
          });
}

bool ThumberPreviewMaker::accepts(const VK::Node &node) const {
  const QString name = fromCx(node.name());
  if (!Thumber::canThumbnail(name)) return false;
  // A movie is copied out whole before its first picture is read: huge ones are left out.
  constexpr int64_t kMediaPreviewLimit = int64_t(512) << 20;
  return !movieThumbIsMediaName(name) || node.info().size <= kMediaPreviewLimit;
}

void ThumberPreviewMaker::processFile(const QString &path, int index) {
  const quintptr token = ++nextToken_;
  pending_.insert(token, index);
  thumber_.processFile(path, reinterpret_cast<void *>(token));
}
