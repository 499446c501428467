#include "nodejs/core/task_recorder.h"
#include "storage/task_store.h"

namespace Norvi {

namespace {

class StoreTaskRows final : public TaskRows {
 public:
  void UpdateTask(const TaskInfoPtr& task) override { TaskStore::Instance().UpdateTask(task); }
  void RemoveTask(const TaskInfoPtr& task) override { TaskStore::Instance().RemoveTask(task); }
  void AddItem(const TaskInfoPtr& item) override { TaskStore::Instance().AddItem(item); }
  void UpdateItem(const TaskInfoPtr& item) override { TaskStore::Instance().UpdateItem(item); }
  void RemoveItem(const TaskInfoPtr& item) override { TaskStore::Instance().RemoveItem(item); }
};

}  // namespace

TaskRows& StoreRows() {
  static StoreTaskRows* const rows = new StoreTaskRows();
  return *rows;
}

}  // namespace Norvi
