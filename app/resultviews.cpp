// The simple result views and preview maker (see resultviews.h).
#include "resultviews.h"

#include <QBitArray>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLocale>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QtConcurrent/QtConcurrentRun>

#include "engineapi.h"

QString formatSize(qint64 bytes);

namespace {

// Draws a thumbnail with its name below and its mark in the picture's corner: a click
// anywhere on the item toggles the mark (the view does that), so the delegate handles none.
class ThumbnailDelegate : public QStyledItemDelegate {
 public:
  ThumbnailDelegate(QSize *itemSize, QObject *parent)
      : QStyledItemDelegate(parent), itemSize_(itemSize) {}

  void paint(QPainter *painter, const QStyleOptionViewItem &option,
             const QModelIndex &index) const override {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QSize size = *itemSize_;
    const QRect area(option.rect.left() + (option.rect.width() - size.width()) / 2,
                     option.rect.top() + 6, size.width(), size.height());
    const bool marked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const QPixmap picture = icon.pixmap(size, painter->device()->devicePixelRatioF());
    const QSize shown = picture.deviceIndependentSize().toSize().scaled(size, Qt::KeepAspectRatio);
    const QRect pictureRect(area.left() + (area.width() - shown.width()) / 2,
                            area.top() + (area.height() - shown.height()) / 2, shown.width(),
                            shown.height());
    if (marked) {
      painter->setPen(Qt::NoPen);
      painter->setBrush(QColor(47, 142, 0, 60));
      painter->drawRoundedRect(pictureRect.adjusted(-4, -4, 4, 4), 4, 4);
    }
    painter->drawPixmap(pictureRect, picture);
    static const QPixmap check(QStringLiteral(":/thumbCheck.png"));
    const QRect corner(pictureRect.right() - 24, pictureRect.top() + 2, 22, 22);
    if (marked) {
      painter->drawPixmap(corner, check);
    } else if (option.state & QStyle::State_MouseOver) {
      painter->setPen(QPen(QColor(255, 255, 255, 220), 1.5));
      painter->setBrush(QColor(0, 0, 0, 60));
      painter->drawEllipse(corner.adjusted(2, 2, -2, -2));
    }
    const QRect textRect(option.rect.left() + 2, area.bottom() + 6, option.rect.width() - 4,
                         option.fontMetrics.height() + 2);
    painter->setPen(option.palette.color(QPalette::Text));
    const QString name = option.fontMetrics.elidedText(index.data().toString(), Qt::ElideMiddle,
                                                       textRect.width());
    painter->drawText(textRect, Qt::AlignHCenter | Qt::AlignTop, name);
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override {
    return QSize(itemSize_->width() + 16, itemSize_->height() + 14 + option.fontMetrics.height());
  }

  bool editorEvent(QEvent *, QAbstractItemModel *, const QStyleOptionViewItem &,
                   const QModelIndex &) override {
    return false;
  }

 private:
  QSize *itemSize_;
};

}  // namespace

SimpleResultView::SimpleResultView(Kind kind, QWidget *parent)
    : QListWidget(parent), kind_(kind) {
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFrameShape(QFrame::NoFrame);
  if (kind_ == Thumbnails) {
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setSpacing(8);
    setMouseTracking(true);
    setItemDelegate(new ThumbnailDelegate(&itemSize_, this));
  }
  setItemSize(itemSize_);
  connect(this, &QListWidget::itemChanged, this, [this](QListWidgetItem *) {
    if (!quiet_ && marksChanged_) marksChanged_();
  });
  // A click anywhere on an item toggles its mark, not only on the small box.
  connect(this, &QListWidget::itemPressed, this,
          [this](QListWidgetItem *item) { pressedState_ = item->checkState(); });
  connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
    if (item->checkState() != pressedState_) return;  // the box itself was clicked
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  });
}

void SimpleResultView::clearItems() {
  quiet_ = true;
  clear();
  infos_.clear();
  quiet_ = false;
}

void SimpleResultView::setItemSize(QSize size) {
  itemSize_ = size;
  if (kind_ == Thumbnails) {
    setIconSize(size);
    setGridSize(QSize(size.width() + 24, size.height() + 24 + fontMetrics().height()));
  } else {
    QSize icon = size.scaled(48, 36, Qt::KeepAspectRatio);
    setIconSize(icon);
  }
}

QString SimpleResultView::detailText(int index) const {
  const ResultInfo &info = infos_[static_cast<size_t>(index)];
  if (kind_ == Thumbnails) return info.name;
  QStringList parts{info.name, formatSize(info.size)};
  if (info.dimensions.isValid())
    parts << QStringLiteral("%1 × %2").arg(info.dimensions.width()).arg(info.dimensions.height());
  if (info.date.isValid())
    parts << QLocale().toString(info.date, QLocale::ShortFormat);
  return parts.join(QStringLiteral("    "));
}

void SimpleResultView::addItem(const QPixmap &picture, const ResultInfo &info) {
  quiet_ = true;
  infos_.push_back(info);
  auto *item = new QListWidgetItem(QIcon(picture), QString(), this);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  item->setCheckState(Qt::Unchecked);
  item->setText(detailText(QListWidget::count() - 1));
  item->setToolTip(info.name);
  quiet_ = false;
}

void SimpleResultView::setItem(int index, const QPixmap &picture, const ImageInfo &info) {
  QListWidgetItem *found = QListWidget::item(index);
  if (!found) return;
  quiet_ = true;
  ResultInfo &stored = infos_[static_cast<size_t>(index)];
  stored.dimensions = info.dimensions;
  stored.date = info.date;
  found->setIcon(QIcon(picture));
  found->setText(detailText(index));
  quiet_ = false;
}

QList<int> SimpleResultView::markedIndices() const {
  QList<int> marked;
  for (int i = 0; i < QListWidget::count(); ++i)
    if (QListWidget::item(i)->checkState() == Qt::Checked) marked.append(i);
  return marked;
}

void SimpleResultView::setMarks(const QBitArray &marks) {
  quiet_ = true;
  for (int i = 0; i < QListWidget::count(); ++i)
    QListWidget::item(i)->setCheckState(i < marks.size() && marks.testBit(i) ? Qt::Checked
                                                                             : Qt::Unchecked);
  quiet_ = false;
}

void SimpleResultView::setMarksChangedHandler(std::function<void()> handler) {
  marksChanged_ = std::move(handler);
}

// ---- Previews ---------------------------------------------------------------------------------

SimplePreviewMaker::SimplePreviewMaker(QObject *parent) : PreviewMaker(parent) {}

bool SimplePreviewMaker::accepts(const VK::Node &node) const {
  QString suffix = QFileInfo(fromCx(node.name())).suffix().toLower();
  static const QList<QByteArray> formats = QImageReader::supportedImageFormats();
  return formats.contains(suffix.toLatin1()) || suffix == QLatin1String("jpg");
}

void SimplePreviewMaker::processFile(const QString &path) {
  cancel();
  watcher_ = new QFutureWatcher<Result>(this);
  QFutureWatcher<Result> *watcher = watcher_;
  connect(watcher, &QFutureWatcher<Result>::finished, this, [this, watcher] {
    watcher->deleteLater();
    if (watcher != watcher_) return;  // cancelled
    watcher_ = nullptr;
    Result result = watcher->result();
    emit processedFile(result.image.isNull() ? QPixmap() : QPixmap::fromImage(result.image),
                       result.info);
  });
  QSize size = size_;
  watcher->setFuture(QtConcurrent::run([path, size] {
    Result result;
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize full = reader.size();
    if (full.isValid()) {
      result.info.dimensions = full;
      reader.setScaledSize(full.scaled(size, Qt::KeepAspectRatio));
    }
    result.image = reader.read();
    if (result.image.isNull()) result.info = ImageInfo();
    QFile::remove(path);
    return result;
  }));
}

void SimplePreviewMaker::cancel() {
  if (watcher_) {
    watcher_->disconnect(this);
    QFutureWatcher<Result> *old = watcher_;
    watcher_ = nullptr;
    connect(old, &QFutureWatcher<Result>::finished, old, &QObject::deleteLater);
  }
}
