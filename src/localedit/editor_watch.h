// The editor watch: opens a session's copy in the program associated with
// its type and blocks until the user is done with it. It knows the desktop
// only through LocalEditEnv and nothing of sessions: it says what happened,
// and tells who the editor is as it finds out.
//
// Being done is not the launched process's end alone. A launcher may hand
// the file to a program already running and end at once; that program is
// done when nothing holds the copy any more and its running instance has
// ended (GUI editors read the copy and close it, holding it only then).
//
// Threads: blocks its caller for as long as the user edits (hours, maybe):
// call it only on a thread that may block that long. `onEditor` runs on
// that thread.
#pragma once

#include <functional>
#include <string>

#include "platform/local_edit_env.h"

namespace Norvi {

enum class EditorWait {
  kForExit,      // the launched program's end, then its hand-off if it ended at once
  kForLauncher,  // the launcher's hand-off from the start, while the launcher runs
};

struct EditorWatchOptions {
  EditorWait wait = EditorWait::kForExit;
  bool logLaunch = false;        // debug lines on launch
  bool launchedIsEditor = false;  // the launched process is reported as the editor
  bool holdersAreEditors = false;  // each holder a probe finds is (kForExit only)
};

enum class EditorOutcome {
  kDone,               // the editor was launched and the user is done
  kNoApplication,      // no program opens this type: nothing was launched
  kRefusedExecutable,  // the copy would run as a program: nothing was launched
  kLaunchFailed,       // a program exists but did not start
};

// Launches the program for `copy` and waits as `options` say (the log
// lines on the way are the watch's own). `onEditor` learns of each process
// taken for the editor, latest last; it may be empty.
EditorOutcome WatchEditor(LocalEditEnv& env, const std::string& copy, const EditorWatchOptions& options,
                          const std::function<void(ProcessId)>& onEditor);

}  // namespace Norvi
