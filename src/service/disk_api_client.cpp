/*
 * Turns each call into one HTTP request and hands it to the shared service with the client's token
 * and a parser that makes the typed result. Arguments travel as a query, as a plain JSON payload,
 * or inside the wrapper DataRequest adds. The methods return the service's task and keep nothing
 * between calls.
 */
#include "service/disk_api_client.h"

#include <string>

#include "service/http_service.h"
#include "service/json_fields.h"
#include "base/text.h"

namespace Norvi {

using web::http::methods;
using web::json::value;

namespace {

// The parser of the interaction and lock calls: true only for a JSON null, so even an empty object
// or a `true` gives false.
bool DataIsNull(value data) { return data.is_null(); }

}  // namespace

pplx::task<RemoteFileEntry> DiskApiClient::GetFileInfo(int64_t fileId, const std::u16string& type, int64_t shareId) {
  web::uri_builder uri("nv/java/sc/file/info");
  uri.append_query("fileid", std::to_string(fileId));
  uri.append_query("type", Utf16ToUtf8(type));
  // Zero or a negative id leaves the key out of the query.
  if (shareId > 0) uri.append_query("shareId", std::to_string(shareId));
  return service_->Get(uri.to_uri(), token_, ParseFileInfo);
}

pplx::task<std::vector<RemoteFileEntry>> DiskApiClient::ListFiles(const std::u16string& type, int64_t folderId,
                                                                  int32_t max, int32_t skip) {
  value payload = value::object();
  payload["folderId"] = value::number(folderId);
  payload["max"] = value::number(max);
  payload["skip"] = value::number(skip);
  payload["type"] = JsonFields::Text(type);
  // The payload goes to PostJson as it is, without the "data" wrapper of the calls below.
  return service_->PostJson(web::uri("nv/java/sc/files"), payload, token_, ParseFileList);
}

pplx::task<RemoteFileEntry> DiskApiClient::CreateFolder(const CreateFolderRequest& request) {
  value inner = value::object();
  // Tests whether the field is present, not its value: an autoRename set to false is sent as
  // false, and a shareId of 0 is sent too, unlike in GetFileInfo.
  if (request.autoRename) inner["autoRename"] = value::boolean(*request.autoRename);
  if (request.ignoreSame) inner["ignoreSame"] = value::boolean(*request.ignoreSame);
  if (request.maxSize) inner["maxSize"] = value::number(*request.maxSize);
  inner["name"] = JsonFields::Text(request.name);
  inner["parentId"] = value::number(request.parentId);
  if (request.shareId) inner["shareId"] = value::number(*request.shareId);
  inner["type"] = JsonFields::Text(request.type);
  return service_->Send(DataRequest(methods::POST, "nv/java/sc/folders", inner), token_, ParseFolderEntry);
}

pplx::task<bool> DiskApiClient::InsertLocalInteraction(const std::u16string& fileType, int64_t fileId,
                                                       int32_t editType) {
  value inner = value::object();
  inner["editType"] = value::number(editType);
  inner["fileId"] = value::number(fileId);
  inner["fileType"] = JsonFields::Text(fileType);
  return service_->Send(DataRequest(methods::POST, "nv/java/sc/local/interaction/insert", inner), token_, DataIsNull);
}

// Tells only whether the parsed value was null; whatever else it holds is not passed on to the
// caller.
pplx::task<bool> DiskApiClient::GetLocalInteraction(int64_t fileId) {
  value inner = value::object();
  inner["fileId"] = value::number(fileId);
  return service_->Send(DataRequest(methods::POST, "nv/java/sc/local/interaction/get", inner), token_, DataIsNull);
}

pplx::task<bool> DiskApiClient::DeleteLocalInteraction(int64_t fileId) {
  web::uri_builder uri("nv/java/sc/local/interaction/delete");
  uri.append_query("fileId", std::to_string(fileId));
  // Built by hand because DataRequest would add a body, while this GET carries its one argument in
  // the query.
  web::http::http_request request(methods::GET);
  request.set_request_uri(uri.to_uri());
  return service_->Send(std::move(request), token_, DataIsNull);
}

pplx::task<bool> DiskApiClient::LockFile(const std::u16string& type, int64_t fileId) {
  value inner = value::object();
  inner["fileId"] = value::number(fileId);
  inner["type"] = JsonFields::Text(type);
  return service_->Send(DataRequest(methods::POST, "nv/java/sc/lock/file", inner), token_, DataIsNull);
}

// Sends the same fields as LockFile; only the path tells the two apart.
pplx::task<bool> DiskApiClient::UnlockFile(const std::u16string& type, int64_t fileId) {
  value inner = value::object();
  inner["fileId"] = value::number(fileId);
  inner["type"] = JsonFields::Text(type);
  return service_->Send(DataRequest(methods::POST, "nv/java/sc/unlock/file", inner), token_, DataIsNull);
}

}  // namespace Norvi
