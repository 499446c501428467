// A watchdog clock that moves only when a test moves it, so progress
// time-outs are checked in virtual time.
#pragma once

#include <chrono>
#include <mutex>

#include "service/progress_watchdog.h"

namespace Norvi::test {

class FakeWatchdogClock : public WatchdogClock {
 public:
  WatchdogTime Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void Advance(std::chrono::milliseconds step) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += step;
  }

 private:
  std::mutex mutex_;
  WatchdogTime now_;
};

}  // namespace Norvi::test
