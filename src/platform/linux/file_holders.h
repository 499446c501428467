// Who holds a file open, from the descriptors in /proc.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/local_edit_env.h"

namespace Norvi {

// What the file at `path` (links followed) is now, by device and inode;
// nullopt when it cannot be examined.
std::optional<FileIdentity> IdentifyFile(const std::string& path);

struct FileHolders {
  std::vector<pid_t> pids;
  FileIdentity identity;  // what the path is now
};

// The processes with a descriptor open on the file at `path`, or on one of
// the files in `earlier`, matched by device and inode (so a hard link or
// another spelling of the path counts, a file since renamed over by a new
// one counts when it is in `earlier`, and a different file at a recycled
// path does not), each listed once. nullopt when the file itself cannot be
// examined or /proc cannot be read. Processes of other users are not
// visible unless we run as root.
std::optional<FileHolders> ReadFileHoldersFromProc(const std::string& path,
                                                   const std::vector<FileIdentity>& earlier = {});

struct OpenFileDescriptor {
  pid_t pid;
  int fd;
  std::string path;  // where the descriptor's link points
};

// Every descriptor open on a file of the file system (sockets, pipes and
// anonymous inodes left out) whose path contains `path`: a file's own path,
// the files in a folder, and a file deleted while open (its link's
// " (deleted)" mark is not part of its path). An empty `path` gives every
// such descriptor. Empty when /proc cannot be read.
std::vector<OpenFileDescriptor> ListOpenDescriptors(const std::string& path);

}  // namespace Norvi
