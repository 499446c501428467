// The edit sessions of one RemoteDisk: a remote file opened in a local
// program, watched until the user is done, and saved back, saved under
// another name here, or uploaded into another folder.
//
// Ownership: always made by Create (a shared pointer). Everything a session
// starts (downloads, editor watches, uploads and their completions) holds
// the object by shared pointer, so it lives until the last of them ends,
// whatever happens to the JavaScript object in front of it; the listener
// that transfers report to holds it weakly. The owner says when it goes
// (Disown); Finished then tells when the last report has been queued.
//
// Threads: the methods are for the JavaScript thread (Open, Save and Abort
// wait for the service there; LocalSaveAs waits for the user). Watches run
// on the growing task pool and block their thread while the user edits;
// completions run there too. `sessionLock_` guards the tables and the
// fields of every session in them, held for the access alone (never across
// a service call, a wait, a task start or QueueReport); `reportMutex_`
// guards the pending reports. The two are never held together. The store
// is called with `sessionLock_` held (its own lock comes second).
//
// State: a session is its record, its step (edit_steps.h says what moves
// it) and what this object keeps beside it (Kept). Every change of a
// session's record, step and Kept state goes through Change, which also
// reports and saves it; only the making of a session, its file key's
// release and the table of transfers are written under the lock directly.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pplx/pplxtasks.h>

#include "localedit/edit_backend.h"
#include "localedit/edit_steps.h"
#include "localedit/running_edits.h"
#include "platform/local_edit_env.h"
#include "storage/local_edit_info.h"
#include "storage/local_edit_store.h"
#include "transfer/task_listener.h"

namespace Norvi {

// Error texts of ours (the others come from the service and the transfers).
inline const std::u16string kStillDownloading = u"$StillDownloading";  // save before the copy is here
inline const std::u16string kCopyFailed = u"$CopyFailed";              // localSaveAs could not copy
inline const std::u16string kNoApplication = u"$NoApplication";        // no program opens this type
// The session's folder is no longer the private directory it made.
inline const std::u16string kEditFolderChanged = u"$EditFolderChanged";

// A remote file as `open` names it.
struct FileKey {
  std::u16string disk;
  int64_t fileId = 0;
  int64_t folderId = 0;
  int64_t shareId = 0;
};

// The values of one status report, copied from a session.
struct EditReport {
  std::u16string id;
  std::u16string fileName;
  uint64_t size = 0;
  int32_t step = 0;
  uint64_t transferredBytes = 0;
  std::u16string disk;
  int64_t folderId = 0;
  int64_t fileId = 0;
  int64_t shareId = 0;
  bool modified = false;
  std::u16string error;  // empty: none
  TimePoint createdAt;
};

struct RemoteSaveAsRequest {
  std::u16string id;
  int64_t folderId = 0;
  std::u16string disk;
  int64_t shareId = 0;
  int32_t fileExistsOption = 0;  // FileExistsOption
};

struct LocalEditDeps {
  std::shared_ptr<LocalEditEnv> env;
  LocalEditStore* store = nullptr;  // outlives the sessions (the process-wide store does)
  std::shared_ptr<EditService> service;
  std::shared_ptr<TransferFactory> transfers;
  // The process's table of sessions being run; the addon hands every
  // sessions object its one. Left as it is, the object has one of its own.
  std::shared_ptr<RunningEdits> running = std::make_shared<RunningEdits>();
};

// The rows that drive the editor watch and the upload completions.
struct WatchVariant;
struct UploadCompletion;

class LocalEditSessions : public std::enable_shared_from_this<LocalEditSessions> {
 public:
  // Loads every stored session; `tempDir` is the absolute root of the
  // copies (each session gets a folder of its own in it).
  static std::shared_ptr<LocalEditSessions> Create(LocalEditDeps deps, std::u16string tempDir);
  ~LocalEditSessions();

  LocalEditSessions(const LocalEditSessions&) = delete;
  LocalEditSessions& operator=(const LocalEditSessions&) = delete;

  // The methods that start work return it: a task that ends when all of it
  // (download, watch, upload, completion) has ended, never with an
  // exception. Nobody has to wait for it; tests do. An unknown id changes
  // nothing and gives a task that has ended.
  pplx::task<void> Open(const FileKey& key);
  pplx::task<void> Reopen(const std::u16string& id);
  pplx::task<void> Save(const std::u16string& id, bool force);
  pplx::task<void> RemoteSaveAs(const RemoteSaveAsRequest& request);
  void LocalSaveAs(const std::u16string& id);
  void Abort(const std::u16string& id);

  // The sessions not yet COMPLETED or ABORTED, newest first: the values of
  // this object's sessions, stored values for the others. A session that
  // nothing in this process runs and has no error shows "$TaskInterrupt".
  std::vector<EditReport> History();
  // The reports queued since the last call, one per session, in id order,
  // with the sessions' values now.
  std::vector<EditReport> TakeReports();

  // The owner (the JavaScript object) is gone. Thread-safe; no lock.
  void Disown();
  // Disowned and no work of its own runs any more: nothing will queue a
  // report again. Thread-safe.
  bool Finished() const;

  // For tests.
  std::optional<EditReport> Find(const std::u16string& id);
  bool HasKey(const FileKey& key);

 private:
  class Listener;

  explicit LocalEditSessions(LocalEditDeps deps, std::u16string tempDir);

  // What follows a change of a session.
  enum class Then { kNothing, kReport, kReportAndSave };
  using Edit = std::function<void(LocalEditInfo&)>;
  // The one way a session changes. Under sessionLock_: when `event` applies
  // to the session's step (StepAfter), moves the step there and runs `edit`
  // on the session's fields and the tables; with kReportAndSave the store's
  // update follows in the same hold. Then, without the lock, queues the
  // report and flushes the store as `then` says. Gives whether the change
  // was made. `edit` runs with sessionLock_ held: no service call, wait,
  // task start or report in it.
  // REQUIRES: sessionLock_ not held.
  bool Change(const LocalEditInfoPtr& session, EditEvent event, Then then, const Edit& edit = nullptr);
  // The same, with the event chosen under sessionLock_ from the session and
  // the tables as they are then.
  bool Change(const LocalEditInfoPtr& session, const std::function<EditEvent()>& choose, Then then,
              const Edit& edit = nullptr);

  LocalEditInfoPtr Session(const std::u16string& id);
  void QueueReport(const LocalEditInfoPtr& session);
  // The session that open of `key` finds gives that hold up.
  void ForgetFileKey(const FileKey& key);
  void DeleteServerRecord(int64_t fileId);
  void OnTransferChanged(const TaskInfoPtr& record);

  // Null when no session could start; the failure is then reported under
  // a session of its own that nothing keeps.
  LocalEditInfoPtr NewSession(const FileKey& key);
  // Whether the session's folder is still the private directory it made;
  // when not, the session fails with kEditFolderChanged (reported, saved).
  bool FolderIsOurs(const LocalEditInfoPtr& session);
  pplx::task<void> Download(const WatchVariant& variant, const LocalEditInfoPtr& session, const FileKey& key);
  pplx::task<void> WatchOnPool(const WatchVariant& variant, const LocalEditInfoPtr& session, const FileKey& key);
  // The editor watch; `download` is the ended download for the variants
  // that follow one.
  pplx::task<void> Watch(const WatchVariant& variant, const LocalEditInfoPtr& session, const FileKey& key,
                         const TaskInfoPtr& download);
  // Checks the session's folder and copy, runs the editor watch on it and
  // tells whether the copy changed; nullopt when the watch ends there (the
  // session then says why, if there is something to say).
  std::optional<bool> EditCopy(const WatchVariant& variant, const LocalEditInfoPtr& session, const std::string& copy,
                               uint64_t referenceSize);
  // After the edit: the changed copy goes back over the file (unless the
  // file moved on at the server), an unchanged one completes the session.
  pplx::task<void> SendBack(const WatchVariant& variant, const LocalEditInfoPtr& session, const FileKey& key,
                            const std::string& copy, bool changed);
  // The editor watch proper (WatchEditor); false when no editor ran.
  bool LaunchAndWait(const WatchVariant& variant, const LocalEditInfoPtr& session, const std::string& copy);
  pplx::task<void> Upload(const UploadCompletion& completion, const LocalEditInfoPtr& session, const FileKey& key,
                          const TaskInfoPtr& record);
  void Complete(const UploadCompletion& completion, const LocalEditInfoPtr& session, const FileKey& key,
                const std::shared_ptr<TransferTask>& upload, const TaskInfoPtr& record);
  // Counts the session as run by this process while `work` runs, and takes
  // whatever exception it ends with: logged, and "$UnknownError" on the
  // session unless it has an error already.
  pplx::task<void> Supervise(const LocalEditInfoPtr& session, pplx::task<void> work);

  const LocalEditDeps deps_;
  std::atomic<bool> disowned_{false};
  std::atomic<int> inFlight_{0};  // work started by Supervise that has not ended
  const std::u16string tempDir_;
  std::shared_ptr<Listener> listener_;

  std::mutex reportMutex_;
  std::map<std::u16string, LocalEditInfoPtr> pendingReports_;

  // A session as this object holds it: the record, and what this process
  // knows of it besides.
  struct Kept {
    LocalEditInfoPtr info;
    // Open of this file finds the session (the newest one of the file),
    // until an upload completes it.
    std::optional<FileKey> key;
    std::shared_ptr<TransferTask> saveBack;  // its current save-back upload; a cancel or a new watch takes it
    bool unsaved = false;                    // the copy changed since its last completed upload
    uint64_t saves = 0;                      // calls of Save
  };
  // A transfer this object started for a session: a download, or an upload
  // over the session's file.
  struct Transfer {
    LocalEditInfoPtr session;
    // The session's saves when the upload began, until it ends: an upload
    // that a later save followed does not end the session, since that
    // save's outcome is the one that counts.
    std::optional<uint64_t> savesAtStart;
  };
  // REQUIRES: sessionLock_ held. The session must be one of sessions_.
  Kept& KeptOf(const LocalEditInfo& session);
  // REQUIRES: sessionLock_ held. The session that open of `key` finds, if any.
  Kept* HolderOf(const FileKey& key);
  // REQUIRES: sessionLock_ held. Whether a save of the session came after
  // this upload began.
  bool Overtaken(const TaskInfoPtr& record) const;

  std::mutex sessionLock_;
  std::map<std::u16string, Kept> sessions_;  // every session loaded or opened; none is removed
  std::map<TaskInfoPtr, Transfer> transfers_;
};

}  // namespace Norvi
