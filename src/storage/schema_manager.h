// Brings the database file to the current schema (version 2) before the
// stores open it: creates a missing schema, migrates the older layouts 0
// and 1 one step at a time, leaves a later version as it is.
//
// Thread safety: none; used on one thread only, before any other
// connection to the file is open. The user closes it explicitly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct sqlite3;

namespace Norvi {

// How long a connection waits for another connection's write lock.
constexpr int kDatabaseBusyTimeoutMs = 5000;

// The CREATE TABLE text of the three tables in the layout of `version`
// (0, 1 or 2; version 2 with its two indexes); empty for any other.
std::string SchemaSql(int32_t version);

class SchemaManager {
 public:
  static constexpr int32_t kCurrentVersion = 2;

  SchemaManager() = default;
  // The connection's busy handler points at this object.
  SchemaManager(const SchemaManager&) = delete;
  SchemaManager& operator=(const SchemaManager&) = delete;

  // Opens the connection on `path` (UTF-8), creating the file if missing.
  // Its statements together wait at most `busyBoundMs` for other
  // connections' locks. Logs and returns false when SQLite cannot open it;
  // `error` then gets SQLite's message and the cause.
  bool Open(const std::string& path, int busyBoundMs = kDatabaseBusyTimeoutMs,
            std::string* error = nullptr);
  void Close();

  // The stored version; 0 for the unversioned layout (and for a version
  // value that is not a number, which is logged); -1 when the file has no
  // usable schema.
  int32_t GetVersion();
  void CreateMeta();
  // Creates the missing tables of `version` (only 2 is known) and writes
  // the version row.
  void Create(int32_t version);
  // Steps a file of version 0 or 1 up to 2. Each step is one transaction
  // that also writes its version row; a failing step is rolled back and
  // logged, and no later step runs. False when a step failed.
  bool Migrate(int32_t version);

  // The whole set-up: open, read the version, create or migrate, close.
  // Throws DatabaseUnavailable, after closing, when the file cannot be
  // opened, read or written (a directory, a missing folder, not a
  // database, read-only) or stays busy beyond `busyBoundMs`: a busy file
  // is never taken for one without a schema.
  void Prepare(const std::string& path, int busyBoundMs = kDatabaseBusyTimeoutMs);

 private:
  static int OnBusy(void* self, int attempts);
  // Throws unless the file can be read and written.
  void CheckUsable(const std::string& path);
  void ThrowIfBusy(const std::string& path) const;

  bool MigrateStep(int32_t from);
  bool WriteVersion(int32_t version);

  sqlite3* connection = nullptr;
  std::chrono::steady_clock::time_point busyDeadline;
  bool busyGaveUp = false;  // a statement failed because the wait ran out
};

}  // namespace Norvi
