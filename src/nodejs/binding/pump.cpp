#include "nodejs/binding/pump.h"

#include <node.h>
#include <spdlog/spdlog.h>
#include <v8.h>

#include <chrono>
#include <exception>

#include "nodejs/binding/addon.h"
#include "nodejs/binding/exit_hooks.h"
#include "nodejs/binding/task_object.h"
#include "nodejs/core/notifier.h"
#include "nodejs/core/process_end.h"
#include "nodejs/core/pump_writes.h"
#include "storage/local_edit_store.h"
#include "storage/task_store.h"

namespace Norvi {

namespace {

WriteQueue TaskWrites(Addon& addon) {
  return {[&addon] { return addon.tasks.HasQueued(); }, [&addon] { addon.tasks.Commit(); }};
}

class JsTickContext final : public TickContext {
 public:
  JsTickContext(v8::Isolate* isolate, Addon& addon) : isolate_(isolate), addon(addon) {}

  v8::Isolate* isolate() const override { return isolate_; }

  void EmitChangedTasks(const ChangedSet& changed) override {
    WriteTick(changed, addon.rows, TaskWrites(addon), [&] {
      v8::Local<v8::Array> tasks = JsArray(
          isolate_, changed, [&](const TaskInfoPtr& record) { return TaskToJs(isolate_, addon.shapes, record); });
      CallHost(isolate_, addon.notifyCallback, [&] { return tasks; });
    });
  }

 private:
  v8::Isolate* isolate_;
  Addon& addon;
};

// What the end of the process writes: the last second of changes would
// otherwise be lost, and the log's tail with them.
void SaveAtEnd(Addon& addon) {
  addon.pump.Stop();
  WriteAtEnd(TaskWrites(addon), {[&addon] { return addon.edits.HasQueued(); }, [&addon] { addon.edits.Flush(); }});
  spdlog::default_logger()->flush();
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

void Pump::OnTick(uv_async_t* handle) { Tick(*static_cast<Addon*>(handle->data)); }

void Pump::Tick(Addon& addon) {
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

void Pump::TickerMain(void* data) {
  auto& pump = *static_cast<Pump*>(data);
  std::unique_lock<std::mutex> lock(pump.mutex_);
  while (!pump.stopping_) {
    if (pump.wake_.wait_for(lock, std::chrono::milliseconds(1000), [&] { return pump.stopping_; })) break;
    uv_async_send(&pump.async_);
    // The file logger writes through only at error level: this keeps a
    // `tail -f` of the log a second behind at most.
    lock.unlock();
    try {
      spdlog::default_logger()->flush();
    } catch (...) {
    }
    lock.lock();
  }
}

void Pump::Start(Addon& addon) {
  if (started_) return;
  started_ = true;
  uv_async_init(uv_default_loop(), &async_, OnTick);
  async_.data = &addon;
  uv_thread_create(&ticker_, TickerMain, this);
  SetProcessEndSave([&addon] { SaveAtEnd(addon); });
  ArmProcessEnd();
  HookProcessEnd(v8::Isolate::GetCurrent());
}

void Pump::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  uv_thread_join(&ticker_);
}

void Pump::Unref() {
  if (started_) uv_unref(reinterpret_cast<uv_handle_t*>(&async_));
}

}  // namespace Norvi
