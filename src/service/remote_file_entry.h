// A remote file or folder as the service describes it, and the parsers of
// the replies that carry entries. Parsers take the envelope's "data" and
// throw web::json::json_exception ("not a string", "not a number",
// "not a boolean", "not an array", "not an object") when a required key is
// missing, null or of another type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cpprest/json.h>

namespace Norvi {

class RemoteFileEntry {
 public:
  virtual ~RemoteFileEntry() = default;

  std::u16string type;      // disk kind
  int64_t fileId = 0;
  int64_t parentId = 0;
  std::u16string name;
  int64_t size = 0;
  std::u16string path;
  std::u16string fullPath;
  std::u16string md5;       // empty for folders and when absent
  int64_t version = 0;
  bool folder = false;
  uint64_t fileCount = 0;
  std::u16string dto;       // the reply's "data" as compact JSON text, when kept
};

// "nv/java/sc/file/info": every key but "md5", which is read only for files.
RemoteFileEntry ParseFileInfo(web::json::value data);
// "nv/java/sc/folders": no md5, version or fileCount; dto filled.
RemoteFileEntry ParseFolderEntry(web::json::value data);
// "nv/java/sc/files": the entries of "files" in order; an element's "md5" is
// taken only when it is a string. One bad element fails the whole list.
std::vector<RemoteFileEntry> ParseFileList(web::json::value data);
// The entry an upload produced: type, fileId, parentId, name, size,
// fullPath, folder, and dto.
RemoteFileEntry ParseFileEntry(web::json::value data);

}  // namespace Norvi
