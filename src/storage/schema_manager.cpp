#include "storage/schema_manager.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "storage/sqlite_db.h"

namespace Norvi {
namespace {

// Columns shared by transfer_task and transfer_item, after their ids.
// Layouts 0 and 1 also have local_name right after local_path.
std::string RecordColumns(bool withLocalName) {
  std::string columns =
      "  upload_id TEXT,\n"
      "  direction INTEGER,\n"
      "  local_path TEXT,\n";
  if (withLocalName) columns += "  local_name TEXT,\n";
  columns +=
      "  disk TEXT,\n"
      "  share_id INTEGER,\n"
      "  remote_parent_id INTEGER,\n"
      "  remote_id INTEGER,\n"
      "  remote_name TEXT,\n"
      "  file_exists_option INTEGER,\n"
      "  state INTEGER,\n"
      "  is_folder BOOLEAN,\n"
      "  total_bytes INTEGER,\n"
      "  transferred_bytes INTEGER,\n"
      "  files INTEGER,\n"
      "  completed_files INTEGER,\n"
      "  failed_files INTEGER,\n"
      "  md5 TEXT,\n"
      "  qmd5 TEXT,\n"
      "  error TEXT,\n"
      "  created_at DATETIME,\n"
      "  completed_at DATETIME";
  return columns;
}

const char* const kLocalEditColumns =
    "  local_edit_id TEXT,\n"
    "  file_name TEXT,\n"
    "  disk_type TEXT,\n"
    "  version INTEGER,\n"
    "  remote_parent_id INTEGER,\n"
    "  remote_id INTEGER,\n"
    "  local_path TEXT,\n"
    "  share_id INTEGER,\n"
    "  step INTEGER,\n"
    "  file_size INTEGER,\n"
    "  transfered_bytes INTEGER,\n"
    "  error TEXT,\n"
    "  md5 TEXT,\n"
    "  created_at DATETIME";

// Version 1 has no id column and keys each table by its text id instead.
std::string Table(int32_t version, const char* name, const std::string& columns, const char* key) {
  std::string head = version == 1 ? "" : "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n";
  std::string tail = version == 1 ? fmt::format(",\n  PRIMARY KEY({})", key) : "";
  return fmt::format("CREATE TABLE IF NOT EXISTS {} (\n{}{}{});\n", name, head, columns, tail);
}

// The column names of `table`, without id.
std::vector<std::string> ColumnNames(sqlite3* db, const char* table) {
  std::vector<std::string> names;
  Statement info(db, fmt::format("PRAGMA table_info({});", table).c_str());
  while (info.Prepared() && info.Step() == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
    if (name != "id") names.push_back(name);
  }
  return names;
}

std::string VersionSql(int32_t version) {
  return fmt::format("INSERT OR REPLACE INTO meta (key, value) VALUES ('version', '{}');", version);
}

struct MigratedTable {
  const char* name;
  const char* key;  // the text id; the newest row of a repeated id is kept
};

const MigratedTable kMigratedTables[] = {
    {"transfer_task", "task_id"}, {"transfer_item", "task_id"}, {"local_edit", "local_edit_id"}};

}  // namespace

std::string SchemaSql(int32_t version) {
  if (version < 0 || version > 2) return {};
  bool withLocalName = version < 2;
  std::string sql = Table(version, "transfer_task", "  task_id TEXT,\n" + RecordColumns(withLocalName) + ",\n  ext TEXT", "task_id");
  sql += Table(version, "transfer_item",
               "  task_id TEXT,\n  root_task_id TEXT,\n  parent_task_id TEXT,\n" +
                   RecordColumns(withLocalName),
               "task_id");
  sql += Table(version, "local_edit", kLocalEditColumns, "local_edit_id");
  if (version == 2) {
    sql +=
        "CREATE INDEX idx_transfer_task_task_id ON transfer_task (task_id);\n"
        "CREATE INDEX idx_transfer_item_task_id ON transfer_item (task_id);\n";
  }
  return sql;
}

bool SchemaManager::Open(const std::string& path, int busyBoundMs, std::string* error) {
  Close();
  connection = OpenDatabase(path, busyBoundMs, error);
  if (!connection) return false;
  busyDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyBoundMs);
  busyGaveUp = false;
  sqlite3_busy_handler(connection, &SchemaManager::OnBusy, this);
  return true;
}

// One bound for the whole set-up, not one for each statement: once it has
// run out, every later statement that meets a lock fails at once.
int SchemaManager::OnBusy(void* self, int) {
  auto* schema = static_cast<SchemaManager*>(self);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(schema->busyDeadline -
                                                                    std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    schema->busyGaveUp = true;
    return 0;
  }
  sqlite3_sleep(static_cast<int>(std::min<int64_t>(left.count(), 20)));
  return 1;
}

void SchemaManager::CheckUsable(const std::string& path) {
  // Reading the schema is the first access to the file itself: it fails
  // for a file that is not a database, and waits while another connection
  // holds the file locked.
  Statement probe(connection, "SELECT COUNT(0) FROM sqlite_master;");
  if (!probe.Prepared() || probe.Step() != SQLITE_ROW) {
    ThrowIfBusy(path);
    throw DatabaseUnavailable(fmt::format("cannot open database {}: {}", path, DatabaseErrorWithCause(connection)));
  }
  if (sqlite3_db_readonly(connection, "main") == 1)
    throw DatabaseUnavailable(fmt::format("cannot open database {}: the file is read-only", path));
}

void SchemaManager::ThrowIfBusy(const std::string& path) const {
  if (busyGaveUp)
    throw DatabaseUnavailable(fmt::format("database {} is busy: another connection holds it locked", path));
}

void SchemaManager::Close() { CloseDatabase(connection); }

int32_t SchemaManager::GetVersion() {
  {
    Statement select(connection, "SELECT value FROM meta WHERE key = 'version';");
    if (select.Prepared() && select.Step() == SQLITE_ROW) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
      auto value = ParseLeadingInt64(text);
      if (value && *value >= INT32_MIN && *value <= INT32_MAX) return static_cast<int32_t>(*value);
      spdlog::error("数据库版本无效, {}", text ? text : "NULL");
      return 0;
    }
  }
  auto hasTable = [this](const char* name) {
    Statement probe(connection,
                    fmt::format("SELECT COUNT(0) FROM sqlite_master WHERE type = 'table' AND name = '{}';", name)
                        .c_str());
    return probe.Prepared() && probe.Step() == SQLITE_ROW && sqlite3_column_int64(probe.get(), 0) > 0;
  };
  bool meta = hasTable("meta");
  bool tables = hasTable("transfer_task") && hasTable("transfer_item") && hasTable("local_edit");
  return !meta && tables ? 0 : -1;
}

namespace {
const char kMetaSql[] = "CREATE TABLE IF NOT EXISTS meta (  key TEXT NOT NULL,   value TEXT,   PRIMARY KEY(key));";
}  // namespace

void SchemaManager::CreateMeta() {
  std::string error;
  if (!ExecSql(connection, kMetaSql, &error))
    spdlog::error("创建数据库失败, {}", error);
}

void SchemaManager::Create(int32_t version) {
  if (version != kCurrentVersion) {
    spdlog::error("创建数据库失败, 未知版本 {}", version);
    return;
  }
  std::string error;
  // Existing tables keep their layout and rows; an existing index fails
  // its statement, and the version is written all the same.
  if (!ExecSql(connection, SchemaSql(version).c_str(), &error))
    spdlog::error("创建数据库失败, {}", error);
  WriteVersion(version);
}

bool SchemaManager::WriteVersion(int32_t version) {
  std::string error;
  bool ok = ExecSql(connection, VersionSql(version).c_str(), &error);
  if (!ok) spdlog::error("写入数据库版本失败, {}", error);
  return ok;
}

bool SchemaManager::Migrate(int32_t version) {
  if (version < 0) {
    spdlog::error("数据库升级失败, 未知版本 {}", version);
    return false;
  }
  for (int32_t step = version; step < kCurrentVersion; ++step) {
    if (!MigrateStep(step)) return false;
  }
  return true;
}

bool SchemaManager::MigrateStep(int32_t from) {
  const int32_t to = from + 1;
  std::string error;
  auto run = [&](const std::string& sql) { return ExecSql(connection, sql.c_str(), &error); };
  auto fail = [&]() {
    spdlog::error("数据库升级失败, {} -> {}, {}", from, to, error);
    RollbackIfActive(connection);
    return false;
  };

  if (!run("BEGIN TRANSACTION;")) return fail();
  // The unversioned layout gets its meta table inside the step: a table
  // without a version row would read as no schema at the next start and be
  // stamped 2 unmigrated.
  if (from == 0 && !run(kMetaSql)) return fail();
  for (const auto& table : kMigratedTables) {
    if (!run(fmt::format("ALTER TABLE {0} RENAME TO {0}_temp;", table.name))) return fail();
  }
  if (!run(SchemaSql(to))) {
    if (to == kCurrentVersion) spdlog::error("创建数据库失败, {}", error);
    return fail();
  }
  for (const auto& table : kMigratedTables) {
    std::vector<std::string> names = ColumnNames(connection, table.name);
    std::string columns = fmt::format("{}", fmt::join(names, ", "));
    // In rowid order, so that the new ids keep the old order.
    if (!run(fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {0}_temp WHERE rowid IN "
                         "(SELECT MAX(rowid) FROM {0}_temp GROUP BY {2}) ORDER BY rowid;",
                         table.name, columns, table.key)))
      return fail();
  }
  for (const auto& table : kMigratedTables) {
    if (!run(fmt::format("DROP TABLE IF EXISTS {}_temp;", table.name))) return fail();
  }
  // Stamped inside the step: a file that is rolled back keeps its version.
  if (!run(VersionSql(to))) return fail();
  if (!run("COMMIT TRANSACTION;")) return fail();
  spdlog::info("数据库已升级, {} -> {}", from, to);
  return true;
}

void SchemaManager::Prepare(const std::string& path, int busyBoundMs) {
  std::string error;
  if (!Open(path, busyBoundMs, &error))
    throw DatabaseUnavailable(fmt::format("cannot open database {}: {}", path, error));
  try {
    CheckUsable(path);
    int32_t version = GetVersion();
    ThrowIfBusy(path);
    if (version < 0) {
      CreateMeta();
      Create(kCurrentVersion);
    } else if (version < kCurrentVersion) {
      Migrate(version);
    }
    ThrowIfBusy(path);
  } catch (...) {
    Close();
    throw;
  }
  Close();
}

}  // namespace Norvi
