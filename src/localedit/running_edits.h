// The edit sessions that some live sessions object of this process runs
// work for (a download, a watch, an upload, a completion). A session that
// nothing runs was cut off with a process before this one: its history
// entry shows it interrupted, its cut-off save-back is edited again, and
// the part files its download left are removed.
//
// One table for the whole process, since a session may be run by any
// RemoteDisk of it: the addon holds it and hands it to every sessions
// object it makes.
//
// Thread safety: every method is thread-safe (one mutex, held for the
// access alone).
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace Norvi {

class RunningEdits {
 public:
  // Counts one more piece of work for the session `id` / one less.
  void Enter(const std::u16string& id);
  void Leave(const std::u16string& id);
  bool IsRunning(const std::u16string& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::u16string, int> running_;  // by session id: work that has not ended
};

}  // namespace Norvi
