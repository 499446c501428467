#include "service/remote_file_entry.h"

#include "service/json_fields.h"
#include "base/text.h"

namespace Norvi {

namespace J = JsonFields;

namespace {

// The keys every entry parser reads first, in reply order.
void ReadIdentity(const web::json::object& object, RemoteFileEntry& entry) {
  entry.type = J::String(object, "type");
  entry.fileId = J::Int64(object, "fileId");
  entry.parentId = J::Int64(object, "parentId");
  entry.name = J::String(object, "name");
  entry.size = J::Int64(object, "size");
}

std::u16string CompactJson(const web::json::value& data) { return Utf8ToUtf16(data.serialize()); }

}  // namespace

RemoteFileEntry ParseFileInfo(web::json::value data) {
  const web::json::object& object = J::AsObject(data);
  RemoteFileEntry entry;
  ReadIdentity(object, entry);
  entry.path = J::String(object, "path");
  entry.fullPath = J::String(object, "fullPath");
  entry.version = J::Int64(object, "version");
  entry.folder = J::Bool(object, "folder");
  entry.fileCount = J::Uint64(object, "fileCount");
  if (!entry.folder) entry.md5 = J::String(object, "md5");
  return entry;
}

RemoteFileEntry ParseFolderEntry(web::json::value data) {
  const web::json::object& object = J::AsObject(data);
  RemoteFileEntry entry;
  ReadIdentity(object, entry);
  entry.path = J::String(object, "path");
  entry.fullPath = J::String(object, "fullPath");
  entry.folder = J::Bool(object, "folder");
  entry.dto = CompactJson(data);
  return entry;
}

std::vector<RemoteFileEntry> ParseFileList(web::json::value data) {
  const web::json::array& files = J::Array(J::AsObject(data), "files");
  std::vector<RemoteFileEntry> entries;
  entries.reserve(files.size());
  for (const web::json::value& element : files) {
    const web::json::object& object = J::AsObject(element);
    RemoteFileEntry entry;
    ReadIdentity(object, entry);
    entry.path = J::String(object, "path");
    entry.fullPath = J::String(object, "fullPath");
    entry.folder = J::Bool(object, "folder");
    auto md5 = object.find("md5");
    if (md5 != object.end() && md5->second.is_string()) entry.md5 = Utf8ToUtf16(md5->second.as_string());
    entries.push_back(std::move(entry));
  }
  return entries;
}

RemoteFileEntry ParseFileEntry(web::json::value data) {
  const web::json::object& object = J::AsObject(data);
  RemoteFileEntry entry;
  ReadIdentity(object, entry);
  entry.fullPath = J::String(object, "fullPath");
  entry.folder = J::Bool(object, "folder");
  entry.dto = CompactJson(data);
  return entry;
}

}  // namespace Norvi
