// How the found files are laid out for the user: as the card held them.
//
// Files the card's file system still names come first, grouped by volume and folder, in the
// folders' order and each folder's files by name. Files found by their content alone follow
// under "Other files found", photos first, then movies, sound and the rest. A file found
// both ways is shown once, as the file system names it: a file found by content that starts
// where a live file-system file starts is that file's content (its first cluster belongs to
// that file), and so is one that starts where a deleted file starts and has its size.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "front/vkengine.h"
#include "resultinfo.h"

class NodeTreeNode;

// One found file as read from the catalog.
struct FoundFile {
  NodeTreeNode *node = nullptr;  // the catalog node (may be null in tests)
  QString volume;                // the top-level catalog folder it lies under
  QString folder;                // its folders below that, '/'-separated; empty at the top
  QString name;
  qint64 size = 0;
  qint64 start = -1;             // byte offset of its first byte on the card; -1 unknown
  uint32_t nodeFlags = 0;        // the engine's node flags
  qint64 duration = 0;
  qint64 modified = 0;           // the file system's date, seconds since 1970; 0 unknown
};

struct ResultGroup {
  QString title;   // "NO NAME: DCIM/100CANON", "Other files found: Photos"
  int first = 0;   // the group's first item
  int count = 0;
};

struct ArrangedResults {
  std::vector<FoundFile> files;   // in the order shown
  std::vector<ResultInfo> infos;  // the same order
  std::vector<ResultGroup> groups;
};

// Reads every file under root (a loaded catalog tree) whose suffix is in extensions (lower
// case, no dot; empty takes every file).
std::vector<FoundFile> collectFoundFiles(NodeTreeNode *root,
                                         const std::vector<std::string> &extensions);

ArrangedResults arrangeResults(std::vector<FoundFile> files);

// ResultFlag bits for the engine's node flags.
uint32_t resultFlagsForNode(uint32_t nodeFlags);
