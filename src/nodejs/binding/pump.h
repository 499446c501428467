// The event pump: a ticker thread signals a libuv async handle once a
// second and each signal runs one tick on the JavaScript thread.
#pragma once

#include <uv.h>

namespace Norvi {

// Sets up the async handle on the default loop and starts the ticker, once
// per process; later calls do nothing. The handle stays referenced, so the
// host keeps running while the addon is initialised. At process exit the
// task store commits what is still queued. JavaScript thread only.
void StartPump();
bool PumpStarted();

// Lets the host end once nothing else keeps its loop alive, as test files
// must; the pump goes on ticking while the host runs. JavaScript thread only.
void UnrefPump();

// The async handle's callback: one tick in the current context.
void OnTick(uv_async_t* handle);

// The ticker's body: sleeps 1000 ms and signals, forever.
void TickerThreadMain(void* unused);

}  // namespace Norvi
