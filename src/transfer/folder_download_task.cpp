#include "transfer/folder_download_task.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <unordered_set>

#include <boost/filesystem/path.hpp>
#include <spdlog/spdlog.h>

#include "service/disk_api_client.h"
#include "transfer/file_download_task.h"
#include "transfer/folder_counters.h"
#include "transfer/local_file.h"
#include "transfer/path_names.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;

constexpr auto kPollInterval = std::chrono::seconds(3);

// A local folder of the tree; a failure ends the walk with its error text.
void MakeLocalFolder(const std::u16string& path) {
  try {
    if (!PathExists(path)) MakeDirectory(path);
  } catch (const std::system_error& e) {
    spdlog::error("[FolderDownloadTask] 本地文件夹创建失败 - {}", e.what());
    throw TaskError(LocalErrorToken(e.code()));
  }
}

}  // namespace

FolderDownloadTask::FolderDownloadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service,
                                       std::shared_ptr<TimedCondition> walkWake)
    : TransferTask(std::move(record), std::move(service)),
      walkWake_(walkWake ? std::move(walkWake) : MakeSteadyCondition()) {}

FolderDownloadTask::~FolderDownloadTask() = default;

pplx::task<TaskInfoPtr> FolderDownloadTask::Prepare() {
  return OnPool([this] { return PickFolderToList(); });
}

TaskInfoPtr FolderDownloadTask::PickFolderToList() {
  const TaskInfoPtr& root = Record();
  folderToList_.reset();
  toList_.clear();
  const TaskInfoList items = root->Items();
  // Items from an earlier run (a stop, or a restore after the process
  // ended) may have their files in place although their records lost it.
  resumed_ = !items.empty() || root->state.load() != TransferTaskState::CREATED;
  // Entries held per folder: the live tree and a restored one both link
  // every item to its folder.
  struct Held {
    int32_t count = 0;
    std::unordered_set<int64_t> ids;
  };
  std::map<const TransferTaskInfo*, Held> held;
  for (const auto& item : items) {
    if (auto parent = item->Parent()) {
      Held& entries = held[parent.get()];
      ++entries.count;
      entries.ids.insert(item->remoteId);
    }
  }
  auto consider = [&](const TaskInfoPtr& folder) {
    Held& entries = held[folder.get()];
    // A count that is not a whole number of pages means the short last page
    // arrived: that folder is listed completely.
    if (entries.count % kListPageSize == 0) {
      toList_.push_back({folder, entries.count, std::move(entries.ids)});
    }
  };
  consider(root);
  for (const auto& item : items) {
    if (item->isFolder && item->state != TransferTaskState::FAILED) consider(item);
  }
  if (!toList_.empty()) folderToList_ = toList_.front().folder;
  return root;
}

pplx::task<TaskInfoPtr> FolderDownloadTask::Run() {
  if (!childListener_) childListener_ = std::make_shared<ForwardingTaskListener>(Listener());
  RecountFromItems(*Record());
  walkEnded_ = false;
  {
    std::lock_guard<std::mutex> lock(errorLock_);
    listingError_ = nullptr;
  }
  auto self = std::static_pointer_cast<FolderDownloadTask>(shared_from_this());
  pplx::task<void> listing = pplx::task_from_result();
  if (folderToList_) {
    // Set before the listing starts, so the walk never takes "not started"
    // for "done".
    listing_ = true;
    listing = pplx::create_task([self] { self->ListRemoteFolder(); });
  }
  return OnPool([this] { return DownloadItems(); })
      .then([self, listing](pplx::task<TaskInfoPtr> walk) {
        self->walkEnded_ = true;
        return listing.then([walk](pplx::task<void> listed) {
          listed.wait();
          return walk.get();
        });
      });
}

bool FolderDownloadTask::ListingShouldStop() const {
  return walkEnded_ || IsCancellationRequested();
}

void FolderDownloadTask::ListRemoteFolder() {
  const TaskInfoPtr& root = Record();
  try {
    DiskApiClient client(Service(), CancellationSource().get_token());
    const std::u16string disk = root->Disk();
    const int64_t shareId = root->shareId;
    const int32_t option = root->fileExistsOption;
    while (!toList_.empty() && !ListingShouldStop()) {
      Pending pending = std::move(toList_.front());
      const TaskInfoPtr& folder = pending.folder;
      const fs::path folderPath(Utf16ToUtf8(folder->LocalPath()));
      int32_t skip = pending.held;
      // Followed, an entry that is one of these would list itself for ever.
      std::unordered_set<int64_t> above;
      for (TaskInfoPtr f = folder; f; f = f->Parent()) above.insert(f->remoteId);
      while (!ListingShouldStop()) {
        const std::vector<RemoteFileEntry> entries =
            client.ListFiles(disk, folder->remoteId, kListPageSize, skip).get();
        // A page that arrives after a stop is dropped; the next run asks
        // for it again.
        if (ListingShouldStop()) break;
        TaskInfoList batch;
        int64_t pageBytes = 0;
        int64_t pageFiles = 0;
        for (const RemoteFileEntry& entry : entries) {
          if (!pending.seen.insert(entry.fileId).second) continue;  // listed already
          const bool safe = IsSafeFileName(entry.name);
          const bool cycle = above.count(entry.fileId) > 0;
          const fs::path path = safe ? folderPath / fs::path(Utf16ToUtf8(entry.name)) : folderPath;
          auto item = TransferTaskInfo::ForDownload(entry.type, entry.fileId,
                                                    Utf8ToUtf16(path.string()), shareId,
                                                    safe && !cycle && entry.folder, option);
          item->SetRoot(root);
          item->SetParent(folder);
          root->AddItem(item);
          folder->AddChild(item);
          batch.push_back(item);
          if (item->isFolder) {
            toList_.push_back({item, 0});
            continue;
          }
          ++pageFiles;
          if (!safe || cycle) {
            // Never a path outside the target, never a tree without end: the
            // entry fails alone.
            FailAlone(*item, safe ? kFolderCycle : kInvalidFileName);
            root->failedFiles += 1;
            root->AddFailedItem(item);
            continue;
          }
          item->totalBytes = entry.size;
          pageBytes += entry.size;
        }
        NotifyMany(batch);
        root->totalBytes += pageBytes;
        root->files += pageFiles;
        Notify(root);
        // A page without a new entry is one seen already: the folder ends
        // there, whatever the server makes of skip.
        if (entries.size() < static_cast<size_t>(kListPageSize) || batch.empty()) break;
        skip += static_cast<int32_t>(entries.size());
      }
      toList_.pop_front();
    }
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(errorLock_);
    listingError_ = std::current_exception();
  } catch (...) {
    // A cancelled request or anything else still fails the folder task.
    std::lock_guard<std::mutex> lock(errorLock_);
    listingError_ = std::make_exception_ptr(std::runtime_error("folder listing failed"));
  }
  listing_ = false;
  walkWake_->NotifyAll();
}

void FolderDownloadTask::ThrowIfListingFailed() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(errorLock_);
    error = listingError_;
  }
  if (error) std::rethrow_exception(error);
}

void FolderDownloadTask::WaitForItems() const {
  const pplx::cancellation_token token = CancellationSource().get_token();
  // Registered before the wait: on a token cancelled already the callback
  // runs at once, here.
  const auto stop = token.register_callback([this] { walkWake_->NotifyAll(); });
  walkWake_->WaitFor(kPollInterval, [&] { return !listing_ || token.is_canceled(); });
  token.deregister_callback(stop);
}

TaskInfoPtr FolderDownloadTask::DownloadItems() {
  const TaskInfoPtr& root = Record();
  MakeLocalFolder(root->LocalPath());

  // Visited by identity, not by position: removeItem erases from the list,
  // and a position would then skip the item after the removed one.
  std::unordered_set<TaskInfoPtr> visited;
  for (;;) {
    // Read before the items: when the listing was over by then, this pass
    // sees every item and is the last.
    const bool listing = listing_;
    ThrowIfListingFailed();
    if (IsCancellationRequested()) break;
    const TaskInfoList items = root->Items();
    for (const TaskInfoPtr& item : items) {
      if (IsCancellationRequested()) break;
      if (!visited.insert(item).second) continue;
      ThrowIfListingFailed();
      const int32_t state = item->state;
      if (IsTerminalState(state) || state == TransferTaskState::STOPPED) continue;
      if (item->isFolder) {
        MakeLocalFolder(item->LocalPath());
        continue;
      }
      auto child = std::make_shared<FileDownloadTask>(item, Service());
      // The folder's token: a stop, cancel or remove ends the file in flight
      // too. The stopped item stays TRANSFERRING, so the next run takes it
      // again from its part file.
      child->SetCancellationSource(CancellationSource());
      child->SetListener(childListener_);
      child->SetResumed(resumed_);
      // An item that a killed run listed but never stored is listed again,
      // as a new record, after its file may have come.
      child->SetWorkSince(root->CreatedAt());
      // The folder's thread runs the file itself: it would only wait.
      const TaskInfoPtr done = child->RunHere();
      const int32_t ended = done->state;
      if (ended == TransferTaskState::COMPLETED) {
        root->completedFiles += 1;
        root->transferredBytes += done->totalBytes;
        Notify(root);
      } else if (ended == TransferTaskState::FAILED) {
        root->AddFailedItem(done);
        root->failedFiles += 1;
        Notify(root);
      }
    }
    if (IsCancellationRequested() || !listing) break;
    WaitForItems();
  }
  ThrowIfListingFailed();
  if (!IsCancellationRequested()) {
    SetStateAndNotify(root->files == root->completedFiles ? TransferTaskState::COMPLETED
                                                          : TransferTaskState::FAILED);
  }
  return root;
}

}  // namespace Norvi
