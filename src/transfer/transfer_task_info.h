// The record of one transfer: a root task that JavaScript queued, or an item
// (a file or sub-folder) inside a folder task.
//
// Thread safety: records are shared by the scheduler, running tasks, the
// store and the notifier. The state, the counters and the remote ids are
// atomic. The text fields and times are read and written only through their
// accessors, which copy under the record's own `textLock`. The three lists
// are guarded by `listLock`: hold it while touching `items`, `children` or
// `failedItems`, and never across a call out (copy, release, then act).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/text.h"

namespace Norvi {

struct TransferDirection {
  enum Value : int32_t { UPLOAD = 1, DOWNLOAD = 2 };
};

struct FileExistsOption {
  enum Value : int32_t { ABORT = 0, CANCEL = 1, OVERWRITE = 2, AUTO_RENAME = 3 };
};

// Single bits, so that queries can select by mask.
struct TransferTaskState {
  enum Value : int32_t {
    CREATED = 1,
    PENDING = 2,
    PREPARING = 4,
    TRANSFERRING = 8,
    STOPPED = 16,
    COMPLETED = 32,
    CANCELLED = 64,
    FAILED = 128,
    REMOVED = 256,
  };
};

// COMPLETED, CANCELLED, FAILED and REMOVED; false for any other value.
bool IsTerminalState(int32_t state);

// The last component of a local path: the name an upload without one gets.
std::u16string FileNameOf(const std::u16string& path);

// The error tokens a record or an edit session may carry, in table order.
enum class TransferError {
  UnknownError,
  NetworkError,
  HttpTimeout,
  HttpError,
  PathExists,
  FileExists,
  DirectoryExists,
  PathNotFound,
  FileNotFound,
  DirectoryNotFound,
  OpenFileFailed,
  SourceFileChanged,
  LocalFileChanged,
  RemoteFileChanged,
  FileNameTooLong,
  FileSizeTooLarge,
};

// "$UnknownError", "$NetworkError", ... for each value above.
const std::u16string& ErrorToken(TransferError error);

// Texts set outside the token table.
inline const std::u16string kPathNotExist = u"PathNotExist";      // refused upload source
inline const std::u16string kPathIsNotFile = u"$PathIsNotFile";   // source is not a regular file
inline const std::u16string kTaskInterrupt = u"$TaskInterrupt";
inline const std::u16string kVersionConflict = u"$VersionConflict";

class TransferTaskInfo;
using TaskInfoPtr = std::shared_ptr<TransferTaskInfo>;
using TaskInfoList = std::vector<TaskInfoPtr>;

class TransferTaskInfo : public std::enable_shared_from_this<TransferTaskInfo> {
 public:
  static TaskInfoPtr ForUpload(const std::u16string& localPath, const std::u16string& disk,
                               int64_t remoteParentId, const std::u16string& remoteName,
                               int64_t shareId, bool isFolder, int32_t fileExistsOption);
  static TaskInfoPtr ForReupload(const std::u16string& localPath, const std::u16string& disk,
                                 int64_t remoteParentId, int64_t remoteId,
                                 const std::u16string& remoteName, int64_t shareId,
                                 int32_t fileExistsOption);
  // Every text empty, every number 0, ABORT, not a folder; the store fills
  // the fields from its row and then calls SetState with the stored state.
  static TaskInfoPtr ForRestore(const std::u16string& id, int32_t direction);
  static TaskInfoPtr ForDownload(const std::u16string& disk, int64_t remoteId,
                                 const std::u16string& localPath, int64_t shareId, bool isFolder,
                                 int32_t fileExistsOption);

  TransferTaskInfo(const TransferTaskInfo&) = delete;
  TransferTaskInfo& operator=(const TransferTaskInfo&) = delete;

  // No change when `state` already equals newState; otherwise previousState
  // takes the current state first, then state the new one. Reports nothing.
  void SetState(int32_t newState);
  // SetState as one atomic step that leaves a terminal state alone, so that
  // a stop racing the end of a run never turns COMPLETED or FAILED back into
  // STOPPED. False when nothing changed.
  bool SetStateUnlessTerminal(int32_t newState);
  // False when STOPPED or CANCELLED.
  bool IsActive() const;

  // Empty for a root task (and when the root no longer exists).
  TaskInfoPtr Root() const;
  TaskInfoPtr Parent() const;
  void SetRoot(const TaskInfoPtr& root);
  void SetParent(const TaskInfoPtr& parent);

  // These take listLock themselves.
  void AddItem(const TaskInfoPtr& item);
  void AddChild(const TaskInfoPtr& child);
  void AddFailedItem(const TaskInfoPtr& item);
  // Erases the first entry that is the same record and decrements
  // failedFiles; changes nothing when the record is not there.
  void RemoveFailedItem(const TaskInfoPtr& item);
  TaskInfoList Items() const;
  TaskInfoList Children() const;
  TaskInfoList FailedItems() const;

  // The file-name and directory parts of localPath; SetLocalFileName joins
  // the directory part with a new name.
  std::u16string LocalFileName() const;
  std::u16string LocalParentPath() const;
  void SetLocalFileName(const std::u16string& name);

  // Text fields and times, copied under textLock.
  std::u16string LocalPath() const;
  void SetLocalPath(std::u16string value);
  std::u16string Disk() const;
  void SetDisk(std::u16string value);
  std::u16string RemoteName() const;
  void SetRemoteName(std::u16string value);
  std::u16string Md5() const;
  void SetMd5(std::u16string value);
  std::u16string Qmd5() const;
  void SetQmd5(std::u16string value);
  std::u16string Error() const;
  void SetError(std::u16string value);
  std::u16string UploadId() const;
  void SetUploadId(std::u16string value);
  std::u16string Ext() const;
  void SetExt(std::u16string value);
  std::u16string Dto() const;
  void SetDto(std::u16string value);
  TimePoint CreatedAt() const;
  void SetCreatedAt(TimePoint value);
  std::optional<TimePoint> CompletedAt() const;
  void SetCompletedAt(std::optional<TimePoint> value);

  // What a task object shows of the texts and times, copied under one
  // textLock (a list of thousands of tasks would take it eight times each).
  struct Shown {
    std::u16string localPath, disk, remoteName, error, ext, dto;
    TimePoint createdAt;
    std::optional<TimePoint> completedAt;
  };
  Shown ShownTexts() const;

  const std::u16string id;
  const int32_t direction;

  std::atomic<int64_t> seq{0};  // given by the scheduler when a root enters it
  std::atomic<int64_t> remoteParentId{0};
  std::atomic<int64_t> remoteId{0};
  std::atomic<int64_t> shareId{0};
  std::atomic<int32_t> fileExistsOption{FileExistsOption::ABORT};
  std::atomic<int32_t> previousState{TransferTaskState::CREATED};
  std::atomic<int32_t> state{TransferTaskState::CREATED};
  std::atomic<bool> isFolder{false};
  std::atomic<int64_t> totalBytes{0};
  std::atomic<int64_t> transferredBytes{0};
  std::atomic<int64_t> files{0};
  std::atomic<int64_t> completedFiles{0};
  std::atomic<int64_t> failedFiles{0};
  // Upload source's last write time (ns since 1970) when its digests were
  // taken; 0 when unknown. A resumed upload compares it with the file.
  std::atomic<int64_t> sourceWriteTime{0};
  // The version of the remote file that a completed upload made, from the
  // server's reply; 0 when the reply gave none. Not stored.
  std::atomic<int64_t> remoteVersion{0};

  // Set when a run of the record begins, and on every restored record (its
  // last run may have gone further than its row tells). A run that finds it
  // set may meet its own earlier work on the server and takes it as such.
  std::atomic<bool> hasRun{false};

  mutable std::mutex listLock;
  TaskInfoList items;        // root: every item of the tree, in found order
  TaskInfoList children;     // direct children, filled by a live walk
  TaskInfoList failedItems;  // root: items that ended FAILED

 private:
  struct Private {};

 public:
  TransferTaskInfo(Private, std::u16string id, int32_t direction);

 private:
  static TaskInfoPtr Make(std::u16string id, int32_t direction);

  mutable std::mutex textLock;
  std::weak_ptr<TransferTaskInfo> root_;
  std::weak_ptr<TransferTaskInfo> parent_;
  std::u16string localPath_;
  std::u16string disk_;
  std::u16string remoteName_;
  std::u16string md5_;
  std::u16string qmd5_;
  std::u16string error_;
  std::u16string uploadId_;
  std::u16string ext_;
  std::u16string dto_;
  TimePoint createdAt_;
  std::optional<TimePoint> completedAt_;
};

}  // namespace Norvi
