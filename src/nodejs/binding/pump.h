// The event pump: a ticker thread signals a libuv async handle once a
// second and each signal runs one tick on the JavaScript thread: the changed
// tasks go to the notify callback and the task store commits.
#pragma once

#include <uv.h>
#include <v8.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace Norvi {

struct Addon;

// Calls `callback` from a tick, when it holds a function, with the one
// argument that `argument` makes; `argument` runs only then. Inside the
// caller's handle scope.
void CallHost(v8::Isolate* isolate, const v8::Global<v8::Value>& callback,
              const std::function<v8::Local<v8::Value>()>& argument);

class Pump {
 public:
  // Sets up the async handle on the default loop and starts the ticker, once
  // per process; later calls do nothing. The handle stays referenced, so the
  // host keeps running while the addon is initialised. Also arranges the
  // end of the process (see process_end.h): the pump stops, the stores
  // write what is queued and the log flushes. JavaScript thread only.
  void Start(Addon& addon);
  // Ends the ticker: no tick comes after. Repeatable. JavaScript thread.
  void Stop();
  bool Started() const { return started_; }
  // Lets the host end once nothing else keeps its loop alive, as test files
  // must; the pump goes on ticking while the host runs.
  void Unref();
  // One tick, as a signal of the ticker runs it. JavaScript thread.
  static void Tick(Addon& addon);

 private:
  static void OnTick(uv_async_t* handle);
  static void TickerMain(void* pump);

  uv_async_t async_{};
  uv_thread_t ticker_{};
  bool started_ = false;
  std::mutex mutex_;  // guards stopping_, for the ticker's wait
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace Norvi
