// Placeholder pictures shown in a preview's place ("Loading Preview", "No Preview Available").
#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

// A grey cell of size with text centred in it: the largest font from 8 to 29 points at which
// the text fits on one line, or 8 points wrapped at word boundaries when nothing fits.
// The pixmap has devicePixelRatio pixels per point, so that it stays sharp on dense screens.
QPixmap makePlaceholder(QSize size, const QString &text, qreal devicePixelRatio = 1.0);
