// Fitting arithmetic of previews: a picture's size fitted into a thumbnail cell, and where a
// picture sits inside its cell. Exact integer arithmetic, so that the side that limits the
// fit always gets the full cell length (180 x 135 from 4000 x 3000, 101 x 135 from 3000 x 4000)
// and no side ever becomes 0.
#pragma once

#include <QRect>
#include <QSize>

// size fitted into target with its aspect ratio kept; pictures smaller than the target are
// enlarged. An empty size or target gives an empty size.
QSize thumbFitSize(QSize size, QSize target);

// The rectangle, inside a cell of cellSize at the origin, where a picture of pictureSize is
// drawn: centred, and shrunk to fit when it is larger than the cell (never enlarged).
QRect thumbPlaceInCell(QSize pictureSize, QSize cellSize);
