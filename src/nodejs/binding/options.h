// Reading options from a JavaScript object. Only string values count for
// the text readers; any other type is absent, with no conversion and no
// error. A throwing getter or proxy trap leaves its exception pending in the
// isolate and reads as absent: callers check with a v8::TryCatch.
//
// JavaScript thread only.
#pragma once

#include <v8.h>

#include <optional>
#include <string>

namespace Norvi {

// True when `object` has `key` and getting it produced a value, which is
// stored in `value` when given.
bool TryGetProperty(v8::Isolate* isolate, v8::Local<v8::Context> context,
                    v8::Local<v8::Object> object, const char* key,
                    v8::Local<v8::Value>* value = nullptr);
// The same lookup in the isolate's current context.
bool HasOption(v8::Isolate* isolate, v8::Local<v8::Object> options, const char* key,
               v8::Local<v8::Value>* value = nullptr);

// The string value of `key`, cut at its first NUL character.
std::optional<std::string> GetUtf8Option(v8::Isolate* isolate, v8::Local<v8::Object> options,
                                         const char* key);
std::optional<std::u16string> GetWideOption(v8::Isolate* isolate, v8::Local<v8::Object> options,
                                            const char* key);

// The whole text of a JavaScript string, NULs included.
std::u16string ToWide(v8::Isolate* isolate, v8::Local<v8::String> text);

}  // namespace Norvi
