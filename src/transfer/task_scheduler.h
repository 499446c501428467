// The engine's front for one TransferManager: holds its root tasks, gives
// each a sequence number, runs them as task objects within a limit per
// direction, launches the next waiting task when one ends, and carries out
// start, stop, cancel and remove by id.
//
// Thread safety: the public operations are meant for the JavaScript thread
// but are safe from any thread; runs end on pool threads. One mutex guards
// the three tables; the listener is never called while it is held.
// Always owned by a shared pointer (runs refer to it weakly: a scheduler that
// is gone launches nothing more, and runs in flight finish on their own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "transfer/task_kinds.h"
#include "transfer/task_listener.h"
#include "transfer/transfer_task_info.h"

namespace Norvi {

class RunClaims;

class TaskScheduler : public std::enable_shared_from_this<TaskScheduler> {
 public:
  // A limit of 0 means no limit. Limits and counts compare as unsigned 32-bit
  // numbers, so a negative limit is never reached either. `claims` is shared
  // with every scheduler whose tasks may hold the same ids.
  TaskScheduler(std::shared_ptr<HttpService> service, int32_t maxUploads, int32_t maxDownloads,
                std::shared_ptr<TaskListener> listener, std::shared_ptr<RunClaims> claims,
                TaskFactory factory = MakeTransferTask);

  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Enters an upload of a local file or folder. A path that does not exist
  // gives a FAILED record with the error "PathNotExist" that is not entered;
  // so does one that is not UTF-8 once made absolute (a working folder of
  // such a name), with kInvalidFileName.
  // Throws boost::filesystem::filesystem_error when the status of the path
  // cannot be read for another reason. A `shownSize` other than 0 is the
  // record's totalBytes until the worker measures the source.
  TaskInfoPtr AddUpload(const std::u16string& localPath, const std::u16string& disk,
                        int64_t remoteParentId, int64_t shareId, const std::u16string& remoteName,
                        int32_t fileExistsOption, const std::u16string& ext,
                        int64_t shownSize = 0);
  // Asks the service about the remote entry (blocking the caller) and enters
  // a download of it; into an existing directory the entry's name is added
  // to the path, unless the name could leave the directory (TaskError with
  // kInvalidFileName). Failures of the call reach the caller; nothing is
  // entered.
  TaskInfoPtr AddDownload(const std::u16string& disk, int64_t remoteId, int64_t shareId,
                          const std::u16string& localPath, int32_t fileExistsOption,
                          const std::u16string& ext);
  // Enters root records (launching those in a launchable state while their
  // direction has room). The listener is not told.
  void AddTask(const TaskInfoPtr& record);
  void AddTasks(const TaskInfoList& records);

  // Unknown ids change nothing; Start logs them.
  void Start(const std::u16string& id);
  void Stop(const std::u16string& id);
  void Cancel(const std::u16string& id);
  void Remove(const std::u16string& id);
  void StopMany(const std::vector<std::u16string>& ids);
  void RemoveMany(const std::vector<std::u16string>& ids);

  TaskInfoPtr FindTask(const std::u16string& id) const;
  const std::shared_ptr<TaskListener>& Listener() const { return listener_; }
  RunClaims& Claims() const { return *claims_; }
  void NotifyTaskChanged(const std::u16string& id);
  TaskInfoList AllTasks() const;
  TaskInfoList TasksByState(uint32_t stateMask) const;
  TaskInfoList TasksByDirectionAndState(uint32_t directionMask, uint32_t stateMask) const;
  bool IsRunning(const std::u16string& id) const;

  // The launch test of one direction (UPLOAD, or any other for downloads).
  // Counts change only under the lock, so the test is exact there.
  bool CanStartUpload() const;
  bool CanStartDownload() const;
  bool CanStart(int32_t direction) const;
  int32_t RunningCount(int32_t direction) const;

 private:
  // Launches a record whose launch waited for another run of its id (in
  // this scheduler or another) to end, if it is still entered, waiting and
  // not running by then.
  void Launch(const TaskInfoPtr& record);
  // Launch, when a run of the record's id has ended (if this scheduler is
  // still there).
  std::function<void()> LaunchLater(const TaskInfoPtr& record);
  // Expects mutex_ held. When the id does not run, its direction has room
  // and its claim is won: makes the task object, counts it and puts it in
  // runningTasks_, all in this one step, so limits hold whoever calls; the
  // caller starts it with StartClaimedRun after releasing the lock.
  bool TryClaimRunLocked(const TaskInfoPtr& record, std::shared_ptr<TransferTask>* task);
  // Expects mutex_ held.
  TaskInfoPtr NextWaitingLocked(int32_t direction, const TaskInfoPtr& finished) const;
  void StartClaimedRun(const TaskInfoPtr& record, const std::shared_ptr<TransferTask>& task);
  void OnTaskFinished(const TaskInfoPtr& record, const std::shared_ptr<TransferTask>& task);
  bool SignalRunning(const TaskInfoPtr& record, int32_t action);
  void IncreaseRunning(int32_t direction);
  void DecreaseRunning(int32_t direction);
  void EraseLocked(const TaskInfoPtr& record);
  TaskInfoList Select(const std::function<bool(const TransferTaskInfo&)>& match) const;

  const std::shared_ptr<HttpService> service_;
  const uint32_t maxUploads_;
  const uint32_t maxDownloads_;
  std::atomic<uint32_t> runningUploads_{0};
  std::atomic<uint32_t> runningDownloads_{0};
  const std::shared_ptr<TaskListener> listener_;
  const std::shared_ptr<RunClaims> claims_;
  const TaskFactory factory_;
  std::atomic<int64_t> nextSeq_{1};

  mutable std::mutex mutex_;
  std::map<std::u16string, std::shared_ptr<TransferTask>> runningTasks_;
  TaskInfoList taskOrder_;
  std::unordered_map<std::u16string, TaskInfoPtr> tasksById_;
  // Ids started again while their stopped run was still winding down; they
  // are launched when that run ends.
  std::set<std::u16string> startAfterRun_;
};

}  // namespace Norvi
