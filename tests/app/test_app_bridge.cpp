// The engine bridge: callbacks made on another thread reach their receivers on the
// user-interface thread, in order, with their values whole; notifications become events of
// the receiver in posting order; the disk filter lists cards and image files only.
#include <QtTest>
#include <thread>

#include "enginebridge.h"
#include "foundation/notify.h"
#include "front/vkdiskfilter.h"

namespace {

// Records each callback as text. The thread check is ANDed into allOnGuiThread, so one call off
// the user-interface thread leaves it false for good.
class Receiver : public QObject {
 public:
  QStringList seen;
  bool allOnGuiThread = true;
  quint64 badBlocks = 0;
  QString errorText;
  TreeInfo info{};

  void note(const QString &what) {
    allOnGuiThread = allOnGuiThread && QThread::currentThread() == qApp->thread();
    seen << what;
  }

 protected:
  // Ignores other event types. Each notification is formatted as its name, its status or 999 when
  // it has no user info, and its file path, empty when absent. Example: "VKEngineScansChanged 999
  // " keeps a trailing space.
  void customEvent(QEvent *event) override {
    if (event->type() != NotificationEvent::kType) return;
    auto *n = static_cast<NotificationEvent *>(event);
    note(QStringLiteral("%1 %2 %3")
             .arg(n->name())
             .arg(n->hasUserInfo() ? n->status() : 999)
             .arg(n->userInfo().value(QString::fromLatin1(kVKKeyFilePath)).toString()));
  }
};

}  // namespace

class BridgeTest : public QObject {
  Q_OBJECT
 private slots:
  void callbacksArriveOnTheGuiThreadInOrder();
  void notificationsArriveInPostingOrder();
  void diskFilter_data();
  void diskFilter();
};

void BridgeTest::callbacksArriveOnTheGuiThreadInOrder() {
  AppEngineCallbacks callbacks;
  Receiver r;
  // The receiver lives on the user-interface thread and the signals are emitted from the engine
  // thread. With an automatic connection, Qt therefore queues each slot call onto the receiver's
  // thread.
  connect(&callbacks, &QEngineCallbacks::engineMediaListWillReload, &r, [&] { r.note("will"); });
  connect(&callbacks, &QEngineCallbacks::engineMediaListDidReload, &r, [&] { r.note("did"); });
  connect(&callbacks, &QEngineCallbacks::engineTreeInfoDidLoad, &r,
          [&](int status, TreeInfo info) {
            r.info = info;
            r.note(QStringLiteral("tree %1").arg(status));
          });
  connect(&callbacks, &QEngineCallbacks::engineMediaTestDidFinish, &r,
          [&](int status, const QString &error, quint64 bad) {
            r.badBlocks = bad;
            r.errorText = error;
            r.note(QStringLiteral("test %1").arg(status));
          });
  std::thread engine([&] {
    // Calls go through the VK::EngineCallbacks base reference, as the engine makes them.
    VK::EngineCallbacks &cb = callbacks;
    cb.mediaListWillReload();
    cb.mediaListDidReload();
    {
      // This record goes out of scope before the queued slot runs, so the expected values arrive
      // only if the bridge copies the record.
      TreeInfo info{7, 2, 0, 0, 0x200000000ull};
      cb.treeInfoDidLoad(0, &info);  // the record lives on the engine's stack only
    }
    // A null record must still reach the slot; the end of the test checks that it arrives as an
    // empty TreeInfo.
    cb.treeInfoDidLoad(-12, nullptr);
    CX::String text("Lecture impossible à l'octet 512");
    // The count exceeds 32 bits, so truncation would leave 5. The non-ASCII text checks that the
    // string converts whole.
    cb.mediaTestDidFinish(0, text, 0x100000005ull);
  });
  engine.join();
  // After the join, nothing has been delivered yet: queued calls run only when QTRY_COMPARE spins
  // the event loop.
  QVERIFY(r.seen.isEmpty());  // nothing ran on the engine's thread
  QTRY_COMPARE(r.seen.size(), 5);
  QCOMPARE(r.seen, QStringList({"will", "did", "tree 0", "tree -12", "test 0"}));
  QVERIFY(r.allOnGuiThread);
  QCOMPARE(r.badBlocks, quint64(0x100000005ull));
  QCOMPARE(r.errorText, QStringLiteral("Lecture impossible à l'octet 512"));
  QCOMPARE(r.info.numFiles, quint64(0));  // the last one had no record
}

void BridgeTest::notificationsArriveInPostingOrder() {
  Receiver r;
  QStringList expected;
  std::thread engine([&] {
    for (int i = 0; i < 1000; ++i) {
      if (i % 10 == 0) {
        // Every tenth post carries no info, so it is expected as status 999 with an empty path.
        notificationObserver(kVKEngineScansChanged, nullptr, &r);
        continue;
      }
      CXObject *info = vk_userinfo_create();
      vk_userinfo_set_int(info, kVKKeyStatus, -i);
      vk_userinfo_set_string(info, kVKKeyFilePath, qPrintable(QStringLiteral("/f/%1").arg(i)));
      notificationObserver(kVKEngineRecoverDidFinish, info, &r);
      cx_release(info);  // the poster's reference goes at once: the event keeps its own copy
    }
  });
  // No event can be delivered while this list is built, because the event loop runs only inside
  // QTRY_COMPARE.
  for (int i = 0; i < 1000; ++i)
    expected << (i % 10 == 0 ? QStringLiteral("VKEngineScansChanged 999 ")
                             : QStringLiteral("VKEngineRecoverDidFinish %1 /f/%2").arg(-i).arg(i));
  engine.join();
  QTRY_COMPARE(r.seen.size(), 1000);
  QCOMPARE(r.seen, expected);
  QVERIFY(r.allOnGuiThread);
}

void BridgeTest::diskFilter_data() {
  QTest::addColumn<int>("bus");
  QTest::addColumn<qint64>("size");
  QTest::addColumn<bool>("removable");
  QTest::addColumn<bool>("file");
  QTest::addColumn<bool>("ignored");
  // This is 2 << 40 bytes (2,199,023,255,552): a size equal to it is accepted, and one byte more
  // is ignored.
  const qint64 limit = qint64(2) << 40;
  QTest::newRow("removable card") << 7 << qint64(32) << true << false << false;
  QTest::newRow("SD slot card") << 8 << qint64(64) << true << false << false;
  QTest::newRow("fixed disk") << 11 << qint64(500) << false << false << true;
  // Virtual-bus disks are ignored even when they are marked removable.
  QTest::newRow("loop or ram disk") << int(kVKBusVirtual) << qint64(64) << true << false << true;
  QTest::newRow("card at the limit") << 7 << limit << true << false << false;
  QTest::newRow("card past the limit") << 7 << limit + 1 << true << false << true;
  // Bus 0 with a filePath set stands for an image file, which obeys the same size limit as cards.
  QTest::newRow("image file") << 0 << qint64(64) << false << true << false;
  QTest::newRow("image file past the limit") << 0 << limit + 1 << false << true << true;
}

void BridgeTest::diskFilter() {
  QFETCH(int, bus);
  QFETCH(qint64, size);
  QFETCH(bool, removable);
  QFETCH(bool, file);
  QFETCH(bool, ignored);
  VK::Disk disk;
  disk.bus = bus;
  disk.size = size;
  disk.removable = removable;
  if (file) disk.filePath = CX::String("/tmp/card.img");
  AppEngineCallbacks callbacks;
  QCOMPARE(callbacks.ignoresDisk(disk), ignored);
}

QTEST_MAIN(BridgeTest)
#include "test_app_bridge.moc"
