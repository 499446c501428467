// Brings one remote file to a local path: resolves the target by the
// record's file-exists option (Prepare), then asks the service for the
// file's address and size and copies the content in 16 KiB pieces, resuming
// a partial file with a Range request (Run).
//
// The content goes to a hidden part file beside the target that the record
// owns (PartFilePath: named by the record's id, so a later run of the same
// record finds it and nothing else), and takes the target's name only once
// it is whole: OVERWRITE replaces what is there, the other options take the
// name only while it is free (AUTO_RENAME moves on to the next free "stem
// (n).ext"). ABORT and CANCEL fail with "$PathExists" when the name is taken.
//
// A run that may have done the work before (the record ran before, its
// folder run resumes, or the entry was written after the record was made)
// takes an entry at the target that holds the remote file whole as its own
// finished work instead of as a conflict.
//
// Thread safety: as TransferTask. A stop or cancel also ends a content
// request that is blocked in a read.
#pragma once

#include <memory>
#include <string>

#include "transfer/transfer_task.h"

namespace Norvi {

struct DownloadCheckResult;
class RunClaims;

constexpr size_t kDownloadPieceSize = 16384;
// Content requests a run makes that bring no byte past what it held already
// (a reply that ends where the last one did, a whole file sent again for a
// range) before it fails as an HTTP failure.
constexpr int kFruitlessContentRequests = 3;

// The content does not match the file the download check announced: a file
// put together from several replies whose MD5 is not the announced one (the
// remote file changed between them, or the part file kept from an earlier
// run was altered), or a reply that names another size. Nothing is kept.
inline const std::u16string kContentMismatch = u"$ContentMismatch";

// ".<record id>.part" in the folder of the record's local path.
std::u16string PartFilePath(const TransferTaskInfo& record);

// A cancelled or removed download keeps no partial content: removes the
// part file of the record (of a folder: those of its file items) once the
// run that holds `runId` in `claims` has ended, at once when none does, so
// that no writer still has it open. Nothing else is touched; failures are
// logged.
void RemovePartFilesAfterRun(RunClaims& claims, const std::u16string& runId, const TaskInfoPtr& record);

class FileDownloadTask : public TransferTask {
 public:
  FileDownloadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service);
  ~FileDownloadTask() override;

  pplx::task<TaskInfoPtr> Prepare() override;  // ResolveTarget on the pool
  pplx::task<TaskInfoPtr> Run() override;      // DownloadCheck on the pool

  // For the owner, before Start: a child of a folder run that resumes, whose
  // files may be at their targets already.
  void SetResumed(bool resumed) { resumed_ = resumed; }
  // For the owner, before Start: entries written since `since` may be this
  // task's work (by default since its record was made; a folder's child:
  // since the folder task was made, as its item may have been made again).
  void SetWorkSince(TimePoint since) { workSince_ = since; }

  // The Prepare body: tests the target of a record at most PREPARING.
  TaskInfoPtr ResolveTarget();
  // The Run body: download check, then the content. A local file failure
  // ends it with LocalErrorToken's text and without the part file.
  TaskInfoPtr DownloadCheck();

 private:
  enum class Claim { Free, Own, Taken, Undecided };

  TaskInfoPtr Download();
  bool WritesOver() const;  // OVERWRITE
  // Walks the target's names as the option allows. Without `answer` an entry
  // that may be this task's earlier work stays Undecided.
  Claim ClaimTarget(const DownloadCheckResult* answer);
  bool MayBeOwn(const std::u16string& path) const;
  // The next name of AUTO_RENAME's walk, from the name it started at.
  void NextName();
  // The whole file is at the target: counts complete, no part file left.
  void Finish(int64_t size);
  // Moves the whole (closed) part file to its name; false when ABORT or
  // CANCEL find the name taken after all.
  bool Commit();
  // The service's "errorEmptyFile": an empty file at the target.
  void EmptyFile();
  // The content from `offset` into the part file, in as many requests as
  // replies end early; gives the new offset, and in `*oneReply` whether the
  // bytes up to it came in the last reply alone. Fails as an HTTP failure
  // after kFruitlessContentRequests requests without progress.
  int64_t Fetch(const std::u16string& part, const std::u16string& url, int64_t offset,
                bool* oneReply);
  // One content request from `*at` into the part file, which it opens once
  // the reply is accepted and closes; moves `*at` to the end of what came
  // and gives the offset the reply's bytes started at (0 when it sent the
  // whole file). A 206 from elsewhere than `*at` is not used: `*at` becomes
  // 0, so that the next request asks for the whole file.
  int64_t FetchOnce(const std::u16string& part, const std::u16string& url, int64_t* at);
  // Holds a file put together from more than one reply against the MD5 the
  // check announced, when it announced one.
  void CheckAssembled(const std::u16string& part, const std::u16string& md5);
  [[noreturn]] void FailMismatch(const std::u16string& part, const std::string& why);
  void FailPathExists();

  bool resumed_ = false;
  bool ranBefore_ = false;
  TimePoint workSince_;
  // AUTO_RENAME's walk: the name it started at and the next number.
  std::string stem_;
  std::string extension_;
  int32_t nextNumber_ = 0;
};

}  // namespace Norvi
