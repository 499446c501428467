#include "platform/task_pool.h"

#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Norvi {
namespace {

// pplx's own pool has 40 threads; every task here blocks until all of them
// run at once, which only a pool that grows can give.
TEST(TaskPoolTest, ManyMoreBlockingTasksThanFortyAllRunAtOnce) {
  InstallTaskScheduler();
  constexpr int kTasks = 200;
  std::mutex mutex;
  std::condition_variable allStarted;
  int started = 0;
  std::vector<pplx::task<bool>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(pplx::create_task([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (++started == kTasks) allStarted.notify_all();
      // Generous bound: only there so that a regression fails instead of
      // hanging the suite.
      return allStarted.wait_for(lock, std::chrono::seconds(60), [&] { return started == kTasks; });
    }));
  }
  for (auto& task : tasks) EXPECT_TRUE(task.get());
  EXPECT_GE(TaskPoolThreadCount(), static_cast<size_t>(kTasks));
}

TEST(TaskPoolTest, ExceptionsReachTheWaiterAndContinuationsRun) {
  InstallTaskScheduler();
  auto task = pplx::create_task([]() -> int { throw std::runtime_error("boom"); })
                  .then([](pplx::task<int> previous) {
                    try {
                      previous.get();
                      return std::string("no error");
                    } catch (const std::runtime_error& e) {
                      return std::string(e.what());
                    }
                  });
  EXPECT_EQ(task.get(), "boom");
}

TEST(TaskPoolTest, InstallingAgainIsHarmless) {
  InstallTaskScheduler();
  EXPECT_NO_THROW(InstallTaskScheduler());
}

}  // namespace
}  // namespace Norvi
