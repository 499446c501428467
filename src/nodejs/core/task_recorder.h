// The TaskListener of every TransferManager: routes each reported record to
// the task store as a row change and marks changed root tasks in the
// notifier. It has no state of its own.
//
// Thread safety: safe from any thread. It takes the rows' lock and the
// notifier's mutex one after the other, never both.
#pragma once

#include <memory>

#include "nodejs/core/notifier.h"
#include "transfer/task_listener.h"

namespace Norvi {

// The queue of row changes: TaskStore's queue operations in the addon. No
// insertion of a root task's row: whoever makes the record queues that.
class TaskRows {
 public:
  virtual void UpdateTask(const TaskInfoPtr& task) = 0;
  virtual void RemoveTask(const TaskInfoPtr& task) = 0;
  virtual void AddItem(const TaskInfoPtr& item) = 0;
  virtual void UpdateItem(const TaskInfoPtr& item) = 0;
  virtual void RemoveItem(const TaskInfoPtr& item) = 0;

 protected:
  ~TaskRows() = default;
};

class TaskStore;

// A task store's queue as TaskRows.
class StoreTaskRows final : public TaskRows {
 public:
  explicit StoreTaskRows(TaskStore& store) : store(store) {}
  void UpdateTask(const TaskInfoPtr& task) override;
  void RemoveTask(const TaskInfoPtr& task) override;
  void AddItem(const TaskInfoPtr& item) override;
  void UpdateItem(const TaskInfoPtr& item) override;
  void RemoveItem(const TaskInfoPtr& item) override;

 private:
  TaskStore& store;
};

class TaskRecorder : public TaskListener, public std::enable_shared_from_this<TaskRecorder> {
 public:
  // Both must outlive the recorder.
  TaskRecorder(TaskRows& rows, Notifier& notifier) : rows(rows), notifier(notifier) {}

  // Root tasks first, then items, each in batch order.
  void OnTasksChanged(const TaskInfoList& records) override;
  void OnTaskChanged(const TaskInfoPtr& record) override;

 private:
  void Route(const TaskInfoPtr& record);

  TaskRows& rows;
  Notifier& notifier;
};

}  // namespace Norvi
