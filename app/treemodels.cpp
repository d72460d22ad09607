// The tree models (see treemodels.h).
#include "treemodels.h"

#include <QCollator>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "engineapi.h"
#include "foundation/progress.h"

namespace {

// Kept as a plain int so it can go straight into a QVariant for Qt::TextAlignmentRole; both models
// right-align their size column with it.
constexpr int kAlignRightCentred = Qt::AlignRight | Qt::AlignVCenter;

}  // namespace

// A negative count is shown as a plain number, because casting it to uint64_t would wrap: -1 would
// become 2^64-1 and be formatted as a huge size.
QString formatSize(qint64 bytes) {
  if (bytes < 0) return QString::number(bytes);
  return QString::fromStdString(format_byte_count(static_cast<uint64_t>(bytes)));
}

// ---- TreeNode ---------------------------------------------------------------------------------

TreeNode::~TreeNode() { removeAllChildren(); }

// Bounds-checked against the children in memory, not the virtual childCount, so an index outside
// 0..loadedChildCount-1 yields null instead of reading past the vector.
TreeNode *TreeNode::child(int i) const {
  return i >= 0 && i < loadedChildCount() ? children_[static_cast<size_t>(i)] : nullptr;
}

// Linear search among the siblings, so the cost grows with their number; a node without a parent,
// or not found among its parent's children, reports row 0.
int TreeNode::row() const {
  if (!parent_) return 0;
  auto &siblings = parent_->children_;
  auto it = std::find(siblings.begin(), siblings.end(), this);
  return it == siblings.end() ? 0 : static_cast<int>(it - siblings.begin());
}

// Takes ownership and sets the back pointer; the node is not removed from any earlier parent, so
// it must be added under only one.
void TreeNode::addChild(TreeNode *node) {
  node->parent_ = this;
  children_.push_back(node);
}

// The moved nodes are reparented and appended in their order, then from is emptied so that from's
// destructor does not delete nodes this node now owns.
void TreeNode::adoptChildren(TreeNode *from) {
  for (TreeNode *node : from->children_) node->parent_ = this;
  children_.insert(children_.end(), from->children_.begin(), from->children_.end());
  from->children_.clear();
}

// Deletion recurses, since each child's destructor removes its own children in turn.
void TreeNode::removeAllChildren() {
  for (TreeNode *node : children_) delete node;
  children_.clear();
}

// ---- IconSource -------------------------------------------------------------------------------

IconSource::IconSource(int size) : size_(size) {
  // The assertion only fires in debug builds; in release builds any other size falls back to 16.
  Q_ASSERT(size == 16 || size == 32);
  if (size_ != 16 && size_ != 32) size_ = 16;
}

// One hash serves every kind of key (the fixed names, suffixes and full paths); make runs only on
// a miss, and its icon is rendered as a size_ by size_ pixmap.
QPixmap IconSource::cached(const QString &key, const std::function<QIcon()> &make) {
  auto it = cache_.find(key);
  if (it != cache_.end()) return *it;
  QPixmap pixmap = make().pixmap(size_, size_);
  cache_.insert(key, pixmap);
  return pixmap;
}

QPixmap IconSource::folderIcon() {
  return cached(QStringLiteral("_folder_"), [this] { return icon(QFileIconProvider::Folder); });
}

QPixmap IconSource::fileIcon() {
  return cached(QStringLiteral("_file_"), [this] { return icon(QFileIconProvider::File); });
}

QPixmap IconSource::driveIcon() {
  // Fallback order: the resource picture when it has any size (that is, it loaded), then the
  // themed flash-media icon or the removable-drive icon, then the provider's drive icon.
  return cached(QStringLiteral("_drive_"), [this] {
    // The program's own card picture; a themed or built-in drive icon without it.
    QIcon own(QStringLiteral(":/card.png"));
    if (!own.availableSizes().isEmpty()) return own;
    QIcon themed = QIcon::fromTheme(QStringLiteral("media-flash"),
                                    QIcon::fromTheme(QStringLiteral("drive-removable-media")));
    return themed.isNull() ? icon(QFileIconProvider::Drive) : themed;
  });
}

// An empty suffix uses the generic file icon rather than a cache entry under the empty key.
QPixmap IconSource::iconForSuffix(const QString &suffix) {
  if (suffix.isEmpty()) return fileIcon();
  return cached(suffix, [this, suffix] {
    // Built once and shared; the match goes by extension alone on a made-up name, so for "jpg" the
    // lookup is on "x.jpg" and no file is read.
    static const QMimeDatabase mime;
    QMimeType type = mime.mimeTypeForFile(QStringLiteral("x.") + suffix,
                                          QMimeDatabase::MatchExtension);
    // The specific icon name falls back to the type's generic one, and a null result to the
    // provider's file icon.
    QIcon themed = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    return themed.isNull() ? icon(QFileIconProvider::File) : themed;
  });
}

// Cached per full path, so every distinct path adds one entry.
QPixmap IconSource::iconForPath(const QString &path) {
  return cached(path, [this, path] {
    QIcon found = icon(QFileInfo(path));
    return found.isNull() ? icon(QFileIconProvider::File) : found;
  });
}

// ---- TreeModel --------------------------------------------------------------------------------

TreeModel::TreeModel(int iconSize, QObject *parent)
    : QAbstractItemModel(parent), icons_(iconSize) {}

// Deleting the root deletes the whole tree through TreeNode's destructor.
TreeModel::~TreeModel() { delete root_; }

// The invalid index stands for the root; every valid index carries its TreeNode as the internal
// pointer given to createIndex.
TreeNode *TreeModel::nodeFor(const QModelIndex &index) const {
  if (!index.isValid()) return root_;
  return static_cast<TreeNode *>(index.internalPointer());
}

// hasIndex checks row and column against the virtual rowCount and columnCount; every column of a
// row points at the same node.
QModelIndex TreeModel::index(int row, int column, const QModelIndex &parent) const {
  if (!hasIndex(row, column, parent)) return {};
  TreeNode *parentNode = nodeFor(parent);
  TreeNode *child = parentNode ? parentNode->child(row) : nullptr;
  return child ? createIndex(row, column, child) : QModelIndex();
}

// Children of the root report an invalid parent; a parent index is always made for column 0.
QModelIndex TreeModel::parent(const QModelIndex &index) const {
  if (!index.isValid()) return {};
  TreeNode *parentNode = nodeFor(index)->parent();
  if (!parentNode || parentNode == root_) return {};
  return createIndex(parentNode->row(), 0, parentNode);
}

// Only column 0 has children. The virtual childCount lets an unfetched catalog folder report no
// rows.
int TreeModel::rowCount(const QModelIndex &parent) const {
  if (parent.isValid() && parent.column() != 0) return 0;
  TreeNode *node = nodeFor(parent);
  return node ? node->childCount() : 0;
}

int TreeModel::columnCount(const QModelIndex &) const { return 1; }

Qt::ItemFlags TreeModel::flags(const QModelIndex &index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

// Handing back the current root must not reset: delete would free the tree that is being kept.
// Otherwise the reset brackets the delete so views drop their indexes before the nodes they point
// at are freed.
void TreeModel::setRoot(TreeNode *node) {
  if (node && node == root_) {
    refreshAll();
    return;
  }
  beginResetModel();
  delete root_;
  root_ = node;
  endResetModel();
}

// One dataChanged per parent covers all its rows and columns (three rows of two columns give (0,0)
// to (2,1)), then each row's children are visited in turn; only rows rowCount reports are reached,
// so unfetched folders are skipped.
void TreeModel::announceAllChanged(TreeNode *node, const QModelIndex &index) {
  if (!node) return;
  int rows = rowCount(index);
  int columns = columnCount(index);
  if (rows > 0 && columns > 0) {
    emit dataChanged(this->index(0, 0, index), this->index(rows - 1, columns - 1, index));
    for (int r = 0; r < rows; ++r) {
      QModelIndex child = this->index(r, 0, index);
      announceAllChanged(nodeFor(child), child);
    }
  }
}

// The walk starts at the invalid index that stands for the root.
void TreeModel::refreshAll() { announceAllChanged(root_, QModelIndex()); }

// ---- Cards ------------------------------------------------------------------------------------

QString MediaTreeNode::name() const {
  // Each accessor gives an empty string or zero when no disk is attached, as the root has none.
  return disk_ ? QString::fromStdString(disk_->name) : QString();
}
qint64 MediaTreeNode::size() const { return disk_ ? disk_->size : 0; }
QString MediaTreeNode::sizeText() const { return disk_ ? formatSize(disk_->size) : QString(); }
bool MediaTreeNode::hasPath() const { return disk_ && disk_->hasFilePath(); }
QString MediaTreeNode::path() const { return disk_ ? fromCx(disk_->filePath) : QString(); }
QString MediaTreeNode::drive() const {
  return disk_ ? QString::fromStdString(disk_->volumeDrive()) : QString();
}
QString MediaTreeNode::volumeLabel() const {
  return disk_ ? QString::fromStdString(disk_->volumeLabel()) : QString();
}
QString MediaTreeNode::busName() const {
  return disk_ ? QString::fromStdString(disk_->busName()) : QString();
}
QString MediaTreeNode::partitionScheme() const {
  return disk_ ? QString::fromStdString(disk_->partitionSchemeName()) : QString();
}

// A node with a file path uses the disk's display name, others its plain name; with a drive the
// drive is appended, and an empty name becomes "Local Drive", so "Card" on "D:" gives "Card (D:)".
QString MediaTreeNode::displayName() const {
  if (!disk_) return {};
  QString shown = hasPath() ? QString::fromStdString(disk_->displayName()) : name();
  if (drive().isEmpty()) return shown;
  return QStringLiteral("%1 (%2)")
      .arg(shown.isEmpty() ? QObject::tr("Local Drive") : shown, drive());
}

// A disk with exactly one child that has a drive is listed under that child's volume label and
// drive; the temporary node only wraps the child to reuse its accessors.
QString MediaTreeNode::listName() const {
  if (disk_ && disk_->childCount() == 1) {
    MediaTreeNode partition(disk_->childAt(0));
    if (!partition.drive().isEmpty()) {
      QString label = partition.volumeLabel();
      return QStringLiteral("%1 (%2)")
          .arg(label.isEmpty() ? QObject::tr("Local Drive") : label, partition.drive());
    }
  }
  return displayName();
}

MediaTreeModel::MediaTreeModel(int iconSize, QStringList titles, bool flat, QObject *parent)
    : TreeModel(iconSize, parent), titles_(std::move(titles)), flat_(flat) {}

// columns_ maps view columns to fixed kinds (0 name, 1 size, 2 bus, 3 partition scheme), so {0, 2}
// shows name and bus; the reset is needed because the column count changes.
void MediaTreeModel::setColumns(std::vector<int> columns) {
  beginResetModel();
  columns_ = std::move(columns);
  endResetModel();
}

// Builds a new two-level tree of disks and their children, skipping null entries; only the top
// level is sorted, stably, so disks with equal names keep the engine's order. A new root always
// resets the model.
void MediaTreeModel::setDisks(const VK::DiskList &disks) {
  auto *root = new MediaTreeNode();
  for (const auto &disk : disks) {
    if (!disk) continue;
    auto *node = new MediaTreeNode(disk);
    for (const auto &child : disk->children)
      if (child) node->addChild(new MediaTreeNode(child));
    root->addChild(node);
  }
  root->sortChildren([](TreeNode *a, TreeNode *b) {
    return QString::localeAwareCompare(static_cast<MediaTreeNode *>(a)->listName(),
                                       static_cast<MediaTreeNode *>(b)->listName()) < 0;
  });
  setRoot(root);
}

// An invalid index yields null without consulting the root.
std::shared_ptr<VK::Disk> MediaTreeModel::diskAt(const QModelIndex &index) const {
  auto *node = static_cast<MediaTreeNode *>(index.isValid() ? nodeFor(index) : nullptr);
  return node ? node->disk() : nullptr;
}

int MediaTreeModel::rowCount(const QModelIndex &parent) const {
  // In flat mode a row two levels down, one whose parent itself has a valid parent, reports no
  // children.
  if (flat_ && parent.isValid() && parent.parent().isValid()) return 0;
  return TreeModel::rowCount(parent);
}

int MediaTreeModel::columnCount(const QModelIndex &) const {
  return static_cast<int>(columns_.size());
}

// Cards, partitions and card image files all show the card picture: the device layer on
// Linux offers no icons of its own.
QPixmap MediaTreeModel::diskIcon(const MediaTreeNode *) const {
  // icons() is non-const because the cache fills on demand, hence the cast inside this const
  // method.
  return const_cast<MediaTreeModel *>(this)->icons().driveIcon();
}

QVariant MediaTreeModel::data(const QModelIndex &index, int role) const {
  // columnCount() here asks for the top level, which has the same count as every level.
  if (!index.isValid() || index.column() >= columnCount()) return {};
  auto *node = static_cast<MediaTreeNode *>(nodeFor(index));
  int column = columns_[static_cast<size_t>(index.column())];
  switch (role) {
    case Qt::DisplayRole:
      switch (column) {
        case 0: return flat_ ? node->listName() : node->displayName();
        case 1: return node->sizeText();
        case 2: return node->busName();
        case 3: return node->partitionScheme();
        default: return {};
      }
    case Qt::DecorationRole:
      // The root has no disk, so only real disk rows in the first kind of column get an icon.
      return column == 0 && node->disk() ? QVariant(diskIcon(node)) : QVariant();
    case Qt::ToolTipRole:
      return column == 0 && node->hasPath() ? node->path() : QString();
    case Qt::TextAlignmentRole:
      return column == 1 ? QVariant(kAlignRightCentred) : QVariant();
    default:
      return {};
  }
}

QVariant MediaTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  int column = columns_[static_cast<size_t>(section)];
  // Titles are indexed by column kind, not by view column; a kind without a title gets an empty
  // header.
  if (role == Qt::DisplayRole) return column < titles_.size() ? titles_[column] : QString();
  if (role == Qt::TextAlignmentRole && column == 1) return kAlignRightCentred;
  return {};
}

// ---- The catalog ------------------------------------------------------------------------------

NodeTreeNode::NodeTreeNode(std::shared_ptr<VK::Node> node) : node_(std::move(node)) {
  // Nodes without an engine node and non-folders have nothing to fetch, so they start loaded;
  // folders start unloaded.
  loaded = !node_ || !isFolder();
}

// The folder bit alone says so: the engine marks every record a file system gave it as found
// in a file system (0x8), files as well as folders.
bool NodeTreeNode::isFolder() const {
  return node_ && (node_->info().flags & VK::kVKNodeFolder) != 0;
}

// Zero rows until loaded, while hasChildren reports the stored count, so the view draws an
// expander without rows.
int NodeTreeNode::childCount() const { return loaded ? loadedChildCount() : 0; }
int NodeTreeNode::storedChildCount() const { return node_ ? node_->info().childCount : 0; }
QString NodeTreeNode::name() const { return node_ ? fromCx(node_->name()) : QString(); }
// Folders report size 0 and show "--" instead of a size.
qint64 NodeTreeNode::size() const { return node_ && !isFolder() ? node_->info().size : 0; }
QString NodeTreeNode::sizeText() const {
  return isFolder() ? QStringLiteral("--") : formatSize(size());
}
uint64_t NodeTreeNode::key() const { return node_ ? node_->key() : kVKKeyNoScan; }
int NodeTreeNode::markState() const { return node_ ? node_->selectionState() : 0; }
bool NodeTreeNode::isHidden() const {
  return node_ && (node_->info().flags & VK::kVKNodeHidden) != 0;
}

NodeTreeModel::NodeTreeModel(EngineApi *engine, QStringList titles, QObject *parent)
    : TreeModel(16, parent), engine_(engine), titles_(std::move(titles)) {}

// Only stores the scan and has the engine load its tree info; the rows are not touched.
void NodeTreeModel::setScan(std::shared_ptr<VK::Scan> scan) {
  scan_ = std::move(scan);
  if (scan_) engine_->loadTreeInfo(*scan_);
}

// Names are read once into pairs so the sort does not convert them for every comparison; the sort
// is stable, so equal names keep the engine's order, and null children are skipped.
void NodeTreeModel::fillChildren(NodeTreeNode *node, const VK::NodeList &children) {
  std::vector<NodeTreeNode *> made;
  for (const auto &child : children)
    if (child) made.push_back(new NodeTreeNode(child));
  std::vector<std::pair<QString, NodeTreeNode *>> keyed;
  for (NodeTreeNode *child : made) keyed.emplace_back(child->name(), child);
  QCollator collator;
  std::stable_sort(keyed.begin(), keyed.end(), [&collator](const auto &a, const auto &b) {
    return collator.compare(a.first, b.first) < 0;
  });
  for (auto &entry : keyed) node->addChild(entry.second);
}

void NodeTreeModel::loadChildren(NodeTreeNode *node, const QModelIndex &index) {
  if (!node || !node->node()) return;
  VK::NodeList children = engine_->copyNodeChildren(*node->node());
  // The children are built in a node outside the model, so no view sees them until the insertion
  // is announced; it ends up empty, as adoptChildren clears it.
  NodeTreeNode loaded;
  fillChildren(&loaded, children);
  const int count = loaded.loadedChildCount();
  // Until now the node had no rows (only an expander): the new rows are all inserted. It is
  // marked loaded first, so that nothing asked during the announcement fetches again.
  node->removeAllChildren();
  node->loaded = true;
  // The root (invalid index) and a folder with no children get no insertion announcement.
  const bool announce = index.isValid() && count > 0;
  if (announce) beginInsertRows(index, 0, count - 1);
  node->adoptChildren(&loaded);
  if (announce) endInsertRows();
}

// Walks every node already in memory too, fetching only those not yet loaded; indexFor lets each
// load announce its rows to the views.
void NodeTreeModel::loadAll(NodeTreeNode *node) {
  if (!node) return;
  // Depth first with an explicit stack: catalogs may be deep.
  std::vector<NodeTreeNode *> stack{node};
  while (!stack.empty()) {
    NodeTreeNode *current = stack.back();
    stack.pop_back();
    if (!current->loaded) loadChildren(current, indexFor(current));
    // Children are pushed last-to-first so that they are popped, and loaded, first-to-last.
    for (int i = current->loadedChildCount() - 1; i >= 0; --i)
      stack.push_back(static_cast<NodeTreeNode *>(current->child(i)));
  }
}

QModelIndex NodeTreeModel::indexFor(TreeNode *node, int column) const {
  // The root and nodes without a parent have no index; the row comes from TreeNode::row's linear
  // search.
  if (!node || node == root() || !node->parent()) return {};
  return createIndex(node->row(), column, node);
}

int NodeTreeModel::rowCount(const QModelIndex &parent) const {
  return TreeModel::rowCount(parent);
}

int NodeTreeModel::columnCount(const QModelIndex &) const { return 2; }

bool NodeTreeModel::hasChildren(const QModelIndex &parent) const {
  if (parent.isValid() && parent.column() != 0) return false;
  auto *node = static_cast<NodeTreeNode *>(nodeFor(parent));
  if (!node) return false;
  // An unfetched folder with a stored count of 5 answers true though it has no rows yet; expanding
  // it then calls fetchMore.
  return node->loaded ? node->loadedChildCount() > 0 : node->storedChildCount() > 0;
}

bool NodeTreeModel::canFetchMore(const QModelIndex &parent) const {
  // The root is never fetched here: its children come with the tree given to setRoot.
  if (!parent.isValid()) return false;
  auto *node = static_cast<NodeTreeNode *>(nodeFor(parent));
  return node && node != root() && !node->loaded;
}

void NodeTreeModel::fetchMore(const QModelIndex &parent) {
  if (!canFetchMore(parent)) return;
  // Rows must be inserted under the column-0 index, whichever column asked.
  QModelIndex first = parent.sibling(parent.row(), 0);
  loadChildren(static_cast<NodeTreeNode *>(nodeFor(first)), first);
}

// Faded pixmaps have their own per-suffix cache. Copying the device pixel ratio keeps high-DPI
// icons at their scale, and SourceAtop paints the roughly half-opaque white only over the icon's
// own pixels, leaving transparent areas transparent.
QPixmap NodeTreeModel::fadedIcon(const QString &suffix) const {
  auto it = faded_.find(suffix);
  if (it != faded_.end()) return *it;
  QPixmap icon = const_cast<NodeTreeModel *>(this)->icons().iconForSuffix(suffix);
  QPixmap faded(icon.size());
  faded.setDevicePixelRatio(icon.devicePixelRatio());
  faded.fill(Qt::transparent);
  QPainter painter(&faded);
  painter.drawPixmap(0, 0, icon);
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(faded.rect(), QColor(255, 255, 255, 127));
  painter.end();
  faded_.insert(suffix, faded);
  return faded;
}

QVariant NodeTreeModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid()) return {};
  auto *node = static_cast<NodeTreeNode *>(nodeFor(index));
  // Runs for every role; the flag is cleared only when the engine returns 0, otherwise the next
  // call asks again.
  if (node->needsRefresh && node->node()) {
    if (engine_->refreshNodeSelection(*node->node()) == 0) node->needsRefresh = false;
  }
  switch (role) {
    case Qt::DisplayRole:
      return index.column() == 0 ? node->name() : node->sizeText();
    case Qt::DecorationRole: {
      if (index.column() != 0) return {};
      auto &source = const_cast<NodeTreeModel *>(this)->icons();
      if (node->isFolder()) return source.folderIcon();
      // Lowercased so "JPG" and "jpg" share one cache entry.
      QString suffix = QFileInfo(node->name()).suffix().toLower();
      return node->isHidden() ? fadedIcon(suffix) : source.iconForSuffix(suffix);
    }
    case Qt::TextAlignmentRole:
      return index.column() == 1 ? QVariant(kAlignRightCentred) : QVariant();
    case Qt::ForegroundRole:
      return index.column() == 0 && node->isHidden() ? QVariant(QColor(Qt::gray)) : QVariant();
    case Qt::CheckStateRole:
      if (index.column() != 0) return {};
      switch (node->markState()) {
        case 0: return Qt::Unchecked;
        case 1: return Qt::Checked;
        default: return Qt::PartiallyChecked;
      }
    default:
      return {};
  }
}

// Any value other than Qt::Checked, partial included, unmarks the node.
bool NodeTreeModel::setData(const QModelIndex &index, const QVariant &value, int role) {
  if (!index.isValid() || index.column() != 0 || role != Qt::CheckStateRole) return false;
  auto *node = static_cast<NodeTreeNode *>(nodeFor(index));
  if (!node->node()) return false;
  bool checked = value.toInt() == Qt::Checked;
  std::vector<uint64_t> path;
  // Keys go leaf first through every ancestor up to the root, then the scan's key last, e.g. a
  // file in a folder gives file, folder, root, scan.
  for (TreeNode *n = node; n; n = n->parent())
    path.push_back(static_cast<NodeTreeNode *>(n)->key());
  path.push_back(scan_ ? scan_->key : kVKKeyNoScan);
  engine_->markNodes(path, checked);
  // The engine propagates a mark up and down, so all rows are refreshed, not only the edited one.
  marksChanged();
  emit marksEdited();
  return true;
}

// Every node in memory is flagged so its next data call re-reads its state from the engine;
// refreshAll then makes views ask again, and the scan's tree info is reloaded.
void NodeTreeModel::marksChanged() {
  std::vector<TreeNode *> stack;
  if (root()) stack.push_back(root());
  while (!stack.empty()) {
    TreeNode *node = stack.back();
    stack.pop_back();
    static_cast<NodeTreeNode *>(node)->needsRefresh = true;
    for (int i = 0; i < node->loadedChildCount(); ++i) stack.push_back(node->child(i));
  }
  refreshAll();
  if (scan_) engine_->loadTreeInfo(*scan_);
}

QVariant NodeTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // The catalog has exactly two columns, name and size.
  if (orientation != Qt::Horizontal || section < 0 || section > 1) return {};
  if (role == Qt::DisplayRole) return section < titles_.size() ? titles_[section] : QString();
  if (role == Qt::TextAlignmentRole && section == 1) return kAlignRightCentred;
  return {};
}

Qt::ItemFlags NodeTreeModel::flags(const QModelIndex &index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  // Auto tri-state (not user tri-state): a click toggles checked and unchecked, and the
  // partial state only comes from the engine.
  if (index.column() == 0) f |= Qt::ItemIsEditable | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate;
  return f;
}

// ---- DeselectableTreeView ---------------------------------------------------------------------

void DeselectableTreeView::mousePressEvent(QMouseEvent *event) {
  // The selection is cleared before the base handler runs, which selects the item under the cursor
  // if there is one.
  clearSelection();
  QTreeView::mousePressEvent(event);
}

void DeselectableTreeView::mouseDoubleClickEvent(QMouseEvent *event) {
  // Emitted before the base handler and for any double-click, on empty space as well.
  emit itemDoubleClicked();
  QTreeView::mouseDoubleClickEvent(event);
}
