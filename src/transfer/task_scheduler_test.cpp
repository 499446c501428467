#include "transfer/task_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "transfer/transfer_task.h"

namespace Norvi {
namespace {

using State = TransferTaskState;
using namespace std::chrono_literals;

// Runs of fake tasks, which block in Run until the test releases their id
// or their token is cancelled. It watches that no id ever has two live runs
// and that each direction stays within its limit.
class Gate {
 public:
  void Release(const std::u16string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(id);
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseAll_ = true;
    changed_.notify_all();
  }
  // A stopped run holds here until the test lets stopped runs end.
  void HoldStoppedRuns(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdStopped_ = hold;
    changed_.notify_all();
  }

  void Enter(const TaskInfoPtr& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!live_.insert(record->id).second) ++doubleRuns_;
    int& running = running_[record->direction];
    ++running;
    maxRunning_[record->direction] = std::max(maxRunning_[record->direction], running);
    started_.push_back(record->id);
    changed_.notify_all();
  }
  // Blocks until released or cancelled; true when released.
  bool Wait(const TaskInfoPtr& record, const TransferTask& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool released = false;
    for (;;) {
      released = releaseAll_ || released_.count(record->id) != 0;
      if (released || task.IsCancellationRequested()) break;
      changed_.wait_for(lock, 2ms);
    }
    changed_.wait(lock, [&] { return released || !holdStopped_; });
    return released;
  }
  void Leave(const TaskInfoPtr& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(record->id);
    --running_[record->direction];
    changed_.notify_all();
  }

  // Waits (bounded, to report a hang as a failure) for a condition on the
  // runs seen so far.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return done(); });
  }
  bool WaitStarted(size_t count) { return WaitFor([&] { return started_.size() >= count; }); }
  bool WaitIdle() { return WaitFor([&] { return live_.empty(); }); }

  std::vector<std::u16string> Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  int MaxRunning(int32_t direction) {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxRunning_[direction];
  }
  int DoubleRuns() {
    std::lock_guard<std::mutex> lock(mutex_);
    return doubleRuns_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::u16string> released_;
  bool releaseAll_ = false;
  bool holdStopped_ = false;
  std::set<std::u16string> live_;
  std::map<int32_t, int> running_;
  std::map<int32_t, int> maxRunning_;
  std::vector<std::u16string> started_;
  int doubleRuns_ = 0;
};

class GatedTask : public TransferTask {
 public:
  GatedTask(TaskInfoPtr record, std::shared_ptr<Gate> gate)
      : TransferTask(std::move(record), nullptr), gate_(std::move(gate)) {}

  pplx::task<TaskInfoPtr> Prepare() override {
    return OnPool([this] { return Record(); });
  }
  pplx::task<TaskInfoPtr> Run() override {
    return OnPool([this] {
      const TaskInfoPtr& record = Record();
      gate_->Enter(record);
      if (gate_->Wait(record, *this)) {
        record->completedFiles = record->files.load();
        record->transferredBytes = record->totalBytes.load();
      }
      gate_->Leave(record);
      return record;
    });
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Counts what the scheduler reports.
class CountingListener : public TaskListener {
 public:
  void OnTasksChanged(const TaskInfoList& records) override {
    std::lock_guard<std::mutex> lock(mutex_);
    batches.push_back(records.size());
  }
  void OnTaskChanged(const TaskInfoPtr&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++changes;
  }
  std::mutex mutex_;
  std::vector<size_t> batches;
  int changes = 0;
};

TaskInfoPtr Upload(int n) {
  auto record = TransferTaskInfo::ForUpload(u"/tmp/f" + Utf8ToUtf16(std::to_string(n)), u"private",
                                            1, u"f", 0, false, FileExistsOption::ABORT);
  record->files = 1;
  record->totalBytes = 1;
  return record;
}

TaskInfoPtr Download(int n) {
  auto record = TransferTaskInfo::ForDownload(u"private", n, u"/tmp/d", 0, false,
                                              FileExistsOption::ABORT);
  record->files = 1;
  record->totalBytes = 1;
  return record;
}

// Polls, bounded so that a hang fails the test instead of blocking it.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

struct Fixture {
  explicit Fixture(int32_t maxUploads, int32_t maxDownloads = 0)
      : gate(std::make_shared<Gate>()), listener(std::make_shared<CountingListener>()) {
    auto g = gate;
    scheduler = std::make_shared<TaskScheduler>(
        nullptr, maxUploads, maxDownloads, listener,
        [g, this](const TaskInfoPtr& record, const std::shared_ptr<HttpService>&) {
          ++made;
          return std::make_shared<GatedTask>(record, g);
        });
  }
  ~Fixture() {
    gate->HoldStoppedRuns(false);
    gate->ReleaseAll();
    EXPECT_TRUE(gate->WaitIdle());
    // Let the last continuations leave the scheduler before it goes.
    WaitUntil([&] {
      return scheduler->RunningCount(TransferDirection::UPLOAD) == 0 &&
             scheduler->RunningCount(TransferDirection::DOWNLOAD) == 0;
    });
  }
  TaskInfoList AddUploads(int count) {
    TaskInfoList records;
    for (int i = 0; i < count; ++i) {
      records.push_back(Upload(i));
      scheduler->AddTask(records.back());
    }
    return records;
  }
  bool WaitState(const TaskInfoPtr& record, int32_t state) {
    return WaitUntil([&] { return record->state == state; });
  }
  bool WaitNotRunning(const TaskInfoPtr& record) {
    return WaitUntil([&] { return !scheduler->IsRunning(record->id); });
  }

  std::shared_ptr<Gate> gate;
  std::shared_ptr<CountingListener> listener;
  std::shared_ptr<TaskScheduler> scheduler;
  std::atomic<int> made{0};
};

TEST(TaskSchedulerTest, LimitsBoundRunningTasksAndNegativeMeansUnbounded) {
  struct Case {
    int32_t limit;
    int expectedAtOnce;
  } cases[] = {{2, 2}, {1, 1}, {0, 5}, {-1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Fixture f(c.limit);
    auto records = f.AddUploads(5);
    ASSERT_TRUE(f.gate->WaitStarted(c.expectedAtOnce));
    EXPECT_EQ(f.scheduler->RunningCount(TransferDirection::UPLOAD), c.expectedAtOnce);
    int waiting = 0;
    for (const auto& r : records) waiting += r->state == State::CREATED ? 1 : 0;
    EXPECT_EQ(waiting, 5 - c.expectedAtOnce);
    f.gate->ReleaseAll();
    for (const auto& r : records) EXPECT_TRUE(f.WaitState(r, State::COMPLETED));
    EXPECT_EQ(f.gate->MaxRunning(TransferDirection::UPLOAD), c.expectedAtOnce);
    EXPECT_EQ(f.made, 5);
  }
}

TEST(TaskSchedulerTest, WaitingTasksRunInOrderOfEntryAndDirectionsAreSeparate) {
  Fixture f(2, 1);
  auto uploads = f.AddUploads(5);
  auto download = Download(1);
  auto download2 = Download(2);
  f.scheduler->AddTask(download);
  f.scheduler->AddTask(download2);
  ASSERT_TRUE(f.gate->WaitStarted(3));
  EXPECT_EQ(download2->state, State::CREATED);
  EXPECT_EQ(download->seq, 6);
  for (const auto& r : uploads) {
    f.gate->Release(r->id);
    ASSERT_TRUE(f.WaitState(r, State::COMPLETED));
  }
  ASSERT_TRUE(f.gate->WaitStarted(5 + 1));
  std::vector<std::u16string> uploadOrder;
  for (const auto& id : f.gate->Started()) {
    if (id != download->id && id != download2->id) uploadOrder.push_back(id);
  }
  std::vector<std::u16string> entered;
  for (const auto& r : uploads) entered.push_back(r->id);
  EXPECT_EQ(uploadOrder, entered);
  EXPECT_EQ(download2->state, State::CREATED);  // downloads keep their own limit
  EXPECT_EQ(f.gate->MaxRunning(TransferDirection::UPLOAD), 2);
  EXPECT_EQ(uploads[0]->seq, 1);
}

TEST(TaskSchedulerTest, UnknownIdsChangeNothing) {
  Fixture f(1);
  auto records = f.AddUploads(2);
  ASSERT_TRUE(f.gate->WaitStarted(1));
  for (int round = 0; round < 2; ++round) {
    f.scheduler->Start(u"nope");
    f.scheduler->Stop(u"nope");
    f.scheduler->Cancel(u"nope");
    f.scheduler->Remove(u"nope");
    f.scheduler->NotifyTaskChanged(u"nope");
  }
  f.scheduler->StopMany({u"nope", u"also-not"});
  f.scheduler->RemoveMany({u"nope"});
  EXPECT_EQ(f.scheduler->AllTasks(), records);
  EXPECT_EQ(records[0]->state, State::TRANSFERRING);
  EXPECT_EQ(records[1]->state, State::CREATED);
  EXPECT_FALSE(f.scheduler->FindTask(u"nope"));
  EXPECT_FALSE(f.scheduler->IsRunning(u"nope"));
  EXPECT_EQ(f.listener->changes, 0);
  EXPECT_EQ(f.listener->batches, (std::vector<size_t>{0, 0}));
}

TEST(TaskSchedulerTest, StopCancelAndRemoveOfFinishedAndWaitingTasks) {
  Fixture f(1);
  auto records = f.AddUploads(3);
  f.gate->Release(records[0]->id);
  ASSERT_TRUE(f.WaitState(records[0], State::COMPLETED));
  ASSERT_TRUE(f.gate->WaitStarted(2));

  f.scheduler->Stop(records[0]->id);
  f.scheduler->StopMany({records[0]->id});
  EXPECT_EQ(records[0]->state, State::COMPLETED);
  f.scheduler->Cancel(records[0]->id);
  EXPECT_EQ(records[0]->state, State::CANCELLED);

  // A waiting task stopped before it ever ran goes back to CREATED.
  f.scheduler->Stop(records[2]->id);
  EXPECT_EQ(records[2]->state, State::STOPPED);
  f.scheduler->Start(records[2]->id);
  EXPECT_EQ(records[2]->state, State::CREATED);
  EXPECT_FALSE(f.scheduler->IsRunning(records[2]->id));  // direction full: it waits

  f.scheduler->Remove(records[1]->id);
  EXPECT_EQ(records[1]->state, State::REMOVED);
  EXPECT_EQ(f.scheduler->AllTasks(), (TaskInfoList{records[0], records[2]}));
  // The removed run ends and its place goes to the waiting task.
  ASSERT_TRUE(f.gate->WaitStarted(3));
  EXPECT_EQ(f.gate->Started()[2], records[2]->id);
  EXPECT_EQ(records[1]->state, State::REMOVED);

  EXPECT_EQ(f.scheduler->TasksByState(State::CANCELLED | State::COMPLETED),
            (TaskInfoList{records[0]}));
  EXPECT_EQ(f.scheduler->TasksByDirectionAndState(TransferDirection::DOWNLOAD, 0xffff),
            TaskInfoList{});
  EXPECT_EQ(f.scheduler->TasksByDirectionAndState(3, State::TRANSFERRING),
            (TaskInfoList{records[2]}));
}

TEST(TaskSchedulerTest, StartWhileStoppedRunWindsDownLaunchesWhenItEnds) {
  Fixture f(1);
  auto records = f.AddUploads(2);
  ASSERT_TRUE(f.gate->WaitStarted(1));
  f.gate->HoldStoppedRuns(true);
  f.scheduler->Stop(records[0]->id);
  EXPECT_EQ(records[0]->state, State::STOPPED);
  EXPECT_TRUE(f.scheduler->IsRunning(records[0]->id));
  f.scheduler->Start(records[0]->id);
  f.gate->HoldStoppedRuns(false);
  // The same record runs again, before the other waiting upload.
  ASSERT_TRUE(f.gate->WaitStarted(2));
  EXPECT_EQ(f.gate->Started()[1], records[0]->id);
  f.gate->Release(records[0]->id);
  EXPECT_TRUE(f.WaitState(records[0], State::COMPLETED));
  EXPECT_TRUE(f.WaitState(records[1], State::TRANSFERRING));
  EXPECT_EQ(f.gate->DoubleRuns(), 0);
}

TEST(TaskSchedulerTest, StopAfterLateStartKeepsTheTaskStopped) {
  Fixture f(1);
  auto records = f.AddUploads(1);
  ASSERT_TRUE(f.gate->WaitStarted(1));
  f.gate->HoldStoppedRuns(true);
  f.scheduler->Stop(records[0]->id);
  f.scheduler->Start(records[0]->id);
  f.scheduler->Stop(records[0]->id);
  f.gate->HoldStoppedRuns(false);
  ASSERT_TRUE(f.WaitNotRunning(records[0]));
  EXPECT_EQ(records[0]->state, State::STOPPED);
  EXPECT_EQ(f.made, 1);
}

TEST(TaskSchedulerTest, OneLiveRunPerIdUnderConcurrentFinishesAndStarts) {
  Fixture f(2, 3);
  TaskInfoList records;
  std::vector<std::u16string> ids;
  for (int i = 0; i < 40; ++i) {
    records.push_back(i % 2 ? Upload(i) : Download(i));
    ids.push_back(records.back()->id);
    f.scheduler->AddTask(records.back());
  }
  // Runs end on pool threads (released or stopped) while two threads start
  // and stop the same ids.
  std::atomic<bool> done{false};
  auto churn = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (!done) {
      const auto& id = ids[random() % ids.size()];
      switch (random() % 4) {
        case 0: f.scheduler->Stop(id); break;
        case 1: f.gate->Release(id); break;
        default: f.scheduler->Start(id); break;
      }
    }
  };
  std::thread a(churn, 1), b(churn, 2);
  std::this_thread::sleep_for(300ms);
  done = true;
  a.join();
  b.join();
  f.gate->ReleaseAll();
  for (const auto& id : ids) f.scheduler->Start(id);
  for (const auto& r : records) EXPECT_TRUE(f.WaitState(r, State::COMPLETED)) << r->state;
  EXPECT_EQ(f.gate->DoubleRuns(), 0);
  EXPECT_LE(f.gate->MaxRunning(TransferDirection::UPLOAD), 2);
  EXPECT_LE(f.gate->MaxRunning(TransferDirection::DOWNLOAD), 3);
  EXPECT_TRUE(WaitUntil([&] { return f.scheduler->RunningCount(TransferDirection::UPLOAD) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return f.scheduler->RunningCount(TransferDirection::DOWNLOAD) == 0; }));
}

TEST(TaskSchedulerTest, RecordsOutsideLaunchableStatesOnlyEnter) {
  Fixture f(0);
  auto stopped = Upload(1);
  stopped->SetState(State::STOPPED);
  auto failed = Upload(2);
  failed->SetState(State::FAILED);
  auto strange = TransferTaskInfo::ForRestore(u"odd", 7);
  f.scheduler->AddTasks({stopped, failed, strange});
  EXPECT_EQ(f.scheduler->AllTasks().size(), 3u);
  EXPECT_FALSE(f.scheduler->IsRunning(stopped->id));
  EXPECT_FALSE(f.scheduler->IsRunning(failed->id));
  EXPECT_FALSE(f.scheduler->IsRunning(u"odd"));
  EXPECT_EQ(f.made, 0);
  // A stopped restored record goes back to its previous state and runs.
  f.scheduler->Start(stopped->id);
  EXPECT_TRUE(f.gate->WaitStarted(1));
}

}  // namespace
}  // namespace Norvi
