// The one walk over /proc that the holder probe, the open-handle scanner and
// the search for a running program share. Processes that vanish or that we
// may not look into during the walk are skipped.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace Norvi {

// Calls `visit` with the id of every process; false when /proc cannot be read.
bool ForEachProcess(const std::function<void(pid_t pid)>& visit);

// Calls `visit` for every open descriptor of every process we may inspect,
// with its /proc/<pid>/fd/<fd> path (stat follows it to the open file,
// readlink gives the file's path); false when /proc cannot be read.
bool ForEachOpenDescriptor(const std::function<void(pid_t pid, int fd, const std::string& linkPath)>& visit);

// readlink as a string; "" on failure.
std::string ReadLink(const std::string& path);

}  // namespace Norvi
