#include "platform/linux/mime_apps.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/linux/mime_type.h"
#include "platform/linux/process.h"

namespace Norvi {
namespace {

struct MimeAppsList {
  std::vector<std::string> defaults, added, removed;
};

std::vector<std::string> SplitIds(const std::string& value) {
  std::vector<std::string> ids;
  std::stringstream stream(value);
  std::string id;
  while (std::getline(stream, id, ';')) {
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
    size_t start = id.find_first_not_of(" \t");
    if (start != std::string::npos) ids.push_back(id.substr(start));
  }
  return ids;
}

MimeAppsList ReadList(const std::string& file, const std::string& mimeType) {
  MimeAppsList list;
  std::ifstream in(file);
  std::string line;
  std::vector<std::string>* group = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      group = line == "[Default Applications]" ? &list.defaults
              : line == "[Added Associations]" ? &list.added
              : line == "[Removed Associations]" ? &list.removed
                                                  : nullptr;
      continue;
    }
    size_t equals = line.find('=');
    if (group == nullptr || equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (key != mimeType) continue;
    for (auto& id : SplitIds(line.substr(equals + 1))) group->push_back(id);
  }
  return list;
}

bool Contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Every desktop ID below one applications folder, with the entries of
// subfolders named prefix-name.desktop.
void CollectIds(const std::string& folder, const std::string& prefix, std::vector<std::pair<std::string, std::string>>& ids,
                int depth) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = folder + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (depth < 8) CollectIds(path, prefix + name + "-", ids, depth + 1);
    } else if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) {
      ids.emplace_back(prefix + name, path);
    }
  }
}

// TryExec names a program that must be installed for the entry to count.
bool Usable(const std::optional<DesktopEntry>& entry) {
  if (!entry || entry->hidden || entry->type != "Application" || entry->exec.empty()) return false;
  const char* path = std::getenv("PATH");
  return entry->tryExec.empty() || !ResolveProgram(entry->tryExec, path != nullptr ? path : "").empty();
}

// "a-b-c.desktop" is a-b-c.desktop, a/b-c.desktop, a-b/c.desktop or
// a/b/c.desktop below `folder`; only folders that exist are looked into.
std::optional<DesktopEntry> ReadEntryOfId(const std::string& folder, const std::string& id) {
  if (auto entry = ReadDesktopEntry(folder + "/" + id)) return entry;
  for (size_t dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1)) {
    std::string sub = folder + "/" + id.substr(0, dash);
    struct stat info;
    if (stat(sub.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (auto entry = ReadEntryOfId(sub, id.substr(dash + 1))) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> MimeAppsListFiles(const XdgDirs& dirs) {
  std::vector<std::string> folders{dirs.configHome};
  folders.insert(folders.end(), dirs.configDirs.begin(), dirs.configDirs.end());
  for (const auto& data : dirs.AllDataDirs()) folders.push_back(data + "/applications");
  std::vector<std::string> files;
  for (const auto& folder : folders) {
    for (const auto& desktop : dirs.desktops) files.push_back(folder + "/" + desktop + "-mimeapps.list");
    files.push_back(folder + "/mimeapps.list");
  }
  return files;
}

std::optional<DesktopEntry> FindDesktopEntry(const std::string& desktopId, const XdgDirs& dirs) {
  for (const auto& data : dirs.AllDataDirs()) {
    auto entry = ReadEntryOfId(data + "/applications", desktopId);
    // The first folder that has the ID decides, even when it hides it.
    if (entry) return Usable(entry) ? entry : std::nullopt;
  }
  return std::nullopt;
}

std::optional<DesktopEntry> DefaultApplicationForType(const std::string& mimeType, const XdgDirs& dirs) {
  std::vector<MimeAppsList> lists;
  for (const auto& file : MimeAppsListFiles(dirs)) lists.push_back(ReadList(file, mimeType));

  for (const auto& list : lists) {
    for (const auto& id : list.defaults) {
      if (auto entry = FindDesktopEntry(id, dirs)) return entry;
    }
  }
  std::vector<std::string> removed;
  for (const auto& list : lists) {
    removed.insert(removed.end(), list.removed.begin(), list.removed.end());
    for (const auto& id : list.added) {
      if (Contains(removed, id)) continue;
      if (auto entry = FindDesktopEntry(id, dirs)) return entry;
    }
  }
  std::set<std::string> seen;
  for (const auto& data : dirs.AllDataDirs()) {
    std::vector<std::pair<std::string, std::string>> ids;
    CollectIds(data + "/applications", "", ids, 0);
    for (const auto& [id, path] : ids) {
      if (!seen.insert(id).second || Contains(removed, id)) continue;
      auto entry = ReadDesktopEntry(path);
      if (Usable(entry) && Contains(entry->mimeTypes, mimeType)) return entry;
    }
  }
  return std::nullopt;
}

std::optional<DesktopEntry> DefaultApplication(const std::string& mimeType, const MimeDatabase& mime,
                                               const XdgDirs& dirs) {
  for (const auto& type : mime.TypeAndAncestors(mimeType)) {
    if (auto entry = DefaultApplicationForType(type, dirs)) return entry;
  }
  return std::nullopt;
}

}  // namespace Norvi
