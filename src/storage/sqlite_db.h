// Small helpers over the SQLite C API shared by the storage units: opening
// a connection, running text, a prepared statement that finalizes itself,
// and column readers that turn bad stored values into logged defaults.
//
// Thread safety: as SQLite's own (serialized build); a Statement is used by
// one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/time.h"
#include "base/text.h"

namespace Norvi {

// A database file this process cannot work on; the message names the file
// and the cause.
class DatabaseUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens `path` (UTF-8) read-write, creating it if missing, with a busy
// time-out. Logs SQLite's message and returns null on failure; `error`,
// when given, then gets the message and the system's cause.
// REQUIRES: one thread at a time uses the connection (its owner's mutex):
// it runs without SQLite's own mutex, which cost a lock and an unlock for
// every column read and every value bound.
sqlite3* OpenDatabase(const std::string& path, int busyTimeoutMs, std::string* error = nullptr);
void CloseDatabase(sqlite3*& db);

// SQLite's last error text for `db`.
std::string DatabaseError(sqlite3* db);
// The same, followed by the system's cause when the last failure had one.
std::string DatabaseErrorWithCause(sqlite3* db);

// Runs `sql` (one or more statements). On failure fills `error` when given.
bool ExecSql(sqlite3* db, const char* sql, std::string* error = nullptr);

// Rolls back whatever transaction `db` is in, so that it is back in
// autocommit.
void RollbackIfActive(sqlite3* db);

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepared() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // Texts are bound without a copy: the buffer must outlive the step.
  bool BindText(int index, const std::string& text);
  bool BindInt(int index, int32_t value);
  bool BindInt64(int index, int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Steps once and expects SQLITE_DONE, then resets for the next binding.
  bool Run();
  void Reset();

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A column of a prepared statement, found by its name once (the comparison
// is exact) so that every row is then read by index. A name the statement
// does not return reads as NULL. `name` also labels the log line of a bad
// value.
struct Column {
  Column(sqlite3_stmt* stmt, const char* name);
  const char* name;
  int index;  // -1: the statement has no such column
};

// Column readers. NULL reads as empty text, 0 or nothing without a log
// line.
std::u16string ColumnText(sqlite3_stmt* stmt, const Column& column);
int64_t ColumnInt64(sqlite3_stmt* stmt, const Column& column);
int32_t ColumnInt32(sqlite3_stmt* stmt, const Column& column);
// NULL or empty text gives nothing; text that is not a date is logged and
// read as the epoch.
std::optional<TimePoint> ColumnTime(sqlite3_stmt* stmt, const Column& column);

// A leading decimal number: leading white space and a sign allowed,
// trailing characters ignored. Nothing when there are no digits or the
// number does not fit.
std::optional<int64_t> ParseLeadingInt64(const char* text);

}  // namespace Norvi
