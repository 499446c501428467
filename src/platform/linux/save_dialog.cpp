#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/desktop_files.h"

extern char** environ;

namespace Norvi {

namespace {

bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

SaveDialogResult Answer(SaveDialogStatus status, int code, std::string message) {
  SaveDialogResult result;
  result.status = status;
  result.errorCode = code;
  result.message = std::move(message);
  return result;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The chosen name with the default extension when it has none.
std::string WithExtension(const std::string& path, const std::string& extension) {
  if (extension.empty()) return path;
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) return path;
  const std::string extended = path + "." + extension;
  return Exists(extended) ? path : extended;
}

}  // namespace

SaveDialogResult AskSavePathWithZenity(const SaveDialogRequest& request) {
  if (!HasDisplay()) return Answer(SaveDialogStatus::kUnavailable, 0, "no display");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Answer(SaveDialogStatus::kFailed, errno, std::strerror(errno));

  std::vector<std::string> args = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                   "--filename=" + request.suggestedName};
  if (request.defaultExtension == "txt") {
    args.push_back("--file-filter=Text Files(*.txt) | *.txt");
    args.push_back("--file-filter=All Files(*.*) | *");
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    const SaveDialogStatus status = spawned == ENOENT ? SaveDialogStatus::kUnavailable : SaveDialogStatus::kFailed;
    return Answer(status, spawned, std::string("zenity: ") + std::strerror(spawned));
  }

  std::string chosen;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      chosen.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return Answer(SaveDialogStatus::kFailed, status, "zenity did not exit");
  const int code = WEXITSTATUS(status);
  if (code == 1) return Answer(SaveDialogStatus::kCancelled, code, "cancelled");
  if (code != 0) return Answer(SaveDialogStatus::kFailed, code, "zenity failed");
  while (!chosen.empty() && chosen.back() == '\n') chosen.pop_back();
  if (chosen.empty() || chosen.front() != '/' || chosen.find('\n') != std::string::npos ||
      chosen.find('\0') != std::string::npos) {
    return Answer(SaveDialogStatus::kFailed, code, "zenity gave no usable path");
  }
  SaveDialogResult result;
  result.status = SaveDialogStatus::kChosen;
  result.path = WithExtension(chosen, request.defaultExtension);
  return result;
}

}  // namespace Norvi
