// Brings one remote file to a local path: resolves the target by the
// record's file-exists option (Prepare), then asks the service for the
// file's address and size and copies the content in 16 KiB pieces, resuming
// a partial file with a Range request (Run).
//
// Target rules: ABORT and CANCEL fail with "$PathExists" when anything is
// at the target; AUTO_RENAME picks "stem (n).ext" and reserves it by an
// exclusive create; OVERWRITE writes into a hidden partial file beside the
// target (".<record id>.part") that replaces the target only once the whole
// file is written, so a failed download never touches an existing file.
// The other options write the target itself, which the task created.
//
// Thread safety: as TransferTask. A stop or cancel also ends a content
// request that is blocked in a read.
#pragma once

#include <memory>
#include <string>

#include "transfer/transfer_task.h"

namespace Norvi {

class LocalFile;

constexpr size_t kDownloadPieceSize = 16384;

class FileDownloadTask : public TransferTask {
 public:
  FileDownloadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service);
  ~FileDownloadTask() override;

  pplx::task<TaskInfoPtr> Prepare() override;  // ResolveTarget on the pool
  pplx::task<TaskInfoPtr> Run() override;      // DownloadCheck on the pool

  // The Prepare body: only for a record at most PREPARING that has not
  // written any byte yet (a record with transferred bytes owns its file).
  TaskInfoPtr ResolveTarget();
  // The Run body: download check, then the content.
  TaskInfoPtr DownloadCheck();

 private:
  // DownloadCheck's work; DownloadCheck tidies up after it fails.
  TaskInfoPtr Download();
  // The hidden file beside the target that an OVERWRITE download fills.
  std::u16string PartialPath() const;
  bool WritesBeside() const;
  // The file to write from byte 0. `owned`: the target is this task's own
  // (reserved in this run, or holding its counted bytes) and may be cut.
  LocalFile OpenFresh(bool owned);
  // Closes the written file, checking the close, and puts it in place.
  void Commit(LocalFile& file);
  // The service's "errorEmptyFile": an empty file at the target.
  void EmptyFile();
  // The content request from `offset` into `file`; gives the new offset.
  int64_t Fetch(LocalFile& file, const std::u16string& url, int64_t offset);

  bool reserved_ = false;  // ResolveTarget created the target in this run
};

}  // namespace Norvi
