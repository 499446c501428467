// Registers the addon with the host under the name "shuttle_addon".
// The record is not context-aware: the module runs on the main thread only
// and refuses a Worker (see RegisterModule). Registration runs from a
// load-time initializer, as the host's own NODE_MODULE macro does.
#include <node.h>
#include <node_version.h>

#include "nodejs/binding/register.h"

namespace {

node::node_module kModule = {
    NODE_MODULE_VERSION,
    0,  // flags: not context-aware
    nullptr,
    __FILE__,
    &Norvi::RegisterModule,
    nullptr,
    "shuttle_addon",
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((constructor)) void _register_shuttle_addon_() {
  node_module_register(&kModule);
}

// The host calls this instead of the record when the library was already
// loaded, as for a load in a Worker after the main thread's: so that load
// gets the addon's own refusal rather than "did not self-register".
extern "C" NODE_MODULE_EXPORT void NODE_MODULE_INITIALIZER(v8::Local<v8::Object> exports,
                                                           v8::Local<v8::Value> module,
                                                           v8::Local<v8::Context> /*context*/) {
  Norvi::RegisterModule(exports, module, nullptr);
}
