#include "service/progress_watchdog.h"

#include <algorithm>

#include "service/socket_bytes.h"

namespace Norvi {
namespace {

class SteadyClock : public WatchdogClock {
 public:
  WatchdogTime Now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

namespace {

pplx::cancellation_token_source LinkedTo(pplx::cancellation_token outer) {
  return outer.is_cancelable() ? pplx::cancellation_token_source::create_linked_source(outer)
                               : pplx::cancellation_token_source();
}

}  // namespace

ProgressWatch::ProgressWatch(const pplx::cancellation_token& outer, std::chrono::milliseconds timeout,
                             std::optional<WatchdogTime> deadline, WatchdogTime now)
    : outer_(outer),
      source_(LinkedTo(outer)),
      timeout_(timeout),
      deadline_(deadline),
      lastMove_(now) {}

ProgressWatch::~ProgressWatch() = default;

void ProgressWatch::SetSocket(int fd) {
  std::optional<uint64_t> inode = SocketInode(fd);
  if (!inode) return;
  inode_.store(*inode);
  fd_.store(fd);
}

uint64_t ProgressWatch::Moved() const {
  uint64_t moved = streamBytes_.load(std::memory_order_relaxed);
  const int fd = fd_.load();
  if (fd >= 0) moved += SocketBytesMoved(fd, inode_.load()).value_or(0);
  return moved;
}

WatchPass ProgressWatch::Check(WatchdogTime now) {
  Ending due = Ending::kNone;
  bool moved = false;
  {
    std::lock_guard<std::mutex> lock(checkMutex_);
    if (ending_.load() != Ending::kNone) return {};
    const uint64_t count = Moved();
    if (count != lastCount_) {
      lastCount_ = count;
      lastMove_ = now;
      moved = true;
    }
    if (deadline_ && now >= *deadline_) {
      due = Ending::kDeadline;
    } else if (now - lastMove_ >= timeout_) {
      due = Ending::kNoProgress;
    }
    if (due != Ending::kNone) ending_.store(due);
  }
  // The flag is set first: whoever sees the cancellation can ask why.
  if (due != Ending::kNone) source_.cancel();
  return {moved ? 1u : 0u, due != Ending::kNone ? 1u : 0u};
}

ProgressWatchdog::ProgressWatchdog(std::shared_ptr<WatchdogClock> clock, std::chrono::milliseconds period)
    : clock_(std::move(clock)), period_(period) {
  if (period_.count() > 0) thread_ = std::thread([this] { Loop(); });
}

ProgressWatchdog::~ProgressWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<ProgressWatchdog> ProgressWatchdog::OnSteadyClock() {
  return std::make_shared<ProgressWatchdog>(std::make_shared<SteadyClock>(), std::chrono::milliseconds(250));
}

std::shared_ptr<ProgressWatch> ProgressWatchdog::Watch(const pplx::cancellation_token& outer,
                                                       std::chrono::milliseconds timeout,
                                                       std::optional<std::chrono::milliseconds> deadline) {
  const WatchdogTime now = clock_->Now();
  std::optional<WatchdogTime> end;
  if (deadline) end = now + *deadline;
  auto watch = std::make_shared<ProgressWatch>(outer, timeout, end, now);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watches_.push_back(watch);
  }
  wake_.notify_all();
  return watch;
}

WatchPass ProgressWatchdog::CheckNow() {
  std::vector<std::shared_ptr<ProgressWatch>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (auto watch = it->lock()) {
        live.push_back(std::move(watch));
        ++it;
      } else {
        it = watches_.erase(it);
      }
    }
  }
  const WatchdogTime now = clock_->Now();
  WatchPass pass;
  // Checked outside the lock: a due watch cancels its request, which may
  // run the transport's callbacks inline.
  for (const auto& watch : live) {
    const WatchPass one = watch->Check(now);
    pass.moved += one.moved;
    pass.ended += one.ended;
  }
  return pass;
}

size_t ProgressWatchdog::WatchCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(watches_.begin(), watches_.end(),
                                           [](const std::weak_ptr<ProgressWatch>& w) { return !w.expired(); }));
}

void ProgressWatchdog::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (watches_.empty()) {
      // Nothing to watch: sleep until a watch comes, without waking.
      wake_.wait(lock, [&] { return stopping_ || !watches_.empty(); });
      continue;
    }
    wake_.wait_for(lock, period_, [&] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    CheckNow();
    lock.lock();
  }
}

}  // namespace Norvi
