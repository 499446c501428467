// The one wait of the tests for a thing that happens on another thread:
// polls with a generous bound, so that a hang fails the test with a message
// (ASSERT_TRUE(WaitUntil(...))) instead of running into ctest's time-out.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace Norvi::test {

// Far longer than any wait of a passing test, even on a loaded machine.
constexpr std::chrono::seconds kWaitBound{30};

// Polls `done` until it holds; false when it still does not at the bound.
// The first polls come quickly, later ones every 10 ms, light on what they ask.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWaitBound;
  std::chrono::milliseconds step{1};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace Norvi::test
