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
#include <string>

#include <cpprest/http_msg.h>
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include "service/service_exception.h"

namespace web::http::client {
class http_client;
}

namespace Norvi {

// Settings of the client that tests change; production uses the defaults.
struct HttpServiceOptions {
  // Limit for each step of a request (resolve, connect, each read and write),
  // not for the whole exchange.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The most the transport reads or writes in one step. A body must move at
  // least this much per time-out: 16 KiB in 30 s is about 550 bytes/s.
  size_t chunkSize = 16 * 1024;
  // PEM file of extra certificate authorities to trust besides the system's.
  std::string extraCaFile;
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

  // POST of {"data": payload, "lang": lang} as JSON.
  pplx::task<web::json::value> PostJson(const web::uri& relative, const web::json::value& payload,
                                        const pplx::cancellation_token& token = pplx::cancellation_token::none());

  // Sends a prepared request and yields the envelope's "data" (CheckReply),
  // whatever the HTTP status. Transport failures are web::http::http_exception,
  // bodies that are not JSON web::json::json_exception.
  pplx::task<web::json::value> Send(web::http::http_request request,
                                    const pplx::cancellation_token& token = pplx::cancellation_token::none());

  // The client itself, for replies that are not envelopes (file content).
  // Its cookie stage holds its own copy of the token, so a copy of the client
  // stays usable on its own. Include <cpprest/http_client.h> to use it.
  web::http::client::http_client& Client() const { return *client_; }

  const std::u16string& Token() const { return token_; }
  const std::u16string& Lang() const { return lang_; }

 private:
  std::unique_ptr<web::http::client::http_client> client_;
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
