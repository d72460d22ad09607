// Reading a picture straight at the size of its preview, turned upright.
#pragma once

#include <QImage>
#include <QImageReader>
#include <QSize>

// Reads the picture of reader fitted into target after the EXIF orientation (1..8) is
// applied; a JPEG is decoded at 1/2, 1/4 or 1/8 of its size inside the decoder, never below
// the fitted size, and the rest is scaled smoothly. *stored receives the stored size (before
// orientation) when the reader knows it. A null image when nothing decodes.
QImage scaledRead(QImageReader &reader, QSize target, int orientation, QSize *stored);

// The picture turned upright for an EXIF orientation 1..8.
QImage applyOrientation(const QImage &image, int orientation);
