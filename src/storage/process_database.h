// The database this process works on: its lock, its schema and both
// stores opened on it.
//
// Thread safety: none; the JavaScript thread opens it (inside `init`).
#pragma once

#include <string>

#include "storage/database_lock.h"
#include "storage/schema_manager.h"

namespace Norvi {

class LocalEditStore;
class TaskStore;

class ProcessDatabase {
 public:
  ProcessDatabase(TaskStore& tasks, LocalEditStore& edits) : tasks_(tasks), edits_(edits) {}

  // Takes the database at `path` (UTF-8) for the rest of the process: locks
  // it, brings it to the current schema (waiting at most `busyBoundMs` for
  // other connections), then opens both stores on it. The database this
  // process already holds is only set up and opened again; the hold of
  // another one moves here once this one is open. Throws
  // DatabaseUnavailable naming the path and the cause; the hold stays as
  // it was then, and so do the stores unless it was their own opening
  // that failed.
  void Open(const std::string& path, int busyBoundMs = kDatabaseBusyTimeoutMs);

 private:
  TaskStore& tasks_;
  LocalEditStore& edits_;
  DatabaseLock lock_;
};

}  // namespace Norvi
