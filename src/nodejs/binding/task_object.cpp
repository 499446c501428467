#include "nodejs/binding/task_object.h"

#include <optional>

#include "service/text.h"

namespace Norvi {

namespace {

const char* const kKeyNames[] = {
#define NORVI_JS_KEY_NAME(key) #key,
    NORVI_JS_KEYS(NORVI_JS_KEY_NAME)
#undef NORVI_JS_KEY_NAME
};

// Text that the UTF-8 conversion would change: a NUL or any surrogate (a
// well-formed pair only takes the longer way).
bool NeedsConversion(const std::u16string& text) {
  for (char16_t c : text) {
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return true;
  }
  return false;
}

// Counters are 64-bit in the record and 32-bit in the object.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

v8::Local<v8::String> JsKeys::Get(v8::Isolate* isolate, JsKey key) {
  if (names.empty()) {
    names.reserve(static_cast<size_t>(JsKey::count));
    for (const char* name : kKeyNames) {
      names.emplace_back(isolate, v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized)
                                      .ToLocalChecked());
    }
  }
  return names[static_cast<size_t>(key)].Get(isolate);
}

v8::Local<v8::String> JsWideText(v8::Isolate* isolate, const std::u16string& text) {
  v8::MaybeLocal<v8::String> made =
      NeedsConversion(text)
          ? v8::String::NewFromUtf8(isolate, Utf16ToUtf8(text).c_str())
          : v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(text.data()),
                                       v8::NewStringType::kNormal, static_cast<int>(text.size()));
  return made.FromMaybe(v8::String::Empty(isolate));
}

v8::Local<v8::Object> JsKeys::NewTaskObject(v8::Isolate* isolate) {
  if (taskTemplate.IsEmpty()) {
    v8::Local<v8::ObjectTemplate> made = v8::ObjectTemplate::New(isolate);
    for (int key = 0; key <= static_cast<int>(JsKey::completedAt); ++key) {
      made->Set(Get(isolate, static_cast<JsKey>(key)), v8::Undefined(isolate));
    }
    taskTemplate.Reset(isolate, made);
  }
  return taskTemplate.Get(isolate)->NewInstance(isolate->GetCurrentContext()).ToLocalChecked();
}

JsObjectBuilder::JsObjectBuilder(v8::Isolate* isolate, JsKeys& keys)
    : JsObjectBuilder(isolate, keys, v8::Object::New(isolate)) {}

JsObjectBuilder::JsObjectBuilder(v8::Isolate* isolate, JsKeys& keys, v8::Local<v8::Object> object)
    : isolate(isolate), keys(keys), context(isolate->GetCurrentContext()), object_(object) {}

JsObjectBuilder& JsObjectBuilder::Set(JsKey key, v8::Local<v8::Value> value) {
  object_->CreateDataProperty(context, keys.Get(isolate, key), value).FromMaybe(false);
  return *this;
}

JsObjectBuilder& JsObjectBuilder::SetNumber(JsKey key, int64_t value) {
  return Set(key, v8::Number::New(isolate, static_cast<double>(value)));
}

JsObjectBuilder& JsObjectBuilder::SetString(JsKey key, const std::u16string& value) {
  return Set(key, JsWideText(isolate, value));
}

JsObjectBuilder& JsObjectBuilder::SetInteger(JsKey key, int32_t value) {
  return Set(key, v8::Integer::New(isolate, value));
}

JsObjectBuilder& JsObjectBuilder::SetDate(JsKey key, std::optional<TimePoint> time) {
  v8::Local<v8::Value> date;
  if (time && v8::Date::New(context, ToUnixSeconds(*time) * 1000).ToLocal(&date)) return Set(key, date);
  return Set(key, v8::Null(isolate));
}

v8::Local<v8::Object> TaskToJs(v8::Isolate* isolate, JsKeys& keys, const TaskInfoPtr& record) {
  using K = JsKey;
  JsObjectBuilder builder(isolate, keys, keys.NewTaskObject(isolate));
  const bool upload = record->direction == TransferDirection::UPLOAD;
  const bool folder = record->isFolder;
  builder.SetNumber(K::seq, record->seq)
      .SetString(K::id, record->id)
      .SetInteger(K::direction, record->direction)
      .SetString(K::local, record->LocalPath())
      .SetNumber(K::totalBytes, record->totalBytes)
      .SetNumber(K::transferredBytes, record->transferredBytes)
      .SetNumber(K::state, record->state)
      .Set(K::isFolder, v8::Boolean::New(isolate, folder))
      .SetInteger(K::files, Low32(record->files))
      .SetInteger(K::completedFiles, Low32(record->completedFiles))
      .SetInteger(K::failedFiles, Low32(record->failedFiles))
      .SetInteger(K::bytesPerSecond, 0)
      .SetString(K::disk, record->Disk())
      .SetNumber(K::shareId, record->shareId)
      .SetNumber(K::fileId, record->remoteId)
      .SetNumber(K::parentId, record->remoteParentId)
      .SetString(K::ext, record->Ext())
      .SetString(K::name, upload ? record->RemoteName() : record->LocalFileName())
      .SetNumber(K::remote, upload ? record->remoteParentId : record->remoteId)
      .SetString(K::error, record->Error())
      .SetDate(K::createdAt, record->CreatedAt())
      .SetDate(K::completedAt, record->CompletedAt());

  const std::u16string dto = record->Dto();
  if (!dto.empty()) {
    // The text came from the server: text that is not JSON leaves the key
    // out instead of throwing into the caller.
    v8::TryCatch tryCatch(isolate);
    v8::Local<v8::Value> parsed;
    if (v8::JSON::Parse(isolate->GetCurrentContext(), JsWideText(isolate, dto)).ToLocal(&parsed)) {
      builder.Set(K::dto, parsed);
    }
  }

  if (folder) {
    builder.Set(K::failedItems, TasksToJs(isolate, keys, record->FailedItems()));  // copied under listLock
  } else {
    builder.Set(K::items, v8::Null(isolate)).Set(K::failedItems, v8::Null(isolate));
  }
  return builder.object();
}

v8::Local<v8::Array> TasksToJs(v8::Isolate* isolate, JsKeys& keys, const TaskInfoList& records) {
  return JsArray(isolate, records, [&](const TaskInfoPtr& record) { return TaskToJs(isolate, keys, record); });
}

}  // namespace Norvi
