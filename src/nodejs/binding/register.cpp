#include "nodejs/binding/register.h"

#include <cstdlib>
#include <cstring>

#include "nodejs/binding/convention.h"
#include "nodejs/binding/guard.h"
#include "nodejs/binding/init.h"
#include "nodejs/binding/test_hooks.h"
#include "nodejs/binding/transfer_manager.h"

namespace Norvi {

namespace {

// RemoteDisk is not built yet: until it is, it is a bare class that does
// nothing, so the exports already have their shape.
void RegisterBareClass(v8::Local<v8::Object> exports, const char* name) {
  v8::Isolate* isolate = exports->GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::FunctionTemplate> tpl = v8::FunctionTemplate::New(isolate);
  v8::Local<v8::String> key = v8::String::NewFromUtf8(isolate, name).ToLocalChecked();
  tpl->SetClassName(key);
  v8::Local<v8::Function> function;
  if (tpl->GetFunction(context).ToLocal(&function)) {
    exports->Set(context, key, function).FromMaybe(false);
  }
}

void SetFunction(v8::Local<v8::Object> exports, const char* name, v8::FunctionCallback callback) {
  v8::Isolate* isolate = exports->GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::String> key = v8::String::NewFromUtf8(isolate, name).ToLocalChecked();
  v8::Local<v8::Function> function;
  if (v8::FunctionTemplate::New(isolate, callback)->GetFunction(context).ToLocal(&function)) {
    function->SetName(key);
    exports->Set(context, key, function).FromMaybe(false);
  }
}

}  // namespace

void RegisterExports(v8::Local<v8::Object> exports) {
  TransferManager::Init(exports);
  Convention::Init(exports);
  RegisterBareClass(exports, "RemoteDisk");
  SetFunction(exports, "init", InitAddon);
  const char* hooks = std::getenv(kTestHooksVariable);
  if (hooks && std::strcmp(hooks, "1") == 0) RegisterTestHooks(exports);
}

void RegisterModule(v8::Local<v8::Object> exports, v8::Local<v8::Value> /*module*/,
                    void* /*priv*/) {
  Guarded(exports->GetIsolate(), [&] { RegisterExports(exports); });
}

}  // namespace Norvi
