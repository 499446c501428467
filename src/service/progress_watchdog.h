// The progress time-out of requests: a request fails when no byte has moved
// in either direction for its time-out, however large the transport's
// chunks, and never while bytes move, however slowly; a call may also have
// an overall deadline. cpprest's own time-out re-arms only per completed
// chunk, so it cannot tell a slow link from a dead one.
//
// A watch counts the bytes its request moves: those its own code reads or
// writes, and the kernel's count of its socket (TCP_INFO) when one is known.
// One thread checks every watch a few times a second and cancels a watch's
// token when it is due; the token is linked to the caller's, and the watch
// remembers that it was the watchdog, so a time-out is never taken for a
// user's stop, nor a stop for a time-out.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pplx/pplxtasks.h>

namespace Norvi {

using WatchdogTime = std::chrono::steady_clock::time_point;

// Where the watchdog reads the time; tests give one they move themselves.
class WatchdogClock {
 public:
  virtual ~WatchdogClock() = default;
  virtual WatchdogTime Now() = 0;
};

// What checks found: how many watches had their count moved, how many they
// ended.
struct WatchPass {
  size_t moved = 0;
  size_t ended = 0;
};

class ProgressWatch {
 public:
  enum class Ending { kNone, kNoProgress, kDeadline };

  ProgressWatch(const pplx::cancellation_token& outer, std::chrono::milliseconds timeout,
                std::optional<WatchdogTime> deadline, WatchdogTime now);
  ~ProgressWatch();
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  // The token to give the request: cancelled by the caller's token or by
  // the watchdog.
  pplx::cancellation_token Token() const { return source_.get_token(); }

  // Bytes the request's own code moved.
  void AddBytes(uint64_t count) { streamBytes_.fetch_add(count, std::memory_order_relaxed); }
  // A connected socket whose kernel byte counts are progress too. Only its
  // number is kept: it is checked to be the same socket on every read.
  void SetSocket(int fd);

  // Cancels the request without a time-out (the caller gave up on it).
  void Abort() { source_.cancel(); }

  // Why the watchdog ended the request, kNone when it did not.
  Ending Ended() const { return ending_.load(); }
  // Whether the caller's own token was cancelled (a stop, a removal).
  bool Stopped() const { return outer_.is_canceled(); }

  // One check at `now`: whether the count moved since the last check, and
  // whether it ended the watch (cancelling the token, outside any lock).
  WatchPass Check(WatchdogTime now);

 private:
  uint64_t Moved() const;

  const pplx::cancellation_token outer_;
  pplx::cancellation_token_source source_;
  const std::chrono::milliseconds timeout_;
  const std::optional<WatchdogTime> deadline_;
  std::atomic<uint64_t> streamBytes_{0};
  std::atomic<int> fd_{-1};
  std::atomic<uint64_t> inode_{0};
  std::atomic<Ending> ending_{Ending::kNone};
  std::mutex checkMutex_;  // one Check at a time; guards the two below
  uint64_t lastCount_ = 0;
  WatchdogTime lastMove_;
};

class ProgressWatchdog {
 public:
  // `period` 0: no thread of its own; only CheckNow checks (tests).
  ProgressWatchdog(std::shared_ptr<WatchdogClock> clock, std::chrono::milliseconds period);
  ~ProgressWatchdog();
  ProgressWatchdog(const ProgressWatchdog&) = delete;
  ProgressWatchdog& operator=(const ProgressWatchdog&) = delete;

  // A new watchdog on the steady clock, checking four times a second: one
  // is enough for every request of a process.
  static std::shared_ptr<ProgressWatchdog> OnSteadyClock();

  // Watches a request from now until the watch is dropped.
  std::shared_ptr<ProgressWatch> Watch(const pplx::cancellation_token& outer, std::chrono::milliseconds timeout,
                                       std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // One pass over every watch.
  WatchPass CheckNow();
  // Watches not yet dropped.
  size_t WatchCount();

 private:
  void Loop();

  const std::shared_ptr<WatchdogClock> clock_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;  // guards watches_ and stopping_
  std::condition_variable wake_;
  std::vector<std::weak_ptr<ProgressWatch>> watches_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace Norvi
