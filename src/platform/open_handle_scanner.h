// Which processes hold a path open: the handles (on Linux the descriptors)
// of every process that has the file at `path` open, for a caller that needs
// to know what keeps a local copy busy. The editor watch does not use it: it
// asks LocalEditEnv, which follows the copy by device and inode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Norvi {

struct FileHolder {
  int32_t processId;
  uint64_t handle;  // the handle or descriptor number in that process
};

// Empties `holders`, then lists every open handle on a file whose path
// contains `path` (a file, or the files of a folder; a file deleted while
// open by the path it had); an empty path lists every handle on a file.
// True when at least one was found.
bool FindFileHolders(const std::u16string& path, std::vector<FileHolder>& holders);

}  // namespace Norvi
