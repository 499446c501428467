// What edit sessions need besides the desktop: the service's calls for a
// local edit, and the transfers that move the copy. Behind interfaces so
// that tests give sessions a scripted service and scripted transfers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/remote_file_entry.h"
#include "transfer/transfer_task.h"

namespace Norvi {

class HttpService;

// Each call waits for its reply. Failures: web::http::http_exception when
// the request did not get through, ServiceException when the server
// refused, any other std::exception when the reply made no sense.
class EditService {
 public:
  virtual ~EditService() = default;
  // Tells the server the file is being edited here (edit type 1).
  virtual void InsertLocalInteraction(const std::u16string& disk, int64_t fileId) = 0;
  virtual void DeleteLocalInteraction(int64_t fileId) = 0;
  virtual RemoteFileEntry GetFileInfo(int64_t fileId, const std::u16string& disk, int64_t shareId) = 0;
};

// Makes the tasks that move a session's copy; the caller starts them.
class TransferFactory {
 public:
  virtual ~TransferFactory() = default;
  virtual std::shared_ptr<TransferTask> Download(const TaskInfoPtr& record) = 0;
  virtual std::shared_ptr<TransferTask> Upload(const TaskInfoPtr& record) = 0;
};

// The real ones, over the given service.
std::shared_ptr<EditService> MakeEditService(std::shared_ptr<HttpService> service);
std::shared_ptr<TransferFactory> MakeTransferFactory(std::shared_ptr<HttpService> service);

}  // namespace Norvi
