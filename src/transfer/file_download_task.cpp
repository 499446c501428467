#include "transfer/file_download_task.h"

#include <boost/filesystem/path.hpp>
#include <cpprest/http_client.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "service/disk_api_client.h"
#include "service/http_service.h"
#include "service/transfer_api_client.h"
#include "transfer/digests.h"
#include "transfer/local_file.h"
#include "transfer/path_names.h"
#include "transfer/run_claims.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  return Utf8ToUtf16((fs::path(Utf16ToUtf8(folder)) / Utf16ToUtf8(name)).string());
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A regular file at `path` with exactly the remote file's bytes.
bool HoldsWhole(const std::u16string& path, const DownloadCheckResult& remote) {
  const std::optional<int64_t> size = RegularFileSize(path);
  if (!size || *size != remote.size) return false;
  try {
    return remote.size == 0 || FileMd5Hex(path, remote.size) == Lower(Utf16ToUtf8(remote.md5));
  } catch (const std::exception&) {
    return false;  // unreadable: not known to be ours
  }
}

// A decimal number without a sign at the front of `text`, which it leaves.
std::optional<int64_t> TakeNumber(std::string_view& text) {
  int64_t value = 0;
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

struct ContentRange {
  int64_t start;
  int64_t total;
};

// "bytes START-END/TOTAL"; nothing for any other form (an unknown total
// included).
std::optional<ContentRange> ContentRangeOf(const web::http::http_response& response) {
  const auto field = response.headers().find(web::http::header_names::content_range);
  if (field == response.headers().end()) return std::nullopt;
  std::string_view text(field->second);
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const auto start = TakeNumber(text);
  if (!start || text.empty() || text.front() != '-') return std::nullopt;
  text.remove_prefix(1);
  const auto end = TakeNumber(text);
  if (!end || text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  const auto total = TakeNumber(text);
  if (!total || !text.empty()) return std::nullopt;
  return ContentRange{*start, *total};
}

void RemovePartFiles(const TaskInfoPtr& record) {
  const TaskInfoList files = record->isFolder ? record->Items() : TaskInfoList{record};
  for (const auto& file : files) {
    if (file->isFolder) continue;
    try {
      RemoveFile(PartFilePath(*file));
    } catch (const std::exception& e) {
      spdlog::warn("[FileDownloadTask] 临时文件删除失败 - {}", e.what());
    }
  }
}

}  // namespace

std::u16string PartFilePath(const TransferTaskInfo& record) {
  return Join(record.LocalParentPath(), u"." + record.id + u".part");
}

void RemovePartFilesAfterRun(RunClaims& claims, const std::u16string& runId, const TaskInfoPtr& record) {
  if (record->direction == TransferDirection::UPLOAD) return;
  // A cancelled or removed record never runs again, so one wait suffices.
  if (!claims.WhenReleased(runId, [record] { RemovePartFiles(record); })) {
    RemovePartFiles(record);
  }
}

FileDownloadTask::FileDownloadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service)
    : TransferTask(std::move(record), std::move(service)) {
  const TaskInfoPtr& r = Record();
  ranBefore_ = r->state.load() != TransferTaskState::CREATED || r->transferredBytes.load() > 0 ||
               !r->Md5().empty();
  workSince_ = r->CreatedAt();
}

FileDownloadTask::~FileDownloadTask() = default;

pplx::task<TaskInfoPtr> FileDownloadTask::Prepare() {
  return OnPool([this] { return ResolveTarget(); });
}

pplx::task<TaskInfoPtr> FileDownloadTask::Run() {
  return OnPool([this] { return DownloadCheck(); });
}

bool FileDownloadTask::WritesOver() const {
  return Record()->fileExistsOption.load() == FileExistsOption::OVERWRITE;
}

bool FileDownloadTask::MayBeOwn(const std::u16string& path) const {
  if (ranBefore_ || resumed_) return true;
  // An entry written since the record (or its folder task) was made: a run
  // whose state was lost (killed before it was stored). Not for AUTO_RENAME, where
  // it may as well be the copy of another download of the same file.
  if (Record()->fileExistsOption.load() == FileExistsOption::AUTO_RENAME) return false;
  const auto written = LastWriteTime(path);
  return written && *written >= workSince_;
}

void FileDownloadTask::NextName() {
  const TaskInfoPtr& record = Record();
  if (nextNumber_ == 0) {
    const fs::path name(Utf16ToUtf8(record->LocalFileName()));
    stem_ = name.stem().string();
    extension_ = name.extension().string();
    nextNumber_ = 1;
  }
  record->SetLocalFileName(Utf8ToUtf16(fmt::format("{} ({}){}", stem_, nextNumber_++, extension_)));
}

FileDownloadTask::Claim FileDownloadTask::ClaimTarget(const DownloadCheckResult* answer) {
  const TaskInfoPtr& record = Record();
  for (;;) {
    const std::u16string path = record->LocalPath();
    if (!PathExists(path)) return Claim::Free;
    if (MayBeOwn(path)) {
      if (!answer) return Claim::Undecided;
      if (HoldsWhole(path, *answer)) return Claim::Own;
    }
    if (record->fileExistsOption.load() != FileExistsOption::AUTO_RENAME) return Claim::Taken;
    NextName();
  }
}

void FileDownloadTask::FailPathExists() {
  if (IsCancellationRequested()) return;
  Record()->SetError(ErrorToken(TransferError::PathExists));
  ChangeState(TransferTaskState::FAILED);
}

TaskInfoPtr FileDownloadTask::ResolveTarget() {
  const TaskInfoPtr& record = Record();
  if (record->state.load() > TransferTaskState::PREPARING) return record;
  DiskApiClient(Service(), CancellationSource().get_token())
      .GetFileInfo(record->remoteId.load(), record->Disk(), record->shareId.load())
      .get();
  // CANCEL never writes into an existing file either.
  if (!WritesOver() && ClaimTarget(nullptr) == Claim::Taken) FailPathExists();
  return record;
}

void FileDownloadTask::Finish(int64_t size) {
  const TaskInfoPtr& record = Record();
  RemoveFile(PartFilePath(*record));  // left by an attempt before the one that finished
  record->transferredBytes = size;
  record->completedFiles = 1;
}

bool FileDownloadTask::Commit() {
  const TaskInfoPtr& record = Record();
  const std::u16string part = PartFilePath(*record);
  // The content went into a file of our own; a link put in its place since
  // never becomes the final file.
  if (!RegularFileSize(part)) {
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                            "part file replaced " + Utf16ToUtf8(part));
  }
  if (WritesOver()) {
    ReplaceFile(part, record->LocalPath());
    return true;
  }
  while (!MoveNoReplace(part, record->LocalPath())) {
    if (record->fileExistsOption.load() != FileExistsOption::AUTO_RENAME) {
      // Taken while the content came: no run of this record can use it.
      RemoveFile(part);
      FailPathExists();
      return false;
    }
    NextName();
  }
  return true;
}

void FileDownloadTask::EmptyFile() {
  const TaskInfoPtr& record = Record();
  record->totalBytes = 0;
  record->files = 1;
  const DownloadCheckResult empty;
  const Claim claim = WritesOver() ? Claim::Free : ClaimTarget(&empty);
  if (claim == Claim::Taken) return FailPathExists();
  if (claim == Claim::Free) {
    LocalFile::OpenWrite(PartFilePath(*record), true).Close();
    if (!Commit()) return;
  }
  Finish(0);
  ChangeState(TransferTaskState::COMPLETED);
  spdlog::debug("空文件下载, Id: {}", Utf16ToUtf8(record->id));
}

TaskInfoPtr FileDownloadTask::DownloadCheck() {
  try {
    return Download();
  } catch (const std::system_error& e) {
    // Only the local file operations throw these. The part file goes: on a
    // full disk it is what took the space.
    spdlog::error("[FileDownloadTask] 本地文件操作失败 - {}", e.what());
    try {
      RemoveFile(PartFilePath(*Record()));
    } catch (const std::system_error&) {
    }
    throw TaskError(LocalErrorToken(e.code()));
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

  // A name the file system cannot hold fails before any byte comes.
  CheckPathName(record->LocalPath());
  const std::u16string part = PartFilePath(*record);
  if (!WritesOver()) {
    // Earlier versions wrote into the target itself (an empty reservation,
    // then the bytes): a record that ran then takes them into its part file.
    const std::u16string target = record->LocalPath();
    if (ranBefore_ && !PathExists(part)) {
      const std::optional<int64_t> size = RegularFileSize(target);
      if (size && *size < answer.size && (counted > 0 || *size == 0)) ReplaceFile(target, part);
    }
    const Claim claim = ClaimTarget(&answer);
    if (claim == Claim::Taken) {
      FailPathExists();
      return record;
    }
    if (claim == Claim::Own) {
      Finish(answer.size);
      return record;
    }
  }

  // A count that lags the part file (a write not yet stored) resumes at the
  // count; a part file shorter than the count starts again.
  int64_t offset = 0;
  if (sameRemote) {
    const std::optional<int64_t> held = RegularFileSize(part);
    if (held && *held >= counted) offset = counted;
  }
  record->transferredBytes = offset;

  const int64_t total = answer.size;
  bool oneReply = false;  // a part file that was whole already came from an earlier run
  if (offset < total) {
    offset = Fetch(part, answer.url, offset, &oneReply);
  } else {
    LocalFile file = LocalFile::OpenWrite(part, false);
    file.Truncate(offset);
    file.Close();
  }
  if (offset == total && !IsCancellationRequested()) {
    // Bytes of several replies may be of two versions of the remote file,
    // and kept bytes may have changed since; one whole reply is the file as
    // it was sent and is not read again.
    if (!oneReply) CheckAssembled(part, answer.md5);
    if (Commit()) record->completedFiles = 1;
  }
  return record;
}

void FileDownloadTask::CheckAssembled(const std::u16string& part, const std::u16string& md5) {
  const int64_t total = Record()->totalBytes.load();
  if (md5.empty() || total == 0) return;
  if (FileMd5Hex(part, total) != Lower(Utf16ToUtf8(md5))) {
    FailMismatch(part, "MD5 " + Utf16ToUtf8(md5) + " announced");
  }
}

void FileDownloadTask::FailMismatch(const std::u16string& part, const std::string& why) {
  spdlog::error("[FileDownloadTask] 下载内容与文件不符 - {}: {}", Utf16ToUtf8(Record()->id), why);
  // Kept, the bytes would be resumed from and fail again.
  RemoveFile(part);
  Record()->transferredBytes = 0;
  throw TaskError(kContentMismatch);
}

int64_t FileDownloadTask::Fetch(const std::u16string& part, const std::u16string& url,
                                int64_t offset, bool* oneReply) {
  const int64_t total = Record()->totalBytes.load();
  // A reply that ends cleanly before the end is followed by a ranged request
  // from where it ended. Only bytes past what the run held are progress: a
  // server that sends the whole file again for every range, or ends every
  // reply at the same byte, is not asked for ever.
  int64_t held = offset;
  int fruitless = 0;
  while (offset < total && !IsCancellationRequested()) {
    *oneReply = FetchOnce(part, url, &offset) == 0;
    if (offset > held) {
      held = offset;
    } else if (!IsCancellationRequested() && ++fruitless == kFruitlessContentRequests) {
      throw web::http::http_exception(fmt::format(
          "{} content replies brought nothing past byte {} of {}", fruitless, held, total));
    }
  }
  return offset;
}

int64_t FileDownloadTask::FetchOnce(const std::u16string& part, const std::u16string& url,
                                    int64_t* at) {
  const TaskInfoPtr& record = Record();
  int64_t offset = *at;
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
  const int64_t size = record->totalBytes.load();
  if (status == web::http::status_codes::PartialContent) {
    const std::optional<ContentRange> range = ContentRangeOf(response);
    if (range && range->total != size) {
      FailMismatch(part, fmt::format("a reply names {} bytes of {} announced", range->total, size));
    }
    if (!range || range->start != offset) {
      // Bytes from elsewhere than asked: not used. The next request asks for
      // the whole file.
      spdlog::warn("[FileDownloadTask] 分段回复与请求不符, Range: {}",
                   range ? std::to_string(range->start) : std::string("?"));
      *at = 0;
      record->transferredBytes = 0;
      return 0;
    }
  } else {
    uint64_t length = 0;
    if (response.headers().match(web::http::header_names::content_length, length) &&
        length > static_cast<uint64_t>(size)) {
      FailMismatch(part, fmt::format("a whole reply of {} bytes for {} announced", length, size));
    }
    if (offset > 0) {
      // The whole file came: start again from its first byte.
      offset = 0;
      record->transferredBytes = 0;
    }
  }
  // Opened only now: a refused request leaves no part file behind.
  LocalFile file = LocalFile::OpenWrite(part, false);
  if (file.Size() != offset) file.Truncate(offset);

  const uint64_t total = static_cast<uint64_t>(size);
  std::vector<unsigned char> piece(kDownloadPieceSize);
  const int64_t from = offset;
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
  file.Close();
  *at = offset;
  return from;
}

}  // namespace Norvi
