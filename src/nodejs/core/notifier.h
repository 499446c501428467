// The JavaScript-thread side of the event pump: the set of root tasks that
// changed since the last tick, and the handlers that run at every tick.
//
// Thread safety: Enqueue and EnqueueAll may be called from any thread; the
// handler operations and Tick only on the JavaScript thread. `mutex` guards
// the changed set and the handler list and is never held while a tick calls
// out, so JavaScript running inside a tick may call back into any of these.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "transfer/transfer_task_info.h"

namespace v8 {
class Isolate;
}

namespace Norvi {

// Ordered by the record's address; a record stands at most once.
using ChangedSet = std::set<TaskInfoPtr>;

// Run at the end of every tick with the isolate and `owner`, which also
// identifies the handler for RemoveTickHandler.
struct TickHandler {
  std::function<void(v8::Isolate*, void*)> callable;
  void* owner = nullptr;
};

// What a tick needs from the host.
class TickContext {
 public:
  virtual ~TickContext() = default;
  virtual v8::Isolate* isolate() const = 0;
  // Hands the changed root tasks (possibly none) to JavaScript and commits
  // the task store.
  virtual void EmitChangedTasks(const ChangedSet& changed) = 0;
};

class Notifier {
 public:
  // The process-wide notifier, for the addon's set-up (and tests); the rest
  // is handed the notifier it uses. Never destroyed: the ticker and pool
  // threads may still use it while the process exits.
  static Notifier& Instance();

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Enqueue(const TaskInfoPtr& record);
  void EnqueueAll(const TaskInfoList& records);

  void AddTickHandler(TickHandler handler);
  // Removes the first handler registered with `owner`; nothing when none.
  void RemoveTickHandler(void* owner);

  // Takes the changed set and a copy of the handler list under the mutex,
  // then, without it, emits the changes and runs each handler that is still
  // registered. Records enqueued meanwhile go out with the next tick.
  void Tick(TickContext& context);

 private:
  struct Entry {
    uint64_t serial;
    TickHandler handler;
  };

  bool IsRegistered(uint64_t serial);

  std::mutex mutex;
  ChangedSet changed;
  std::vector<Entry> handlers;
  uint64_t nextSerial = 0;
};

}  // namespace Norvi
