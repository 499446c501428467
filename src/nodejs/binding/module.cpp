// Registers the addon with the host under the name "shuttle_addon".
// The record is not context-aware, so the module loads on the main thread
// only; registration runs from a load-time initializer, as the host's own
// NODE_MODULE macro does.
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
