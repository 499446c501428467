#include "nodejs/binding/register.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "nodejs/binding/addon.h"
#include "nodejs/binding/call.h"
#include "nodejs/binding/convention.h"
#include "nodejs/binding/init.h"
#include "nodejs/binding/test_hooks.h"
#include "nodejs/binding/transfer_manager.h"
#include "nodejs/core/notifier.h"
#include "storage/local_edit_store.h"
#include "storage/task_store.h"

namespace Norvi {

namespace {

// RemoteDisk is not built yet: until it is, it is a bare class that does
// nothing, so the exports already have their shape.
void RegisterBareClass(v8::Local<v8::Object> exports, const char* name) {
  v8::Isolate* isolate = exports->GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::FunctionTemplate> tpl = v8::FunctionTemplate::New(isolate);
  v8::Local<v8::String> key = JsText(isolate, name);
  tpl->SetClassName(key);
  v8::Local<v8::Function> function;
  if (tpl->GetFunction(context).ToLocal(&function)) {
    exports->Set(context, key, function).FromMaybe(false);
  }
}

}  // namespace

void RegisterExports(v8::Local<v8::Object> exports, Addon& addon) {
  TransferManager::Init(exports, addon);
  Convention::Init(exports, addon);
  RegisterBareClass(exports, "RemoteDisk");
  SetFunction(exports, addon, "init", InitAddon);
  const char* hooks = std::getenv(kTestHooksVariable);
  if (hooks && std::strcmp(hooks, "1") == 0) RegisterTestHooks(exports, addon);
}

void RegisterModule(v8::Local<v8::Object> exports, v8::Local<v8::Value> /*module*/,
                    void* /*priv*/) {
  v8::Isolate* isolate = exports->GetIsolate();
  try {
    static Addon* const addon = new Addon(TaskStore::Instance(), LocalEditStore::Instance(), Notifier::Instance());
    RegisterExports(exports, *addon);
  } catch (...) {
    isolate->ThrowException(ExceptionOf(isolate, std::current_exception(), "register"));
  }
}

}  // namespace Norvi
