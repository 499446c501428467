#include "platform/linux/xdg_dirs.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace Norvi {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return fallback;
  return value;
}

std::string Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "/";
}

}  // namespace

std::vector<std::string> SplitSearchPath(const std::string& value) {
  std::vector<std::string> parts;
  std::stringstream stream(value);
  std::string part;
  while (std::getline(stream, part, ':')) {
    if (!part.empty() && part[0] == '/') parts.push_back(part);
  }
  return parts;
}

XdgDirs XdgDirs::FromEnvironment() {
  XdgDirs dirs;
  dirs.configHome = EnvOr("XDG_CONFIG_HOME", Home() + "/.config");
  dirs.dataHome = EnvOr("XDG_DATA_HOME", Home() + "/.local/share");
  const char* configDirs = std::getenv("XDG_CONFIG_DIRS");
  dirs.configDirs = SplitSearchPath(configDirs != nullptr ? configDirs : "");
  if (dirs.configDirs.empty()) dirs.configDirs = {"/etc/xdg"};
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  dirs.dataDirs = SplitSearchPath(dataDirs != nullptr ? dataDirs : "");
  if (dirs.dataDirs.empty()) dirs.dataDirs = {"/usr/local/share", "/usr/share"};
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  std::stringstream stream(desktops != nullptr ? desktops : "");
  std::string desktop;
  while (std::getline(stream, desktop, ':')) {
    if (desktop.empty()) continue;
    std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    dirs.desktops.push_back(desktop);
  }
  return dirs;
}

std::vector<std::string> XdgDirs::AllDataDirs() const {
  std::vector<std::string> all{dataHome};
  all.insert(all.end(), dataDirs.begin(), dataDirs.end());
  return all;
}

}  // namespace Norvi
