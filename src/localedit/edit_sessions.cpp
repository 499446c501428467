#include "localedit/edit_sessions.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "localedit/editor_watch.h"
#include "transfer/digests.h"
#include "transfer/file_download_task.h"
#include "transfer/local_file.h"
#include "transfer/path_names.h"
#include "transfer/task_error.h"

namespace fs = boost::filesystem;

namespace Norvi {

// The editor watch, one row per way it is started.
struct WatchVariant {
  bool afterDownload;         // entered with the ended download
  bool checkCopyFirst;        // refuses a copy that is gone before launching
  EditorWatchOptions editor;  // how the user's being done is told
  bool deleteWhenUnchanged;   // an unchanged copy also ends the server's record
  const UploadCompletion* completion;
};

// What ends an upload, one row per kind of upload.
struct UploadCompletion {
  const char* name;
  bool saveBack;            // acts only while it is the session's current upload; ignores a cancel
  bool takeSizes;           // the session's sizes come from the record
  bool forgetKey;           // a completed upload ends the session's hold on its file
  bool deleteServerRecord;  // ... and the server's record of the edit
  bool sameFile;            // uploaded over the session's file: take its new version and md5
};

namespace {

const std::u16string kExecutableRefused = u"$ExecutableRefused";  // the copy would run as a program

// What the log line of a failed service call shows: the server's code (or
// "$HttpError"), else the exception's text.
std::string DetailOf(const FailureReport& failure) {
  return failure.token ? Utf16ToUtf8(*failure.token) : failure.what;
}

// Logs a failed service call: the server's code with `refusedFormat`,
// anything else with `otherFormat`.
void LogFailure(const FailureReport& failure, const char* refusedFormat, const char* otherFormat) {
  const bool refused = failure.token && !failure.requestFailed;
  spdlog::error(fmt::runtime(refused ? refusedFormat : otherFormat), DetailOf(failure));
}

// Whether the remote file is still at `version`, the one this session
// last had: empty when it is, else the error text (a failed check logged).
std::u16string VersionError(EditService& service, const FileKey& key, int64_t version) {
  try {
    return service.GetFileInfo(key.fileId, key.disk, key.shareId).version == version ? u"" : kVersionConflict;
  } catch (...) {
    const FailureReport failure = ReportOf(std::current_exception());
    LogFailure(failure, "保存本地交互文件到云端时发生错误：服务端返回 {}", "保存本地交互文件到云端时发生错误：{}");
    return failure.token.value_or(ErrorToken(TransferError::UnknownError));
  }
}

EditReport ReportOf(const LocalEditInfo& s) {
  return EditReport{s.id,       s.fileName,       s.fileSize, s.step,     s.transferredBytes, s.disk,
                    s.remoteParentId, s.remoteId, s.shareId,  s.modified, s.error,            s.createdAt};
}

std::u16string ErrorOf(const TransferTaskInfo& record) {
  std::u16string error = record.Error();
  return error.empty() ? ErrorToken(TransferError::UnknownError) : error;
}

int64_t WriteSeconds(const fs::path& path, boost::system::error_code& error) {
  return static_cast<int64_t>(fs::last_write_time(path, error));
}

// A byte count of a record as a session shows it: a negative size (the
// service's) counts as none instead of wrapping.
uint64_t ByteCount(int64_t bytes) { return bytes < 0 ? 0 : static_cast<uint64_t>(bytes); }

// The remote file a session edits.
FileKey KeyOf(const LocalEditInfo& s) { return FileKey{s.disk, s.remoteId, s.remoteParentId, s.shareId}; }

bool SameFile(const FileKey& a, const FileKey& b) {
  return a.disk == b.disk && a.folderId == b.folderId && a.fileId == b.fileId && a.shareId == b.shareId;
}

// Removes the part files that downloads before this one left in its folder
// (a killed process's, say): a new record never resumes them.
void RemoveEarlierPartFiles(const TransferTaskInfo& record) {
  const std::string own = ToPath(PartFilePath(record)).filename().string();
  const std::string copy = ToPath(record.LocalPath()).filename().string();
  const std::string suffix = ".part";
  boost::system::error_code error;
  for (fs::directory_iterator it(ToPath(record.LocalParentPath()), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const bool part = name.size() > suffix.size() + 1 && name.front() == '.' &&
                      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    boost::system::error_code statusError;
    if (!part || name == own || name == copy || !fs::is_regular_file(it->symlink_status(statusError))) continue;
    if (::unlink(it->path().c_str()) != 0) spdlog::warn("本地交互 - 临时文件删除失败: {}", it->path().string());
  }
}

}  // namespace

const UploadCompletion kFinishSaveBack{"FinishSaveBack", true, false, true, true, true};
const UploadCompletion kFinishSaveBackAfterResume{"FinishSaveBackAfterResume", true, false, true, true, true};
const UploadCompletion kFinishSaveBackOnReopen{"FinishSaveBackOnReopen", true, false, true, false, true};
const UploadCompletion kFinishSave{"FinishSave", false, true, true, true, true};
const UploadCompletion kFinishRemoteSaveAs{"FinishRemoteSaveAs", false, true, false, false, false};

constexpr EditorWait kExit = EditorWait::kForExit, kLauncher = EditorWait::kForLauncher;
//                                        after  check   wait       log    pid    holders   delete
const WatchVariant kEditAfterDownload{    true,  false, {kLauncher, false, true,  false},   true,  &kFinishSaveBack};
const WatchVariant kReeditAfterDownload{  true,  false, {kExit,     true,  false, false},   false, &kFinishSaveBack};
const WatchVariant kEditAgainAfterCancel{ false, false, {kExit,     true,  true,  true},    true,  &kFinishSaveBackAfterResume};
const WatchVariant kReeditLocalCopy{      false, true,  {kExit,     true,  false, false},   false, &kFinishSaveBackOnReopen};

// Copies each transfer's progress into the session it works for.
class LocalEditSessions::Listener : public TaskListener {
 public:
  explicit Listener(std::weak_ptr<LocalEditSessions> owner) : owner_(std::move(owner)) {}
  void OnTasksChanged(const TaskInfoList&) override {}
  void OnTaskChanged(const TaskInfoPtr& record) override {
    if (auto owner = owner_.lock()) owner->OnTransferChanged(record);
  }

 private:
  std::weak_ptr<LocalEditSessions> owner_;
};

std::shared_ptr<LocalEditSessions> LocalEditSessions::Create(LocalEditDeps deps, std::u16string tempDir) {
  std::shared_ptr<LocalEditSessions> self(new LocalEditSessions(std::move(deps), std::move(tempDir)));
  self->listener_ = std::make_shared<Listener>(self);
  for (auto& session : self->deps_.store->LoadAll()) self->sessions_[session->id] = Kept{session};
  return self;
}

LocalEditSessions::LocalEditSessions(LocalEditDeps deps, std::u16string tempDir)
    : deps_(std::move(deps)), tempDir_(std::move(tempDir)) {}

LocalEditSessions::~LocalEditSessions() = default;

void LocalEditSessions::Disown() { disowned_ = true; }

bool LocalEditSessions::Finished() const { return disowned_ && inFlight_ == 0; }

// ---- tables, reports, rows ----

LocalEditInfoPtr LocalEditSessions::Session(const std::u16string& id) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    spdlog::warn("本地交互 - 没有这个会话: {}", Utf16ToUtf8(id));
    return nullptr;
  }
  return it->second.info;
}

bool LocalEditSessions::Change(const LocalEditInfoPtr& session, EditEvent event, Then then, const Edit& edit) {
  return Change(session, [event] { return event; }, then, edit);
}

bool LocalEditSessions::Change(const LocalEditInfoPtr& session, const std::function<EditEvent()>& choose, Then then,
                               const Edit& edit) {
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    const std::optional<int32_t> step = StepAfter(choose(), session->step);
    if (!step) return false;
    session->step = *step;
    if (edit) edit(*session);
    if (then == Then::kReportAndSave) deps_.store->Update(session);
  }
  if (then != Then::kNothing) QueueReport(session);
  if (then == Then::kReportAndSave) deps_.store->Flush();
  return true;
}

void LocalEditSessions::QueueReport(const LocalEditInfoPtr& session) {
  std::lock_guard<std::mutex> lock(reportMutex_);
  pendingReports_[session->id] = session;  // the id is fixed at creation
}

std::vector<EditReport> LocalEditSessions::TakeReports() {
  std::map<std::u16string, LocalEditInfoPtr> taken;
  {
    std::lock_guard<std::mutex> lock(reportMutex_);
    taken.swap(pendingReports_);
  }
  std::vector<EditReport> reports;
  std::lock_guard<std::mutex> lock(sessionLock_);
  for (const auto& [id, session] : taken) reports.push_back(ReportOf(*session));
  return reports;
}

LocalEditSessions::Kept& LocalEditSessions::KeptOf(const LocalEditInfo& session) { return sessions_.at(session.id); }

LocalEditSessions::Kept* LocalEditSessions::HolderOf(const FileKey& key) {
  for (auto& [id, kept] : sessions_) {
    if (kept.key && SameFile(*kept.key, key)) return &kept;
  }
  return nullptr;
}

bool LocalEditSessions::Overtaken(const TaskInfoPtr& record) const {
  auto transfer = transfers_.find(record);
  if (transfer == transfers_.end() || !transfer->second.savesAtStart) return false;
  auto kept = sessions_.find(transfer->second.session->id);
  return kept != sessions_.end() && kept->second.saves != *transfer->second.savesAtStart;
}

void LocalEditSessions::ForgetFileKey(const FileKey& key) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  if (Kept* holder = HolderOf(key)) holder->key.reset();
}

void LocalEditSessions::DeleteServerRecord(int64_t fileId) {
  try {
    deps_.service->DeleteLocalInteraction(fileId);
  } catch (...) {
    LogFailure(ReportOf(std::current_exception()), "从服务端删除本地交互信息出错, 错误码: {}",
               "从服务端删除本地交互信息出错: {}");
  }
}

std::optional<EditReport> LocalEditSessions::Find(const std::u16string& id) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return ReportOf(*it->second.info);
}

bool LocalEditSessions::HasKey(const FileKey& key) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  return HolderOf(key) != nullptr;
}

std::vector<EditReport> LocalEditSessions::History() {
  std::vector<EditReport> result;
  for (const auto& stored : deps_.store->LoadAll()) {
    EditReport report;
    {
      std::lock_guard<std::mutex> lock(sessionLock_);
      auto live = sessions_.find(stored->id);
      report = ReportOf(live != sessions_.end() ? *live->second.info : *stored);
    }
    if (report.step == LocalEditStep::COMPLETED || report.step == LocalEditStep::ABORTED) continue;
    if (report.error.empty() && !deps_.running->IsRunning(report.id)) report.error = kTaskInterrupt;
    result.push_back(std::move(report));
  }
  return result;
}

pplx::task<void> LocalEditSessions::Supervise(const LocalEditInfoPtr& session, pplx::task<void> work) {
  const std::u16string id = session->id;  // fixed at creation
  deps_.running->Enter(id);
  ++inFlight_;
  auto self = shared_from_this();
  return work.then([self, session, id](pplx::task<void> done) {
    self->deps_.running->Leave(id);
    // The flag, not the text, tells a failure: an exception's text may be empty.
    bool failed = false;
    std::string failure;
    try {
      done.get();
    } catch (...) {
      failed = true;
      failure = ReportOf(std::current_exception()).what;
    }
    if (failed) {
      // Whatever broke off the work, the session must not look as if it went on.
      spdlog::error("本地交互 - 任务异常结束: {}", failure);
      self->Change(session, EditEvent::kNote, Then::kReportAndSave, [](LocalEditInfo& s) {
        if (s.error.empty()) s.error = ErrorToken(TransferError::UnknownError);
      });
    }
    --self->inFlight_;
  });
}

void LocalEditSessions::OnTransferChanged(const TaskInfoPtr& record) {
  LocalEditInfoPtr session;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    auto it = transfers_.find(record);
    if (it == transfers_.end()) return;
    session = it->second.session;
  }
  auto event = [&] {
    if (record->direction != TransferDirection::UPLOAD) return EditEvent::kNote;
    const int32_t state = record->state.load();
    if (state != TransferTaskState::COMPLETED) {
      spdlog::debug("回传失败，上传任务状态 {}", state);
      return EditEvent::kNote;
    }
    spdlog::debug("回传成功");
    const auto& saveBack = KeptOf(*session).saveBack;
    const bool isCurrent = saveBack && saveBack->Record() == record;
    return isCurrent && !Overtaken(record) ? EditEvent::kUploaded : EditEvent::kNote;
  };
  Change(session, event, Then::kReport, [&](LocalEditInfo& s) {
    s.fileSize = ByteCount(record->totalBytes.load());
    s.transferredBytes = ByteCount(record->transferredBytes.load());
  });
}

bool LocalEditSessions::FolderIsOurs(const LocalEditInfoPtr& session) {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    folder = ToPath(session->localPath).parent_path().string();
  }
  // A folder that is gone has nothing to follow: the download or the watch
  // then fails on its own. Anything else must be the directory the session
  // made, not a link or a folder someone else could have put there.
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0 ? errno == ENOENT
                                          : S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
                                                (info.st_mode & 07777) == 0700) {
    return true;
  }
  spdlog::error("本地交互 - 会话目录不是它创建的目录: {}", folder);
  Change(session, EditEvent::kNote, Then::kReportAndSave, [](LocalEditInfo& s) { s.error = kEditFolderChanged; });
  return false;
}

// ---- open and reopen ----

pplx::task<void> LocalEditSessions::Open(const FileKey& key) {
  LocalEditInfoPtr found;
  std::u16string error;
  int32_t step = 0;
  ProcessId editor = 0;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    if (const Kept* holder = HolderOf(key)) {
      found = holder->info;
      error = found->error;
      step = found->step;
      editor = static_cast<ProcessId>(found->editorPid);
    }
  }
  if (!found) spdlog::debug("不存在已有的本地交互任务");
  if (!found || !error.empty()) {
    LocalEditInfoPtr session = NewSession(key);
    if (!session) return pplx::task_from_result();
    return Download(kEditAfterDownload, session, key);
  }
  switch (step) {
    case LocalEditStep::EDITING:
      deps_.env->BringToFront(editor);
      return pplx::task_from_result();
    case LocalEditStep::UPLOADING: {
      // The new watch owns the session now: whatever the old upload still
      // does, its completion finds itself no longer the session's upload.
      std::shared_ptr<TransferTask> upload;
      if (!Change(found, EditEvent::kEditAgain, Then::kReport,
                  [&](LocalEditInfo& s) { upload = std::exchange(KeptOf(s).saveBack, nullptr); })) {
        return pplx::task_from_result();
      }
      if (upload) upload->Cancel();
      return WatchOnPool(kEditAgainAfterCancel, found, key);
    }
    default:  // DOWNLOADING: on its way; COMPLETED, ABORTED: done with
      return pplx::task_from_result();
  }
}

LocalEditInfoPtr LocalEditSessions::NewSession(const FileKey& key) {
  // An open that cannot start its session still tells JavaScript why: a
  // report of a session that nothing stores or keeps.
  auto fail = [this](const LocalEditInfoPtr& session, std::u16string error) {
    Change(session, EditEvent::kNote, Then::kReport, [&](LocalEditInfo& s) { s.error = std::move(error); });
    return LocalEditInfoPtr();
  };
  RemoteFileEntry entry;
  try {
    deps_.service->InsertLocalInteraction(key.disk, key.fileId);
    entry = deps_.service->GetFileInfo(key.fileId, key.disk, key.shareId);
  } catch (...) {
    const FailureReport failure = ReportOf(std::current_exception());
    LogFailure(failure, "添加本地交互信息时时发生错误，错误码: {}", "添加本地交互信息时时发生错误：{}");
    return fail(LocalEditInfo::ForNewEdit(u"", key.disk, key.folderId, key.fileId, key.shareId, u""),
                failure.token.value_or(ErrorToken(TransferError::UnknownError)));
  }
  auto session = LocalEditInfo::ForNewEdit(entry.name, key.disk, entry.parentId, entry.fileId, key.shareId, u"");
  session->version = entry.version;
  session->remoteSize = std::max<int64_t>(entry.size, 0);  // a negative size counts as none
  // The server's name becomes the one component of the copy's path inside
  // the session's own folder, which only this user may enter.
  if (!IsSafeFileName(entry.name)) {
    spdlog::error("添加本地交互信息时时发生错误：{}", Utf16ToUtf8(kInvalidFileName));
    return fail(session, kInvalidFileName);
  }
  const fs::path folder = fs::path(Utf16ToUtf8(tempDir_)) / Utf16ToUtf8(session->id);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int code = errno;
    spdlog::error("添加本地交互信息时时发生错误：{}", std::strerror(code));
    return fail(session, LocalErrorToken(std::error_code(code, std::generic_category())));
  }
  session->localPath = Utf8ToUtf16((folder / Utf16ToUtf8(entry.name)).string());
  session->step = LocalEditStep::DOWNLOADING;
  deps_.store->Insert(session);
  deps_.store->Flush();
  std::lock_guard<std::mutex> lock(sessionLock_);
  // The newest session of a file is the one its next open finds.
  if (Kept* earlier = HolderOf(key)) earlier->key.reset();
  sessions_[session->id] = Kept{session, key};
  return session;
}

pplx::task<void> LocalEditSessions::Reopen(const std::u16string& id) {
  LocalEditInfoPtr session = Session(id);
  if (!session) return pplx::task_from_result();
  FileKey key;
  int32_t step;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    key = KeyOf(*session);
    step = session->step;
  }
  if (step == LocalEditStep::UPLOADING && !deps_.running->IsRunning(id)) {
    // Its save-back was cut off (the process that ran it is gone): the copy
    // holds an edit the server may not have, so it is edited and goes back.
    if (Change(session, EditEvent::kEditAgain, Then::kReport, [&](LocalEditInfo& s) { KeptOf(s).unsaved = true; })) {
      step = LocalEditStep::EDITING;
    }
  }
  if (step == LocalEditStep::DOWNLOADING) return Download(kReeditAfterDownload, session, key);
  if (step == LocalEditStep::EDITING) return WatchOnPool(kReeditLocalCopy, session, key);
  return pplx::task_from_result();
}

pplx::task<void> LocalEditSessions::Download(const WatchVariant& variant, const LocalEditInfoPtr& session,
                                            const FileKey& key) {
  if (!FolderIsOurs(session)) return pplx::task_from_result();
  TaskInfoPtr record;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    record = TransferTaskInfo::ForDownload(session->disk, session->remoteId, session->localPath,
                                           session->shareId, false, FileExistsOption::OVERWRITE);
  }
  if (!deps_.running->IsRunning(session->id)) RemoveEarlierPartFiles(*record);
  auto task = deps_.transfers->Download(record);
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    transfers_[record] = Transfer{session};
  }
  task->SetListener(listener_);
  auto self = shared_from_this();
  const WatchVariant* row = &variant;
  return Supervise(session, task->Start().then([self, row, session, key, task](TaskInfoPtr ended) {
    return self->Watch(*row, session, key, ended);
  }));
}

pplx::task<void> LocalEditSessions::WatchOnPool(const WatchVariant& variant, const LocalEditInfoPtr& session,
                                               const FileKey& key) {
  auto self = shared_from_this();
  const WatchVariant* row = &variant;
  return Supervise(session, pplx::create_task([self, row, session, key] {
                              return self->Watch(*row, session, key, nullptr);
                            }).then([] { spdlog::debug(""); }));  // marks the watch's end in a debug log
}

// ---- the editor watch ----

pplx::task<void> LocalEditSessions::Watch(const WatchVariant& variant, const LocalEditInfoPtr& session,
                                         const FileKey& key, const TaskInfoPtr& download) {
  std::string copy;
  uint64_t referenceSize;
  if (variant.afterDownload) {
    // Only a whole copy is edited: a download that stopped short, failed or
    // was cancelled leaves the session with the download's error.
    if (download->state.load() != TransferTaskState::COMPLETED) {
      Change(session, EditEvent::kDownloadFailed, Then::kReport,
             [&](LocalEditInfo& s) { s.error = ErrorOf(*download); });
      return pplx::task_from_result();
    }
    // The copy is here: an error of an earlier download (or of a save
    // refused meanwhile) no longer holds.
    if (!Change(session, EditEvent::kDownloaded, Then::kReportAndSave, [&](LocalEditInfo& s) {
          s.error.clear();
          s.md5 = download->Md5();
        })) {
      return pplx::task_from_result();
    }
    copy = Utf16ToUtf8(download->LocalPath());
    referenceSize = static_cast<uint64_t>(download->totalBytes.load());
  } else {
    std::lock_guard<std::mutex> lock(sessionLock_);
    copy = Utf16ToUtf8(session->localPath);
    referenceSize = session->fileSize;
  }
  const std::optional<bool> changed = EditCopy(variant, session, copy, referenceSize);
  if (!changed) return pplx::task_from_result();
  return SendBack(variant, session, key, copy, *changed);
}

std::optional<bool> LocalEditSessions::EditCopy(const WatchVariant& variant, const LocalEditInfoPtr& session,
                                                const std::string& copy, uint64_t referenceSize) {
  if (!FolderIsOurs(session)) return std::nullopt;
  boost::system::error_code error;
  auto copyMissing = [](LocalEditInfo& s) { s.error = ErrorToken(TransferError::FileNotFound); };
  if (variant.checkCopyFirst && !fs::is_regular_file(copy, error)) {
    Change(session, EditEvent::kNote, Then::kReportAndSave, copyMissing);
    return std::nullopt;
  }

  auto copyGone = [&](const boost::system::error_code& e) -> std::optional<bool> {
    spdlog::error("本地交互 - 无法检查本地文件, code: {}", e.message());
    Change(session, EditEvent::kNote, Then::kReport, copyMissing);
    return std::nullopt;
  };
  const int64_t referenceTime = WriteSeconds(copy, error);
  if (error) return copyGone(error);

  if (!LaunchAndWait(variant, session, copy)) return std::nullopt;

  const uint64_t size = fs::file_size(copy, error);
  if (error) return copyGone(error);
  const int64_t writeTime = WriteSeconds(copy, error);
  if (error) return copyGone(error);
  spdlog::debug("下载完成后的最后写入时间 {}，编辑完成后的最后写入时间 {}", referenceTime, writeTime);

  std::u16string known;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    if (size != referenceSize || writeTime > referenceTime || KeptOf(*session).unsaved) return true;
    known = session->md5;
  }
  // Same size within the same second: only the content tells.
  if (known.empty()) return false;
  try {
    return Utf8ToUtf16(FileMd5Hex(Utf8ToUtf16(copy), static_cast<int64_t>(size))) != known;
  } catch (const std::exception& e) {
    spdlog::error("本地交互 - 无法检查本地文件, code: {}", e.what());
    return true;  // unreadable now: let the upload say what is wrong
  }
}

pplx::task<void> LocalEditSessions::SendBack(const WatchVariant& variant, const LocalEditInfoPtr& session,
                                            const FileKey& key, const std::string& copy, bool changed) {
  if (changed) {
    // The file may have moved on while it was open here: a colleague's
    // version is never replaced unasked. The session stays EDITING with the
    // error and its copy, for save(id, true), remoteSaveAs or localSaveAs.
    FileKey remote;
    int64_t version;
    {
      std::lock_guard<std::mutex> lock(sessionLock_);
      remote = KeyOf(*session);
      version = session->version;
    }
    const std::u16string refused = VersionError(*deps_.service, remote, version);
    if (!refused.empty()) {
      spdlog::error("本地交互 - 未回传 {}: {}", copy, Utf16ToUtf8(refused));
      Change(session, EditEvent::kChangeRefused, Then::kReportAndSave, [&](LocalEditInfo& s) {
        s.modified = true;
        s.error = refused;
        KeptOf(s).unsaved = true;
      });
      return pplx::task_from_result();
    }
  }
  // Stored before the upload starts: a process killed while the copy goes
  // up leaves a row that says an edit is on its way.
  TaskInfoPtr record;
  if (!Change(session, changed ? EditEvent::kCopyChanged : EditEvent::kCopyUnchanged, Then::kReportAndSave,
              [&](LocalEditInfo& s) {
                if (!changed) return;
                s.modified = true;
                KeptOf(s).unsaved = true;
                // Back over the same file, in the folder the server keeps it in.
                record = TransferTaskInfo::ForReupload(Utf8ToUtf16(copy), s.disk, s.remoteParentId, s.remoteId,
                                                       s.fileName, s.shareId, FileExistsOption::OVERWRITE);
              })) {
    return pplx::task_from_result();
  }
  if (changed) {
    spdlog::debug("准备开始上传");
    return Upload(*variant.completion, session, key, record);
  }
  ForgetFileKey(key);
  if (variant.deleteWhenUnchanged) DeleteServerRecord(session->remoteId);
  return pplx::task_from_result();
}

bool LocalEditSessions::LaunchAndWait(const WatchVariant& variant, const LocalEditInfoPtr& session,
                                      const std::string& copy) {
  auto isEditor = [this, session](ProcessId pid) {
    Change(session, EditEvent::kNote, Then::kNothing,
           [pid](LocalEditInfo& s) { s.editorPid = static_cast<uint32_t>(pid); });
  };
  const EditorOutcome outcome = WatchEditor(*deps_.env, copy, variant.editor, isEditor);
  if (outcome == EditorOutcome::kNoApplication || outcome == EditorOutcome::kRefusedExecutable) {
    // The session tells why nothing opened; the copy stays for save-as.
    const std::u16string why = outcome == EditorOutcome::kNoApplication ? kNoApplication : kExecutableRefused;
    Change(session, EditEvent::kNote, Then::kReportAndSave, [&](LocalEditInfo& s) { s.error = why; });
  }
  return outcome == EditorOutcome::kDone;
}

// ---- uploads and their completions ----

pplx::task<void> LocalEditSessions::Upload(const UploadCompletion& completion, const LocalEditInfoPtr& session,
                                          const FileKey& key, const TaskInfoPtr& record) {
  if (!FolderIsOurs(session)) return pplx::task_from_result();
  auto task = deps_.transfers->Upload(record);
  if (completion.sameFile || completion.saveBack) {
    Change(session, EditEvent::kNote, Then::kNothing, [&](LocalEditInfo& s) {
      Kept& kept = KeptOf(s);
      Transfer& transfer = transfers_[record];
      transfer.session = session;
      if (completion.sameFile) transfer.savesAtStart = kept.saves;
      if (completion.saveBack) kept.saveBack = task;
    });
  }
  if (completion.saveBack) task->SetListener(listener_);
  auto self = shared_from_this();
  const UploadCompletion* row = &completion;
  return task->Start().then([self, row, session, key, task](TaskInfoPtr ended) {
    self->Complete(*row, session, key, task, ended);
  });
}

void LocalEditSessions::Complete(const UploadCompletion& completion, const LocalEditInfoPtr& session,
                                 const FileKey& key, const std::shared_ptr<TransferTask>& upload,
                                 const TaskInfoPtr& record) {
  const int32_t state = record->state.load();
  if (completion.saveBack) {
    {
      std::lock_guard<std::mutex> lock(sessionLock_);
      // A later watch or an abort has taken the session from this upload.
      if (KeptOf(*session).saveBack != upload) return;
      if (session->step == LocalEditStep::ABORTED) return;
    }
    if (state == TransferTaskState::CANCELLED) return;
    spdlog::debug("上传结束 state: {}", state);
  }
  const bool completed = state == TransferTaskState::COMPLETED;
  bool overtaken;
  int64_t fileId, shareId;
  std::u16string disk;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    overtaken = Overtaken(record);
    auto transfer = transfers_.find(record);
    if (transfer != transfers_.end()) {
      // The listener may still report a save-back's progress; an upload
      // that reports to nobody is done with.
      if (completion.saveBack) {
        transfer->second.savesAtStart.reset();
      } else {
        transfers_.erase(transfer);
      }
    }
    fileId = session->remoteId;
    shareId = session->shareId;
    disk = session->disk;
  }
  // The server holds this upload, but a later save of the copy was refused,
  // failed or is still on its way: the session goes on as that save left it.
  const bool ends = completed && !overtaken;
  if (completed && overtaken) spdlog::warn("local edit: {} completed, but a later save came after it", completion.name);
  int64_t newVersion = 0;
  bool haveVersion = false;
  if (completed && completion.sameFile) {
    // Our own upload moved the file's version on; a later save must
    // compare with that one, not find a conflict with itself. Only the
    // version our upload made counts: a colleague's change that came after
    // it must show as a conflict at the next save.
    newVersion = record->remoteVersion.load();
    haveVersion = newVersion > 0;
    try {
      if (!haveVersion) {
        const RemoteFileEntry entry = deps_.service->GetFileInfo(fileId, disk, shareId);
        haveVersion = !record->Md5().empty() && entry.md5 == record->Md5();
        if (haveVersion) newVersion = entry.version;
        if (!haveVersion) spdlog::warn("本地交互 - 上传后文件 {} 已被他人修改", fileId);
      }
    } catch (...) {
      spdlog::error("本地交互 - 上传后读取文件信息出错: {}", DetailOf(ReportOf(std::current_exception())));
    }
  }
  Change(session, ends ? EditEvent::kUploaded : EditEvent::kNote, Then::kReportAndSave, [&](LocalEditInfo& s) {
    if (completion.takeSizes) {
      s.fileSize = ByteCount(record->totalBytes.load());
      s.transferredBytes = ByteCount(record->transferredBytes.load());
    }
    if (completed) {
      if (ends && completion.sameFile) KeptOf(s).unsaved = false;
      if (completion.sameFile) {
        if (haveVersion) s.version = newVersion;
        if (!record->Md5().empty()) s.md5 = record->Md5();
      }
    } else if (state != TransferTaskState::CANCELLED) {
      s.error = ErrorOf(*record);
      spdlog::error("本地交互 - {} 上传失败: {}", completion.name, Utf16ToUtf8(s.error));
    }
  });
  if (ends && completion.forgetKey) ForgetFileKey(key);
  if (ends && completion.deleteServerRecord) DeleteServerRecord(fileId);
}

// ---- save, save-as, abort ----

pplx::task<void> LocalEditSessions::Save(const std::u16string& id, bool force) {
  LocalEditInfoPtr session = Session(id);
  if (!session) return pplx::task_from_result();
  FileKey key;
  int64_t version;
  // This save's own verdict: what another thread writes to the session
  // meanwhile does not decide it.
  std::u16string error;
  Change(session, EditEvent::kNote, Then::kNothing, [&](LocalEditInfo& s) {
    ++KeptOf(s).saves;
    // The copy is not whole before its download ends.
    error = s.step == LocalEditStep::DOWNLOADING ? kStillDownloading : u"";
    s.error = error;
    key = KeyOf(s);
    version = s.version;
  });
  if (!force && error.empty()) error = VersionError(*deps_.service, key, version);
  if (!error.empty()) {
    Change(session, EditEvent::kNote, Then::kReportAndSave, [&](LocalEditInfo& s) { s.error = error; });
    return pplx::task_from_result();
  }
  TaskInfoPtr record;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    record = TransferTaskInfo::ForUpload(session->localPath, session->disk, session->remoteParentId,
                                         session->fileName, session->shareId, false, FileExistsOption::OVERWRITE);
  }
  return Supervise(session, Upload(kFinishSave, session, key, record));
}

pplx::task<void> LocalEditSessions::RemoteSaveAs(const RemoteSaveAsRequest& request) {
  LocalEditInfoPtr session = Session(request.id);
  if (!session) return pplx::task_from_result();
  TaskInfoPtr record;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    record = TransferTaskInfo::ForUpload(session->localPath, request.disk, request.folderId, session->fileName,
                                         request.shareId, false, request.fileExistsOption);
  }
  return Supervise(session, Upload(kFinishRemoteSaveAs, session, FileKey{}, record));
}

void LocalEditSessions::LocalSaveAs(const std::u16string& id) {
  LocalEditInfoPtr session = Session(id);
  if (!session) return;
  SaveDialogRequest request;
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    request.suggestedName = Utf16ToUtf8(session->fileName);
    copy = Utf16ToUtf8(session->localPath);
  }
  request.defaultExtension = "txt";
  const SaveDialogResult answer = deps_.env->AskSavePath(request);
  if (answer.status != SaveDialogStatus::kChosen) {
    // The same line on every system, whatever the dialog is, so one search finds it in every log.
    spdlog::error("Call \"GetSaveFileName\" error: {}", answer.errorCode);
    return;
  }
  spdlog::debug("Save as: {}", answer.path);
  const CopyResult copied = deps_.env->CopyFile(copy, answer.path);
  if (copied.ok) {
    Change(session, EditEvent::kSavedLocally, Then::kReportAndSave);
    return;
  }
  spdlog::error("本地交互 - 另存为 {} 失败: {}", answer.path, copied.message);
  Change(session, EditEvent::kNote, Then::kReportAndSave, [](LocalEditInfo& s) { s.error = kCopyFailed; });
}

void LocalEditSessions::Abort(const std::u16string& id) {
  LocalEditInfoPtr session = Session(id);
  if (!session) return;
  std::shared_ptr<TransferTask> upload;
  int64_t fileId = 0;
  Change(session, EditEvent::kAborted, Then::kReportAndSave, [&](LocalEditInfo& s) {
    fileId = s.remoteId;
    upload = std::exchange(KeptOf(s).saveBack, nullptr);
  });
  if (upload) upload->Cancel();
  DeleteServerRecord(fileId);
}

}  // namespace Norvi
