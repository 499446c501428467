/*
 * Works out the user's base directories from the environment, with fallbacks for what is unset or
 * not absolute. FromEnvironment fills the fields in order of need: the home folder first, then the
 * configuration folder built on it, then the documents folder, which may come from a file in the
 * latter. SaveDialogFolder then picks an existing starting folder from the result.
 */
#include "platform/linux/xdg_dirs.h"

#include <algorithm>
#include <cctype>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Norvi {
namespace {

// A relative value is treated like an unset one.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return fallback;
  return value;
}

// The result is always absolute: without a usable $HOME or password entry it is "/".
std::string Home() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/' ? entry->pw_dir : "/";
}

// The XDG_DOCUMENTS_DIR line of user-dirs.dirs: a quoted absolute path or
// "$HOME/..." (the only forms the file allows).
std::string DocumentsFromUserDirs(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(in, line)) {
    // The key has to start the line, so commented-out entries are passed over. The first match
    // decides, even when its value turns out unusable.
    if (line.compare(0, key.size(), key) != 0) continue;
    const size_t end = line.find('"', key.size());
    if (end == std::string::npos) return "";
    std::string value = line.substr(key.size(), end - key.size());
    // With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs": the five characters of "$HOME" are
    // cut and the slash after them stays.
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    return !value.empty() && value[0] == '/' ? value : "";
  }
  return "";
}

}  // namespace

std::vector<std::string> SplitSearchPath(const std::string& value) {
  std::vector<std::string> parts;
  std::stringstream stream(value);
  std::string part;
  // "/a::b:/c" gives "/a" and "/c".
  while (std::getline(stream, part, ':')) {
    if (!part.empty() && part[0] == '/') parts.push_back(part);
  }
  return parts;
}

XdgDirs XdgDirs::FromEnvironment() {
  XdgDirs dirs;
  dirs.home = Home();
  dirs.configHome = EnvOr("XDG_CONFIG_HOME", dirs.home + "/.config");
  dirs.documents = EnvOr("XDG_DOCUMENTS_DIR", DocumentsFromUserDirs(dirs.configHome + "/user-dirs.dirs", dirs.home));
  dirs.dataHome = EnvOr("XDG_DATA_HOME", dirs.home + "/.local/share");
  const char* configDirs = std::getenv("XDG_CONFIG_DIRS");
  dirs.configDirs = SplitSearchPath(configDirs != nullptr ? configDirs : "");
  // Tested after the split, so a variable holding only relative entries also gets the default.
  if (dirs.configDirs.empty()) dirs.configDirs = {"/etc/xdg"};
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  dirs.dataDirs = SplitSearchPath(dataDirs != nullptr ? dataDirs : "");
  if (dirs.dataDirs.empty()) dirs.dataDirs = {"/usr/local/share", "/usr/share"};
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  std::stringstream stream(desktops != nullptr ? desktops : "");
  std::string desktop;
  while (std::getline(stream, desktop, ':')) {
    if (desktop.empty()) continue;
    // "ubuntu:GNOME" gives "ubuntu" and "gnome". The unsigned char parameter matters because
    // tolower is undefined for negative values.
    std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    dirs.desktops.push_back(desktop);
  }
  return dirs;
}

std::string SaveDialogFolder(const XdgDirs& dirs) {
  struct stat info;
  // stat follows symbolic links, so a link to a folder is accepted; a plain file of that name is
  // not.
  if (!dirs.documents.empty() && stat(dirs.documents.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return dirs.documents;
  }
  return dirs.home;
}

std::vector<std::string> XdgDirs::AllDataDirs() const {
  std::vector<std::string> all{dataHome};
  all.insert(all.end(), dataDirs.begin(), dataDirs.end());
  return all;
}

}  // namespace Norvi
