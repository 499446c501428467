// How a running task reports changes of its records. A record whose Root()
// is empty is a root task; any other record is an item.
//
// Implementations must be safe to call from any thread: tasks report from
// pool threads while the JavaScript thread reports scheduler operations.
#pragma once

#include "transfer/transfer_task_info.h"

namespace Norvi {

class TaskListener {
 public:
  // A batch: new items of a folder walk or listing page, or the roots of one
  // stop-many or remove-many call.
  virtual void OnTasksChanged(const TaskInfoList& records) = 0;
  // One record: a state change, a transferred piece, the end of a run.
  virtual void OnTaskChanged(const TaskInfoPtr& record) = 0;

 protected:
  // Always owned through a shared pointer made for the concrete class.
  ~TaskListener() = default;
};

}  // namespace Norvi
