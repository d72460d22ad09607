// The card and catalog models through QAbstractItemModelTester, their texts, lazy loading
// and marking as the engine records it.
#include <QAbstractItemModelTester>
#include <QtTest>

#include "fake_engine.h"
#include "treemodels.h"

namespace {

constexpr uint64_t kScan = vk_key_scan_root(2);
uint64_t key(uint32_t n) { return vk_key_make(2, 1, n); }

std::shared_ptr<VK::Disk> card_with_volume(const char *name, const char *label,
                                           const char *drive) {
  auto disk = make_disk(name, 32 << 20);
  auto part = make_disk("part", 31 << 20);
  auto volume = std::make_shared<VK::Volume>();
  volume->label = label;
  volume->drive = drive;
  part->volume = volume;
  disk->children.push_back(part);
  return disk;
}

// Found Files / DCIM / 100CAMERA with files, a hidden file, and a folder never expanded.
void fill_catalog(FakeEngine &engine) {
  auto scan = std::make_shared<VK::Scan>();
  scan->key = kScan;
  engine.scans = {scan};
  engine.addChild(kScan, make_node(key(1), "Found Files", true, 0, 2));
  engine.addChild(key(1), make_node(key(10), "DCIM", true, 0, 1));
  engine.addChild(key(1), make_node(key(11), "Audio", true, 0, 0));
  engine.addChild(key(10), make_node(key(20), "100CAMERA", true, 0, 3));
  engine.addChild(key(20), make_node(key(30), "b.jpg", false, 2048));
  engine.addChild(key(20), make_node(key(31), "A.jpg", false, 1024));
  engine.addChild(key(20), make_node(key(32), ".hidden.jpg", false, 10, 0, VK::kVKNodeHidden));
}

}  // namespace

class ModelsTest : public QObject {
  Q_OBJECT
 private slots:
  void mediaModelContractAndNames();
  void catalogModelContract();
  void catalogLoadsLazily();
  void marksComeFromTheEngine();
};

void ModelsTest::mediaModelContractAndNames() {
  MediaTreeModel model(32, {"Name", "Size"}, true);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  auto image = make_disk("Sample.img", 8 << 20, "/tmp/x/Sample.img");
  model.setDisks({card_with_volume("b", "", "sdc1"), card_with_volume("A", "NIKON", "sdb1"),
                  make_disk("Plain Reader", 16 << 20), image});
  QCOMPARE(model.rowCount(), 4);
  QStringList names;
  for (int r = 0; r < 4; ++r) names << model.index(r, 0).data().toString();
  // One mounted volume names the card by its label (or "Local Drive") and its device.
  QCOMPARE(names, QStringList({"Local Drive (sdc1)", "NIKON (sdb1)", "Plain Reader", "Sample.img"}));
  QCOMPARE(model.index(2, 1).data().toString(), formatSize(16 << 20));
  QCOMPARE(model.index(2, 1).data(Qt::TextAlignmentRole).toInt(),
           int(Qt::AlignRight | Qt::AlignVCenter));
  QVERIFY(!model.index(0, 0).data(Qt::DecorationRole).value<QPixmap>().isNull());
  QCOMPARE(model.diskAt(model.index(3, 0)), image);
  // A disk row keeps its partition row; partitions have none below them.
  QModelIndex nikon = model.index(1, 0);
  QCOMPARE(model.rowCount(nikon), 1);
  QCOMPARE(model.rowCount(model.index(0, 0, nikon)), 0);
  // Locale-aware order: A before b.
  model.setDisks({make_disk("b", 1 << 20), make_disk("A", 1 << 20)});
  QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("A"));
  // Replacing the list resets cleanly.
  model.setDisks({});
  QCOMPARE(model.rowCount(), 0);
}

void ModelsTest::catalogModelContract() {
  FakeEngine engine;
  fill_catalog(engine);
  NodeTreeModel model(&engine, {"Name", "Size"});
  auto *root = new NodeTreeNode();
  for (const auto &n : engine.copyScanChildren(*engine.scans[0])) root->addChild(new NodeTreeNode(n));
  model.setRoot(root);
  // Made after the reset: Qt 6.4's tester fetches inside its reset check, before it has
  // closed the reset, and then takes the rows it fetched for a change during the reset.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  model.setScan(engine.scans[0]);
  // Expand everything the way a view does, then mark and load the rest.
  std::function<void(const QModelIndex &)> expand = [&](const QModelIndex &parent) {
    if (model.canFetchMore(parent)) model.fetchMore(parent);
    for (int r = 0; r < model.rowCount(parent); ++r) expand(model.index(r, 0, parent));
  };
  expand(QModelIndex());
  QModelIndex found = model.index(0, 0);
  QVERIFY(model.setData(found, Qt::Checked, Qt::CheckStateRole));
  model.loadAll(root);
  QVERIFY(!model.setData(model.index(0, 1), Qt::Checked, Qt::CheckStateRole));
  model.setRoot(nullptr);
  QCOMPARE(model.rowCount(), 0);
}

void ModelsTest::catalogLoadsLazily() {
  FakeEngine engine;
  fill_catalog(engine);
  NodeTreeModel model(&engine, {"Name", "Size"});
  auto *root = new NodeTreeNode();
  root->addChild(new NodeTreeNode(engine.copyScanChildren(*engine.scans[0])[0]));
  model.setRoot(root);
  QModelIndex found = model.index(0, 0);
  // An expander before any fetch, and no rows claimed that do not exist yet.
  QVERIFY(model.hasChildren(found));
  QCOMPARE(model.rowCount(found), 0);
  QVERIFY(model.canFetchMore(found));
  QVERIFY(!model.index(0, 0, found).isValid());
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  model.fetchMore(found);
  QCOMPARE(model.rowCount(found), 2);
  QCOMPARE(model.index(0, 0, found).data().toString(), QStringLiteral("Audio"));
  QCOMPARE(model.index(1, 0, found).data().toString(), QStringLiteral("DCIM"));
  QCOMPARE(model.index(1, 1, found).data().toString(), QStringLiteral("--"));
  // A folder the catalog says is empty has no expander.
  QVERIFY(!model.hasChildren(model.index(0, 0, found)));
  QModelIndex dcim = model.index(1, 0, found);
  model.fetchMore(dcim);
  QModelIndex camera = model.index(0, 0, dcim);
  model.fetchMore(camera);
  QStringList files;
  for (int r = 0; r < model.rowCount(camera); ++r) files << model.index(r, 0, camera).data().toString();
  QCOMPARE(files, QStringList({".hidden.jpg", "A.jpg", "b.jpg"}));
  QCOMPARE(model.index(1, 1, camera).data().toString(), formatSize(1024));
  QCOMPARE(model.index(0, 0, camera).data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::gray));
  QVERIFY(!model.index(1, 0, camera).data(Qt::ForegroundRole).isValid());
  QVERIFY(!model.canFetchMore(camera));
  const int fetches = engine.callCount("copyNodeChildren");
  model.loadAll(static_cast<NodeTreeNode *>(model.root()));
  QCOMPARE(engine.callCount("copyNodeChildren"), fetches + 1);  // only Audio was left
}

void ModelsTest::marksComeFromTheEngine() {
  FakeEngine engine;
  fill_catalog(engine);
  NodeTreeModel model(&engine, {"Name", "Size"});
  auto *root = new NodeTreeNode();
  root->addChild(new NodeTreeNode(engine.copyScanChildren(*engine.scans[0])[0]));
  model.setRoot(root);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  model.setScan(engine.scans[0]);
  model.loadAll(root);
  QModelIndex found = model.index(0, 0);
  QModelIndex dcim = model.index(1, 0, found);
  QModelIndex camera = model.index(0, 0, dcim);
  QModelIndex a = model.index(1, 0, camera);
  QVERIFY(model.flags(a) & Qt::ItemIsUserCheckable);
  QVERIFY(!(model.flags(a) & Qt::ItemIsUserTristate));

  // Check a folder: everything below reads checked on the next look.
  QVERIFY(model.setData(camera, Qt::Checked, Qt::CheckStateRole));
  QCOMPARE(engine.calls.filter("markNodes").last(),
           QStringLiteral("markNodes %1,%2,%3,%4,%5 1")
               .arg(key(20)).arg(key(10)).arg(key(1)).arg(kVKKeyNoScan).arg(kScan));
  for (int r = 0; r < 3; ++r)
    QCOMPARE(model.index(r, 0, camera).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
  QCOMPARE(dcim.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
  QCOMPARE(found.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));

  // Uncheck one file: only it and its folders change.
  QVERIFY(model.setData(a, Qt::Unchecked, Qt::CheckStateRole));
  QVERIFY(engine.calls.filter("markNodes").last().startsWith(
      QStringLiteral("markNodes %1,").arg(key(31))));
  QCOMPARE(a.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
  QCOMPARE(model.index(2, 0, camera).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
  QCOMPARE(camera.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
  QVERIFY(engine.callCount("loadTreeInfo") >= 3);
}

QTEST_MAIN(ModelsTest)
#include "test_app_models.moc"
