// Passes the reports of a folder task's child tasks on to the folder task's
// own listener, unchanged: the parent tells items from root tasks by their
// root link.
//
// Thread safety: as safe as the parent listener; it keeps no state.
#pragma once

#include <memory>

#include "transfer/task_listener.h"

namespace Norvi {

class ForwardingTaskListener final : public TaskListener,
                                     public std::enable_shared_from_this<ForwardingTaskListener> {
 public:
  // A parent may be empty: the reports then go nowhere.
  explicit ForwardingTaskListener(std::shared_ptr<TaskListener> parent);

  void OnTasksChanged(const TaskInfoList& records) override;
  void OnTaskChanged(const TaskInfoPtr& record) override;

 private:
  const std::shared_ptr<TaskListener> parent_;
};

}  // namespace Norvi
