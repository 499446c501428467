// Which run holds each task id. Two managers in one process may hold the
// same stored task; a claim keeps the id from running twice at once. A
// scheduler claims an id for a run (the owner is the run's task object)
// before it launches it, and releases it when that run has ended. The addon
// makes one for the process and gives it to every scheduler; a test gives
// its own schedulers one of their own.
//
// Held by shared pointer: a run in flight releases its claim after its
// scheduler may be gone.
//
// Thread safety: every member may be called from any thread. Callbacks run
// on the thread that releases, without the registry's lock held.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/transfer_task_info.h"

namespace Norvi {

class RunClaims {
 public:
  // True when `owner` holds the id now (it was free or already owner's).
  // Otherwise false, and `onRelease` is called once the current holder
  // releases the id; the caller then claims again if it still wants to run.
  // `record` is the record the run moves, for RunningRecord.
  bool Claim(const std::u16string& id, const void* owner, std::function<void()> onRelease,
             TaskInfoPtr record = nullptr);

  // Ends owner's claim; nothing when owner does not hold the id.
  void Release(const std::u16string& id, const void* owner);

  // False when nobody holds the id. Otherwise true, and `onRelease` is
  // called once the current holder releases it.
  bool WhenReleased(const std::u16string& id, std::function<void()> onRelease);

  // True when some owner holds the id.
  bool IsClaimed(const std::u16string& id) const;

  // The record of the run that holds the id (as its claim gave it), or
  // nothing. A manager that restores a stored task while a run of it is in
  // flight, say in a manager that was collected meanwhile, enters this
  // record: it then ends with the outcome of that run instead of running
  // the task a second time.
  TaskInfoPtr RunningRecord(const std::u16string& id) const;

 private:
  struct Claim_ {
    const void* owner = nullptr;
    TaskInfoPtr record;
    std::vector<std::function<void()>> waiting;
  };

  mutable std::mutex mutex_;
  std::map<std::u16string, Claim_> claims_;
};

}  // namespace Norvi
