#include "nodejs/binding/pump.h"

#include <node.h>
#include <spdlog/spdlog.h>
#include <v8.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "nodejs/binding/addon.h"
#include "nodejs/binding/task_object.h"
#include "nodejs/core/notifier.h"
#include "storage/task_store.h"

namespace Norvi {

namespace {

class JsTickContext final : public TickContext {
 public:
  JsTickContext(v8::Isolate* isolate, Addon& addon) : isolate_(isolate), addon(addon) {}

  v8::Isolate* isolate() const override { return isolate_; }

  void EmitChangedTasks(const ChangedSet& changed) override {
    TaskStore& store = addon.tasks;
    if (!changed.empty()) {
      v8::Local<v8::Array> tasks = JsArray(isolate_, changed, [&](const TaskInfoPtr& record) {
        store.UpdateTask(record);
        return TaskToJs(isolate_, addon.shapes, record);
      });
      CallHost(isolate_, addon.notifyCallback, [&] { return tasks; });
    }
    // Every tick with anything queued commits: refused tasks and item-only changes have rows
    // queued without a changed root.
    if (store.HasQueued()) store.Commit();
  }

 private:
  v8::Isolate* isolate_;
  Addon& addon;
};

// The store that exit commits: the last second of changes would otherwise
// be lost. atexit handlers take no argument.
TaskStore* storeAtExit = nullptr;

void CommitAtExit() {
  try {
    if (storeAtExit) storeAtExit->Commit();
    spdlog::default_logger()->flush();
  } catch (...) {
  }
}

}  // namespace

void CallHost(v8::Isolate* isolate, const v8::Global<v8::Value>& callback,
              const std::function<v8::Local<v8::Value>()>& argument) {
  v8::Local<v8::Value> function = callback.Get(isolate);
  if (function.IsEmpty() || !function->IsFunction()) return;
  v8::Local<v8::Value> argv[] = {argument()};
  // Runs the microtasks and next-tick queue afterwards and reports a throw
  // as an uncaught exception, as for any host callback.
  node::MakeCallback(isolate, isolate->GetCurrentContext()->Global(), function.As<v8::Function>(), 1, argv,
                     {0, 0});
}

void Pump::OnTick(uv_async_t* handle) {
  Addon& addon = *static_cast<Addon*>(handle->data);
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  JsTickContext context(isolate, addon);
  try {
    addon.notifier.Tick(context);
  } catch (const std::exception& e) {
    spdlog::error("tick failed: {}", e.what());
  } catch (...) {
    spdlog::error("tick failed");
  }
}

void Pump::TickerMain(void* pump) {
  auto* async = &static_cast<Pump*>(pump)->async_;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    uv_async_send(async);
  }
}

void Pump::Start(Addon& addon) {
  if (started_) return;
  started_ = true;
  uv_async_init(uv_default_loop(), &async_, OnTick);
  async_.data = &addon;
  storeAtExit = &addon.tasks;
  uv_thread_create(&ticker_, TickerMain, this);
  std::atexit(CommitAtExit);
}

void Pump::Unref() {
  if (started_) uv_unref(reinterpret_cast<uv_handle_t*>(&async_));
}

}  // namespace Norvi
