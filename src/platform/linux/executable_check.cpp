/*
 * Decides whether opening a file would execute it, from the file's mode, its first bytes, its name
 * and its MIME type. The checks run in that order and the first that applies gives the reason; an
 * empty string means that none did. The content is looked at apart from the type, so a script
 * named notes.txt is still caught by its "#!".
 */
#include "platform/linux/executable_check.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/linux/mime_type.h"

namespace Norvi {
namespace {

// Types whose usual handler executes the file. Scripts (shell, Python,
// Perl, ...) and AppImages are subclasses of application/x-executable.
const char* const kExecutableTypes[] = {
    "application/x-executable",         "application/x-sharedlib",
    "application/x-pie-executable",     "application/x-desktop",
    "application/x-ms-dos-executable",  "application/x-msdownload",
    "application/vnd.microsoft.portable-executable", "application/x-msi",
    "application/x-ms-shortcut",        "application/x-java-archive",
    "application/x-java-jnlp-file",     "application/x-shellscript",
    "application/vnd.flatpak.ref",      "application/vnd.flatpak",
    "application/x-deb",                "application/x-rpm",
};

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string ReasonFileWouldRun(const std::string& path, const std::string& mimeType, const MimeDatabase& mime) {
  struct stat info;
  // One exec bit is enough, whoever it is for: mode 0645 counts because others may execute the
  // file.
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    return "the file has an exec bit";
  }
  char head[4] = {0, 0, 0, 0};
  std::ifstream in(path, std::ios::binary);
  // A file shorter than four bytes makes the read fail but still leaves its bytes in head, so
  // gcount tells how many may be compared; a file of just "#!" counts 2 and is found to be a
  // script.
  in.read(head, sizeof head);
  if (in.gcount() >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    return "the file is an ELF program";
  }
  if (in.gcount() >= 2 && head[0] == '#' && head[1] == '!') return "the file is a script (#!)";
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of UTF-8 names can be.
  for (char c : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (EndsWith(lower, ".desktop")) return "the file is a desktop entry";
  for (const char* type : kExecutableTypes) {
    if (!mimeType.empty() && mime.IsA(mimeType, type)) return "the file's type " + mimeType + " is run as a program";
  }
  return "";
}

}  // namespace Norvi
