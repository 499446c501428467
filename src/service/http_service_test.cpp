#include "service/http_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <cpprest/http_client.h>

#include "platform/task_pool.h"
#include "service/progress_watchdog.h"
#include "service/transfer_api_client.h"
#include "support/fake_watchdog_clock.h"
#include "support/standin_fixture.h"
#include "support/wait_until.h"

namespace Norvi {
namespace {

using test::StandinTest;
using test::StandinProcess;
using web::http::http_request;
using web::http::methods;
using web::json::value;

// How a call ended: "value <json>", "service <code>", "json", "http", "canceled"
// or "other".
std::string Outcome(pplx::task<value> call) {
  // get() blocks until the task ends and rethrows its exception here. The argument is evaluated
  // before this block is entered, so an exception thrown while the task is being made goes to the
  // caller instead.
  try {
    return "value " + call.get().serialize();
  } catch (const ServiceException& e) {
    return "service " + Utf16ToUtf8(e.Code());
  } catch (const web::json::json_exception&) {
    return "json";
  } catch (const web::http::http_exception&) {
    return "http";
  } catch (const pplx::task_canceled&) {
    return "canceled";
  } catch (...) {
    return "other";
  }
}

// Builds a new request for each call, because copies of an http_request share one message. The
// default body is 11 bytes long, and the deadline test counts on that length.
http_request Post(const std::string& path, const std::string& body = "{\"data\":{}}") {
  http_request request(methods::POST);
  request.set_request_uri(web::uri(path));
  request.set_body(body, "application/json");
  return request;
}

// Quotes and escapes the text, so that a reply body which is JSON itself can sit as a string
// inside a fault rule.
std::string JsonString(const std::string& text) { return value::string(text).serialize(); }

class HttpServiceTest : public StandinTest {};

TEST_F(HttpServiceTest, EnvelopeDecidesTheOutcome) {
  struct Case {
    std::string body;
    std::string outcome;
    // The row with 500 and a good envelope still expects its value: the envelope decides, not the
    // HTTP status.
    int status = 200;
    // An empty string leaves the key out of the rule altogether.
    std::string contentType = "application/json";
  } cases[] = {
      {R"({"statusCode":"OK","data":{"a":[1,2]}})", R"(value {"a":[1,2]})"},
      {R"({"statusCode":"OK"})", "value null"},
      {R"({"statusCode":"OK","data":null})", "value null"},
      {R"({"statusCode":"OK","data":12345678901234,"other":1})", "value 12345678901234"},
      {R"({"statusCode":"OK","data":-1.5})", "value -1.5"},
      {R"({"statusCode":"OK","data":[true]})", "value [true]"},
      {R"({"statusCode":"errorSameFile"})", "service errorSameFile"},
      {R"({"statusCode":"ok"})", "service ok"},
      {R"({"statusCode":"OK "})", "service OK "},
      {R"({"statusCode":"Ok","data":1})", "service Ok"},
      {R"({"statusCode":200,"data":{}})", "json"},
      {R"({"statusCode":null})", "json"},
      {R"({"data":1})", "json"},
      {R"([{"statusCode":"OK"}])", "json"},
      {"", "json"},
      {"<html><body>Bad gateway</body></html>", "json", 200, "text/html"},
      {R"({"statusCode":"OK","data":1})", "value 1", 500},
      {R"({"statusCode":"OK","data":"html says"})", R"(value "html says")", 200, "text/html"},
      {R"({"statusCode":"OK","data":2})", "value 2", 200, ""},
  };
  // One service runs the whole table, so a reply that fails to parse must not spoil the call after
  // it.
  auto service = MakeService();
  for (const auto& c : cases) {
    // Without this the rule of the row before could still answer this one.
    standin_->Control("POST", "/__standin/faults/clear");
    std::string rule = "{\"path\":\"/upload/check\",\"body\":" + JsonString(c.body) +
                       ",\"status\":" + std::to_string(c.status) +
                       (c.contentType.empty() ? "" : ",\"contentType\":" + JsonString(c.contentType)) + "}";
    Fault(rule);
    EXPECT_EQ(Outcome(service->Send(Post("/upload/check"))), c.outcome) << c.body;
  }
}

// Calls CheckReply on parsed JSON with no server involved: the data comes back alone, a reply that
// is no object is a JSON error, and another status code is thrown as a ServiceException.
TEST_F(HttpServiceTest, CheckReplyReadsTheEnvelopeAlone) {
  EXPECT_EQ(CheckReply(value::parse(R"({"statusCode":"OK","data":{"x":1}})")).serialize(), R"({"x":1})");
  EXPECT_THROW(CheckReply(value::null()), web::json::json_exception);
  try {
    CheckReply(value::parse(R"({"statusCode":"errorEmptyFile"})"));
    // Reached only when nothing was thrown, which would otherwise pass unnoticed.
    FAIL();
  } catch (const ServiceException& e) {
    EXPECT_EQ(e.Code(), u"errorEmptyFile");
  }
}

TEST_F(HttpServiceTest, PathsJoinTheBasePathWithOneSlash) {
  StandinProcess api(kToken, {"--base-path", "/api"});
  std::string host = "http://127.0.0.1:" + std::to_string(api.Port());
  struct Case {
    StandinProcess* server;
    std::string base;
    std::string prefix;
  } cases[] = {
      {&api, host + "/api", "/api"},
      {&api, host + "/api/", "/api"},
      {&standin_->Process(), standin_->BaseUri(), ""},
      {&standin_->Process(), standin_->BaseUri() + "/", ""},
      {&standin_->Process(), "127.0.0.1:" + std::to_string(standin_->Port()), ""},  // no scheme: http
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<HttpService>(Utf8ToUtf16(c.base), Utf8ToUtf16(kToken), u"zh");
    for (std::string path : {"/upload/check", "nv/java/sc/files"}) {
      // Emptied before each call, so that exactly one entry afterwards shows that one request was
      // sent and that it is this one.
      c.server->Control("POST", "/__standin/log/clear");
      // The result is dropped on purpose: this only waits for the call to end, and a service error
      // would do as well, since the path is what counts.
      Outcome(service->Send(Post(path)));
      value log = value::parse(c.server->Control("GET", "/__standin/log"));
      ASSERT_EQ(log.size(), 1u) << c.base << " " << path;
      // For the base ending in "/api/" and the path "nv/java/sc/files" this gives
      // "/api/nv/java/sc/files": neither a doubled slash nor a lost one.
      std::string expected = c.prefix + (path[0] == '/' ? path : "/" + path);
      EXPECT_EQ(log[0]["path"].as_string(), expected) << c.base << " " << path;
    }
  }
}

TEST_F(HttpServiceTest, BadBaseUrisAreRefused) {
  // The space makes the address unparsable, so this fails with the URI type's own exception,
  // unlike the well-formed but unusable addresses below.
  EXPECT_THROW(HttpService(u"http://exa mple.com", u"t", u"zh"), web::uri_exception);
  try {
    HttpService(u"ftp://example.com", u"t", u"zh");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "URI scheme must be 'http' or 'https'");
  }
  try {
    HttpService(u"http:///path", u"t", u"zh");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "URI must contain a hostname.");
  }
  // The token travels in a cookie header, where a line break would end the header and start
  // another.
  for (const char16_t* token : {u"a\rb", u"a\nb"}) {
    EXPECT_THROW(HttpService(u"http://127.0.0.1:1", token, u"zh"), std::invalid_argument);
  }
  // The explicit length keeps the NUL inside the string; built from the pointer alone it would
  // stop after "a".
  EXPECT_THROW(HttpService(u"http://127.0.0.1:1", std::u16string(u"a\0b", 3), u"zh"), std::invalid_argument);
}

TEST_F(HttpServiceTest, GetAppendsTheLanguageLastAndEncodesIt) {
  struct Case {
    std::u16string lang;
    std::string query;
  } cases[] = {
      {u"zh", "fileid=5&type=x&lang=zh"},
      {u"a&b=c+d%;\u00e9 ", "fileid=5&type=x&lang=a%26b%3Dc%2Bd%25%3B%C3%A9%20"},
  };
  for (const auto& c : cases) {
    // The second language holds characters that would otherwise split the query or change its
    // meaning. The accented letter U+00E9 is encoded as its two UTF-8 bytes, C3 and A9.
    auto service = MakeService(HttpService::DefaultOptions(), c.lang);
    Outcome(service->Get(web::uri("nv/java/sc/file/info?fileid=5&type=x")));
    value request = LastRequest("/nv/java/sc/file/info");
    EXPECT_EQ(request["method"].as_string(), "GET");
    EXPECT_EQ(request["query"].as_string(), c.query);
  }
}

TEST_F(HttpServiceTest, PostJsonSendsSortedCompactJson) {
  value payload = value::object();
  // Keys go in as b before a, while the expected text has them sorted.
  payload["b"] = value::number(1);
  payload["a"] = value::number(2);
  // This is the largest unsigned 64-bit number. A double cannot hold it exactly, so the digits
  // survive only if it stays an integer all the way.
  payload["n"] = value::number(uint64_t{18446744073709551615u});
  payload["m"] = value::number(int64_t{-7});
  payload["t"] = value::boolean(true);
  Outcome(MakeService()->PostJson(web::uri("nv/java/sc/files"), payload));
  value request = LastRequest("/nv/java/sc/files");
  EXPECT_EQ(request["method"].as_string(), "POST");
  EXPECT_EQ(request["body"].as_string(),
            R"({"data":{"a":2,"b":1,"m":-7,"n":18446744073709551615,"t":true},"lang":"zh"})");
  EXPECT_EQ(request["headers"]["content-type"].as_string(), "application/json");
  // The length must count the bytes of the whole envelope, with the language, and not just those
  // of the payload.
  EXPECT_EQ(request["headers"]["content-length"].as_string(), std::to_string(request["body"].as_string().size()));
}

TEST_F(HttpServiceTest, CookieCarriesTheTokenAfterAnyOtherCookie) {
  auto service = MakeService();
  struct Case {
    std::string header;  // empty: none set
    std::string cookie;
  } cases[] = {
      {"", "ut=tok-1"},
      {"a=1", "a=1; ut=tok-1"},
  };
  for (const auto& c : cases) {
    http_request request = Post("/upload/check");
    if (!c.header.empty()) request.headers().add("cookie", c.header);  // names compare without case
    Outcome(service->Send(request));
    value headers = LastRequest("/upload/check")["headers"];
    // as_string throws on anything but a string, so a missing cookie stops here first and prints
    // the headers that did arrive.
    ASSERT_TRUE(headers["cookie"].is_string()) << headers.serialize();
    EXPECT_EQ(headers["cookie"].as_string(), c.cookie);
  }

  // The server refuses another token, and the empty token is sent as "ut=".
  auto anonymous = std::make_shared<HttpService>(Utf8ToUtf16(standin_->BaseUri()), u"", u"zh");
  EXPECT_EQ(Outcome(anonymous->Send(Post("/upload/check"))), "service errorUnauthorized");
  EXPECT_EQ(LastRequest("/upload/check")["headers"]["cookie"].as_string(), "ut=");
}

TEST_F(HttpServiceTest, ClientGoesToTheBaseHostWithCookieAndWithoutFragment) {
  auto service = MakeService();
  // An absolute address keeps only its path and query.
  http_request request(methods::GET);
  request.set_request_uri(web::uri("http://10.255.255.1:9/nv/java/sc/file/info?fileid=1&type=d#part"));
  auto response = service->Client().request(request).get();
  EXPECT_EQ(response.status_code(), 200);
  value logged = LastRequest("/nv/java/sc/file/info");
  EXPECT_EQ(logged["query"].as_string(), "fileid=1&type=d");
  EXPECT_EQ(logged["headers"]["cookie"].as_string(), "ut=tok-1");
  // Searching from position 0 only makes this a test for a prefix, as the port after the colon
  // differs from run to run.
  EXPECT_EQ(logged["headers"]["host"].as_string().rfind("127.0.0.1:", 0), 0u);
}

// Finds a port on which nothing listens: the kernel picks a free one, its number is read back, and
// the socket is closed without ever listening, so that a connection to it is refused.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from this initialisation, which asks bind for any free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(HttpServiceTest, TransportFaultsAreHttpExceptions) {
  auto refused = std::make_shared<HttpService>(u"http://127.0.0.1:" + Utf8ToUtf16(std::to_string(ClosedPort())),
                                               u"t", u"zh");
  EXPECT_EQ(Outcome(refused->Send(Post("/upload/check"))), "http");

  // 4029 bytes in all, so a connection dropped after 100 leaves the envelope unfinished.
  std::string longEnvelope = R"({"statusCode":"OK","data":")" + std::string(4000, 'x') + "\"}";
  // A little over 4 MiB, so that the drop after 65536 bytes comes while the request is still being
  // sent.
  std::string bigRequest = "{\"data\":\"" + std::string(4 << 20, 'y') + "\"}";
  struct Case {
    std::string rule;
    std::string body;
  } cases[] = {
      {R"({"path":"/upload/check","dropRequestAfterBytes":0})", "{\"data\":{}}"},
      {R"({"path":"/upload/check","dropAfterBytes":0})", "{\"data\":{}}"},
      {R"({"path":"/upload/check","dropAfterBytes":100,"body":)" + JsonString(longEnvelope) + "}", "{\"data\":{}}"},
      {R"({"path":"/upload/check","dropRequestAfterBytes":65536})", bigRequest},
  };
  auto service = MakeService();
  for (const auto& c : cases) {
    standin_->Control("POST", "/__standin/faults/clear");
    Fault(c.rule);
    EXPECT_EQ(Outcome(service->Send(Post("/upload/check", c.body))), "http") << c.rule;
  }
  // The service stays usable after a dropped connection.
  standin_->Control("POST", "/__standin/faults/clear");
  // The server's own error code is the good result here: it shows that a full request and reply
  // went through again.
  EXPECT_EQ(Outcome(service->Send(Post("/upload/check"))), "service errorBadRequest");
}

// The watchdog on a clock the test moves, checking only when told.
class WatchedServiceTest : public StandinTest {
 protected:
  // Tests that compare with this leave progressTimeout unset, so it has to match the time-out in
  // effect by default.
  static constexpr std::chrono::seconds kTimeout{30};

  // Small calls and content up to 4 KiB on the shared client, anything
  // larger on a connection of its own.
  std::shared_ptr<HttpService> Watched(HttpServiceOptions options = {}) {
    // The options are a copy, so a test's own limits are kept and just these two fields are
    // replaced.
    options.watchdog = watchdog_;
    options.chunkSize = 4096;
    return MakeService(options);
  }

  // Waits until the stand-in has `count` requests to `path` logged.
  void AwaitLogged(const std::string& path, size_t count = 1) {
    // A failed ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_TRUE(test::WaitUntil([&] { return Log(path).size() >= count; })) << path;
  }

  // Moves the clock a second at a time until the watchdog ends a watch;
  // gives the virtual seconds from the last move it saw to that end.
  int SecondsFromLastMoveToTheEnd() {
    // Counts the checks since bytes last moved, one virtual second apart. With a time-out of 30 s,
    // 29 quiet checks pass and the 30th ends the watch, which gives 30. If nothing ends within
    // 100000 steps the result is -1.
    int since = 0;
    for (int step = 0; step < 100000; ++step) {
      clock_->Advance(std::chrono::seconds(1));
      WatchPass pass = watchdog_->CheckNow();
      since = pass.moved ? 0 : since + 1;
      if (pass.ended) return since;
    }
    return -1;
  }

  // Lets `call` run to its end, moving the clock by nine tenths of the
  // time-out after every check that saw bytes move; gives the virtual time
  // that passed.
  template <typename T>
  std::chrono::milliseconds RunWhileMoving(const pplx::task<T>& call) {
    // Time passes only after movement, 27 s at a step, so no single gap reaches the 30 s limit.
    // Three steps make 81 s: a limit counted from the start of the call would have ended it, one
    // counted from the last movement does not.
    std::chrono::milliseconds passed{0};
    EXPECT_TRUE(test::WaitUntil([&] {
      if (call.is_done()) return true;
      if (watchdog_->CheckNow().moved) {
        clock_->Advance(kTimeout * 9 / 10);
        passed += kTimeout * 9 / 10;
      }
      return false;
    }));
    return passed;
  }

  static http_request Get(const std::string& path) {
    http_request request(methods::GET);
    request.set_request_uri(web::uri(path));
    return request;
  }

  // Reads a content reply to its end; its text, or how it failed.
  static std::string ReadAll(pplx::task<ContentReply> open) {
    try {
      // Opened inside the try, so a failure before the first byte and one in the middle of the
      // body give the same word. Text read before a failure is dropped.
      ContentReply reply = open.get();
      std::string text;
      unsigned char piece[4096];
      while (size_t got = reply.Read(piece, sizeof piece)) text.append(reinterpret_cast<char*>(piece), got);
      return "body " + text;
    } catch (const web::http::http_exception&) {
      return "http";
    } catch (const pplx::task_canceled&) {
      return "canceled";
    }
  }

  // Shared by the watchdog and the test, so that a move made here is what the next check sees.
  std::shared_ptr<test::FakeWatchdogClock> clock_ = std::make_shared<test::FakeWatchdogClock>();
  // Must stay below clock_, which its initialiser uses: members are initialised in the order they
  // are declared.
  std::shared_ptr<ProgressWatchdog> watchdog_ =
      std::make_shared<ProgressWatchdog>(clock_, std::chrono::milliseconds(0));
};

TEST_F(WatchedServiceTest, StalledRequestFailsWhenNothingMovedForTheTimeOut) {
  auto service = Watched();
  const std::string big(256 * 1024, 'b');  // a body large enough for a connection of its own
  struct Case {
    std::string path;
    std::string body;  // empty: a content GET
  } cases[] = {{"/upload/check", "{\"data\":{}}"}, {"/upload/check", "{\"data\":\"" + big + "\"}"}, {"/content/x", ""}};
  for (const auto& c : cases) {
    // Also empties the log, or AwaitLogged could be satisfied by a request of an earlier row.
    standin_->Control("POST", "/__standin/reset");
    Fault(R"({"path":")" + c.path + R"(","stall":true})");
    // Reading content blocks, so it runs as a task while the test thread moves the clock. Its
    // lambda refers to the row and the service, which live until the get() below.
    pplx::task<std::string> call = c.body.empty()
        ? pplx::create_task([&] { return ReadAll(service->Open(Get(c.path), pplx::cancellation_token::none(), 1000)); })
        : service->Send(Post(c.path, c.body)).then([](pplx::task<value> t) { return Outcome(t); });
    // The clock must not move before the request has reached the server, or the count would begin
    // before the call is stalled.
    AwaitLogged(c.path);
    EXPECT_EQ(SecondsFromLastMoveToTheEnd(), kTimeout.count()) << c.path << " " << c.body.size();
    // Ended by the watchdog, the call looks like a transport failure and not like the caller's own
    // cancellation.
    EXPECT_EQ(call.get(), "http") << c.path;
  }
}

TEST_F(WatchedServiceTest, SlowBodyOutlivesTheTimeOutWhileItMoves) {
  HttpServiceOptions options;
  // Far beyond the virtual time used here, so that only the progress time-out could end these
  // calls.
  options.callDeadline = std::chrono::hours(1);
  auto service = Watched(options);
  // 8 KB at 2 KB/s, read by the transport as one chunk that takes 4 s.
  const std::string content(8000, 'c');
  Fault(R"({"path":"/content/slow","throttleBytesPerSec":2048,"body":")" + content + "\"}");
  auto content_call = pplx::create_task(
      [&] { return ReadAll(service->Open(Get("/content/slow"), pplx::cancellation_token::none(), content.size())); });
  // More than 60 s takes at least three moves of 27 s, as two give just 54 s.
  EXPECT_GT(RunWhileMoving(content_call), 2 * kTimeout);
  // Compared inside EXPECT_TRUE, so a failure does not print thousands of characters.
  EXPECT_TRUE(content_call.get() == "body " + content);

  // A body into a file: it comes on the shared client, whose bytes count
  // only as they are read. 80 KB at 16 KB/s, read in 16 KiB pieces.
  const std::string file(80000, 'f');
  Fault(R"({"path":"/content/slow","throttleBytesPerSec":16384,"body":")" + file + "\"}");
  const std::string target = Local("slow.bin");
  // The client object is a temporary that is gone after this statement, while the download runs
  // on.
  auto download = TransferApiClient(service).DownloadToFile(u"/content/slow", Utf8ToUtf16(target));
  EXPECT_GT(RunWhileMoving(download), 2 * kTimeout);
  // Rethrows a failed download before the file is compared.
  download.get();
  EXPECT_TRUE(Read(target) == file);

  // A large request body going out slowly: the stand-in drains it at its
  // pace only when it replies slowly too, so the reply is what moves here.
  const std::string data(8000, 'd');
  Fault(R"({"path":"/upload/check","throttleBytesPerSec":2048,"body":)" +
        JsonString(R"({"statusCode":"OK","data":")" + data + "\"}") + "}");
  auto call = service->Send(Post("/upload/check", "{\"data\":\"" + std::string(256 * 1024, 'e') + "\"}"));
  EXPECT_GT(RunWhileMoving(call), 2 * kTimeout);
  EXPECT_TRUE(Outcome(call) == "value \"" + data + "\"");
}

TEST_F(WatchedServiceTest, CallsHaveADeadlineWhateverMoves) {
  HttpServiceOptions options;
  // Raised to an hour so that the deadline alone can end the call.
  options.progressTimeout = std::chrono::hours(1);
  options.callDeadline = std::chrono::seconds(10);
  auto service = Watched(options);
  Fault(R"({"path":"/upload/check","stall":true})");
  auto call = service->Send(Post("/upload/check"));  // 11 body bytes: 11 ms more
  AwaitLogged("/upload/check");
  // The limit is 10 s plus 1 ms for each of the 11 body bytes, or 10011 ms. At 10010 ms the call
  // must still run, and one millisecond later it must end.
  clock_->Advance(std::chrono::milliseconds(10010));
  EXPECT_EQ(watchdog_->CheckNow().ended, 0u);
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(watchdog_->CheckNow().ended, 1u);
  EXPECT_EQ(Outcome(call), "http");
}

// Nothing but the caller's token ends these requests: the watchdog's clock
// stands still and cpprest's own limit is minutes away.
TEST_F(WatchedServiceTest, TheCallersTokenEndsARequestAtOnceAndIsNoTimeOut) {
  auto service = Watched();
  const char* paths[] = {"/upload/check", "/content/x", "/upload/section"};
  for (const char* path : paths) {
    standin_->Control("POST", "/__standin/reset");
    Fault(std::string(R"({"path":")") + path + R"(","stall":true})");
    // Made anew for each path, because a canceled source stays canceled.
    pplx::cancellation_token_source stop;
    pplx::task<std::string> call;
    if (std::string(path) == "/content/x") {
      call = pplx::create_task([&] { return ReadAll(service->Open(Get(path), stop.get_token(), 1000)); });
    } else if (std::string(path) == "/upload/check") {
      call = service->Send(Post(path), stop.get_token()).then([](pplx::task<value> t) { return Outcome(t); });
    } else {
      SectionUploadRequest request;
      request.name = u"s.bin";
      request.blockMd5.assign(32, u'0');
      // Above the 4 KiB limit, so this upload uses a connection of its own, while the other two
      // calls go over the shared client.
      request.blockSize = 300000;
      request.size = request.blockSize;
      std::vector<unsigned char> bytes(request.blockSize, 's');
      call = TransferApiClient(service, stop.get_token())
                 .UploadSection(request, bytes)
                 .then([](pplx::task<SectionUploadResult> t) {
                   try {
                     t.get();
                     return std::string("value");
                   } catch (const pplx::task_canceled&) {
                     return std::string("canceled");
                   } catch (const web::http::http_exception&) {
                     return std::string("http");
                   }
                 });
    }
    // Canceling only after the request is logged makes sure that it hits a call in flight and not
    // one that has yet to start.
    AwaitLogged(path);
    stop.cancel();
    EXPECT_EQ(call.get(), "canceled") << path;
    // The canceled call must not be ended a second time as a time-out.
    EXPECT_EQ(watchdog_->CheckNow().ended, 0u);
  }
}

// cpprest throws a partly read chunk away when the link drops: after a
// reply that brought nothing, the next one for that path comes in small
// chunks, so a link that drops early still moves the transfer on.
TEST_F(WatchedServiceTest, AfterAReplyThatBroughtNothingTheNextComesInSmallChunks) {
  auto service = Watched();
  const std::string content(300000, 'k');
  // Two rules for one path: the second cuts the first two replies short, and once it is used up
  // the first delivers the whole body.
  Fault(R"([{"path":"/content/big","times":0,"body":")" + content + R"("},)"
        R"({"path":"/content/big","times":2,"dropAfterBytes":100000}])");
  // Announced as 8 MiB, so that the first reply comes in 1 MiB chunks.
  constexpr uint64_t kAnnounced = 8 << 20;
  // Opens the content from its start each time and counts the bytes handed out before the failure.
  auto readUntilFailure = [&] {
    ContentReply reply = service->Open(Get("/content/big"), pplx::cancellation_token::none(), kAnnounced).get();
    size_t total = 0;
    unsigned char piece[4096];
    try {
      while (size_t got = reply.Read(piece, sizeof piece)) total += got;
    } catch (const web::http::http_exception&) {
      return total;
    }
    // The added million cannot be mistaken for a partial read, since the body has only 300000
    // bytes.
    return total + 1000000;  // no failure at all
  };
  EXPECT_EQ(readUntilFailure(), 0u);  // the body in one chunk: lost whole
  // Of the 100000 bytes sent, three full chunks of 32 KiB arrive, 98304 bytes; the remaining 1696
  // belong to an unfinished chunk and are lost.
  EXPECT_EQ(readUntilFailure(), 3u * 32 * 1024);
  EXPECT_TRUE(ReadAll(service->Open(Get("/content/big"), pplx::cancellation_token::none(), kAnnounced)) ==
              "body " + content);
}

TEST_F(WatchedServiceTest, RepliesOverTheCapFailWithoutGrowing) {
  HttpServiceOptions options;
  options.maxReplyBytes = 1 << 20;
  auto service = Watched(options);
  const std::string envelopeHead = R"({"statusCode":"OK","data":")";
  // Pads an envelope to an exact size: the head takes 27 bytes and the closing quote and brace 2,
  // so 1048576 needs 1048547 filler characters. A total below 29 would wrap around.
  auto sized = [&](size_t total) { return envelopeHead + std::string(total - envelopeHead.size() - 2, 'j') + "\"}"; };
  struct Case {
    std::string rule;
    std::string outcome;
  } cases[] = {
      {R"({"path":"/upload/check","endlessBody":true})", "http"},
      {R"({"path":"/upload/check","body":)" + JsonString(sized((1 << 20) + 1)) + "}", "http"},
      {R"({"path":"/upload/check","body":)" + JsonString(sized(1 << 20)) + "}",
       "value \"" + std::string((1 << 20) - envelopeHead.size() - 2, 'j') + "\""},
  };
  // The last two rows sit on either side of the limit: one byte over fails, exactly at the limit
  // passes.
  for (const auto& c : cases) {
    standin_->Control("POST", "/__standin/faults/clear");
    Fault(c.rule);
    EXPECT_EQ(Outcome(service->Send(Post("/upload/check"))), c.outcome) << c.rule.substr(0, 60);
  }
  // The default cap ends an endless reply too.
  standin_->Control("POST", "/__standin/faults/clear");
  Fault(R"({"path":"/upload/check","endlessBody":true})");
  EXPECT_EQ(Outcome(Watched()->Send(Post("/upload/check"))), "http");
}

TEST_F(HttpServiceTest, IllFormedUtf8InAReplyBecomesTheReplacementCharacter) {
  // "a\xFFb" and a cut-off three-byte sequence inside JSON strings.
  const std::string body = "{\"statusCode\":\"OK\",\"data\":{\"name\":\"a\xFF" "b\",\"cut\":\"\xE4\xB8\"}}";
  // Sent as base64, since these bytes are not valid UTF-8 and could not stand in the rule's JSON
  // text.
  const std::string base64 = utility::conversions::to_base64(std::vector<unsigned char>(body.begin(), body.end()));
  Fault(R"({"path":"/upload/check","bodyBase64":")" + base64 + "\"}");
  value data = MakeService()->Send(Post("/upload/check")).get();
  EXPECT_EQ(data["name"].as_string(), "a\xEF\xBF\xBD" "b");
  // The two bytes left of the three-byte sequence become one replacement character together, not
  // one each.
  EXPECT_EQ(data["cut"].as_string(), "\xEF\xBF\xBD");
}

// An envelope call hands its small reply to no pool thread of its own: it
// costs the pool tasks of cpprest's own request and read, give or take one
// a call for timing (a hand-off per step used to cost two or three more).
TEST_F(HttpServiceTest, ASmallReplyTakesNoHandOffBeyondTheLibrarysOwn) {
  web::http::client::http_client bare(web::uri(standin_->BaseUri()));
  // The baseline sends the same cookie, so the server treats both clients alike and the difference
  // is the service's own work.
  bare.add_handler(std::make_shared<CookieStage>(kToken));
  auto service = MakeService();
  constexpr size_t kCalls = 40;
  auto tasksOf = [&](const std::function<void()>& call) {
    // Made before the counter is read, so that connecting does not count.
    call();  // a connection open and warm
    const size_t before = TaskPoolTaskCount();
    for (size_t i = 0; i < kCalls; ++i) call();
    return TaskPoolTaskCount() - before;
  };
  // The argument makes the library parse the reply whatever its content type says.
  const size_t library = tasksOf([&] { bare.request(Post("/upload/check")).get().extract_json(true).get(); });
  const size_t ours = tasksOf([&] { Outcome(service->Send(Post("/upload/check"))); });
  // With 40 calls the service may use up to 40 tasks more than the bare client; two more per call
  // would already fail.
  EXPECT_LE(ours, library + kCalls) << "library " << library;
}

// More blocking waits at once than pplx's default pool has threads, each on
// a request that takes a while: all must finish.
TEST_F(HttpServiceTest, ManyMoreBlockingWaitsThanFortyAllFinish) {
  constexpr int kWaits = 160;
  // The delay keeps the requests open long enough for the blocking waits to pile up. The rule has
  // to serve all 160 of them.
  Fault(R"({"path":"/upload/check","times":0,"delayMs":400,"envelope":{"statusCode":"OK","data":7}})");
  auto service = MakeService();
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0;
  std::vector<pplx::task<std::string>> waits;
  for (int i = 0; i < kWaits; ++i) {
    // Each task blocks a pool thread inside Outcome while the reply it waits for may need the pool
    // as well, so a pool that cannot grow would stand still.
    waits.push_back(pplx::create_task([&, service] {
      std::string outcome = Outcome(service->Send(Post("/upload/check")));
      // Taken only after the wait is over; held earlier, it would make the calls run one after
      // another.
      std::lock_guard<std::mutex> lock(mutex);
      if (++finished == kWaits) done.notify_all();
      return outcome;
    }));
  }
  {
    // The count is checked under the lock before sleeping, so a notification sent earlier is not
    // missed.
    std::unique_lock<std::mutex> lock(mutex);
    // Generous: only there so that a regression fails instead of hanging.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(120), [&] { return finished == kWaits; }));
  }
  for (auto& wait : waits) EXPECT_EQ(wait.get(), "value 7");
}

// HTTPS against a throwaway certificate authority made with the openssl CLI.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = new std::string(::testing::TempDir() + "https_test_" + std::to_string(getpid()));
    std::string d = *dir_;
    // With set -e a failing command outside a tested condition ends the script, and the assertion
    // below sees its status. Both server certificates are signed by the same authority and differ
    // in the host they name.
    std::string script =
        "set -e; mkdir -p '" + d + "'; cd '" + d + "';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=ThrowawayCA 2>/dev/null;"
        "for n in good wrong; do"
        " openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.csr"
        "  -subj /CN=$n 2>/dev/null;"
        "done;"
        "echo 'subjectAltName=IP:127.0.0.1' > good.ext; echo 'subjectAltName=DNS:wrong.example' > wrong.ext;"
        "for n in good wrong; do"
        " openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext"
        "  -out $n.pem 2>/dev/null;"
        "done";
    ASSERT_EQ(std::system(script.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::system(("rm -rf '" + *dir_ + "'").c_str());
    delete dir_;
  }

  static std::unique_ptr<StandinProcess> Server(const std::string& name) {
    return std::make_unique<StandinProcess>(
        "tok", std::vector<std::string>{"--tls-cert", *dir_ + "/" + name + ".pem", "--tls-key", *dir_ + "/" + name + ".key"});
  }

  static std::string Fetch(const StandinProcess& server, bool trustCa) {
    HttpServiceOptions options;
    // Without this file the throwaway authority is unknown, and its certificates must be refused.
    if (trustCa) options.extraCaFile = *dir_ + "/ca.pem";
    auto service = std::make_shared<HttpService>(u"https://127.0.0.1:" + Utf8ToUtf16(std::to_string(server.Port())),
                                                 u"tok", u"zh", options);
    return Outcome(service->Get(web::uri("nv/java/sc/file/info?fileid=1&type=d")));
  }

  static std::string* dir_;
};

std::string* HttpsTest::dir_ = nullptr;

TEST_F(HttpsTest, OnlyATrustedCertificateForTheHostIsAccepted) {
  auto good = Server("good");
  auto wrong = Server("wrong");
  // Only the start is compared: any object as data shows that the handshake and the call went
  // through.
  EXPECT_EQ(Fetch(*good, true).rfind("value {", 0), 0u);
  EXPECT_EQ(Fetch(*good, false), "http");   // issuer not trusted
  EXPECT_EQ(Fetch(*wrong, true), "http");   // trusted, but for another host
}

}  // namespace
}  // namespace Norvi
