#include "nodejs/binding/exit_hooks.h"

#include <signal.h>
#include <spdlog/spdlog.h>

#include "nodejs/binding/call.h"
#include "nodejs/core/process_end.h"

namespace Norvi {
namespace {

struct Signal {
  const char* name;
  int number;
};
constexpr Signal kSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};

v8::MaybeLocal<v8::Object> ProcessObject(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  v8::Local<v8::Value> process;
  if (!context->Global()->Get(context, JsText(isolate, "process")).ToLocal(&process) || !process->IsObject()) {
    return {};
  }
  return process.As<v8::Object>();
}

v8::MaybeLocal<v8::Value> CallMethod(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* name,
                                     int argc, v8::Local<v8::Value> argv[]) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> method;
  if (!object->Get(context, JsText(isolate, name)).ToLocal(&method) || !method->IsFunction()) return {};
  return method.As<v8::Function>()->Call(context, object, argc, argv);
}

void OnExit(const v8::FunctionCallbackInfo<v8::Value>& /*info*/) {
  try {
    BeginProcessEnd();
  } catch (...) {
  }
}

// Ours is the only listener unless the application added its own; then
// that one decides, and ends with process.exit if it ends at all.
void OnSignal(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  const Signal& signal = kSignals[info.Data().As<v8::Int32>()->Value()];
  v8::Local<v8::Object> process;
  v8::Local<v8::Value> count;
  v8::Local<v8::Value> name = JsText(isolate, signal.name);
  if (ProcessObject(isolate, isolate->GetCurrentContext()).ToLocal(&process) &&
      CallMethod(isolate, process, "listenerCount", 1, &name).ToLocal(&count) && count->IsNumber() &&
      count.As<v8::Number>()->Value() > 1) {
    return;
  }
  EndBySignal(signal.number);
}

bool Listen(v8::Isolate* isolate, v8::Local<v8::Object> process, const char* event, v8::FunctionCallback callback,
            v8::Local<v8::Value> data) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> listener;
  if (!v8::Function::New(context, callback, data).ToLocal(&listener)) return false;
  v8::Local<v8::Value> argv[] = {JsText(isolate, event), listener};
  return !CallMethod(isolate, process, "on", 2, argv).IsEmpty();
}

}  // namespace

void HookProcessEnd(v8::Isolate* isolate) {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  v8::HandleScope scope(isolate);
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Object> process;
  bool ok = ProcessObject(isolate, isolate->GetCurrentContext()).ToLocal(&process) &&
            Listen(isolate, process, "exit", OnExit, v8::Undefined(isolate));
  for (int i = 0; ok && i < static_cast<int>(std::size(kSignals)); ++i) {
    ok = Listen(isolate, process, kSignals[i].name, OnSignal, v8::Int32::New(isolate, i));
  }
  if (!ok) spdlog::error("init: cannot listen to the process's exit and signals");
}

}  // namespace Norvi
