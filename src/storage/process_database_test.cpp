#include "storage/process_database.h"

#include <gtest/gtest.h>

#include "storage/local_edit_store.h"
#include "storage/sqlite_db.h"
#include "storage/task_store.h"
#include "support/storage_testing.h"

namespace Norvi {
namespace {

using testing::RawDb;
using testing::TempDir;

// One process's view: its stores and what it opened them on.
struct Process {
  TaskStore tasks;
  LocalEditStore edits;
  ProcessDatabase database{tasks, edits};

  std::string Open(const std::string& path, int busyBoundMs = kDatabaseBusyTimeoutMs) {
    try {
      database.Open(path, busyBoundMs);
      return "";
    } catch (const DatabaseUnavailable& e) {
      return e.what();
    }
  }
  size_t Stored(const std::string& name) {
    auto task = TransferTaskInfo::ForUpload(u"/tmp/" + Utf8ToUtf16(name), u"personal", 7,
                                            Utf8ToUtf16(name), 0, false, FileExistsOption::ABORT);
    tasks.AddTask(task);
    tasks.Commit();
    return tasks.LoadAll().size();
  }
};

TEST(ProcessDatabase, HoldsItsDatabaseAndOpensItAgainUnderAnyName) {
  TempDir dir;
  const std::string a = dir.File("a.db");
  const std::string b = dir.File("b.db");
  Process first, second;
  ASSERT_EQ(first.Open(a), "");
  EXPECT_EQ(second.Open(a), "database " + a + " is in use by another process");
  EXPECT_EQ(first.Stored("one"), 1u);

  // init again in the same process, by the same name or another: the stores
  // open again, the hold stays.
  ASSERT_EQ(symlink(a.c_str(), dir.File("alias.db").c_str()), 0);
  EXPECT_EQ(first.Open(a), "");
  EXPECT_EQ(first.Open(dir.File("alias.db")), "");
  EXPECT_EQ(first.Stored("two"), 2u);
  EXPECT_NE(second.Open(a), "");

  // A database that fails to open keeps the hold where it was.
  EXPECT_NE(first.Open(dir.File("missing/c.db")), "");
  EXPECT_NE(second.Open(a), "");
  {
    RawDb holder(b);
    ASSERT_EQ(holder.Exec("BEGIN EXCLUSIVE;"), "");
    EXPECT_NE(first.Open(b, 0).find("is busy"), std::string::npos);
    holder.Exec("ROLLBACK;");
  }
  EXPECT_NE(second.Open(a), "");
  EXPECT_EQ(second.Open(b), "") << "the failed open took no hold";

  // Moving to another database lets go of the one before.
  Process third;
  EXPECT_EQ(first.Open(dir.File("c.db")), "");
  EXPECT_EQ(third.Open(a), "");
  EXPECT_EQ(third.Stored("three"), 3u);
}

}  // namespace
}  // namespace Norvi
