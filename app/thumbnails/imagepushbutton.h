// ImagePushButton: the flat picture buttons of the bottom bar, the picture above an 8-point
// caption. Pressed, the button shows its "Pressed" picture (the icon's selected mode) or its
// picture darkened; disabled, its picture lightened.
#pragma once

#include <QPixmap>
#include <QPushButton>

class ImagePushButton : public QPushButton {
  Q_OBJECT
 public:
  explicit ImagePushButton(QWidget *parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QFont captionFont() const;
  QSize contentSize() const;
  QPixmap normalPixmap() const;
  QPixmap pressedPixmap() const;
  QPixmap disabledPixmap() const;
  // The normal picture with a colour laid over its opaque pixels, cached per picture.
  QPixmap tintedPixmap(const QColor &tint, qint64 *cacheKey, QPixmap *cache) const;

  mutable qint64 pressedKey_ = 0;
  mutable QPixmap pressed_;
  mutable qint64 disabledKey_ = 0;
  mutable QPixmap disabled_;
};
