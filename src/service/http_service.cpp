#include "service/http_service.h"

#include <netdb.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cpprest/http_client.h>

#include "platform/task_pool.h"
#include "service/progress_watchdog.h"
#include "base/text.h"

namespace Norvi {

using boost::asio::ip::tcp;
using web::http::http_exception;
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

web::http::client::http_client_config ClientConfig(const HttpServiceOptions& options, size_t chunkSize) {
  web::http::client::http_client_config config;
  config.set_timeout(options.stepTimeout);
  config.set_chunksize(chunkSize);
  config.set_validate_certificates(true);
  if (!options.extraCaFile.empty()) {
    config.set_ssl_context_callback(
        [file = options.extraCaFile](boost::asio::ssl::context& context) { context.load_verify_file(file); });
  }
  return config;
}

// The address family cpprest connects with first: the resolver's first
// answer, as cpprest asks it.
std::optional<tcp> FirstFamily(const std::string& host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (!ec) return address.is_v4() ? tcp::v4() : tcp::v6();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  const int family = found->ai_family;
  freeaddrinfo(found);
  if (family == AF_INET) return tcp::v4();
  if (family == AF_INET6) return tcp::v6();
  return std::nullopt;
}

// A failed request, explained: the watchdog's reasons are transport
// failures, the caller's stop is a cancellation (cpprest reports both as
// the same http_exception); anything else passes as it came.
[[noreturn]] void Rethrow(const ProgressWatch& watch) {
  if (watch.Stopped()) throw pplx::task_canceled();
  switch (watch.Ended()) {
    case ProgressWatch::Ending::kNoProgress:
      throw http_exception("no byte moved for the progress time-out");
    case ProgressWatch::Ending::kDeadline:
      throw http_exception("the call outlasted its deadline");
    case ProgressWatch::Ending::kNone:
      break;
  }
  throw;
}

template <typename T>
T Take(pplx::task<T> task, const ProgressWatch& watch) {
  try {
    return task.get();
  } catch (...) {
    Rethrow(watch);
  }
}

// The whole body, refused as soon as it is known to exceed `cap`: by its
// announced length, or while it arrives.
std::string ReadReply(http_response response, size_t cap, ProgressWatch& watch) {
  uint64_t announced = 0;
  const auto& headers = response.headers();
  if (headers.match(web::http::header_names::content_length, announced) && announced > cap) {
    watch.Abort();
    throw http_exception("reply body of " + std::to_string(announced) + " bytes is over the cap");
  }
  auto body = response.body().streambuf();
  std::string text;
  constexpr size_t kPiece = 64 * 1024;
  for (;;) {
    const size_t had = text.size();
    text.resize(had + kPiece);
    const size_t got = body.getn(reinterpret_cast<uint8_t*>(&text[had]), kPiece).get();
    text.resize(had + got);
    if (got == 0) return text;
    watch.AddBytes(got);
    if (text.size() > cap) {
      watch.Abort();
      throw http_exception("reply body is over the cap of " + std::to_string(cap) + " bytes");
    }
  }
}

}  // namespace

HttpService::HttpService(const std::u16string& baseUri, const std::u16string& token,
                         const std::u16string& lang)
    : HttpService(baseUri, token, lang, DefaultOptions()) {}

HttpService::HttpService(const std::u16string& baseUri, const std::u16string& token,
                         const std::u16string& lang, const HttpServiceOptions& options)
    : options_(options),
      baseUri_(ParseBaseUri(baseUri)),
      watchdog_(options.watchdog ? options.watchdog : ProgressWatchdog::OnSteadyClock()),
      idleClients_(std::make_shared<IdleClients>()),
      token_(token),
      lang_(lang) {
  // Every task below must run on the growing pool, not on pplx's default.
  InstallTaskScheduler();
  if (HoldsLineBreakOrNul(token_)) throw std::invalid_argument("token holds CR, LF or NUL");
  client_ = std::make_unique<web::http::client::http_client>(baseUri_, ClientConfig(options_, options_.chunkSize));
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
  return Send(GetRequest(relative), token);
}

pplx::task<value> HttpService::PostJson(const web::uri& relative, const value& payload,
                                        const pplx::cancellation_token& token) {
  return Send(PostJsonRequest(relative, payload), token);
}

http_request HttpService::GetRequest(const web::uri& relative) const {
  web::uri_builder builder(relative);
  builder.append_query("lang", Utf16ToUtf8(lang_), true);
  http_request request(web::http::methods::GET);
  request.set_request_uri(builder.to_uri());
  return request;
}

http_request HttpService::PostJsonRequest(const web::uri& relative, const value& payload) const {
  value body = value::object();
  body["data"] = payload;
  body["lang"] = value::string(Utf16ToUtf8(lang_));
  http_request request(web::http::methods::POST);
  request.set_request_uri(relative);
  request.set_body(body);
  return request;
}

std::shared_ptr<ProgressWatch> HttpService::Watch(const pplx::cancellation_token& token,
                                                  std::optional<std::chrono::milliseconds> deadline) {
  return watchdog_->Watch(token, options_.progressTimeout, deadline);
}

// A client that carries one request at a time, so that the socket cpprest
// hands to its callback is that request's; kept among the idle ones between
// requests, so that its connection stays open.
struct HttpService::DedicatedClient {
  struct Current {
    std::mutex mutex;
    std::weak_ptr<ProgressWatch> watch;
  };
  size_t chunkSize = 0;
  std::shared_ptr<Current> current = std::make_shared<Current>();
  std::unique_ptr<web::http::client::http_client> client;
};

class HttpService::IdleClients {
 public:
  std::shared_ptr<DedicatedClient> Take(size_t chunkSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if ((*it)->chunkSize != chunkSize) continue;
      std::shared_ptr<DedicatedClient> dedicated = std::move(*it);
      idle_.erase(it);
      return dedicated;
    }
    return nullptr;
  }
  void Give(std::shared_ptr<DedicatedClient> dedicated) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kKept) idle_.push_back(std::move(dedicated));
  }

 private:
  static constexpr size_t kKept = 8;
  std::mutex mutex_;
  std::vector<std::shared_ptr<DedicatedClient>> idle_;
};

std::shared_ptr<HttpService::DedicatedClient> HttpService::DedicatedClientFor(
    size_t chunkSize, const std::shared_ptr<ProgressWatch>& watch) {
  std::shared_ptr<DedicatedClient> dedicated = idleClients_->Take(chunkSize);
  if (!dedicated) {
    dedicated = std::make_shared<DedicatedClient>();
    dedicated->chunkSize = chunkSize;
    web::http::client::http_client_config config = ClientConfig(options_, chunkSize);
    // cpprest hands over a new connection's socket before it opens it (when
    // it connects); opened here with the family it will connect with, the
    // socket is known before a byte moves. cpprest holds the socket itself
    // inside a TLS stream over a reference to it.
    config.set_nativehandle_options([current = dedicated->current, tls = baseUri_.scheme() == "https",
                                     host = baseUri_.host()](void* handle) {
      std::shared_ptr<ProgressWatch> watched;
      {
        std::lock_guard<std::mutex> lock(current->mutex);
        watched = current->watch.lock();
      }
      if (!watched || !handle) return;
      tcp::socket& socket = tls ? static_cast<boost::asio::ssl::stream<tcp::socket&>*>(handle)->next_layer()
                                : *static_cast<tcp::socket*>(handle);
      if (!socket.is_open()) {
        const std::optional<tcp> family = FirstFamily(host);
        boost::system::error_code ec;
        if (!family || socket.open(*family, ec)) return;
      }
      watched->SetSocket(socket.native_handle());
    });
    dedicated->client = std::make_unique<web::http::client::http_client>(baseUri_, config);
    dedicated->client->add_handler(std::make_shared<CookieStage>(Utf16ToUtf8(token_)));
  }
  {
    std::lock_guard<std::mutex> lock(dedicated->current->mutex);
    dedicated->current->watch = watch;
  }
  // The client goes back to the idle ones when its last holder lets go of it.
  DedicatedClient* raw = dedicated.get();
  std::weak_ptr<IdleClients> pool = idleClients_;
  return std::shared_ptr<DedicatedClient>(raw, [dedicated = std::move(dedicated), pool](DedicatedClient*) mutable {
    {
      std::lock_guard<std::mutex> lock(dedicated->current->mutex);
      dedicated->current->watch.reset();
    }
    if (auto kept = pool.lock()) kept->Give(std::move(dedicated));
  });
}

// Runs a continuation on the thread that completed its antecedent. Only for
// work that never waits: that thread may be one of cpprest's socket threads.
class InlineScheduler : public pplx::scheduler_interface {
 public:
  void schedule(pplx::TaskProc_t proc, void* param) override { proc(param); }
};

pplx::task_options Inline() {
  static const pplx::scheduler_ptr scheduler(std::make_shared<InlineScheduler>());
  return pplx::task_options(scheduler);
}

// The largest reply that is read once it has come whole, without waiting on
// the pool: a read of it would wait for all of it anyway.
constexpr uint64_t kWholeReplyBytes = 64 * 1024;

// One envelope call in flight; its dedicated client, if any, holds the
// connection until its reply is read.
struct HttpService::Call {
  std::shared_ptr<ProgressWatch> watch;
  std::shared_ptr<DedicatedClient> dedicated;
  size_t cap = 0;
  std::shared_ptr<StalledPaths> stalledPaths;  // for a request on a dedicated client only
  std::string path;

  // A failure explained as Rethrow does; a request body that stalled marks
  // its path.
  [[noreturn]] void Fail() {
    if (stalledPaths && watch->Ended() == ProgressWatch::Ending::kNoProgress) stalledPaths->Set(path, true);
    Rethrow(*watch);
  }
  http_response Take(pplx::task<http_response> task) {
    try {
      return task.get();
    } catch (...) {
      Fail();
    }
  }
  std::string Read(http_response response) {
    std::string body;
    try {
      body = ReadReply(std::move(response), cap, *watch);
    } catch (...) {
      Fail();
    }
    if (stalledPaths) stalledPaths->Set(path, false);
    return body;
  }
};

pplx::task<std::string> HttpService::Exchange(http_request request, const pplx::cancellation_token& token) {
  uint64_t bodyBytes = 0;
  request.headers().match(web::http::header_names::content_length, bodyBytes);
  auto call = std::make_shared<Call>();
  call->watch = Watch(token, options_.callDeadline + std::chrono::milliseconds(bodyBytes));
  call->cap = options_.maxReplyBytes;
  // A large body goes on a connection of its own, whose socket the
  // watchdog reads while a chunk is still on its way.
  if (bodyBytes > options_.chunkSize) {
    call->path = request.request_uri().path();
    call->stalledPaths = stalledPaths_;
    const size_t chunk = stalledPaths_->Holds(call->path) ? options_.smallChunkSize : options_.uploadChunkSize;
    call->dedicated = DedicatedClientFor(chunk, call->watch);
  }
  pplx::task<http_response> sent =
      (call->dedicated ? *call->dedicated->client : *client_).request(std::move(request), call->watch->Token());
  // A small reply of announced length is read once it is whole, where it
  // came; any other is read on the pool, which may wait while it arrives.
  return sent.then(
      [call](pplx::task<http_response> headers) -> pplx::task<std::string> {
        http_response response = call->Take(std::move(headers));
        uint64_t announced = 0;
        if (!response.headers().match(web::http::header_names::content_length, announced) ||
            announced > std::min<uint64_t>(kWholeReplyBytes, call->cap)) {
          return pplx::create_task([call, response] { return call->Read(response); });
        }
        return response.content_ready().then(
            [call](pplx::task<http_response> whole) { return call->Read(call->Take(std::move(whole))); }, Inline());
      },
      Inline());
}

value HttpService::Envelope(const std::string& body) {
  // The status code is not looked at: the envelope alone judges a reply, and
  // the body is JSON whatever its Content-Type says.
  return CheckReply(value::parse(SanitizeUtf8(body)));
}

pplx::task_options HttpService::ParseOptions() { return Inline(); }

pplx::task<value> HttpService::Send(http_request request, const pplx::cancellation_token& token) {
  return Send(std::move(request), token, [](value data) { return data; });
}

pplx::task<ContentReply> HttpService::Open(http_request request, const pplx::cancellation_token& token,
                                           uint64_t expectedBytes) {
  auto watch = Watch(token, std::nullopt);
  std::string path = request.request_uri().path();
  const bool stalled = stalledPaths_->Holds(path);
  // A body that fits one chunk of the shared client takes a connection
  // that is already open; its progress is counted as it is read.
  std::shared_ptr<DedicatedClient> dedicated;
  if (stalled || expectedBytes > options_.chunkSize) {
    size_t chunk = options_.smallChunkSize;
    for (size_t larger : {options_.uploadChunkSize, options_.contentChunkSize}) {
      if (!stalled && larger <= expectedBytes / 8) chunk = std::max(chunk, larger);
    }
    dedicated = DedicatedClientFor(chunk, watch);
  }
  pplx::task<http_response> sent =
      (dedicated ? *dedicated->client : *client_).request(std::move(request), watch->Token());
  return sent.then([watch, stalledPaths = stalledPaths_, path = std::move(path),
                    dedicated](pplx::task<http_response> sent) {
    return ContentReply(Take(std::move(sent), *watch), watch, stalledPaths, path, dedicated);
  });
}

bool StalledPaths::Holds(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.count(path) != 0;
}

void StalledPaths::Set(const std::string& path, bool stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stalled) {
    paths_.erase(path);
    return;
  }
  // Failed downloads that never come back must not pile up.
  if (paths_.size() >= 1024) paths_.clear();
  paths_.insert(path);
}

ContentReply::ContentReply(http_response response, std::shared_ptr<ProgressWatch> watch,
                           std::shared_ptr<StalledPaths> stalledPaths, std::string path,
                           std::shared_ptr<void> dedicated)
    : response_(std::move(response)),
      watch_(std::move(watch)),
      stalledPaths_(std::move(stalledPaths)),
      path_(std::move(path)),
      dedicated_(std::move(dedicated)) {}

size_t ContentReply::Read(unsigned char* into, size_t count) {
  size_t got = 0;
  try {
    got = response_.body().streambuf().getn(into, count).get();
  } catch (...) {
    if (!read_) stalledPaths_->Set(path_, true);
    Rethrow(*watch_);
  }
  if (got > 0 && !read_) {
    read_ = true;
    stalledPaths_->Set(path_, false);
  }
  watch_->AddBytes(got);
  return got;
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
