#include "service/transfer_api_client.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <cpprest/containerstream.h>
#include <cpprest/filestream.h>
#include <cpprest/rawptrstream.h>
#include <cpprest/http_client.h>

#include "service/http_service.h"
#include "service/json_fields.h"
#include "service/multipart_form_data.h"
#include "base/text.h"

namespace Norvi {

namespace J = JsonFields;
using web::http::http_request;
using web::http::http_response;
using web::http::methods;
using web::json::value;

namespace {

// The piece DownloadToFile copies at a time. A read waits until its whole
// piece has come, so it is no larger than the shared client's chunk.
constexpr size_t kCopyPiece = 16 * 1024;

// A value bound for a header field: CR or LF would start a field of the
// caller's choosing, and NUL would cut the text short.
std::string HeaderValue(const std::u16string& text) {
  if (text.find_first_of(std::u16string(u"\r\n\0", 3)) != std::u16string::npos) {
    throw std::invalid_argument("header field value holds CR, LF or NUL");
  }
  return Utf16ToUtf8(text);
}

const char* Flag(bool flag) { return flag ? "true" : "false"; }

http_request MultipartRequest(const web::http::method& method, const char* path, const value& param,
                              const std::u16string& name, std::string content) {
  MultipartFormData form;
  form.AddParam("param", param.serialize());
  form.AddData("file", Utf16ToUtf8(name), content);
  std::string body = form.GenBody();
  http_request request(method);
  request.set_request_uri(web::uri(path));
  request.set_body(std::move(body), form.ContentType());
  return request;
}

// The keys of every request that names a file to upload: where it goes,
// its name and size, and what a taken name means. The object keeps its
// keys sorted, so each request adds its own keys after these.
template <typename Request>
value UploadTargetFields(const Request& request) {
  value inner = value::object();
  inner["autoRename"] = value::boolean(request.autoRename);
  inner["folderId"] = value::number(request.folderId);
  inner["ignoreSame"] = value::boolean(request.ignoreSame);
  inner["name"] = J::Text(request.name);
  if (request.shareId) inner["shareId"] = value::number(*request.shareId);
  inner["size"] = value::number(request.size);
  inner["type"] = J::Text(request.type);
  return inner;
}

value SingleParam(const UploadSingleRequest& request) {
  value param = UploadTargetFields(request);
  param["lastModified"] = value::number(request.lastModified);
  param["md5"] = J::Text(request.md5);
  if (request.uploadId) param["uploadId"] = J::Text(*request.uploadId);
  return param;
}

value SectionParam(const SectionUploadRequest& request) {
  value param = value::object();
  param["blockMd5"] = J::Text(request.blockMd5);
  param["blockSize"] = value::number(request.blockSize);
  param["name"] = J::Text(request.name);
  if (request.shareId) param["shareId"] = value::number(*request.shareId);
  param["size"] = value::number(request.size);
  param["startPosition"] = value::number(request.startPosition);
  param["uploadId"] = J::Text(request.uploadId);
  return param;
}

std::string ReadAll(concurrency::streams::istream content) {
  concurrency::streams::container_buffer<std::string> bytes;
  content.read_to_end(bytes).get();
  return std::move(bytes.collection());
}

}  // namespace

QuickCheckResult ParseQuickCheckResult(value data) {
  const web::json::object& object = J::AsObject(data);
  QuickCheckResult result;
  result.qmd5Conflict = J::Bool(object, "qmd5Conflict");
  result.uploadId = J::OptionalString(object, "uploadId");
  result.storageNode = J::OptionalString(object, "storageNode");
  result.uploadedSize = J::OptionalUint64(object, "uploadedSize");
  result.expireTime = J::OptionalInt32(object, "expireTime");
  return result;
}

UploadCheckResult ParseUploadCheckResult(value data) {
  UploadCheckResult result;
  if (!data.is_object()) return result;
  const web::json::object& object = data.as_object();
  result.uploadId = J::OptionalString(object, "uploadId");
  result.storageNode = J::OptionalString(object, "storageNode");
  result.uploadedSize = J::OptionalUint64(object, "uploadedSize");
  result.expireTime = J::OptionalInt32(object, "expireTime");
  if (J::Has(object, "fileId")) result.file = ParseFileEntry(data);
  return result;
}

SectionUploadResult ParseSectionResult(value data) {
  const web::json::object& object = J::AsObject(data);
  SectionUploadResult result;
  result.uploadedSize = J::Uint64(object, "uploadedSize");
  result.uploadId = J::String(object, "uploadId");
  return result;
}

DownloadCheckResult ParseDownloadCheckResult(value data) {
  const web::json::object& object = J::AsObject(data);
  DownloadCheckResult result;
  result.name = J::String(object, "name");
  result.size = J::Int64(object, "size");
  result.md5 = J::String(object, "md5");
  result.url = J::String(object, "url");
  return result;
}

pplx::task<QuickCheckResult> TransferApiClient::QuickCheck(const QuickCheckRequest& request) {
  value inner = UploadTargetFields(request);
  inner["qmd5"] = J::Text(request.qmd5);
  if (request.uploadId) inner["uploadId"] = J::Text(*request.uploadId);
  return service_->Send(DataRequest(methods::POST, "/quick/check", inner), token_, ParseQuickCheckResult);
}

pplx::task<UploadCheckResult> TransferApiClient::UploadCheck(const UploadCheckRequest& request) {
  value inner = UploadTargetFields(request);
  inner["md5"] = J::Text(request.md5);
  if (request.uploadId) inner["uploadId"] = J::Text(*request.uploadId);
  return service_->Send(DataRequest(methods::POST, "/upload/check", inner), token_, ParseUploadCheckResult);
}

pplx::task<RemoteFileEntry> TransferApiClient::NewEmptyFile(const NewEmptyFileRequest& request) {
  value inner = value::object();
  inner["autoRename"] = value::boolean(request.autoRename);
  inner["folderId"] = value::number(request.folderId);
  inner["name"] = J::Text(request.name);
  if (request.shareId > 0) inner["shareId"] = value::number(request.shareId);
  inner["type"] = J::Text(request.type);
  return service_->Send(DataRequest(methods::POST, "/upload/newemptyfile", inner), token_, ParseFileEntry);
}

pplx::task<RemoteFileEntry> TransferApiClient::UploadSingle(const UploadSingleRequest& request,
                                                            concurrency::streams::istream content) {
  return UploadSingle(request, ReadAll(content));
}

pplx::task<RemoteFileEntry> TransferApiClient::UploadSingle(const UploadSingleRequest& request,
                                                            std::string content) {
  return service_->Send(MultipartRequest(methods::POST, "/upload/single", SingleParam(request), request.name,
                                         std::move(content)), token_, ParseFileEntry);
}

pplx::task<SectionUploadResult> TransferApiClient::UploadSection(const SectionUploadRequest& request,
                                                                 const std::vector<unsigned char>& buffer) {
  if (buffer.size() < request.blockSize) throw std::invalid_argument("section buffer shorter than blockSize");
  auto body = std::make_shared<MultipartDataBody>();
  std::copy_n(buffer.data(), request.blockSize, PlaceSection(request, *body));
  SealSection(request, *body);
  return UploadSection(body);
}

unsigned char* TransferApiClient::PlaceSection(const SectionUploadRequest& request, MultipartDataBody& body) {
  SectionUploadRequest placed = request;
  placed.blockMd5.assign(32, u'0');  // every digest text has this length
  placed.uploadId.append(kUploadIdRoom, u'0');
  return body.Place("param", SectionParam(placed).serialize().size(), "file", Utf16ToUtf8(request.name),
                    static_cast<size_t>(request.blockSize));
}

bool TransferApiClient::SectionFits(const SectionUploadRequest& request, const MultipartDataBody& body) {
  return SectionParam(request).serialize().size() <= body.TextRoom();
}

void TransferApiClient::SealSection(const SectionUploadRequest& request, MultipartDataBody& body) {
  body.Seal(SectionParam(request).serialize());
}

pplx::task<SectionUploadResult> TransferApiClient::UploadSection(std::shared_ptr<const MultipartDataBody> body) {
  http_request message(methods::PUT);
  message.set_request_uri(web::uri("/upload/section"));
  // The body is sent from where it lies; the reply's continuation keeps it.
  message.set_body(concurrency::streams::rawptr_stream<uint8_t>::open_istream(body->Bytes(), body->Size()),
                   body->Size(), body->ContentType());
  return service_->Send(std::move(message), token_, [body](value data) { return ParseSectionResult(std::move(data)); });
}

pplx::task<RemoteFileEntry> TransferApiClient::UploadComplete(const UploadCompleteRequest& request) {
  value inner = UploadTargetFields(request);
  inner["lastModified"] = value::number(request.lastModified);
  if (request.md5) inner["md5"] = J::Text(*request.md5);
  if (request.qmd5) inner["qmd5"] = J::Text(*request.qmd5);
  inner["uploadId"] = J::Text(request.uploadId);
  return service_->Send(DataRequest(methods::POST, "/upload/complete", inner), token_, ParseFileEntry);
}

pplx::task<DownloadCheckResult> TransferApiClient::DownloadCheck(const DownloadCheckRequest& request) {
  value inner = value::object();
  inner["clientTime"] = value::number(request.clientTime);
  inner["fileId"] = value::number(request.fileId);
  inner["permission"] = J::Text(request.permission);
  if (request.shareId) inner["shareId"] = value::number(*request.shareId);
  inner["type"] = J::Text(request.type);
  return service_->Send(DataRequest(methods::POST, "/download/check", inner), token_, ParseDownloadCheckResult);
}

pplx::task<RemoteFileEntry> TransferApiClient::UploadSingle2(const UploadSingleRequest& request,
                                                             concurrency::streams::istream content) {
  http_request message(methods::POST);
  message.set_request_uri(web::uri("/upload/single2"));
  auto& headers = message.headers();
  headers.add("X-Norvi-FolderId", std::to_string(request.folderId));
  headers.add("X-Norvi-Type", HeaderValue(request.type));
  headers.add("X-Norvi-Name", web::uri::encode_uri(Utf16ToUtf8(request.name), web::uri::components::full_uri));
  headers.add("X-Norvi-Size", std::to_string(request.size));
  headers.add("X-Norvi-MD5", HeaderValue(request.md5));
  headers.add("X-Norvi-AutoRename", Flag(request.autoRename));
  headers.add("X-Norvi-IgnoreSame", Flag(request.ignoreSame));
  if (request.shareId) headers.add("X-Norvi-ShareId", std::to_string(*request.shareId));
  if (request.uploadId) headers.add("X-Norvi-UploadId", HeaderValue(*request.uploadId));
  message.set_body(content, "application/octet-stream");  // no length: sent chunked
  return service_->Send(std::move(message), token_, ParseFileEntry);
}

pplx::task<SectionUploadResult> TransferApiClient::UploadSection2(const SectionUploadRequest& request,
                                                                  const std::vector<unsigned char>& bytes) {
  http_request message(methods::POST);
  message.set_request_uri(web::uri("/upload/section2"));
  auto& headers = message.headers();
  headers.add("X-Norvi-Name", HeaderValue(request.name));
  headers.add("X-Norvi-Size", std::to_string(request.size));
  headers.add("X-Norvi-StartPosition", std::to_string(request.startPosition));
  headers.add("X-Norvi-BlockMd5", HeaderValue(request.blockMd5));
  headers.add("X-Norvi-BlockSize", std::to_string(request.blockSize));
  headers.add("X-Norvi-UploadId", HeaderValue(request.uploadId));
  message.set_body(bytes);
  return service_->Send(std::move(message), token_, ParseSectionResult);
}

pplx::task<void> TransferApiClient::DownloadToFile(const std::u16string& address, const std::u16string& localPath) {
  namespace fs = boost::filesystem;
  std::shared_ptr<HttpService> service = service_;
  web::uri uri(Utf16ToUtf8(address));
  fs::path target(Utf16ToUtf8(localPath));
  fs::path temporary = target.parent_path() / (target.filename().string() + "." +
                                               fs::unique_path("%%%%%%%%").string() + ".part");

  return concurrency::streams::fstream::open_ostream(temporary.string())
      .then([service, uri, token = token_](concurrency::streams::ostream file) {
        http_request request(methods::GET);
        request.set_request_uri(uri);
        return service->Open(request, token, 0)
            .then([file](ContentReply reply) {
              const auto status = reply.Response().status_code();
              if (status != web::http::status_codes::OK) {
                throw web::http::http_exception("download answered status " + std::to_string(status));
              }
              // Read through the reply, which counts the bytes for the
              // progress time-out: on the shared client nothing else sees
              // them. The reads block this pool thread, as a file download's do.
              std::vector<unsigned char> piece(kCopyPiece);
              auto out = file.streambuf();
              while (const size_t got = reply.Read(piece.data(), piece.size())) {
                if (out.putn_nocopy(piece.data(), got).get() != got) {
                  throw std::runtime_error("the local file took fewer bytes than it was given");
                }
              }
            })
            .then([file](pplx::task<void> copied) {
              return file.close().then([copied](pplx::task<void> closed) {
                // Both outcomes are taken so that neither goes unobserved.
                std::exception_ptr closeFailure;
                try {
                  closed.get();
                } catch (...) {
                  closeFailure = std::current_exception();
                }
                copied.get();
                if (closeFailure) std::rethrow_exception(closeFailure);
              });
            });
      })
      .then([temporary, target](pplx::task<void> written) {
        try {
          written.get();
          fs::rename(temporary, target);
        } catch (...) {
          boost::system::error_code ignored;
          fs::remove(temporary, ignored);
          throw;
        }
      });
}

}  // namespace Norvi
