// `init`: language, notify callback, logging, database and the event pump,
// all kept in the addon state.
//
// JavaScript thread only.
#pragma once

#include <v8.h>

namespace Norvi {

// The body of `init`: throws a TypeError with an empty message unless its
// first argument is an object holding a string `db`.
void InitAddon(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace Norvi
