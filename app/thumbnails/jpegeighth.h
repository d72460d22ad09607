// A JPEG picture at one eighth of its size, from the DC coefficients alone.
//
// At 1/8 a JPEG decoder needs one number per 8 x 8 block: the block's average, which is its
// DC coefficient. A general decoder still decodes every AC coefficient to find where the next
// block starts, and that Huffman pass is nearly all the cost of a preview. This decoder skips
// AC coefficients with one table look-up each (code and value bits at once) and keeps only the
// DC values, which gives the same picture as a decoder's own 1/8 scaling at a fraction of the
// time.
//
// It reads Huffman-coded 8-bit pictures with one scan holding every component (baseline and
// extended sequential: what cameras write), with or without restart markers, grey or YCbCr.
// Anything else (progressive, arithmetic coding, CMYK, several scans) and any damaged data
// give a null result, and the caller decodes the file with a general decoder instead. Card
// data is untrusted: every length and offset is checked, and the compressed data is read
// inside a padded copy of it.
#pragma once

#include <QByteArrayView>
#include <QImage>
#include <QSize>

// The stored size of the JPEG in bytes, from its frame header; an invalid size when the
// header cannot be read or the coding is not one this decoder handles.
QSize jpegEighthStoredSize(QByteArrayView bytes);

// The picture of bytes at ceil(width / 8) x ceil(height / 8), as RGB32 (grey pictures as
// Grayscale8). Null when the coding is not handled or the compressed data is damaged.
QImage jpegEighthDecode(QByteArrayView bytes);
