// One preview job: the picture file that the engine copied into the workspace's "thumbs"
// folder is decoded at the size of the preview, its stored dimensions and capture date are
// read, and the copy is deleted. Runs on a worker thread; touches no widget.
#pragma once

#include <QSize>
#include <QString>

#include "compactpicture.h"
#include "imageinfo.h"
#include "moviethumb.h"

struct ThumberResult {
  Thumbnail picture;  // null when nothing could be decoded
  ImageInfo info;
};

// Whether a found file of this name is a picture worth copying out for a preview. (Movies and
// recordings are previewed too, through moviethumb.h, when small enough to copy.)
bool thumbJobIsPictureName(const QString &fileName);

// Whether the name carries the extension of a camera raw format.
bool thumbJobIsRawName(const QString &fileName);

// Decodes the file at path into a preview fitted into target, then deletes the file when it
// lies inside thumbsFolder (nothing outside that folder is ever deleted).
ThumberResult thumbJobRun(const QString &path, QSize target, const QString &thumbsFolder);

// The preview of a movie or recording that stays where it is (on the card), read through
// read (see moviePreviewReadFrom); name gives its kind.
ThumberResult thumbJobFromReader(const MovieReadFn &read, qint64 size, const QString &name, QSize target);

// The decoding of thumbJobRun without the deletion.
ThumberResult thumbJobDecode(const QString &path, QSize target);

// Deletes the file at path when it lies inside folder; returns whether it did.
bool thumbJobRemoveInside(const QString &path, const QString &folder);
