// The large view (see largeview.h).
#include "largeview.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

// No item is shown until showItem is called. Until then current_ stays -1, so the mark box and
// Space change nothing.
LargeViewDialog::LargeViewDialog(LargeViewSource source, QWidget *parent)
    : QDialog(parent), source_(std::move(source)) {
  setObjectName(QStringLiteral("largeView"));
  setMinimumSize(420, 360);
  picture_ = new QLabel(this);
  picture_->setObjectName(QStringLiteral("largePicture"));
  picture_->setAlignment(Qt::AlignCenter);
  picture_->setMinimumSize(200, 150);
  // The Ignored policy lets the label shrink below its pixmap; otherwise each fitted pixmap would
  // hold the dialog at its size and it could not be made smaller.
  picture_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  picture_->setStyleSheet(QStringLiteral("background: #303030;"));
  details_ = new QLabel(this);
  details_->setObjectName(QStringLiteral("largeDetails"));
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details_->setWordWrap(true);
  mark_ = new QCheckBox(tr("Mark for recovery"), this);
  mark_->setObjectName(QStringLiteral("largeMark"));
  // The box and the buttons take no focus, so the arrow keys and Space reach keyPressEvent instead
  // of moving focus or pressing a button.
  mark_->setFocusPolicy(Qt::NoFocus);
  previous_ = new QPushButton(tr("Previous"), this);
  next_ = new QPushButton(tr("Next"), this);
  auto *close = new QPushButton(tr("Close"), this);
  for (QPushButton *b : {previous_, next_, close}) b->setFocusPolicy(Qt::NoFocus);
  connect(previous_, &QPushButton::clicked, this, [this] { step(-1); });
  connect(next_, &QPushButton::clicked, this, [this] { step(1); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // clicked fires only on a user's click, not on the setChecked calls in showItem, so showing an
  // item never writes its mark back to the owner.
  connect(mark_, &QCheckBox::clicked, this, [this](bool checked) {
    if (current_ >= 0 && source_.setMarked) source_.setMarked(current_, checked);
  });

  auto *buttons = new QHBoxLayout;
  buttons->addWidget(mark_);
  buttons->addStretch(1);
  buttons->addWidget(previous_);
  buttons->addWidget(next_);
  buttons->addWidget(close);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(picture_, 1);
  layout->addWidget(details_);
  layout->addLayout(buttons);
  // Without a parent the dialog opens at 900×640. With one it opens at 85% of the parent's size,
  // so a 1000×800 window gives 850×680.
  resize(parent ? parent->size() * 0.85 : QSize(900, 640));
}

// Walks from the current item in the given direction, skipping items that isShown rejects; when
// isShown is missing, every item counts as shown. From current_ -1 a forward step starts at 0.
// Returning -1 at either end disables the matching button.
int LargeViewDialog::neighbour(int direction) const {
  const int n = source_.count ? source_.count() : 0;
  for (int i = current_ + direction; i >= 0 && i < n; i += direction)
    if (!source_.isShown || source_.isShown(i)) return i;
  return -1;
}

void LargeViewDialog::showItem(int index) {
  const int n = source_.count ? source_.count() : 0;
  // Any index out of range, and every index when count is missing, leaves the dialog as it was.
  if (index < 0 || index >= n) return;
  current_ = index;
  const ResultInfo info = source_.info ? source_.info(index) : ResultInfo();
  setWindowTitle(info.name);
  // The text is escaped before the newlines become <br>; in the other order the <br> tags would
  // themselves be escaped and shown as text.
  QString text = info.toolTip().toHtmlEscaped();
  text.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  details_->setText(text);
  mark_->setChecked(source_.isMarked && source_.isMarked(index));
  previous_->setEnabled(neighbour(-1) >= 0);
  next_->setEnabled(neighbour(1) >= 0);
  updatePicture();
  emit currentChanged(index);
}

void LargeViewDialog::step(int direction) {
  const int to = neighbour(direction);
  if (to >= 0) showItem(to);
}

// The full picture is decoded once per item, at a fixed 2560×1600 request, and is kept in full_ by
// fullIndex_, so a resize only rescales it. The room is capped at 4096 pixels a side.
void LargeViewDialog::updatePicture() {
  const QSize room = picture_->size().boundedTo(QSize(4096, 4096));
  if (fullIndex_ != current_) {
    fullIndex_ = current_;
    const QSize screen(2560, 1600);
    full_ = source_.fullPicture ? source_.fullPicture(current_, screen) : QImage();
  }
  const Thumbnail picture = source_.picture ? source_.picture(current_) : Thumbnail();
  if ((picture.isNull() && full_.isNull()) || room.isEmpty()) {
    shown_ = QPixmap();
    picture_->setPixmap(shown_);
    return;
  }
  // Fitted: as large as the room allows, keeping its shape.
  const QPixmap source = full_.isNull() ? picture.pixmap() : QPixmap::fromImage(full_);
  // Scales in device pixels and then tags the ratio: at ratio 2, a 400×300 label gets an 800×600
  // pixmap drawn as 400×300.
  shown_ = source.scaled(room * devicePixelRatioF(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  shown_.setDevicePixelRatio(devicePixelRatioF());
  picture_->setPixmap(shown_);
}

void LargeViewDialog::keyPressEvent(QKeyEvent *event) {
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
    case Qt::Key_PageUp:
      step(-1);
      return;
    case Qt::Key_Right:
    case Qt::Key_Down:
    case Qt::Key_PageDown:
      step(1);
      return;
    case Qt::Key_Space:
      // setChecked does not emit clicked, so the owner is told once, here, with the new state.
      if (current_ >= 0) {
        mark_->setChecked(!mark_->isChecked());
        if (source_.setMarked) source_.setMarked(current_, mark_->isChecked());
      }
      return;
    default:
      QDialog::keyPressEvent(event);  // Esc closes
  }
}

void LargeViewDialog::resizeEvent(QResizeEvent *event) {
  QDialog::resizeEvent(event);
  // Refits the picture to the new size, but only once an item is shown.
  if (current_ >= 0) updatePicture();
}
