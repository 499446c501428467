#include "platform/linux/file_holders.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/linux/proc_walk.h"

namespace Norvi {

std::optional<std::vector<pid_t>> ProbeFileHolders(const std::string& path) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0) return std::nullopt;
  std::vector<pid_t> holders;
  bool walked = ForEachOpenDescriptor([&](pid_t pid, int, const std::string& linkPath) {
    struct stat open;
    if (stat(linkPath.c_str(), &open) != 0) return;
    if (open.st_dev == target.st_dev && open.st_ino == target.st_ino &&
        std::find(holders.begin(), holders.end(), pid) == holders.end()) {
      holders.push_back(pid);
    }
  });
  if (!walked) return std::nullopt;
  return holders;
}

std::vector<OpenFileDescriptor> ListOpenDescriptors(const std::string& path) {
  std::vector<OpenFileDescriptor> found;
  ForEachOpenDescriptor([&](pid_t pid, int fd, const std::string& linkPath) {
    std::string target = ReadLink(linkPath);
    bool onFileSystem = !target.empty() && target[0] == '/';
    if (path.empty() ? onFileSystem : target == path) found.push_back({pid, fd, target});
  });
  return found;
}

}  // namespace Norvi
