/*
 * Checks the order of the pump's writes with fakes that share one journal: a row change raises the
 * count of the fake task queue, a write empties it or throws, and both leave their name in the
 * journal. The tests call WriteTick or WriteAtEnd directly, apart from one that runs a real
 * TaskRecorder and Notifier, whose tick reaches WriteTick through WritingTick. No database or
 * JavaScript takes part.
 */
#include "nodejs/core/pump_writes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/storage_testing.h"

namespace Norvi {
namespace {

// Without a root the record is a root task; with one it is an item, which TaskRecorder tells apart
// by Root().
TaskInfoPtr Record(const std::u16string& id, const TaskInfoPtr& root = nullptr) {
  auto record = TransferTaskInfo::ForRestore(id, TransferDirection::UPLOAD);
  if (root) {
    record->SetRoot(root);
    record->SetParent(root);
  }
  return record;
}

// One log of what reaches the rows, JavaScript and the stores, in order.
struct Journal {
  std::vector<std::string> calls;
  void Add(std::string call) { calls.push_back(std::move(call)); }
};

// A store's queue: `queued` rows until written; `fails` makes the write throw.
struct FakeQueue {
  FakeQueue(Journal& journal, std::string name) : journal(journal), name(std::move(name)) {}
  // Both closures keep a pointer to this fake, so it must outlive the queue made from it. The
  // write is noted before it can throw, so a failed attempt shows in the journal too, and the
  // count drops to 0 only on success.
  WriteQueue Queue() {
    return {[this] { return queued > 0; },
            [this] {
              journal.Add("write " + name);
              if (fails) throw std::runtime_error("disk full");
              queued = 0;
            }};
  }
  Journal& journal;
  std::string name;
  int queued = 0;
  bool fails = false;
};

// The task rows of a store: each queued row counts in `store`.
class FakeRows : public TaskRows {
 public:
  FakeRows(Journal& journal, FakeQueue& store) : journal(journal), store(store) {}
  void UpdateTask(const TaskInfoPtr& t) override { Queue("UpdateTask", t); }
  void RemoveTask(const TaskInfoPtr& t) override { Queue("RemoveTask", t); }
  void AddItem(const TaskInfoPtr& t) override { Queue("AddItem", t); }
  void UpdateItem(const TaskInfoPtr& t) override { Queue("UpdateItem", t); }
  void RemoveItem(const TaskInfoPtr& t) override { Queue("RemoveItem", t); }

 private:
  void Queue(const char* op, const TaskInfoPtr& t) {
    journal.Add(op + (":" + Utf16ToUtf8(t->id)));
    // This makes holdsAny true within the same tick, so WriteTick commits the rows that it has
    // just queued itself.
    ++store.queued;
  }
  Journal& journal;
  FakeQueue& store;
};

// A tick as the pump runs it, with `emit` in place of JavaScript.
class WritingTick : public TickContext {
 public:
  WritingTick(TaskRows& rows, const WriteQueue& tasks, std::function<void(const ChangedSet&)> emit)
      : rows(rows), tasks(tasks), emit(std::move(emit)) {}
  v8::Isolate* isolate() const override { return nullptr; }
  void EmitChangedTasks(const ChangedSet& changed) override {
    WriteTick(changed, rows, tasks, [&] { emit(changed); });
  }

 private:
  TaskRows& rows;
  // Kept by reference: the queue must be a variable that outlives the tick, not the temporary that
  // Queue() returns.
  const WriteQueue& tasks;
  std::function<void(const ChangedSet&)> emit;
};

struct PumpWritesTest : ::testing::Test {
  Journal journal;
  FakeQueue tasks{journal, "tasks"};
  FakeQueue edits{journal, "edits"};
  FakeRows rows{journal, tasks};
  std::function<void()> Emit(const char* what = "emit") {
    return [this, what] { journal.Add(what); };
  }
};

TEST_F(PumpWritesTest, ChangedRootsAreQueuedThenShownThenCommitted) {
  auto a = Record(u"a");
  WriteTick({a}, rows, tasks.Queue(), Emit());
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"UpdateTask:a", "emit", "write tasks"}));
  EXPECT_EQ(tasks.queued, 0);
}

TEST_F(PumpWritesTest, AnIdleTickShowsAndWritesNothing) {
  WriteTick({}, rows, tasks.Queue(), Emit());
  EXPECT_TRUE(journal.calls.empty());
}

TEST_F(PumpWritesTest, RowsQueuedWithoutAChangedRootAreCommittedUnseen) {
  tasks.queued = 1;  // a refused task, or a change of an item alone
  WriteTick({}, rows, tasks.Queue(), Emit());
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"write tasks"}));
}

TEST_F(PumpWritesTest, AThrowWhileShowingLeavesTheRowsForTheNextTick) {
  auto a = Record(u"a");
  EXPECT_THROW(WriteTick({a}, rows, tasks.Queue(), [] { throw std::runtime_error("no memory"); }),
               std::runtime_error);
  // UpdateTask raised the count to 1 before the throw, and the write was not reached.
  EXPECT_EQ(tasks.queued, 1);
  WriteTick({}, rows, tasks.Queue(), Emit());
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"UpdateTask:a", "write tasks"}));
}

TEST_F(PumpWritesTest, AFailedCommitStaysQueuedAndGoesToTheCaller) {
  tasks.queued = 1;
  tasks.fails = true;
  EXPECT_THROW(WriteTick({}, rows, tasks.Queue(), Emit()), std::runtime_error);
  tasks.fails = false;
  WriteTick({}, rows, tasks.Queue(), Emit());
  // The first entry is the attempt that threw, the second the one that emptied the queue.
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"write tasks", "write tasks"}));
  EXPECT_EQ(tasks.queued, 0);
}

TEST_F(PumpWritesTest, ReportsReachTheDatabaseAtTheNextTickOnly) {
  Notifier notifier;
  TaskRecorder recorder(rows, notifier);
  const WriteQueue queue = tasks.Queue();
  std::vector<std::string> shown;
  WritingTick tick(rows, queue, [&](const ChangedSet& changed) {
    for (const auto& record : changed) shown.push_back(Utf16ToUtf8(record->id));
  });
  auto root = Record(u"root");
  auto item = Record(u"item", root);
  recorder.OnTaskChanged(root);
  recorder.OnTasksChanged({item});
  EXPECT_EQ(tasks.queued, 2);  // queued, not written, until the tick
  // WriteTick queues the root's row once more here, so the count goes from 2 to 3 before the one
  // write clears it.
  notifier.Tick(tick);
  EXPECT_EQ(shown, std::vector<std::string>{"root"});
  EXPECT_EQ(tasks.queued, 0);

  // A later change of the item alone: committed, and nothing shown.
  recorder.OnTaskChanged(item);
  // The changed set is empty this time, yet the tick must still reach WriteTick, or the item's row
  // would stay queued.
  notifier.Tick(tick);
  EXPECT_EQ(shown, std::vector<std::string>{"root"});
  EXPECT_EQ(tasks.queued, 0);
  EXPECT_EQ(journal.calls.back(), "write tasks");
}

TEST_F(PumpWritesTest, TheEndWritesWhatEachStoreQueues) {
  tasks.queued = 2;
  edits.queued = 1;
  WriteAtEnd(tasks.Queue(), edits.Queue());
  WriteAtEnd(tasks.Queue(), edits.Queue());  // again: nothing left
  // Two queued task rows make one write, as a write takes the whole queue.
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"write tasks", "write edits"}));
}

TEST_F(PumpWritesTest, AFailedCommitAtTheEndIsLoggedAndTheEditsStillWritten) {
  // Made before the call, so that it is there when the error is logged.
  testing::LogCapture log;
  tasks.queued = 1;
  tasks.fails = true;
  edits.queued = 1;
  EXPECT_NO_THROW(WriteAtEnd(tasks.Queue(), edits.Queue()));
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"write tasks", "write edits"}));
  EXPECT_EQ(edits.queued, 0);
  EXPECT_TRUE(log.Contains("exit: commit failed: disk full"));
}

}  // namespace
}  // namespace Norvi
