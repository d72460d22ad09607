// The desktop program's view of the recovery engine.
//
// Every engine operation the user interface makes goes through EngineApi, so that the window,
// the models and the start-up code can be driven by a scripted fake in tests. RealEngineApi
// forwards to the engine's public VKEngine... operations; it owns nothing but the engine
// pointer it is given. All calls are made on the user-interface thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/notify.h"
#include "front/vkengine.h"

class EngineApi {
 public:
  virtual ~EngineApi() = default;

  virtual int state() = 0;
  virtual BeProgressReport progress() = 0;
  virtual bool canAbort() = 0;
  virtual void abort() = 0;

  virtual void reloadMediaList() = 0;
  virtual VK::DiskList copyMediaList() = 0;
  virtual bool addDiskImage(const QString &path) = 0;
  virtual void addCardFile(const QString &path) = 0;
  // Whether a card file can be added: 0, else why not (-42 empty, -4 unreadable, -1 not a file).
  virtual int checkCardFile(const QString &) { return 0; }

  virtual void startDeepScan(const VK::Disk &disk) = 0;
  // Whether the next scans keep the small pictures and short recordings; how many of them
  // the last scan left out (pictures, recordings).
  virtual void setAllSizes(bool) {}
  virtual std::pair<uint32_t, uint32_t> leftOutCounts() { return {0, 0}; }
  virtual VK::ScanList copyScans() = 0;
  virtual int deleteAllScans() = 0;
  virtual void loadTreeInfo(const VK::Scan &scan) = 0;

  virtual VK::NodeList copyScanChildren(const VK::Scan &scan) = 0;
  virtual VK::NodeList copyNodeChildren(const VK::Node &node) = 0;
  // keyPath: the node's key first, then its ancestors' and the scan's; the engine marks the
  // first key and propagates the state up and down.
  virtual int markNodes(const std::vector<uint64_t> &keyPath, bool checked) = 0;
  virtual int refreshNodeSelection(VK::Node &node) = 0;

  virtual std::vector<std::string> copyFileExtensions() = 0;
  virtual QString currentWorkspace() = 0;
  virtual void recoverNode(const VK::Node &node, const QString &folder) = 0;
  // The first bytes of a found file (at most maxBytes), read from the card; empty when it
  // cannot be read.
  virtual QByteArray readNodeData(const VK::Node &node, qint64 maxBytes) {
    Q_UNUSED(node);
    Q_UNUSED(maxBytes);
    return {};
  }
  // length bytes of a found file from offset on (fewer at its end); empty when they cannot be
  // read. May be called from a worker thread.
  virtual QByteArray readNodeRange(const VK::Node &node, qint64 offset, qint64 length) {
    return offset == 0 ? readNodeData(node, length) : QByteArray();
  }

  virtual void partitionAndFormat(const VK::Disk &disk, int option, uint32_t fsChoice,
                                  const QString &label, bool secure) = 0;
  virtual void testMedia(const VK::Disk &disk) = 0;
  // Saving a card into an image file (its map beside it), and the figures while it runs.
  virtual void cloneToFile(const VK::Disk &, const QString &) {}
  virtual bool cloneProgress(VKCloneProgress *) { return false; }

  // What became of the files of the last recovery that were not recovered whole.
  virtual std::vector<VKRecoverOutcome> copyRecoverOutcomes() { return {}; }

  virtual void addObserver(const char *name, VKObserverFn fn, void *userData) = 0;
  virtual void removeObserver(const char *name, VKObserverFn fn, void *userData) = 0;
};

class RealEngineApi : public EngineApi {
 public:
  explicit RealEngineApi(VKEngine *engine) : engine_(engine) {}
  VKEngine *engine() const { return engine_; }

  int state() override;
  BeProgressReport progress() override;
  bool canAbort() override;
  void abort() override;
  void reloadMediaList() override;
  VK::DiskList copyMediaList() override;
  bool addDiskImage(const QString &path) override;
  void addCardFile(const QString &path) override;
  int checkCardFile(const QString &path) override;
  std::vector<VKRecoverOutcome> copyRecoverOutcomes() override;
  void startDeepScan(const VK::Disk &disk) override;
  VK::ScanList copyScans() override;
  int deleteAllScans() override;
  void loadTreeInfo(const VK::Scan &scan) override;
  VK::NodeList copyScanChildren(const VK::Scan &scan) override;
  VK::NodeList copyNodeChildren(const VK::Node &node) override;
  int markNodes(const std::vector<uint64_t> &keyPath, bool checked) override;
  int refreshNodeSelection(VK::Node &node) override;
  std::vector<std::string> copyFileExtensions() override;
  QString currentWorkspace() override;
  void recoverNode(const VK::Node &node, const QString &folder) override;
  QByteArray readNodeData(const VK::Node &node, qint64 maxBytes) override;
  QByteArray readNodeRange(const VK::Node &node, qint64 offset, qint64 length) override;
  void partitionAndFormat(const VK::Disk &disk, int option, uint32_t fsChoice,
                          const QString &label, bool secure) override;
  void testMedia(const VK::Disk &disk) override;
  void setAllSizes(bool on) override;
  std::pair<uint32_t, uint32_t> leftOutCounts() override;
  void cloneToFile(const VK::Disk &disk, const QString &imagePath) override;
  bool cloneProgress(VKCloneProgress *out) override;
  void addObserver(const char *name, VKObserverFn fn, void *userData) override;
  void removeObserver(const char *name, VKObserverFn fn, void *userData) override;

 private:
  VKEngine *engine_;
};

// Qt and engine texts.
CX::String toCx(const QString &text);
QString fromCx(const CX::String &text);
