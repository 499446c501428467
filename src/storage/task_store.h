// The rows of transfer_task and transfer_item, kept in step with the
// engine's records. Changes are queued from any thread and written by
// Commit, once a second, one transaction per kind of change.
//
// Thread safety: every operation takes `mutex`; Commit holds it throughout,
// so queue operations wait while a commit runs. LoadAll also takes it.
// Lock order: the notifier's mutex, then `mutex`; nothing else is taken
// while `mutex` is held.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "storage/schema_manager.h"
#include "transfer/transfer_task_info.h"

struct sqlite3;

namespace Norvi {

// The statements of a task row's update and of LoadAll's two reads, for
// anchors that run them on SQLite directly.
namespace TaskStoreSql {
extern const char* const kUpdateTask;
extern const char* const kSelectTasks;
extern const char* const kSelectItems;
}  // namespace TaskStoreSql

class TaskStore {
 public:
  // The process-wide store, for the addon's set-up (and tests); the rest
  // is handed the store it uses. Never destroyed: threads may still queue
  // changes while the process exits.
  static TaskStore& Instance();

  TaskStore();
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Opens the connection on `path` (UTF-8), closing the one it replaces.
  // A connection waits up to busyTimeoutMs for another one's write lock.
  // Logs and returns false when SQLite cannot open the file.
  bool Open(const std::string& path, int busyTimeoutMs = kDatabaseBusyTimeoutMs);

  // Queue one record each; the row is written with the values the record
  // has when Commit runs. Root tasks go to the Task operations, items to
  // the Item operations: the caller decides.
  void AddTask(const TaskInfoPtr& task);
  void UpdateTask(const TaskInfoPtr& task);
  void RemoveTask(const TaskInfoPtr& task);
  void AddItem(const TaskInfoPtr& item);
  void UpdateItem(const TaskInfoPtr& item);
  void RemoveItem(const TaskInfoPtr& item);

  // Writes the queue in six blocks (task add, item add, task update, item
  // update, task remove with its items, item remove), each its own
  // transaction. A block that fails is rolled back and stays queued with
  // every later block, for the next commit. Adding a record whose row
  // exists rewrites that row: a task id never has two rows. Updating an
  // item that has no row adds it, unless its root task is REMOVED.
  void Commit();
  // Whether a Commit would have anything to write.
  bool HasQueued();

  // Every stored root task in row order, each with its folder tree linked
  // into `items` and `failedItems`. Items whose root or parent folder is
  // not stored are left out; a repeated id keeps its first row. Throws
  // DatabaseUnavailable when the rows cannot all be read (a busy file).
  TaskInfoList LoadAll();

 private:
  using RecordSet = std::set<TaskInfoPtr>;

  sqlite3* connection = nullptr;
  TaskInfoList tasksToAdd;
  RecordSet tasksToUpdate;
  RecordSet tasksToRemove;
  TaskInfoList itemsToAdd;
  RecordSet itemsToUpdate;
  RecordSet itemsToRemove;
  std::mutex mutex;
};

}  // namespace Norvi
