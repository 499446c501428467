// A GoogleTest fixture for code that talks to the stand-in service: one
// stand-in per test suite, reset before each test, with helpers for fault
// rules and the request log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <cpprest/json.h>

#include "service/http_service.h"
#include "service/text.h"
#include "support/standin_process.h"

namespace Norvi::test {

class ServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new StandinProcess(kToken); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { standin_->Control("POST", "/__standin/reset"); }

  static constexpr const char* kToken = "tok-1";

  static std::shared_ptr<HttpService> MakeService(HttpServiceOptions options = HttpService::DefaultOptions(),
                                                  const std::u16string& lang = u"zh") {
    return std::make_shared<HttpService>(Utf8ToUtf16(standin_->BaseUri()), Utf8ToUtf16(kToken), lang, options);
  }

  // Adds a fault rule (or an array of them), given as JSON text.
  static void Fault(const std::string& rules) { standin_->Control("POST", "/__standin/faults", rules); }

  // The request log, oldest first; pathFilter as the control API takes it.
  static web::json::value Log(const std::string& pathFilter = "") {
    return web::json::value::parse(
        standin_->Control("GET", "/__standin/log" + (pathFilter.empty() ? "" : "?path=" + pathFilter)));
  }
  static web::json::value LastRequest(const std::string& pathFilter = "") {
    web::json::value log = Log(pathFilter);
    if (log.size() == 0) throw std::runtime_error("no request logged for " + pathFilter);
    return log[log.size() - 1];
  }

  static StandinProcess* standin_;
};

inline StandinProcess* ServiceFixture::standin_ = nullptr;

}  // namespace Norvi::test
