#include "storage/process_database.h"

#include <fmt/format.h>

#include "storage/local_edit_store.h"
#include "storage/sqlite_db.h"
#include "storage/task_store.h"

namespace Norvi {

void ProcessDatabase::Open(const std::string& path, int busyBoundMs) {
  const bool held = lock_.Covers(path);
  DatabaseLock taken = held ? DatabaseLock() : DatabaseLock(path);
  SchemaManager().Prepare(path, busyBoundMs);
  if (!tasks_.Open(path) || !edits_.Open(path))
    throw DatabaseUnavailable(fmt::format("cannot open database {}", path));
  if (!held) lock_ = std::move(taken);
}

}  // namespace Norvi
