// The host's register step: makes the addon state and puts the module's
// exports in place.
#pragma once

#include <v8.h>

namespace Norvi {

struct Addon;

// Puts TransferManager, Convention, RemoteDisk and init on `exports`, in
// this order, each bound to `addon`. JavaScript thread, once.
void RegisterExports(v8::Local<v8::Object> exports, Addon& addon);

inline constexpr const char* kMainThreadOnly =
    "shuttle_addon runs on the main thread only: load it there, not in a Worker";

// Called by the host when the module loads. On the main thread it puts the
// exports in place; elsewhere (a Worker) it throws kMainThreadOnly.
void RegisterModule(v8::Local<v8::Object> exports, v8::Local<v8::Value> module, void* priv);

}  // namespace Norvi
