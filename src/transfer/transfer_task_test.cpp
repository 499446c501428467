/*
 * Runs the base task's Start with scripted bodies in place of real transfers and checks the
 * resulting record and the states reported to a listener. Start goes through Prepare, enters
 * TRANSFERRING, goes through Run, and then completes the record only if its counts are full. A
 * failure or a halt in Prepare skips Run, and an exception from Run is turned into a state and an
 * error text on the record. Tests wait on the task that Start returns before they read results, as
 * the bodies run on a pool.
 */
#include "transfer/transfer_task.h"

#include <gtest/gtest.h>

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <functional>
#include <future>
#include <vector>

#include "service/service_exception.h"
#include "support/recording_listener.h"

namespace Norvi {
namespace {

using State = TransferTaskState;

// A kind whose bodies are given by the test.
class ScriptedTask : public TransferTask {
 public:
  using Body = std::function<void(ScriptedTask&)>;
  ScriptedTask(TaskInfoPtr record, Body prepare, Body run)
      : TransferTask(std::move(record), nullptr), prepare_(std::move(prepare)), run_(std::move(run)) {}

  // An empty body counts as one that does nothing. The lambda holds a bare this, so the object has
  // to outlive the pool work.
  pplx::task<TaskInfoPtr> Prepare() override {
    return OnPool([this] {
      if (prepare_) prepare_(*this);
      return Record();
    });
  }
  pplx::task<TaskInfoPtr> Run() override {
    return OnPool([this] {
      // Counted before the body is called, so a run that throws is counted as well.
      ++runs;
      if (run_) run_(*this);
      return Record();
    });
  }

  using TransferTask::ChangeState;
  using TransferTask::SetStateAndNotify;
  // A plain int is enough: the pool thread writes it, and tests read it only after get() has
  // returned.
  int runs = 0;

 private:
  Body prepare_;
  Body run_;
};

// One file of 10 bytes, with nothing transferred yet. The record is complete only at
// completedFiles 1 and transferredBytes 10.
TaskInfoPtr FileRecord() {
  auto record = TransferTaskInfo::ForDownload(u"private", 5, u"/tmp/x", 0, false, 0);
  record->files = 1;
  record->totalBytes = 10;
  return record;
}

// Fills the counts but leaves the state alone, so reaching COMPLETED is left to Start.
void CompleteCounts(ScriptedTask& task) {
  task.Record()->completedFiles = 1;
  task.Record()->transferredBytes = 10;
}

struct Run {
  std::shared_ptr<ScriptedTask> task;
  std::shared_ptr<test::RecordingListener> listener;
};

// Only builds the pair; the caller calls Start. The listener is attached first so that it misses
// no report.
Run StartTask(TaskInfoPtr record, ScriptedTask::Body prepare, ScriptedTask::Body run) {
  Run r{std::make_shared<ScriptedTask>(std::move(record), std::move(prepare), std::move(run)),
        std::make_shared<test::RecordingListener>()};
  r.task->SetListener(r.listener);
  return r;
}

TEST(TransferTaskTest, PrepareThatFailsSkipsRunAndReportsOnce) {
  // The failure is set as a state, not thrown. Start must notice it after Prepare, skip Run and
  // still report it exactly once.
  auto r = StartTask(FileRecord(), [](ScriptedTask& t) { t.ChangeState(State::FAILED); }, nullptr);
  auto record = r.task->Start().get();
  EXPECT_EQ(record->state, State::FAILED);
  EXPECT_EQ(r.task->runs, 0);
  EXPECT_FALSE(record->CompletedAt());
  EXPECT_EQ(r.listener->States(), std::vector<int32_t>{State::FAILED});
}

TEST(TransferTaskTest, CompleteCountsMakeTheRunCompleted) {
  auto r = StartTask(FileRecord(), nullptr, CompleteCounts);
  auto record = r.task->Start().get();
  EXPECT_EQ(record->state, State::COMPLETED);
  EXPECT_EQ(record->previousState, State::TRANSFERRING);
  EXPECT_TRUE(record->CompletedAt());
  // COMPLETED appears twice: once for the change of state and once for the closing report, which
  // comes after Run even when nothing changed.
  EXPECT_EQ(r.listener->States(),
            (std::vector<int32_t>{State::TRANSFERRING, State::COMPLETED, State::COMPLETED}));
}

TEST(TransferTaskTest, WorkerThatCompletedLeavesOnlyTheLastReport) {
  auto r = StartTask(FileRecord(), nullptr, [](ScriptedTask& t) {
    CompleteCounts(t);
    // The record is already COMPLETED when the body returns, so Start has no change of its own to
    // report and the state appears once.
    t.ChangeState(State::COMPLETED);
  });
  auto record = r.task->Start().get();
  EXPECT_TRUE(record->CompletedAt());
  EXPECT_EQ(r.listener->States(), (std::vector<int32_t>{State::TRANSFERRING, State::COMPLETED}));
}

TEST(TransferTaskTest, OneByteShortStaysTransferring) {
  auto r = StartTask(FileRecord(), nullptr, [](ScriptedTask& t) {
    t.Record()->completedFiles = 1;
    // With 9 of 10 bytes the finished file count isn't enough. The record is neither completed nor
    // failed, and the closing report repeats TRANSFERRING.
    t.Record()->transferredBytes = 9;
  });
  auto record = r.task->Start().get();
  EXPECT_EQ(record->state, State::TRANSFERRING);
  EXPECT_FALSE(record->CompletedAt());
  EXPECT_EQ(r.listener->States(), (std::vector<int32_t>{State::TRANSFERRING, State::TRANSFERRING}));
}

TEST(TransferTaskTest, RunsWithoutListener) {
  auto task = std::make_shared<ScriptedTask>(FileRecord(), nullptr, CompleteCounts);
  EXPECT_EQ(task->Start().get()->state, State::COMPLETED);
}

TEST(TransferTaskTest, StartNeedsSharedOwnership) {
  ScriptedTask task(FileRecord(), nullptr, nullptr);
  // A task on the stack has no shared owner, so Start can't take a shared pointer to itself. It
  // throws straight from the call, not through the returned task.
  EXPECT_THROW(task.Start(), std::bad_weak_ptr);
}

// The mapping of a failure in Run to the record, for a file and a folder.
TEST(TransferTaskTest, FailuresMapToStateAndError) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    bool isFolder;
    int32_t state;
    std::u16string error;
    int64_t failedFiles;
  };
  // A transport failure sets its token but doesn't add to failedFiles, while the other failures of
  // a single file add 1. A missing key or a thrown int fails the record and keeps the earlier
  // error text. Cancellation changes nothing. A folder keeps its 7: its own failure isn't counted
  // as one more file.
  const std::vector<Case> cases = {
      {"refusal", [] { throw ServiceException(u"errorSameFile"); }, false, State::FAILED,
       u"errorSameFile", 1},
      {"refusal in a folder", [] { throw ServiceException(u"errorX"); }, true, State::FAILED,
       u"errorX", 7},
      {"transport", [] { throw web::http::http_exception("connection reset"); }, false,
       State::FAILED, u"$HttpError", 0},
      {"missing key", [] { throw web::json::json_exception("not a string"); }, false,
       State::FAILED, u"old", 1},
      {"worker token", [] { throw TaskError(u"$SourceFileChanged"); }, false, State::FAILED,
       u"$SourceFileChanged", 1},
      {"cancelled", [] { throw pplx::task_canceled(); }, false, State::TRANSFERRING, u"old", 0},
      {"not a std::exception", [] { throw 42; }, false, State::FAILED, u"old", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = FileRecord();
    record->isFolder = c.isFolder;
    record->failedFiles = c.isFolder ? 7 : 0;
    // A text set beforehand shows whether a row leaves the error untouched or replaces it.
    record->SetError(u"old");
    auto r = StartTask(record, nullptr, [&c](ScriptedTask&) { c.thrower(); });
    r.task->Start().get();
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(record->Error(), c.error);
    EXPECT_EQ(record->failedFiles, c.failedFiles);
    EXPECT_FALSE(record->CompletedAt());
    EXPECT_EQ(r.listener->States().back(), c.state);
  }
}

// A halt that arrives while a body runs holds against whatever comes after.
TEST(TransferTaskTest, HaltDuringABodyHolds) {
  struct Case {
    const char* name;
    bool inPrepare;
    std::function<void(ScriptedTask&)> halt;
    int32_t halted;
    std::function<void()> after;  // how the body goes on after the halt
  };
  auto stop = [](ScriptedTask& t) { t.Stop(); };
  auto cancel = [](ScriptedTask& t) { t.Cancel(); };
  // Cancel comes first to request cancellation; SetState then replaces CANCELLED, which it can do
  // because it doesn't guard terminal states.
  auto remove = [](ScriptedTask& t) {
    t.Cancel();
    t.Record()->SetState(State::REMOVED);
  };
  auto nothing = [] {};
  auto transportFails = [] { throw web::http::http_exception("reset after the stop"); };
  auto refused = [] { throw ServiceException(u"errorX"); };
  auto replyLacksAKey = [] { throw web::json::json_exception("not a string"); };
  const std::vector<Case> cases = {
      {"stop in prepare", true, stop, State::STOPPED, nothing},
      {"cancel in prepare", true, cancel, State::CANCELLED, nothing},
      {"remove in prepare", true, remove, State::REMOVED, nothing},
      {"stop, counts complete", false, stop, State::STOPPED, nothing},
      {"cancel, transport fails", false, cancel, State::CANCELLED, transportFails},
      {"stop, refused", false, stop, State::STOPPED, refused},
      {"remove, reply lacks a key", false, remove, State::REMOVED, replyLacksAKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = [&c](ScriptedTask& t) {
      c.halt(t);
      // The counts are filled after the halt, so only the halt can keep the record from becoming
      // COMPLETED.
      CompleteCounts(t);
      c.after();
    };
    auto r = c.inPrepare ? StartTask(FileRecord(), body, nullptr)
                         : StartTask(FileRecord(), nullptr, body);
    auto record = r.task->Start().get();
    EXPECT_EQ(record->state, c.halted);
    EXPECT_EQ(r.task->runs, c.inPrepare ? 0 : 1);
    // Exceptions after a halt must leave no trace. The same refusal without a halt would set
    // errorX and raise failedFiles to 1.
    EXPECT_EQ(record->Error(), u"");
    EXPECT_EQ(record->failedFiles, 0);
    EXPECT_FALSE(record->CompletedAt());
  }
}

TEST(TransferTaskTest, CompletedOnlyFromTransferring) {
  auto r = StartTask(FileRecord(), [](ScriptedTask& t) {
    // The record is still CREATED here, then PREPARING at the second attempt; both refuse
    // COMPLETED. With no run body the counts stay at 0, so it ends in TRANSFERRING.
    EXPECT_FALSE(t.ChangeState(State::COMPLETED));
    EXPECT_TRUE(t.ChangeState(State::PREPARING));
    EXPECT_FALSE(t.ChangeState(State::COMPLETED));
  }, nullptr);
  EXPECT_EQ(r.task->Start().get()->state, State::TRANSFERRING);
}

TEST(TransferTaskTest, SharedSourceStopsBothTasks) {
  auto first = std::make_shared<ScriptedTask>(FileRecord(), nullptr, nullptr);
  auto second = std::make_shared<ScriptedTask>(FileRecord(), nullptr, nullptr);
  // Sharing the source passes on the request to cancel, not the state: Stop changes only the first
  // record, and the second stays CREATED.
  second->SetCancellationSource(first->CancellationSource());
  first->Stop();
  EXPECT_TRUE(second->IsCancellationRequested());
  EXPECT_EQ(first->Record()->state, State::STOPPED);
  EXPECT_EQ(second->Record()->state, State::CREATED);
}

}  // namespace
}  // namespace Norvi
