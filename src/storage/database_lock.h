// The hold of one process on a database file: an exclusive flock on the
// file `<db>.lock` beside it, so that two processes never run the same
// stored tasks. The kernel drops the lock when the process ends in any
// way, kill -9 included, so a file left by a dead process opens as ever.
// The lock file stays behind, empty: removing it could let a second
// process lock a new file while a first still holds the unlinked one.
//
// Thread safety: none; the JavaScript thread takes and replaces it.
#pragma once

#include <string>

namespace Norvi {

class DatabaseLock {
 public:
  DatabaseLock() = default;
  // Locks the database at `dbPath` (UTF-8) without waiting. Throws
  // DatabaseUnavailable when another holder has it (another process, or
  // another DatabaseLock of this one), or when the lock file cannot be made
  // (a missing or read-only folder, a path that names a directory).
  explicit DatabaseLock(const std::string& dbPath);
  ~DatabaseLock();
  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // Whether this lock is the one of the database at `dbPath`, under
  // whatever name.
  bool Covers(const std::string& dbPath) const;

 private:
  int fd_ = -1;
};

}  // namespace Norvi
