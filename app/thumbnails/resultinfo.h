// ResultInfo: what the result views say about one found file.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "imageinfo.h"

// What a found file is, by its name's suffix.
enum class ResultKind { Photo = 0, Movie = 1, Sound = 2, Other = 3 };
ResultKind resultKindForName(const QString &name);

// The marks the engine puts on a found file's record.
enum ResultFlag : uint32_t {
  kResultDeleted = 0x1,       // its folder entry was deleted
  kResultCutShort = 0x2,      // found by content, its end never found
  kResultJoined = 0x4,        // found by content, joined from pieces lying apart
  kResultDamaged = 0x8,       // deleted, and some of its clusters are in use again
  kResultUnreadable = 0x10,   // the card could not give some of its sectors (zeros instead)
  kResultDisputed = 0x20,     // its folder entry and the file found by content disagree
};

struct ResultInfo {
  QString name;
  qint64 size = 0;
  int width = -1;  // values below 1 mean unknown
  int height = -1;
  QDateTime date;  // null or invalid when unknown
  // Where the card's file system keeps it ("DCIM/100CANON/IMG_0001.JPG"); empty for files
  // found by their content alone.
  QString cardPath;
  uint32_t flags = 0;      // ResultFlag bits
  qint64 duration = 0;     // seconds of a movie or recording; 0 when unknown
  ResultKind kind = ResultKind::Other;

  // The lines of a list row: file name, where it was, size, dimensions or duration, date.
  QString text() const;
  // Everything known, for a tooltip: the row's lines and what each badge means.
  QString toolTip() const;
  // Short badge texts, one per flag, in the order they are drawn.
  QStringList badges() const;
  // What the scan already knew would keep the file from coming back whole (cut short,
  // overwritten since), one sentence each; empty when nothing is known.
  QStringList damageNotes() const;
  // Cut short, damaged or with unreadable parts: the file will not come back whole.
  bool isDamaged() const { return (flags & (kResultCutShort | kResultDamaged | kResultUnreadable)) != 0; }

  // "1:05", "1:02:03".
  static QString durationText(qint64 seconds);

  // How sizes are written; the program sets the engine's size text, the default is the
  // locale's data size.
  static void setSizeFormatter(std::function<QString(qint64)> formatter);
};
