// The host's process events that end the addon's work (see
// nodejs/core/process_end.h): 'exit' begins the end; a SIGINT or SIGTERM
// that no listener of the application handles saves first and then ends
// the process by that signal, as the host's default would.
#pragma once

#include <v8.h>

namespace Norvi {

// Adds the listeners to `process`, once. JavaScript thread; a failure is
// logged, nothing else.
void HookProcessEnd(v8::Isolate* isolate);

}  // namespace Norvi
