#include "platform/linux/file_holders.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/linux/proc_walk.h"

namespace Norvi {

std::optional<FileHolders> ReadFileHoldersFromProc(const std::string& path, const std::vector<FileIdentity>& earlier) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0) return std::nullopt;
  FileHolders holders;
  holders.identity = FileIdentity{static_cast<uint64_t>(target.st_dev), static_cast<uint64_t>(target.st_ino)};
  bool walked = ForEachOpenDescriptor([&](pid_t pid, int, const std::string& linkPath) {
    struct stat open;
    if (stat(linkPath.c_str(), &open) != 0) return;
    const FileIdentity file{static_cast<uint64_t>(open.st_dev), static_cast<uint64_t>(open.st_ino)};
    const bool counts = file == holders.identity || std::find(earlier.begin(), earlier.end(), file) != earlier.end();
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
    if (target.empty() || target[0] != '/') return;  // not a file of the file system
    if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      target.resize(target.size() - kDeleted.size());
    }
    if (target.find(path) != std::string::npos) found.push_back({pid, fd, target});
  });
  return found;
}

}  // namespace Norvi
