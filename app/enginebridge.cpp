// The engine bridge (see enginebridge.h).
#include "enginebridge.h"

#include <QCoreApplication>

#include "foundation/notify.h"
#include "front/vkdiskfilter.h"

// Registers TreeInfo under its name so that engineTreeInfoDidLoad can be queued to receivers on
// the user-interface thread, where Qt must copy the argument by value.
QEngineCallbacks::QEngineCallbacks() {
  qRegisterMetaType<TreeInfo>("TreeInfo");
}

// The bare bridge keeps every disk; AppEngineCallbacks replaces this with the disk filter it
// shares with the command-line tool.
bool QEngineCallbacks::ignoresDisk(const VK::Disk &) { return false; }
void QEngineCallbacks::mediaListWillReload() { emit engineMediaListWillReload(); }
void QEngineCallbacks::mediaListDidReload() { emit engineMediaListDidReload(); }
void QEngineCallbacks::treeInfoWillLoad() { emit engineTreeInfoWillLoad(); }

// The engine may pass a null info. A value-initialised TreeInfo is sent then. The signal always
// carries its own copy, so the receiver never reads the engine's object.
void QEngineCallbacks::treeInfoDidLoad(int status, const TreeInfo *info) {
  TreeInfo copy{};
  if (info) copy = *info;
  emit engineTreeInfoDidLoad(status, copy);
}

void QEngineCallbacks::mediaTestWillStart() { emit engineMediaTestWillStart(); }

void QEngineCallbacks::mediaTestDidFinish(int status, const CX::String &errorText,
                                          uint64_t numBadBlocks) {
  // A null UTF-8 pointer becomes an empty QString rather than being handed to the conversion.
  const char *utf8 = errorText.utf8();
  emit engineMediaTestDidFinish(status, utf8 ? QString::fromUtf8(utf8) : QString(),
                                static_cast<quint64>(numBadBlocks));
}

bool AppEngineCallbacks::ignoresDisk(const VK::Disk &disk) { return vk_host_ignores_disk(disk); }

NotificationEvent::NotificationEvent(QString name, QVariantMap userInfo, bool hasUserInfo)
    : QEvent(kType), name_(std::move(name)), userInfo_(std::move(userInfo)),
      hasUserInfo_(hasUserInfo) {}

// A missing status counts as failed, so a report without user information never reads as success.
int NotificationEvent::status() const {
  auto it = userInfo_.find(QString::fromLatin1(kVKKeyStatus));
  return it == userInfo_.end() ? kVKStatusFailed : it->toInt();
}

// Copies only the listed keys. Status and IsPreview become int, the counts and byte figures become
// qint64, and the path and message become QString; any other key is dropped. A null name or
// receiver posts nothing.
void notificationObserver(const char *name, CXObject *userInfo, void *userData) {
  if (!name || !userData) return;
  QVariantMap info;
  if (userInfo) {
    for (const char *key : {kVKKeyStatus, kVKKeyIsPreview}) {
      int64_t value = 0;
      if (vk_userinfo_get_int(userInfo, key, &value)) info.insert(key, static_cast<int>(value));
    }
    for (const char *key : {kVKKeyRecoverNumFiles, kVKKeyRecoverNumFolders,
                            kVKKeyRecoverNumBytes, kVKKeySlowReads, kVKKeyUnreadableBytes}) {
      int64_t value = 0;
      if (vk_userinfo_get_int(userInfo, key, &value)) info.insert(key, qint64(value));
    }
    for (const char *key : {kVKKeyFilePath, kVKKeyErrorMessage}) {
      std::string value;
      if (vk_userinfo_get_string(userInfo, key, &value))
        info.insert(key, QString::fromStdString(value));
    }
  }
  // The receiver's event queue takes ownership of the event. hasUserInfo records whether the
  // engine sent user information, even when none of the listed keys was in it.
  QCoreApplication::postEvent(static_cast<QObject *>(userData),
                              new NotificationEvent(QString::fromUtf8(name), std::move(info),
                                                    userInfo != nullptr));
}
