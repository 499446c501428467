// A stand-in service shared by the tests of one suite, with the client's
// HttpService bound to it and a few control helpers. Reset per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <cpprest/json.h>

#include "service/http_service.h"
#include "service/text.h"
#include "support/standin_process.h"

namespace Norvi::test {

class StandinService {
 public:
  StandinService()
      : process_(std::make_unique<StandinProcess>()),
        service_(std::make_shared<HttpService>(Utf8ToUtf16(process_->BaseUri()),
                                               Utf8ToUtf16(process_->Token()), u"zh")) {}

  const std::shared_ptr<HttpService>& Service() const { return service_; }
  StandinProcess& Process() { return *process_; }

  web::json::value Control(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return web::json::value::parse(process_->Control(method, path, body));
  }
  void Reset() { Control("POST", "/__standin/reset"); }
  void Fault(const std::string& rule) { Control("POST", "/__standin/faults", rule); }
  // The logged requests to one path, oldest first.
  std::vector<web::json::value> Log(const std::string& path) {
    std::vector<web::json::value> out;
    const web::json::value log = Control("GET", "/__standin/log?path=" + path);
    for (const auto& entry : log.as_array()) {
      out.push_back(entry);
    }
    return out;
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

 private:
  std::unique_ptr<StandinProcess> process_;
  std::shared_ptr<HttpService> service_;
};

// A fixture with one stand-in for its suite, reset before each test, and a
// fresh local folder `dir_` removed after it.
class StandinFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new StandinService(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    standin_->Reset();
    dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("shuttle-folder-%%%%%%%%");
    boost::filesystem::create_directories(dir_);
  }
  void TearDown() override { boost::filesystem::remove_all(dir_); }

  static inline StandinService* standin_ = nullptr;
  boost::filesystem::path dir_;
};

}  // namespace Norvi::test
