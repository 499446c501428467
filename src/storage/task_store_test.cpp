/*
 * Runs TaskStore against real SQLite files in temporary directories and checks both ends of its
 * work: the rows, read over separate raw connections, and the records that LoadAll rebuilds from
 * them. A typical test builds records, queues them on the store, calls Commit and only then looks
 * at the file, since queued changes reach the tables only through Commit. The schema has to be
 * prepared before a store is used on a file. Table-driven tests that write different rows per case
 * give each case its own directory and store, so that no case sees another's rows.
 */
#include "storage/task_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "storage/schema_manager.h"
#include "storage/sqlite_db.h"
#include "support/storage_testing.h"

namespace Norvi {
namespace {

using testing::LogCapture;
using testing::RawDb;
using testing::OpenDescriptorsOn;
using testing::TempDir;
using S = TransferTaskState;

// Holds a quote, which would end an SQL literal if the text were pasted into a statement,
// characters outside ASCII, and one beyond the 16-bit range, which takes two UTF-16 units but four
// UTF-8 bytes. A slip in binding or conversion changes it.
const std::u16string kOdd = u"it's 文件 \U0001F600";

// The path is just a value to store: nothing here creates a file under /tmp.
TaskInfoPtr NewTask(const std::u16string& name, bool folder = false) {
  return TransferTaskInfo::ForUpload(u"/tmp/" + name, u"personal", 7, name, 0, folder,
                                     FileExistsOption::ABORT);
}

// An item is an ordinary record with two links; one lying directly in the root passes the root
// twice. The links do not keep their targets alive, so the caller holds root and parent until
// Commit has run.
TaskInfoPtr NewItem(const TaskInfoPtr& root, const TaskInfoPtr& parent, const std::u16string& name,
                    bool folder = false) {
  auto item = NewTask(name, folder);
  item->SetRoot(root);
  item->SetParent(parent);
  return item;
}

// GoogleTest builds a new fixture for each test, so each one starts with empty tables in its own
// directory.
class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("norvi.db");
    SchemaManager().Prepare(path);
    ASSERT_TRUE(store.Open(path));
  }

  // Ordered by row id, not by task id. The query runs on its own connection and therefore sees
  // committed rows only.
  std::vector<std::string> Ids(const char* table) {
    return RawDb(path).Rows(std::string("SELECT task_id FROM ") + table + " ORDER BY id");
  }

  // A second store shares no records with the fixture's, so whatever it returns came out of the
  // file.
  TaskInfoList Reload() {
    TaskStore fresh;
    EXPECT_TRUE(fresh.Open(path));
    return fresh.LoadAll();
  }

  // Members are destroyed in reverse order: the store goes before the directory that holds its
  // file.
  TempDir dir;
  std::string path;
  TaskStore store;
};

TEST_F(TaskStoreTest, CommitLogsEachNonEmptyBlockInOrder) {
  LogCapture log;
  // An empty queue still logs the outer pair of lines, but no block lines.
  store.Commit();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Commit begin", "Commit end"}));

  auto root = NewTask(u"root", true);
  store.AddTask(root);
  store.AddItem(NewItem(root, root, u"a"));
  // The four records from here on have no rows. Their blocks run and log all the same: the size
  // logged is the number of queued records, not of rows changed.
  store.UpdateTask(NewTask(u"u"));
  store.UpdateItem(NewTask(u"v"));
  store.RemoveTask(NewTask(u"r"));
  store.RemoveItem(NewTask(u"s"));
  // Drops the lines so far, because the comparison below is against the complete log of one
  // commit.
  log.Clear();
  store.Commit();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Commit begin", "TASK ADD - begin, size: 1", "TASK ADD - end",
                             "TASK ITEMS ADD - begin, size: 1", "TASK ITEMS ADD - end",
                             "TASK UPDATE - begin, size: 1", "TASK UPDATE - end",
                             "TASK ITEMS UPDATE - begin, size: 1", "TASK ITEMS UPDATE - end",
                             "TASK REMOVE - begin, size: 1", "TASK REMOVE - end",
                             "TASK ITEMS REMOVE - begin, size: 1", "TASK ITEMS REMOVE - end",
                             "Commit end"}));
  log.Clear();
  store.Commit();  // the queue was emptied
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST_F(TaskStoreTest, RoundTripsEveryColumn) {
  // The ids and counts from 41 to 47 all differ, so two columns swapped in a statement or in the
  // reader would show.
  auto root = TransferTaskInfo::ForDownload(kOdd, 41, u"/tmp/" + kOdd, 43, true, FileExistsOption::AUTO_RENAME);
  root->SetUploadId(u"up-" + kOdd);
  root->remoteParentId = 44;
  root->SetRemoteName(kOdd);
  root->SetState(S::TRANSFERRING);
  // Both byte counts are far above 4,294,967,295, so a column read or bound as 32 bits would cut
  // them.
  root->totalBytes = 5'000'000'000'000;
  root->transferredBytes = 4'000'000'000'000;
  root->files = 45;
  root->completedFiles = 46;
  root->failedFiles = 47;
  root->SetMd5(u"0123456789abcdef0123456789abcdef");
  root->SetQmd5(u"fedcba9876543210fedcba9876543210");
  root->SetError(u"$HttpError");
  root->SetCreatedAt(FromIsoTimeString("2041-02-03T04:05:06"));
  root->SetCompletedAt(FromIsoTimeString("2041-02-03T05:06:07"));
  root->SetExt(u"{\"k\":\"" + kOdd + u"\"}");
  auto item = NewItem(root, root, kOdd);
  item->SetState(S::COMPLETED);
  store.AddTask(root);
  store.AddItem(item);
  store.Commit();

  RawDb db(path);
  EXPECT_EQ(db.Value("SELECT is_folder, created_at, completed_at FROM transfer_task"),
            "1|2041-02-03T04:05:06|2041-02-03T05:06:07");
  // The comparison yields 1 because the item lies directly in its root. Nothing follows the bar: a
  // completion time that was never set is stored as no value, and is loaded as none further down.
  EXPECT_EQ(db.Value("SELECT root_task_id = parent_task_id, completed_at FROM transfer_item"), "1|");

  auto loaded = Reload();
  ASSERT_EQ(loaded.size(), 1u);
  const auto& r = loaded[0];
  EXPECT_EQ(r->id, root->id);
  EXPECT_EQ(r->direction, TransferDirection::DOWNLOAD);
  EXPECT_EQ(r->UploadId(), root->UploadId());
  EXPECT_EQ(r->LocalPath(), root->LocalPath());
  EXPECT_EQ(r->Disk(), kOdd);
  EXPECT_EQ(r->shareId, 43);
  EXPECT_EQ(r->remoteParentId, 44);
  EXPECT_EQ(r->remoteId, 41);
  EXPECT_EQ(r->RemoteName(), kOdd);
  EXPECT_EQ(r->fileExistsOption, FileExistsOption::AUTO_RENAME);
  EXPECT_EQ(r->state, S::TRANSFERRING);
  EXPECT_EQ(r->previousState, S::CREATED);
  EXPECT_TRUE(r->isFolder);
  EXPECT_EQ(r->totalBytes, root->totalBytes.load());
  EXPECT_EQ(r->transferredBytes, root->transferredBytes.load());
  EXPECT_EQ(r->files, 45);
  EXPECT_EQ(r->completedFiles, 46);
  EXPECT_EQ(r->failedFiles, 47);
  EXPECT_EQ(r->Md5(), root->Md5());
  EXPECT_EQ(r->Qmd5(), root->Qmd5());
  EXPECT_EQ(r->Error(), u"$HttpError");
  EXPECT_EQ(r->CreatedAt(), root->CreatedAt());
  EXPECT_EQ(r->CompletedAt(), root->CompletedAt());
  EXPECT_EQ(r->Ext(), root->Ext());
  ASSERT_EQ(r->Items().size(), 1u);
  auto i = r->Items()[0];
  EXPECT_EQ(i->id, item->id);
  EXPECT_EQ(i->RemoteName(), kOdd);
  EXPECT_EQ(i->state, S::COMPLETED);
  EXPECT_FALSE(i->isFolder);
  EXPECT_FALSE(i->CompletedAt().has_value());
  EXPECT_EQ(i->Root(), r);
  EXPECT_EQ(i->Parent(), r);
}

TEST_F(TaskStoreTest, UpdateWritesLatestValuesOnceAndKeepsInsertOnlyColumns) {
  auto task = NewTask(u"a");
  task->SetExt(u"first");
  store.AddTask(task);
  store.Commit();
  // Five calls queue the same pointer, which the update set keeps once, hence size 1 in the log.
  // The row gets what the record holds at Commit: 5 * 100 = 500, not one of the values in between.
  for (int i = 1; i <= 5; ++i) {
    task->transferredBytes = i * 100;
    store.UpdateTask(task);
  }
  // Disk and ext are written by the insert only. The record now says "other" and "second", but the
  // row must keep "personal" and "first".
  task->SetDisk(u"other");
  task->SetExt(u"second");
  LogCapture log;
  store.Commit();
  EXPECT_TRUE(log.Contains("TASK UPDATE - begin, size: 1"));
  EXPECT_EQ(RawDb(path).Value("SELECT transferred_bytes, disk, ext FROM transfer_task"), "500|personal|first");
}

TEST_F(TaskStoreTest, BlocksKeepRowsConsistentAcrossContainers) {
  struct Case {
    const char* name;
    // Queues the changes under test. The loop commits once more afterwards, so a step commits
    // itself only where a row must exist beforehand.
    std::function<void(TaskStore&, const TaskInfoPtr& root, const TaskInfoPtr& item,
                       const TaskInfoPtr& other)>
        steps;
    // The ids expected afterwards, in alphabetical order as the queries sort them: "other" comes
    // before "root".
    std::vector<std::string> tasks, items;
  };
  // `root` holds `item`; `other` is an unrelated folder with item "o".
  const std::vector<Case> cases = {
      {"add and remove in one commit",
       [](TaskStore& s, auto& root, auto&, auto&) { s.AddTask(root); s.RemoveTask(root); },
       {"other"}, {"o"}},
      {"removing a root deletes its items",
       [](TaskStore& s, auto& root, auto& item, auto&) {
         // Only the root is queued for removal; the item's row has to go with it, though nobody
         // calls RemoveItem.
         s.AddTask(root); s.AddItem(item); s.Commit(); s.RemoveTask(root);
       },
       {"other"}, {"o"}},
      {"item added after its root's removal",
       [](TaskStore& s, auto& root, auto& item, auto&) {
         // The calls come in the wrong order, the blocks do not: the item is inserted first, then
         // the task removal deletes it along with its root. With the blocks swapped, an orphan row
         // would remain.
         s.AddTask(root); s.Commit(); s.RemoveTask(root); s.AddItem(item);
       },
       {"other"}, {"o"}},
      {"removing an item keeps its root",
       [](TaskStore& s, auto& root, auto& item, auto&) {
         s.AddTask(root); s.AddItem(item); s.Commit(); s.RemoveItem(item);
       },
       {"other", "root"}, {"o"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    std::string casePath = caseDir.File("case.db");
    SchemaManager().Prepare(casePath);
    TaskStore s;
    ASSERT_TRUE(s.Open(casePath));
    // Restoring by id gives records with fixed, readable ids that the expected lists can name. A
    // root passes nullptr and so has neither root nor parent.
    auto make = [](const char* id, bool folder, const TaskInfoPtr& root) {
      auto r = TransferTaskInfo::ForRestore(Utf8ToUtf16(id), TransferDirection::UPLOAD);
      r->isFolder = folder;
      r->SetRoot(root);
      r->SetParent(root);
      return r;
    };
    // Committed before the steps run, so that a delete with too wide a condition would take these
    // rows and fail the case.
    auto other = make("other", true, nullptr);
    s.AddTask(other);
    s.AddItem(make("o", false, other));
    s.Commit();
    auto root = make("root", true, nullptr);
    c.steps(s, root, make("item", false, root), other);
    s.Commit();
    RawDb db(casePath);
    EXPECT_EQ(db.Rows("SELECT task_id FROM transfer_task ORDER BY task_id"), c.tasks);
    EXPECT_EQ(db.Rows("SELECT task_id FROM transfer_item ORDER BY task_id"), c.items);
  }
}

TEST_F(TaskStoreTest, EachIdHasOneRow) {
  auto root = NewTask(u"root", true);
  auto item = NewItem(root, root, u"a");
  // The add queues are lists, unlike the update sets, so the same record really is queued twice
  // and the insert itself has to keep one row per id.
  store.AddTask(root);
  store.AddTask(root);
  store.AddItem(item);
  store.AddItem(item);
  store.Commit();
  EXPECT_EQ(Ids("transfer_task").size(), 1u);
  EXPECT_EQ(Ids("transfer_item").size(), 1u);

  // Added again after a restore: the row is rewritten with the new values.
  auto restored = Reload();
  ASSERT_EQ(restored.size(), 1u);
  // This is a different object with the same id, so recognising a repeated pointer would not be
  // enough. The row must change to 32, the stored number of COMPLETED.
  restored[0]->SetState(S::COMPLETED);
  store.AddTask(restored[0]);
  store.AddItem(restored[0]->Items()[0]);
  store.Commit();
  EXPECT_EQ(RawDb(path).Rows("SELECT state FROM transfer_task"), std::vector<std::string>{"32"});
  EXPECT_EQ(Ids("transfer_item").size(), 1u);
}

// A folder scan reports a special file FAILED in its first batch, and a
// listing a refused name: such an item is never CREATED, yet its row must
// exist so that the failure outlives a restart.
TEST_F(TaskStoreTest, AnItemsFirstReportInsertsItWhateverItsState) {
  struct Case {
    const char* name;
    int32_t itemState;
    int32_t rootState;
    // Rows expected in transfer_item; with 0 there is nothing to load and the case ends early.
    size_t rows;
  } cases[] = {
      {"failed from the start", S::FAILED, S::TRANSFERRING, 1},
      {"pending from the start", S::PENDING, S::TRANSFERRING, 1},
      {"reported after its task was removed", S::FAILED, S::REMOVED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    const std::string casePath = caseDir.File("case.db");
    SchemaManager().Prepare(casePath);
    TaskStore s;
    ASSERT_TRUE(s.Open(casePath));
    auto root = NewTask(u"root", true);
    s.AddTask(root);
    s.Commit();
    auto item = NewItem(root, root, u"fifo");
    item->SetState(c.itemState);
    item->SetError(kPathIsNotFile);
    // Set after the root's row was committed, and never queued: REMOVED exists only in memory,
    // where the store reaches it through the item's link to its root.
    root->SetState(c.rootState);
    // An update, not an add, although the item has no row yet: the store has to insert it.
    s.UpdateItem(item);
    s.Commit();
    ASSERT_EQ(RawDb(casePath).Rows("SELECT task_id FROM transfer_item").size(), c.rows);
    if (c.rows == 0) continue;
    TaskStore fresh;
    ASSERT_TRUE(fresh.Open(casePath));
    const TaskInfoList restored = fresh.LoadAll();
    ASSERT_EQ(restored.size(), 1u);
    ASSERT_EQ(restored[0]->Items().size(), 1u);
    EXPECT_EQ(restored[0]->Items()[0]->state, c.itemState);
    EXPECT_EQ(restored[0]->Items()[0]->Error(), kPathIsNotFile);
    // A failed item is listed twice, in Items and in FailedItems; a pending one is in Items alone.
    EXPECT_EQ(restored[0]->FailedItems().size(), c.itemState == S::FAILED ? 1u : 0u);
  }
}

TEST_F(TaskStoreTest, ItemWithoutLiveRootIsNotWritten) {
  auto item = NewTask(u"a");
  {
    // The record dies at the end of this block, which leaves the item with links that lead
    // nowhere. No root id can be written for it, so the commit logs the item and leaves it out.
    auto root = NewTask(u"gone", true);
    item->SetRoot(root);
    item->SetParent(root);
  }
  LogCapture log;
  store.AddItem(item);
  store.Commit();
  EXPECT_TRUE(Ids("transfer_item").empty());
  EXPECT_TRUE(log.Contains("条目缺少上级任务"));
}

TEST_F(TaskStoreTest, CommitDuringAnotherWriterLosesNothing) {
  // A short wait of 50 ms, so that the commit meant to fail does so quickly.
  ASSERT_TRUE(store.Open(path, 50));
  RawDb writer(path);
  // Takes the write lock at once rather than at the first write, so the store's transaction is
  // sure to meet it.
  ASSERT_EQ(writer.Exec("BEGIN IMMEDIATE;"), "");
  auto root = NewTask(u"root", true);
  auto item = NewItem(root, root, u"a");
  store.AddTask(root);
  store.AddItem(item);
  {
    LogCapture log;
    store.Commit();  // times out: rolled back, kept queued
    EXPECT_TRUE(log.Contains("TASK ADD 失败"));
  }
  ASSERT_EQ(writer.Exec("COMMIT;"), "");
  EXPECT_TRUE(Ids("transfer_task").empty());

  // The add is still queued from the failed commit. The next one inserts the row and then updates
  // it, both from the record as it is now, so the state read back is 2, that of PENDING.
  root->SetState(S::PENDING);
  store.UpdateTask(root);
  store.Commit();
  EXPECT_EQ(RawDb(path).Rows("SELECT state FROM transfer_task"), std::vector<std::string>{"2"});
  // The item's block comes after the one that failed, so it had to stay queued too.
  EXPECT_EQ(Ids("transfer_item").size(), 1u);

  // With the default time-out the commit waits for a writer that finishes.
  ASSERT_TRUE(store.Open(path));
  ASSERT_EQ(writer.Exec("BEGIN IMMEDIATE;"), "");
  // Lets go of the lock after 200 ms, while Commit is waiting for it. Joined before the checks, as
  // the lambda uses this test's locals.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writer.Exec("COMMIT;");
  });
  store.AddTask(NewTask(u"b"));
  LogCapture log;
  store.Commit();
  release.join();
  EXPECT_TRUE(log.Lines(spdlog::level::warn).empty());
  EXPECT_EQ(Ids("transfer_task").size(), 2u);
}

TEST_F(TaskStoreTest, LoadAllRebuildsFolderTrees) {
  auto root = NewTask(u"root", true);
  auto sub = NewItem(root, root, u"sub", true);
  // Two levels down: the parent is `sub`, but the root is still the top folder, not the parent.
  auto f1 = NewItem(root, sub, u"f1");
  auto f2 = NewItem(root, sub, u"f2");
  auto failed = NewItem(root, root, u"g");
  failed->SetState(S::FAILED);
  auto stopped = NewTask(u"stopped");
  stopped->SetState(S::TRANSFERRING);
  // The record was TRANSFERRING before it stopped. That earlier state does not survive the round
  // trip: after loading, previousState is CREATED.
  stopped->SetState(S::STOPPED);
  store.AddTask(root);
  store.AddTask(stopped);
  store.AddTask(NewTask(u"created"));
  // The order of this list becomes the row order, which the name lists below rely on.
  for (const auto& i : {sub, f1, f2, failed}) store.AddItem(i);
  store.Commit();

  auto loaded = Reload();
  ASSERT_EQ(loaded.size(), 3u);
  const auto& r = loaded[0];
  auto names = [](const TaskInfoList& list) {
    std::vector<std::u16string> out;
    for (const auto& i : list) out.push_back(i->RemoteName());
    return out;
  };
  // The root's list is flat: it has every item of the tree, at any depth. The folder's own list,
  // checked next, has just the two inside it.
  EXPECT_EQ(names(r->Items()), (std::vector<std::u16string>{u"sub", u"f1", u"f2", u"g"}));
  EXPECT_EQ(names(r->FailedItems()), std::vector<std::u16string>{u"g"});
  EXPECT_TRUE(r->Children().empty());
  auto s = r->Items()[0];
  EXPECT_EQ(names(s->Items()), (std::vector<std::u16string>{u"f1", u"f2"}));
  EXPECT_TRUE(s->Children().empty());
  EXPECT_EQ(r->Items()[1]->Parent(), s);
  EXPECT_EQ(r->Items()[1]->Root(), r);
  EXPECT_EQ(loaded[1]->state, S::STOPPED);
  EXPECT_EQ(loaded[1]->previousState, S::CREATED);
  EXPECT_EQ(loaded[2]->state, S::CREATED);
  EXPECT_EQ(loaded[2]->previousState, S::CREATED);
}

TEST_F(TaskStoreTest, LoadAllSurvivesBadRows) {
  RawDb db(path);
  // `created` goes into the statement as it stands, so callers bring their own quotes, or NULL
  // without any. Writing rows by raw SQL allows values that the store's operations do not produce.
  auto task = [](const char* id, int folder, const char* created) {
    return fmt::format("INSERT INTO transfer_task (task_id, direction, is_folder, state, created_at) "
                       "VALUES ('{}', 1, {}, 16, {});", id, folder, created);
  };
  auto item = [](const char* id, const char* root, const char* parent, int folder) {
    return fmt::format("INSERT INTO transfer_item (task_id, direction, root_task_id, parent_task_id, "
                       "is_folder, state, created_at) VALUES ('{}', 1, '{}', '{}', {}, 1, "
                       "'2024-01-01T00:00:00');", id, root, parent, folder);
  };
  // Four task rows with one repeated id leave three tasks. Of the eight items only "child" and
  // "sub" lead back to a stored folder root; the others lack a root or parent, have a plain file
  // as root, hang below a lost folder, or form a loop.
  ASSERT_EQ(db.Exec(task("root", 1, "'2024-01-01T00:00:00'") + task("file", 0, "'garbage'") +
                    task("root", 0, "NULL") +  // repeated id: the first row wins
                    task("nulls", 0, "NULL") +
                    "UPDATE transfer_task SET share_id = 'abc', completed_at = 'bad' WHERE task_id = 'file';" +
                    item("child", "root", "sub", 0) +  // stored before its parent
                    item("sub", "root", "root", 1) +
                    item("no-root", "missing", "root", 0) + item("under-file", "file", "file", 0) +
                    item("lost", "root", "missing", 1) + item("under-lost", "root", "lost", 0) +
                    item("loop-a", "root", "loop-b", 1) + item("loop-b", "root", "loop-a", 1)),
            "");
  LogCapture log;
  auto loaded = store.LoadAll();
  ASSERT_EQ(loaded.size(), 3u);
  // Shows which of the two "root" rows was kept: the first says folder, the second does not.
  EXPECT_TRUE(loaded[0]->isFolder);
  ASSERT_EQ(loaded[0]->Items().size(), 2u);
  // Row order holds even though the child was stored before its parent, so linking cannot depend
  // on parents being read first.
  EXPECT_EQ(loaded[0]->Items()[0]->id, u"child");
  EXPECT_EQ(loaded[0]->Items()[1]->id, u"sub");
  EXPECT_EQ(loaded[0]->Items()[0]->Parent(), loaded[0]->Items()[1]);
  EXPECT_EQ(loaded[0]->Items()[1]->Items().size(), 1u);

  const auto& file = loaded[1];
  EXPECT_EQ(file->CreatedAt(), TimePoint{});
  // An unreadable completion time loads as the zero time point, unlike NULL, which loads as no
  // value.
  EXPECT_EQ(file->CompletedAt(), TimePoint{});
  // SQLite keeps text such as 'abc' even in an integer column; it is logged and read as 0.
  EXPECT_EQ(file->shareId, 0);
  EXPECT_EQ(loaded[2]->CreatedAt(), TimePoint{});
  EXPECT_EQ(loaded[2]->remoteId, 0);
  EXPECT_EQ(loaded[2]->RemoteName(), u"");

  EXPECT_TRUE(log.Contains("重复的任务记录, 已跳过, root"));
  EXPECT_TRUE(log.Contains("数据库字段值无效, share_id: abc"));
  EXPECT_TRUE(log.Contains("数据库字段值无效, created_at: garbage"));
  // The loop's two folders name each other as parent. Neither chain reaches the root, so both are
  // reported rather than followed forever.
  for (const char* left : {"no-root", "under-file", "lost", "under-lost", "loop-a", "loop-b"})
    EXPECT_TRUE(log.Contains(std::string("条目缺少上级任务, 已跳过, ") + left)) << left;
}

// Part of the rows must not pass for all of them: a manager would restore
// fewer tasks without a word.
TEST_F(TaskStoreTest, LoadAllThatCannotReadEveryRowThrows) {
  for (const auto& task : {NewTask(u"a"), NewTask(u"b"), NewTask(u"c")}) store.AddTask(task);
  store.Commit();
  struct Case {
    const char* name;
    const char* holderSql;  // run on another connection, kept during the load
    const char* cause;
  };
  const Case cases[] = {
      {"another connection holds the file locked", "BEGIN EXCLUSIVE;", "database is locked"},
      {"a table is gone", "DROP TABLE transfer_item;", "no such table: transfer_item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No waiting at all: the locked case must fail at once.
    ASSERT_TRUE(store.Open(path, 0));
    RawDb other(path);
    ASSERT_EQ(other.Exec(c.holderSql), "");
    LogCapture log;
    try {
      store.LoadAll();
      ADD_FAILURE() << "no throw";
    } catch (const DatabaseUnavailable& e) {
      EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
    }
    EXPECT_TRUE(log.Contains("读取任务记录失败"));
    // Frees the file before the next case. After the DROP no transaction is open, so the result is
    // ignored.
    other.Exec("ROLLBACK;");
  }
  RawDb(path).Exec(SchemaSql(2));  // brings the table back
  ASSERT_TRUE(store.Open(path));
  EXPECT_EQ(store.LoadAll().size(), 3u);
}

TEST_F(TaskStoreTest, OpenAgainReplacesTheConnection) {
  TempDir other;
  std::string second = other.File("second.db");
  SchemaManager().Prepare(second);
  // The queue belongs to the store, not to its connection: queued before the switch, this task is
  // written to the second file.
  store.AddTask(NewTask(u"a"));
  ASSERT_TRUE(store.Open(second));
  store.Commit();
  EXPECT_TRUE(Ids("transfer_task").empty());
  EXPECT_EQ(RawDb(second).Rows("SELECT remote_name FROM transfer_task"), std::vector<std::string>{"a"});

  // Same path again: were the old connection left open, two descriptors would be counted.
  ASSERT_TRUE(store.Open(second));
  EXPECT_EQ(OpenDescriptorsOn(second), 1) << "the replaced connection is closed";

  LogCapture log;
  // SQLite creates a missing file but not missing directories, so this open has to fail.
  EXPECT_FALSE(store.Open(dir.File("missing/dir/x.db")));
  EXPECT_TRUE(log.Contains("打开数据库失败"));
  EXPECT_TRUE(log.Contains("unable to open database file"));
}

}  // namespace
}  // namespace Norvi
