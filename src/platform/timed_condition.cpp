#include "platform/timed_condition.h"

#include <condition_variable>
#include <mutex>

namespace Norvi {
namespace {

class SteadyCondition : public TimedCondition {
 public:
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, timeout, done);
  }
  void NotifyAll() override {
    // Taken once, so that a waiter between its check and its wait gets the
    // wake: the change came before the lock.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace

std::shared_ptr<TimedCondition> MakeSteadyCondition() { return std::make_shared<SteadyCondition>(); }

}  // namespace Norvi
