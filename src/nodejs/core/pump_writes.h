// What the pump writes to the database, and when. Every tick that has task
// rows queued commits them, so that a crash loses at most the last second;
// the end of the process writes what both stores still queue. V8-free: the
// binding hands in the call to JavaScript and the stores' queues.
//
// JavaScript thread; WriteAtEnd also on the thread that runs the exit
// handler.
#pragma once

#include <functional>

#include "nodejs/core/notifier.h"
#include "nodejs/core/task_recorder.h"

namespace Norvi {

// A store's queue of writes: whether it holds any, and writing it
// (TaskStore's Commit, LocalEditStore's Flush).
struct WriteQueue {
  std::function<bool()> holdsAny;
  std::function<void()> write;
};

// One tick's writes. The row of each changed root task is queued, so that
// the row stores what JavaScript is shown; `emit` hands the tasks to
// JavaScript when any changed; then the task rows are written whenever any
// are queued, as refused tasks and changes of items alone queue rows without
// a changed root task. A throw from `emit` goes to the caller and leaves the
// rows queued for the next tick.
void WriteTick(const ChangedSet& changed, TaskRows& rows, const WriteQueue& tasks,
               const std::function<void()>& emit);

// The end of the process: writes each queue that holds anything, the task
// rows first. A failure is logged and keeps neither the other queue nor the
// caller from going on. Repeatable.
void WriteAtEnd(const WriteQueue& tasks, const WriteQueue& edits);

}  // namespace Norvi
