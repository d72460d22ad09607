// Forwarding of EngineApi to the engine's public operations.
#include "engineapi.h"

#include <algorithm>

// Text crosses to the engine as UTF-8, and fromCx turns a null UTF-8 pointer into an empty
// QString.
CX::String toCx(const QString &text) { return CX::String(text.toUtf8().toStdString()); }

QString fromCx(const CX::String &text) {
  const char *utf8 = text.utf8();
  return utf8 ? QString::fromUtf8(utf8) : QString();
}

int RealEngineApi::state() { return VKEngineGetState(engine_); }

BeProgressReport RealEngineApi::progress() {
  BeProgressReport report;
  VKEngineGetProgress(engine_, &report);
  return report;
}

bool RealEngineApi::canAbort() { return VKEngineCanAbort(engine_); }
void RealEngineApi::abort() { VKEngineAbort(engine_); }
void RealEngineApi::reloadMediaList() { VKEngineReloadMediaList(engine_); }
VK::DiskList RealEngineApi::copyMediaList() { return VKEngineCopyMediaList(engine_); }

bool RealEngineApi::addDiskImage(const QString &path) {
  return VKEngineAddDiskImage(engine_, toCx(path));
}

void RealEngineApi::addCardFile(const QString &path) { VKEngineAddCardFile(engine_, toCx(path)); }
// Checking a card file is a call that does not take the engine handle.
int RealEngineApi::checkCardFile(const QString &path) { return VKEngineCheckCardFile(toCx(path)); }
std::vector<VKRecoverOutcome> RealEngineApi::copyRecoverOutcomes() {
  return VKEngineCopyRecoverOutcomes(engine_);
}
void RealEngineApi::startDeepScan(const VK::Disk &disk) { VKEngineStartDeepScan(engine_, disk); }
VK::ScanList RealEngineApi::copyScans() { return VKEngineCopyScans(engine_); }
void RealEngineApi::setAllSizes(bool on) { VKEngineSetAllSizes(engine_, on); }

// Both counts start at zero before the engine fills them.
std::pair<uint32_t, uint32_t> RealEngineApi::leftOutCounts() {
  uint32_t pictures = 0, recordings = 0;
  VKEngineGetLeftOutCounts(engine_, &pictures, &recordings);
  return {pictures, recordings};
}
int RealEngineApi::deleteAllScans() { return VKEngineDeleteAllScans(engine_); }
void RealEngineApi::loadTreeInfo(const VK::Scan &scan) { VKEngineLoadTreeInfo(engine_, scan); }

VK::NodeList RealEngineApi::copyScanChildren(const VK::Scan &scan) {
  return VKEngineCopyScanChildren(engine_, scan);
}

VK::NodeList RealEngineApi::copyNodeChildren(const VK::Node &node) {
  return VKEngineCopyNodeChildren(engine_, node);
}

// The engine receives an array holding one array of keys: the key path {3, 7} becomes [[3, 7]],
// with checked passed as 1 or 0. If either array cannot be created, both are released and the call
// reports kVKStatusFailed without reaching the engine.
int RealEngineApi::markNodes(const std::vector<uint64_t> &keyPath, bool checked) {
  CXObject *outer = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  CXObject *inner = cx_array_create(&kCXObjectCallbacks, nullptr, 0);
  if (!outer || !inner) {
    cx_release(outer);
    cx_release(inner);
    return kVKStatusFailed;
  }
  for (uint64_t key : keyPath) {
    CXObject *number = cx_number_create_int64(static_cast<int64_t>(key));
    cx_array_append(inner, number);
    // The local reference to each number, and then to the inner array, is released right after the
    // append.
    cx_release(number);
  }
  cx_array_append(outer, inner);
  cx_release(inner);
  int status = VKEngineMarkNodes(engine_, outer, checked ? 1 : 0);
  cx_release(outer);
  return status;
}

int RealEngineApi::refreshNodeSelection(VK::Node &node) {
  return VKEngineRefreshNodeSelection(engine_, node);
}

std::vector<std::string> RealEngineApi::copyFileExtensions() {
  return VKEngineCopyFileExtensions(engine_);
}

QString RealEngineApi::currentWorkspace() { return fromCx(VKEngineCopyCurrentWorkspace(engine_)); }

void RealEngineApi::recoverNode(const VK::Node &node, const QString &folder) {
  VKEngineRecoverNode(engine_, node, toCx(folder));
}

void RealEngineApi::partitionAndFormat(const VK::Disk &disk, int option, uint32_t fsChoice,
                                       const QString &label, bool secure) {
  VKEnginePartitionAndFormat(engine_, disk, option, fsChoice, toCx(label), secure);
}

void RealEngineApi::testMedia(const VK::Disk &disk) { VKEngineTestMedia(engine_, disk); }

void RealEngineApi::cloneToFile(const VK::Disk &disk, const QString &imagePath) {
  VKEngineCloneMediaToFile(engine_, disk, toCx(imagePath));
}

bool RealEngineApi::cloneProgress(VKCloneProgress *out) { return VKEngineGetCloneProgress(engine_, out); }

void RealEngineApi::addObserver(const char *name, VKObserverFn fn, void *userData) {
  VKEngineAddObserver(VKEngineGetNotificationCenter(), name, fn, userData);
}

void RealEngineApi::removeObserver(const char *name, VKObserverFn fn, void *userData) {
  VKEngineRemoveObserver(VKEngineGetNotificationCenter(), name, fn, userData);
}

// Reads from offset 0, so it shares readNodeRange's bounds and clipping.
QByteArray RealEngineApi::readNodeData(const VK::Node &node, qint64 maxBytes) {
  return readNodeRange(node, 0, maxBytes);
}

QByteArray RealEngineApi::readNodeRange(const VK::Node &node, qint64 offset, qint64 length) {
  const int64_t size = node.info().size;
  // Nothing is read for an empty node, a length of zero or below, a negative offset, or an offset
  // at or past the end. The length is clipped to the bytes left: with a size of 100, an offset of
  // 90 and a length of 50, the engine is asked for 10 bytes.
  if (size <= 0 || length <= 0 || offset < 0 || offset >= size) return {};
  CXObject *data = VKEngineCopyNodeData(engine_, node, offset, std::min<int64_t>(size - offset, length));
  if (!data) return {};
  // The bytes are copied into the QByteArray before data is released.
  QByteArray bytes(reinterpret_cast<const char *>(cx_data_bytes(data)),
                   static_cast<qsizetype>(cx_data_length(data)));
  cx_release(data);
  return bytes;
}
