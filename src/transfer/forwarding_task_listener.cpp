/*
 * Forwards on the caller's own thread, so a slow parent listener holds up the child task, and
 * checks for an empty parent each time.
 */
#include "transfer/forwarding_task_listener.h"

namespace Norvi {

ForwardingTaskListener::ForwardingTaskListener(std::shared_ptr<TaskListener> parent)
    : parent_(std::move(parent)) {}

void ForwardingTaskListener::OnTasksChanged(const TaskInfoList& records) {
  if (parent_) parent_->OnTasksChanged(records);
}

void ForwardingTaskListener::OnTaskChanged(const TaskInfoPtr& record) {
  if (parent_) parent_->OnTaskChanged(record);
}

}  // namespace Norvi
