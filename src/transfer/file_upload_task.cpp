#include "transfer/file_upload_task.h"

#include <boost/filesystem/operations.hpp>
#include <cpprest/containerstream.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "service/remote_file_entry.h"
#include "service/transfer_api_client.h"
#include "transfer/digests.h"
#include "transfer/local_file.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;

int64_t LastWriteSeconds(const std::u16string& path) {
  return static_cast<int64_t>(fs::last_write_time(ToPath(path)));
}

std::optional<int64_t> OptionalShare(const TransferTaskInfo& record) {
  if (record.shareId.load() > 0) return record.shareId.load();
  return std::nullopt;
}

std::optional<std::u16string> OptionalText(std::u16string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

FileUploadTask::FileUploadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service)
    : TransferTask(std::move(record), std::move(service)) {}

FileUploadTask::~FileUploadTask() = default;

pplx::task<TaskInfoPtr> FileUploadTask::Prepare() {
  return OnPool([this] { return CheckSource(); });
}

pplx::task<TaskInfoPtr> FileUploadTask::Run() {
  return OnPool([this] { return Upload(); });
}

std::u16string FileUploadTask::FileMd5() {
  return Utf8ToUtf16(FileMd5Hex(Record()->LocalPath(), Record()->totalBytes.load()));
}

std::u16string FileUploadTask::QuickMd5() {
  return Utf8ToUtf16(QuickMd5Hex(Record()->LocalPath(), Record()->totalBytes.load()));
}

TaskInfoPtr FileUploadTask::CheckSource() {
  const TaskInfoPtr& record = Record();
  const int32_t state = record->state.load();
  if (state == TransferTaskState::TRANSFERRING) {
    if (SourceUnchanged()) return record;
    // The bytes the server holds belong to another version of the file.
    record->transferredBytes = 0;
    record->SetUploadId(u"");
    record->SetMd5(u"");
    record->SetQmd5(u"");
  } else if (state > TransferTaskState::PREPARING) {
    return record;
  } else {
    SetStateAndNotify(TransferTaskState::PREPARING);
  }

  const std::u16string path = record->LocalPath();
  const fs::file_status status = fs::status(ToPath(path));
  std::u16string error;
  if (!fs::exists(status)) {
    error = ErrorToken(TransferError::PathNotFound);
  } else if (!fs::is_regular_file(status)) {
    error = kPathIsNotFile;
  } else if (record->RemoteName().size() > kMaxRemoteNameUnits) {
    error = ErrorToken(TransferError::FileNameTooLong);
  } else {
    record->totalBytes = static_cast<int64_t>(fs::file_size(ToPath(path)));
    if (record->totalBytes.load() > kMaxUploadSize) {
      error = ErrorToken(TransferError::FileSizeTooLarge);
    }
  }
  if (!error.empty()) {
    if (!IsCancellationRequested()) {
      record->SetError(error);
      ChangeState(TransferTaskState::FAILED);
    }
    return record;
  }

  record->files = 1;
  // Taken before the digest, so that a change while it is read shows.
  record->sourceWriteTime = LastWriteSeconds(path);
  // Digests that an earlier run left (a retried or restored record) may
  // describe another version of the file: a stale full digest would let the
  // server's dedup answer with that version's content. Only the digest of
  // the file as it is now stays; a large file's full digest is taken again
  // when it is needed.
  if (record->totalBytes.load() <= kFullDigestUploadSize) {
    record->SetMd5(FileMd5());
    record->SetQmd5(u"");
  } else {
    record->SetQmd5(QuickMd5());
    record->SetMd5(u"");
  }
  return record;
}

bool FileUploadTask::SourceUnchanged() {
  const TaskInfoPtr& record = Record();
  const fs::path path = ToPath(record->LocalPath());
  boost::system::error_code ec;
  if (!fs::is_regular_file(path, ec) ||
      static_cast<int64_t>(fs::file_size(path, ec)) != record->totalBytes.load() || ec) {
    return false;
  }
  const int64_t writeTime = LastWriteSeconds(record->LocalPath());
  if (record->sourceWriteTime.load() != 0) return writeTime == record->sourceWriteTime.load();
  // A record restored from the store does not know the write time: the
  // digest it holds decides.
  const bool full = record->totalBytes.load() <= kFullDigestUploadSize;
  const std::u16string kept = full ? record->Md5() : record->Qmd5();
  if (kept.empty() || kept != (full ? FileMd5() : QuickMd5())) return false;
  // The quick digest does not see the middle of the file, so the full
  // digest kept beside it is not trusted either.
  if (!full) record->SetMd5(u"");
  record->sourceWriteTime = writeTime;
  return true;
}

void FileUploadTask::TakeOffer(const std::optional<std::u16string>& uploadId,
                               const std::optional<uint64_t>& uploadedSize) {
  const TaskInfoPtr& record = Record();
  bool newUpload = false;
  if (uploadId) {
    newUpload = *uploadId != record->UploadId();
    record->SetUploadId(*uploadId);
  }
  if (uploadedSize) {
    record->transferredBytes = static_cast<int64_t>(*uploadedSize);
  } else if (newUpload) {
    record->transferredBytes = 0;
  }
}

void FileUploadTask::Finish(const RemoteFileEntry& entry, bool report) {
  const TaskInfoPtr& record = Record();
  if (IsCancellationRequested()) return;
  record->transferredBytes = entry.size;
  record->completedFiles = 1;
  record->remoteId = entry.fileId;
  if (!entry.dto.empty()) record->SetDto(entry.dto);
  if (report) {
    SetStateAndNotify(TransferTaskState::COMPLETED);
  } else {
    ChangeState(TransferTaskState::COMPLETED);
  }
}

TaskInfoPtr FileUploadTask::Upload() {
  const TaskInfoPtr& record = Record();
  if (IsCancellationRequested()) return record;
  SetStateAndNotify(TransferTaskState::TRANSFERRING);

  TransferApiClient api(Service());
  const int32_t option = record->fileExistsOption.load();
  const bool autoRename = option == FileExistsOption::AUTO_RENAME;
  const bool ignoreSame = option == FileExistsOption::OVERWRITE;
  const int64_t total = record->totalBytes.load();
  const std::u16string path = record->LocalPath();

  if (total > kNoCheckUploadSize) {
    // The fields both checks carry.
    auto describe = [&](auto& request) {
      request.folderId = record->remoteParentId.load();
      request.type = record->Disk();
      request.shareId = OptionalShare(*record);
      request.name = record->RemoteName();
      request.size = static_cast<uint64_t>(total);
      request.uploadId = OptionalText(record->UploadId());
      request.autoRename = autoRename;
      request.ignoreSame = ignoreSame;
    };
    bool uploadCheck = true;
    if (total > kFullDigestUploadSize) {
      QuickCheckRequest request;
      describe(request);
      request.qmd5 = record->Qmd5();
      QuickCheckResult result = api.QuickCheck(request).get();
      TakeOffer(result.uploadId, result.uploadedSize);
      uploadCheck = result.qmd5Conflict.value_or(true);
    }
    if (uploadCheck) {
      if (record->Md5().empty()) record->SetMd5(FileMd5());
      UploadCheckRequest request;
      describe(request);
      request.md5 = record->Md5();
      UploadCheckResult result = api.UploadCheck(request).get();
      if (result.file) {
        Finish(*result.file, false);
        return record;
      }
      TakeOffer(result.uploadId, result.uploadedSize);
      Notify(record);
    }
  }

  // The digests describe the file as CheckSource saw it; bytes of another
  // version must not go out under them.
  const int64_t writeTime = LastWriteSeconds(path);
  if (writeTime != record->sourceWriteTime.load() ||
      static_cast<int64_t>(fs::file_size(ToPath(path))) != total) {
    throw TaskError(ErrorToken(TransferError::SourceFileChanged));
  }
  const int64_t lastModified = writeTime * 1000;

  if (total == 0) {
    NewEmptyFileRequest request;
    request.type = record->Disk();
    request.folderId = record->remoteParentId.load();
    request.name = record->RemoteName();
    request.autoRename = autoRename;
    request.shareId = std::max<int64_t>(record->shareId.load(), 0);
    Finish(api.NewEmptyFile(request).get(), true);
    return record;
  }

  LocalFile file = LocalFile::OpenRead(path);
  if (total <= kSingleUploadSize) {
    std::vector<unsigned char> bytes(static_cast<size_t>(total));
    if (file.ReadAt(bytes.data(), bytes.size(), 0) != bytes.size()) {
      throw TaskError(ErrorToken(TransferError::SourceFileChanged));
    }
    file.Close();
    UploadSingleRequest request;
    request.folderId = record->remoteParentId.load();
    request.type = record->Disk();
    request.name = record->RemoteName();
    request.size = static_cast<uint64_t>(total);
    request.md5 = record->Md5();
    request.autoRename = autoRename;
    request.ignoreSame = ignoreSame;
    request.shareId = OptionalShare(*record);
    request.uploadId = OptionalText(record->UploadId());
    request.lastModified = lastModified;
    auto content = concurrency::streams::bytestream::open_istream(std::move(bytes));
    Finish(api.UploadSingle(request, content).get(), true);
    return record;
  }

  SectionUploadRequest section;
  section.name = record->RemoteName();
  section.size = static_cast<uint64_t>(total);
  section.uploadId = record->UploadId();
  section.shareId = OptionalShare(*record);
  std::vector<unsigned char> buffer(static_cast<size_t>(kSectionSize));
  int64_t position = std::max<int64_t>(record->transferredBytes.load(), 0);
  // A large file without a full digest yet gets it from the sections as
  // they are read, rather than from a second pass over the whole file.
  std::optional<Md5> whole;
  if (record->Md5().empty() && position == 0) whole.emplace();
  while (position < total) {
    if (IsCancellationRequested()) {
      spdlog::debug("任务 {} 已终止", Utf16ToUtf8(record->id));
      break;
    }
    const size_t want = static_cast<size_t>(std::min(kSectionSize, total - position));
    if (file.ReadAt(buffer.data(), want, position) != want) {
      throw TaskError(ErrorToken(TransferError::SourceFileChanged));
    }
    if (whole) whole->Update(buffer.data(), want);
    section.blockMd5 = Utf8ToUtf16(Md5Hex(buffer.data(), want));
    section.startPosition = static_cast<uint64_t>(position);
    section.blockSize = want;
    SectionUploadResult result = api.UploadSection(section, buffer).get();
    record->transferredBytes = static_cast<int64_t>(result.uploadedSize);
    Notify(record);
    position += static_cast<int64_t>(want);
  }
  file.Close();
  if (IsCancellationRequested()) return record;

  if (record->Md5().empty()) record->SetMd5(whole ? Utf8ToUtf16(whole->HexDigest()) : FileMd5());
  UploadCompleteRequest request;
  request.type = record->Disk();
  request.folderId = record->remoteParentId.load();
  request.name = record->RemoteName();
  request.size = static_cast<uint64_t>(total);
  request.qmd5 = OptionalText(record->Qmd5());
  request.md5 = OptionalText(record->Md5());
  request.uploadId = record->UploadId();
  request.autoRename = autoRename;
  request.ignoreSame = ignoreSame;
  request.shareId = OptionalShare(*record);
  request.lastModified = lastModified;
  Finish(api.UploadComplete(request).get(), true);
  return record;
}

}  // namespace Norvi
