// The stand-in service for C++ tests: `StandinService` (the process, the
// client's HttpService bound to it and the control helpers) and
// `StandinTest`, a fixture with one stand-in per suite, reset before each
// test, and a fresh local folder `dir_` removed after it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <cpprest/json.h>

#include "service/http_service.h"
#include "base/text.h"
#include "support/openssl_md5.h"
#include "support/recording_listener.h"
#include "support/standin_process.h"
#include "support/storage_testing.h"
#include "support/wait_until.h"
#include "transfer/transfer_task.h"

namespace Norvi::test {

// Deterministic content: byte i of a file with seed s.
inline std::string Pattern(size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + (i >> 12) * 7 + seed * 29) & 0xff);
  }
  return bytes;
}

class StandinService {
 public:
  explicit StandinService(std::string token = "test-token")
      : process_(std::make_unique<StandinProcess>(std::move(token))),
        service_(MakeService()) {}

  const std::shared_ptr<HttpService>& Service() const { return service_; }
  // A service of its own on this stand-in.
  std::shared_ptr<HttpService> MakeService(HttpServiceOptions options = HttpService::DefaultOptions(),
                                           const std::u16string& lang = u"zh") const {
    return std::make_shared<HttpService>(Utf8ToUtf16(process_->BaseUri()), Utf8ToUtf16(process_->Token()),
                                         lang, options);
  }
  StandinProcess& Process() { return *process_; }
  std::string BaseUri() const { return process_->BaseUri(); }
  int Port() const { return process_->Port(); }

  // The control API's reply as JSON (null for an empty reply).
  web::json::value Control(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    const std::string reply = process_->Control(method, path, body);
    return reply.empty() ? web::json::value::null() : web::json::value::parse(reply);
  }
  void Reset() { Control("POST", "/__standin/reset"); }
  // Adds a fault rule (or an array of them), given as JSON text.
  void Fault(const std::string& rule) { Control("POST", "/__standin/faults", rule); }
  std::string Content(int64_t id) {
    return process_->Control("GET", "/__standin/content?id=" + std::to_string(id));
  }
  // The logged requests, oldest first; `path` as the control API takes it.
  std::vector<web::json::value> Log(const std::string& path = "") {
    const web::json::value log = Control("GET", "/__standin/log" + (path.empty() ? "" : "?path=" + path));
    return std::vector<web::json::value>(log.as_array().begin(), log.as_array().end());
  }
  web::json::value LastRequest(const std::string& path = "") {
    const auto log = Log(path);
    if (log.empty()) throw std::runtime_error("no request logged for " + path);
    return log.back();
  }
  // The paths of the logged requests, in order.
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const auto& entry : Log()) paths.push_back(entry.at("path").as_string());
    return paths;
  }
  // The "data" object of a logged JSON request.
  static web::json::value RequestData(const web::json::value& entry) {
    return web::json::value::parse(entry.at("body").as_string()).at("data");
  }
  // Seeds entries under parentId; gives the reply's entries.
  web::json::value Seed(int64_t parentId, const std::string& entries) {
    return Control("POST", "/__standin/seed",
                   "{\"parentId\":" + std::to_string(parentId) + ",\"entries\":" + entries + "}")
        .at("entries");
  }
  // The entry at a remote path, or null when there is none.
  web::json::value EntryAt(const std::string& path) {
    try {
      return Control("GET", "/__standin/entry?path=" + path);
    } catch (const std::exception&) {
      return web::json::value::null();
    }
  }
  // Waits until `count` requests are held by "hold" rules.
  void WaitHeld(size_t count) {
    ASSERT_TRUE(WaitUntil([&] { return Control("GET", "/__standin/held").as_array().size() >= count; }))
        << "fewer than " << count << " requests held";
  }

 private:
  std::unique_ptr<StandinProcess> process_;
  std::shared_ptr<HttpService> service_;
};

class StandinTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "tok-1";

  static void SetUpTestSuite() { standin_ = new StandinService(kToken); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    standin_->Reset();
    dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("shuttle-test-%%%%%%%%");
    boost::filesystem::create_directories(dir_);
    service_ = standin_->Service();
  }
  void TearDown() override { boost::filesystem::remove_all(dir_); }

  static std::shared_ptr<HttpService> MakeService(HttpServiceOptions options = HttpService::DefaultOptions(),
                                                  const std::u16string& lang = u"zh") {
    return standin_->MakeService(options, lang);
  }
  web::json::value Control(const std::string& method, const std::string& path, const std::string& body = "") {
    return standin_->Control(method, path, body);
  }
  void Fault(const std::string& rule) { standin_->Fault(rule); }
  std::string Content(int64_t id) { return standin_->Content(id); }
  std::vector<web::json::value> Log(const std::string& path = "") { return standin_->Log(path); }
  web::json::value LastRequest(const std::string& path = "") { return standin_->LastRequest(path); }
  std::vector<std::string> Paths() { return standin_->Paths(); }
  void WaitHeld(size_t count) { standin_->WaitHeld(count); }

  std::string Local(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Local(name), std::ios::binary).write(bytes.data(), bytes.size());
    return Local(name);
  }
  static std::string Read(const std::string& path) { return Norvi::testing::ReadAll(path); }

  // Runs a task to its end with a recording listener.
  TaskInfoPtr RunTask(const std::shared_ptr<TransferTask>& task) {
    listener_ = std::make_shared<RecordingListener>();
    task->SetListener(listener_);
    return task->Start().get();
  }

  static inline StandinService* standin_ = nullptr;
  boost::filesystem::path dir_;
  std::shared_ptr<HttpService> service_;
  std::shared_ptr<RecordingListener> listener_;
};

}  // namespace Norvi::test
