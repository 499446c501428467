/*
 * Chooses the program for a file in steps that each end the search on failure: MIME type, refusal
 * of files that would run, default application, Exec line, program on the search path. The caller
 * reads the outcome from the status, with a message unless a program was found.
 */
#include "platform/linux/association.h"

#include "platform/linux/executable_check.h"
#include "platform/linux/mime_apps.h"
#include "platform/linux/mime_type.h"
#include "platform/linux/process.h"

namespace Norvi {

Association FindAssociation(const std::string& file, const XdgDirs& dirs, const std::string& searchPath) {
  using Status = Association::Status;
  Association result;
  MimeDatabase mime(dirs);
  result.mimeType = mime.TypeOfFile(file);
  if (result.mimeType.empty()) {
    result.status = Status::kUnreadable;
    result.message = "cannot examine " + file;
    return result;
  }
  // Asked before any association is sought, so such a file is refused even when a program is
  // registered for its type.
  std::string reason = ReasonFileWouldRun(file, result.mimeType, mime);
  if (!reason.empty()) {
    result.status = Status::kRefusedExecutable;
    result.message = reason;
    return result;
  }
  auto entry = DefaultApplication(result.mimeType, mime, dirs);
  if (!entry) {
    result.status = Status::kNoAssociation;
    result.message = "no application is associated with " + result.mimeType;
    return result;
  }
  // From here on an entry exists, so the two failures below set only their message and share this
  // status.
  result.status = Status::kUnusable;
  auto arguments = ExpandExec(*entry, file);
  if (!arguments) {
    result.message = "malformed Exec line in " + entry->path;
    return result;
  }
  if (entry->terminal) {
    // A terminal program needs a terminal window of its own.
    arguments->insert(arguments->begin(), {"x-terminal-emulator", "-e"});
  }
  // For a terminal entry this looks up x-terminal-emulator, which now stands first.
  result.program = ResolveProgram((*arguments)[0], searchPath);
  if (result.program.empty()) {
    result.message = "program " + (*arguments)[0] + " of " + entry->path + " not found";
    return result;
  }
  // An entry whose program is the file itself (Exec=%f) would run it.
  if (result.program == RealPath(file)) {
    result.status = Status::kRefusedExecutable;
    result.message = "the associated program would run the file itself";
    return result;
  }
  result.arguments = std::move(*arguments);
  result.status = Status::kFound;
  return result;
}

}  // namespace Norvi
