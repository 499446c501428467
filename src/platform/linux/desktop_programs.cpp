/*
 * Turns the platform-neutral calls of local editing into the Linux helpers' calls and translates
 * their results. Launching and finding a running instance both start from the same association
 * lookup, so they agree on which program belongs to a file. The handles given out are PidfdProcess
 * objects behind the general ProcessHandle type, which waiting relies on.
 */
#include "platform/linux/desktop_programs.h"

#include <cstdlib>

#include "platform/linux/association.h"
#include "platform/linux/file_holders.h"
#include "platform/linux/process.h"
#include "platform/linux/x11_window.h"

namespace Norvi {
namespace {

// The environment is read anew at each call, so nothing is cached between calls. The fallback
// search path applies when PATH is unset; a PATH that is set but empty is passed on as it is.
Association AssociationNow(const std::string& path) {
  const char* searchPath = std::getenv("PATH");
  return FindAssociation(path, XdgDirs::FromEnvironment(), searchPath != nullptr ? searchPath : "/usr/bin:/bin");
}

}  // namespace

LaunchResult LaunchAssociatedProgram(const std::string& path) {
  using Status = Association::Status;
  LaunchResult result;
  Association association = AssociationNow(path);
  result.message = association.message;
  switch (association.status) {
    case Status::kNoAssociation: result.status = LaunchStatus::kNoAssociation; return result;
    case Status::kRefusedExecutable: result.status = LaunchStatus::kRefusedExecutable; return result;
    case Status::kUnusable:
    case Status::kUnreadable: result.status = LaunchStatus::kFailed; return result;
    case Status::kFound: break;
  }
  // Reached with kFound alone: the other outcomes have returned with the lookup's message, before
  // any process was started.
  SpawnResult spawned = SpawnProcess(association.program, association.arguments);
  if (!spawned.process) {
    result.status = LaunchStatus::kFailed;
    result.message = "cannot start " + association.program + ": " + spawned.error;
    return result;
  }
  result.status = LaunchStatus::kLaunched;
  result.process = std::move(spawned.process);
  return result;
}

WaitStatus WaitForProcessExit(ProcessHandle* process, std::optional<std::chrono::milliseconds> timeout) {
  if (process == nullptr) return WaitStatus::kExited;
  // Only a PidfdProcess has the Wait used here, so any other kind of handle yields a null cast and
  // kFailed.
  auto* pidfd = dynamic_cast<PidfdProcess*>(process);
  return pidfd != nullptr ? pidfd->Wait(timeout) : WaitStatus::kFailed;
}

HoldersResult ListFileHolders(const std::string& path, const std::vector<FileIdentity>& earlier) {
  HoldersResult result;
  auto holders = ReadFileHoldersFromProc(path, earlier);
  // A failed lookup returns with ok unset, which keeps it apart from a file that nobody holds:
  // that gives ok with an empty list.
  if (!holders) return result;
  result.ok = true;
  result.holders.assign(holders->pids.begin(), holders->pids.end());
  result.identity = holders->identity;
  return result;
}

std::unique_ptr<ProcessHandle> FindRunningAssociatedProgram(const std::string& path) {
  Association association = AssociationNow(path);
  if (association.status != Association::Status::kFound) return nullptr;
  pid_t pid = FindProcessRunning(association.program);
  auto process = PidfdProcess::Open(pid);
  // The pid may have been reused between the walk and the open: the
  // process opened must be the program still.
  if (process && !RunsProgram(pid, association.program)) return nullptr;
  return process;
}

bool BringProcessWindowToFront(ProcessId pid) { return ActivateWindowOfProcess(pid); }

}  // namespace Norvi
