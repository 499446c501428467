// The task object that runs a record, chosen by its direction and folder
// flag: FileUploadTask, FolderUploadTask, FileDownloadTask or
// FolderDownloadTask (any direction but UPLOAD downloads).
#pragma once

#include <functional>
#include <memory>

#include "transfer/transfer_task_info.h"

namespace Norvi {

class HttpService;
class TransferTask;

std::shared_ptr<TransferTask> MakeTransferTask(const TaskInfoPtr& record,
                                               const std::shared_ptr<HttpService>& service);

// How a scheduler makes its task objects; tests give their own.
using TaskFactory = std::function<std::shared_ptr<TransferTask>(
    const TaskInfoPtr& record, const std::shared_ptr<HttpService>& service)>;

}  // namespace Norvi
