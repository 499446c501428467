#include "transfer/file_upload_task.h"

#include <boost/filesystem/operations.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include "service/disk_api_client.h"
#include "service/multipart_form_data.h"
#include "service/remote_file_entry.h"
#include "service/service_exception.h"
#include "service/transfer_api_client.h"
#include "transfer/digests.h"
#include "transfer/local_file.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;

const std::u16string kSameFile = u"errorSameFile";
constexpr int32_t kListPage = 1000;
constexpr size_t kPreparePiece = 262144;

// The stamp the record's digests were taken at.
bool Matches(const std::optional<FileStamp>& stamp, const TransferTaskInfo& record) {
  return stamp && stamp->size == record.totalBytes.load() &&
         stamp->writeTimeNs == record.sourceWriteTime.load();
}

int64_t WholeSeconds(int64_t ns) {
  constexpr int64_t kNs = 1000000000;
  return ns / kNs - (ns % kNs < 0 ? 1 : 0);
}

std::optional<int64_t> OptionalShare(const TransferTaskInfo& record) {
  if (record.shareId.load() > 0) return record.shareId.load();
  return std::nullopt;
}

std::optional<std::u16string> OptionalText(std::u16string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Every section's request fields but its place and digest.
SectionUploadRequest SectionFields(const TransferTaskInfo& record) {
  SectionUploadRequest fields;
  fields.name = record.RemoteName();
  fields.size = static_cast<uint64_t>(record.totalBytes.load());
  fields.uploadId = record.UploadId();
  fields.shareId = OptionalShare(record);
  return fields;
}

// A section read into its body; `whole` is false when the file ended
// before it.
struct PreparedSection {
  std::shared_ptr<MultipartDataBody> body;
  SectionUploadRequest request;
  int64_t start = 0;
  const unsigned char* data = nullptr;
  size_t size = 0;
  bool whole = true;
};

// Reads the section at `start` into `body`, laid out for `fields`, and
// feeds its bytes to `md5`. Each piece is digested and searched for the
// body's boundary while it is still in the processor's cache: this is what
// the next request waits for.
PreparedSection ReadSection(const LocalFile& file, const SectionUploadRequest& fields, int64_t total, int64_t start,
                            std::shared_ptr<MultipartDataBody> body, Md5& md5) {
  PreparedSection section{std::move(body), fields, start, nullptr,
                          static_cast<size_t>(std::min(kSectionSize, total - start))};
  section.request.startPosition = static_cast<uint64_t>(start);
  section.request.blockSize = section.size;
  unsigned char* data = TransferApiClient::PlaceSection(section.request, *section.body);
  section.data = data;
  for (size_t at = 0; at < section.size; at += kPreparePiece) {
    const size_t want = std::min(kPreparePiece, section.size - at);
    if (file.ReadAt(data + at, want, start + static_cast<int64_t>(at)) != want) {
      section.whole = false;
      return section;
    }
    md5.Update(data + at, want);
    section.body->Written(at, want);
  }
  return section;
}

void Seal(PreparedSection& section, const std::string& blockMd5) {
  section.request.blockMd5 = Utf8ToUtf16(blockMd5);
  TransferApiClient::SealSection(section.request, *section.body);
}

// Reads, digests and seals the section at `start` on a pool thread. The
// file and the body must outlive the task.
pplx::task<PreparedSection> PrepareSection(const LocalFile& file, const SectionUploadRequest& fields, int64_t total,
                                           int64_t start, std::shared_ptr<MultipartDataBody> body) {
  return pplx::create_task([&file, fields, total, start, body] {
    Md5 md5;
    PreparedSection section = ReadSection(file, fields, total, start, body, md5);
    if (section.whole) Seal(section, md5.HexDigest());
    return section;
  });
}

// Runs a body of the task. Only the reads of the source throw these (the
// local file, Boost.Filesystem): each fails the record with its cause.
TaskInfoPtr ReadingSource(const std::function<TaskInfoPtr()>& body) {
  try {
    return body();
  } catch (const std::system_error& e) {
    spdlog::error("[FileUploadTask] 本地文件读取失败 - {}", e.what());
    throw TaskError(LocalReadErrorToken(e.code()));
  } catch (const fs::filesystem_error& e) {
    spdlog::error("[FileUploadTask] 本地文件读取失败 - {}", e.what());
    throw TaskError(LocalReadErrorToken(e.code()));
  }
}

// Waits for a task and takes its outcome, whatever it is.
template <typename T>
void Settle(pplx::task<T>& task) {
  try {
    task.get();
  } catch (...) {
  }
}

}  // namespace

// The first section, read in Prepare in the pass of the quick digest: its
// digest and the whole file's digest after it came from that one pass.
struct FileUploadTask::FirstSection {
  PreparedSection section;
  std::string blockMd5;
  Md5 head;
};

static_assert(kQuickDigestPart == kSectionSize, "the quick digest's first part is the first section");

FileUploadTask::FileUploadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service)
    : TransferTask(std::move(record), std::move(service)) {}

FileUploadTask::~FileUploadTask() = default;

pplx::task<TaskInfoPtr> FileUploadTask::Prepare() {
  return OnPool([this] { return ReadingSource([this] { return CheckSource(); }); });
}

pplx::task<TaskInfoPtr> FileUploadTask::Run() {
  return OnPool([this] { return ReadingSource([this] { return Upload(); }); });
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
  const std::optional<FileStamp> stamp = RegularFileStamp(path);
  if (!stamp || stamp->size != record->totalBytes.load()) SourceChanged();
  record->sourceWriteTime = stamp->writeTimeNs;
  // Digests that an earlier run left (a retried or restored record) may
  // describe another version of the file: a stale full digest would let the
  // server's dedup answer with that version's content. Only the digest of
  // the file as it is now stays; a large file's full digest is taken again
  // when it is needed.
  if (record->totalBytes.load() <= kFullDigestUploadSize) {
    record->SetMd5(FileMd5());
    record->SetQmd5(u"");
  } else {
    record->SetQmd5(ReadFirstSection());
    record->SetMd5(u"");
  }
  return record;
}

std::u16string FileUploadTask::ReadFirstSection() {
  const TaskInfoPtr& record = Record();
  const int64_t total = record->totalBytes.load();
  LocalFile file = LocalFile::OpenRead(record->LocalPath());
  auto first = std::make_unique<FirstSection>();
  Md5 md5;
  first->section = ReadSection(file, SectionFields(*record), total, 0, std::make_shared<MultipartDataBody>(), md5);
  if (!first->section.whole) throw TaskError(ErrorToken(TransferError::SourceFileChanged));
  first->head = md5;
  first->blockMd5 = Md5(md5).HexDigest();
  const std::string quick = FinishQuickMd5(md5, file, total);
  file.Close();
  first_ = std::move(first);
  return Utf8ToUtf16(quick);
}

bool FileUploadTask::SourceUnchanged() {
  const TaskInfoPtr& record = Record();
  const std::optional<FileStamp> stamp = RegularFileStamp(record->LocalPath());
  if (!stamp || stamp->size != record->totalBytes.load()) return false;
  if (record->sourceWriteTime.load() != 0) return Matches(stamp, *record);
  // A record restored from the store does not know the write time: the
  // digest it holds decides.
  const bool full = record->totalBytes.load() <= kFullDigestUploadSize;
  const std::u16string kept = full ? record->Md5() : record->Qmd5();
  if (kept.empty() || kept != (full ? FileMd5() : QuickMd5())) return false;
  // The quick digest does not see the middle of the file, so the full
  // digest kept beside it is not trusted either.
  if (!full) record->SetMd5(u"");
  record->sourceWriteTime = stamp->writeTimeNs;
  return true;
}

void FileUploadTask::SourceChanged() {
  // What the server holds for the upload may be of the other version: a
  // later run must not resume it.
  Record()->SetUploadId(u"");
  Record()->transferredBytes = 0;
  throw TaskError(ErrorToken(TransferError::SourceFileChanged));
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
  record->remoteVersion = entry.version;
  if (!entry.dto.empty()) record->SetDto(entry.dto);
  if (report) {
    SetStateAndNotify(TransferTaskState::COMPLETED);
  } else {
    ChangeState(TransferTaskState::COMPLETED);
  }
}

TaskInfoPtr FileUploadTask::Upload() {
  const TaskInfoPtr& record = Record();
  // Held for this run only, whatever becomes of it.
  std::unique_ptr<FirstSection> first = std::move(first_);
  if (IsCancellationRequested()) return record;
  // Read before this run can leave anything on the server.
  const bool ranBefore = record->hasRun.exchange(true);
  SetStateAndNotify(TransferTaskState::TRANSFERRING);
  try {
    Send(std::move(first));
  } catch (const ServiceException& e) {
    // An earlier run may have stored the file without learning of it (a
    // stop threw the reply away, or the process ended first).
    if (!ranBefore || e.Code() != kSameFile || !TakeEarlierCopy()) throw;
  }
  return record;
}

bool FileUploadTask::TakeEarlierCopy() {
  const TaskInfoPtr& record = Record();
  if (record->Md5().empty()) record->SetMd5(FileMd5());
  DiskApiClient client(Service());
  const std::u16string name = record->RemoteName();
  for (int32_t skip = 0;; skip += kListPage) {
    const std::vector<RemoteFileEntry> entries =
        client.ListFiles(record->Disk(), record->remoteParentId.load(), kListPage, skip).get();
    for (const RemoteFileEntry& entry : entries) {
      if (entry.name != name) continue;
      if (entry.folder || entry.size != record->totalBytes.load() || entry.md5 != record->Md5()) {
        return false;
      }
      spdlog::info("任务 {} 的文件已在服务器上: {}", Utf16ToUtf8(record->id), entry.fileId);
      Finish(entry, true);
      return true;
    }
    if (entries.size() < static_cast<size_t>(kListPage)) return false;
  }
}

bool FileUploadTask::SendSections(TransferApiClient& api, LocalFile& file, std::unique_ptr<FirstSection> first) {
  const TaskInfoPtr& record = Record();
  const int64_t total = record->totalBytes.load();
  const std::u16string path = record->LocalPath();
  const SectionUploadRequest section = SectionFields(*record);
  const int64_t position = std::max<int64_t>(record->transferredBytes.load(), 0);
  // The bytes this run sends are digested as they go, each section on a
  // thread of its own while it is in flight. A resumed run sent the bytes
  // before its offset earlier: it digests the file on that thread instead.
  const bool fromStart = position == 0;
  const bool quick = !record->Qmd5().empty();
  // The first section from Prepare goes under the id the checks gave, when
  // its room takes that id; its bytes are in the digests already.
  if (first) {
    first->section.request.uploadId = section.uploadId;
    if (!fromStart || !TransferApiClient::SectionFits(first->section.request, *first->section.body)) first.reset();
  }
  StreamDigests sent = first ? StreamDigests(total, quick, first->head, static_cast<int64_t>(first->section.size))
                             : StreamDigests(total, quick);
  const int64_t digested = sent.Fed();
  pplx::task<void> digesting = pplx::task_from_result();
  if (!fromStart) digesting = pplx::create_task([&sent, path, total] { FeedFromFile(sent, path, total); });
  // Two bodies: the next section is read and digested into one while the
  // other is sent.
  const std::shared_ptr<MultipartDataBody> bodies[2] = {
      first ? first->section.body : std::make_shared<MultipartDataBody>(), std::make_shared<MultipartDataBody>()};
  int turn = 0;
  std::optional<pplx::task<PreparedSection>> next;
  if (first) {
    Seal(first->section, first->blockMd5);
    next = pplx::task_from_result(first->section);
    first.reset();
  } else if (position < total) {
    next = PrepareSection(file, section, total, position, bodies[turn]);
  }
  try {
    while (next) {
      // A stop throws the prepared section away: nothing goes after it.
      if (IsCancellationRequested()) {
        spdlog::debug("任务 {} 已终止", Utf16ToUtf8(record->id));
        break;
      }
      const PreparedSection current = next->get();
      next.reset();
      if (!current.whole) SourceChanged();
      if (fromStart && current.start >= digested) {
        digesting.get();  // done with the other body
        digesting = pplx::create_task([&sent, current] { sent.Update(current.data, current.size); });
      }
      turn ^= 1;
      const int64_t end = current.start + static_cast<int64_t>(current.size);
      if (end < total) next = PrepareSection(file, section, total, end, bodies[turn]);
      SectionUploadResult result = api.UploadSection(current.body).get();
      record->transferredBytes = static_cast<int64_t>(result.uploadedSize);
      Notify(record);
    }
  } catch (...) {
    // Nothing may outlive the bodies and digests it works on.
    if (next) Settle(*next);
    Settle(digesting);
    throw;
  }
  if (next) Settle(*next);
  if (IsCancellationRequested()) {
    Settle(digesting);
    return false;
  }
  try {
    digesting.get();
  } catch (const TaskError&) {
    SourceChanged();  // a resumed run's source ended early
  }
  file.Close();

  // Nothing is completed unless every byte sent is of the version that the
  // checks announced: the digests of what went out match those of the file
  // as CheckSource saw it, and it still has that size and write time.
  if (!Matches(RegularFileStamp(path), *record)) SourceChanged();
  const std::u16string md5 = Utf8ToUtf16(sent.Md5Hex());
  if (!record->Md5().empty() && md5 != record->Md5()) SourceChanged();
  if (quick && Utf8ToUtf16(sent.QuickHex()) != record->Qmd5()) SourceChanged();
  record->SetMd5(md5);
  return true;
}

void FileUploadTask::Send(std::unique_ptr<FirstSection> first) {
  const TaskInfoPtr& record = Record();
  TransferApiClient api(Service());
  const int32_t option = record->fileExistsOption.load();
  const bool autoRename = option == FileExistsOption::AUTO_RENAME;
  const bool ignoreSame = option == FileExistsOption::OVERWRITE;
  const int64_t total = record->totalBytes.load();
  const std::u16string path = record->LocalPath();

  // The fields the checks, the single upload and the completion share.
  auto describe = [&](auto& request) {
    request.folderId = record->remoteParentId.load();
    request.type = record->Disk();
    request.shareId = OptionalShare(*record);
    request.name = record->RemoteName();
    request.size = static_cast<uint64_t>(total);
    request.autoRename = autoRename;
    request.ignoreSame = ignoreSame;
  };

  if (total > kNoCheckUploadSize) {
    bool uploadCheck = true;
    if (total > kFullDigestUploadSize) {
      QuickCheckRequest request;
      describe(request);
      request.uploadId = OptionalText(record->UploadId());
      request.qmd5 = record->Qmd5();
      QuickCheckResult result = api.QuickCheck(request).get();
      TakeOffer(result.uploadId, result.uploadedSize);
      uploadCheck = result.qmd5Conflict.value_or(true);
    }
    if (uploadCheck) {
      if (record->Md5().empty()) record->SetMd5(FileMd5());
      UploadCheckRequest request;
      describe(request);
      request.uploadId = OptionalText(record->UploadId());
      request.md5 = record->Md5();
      UploadCheckResult result = api.UploadCheck(request).get();
      if (result.file) {
        Finish(*result.file, false);
        return;
      }
      TakeOffer(result.uploadId, result.uploadedSize);
      Notify(record);
    }
  }

  // The digests describe the file as CheckSource saw it; bytes of another
  // version must not go out under them.
  const std::optional<FileStamp> stamp = RegularFileStamp(path);
  if (!Matches(stamp, *record)) SourceChanged();
  const int64_t lastModified = WholeSeconds(stamp->writeTimeNs) * 1000;

  if (total == 0) {
    NewEmptyFileRequest request;
    request.type = record->Disk();
    request.folderId = record->remoteParentId.load();
    request.name = record->RemoteName();
    request.autoRename = autoRename;
    request.shareId = std::max<int64_t>(record->shareId.load(), 0);
    Finish(api.NewEmptyFile(request).get(), true);
    return;
  }

  LocalFile file = LocalFile::OpenRead(path);
  if (total <= kSingleUploadSize) {
    std::string bytes(static_cast<size_t>(total), '\0');
    if (file.ReadAt(bytes.data(), bytes.size(), 0) != bytes.size()) SourceChanged();
    file.Close();
    UploadSingleRequest request;
    describe(request);
    request.uploadId = OptionalText(record->UploadId());
    request.md5 = record->Md5();
    request.lastModified = lastModified;
    Finish(api.UploadSingle(request, std::move(bytes)).get(), true);
    return;
  }

  if (!SendSections(api, file, std::move(first))) return;
  UploadCompleteRequest request;
  describe(request);
  request.uploadId = record->UploadId();
  request.qmd5 = OptionalText(record->Qmd5());
  request.md5 = OptionalText(record->Md5());
  request.lastModified = lastModified;
  Finish(api.UploadComplete(request).get(), true);
}

}  // namespace Norvi
