/*
 * Plays the desktop from a script: the planning methods fill queues, lists and maps under one
 * mutex, and the overrides read or consume them and log what they were asked. The clock now_ moves
 * only in AdvanceTo, which WaitForExit and SleepFor call, and that step also ends the timed
 * processes that have come due. Blocking processes stand outside the clock and end through
 * Release, which wakes their waiters by released_. Exit actions run with the mutex free, so they
 * may call back into the same object.
 */
#include "platform/local_edit_env_fake.h"

#include <boost/filesystem.hpp>
#include <algorithm>

namespace Norvi {

namespace {

// Carries only the pid; the state stays in processes_ and is looked up by pid, so dropping a
// handle does not end its process.
class FakeHandle : public ProcessHandle {
 public:
  explicit FakeHandle(ProcessId pid) : pid_(pid) {}
  ProcessId pid() const override { return pid_; }

 private:
  ProcessId pid_;
};

}  // namespace

void FakeLocalEditEnv::PlanLaunch(LaunchPlan plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  launchPlans_.push_back(std::move(plan));
}

ProcessId FakeLocalEditEnv::AddProcess(int64_t exitAtNs, std::function<void()> onExit) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AddLocked(exitAtNs, false, std::move(onExit));
}

// The caller holds mutex_, which is not recursive; Launch and AddProcess both come here with it
// locked. Pids count up from 1000, so 0 stays free to mean no process.
ProcessId FakeLocalEditEnv::AddLocked(int64_t exitAtNs, bool blocking, std::function<void()> onExit) {
  const ProcessId pid = nextPid_++;
  processes_[pid] = Process{exitAtNs, blocking, false, std::move(onExit)};
  return pid;
}

void FakeLocalEditEnv::Release(ProcessId pid) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = processes_.find(pid);
    // An unknown or already ended pid is left alone, and its action does not run again.
    if (it == processes_.end() || it->second.ended) return;
    action = std::move(it->second.onExit);
  }
  // What the process did happens before anyone sees it ended.
  if (action) action();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex that the waiters' predicate is checked under, so a waiter cannot miss
    // the change between its check and its sleep.
    processes_[pid].ended = true;
  }
  released_.notify_all();
}

void FakeLocalEditEnv::SetAssociatedProcess(ProcessId pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  associated_ = pid;
}

void FakeLocalEditEnv::Hold(const std::string& path, ProcessId pid, int64_t fromNs, int64_t untilNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A holding is not tied to the life of its process: it counts until untilNs even if the pid has
  // ended by then.
  holdings_.push_back(Holding{path, pid, fromNs, untilNs});
}

void FakeLocalEditEnv::ReplaceFile(const std::string& path, int64_t atNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  replacements_[path].push_back(atNs);
}

// Reads the maps without locking, so the caller holds mutex_. The generation is the number of
// replacements at or before `t`: for a path numbered 2 and replaced at 100 and 200, time 150 gives
// 2001 and time 200 gives 2002.
FileIdentity FakeLocalEditEnv::IdentityAt(const std::string& path, int64_t t) const {
  uint64_t generation = 0;
  auto it = replacements_.find(path);
  if (it != replacements_.end()) {
    for (int64_t at : it->second) generation += at <= t ? 1 : 0;
  }
  auto number = pathNumbers_.find(path);
  const uint64_t base = number == pathNumbers_.end() ? 0 : number->second;
  // The factor keeps paths apart for up to 999 replacements each; one more would reach the next
  // path's numbers.
  return FileIdentity{1, base * 1000 + generation};
}

void FakeLocalEditEnv::FailProbes(int64_t fromNs, int64_t untilNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  failingProbes_.emplace_back(fromNs, untilNs);
}

void FakeLocalEditEnv::AddWindow(ProcessId pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_.insert(pid);
}

void FakeLocalEditEnv::PlanSaveDialog(SaveDialogResult answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  dialogAnswers_.push_back(std::move(answer));
}

void FakeLocalEditEnv::FailNextCopy(std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  failCopy_ = true;
  copyFailure_ = std::move(message);
}

std::vector<std::string> FakeLocalEditEnv::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

ProcessId FakeLocalEditEnv::LaunchedPid(size_t n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return n < launched_.size() ? launched_[n] : 0;
}

std::vector<SaveDialogRequest> FakeLocalEditEnv::DialogRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialogRequests_;
}

void FakeLocalEditEnv::Log(std::string line) { calls_.push_back(std::move(line)); }

// Enters and returns with `lock` held but gives it up in between, so state the caller read earlier
// may have changed.
void FakeLocalEditEnv::AdvanceTo(std::unique_lock<std::mutex>& lock, int64_t t) {
  std::vector<std::function<void()>> actions;
  if (t > now_) now_ = t;
  for (auto& [pid, process] : processes_) {
    if (!process.ended && !process.blocking && process.exitAtNs <= now_) {
      // Marked before the action runs, so an action that asks about its own process finds it
      // ended. Actions run in pid order, not by exit time, and see the clock already at its new
      // value.
      process.ended = true;
      if (process.onExit) actions.push_back(std::move(process.onExit));
    }
  }
  lock.unlock();
  for (auto& action : actions) action();
  lock.lock();
}

LaunchResult FakeLocalEditEnv::Launch(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("launch " + path);
  LaunchResult result;
  if (launchPlans_.empty()) {
    result.status = LaunchStatus::kNoAssociation;
    result.message = "no plan";
    return result;
  }
  LaunchPlan plan = std::move(launchPlans_.front());
  launchPlans_.pop_front();
  result.status = plan.status;
  if (plan.status != LaunchStatus::kLaunched) return result;
  // kNever is INT64_MAX, so adding now_ to it would overflow once the clock has moved.
  const int64_t exitAt = plan.livesNs == kNever ? kNever : now_ + plan.livesNs;
  const ProcessId pid = AddLocked(exitAt, plan.blocking, std::move(plan.onExit));
  launched_.push_back(pid);
  // Without a handle the process still exists: LaunchedPid gives its pid, and its exit action
  // still runs when it ends.
  if (plan.withProcess) result.process = std::make_unique<FakeHandle>(pid);
  return result;
}

WaitStatus FakeLocalEditEnv::WaitForExit(ProcessHandle* process,
                                         std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A null handle becomes pid 0, which is never registered, so the wait is logged and then fails.
  const ProcessId pid = process ? process->pid() : 0;
  Log("wait " + std::to_string(pid) + " " + (timeout ? std::to_string(timeout->count()) : "inf"));
  auto it = processes_.find(pid);
  if (it == processes_.end()) return WaitStatus::kFailed;
  if (it->second.blocking) {
    if (timeout) {
      // Real time passes here and now_ stays put. The iterator survives the unlocked wait because
      // map insertions leave it valid and nothing erases processes.
      released_.wait_for(lock, *timeout, [&] { return it->second.ended; });
    } else {
      released_.wait(lock, [&] { return it->second.ended; });
    }
    return it->second.ended ? WaitStatus::kExited : WaitStatus::kTimedOut;
  }
  // A process that has ended counts as exiting now, so the wait returns without moving the clock.
  // For one due at 5 ms, a wait from 0 with a 10 ms time-out exits at 5 ms, while a 3 ms time-out
  // stops the clock at 3 ms.
  const int64_t exitAt = it->second.ended ? now_ : it->second.exitAtNs;
  const int64_t limit = timeout ? now_ + int64_t(timeout->count()) * kMs : kNever;
  // Without a time-out the limit is kNever too, so the second test keeps an endless process from
  // passing as exited.
  if (exitAt <= limit && exitAt != kNever) {
    AdvanceTo(lock, exitAt);
    return WaitStatus::kExited;
  }
  if (!timeout) return WaitStatus::kFailed;  // would wait forever: a test script fault
  AdvanceTo(lock, limit);
  return WaitStatus::kTimedOut;
}

HoldersResult FakeLocalEditEnv::ListHolders(const std::string& path, const std::vector<FileIdentity>& earlier) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Does nothing for a path that has a number, so identities stay stable between probes.
  // IdentityAt needs the number to tell paths apart.
  pathNumbers_.emplace(path, pathNumbers_.size() + 1);
  HoldersResult result;
  for (const auto& [from, until] : failingProbes_) {
    if (from <= now_ && now_ < until) {
      Log("holders " + path + " failed");
      return result;
    }
  }
  result.ok = true;
  result.identity = IdentityAt(path, now_);
  for (const auto& h : holdings_) {
    if (h.path != path || h.fromNs > now_ || now_ >= h.untilNs) continue;
    // The held file is the one the path named when the holding began. Held from 10, replaced at 20
    // and probed at 30, it counts only if `earlier` lists the old identity.
    const FileIdentity held = IdentityAt(path, h.fromNs);
    const bool counts = held == result.identity || std::find(earlier.begin(), earlier.end(), held) != earlier.end();
    // A pid with several matching holdings is listed once.
    if (counts && std::find(result.holders.begin(), result.holders.end(), h.pid) == result.holders.end()) {
      result.holders.push_back(h.pid);
    }
  }
  Log("holders " + path + " " + std::to_string(result.holders.size()));
  return result;
}

std::optional<FileIdentity> FakeLocalEditEnv::Identify(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  pathNumbers_.emplace(path, pathNumbers_.size() + 1);
  return IdentityAt(path, now_);
}

std::unique_ptr<ProcessHandle> FakeLocalEditEnv::FindAssociatedProcess(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The path takes no part in the choice; it is only logged.
  auto it = processes_.find(associated_);
  const bool running = it != processes_.end() && !it->second.ended;
  Log("associated " + path + " " + std::to_string(running ? associated_ : 0));
  if (!running) return nullptr;
  return std::make_unique<FakeHandle>(associated_);
}

bool FakeLocalEditEnv::BringToFront(ProcessId pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("front " + std::to_string(pid));
  return pid != 0 && windows_.count(pid) > 0;
}

SaveDialogResult FakeLocalEditEnv::AskSavePath(const SaveDialogRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("dialog " + request.suggestedName);
  dialogRequests_.push_back(request);
  if (dialogAnswers_.empty()) {
    SaveDialogResult none;
    none.status = SaveDialogStatus::kUnavailable;
    none.message = "no dialog planned";
    return none;
  }
  SaveDialogResult answer = std::move(dialogAnswers_.front());
  dialogAnswers_.pop_front();
  return answer;
}

// The scripted failure serves one call. Otherwise real files are copied, after the mutex is
// released so that disk work does not hold up other callers.
CopyResult FakeLocalEditEnv::CopyFile(const std::string& from, const std::string& to) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Log("copy " + from + " " + to);
    if (failCopy_) {
      failCopy_ = false;
      return CopyResult{false, copyFailure_};
    }
  }
  boost::system::error_code error;
  // With an error code passed in, a file system failure comes back in the result instead of as an
  // exception.
  boost::filesystem::copy_file(from, to, boost::filesystem::copy_options::overwrite_existing, error);
  return CopyResult{!error, error ? error.message() : std::string()};
}

int64_t FakeLocalEditEnv::NowNanos() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void FakeLocalEditEnv::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  Log("sleep " + std::to_string(duration.count()));
  AdvanceTo(lock, now_ + int64_t(duration.count()) * kMs);
}

}  // namespace Norvi
