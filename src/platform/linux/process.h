// Processes as pidfds: started with posix_spawn and an argument vector
// (never a shell), or opened by pid; waited for with poll on the pidfd and,
// for our own children, reaped with waitid(P_PIDFD). A pidfd names one
// process for good, so a pid recycled after the process ended is never
// waited for in its place.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_edit_env.h"

namespace Norvi {

class PidfdProcess : public ProcessHandle {
 public:
  // nullptr when the process does not exist (or has ended and been reaped).
  static std::unique_ptr<PidfdProcess> Open(pid_t pid);
  // Our child still running at destruction is reaped by a detached thread
  // when it ends, so that it never stays a zombie.
  ~PidfdProcess() override;

  ProcessId pid() const override { return pid_; }
  WaitStatus Wait(std::optional<std::chrono::milliseconds> timeout);
  // The exit status of a reaped child (as waitid's si_status), if known.
  std::optional<int> exitCode() const { return exitCode_; }

  // Takes over `pidfd`; `child`: ours to reap.
  PidfdProcess(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}

 private:

  pid_t pid_;
  int pidfd_;
  bool child_;
  bool reaped_ = false;
  std::optional<int> exitCode_;
};

struct SpawnResult {
  std::unique_ptr<PidfdProcess> process;  // null on failure
  std::string error;                      // the system's reason on failure
  int errorCode = 0;                      // its errno
};

// Starts `program` (an absolute path) with `arguments` (argv[0] included),
// this process's environment, standard input from /dev/null, no descriptor
// of ours beyond standard output and error, in a session of its own, with every signal at its default disposition and none blocked
// (Node ignores SIGPIPE; an editor must not inherit that). `standardOutput`,
// when not -1, becomes the child's standard output.
SpawnResult SpawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                         int standardOutput = -1);

// realpath as a string: absolute, without symbolic links, "." or "..";
// "" when the path does not resolve.
std::string RealPath(const std::string& path);

// The program `name` as execvp would find it: a name with a slash as it
// stands, otherwise the first executable regular file of that name in
// `searchPath` (colon-separated; an empty entry is the current folder);
// then made canonical with realpath. "" when there is none.
std::string ResolveProgram(const std::string& name, const std::string& searchPath);

// Whether process `pid` runs `program` (a canonical path): its
// /proc/<pid>/exe is the program, or, for a "#!" script, it is the
// interpreter that was given the script's path.
bool RunsProgram(pid_t pid, const std::string& program);

// A process other than this one that runs `program`, as RunsProgram tells
// it, in this desktop session: with the same DISPLAY and
// DBUS_SESSION_BUS_ADDRESS as ours (absent counts as empty), since a
// single-instance program has one instance per session and another
// session's instance never takes our files. 0 when none runs.
pid_t FindProcessRunning(const std::string& program);

}  // namespace Norvi
