/*
 * Applies retries, renames, overwrites and removals to records that a TaskScheduler holds, and
 * finds the live record for a stored task. Each operation looks the record up and checks its state
 * before it changes anything, so a false result leaves it as it was. Root tasks are put back and
 * started directly. Items have no run of their own: an item is reset first, then RunAgain brings
 * its root back, waiting on the run claims if the root is still in a run.
 */
#include "transfer/task_control.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "transfer/file_download_task.h"
#include "transfer/run_claims.h"
#include "transfer/task_error.h"
#include "transfer/task_scheduler.h"

namespace Norvi {
namespace {

bool FailedWithSameFile(const TaskInfoPtr& record) {
  // A null record gives false, so callers pass on the result of FindTask or FindItem unchecked.
  return record && record->state == TransferTaskState::FAILED && record->Error() == u"errorSameFile";
}

void GiveName(const TaskInfoPtr& record, const std::u16string& name) {
  if (record->direction == TransferDirection::UPLOAD)
    record->SetRemoteName(name);
  else
    record->SetLocalFileName(name);
}

// Sends a root task that failed on a name conflict back to the queue.
void RetryTask(TaskScheduler& scheduler, const TaskInfoPtr& record) {
  // Callers set the new name or overwrite option before this, since the run may begin as soon as
  // Start is called.
  record->SetState(TransferTaskState::PENDING);
  record->SetError(u"");
  scheduler.NotifyTaskChanged(record->id);
  scheduler.Start(record->id);
}

// The item of a root's tree with this id, or nothing.
TaskInfoPtr FindItem(const TaskInfoPtr& root, const std::u16string& itemId) {
  if (!root) return nullptr;
  for (const auto& item : root->Items())
    if (item->id == itemId) return item;
  return nullptr;
}

// Runs a folder task again so that a retried item is transferred: its
// worker skips the items that are done. A run in progress may have passed
// the item already, so the task runs again when that run has ended.
// `wasStopped`: the task was stopped at the retry.
void RunAgain(const std::weak_ptr<TaskScheduler>& weakScheduler, const TaskInfoPtr& root, bool wasStopped) {
  // The waiting callback holds only a weak pointer, so a pending retry does not keep the scheduler
  // alive; if the scheduler is gone, the retry ends here.
  auto scheduler = weakScheduler.lock();
  if (!scheduler) return;
  // When true, this function is called again after the release and asks again, because another run
  // may have claimed the id in between.
  if (scheduler->Claims().WhenReleased(
          root->id, [weakScheduler, root, wasStopped] { RunAgain(weakScheduler, root, wasStopped); }))
    return;
  // Read only now: the run that just ended may have changed it.
  int32_t state = root->state;
  if (state == TransferTaskState::STOPPED) {
    // Stopped after the retry: the stop holds, and the item stays PENDING for the next start.
    if (!wasStopped) return;
    root->SetState(root->previousState);
  } else if (state == TransferTaskState::COMPLETED || state == TransferTaskState::FAILED) {
    root->SetState(TransferTaskState::PENDING);
    scheduler->Listener()->OnTaskChanged(root);
  } else if (state == TransferTaskState::CANCELLED || state == TransferTaskState::REMOVED) {
    return;
  }
  scheduler->Start(root->id);
}

void RetryItem(TaskScheduler& scheduler, const TaskInfoPtr& root, const TaskInfoPtr& item) {
  item->SetState(TransferTaskState::PENDING);
  item->SetError(u"");
  root->RemoveFailedItem(item);
  // The item must be PENDING and off the failed list before this call, which may start a run at
  // once. Whether the root is stopped is read now, because the callback could not tell an earlier
  // stop from a later one.
  RunAgain(scheduler.weak_from_this(), root, root->state == TransferTaskState::STOPPED);
  scheduler.Listener()->OnTaskChanged(root);
  scheduler.Listener()->OnTaskChanged(item);
}

TaskInfoPtr Refused(TaskInfoPtr record, const std::u16string& ext, const std::u16string& error) {
  record->SetExt(ext);
  record->SetState(TransferTaskState::FAILED);
  record->SetError(error);
  return record;
}

}  // namespace

TaskInfoPtr EnterRequest(TaskScheduler& scheduler, TransferRequest r) {
  if (r.direction == TransferDirection::UPLOAD) {
    // For example, "/tmp" gives the name "tmp".
    if (r.name.empty()) r.name = FileNameOf(r.localPath);
    try {
      return scheduler.AddUpload(r.localPath, r.disk, r.remoteId, r.shareId, r.name, r.fileExistsOption, r.ext,
                                 r.fileSize);
    } catch (const std::exception& e) {
      spdlog::error("TransferManager: cannot examine {}: {}", Utf16ToUtf8(r.localPath), e.what());
      // Whatever the exception was, the record says kPathNotExist; the actual reason goes only to
      // the log.
      return Refused(
          TransferTaskInfo::ForUpload(r.localPath, r.disk, r.remoteId, r.name, r.shareId, false, r.fileExistsOption),
          r.ext, kPathNotExist);
    }
  }
  try {
    return scheduler.AddDownload(r.disk, r.remoteId, r.shareId, r.localPath, r.fileExistsOption, r.ext);
  } catch (...) {
    return Refused(
        TransferTaskInfo::ForDownload(r.disk, r.remoteId, r.localPath, r.shareId, false, r.fileExistsOption), r.ext,
        ErrorTextOf(std::current_exception()));
  }
}

bool OverwriteTask(TaskScheduler& scheduler, const std::u16string& id) {
  auto record = scheduler.FindTask(id);
  if (!FailedWithSameFile(record)) return false;
  record->fileExistsOption = FileExistsOption::OVERWRITE;
  RetryTask(scheduler, record);
  return true;
}

bool RenameTask(TaskScheduler& scheduler, const std::u16string& id, const std::u16string& name) {
  auto record = scheduler.FindTask(id);
  if (!FailedWithSameFile(record)) return false;
  GiveName(record, name);
  RetryTask(scheduler, record);
  return true;
}

bool OverwriteItem(TaskScheduler& scheduler, const std::u16string& taskId, const std::u16string& itemId) {
  auto root = scheduler.FindTask(taskId);
  auto item = FindItem(root, itemId);
  if (!FailedWithSameFile(item)) return false;
  // Only this item may overwrite; the root and its other items keep their own option.
  item->fileExistsOption = FileExistsOption::OVERWRITE;
  RetryItem(scheduler, root, item);
  return true;
}

bool RenameItem(TaskScheduler& scheduler, const std::u16string& taskId, const std::u16string& itemId,
                const std::u16string& name) {
  auto root = scheduler.FindTask(taskId);
  auto item = FindItem(root, itemId);
  if (!FailedWithSameFile(item)) return false;
  GiveName(item, name);
  RetryItem(scheduler, root, item);
  return true;
}

bool RemoveItem(TaskScheduler& scheduler, const std::u16string& taskId, const std::u16string& itemId) {
  auto root = scheduler.FindTask(taskId);
  auto item = FindItem(root, itemId);
  // Any error will do here, unlike the retries, which need "errorSameFile". An unknown folder also
  // ends here, as FindItem gives null for a null root, so root is not null below.
  if (!item || item->state != TransferTaskState::FAILED) return false;
  item->SetState(TransferTaskState::REMOVED);
  {
    // The list and its count change under one lock, and the count drops only if the item was still
    // listed.
    std::lock_guard<std::mutex> lock(root->listLock);
    auto it = std::find(root->items.begin(), root->items.end(), item);
    if (it != root->items.end()) {
      root->items.erase(it);
      root->files--;
    }
  }
  root->RemoveFailedItem(item);
  RemovePartFilesAfterRun(scheduler.Claims(), root->id, item);
  scheduler.Listener()->OnTaskChanged(root);
  scheduler.Listener()->OnTaskChanged(item);
  scheduler.Start(root->id);
  return true;
}

LiveSchedulers::LiveSchedulers(std::shared_ptr<RunClaims> claims) : claims_(std::move(claims)) {}

void LiveSchedulers::Add(const std::shared_ptr<TaskScheduler>& scheduler) { live_.push_back(scheduler); }

TaskInfoList LiveSchedulers::WithLiveRecords(TaskInfoList restored) {
  for (auto& record : restored) {
    // Asked first because a run can outlive its scheduler; its record is then found only through
    // the claims.
    auto running = claims_->RunningRecord(record->id);
    if (running && running->state != TransferTaskState::REMOVED) record = running;
  }
  for (auto it = live_.begin(); it != live_.end();) {
    auto scheduler = it->lock();
    if (!scheduler) {
      // erase gives the next position, so the loop must not advance here as well.
      it = live_.erase(it);
      continue;
    }
    for (auto& record : restored)
      if (auto held = scheduler->FindTask(record->id)) record = held;
    ++it;
  }
  return restored;
}

}  // namespace Norvi
