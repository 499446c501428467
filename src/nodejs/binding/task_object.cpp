#include "nodejs/binding/task_object.h"

#include <optional>

#include "service/text.h"

namespace Norvi {

namespace {

v8::Local<v8::String> MakeString(v8::Isolate* isolate, const std::u16string& text) {
  return v8::String::NewFromUtf8(isolate, Utf16ToUtf8(text).c_str()).FromMaybe(v8::String::Empty(isolate));
}

// Counters are 64-bit in the record and 32-bit in the object.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

JsObjectBuilder& JsObjectBuilder::Set(const char* key, v8::Local<v8::Value> value) {
  v8::Local<v8::String> name;
  if (v8::String::NewFromUtf8(isolate, key).ToLocal(&name)) {
    object->Set(isolate->GetCurrentContext(), name, value).FromMaybe(false);
  }
  return *this;
}

JsObjectBuilder& JsObjectBuilder::SetNumber(const char* key, int64_t value) {
  return Set(key, v8::Number::New(isolate, static_cast<double>(value)));
}

JsObjectBuilder& JsObjectBuilder::SetString(const char* key, const std::u16string& value) {
  return Set(key, MakeString(isolate, value));
}

JsObjectBuilder& JsObjectBuilder::SetInteger(const char* key, int32_t value) {
  return Set(key, v8::Integer::New(isolate, value));
}

JsObjectBuilder& JsObjectBuilder::SetDate(const char* key, std::optional<TimePoint> time) {
  v8::Local<v8::Value> date;
  if (time && v8::Date::New(isolate->GetCurrentContext(), ToUnixSeconds(*time) * 1000).ToLocal(&date)) {
    return Set(key, date);
  }
  return Set(key, v8::Null(isolate));
}

v8::Local<v8::Object> TaskToJs(v8::Isolate* isolate, const TaskInfoPtr& record) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  JsObjectBuilder builder(isolate, object);
  const bool upload = record->direction == TransferDirection::UPLOAD;
  const bool folder = record->isFolder;
  builder.SetNumber("seq", record->seq)
      .SetString("id", record->id)
      .SetInteger("direction", record->direction)
      .SetString("local", record->LocalPath())
      .SetNumber("totalBytes", record->totalBytes)
      .SetNumber("transferredBytes", record->transferredBytes)
      .SetNumber("state", record->state)
      .Set("isFolder", v8::Boolean::New(isolate, folder))
      .SetInteger("files", Low32(record->files))
      .SetInteger("completedFiles", Low32(record->completedFiles))
      .SetInteger("failedFiles", Low32(record->failedFiles))
      .SetInteger("bytesPerSecond", 0)
      .SetString("disk", record->Disk())
      .SetNumber("shareId", record->shareId)
      .SetNumber("fileId", record->remoteId)
      .SetNumber("parentId", record->remoteParentId)
      .SetString("ext", record->Ext())
      .SetString("name", upload ? record->RemoteName() : record->LocalFileName())
      .SetNumber("remote", upload ? record->remoteParentId : record->remoteId)
      .SetString("error", record->Error())
      .SetDate("createdAt", record->CreatedAt())
      .SetDate("completedAt", record->CompletedAt());

  const std::u16string dto = record->Dto();
  if (!dto.empty()) {
    // The text came from the server: text that is not JSON leaves the key
    // out instead of throwing into the caller.
    v8::TryCatch tryCatch(isolate);
    v8::Local<v8::Value> parsed;
    if (v8::JSON::Parse(context, MakeString(isolate, dto)).ToLocal(&parsed)) {
      builder.Set("dto", parsed);
    }
  }

  if (folder) {
    const TaskInfoList failed = record->FailedItems();  // copied under listLock
    builder.Set("failedItems", JsArray(isolate, failed, TaskToJs));
  } else {
    builder.Set("items", v8::Null(isolate)).Set("failedItems", v8::Null(isolate));
  }
  return object;
}

}  // namespace Norvi
