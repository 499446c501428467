#include "nodejs/core/task_recorder.h"

namespace Norvi {

void TaskRecorder::OnTasksChanged(const TaskInfoList& records) {
  for (const TaskInfoPtr& record : records) {
    if (!record->Root()) Route(record);
  }
  for (const TaskInfoPtr& record : records) {
    if (record->Root()) Route(record);
  }
}

void TaskRecorder::OnTaskChanged(const TaskInfoPtr& record) { Route(record); }

void TaskRecorder::Route(const TaskInfoPtr& record) {
  const int32_t state = record->state.load();
  if (record->Root()) {
    // Items reach JavaScript only inside their root's object.
    if (state == TransferTaskState::CREATED) {
      rows.AddItem(record);
    } else if (state == TransferTaskState::REMOVED) {
      rows.RemoveItem(record);
    } else {
      rows.UpdateItem(record);
    }
    return;
  }
  // Whoever makes a root task queues its row (TransferManager's upload and
  // download); a root reported here in CREATED went back to it through a
  // stop and a start, so its row exists or is already queued.
  if (state == TransferTaskState::REMOVED) {
    rows.RemoveTask(record);
  } else {
    rows.UpdateTask(record);
  }
  notifier.Enqueue(record);
}

}  // namespace Norvi
