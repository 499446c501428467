/*
 * Turns sessions into rows of local_edit and back. Insert and Update copy a session into a
 * statement and queue it; Flush prints the queue, runs it in one transaction and empties it only
 * after the commit; LoadAll builds new sessions from the rows. One ordered field list per
 * statement yields the column names, the placeholders and the bound values, so they stay in step.
 * Nothing can be stored until Open has succeeded.
 */
#include "storage/local_edit_store.h"

#include <spdlog/spdlog.h>

#include <iostream>

#include "storage/sqlite_db.h"

namespace Norvi {
namespace {

// One column of a statement and the value it writes.
struct Field {
  const char* column;
  // Chooses which of the next two members counts; the other is left empty or 0.
  bool isText;
  std::string text;
  int64_t number;
};

// The order of this list is the order of the statement's parameters. An insert uses all 14
// columns; an update drops three and appends the id again, which makes 12 with the id as the last
// parameter.
std::vector<Field> Fields(const LocalEditStatement& s) {
  auto text = [](const char* column, const std::string& value) {
    return Field{column, true, value, 0};
  };
  auto number = [](const char* column, int64_t value) { return Field{column, false, {}, value}; };
  std::vector<Field> fields = {text("local_edit_id", s.id),
                               text("file_name", s.fileName),
                               text("disk_type", s.disk),
                               number("version", s.version),
                               number("remote_parent_id", s.remoteParentId),
                               number("remote_id", s.remoteId),
                               text("local_path", s.localPath),
                               number("share_id", s.shareId),
                               number("step", s.step),
                               number("file_size", static_cast<int64_t>(s.fileSize)),
                               number("transfered_bytes", static_cast<int64_t>(s.transferredBytes)),
                               text("md5", s.md5),
                               text("error", s.error),
                               text("created_at", s.createdAt)};
  if (s.kind == LocalEditStatement::Kind::Insert) return fields;
  // version and created_at keep what the insert wrote; the id comes last,
  // for the WHERE clause.
  std::vector<Field> update;
  for (const Field& field : fields) {
    // Copied into a string so that != compares characters; on two char pointers it would compare
    // addresses.
    const std::string column = field.column;
    if (column != "local_edit_id" && column != "version" && column != "created_at") update.push_back(field);
  }
  // Relies on local_edit_id being the first entry of the full list.
  update.push_back(fields.front());
  return update;
}

// Doubles every single quote, as SQL literals require: it's becomes 'it''s'. Only the printed text
// uses this; statements that run bind their values instead.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The statement text, with "?" for every value or with the values written
// in (for standard output).
std::string Sql(LocalEditStatement::Kind kind, const std::vector<Field>& fields, bool withValues) {
  auto value = [&](const Field& f) {
    if (!withValues) return std::string("?");
    return f.isText ? Quoted(f.text) : std::to_string(f.number);
  };
  if (kind == LocalEditStatement::Kind::Insert) {
    std::string columns, values;
    for (const auto& f : fields) {
      columns += (columns.empty() ? "" : ", ") + std::string(f.column);
      values += (values.empty() ? "" : ", ") + value(f);
    }
    return "INSERT INTO local_edit (" + columns + ") VALUES (" + values + ");";
  }
  std::string sql = "UPDATE local_edit SET ";
  // Stops one short, because the last field is the id for the WHERE clause. The result has the
  // form "SET file_name = ?, disk_type = ?, ... WHERE local_edit_id = ?".
  for (size_t i = 0; i + 1 < fields.size(); ++i)
    sql += (i ? ", " : "") + std::string(fields[i].column) + " = " + value(fields[i]);
  return sql + " WHERE local_edit_id = " + value(fields.back()) + ";";
}

// Returns false at the first step that fails, leaving the caller to read the cause from the
// connection.
bool RunStatement(sqlite3* db, const LocalEditStatement& statement) {
  std::vector<Field> fields = Fields(statement);
  Statement stmt(db, Sql(statement.kind, fields, false).c_str());
  if (!stmt.Prepared()) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    int index = static_cast<int>(i) + 1;
    bool bound = fields[i].isText ? stmt.BindText(index, fields[i].text)
                                  : stmt.BindInt64(index, fields[i].number);
    if (!bound) return false;
  }
  // Neither kind of statement returns rows, so one step completes it. An update whose id matches
  // no row also ends with SQLITE_DONE.
  return stmt.Step() == SQLITE_DONE;
}

// The columns of a stored session, found by name in "SELECT *": the
// table's layout decides their order.
struct LocalEditColumns {
  // Built once per query, before the first row is read, so the names are not looked up again for
  // each row.
  explicit LocalEditColumns(sqlite3_stmt* s)
      : id(s, "local_edit_id"),
        fileName(s, "file_name"),
        disk(s, "disk_type"),
        version(s, "version"),
        remoteParentId(s, "remote_parent_id"),
        remoteId(s, "remote_id"),
        localPath(s, "local_path"),
        shareId(s, "share_id"),
        step(s, "step"),
        fileSize(s, "file_size"),
        transferredBytes(s, "transfered_bytes"),
        md5(s, "md5"),
        error(s, "error"),
        createdAt(s, "created_at") {}

  Column id, fileName, disk, version, remoteParentId, remoteId, localPath, shareId, step,
      fileSize, transferredBytes, md5, error, createdAt;
};

}  // namespace

// The values are matched to the struct's members by position. Neighbours often share a type, so
// two swapped entries would still compile and write to the wrong columns.
LocalEditStatement LocalEditStatement::Of(Kind kind, const LocalEditInfo& session) {
  return LocalEditStatement{kind,
                            Utf16ToUtf8(session.id),
                            Utf16ToUtf8(session.fileName),
                            Utf16ToUtf8(session.disk),
                            session.version,
                            session.remoteParentId,
                            session.remoteId,
                            Utf16ToUtf8(session.localPath),
                            session.shareId,
                            session.step,
                            session.fileSize,
                            session.transferredBytes,
                            Utf16ToUtf8(session.md5),
                            Utf16ToUtf8(session.error),
                            Utf16ToUtf8(ToIsoTimeString(session.createdAt))};
}

std::string LocalEditStatement::ToSql() const { return Sql(kind, Fields(*this), true); }

LocalEditStore& LocalEditStore::Instance() {
  static LocalEditStore* instance = new LocalEditStore;
  return *instance;
}

LocalEditStore::LocalEditStore() = default;

LocalEditStore::~LocalEditStore() { CloseDatabase(connection); }

bool LocalEditStore::Open(const std::string& path, int busyTimeoutMs) {
  std::lock_guard<std::mutex> lock(mutex);
  // The old connection goes first, so a failed open leaves the store with none. The queue is not
  // touched: statements kept from a failed flush go to the next connection.
  CloseDatabase(connection);
  connection = OpenDatabase(path, busyTimeoutMs);
  return connection != nullptr;
}

// Reads the session's fields during the call, so the pointer must not be null and no other thread
// may be changing them.
void LocalEditStore::Insert(const LocalEditInfoPtr& session) {
  std::lock_guard<std::mutex> lock(mutex);
  pendingStatements.push_back(LocalEditStatement::Of(LocalEditStatement::Kind::Insert, *session));
}

void LocalEditStore::Update(const LocalEditInfoPtr& session) {
  std::lock_guard<std::mutex> lock(mutex);
  pendingStatements.push_back(LocalEditStatement::Of(LocalEditStatement::Kind::Update, *session));
}

bool LocalEditStore::HasQueued() {
  std::lock_guard<std::mutex> lock(mutex);
  return !pendingStatements.empty();
}

void LocalEditStore::Flush() {
  std::lock_guard<std::mutex> lock(mutex);
  // The batch goes to standard output too, values written in: what the store
  // has always shown a host that keeps its output, as a record of every change.
  std::cout << "BEGIN TRANSACTION;\n";
  // Printed before anything runs, so a batch that fails appears again in the output of the next
  // flush.
  for (const auto& statement : pendingStatements) std::cout << statement.ToSql() << "\n";
  std::cout << "COMMIT;" << std::endl;

  std::string error;
  bool ok = ExecSql(connection, "BEGIN TRANSACTION;", &error);
  // Once ok is false the remaining statements and the COMMIT are skipped, so error keeps the first
  // cause.
  for (size_t i = 0; ok && i < pendingStatements.size(); ++i) {
    ok = RunStatement(connection, pendingStatements[i]);
    // Read here, before the rollback can replace the connection's last error.
    if (!ok) error = DatabaseError(connection);
  }
  if (ok) ok = ExecSql(connection, "COMMIT;", &error);
  if (!ok) {
    // Kept for the next flush: a busy file must not lose a session change.
    spdlog::error("保存本地编辑记录失败, {}", error);
    // A failed BEGIN leaves no transaction, but a busy COMMIT leaves one open, and the BEGIN of
    // the next flush would then fail.
    RollbackIfActive(connection);
    return;
  }
  pendingStatements.clear();
}

std::vector<LocalEditInfoPtr> LocalEditStore::LoadAll() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<LocalEditInfoPtr> sessions;
  // Sorts by the id column, not by local_edit_id, which holds the session's UUID.
  Statement select(connection, "SELECT * FROM [local_edit] ORDER BY id DESC;");
  if (!select.Prepared()) {
    spdlog::error("读取本地编辑记录失败, {}", DatabaseError(connection));
    return sessions;
  }
  sqlite3_stmt* stmt = select.get();
  // A column the table lacks reads as NULL: empty text, 0 or the epoch.
  const LocalEditColumns c(stmt);
  int rc;
  while ((rc = select.Step()) == SQLITE_ROW) {
    // Sizes were cast to int64_t when written, and the cast back gives the same value. A creation
    // time that yields no value becomes the epoch.
    auto session = LocalEditInfo::ForRestore(
        ColumnText(stmt, c.id), ColumnText(stmt, c.fileName), ColumnText(stmt, c.disk),
        ColumnInt64(stmt, c.remoteParentId), ColumnInt64(stmt, c.remoteId),
        ColumnInt64(stmt, c.shareId), static_cast<uint64_t>(ColumnInt64(stmt, c.fileSize)),
        static_cast<uint64_t>(ColumnInt64(stmt, c.transferredBytes)), ColumnText(stmt, c.md5),
        ColumnTime(stmt, c.createdAt).value_or(TimePoint{}));
    session->version = ColumnInt64(stmt, c.version);
    session->step = ColumnInt32(stmt, c.step);
    // The row holds no `modified`: a session stored while its copy went
    // back has a changed copy.
    session->modified = session->step == LocalEditStep::UPLOADING;
    session->localPath = ColumnText(stmt, c.localPath);
    session->error = ColumnText(stmt, c.error);
    sessions.push_back(std::move(session));
  }
  // The loop also ends on an error; the sessions read up to then are still returned.
  if (rc != SQLITE_DONE) spdlog::error("读取本地编辑记录失败, {}", DatabaseError(connection));
  return sessions;
}

}  // namespace Norvi
