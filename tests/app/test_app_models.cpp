// The card and catalog models through QAbstractItemModelTester, their texts, lazy loading
// and marking as the engine records it.
#include <QAbstractItemModelTester>
#include <QtTest>

#include "fake_engine.h"
#include "resultgroups.h"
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
  void resultsFollowTheCardThenKinds();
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

// The results show the card's folders first, then what carving alone found, photos first;
// a carved copy of a file the file system names is left out.
void ModelsTest::resultsFollowTheCardThenKinds() {
  const uint32_t fs = VK::kVKNodeFoundFS;
  auto file = [](const char *volume, const char *folder, const char *name, qint64 size,
                 qint64 start, uint32_t flags) {
    FoundFile f;
    f.volume = volume;
    f.folder = folder;
    f.name = name;
    f.size = size;
    f.start = start;
    f.nodeFlags = flags;
    return f;
  };
  std::vector<FoundFile> files = {
      // carved, in the order found
      file("Reconstructed Files", "", "S00001.wav", 900, 90000, 0),
      file("Reconstructed Files", "", "J00002.jpg", 400, 40000, VK::kVKNodeIncomplete),  // live IMG_0002's start, cut short
      file("Reconstructed Files", "", "M00003.mp4", 700, 70000, 0),
      file("Reconstructed Files", "", "J00004.jpg", 500, 50000, 0),  // deleted IMG_0003, same size
      file("Reconstructed Files", "", "J00005.jpg", 800, 60000, 0),  // deleted DEL.JPG's start, other size
      file("Reconstructed Files", "", "J00006.jpg", 300, 20000, VK::kVKNodeReassembled),
      // live IMG_0101's start, but the engine found they disagree: both stay
      file("Reconstructed Files", "", "J00007.jpg", 150, 10000, VK::kVKNodeDisputed),
      // the file system's, in catalog order
      file("Found Files (FAT16)", "DCIM/103CANON", "IMG_0101.JPG", 100, 10000,
           fs | VK::kVKNodeDisputed | VK::kVKNodeUnreadableParts),
      file("Found Files (FAT16)", "DCIM/100CANON", "IMG_0002.JPG", 1000, 40000, fs),
      file("Found Files (FAT16)", "DCIM/100CANON", "img_0001.jpg", 100, 30000, fs),
      file("Found Files (FAT16)", "DCIM/100CANON", "IMG_0003.JPG", 500, 50000,
           fs | VK::kVKNodeDeleted),
      file("Found Files (FAT16)", "DCIM/100CANON", "DEL.JPG", 100, 60000,
           fs | VK::kVKNodeDeleted | VK::kVKNodeDamaged),
      file("Found Files (FAT16)", "", "NOTES.TXT", 10, 80000, fs),
  };
  const ArrangedResults r = arrangeResults(files);
  QStringList order, paths;
  for (size_t i = 0; i < r.files.size(); ++i) {
    order << r.files[i].name;
    paths << r.infos[i].cardPath;
  }
  QCOMPARE(order, QStringList({"NOTES.TXT", "DEL.JPG", "img_0001.jpg", "IMG_0002.JPG",
                               "IMG_0003.JPG", "IMG_0101.JPG", "J00005.jpg", "J00006.jpg",
                               "J00007.jpg", "M00003.mp4", "S00001.wav"}));
  QCOMPARE(paths.mid(0, 3),
           QStringList({"NOTES.TXT", "DCIM/100CANON/DEL.JPG", "DCIM/100CANON/img_0001.jpg"}));
  QVERIFY(paths[6].isEmpty());
  QStringList titles;
  for (const ResultGroup &g : r.groups) titles << QStringLiteral("%1 %2+%3").arg(g.title).arg(g.first).arg(g.count);
  QCOMPARE(titles, QStringList({"Found Files (FAT16): (top folder) 0+1",
                                "Found Files (FAT16): DCIM/100CANON 1+4",
                                "Found Files (FAT16): DCIM/103CANON 5+1",
                                "Other files found: Photos 6+3", "Other files found: Movies 9+1",
                                "Other files found: Sound 10+1"}));
  // Badges and kinds.
  QCOMPARE(r.infos[1].flags, uint32_t(kResultDeleted | kResultDamaged));
  QVERIFY(r.infos[1].isDamaged());
  QCOMPARE(r.infos[7].flags, uint32_t(kResultJoined));
  QCOMPARE(r.infos[7].badges(), QStringList({"Joined"}));
  QCOMPARE(r.infos[9].kind, ResultKind::Movie);
  QCOMPARE(r.infos[10].kind, ResultKind::Sound);
  // Unreadable parts and a dispute: a badge each, said in words in the tooltip; unreadable
  // parts count as damage for the filter.
  QCOMPARE(r.infos[5].badges(), QStringList({"Unreadable parts", "Disputed"}));
  QVERIFY(r.infos[5].isDamaged());
  QVERIFY(r.infos[5].toolTip().contains("could not give some of its sectors"));
  QVERIFY(r.infos[5].toolTip().contains("disagree"));
  QCOMPARE(r.infos[8].flags, uint32_t(kResultDisputed));
  QVERIFY(!r.infos[8].isDamaged());
  QCOMPARE(r.infos[0].kind, ResultKind::Other);
  QVERIFY(r.infos[1].toolTip().contains("overwritten"));
  QCOMPARE(ResultInfo::durationText(65), QStringLiteral("1:05"));
  QCOMPARE(ResultInfo::durationText(3723), QStringLiteral("1:02:03"));
}

QTEST_MAIN(ModelsTest)
#include "test_app_models.moc"
