// The XDG base directories that association lookups read, taken from the
// environment once per lookup so that a caller (or a test) that points
// XDG_CONFIG_HOME or XDG_DATA_HOME elsewhere is seen at the next call.
#pragma once

#include <string>
#include <vector>

namespace Norvi {

struct XdgDirs {
  std::string configHome;               // $XDG_CONFIG_HOME or ~/.config
  std::vector<std::string> configDirs;  // $XDG_CONFIG_DIRS or /etc/xdg
  std::string dataHome;                 // $XDG_DATA_HOME or ~/.local/share
  std::vector<std::string> dataDirs;    // $XDG_DATA_DIRS or /usr/local/share:/usr/share
  std::vector<std::string> desktops;    // $XDG_CURRENT_DESKTOP, lower-cased, in order
  std::string home;                     // $HOME, or the user's home folder from the password file
  // The user's documents folder: $XDG_DOCUMENTS_DIR, or its line in
  // configHome's user-dirs.dirs; "" when neither names one.
  std::string documents;

  static XdgDirs FromEnvironment();

  // dataHome, then dataDirs: the search order of every data lookup.
  std::vector<std::string> AllDataDirs() const;
};

// Where a save dialog starts: the documents folder when it exists, else
// the home folder.
std::string SaveDialogFolder(const XdgDirs& dirs);

// Splits on ':' and drops empty and relative entries, which the base
// directory rules say to ignore.
std::vector<std::string> SplitSearchPath(const std::string& value);

}  // namespace Norvi
