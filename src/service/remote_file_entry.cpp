#include "service/remote_file_entry.h"

#include "service/json_fields.h"
#include "base/text.h"

namespace Norvi {

namespace J = JsonFields;

namespace {

// The keys a reply's entry has beyond those every entry has. A reply's keys
// are read in this order: type, fileId, parentId, name, size, [path],
// fullPath, [version], folder, [fileCount], [md5]; the first bad one
// decides the error.
struct EntryKeys {
  bool path;
  bool versionAndCount;  // "version" and "fileCount"
  enum class Md5 { None, OfFiles, WhenText } md5;
  bool dto;              // the reply's "data" kept as JSON text
};

const EntryKeys kFileInfo{true, true, EntryKeys::Md5::OfFiles, false};
const EntryKeys kFolderEntry{true, false, EntryKeys::Md5::None, true};
const EntryKeys kListedEntry{true, false, EntryKeys::Md5::WhenText, false};
const EntryKeys kFileEntry{false, false, EntryKeys::Md5::None, true};

RemoteFileEntry ParseEntry(const web::json::value& data, const EntryKeys& keys) {
  const web::json::object& object = J::AsObject(data);
  RemoteFileEntry entry;
  entry.type = J::String(object, "type");
  entry.fileId = J::Int64(object, "fileId");
  entry.parentId = J::Int64(object, "parentId");
  entry.name = J::String(object, "name");
  entry.size = J::Int64(object, "size");
  if (keys.path) entry.path = J::String(object, "path");
  entry.fullPath = J::String(object, "fullPath");
  if (keys.versionAndCount) entry.version = J::Int64(object, "version");
  entry.folder = J::Bool(object, "folder");
  if (keys.versionAndCount) entry.fileCount = J::Uint64(object, "fileCount");
  if (keys.md5 == EntryKeys::Md5::OfFiles && !entry.folder) entry.md5 = J::String(object, "md5");
  if (keys.md5 == EntryKeys::Md5::WhenText) {
    auto md5 = object.find("md5");
    if (md5 != object.end() && md5->second.is_string()) entry.md5 = Utf8ToUtf16(md5->second.as_string());
  }
  if (keys.dto) entry.dto = Utf8ToUtf16(data.serialize());
  return entry;
}

}  // namespace

RemoteFileEntry ParseFileInfo(web::json::value data) { return ParseEntry(data, kFileInfo); }

RemoteFileEntry ParseFolderEntry(web::json::value data) { return ParseEntry(data, kFolderEntry); }

std::vector<RemoteFileEntry> ParseFileList(web::json::value data) {
  const web::json::array& files = J::Array(J::AsObject(data), "files");
  std::vector<RemoteFileEntry> entries;
  entries.reserve(files.size());
  for (const web::json::value& element : files) entries.push_back(ParseEntry(element, kListedEntry));
  return entries;
}

RemoteFileEntry ParseFileEntry(web::json::value data) { return ParseEntry(data, kFileEntry); }

}  // namespace Norvi
