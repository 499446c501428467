#include "service/http_service.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <cpprest/http_client.h>

#include "platform/task_pool.h"
#include "service/text.h"

namespace Norvi {

using web::http::http_request;
using web::http::http_response;
using web::json::json_exception;
using web::json::value;

namespace {

std::mutex defaultsMutex;
HttpServiceOptions defaults;

bool HoldsLineBreakOrNul(const std::u16string& text) {
  return text.find_first_of(std::u16string(u"\r\n\0", 3)) != std::u16string::npos;
}

web::uri ParseBaseUri(const std::u16string& baseUri) {
  std::string text = Utf16ToUtf8(baseUri);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  return web::uri(text);
}

}  // namespace

HttpService::HttpService(const std::u16string& baseUri, const std::u16string& token,
                         const std::u16string& lang)
    : HttpService(baseUri, token, lang, DefaultOptions()) {}

HttpService::HttpService(const std::u16string& baseUri, const std::u16string& token,
                         const std::u16string& lang, const HttpServiceOptions& options)
    : token_(token), lang_(lang) {
  // Every task below must run on the growing pool, not on pplx's default.
  InstallTaskScheduler();
  if (HoldsLineBreakOrNul(token_)) throw std::invalid_argument("token holds CR, LF or NUL");

  web::http::client::http_client_config config;
  config.set_timeout(options.timeout);
  config.set_chunksize(options.chunkSize);
  config.set_validate_certificates(true);
  if (!options.extraCaFile.empty()) {
    config.set_ssl_context_callback(
        [file = options.extraCaFile](boost::asio::ssl::context& context) { context.load_verify_file(file); });
  }
  client_ = std::make_unique<web::http::client::http_client>(ParseBaseUri(baseUri), config);
  client_->add_handler(std::make_shared<CookieStage>(Utf16ToUtf8(token_)));
}

HttpService::~HttpService() = default;

void HttpService::SetDefaultOptions(const HttpServiceOptions& options) {
  std::lock_guard<std::mutex> lock(defaultsMutex);
  defaults = options;
}

HttpServiceOptions HttpService::DefaultOptions() {
  std::lock_guard<std::mutex> lock(defaultsMutex);
  return defaults;
}

pplx::task<value> HttpService::Get(const web::uri& relative, const pplx::cancellation_token& token) {
  web::uri_builder builder(relative);
  builder.append_query("lang", Utf16ToUtf8(lang_), true);
  http_request request(web::http::methods::GET);
  request.set_request_uri(builder.to_uri());
  return Send(std::move(request), token);
}

pplx::task<value> HttpService::PostJson(const web::uri& relative, const value& payload,
                                        const pplx::cancellation_token& token) {
  value body = value::object();
  body["data"] = payload;
  body["lang"] = value::string(Utf16ToUtf8(lang_));
  http_request request(web::http::methods::POST);
  request.set_request_uri(relative);
  request.set_body(body);
  return Send(std::move(request), token);
}

pplx::task<value> HttpService::Send(http_request request, const pplx::cancellation_token& token) {
  // The status code is not looked at: the envelope alone judges a reply, and
  // the body is JSON whatever its Content-Type says.
  return client_->request(std::move(request), token)
      .then([](http_response response) { return response.extract_json(true); })
      .then([](value reply) { return CheckReply(std::move(reply)); });
}

value CheckReply(value reply) {
  const web::json::object& envelope = reply.as_object();
  auto status = envelope.find("statusCode");
  if (status == envelope.end()) throw json_exception("not a string");
  const std::string& code = status->second.as_string();
  if (code != "OK") throw ServiceException(Utf8ToUtf16(code));
  auto data = envelope.find("data");
  return data == envelope.end() ? value::null() : data->second;
}

pplx::task<http_response> CookieStage::propagate(http_request request) {
  auto& headers = request.headers();
  auto cookie = headers.find("Cookie");
  if (cookie == headers.end()) {
    headers.add("Cookie", value_);
  } else {
    cookie->second += "; " + value_;  // the cookie list separator
  }
  // The transport would send a fragment; it is for the client alone.
  if (!request.request_uri().fragment().empty()) {
    web::uri_builder builder(request.request_uri());
    builder.set_fragment("");
    request.set_request_uri(builder.to_uri());
  }
  return next_stage()->propagate(request);
}

}  // namespace Norvi
