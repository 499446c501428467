/*
 * Collects changed records under a mutex and hands them out in ticks. Enqueue and EnqueueAll fill
 * a set that Tick swaps for an empty one; Tick then emits the taken records and runs the handlers
 * from its snapshot, with the mutex released.
 */
#include "nodejs/core/notifier.h"

#include <algorithm>

namespace Norvi {

Notifier& Notifier::Instance() {
  static Notifier* const instance = new Notifier();
  return *instance;
}

void Notifier::Enqueue(const TaskInfoPtr& record) {
  std::lock_guard<std::mutex> lock(mutex);
  changed.insert(record);
}

void Notifier::EnqueueAll(const TaskInfoList& records) {
  std::lock_guard<std::mutex> lock(mutex);
  changed.insert(records.begin(), records.end());
}

void Notifier::AddTickHandler(TickHandler handler) {
  std::lock_guard<std::mutex> lock(mutex);
  // Serials are not reused, so an owner removed and added again during a tick counts as a new
  // handler, and its old snapshot entry is skipped.
  handlers.push_back(Entry{nextSerial++, std::move(handler)});
}

void Notifier::RemoveTickHandler(void* owner) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = std::find_if(handlers.begin(), handlers.end(),
                            [owner](const Entry& entry) { return entry.handler.owner == owner; });
  if (found != handlers.end()) handlers.erase(found);
}

bool Notifier::IsRegistered(uint64_t serial) {
  std::lock_guard<std::mutex> lock(mutex);
  return std::any_of(handlers.begin(), handlers.end(),
                     [serial](const Entry& entry) { return entry.serial == serial; });
}

void Notifier::Tick(TickContext& context) {
  ChangedSet taken;
  std::vector<Entry> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex);
    taken.swap(changed);
    snapshot = handlers;
  }
  context.EmitChangedTasks(taken);
  taken.clear();
  // A handler removed by an earlier one (its owner may be gone) is skipped;
  // the copy keeps the callable itself alive while it runs.
  for (const Entry& entry : snapshot) {
    // IsRegistered releases the mutex before the handler runs; the mutex is not recursive, so a
    // handler calling RemoveTickHandler would otherwise deadlock.
    if (IsRegistered(entry.serial)) entry.handler.callable(context.isolate(), entry.handler.owner);
  }
}

}  // namespace Norvi
