// A scripted desktop for tests of local editing, in virtual time.
//
// The clock starts at 0 and moves only when a caller sleeps or waits: a
// wait for a process that ends at virtual time T returns at T, a wait with
// a time-out that passes first returns when it passes. What happens at a
// moment (a process ends and runs its exit action, a holder lets go) is
// scripted beforehand. Every call is written to a log, so a test can check
// the sequence of waits, sleeps and probes a watch made.
//
// Thread safety: every call is thread-safe. The virtual clock is one for
// all callers, so a test that runs several watches at once uses blocking
// processes (which end when the test releases them, in real time) instead
// of timed ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/local_edit_env.h"

namespace Norvi {

class FakeLocalEditEnv : public LocalEditEnv {
 public:
  static constexpr int64_t kNever = INT64_MAX;
  static constexpr int64_t kMs = 1000000;  // nanoseconds

  // What the next Launch gives.
  struct LaunchPlan {
    LaunchStatus status = LaunchStatus::kLaunched;
    bool withProcess = true;    // false: launched, but no process to wait for
    int64_t livesNs = kNever;   // the process ends this long after the launch
    bool blocking = false;      // ends only on Release (real time), not by the clock
    std::function<void()> onExit;  // runs when the process ends (e.g. edits the copy)
  };

  // Plans are used in order; a Launch without a plan gives kNoAssociation.
  void PlanLaunch(LaunchPlan plan);
  // A process that exists apart from a launch; it ends at `exitAtNs`.
  ProcessId AddProcess(int64_t exitAtNs, std::function<void()> onExit = nullptr);
  // Ends a blocking process now.
  void Release(ProcessId pid);
  // The running instance FindAssociatedProcess gives (while it runs).
  void SetAssociatedProcess(ProcessId pid);
  // `pid` holds `path` open in virtual time [fromNs, untilNs).
  void Hold(const std::string& path, ProcessId pid, int64_t fromNs, int64_t untilNs);
  // From virtual time `atNs` on, `path` is another file (an editor wrote a
  // new one and renamed it over the path): a holding that began before
  // holds the earlier file, which the path no longer is.
  void ReplaceFile(const std::string& path, int64_t atNs);
  // Probes fail in virtual time [fromNs, untilNs).
  void FailProbes(int64_t fromNs, int64_t untilNs);
  // Windows BringToFront finds.
  void AddWindow(ProcessId pid);
  // Answers of AskSavePath, in order; without one it gives kUnavailable.
  void PlanSaveDialog(SaveDialogResult answer);
  // The next CopyFile fails with `message` and copies nothing.
  void FailNextCopy(std::string message);

  // The calls made so far, one line each ("launch <path>", "wait <pid> <ms|inf>",
  // "sleep <ms>", "holders <path> <n|failed>", "associated <path> <pid>",
  // "front <pid>", "dialog <name>", "copy <from> <to>").
  std::vector<std::string> Calls() const;
  // Pid of the n-th launched process (from 0); 0 when there is none.
  ProcessId LaunchedPid(size_t n) const;
  std::vector<SaveDialogRequest> DialogRequests() const;

  LaunchResult Launch(const std::string& path) override;
  WaitStatus WaitForExit(ProcessHandle* process,
                         std::optional<std::chrono::milliseconds> timeout) override;
  HoldersResult ListHolders(const std::string& path, const std::vector<FileIdentity>& earlier) override;
  // Not logged: it asks the file, not the desktop.
  std::optional<FileIdentity> Identify(const std::string& path) override;
  std::unique_ptr<ProcessHandle> FindAssociatedProcess(const std::string& path) override;
  bool BringToFront(ProcessId pid) override;
  SaveDialogResult AskSavePath(const SaveDialogRequest& request) override;
  CopyResult CopyFile(const std::string& from, const std::string& to) override;
  int64_t NowNanos() override;
  void SleepFor(std::chrono::milliseconds duration) override;

 private:
  struct Process {
    int64_t exitAtNs = kNever;
    bool blocking = false;
    bool ended = false;
    std::function<void()> onExit;
  };
  struct Holding {
    std::string path;
    ProcessId pid;
    int64_t fromNs;
    int64_t untilNs;
  };
  // What `path` is at virtual time `t`.
  FileIdentity IdentityAt(const std::string& path, int64_t t) const;

  ProcessId AddLocked(int64_t exitAtNs, bool blocking, std::function<void()> onExit);
  // Moves the clock to `t` (never back), ending the timed processes due by
  // then; their exit actions run after the lock is released.
  void AdvanceTo(std::unique_lock<std::mutex>& lock, int64_t t);
  void Log(std::string line);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  int64_t now_ = 0;
  ProcessId nextPid_ = 1000;
  std::map<ProcessId, Process> processes_;
  std::deque<LaunchPlan> launchPlans_;
  std::vector<ProcessId> launched_;
  ProcessId associated_ = 0;
  std::vector<Holding> holdings_;
  std::map<std::string, std::vector<int64_t>> replacements_;  // by path: when it became another file
  std::map<std::string, uint64_t> pathNumbers_;               // the inode numbers of each path's files
  std::vector<std::pair<int64_t, int64_t>> failingProbes_;
  std::set<ProcessId> windows_;
  std::deque<SaveDialogResult> dialogAnswers_;
  std::vector<SaveDialogRequest> dialogRequests_;
  std::string copyFailure_;
  bool failCopy_ = false;
  std::vector<std::string> calls_;
};

}  // namespace Norvi
