#include "transfer/folder_counters.h"

namespace Norvi {

void RecountFromItems(TransferTaskInfo& root) {
  int64_t files = 0, totalBytes = 0, completed = 0, transferred = 0;
  TaskInfoList failed;
  for (const auto& item : root.Items()) {
    const int32_t state = item->state;
    if (state == TransferTaskState::REMOVED) continue;
    // A folder that failed (one that could not be read) counts as a failed
    // file, as the walk counted it: the task must not end COMPLETED.
    if (item->isFolder && state != TransferTaskState::FAILED) continue;
    ++files;
    totalBytes += item->totalBytes;
    if (state == TransferTaskState::COMPLETED) {
      ++completed;
      transferred += item->totalBytes;
    } else if (state == TransferTaskState::FAILED) {
      failed.push_back(item);
    }
  }
  {
    std::lock_guard<std::mutex> lock(root.listLock);
    root.failedItems = failed;
  }
  root.files = files;
  root.totalBytes = totalBytes;
  root.completedFiles = completed;
  root.transferredBytes = transferred;
  root.failedFiles = static_cast<int64_t>(failed.size());
}

void FailAlone(TransferTaskInfo& item, const std::u16string& error) {
  item.SetError(error);
  item.failedFiles = 1;
  item.SetState(TransferTaskState::FAILED);
}

}  // namespace Norvi
