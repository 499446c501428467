// A timed condition whose clock moves only when a test moves it, so bounded
// waits are checked in virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/timed_condition.h"

namespace Norvi::test {

class FakeTimedCondition : public TimedCondition {
 public:
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waits_;
    const auto until = now_ + timeout;
    wake_.wait(lock, [&] { return done() || now_ >= until; });
    return done();
  }
  void NotifyAll() override {
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }
  void Advance(std::chrono::milliseconds step) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += step;
    }
    wake_.notify_all();
  }
  // Waits begun so far. Once it has grown, the new wait holds the time it
  // began: a later Advance counts for it.
  size_t Waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::milliseconds now_{0};
  size_t waits_ = 0;
};

}  // namespace Norvi::test
