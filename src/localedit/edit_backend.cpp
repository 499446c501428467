/*
 * Implements the edit sessions' two interfaces over one HttpService: service calls go through a
 * DiskApiClient and wait for the reply, while transfers become upload or download tasks that the
 * caller runs.
 */
#include "localedit/edit_backend.h"

#include "service/disk_api_client.h"
#include "transfer/file_download_task.h"
#include "transfer/file_upload_task.h"

namespace Norvi {

namespace {

class HttpEditService : public EditService {
 public:
  explicit HttpEditService(std::shared_ptr<HttpService> service) : service_(std::move(service)) {}

  void InsertLocalInteraction(const std::u16string& disk, int64_t fileId) override {
    // get() makes the call synchronous and rethrows its failure here, where the session code
    // catches it. The 1 is the edit type named in the interface.
    DiskApiClient(service_).InsertLocalInteraction(disk, fileId, 1).get();
  }
  void DeleteLocalInteraction(int64_t fileId) override {
    DiskApiClient(service_).DeleteLocalInteraction(fileId).get();
  }
  RemoteFileEntry GetFileInfo(int64_t fileId, const std::u16string& disk, int64_t shareId) override {
    return DiskApiClient(service_).GetFileInfo(fileId, disk, shareId).get();
  }

 private:
  std::shared_ptr<HttpService> service_;
};

class HttpTransferFactory : public TransferFactory {
 public:
  explicit HttpTransferFactory(std::shared_ptr<HttpService> service) : service_(std::move(service)) {}

  // The task is returned unstarted, so the caller can attach its listener before Start() and miss
  // no progress.
  std::shared_ptr<TransferTask> Download(const TaskInfoPtr& record) override {
    return std::make_shared<FileDownloadTask>(record, service_);
  }
  std::shared_ptr<TransferTask> Upload(const TaskInfoPtr& record) override {
    return std::make_shared<FileUploadTask>(record, service_);
  }

 private:
  // Shared ownership keeps the service alive for as long as the factory may still build tasks over
  // it.
  std::shared_ptr<HttpService> service_;
};

}  // namespace

std::shared_ptr<EditService> MakeEditService(std::shared_ptr<HttpService> service) {
  return std::make_shared<HttpEditService>(std::move(service));
}

std::shared_ptr<TransferFactory> MakeTransferFactory(std::shared_ptr<HttpService> service) {
  return std::make_shared<HttpTransferFactory>(std::move(service));
}

}  // namespace Norvi
