// The item models of the two tree views: the cards (MediaTreeModel) and the catalog of the
// current scan (NodeTreeModel), both over one small tree (TreeNode under TreeModel), and the
// tree view class both lists use (DeselectableTreeView).
//
// The catalog tree loads lazily: a folder reports children before they are fetched (so the
// view draws an expander) but has no rows until fetchMore reads them from the engine. Marks go
// straight to the engine, which propagates them; the model never computes a check state.
#pragma once

#include <QAbstractItemModel>
#include <QFileIconProvider>
#include <QHash>
#include <QPixmap>
#include <QTreeView>
#include <memory>
#include <vector>

#include "front/vkengine.h"

class EngineApi;

// The engine's size text for a byte count; a negative value as a plain number.
QString formatSize(qint64 bytes);

class TreeNode {
 public:
  virtual ~TreeNode();
  virtual int childCount() const { return static_cast<int>(children_.size()); }

  TreeNode *parent() const { return parent_; }
  TreeNode *child(int i) const;
  int row() const;
  int loadedChildCount() const { return static_cast<int>(children_.size()); }
  void addChild(TreeNode *node);
  void removeAllChildren();
  // Moves every child of from to the end of this node's children.
  void adoptChildren(TreeNode *from);
  template <typename Less>
  void sortChildren(Less less) {
    std::stable_sort(children_.begin(), children_.end(), less);
  }

 private:
  TreeNode *parent_ = nullptr;
  std::vector<TreeNode *> children_;  // owned
};

// Icons by kind, cached; 16 or 32 pixels.
class IconSource : public QFileIconProvider {
 public:
  explicit IconSource(int size);
  int size() const { return size_; }
  QPixmap folderIcon();
  QPixmap fileIcon();
  QPixmap driveIcon();
  QPixmap iconForSuffix(const QString &suffix);
  QPixmap iconForPath(const QString &path);

 private:
  QPixmap cached(const QString &key, const std::function<QIcon()> &make);
  int size_;
  QHash<QString, QPixmap> cache_;
};

class TreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  explicit TreeModel(int iconSize = 16, QObject *parent = nullptr);
  ~TreeModel() override;

  QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
  QModelIndex parent(const QModelIndex &index) const override;
  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  Qt::ItemFlags flags(const QModelIndex &index) const override;

  TreeNode *root() const { return root_; }
  TreeNode *nodeFor(const QModelIndex &index) const;
  // Takes the node (may be null). The same root only announces a data change.
  virtual void setRoot(TreeNode *node);
  // Announces that every row in memory may show other data.
  virtual void refreshAll();

 protected:
  IconSource &icons() { return icons_; }
  void announceAllChanged(TreeNode *node, const QModelIndex &index);

 private:
  TreeNode *root_ = nullptr;
  IconSource icons_;
};

// ---- Cards ------------------------------------------------------------------------------------

class MediaTreeNode : public TreeNode {
 public:
  explicit MediaTreeNode(std::shared_ptr<VK::Disk> disk = nullptr) : disk_(std::move(disk)) {}
  const std::shared_ptr<VK::Disk> &disk() const { return disk_; }
  QString name() const;
  qint64 size() const;
  QString sizeText() const;
  bool hasPath() const;
  QString path() const;
  QString drive() const;
  QString volumeLabel() const;
  QString busName() const;
  QString partitionScheme() const;
  QString displayName() const;
  QString listName() const;

 private:
  std::shared_ptr<VK::Disk> disk_;
};

class MediaTreeModel : public TreeModel {
  Q_OBJECT
 public:
  MediaTreeModel(int iconSize, QStringList titles, bool flat, QObject *parent = nullptr);
  void setColumns(std::vector<int> columns);
  virtual void setDisks(const VK::DiskList &disks);
  std::shared_ptr<VK::Disk> diskAt(const QModelIndex &index) const;

  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  QPixmap diskIcon(const MediaTreeNode *node) const;
  QStringList titles_;
  std::vector<int> columns_{0, 1};
  bool flat_;
};

// ---- The catalog ------------------------------------------------------------------------------

class NodeTreeNode : public TreeNode {
 public:
  explicit NodeTreeNode(std::shared_ptr<VK::Node> node = nullptr);
  int childCount() const override;

  const std::shared_ptr<VK::Node> &node() const { return node_; }
  QString name() const;
  qint64 size() const;
  QString sizeText() const;
  bool isFolder() const;
  uint64_t key() const;
  int markState() const;
  bool isHidden() const;
  // The count the catalog stores, before the children are fetched.
  int storedChildCount() const;

  bool loaded = false;
  bool needsRefresh = false;

 private:
  std::shared_ptr<VK::Node> node_;
};

class NodeTreeModel : public TreeModel {
  Q_OBJECT
 public:
  NodeTreeModel(EngineApi *engine, QStringList titles, QObject *parent = nullptr);

  void setScan(std::shared_ptr<VK::Scan> scan);
  const std::shared_ptr<VK::Scan> &scan() const { return scan_; }
  void loadChildren(NodeTreeNode *node, const QModelIndex &index);
  void loadAll(NodeTreeNode *node);
  void marksChanged();
  QModelIndex indexFor(TreeNode *node, int column = 0) const;

  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  bool hasChildren(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  bool setData(const QModelIndex &index, const QVariant &value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex &index) const override;
  bool canFetchMore(const QModelIndex &parent) const override;
  void fetchMore(const QModelIndex &parent) override;

 signals:
  // A mark changed through a check box.
  void marksEdited();

 private:
  QPixmap fadedIcon(const QString &suffix) const;
  void fillChildren(NodeTreeNode *node, const VK::NodeList &children);
  EngineApi *engine_;
  std::shared_ptr<VK::Scan> scan_;
  QStringList titles_;
  mutable QHash<QString, QPixmap> faded_;
};

// A tree view whose press first clears the selection, so a press on empty space leaves
// nothing selected.
class DeselectableTreeView : public QTreeView {
  Q_OBJECT
 public:
  using QTreeView::QTreeView;

 signals:
  void itemDoubleClicked();

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
};
