// What JavaScript may do to a task beyond start, stop and remove: enter a
// request, whatever becomes of it; retry a
// root task or an item that failed on a name conflict (under the same name
// with overwrite, or under a new name), remove a failed item from its folder
// task; and which live scheduler holds a stored task.
//
// Thread safety: as TaskScheduler's operations; meant for the JavaScript
// thread. A retried folder task runs again on a pool thread when a run in
// progress ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transfer/transfer_task_info.h"

namespace Norvi {

class RunClaims;
class TaskScheduler;

// One upload or download as JavaScript asks for it. A download leaves name
// and fileSize empty; an upload without a name takes its source's.
struct TransferRequest {
  int32_t direction = TransferDirection::UPLOAD;
  std::u16string localPath;
  std::u16string disk;
  int64_t remoteId = 0;  // the target folder of an upload, the file of a download
  int64_t shareId = 0;
  std::u16string name;
  int32_t fileExistsOption = FileExistsOption::ABORT;
  std::u16string ext;
  int64_t fileSize = 0;  // shown as totalBytes until the source is measured
};

// The record of a request: entered in the scheduler, or a FAILED record that
// is not entered, when the request cannot be: an upload whose source cannot
// be examined ("PathNotExist"), a download the service refuses (the
// failure's error text).
TaskInfoPtr EnterRequest(TaskScheduler& scheduler, TransferRequest request);

// Each changes nothing and gives false unless the task (and the item) is
// found and FAILED with "errorSameFile".
bool OverwriteTask(TaskScheduler& scheduler, const std::u16string& id);
bool RenameTask(TaskScheduler& scheduler, const std::u16string& id, const std::u16string& name);
// The item goes back to PENDING and leaves the failed list; its folder task
// then runs again to transfer it, once a run in progress (in this scheduler
// or another) has ended. A stop, cancel or remove made after the retry
// still holds then; a task stopped at the retry is started.
bool OverwriteItem(TaskScheduler& scheduler, const std::u16string& taskId, const std::u16string& itemId);
bool RenameItem(TaskScheduler& scheduler, const std::u16string& taskId, const std::u16string& itemId,
                const std::u16string& name);
// A FAILED item leaves its folder task (its lists and counts) as REMOVED;
// the task is started again. False, nothing changed, for any other item.
bool RemoveItem(TaskScheduler& scheduler, const std::u16string& taskId, const std::u16string& itemId);

// The schedulers of the live managers. A new manager enters the record that
// a live one already holds for a stored task instead of a second copy of
// it: both then see one state, and the run claims keep the id from running
// in both at once. Schedulers that are gone drop out.
class LiveSchedulers {
 public:
  // `claims`: those of the schedulers added.
  explicit LiveSchedulers(std::shared_ptr<RunClaims> claims);
  void Add(const std::shared_ptr<TaskScheduler>& scheduler);
  // `restored` with each record that a run in flight moves, or that a live
  // scheduler holds, replaced by that record.
  TaskInfoList WithLiveRecords(TaskInfoList restored);

 private:
  const std::shared_ptr<RunClaims> claims_;
  std::vector<std::weak_ptr<TaskScheduler>> live_;
};

}  // namespace Norvi
