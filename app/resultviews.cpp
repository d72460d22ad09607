// The result views and the preview maker of the main window (see resultviews.h).
#include "resultviews.h"

#include <QScrollBar>
#include <algorithm>
#include <cstring>
#include <mutex>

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

// The engine as the preview jobs read it: one read at a time, and none once the preview maker
// is gone (a job may still be running on the pool then).
struct ThumberPreviewMaker::ReadGate {
  std::mutex mutex;
  EngineApi *engine = nullptr;
};

ThumberPreviewMaker::ThumberPreviewMaker(QObject *parent, EngineApi *engine)
    : PreviewMaker(parent), thumber_(180, 135), engine_(engine), gate_(std::make_shared<ReadGate>()) {
  gate_->engine = engine;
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

namespace {

// Movies and recordings up to this size are copied out for their preview; larger ones are read
// where they lie, only the parts their container points to.
constexpr int64_t kMediaCopyLimit = int64_t(512) << 20;

bool readInPlace(const VK::Node &node) {
  return movieThumbIsMediaName(fromCx(node.name())) && node.info().size > kMediaCopyLimit;
}

}  // namespace

ThumberPreviewMaker::~ThumberPreviewMaker() {
  std::lock_guard<std::mutex> lock(gate_->mutex);
  gate_->engine = nullptr;
}

bool ThumberPreviewMaker::accepts(const VK::Node &node) const {
  const QString name = fromCx(node.name());
  if (!Thumber::canThumbnail(name)) return false;
  return !readInPlace(node) || engine_ != nullptr;
}

bool ThumberPreviewMaker::processNode(const VK::Node &node, int index) {
  if (!engine_ || !readInPlace(node)) return false;
  const quintptr token = ++nextToken_;
  pending_.insert(token, index);
  MovieReadFn read = [gate = gate_, node = VK::Node(node)](qint64 offset, char *buffer, qint64 length) -> qint64 {
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (!gate->engine) return -1;
    const QByteArray bytes = gate->engine->readNodeRange(node, offset, length);
    if (bytes.isEmpty()) return -1;
    const qint64 n = std::min<qint64>(length, bytes.size());
    memcpy(buffer, bytes.constData(), size_t(n));
    return n;
  };
  thumber_.processReader(std::move(read), node.info().size, fromCx(node.name()), reinterpret_cast<void *>(token));
  return true;
}

void ThumberPreviewMaker::processFile(const QString &path, int index) {
  const quintptr token = ++nextToken_;
  pending_.insert(token, index);
  thumber_.processFile(path, reinterpret_cast<void *>(token));
}
