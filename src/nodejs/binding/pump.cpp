#include "nodejs/binding/pump.h"

#include <node.h>
#include <spdlog/spdlog.h>
#include <v8.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "nodejs/binding/init.h"
#include "nodejs/binding/task_object.h"
#include "nodejs/core/notifier.h"
#include "storage/task_store.h"

namespace Norvi {

namespace {

uv_async_t tickAsync;
uv_thread_t tickerThread;
bool pumpStarted = false;

class JsTickContext final : public TickContext {
 public:
  JsTickContext(v8::Isolate* isolate, TaskStore& store) : isolate_(isolate), store(store) {}

  v8::Isolate* isolate() const override { return isolate_; }

  void EmitChangedTasks(const ChangedSet& changed) override {
    if (!changed.empty()) {
      v8::Local<v8::Context> context = isolate_->GetCurrentContext();
      v8::Local<v8::Array> tasks = v8::Array::New(isolate_, static_cast<int>(changed.size()));
      uint32_t index = 0;
      for (const TaskInfoPtr& record : changed) {
        store.UpdateTask(record);
        tasks->Set(context, index++, TaskToJs(isolate_, record)).FromMaybe(false);
      }
      v8::Local<v8::Value> callback = NotifyCallback().Get(isolate_);
      if (!callback.IsEmpty() && callback->IsFunction()) {
        v8::Local<v8::Value> argv[] = {tasks};
        // Runs the microtasks and next-tick queue afterwards and reports a
        // throw as an uncaught exception, as for any host callback.
        node::MakeCallback(isolate_, context->Global(), callback.As<v8::Function>(), 1, argv,
                           {0, 0});
      }
    }
    // Every tick with anything queued commits: refused tasks and item-only changes have rows
    // queued without a changed root.
    if (store.HasQueued()) store.Commit();
  }

 private:
  v8::Isolate* isolate_;
  TaskStore& store;
};

// The last second of changes would otherwise be lost at exit.
void CommitAtExit() {
  try {
    TaskStore::Instance().Commit();
    spdlog::default_logger()->flush();
  } catch (...) {
  }
}

}  // namespace

void OnTick(uv_async_t*) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  JsTickContext context(isolate, TaskStore::Instance());
  try {
    Notifier::Instance().Tick(context);
  } catch (const std::exception& e) {
    spdlog::error("tick failed: {}", e.what());
  } catch (...) {
    spdlog::error("tick failed");
  }
}

void TickerThreadMain(void*) {
  Notifier::Instance();
  TaskStore::Instance();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    uv_async_send(&tickAsync);
  }
}

void StartPump() {
  if (pumpStarted) return;
  pumpStarted = true;
  uv_async_init(uv_default_loop(), &tickAsync, OnTick);
  uv_thread_create(&tickerThread, TickerThreadMain, nullptr);
  std::atexit(CommitAtExit);
}

bool PumpStarted() { return pumpStarted; }

void UnrefPump() {
  if (pumpStarted) uv_unref(reinterpret_cast<uv_handle_t*>(&tickAsync));
}

}  // namespace Norvi
