// The Linux side of the program calls of local editing (LocalEditEnv):
// launching a file's associated program, waiting for processes, who holds a
// file, the running instance of the associated program, and its window to
// the front. Each reads the environment (XDG directories, PATH, DISPLAY) at
// the call, as a desktop launcher started then would.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_edit_env.h"

namespace Norvi {

// The file's default application, started with the file as its argument.
// Downloaded code is refused (kRefusedExecutable); a file whose type no
// installed application takes gives kNoAssociation; an application whose
// Exec line is malformed or whose program is missing, or a failed start,
// gives kFailed.
LaunchResult LaunchAssociatedProgram(const std::string& path);

// For handles made by these calls; a null handle has ended; another kind of
// handle cannot be waited for (kFailed).
WaitStatus WaitForProcessExit(ProcessHandle* process, std::optional<std::chrono::milliseconds> timeout);

HoldersResult ListFileHolders(const std::string& path, const std::vector<FileIdentity>& earlier);

// A running process of the program that LaunchAssociatedProgram would start
// for `path`, by its executable; null when there is none.
std::unique_ptr<ProcessHandle> FindRunningAssociatedProgram(const std::string& path);

bool BringProcessWindowToFront(ProcessId pid);

}  // namespace Norvi
