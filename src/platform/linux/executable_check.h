// Downloaded code is never run: whether opening a file in its associated
// program would run it as a program instead.
#pragma once

#include <string>

namespace Norvi {

class MimeDatabase;

// "" when the file may be opened as a document; otherwise the reason: an
// exec bit, an ELF image, a "#!" script, a desktop entry, or a MIME type
// (`mimeType`, or one of its parents) of programs, scripts, installers or
// launchers, which their associated program would execute.
std::string ReasonFileWouldRun(const std::string& path, const std::string& mimeType, const MimeDatabase& mime);

}  // namespace Norvi
