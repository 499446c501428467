// Keeps native exceptions out of V8, which aborts the host on one.
#pragma once

#include <v8.h>

#include <exception>

namespace Norvi {

inline void ThrowError(v8::Isolate* isolate, const char* message) {
  isolate->ThrowException(v8::Exception::Error(
      v8::String::NewFromUtf8(isolate, message).FromMaybe(v8::String::Empty(isolate))));
}

// Runs `body`; a native exception becomes a JavaScript Error with its text.
template <typename Body>
void Guarded(v8::Isolate* isolate, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ThrowError(isolate, e.what());
  } catch (...) {
    ThrowError(isolate, "unknown native exception");
  }
}

}  // namespace Norvi
