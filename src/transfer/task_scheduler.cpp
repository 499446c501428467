/*
 * Runs upload and download records as task objects within a limit for each direction. A record
 * enters through AddTask, is claimed under the mutex by TryClaimRunLocked and is started by
 * StartClaimedRun once the mutex is free. When the run ends, OnTaskFinished gives its place back
 * and refills it with the same record, if a start came meanwhile, or with the earliest one
 * waiting. Stopping, cancelling and removing signal the run and mark the record at once, while the
 * run leaves runningTasks_ later, from its own continuation. So an id can still count as running
 * although its record is already stopped or removed.
 */
#include "transfer/task_scheduler.h"

#include <algorithm>
#include <exception>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <spdlog/spdlog.h>

#include "service/disk_api_client.h"
#include "transfer/file_download_task.h"
#include "transfer/path_names.h"
#include "transfer/run_claims.h"
#include "transfer/transfer_task.h"

namespace Norvi {
namespace {

std::string Utf8(const std::u16string& text) { return Utf16ToUtf8(text); }

// Rests on the numeric order of the states: whatever is numbered up to TRANSFERRING may be
// launched on entry.
bool IsLaunchable(int32_t state) { return state <= TransferTaskState::TRANSFERRING; }

// Neither terminal nor STOPPED: waiting for a place, or running.
bool IsWaiting(int32_t state) {
  return !IsTerminalState(state) && state != TransferTaskState::STOPPED;
}

}  // namespace

TaskScheduler::TaskScheduler(std::shared_ptr<HttpService> service, int32_t maxUploads,
                             int32_t maxDownloads, std::shared_ptr<TaskListener> listener,
                             std::shared_ptr<RunClaims> claims, TaskFactory factory)
    : service_(std::move(service)),
      maxUploads_(static_cast<uint32_t>(maxUploads)),
      maxDownloads_(static_cast<uint32_t>(maxDownloads)),
      listener_(std::move(listener)),
      claims_(std::move(claims)),
      factory_(std::move(factory)) {}

TaskInfoPtr TaskScheduler::AddUpload(const std::u16string& localPath, const std::u16string& disk,
                                     int64_t remoteParentId, int64_t shareId,
                                     const std::u16string& remoteName, int32_t fileExistsOption,
                                     const std::u16string& ext, int64_t shownSize) {
  namespace fs = boost::filesystem;
  const fs::path path = fs::system_complete(fs::path(Utf8(localPath)));
  // Read once for both the folder flag and the existence test; a missing path gives a status here,
  // not an exception.
  const fs::file_status status = fs::status(path);
  auto record = TransferTaskInfo::ForUpload(Utf8ToUtf16(path.string()), disk, remoteParentId,
                                            remoteName, shareId, fs::is_directory(status),
                                            fileExistsOption);
  record->SetExt(ext);
  if (shownSize != 0) record->totalBytes = shownSize;
  if (!IsUtf8(path.string())) {
    // A relative path under a working folder whose name is not UTF-8: the
    // record's path would lead to another file or to none.
    record->SetState(TransferTaskState::FAILED);
    record->SetError(kInvalidFileName);
  } else if (fs::exists(status)) {
    AddTask(record);
  } else {
    record->SetState(TransferTaskState::FAILED);
    record->SetError(kPathNotExist);
  }
  return record;
}

TaskInfoPtr TaskScheduler::AddDownload(const std::u16string& disk, int64_t remoteId,
                                       int64_t shareId, const std::u16string& localPath,
                                       int32_t fileExistsOption, const std::u16string& ext) {
  namespace fs = boost::filesystem;
  fs::path path = fs::system_complete(fs::path(Utf8(localPath)));
  const RemoteFileEntry entry = DiskApiClient(service_).GetFileInfo(remoteId, disk, shareId).get();
  if (fs::is_directory(path)) {
    // The name comes from the server: it must stay one entry of the folder.
    CheckSafeFileName(entry.name);
    path /= fs::path(Utf8(entry.name));
  }
  auto record = TransferTaskInfo::ForDownload(disk, remoteId, Utf8ToUtf16(path.string()), shareId,
                                              entry.folder, fileExistsOption);
  record->SetExt(ext);
  AddTask(record);
  return record;
}

void TaskScheduler::AddTask(const TaskInfoPtr& record) {
  if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("添加任务 {}", Utf8(record->id));
  std::shared_ptr<TransferTask> task;
  {
    // Added and claimed in one step: a run that ends meanwhile must not
    // launch the new record first.
    std::lock_guard<std::mutex> lock(mutex_);
    // A second record under the same id replaces the first in this table, while taskOrder_ keeps
    // both; code that erases must therefore compare the records too.
    tasksById_[record->id] = record;
    taskOrder_.push_back(record);
    // Numbered under the lock, so seq rises in step with taskOrder_: the first record gets 1, the
    // next 2.
    record->seq = nextSeq_.fetch_add(1);
    const int32_t direction = record->direction;
    // A record with some other direction value is entered but not launched here; CanStart alone
    // would count it as a download.
    if ((direction == TransferDirection::UPLOAD || direction == TransferDirection::DOWNLOAD) &&
        IsLaunchable(record->state)) {
      TryClaimRunLocked(record, &task);
    }
  }
  // Started after the lock is released: a start that throws calls OnTaskFinished on this very
  // thread, which takes mutex_ again and would deadlock.
  if (task) StartClaimedRun(record, task);
}

void TaskScheduler::AddTasks(const TaskInfoList& records) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasksById_.reserve(tasksById_.size() + records.size());
  }
  for (const auto& record : records) AddTask(record);
}

void TaskScheduler::Launch(const TaskInfoPtr& record) {
  std::shared_ptr<TransferTask> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An end of run may have launched it meanwhile, or it may be gone.
    auto found = tasksById_.find(record->id);
    // The record is compared as well as the id: if another one was entered under this id since,
    // the callback belongs to the old one and must not launch the new.
    if (found == tasksById_.end() || found->second != record || !IsWaiting(record->state) ||
        runningTasks_.count(record->id) != 0) {
      return;
    }
    if (!TryClaimRunLocked(record, &task)) return;
  }
  StartClaimedRun(record, task);
}

// Tests the run table, then the room, then the claim. A record refused over its id leaves a
// callback behind; one refused for lack of room leaves nothing and stays in taskOrder_, where
// NextWaitingLocked can find it.
bool TaskScheduler::TryClaimRunLocked(const TaskInfoPtr& record,
                                      std::shared_ptr<TransferTask>* task) {
  if (runningTasks_.count(record->id) != 0) {
    // A second task object would run the same id twice: this record waits
    // for the run to end.
    spdlog::error("存在相同的任务ID: {}", Utf8(record->id));
    claims_->WhenReleased(record->id, LaunchLater(record));
    return false;
  }
  if (!CanStart(record->direction)) return false;
  *task = factory_(record, service_);
  // Another run of this id, here or in another scheduler of the process,
  // must end first; this record is launched when it has.
  if (!claims_->Claim(record->id, task->get(), LaunchLater(record), record)) {
    task->reset();
    return false;
  }
  (*task)->SetListener(listener_);
  runningTasks_[record->id] = *task;
  IncreaseRunning(record->direction);
  return true;
}

std::function<void()> TaskScheduler::LaunchLater(const TaskInfoPtr& record) {
  std::weak_ptr<TaskScheduler> weak = weak_from_this();
  return [weak, record] {
    if (auto self = weak.lock()) self->Launch(record);
  };
}

// Needs a claimed task and mutex_ not held. The continuation owns the record, the task and the
// claims table, so a run can still end in order after the scheduler is gone.
void TaskScheduler::StartClaimedRun(const TaskInfoPtr& record,
                                    const std::shared_ptr<TransferTask>& task) {
  std::weak_ptr<TaskScheduler> weak = weak_from_this();
  try {
    task->Start().then([weak, claims = claims_, record, task](pplx::task<TaskInfoPtr> run) {
      try {
        // Rethrows what the run threw. pplx ends the process over a task exception that nobody
        // observes, so it is fetched and logged here.
        run.get();
      } catch (const std::exception& e) {
        spdlog::error("任务 {} 异常结束: {}", Utf8(record->id), e.what());
      } catch (...) {
        spdlog::error("任务 {} 异常结束", Utf8(record->id));
      }
      try {
        if (auto self = weak.lock()) self->OnTaskFinished(record, task);
      } catch (const std::exception& e) {
        spdlog::error("任务 {} 结束处理失败: {}", Utf8(record->id), e.what());
      }
      // Released last: a callback waiting for this id calls Launch, which gives up if it still
      // finds the id in runningTasks_. OnTaskFinished has to take it out first.
      claims->Release(record->id, task.get());
    });
  } catch (const std::exception& e) {
    spdlog::error("任务 {} 启动失败: {}", Utf8(record->id), e.what());
    OnTaskFinished(record, task);
    claims_->Release(record->id, task.get());
  }
}

void TaskScheduler::OnTaskFinished(const TaskInfoPtr& record,
                                   const std::shared_ptr<TransferTask>& task) {
  spdlog::debug("任务 {} 执行结束，任务状态 {}", Utf8(record->id), record->state.load());
  const int32_t direction = record->direction;
  bool restarted = false;
  TaskInfoPtr next;
  std::shared_ptr<TransferTask> nextTask;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runningTasks_.find(record->id);
    // Comparing the task object, not just the id, keeps a late call from lowering the count for a
    // newer run of the same id.
    if (it == runningTasks_.end() || it->second != task) return;
    runningTasks_.erase(it);
    DecreaseRunning(direction);

    // A start that came while this stopped run wound down takes the place
    // the run leaves, unless the record was removed or ended meanwhile.
    if (startAfterRun_.erase(record->id) != 0 && tasksById_.count(record->id) != 0) {
      if (record->state == TransferTaskState::STOPPED) {
        record->SetState(record->previousState);
        restarted = true;
      }
      if (IsWaiting(record->state)) next = record;
    }
    if (!next) next = NextWaitingLocked(direction, record);
    // A refused claim leaves the place free for now, and the callback left with the claim launches
    // the record later. The ending run gives up its own claim only after this method, so a
    // restarted record can go that way too.
    if (next && !TryClaimRunLocked(next, &nextTask)) next.reset();
  }
  if (restarted && listener_) listener_->OnTaskChanged(record);
  if (next) StartClaimedRun(next, nextTask);
}

TaskInfoPtr TaskScheduler::NextWaitingLocked(int32_t direction, const TaskInfoPtr& finished) const {
  if (!CanStart(direction)) return nullptr;
  const bool upload = direction == TransferDirection::UPLOAD;
  for (const auto& candidate : taskOrder_) {
    // The record that just ended is not taken again: a run that left it
    // unfinished would otherwise loop.
    if (candidate == finished) continue;
    // Compares being an upload, not the direction values, to match CanStart: whatever is not
    // UPLOAD shares the download limit.
    if ((candidate->direction == TransferDirection::UPLOAD) != upload) continue;
    if (!IsWaiting(candidate->state)) continue;
    if (runningTasks_.count(candidate->id) != 0) continue;
    // Choosing a claimed id would fail at Claim and leave the place empty, though a record further
    // on could use it.
    if (claims_->IsClaimed(candidate->id)) continue;  // runs elsewhere
    return candidate;
  }
  return nullptr;
}

void TaskScheduler::Start(const std::u16string& id) {
  TaskInfoPtr record;
  std::shared_ptr<TransferTask> task;
  bool restarted = false;
  {
    // As in AddTask, the launch test and the claim are one step with the
    // lookup, so a run that ends meanwhile cannot launch this record too.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = tasksById_.find(id);
    if (runningTasks_.count(id) != 0) {
      if (found != tasksById_.end() && found->second->state == TransferTaskState::STOPPED) {
        startAfterRun_.insert(id);
      }
      return;
    }
    if (found == tasksById_.end()) {
      spdlog::error("任务 {} 不存在", Utf8(id));
      return;
    }
    record = found->second;
    if (IsTerminalState(record->state)) return;
    if (record->state == TransferTaskState::STOPPED) {
      record->SetState(record->previousState);
      restarted = true;
    }
    // The result is not needed: a refused record keeps its waiting state for a later launch, and
    // the null task means nothing is started below.
    TryClaimRunLocked(record, &task);
  }
  // Told before the run starts, so its reports follow this one.
  if (restarted && listener_) listener_->OnTaskChanged(record);
  if (task) StartClaimedRun(record, task);
}

// Withdraws a pending restart before signalling. Otherwise the run, ending on the signal, would
// find the id in startAfterRun_ and launch the record again.
void TaskScheduler::Stop(const std::u16string& id) {
  TaskInfoPtr record = FindTask(id);
  if (!record || IsTerminalState(record->state)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    startAfterRun_.erase(id);
  }
  SignalRunning(record, TransferTaskState::STOPPED);
  // The run may have finished since the test above, and a finished record keeps its result.
  record->SetStateUnlessTerminal(TransferTaskState::STOPPED);
  if (listener_) listener_->OnTaskChanged(record);
}

// Marks the whole batch before signalling any run. With limit 1, A running and B waiting,
// signalling A first could hand its place to B, which is about to be stopped; once marked STOPPED,
// B is passed over by NextWaitingLocked.
void TaskScheduler::StopMany(const std::vector<std::u16string>& ids) {
  TaskInfoList batch;
  for (const auto& id : ids) {
    TaskInfoPtr record = FindTask(id);
    if (!record || IsTerminalState(record->state)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      startAfterRun_.erase(id);
    }
    record->SetStateUnlessTerminal(TransferTaskState::STOPPED);
    batch.push_back(record);
  }
  for (const auto& record : batch) SignalRunning(record, TransferTaskState::STOPPED);
  if (listener_) listener_->OnTasksChanged(batch);
}

void TaskScheduler::Cancel(const std::u16string& id) {
  std::shared_ptr<TransferTask> running;
  TaskInfoPtr record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runningTasks_.find(id);
    if (it != runningTasks_.end()) running = it->second;
    auto found = tasksById_.find(id);
    if (found != tasksById_.end()) record = found->second;
    startAfterRun_.erase(id);
  }
  // Tripping a token may run continuations inline, so never under the lock.
  if (running) {
    running->Cancel();
  } else {
    spdlog::debug("不存在任务 {}", Utf8(id));
  }
  if (!record) return;
  // Unlike Stop, this overrides a terminal state: a COMPLETED record becomes CANCELLED.
  record->SetState(TransferTaskState::CANCELLED);
  if (listener_) listener_->OnTaskChanged(record);
  RemovePartFilesAfterRun(*claims_, id, record);
}

void TaskScheduler::Remove(const std::u16string& id) {
  TaskInfoPtr record = FindTask(id);
  if (!record) return;
  SignalRunning(record, TransferTaskState::CANCELLED);
  record->SetState(TransferTaskState::REMOVED);
  if (listener_) listener_->OnTaskChanged(record);
  RemovePartFilesAfterRun(*claims_, id, record);
  std::lock_guard<std::mutex> lock(mutex_);
  EraseLocked(record);
}

void TaskScheduler::RemoveMany(const std::vector<std::u16string>& ids) {
  TaskInfoList batch;
  for (const auto& id : ids) {
    TaskInfoPtr record = FindTask(id);
    if (!record) continue;
    // Marked before any run is signalled, as in StopMany, so a freed place does not go to a record
    // of this batch.
    record->SetState(TransferTaskState::REMOVED);
    batch.push_back(record);
  }
  for (const auto& record : batch) {
    SignalRunning(record, TransferTaskState::REMOVED);
    RemovePartFilesAfterRun(*claims_, record->id, record);
    std::lock_guard<std::mutex> lock(mutex_);
    EraseLocked(record);
  }
  if (listener_) listener_->OnTasksChanged(batch);
}

void TaskScheduler::EraseLocked(const TaskInfoPtr& record) {
  auto found = tasksById_.find(record->id);
  // The id may by now lead to a different record entered later; that one stays in the table, and
  // just the given record leaves taskOrder_.
  if (found != tasksById_.end() && found->second == record) tasksById_.erase(found);
  auto entry = std::find(taskOrder_.begin(), taskOrder_.end(), record);
  if (entry != taskOrder_.end()) taskOrder_.erase(entry);
  startAfterRun_.erase(record->id);
}

bool TaskScheduler::SignalRunning(const TaskInfoPtr& record, int32_t action) {
  std::shared_ptr<TransferTask> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runningTasks_.find(record->id);
    if (it == runningTasks_.end()) return false;
    // The copy keeps the task alive if its run ends meanwhile, and lets the signal go out without
    // the lock, which a continuation run inline may need.
    task = it->second;
  }
  switch (action) {
    case TransferTaskState::STOPPED:
      task->Stop();
      break;
    case TransferTaskState::CANCELLED:
      task->Cancel();
      break;
    case TransferTaskState::REMOVED:
      task->Cancel();
      record->SetState(TransferTaskState::REMOVED);
      break;
    default:
      break;
  }
  return true;
}

TaskInfoPtr TaskScheduler::FindTask(const std::u16string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = tasksById_.find(id);
  return found == tasksById_.end() ? nullptr : found->second;
}

void TaskScheduler::NotifyTaskChanged(const std::u16string& id) {
  if (!listener_) return;
  if (TaskInfoPtr record = FindTask(id)) listener_->OnTaskChanged(record);
}

// Calls `match` with mutex_ held, so it must not call back into the scheduler. The result is in
// order of entry and shares the live records, whose states may change afterwards.
TaskInfoList TaskScheduler::Select(const std::function<bool(const TransferTaskInfo&)>& match) const {
  std::lock_guard<std::mutex> lock(mutex_);
  TaskInfoList result;
  for (const auto& record : taskOrder_) {
    if (match(*record)) result.push_back(record);
  }
  return result;
}

TaskInfoList TaskScheduler::AllTasks() const {
  return Select([](const TransferTaskInfo&) { return true; });
}

TaskInfoList TaskScheduler::TasksByState(uint32_t stateMask) const {
  // States are tested as bits, so several can be joined with |, as in CANCELLED | COMPLETED; a
  // mask of 0 selects nothing.
  return Select([stateMask](const TransferTaskInfo& record) {
    return (static_cast<uint32_t>(record.state.load()) & stateMask) != 0;
  });
}

TaskInfoList TaskScheduler::TasksByDirectionAndState(uint32_t directionMask,
                                                     uint32_t stateMask) const {
  return Select([directionMask, stateMask](const TransferTaskInfo& record) {
    return (static_cast<uint32_t>(record.direction) & directionMask) != 0 &&
           (static_cast<uint32_t>(record.state.load()) & stateMask) != 0;
  });
}

// Stays true for a stopped or removed run until OnTaskFinished has taken it from the table.
bool TaskScheduler::IsRunning(const std::u16string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runningTasks_.count(id) != 0;
}

bool TaskScheduler::CanStartUpload() const { return CanStart(TransferDirection::UPLOAD); }
bool TaskScheduler::CanStartDownload() const { return CanStart(TransferDirection::DOWNLOAD); }

bool TaskScheduler::CanStart(int32_t direction) const {
  return direction == TransferDirection::UPLOAD
             ? maxUploads_ == 0 || runningUploads_.load() < maxUploads_
             : maxDownloads_ == 0 || runningDownloads_.load() < maxDownloads_;
}

int32_t TaskScheduler::RunningCount(int32_t direction) const {
  return static_cast<int32_t>(direction == TransferDirection::UPLOAD ? runningUploads_.load()
                                                                     : runningDownloads_.load());
}

// Called with mutex_ held, together with the change to runningTasks_; the counts are atomic for
// readers such as RunningCount, which take no lock.
void TaskScheduler::IncreaseRunning(int32_t direction) {
  (direction == TransferDirection::UPLOAD ? runningUploads_ : runningDownloads_).fetch_add(1);
}

void TaskScheduler::DecreaseRunning(int32_t direction) {
  (direction == TransferDirection::UPLOAD ? runningUploads_ : runningDownloads_).fetch_sub(1);
}

}  // namespace Norvi
