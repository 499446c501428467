// Desktop entries (freedesktop.org's desktop entry format, version 1.5):
// the keys of the [Desktop Entry] group that launching needs, and the Exec
// line turned into an argument vector for one file, never into shell text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Norvi {

struct DesktopEntry {
  std::string path;     // the file it was read from
  std::string type;     // Type=
  std::string name;     // Name= (untranslated)
  std::string icon;     // Icon=
  std::string exec;     // Exec=, string escapes already undone
  std::string tryExec;  // TryExec=
  std::vector<std::string> mimeTypes;  // MimeType=
  bool hidden = false;     // Hidden=true: as if it did not exist
  bool terminal = false;   // Terminal=true
};

// Reads the [Desktop Entry] group; nullopt when the file cannot be read or
// has no such group.
std::optional<DesktopEntry> ReadDesktopEntry(const std::string& path);

// Undoes the escapes of a string value: \s \n \t \r \\ (an unknown escape
// keeps its backslash).
std::string UnescapeStringValue(const std::string& value);

// The Exec line as arguments, with the field codes expanded for one local
// file: %f %F %u %U give the file (a path, not a URI: every program that
// takes URIs takes absolute paths too), %i gives "--icon" and the Icon when
// there is one, %c the Name, %k the entry's path, %% a percent sign; the
// deprecated %d %D %n %N %v %m vanish. Without a file code the file is
// appended as the last argument. Double-quoted arguments follow the format's
// quoting (\" \` \$ \\ inside quotes). nullopt for a line that breaks the
// rules: an unclosed quote, an unknown field code, a reserved character
// outside quotes, more than one file code, or no program.
std::optional<std::vector<std::string>> ExpandExec(const DesktopEntry& entry, const std::string& file);

}  // namespace Norvi
