// The progress time-out seen from the tasks: a transfer whose bytes stop
// fails "$HttpError" when the time-out has passed without a byte, and one
// that moves slowly never does. Time is the watchdog's, moved by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <boost/filesystem.hpp>

#include "service/progress_watchdog.h"
#include "support/fake_watchdog_clock.h"
#include "support/standin_fixture.h"
#include "support/wait_until.h"
#include "transfer/file_download_task.h"
#include "transfer/file_upload_task.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;
using State = TransferTaskState;

class ProgressTimeoutTest : public test::StandinTest {
 protected:
  static constexpr std::chrono::seconds kTimeout{30};

  void SetUp() override {
    StandinTest::SetUp();
    HttpServiceOptions options;
    options.watchdog = watchdog_;
    options.chunkSize = 4096;  // the files below go on connections of their own
    service_ = MakeService(options);
  }

  // Runs the task, moving the clock a second at a time while its stalled
  // request is at the server; gives the virtual seconds from the last move
  // the watchdog saw to the check that ended the request.
  int RunCountingIdleSeconds(const std::shared_ptr<TransferTask>& task) {
    auto run = task->Start();
    int idle = 0;
    int ended = -1;
    EXPECT_TRUE(test::WaitUntil([&] {
      if (run.is_done()) return true;
      const WatchPass pass = watchdog_->CheckNow();
      if (pass.ended && ended < 0) ended = idle;
      if (pass.moved) {
        idle = 0;
      } else if (ended < 0 && watchdog_->WatchCount() > 0 && !standin_->Log(stalledPath_).empty()) {
        clock_->Advance(std::chrono::seconds(1));
        ++idle;
      }
      return false;
    }));
    run.get();
    return ended;
  }

  int64_t SeedFile(const std::string& content) {
    return standin_->Seed(1, R"([{"name":"f.bin","content":")" + content + "\"}]").at(0).at("id").as_number().to_int64();
  }

  std::shared_ptr<test::FakeWatchdogClock> clock_ = std::make_shared<test::FakeWatchdogClock>();
  std::shared_ptr<ProgressWatchdog> watchdog_ =
      std::make_shared<ProgressWatchdog>(clock_, std::chrono::milliseconds(0));
  std::string stalledPath_;
};

TEST_F(ProgressTimeoutTest, StalledDownloadFailsHttpErrorAfterTheTimeOut) {
  const int64_t id = SeedFile("content");
  standin_->Fault(R"({"path":"/content/*","stall":true})");
  stalledPath_ = "/content/*";
  auto record = TransferTaskInfo::ForDownload(u"private", id, Utf8ToUtf16((dir_ / "f.bin").string()), 0, false,
                                              FileExistsOption::ABORT);
  EXPECT_EQ(RunCountingIdleSeconds(std::make_shared<FileDownloadTask>(record, service_)), kTimeout.count());
  EXPECT_EQ(record->state, State::FAILED);
  EXPECT_EQ(record->Error(), u"$HttpError");
}

TEST_F(ProgressTimeoutTest, StalledUploadFailsHttpErrorAfterTheTimeOut) {
  const std::string path = (dir_ / "up.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(100000, 'u');
  standin_->Fault(R"({"path":"/upload/single","stall":true})");
  stalledPath_ = "/upload/single";
  auto record = TransferTaskInfo::ForUpload(Utf8ToUtf16(path), u"private", 1, u"up.bin", 0, false,
                                            FileExistsOption::ABORT);
  EXPECT_EQ(RunCountingIdleSeconds(std::make_shared<FileUploadTask>(record, service_)), kTimeout.count());
  EXPECT_EQ(record->state, State::FAILED);
  EXPECT_EQ(record->Error(), u"$HttpError");
}

TEST_F(ProgressTimeoutTest, DownloadMovingAt2KBPerSecondOutlivesTheTimeOut) {
  const std::string content(6000, 's');
  const int64_t id = SeedFile(content);
  standin_->Fault(R"({"path":"/content/*","throttleBytesPerSec":2048})");
  stalledPath_ = "/content/*";
  auto record = TransferTaskInfo::ForDownload(u"private", id, Utf8ToUtf16((dir_ / "f.bin").string()), 0, false,
                                              FileExistsOption::ABORT);
  auto task = std::make_shared<FileDownloadTask>(record, service_);
  auto run = task->Start();
  std::chrono::seconds passed{0};
  ASSERT_TRUE(test::WaitUntil([&] {
    if (run.is_done()) return true;
    if (watchdog_->CheckNow().moved) {
      clock_->Advance(kTimeout - std::chrono::seconds(1));
      passed += kTimeout - std::chrono::seconds(1);
    }
    return false;
  }));
  EXPECT_EQ(run.get()->state, State::COMPLETED);
  EXPECT_GT(passed, kTimeout);
  EXPECT_TRUE(Read((dir_ / "f.bin").string()) == content);
}

}  // namespace
}  // namespace Norvi
