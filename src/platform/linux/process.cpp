#include "platform/linux/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/proc_walk.h"

extern char** environ;

namespace Norvi {
namespace {

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::unique_ptr<PidfdProcess> PidfdProcess::Open(pid_t pid) {
  if (pid <= 0) return nullptr;
  int fd = OpenPidfd(pid);
  if (fd < 0) return nullptr;
  return std::make_unique<PidfdProcess>(pid, fd, false);
}

PidfdProcess::~PidfdProcess() {
  if (child_ && !reaped_) {
    int fd = pidfd_;
    std::thread([fd] {
      siginfo_t info;
      while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
      }
      close(fd);
    }).detach();
    return;
  }
  close(pidfd_);
}

WaitStatus PidfdProcess::Wait(std::optional<std::chrono::milliseconds> timeout) {
  if (reaped_) return WaitStatus::kExited;
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    int wait = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<long long>(0, std::min<long long>(left, INT_MAX)));
    }
    pollfd item{pidfd_, POLLIN, 0};
    int ready = poll(&item, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WaitStatus::kFailed;
    if (ready == 0) return WaitStatus::kTimedOut;
    break;
  }
  if (child_) {
    siginfo_t info{};
    int result;
    while ((result = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED)) != 0 &&
           errno == EINTR) {
    }
    // ECHILD: someone else reaped it; it has ended all the same.
    reaped_ = true;
    if (result == 0 && info.si_code == CLD_EXITED) exitCode_ = info.si_status;
  }
  return WaitStatus::kExited;
}

SpawnResult SpawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                         int standardOutput) {
  SpawnResult result;
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (standardOutput != -1) posix_spawn_file_actions_adddup2(&actions, standardOutput, 1);
  // Only the standard streams: a descriptor of ours left inheritable (a log
  // file, another session's copy) must not stay open in the editor, where
  // it would make that copy look held.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    result.error = strerror(error);
    result.errorCode = error;
    return result;
  }
  // Our unreaped child: its pid cannot be reused before we wait for it.
  int fd = OpenPidfd(pid);
  if (fd < 0) {
    result.errorCode = errno;
    result.error = strerror(result.errorCode);
    // Without a pidfd nothing can wait for it; reap it so that no zombie stays.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return result;
  }
  result.process = std::make_unique<PidfdProcess>(pid, fd, true);
  return result;
}

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string result(resolved);
  free(resolved);
  return result;
}

std::string ResolveProgram(const std::string& name, const std::string& searchPath) {
  auto canonical = [](const std::string& path) -> std::string {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) return "";
    return RealPath(path);
  };
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return canonical(name);
  std::stringstream stream(searchPath);
  std::string folder;
  while (std::getline(stream, folder, ':')) {
    std::string found = canonical((folder.empty() ? "." : folder) + "/" + name);
    if (!found.empty()) return found;
  }
  return "";
}

namespace {

bool IsScript(const std::string& program) {
  char head[2] = {0, 0};
  std::ifstream in(program, std::ios::binary);
  return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

// The arguments of a process; empty when it is gone or not ours to read.
std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(in, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

// RunsProgram, with `script`: whether `program` is a "#!" script.
bool Runs(pid_t pid, const std::string& program, bool script) {
  if (!script) return ReadLink("/proc/" + std::to_string(pid) + "/exe") == program;
  // A script runs as its interpreter, which is given the script's path as
  // its first argument (or second, after the one argument of the #! line).
  auto arguments = CommandLine(pid);
  for (size_t i = 1; i < arguments.size() && i <= 2; ++i) {
    if (arguments[i] == program || (!arguments[i].empty() && arguments[i][0] == '/' && RealPath(arguments[i]) == program)) {
      return true;
    }
  }
  return false;
}

// The value of `name` in the environment a process started with; "" when
// absent or not ours to read.
std::string StartEnvironment(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  const std::string prefix = name + "=";
  while (std::getline(in, entry, '\0')) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return "";
}

bool InOurDesktopSession(pid_t pid) {
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* ours = getenv(name);
    if (StartEnvironment(pid, name) != (ours != nullptr ? ours : "")) return false;
  }
  return true;
}

}  // namespace

bool RunsProgram(pid_t pid, const std::string& program) { return Runs(pid, program, IsScript(program)); }

pid_t FindProcessRunning(const std::string& program) {
  const bool script = IsScript(program);
  pid_t found = 0;
  const pid_t self = getpid();
  ForEachProcess([&](pid_t pid) {
    if (found == 0 && pid != self && Runs(pid, program, script) && InOurDesktopSession(pid)) found = pid;
  });
  return found;
}

}  // namespace Norvi
