// Uploads a local folder tree into a remote folder. Prepare walks the tree
// breadth first and makes one item per file and sub-folder; Run makes the
// remote root folder, then goes through the items in walk order, making each
// sub-folder remotely and uploading each file with a child FileUploadTask,
// one at a time, sharing this task's cancellation token.
//
// A tree that has items is not walked again (a restart or a restore resumes
// it); a walk that was interrupted is dropped and done again. Each item goes
// into the remote folder its parent has when the item runs. A link that
// leads back to a folder above it is not followed, and an entry that is
// neither a folder nor a regular file fails alone with "$PathIsNotFile".
// An entry whose name is not UTF-8 fails alone with "$InvalidFileName" (its
// path has no UTF-16 form, so the record could only name another file), and
// one that cannot be looked at or listed fails alone with its cause
// ("$PermissionDenied", "$FileNameTooLong", ...); such a folder counts as a
// failed file and the rest of the tree goes on. A root that cannot be
// listed fails the task with its cause.
// A tree that has run before reuses the sub-folders it finds made, and its
// files take their own copies that an earlier run stored (FileUploadTask).
//
// Thread safety: as TransferTask.
#pragma once

#include <memory>

#include "transfer/forwarding_task_listener.h"
#include "transfer/transfer_task.h"

namespace Norvi {

class FolderUploadTask : public TransferTask {
 public:
  FolderUploadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service);
  ~FolderUploadTask() override;

  pplx::task<TaskInfoPtr> Prepare() override;  // ScanLocalFolder when needed
  pplx::task<TaskInfoPtr> Run() override;      // UploadItems

  // The walk. Stops between directories when the token is cancelled, leaving
  // the items found so far CREATED (which marks the walk unfinished).
  TaskInfoPtr ScanLocalFolder();
  // The run over the items.
  TaskInfoPtr UploadItems();

 private:
  bool NeedsScan() const;
  // Drops the items of an unfinished walk, reporting each as REMOVED.
  void DiscardItems();

  std::shared_ptr<ForwardingTaskListener> childListener_;
};

}  // namespace Norvi
