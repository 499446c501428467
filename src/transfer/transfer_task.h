// The running form of one transfer: binds a record to the service, runs the
// kind's Prepare and Run bodies on the task pool, turns every failure into a
// FAILED record, and reports through a TaskListener.
//
// Ownership: always made with std::make_shared (Start, Prepare and Run lock
// the weak self-reference); the running bodies keep the task alive.
//
// Thread safety: SetListener and SetCancellationSource are for the owner,
// before Start. Start is called once. Stop, Cancel and
// IsCancellationRequested may be called from any thread at any time.
//
// A stop, cancel or remove holds: once the record is STOPPED, CANCELLED or
// REMOVED, or the task's token is cancelled, nothing this task does moves
// the record again, and COMPLETED is reached only from TRANSFERRING.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <pplx/pplxtasks.h>

#include "transfer/task_error.h"
#include "transfer/task_listener.h"
#include "transfer/transfer_task_info.h"

namespace Norvi {

class HttpService;

class TransferTask : public std::enable_shared_from_this<TransferTask> {
 public:
  TransferTask(TaskInfoPtr record, std::shared_ptr<HttpService> service);
  virtual ~TransferTask();

  TransferTask(const TransferTask&) = delete;
  TransferTask& operator=(const TransferTask&) = delete;

  // Starts Execute on the pool and returns at once. The task's value is the
  // record when the run has ended, whatever its outcome: failures end in
  // the record, never in the returned task. Throws std::bad_weak_ptr when
  // the task is not owned by a shared pointer.
  virtual pplx::task<TaskInfoPtr> Start();
  // Start without the hand-offs: runs the task, its bodies too, on the
  // calling thread and returns the record when the run has ended. For an
  // owner that would only wait (a folder task runs its files so). Called
  // once, in place of Start.
  TaskInfoPtr RunHere();
  // Record STOPPED (or CANCELLED), then the token is cancelled. Nobody is
  // told: the caller reports.
  virtual void Stop();
  virtual void Cancel();
  // The kind's bodies, each a task on the pool that yields the record.
  virtual pplx::task<TaskInfoPtr> Prepare() = 0;
  virtual pplx::task<TaskInfoPtr> Run() = 0;

  void SetListener(std::shared_ptr<TaskListener> listener);
  std::shared_ptr<TaskListener> Listener() const;
  // Lets several tasks share one token (a folder task and its children).
  void SetCancellationSource(pplx::cancellation_token_source source);
  pplx::cancellation_token_source CancellationSource() const;
  bool IsCancellationRequested() const;

  const TaskInfoPtr& Record() const { return record_; }
  const std::shared_ptr<HttpService>& Service() const { return service_; }

 protected:
  // Moves the record to `state` and reports it when the move happens. A
  // move is refused (false, nothing reported) when the record already has
  // that state, when it is STOPPED, CANCELLED, REMOVED, COMPLETED or FAILED,
  // when the token is cancelled, or when COMPLETED is asked from any state
  // but TRANSFERRING.
  bool SetStateAndNotify(int32_t state);
  // The same move without a report.
  bool ChangeState(int32_t state);
  // OnTaskChanged / OnTasksChanged on the listener, when there is one.
  void Notify(const TaskInfoPtr& record) const;
  void NotifyMany(const TaskInfoList& records) const;

  // Runs `body` as a new task on the pool, holding this task until it ends;
  // under RunHere, runs it at once and gives its outcome as a ready task.
  pplx::task<TaskInfoPtr> OnPool(std::function<TaskInfoPtr()> body);

 private:
  TaskInfoPtr Execute();
  pplx::task<TaskInfoPtr> AfterPrepare(const TaskInfoPtr& prepared);
  TaskInfoPtr AfterRun(const TaskInfoPtr& ran);
  // The failure rows of Execute: FAILED with `error` when given, and
  // failedFiles 1 for a file when `countFile`.
  void Fail(const std::u16string* error, bool countFile);

  const TaskInfoPtr record_;
  const std::shared_ptr<HttpService> service_;
  mutable std::mutex lock_;  // guards listener_ and source_
  std::shared_ptr<TaskListener> listener_;
  pplx::cancellation_token_source source_;
  bool here_ = false;  // set by RunHere before the run, on the run's thread
};

}  // namespace Norvi
