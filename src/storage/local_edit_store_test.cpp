/*
 * Runs LocalEditStore on an SQLite file in a temporary folder, with the schema prepared before the
 * store opens it. Cases queue sessions, flush, and check the printed SQL or the records that
 * LoadAll builds. A second raw connection plants odd values or holds the write lock, and a
 * TaskStore on another thread competes for the file, so errors and waiting come from SQLite
 * itself.
 */
#include "storage/local_edit_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "storage/schema_manager.h"
#include "storage/task_store.h"
#include "support/storage_testing.h"

namespace Norvi {
namespace {

using testing::LogCapture;
using testing::RawDb;
using testing::OpenDescriptorsOn;
using testing::TempDir;

// A quote tests the escaping; the last character needs a surrogate pair in UTF-16 and four bytes
// in UTF-8, which tests the conversion both ways.
const std::u16string kOdd = u"it's 文件 \U0001F600";

// The ids, version and size all differ, so a value that lands in the wrong column shows up in a
// comparison.
LocalEditInfoPtr NewSession(const std::u16string& name) {
  auto s = LocalEditInfo::ForNewEdit(name, u"personal", 11, 12, 13, u"0123456789abcdef0123456789abcdef");
  s->version = 7;
  s->localPath = u"/tmp/edit/" + name;
  s->step = LocalEditStep::DOWNLOADING;
  s->fileSize = 1234;
  return s;
}

class LocalEditStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("norvi.db");
    // The table has to exist before a case flushes or loads.
    SchemaManager().Prepare(path);
    ASSERT_TRUE(store.Open(path));
  }

  // Flush with standard output captured; gives what it printed.
  std::string Flush() {
    ::testing::internal::CaptureStdout();
    store.Flush();
    return ::testing::internal::GetCapturedStdout();
  }

  // Members are destroyed in reverse order, so the store closes its connection before the folder
  // object goes.
  TempDir dir;
  std::string path;
  LocalEditStore store;
};

TEST_F(LocalEditStoreTest, NewEditStartsEmpty) {
  auto s = LocalEditInfo::ForNewEdit(u"a.txt", u"d", 1, 2, 3, u"m");
  // The text form of a UUID: 32 hex digits and four hyphens.
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_NE(s->id, LocalEditInfo::ForNewEdit(u"a.txt", u"d", 1, 2, 3, u"m")->id);
  EXPECT_EQ(s->step, LocalEditStep::DOWNLOADING);
  EXPECT_EQ(s->version + s->remoteSize + static_cast<int64_t>(s->fileSize + s->transferredBytes), 0);
  EXPECT_FALSE(s->modified);
  EXPECT_EQ(s->editorPid, 0u);
  EXPECT_GT(s->createdAt, TimePoint{});
}

TEST_F(LocalEditStoreTest, RoundTripsEveryStoredField) {
  auto s = NewSession(kOdd);
  s->disk = kOdd;
  s->error = u"$Http'Error";
  s->transferredBytes = 999;
  s->createdAt = FromIsoTimeString("2040-01-02T03:04:05");
  store.Insert(s);
  std::string out = Flush();
  EXPECT_EQ(out.rfind("BEGIN TRANSACTION;\nINSERT INTO local_edit (", 0), 0u) << out;
  // Only the printed literal has the doubled quote; the value is bound as it is, so the loaded
  // name below equals kOdd.
  EXPECT_NE(out.find("'it''s 文件 \xF0\x9F\x98\x80'"), std::string::npos) << out;
  EXPECT_NE(out.find("'2040-01-02T03:04:05'"), std::string::npos) << out;

  auto loaded = store.LoadAll();
  ASSERT_EQ(loaded.size(), 1u);
  const auto& l = *loaded[0];
  EXPECT_EQ(l.id, s->id);
  EXPECT_EQ(l.fileName, kOdd);
  EXPECT_EQ(l.disk, kOdd);
  EXPECT_EQ(l.remoteParentId, 11);
  EXPECT_EQ(l.remoteId, 12);
  EXPECT_EQ(l.shareId, 13);
  EXPECT_EQ(l.version, 7);
  EXPECT_EQ(l.localPath, s->localPath);
  EXPECT_EQ(l.step, LocalEditStep::DOWNLOADING);
  EXPECT_EQ(l.fileSize, 1234u);
  EXPECT_EQ(l.transferredBytes, 999u);
  EXPECT_EQ(l.md5, s->md5);
  EXPECT_EQ(l.error, s->error);
  EXPECT_EQ(l.createdAt, s->createdAt);
  EXPECT_NE(loaded[0], s);  // new records each load
}

TEST_F(LocalEditStoreTest, UpdateKeepsVersionAndCreationTime) {
  auto s = NewSession(u"a.txt");
  store.Insert(s);
  Flush();
  // Saved because the session's own time is overwritten next. Neither the epoch nor version 99 may
  // reach the row.
  TimePoint created = s->createdAt;
  s->version = 99;
  s->createdAt = TimePoint{};
  s->step = LocalEditStep::ABORTED;
  s->error = u"$TaskInterrupt";
  store.Update(s);
  std::string out = Flush();
  // file_name leads the SET list because the id has moved to the WHERE clause.
  EXPECT_NE(out.find("UPDATE local_edit SET file_name = 'a.txt'"), std::string::npos) << out;
  auto l = store.LoadAll().at(0);
  EXPECT_EQ(l->step, LocalEditStep::ABORTED);
  EXPECT_EQ(l->error, u"$TaskInterrupt");
  EXPECT_EQ(l->version, 7);
  // Compared in the text form in which the time is stored, so a finer fraction of a second cannot
  // make the test fail.
  EXPECT_EQ(ToIsoTimeString(l->createdAt), ToIsoTimeString(created));
}

// The row holds no `modified`; a session stored on its way back (a process
// killed during the save-back) still shows that its copy was changed.
TEST_F(LocalEditStoreTest, ModifiedLoadsAsTheStepTellsIt) {
  for (int32_t step : {LocalEditStep::DOWNLOADING, LocalEditStep::EDITING, LocalEditStep::UPLOADING,
                       LocalEditStep::COMPLETED, LocalEditStep::ABORTED}) {
    auto s = NewSession(u"a.txt");
    s->step = step;
    store.Insert(s);
    Flush();
    const auto loaded = store.LoadAll();
    // Each pass adds a row to the same table, so the session is looked up by its id.
    auto it = std::find_if(loaded.begin(), loaded.end(), [&](const LocalEditInfoPtr& l) { return l->id == s->id; });
    ASSERT_NE(it, loaded.end());
    EXPECT_EQ((*it)->modified, step == LocalEditStep::UPLOADING) << step;
  }
}

TEST_F(LocalEditStoreTest, LoadsNewestFirst) {
  // Sessions made this quickly may share a stored time; the order comes from the table's id
  // column.
  for (const char16_t* name : {u"first", u"second", u"third"}) {
    store.Insert(NewSession(name));
    Flush();
  }
  auto loaded = store.LoadAll();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0]->fileName, u"third");
  EXPECT_EQ(loaded[2]->fileName, u"first");
}

TEST_F(LocalEditStoreTest, WritesTheSessionAsItWasWhenQueued) {
  auto s = NewSession(u"a.txt");
  store.Insert(s);
  Flush();
  s->step = LocalEditStep::EDITING;
  // The statement copies step as EDITING at this point, so the assignment below changes only the
  // session.
  store.Update(s);
  s->step = LocalEditStep::UPLOADING;  // after queueing: not written
  Flush();
  EXPECT_EQ(store.LoadAll().at(0)->step, LocalEditStep::EDITING);
}

TEST_F(LocalEditStoreTest, EmptyFlushPrintsOnlyTheFrame) {
  // An empty queue still begins and commits a transaction, and the output shows both lines.
  EXPECT_EQ(Flush(), "BEGIN TRANSACTION;\nCOMMIT;\n");
  store.Insert(NewSession(u"a"));
  Flush();
  EXPECT_EQ(store.LoadAll().size(), 1u);  // the connection is back in autocommit
}

TEST_F(LocalEditStoreTest, BadStoredValuesReadAsDefaults) {
  RawDb db(path);
  // The values cover NULL, a number with trailing letters, plain text, and a 20-digit number,
  // which is beyond the 19 digits of the largest int64_t.
  ASSERT_EQ(db.Exec("INSERT INTO local_edit (local_edit_id, version, created_at, file_size, step) "
                    "VALUES ('nulls', NULL, NULL, ' 42kb', 2);"
                    "INSERT INTO local_edit (local_edit_id, version, created_at, remote_id) "
                    "VALUES ('bad', 'x', 'not a date', '99999999999999999999');"),
            "");
  LogCapture log;
  auto loaded = store.LoadAll();
  ASSERT_EQ(loaded.size(), 2u);
  // The row inserted second has the higher id, so it loads first.
  EXPECT_EQ(loaded[0]->id, u"bad");
  EXPECT_EQ(loaded[0]->version, 0);
  EXPECT_EQ(loaded[0]->remoteId, 0);
  EXPECT_EQ(loaded[0]->createdAt, TimePoint{});
  EXPECT_EQ(loaded[1]->version, 0);
  EXPECT_EQ(loaded[1]->createdAt, TimePoint{});
  // The leading number in ' 42kb' is kept and the letters are dropped.
  EXPECT_EQ(loaded[1]->fileSize, 42u);
  EXPECT_EQ(loaded[1]->step, LocalEditStep::UPLOADING);
  EXPECT_TRUE(log.Contains("数据库字段值无效, version: x"));
  EXPECT_TRUE(log.Contains("数据库字段值无效, created_at: not a date"));
  EXPECT_TRUE(log.Contains("数据库字段值无效, remote_id"));
}

TEST_F(LocalEditStoreTest, FailedFlushKeepsItsStatements) {
  // With a busy timeout of 0 the flush fails at once instead of waiting for the other writer.
  ASSERT_TRUE(store.Open(path, 0));
  RawDb writer(path);
  // Takes the write lock right away. The store's plain BEGIN still succeeds, and its INSERT is
  // what fails as busy.
  ASSERT_EQ(writer.Exec("BEGIN IMMEDIATE;"), "");
  auto s = NewSession(u"a");
  store.Insert(s);
  {
    LogCapture log;
    Flush();
    EXPECT_TRUE(log.Contains("保存本地编辑记录失败"));
  }
  ASSERT_EQ(writer.Exec("COMMIT;"), "");
  s->step = LocalEditStep::EDITING;
  // The queue now holds the failed insert followed by this update. In the other order the update
  // would match no row, and the step would load as DOWNLOADING.
  store.Update(s);
  Flush();
  auto loaded = store.LoadAll();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->step, LocalEditStep::EDITING);
}

TEST_F(LocalEditStoreTest, FlushWhileTheTaskStoreWrites) {
  TaskStore tasks;
  // A separate connection to the same file, so the two stores compete for SQLite's write lock.
  ASSERT_TRUE(tasks.Open(path));
  LogCapture log;  // installed before the other thread logs
  std::atomic<bool> done{false};
  std::thread committer([&] {
    auto root = TransferTaskInfo::ForUpload(u"/tmp/r", u"d", 1, u"r", 0, true, 0);
    tasks.AddTask(root);
    // Keeps committing batches of 500 items until the main thread has finished its flushes.
    while (!done) {
      for (int i = 0; i < 500; ++i) {
        auto item = TransferTaskInfo::ForUpload(u"/tmp/r/i", u"d", 1, u"i", 0, false, 0);
        item->SetRoot(root);
        item->SetParent(root);
        tasks.AddItem(item);
      }
      tasks.Commit();
    }
  });
  ::testing::internal::CaptureStdout();
  // Each flush is its own transaction and relies on the default busy timeout from SetUp to wait
  // out the other writer.
  for (int i = 0; i < 30; ++i) {
    store.Insert(NewSession(u"s" + Utf8ToUtf16(std::to_string(i))));
    store.Flush();
  }
  ::testing::internal::GetCapturedStdout();
  done = true;
  // Joined before the checks, so the log already holds what the other thread wrote.
  committer.join();
  EXPECT_EQ(store.LoadAll().size(), 30u);
  EXPECT_TRUE(log.Lines(spdlog::level::warn).empty());
}

TEST_F(LocalEditStoreTest, OpenAgainClosesTheConnectionItReplaces) {
  ASSERT_TRUE(store.Open(path));
  ASSERT_TRUE(store.Open(path));
  // With SetUp the path has been opened three times; one descriptor left means that both replaced
  // connections were closed.
  EXPECT_EQ(OpenDescriptorsOn(path), 1);
}

TEST_F(LocalEditStoreTest, OpenFailureIsLogged) {
  LogCapture log;
  // SQLite can create a missing file but not missing folders.
  EXPECT_FALSE(store.Open(dir.File("missing/dir/x.db")));
  EXPECT_TRUE(log.Contains("打开数据库失败"));
  // The failed open has also closed the connection from SetUp, so there is nothing to read from.
  EXPECT_TRUE(store.LoadAll().empty());
}

}  // namespace
}  // namespace Norvi
