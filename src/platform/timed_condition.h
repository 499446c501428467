// A condition to wait for with a bound, on a clock that tests replace: the
// seam behind waits whose bound a test drives in virtual time
// (test/support/fake_timed_condition.h). Whoever changes what a waiter's
// condition reads calls NotifyAll after the change.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace Norvi {

class TimedCondition {
 public:
  virtual ~TimedCondition() = default;
  // Blocks until `done` holds or `timeout` has passed on the clock; gives
  // done(). `done` runs under the condition's lock: it takes no lock of
  // its own that a caller of NotifyAll may hold.
  virtual bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;
  // Wakes every wait to read its condition again.
  virtual void NotifyAll() = 0;
};

// A condition on the steady clock.
std::shared_ptr<TimedCondition> MakeSteadyCondition();

}  // namespace Norvi
