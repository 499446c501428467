#include "storage/schema_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "storage/local_edit_store.h"
#include "storage/sqlite_db.h"
#include "storage/task_store.h"
#include "support/storage_testing.h"

namespace Norvi {
namespace {

using testing::LogCapture;
using testing::RawDb;
using testing::TempDir;

// An apostrophe, CJK and a character outside the BMP.
const std::string kOdd = "it's 文件 \xF0\x9F\x98\x80";

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// One task or item row in the layout of `version` (0 and 1 carry local_name).
std::string RecordRow(int version, const char* table, const std::string& ids, int state,
                      bool folder) {
  std::string localName = version < 2 ? Quote(kOdd) + ", " : "";
  std::string columns = std::string("task_id, ") + (std::string(table) == "transfer_item" ? "root_task_id, parent_task_id, " : "") +
                        "upload_id, direction, local_path, " + (version < 2 ? "local_name, " : "") +
                        "disk, share_id, remote_parent_id, remote_id, remote_name, file_exists_option, "
                        "state, is_folder, total_bytes, transferred_bytes, files, completed_files, "
                        "failed_files, md5, qmd5, error, created_at, completed_at";
  std::string values = ids + ", '', 1, '/tmp/x', " + localName + "'personal', 0, 7, 8, " + Quote(kOdd) + ", 0, " +
                       std::to_string(state) + ", " + (folder ? "1" : "0") +
                       ", 10, 5, 1, 0, 0, '', '', '', '2024-05-06T07:08:09', ''";
  if (std::string(table) == "transfer_task") {
    columns += ", ext";
    values += ", " + Quote(kOdd);
  }
  return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + values + ");";
}

std::string EditRow(const std::string& id) {
  return "INSERT INTO local_edit (local_edit_id, file_name, disk_type, version, remote_parent_id, "
         "remote_id, local_path, share_id, step, file_size, transfered_bytes, error, md5, "
         "created_at) VALUES ('" + id + "', " + Quote(kOdd) +
         ", 'personal', 3, 1, 2, '/tmp/e', 0, 1, 9, 9, '', '', '2024-05-06T07:08:09');";
}

// Tables of `version` holding a folder task with one item, two file tasks
// out of id order and one edit session; layout 0 also repeats the id t-3,
// and its newer row (COMPLETED) must win.
void WriteLayout(const std::string& path, int version, const char* metaVersion) {
  RawDb db(path);
  std::string sql = SchemaSql(version);
  if (metaVersion) {
    sql += "CREATE TABLE meta (  key TEXT NOT NULL,   value TEXT,   PRIMARY KEY(key));";
    if (*metaVersion) sql += "INSERT INTO meta VALUES ('version', '" + std::string(metaVersion) + "');";
  }
  sql += RecordRow(version, "transfer_task", "'root-1'", 8, true);
  sql += RecordRow(version, "transfer_item", "'item-1', 'root-1', 'root-1'", 8, false);
  sql += RecordRow(version, "transfer_task", "'t-3'", version == 0 ? 1 : 32, false);
  sql += RecordRow(version, "transfer_task", "'t-1'", 32, false);
  if (version == 0) sql += RecordRow(version, "transfer_task", "'t-3'", 32, false);
  sql += EditRow("edit-1");
  ASSERT_EQ(db.Exec(sql), "");
}

// Every table's declaration and rows, to tell whether a file changed.
std::string Dump(const std::string& path) {
  RawDb db(path);
  std::string out;
  for (const auto& row : db.Rows("SELECT name, sql FROM sqlite_master ORDER BY name")) out += row + "\n";
  for (const auto& table : db.Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    for (const auto& row : db.Rows("SELECT * FROM [" + table + "]")) out += table + ":" + row + "\n";
  return out;
}

std::vector<std::string> Columns(const std::string& path, const std::string& table) {
  RawDb db(path);
  return db.Rows("SELECT name || ' ' || type FROM pragma_table_info('" + table + "')");
}

struct StartState {
  const char* name;
  std::function<void(const std::string&)> setup;
  int32_t version;
  const char* finalVersion;  // the version row afterwards; "" for none, "ERROR" for no meta table
  bool unchanged;
  bool v2Layout;                       // the tables end in the current layout
  std::vector<std::string> taskOrder;  // the stored task ids, as loaded, with their trees
  const char* logPart;                 // a text the set-up must log, if any
};

TEST(SchemaManager, BringsEveryStartStateToVersion2OrLeavesItSafe) {
  const std::vector<std::string> stored = {"root-1", "t-3", "t-1"};
  const std::vector<std::string> fromV0 = {"root-1", "t-1", "t-3"};  // the newer t-3
  const std::vector<StartState> cases = {
      {"missing", [](const std::string&) {}, -1, "2", false, true, {}, nullptr},
      {"empty", [](const std::string& p) { std::ofstream(p).close(); }, -1, "2", false, true, {}, nullptr},
      {"v0", [](const std::string& p) { WriteLayout(p, 0, nullptr); }, 0, "2", false, true, fromV0, "数据库已升级, 1 -> 2"},
      {"v1", [](const std::string& p) { WriteLayout(p, 1, "1"); }, 1, "2", false, true, stored, "数据库已升级, 1 -> 2"},
      {"v2", [](const std::string& p) { WriteLayout(p, 2, "2"); }, 2, "2", true, true, stored, nullptr},
      {"later version", [](const std::string& p) { WriteLayout(p, 2, "3"); }, 3, "3", true, true, stored, nullptr},
      {"version with trailing text", [](const std::string& p) { WriteLayout(p, 2, "2xyz"); }, 2, "2xyz", true, true, stored, nullptr},
      {"versionless", [](const std::string& p) { WriteLayout(p, 2, ""); }, -1, "2", false, true, stored, "创建数据库失败"},
      {"partial",
       [](const std::string& p) {
         RawDb db(p);
         db.Exec(SchemaSql(2) + "DROP TABLE transfer_item; DROP TABLE local_edit; DROP INDEX idx_transfer_task_task_id;" +
                 RecordRow(2, "transfer_task", "'kept'", 16, false));
       },
       -1, "2", false, true, {"kept"}, nullptr},
      {"non-numeric version", [](const std::string& p) { WriteLayout(p, 2, "abc"); }, 0, "abc", true, true, stored, "数据库版本无效"},
      {"failed migration",
       [](const std::string& p) {
         WriteLayout(p, 0, nullptr);
         RawDb(p).Exec("CREATE TABLE transfer_item_temp (x);");
       },
       0, "ERROR", false, false, {"root-1", "t-3", "t-1"}, "数据库升级失败, 0 -> 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string path = dir.File("norvi.db");
    c.setup(path);
    const std::string before = Dump(path);
    LogCapture log;

    {
      SchemaManager probe;
      ASSERT_TRUE(probe.Open(path));
      EXPECT_EQ(probe.GetVersion(), c.version);
      probe.Close();
    }
    SchemaManager().Prepare(path);

    RawDb db(path);
    EXPECT_EQ(db.Value("SELECT value FROM meta WHERE key = 'version'"), c.finalVersion);
    if (c.unchanged) EXPECT_EQ(Dump(path), before);
    if (c.logPart) EXPECT_TRUE(log.Contains(c.logPart)) << c.logPart;
    if (c.v2Layout) {
      TempDir fresh;
      SchemaManager().Prepare(fresh.File("fresh.db"));
      for (const char* table : {"transfer_task", "transfer_item", "local_edit"})
        EXPECT_EQ(Columns(path, table), Columns(fresh.File("fresh.db"), table)) << table;
      EXPECT_EQ(db.Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
                (std::vector<std::string>{"idx_transfer_item_task_id", "idx_transfer_task_task_id"}));
    }

    // What the stores read back: ids in row order, texts intact.
    TaskStore tasks;
    ASSERT_TRUE(tasks.Open(path));
    std::vector<std::string> ids;
    for (const auto& task : tasks.LoadAll()) {
      ids.push_back(Utf16ToUtf8(task->id));
      EXPECT_EQ(Utf16ToUtf8(task->Ext()), kOdd);
      if (task->id == u"root-1") {
        ASSERT_EQ(task->Items().size(), 1u);
        EXPECT_EQ(Utf16ToUtf8(task->Items()[0]->RemoteName()), kOdd);
      }
      // Of a repeated id the newer row (COMPLETED) was kept.
      if (task->id == u"t-3" && c.finalVersion == std::string("2"))
        EXPECT_EQ(task->state, TransferTaskState::COMPLETED);
    }
    EXPECT_EQ(ids, c.taskOrder);
    if (!c.taskOrder.empty() && c.taskOrder != std::vector<std::string>{"kept"}) {
      LocalEditStore edits;
      ASSERT_TRUE(edits.Open(path));
      auto sessions = edits.LoadAll();
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(Utf16ToUtf8(sessions[0]->fileName), kOdd);
      EXPECT_EQ(sessions[0]->version, 3);
    }
  }
}

// A migration that rolled back leaves the unversioned layout as it was, so
// the next start migrates it instead of stamping it.
TEST(SchemaManager, FailedMigrationRunsAgainAtTheNextStart) {
  TempDir dir;
  const std::string path = dir.File("norvi.db");
  WriteLayout(path, 0, nullptr);
  RawDb(path).Exec("CREATE TABLE transfer_item_temp (x);");
  SchemaManager().Prepare(path);
  {
    SchemaManager probe;
    ASSERT_TRUE(probe.Open(path));
    EXPECT_EQ(probe.GetVersion(), 0);
  }
  RawDb(path).Exec("DROP TABLE transfer_item_temp;");
  SchemaManager().Prepare(path);
  EXPECT_EQ(RawDb(path).Value("SELECT value FROM meta WHERE key = 'version'"), "2");
  TaskStore tasks;
  ASSERT_TRUE(tasks.Open(path));
  std::vector<std::string> ids;
  for (const auto& task : tasks.LoadAll()) ids.push_back(Utf16ToUtf8(task->id));
  EXPECT_EQ(ids, (std::vector<std::string>{"root-1", "t-1", "t-3"}));
}

TEST(SchemaManager, MigrationGivesFreshIdsAndDropsLocalName) {
  TempDir dir;
  const std::string path = dir.File("norvi.db");
  WriteLayout(path, 0, nullptr);
  SchemaManager().Prepare(path);
  RawDb db(path);
  EXPECT_EQ(db.Rows("SELECT id, task_id FROM transfer_task ORDER BY id"),
            (std::vector<std::string>{"1|root-1", "2|t-1", "3|t-3"}));
  EXPECT_EQ(db.Value("SELECT COUNT(0) FROM pragma_table_info('transfer_item') WHERE name = 'local_name'"), "0");
  EXPECT_EQ(db.Value("SELECT COUNT(0) FROM sqlite_master WHERE name LIKE '%_temp'"), "0");
}

// As an unprivileged user when running as root, so that permissions
// count; restores the user afterwards.
void AsReader(const std::function<void()>& run) {
  bool root = geteuid() == 0;
  if (root) ASSERT_EQ(seteuid(65534), 0);
  run();
  if (root) ASSERT_EQ(seteuid(0), 0);
}

// The set-up's failure, or "" when it succeeded.
std::string PrepareError(const std::string& path, int busyBoundMs = kDatabaseBusyTimeoutMs) {
  try {
    SchemaManager().Prepare(path, busyBoundMs);
    return "";
  } catch (const DatabaseUnavailable& e) {
    return e.what();
  }
}

// A file that cannot be used would leave every transfer unrecorded: the
// set-up says so, naming the file and the cause, and writes nothing.
TEST(SchemaManager, UnusableFileFailsTheSetUpWithPathAndCause) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::string& dir, const std::string& path)> setup;
    const char* cause;
  };
  const Case cases[] = {
      {"a missing folder", "no/such/folder/norvi.db", nullptr, "unable to open database file (No such file or directory)"},
      {"a directory", "norvi.db", [](const std::string&, const std::string& p) { mkdir(p.c_str(), 0755); },
       "unable to open database file (Is a directory)"},
      {"not a database", "norvi.db",
       [](const std::string&, const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); },
       "file is not a database"},
      {"a read-only file", "norvi.db",
       [](const std::string&, const std::string& p) {
         WriteLayout(p, 1, "1");
         chmod(p.c_str(), 0444);
       },
       "the file is read-only"},
      {"a read-only folder", "norvi.db", [](const std::string& d, const std::string&) { chmod(d.c_str(), 0555); },
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string path = dir.File(c.file);
    if (c.setup) c.setup(dir.path(), path);
    auto snapshot = [&] { return access(path.c_str(), F_OK) == 0 ? Dump(path) : "absent"; };
    const std::string before = snapshot();
    LogCapture log;
    std::string error;
    AsReader([&] { error = PrepareError(path); });
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_EQ(snapshot(), before);
    chmod(dir.path().c_str(), 0755);
  }
}

// Another connection that holds the file is waited for within one bound for
// the whole set-up; then the set-up fails. A locked file is never taken for
// one without a schema: nothing is created, the stored rows stay as they are.
TEST(SchemaManager, BusyFileFailsTheSetUpAndIsNeverTakenForAnEmptyOne) {
  struct Case {
    const char* name;
    bool stored;         // the file holds the version-2 layout with rows
    const char* holder;  // the other connection's open transaction
    bool readable;       // the set-up can tell whether there is a schema
  };
  const Case cases[] = {
      {"stored tasks, readers locked out", true, "BEGIN EXCLUSIVE;", false},
      {"a new file, writers locked out", false, "BEGIN IMMEDIATE;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("norvi.db");
    if (c.stored) WriteLayout(path, 2, "2");
    const std::string before = Dump(path);
    {
      RawDb holder(path);
      ASSERT_EQ(holder.Exec(c.holder), "");
      LogCapture log;
      std::string error = PrepareError(path, 0);
      EXPECT_NE(error.find("database " + path + " is busy"), std::string::npos) << error;
      if (!c.readable) EXPECT_FALSE(log.Contains("创建数据库失败")) << "no schema was tried over a busy file";
      holder.Exec("ROLLBACK;");
    }
    EXPECT_EQ(Dump(path), before);
    EXPECT_EQ(PrepareError(path, 0), "") << "the file is usable once it is free";
  }

  // A holder that lets go within the bound is waited for.
  TempDir dir;
  const std::string path = dir.File("norvi.db");
  WriteLayout(path, 1, "1");
  RawDb holder(path);
  ASSERT_EQ(holder.Exec("BEGIN EXCLUSIVE;"), "");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.Exec("COMMIT;");
  });
  EXPECT_EQ(PrepareError(path, 60000), "");
  release.join();
  EXPECT_EQ(RawDb(path).Value("SELECT value FROM meta WHERE key = 'version'"), "2");
}

}  // namespace
}  // namespace Norvi
