/*
 * Counts work per session id under one mutex, keeping entries only while work remains.
 */
#include "localedit/running_edits.h"

namespace Norvi {

void RunningEdits::Enter(const std::u16string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++running_[id];
}

void RunningEdits::Leave(const std::u16string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Needs an earlier Enter for the same id: operator[] would start a missing one at 0.
  if (--running_[id] == 0) running_.erase(id);
}

bool RunningEdits::IsRunning(const std::u16string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.count(id) > 0;
}

}  // namespace Norvi
