/*
 * Exercises the task controls against real schedulers whose runs are fakes, so no transfer takes
 * place. A Manager bundles a scheduler with a count of begun runs, and its factory makes
 * FakeFolderRun objects that settle their items at once and then wait at a Gate. Closing the gate
 * before a task is added holds its run at a known point, where a test can retry, stop or restore
 * the task. Managers given the same RunClaims behave as managers of one process. Since runs end on
 * pool threads, tests wait for conditions before they check outcomes.
 */
#include "transfer/task_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "service/http_service.h"
#include "support/wait_until.h"
#include "transfer/run_claims.h"
#include "transfer/task_scheduler.h"
#include "transfer/transfer_task.h"

namespace Norvi {
namespace {

using State = TransferTaskState;
using test::WaitUntil;
using namespace std::chrono_literals;

const std::u16string kSameFile = u"errorSameFile";

// Holds runs at their end while closed; a cancelled run goes on at once.
class Gate {
 public:
  void Close() {
    // Close comes before the task is added; otherwise its run could slip through and WaitHeld
    // would find nobody.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass(const TransferTask& task) {
    // Cancelling a task does not notify this condition variable, so the wait wakes every 2 ms to
    // look at the cancellation flag itself.
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    changed_.notify_all();
    while (!open_ && !task.IsCancellationRequested()) changed_.wait_for(lock, 2ms);
    --held_;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    // True as soon as one run is waiting; false after 20 seconds, so that a run that never comes
    // fails the test instead of hanging it.
    return changed_.wait_for(lock, 20s, [&] { return held_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Open from the start, so tests that need no held run can ignore the gate.
  bool open_ = true;
  int held_ = 0;
};

// A folder run as the workers do it: items already done are skipped; an
// item named "taken..." meets a namesake unless it may overwrite.
class FakeFolderRun : public TransferTask {
 public:
  // The base class gets no service, as the fake sends no requests.
  FakeFolderRun(TaskInfoPtr record, std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> runs)
      : TransferTask(std::move(record), nullptr), gate_(std::move(gate)), runs_(runs) {}

  pplx::task<TaskInfoPtr> Prepare() override {
    return OnPool([this] { return Record(); });
  }
  pplx::task<TaskInfoPtr> Run() override {
    return OnPool([this] {
      const TaskInfoPtr& root = Record();
      ++*runs_;
      for (const auto& item : root->Items()) {
        // This skip makes a second run touch only the retried item: after four conflicts and one
        // overwrite, three items are still FAILED and one is PENDING.
        if (item->state != State::PENDING) continue;
        // rfind with position 0 tests for a prefix: "taken-b" conflicts, while "b2" does not.
        if (item->RemoteName().rfind(u"taken", 0) == 0 && item->fileExistsOption != FileExistsOption::OVERWRITE) {
          item->SetState(State::FAILED);
          item->SetError(kSameFile);
          root->AddFailedItem(item);
          ++root->failedFiles;
        } else {
          item->SetState(State::COMPLETED);
          ++root->completedFiles;
        }
      }
      // The gate stands after the loop, so a held run has already passed all its items. An item
      // set back to PENDING now is not seen by this run and needs another one.
      gate_->Pass(*this);
      // Read after the gate, so a retry made while the run was held counts in the outcome. Only
      // failure is set here; without failed files the root is returned with its state untouched.
      if (root->failedFiles > 0) {
        ChangeState(State::FAILED);
        root->SetError(kSameFile);
      }
      return root;
    });
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<std::atomic<int>> runs_;
};

// Gives the scheduler a listener to call, as the controls use Listener() without a null check.
class NullListener : public TaskListener {
 public:
  void OnTasksChanged(const TaskInfoList&) override {}
  void OnTaskChanged(const TaskInfoPtr&) override {}
};

// One manager's scheduler of fake runs. Managers of one process share
// their claims.
struct Manager {
  // By default each manager has claims of its own; tests with several managers pass one shared
  // object.
  explicit Manager(std::shared_ptr<Gate> gate, std::shared_ptr<RunClaims> claims = std::make_shared<RunClaims>())
      : gate(std::move(gate)) {
    // The factory captures copies of these shared pointers instead of `this`, so a run does not
    // depend on the Manager. runCount is declared last but is already set here, since members are
    // initialized before the constructor body runs.
    auto g = this->gate;
    auto counter = runCount;
    scheduler = std::make_shared<TaskScheduler>(
        nullptr, 0, 0, std::make_shared<NullListener>(), std::move(claims),
        [g, counter](const TaskInfoPtr& record, const std::shared_ptr<HttpService>&) {
          return std::make_shared<FakeFolderRun>(record, g, counter);
        });
  }
  ~Manager() {
    // A held run could not end with the gate closed, so it is opened before the wait. The
    // scheduler may be null when a test has reset it, and only uploads are waited for.
    gate->Open();
    if (scheduler) WaitUntil([&] { return scheduler->RunningCount(TransferDirection::UPLOAD) == 0; });
  }
  int Runs() const { return *runCount; }
  // Waits for the end of run number `run` of the root.
  bool WaitEnded(const TaskInfoPtr& root, int run) {
    // Runs() counts beginnings, so it cannot show an end by itself. The task must also not be
    // running, nor be PENDING, which would mean that it is still queued.
    return WaitUntil([&] { return Runs() >= run && !scheduler->IsRunning(root->id) && root->state != State::PENDING; });
  }

  std::shared_ptr<Gate> gate;
  std::shared_ptr<TaskScheduler> scheduler;
  std::shared_ptr<std::atomic<int>> runCount = std::make_shared<std::atomic<int>>(0);  // runs that began
};

// A folder upload with items of these names.
TaskInfoPtr Folder(std::initializer_list<std::u16string> names) {
  auto root = TransferTaskInfo::ForUpload(u"/tmp/tree", u"private", 1, u"tree", 0, true, FileExistsOption::ABORT);
  for (const auto& name : names) {
    auto item = TransferTaskInfo::ForUpload(u"/tmp/tree/" + name, u"private", 1, name, 0, false,
                                            FileExistsOption::ABORT);
    // Every item sits directly below the root, which is therefore both its root and its parent.
    item->SetRoot(root);
    item->SetParent(root);
    item->SetState(State::PENDING);
    root->AddItem(item);
  }
  // Set by hand, since no folder walk counts the files here.
  root->files = static_cast<int64_t>(names.size());
  return root;
}

// Looks up by the present remote name, so a renamed item is no longer found under its old one;
// tests keep the pointer instead.
TaskInfoPtr Item(const TaskInfoPtr& root, const std::u16string& name) {
  for (const auto& item : root->Items())
    if (item->RemoteName() == name) return item;
  return nullptr;
}

TEST(TaskControlTest, RequestsThatCannotBeEnteredGiveFailedRecordsThatAreNotEntered) {
  // A name of 300 characters exceeds the 255 that common file systems allow, so examining it gives
  // an error other than a missing file. Both must end as kPathNotExist.
  const std::u16string tooLong = u"/tmp/" + std::u16string(300, u'n');
  // A loopback port where no server is expected, so the download request fails without leaving the
  // machine.
  auto unreachable = std::make_shared<HttpService>(u"http://127.0.0.1:9", u"t", u"zh");
  auto scheduler = std::make_shared<TaskScheduler>(unreachable, 0, 0, std::make_shared<NullListener>(),
                                                   std::make_shared<RunClaims>());
  struct Case {
    const char* name;
    int32_t direction;
    std::u16string localPath;
    std::u16string error;
  } cases[] = {
      {"an upload whose source is missing", TransferDirection::UPLOAD, u"/tmp/no/such/file", kPathNotExist},
      {"an upload whose source cannot be examined", TransferDirection::UPLOAD, tooLong, kPathNotExist},
      {"a download the service does not answer", TransferDirection::DOWNLOAD, u"/tmp/x.bin",
       ErrorToken(TransferError::HttpError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRequest request;
    request.direction = c.direction;
    request.localPath = c.localPath;
    request.disk = u"private";
    request.remoteId = 5;
    request.ext = u"e";
    auto record = EnterRequest(*scheduler, request);
    EXPECT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->Error(), c.error);
    EXPECT_EQ(record->Ext(), u"e");
    EXPECT_EQ(record->direction, c.direction);
    // The caller gets a record to show, but the scheduler does not know its id.
    EXPECT_EQ(scheduler->FindTask(record->id), nullptr);
  }
}

TEST(TaskControlTest, AnUploadWithoutANameTakesItsSourcesName) {
  Manager m(std::make_shared<Gate>());
  TransferRequest request;
  // A directory that exists, so the source can be examined and the request is entered.
  request.localPath = u"/tmp";
  request.disk = u"private";
  request.fileSize = 77;
  auto record = EnterRequest(*m.scheduler, request);
  EXPECT_EQ(record->RemoteName(), u"tmp");
  EXPECT_EQ(m.scheduler->FindTask(record->id), record);
}

TEST(TaskControlTest, RootRetriesActOnlyOnANameConflict) {
  // The refused cases each break one condition: the error text, the state, or the id.
  struct Case {
    const char* name;
    int32_t state;
    std::u16string error;
    std::function<bool(TaskScheduler&, const std::u16string&)> retry;
    bool retried;
  } cases[] = {
      {"overwrite after errorSameFile", State::FAILED, kSameFile, OverwriteTask, true},
      {"rename after errorSameFile", State::FAILED, kSameFile,
       [](TaskScheduler& s, const std::u16string& id) { return RenameTask(s, id, u"new.bin"); }, true},
      {"overwrite after another failure", State::FAILED, u"$HttpError", OverwriteTask, false},
      {"overwrite of a completed task", State::COMPLETED, u"", OverwriteTask, false},
      {"rename of a stopped task", State::STOPPED, kSameFile,
       [](TaskScheduler& s, const std::u16string& id) { return RenameTask(s, id, u"new.bin"); }, false},
      {"overwrite of an unknown id", State::FAILED, kSameFile,
       [](TaskScheduler& s, const std::u16string&) { return OverwriteTask(s, u"nobody"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m(std::make_shared<Gate>());
    auto record = Folder({});
    // An empty folder turned into a single file: the fake run finds no items to fail and so ends
    // well.
    record->isFolder = false;
    record->SetState(c.state);
    record->SetError(c.error);
    m.scheduler->AddTask(record);
    EXPECT_EQ(c.retry(*m.scheduler, record->id), c.retried);
    if (c.retried) {
      // Adding a record in one of these end states starts nothing, so run 1 is the retry's own.
      // The refused cases check the same from the other side with a count of 0.
      ASSERT_TRUE(m.WaitEnded(record, 1));
      EXPECT_EQ(record->state, State::COMPLETED);
      EXPECT_EQ(record->Error(), u"");
    } else {
      EXPECT_EQ(m.Runs(), 0);
      EXPECT_EQ(record->state, c.state);
    }
  }
}

TEST(TaskControlTest, RenameGivesAnUploadItsRemoteNameAndADownloadItsLocalName) {
  Manager m(std::make_shared<Gate>());
  auto upload = Folder({});
  auto download = TransferTaskInfo::ForDownload(u"private", 7, u"/tmp/dir/old.bin", 0, false, FileExistsOption::ABORT);
  for (const auto& record : {upload, download}) {
    record->isFolder = false;
    record->SetState(State::FAILED);
    record->SetError(kSameFile);
    m.scheduler->AddTask(record);
    EXPECT_TRUE(RenameTask(*m.scheduler, record->id, u"new.bin"));
  }
  // No wait is needed: RenameTask sets the name before it starts the task.
  EXPECT_EQ(upload->RemoteName(), u"new.bin");
  // A rename changes only the last part of the local path; the directory stays.
  EXPECT_EQ(download->LocalPath(), u"/tmp/dir/new.bin");
}

TEST(TaskControlTest, ItemMethodsOnAnEndedFolderRunItAgainForThatItemAlone) {
  Manager m(std::make_shared<Gate>());
  // One item each for overwrite, rename and remove, and a fourth that stays failed and so keeps
  // the folder FAILED throughout.
  auto root = Folder({u"taken-a", u"taken-b", u"taken-c", u"taken-d"});
  m.scheduler->AddTask(root);
  ASSERT_TRUE(m.WaitEnded(root, 1));
  ASSERT_EQ(root->failedFiles, 4);
  auto other = Folder({u"x"});
  m.scheduler->AddTask(other);
  // Runs are counted per manager, not per task: the first folder took run 1 and this one run 2, so
  // the retries below are runs 3 and 4.
  ASSERT_TRUE(m.WaitEnded(other, 2));

  // Not a failed item of that folder, or no such folder: nothing happens.
  struct Refused {
    const char* name;
    std::function<bool()> call;
  } refused[] = {
      {"the root's own id", [&] { return OverwriteItem(*m.scheduler, root->id, root->id); }},
      {"an item of another folder", [&] { return RemoveItem(*m.scheduler, other->id, Item(root, u"taken-a")->id); }},
      {"an item that did not fail", [&] { return RemoveItem(*m.scheduler, other->id, Item(other, u"x")->id); }},
      {"an unknown folder", [&] { return RenameItem(*m.scheduler, u"nobody", Item(root, u"taken-a")->id, u"n"); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
  }
  EXPECT_EQ(root->FailedItems().size(), 4u);
  // Still the two first runs, so no refused call started anything.
  EXPECT_EQ(m.Runs(), 2);

  // overwriteItem sends the item again; the folder stays FAILED while any
  // of its files has not arrived.
  auto a = Item(root, u"taken-a");
  EXPECT_TRUE(OverwriteItem(*m.scheduler, root->id, a->id));
  ASSERT_TRUE(m.WaitEnded(root, 3));
  EXPECT_EQ(a->state, State::COMPLETED);
  EXPECT_EQ(root->state, State::FAILED);
  // Four had failed; the retry took one off, and the run skipped the other three because they are
  // not PENDING.
  EXPECT_EQ(root->failedFiles, 3);
  // renameItem likewise, under a new name.
  auto b = Item(root, u"taken-b");
  EXPECT_TRUE(RenameItem(*m.scheduler, root->id, b->id, u"b2"));
  ASSERT_TRUE(m.WaitEnded(root, 4));
  EXPECT_EQ(b->state, State::COMPLETED);
  EXPECT_EQ(b->RemoteName(), u"b2");
  EXPECT_EQ(root->failedFiles, 2);

  // removeItem drops the item from the folder's lists and counts.
  auto c = Item(root, u"taken-c");
  EXPECT_TRUE(RemoveItem(*m.scheduler, root->id, c->id));
  EXPECT_EQ(c->state, State::REMOVED);
  // The counts are right without waiting: RemoveItem adjusts them before it returns, files from 4
  // to 3 and failedFiles from 2 to 1, and a run started by it finds no PENDING item.
  EXPECT_EQ(root->files, 3);
  EXPECT_EQ(root->failedFiles, 1);
  EXPECT_EQ(root->FailedItems(), TaskInfoList{Item(root, u"taken-d")});
  EXPECT_EQ(Item(root, u"taken-c"), nullptr);
}

// A retry while a run is in progress: the run may have passed the item, so
// the folder runs again once it has ended, in whichever manager ran it; a
// stop made after the retry holds, and a retry of a stopped task starts it.
TEST(TaskControlTest, RetryDuringARunWaitsForItsEndAndLaterStopsHold) {
  enum Action { Retry, Stop };
  struct Case {
    const char* name;
    std::vector<Action> whileHeld;  // in this order, while the first run is held
    bool otherManager;              // the retry goes through a second manager
    int32_t afterRun;               // the root's state once the runs are over
  } cases[] = {
      {"retry while running", {Retry}, false, State::COMPLETED},
      {"retry in another manager", {Retry}, true, State::COMPLETED},
      {"stop, then retry", {Stop, Retry}, false, State::COMPLETED},
      {"retry, then stop", {Retry, Stop}, false, State::STOPPED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    // Shared claims let the second manager see that the first is running this id.
    auto claims = std::make_shared<RunClaims>();
    Manager first(gate, claims);
    Manager second(gate, claims);
    LiveSchedulers live(claims);
    live.Add(first.scheduler);
    auto root = Folder({u"taken-x", u"y"});
    // Closed before the task is added, so the first run cannot finish before the test acts. Once
    // WaitHeld succeeds, "taken-x" has failed and "y" is done.
    gate->Close();
    first.scheduler->AddTask(root);
    ASSERT_TRUE(gate->WaitHeld());
    Manager& retrying = c.otherManager ? second : first;
    if (c.otherManager) {
      // A separate record with the same id, as a new manager would read it from the store.
      auto stored = TransferTaskInfo::ForRestore(root->id, TransferDirection::UPLOAD);
      stored->SetState(State::FAILED);  // as the store last saw it
      retrying.scheduler->AddTasks(live.WithLiveRecords({stored}));
      // The same object, not an equal copy: a retry through the second manager then changes the
      // very items that the held run works on.
      ASSERT_EQ(retrying.scheduler->FindTask(root->id), root);
    }
    auto x = Item(root, u"taken-x");
    ASSERT_EQ(x->state, State::FAILED);
    for (Action action : c.whileHeld) {
      if (action == Retry) {
        EXPECT_TRUE(OverwriteItem(*retrying.scheduler, root->id, x->id));
      } else {
        first.scheduler->Stop(root->id);
        // A cancelled run passes the closed gate, so this wait ends. In the stop-then-retry case
        // the retry then finds no run in progress and starts the task at once.
        ASSERT_TRUE(WaitUntil([&] { return !first.scheduler->IsRunning(root->id); }));
      }
    }
    // Stopped first, the run has ended and the retry may already run again.
    if (c.whileHeld.front() == Retry)
      EXPECT_EQ(first.Runs() + second.Runs(), 1) << "no second run while the first is in progress";
    gate->Open();
    // With a stop after the retry, no second run takes place, so the item stays as the retry left
    // it.
    const int32_t xAfterRun = c.afterRun == State::STOPPED ? State::PENDING : State::COMPLETED;
    ASSERT_TRUE(WaitUntil([&] {
      return !first.scheduler->IsRunning(root->id) && !second.scheduler->IsRunning(root->id) &&
             root->state == c.afterRun && x->state == xAfterRun;
    })) << root->state << " runs " << first.Runs() << "+" << second.Runs();
    if (c.otherManager) EXPECT_EQ(first.Runs(), 1) << "the retry ran in the manager that was asked";
    if (c.afterRun == State::STOPPED) {
      EXPECT_EQ(first.Runs(), 1) << "not started again by the retry";
      // The retry is not lost: a later start transfers the item that was left PENDING, as run 2.
      first.scheduler->Start(root->id);
      ASSERT_TRUE(first.WaitEnded(root, 2));
    }
    EXPECT_EQ(x->state, State::COMPLETED);
    EXPECT_EQ(root->state, State::COMPLETED);
  }
}

TEST(TaskControlTest, LiveSchedulersGiveTheHeldRecordAndForgetSchedulersThatAreGone) {
  auto gate = std::make_shared<Gate>();
  auto claims = std::make_shared<RunClaims>();
  LiveSchedulers live(claims);
  auto held = Folder({});
  // Both records are STOPPED, so adding them starts no run and the claims hold nothing. Only a
  // live scheduler can supply a record here.
  held->SetState(State::STOPPED);
  auto gone = Folder({});
  gone->SetState(State::STOPPED);
  Manager keeper(gate, claims);
  keeper.scheduler->AddTask(held);
  live.Add(keeper.scheduler);
  {
    // The scheduler goes with this scope, since the list keeps only a weak pointer to it.
    Manager collected(gate, claims);
    collected.scheduler->AddTask(gone);
    live.Add(collected.scheduler);
  }
  auto storedHeld = TransferTaskInfo::ForRestore(held->id, TransferDirection::UPLOAD);
  auto storedGone = TransferTaskInfo::ForRestore(gone->id, TransferDirection::UPLOAD);
  const TaskInfoList entered = live.WithLiveRecords({storedHeld, storedGone});
  // Compares pointers in order: the first stored copy gives way to the held record, while the
  // second stays because its scheduler is gone.
  EXPECT_EQ(entered, (TaskInfoList{held, storedGone}));
}

// A manager collected while its run is in flight, then a new manager that
// restores the stored copy of that task: the new manager's record is the one
// the run moves, so it ends with that run's outcome and nothing runs twice.
TEST(TaskControlTest, ARestoredTaskTakesTheOutcomeOfTheRunInFlight) {
  auto gate = std::make_shared<Gate>();
  auto claims = std::make_shared<RunClaims>();
  LiveSchedulers live(claims);
  auto root = Folder({u"a", u"b"});
  Manager collected(gate, claims);
  live.Add(collected.scheduler);
  gate->Close();
  collected.scheduler->AddTask(root);
  ASSERT_TRUE(gate->WaitHeld());
  // Drops the last lasting owner of the scheduler. The run keeps its record and its claim on the
  // id, which is all that is left to find it by.
  collected.scheduler.reset();  // the run goes on without its scheduler
  auto stored = TransferTaskInfo::ForRestore(root->id, TransferDirection::UPLOAD);
  stored->SetState(State::TRANSFERRING);  // as the store last saw it
  Manager restoring(gate, claims);
  // The weak entry has expired, so the record can come only from the claims.
  const TaskInfoList entered = live.WithLiveRecords({stored});
  ASSERT_EQ(entered, TaskInfoList{root});
  restoring.scheduler->AddTasks(entered);
  gate->Open();
  // Waits for the claim to be released as well as for the state, so that the run is really over
  // before the runs are counted.
  ASSERT_TRUE(WaitUntil([&] { return root->state == State::COMPLETED && !claims->IsClaimed(root->id); }));
  EXPECT_EQ(restoring.scheduler->FindTask(root->id)->state, State::COMPLETED);
  // A second run in either manager would make the sum 2.
  EXPECT_EQ(collected.Runs() + restoring.Runs(), 1) << "the task ran once";
}

}  // namespace
}  // namespace Norvi
