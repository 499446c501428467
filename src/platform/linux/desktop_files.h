// The two desktop calls of local editing that deal with files the user
// names: the save dialog and the copy. Used by the Linux LocalEditEnv.
#pragma once

#include <string>

#include "platform/local_edit_env.h"

namespace Norvi {

// Runs `zenity --file-selection --save --confirm-overwrite` (found on PATH,
// started with an argument vector, never a shell) and waits for it. No
// zenity or no display: kUnavailable; the user closing it: kCancelled.
// A chosen name without an extension gets `defaultExtension` unless a file
// of that name exists already (it was not the name confirmed).
SaveDialogResult AskSavePathWithZenity(const SaveDialogRequest& request);

// Copies through a temporary file beside `to`, renamed over `to` once
// whole; a replaced file keeps its mode, a new one gets 0666 less umask.
CopyResult CopyFileReplacing(const std::string& from, const std::string& to);

}  // namespace Norvi
