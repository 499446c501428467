// Test-only exports, present only when the host was started with
// SHUTTLE_TEST_HOOKS=1: they let JavaScript tests make records and report
// them as the engine would, without a TransferManager or a server.
#pragma once

#include <v8.h>

namespace Norvi {

struct Addon;

inline constexpr const char* kTestHooksVariable = "SHUTTLE_TEST_HOOKS";

// Puts `testHooks` on `exports`:
//   state()         -> {language, logLevel, logger, pumpStarted}
//   taskObject(fields) -> the task object of the record `fields` describes
//   report(fields | [fields]) -> routes the record(s) through a TaskRecorder
//   onTick(fn)      -> runs fn() as a tick handler on every tick
//   unrefPump()     -> the pump no longer keeps the host running
//   tick()          -> runs one tick at once, as the ticker would (after init):
//                      tests need not wait for the next second; a throw of
//                      notifyCallback comes out of it
//   lockDatabase(path) -> a connection of its own holds the file in an
//                      exclusive transaction until unlockDatabase()
// Each description names a record by `id` (made on first use, direction from
// `direction`, default upload) and sets the record fields it holds; `root`
// and `failedItems` name records by id; times are milliseconds.
void RegisterTestHooks(v8::Local<v8::Object> exports, Addon& addon);

}  // namespace Norvi
