/*
 * Picks the worker class for a record from its direction and folder flag.
 */
#include "transfer/task_kinds.h"

#include "transfer/file_download_task.h"
#include "transfer/file_upload_task.h"
#include "transfer/folder_download_task.h"
#include "transfer/folder_upload_task.h"

namespace Norvi {

// Both fields are read once, when the object is made, so they must be set before; changing them
// later does not change the kind of worker.
std::shared_ptr<TransferTask> MakeTransferTask(const TaskInfoPtr& record,
                                               const std::shared_ptr<HttpService>& service) {
  if (record->direction == TransferDirection::UPLOAD) {
    if (record->isFolder) return std::make_shared<FolderUploadTask>(record, service);
    return std::make_shared<FileUploadTask>(record, service);
  }
  if (record->isFolder) return std::make_shared<FolderDownloadTask>(record, service);
  return std::make_shared<FileDownloadTask>(record, service);
}

}  // namespace Norvi
