/*
 * Gathers the numeric entries of a /proc folder first and visits them afterwards, so a process may
 * be gone when its turn comes. The descriptor walk runs inside the process walk, where an
 * unreadable fd folder skips just that process.
 */
#include "platform/linux/proc_walk.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace Norvi {
namespace {

// The all-digit entries of a folder, as numbers.
bool NumericEntries(const std::string& folder, std::vector<long>& numbers) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long number = std::strtol(entry->d_name, &end, 10);
    // strtol also accepts a sign or leading blanks, hence the check of the first character: "12"
    // passes, "-1" and "12a" do not.
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && *end == '\0') numbers.push_back(number);
  }
  closedir(dir);
  return true;
}

}  // namespace

bool ForEachProcess(const std::function<void(pid_t pid)>& visit) {
  std::vector<long> pids;
  if (!NumericEntries("/proc", pids)) return false;
  for (long pid : pids) visit(static_cast<pid_t>(pid));
  return true;
}

bool ForEachOpenDescriptor(const std::function<void(pid_t pid, int fd, const std::string& linkPath)>& visit) {
  return ForEachProcess([&](pid_t pid) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<long> fds;
    if (!NumericEntries(folder, fds)) return;  // gone, or not ours to see
    for (long fd : fds) visit(pid, static_cast<int>(fd), folder + "/" + std::to_string(fd));
  });
}

std::string ReadLink(const std::string& path) {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return "";
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // partial and is read again.
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace Norvi
