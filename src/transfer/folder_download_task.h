// Downloads a remote folder tree into a local folder. Two workers run side
// by side: the listing reads the remote tree breadth first, 500 entries a
// page, and makes one item per entry; the walk goes through the items as
// they appear, makes the local folders and downloads each file with a child
// FileDownloadTask, one at a time, looking for new items every 3 s while the
// listing runs. Run ends when both have ended.
//
// Resume: the listing requests of each known folder only the entries it does
// not hold yet, and skips folders whose last page has arrived, so no entry
// becomes a second item.
//
// The walk's wait for items (3 s at most) ends early when the listing ends
// and on a stop or cancel; its 3 s pass on the clock of the condition given
// to the constructor (tests give one in virtual time; null: the steady clock).
//
// A listing is not trusted to end by itself: an entry already listed in the
// folder makes no second item, a page without a new entry ends the folder
// (a server that ignores skip), and an entry that is the folder itself or a
// folder above it fails as an item with kFolderCycle and is not followed. A failed page request ends the task FAILED with the
// request's error; a stop or cancel ends the listing before its next page,
// and a page that arrives after it is dropped. The files share the folder's
// token, so it ends the file in flight at once as well.
//
// Thread safety: as TransferTask.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/timed_condition.h"
#include "transfer/forwarding_task_listener.h"
#include "transfer/transfer_task.h"

namespace Norvi {

constexpr int32_t kListPageSize = 500;

// An entry of a listing that is the listed folder itself or one above it.
inline const std::u16string kFolderCycle = u"$FolderCycle";

class FolderDownloadTask : public TransferTask {
 public:
  FolderDownloadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service,
                     std::shared_ptr<TimedCondition> walkWake = nullptr);
  ~FolderDownloadTask() override;

  pplx::task<TaskInfoPtr> Prepare() override;  // PickFolderToList
  pplx::task<TaskInfoPtr> Run() override;      // ListRemoteFolder beside DownloadItems

  // Chooses the folders whose listing is to start or resume.
  TaskInfoPtr PickFolderToList();
  // The listing. Catches every failure and keeps it for the walk.
  void ListRemoteFolder();
  // The walk.
  TaskInfoPtr DownloadItems();

 private:
  struct Pending {
    TaskInfoPtr folder;
    int32_t held;  // entries already held, the skip of its next page
    std::unordered_set<int64_t> seen;  // remote ids of the entries held
  };

  bool ListingShouldStop() const;
  void ThrowIfListingFailed();
  // Waits up to 3 s, less when the listing ends or the task is stopped.
  void WaitForItems() const;

  const std::shared_ptr<TimedCondition> walkWake_;  // notified on the listing's end and a stop
  std::shared_ptr<ForwardingTaskListener> childListener_;
  TaskInfoPtr folderToList_;
  bool resumed_ = false;  // the run goes on from items of an earlier one
  std::deque<Pending> toList_;
  std::atomic<bool> listing_{false};
  std::atomic<bool> walkEnded_{false};
  std::mutex errorLock_;
  std::exception_ptr listingError_;
};

}  // namespace Norvi
