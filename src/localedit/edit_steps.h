// The steps of an edit session and what moves them. Every change of a
// session names the event it is; this table alone says which step the
// session is in afterwards, or that the change does not apply to a session
// in its step (then nothing of it is made).
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <optional>

#include "storage/local_edit_info.h"

namespace Norvi {

enum class EditEvent {
  kDownloaded,      // the download ended with the whole copy: it is edited
  kDownloadFailed,  // the download ended short of the whole copy
  kCopyChanged,     // the editor is done with a changed copy: it goes back
  kCopyUnchanged,   // the editor is done and the copy is as it came
  kChangeRefused,   // the editor is done, but the file moved on at the server
  kUploaded,        // an upload of the copy completed, and no later save overtook it
  kEditAgain,       // the copy's upload was cancelled or cut off: it is edited again
  kSavedLocally,    // the copy was saved under another name on this machine
  kAborted,         // the user gave the session up
  kNote,            // an error, the sizes, the editor, the tables: the step stays
};

// The step a session in step `from` is in after `event`; nullopt when the
// event does not apply to it. A stored step this table does not know
// counts as EDITING, but stays as it is wherever EDITING would.
std::optional<int32_t> StepAfter(EditEvent event, int32_t from);

}  // namespace Norvi
