// The found files as the card held them (see resultgroups.h).
#include "resultgroups.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <map>
#include <set>

#include "treemodels.h"

namespace {

QString groupTr(const char *text) { return QCoreApplication::translate("ResultGroups", text); }

QString kindTitle(ResultKind kind) {
  switch (kind) {
    case ResultKind::Photo: return groupTr(QT_TRANSLATE_NOOP("ResultGroups", "Photos"));
    case ResultKind::Movie: return groupTr(QT_TRANSLATE_NOOP("ResultGroups", "Movies"));
    case ResultKind::Sound: return groupTr(QT_TRANSLATE_NOOP("ResultGroups", "Sound"));
    default: return groupTr(QT_TRANSLATE_NOOP("ResultGroups", "Other kinds"));
  }
}

bool onCard(const FoundFile &f) { return (f.nodeFlags & VK::kVKNodeFoundFS) != 0; }

}  // namespace

uint32_t resultFlagsForNode(uint32_t nodeFlags) {
  uint32_t out = 0;
  if (nodeFlags & VK::kVKNodeDeleted) out |= kResultDeleted;
  if (nodeFlags & VK::kVKNodeIncomplete) out |= kResultCutShort;
  if (nodeFlags & VK::kVKNodeReassembled) out |= kResultJoined;
  if (nodeFlags & VK::kVKNodeDamaged) out |= kResultDamaged;
  if (nodeFlags & VK::kVKNodeUnreadableParts) out |= kResultUnreadable;
  if (nodeFlags & VK::kVKNodeDisputed) out |= kResultDisputed;
  return out;
}

std::vector<FoundFile> collectFoundFiles(NodeTreeNode *root,
                                         const std::vector<std::string> &extensions) {
  std::vector<FoundFile> out;
  if (!root) return out;
  const std::set<std::string> wanted(extensions.begin(), extensions.end());
  struct Frame {
    TreeNode *node;
    int next;
    QString volume, folder;
  };
  std::vector<Frame> stack{{root, 0, {}, {}}};
  std::set<const TreeNode *> seen{root};
  while (!stack.empty()) {
    Frame &top = stack.back();
    if (top.next >= top.node->loadedChildCount()) {
      stack.pop_back();
      continue;
    }
    auto *child = static_cast<NodeTreeNode *>(top.node->child(top.next++));
    if (!child || !child->node()) continue;
    if (child->isFolder()) {
      // A catalog that lists a folder twice is walked once.
      if (!seen.insert(child).second) continue;
      Frame next{child, 0, top.volume, top.folder};
      if (stack.size() == 1)
        next.volume = child->name();
      else
        next.folder = top.folder.isEmpty() ? child->name() : top.folder + '/' + child->name();
      stack.push_back(std::move(next));
      continue;
    }
    const QString name = child->name();
    const std::string suffix = QFileInfo(name).suffix().toLower().toStdString();
    if (!wanted.empty() && !wanted.count(suffix)) continue;
    const VK::NodeInfo &info = child->node()->info();
    FoundFile f;
    f.node = child;
    f.volume = top.volume;
    f.folder = top.folder;
    f.name = name;
    f.size = child->size();
    f.start = info.extentCount > 0 ? info.extents[0].start : info.start;
    f.nodeFlags = info.flags;
    f.duration = info.duration;
    f.modified = info.modified;
    out.push_back(std::move(f));
  }
  return out;
}

ArrangedResults arrangeResults(std::vector<FoundFile> files) {
  // Where the card's file system has files: a file found by content starting there is one
  // of them, when that file is live or has the same size.
  std::map<qint64, std::vector<const FoundFile *>> cardStarts;
  for (const FoundFile &f : files)
    if (onCard(f) && f.start >= 0) cardStarts[f.start].push_back(&f);
  // A carve the engine marked disputed disagrees with the card's file there: both stay, so
  // that the user sees the two and can choose.
  auto sameAsCardFile = [&](const FoundFile &f) {
    if (onCard(f) || f.start < 0 || (f.nodeFlags & VK::kVKNodeDisputed)) return false;
    auto it = cardStarts.find(f.start);
    if (it == cardStarts.end()) return false;
    for (const FoundFile *c : it->second)
      if (!(c->nodeFlags & VK::kVKNodeDeleted) || c->size == f.size) return true;
    return false;
  };

  std::vector<const FoundFile *> card, other;
  for (const FoundFile &f : files) {
    if (onCard(f))
      card.push_back(&f);
    else if (!sameAsCardFile(f))
      other.push_back(&f);
  }
  // Volumes in the catalog's order; folders and names in a natural order.
  std::map<QString, int> volumeOrder;
  for (const FoundFile *f : card) volumeOrder.emplace(f->volume, int(volumeOrder.size()));
  auto natural = [](const QString &a, const QString &b) {
    const int c = QString::compare(a, b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
  };
  std::stable_sort(card.begin(), card.end(), [&](const FoundFile *a, const FoundFile *b) {
    if (a->volume != b->volume) return volumeOrder[a->volume] < volumeOrder[b->volume];
    if (a->folder != b->folder) return natural(a->folder, b->folder);
    return natural(a->name, b->name);
  });
  // Files found by content: by kind, photos first, each kind in the order found.
  std::stable_sort(other.begin(), other.end(), [](const FoundFile *a, const FoundFile *b) {
    return int(resultKindForName(a->name)) < int(resultKindForName(b->name));
  });

  ArrangedResults out;
  auto add = [&](const FoundFile *f, const QString &group, const QString &cardPath) {
    if (out.groups.empty() || out.groups.back().title != group)
      out.groups.push_back({group, int(out.files.size()), 0});
    out.groups.back().count++;
    ResultInfo info;
    info.name = f->name;
    info.size = f->size;
    info.cardPath = cardPath;
    info.flags = resultFlagsForNode(f->nodeFlags);
    info.duration = f->duration;
    info.kind = resultKindForName(f->name);
    // The card's date of the file: the date it gets when recovered, until a photo's own
    // capture date is read with its preview.
    if (!cardPath.isEmpty() && f->modified > 0)
      info.date = QDateTime::fromSecsSinceEpoch(f->modified);
    out.files.push_back(*f);
    out.infos.push_back(std::move(info));
  };
  for (const FoundFile *f : card) {
    const QString where = f->folder.isEmpty() ? groupTr(QT_TRANSLATE_NOOP("ResultGroups", "(top folder)"))
                                              : f->folder;
    add(f, QStringLiteral("%1: %2").arg(f->volume, where),
        f->folder.isEmpty() ? f->name : f->folder + '/' + f->name);
  }
  for (const FoundFile *f : other)
    add(f,
        groupTr(QT_TRANSLATE_NOOP("ResultGroups", "Other files found: %1"))
            .arg(kindTitle(resultKindForName(f->name))),
        {});
  return out;
}
