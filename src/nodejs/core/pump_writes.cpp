/*
 * Orders the pump's database writes: a tick lets exceptions through to its caller, while the end
 * of the process catches and logs them for each queue apart.
 */
#include "nodejs/core/pump_writes.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace Norvi {

namespace {

void WriteLogged(const WriteQueue& queue, const char* what) {
  try {
    if (queue.holdsAny()) queue.write();
  } catch (const std::exception& e) {
    spdlog::error("exit: {} failed: {}", what, e.what());
  } catch (...) {
    spdlog::error("exit: {} failed", what);
  }
}

}  // namespace

void WriteTick(const ChangedSet& changed, TaskRows& rows, const WriteQueue& tasks,
               const std::function<void()>& emit) {
  for (const TaskInfoPtr& record : changed) rows.UpdateTask(record);
  if (!changed.empty()) emit();
  // Asked only now, as the UpdateTask calls above may have just filled the queue.
  if (tasks.holdsAny()) tasks.write();
}

void WriteAtEnd(const WriteQueue& tasks, const WriteQueue& edits) {
  WriteLogged(tasks, "commit");
  WriteLogged(edits, "local-edit flush");
}

}  // namespace Norvi
