/*
 * Checks which row change each reported record becomes and which records the notifier then holds
 * as changed. Reports go through a real TaskRecorder into a fake that logs them, and a tick of a
 * real Notifier hands the changed set to a collector. The last test puts the real TaskStore and a
 * database file behind the recorder and reads the table back.
 */
#include "nodejs/core/task_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/schema_manager.h"
#include "storage/task_store.h"
#include "support/storage_testing.h"

namespace Norvi {
namespace {

// Logs every queued row change as "Operation:id".
class FakeRows : public TaskRows {
 public:
  void UpdateTask(const TaskInfoPtr& t) override { Log("UpdateTask", t); }
  void RemoveTask(const TaskInfoPtr& t) override { Log("RemoveTask", t); }
  void AddItem(const TaskInfoPtr& t) override { Log("AddItem", t); }
  void UpdateItem(const TaskInfoPtr& t) override { Log("UpdateItem", t); }
  void RemoveItem(const TaskInfoPtr& t) override { Log("RemoveItem", t); }

  std::vector<std::string> calls;

 private:
  // The parentheses make ":" and the id a std::string first; op + ":" alone would try to add two
  // char pointers, which does not compile.
  void Log(const char* op, const TaskInfoPtr& t) { calls.push_back(op + (":" + Utf16ToUtf8(t->id))); }
};

// Collects what the notifier would send at its next tick.
class Collect : public TickContext {
 public:
  v8::Isolate* isolate() const override { return nullptr; }
  void EmitChangedTasks(const ChangedSet& changed) override {
    for (const auto& r : changed) ids.push_back(Utf16ToUtf8(r->id));
  }
  std::vector<std::string> ids;
};

struct Fixture {
  // A given root makes the record an item of that root; otherwise it is a root task.
  TaskInfoPtr Record(const std::u16string& id, int32_t state, const TaskInfoPtr& root = nullptr) {
    auto r = TransferTaskInfo::ForRestore(id, TransferDirection::UPLOAD);
    if (root) {
      r->SetRoot(root);
      r->SetParent(root);
    }
    r->SetState(state);
    return r;
  }
  // Runs a tick, which takes the marked records out of the notifier, so a second call returns only
  // what was reported in between.
  std::vector<std::string> Changed() {
    Collect collect;
    notifier.Tick(collect);
    return collect.ids;
  }

  FakeRows rows;
  Notifier notifier;
  // Declared last, as it keeps references to the two members above, which must outlive it.
  TaskRecorder recorder{rows, notifier};
};

TEST(TaskRecorderTest, OneRecordIsRoutedByKindAndState) {
  struct Case {
    bool item;
    int32_t state;
    const char* expected;
  } cases[] = {
      {false, TransferTaskState::TRANSFERRING, "UpdateTask:r"},
      {false, TransferTaskState::REMOVED, "RemoveTask:r"},
      // Back to CREATED after a stop: the row exists, so never a second insert.
      {false, TransferTaskState::CREATED, "UpdateTask:r"},
      {true, TransferTaskState::CREATED, "AddItem:r"},
      {true, TransferTaskState::FAILED, "UpdateItem:r"},
      {true, TransferTaskState::REMOVED, "RemoveItem:r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Made anew for each case, so that the log holds the one call of this case.
    Fixture f;
    // The root itself is never reported, so for an item case the changed set must stay empty.
    auto root = f.Record(u"root", TransferTaskState::TRANSFERRING);
    f.recorder.OnTaskChanged(f.Record(u"r", c.state, c.item ? root : nullptr));
    EXPECT_EQ(f.rows.calls, std::vector<std::string>{c.expected});
    // Only root tasks reach the changed set.
    EXPECT_EQ(f.Changed(), c.item ? std::vector<std::string>{} : std::vector<std::string>{"r"});
  }
}

TEST(TaskRecorderTest, RootStoppedBeforeItRanAndStartedAgainIsAnUpdate) {
  Fixture f;
  auto root = TransferTaskInfo::ForRestore(u"r", TransferDirection::DOWNLOAD);
  root->SetState(TransferTaskState::STOPPED);
  f.recorder.OnTaskChanged(root);
  // Starting again puts back the state held before the stop, here CREATED, as the task never ran.
  root->SetState(root->previousState);
  ASSERT_EQ(root->state, TransferTaskState::CREATED);
  f.recorder.OnTaskChanged(root);
  EXPECT_EQ(f.rows.calls, (std::vector<std::string>{"UpdateTask:r", "UpdateTask:r"}));
}

TEST(TaskRecorderTest, BatchRoutesRootsBeforeItemsEachInBatchOrder) {
  Fixture f;
  auto folder = f.Record(u"folder", TransferTaskState::TRANSFERRING);
  auto other = f.Record(u"other", TransferTaskState::STOPPED);
  auto item1 = f.Record(u"i1", TransferTaskState::CREATED, folder);
  auto item2 = f.Record(u"i2", TransferTaskState::PENDING, folder);
  // The items are mixed in on purpose: the first pass takes folder and other, the second i1 and
  // i2.
  f.recorder.OnTasksChanged({item1, folder, item2, other});

  EXPECT_EQ(f.rows.calls, (std::vector<std::string>{"UpdateTask:folder", "UpdateTask:other",
                                                     "AddItem:i1", "UpdateItem:i2"}));
  auto changed = f.Changed();
  // Sorted because the test does not rely on an order within the changed set.
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"folder", "other"}));
}

TEST(TaskRecorderTest, ManyReportsOfOneRootMarkItOnce) {
  Fixture f;
  auto root = f.Record(u"r", TransferTaskState::TRANSFERRING);
  for (int i = 0; i < 5; ++i) f.recorder.OnTaskChanged(root);
  f.recorder.OnTasksChanged({root, root});
  // Seven reports in all, five single and two in one batch, leave one mark.
  EXPECT_EQ(f.Changed(), std::vector<std::string>{"r"});
}

TEST(TaskRecorderTest, RootBackToCreatedKeepsOneRowInTheStore) {
  testing::TempDir dir;
  const std::string db = dir.File("t.db");
  SchemaManager().Prepare(db);
  // The store is one instance for the whole process, so Open points it at this test's own file.
  TaskStore& store = TaskStore::Instance();
  ASSERT_TRUE(store.Open(db));
  Notifier notifier;
  StoreTaskRows rows(store);
  TaskRecorder recorder(rows, notifier);

  auto task = TransferTaskInfo::ForDownload(u"personal", 5, u"/tmp/x.bin", 0, false,
                                            FileExistsOption::ABORT);
  store.AddTask(task);  // as TransferManager queues a new task
  // Committed after each step, so that the later updates meet a row that is already in the
  // database.
  store.Commit();
  task->SetState(TransferTaskState::STOPPED);
  recorder.OnTaskChanged(task);
  store.Commit();
  task->SetState(task->previousState);  // started again
  recorder.OnTaskChanged(task);
  store.Commit();

  testing::RawDb raw(db);
  // One string means one row; a second insert that succeeded would give two.
  EXPECT_EQ(raw.Rows("select state from transfer_task"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace Norvi
