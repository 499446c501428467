// How the addon ends with its host process.
//
// When the host exits, pool threads may be blocked anywhere (a socket read
// in cpprest, an editor wait, a save-back) and cannot be stopped in time.
// Once the C library's exit handlers have destroyed the statics those
// threads use (cpprest's I/O service, spdlog's registry, OpenSSL's tables),
// a thread that wakes crashes the process, and what was queued is lost. So
// the addon ends the process the way made for threads that cannot be joined
// (the reason quick_exit exists): what is queued is written first, then the
// process ends with _exit and the status exit was given, before any static
// is destroyed. Node's own terminal reset, which runs among those handlers,
// runs first.
//
// JavaScript thread, apart from the exit handler, which runs on the thread
// that called exit.
#pragma once

#include <functional>

namespace Norvi {

// What is written and stopped when the process ends (the pump, the stores'
// queues, the log). Runs at the start of the end and again in the exit
// handler, so it must be repeatable. Set before ArmProcessEnd.
void SetProcessEndSave(std::function<void()> save);

// Registers the exit handler: the pool takes no new work, the save runs, C
// stdio flushes, the terminal is reset and the process ends with exit's
// status. Each call registers it
// again, so that it runs before every exit handler registered before.
void ArmProcessEnd();

// The exit has begun (the host's 'exit' event): the save runs, and the exit
// handler is armed to run first. The pool goes on, as later 'exit'
// listeners may still call the addon and wait for its work.
void BeginProcessEnd();

// A SIGINT or SIGTERM that the application does not handle: the pool takes
// no new work, the save runs, and the signal's default action ends the
// process, as the host's own handler would have done.
[[noreturn]] void EndBySignal(int signal);

}  // namespace Norvi
