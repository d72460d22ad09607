// The engine bridge: engine reports become events of the user-interface thread.
//
// The engine calls its host on its command thread, through the callback object and through
// named notifications. Neither may touch a widget. QEngineCallbacks turns each callback into a
// signal whose receivers live on the user-interface thread, so Qt copies the arguments and
// queues the call; notificationObserver turns each notification into a NotificationEvent
// posted to the receiving object. Both keep the engine's order, because every report travels
// through the receiver's one event queue.
//
// No engine object crosses a thread: names, texts and the user information are converted to
// Qt values on the posting thread, while the poster still owns them.
#pragma once

#include <QEvent>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "front/vkengine.h"

Q_DECLARE_METATYPE(TreeInfo)

class QEngineCallbacks : public QObject, public VK::EngineCallbacks {
  Q_OBJECT
 public:
  QEngineCallbacks();

  bool ignoresDisk(const VK::Disk &disk) override;
  void mediaListWillReload() override;
  void mediaListDidReload() override;
  void treeInfoWillLoad() override;
  void treeInfoDidLoad(int status, const TreeInfo *info) override;
  void mediaTestWillStart() override;
  void mediaTestDidFinish(int status, const CX::String &errorText,
                          uint64_t numBadBlocks) override;

 signals:
  void engineMediaListWillReload();
  void engineMediaListDidReload();
  void engineTreeInfoWillLoad();
  void engineTreeInfoDidLoad(int status, TreeInfo info);
  void engineMediaTestWillStart();
  void engineMediaTestDidFinish(int status, QString errorMessage, quint64 numBadBlocks);
};

// The callback object the program hands to the engine: the bridge plus the disk filter
// shared with the command-line tool.
class AppEngineCallbacks : public QEngineCallbacks {
  Q_OBJECT
 public:
  bool ignoresDisk(const VK::Disk &disk) override;
};

// A notification of the engine's centre, delivered to a QObject's customEvent.
class NotificationEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = QEvent::User;
  NotificationEvent(QString name, QVariantMap userInfo, bool hasUserInfo);

  const QString &name() const { return name_; }
  // "Status", "FilePath", "ErrorMessage", "IsPreview", "RecoverNumFiles" ... as found.
  const QVariantMap &userInfo() const { return userInfo_; }
  bool hasUserInfo() const { return hasUserInfo_; }
  // The "Status" value, or kVKStatusFailed when absent.
  int status() const;

 private:
  QString name_;
  QVariantMap userInfo_;
  bool hasUserInfo_;
};

// The engine's notification observer; userData is the receiving QObject. Runs on the posting
// thread and only converts and posts.
void notificationObserver(const char *name, CXObject *userInfo, void *userData);
