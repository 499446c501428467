/*
 * Bridges JavaScript calls and C++ for the binding's methods. Functions and classes are registered
 * with the Addon as their data, and State reads it back inside a callback. Arguments and options
 * are converted to C++ values: optional readers give nullopt for a missing or mistyped value,
 * while required ones throw. ExceptionOf turns a caught C++ failure into a JavaScript exception
 * object, which it returns and does not throw. JsPending is thrown where a V8 call came back
 * empty, since V8 then already has its own exception pending.
 */
#include "nodejs/binding/call.h"

#include <spdlog/spdlog.h>

#include "base/text.h"

namespace Norvi {

// The explicit length keeps embedded NULs. ToLocalChecked ends the process if V8 cannot make the
// string, for example when it is too long.
v8::Local<v8::String> JsText(v8::Isolate* isolate, const std::string& text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

v8::Local<v8::Value> ExceptionOf(v8::Isolate* isolate, std::exception_ptr failure, const char* where) {
  try {
    std::rethrow_exception(failure);
  } catch (const JsTypeError& e) {
    return v8::Exception::TypeError(JsText(isolate, e.message));
  } catch (const JsError& e) {
    return v8::Exception::Error(JsText(isolate, e.message));
  } catch (const ArgumentError& e) {
    // Must come before the std::exception handler, which would also match this type and log it as
    // a failure.
    return v8::Exception::Error(JsText(isolate, e.what()));
  } catch (const std::exception& e) {
    spdlog::error("{}: {}", where, e.what());
    return v8::Exception::Error(JsText(isolate, e.what()));
  } catch (...) {
    spdlog::error("{}: unknown failure", where);
    return v8::Exception::Error(JsText(isolate, "$UnknownError"));
  }
}

// Valid only in callbacks registered through the helpers below, which store the Addon pointer as
// an External.
Addon& Call::State() const { return *static_cast<Addon*>(info.Data().As<v8::External>()->Value()); }

// True means the property exists, inherited ones included, even if its value is undefined. `value`
// may be null and is written only on success; a lookup that throws gives false.
bool HasOption(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* key,
               v8::Local<v8::Value>* value) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::String> name;
  if (!v8::String::NewFromUtf8(isolate, key).ToLocal(&name)) return false;
  bool has = false;
  if (!object->Has(context, name).To(&has) || !has) return false;
  v8::Local<v8::Value> got;
  if (!object->Get(context, name).ToLocal(&got)) return false;
  if (value) *value = got;
  return true;
}

std::u16string ToWide(v8::Isolate* isolate, v8::Local<v8::String> text) {
  std::u16string result(static_cast<size_t>(text->Length()), u'\0');
  // Copies UTF-16 units as they are, lone surrogates included. The buffer has exactly Length
  // units, so V8 is told not to add a terminator.
  text->Write(isolate, reinterpret_cast<uint16_t*>(result.data()), 0, text->Length(),
              v8::String::NO_NULL_TERMINATION);
  return result;
}

std::optional<std::u16string> StringOf(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (value.IsEmpty() || !value->IsString()) return std::nullopt;
  std::u16string text = ToWide(isolate, value.As<v8::String>());
  // Cuts the text at its first NUL: five units "ab", NUL, "cd" become "ab".
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

std::optional<std::u16string> GetWideOption(v8::Isolate* isolate, v8::Local<v8::Object> object,
                                            const char* key) {
  v8::Local<v8::Value> value;
  if (!HasOption(isolate, object, key, &value)) return std::nullopt;
  return StringOf(isolate, value);
}

std::optional<std::string> GetUtf8Option(v8::Isolate* isolate, v8::Local<v8::Object> object,
                                         const char* key) {
  auto text = GetWideOption(isolate, object, key);
  if (!text) return std::nullopt;
  return Utf16ToUtf8(*text);
}

std::optional<int64_t> GetInt64Option(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* key) {
  v8::Local<v8::Value> value;
  if (!HasOption(isolate, object, key, &value) || !value->IsNumber()) return std::nullopt;
  // Fractions are cut towards zero, so 2.9 gives 2, and NaN gives 0.
  return value->IntegerValue(isolate->GetCurrentContext()).FromMaybe(0);
}

std::optional<int32_t> GetInt32Option(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* key) {
  v8::Local<v8::Value> value;
  // Stricter than the 64-bit reader: 2.5 or 3000000000 is no int32 and gives nullopt instead of
  // being converted.
  if (!HasOption(isolate, object, key, &value) || !value->IsInt32()) return std::nullopt;
  return value->Int32Value(isolate->GetCurrentContext()).FromMaybe(0);
}

std::u16string RequireString(const Call& call, int index, const char* message) {
  // V8 yields undefined for an index past the arguments given, so a missing argument fails like
  // one of the wrong type.
  auto text = StringOf(call.isolate, call.info[index]);
  if (!text) throw JsTypeError{message};
  return *text;
}

v8::Local<v8::Value> Element(const Call& call, v8::Local<v8::Array> array, uint32_t index) {
  v8::Local<v8::Value> value;
  // Reading an element can run JavaScript, such as a getter, and so can throw; a hole simply reads
  // as undefined.
  if (!array->Get(call.Context(), index).ToLocal(&value)) throw JsPending{};
  return value;
}

namespace {

// A function of `callback` that gets `addon` as its data.
v8::Local<v8::FunctionTemplate> MethodTemplate(v8::Isolate* isolate, Addon& addon,
                                               v8::FunctionCallback callback) {
  // The External holds a bare pointer, so the Addon must outlive every function made from this
  // template.
  return v8::FunctionTemplate::New(isolate, callback, v8::External::New(isolate, &addon));
}

// A prototype method, as NODE_SET_PROTOTYPE_METHOD makes it, with `addon`.
void SetPrototypeMethod(v8::Local<v8::FunctionTemplate> tpl, Addon& addon, const char* name,
                        v8::FunctionCallback callback) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  // The signature makes V8 reject a receiver that was not created from `tpl` before the callback
  // runs, so the method is not entered on a foreign object.
  v8::Local<v8::FunctionTemplate> method = v8::FunctionTemplate::New(
      isolate, callback, v8::External::New(isolate, &addon), v8::Signature::New(isolate, tpl));
  v8::Local<v8::String> key = v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized).ToLocalChecked();
  method->SetClassName(key);
  tpl->PrototypeTemplate()->Set(key, method);
}

}  // namespace

void SetFunction(v8::Local<v8::Object> target, Addon& addon, const char* name, v8::FunctionCallback callback) {
  v8::Isolate* isolate = target->GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::String> key = JsText(isolate, name);
  v8::Local<v8::Function> function;
  if (MethodTemplate(isolate, addon, callback)->GetFunction(context).ToLocal(&function)) {
    function->SetName(key);
    target->Set(context, key, function).FromMaybe(false);
  }
}

void DefineClass(v8::Local<v8::Object> exports, Addon& addon, const char* name, v8::FunctionCallback construct,
                 std::initializer_list<std::pair<const char*, v8::FunctionCallback>> methods,
                 v8::Global<v8::Function>& constructor,
                 const std::function<void(v8::Local<v8::ObjectTemplate>)>& prototype) {
  v8::Isolate* isolate = exports->GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::FunctionTemplate> tpl = MethodTemplate(isolate, addon, construct);
  tpl->SetClassName(JsText(isolate, name));
  // Reserves one slot in each instance for native data; without it, setting an internal field
  // would fail.
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  for (const auto& [method, callback] : methods) SetPrototypeMethod(tpl, addon, method, callback);
  if (prototype) prototype(tpl->PrototypeTemplate());
  // Everything on the templates has to be set before this point, as V8 does not allow a template
  // to change once it is instantiated.
  v8::Local<v8::Function> function = tpl->GetFunction(context).ToLocalChecked();
  constructor.Reset(isolate, function);
  exports->Set(context, JsText(isolate, name), function).Check();
}

bool ConstructedWithoutNew(const Call& call, const v8::Global<v8::Function>& constructor) {
  // A plain call has an undefined new target. NewInstance below enters the constructor callback a
  // second time with a target set, so that inner call returns false here and does the
  // construction. On true the result is already set and the outer callback has nothing left to
  // build.
  if (!call.info.NewTarget()->IsUndefined()) return false;
  std::vector<v8::Local<v8::Value>> argv;
  for (int i = 0; i < call.info.Length(); ++i) argv.push_back(call.info[i]);
  v8::Local<v8::Object> instance;
  if (!constructor.Get(call.isolate)
           ->NewInstance(call.Context(), static_cast<int>(argv.size()), argv.data())
           .ToLocal(&instance))
    throw JsPending{};
  call.info.GetReturnValue().Set(instance);
  return true;
}

}  // namespace Norvi
