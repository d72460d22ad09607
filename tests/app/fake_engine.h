// A scripted engine and dialog service for the desktop program's tests.
//
// FakeEngine answers every EngineApi call from tables the test fills (cards, scans, catalog
// children) and records each call as a line ("startDeepScan", "recoverNode 5 /tmp/x" ...).
// Its marks are kept per key and propagated down to loaded children and up as partial states,
// as the engine does, so the catalog model can be checked through its public face. Posting a
// notification goes through the program's own observer, exactly as the engine's centre would.
//
// ScriptedDialogs records every message and answers from a queue (default: the first button,
// or -1 when the box has none).
#pragma once

#include <QStringList>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "dialogs.h"
#include "engineapi.h"

// Builds nodes and disks for tests, then stands in for the engine and the dialogs. FakeEngine's
// public fields are the tables a test fills and reads back. Each overridden call either returns a
// field, appends a line to calls, or both. Marks are stored by key: markNodes writes a mark down
// through the children table, then walks parentOf upward and recomputes each ancestor.
// refreshNodeSelection and copyChildren copy those marks into node flags. Observers are kept in
// registration order, and post calls each one whose name matches.
inline std::shared_ptr<VK::Node> make_node(uint64_t key, const char *name, bool folder,
                                           int64_t size = 0, int childCount = 0,
                                           uint32_t extraFlags = 0) {
  VK::NodeInfo info{};
  info.key = key;
  // extraFlags are ORed in unchanged, so a caller can preset other flag bits alongside the folder
  // bit.
  info.flags = (folder ? VK::kVKNodeFolder : 0u) | extraFlags;
  info.size = size;
  info.childCount = childCount;
  VK::node_info_set_name(&info, name);
  return std::make_shared<VK::Node>(info);
}

inline std::shared_ptr<VK::Disk> make_disk(const char *name, int64_t size, const char *path = "") {
  auto disk = std::make_shared<VK::Disk>();
  disk->name = name;
  disk->size = size;
  disk->removable = true;
  // Only a non-empty path makes the disk file-backed, setting both filePath and devicePath;
  // otherwise both keep their defaults.
  if (*path) {
    disk->filePath = CX::String(path);
    disk->devicePath = path;
  }
  return disk;
}

class FakeEngine : public EngineApi {
 public:
  int engineState = kVKStateIdle;
  BeProgressReport report;
  bool abortable = true;
  VK::DiskList disks;
  VK::ScanList scans;
  // Catalog: children by parent key; the scan's children under the scan's key.
  std::map<uint64_t, VK::NodeList> children;
  // Maps a child key to its parent key and is filled only by addChild, so a node placed in
  // children some other way gets no ancestor updates from markNodes.
  std::map<uint64_t, uint64_t> parentOf;
  // Holds 0 unmarked, 1 marked or 2 partly marked, as updateParent writes them. Reading an unknown
  // key through operator[] inserts it as 0.
  std::map<uint64_t, int> marks;
  std::vector<std::string> extensions{"jpg", "png"};
  QString workspace = QStringLiteral("/tmp/fake-workspace");
  // Holds one line per recorded call, in call order. Tests match these lines by exact text, by
  // prefix or by substring.
  QStringList calls;
  bool diskImageAnswer = false;

  struct Observer {
    std::string name;
    VKObserverFn fn;
    void *userData;
  };
  // Duplicate registrations are kept, and each one is called.
  std::vector<Observer> observers;

  // Counts by prefix, so "markNodes" matches every markNodes line whatever its arguments.
  int callCount(const QString &prefix) const {
    int n = 0;
    for (const QString &c : calls) n += c.startsWith(prefix) ? 1 : 0;
    return n;
  }

  // Appends, so copies come back in insertion order. Adding the same node twice lists it twice,
  // while its parentOf entry is only overwritten.
  void addChild(uint64_t parent, std::shared_ptr<VK::Node> node) {
    children[parent].push_back(node);
    parentOf[node->key()] = parent;
  }

  // Posts a notification through every observer registered for its name.
  void post(const char *name, int status = 0, const QString &filePath = {},
            const QString &errorMessage = {}, bool withInfo = true) {
    // With withInfo false, observers receive a null info pointer. Otherwise the status is always
    // set, and the path and error only when they are non-empty.
    CXObject *info = nullptr;
    if (withInfo) {
      info = vk_userinfo_create();
      vk_userinfo_set_int(info, kVKKeyStatus, status);
      if (!filePath.isEmpty())
        vk_userinfo_set_string(info, kVKKeyFilePath, filePath.toUtf8().constData());
      if (!errorMessage.isEmpty())
        vk_userinfo_set_string(info, kVKKeyErrorMessage, errorMessage.toUtf8().constData());
    }
    // Iterates over a copy, so an observer that adds or removes observers during its call does not
    // invalidate the loop. One removed mid-loop is still called this round.
    std::vector<Observer> now = observers;
    for (const Observer &o : now)
      if (o.name == name) o.fn(name, info, o.userData);
    // Drops this function's reference once every observer has run; an observer that keeps the info
    // must hold its own.
    cx_release(info);
  }

  int state() override { return engineState; }
  BeProgressReport progress() override { return report; }
  bool canAbort() override { return abortable; }
  void abort() override { calls << "abort"; }
  void reloadMediaList() override { calls << "reloadMediaList"; }
  VK::DiskList copyMediaList() override { return disks; }
  // Records the path and returns diskImageAnswer without adding anything to disks.
  bool addDiskImage(const QString &path) override {
    calls << "addDiskImage " + path;
    return diskImageAnswer;
  }
  void addCardFile(const QString &path) override { calls << "addCardFile " + path; }
  // The small files the last scan left out (pictures, recordings); the all-sizes switch.
  std::pair<uint32_t, uint32_t> leftOut{0, 0};
  bool allSizes = false;
  // Only stores the switch; leftOut is not changed by it.
  void setAllSizes(bool on) override { allSizes = on; }
  std::pair<uint32_t, uint32_t> leftOutCounts() override { return leftOut; }
  void startDeepScan(const VK::Disk &disk) override {
    calls << "startDeepScan " + QString::fromStdString(disk.name);
  }
  VK::ScanList copyScans() override { return scans; }
  // Records the call and reports 0, but leaves scans as they are.
  int deleteAllScans() override {
    calls << "deleteAllScans";
    return 0;
  }
  void loadTreeInfo(const VK::Scan &) override { calls << "loadTreeInfo"; }
  // Unlike copyNodeChildren, this call is not recorded, so counts of "copyNodeChildren" reflect
  // node expansions only.
  VK::NodeList copyScanChildren(const VK::Scan &scan) override {
    return copyChildren(scan.key);
  }
  VK::NodeList copyNodeChildren(const VK::Node &node) override {
    calls << QStringLiteral("copyNodeChildren %1").arg(node.key());
    return copyChildren(node.key());
  }
  // Only the first key is marked; the rest of the path is only recorded. Example: with
  // children[10] = {20, 21}, markNodes({20}, true) sets marks[20] = 1 and its descendants, then
  // updateParent(10) sees 1 and 0 and stores 2. An empty path is recorded and returns -1.
  int markNodes(const std::vector<uint64_t> &keyPath, bool checked) override {
    QStringList keys;
    for (uint64_t k : keyPath) keys << QString::number(k);
    calls << "markNodes " + keys.join(',') + (checked ? " 1" : " 0");
    if (keyPath.empty()) return -1;
    markDown(keyPath.front(), checked ? 1 : 0);
    // Climbs from the first key's parent and stops at the first key with no parentOf entry, such
    // as a scan key.
    for (auto it = parentOf.find(keyPath.front()); it != parentOf.end();
         it = parentOf.find(it->second))
      updateParent(it->second);
    return 0;
  }
  int refreshNodeSelection(VK::Node &node) override {
    VK::NodeInfo info = node.info();
    // Clears the selection bits and ORs in the stored mark, so a never-marked node ends with 0
    // whatever its table flags held.
    info.flags = (info.flags & ~VK::kVKNodeSelectionMask) | static_cast<uint32_t>(marks[node.key()]);
    node.setInfo(info);
    return 0;
  }
  std::vector<std::string> copyFileExtensions() override { return extensions; }
  QString currentWorkspace() override { return workspace; }
  void recoverNode(const VK::Node &node, const QString &folder) override {
    calls << QStringLiteral("recoverNode %1 %2").arg(node.key()).arg(folder);
  }
  void partitionAndFormat(const VK::Disk &disk, int option, uint32_t fsChoice,
                          const QString &label, bool secure) override {
    calls << QStringLiteral("partitionAndFormat %1 %2 %3 %4 %5")
                 .arg(QString::fromStdString(disk.name))
                 .arg(option)
                 .arg(fsChoice)
                 .arg(label)
                 .arg(secure ? 1 : 0);
  }
  void testMedia(const VK::Disk &disk) override {
    calls << "testMedia " + QString::fromStdString(disk.name);
  }
  VKCloneProgress clone;  // what cloneProgress answers once a clone started
  void cloneToFile(const VK::Disk &disk, const QString &imagePath) override {
    calls << "cloneToFile " + QString::fromStdString(disk.name) + " " + imagePath;
  }
  bool cloneProgress(VKCloneProgress *out) override {
    *out = clone;
    // Always fills out from clone, but returns true only once some recorded line contains
    // "cloneToFile".
    return calls.filter(QStringLiteral("cloneToFile")).size() > 0;
  }
  void addObserver(const char *name, VKObserverFn fn, void *userData) override {
    observers.push_back({name, fn, userData});
  }
  void removeObserver(const char *name, VKObserverFn fn, void *userData) override {
    // Removes only the first registration that matches all three values; no match leaves the list
    // unchanged.
    for (auto it = observers.begin(); it != observers.end(); ++it)
      if (it->name == name && it->fn == fn && it->userData == userData) {
        observers.erase(it);
        return;
      }
  }

 private:
  // Returns fresh Node copies carrying the current marks, so callers changing them never touch the
  // tables. Marks set later appear only in a new copy or after a refresh.
  VK::NodeList copyChildren(uint64_t key) {
    VK::NodeList out;
    for (const auto &n : children[key]) {
      auto copy = std::make_shared<VK::Node>(n->info());
      refreshNodeSelection(*copy);
      out.push_back(copy);
    }
    return out;
  }
  // Recurses only through children present in the table, so unloaded descendants get no mark until
  // they are added.
  void markDown(uint64_t key, int mark) {
    marks[key] = mark;
    for (const auto &c : children[key]) markDown(c->key(), mark);
  }
  // A key with no children keeps its mark. Children 1,1 give 1; children 0,0 give 0; any mix, or
  // any child at 2, gives 2.
  void updateParent(uint64_t key) {
    const auto &list = children[key];
    if (list.empty()) return;
    bool all = true, none = true;
    for (const auto &c : list) {
      int m = marks[c->key()];
      all = all && m == 1;
      none = none && m == 0;
    }
    marks[key] = all ? 1 : none ? 0 : 2;
  }
};

class ScriptedDialogs : public Dialogs {
 public:
  QList<DialogMessage> shown;
  std::deque<int> answers;
  QString folder;
  QString file;
  QStringList captions;

  // Answers are consumed one per message, in order. Once the queue is empty, the reply is 0 when
  // the box has buttons and -1 when it has none.
  int message(QWidget *, const DialogMessage &m) override {
    shown.append(m);
    if (!answers.empty()) {
      int a = answers.front();
      answers.pop_front();
      return a;
    }
    return m.buttons.isEmpty() ? -1 : 0;
  }
  QString chooseFolder(QWidget *, const QString &caption) override {
    captions << caption;
    return folder;
  }
  QString chooseFile(QWidget *, const QString &caption) override {
    captions << caption;
    return file;
  }
  QString newFile;
  QString newFileSuggestion;  // the last one offered
  // Records the caption and the suggestion and returns newFile. An empty newFile is what the clone
  // tests use as a cancelled choice.
  QString chooseNewFile(QWidget *, const QString &caption, const QString &suggestion) override {
    captions << caption;
    newFileSuggestion = suggestion;
    return newFile;
  }
};
