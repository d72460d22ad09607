// What the media list shares with its I/O and archive files; not for other folders.
#pragma once

#include <mutex>

#include "media/media.h"

// The media lock (see media.cpp): the list, presence, names, links and the characterization
// results.
std::mutex &media_lock();
// Gives a file medium the file object behind a path, closed until media_open. 0 or -1.
int media_set_path(Medium *m, const char *path);
