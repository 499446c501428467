// The transfer calls: quick check, upload check, empty file, single and
// sectioned upload (multipart, or raw bytes with "X-Norvi-" header fields),
// upload completion, download check, and a download into a local file.
// Request records are filled field by field; std::nullopt fields are not
// sent. Thread-safety: a client holds no mutable state; the returned tasks
// do not refer to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cpprest/streams.h>
#include <pplx/pplxtasks.h>

#include "service/api_client_base.h"
#include "service/remote_file_entry.h"

namespace Norvi {

class MultipartDataBody;

struct QuickCheckRequest {
  int64_t folderId = 0;
  std::u16string type;
  std::optional<int64_t> shareId;
  std::u16string name;
  uint64_t size = 0;
  std::u16string qmd5;
  std::optional<std::u16string> uploadId;
  bool autoRename = false;
  bool ignoreSame = false;
};

struct UploadCheckRequest {
  std::u16string type;
  int64_t folderId = 0;
  std::optional<int64_t> shareId;
  std::u16string name;
  uint64_t size = 0;
  std::u16string md5;
  std::optional<std::u16string> uploadId;
  bool autoRename = false;
  bool ignoreSame = false;
};

struct NewEmptyFileRequest {
  std::u16string type;
  int64_t folderId = 0;
  std::u16string name;
  bool autoRename = false;
  int64_t shareId = 0;  // sent only when greater than 0
};

struct UploadSingleRequest {
  int64_t folderId = 0;
  std::u16string type;
  std::u16string name;
  uint64_t size = 0;
  std::u16string md5;
  bool autoRename = false;
  bool ignoreSame = false;
  std::optional<int64_t> shareId;
  std::optional<std::u16string> uploadId;
  int64_t lastModified = 0;  // ms since 1970 UTC
};

struct SectionUploadRequest {
  std::u16string name;
  uint64_t size = 0;           // the whole file's size
  uint64_t startPosition = 0;  // this section's offset in the file
  std::u16string blockMd5;
  uint64_t blockSize = 0;
  std::u16string uploadId;     // sent even when empty
  std::optional<int64_t> shareId;
};

struct UploadCompleteRequest {
  std::u16string type;
  int64_t folderId = 0;
  std::u16string name;
  uint64_t size = 0;
  std::optional<std::u16string> qmd5;
  std::optional<std::u16string> md5;
  std::u16string uploadId;
  bool autoRename = false;
  bool ignoreSame = false;
  std::optional<int64_t> shareId;
  int64_t lastModified = 0;  // ms since 1970 UTC
};

struct DownloadCheckRequest {
  int64_t fileId = 0;
  std::u16string type;
  std::u16string permission;
  uint32_t clientTime = 0;
  std::optional<int64_t> shareId;
};

struct QuickCheckResult {
  std::optional<bool> qmd5Conflict;
  std::optional<std::u16string> storageNode;
  std::optional<uint64_t> uploadedSize;
  std::optional<std::u16string> uploadId;
  std::optional<int32_t> expireTime;
};

struct UploadCheckResult {
  std::optional<std::u16string> uploadId;
  std::optional<int32_t> expireTime;
  std::optional<std::u16string> storageNode;
  std::optional<uint64_t> uploadedSize;
  std::optional<RemoteFileEntry> file;  // set when the server has the file already
};

struct SectionUploadResult {
  std::u16string uploadId;
  uint64_t uploadedSize = 0;
};

struct DownloadCheckResult {
  std::u16string name;
  int64_t size = 0;
  std::u16string md5;
  std::u16string url;  // address of the content
};

QuickCheckResult ParseQuickCheckResult(web::json::value data);
// A "data" that is null, absent or not an object gives a result with nothing set.
UploadCheckResult ParseUploadCheckResult(web::json::value data);
SectionUploadResult ParseSectionResult(web::json::value data);
DownloadCheckResult ParseDownloadCheckResult(web::json::value data);

class TransferApiClient : public ApiClientBase {
 public:
  using ApiClientBase::ApiClientBase;

  pplx::task<QuickCheckResult> QuickCheck(const QuickCheckRequest& request);
  pplx::task<UploadCheckResult> UploadCheck(const UploadCheckRequest& request);
  pplx::task<RemoteFileEntry> NewEmptyFile(const NewEmptyFileRequest& request);

  // Reads the whole stream on the calling thread first; a read failure is
  // thrown from the call and nothing is sent.
  pplx::task<RemoteFileEntry> UploadSingle(const UploadSingleRequest& request,
                                           concurrency::streams::istream content);
  // The same with the bytes at hand: a stream costs a pool task for every
  // read on its way.
  pplx::task<RemoteFileEntry> UploadSingle(const UploadSingleRequest& request, std::string content);
  // Sends the first blockSize bytes of the buffer. Throws
  // std::invalid_argument, sending nothing, when the buffer is shorter.
  pplx::task<SectionUploadResult> UploadSection(const SectionUploadRequest& request,
                                                const std::vector<unsigned char>& buffer);
  // A section's body built once around its bytes: PlaceSection lays `body`
  // out for the request and gives the room for its blockSize bytes; once
  // they are there and blockMd5 is set, SealSection writes the parts around
  // them, and UploadSection sends the body from where it lies. The room
  // placed takes an upload id of up to kUploadIdRoom characters besides the
  // request's own, so bytes read before the server gives the id can go
  // under it; SectionFits tells whether a request still fits a placed body
  // (SealSection throws std::logic_error when it does not).
  static constexpr size_t kUploadIdRoom = 64;
  static unsigned char* PlaceSection(const SectionUploadRequest& request, MultipartDataBody& body);
  static bool SectionFits(const SectionUploadRequest& request, const MultipartDataBody& body);
  static void SealSection(const SectionUploadRequest& request, MultipartDataBody& body);
  pplx::task<SectionUploadResult> UploadSection(std::shared_ptr<const MultipartDataBody> body);

  pplx::task<RemoteFileEntry> UploadComplete(const UploadCompleteRequest& request);
  pplx::task<DownloadCheckResult> DownloadCheck(const DownloadCheckRequest& request);

  // The request fields go in "X-Norvi-" header fields. Both throw
  // std::invalid_argument, sending nothing, when a field value holds CR, LF
  // or NUL. UploadSingle2 streams its body in chunked encoding.
  pplx::task<RemoteFileEntry> UploadSingle2(const UploadSingleRequest& request,
                                            concurrency::streams::istream content);
  pplx::task<SectionUploadResult> UploadSection2(const SectionUploadRequest& request,
                                                 const std::vector<unsigned char>& bytes);

  // GETs the address (joined to the base URI like every request) into the
  // local file. The body goes to a temporary file beside it, which replaces
  // the file only when the whole body arrived with status 200; on any failure
  // an existing file stays as it was. A status other than 200 fails with
  // web::http::http_exception; an address that does not parse throws
  // web::uri_exception from the call.
  pplx::task<void> DownloadToFile(const std::u16string& address, const std::u16string& localPath);
};

}  // namespace Norvi
