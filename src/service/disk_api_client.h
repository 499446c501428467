// The remote-disk calls: file information, folder listing, folder creation,
// the server's record of a local edit, and file locks. Each call sends one
// request through the shared HttpService and parses the reply's "data".
// Thread-safety: a client holds no mutable state; calls may come from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pplx/pplxtasks.h>

#include "service/api_client_base.h"
#include "service/remote_file_entry.h"

namespace Norvi {

class CreateFolderRequest {
 public:
  virtual ~CreateFolderRequest() = default;

  std::u16string type;
  int64_t parentId = 0;
  std::u16string name;
  std::optional<uint64_t> maxSize;
  std::optional<bool> ignoreSame;
  std::optional<bool> autoRename;
  std::optional<int64_t> shareId;
};

class DiskApiClient : public ApiClientBase {
 public:
  using ApiClientBase::ApiClientBase;

  // "shareId" is sent only when greater than 0.
  pplx::task<RemoteFileEntry> GetFileInfo(int64_t fileId, const std::u16string& type, int64_t shareId);
  pplx::task<std::vector<RemoteFileEntry>> ListFiles(const std::u16string& type, int64_t folderId,
                                                     int32_t max, int32_t skip);
  pplx::task<RemoteFileEntry> CreateFolder(const CreateFolderRequest& request);

  // Each of these yields true when the reply's "data" is absent or null.
  pplx::task<bool> InsertLocalInteraction(const std::u16string& fileType, int64_t fileId, int32_t editType);
  pplx::task<bool> GetLocalInteraction(int64_t fileId);
  pplx::task<bool> DeleteLocalInteraction(int64_t fileId);
  pplx::task<bool> LockFile(const std::u16string& type, int64_t fileId);
  pplx::task<bool> UnlockFile(const std::u16string& type, int64_t fileId);
};

}  // namespace Norvi
