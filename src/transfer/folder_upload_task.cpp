/*
 * Uploads a local directory tree to the service in two steps that run on the pool. Prepare walks
 * the tree breadth first and makes one record per entry, with the root record holding the flat
 * list of them. Run then goes through that list in order, creating remote folders and uploading
 * files one at a time. The list order matters, because a folder's remote id has to be known before
 * its entries are sent. Cancellation is polled between steps, and a cancelled step returns the
 * root without a final state, so that a later run can go on.
 */
#include "transfer/folder_upload_task.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <spdlog/spdlog.h>

#include "service/disk_api_client.h"
#include "transfer/file_upload_task.h"
#include "transfer/folder_counters.h"
#include "transfer/local_file.h"
#include "transfer/path_names.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;

using FileId = std::pair<dev_t, ino_t>;

// The directory a path leads to, following links; false when it cannot be
// read.
bool DirectoryId(const fs::path& path, FileId* id) {
  struct stat st;
  // Device and inode are taken together, since an inode number is unique only within its device.
  if (::stat(path.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

struct Folder {
  TaskInfoPtr record;
  // Only ancestors are kept, not every directory seen. Two sibling links to one directory are
  // therefore both walked, while a link inside T/a that leads back to T is found in {T, a} and
  // skipped.
  std::vector<FileId> lineage;  // this directory and every one above it
};

// The entries of a directory, all of them or an error: an item is made only
// from a listing that went through.
boost::system::error_code ListDirectory(const fs::path& directory, std::vector<fs::path>* entries) {
  boost::system::error_code error;
  // An error can come on opening or in the middle of the listing. Entries gathered before it stay
  // in the vector, so the caller has to check the result before using them.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    entries->push_back(it->path());
  }
  return error;
}

}  // namespace

FolderUploadTask::FolderUploadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service)
    : TransferTask(std::move(record), std::move(service)) {}

FolderUploadTask::~FolderUploadTask() = default;

pplx::task<TaskInfoPtr> FolderUploadTask::Prepare() {
  if (!NeedsScan()) return pplx::task_from_result(Record());
  return OnPool([this] { return ScanLocalFolder(); });
}

pplx::task<TaskInfoPtr> FolderUploadTask::Run() {
  if (!childListener_) childListener_ = std::make_shared<ForwardingTaskListener>(Listener());
  return OnPool([this] { return UploadItems(); });
}

bool FolderUploadTask::NeedsScan() const {
  const TaskInfoList items = Record()->Items();
  // An empty list is ambiguous: either no scan has run, or the folder had nothing in it. The
  // root's own state decides.
  if (items.empty()) return Record()->state <= TransferTaskState::PREPARING;
  // A finished walk leaves no item CREATED.
  return std::any_of(items.begin(), items.end(), [](const TaskInfoPtr& item) {
    // Items leave CREATED in the last loop of the scan, so one that is still CREATED shows a walk
    // that was cut short. The whole tree is then scanned again.
    return item->state == TransferTaskState::CREATED;
  });
}

void FolderUploadTask::DiscardItems() {
  const TaskInfoPtr& root = Record();
  TaskInfoList items;
  {
    // The lists are emptied under the lock, but the removed items are reported after it is
    // released, so no listener is called while it is held.
    std::lock_guard<std::mutex> lock(root->listLock);
    items.swap(root->items);
    root->children.clear();
    root->failedItems.clear();
  }
  for (const auto& item : items) {
    item->SetState(TransferTaskState::REMOVED);
    Notify(item);
  }
}

TaskInfoPtr FolderUploadTask::ScanLocalFolder() {
  const TaskInfoPtr& root = Record();
  // Every scan starts from nothing; keeping the items of an interrupted walk would list the same
  // files twice.
  DiscardItems();
  const std::u16string disk = root->Disk();
  const int64_t shareId = root->shareId;
  const int32_t option = root->fileExistsOption;
  int64_t files = 0;
  int64_t bytes = 0;

  std::deque<Folder> queue;
  FileId rootId{};
  if (DirectoryId(fs::path(Utf16ToUtf8(root->LocalPath())), &rootId)) {
    queue.push_back({root, {rootId}});
  } else {
    // With no id there is no lineage to compare with. The listing below still runs and reports why
    // the root can't be read.
    queue.push_back({root, {}});
  }
  while (!queue.empty()) {
    if (IsCancellationRequested()) {
      spdlog::debug("任务 {} 已终止", Utf16ToUtf8(root->id));
      return root;
    }
    const Folder folder = queue.front();
    queue.pop_front();
    std::vector<fs::path> entries;
    if (const auto error = ListDirectory(fs::path(Utf16ToUtf8(folder.record->LocalPath())), &entries)) {
      const std::u16string& token = LocalReadErrorToken(error);
      spdlog::error("任务 {} 无法读取目录 {}: {}", Utf16ToUtf8(root->id), Utf16ToUtf8(folder.record->LocalPath()),
                    error.message());
      // Without the root there is nothing to upload, so this ends the whole task instead of one
      // item.
      if (folder.record == root) throw TaskError(token);
      // The rest of the tree goes on without it.
      FailAlone(*folder.record, token);
      // An unreadable folder counts as one file, whereas a folder that could be queued for listing
      // adds nothing to the count.
      ++files;
      continue;
    }
    TaskInfoList batch;
    for (const fs::path& path : entries) {
      boost::system::error_code ec;
      // This follows links, so a link to a directory is walked like a directory; that is why the
      // lineage check is needed.
      const fs::file_status status = fs::status(path, ec);
      const bool isFolder = fs::is_directory(status);
      FileId id{};
      if (isFolder && DirectoryId(path, &id) &&
          std::find(folder.lineage.begin(), folder.lineage.end(), id) != folder.lineage.end()) {
        // A link back to a folder above: following it would never end.
        spdlog::warn("任务 {} 跳过循环链接 {}", Utf16ToUtf8(root->id), SanitizeUtf8(path.string()));
        continue;
      }
      const std::string name = path.filename().string();
      auto item = TransferTaskInfo::ForUpload(Utf8ToUtf16(path.string()), disk, 0, Utf8ToUtf16(name), shareId,
                                              isFolder, option);
      item->SetRoot(root);
      item->SetParent(folder.record);
      // A folder is added here before it is taken from the queue and listed, so it comes ahead of
      // its own entries in the root's list. The upload loop depends on that order.
      root->AddItem(item);
      folder.record->AddChild(item);
      batch.push_back(item);
      std::u16string error;
      // This test comes first, so a directory with such a name is failed as a single item and
      // never walked.
      if (!IsUtf8(name)) {
        // Such a name has no UTF-16 form: the item's path would lead to
        // another file or to none, and the name cannot be sent.
        spdlog::warn("任务 {} 的文件名不是 UTF-8: {}", Utf16ToUtf8(root->id), SanitizeUtf8(path.string()));
        error = kInvalidFileName;
      } else if (status.type() == fs::status_error) {
        error = LocalReadErrorToken(ec);
      } else if (isFolder) {
        std::vector<FileId> lineage = folder.lineage;
        lineage.push_back(id);
        queue.push_back({item, std::move(lineage)});
        continue;
      } else if (!fs::is_regular_file(status)) {
        error = kPathIsNotFile;  // a FIFO, device, socket or dangling link
      } else {
        const uintmax_t size = fs::file_size(path, ec);
        if (ec) {
          error = LocalReadErrorToken(ec);
        } else {
          item->totalBytes = static_cast<int64_t>(size);
          bytes += item->totalBytes;
        }
      }
      // Failed entries count too, but add no bytes. Two files of 10 and 5 bytes beside a FIFO give
      // files 3 and totalBytes 15.
      ++files;
      if (!error.empty()) FailAlone(*item, error);
    }
    NotifyMany(batch);
  }

  const TaskInfoList items = root->Items();
  for (const auto& item : items) {
    // Only untouched items move on; one that took another state during the walk keeps it.
    if (item->state == TransferTaskState::CREATED) item->SetState(TransferTaskState::PENDING);
  }
  NotifyMany(items);
  root->files = files;
  root->totalBytes = bytes;
  return root;
}

TaskInfoPtr FolderUploadTask::UploadItems() {
  const TaskInfoPtr& root = Record();
  const std::string rootId = Utf16ToUtf8(root->id);
  DiskApiClient client(Service());
  RecountFromItems(*root);
  // A tree that has run before may meet what that run made: its sub-folders
  // are reused, and its files may be on the server already.
  const bool ranBefore = root->hasRun.exchange(true);

  auto setParentOfChildren = [](const TaskInfoPtr& folder, int64_t remoteId) {
    for (const auto& child : folder->Children()) child->remoteParentId = remoteId;
  };

  // A remote id of 0 means that the root has not been created yet. The id is stored only after the
  // reply, so if the request throws, the next run asks again.
  if (root->remoteId == 0) {
    if (IsCancellationRequested()) {
      spdlog::debug("任务 {} 已终止", rootId);
      return root;
    }
    CreateFolderRequest request;
    request.type = root->Disk();
    request.parentId = root->remoteParentId;
    request.name = root->RemoteName();
    request.ignoreSame = true;
    if (root->shareId > 0) request.shareId = root->shareId.load();
    const RemoteFileEntry entry = client.CreateFolder(request).get();
    if (!entry.dto.empty()) root->SetDto(entry.dto);
    root->remoteId = entry.fileId;
    setParentOfChildren(root, entry.fileId);
    Notify(root);
    NotifyMany(root->Children());
  }

  for (const auto& item : root->Items()) {
    if (IsCancellationRequested()) {
      spdlog::debug("任务 {} 已终止", rootId);
      break;
    }
    // Items past TRANSFERRING are left as they are, so a repeated run takes up only the rest.
    if (item->state > TransferTaskState::TRANSFERRING) continue;
    // The parent's remote id as it is now: a restored tree has no children
    // lists to carry it.
    if (auto parent = item->Parent()) {
      if (parent->remoteId > 0) item->remoteParentId = parent->remoteId.load();
    }
    if (item->isFolder) {
      spdlog::debug("任务: {}, 上传目录 {}", rootId, Utf16ToUtf8(item->LocalPath()));
      CreateFolderRequest request;
      request.type = item->Disk();
      request.parentId = item->remoteParentId;
      request.name = item->RemoteName();
      if (ranBefore) request.ignoreSame = true;
      if (item->shareId > 0) request.shareId = item->shareId.load();
      const RemoteFileEntry entry = client.CreateFolder(request).get();
      item->remoteId = entry.fileId;
      item->SetState(TransferTaskState::COMPLETED);
      Notify(item);
      setParentOfChildren(item, entry.fileId);
      continue;
    }
    spdlog::debug("任务: {}, 上传文件 {}", rootId, Utf16ToUtf8(item->LocalPath()));
    if (ranBefore) item->hasRun = true;
    auto child = std::make_shared<FileUploadTask>(item, Service());
    // The file shares the folder's cancellation source, so stopping the folder also reaches the
    // file being sent.
    child->SetCancellationSource(CancellationSource());
    child->SetListener(childListener_);
    // The folder's thread runs the file itself: it would only wait.
    const TaskInfoPtr done = child->RunHere();
    const int32_t state = done->state;
    if (state == TransferTaskState::COMPLETED) {
      root->completedFiles += 1;
      root->transferredBytes += done->totalBytes;
      Notify(root);
    } else if (state == TransferTaskState::FAILED) {
      // A failed file is recorded and the loop goes on with the next item.
      root->failedFiles += 1;
      root->AddFailedItem(done);
      Notify(root);
    }
  }

  if (!IsCancellationRequested()) {
    // Folder items never raise completedFiles, just as they are not counted in files. With 3 files
    // and 1 failure, 2 differs from 3 and the task ends FAILED; an empty folder compares 0 with 0
    // and ends COMPLETED.
    SetStateAndNotify(root->files == root->completedFiles ? TransferTaskState::COMPLETED
                                                          : TransferTaskState::FAILED);
  }
  return root;
}

}  // namespace Norvi
