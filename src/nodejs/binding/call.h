// One call of a binding method: reading its arguments, leaving early with a
// JavaScript exception, and turning every native failure into one, so that
// nothing native unwinds into the engine (the host aborts on that).
//
// Readers: only string values count for the text readers and only numbers
// for the number readers; any other type is absent, with no conversion and no
// error. A throwing getter or proxy trap leaves its exception pending in the
// call's TryCatch and reads as absent: `Call::Check` leaves the handler then.
//
// JavaScript thread only.
#pragma once

#include <v8.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Norvi {

struct Addon;

// How a handler leaves early with an exception still to raise.
struct JsTypeError {
  std::string message;
};
struct JsError {
  std::string message;
};
// A JavaScript exception was thrown by script (a getter, a proxy trap, a
// conversion); the handler's TryCatch holds it for the caller.
struct JsPending {};

// An unusable element of an id array: the JavaScript Error "argument error".
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError() : std::invalid_argument("argument error") {}
};

v8::Local<v8::String> JsText(v8::Isolate* isolate, const std::string& text);

// The JavaScript exception for a native failure; failures other than the
// argument checks above are logged under `where`.
v8::Local<v8::Value> ExceptionOf(v8::Isolate* isolate, std::exception_ptr failure, const char* where);

class Call {
 public:
  explicit Call(const v8::FunctionCallbackInfo<v8::Value>& info)
      : info(info), isolate(info.GetIsolate()), tryCatch(isolate) {}

  // Leaves the handler when script has thrown: nothing may act on values
  // that were not read whole.
  void Check() const {
    if (tryCatch.HasCaught()) throw JsPending{};
  }
  v8::Local<v8::Context> Context() const { return isolate->GetCurrentContext(); }
  // The addon state given to the method as its data.
  Addon& State() const;

  const v8::FunctionCallbackInfo<v8::Value>& info;
  v8::Isolate* const isolate;
  v8::TryCatch tryCatch;
};

// Runs a handler's body in a Call; a script exception passes on unchanged,
// a native failure becomes a JavaScript exception.
template <typename Body>
void RunHandler(const v8::FunctionCallbackInfo<v8::Value>& info, const char* where, Body&& body) {
  Call call(info);
  v8::Local<v8::Value> error;
  try {
    body(call);
  } catch (const JsPending&) {
  } catch (...) {
    error = ExceptionOf(call.isolate, std::current_exception(), where);
  }
  if (call.tryCatch.HasCaught()) {
    call.tryCatch.ReThrow();
  } else if (!error.IsEmpty()) {
    call.isolate->ThrowException(error);
    call.tryCatch.ReThrow();
  }
}

// ---- reading values ---------------------------------------------------

// True when `object` has `key` and getting it produced a value, which is
// stored in `value` when given.
bool HasOption(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* key,
               v8::Local<v8::Value>* value = nullptr);

// The whole text of a JavaScript string, NULs included.
std::u16string ToWide(v8::Isolate* isolate, v8::Local<v8::String> text);

// A JavaScript string's UTF-16 text up to its first NUL; nothing for any
// other value.
std::optional<std::u16string> StringOf(v8::Isolate* isolate, v8::Local<v8::Value> value);

// The string value of `key`, cut at its first NUL character.
std::optional<std::u16string> GetWideOption(v8::Isolate* isolate, v8::Local<v8::Object> object,
                                            const char* key);
std::optional<std::string> GetUtf8Option(v8::Isolate* isolate, v8::Local<v8::Object> object,
                                         const char* key);
std::optional<int64_t> GetInt64Option(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* key);
std::optional<int32_t> GetInt32Option(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* key);

// Argument `index` as a string, or a TypeError with `message`.
std::u16string RequireString(const Call& call, int index, const char* message = "");

v8::Local<v8::Value> Element(const Call& call, v8::Local<v8::Array> array, uint32_t index);

// Every string of an id array, read in index order; `each` sees an id as
// soon as it is read. Any other element is an ArgumentError.
template <typename Each>
std::vector<std::u16string> ReadIds(const Call& call, v8::Local<v8::Array> array, Each&& each) {
  std::vector<std::u16string> ids;
  for (uint32_t i = 0; i < array->Length(); ++i) {
    auto id = StringOf(call.isolate, Element(call, array, i));
    if (!id) throw ArgumentError();
    each(*id);
    ids.push_back(std::move(*id));
  }
  return ids;
}

// ---- making functions -------------------------------------------------

// A plain function on `target` under `name`.
void SetFunction(v8::Local<v8::Object> target, Addon& addon, const char* name, v8::FunctionCallback callback);

// Puts the class `name` on `exports`: `construct` makes its instances (one
// internal field each), `methods` go on its prototype, every function gets
// `addon`; the constructor is kept in `constructor` for calls without new.
// `prototype`, when given, adds to the prototype template after the methods.
void DefineClass(v8::Local<v8::Object> exports, Addon& addon, const char* name, v8::FunctionCallback construct,
                 std::initializer_list<std::pair<const char*, v8::FunctionCallback>> methods,
                 v8::Global<v8::Function>& constructor,
                 const std::function<void(v8::Local<v8::ObjectTemplate>)>& prototype = {});

// For a constructor called without new: returns what `new` with the same
// arguments gives, and true. False, and nothing done, for a call with new.
bool ConstructedWithoutNew(const Call& call, const v8::Global<v8::Function>& constructor);

}  // namespace Norvi
