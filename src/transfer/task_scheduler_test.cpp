#include "transfer/task_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fstream>

#include <boost/filesystem.hpp>

#include "service/service_exception.h"
#include "support/standin_fixture.h"
#include "support/storage_testing.h"
#include "support/wait_until.h"
#include "transfer/file_download_task.h"
#include "transfer/local_file.h"
#include "transfer/run_claims.h"
#include "transfer/task_control.h"
#include "transfer/transfer_task.h"

namespace Norvi {
namespace {

using State = TransferTaskState;
using test::WaitUntil;
using namespace std::chrono_literals;

// Runs of fake tasks, which block in Run until the test releases their id
// or their token is cancelled. It watches that no id ever has two live runs
// and that each direction stays within its limit.
class Gate {
 public:
  // Releases are remembered: an id released before its run begins passes straight through, and so
  // does a later run of the same id.
  void Release(const std::u16string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(id);
    changed_.notify_all();
  }
  // Holds for runs that start afterwards too, so records launched into freed places end at once.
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
    // insert() reports false when the id is already live, which means two runs of one id overlap.
    // It is counted rather than asserted, as this runs on a pool thread.
    if (!live_.insert(record->id).second) ++doubleRuns_;
    int& running = running_[record->direction];
    ++running;
    // Keeps the highest count reached, so a limit broken for a moment between two checks of a test
    // still shows.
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
      // Cancelling a token does not notify changed_, so the wait is cut into steps of 2 ms to look
      // at the token again.
      changed_.wait_for(lock, 2ms);
    }
    // A released run passes at once. A cancelled one stays here while holdStopped_ is set, which
    // keeps its id in the scheduler's run table for as long as the test needs.
    changed_.wait(lock, [&] { return released || !holdStopped_; });
    return released;
  }
  void Leave(const TaskInfoPtr& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(record->id);
    // The run has left the gate here but not yet the scheduler, whose continuation comes later;
    // tests that need the place to be free must ask the scheduler.
    --running_[record->direction];
    changed_.notify_all();
  }

  // Waits (bounded, to report a hang as a failure) for a condition on the
  // runs seen so far.
  bool WaitFor(const std::function<bool()>& done) {
    // The condition is evaluated with mutex_ held, so it has to read the fields directly; calling
    // Started() or DoubleRuns() from it would lock the same mutex twice.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return done(); });
  }
  // Counts starts, not distinct ids or live runs: a record that is stopped and started again adds
  // 2.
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
  // The null service is enough, since neither Prepare nor Run of this task makes a request.
  GatedTask(TaskInfoPtr record, std::shared_ptr<Gate> gate)
      : TransferTask(std::move(record), nullptr), gate_(std::move(gate)) {}

  pplx::task<TaskInfoPtr> Prepare() override {
    return OnPool([this] { return Record(); });
  }
  pplx::task<TaskInfoPtr> Run() override {
    // The bare `this` is valid until the run ends, because the scheduler's continuation holds the
    // task object.
    return OnPool([this] {
      const TaskInfoPtr& record = Record();
      gate_->Enter(record);
      if (gate_->Wait(record, *this)) {
        // Nothing is really transferred, so a released run raises its counters to the totals, 1
        // file and 1 byte for the records made below. A cancelled run leaves them as they were.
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
  // Atomic, so a test can read it while runs report from pool threads; `batches` is read after the
  // calls that fill it have returned on the test's own thread.
  std::atomic<int> changes{0};
};

// The file need not exist: AddTask takes a finished record and does not look at the disk, unlike
// AddUpload.
TaskInfoPtr Upload(int n) {
  auto record = TransferTaskInfo::ForUpload(u"/tmp/f" + Utf8ToUtf16(std::to_string(n)), u"private",
                                            1, u"f", 0, false, FileExistsOption::ABORT);
  record->files = 1;
  record->totalBytes = 1;
  return record;
}

TaskInfoPtr Download(int n) {
  // `n` becomes the remote id. The downloads share one local path, which does no harm because the
  // gated task writes no file.
  auto record = TransferTaskInfo::ForDownload(u"private", n, u"/tmp/d", 0, false,
                                              FileExistsOption::ABORT);
  record->files = 1;
  record->totalBytes = 1;
  return record;
}

struct Fixture {
  explicit Fixture(int32_t maxUploads, int32_t maxDownloads = 0)
      : gate(std::make_shared<Gate>()), listener(std::make_shared<CountingListener>()) {
    auto g = gate;
    // The factory is called with the scheduler's mutex_ held, so `launched` follows the order of
    // the claims. For the same reason it must not call back into the scheduler.
    scheduler = std::make_shared<TaskScheduler>(
        nullptr, maxUploads, maxDownloads, listener, std::make_shared<RunClaims>(),
        [g, this](const TaskInfoPtr& record, const std::shared_ptr<HttpService>&) {
          // Counts task objects made, which can exceed the runs: the scheduler makes the object
          // before it asks for the claim and drops it if the claim is refused.
          ++made;
          {
            std::lock_guard<std::mutex> lock(launchedMutex);
            launched.push_back(record->id);
          }
          return std::make_shared<GatedTask>(record, g);
        });
  }
  // Lifts the hold first, as a held run would never leave the gate. The factory refers to this
  // fixture, so the runs have to be over before its members go.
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
  // Asks the run table rather than the record, since a stopped record reads STOPPED while its run
  // is still ending.
  bool WaitNotRunning(const TaskInfoPtr& record) {
    return WaitUntil([&] { return !scheduler->IsRunning(record->id); });
  }

  std::shared_ptr<Gate> gate;
  std::shared_ptr<CountingListener> listener;
  std::shared_ptr<TaskScheduler> scheduler;
  // The ids in the order the scheduler launched them. Runs enter the gate
  // on pool threads, in whatever order those get to run.
  std::vector<std::u16string> Launched() {
    std::lock_guard<std::mutex> lock(launchedMutex);
    return launched;
  }

  std::atomic<int> made{0};
  std::mutex launchedMutex;
  std::vector<std::u16string> launched;
};

TEST(TaskSchedulerTest, LimitsBoundRunningTasksAndNegativeMeansUnbounded) {
  struct Case {
    int32_t limit;
    // The number of five uploads expected to run at once. Limit 2 leaves three waiting; 0 means no
    // limit; -1 compares as 4294967295 and lets all five run.
    int expectedAtOnce;
  } cases[] = {{2, 2}, {1, 1}, {0, 5}, {-1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Fixture f(c.limit);
    auto records = f.AddUploads(5);
    ASSERT_TRUE(f.gate->WaitStarted(c.expectedAtOnce));
    // WaitStarted passes on at least that many starts; this makes the number exact.
    EXPECT_EQ(f.scheduler->RunningCount(TransferDirection::UPLOAD), c.expectedAtOnce);
    int waiting = 0;
    for (const auto& r : records) waiting += r->state == State::CREATED ? 1 : 0;
    EXPECT_EQ(waiting, 5 - c.expectedAtOnce);
    f.gate->ReleaseAll();
    for (const auto& r : records) EXPECT_TRUE(f.WaitState(r, State::COMPLETED));
    // Checked again at the end, because the waiting uploads were launched by ends of runs, a
    // different path from their entry.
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
  // Two uploads and one download fill both limits, so three starts are all that can come before a
  // release.
  ASSERT_TRUE(f.gate->WaitStarted(3));
  EXPECT_EQ(download2->state, State::CREATED);
  // One sequence serves both directions: the uploads took 1 to 5, so the first download gets 6.
  EXPECT_EQ(download->seq, 6);
  // Released one at a time, so each end frees one place: the end of the first brings in the third,
  // the next end the fourth, and so on.
  for (const auto& r : uploads) {
    f.gate->Release(r->id);
    ASSERT_TRUE(f.WaitState(r, State::COMPLETED));
  }
  // Five uploads and the first download have started by now; the second download is still waiting.
  ASSERT_TRUE(f.gate->WaitStarted(5 + 1));
  std::vector<std::u16string> uploadOrder;
  for (const auto& id : f.Launched()) {
    if (id != download->id && id != download2->id) uploadOrder.push_back(id);
  }
  // The first two start together; the waiting ones follow in order of entry.
  ASSERT_EQ(uploadOrder.size(), 5u);
  // Compared as a set, so the check does not depend on which of the two came first.
  EXPECT_EQ(std::set<std::u16string>(uploadOrder.begin(), uploadOrder.begin() + 2),
            (std::set<std::u16string>{uploads[0]->id, uploads[1]->id}));
  for (int i = 2; i < 5; ++i) EXPECT_EQ(uploadOrder[i], uploads[i]->id);
  EXPECT_EQ(download2->state, State::CREATED);  // downloads keep their own limit
  EXPECT_EQ(f.gate->MaxRunning(TransferDirection::UPLOAD), 2);
  EXPECT_EQ(uploads[0]->seq, 1);
}

TEST(TaskSchedulerTest, UnknownIdsChangeNothing) {
  Fixture f(1);
  auto records = f.AddUploads(2);
  ASSERT_TRUE(f.gate->WaitStarted(1));
  // Taken after the first run has started, so that its own reports are not mistaken for reports
  // about the unknown ids.
  const int reportsOfTheRun = f.listener->changes;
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
  EXPECT_EQ(f.listener->changes, reportsOfTheRun);
  // StopMany and RemoveMany tell the listener even when no id matched: two calls, two batches of
  // size 0.
  EXPECT_EQ(f.listener->batches, (std::vector<size_t>{0, 0}));
}

TEST(TaskSchedulerTest, StopCancelAndRemoveOfFinishedAndWaitingTasks) {
  Fixture f(1);
  auto records = f.AddUploads(3);
  f.gate->Release(records[0]->id);
  ASSERT_TRUE(f.WaitState(records[0], State::COMPLETED));
  ASSERT_TRUE(f.gate->WaitStarted(2));

  // Stopping leaves a finished record alone, singly or in a batch, while the cancel below does
  // override COMPLETED.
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
  // The record leaves the list at once, although its run may still be winding down and holding the
  // only place.
  EXPECT_EQ(f.scheduler->AllTasks(), (TaskInfoList{records[0], records[2]}));
  // The removed run ends and its place goes to the waiting task.
  ASSERT_TRUE(f.gate->WaitStarted(3));
  EXPECT_EQ(f.gate->Started()[2], records[2]->id);
  // Looked at after the run has ended, which shows that the end of the run does not write another
  // state over REMOVED.
  EXPECT_EQ(records[1]->state, State::REMOVED);

  EXPECT_EQ(f.scheduler->TasksByState(State::CANCELLED | State::COMPLETED),
            (TaskInfoList{records[0]}));
  EXPECT_EQ(f.scheduler->TasksByDirectionAndState(TransferDirection::DOWNLOAD, 0xffff),
            TaskInfoList{});
  // The mask 3 covers both directions, so the state alone decides; the one running record left is
  // the third upload.
  EXPECT_EQ(f.scheduler->TasksByDirectionAndState(3, State::TRANSFERRING),
            (TaskInfoList{records[2]}));
}

TEST(TaskSchedulerTest, StartWhileStoppedRunWindsDownLaunchesWhenItEnds) {
  Fixture f(1);
  auto records = f.AddUploads(2);
  ASSERT_TRUE(f.gate->WaitStarted(1));
  // Set before the stop, so the run cannot end between the two calls and Start is sure to meet an
  // id that is still running.
  f.gate->HoldStoppedRuns(true);
  f.scheduler->Stop(records[0]->id);
  EXPECT_EQ(records[0]->state, State::STOPPED);
  EXPECT_TRUE(f.scheduler->IsRunning(records[0]->id));
  // Changes no state yet: the scheduler just notes the id, and the end of the run takes it up.
  f.scheduler->Start(records[0]->id);
  f.gate->HoldStoppedRuns(false);
  // The same record runs again, before the other waiting upload.
  ASSERT_TRUE(f.gate->WaitStarted(2));
  EXPECT_EQ(f.gate->Started()[1], records[0]->id);
  // Once this second run completes, the only place goes to the other upload, which waited through
  // both runs.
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
  // The second stop withdraws the start noted by the call above, so the end of the run finds
  // nothing to launch.
  f.scheduler->Stop(records[0]->id);
  f.gate->HoldStoppedRuns(false);
  ASSERT_TRUE(f.WaitNotRunning(records[0]));
  EXPECT_EQ(records[0]->state, State::STOPPED);
  // Still the one object from the first launch: not even an attempt at a second run was made.
  EXPECT_EQ(f.made, 1);
}

TEST(TaskSchedulerTest, OneLiveRunPerIdUnderConcurrentFinishesAndStarts) {
  Fixture f(2, 3);
  TaskInfoList records;
  std::vector<std::u16string> ids;
  for (int i = 0; i < 40; ++i) {
    // Odd numbers become uploads and even ones downloads, 20 of each against limits of 2 and 3, so
    // most records wait and ends of runs keep launching others.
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
      // Of the four values one stops, one releases and two start, so stopped records keep coming
      // back. The seeds fix the choices but not how the two threads interleave.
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
  // Brings back what the churn left stopped. If a stopped run is still ending, its start is noted
  // and carried out afterwards; the rest wait for a place or start at once.
  for (const auto& id : ids) f.scheduler->Start(id);
  for (const auto& r : records) EXPECT_TRUE(f.WaitState(r, State::COMPLETED)) << r->state;
  EXPECT_EQ(f.gate->DoubleRuns(), 0);
  // An upper bound, not an exact figure: the random mix need not fill the limit, but it must not
  // pass it.
  EXPECT_LE(f.gate->MaxRunning(TransferDirection::UPLOAD), 2);
  EXPECT_LE(f.gate->MaxRunning(TransferDirection::DOWNLOAD), 3);
  EXPECT_TRUE(WaitUntil([&] { return f.scheduler->RunningCount(TransferDirection::UPLOAD) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return f.scheduler->RunningCount(TransferDirection::DOWNLOAD) == 0; }));
}

TEST(TaskSchedulerTest, RecordsOutsideLaunchableStatesOnlyEnter) {
  // No limit, so there is always room, and what keeps the records from running is their state or
  // direction.
  Fixture f(0);
  auto stopped = Upload(1);
  stopped->SetState(State::STOPPED);
  auto failed = Upload(2);
  failed->SetState(State::FAILED);
  // A direction that is neither upload nor download: the record is entered, yet AddTask does not
  // launch it.
  auto strange = TransferTaskInfo::ForRestore(u"odd", 7);
  f.scheduler->AddTasks({stopped, failed, strange});
  EXPECT_EQ(f.scheduler->AllTasks().size(), 3u);
  EXPECT_FALSE(f.scheduler->IsRunning(stopped->id));
  EXPECT_FALSE(f.scheduler->IsRunning(failed->id));
  EXPECT_FALSE(f.scheduler->IsRunning(u"odd"));
  // The factory was not even asked, so no task object was made and thrown away.
  EXPECT_EQ(f.made, 0);
  // A stopped restored record goes back to its previous state and runs.
  f.scheduler->Start(stopped->id);
  EXPECT_TRUE(f.gate->WaitStarted(1));
}

TEST(TaskSchedulerTest, LogTextsAndNoSecondRunForAnIdThatRuns) {
  testing::LogCapture log;  // outlives the runs of the fixture
  Fixture f(0);
  auto first = f.AddUploads(1).front();
  ASSERT_TRUE(f.gate->WaitStarted(1));
  // A second record under the id of a running one waits for that run.
  auto twin = TransferTaskInfo::ForRestore(first->id, TransferDirection::UPLOAD);
  f.scheduler->AddTask(twin);
  // The twin is turned away before the factory is called; its task is made when the first run
  // gives up its claim.
  EXPECT_EQ(f.made, 1);
  f.scheduler->Start(u"nope");
  f.scheduler->Cancel(u"nope");
  // Ends the first run and, as the release is remembered, also the twin's run that follows it.
  f.gate->ReleaseAll();
  ASSERT_TRUE(f.WaitState(first, State::COMPLETED));
  ASSERT_TRUE(f.WaitState(twin, State::COMPLETED));
  EXPECT_EQ(f.gate->DoubleRuns(), 0);

  const std::string id = Utf16ToUtf8(first->id);
  const struct {
    spdlog::level::level_enum level;
    std::string line;
  } expected[] = {
      {spdlog::level::debug, "添加任务 " + id},
      {spdlog::level::err, "存在相同的任务ID: " + id},
      {spdlog::level::err, "任务 nope 不存在"},
      {spdlog::level::debug, "不存在任务 nope"},
      {spdlog::level::debug, "任务 " + id + " 执行结束，任务状态 " +
                                 std::to_string(State::COMPLETED)},
  };
  auto logged = [&](spdlog::level::level_enum level, const std::string& line) {
    const auto lines = log.Lines(level);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const auto& e : expected) {
    // At that level exactly.
    EXPECT_TRUE(logged(e.level, e.line)) << e.line;
    EXPECT_FALSE(logged(static_cast<spdlog::level::level_enum>(e.level + 1), e.line)) << e.line;
  }

  // Runs that end at once while more are entered: each record is launched
  // by its own entry or by one end of run, never by both.
  log.Clear();
  // The gate is already open for all, so runs end while this loop is still adding, which is when
  // an entry and an end of run could both reach for one record.
  auto many = f.AddUploads(300);
  for (const auto& r : many) ASSERT_TRUE(f.WaitState(r, State::COMPLETED));
  EXPECT_FALSE(log.Contains("存在相同的任务ID"));
  // One for the first record, one for its twin and 300 for these; a higher number would mean a
  // task made for a claim that was then refused.
  EXPECT_EQ(f.made, 302);
}


// Real tasks against the stand-in.
// A download's stand-in that writes into a part file and holds it open until
// its token is cancelled: a file task into its own, a folder task into that
// of its first file item still to come. It notes whether the part file was
// gone while it still held it.
class PartWriterTask : public TransferTask {
 public:
  // Shared between the test and the pool thread, hence the atomics; the shared pointer keeps it
  // alive for whichever ends last.
  struct Seen {
    std::atomic<bool> opened{false};
    std::atomic<bool> released{false};  // ends the run without a cancel
    std::atomic<int> lostWhileOpen{0};
  };
  PartWriterTask(TaskInfoPtr record, std::shared_ptr<Seen> seen)
      : TransferTask(std::move(record), nullptr), seen_(std::move(seen)) {}

  pplx::task<TaskInfoPtr> Prepare() override {
    return OnPool([this] { return Record(); });
  }
  pplx::task<TaskInfoPtr> Run() override {
    return OnPool([this] {
      TaskInfoPtr file = Record();
      if (file->isFolder) {
        for (const auto& item : Record()->Items()) {
          // Skips folders and items past TRANSFERRING. Of the items made below, that leaves x.bin,
          // the pending one.
          if (!item->isFolder && item->state <= State::TRANSFERRING) {
            file = item;
            break;
          }
        }
      }
      const std::u16string part = PartFilePath(*file);
      LocalFile writer = LocalFile::OpenWrite(part, false);
      writer.WriteAt("partial", 7, 0);
      seen_->opened = true;
      // WaitUntil is what keeps the part file open: the run goes on once it is cancelled or told
      // to end.
      WaitUntil([this] { return IsCancellationRequested() || seen_->released; });
      // Tested before Close(), so a part file deleted while the run still writes to it is counted.
      if (!PathExists(part)) ++seen_->lostWhileOpen;
      writer.Close();
      return Record();
    });
  }

 private:
  std::shared_ptr<Seen> seen_;
};

void Touch(const std::u16string& path) { std::ofstream(Utf16ToUtf8(path)) << "bytes"; }

TEST(TaskSchedulerTest, CancelledOrRemovedDownloadsLeaveNoPartFile) {
  enum Action { kCancel, kRemove, kRemoveMany, kRemoveItem, kStop };
  struct Case {
    const char* name;
    bool folder;
    Action action;
    // False means the record is entered in a state that does not launch, so no run ever holds the
    // files and they can go during the call itself.
    bool inFlight;
  } cases[] = {
      {"file cancel idle", false, kCancel, false},
      {"file cancel in flight", false, kCancel, true},
      {"file remove idle", false, kRemove, false},
      {"file remove in flight", false, kRemove, true},
      {"file remove many in flight", false, kRemoveMany, true},
      {"file stop in flight", false, kStop, true},
      {"folder cancel idle", true, kCancel, false},
      {"folder cancel in flight", true, kCancel, true},
      {"folder remove idle", true, kRemove, false},
      {"folder remove in flight", true, kRemove, true},
      {"folder remove many idle", true, kRemoveMany, false},
      {"folder removeItem idle", true, kRemoveItem, false},
      {"folder removeItem in flight", true, kRemoveItem, true},
      {"folder stop in flight", true, kStop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::u16string base = Utf8ToUtf16(dir.path());
    auto seen = std::make_shared<PartWriterTask::Seen>();
    auto scheduler = std::make_shared<TaskScheduler>(
        nullptr, 0, 0, std::make_shared<CountingListener>(), std::make_shared<RunClaims>(),
        [seen](const TaskInfoPtr& record, const std::shared_ptr<HttpService>&) {
          return std::make_shared<PartWriterTask>(record, seen);
        });

    // What is not the record's own part file stays: the final file at the
    // target and the part file of another download beside it.
    auto other = TransferTaskInfo::ForDownload(u"private", 9, base + u"/other.bin", 0, false,
                                               FileExistsOption::ABORT);
    Touch(PartFilePath(*other));
    std::vector<std::u16string> kept = {PartFilePath(*other)};
    std::vector<std::u16string> gone;
    // An earlier run's bytes (stopped, or a network failure) wait in these.
    auto partOf = [&](const TaskInfoPtr& record) {
      // An idle record needs its part file made here. In flight the worker makes the one it
      // writes, but an item past TRANSFERRING, such as the failed one, still has to get its own.
      if (!c.inFlight || record->state > State::TRANSFERRING) Touch(PartFilePath(*record));
      return PartFilePath(*record);
    };

    TaskInfoPtr task;
    TaskInfoPtr failedItem;
    if (!c.folder) {
      task = TransferTaskInfo::ForDownload(u"private", 1, base + u"/a.bin", 0, false,
                                           FileExistsOption::OVERWRITE);
      // PENDING is launchable, so AddTask starts the worker; STOPPED just enters the record.
      task->SetState(c.inFlight ? State::PENDING : State::STOPPED);
      // The finished file from before the download. Cancelling or removing may delete the part
      // file beside it but must leave this one.
      Touch(task->LocalPath());
      kept.push_back(task->LocalPath());
      (c.action == kStop ? kept : gone).push_back(partOf(task));
    } else {
      task = TransferTaskInfo::ForDownload(u"private", 1, base + u"/tree", 0, true,
                                           FileExistsOption::ABORT);
      task->SetState(c.inFlight ? State::PENDING : State::FAILED);
      MakeDirectory(task->LocalPath());
      auto item = [&](const std::u16string& path, bool isFolder, int32_t state) {
        auto record = TransferTaskInfo::ForDownload(u"private", 2, task->LocalPath() + path, 0,
                                                    isFolder, FileExistsOption::ABORT);
        record->SetRoot(task);
        record->SetParent(task);
        record->SetState(state);
        task->AddItem(record);
        return record;
      };
      // Removing an item concerns the failed one alone, so the part file of this pending item is
      // expected to stay in that case, as it is after a stop.
      auto coming = item(u"/x.bin", false, State::PENDING);
      auto done = item(u"/y.bin", false, State::COMPLETED);
      item(u"/sub", true, State::CREATED);
      failedItem = item(u"/z.bin", false, State::FAILED);
      // Puts the item on the folder's list of failures as well; its state alone would not do that
      // here.
      task->AddFailedItem(failedItem);
      Touch(done->LocalPath());
      kept.push_back(done->LocalPath());
      (c.action == kStop || c.action == kRemoveItem ? kept : gone).push_back(partOf(coming));
      (c.action == kStop ? kept : gone).push_back(partOf(failedItem));
    }

    scheduler->AddTask(task);
    // Acting earlier could cancel the run before it has opened its file, and the case in flight
    // would not be tested.
    if (c.inFlight) ASSERT_TRUE(WaitUntil([&] { return seen->opened.load(); }));
    switch (c.action) {
      case kCancel:
        scheduler->Cancel(task->id);
        break;
      case kRemove:
        scheduler->Remove(task->id);
        break;
      case kRemoveMany:
        scheduler->RemoveMany({task->id});
        break;
      case kRemoveItem:
        ASSERT_TRUE(RemoveItem(*scheduler, task->id, failedItem->id));
        // Removing an item does not cancel the folder's run, so the worker has to be told to end;
        // otherwise the claim waited for below would stay held.
        seen->released = true;
        break;
      case kStop:
        scheduler->Stop(task->id);
        break;
    }
    // True at once for an idle record. In flight it shows that the run is over and its writer
    // closed.
    ASSERT_TRUE(WaitUntil([&] { return !scheduler->Claims().IsClaimed(task->id); }));
    // After a run the files go on the thread that ended it, all in one step.
    if (c.inFlight) {
      WaitUntil([&] {
        return std::none_of(gone.begin(), gone.end(), [](const auto& path) { return PathExists(path); });
      });
    }
    for (const auto& path : gone) EXPECT_FALSE(PathExists(path)) << Utf16ToUtf8(path);
    for (const auto& path : kept) EXPECT_TRUE(PathExists(path)) << Utf16ToUtf8(path);
    EXPECT_EQ(seen->lostWhileOpen, 0);
  }
}

TEST(TaskSchedulerServiceTest, HundredsOfUploadsAtLimitZeroAllFinish) {
  namespace fs = boost::filesystem;
  test::StandinService standin;
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("sched-%%%%%%%%");
  fs::create_directories(dir / "sub");
  std::ofstream((dir / "sub" / "in.txt").string()) << "inside";
  auto listener = std::make_shared<CountingListener>();
  // Takes the default factory, so from here on the real task classes run. Limit 0 lets the 201
  // uploads go without waiting for a place.
  auto scheduler = std::make_shared<TaskScheduler>(standin.Service(), 0, 0, listener, std::make_shared<RunClaims>());

  // Missing sources are refused, not entered.
  auto missing = scheduler->AddUpload(Utf8ToUtf16((dir / "none").string()), u"private", 1, 0,
                                      u"none", 0, u"");
  EXPECT_EQ(missing->state, State::FAILED);
  EXPECT_EQ(missing->Error(), u"PathNotExist");
  EXPECT_TRUE(scheduler->AllTasks().empty());
  // So is a relative path under a working folder whose name is not UTF-8:
  // its record could only name another file, such as the one beside it.
  for (const char* name : {"w\xFF", "w\xEF\xBF\xBD"}) {
    fs::create_directories(dir / name);
    std::ofstream((dir / name / "f.txt").string()) << name;
  }
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back right after the one call
  // that depends on it, before any check.
  fs::current_path(dir / "w\xFF");
  auto relative = scheduler->AddUpload(u"f.txt", u"private", 1, 0, u"f.txt", 0, u"");
  fs::current_path(cwd);
  EXPECT_EQ(relative->state, State::FAILED);
  EXPECT_EQ(relative->Error(), u"$InvalidFileName");
  EXPECT_TRUE(scheduler->AllTasks().empty());

  TaskInfoList records;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    std::ofstream((dir / name).string()) << "content " << i;
    records.push_back(scheduler->AddUpload(Utf8ToUtf16((dir / name).string()), u"private", 1, 0,
                                           Utf8ToUtf16(name), 0, u"x"));
  }
  auto folder = scheduler->AddUpload(Utf8ToUtf16((dir / "sub").string()), u"private", 1, 0,
                                     u"sub", 0, u"");
  EXPECT_TRUE(folder->isFolder);
  records.push_back(folder);
  for (const auto& r : records) {
    // Waits for any terminal state rather than COMPLETED, so a failed upload shows its error at
    // once instead of running into the time limit.
    EXPECT_TRUE(WaitUntil([&] { return IsTerminalState(r->state); }));
    EXPECT_EQ(r->state, State::COMPLETED) << Utf16ToUtf8(r->Error());
  }
  EXPECT_TRUE(WaitUntil([&] { return scheduler->RunningCount(TransferDirection::UPLOAD) == 0; }));
  EXPECT_EQ(scheduler->TasksByState(State::COMPLETED).size(), 201u);

  // A download into an existing directory takes the remote name; a path
  // that does not exist is the target itself.
  const int64_t subId = folder->remoteId;
  const fs::path target = dir / "down";
  fs::create_directories(target);
  const struct {
    fs::path given;
    fs::path local;
  } downloads[] = {{target, target / "sub"}, {target / "copy", target / "copy"}};
  // Both targets start from the same parent: the existing directory gets the remote name,
  // down/sub, while down/copy does not exist and is used as given.
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.given.string());
    auto download =
        scheduler->AddDownload(u"private", subId, 0, Utf8ToUtf16(d.given.string()), 0, u"");
    EXPECT_TRUE(download->isFolder);
    EXPECT_EQ(download->LocalPath(), Utf8ToUtf16(d.local.string()));
    EXPECT_TRUE(WaitUntil([&] { return IsTerminalState(download->state); }));
    EXPECT_EQ(download->state, State::COMPLETED);
    EXPECT_TRUE(fs::exists(d.local / "in.txt"));
    // The state turns terminal before the scheduler gives the place back, so this waits for the
    // run to be fully over.
    EXPECT_TRUE(
        WaitUntil([&] { return scheduler->RunningCount(TransferDirection::DOWNLOAD) == 0; }));
  }

  // A refused file-information call reaches the caller and enters nothing.
  const size_t entered = scheduler->AllTasks().size();
  // The call fails before a record is made, which is why the number of entered records stays the
  // same.
  EXPECT_THROW(scheduler->AddDownload(u"private", 987654, 0, Utf8ToUtf16(target.string()), 0, u""),
               ServiceException);
  EXPECT_EQ(scheduler->AllTasks().size(), entered);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace Norvi
