/*
 * Keeps a map in which an id has an entry just as long as it is held, with one mutex over all of
 * it. Claim fills the entry or queues a callback in it, and Release erases the entry and then runs
 * the queued callbacks.
 */
#include "transfer/run_claims.h"

namespace Norvi {

bool RunClaims::Claim(const std::u16string& id, const void* owner, std::function<void()> onRelease,
                      TaskInfoPtr record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A free id gets a fresh entry with a null owner, which the next test takes as free.
  Claim_& claim = claims_[id];
  if (claim.owner == nullptr || claim.owner == owner) {
    claim.owner = owner;
    // A repeated claim without a record keeps the earlier one.
    if (record) claim.record = std::move(record);
    return true;
  }
  if (onRelease) claim.waiting.push_back(std::move(onRelease));
  return false;
}

void RunClaims::Release(const std::u16string& id, const void* owner) {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = claims_.find(id);
    if (it == claims_.end() || it->second.owner != owner) return;
    waiting.swap(it->second.waiting);
    claims_.erase(it);
  }
  // The entry is gone and the lock is free by now, so a callback may call Claim itself.
  for (auto& callback : waiting) callback();
}

bool RunClaims::WhenReleased(const std::u16string& id, std::function<void()> onRelease) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = claims_.find(id);
  if (it == claims_.end()) return false;
  it->second.waiting.push_back(std::move(onRelease));
  return true;
}

bool RunClaims::IsClaimed(const std::u16string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claims_.count(id) != 0;
}

TaskInfoPtr RunClaims::RunningRecord(const std::u16string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = claims_.find(id);
  return it == claims_.end() ? nullptr : it->second.record;
}

}  // namespace Norvi
