// `init`: language, notify callback, logging, database and the event pump,
// and the process-wide state it sets.
//
// JavaScript thread only.
#pragma once

#include <v8.h>

#include <string>

namespace Norvi {

// The language copied into every service object made after it was set;
// "zh" until `init` sets it.
std::u16string& CurrentLanguage();

// The value given as `notifyCallback`; only a function is ever called.
// Never released at exit: the isolate may be gone by then.
v8::Global<v8::Value>& NotifyCallback();

// The body of `init`: throws a TypeError with an empty message unless its
// first argument is an object holding a string `db`.
void InitAddon(const v8::FunctionCallbackInfo<v8::Value>& args);

}  // namespace Norvi
