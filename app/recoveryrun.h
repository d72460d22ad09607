// A recovery run: the marked files copied into the recovery folder one after another, each
// file's outcome kept for the summary at the end.
//
// A file whose copy runs past the end of the card, or holds parts that could not be read, is
// kept and flagged, and the run goes on. A failure that every later file would meet too (the
// destination full or gone, the card or card file gone) ends the run: the files after it are
// listed as not tried. Cancel asks the engine to stop; the run ends when the copy under way
// has ended.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

struct DialogMessage;
class EngineApi;
class NodeTreeNode;

class RecoveryRun : public QObject {
  Q_OBJECT
 public:
  struct Item {
    NodeTreeNode *node;
    int index;  // the item among the results
  };
  struct Outcome {
    int index = -1;
    QString name;
    qint64 size = 0;
    int status = 0;      // the engine's status of its copy
    bool tried = false;  // false: the run ended before this file
    QString path;        // where it was written
    bool recovered() const;
  };

  RecoveryRun(EngineApi *engine, QObject *parent = nullptr);

  void start(std::vector<Item> items, const QString &folder);
  void cancel();

  bool active() const { return active_; }
  // True while the engine copies a file for this run.
  bool copying() const { return copying_; }
  bool cancelled() const { return cancelled_; }
  const QString &folder() const { return folder_; }
  int total() const { return total_; }
  const std::vector<Outcome> &outcomes() const { return outcomes_; }
  // The copy asked for has ended with status.
  void copied(int status, const QString &path);

  // The statuses after which the next files would fail too: the run ends there.
  static bool endsTheRun(int status);

 signals:
  // The next file is being copied; done files are behind it.
  void working(const QString &name, int done);
  void ended();

 private:
  void next();
  void finish();

  EngineApi *engine_;
  std::deque<Item> queue_;
  QString folder_;
  std::vector<Outcome> outcomes_;
  Outcome current_;
  int total_ = 0;
  bool active_ = false;
  bool copying_ = false;
  bool cancelled_ = false;
};

// The summary at the end of a run: how many files (and their size) went into the folder,
// which were not recovered and why, which were kept with damage. knownDamage gives, for an
// item of the results, what the scan already knew of its damage (a photo found cut short is
// copied without error, yet does not come back whole). Its buttons: Open Folder, Recover
// More, Done.
DialogMessage recoverySummary(const RecoveryRun &run,
                              const std::function<QStringList(int index)> &knownDamage = {});
enum RecoverySummaryButton { kSummaryOpenFolder = 0, kSummaryRecoverMore = 1, kSummaryDone = 2 };

// The recovery folder's name for a card named name: the name as the user knows it, with only
// the characters no file system takes in a name replaced.
QString recoveryFolderName(const QString &cardName);
