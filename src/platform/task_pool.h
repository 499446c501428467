// The scheduler behind every pplx task of the process.
//
// pplx's default scheduler on Linux shares one fixed pool of 40 threads with
// cpprest's socket I/O and timers, so 40 tasks that block at once (a worker
// waiting on a request, a chain waiting on its steps) stall every request for
// good. InstallTaskScheduler puts a pool in its place that starts a thread
// whenever work arrives and no thread is idle; socket I/O keeps cpprest's own
// pool, which then runs nothing that blocks and so needs only a few threads.
#pragma once

#include <cstddef>

namespace Norvi {

// Makes the growing pool pplx's ambient scheduler. Runs once per process (a
// load-time initializer calls it too); later calls do nothing. Thread-safe.
// pplx accepts a scheduler only before its first task asked for the default
// one; if that happened first, the call throws pplx::invalid_operation.
void InstallTaskScheduler();

// From now on the pool drops the work it is given, and what is queued: the
// process is ending, and nothing new may start (a request, a save-back)
// while it does. Work already running goes on. Thread-safe.
void StopTaskPool();

// Threads the pool has now, busy or idle. For tests and diagnostics.
size_t TaskPoolThreadCount();

// Pieces of work the pool has been given since the process began. For
// benchmarks and diagnostics.
size_t TaskPoolTaskCount();

}  // namespace Norvi
