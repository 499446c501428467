#include "transfer/transfer_task_info.h"

#include <algorithm>
#include <boost/filesystem/path.hpp>

#include "base/ids.h"
#include "transfer/local_file.h"

namespace Norvi {

bool IsTerminalState(int32_t state) {
  return state == TransferTaskState::COMPLETED || state == TransferTaskState::CANCELLED ||
         state == TransferTaskState::FAILED || state == TransferTaskState::REMOVED;
}

const std::u16string& ErrorToken(TransferError error) {
  static const std::u16string kTokens[] = {
      u"$UnknownError",      u"$NetworkError",      u"$HttpTimeout",     u"$HttpError",
      u"$PathExists",        u"$FileExists",        u"$DirectoryExists", u"$PathNotFound",
      u"$FileNotFound",      u"$DirectoryNotFound", u"$OpenFileFailed",  u"$SourceFileChanged",
      u"$LocalFileChanged",  u"$RemoteFileChanged", u"$FileNameTooLong", u"$FileSizeTooLarge",
  };
  return kTokens[static_cast<size_t>(error)];
}

TransferTaskInfo::TransferTaskInfo(Private, std::u16string id, int32_t direction)
    : id(std::move(id)), direction(direction), createdAt_(Now()) {}

TaskInfoPtr TransferTaskInfo::Make(std::u16string id, int32_t direction) {
  return std::make_shared<TransferTaskInfo>(Private{}, std::move(id), direction);
}

TaskInfoPtr TransferTaskInfo::ForUpload(const std::u16string& localPath, const std::u16string& disk,
                                        int64_t remoteParentId, const std::u16string& remoteName,
                                        int64_t shareId, bool isFolder, int32_t fileExistsOption) {
  auto record = Make(NewUuid(), TransferDirection::UPLOAD);
  record->localPath_ = localPath;
  record->disk_ = disk;
  record->remoteParentId = remoteParentId;
  record->remoteName_ = remoteName;
  record->shareId = shareId;
  record->isFolder = isFolder;
  record->fileExistsOption = fileExistsOption;
  return record;
}

TaskInfoPtr TransferTaskInfo::ForReupload(const std::u16string& localPath,
                                          const std::u16string& disk, int64_t remoteParentId,
                                          int64_t remoteId, const std::u16string& remoteName,
                                          int64_t shareId, int32_t fileExistsOption) {
  auto record = ForUpload(localPath, disk, remoteParentId, remoteName, shareId, false,
                          fileExistsOption);
  record->remoteId = remoteId;
  return record;
}

TaskInfoPtr TransferTaskInfo::ForRestore(const std::u16string& id, int32_t direction) {
  auto record = Make(id, direction);
  record->hasRun = true;
  return record;
}

TaskInfoPtr TransferTaskInfo::ForDownload(const std::u16string& disk, int64_t remoteId,
                                          const std::u16string& localPath, int64_t shareId,
                                          bool isFolder, int32_t fileExistsOption) {
  auto record = Make(NewUuid(), TransferDirection::DOWNLOAD);
  record->disk_ = disk;
  record->remoteId = remoteId;
  record->localPath_ = localPath;
  record->shareId = shareId;
  record->isFolder = isFolder;
  record->fileExistsOption = fileExistsOption;
  return record;
}

void TransferTaskInfo::SetState(int32_t newState) {
  int32_t current = state.load();
  if (current == newState) return;
  previousState.exchange(current);
  state.exchange(newState);
}

bool TransferTaskInfo::SetStateUnlessTerminal(int32_t newState) {
  int32_t current = state.load();
  do {
    if (current == newState || IsTerminalState(current)) return false;
  } while (!state.compare_exchange_weak(current, newState));
  previousState.store(current);
  return true;
}

bool TransferTaskInfo::IsActive() const {
  int32_t current = state.load();
  return current != TransferTaskState::STOPPED && current != TransferTaskState::CANCELLED;
}

TaskInfoPtr TransferTaskInfo::Root() const {
  std::lock_guard<std::mutex> lock(textLock);
  return root_.lock();
}

TaskInfoPtr TransferTaskInfo::Parent() const {
  std::lock_guard<std::mutex> lock(textLock);
  return parent_.lock();
}

void TransferTaskInfo::SetRoot(const TaskInfoPtr& root) {
  std::lock_guard<std::mutex> lock(textLock);
  root_ = root;
}

void TransferTaskInfo::SetParent(const TaskInfoPtr& parent) {
  std::lock_guard<std::mutex> lock(textLock);
  parent_ = parent;
}

void TransferTaskInfo::AddItem(const TaskInfoPtr& item) {
  std::lock_guard<std::mutex> lock(listLock);
  items.push_back(item);
}

void TransferTaskInfo::AddChild(const TaskInfoPtr& child) {
  std::lock_guard<std::mutex> lock(listLock);
  children.push_back(child);
}

void TransferTaskInfo::AddFailedItem(const TaskInfoPtr& item) {
  std::lock_guard<std::mutex> lock(listLock);
  failedItems.push_back(item);
}

void TransferTaskInfo::RemoveFailedItem(const TaskInfoPtr& item) {
  std::lock_guard<std::mutex> lock(listLock);
  auto found = std::find(failedItems.begin(), failedItems.end(), item);
  if (found == failedItems.end()) return;
  failedItems.erase(found);
  --failedFiles;
}

TaskInfoList TransferTaskInfo::Items() const {
  std::lock_guard<std::mutex> lock(listLock);
  return items;
}

TaskInfoList TransferTaskInfo::Children() const {
  std::lock_guard<std::mutex> lock(listLock);
  return children;
}

TaskInfoList TransferTaskInfo::FailedItems() const {
  std::lock_guard<std::mutex> lock(listLock);
  return failedItems;
}

std::u16string FileNameOf(const std::u16string& path) { return Utf8ToUtf16(ToPath(path).filename().string()); }

std::u16string TransferTaskInfo::LocalFileName() const {
  return FileNameOf(LocalPath());
}

TransferTaskInfo::Shown TransferTaskInfo::ShownTexts() const {
  std::lock_guard<std::mutex> lock(textLock);
  return {localPath_, disk_, remoteName_, error_, ext_, dto_, createdAt_, completedAt_};
}

std::u16string TransferTaskInfo::LocalParentPath() const {
  return Utf8ToUtf16(ToPath(LocalPath()).parent_path().string());
}

void TransferTaskInfo::SetLocalFileName(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(textLock);
  boost::filesystem::path joined = ToPath(localPath_).parent_path() / ToPath(name);
  localPath_ = Utf8ToUtf16(joined.string());
}

#define NORVI_TEXT_ACCESSORS(Type, Name, field)                 \
  Type TransferTaskInfo::Name() const {                         \
    std::lock_guard<std::mutex> lock(textLock);                 \
    return field;                                               \
  }                                                             \
  void TransferTaskInfo::Set##Name(Type value) {                \
    std::lock_guard<std::mutex> lock(textLock);                 \
    field = std::move(value);                                   \
  }

NORVI_TEXT_ACCESSORS(std::u16string, LocalPath, localPath_)
NORVI_TEXT_ACCESSORS(std::u16string, Disk, disk_)
NORVI_TEXT_ACCESSORS(std::u16string, RemoteName, remoteName_)
NORVI_TEXT_ACCESSORS(std::u16string, Md5, md5_)
NORVI_TEXT_ACCESSORS(std::u16string, Qmd5, qmd5_)
NORVI_TEXT_ACCESSORS(std::u16string, Error, error_)
NORVI_TEXT_ACCESSORS(std::u16string, UploadId, uploadId_)
NORVI_TEXT_ACCESSORS(std::u16string, Ext, ext_)
NORVI_TEXT_ACCESSORS(std::u16string, Dto, dto_)
NORVI_TEXT_ACCESSORS(TimePoint, CreatedAt, createdAt_)
NORVI_TEXT_ACCESSORS(std::optional<TimePoint>, CompletedAt, completedAt_)

#undef NORVI_TEXT_ACCESSORS

}  // namespace Norvi
