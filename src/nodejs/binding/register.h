// The host's register step: puts the module's exports in place.
#pragma once

#include <v8.h>

namespace Norvi {

// Puts TransferManager, Convention, RemoteDisk and init on `exports`, in
// this order. JavaScript thread, once.
void RegisterExports(v8::Local<v8::Object> exports);

// Called once by the host on the JavaScript thread when the module loads.
void RegisterModule(v8::Local<v8::Object> exports, v8::Local<v8::Value> module, void* priv);

}  // namespace Norvi
