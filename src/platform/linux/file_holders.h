// Who holds a file open, from the descriptors in /proc.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace Norvi {

// The processes with a descriptor open on the file at `path`, matched by
// device and inode (so a hard link or another spelling of the path counts,
// and a different file at a recycled path does not), each listed once.
// nullopt when the file itself cannot be examined or /proc cannot be read.
// Processes of other users are not visible unless we run as root.
std::optional<std::vector<pid_t>> ProbeFileHolders(const std::string& path);

struct OpenFileDescriptor {
  pid_t pid;
  int fd;
  std::string path;  // where the descriptor's link points
};

// Every descriptor whose link is exactly `path` (whole paths compared, so
// /a/b does not match /a/bc); an empty `path` gives every descriptor open on
// a file of the file system (sockets, pipes and anonymous inodes left out).
// Empty when /proc cannot be read.
std::vector<OpenFileDescriptor> ListOpenDescriptors(const std::string& path);

}  // namespace Norvi
