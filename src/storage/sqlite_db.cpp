/*
 * Wraps the SQLite C API so that callers see bools, null handles and optionals instead of result
 * codes. A connection is opened first, a Statement is prepared on it, bound and stepped, and a
 * Column built from that statement then serves the readers row after row. ColumnInt32 narrows what
 * ColumnInt64 returns, and ColumnInt64 falls back to ParseLeadingInt64 for stored text. The
 * readers don't fail on a bad value: they log it with the column's name and return a default.
 */
#include "storage/sqlite_db.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace Norvi {
namespace {

void LogBadValue(const char* name, const char* text) {
  spdlog::warn("数据库字段值无效, {}: {}", name, text ? text : "");
}

// The column's text, null for NULL and for a column the statement lacks.
const char* RawText(sqlite3_stmt* stmt, const Column& column) {
  if (column.index < 0) return nullptr;
  // The pointer belongs to SQLite and lasts only until the next step, reset or conversion of this
  // column.
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column.index));
}

}  // namespace

sqlite3* OpenDatabase(const std::string& path, int busyTimeoutMs, std::string* error) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? DatabaseErrorWithCause(db) : sqlite3_errstr(rc);
    spdlog::error("打开数据库失败, {}: {}", path, message);
    if (error) *error = message;
    // SQLite can hand back a handle even when opening fails, so it is closed here, after the
    // message was copied out of it.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, busyTimeoutMs);
  return db;
}

void CloseDatabase(sqlite3*& db) {
  if (db && sqlite3_close(db) != SQLITE_OK) {
    spdlog::warn("关闭数据库失败, {}", sqlite3_errmsg(db));
    sqlite3_close_v2(db);  // closes once the last statement is gone
  }
  // Clears the caller's own pointer, so closing twice does nothing.
  db = nullptr;
}

std::string DatabaseError(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "数据库未打开";
}

std::string DatabaseErrorWithCause(sqlite3* db) {
  std::string message = DatabaseError(db);
  if (int cause = db ? sqlite3_system_errno(db) : 0) message += std::string(" (") + std::strerror(cause) + ")";
  return message;
}

bool ExecSql(sqlite3* db, const char* sql, std::string* error) {
  if (!db) {
    if (error) *error = "数据库未打开";
    return false;
  }
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK && error) *error = message ? message : sqlite3_errstr(rc);
  // SQLite allocated this text, so it is freed only after the copy into `error`; freeing null is
  // harmless.
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

void RollbackIfActive(sqlite3* db) {
  // A non-zero autocommit means no transaction is open, for instance because SQLite already rolled
  // back after an error; ROLLBACK would then fail.
  if (!db || sqlite3_get_autocommit(db)) return;
  std::string error;
  if (!ExecSql(db, "ROLLBACK TRANSACTION;", &error))
    spdlog::error("数据库回滚失败, {}", error);
}

Statement::Statement(sqlite3* db, const char* sql) {
  // Only the first statement in `sql` is compiled. With a null `db` or a failed prepare stmt_
  // stays null, which Prepared() reports.
  if (db && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Statement::BindText(int index, const std::string& text) {
  return sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()),
                           SQLITE_STATIC) == SQLITE_OK;
}

bool Statement::BindInt(int index, int32_t value) {
  return sqlite3_bind_int(stmt_, index, value) == SQLITE_OK;
}

bool Statement::BindInt64(int index, int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

int Statement::Step() { return sqlite3_step(stmt_); }

bool Statement::Run() {
  bool done = Step() == SQLITE_DONE;
  Reset();
  return done;
}

// sqlite3_reset alone keeps the bindings; clearing them drops the pointers to texts that BindText
// did not copy.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::optional<int64_t> ParseLeadingInt64(const char* text) {
  if (!text) return std::nullopt;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (!std::isdigit(static_cast<unsigned char>(*text))) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    int digit = *text - '0';
    // Tests before multiplying, so the product cannot overflow. After 922337203685477580 a digit 8
    // gives exactly INT64_MIN, while for 9 the limit becomes -922337203685477579 and the number is
    // rejected.
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus ends here.
    if (value == min) return std::nullopt;
    value = -value;
  }
  return value;
}

// Keeps the `name` pointer without copying, so the string must outlive the Column. The first match
// wins.
Column::Column(sqlite3_stmt* stmt, const char* name) : name(name), index(-1) {
  for (int i = 0; i < sqlite3_column_count(stmt) && index < 0; ++i) {
    if (std::strcmp(sqlite3_column_name(stmt, i), name) == 0) index = i;
  }
}

std::u16string ColumnText(sqlite3_stmt* stmt, const Column& column) {
  const char* text = RawText(stmt, column);
  if (!text) return {};
  // Asked after the text was fetched, so it counts the bytes of the UTF-8 form.
  const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, column.index));
  // ASCII without NUL, by far the usual text, widens as it is: a load of
  // many rows then makes one string a value, not two.
  if (std::all_of(text, text + size, [](unsigned char c) { return c != 0 && c < 0x80; }))
    return std::u16string(text, text + size);
  return Utf8ToUtf16(std::string(text, size));
}

int64_t ColumnInt64(sqlite3_stmt* stmt, const Column& column) {
  if (column.index < 0) return 0;
  // The type is read before any RawText call, because it is undefined once SQLite has converted
  // the value.
  switch (sqlite3_column_type(stmt, column.index)) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column.index);
    case SQLITE_FLOAT: {
      // Text too long for an integer column is kept as a real number.
      double value = sqlite3_column_double(stmt, column.index);
      // Casting a double outside the int64_t range is undefined; these bounds lie just inside it.
      if (value >= -9.2e18 && value <= 9.2e18) return static_cast<int64_t>(value);
      LogBadValue(column.name, RawText(stmt, column));
      return 0;
    }
    default: {
      const char* text = RawText(stmt, column);
      if (auto value = ParseLeadingInt64(text)) return *value;
      LogBadValue(column.name, text);
      return 0;
    }
  }
}

int32_t ColumnInt32(sqlite3_stmt* stmt, const Column& column) {
  int64_t value = ColumnInt64(stmt, column);
  // A stored 2147483648 is logged and read as 0, not wrapped to a negative number.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    LogBadValue(column.name, RawText(stmt, column));
    return 0;
  }
  return static_cast<int32_t>(value);
}

std::optional<TimePoint> ColumnTime(sqlite3_stmt* stmt, const Column& column) {
  const char* text = RawText(stmt, column);
  if (!text || !*text) return std::nullopt;
  try {
    return FromIsoTimeString(text);
  } catch (const std::exception&) {
    LogBadValue(column.name, text);
    // Unlike the empty result for NULL, this still tells the caller that a time was stored.
    return TimePoint{};
  }
}

}  // namespace Norvi
