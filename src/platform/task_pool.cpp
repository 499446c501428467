#include "platform/task_pool.h"

#include <pplx/pplx.h>
#include <pplx/threadpool.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace Norvi {
namespace {

// A thread per piece of work that finds no idle thread; threads that stay
// idle for a few seconds end, down to one kept warm, so that an idle
// process holds few threads. There is no upper bound on purpose: a bound
// would bring back the stall it exists to prevent. Once stopped (the process
// is ending), work is dropped: nothing new may start then.
//
// A thread that runs out of work spins briefly before it sleeps: the next
// step of a request usually comes within microseconds, and a wake through
// the condition variable costs more than the wait.
class GrowingPool : public pplx::scheduler_interface {
 public:
  void schedule(pplx::TaskProc_t proc, void* param) override {
    scheduled_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return;
    queue_.emplace_back(proc, param);
    queued_.store(queue_.size(), std::memory_order_release);
    if (queue_.size() <= idle_) {
      // A spinning thread finds the work by itself.
      if (queue_.size() > spinning_) wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { Work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No thread to be had now: the work stays queued for the next thread
      // that finishes what it does.
    }
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    queue_.clear();
    queued_.store(0, std::memory_order_release);
  }

  size_t TaskCount() const { return scheduled_.load(std::memory_order_relaxed); }

  size_t ThreadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  static constexpr size_t kWarmThreads = 1;
  static constexpr std::chrono::seconds kIdleLimit{3};
  static constexpr std::chrono::microseconds kSpin{200};

  // Called and returns with the lock held; waits for work, spinning first.
  // False when the thread is to end.
  bool AwaitWork(std::unique_lock<std::mutex>& lock) {
    ++idle_;
    ++spinning_;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
    }
    lock.lock();
    --spinning_;
    while (queue_.empty()) {
      const bool timedOut = wake_.wait_for(lock, kIdleLimit) == std::cv_status::timeout;
      if (timedOut && queue_.empty() && threads_ > kWarmThreads) {
        --idle_;
        --threads_;
        return false;
      }
    }
    --idle_;
    return true;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty() && !AwaitWork(lock)) return;
      auto [proc, param] = queue_.front();
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      proc(param);  // pplx's task procs catch what their bodies throw
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<pplx::TaskProc_t, void*>> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), for spinning threads
  std::atomic<size_t> scheduled_{0};
  size_t idle_ = 0;                // spinning or waiting
  size_t spinning_ = 0;
  size_t threads_ = 0;
  bool stopped_ = false;
};

// Never destroyed: detached threads use it until the process ends.
GrowingPool& Pool() {
  static GrowingPool* pool = new GrowingPool;
  return *pool;
}

// Two: every handler a socket thread takes while more wait wakes another
// idle one, so each thread past what the work needs adds wake-ups to every
// request's path (with four, sections went out about 8% slower); a second
// keeps one long handler, a TLS record or a large copy, from holding every
// other socket.
constexpr size_t kIoThreads = 2;

std::once_flag installed;

// Before main and before the addon's first task, whichever comes first.
[[maybe_unused]] const bool installedAtLoad = [] {
  try {
    InstallTaskScheduler();
  } catch (...) {
    // Someone asked pplx for its default scheduler first; the explicit
    // call reports it.
  }
  return true;
}();

}  // namespace

void InstallTaskScheduler() {
  std::call_once(installed, [] {
    // cpprest's own pool then runs socket and file I/O only, none of which
    // blocks for long: a few threads serve every request, where its default
    // of 40 would sit idle for the life of the process.
    try {
      crossplat::threadpool::initialize_with_threads(kIoThreads);
    } catch (...) {
      // Someone made cpprest's pool first; it keeps its own size.
    }
    // The pool outlives every task, so pplx gets a non-owning pointer.
    pplx::set_ambient_scheduler(std::shared_ptr<pplx::scheduler_interface>(
        &Pool(), [](pplx::scheduler_interface*) {}));
  });
}

void StopTaskPool() { Pool().Stop(); }

size_t TaskPoolThreadCount() { return Pool().ThreadCount(); }

size_t TaskPoolTaskCount() { return Pool().TaskCount(); }

}  // namespace Norvi
