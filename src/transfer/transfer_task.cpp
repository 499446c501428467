#include "transfer/transfer_task.h"

#include <spdlog/spdlog.h>

namespace Norvi {
namespace {

bool IsUserHalt(int32_t state) {
  return state == TransferTaskState::STOPPED || state == TransferTaskState::CANCELLED ||
         state == TransferTaskState::REMOVED;
}

}  // namespace

TransferTask::TransferTask(TaskInfoPtr record, std::shared_ptr<HttpService> service)
    : record_(std::move(record)), service_(std::move(service)) {}

TransferTask::~TransferTask() = default;

pplx::task<TaskInfoPtr> TransferTask::Start() {
  auto self = shared_from_this();
  return pplx::create_task([self] { return self->Execute(); });
}

TaskInfoPtr TransferTask::RunHere() {
  here_ = true;
  return Execute();
}

void TransferTask::Stop() {
  record_->SetStateUnlessTerminal(TransferTaskState::STOPPED);
  CancellationSource().cancel();
}

void TransferTask::Cancel() {
  record_->SetState(TransferTaskState::CANCELLED);
  CancellationSource().cancel();
}

void TransferTask::SetListener(std::shared_ptr<TaskListener> listener) {
  std::lock_guard<std::mutex> guard(lock_);
  listener_ = std::move(listener);
}

std::shared_ptr<TaskListener> TransferTask::Listener() const {
  std::lock_guard<std::mutex> guard(lock_);
  return listener_;
}

void TransferTask::SetCancellationSource(pplx::cancellation_token_source source) {
  std::lock_guard<std::mutex> guard(lock_);
  source_ = std::move(source);
}

pplx::cancellation_token_source TransferTask::CancellationSource() const {
  std::lock_guard<std::mutex> guard(lock_);
  return source_;
}

bool TransferTask::IsCancellationRequested() const {
  return CancellationSource().get_token().is_canceled();
}

bool TransferTask::ChangeState(int32_t state) {
  int32_t current = record_->state.load();
  for (;;) {
    if (current == state || IsUserHalt(current) || IsTerminalState(current)) return false;
    if (state == TransferTaskState::COMPLETED && current != TransferTaskState::TRANSFERRING) {
      return false;
    }
    // Stop sets its state before it cancels the token, so a move that
    // passes this test and the exchange below came before the stop.
    if (IsCancellationRequested()) return false;
    if (record_->state.compare_exchange_weak(current, state)) {
      record_->previousState.store(current);
      return true;
    }
  }
}

bool TransferTask::SetStateAndNotify(int32_t state) {
  if (!ChangeState(state)) return false;
  Notify(record_);
  return true;
}

void TransferTask::Notify(const TaskInfoPtr& record) const {
  if (auto listener = Listener()) listener->OnTaskChanged(record);
}

void TransferTask::NotifyMany(const TaskInfoList& records) const {
  if (auto listener = Listener()) listener->OnTasksChanged(records);
}

pplx::task<TaskInfoPtr> TransferTask::OnPool(std::function<TaskInfoPtr()> body) {
  if (here_) {
    try {
      return pplx::task_from_result(body());
    } catch (...) {
      return pplx::task_from_exception<TaskInfoPtr>(std::current_exception());
    }
  }
  auto self = shared_from_this();
  return pplx::create_task([self, body = std::move(body)] { return body(); });
}

pplx::task<TaskInfoPtr> TransferTask::AfterPrepare(const TaskInfoPtr& prepared) {
  int32_t state = prepared->state.load();
  if (state == TransferTaskState::FAILED || IsUserHalt(state) || IsCancellationRequested()) {
    return pplx::task_from_result(prepared);
  }
  // A stop that lands between the test above and this move still holds:
  // the move is refused and Run finds the token cancelled.
  if (!SetStateAndNotify(TransferTaskState::TRANSFERRING) &&
      record_->state.load() != TransferTaskState::TRANSFERRING) {
    return pplx::task_from_result(prepared);
  }
  return Run();
}

TaskInfoPtr TransferTask::AfterRun(const TaskInfoPtr& ran) {
  if (ran->state.load() != TransferTaskState::FAILED &&
      ran->completedFiles.load() == ran->files.load() &&
      ran->transferredBytes.load() == ran->totalBytes.load()) {
    SetStateAndNotify(TransferTaskState::COMPLETED);
  }
  return ran;
}

void TransferTask::Fail(const std::u16string* error, bool countFile) {
  if (!ChangeState(TransferTaskState::FAILED)) return;
  if (error) record_->SetError(*error);
  if (countFile && !record_->isFolder.load()) record_->failedFiles.store(1);
}

TaskInfoPtr TransferTask::Execute() {
  auto self = shared_from_this();
  try {
    // Each step waited for in turn: no continuation hops to the pool, and
    // none at all when the bodies run here.
    const TaskInfoPtr prepared = Prepare().get();
    AfterRun(AfterPrepare(prepared).get());
  } catch (...) {
    // Nothing may leave the run: an exception in Start's task that nobody
    // observes ends the process.
    const FailureReport failure = ReportOf(std::current_exception());
    if (failure.cancelled) {
      spdlog::info("任务 {} 已被取消", Utf16ToUtf8(record_->id));
    } else if (failure.requestFailed) {
      spdlog::error("传输失败，HTTP 请求失败。错误信息: {}", failure.what);
      Fail(&*failure.token, false);
    } else {
      if (!failure.token) spdlog::error("传输失败，发生未知错误。错误信息: {}", failure.what);
      Fail(failure.token ? &*failure.token : nullptr, true);
    }
  }
  if (record_->state.load() == TransferTaskState::COMPLETED && !record_->CompletedAt()) {
    record_->SetCompletedAt(Now());
  }
  Notify(record_);
  return record_;
}

}  // namespace Norvi
