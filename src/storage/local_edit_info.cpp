/*
 * Builds session records through two factories that fill a new shared object field by field. One
 * makes an id and stamps the current time; the other takes id, progress and creation time from its
 * arguments. Fields that a factory does not set keep the header's defaults until the caller
 * assigns them.
 */
#include "storage/local_edit_info.h"

#include "base/ids.h"

namespace Norvi {

LocalEditInfoPtr LocalEditInfo::ForNewEdit(const std::u16string& fileName,
                                           const std::u16string& disk, int64_t remoteParentId,
                                           int64_t remoteId, int64_t shareId,
                                           const std::u16string& md5) {
  // The Private tag lets make_shared call the public constructor, while code outside the class
  // cannot name the type.
  auto session = std::make_shared<LocalEditInfo>(Private{});
  session->id = NewUuid();
  session->fileName = fileName;
  session->disk = disk;
  session->remoteParentId = remoteParentId;
  session->remoteId = remoteId;
  session->shareId = shareId;
  session->md5 = md5;
  session->createdAt = Now();
  return session;
}

LocalEditInfoPtr LocalEditInfo::ForRestore(const std::u16string& id, const std::u16string& fileName,
                                           const std::u16string& disk, int64_t remoteParentId,
                                           int64_t remoteId, int64_t shareId, uint64_t fileSize,
                                           uint64_t transferredBytes, const std::u16string& md5,
                                           TimePoint createdAt) {
  auto session = std::make_shared<LocalEditInfo>(Private{});
  session->id = id;
  session->fileName = fileName;
  session->disk = disk;
  session->remoteParentId = remoteParentId;
  session->remoteId = remoteId;
  session->shareId = shareId;
  // Only a restored session starts with sizes; a new edit leaves both at 0.
  session->fileSize = fileSize;
  session->transferredBytes = transferredBytes;
  session->md5 = md5;
  session->createdAt = createdAt;
  return session;
}

}  // namespace Norvi
