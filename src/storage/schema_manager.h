// Brings the database file to the current schema (version 2) before the
// stores open it: creates a missing schema, migrates the older layouts 0
// and 1 one step at a time, leaves a later version as it is.
//
// Thread safety: none; used on one thread only, before any other
// connection to the file is open. The user closes it explicitly.
#pragma once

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

  // Opens the connection on `path` (UTF-8), creating the file if missing.
  // Logs and returns false when SQLite cannot open it.
  bool Open(const std::string& path);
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
  void Prepare(const std::string& path);

 private:
  bool MigrateStep(int32_t from);
  bool WriteVersion(int32_t version);

  sqlite3* connection = nullptr;
};

}  // namespace Norvi
