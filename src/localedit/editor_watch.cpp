#include "localedit/editor_watch.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace Norvi {

namespace {

using std::chrono::milliseconds;

// The processes holding the copy now, or any file in `seen` (what the copy
// was at earlier probes: an editor that saves by renaming a new file over
// the copy still holds the old one); the copy's identity now joins `seen`.
// nullopt when the probe failed or found more holders than an editor
// would be, which tells nothing.
std::optional<std::vector<ProcessId>> HoldersOfCopy(LocalEditEnv& env, const std::string& copy,
                                                    std::vector<FileIdentity>& seen) {
  constexpr size_t kMaxHolders = 10;
  HoldersResult probe = env.ListHolders(copy, seen);
  if (!probe.ok) return std::nullopt;
  if (std::find(seen.begin(), seen.end(), probe.identity) == seen.end()) seen.push_back(probe.identity);
  if (probe.holders.size() > kMaxHolders) return std::nullopt;
  return std::move(probe.holders);
}

void WaitForRunningInstance(LocalEditEnv& env, const std::string& copy) {
  if (auto instance = env.FindAssociatedProcess(copy)) env.WaitForExit(instance.get(), std::nullopt);
}

// Waits for `process` to end. One that ended at once handed the copy to a
// program already running, which is done when nothing holds the copy any
// more and the running instance of the associated program has ended. A
// hold that ends says nothing of the instance: GUI editors read the copy
// and close it, and save by writing it anew, holding it only for that
// moment.
void WaitExitAndProbe(LocalEditEnv& env, ProcessHandle* process, const std::string& copy,
                      const std::function<void(ProcessId)>* holderIsEditor, std::vector<FileIdentity>& seen) {
  const int64_t start = env.NowNanos();
  if (process) env.WaitForExit(process, std::nullopt);
  const double elapsedMs = double(env.NowNanos() - start) / 1e6;
  spdlog::debug("进程退出");
  if (elapsedMs >= 5000.0) return;
  env.SleepFor(milliseconds(2000));
  for (;;) {
    auto holders = HoldersOfCopy(env, copy, seen);
    if (holders && holderIsEditor) {
      for (ProcessId pid : *holders) (*holderIsEditor)(pid);
    }
    env.SleepFor(milliseconds(1000));
    if (holders && holders->empty()) break;
  }
  WaitForRunningInstance(env, copy);
}

// Probes the copy while the launcher runs and after: while the launched
// program runs, its end decides; once it has ended, the copy being let go
// of does. Nothing holding the copy soon after the launch, or for long, is
// a program that read it and let go: it is waited for as the running
// associated program.
void WaitLauncherAndProbe(LocalEditEnv& env, ProcessHandle* process, int64_t launchNs, const std::string& copy,
                          std::vector<FileIdentity>& seen) {
  constexpr int64_t kHandOffNs = 5001000000;
  constexpr int64_t kNeverHeldNs = 60000000000;
  bool launcherPhase = true, outlived = false, held = false, released = false;
  for (;;) {
    if (launcherPhase) {
      const WaitStatus status = process ? env.WaitForExit(process, milliseconds(3000)) : WaitStatus::kExited;
      if (status == WaitStatus::kTimedOut) {
        outlived = true;
      } else {
        if (outlived) return;
        launcherPhase = false;
        env.SleepFor(milliseconds(1000));
      }
    } else {
      env.SleepFor(milliseconds(1000));
    }
    if (auto holders = HoldersOfCopy(env, copy, seen)) {
      if (!holders->empty()) {
        held = true;
      } else if (held) {
        released = true;
      }
    }
    if (held && released && !launcherPhase) return;
    if (held || launcherPhase) continue;
    const int64_t sinceLaunch = env.NowNanos() - launchNs;
    if (sinceLaunch < kHandOffNs || sinceLaunch >= kNeverHeldNs) {
      WaitForRunningInstance(env, copy);
      return;
    }
  }
}

}  // namespace

EditorOutcome WatchEditor(LocalEditEnv& env, const std::string& copy, const EditorWatchOptions& options,
                          const std::function<void(ProcessId)>& onEditor) {
  spdlog::debug("准备打开文件");
  // What the copy is before any save of the editor's can replace it.
  std::vector<FileIdentity> seen;
  if (auto identity = env.Identify(copy)) seen.push_back(*identity);
  const int64_t launchNs = env.NowNanos();
  LaunchResult launched = env.Launch(copy);
  if (launched.status == LaunchStatus::kRefusedExecutable || launched.status == LaunchStatus::kNoAssociation) {
    // Downloaded code is never run, and a type nothing opens opens nowhere.
    spdlog::error("本地交互 - 未打开文件 {}: {}", copy, launched.message);
    return launched.status == LaunchStatus::kNoAssociation ? EditorOutcome::kNoApplication
                                                           : EditorOutcome::kRefusedExecutable;
  }
  if (launched.status != LaunchStatus::kLaunched) {
    spdlog::error("本地交互 - 无法打开文件 {}: {}", copy, launched.message);
    return EditorOutcome::kLaunchFailed;
  }
  const ProcessId pid = launched.process ? launched.process->pid() : 0;
  if (options.logLaunch) spdlog::debug("已打开文件，进程句柄: {}", pid);
  if (options.launchedIsEditor && onEditor) onEditor(pid);
  if (options.wait == EditorWait::kForLauncher) {
    WaitLauncherAndProbe(env, launched.process.get(), launchNs, copy, seen);
  } else {
    const bool holders = options.holdersAreEditors && onEditor;
    WaitExitAndProbe(env, launched.process.get(), copy, holders ? &onEditor : nullptr, seen);
  }
  return EditorOutcome::kDone;
}

}  // namespace Norvi
