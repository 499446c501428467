// The one way out to the cloud-disk service: an HTTP client bound to the
// base URI, the user's token and the language, and the check of the JSON
// reply envelope {"statusCode": "OK" | code, "data": ...}.
//
// Thread-safety: an HttpService never changes after construction; Get,
// PostJson, Send and Client may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <cpprest/http_msg.h>
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include "service/service_exception.h"

namespace web::http::client {
class http_client;
}

namespace Norvi {

class ProgressWatch;
class ProgressWatchdog;

// Settings of the client that tests change; production uses the defaults.
struct HttpServiceOptions {
  // A request fails with web::http::http_exception when no byte has moved
  // in either direction for this long.
  std::chrono::milliseconds progressTimeout{std::chrono::seconds(30)};
  // cpprest's own limit, which re-arms only per whole chunk: a backstop
  // behind the progress time-out, long enough for a chunk on a slow link.
  std::chrono::milliseconds stepTimeout{std::chrono::minutes(15)};
  // The overall limit of a call whose reply is an envelope: this, plus a
  // millisecond for each byte of its request body (a 1 KB/s floor).
  std::chrono::milliseconds callDeadline{std::chrono::minutes(2)};
  // The most an envelope reply may hold; far above any real reply.
  size_t maxReplyBytes = 4 * 1024 * 1024;
  // The transport's chunk for small calls and small content (counted as
  // whole chunks arrive, so such a body must move 32 KiB per time-out); for
  // larger content; for large request bodies (each of these two on a
  // connection of its own, whose kernel byte counts feed the progress
  // time-out; upload writes of 256 KiB move a section as fast as 1 MiB ones,
  // and cpprest takes a write's buffer on whichever socket thread runs it, so
  // larger ones stay behind in the allocator's per-thread arenas and raise
  // the peak memory, bench/e2e.js); and for a retry
  // after an attempt that moved nothing (cpprest throws a partly read chunk
  // away when a link drops; a stalled upload goes again in small writes).
  size_t chunkSize = 32 * 1024;
  size_t contentChunkSize = 1024 * 1024;
  size_t uploadChunkSize = 256 * 1024;
  size_t smallChunkSize = 32 * 1024;
  // Checks every request's progress; empty: one of the service's own (the
  // addon gives every service the process's one).
  std::shared_ptr<ProgressWatchdog> watchdog;
  // PEM file of extra certificate authorities to trust besides the system's.
  std::string extraCaFile;
};

// Paths whose last request failed without progress: a content reply before
// its first byte reached the caller, a large request body that stalled.
class StalledPaths {
 public:
  bool Holds(const std::string& path);
  void Set(const std::string& path, bool stalled);

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

// A reply whose body the caller reads itself (file content), under the
// progress time-out until it is dropped.
class ContentReply {
 public:
  ContentReply() = default;  // for pplx
  // `dedicated` keeps the client of its own that carries the reply, if any,
  // until the end.
  ContentReply(web::http::http_response response, std::shared_ptr<ProgressWatch> watch,
               std::shared_ptr<StalledPaths> stalledPaths, std::string path, std::shared_ptr<void> dedicated);

  const web::http::http_response& Response() const { return response_; }

  // Up to `count` bytes of the body, fewer only at its end, 0 past it.
  // Fails with web::http::http_exception when the link dropped or nothing
  // moved for the time-out; after the caller's token was cancelled, with
  // whatever the transport gives.
  size_t Read(unsigned char* into, size_t count);

 private:
  web::http::http_response response_;
  std::shared_ptr<ProgressWatch> watch_;
  std::shared_ptr<StalledPaths> stalledPaths_;
  std::string path_;
  std::shared_ptr<void> dedicated_;
  bool read_ = false;  // a byte reached the caller
};

class HttpService {
 public:
  // A base URI without "://" is taken as http. Throws web::uri_exception
  // when it does not parse, std::invalid_argument when its scheme is not
  // http or https or it has no host, and std::invalid_argument when the
  // token holds CR, LF or NUL (it goes into a header field).
  HttpService(const std::u16string& baseUri, const std::u16string& token,
              const std::u16string& lang);
  HttpService(const std::u16string& baseUri, const std::u16string& token,
              const std::u16string& lang, const HttpServiceOptions& options);
  ~HttpService();

  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // The options new services get when none are given. For tests, which set
  // them before building services; thread-safe.
  static void SetDefaultOptions(const HttpServiceOptions& options);
  static HttpServiceOptions DefaultOptions();

  // GET of a relative URI with "lang" appended last to its query.
  pplx::task<web::json::value> Get(const web::uri& relative,
                                   const pplx::cancellation_token& token = pplx::cancellation_token::none());
  template <typename Parse>
  auto Get(const web::uri& relative, const pplx::cancellation_token& token, Parse parse) {
    return Send(GetRequest(relative), token, parse);
  }

  // POST of {"data": payload, "lang": lang} as JSON.
  pplx::task<web::json::value> PostJson(const web::uri& relative, const web::json::value& payload,
                                        const pplx::cancellation_token& token = pplx::cancellation_token::none());
  template <typename Parse>
  auto PostJson(const web::uri& relative, const web::json::value& payload, const pplx::cancellation_token& token,
                Parse parse) {
    return Send(PostJsonRequest(relative, payload), token, parse);
  }

  // Sends a prepared request and yields the envelope's "data" (CheckReply),
  // whatever the HTTP status. A body larger than a small chunk goes on a
  // connection of its own in upload chunks; after a request for the same
  // path that ended because nothing moved, in small chunks. Transport
  // failures, a reply over
  // maxReplyBytes, no progress for the time-out and the call's deadline are
  // web::http::http_exception; bodies that are not JSON
  // web::json::json_exception (ill-formed UTF-8 in them becomes U+FFFD
  // first). A cancelled `token` ends the request at once.
  pplx::task<web::json::value> Send(web::http::http_request request,
                                    const pplx::cancellation_token& token = pplx::cancellation_token::none());
  // Send with `parse` applied to the "data" value where the reply was read:
  // the caller's parser costs no hand-off of its own, and must never wait.
  template <typename Parse>
  auto Send(web::http::http_request request, const pplx::cancellation_token& token, Parse parse) {
    return Exchange(std::move(request), token)
        .then([parse](const std::string& body) { return parse(Envelope(body)); }, ParseOptions());
  }

  // Sends a request whose reply is not an envelope and yields it when its
  // headers have come. `expectedBytes` within one chunk of the shared
  // client go on it; more go on a connection of their own, in the largest of
  // the small, upload and content chunks that is at most an eighth of them
  // (the small one at least); after
  // a reply for the same path that failed before its first byte reached the
  // caller, the small chunk, since cpprest throws a partly read chunk away
  // when a link drops. Failures as Send's.
  pplx::task<ContentReply> Open(web::http::http_request request, const pplx::cancellation_token& token,
                                uint64_t expectedBytes);

  // The client of small calls itself. Its cookie stage holds its own copy
  // of the token, so a copy of the client stays usable on its own. Include
  // <cpprest/http_client.h> to use it. It has no progress time-out: content
  // goes through Open.
  web::http::client::http_client& Client() const { return *client_; }

  const std::u16string& Token() const { return token_; }
  const std::u16string& Lang() const { return lang_; }

 private:
  struct DedicatedClient;
  struct Call;
  web::http::http_request GetRequest(const web::uri& relative) const;
  web::http::http_request PostJsonRequest(const web::uri& relative, const web::json::value& payload) const;
  // Sends `request` as Send does and yields the reply's body. Each step runs
  // where the step before it ended, save the reading of a reply that may
  // have to wait while it arrives: a small reply costs no hand-off to the pool.
  pplx::task<std::string> Exchange(web::http::http_request request, const pplx::cancellation_token& token);
  // The envelope's "data" in a reply body.
  static web::json::value Envelope(const std::string& body);
  // Where a body's parse runs: on the thread that read it.
  static pplx::task_options ParseOptions();
  class IdleClients;
  // A client of its own for one request, held while the returned pointer
  // lives, then given back to the idle ones; its socket feeds `watch`.
  std::shared_ptr<DedicatedClient> DedicatedClientFor(size_t chunkSize, const std::shared_ptr<ProgressWatch>& watch);
  std::shared_ptr<ProgressWatch> Watch(const pplx::cancellation_token& token,
                                       std::optional<std::chrono::milliseconds> deadline);

  const HttpServiceOptions options_;
  const web::uri baseUri_;
  std::unique_ptr<web::http::client::http_client> client_;
  std::shared_ptr<ProgressWatchdog> watchdog_;
  const std::shared_ptr<StalledPaths> stalledPaths_ = std::make_shared<StalledPaths>();
  const std::shared_ptr<IdleClients> idleClients_;
  std::u16string token_;
  std::u16string lang_;
};

// The envelope's "data", or JSON null when it is absent. Throws
// web::json::json_exception when the reply is not an object or its
// "statusCode" is not a string, and ServiceException when that string is not
// exactly "OK".
web::json::value CheckReply(web::json::value reply);

// Pipeline stage on the client: adds the cookie "ut=<token>" to every request
// (after "; " when the request has a cookie already) and drops the fragment of
// the request URI, which must not go on the wire.
class CookieStage : public web::http::http_pipeline_stage {
 public:
  explicit CookieStage(std::string utf8Token) : value_("ut=" + utf8Token) {}
  pplx::task<web::http::http_response> propagate(web::http::http_request request) override;

 private:
  std::string value_;
};

}  // namespace Norvi
