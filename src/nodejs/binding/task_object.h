// The plain JavaScript objects built from transfer records and edit
// reports.
//
// JavaScript thread only, inside a handle scope of the caller's.
#pragma once

#include <v8.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/transfer_task_info.h"

namespace Norvi {

// Every key of the objects built here: task objects, then status reports.
#define NORVI_JS_KEYS(X)                                                                              \
  X(seq) X(id) X(direction) X(local) X(totalBytes) X(transferredBytes) X(state) X(isFolder) X(files) \
  X(completedFiles) X(failedFiles) X(bytesPerSecond) X(disk) X(shareId) X(fileId) X(parentId) X(ext) \
  X(name) X(remote) X(error) X(createdAt) X(completedAt) X(dto) X(items) X(failedItems)               \
  X(fileName) X(size) X(step) X(folderId) X(modified)

enum class JsKey {
#define NORVI_JS_KEY_ENUM(key) key,
  NORVI_JS_KEYS(NORVI_JS_KEY_ENUM)
#undef NORVI_JS_KEY_ENUM
  count
};

// What the addon's objects are made of, made once per isolate and kept
// with the addon's state: the key strings, internalized (objects by the
// hundred thousand would otherwise make and internalize every key again),
// and the function that makes a task object's first keys as one object
// literal, which V8 builds at the speed of script. JavaScript thread only.
class JsShapes {
 public:
  v8::Local<v8::String> Get(v8::Isolate* isolate, JsKey key);
  // The object literal of a task object's keys `seq` to `completedAt`, in
  // order, with `values` for them all but `bytesPerSecond`, which is 0;
  // `withEmptyLists` adds `items` and `failedItems`, both null. Empty when
  // script cannot run (the isolate is terminating).
  static constexpr int kTaskValues = 21;
  v8::MaybeLocal<v8::Object> NewTaskObject(v8::Isolate* isolate, v8::Local<v8::Value> (&values)[kTaskValues],
                                           bool withEmptyLists);

 private:
  std::vector<v8::Global<v8::String>> names;
  v8::Global<v8::Function> taskLiterals[2];
};

// A JavaScript string of wide text, as its UTF-8 conversion makes it: it
// ends at the first NUL and ill-formed text becomes U+FFFD.
v8::Local<v8::String> JsWideText(v8::Isolate* isolate, const std::u16string& text);

// Defines the properties of a plain object (a new one, or `object`) in the
// isolate's current context, in the order set; setters chain. The result of
// each definition is not examined.
class JsObjectBuilder {
 public:
  JsObjectBuilder(v8::Isolate* isolate, JsShapes& shapes);
  JsObjectBuilder(v8::Isolate* isolate, JsShapes& shapes, v8::Local<v8::Object> object);

  JsObjectBuilder& Set(JsKey key, v8::Local<v8::Value> value);
  JsObjectBuilder& SetNumber(JsKey key, int64_t value);
  JsObjectBuilder& SetString(JsKey key, const std::u16string& value);
  JsObjectBuilder& SetInteger(JsKey key, int32_t value);
  // A Date of the time; null when there is none (or it cannot be made).
  JsObjectBuilder& SetDate(JsKey key, std::optional<TimePoint> time);

  v8::Local<v8::Object> object() const { return object_; }

 private:
  v8::Isolate* isolate;
  JsShapes& shapes;
  v8::Local<v8::Context> context;
  v8::Local<v8::Object> object_;
};

// A new array of `toJs(element)` for each element of `list`, in its order.
// Each element is made in a handle scope of its own, so that the handles of
// a long list never pile up; like the builder, the result of each set is
// not examined.
template <typename List, typename ToJs>
v8::Local<v8::Array> JsArray(v8::Isolate* isolate, const List& list, ToJs toJs) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> array = v8::Array::New(isolate, static_cast<int>(list.size()));
  uint32_t index = 0;
  for (const auto& element : list) {
    v8::HandleScope scope(isolate);
    array->Set(context, index++, toJs(element)).FromMaybe(false);
  }
  return array;
}

// A new task object with every key of the record, in the fixed order; a
// folder's failed items become task objects too.
v8::Local<v8::Object> TaskToJs(v8::Isolate* isolate, JsShapes& shapes, const TaskInfoPtr& record);

// The task objects of `records`, in their order.
v8::Local<v8::Array> TasksToJs(v8::Isolate* isolate, JsShapes& shapes, const TaskInfoList& records);

}  // namespace Norvi
