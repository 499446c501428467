#include "platform/task_pool.h"

#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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

// Work that arrives while a thread spins, just as it stops spinning, or
// while it sleeps is never left waiting.
TEST(TaskPoolTest, WorkArrivingAtAnyMomentOfAnIdleThreadRuns) {
  InstallTaskScheduler();
  std::mutex mutex;
  std::condition_variable ran;
  for (int i = 0; i < 3000; ++i) {
    bool done = false;
    pplx::create_task([&] {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ran.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // Generous bound: only there so that a lost wake fails instead of hanging.
    ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) << i;
    lock.unlock();
    // Gaps around the spin's length, so that work lands on every phase.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 400));
  }
}

// The process is ending: nothing given to the pool runs any more.
TEST(TaskPoolTest, AStoppedPoolRunsNothingNew) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallTaskScheduler();
        StopTaskPool();
        std::atomic<bool> ran{false};
        pplx::create_task([&] { ran = true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _exit(ran ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TaskPoolTest, InstallingAgainIsHarmless) {
  InstallTaskScheduler();
  EXPECT_NO_THROW(InstallTaskScheduler());
}

}  // namespace
}  // namespace Norvi
