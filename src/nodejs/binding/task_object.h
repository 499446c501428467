// The plain JavaScript objects built from transfer records.
//
// JavaScript thread only, inside a handle scope of the caller's.
#pragma once

#include <v8.h>

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/transfer_task_info.h"

namespace Norvi {

// Sets properties in the isolate's current context; setters chain. Keys are
// 8-bit text; the result of each set is not examined.
class JsObjectBuilder {
 public:
  JsObjectBuilder(v8::Isolate* isolate, v8::Local<v8::Object> object)
      : isolate(isolate), object(object) {}

  JsObjectBuilder& Set(const char* key, v8::Local<v8::Value> value);
  JsObjectBuilder& SetNumber(const char* key, int64_t value);
  JsObjectBuilder& SetString(const char* key, const std::u16string& value);
  JsObjectBuilder& SetInteger(const char* key, int32_t value);
  // A Date of the time; null when there is none (or it cannot be made).
  JsObjectBuilder& SetDate(const char* key, std::optional<TimePoint> time);

 private:
  v8::Isolate* isolate;
  v8::Local<v8::Object> object;
};

// A new array of `toJs(isolate, element)` for each element of `list`, in
// its order; like the builder, the result of each set is not examined.
template <typename List, typename ToJs>
v8::Local<v8::Array> JsArray(v8::Isolate* isolate, const List& list, ToJs toJs) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> array = v8::Array::New(isolate, static_cast<int>(list.size()));
  uint32_t index = 0;
  for (const auto& element : list) array->Set(context, index++, toJs(isolate, element)).FromMaybe(false);
  return array;
}

// A new task object with every key of the record, in the fixed order; a
// folder's failed items become task objects too.
v8::Local<v8::Object> TaskToJs(v8::Isolate* isolate, const TaskInfoPtr& record);

}  // namespace Norvi
