/*
 * Finds the processes that have a file open by walking their descriptors. Holders are matched by
 * device and inode, which survives renames, while the descriptor listing matches by path text and
 * so also shows files whose name is gone.
 */
#include "platform/linux/file_holders.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/linux/proc_walk.h"

namespace Norvi {

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// A file replaced by a rename has a new inode, and a program that opened it before still holds the
// old one; `earlier` lets such a program count as a holder.
std::optional<FileHolders> ReadFileHoldersFromProc(const std::string& path, const std::vector<FileIdentity>& earlier) {
  const std::optional<FileIdentity> target = IdentifyFile(path);
  if (!target) return std::nullopt;
  FileHolders holders;
  holders.identity = *target;
  bool walked = ForEachOpenDescriptor([&](pid_t pid, int, const std::string& linkPath) {
    const std::optional<FileIdentity> open = IdentifyFile(linkPath);
    // A descriptor can close during the walk; it is skipped, not treated as a failure.
    if (!open) return;
    const FileIdentity& file = *open;
    const bool counts = file == holders.identity || std::find(earlier.begin(), earlier.end(), file) != earlier.end();
    // A process with several descriptors on the file is listed once.
    if (counts && std::find(holders.pids.begin(), holders.pids.end(), pid) == holders.pids.end()) {
      holders.pids.push_back(pid);
    }
  });
  if (!walked) return std::nullopt;
  return holders;
}

std::vector<OpenFileDescriptor> ListOpenDescriptors(const std::string& path) {
  std::vector<OpenFileDescriptor> found;
  ForEachOpenDescriptor([&](pid_t pid, int fd, const std::string& linkPath) {
    static const std::string kDeleted = " (deleted)";
    std::string target = ReadLink(linkPath);
    // Pipes and sockets read as "pipe:[123]" or the like, without a leading slash.
    if (target.empty() || target[0] != '/') return;  // not a file of the file system
    if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      target.resize(target.size() - kDeleted.size());
    }
    // Any target containing `path` matches, so a folder's path finds the open files below it.
    if (target.find(path) != std::string::npos) found.push_back({pid, fd, target});
  });
  return found;
}

}  // namespace Norvi
