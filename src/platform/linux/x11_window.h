// The window of a process to the front on an X11 desktop, through libX11
// loaded at run time, so that neither the addon nor its build needs X11.
// Without libX11, without $DISPLAY, or with a window manager that does not
// keep the EWMH client list, nothing happens.
#pragma once

#include <sys/types.h>

namespace Norvi {

// Asks the window manager (_NET_ACTIVE_WINDOW) to activate the first window
// of the client list whose _NET_WM_PID is `pid`, that has no owner
// (WM_TRANSIENT_FOR) and is not hidden (_NET_WM_STATE_HIDDEN). True when
// such a window was found and the request sent.
bool ActivateWindowOfProcess(pid_t pid);

}  // namespace Norvi
