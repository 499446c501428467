#include "transfer/file_download_task.h"

#include <boost/filesystem/path.hpp>
#include <cpprest/http_client.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <vector>

#include "service/disk_api_client.h"
#include "service/http_service.h"
#include "service/transfer_api_client.h"
#include "transfer/local_file.h"
#include "transfer/path_names.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  return Utf8ToUtf16((fs::path(Utf16ToUtf8(folder)) / Utf16ToUtf8(name)).string());
}

}  // namespace

FileDownloadTask::FileDownloadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service)
    : TransferTask(std::move(record), std::move(service)) {}

FileDownloadTask::~FileDownloadTask() = default;

pplx::task<TaskInfoPtr> FileDownloadTask::Prepare() {
  return OnPool([this] { return ResolveTarget(); });
}

pplx::task<TaskInfoPtr> FileDownloadTask::Run() {
  return OnPool([this] { return DownloadCheck(); });
}

std::u16string FileDownloadTask::PartialPath() const {
  return Join(Record()->LocalParentPath(), u"." + Record()->id + u".part");
}

bool FileDownloadTask::WritesBeside() const {
  return Record()->fileExistsOption.load() == FileExistsOption::OVERWRITE;
}

TaskInfoPtr FileDownloadTask::ResolveTarget() {
  const TaskInfoPtr& record = Record();
  if (record->state.load() > TransferTaskState::PREPARING) return record;
  DiskApiClient(Service(), CancellationSource().get_token())
      .GetFileInfo(record->remoteId.load(), record->Disk(), record->shareId.load())
      .get();
  // Bytes already written mean the target was resolved when they were
  // begun: what is there now is this task's own partial file.
  if (record->transferredBytes.load() > 0 || WritesBeside()) return record;

  LocalFile reservation;
  if (record->fileExistsOption.load() == FileExistsOption::AUTO_RENAME) {
    const fs::path name(Utf16ToUtf8(record->LocalFileName()));
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    for (int32_t n = 1; !LocalFile::CreateNew(record->LocalPath(), &reservation); ++n) {
      record->SetLocalFileName(Utf8ToUtf16(fmt::format("{} ({}){}", stem, n, extension)));
    }
  } else if (!LocalFile::CreateNew(record->LocalPath(), &reservation)) {
    // CANCEL never writes into an existing file either.
    if (!IsCancellationRequested()) {
      record->SetError(ErrorToken(TransferError::PathExists));
      ChangeState(TransferTaskState::FAILED);
    }
    return record;
  }
  reservation.Close();
  reserved_ = true;
  return record;
}

LocalFile FileDownloadTask::OpenFresh(bool owned) {
  const TaskInfoPtr& record = Record();
  if (WritesBeside()) return LocalFile::OpenWrite(PartialPath(), true);
  const std::u16string path = record->LocalPath();
  if (owned) return LocalFile::OpenWrite(path, true);
  LocalFile file;
  if (LocalFile::CreateNew(path, &file)) return file;
  // Not made by this run: only an empty file (an earlier run's reservation)
  // may be taken over, since cutting it destroys nothing.
  file = LocalFile::OpenWrite(path, false);
  if (file.Size() != 0 || IsDirectory(path)) throw TaskError(ErrorToken(TransferError::PathExists));
  return file;
}

void FileDownloadTask::Commit(LocalFile& file) {
  file.Close();
  if (WritesBeside()) ReplaceFile(PartialPath(), Record()->LocalPath());
}

void FileDownloadTask::EmptyFile() {
  const TaskInfoPtr& record = Record();
  record->totalBytes = 0;
  record->files = 1;
  LocalFile file = OpenFresh(reserved_ || record->transferredBytes.load() > 0);
  record->transferredBytes = 0;
  Commit(file);
  record->completedFiles = 1;
  ChangeState(TransferTaskState::COMPLETED);
  spdlog::debug("空文件下载, Id: {}", Utf16ToUtf8(record->id));
}

TaskInfoPtr FileDownloadTask::DownloadCheck() {
  try {
    return Download();
  } catch (...) {
    // A failed run leaves no empty file of its own behind: it would stand
    // in the way of the next attempt under ABORT. A halted run keeps it for
    // its resume.
    if (reserved_ && Record()->transferredBytes.load() == 0 && !IsCancellationRequested()) {
      RemoveEmptyFile(Record()->LocalPath());
    }
    throw;
  }
}

TaskInfoPtr FileDownloadTask::Download() {
  const TaskInfoPtr& record = Record();
  if (IsCancellationRequested()) return record;
  spdlog::trace("[FileDownloadTask] 执行 DownloadCheck");
  DownloadCheckRequest request;
  request.fileId = record->remoteId.load();
  request.type = record->Disk();
  request.permission = u"Download";
  request.clientTime = 0;
  if (record->shareId.load() > 0) request.shareId = record->shareId.load();
  DownloadCheckResult answer;
  try {
    answer = TransferApiClient(Service(), CancellationSource().get_token()).DownloadCheck(request).get();
  } catch (const ServiceException& e) {
    spdlog::error("[FileDownloadTask] DownloadCheck 服务端返回错误 - {}", Utf16ToUtf8(e.Code()));
    if (e.Code() != u"errorEmptyFile") throw;
    EmptyFile();
    return record;
  } catch (const std::exception& e) {
    spdlog::error("[FileDownloadTask] DownloadCheck 失败 - {}", e.what());
    throw;
  }
  spdlog::trace("[FileDownloadTask] DownloadCheck 结果, filename: {}, size: {}, md5: {}, url: {}",
                Utf16ToUtf8(answer.name), answer.size, Utf16ToUtf8(answer.md5),
                Utf16ToUtf8(answer.url));

  // The counted bytes belong to the remote file only while it is the same.
  const int64_t counted = record->transferredBytes.load();
  const bool sameRemote = counted > 0 && answer.md5 == record->Md5() &&
                          answer.size == record->totalBytes.load();
  record->SetRemoteName(answer.name);
  record->totalBytes = answer.size;
  record->SetMd5(answer.md5);
  record->files = 1;
  if (IsDirectory(record->LocalPath())) {
    CheckSafeFileName(answer.name);
    record->SetLocalPath(Join(record->LocalPath(), answer.name));
  }

  const bool owned = reserved_ || counted > 0;
  int64_t offset = 0;
  LocalFile file;
  if (sameRemote) {
    const std::u16string data = WritesBeside() ? PartialPath() : record->LocalPath();
    if (PathExists(data) && !IsDirectory(data)) {
      file = LocalFile::OpenWrite(data, false);
      // A count that lags the file (a write not yet stored) resumes at the
      // count; a file shorter than the count starts again.
      if (file.Size() >= counted) offset = counted;
    }
  }
  if (offset == 0) file = OpenFresh(owned);
  file.Truncate(offset);
  record->transferredBytes = offset;

  const int64_t total = answer.size;
  if (offset < total) offset = Fetch(file, answer.url, offset);
  if (offset == total && !IsCancellationRequested()) {
    Commit(file);
    record->completedFiles = 1;
  } else {
    file.Close();
  }
  return record;
}

int64_t FileDownloadTask::Fetch(LocalFile& file, const std::u16string& url, int64_t offset) {
  const TaskInfoPtr& record = Record();
  web::http::http_request request(web::http::methods::GET);
  request.set_request_uri(web::uri(Utf16ToUtf8(url)));
  if (offset > 0) request.headers().add("Range", fmt::format("bytes={}-", offset));
  // The task's token ends a read that waits for a stalled body, so that a
  // stop is not stuck until the time-out and the partial file is released.
  ContentReply reply = Service()->Open(request, CancellationSource().get_token(), record->totalBytes - offset).get();
  const web::http::http_response& response = reply.Response();
  const auto status = response.status_code();
  if (status != web::http::status_codes::OK && status != web::http::status_codes::PartialContent) {
    throw web::http::http_exception(fmt::format("content request answered status {}", status));
  }
  if (status == web::http::status_codes::OK && offset > 0) {
    // The whole file came: start again from its first byte.
    offset = 0;
    file.Truncate(0);
    record->transferredBytes = 0;
  }

  const uint64_t total = static_cast<uint64_t>(record->totalBytes.load());
  std::vector<unsigned char> piece(kDownloadPieceSize);
  do {
    if (IsCancellationRequested()) break;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kDownloadPieceSize, total - offset));
    const size_t got = reply.Read(piece.data(), want);
    if (got == 0) break;
    file.WriteAt(piece.data(), got, offset);
    offset += static_cast<int64_t>(got);
    record->transferredBytes = offset;
    Notify(record);
  } while (static_cast<uint64_t>(offset) < total);
  return offset;
}

}  // namespace Norvi
