#include "nodejs/binding/register.h"

#include <node.h>
#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "nodejs/binding/addon.h"
#include "nodejs/binding/call.h"
#include "nodejs/binding/convention.h"
#include "nodejs/binding/init.h"
#include "nodejs/binding/remote_disk.h"
#include "nodejs/binding/test_hooks.h"
#include "nodejs/binding/transfer_manager.h"
#include "nodejs/core/notifier.h"
#include "storage/local_edit_store.h"
#include "storage/task_store.h"

namespace Norvi {

void RegisterExports(v8::Local<v8::Object> exports, Addon& addon) {
  TransferManager::Init(exports, addon);
  Convention::Init(exports, addon);
  RemoteDisk::Init(exports, addon);
  SetFunction(exports, addon, "init", InitAddon);
  const char* hooks = std::getenv(kTestHooksVariable);
  if (hooks && std::strcmp(hooks, "1") == 0) RegisterTestHooks(exports, addon);
}

void RegisterModule(v8::Local<v8::Object> exports, v8::Local<v8::Value> /*module*/,
                    void* /*priv*/) {
  v8::Isolate* isolate = exports->GetIsolate();
  // The pump, the stores and the exit hooks belong to the main thread's
  // loop: a Worker's isolate called from there aborts the host.
  if (node::GetCurrentEventLoop(isolate) != uv_default_loop()) {
    isolate->ThrowException(v8::Exception::Error(JsText(isolate, kMainThreadOnly)));
    return;
  }
  try {
    static Addon* const addon = new Addon(TaskStore::Instance(), LocalEditStore::Instance(), Notifier::Instance());
    RegisterExports(exports, *addon);
  } catch (...) {
    isolate->ThrowException(ExceptionOf(isolate, std::current_exception(), "register"));
  }
}

}  // namespace Norvi
