// A GoogleTest fixture for the file workers: one stand-in service per test
// suite (reset before each test), an HttpService on it, a fresh local
// folder, and helpers for files, the control API and the request log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cpprest/json.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/http_service.h"
#include "service/text.h"
#include "support/openssl_md5.h"
#include "support/recording_listener.h"
#include "support/standin_process.h"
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

class TransferFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new StandinProcess(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    Control("POST", "/__standin/reset");
    char pattern[] = "/tmp/shuttle-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    service_ = std::make_shared<HttpService>(Utf8ToUtf16(standin_->BaseUri()),
                                             Utf8ToUtf16(standin_->Token()), u"zh");
  }
  void TearDown() override { boost::filesystem::remove_all(dir_); }

  web::json::value Control(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    std::string reply = standin_->Control(method, path, body);
    return reply.empty() ? web::json::value::null() : web::json::value::parse(reply);
  }
  std::string Content(int64_t id) {
    return standin_->Control("GET", "/__standin/content?id=" + std::to_string(id));
  }
  void Fault(const std::string& rule) { Control("POST", "/__standin/faults", rule); }
  // The paths of the logged requests, in order.
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    web::json::value log = Control("GET", "/__standin/log");
    for (auto& entry : log.as_array()) {
      paths.push_back(entry.at("path").as_string());
    }
    return paths;
  }
  web::json::value Log(const std::string& path) {
    return Control("GET", "/__standin/log?path=" + path);
  }
  void WaitHeld(size_t count) {
    while (Control("GET", "/__standin/held").as_array().size() < count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string Local(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Local(name), std::ios::binary).write(bytes.data(), bytes.size());
    return Local(name);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs a task to its end with a recording listener.
  TaskInfoPtr RunTask(const std::shared_ptr<TransferTask>& task) {
    listener_ = std::make_shared<RecordingListener>();
    task->SetListener(listener_);
    return task->Start().get();
  }

  static StandinProcess* standin_;
  std::string dir_;
  std::shared_ptr<HttpService> service_;
  std::shared_ptr<RecordingListener> listener_;
};

inline StandinProcess* TransferFixture::standin_ = nullptr;

}  // namespace Norvi::test
