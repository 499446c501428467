/*
 * Asks the user for a save path by running zenity as a child process and reading its answer from a
 * pipe. The call blocks until the dialog closes: it checks for a display, finds the program,
 * drains the pipe, then waits for the child and turns its exit code and output into one status. A
 * path is returned only after exit code 0 and a check that the output is a single absolute path;
 * the default extension is added last.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/desktop_files.h"
#include "platform/linux/process.h"
#include "platform/linux/xdg_dirs.h"

namespace Norvi {

namespace {

bool HasDisplay() {
  // A variable that is set but empty counts as no display.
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
  // A dot at position 0 marks a hidden file, not an extension: with "txt", "/d/notes" becomes
  // "/d/notes.txt" and "/d/.notes" becomes "/d/.notes.txt", while "/d/a.md" stays as it is.
  if (dot != std::string::npos && dot > 0) return path;
  const std::string extended = path + "." + extension;
  // zenity asked about replacing the typed name only, so when the extended name is already taken
  // the typed one is kept, and no file is replaced unasked.
  return Exists(extended) ? path : extended;
}

}  // namespace

SaveDialogResult AskSavePathWithZenity(const SaveDialogRequest& request) {
  if (!HasDisplay()) return Answer(SaveDialogStatus::kUnavailable, 0, "no display");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Answer(SaveDialogStatus::kFailed, errno, std::strerror(errno));

  std::vector<std::string> args = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                   // Not the host's working folder: where the user keeps documents.
                                   "--filename=" + SaveDialogFolder(XdgDirs::FromEnvironment()) + "/" +
                                       request.suggestedName};
  if (request.defaultExtension == "txt") {
    args.push_back("--file-filter=Text Files(*.txt) | *.txt");
    args.push_back("--file-filter=All Files(*.*) | *");
  }
  const char* searchPath = std::getenv("PATH");
  const std::string program = ResolveProgram("zenity", searchPath != nullptr ? searchPath : "");
  if (program.empty()) {
    ::close(out[0]);
    ::close(out[1]);
    return Answer(SaveDialogStatus::kUnavailable, ENOENT, "zenity: not found");
  }
  // The parent closes its own write end right after the spawn; while that stayed open, the read
  // loop below would never see end of file.
  SpawnResult spawned = SpawnProcess(program, args, out[1]);
  ::close(out[1]);
  if (!spawned.process) {
    ::close(out[0]);
    return Answer(SaveDialogStatus::kFailed, spawned.errorCode, "zenity: " + spawned.error);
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
  // Waiting comes after the pipe is drained, so a child cannot block on a full pipe while the
  // parent waits for it.
  spawned.process->Wait(std::nullopt);
  if (!spawned.process->exitCode()) return Answer(SaveDialogStatus::kFailed, 0, "zenity did not exit");
  const int code = *spawned.process->exitCode();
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
