// The counters and failed list of a folder task, derived from its items.
#pragma once

#include "transfer/transfer_task_info.h"

namespace Norvi {

// Sets the root's files, totalBytes, completedFiles, transferredBytes and
// failedFiles, and its failedItems list, from its file items (and the
// folder items that failed, which count as failed files) as they stand:
// a run starts from counts that agree with its lists, however earlier runs,
// item methods or a restore left them. Not for a root whose items are being
// added at the same time. Takes the root's listLock itself.
void RecountFromItems(TransferTaskInfo& root);

// An item of a walk that fails alone, before it is reached: it counts as a
// failed file.
void FailAlone(TransferTaskInfo& item, const std::u16string& error);

}  // namespace Norvi
