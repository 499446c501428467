#include "nodejs/binding/task_object.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/time.h"
#include "base/text.h"

namespace Norvi {

namespace {

const char* const kKeyNames[] = {
#define NORVI_JS_KEY_NAME(key) #key,
    NORVI_JS_KEYS(NORVI_JS_KEY_NAME)
#undef NORVI_JS_KEY_NAME
};

// The keys in the task object's order; a literal defines its properties
// (no setter on Object.prototype sees them), as the builder does. The
// second form ends with a file's empty lists: keys added after a literal
// would move each object to a map of its own.
#define NORVI_TASK_LITERAL(tail)                                                                    \
  "(function (seq, id, direction, local, totalBytes, transferredBytes, state, isFolder, files,\n"    \
  "           completedFiles, failedFiles, disk, shareId, fileId, parentId, ext, name, remote, error,\n" \
  "           createdAt, completedAt) {\n"                                                           \
  "  return { seq, id, direction, local, totalBytes, transferredBytes, state, isFolder, files,\n"    \
  "           completedFiles, failedFiles, bytesPerSecond: 0, disk, shareId, fileId, parentId, ext,\n" \
  "           name, remote, error, createdAt, completedAt" tail " };\n"                              \
  "})"
const char* const kTaskLiterals[] = {NORVI_TASK_LITERAL(""), NORVI_TASK_LITERAL(", items: null, failedItems: null")};
#undef NORVI_TASK_LITERAL

// Counters are 64-bit in the record and 32-bit in the object.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

v8::Local<v8::Value> JsNumber(v8::Isolate* isolate, int64_t value) {
  return v8::Number::New(isolate, static_cast<double>(value));
}

// A Date of the time; null when there is none (or it cannot be made).
v8::Local<v8::Value> JsDate(v8::Isolate* isolate, std::optional<TimePoint> time) {
  v8::Local<v8::Value> date;
  if (time && v8::Date::New(isolate->GetCurrentContext(), ToUnixSeconds(*time) * 1000).ToLocal(&date)) return date;
  return v8::Null(isolate);
}

}  // namespace

v8::Local<v8::String> JsShapes::Get(v8::Isolate* isolate, JsKey key) {
  if (names.empty()) {
    names.reserve(static_cast<size_t>(JsKey::count));
    for (const char* name : kKeyNames) {
      names.emplace_back(isolate, v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized)
                                      .ToLocalChecked());
    }
  }
  return names[static_cast<size_t>(key)].Get(isolate);
}

v8::MaybeLocal<v8::Object> JsShapes::NewTaskObject(v8::Isolate* isolate, v8::Local<v8::Value> (&values)[kTaskValues],
                                                   bool withEmptyLists) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::TryCatch tryCatch(isolate);
  v8::Global<v8::Function>& literal = taskLiterals[withEmptyLists ? 1 : 0];
  if (literal.IsEmpty()) {
    v8::Local<v8::String> source =
        v8::String::NewFromUtf8(isolate, kTaskLiterals[withEmptyLists ? 1 : 0]).ToLocalChecked();
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> function;
    if (!v8::Script::Compile(context, source).ToLocal(&script) || !script->Run(context).ToLocal(&function)) return {};
    literal.Reset(isolate, function.As<v8::Function>());
  }
  v8::Local<v8::Value> object;
  if (!literal.Get(isolate)->Call(context, v8::Undefined(isolate), kTaskValues, values).ToLocal(&object)) return {};
  return object.As<v8::Object>();
}

v8::Local<v8::String> JsWideText(v8::Isolate* isolate, const std::u16string& text) {
  // One pass without branches: the bits of all code units, and whether the
  // UTF-8 conversion would change the text (a NUL or any surrogate; a
  // well-formed pair only takes the longer way).
  char16_t bits = 0;
  bool changes = false;
  for (char16_t c : text) {
    bits |= c;
    changes |= (c == 0) | ((c & 0xF800) == 0xD800);
  }
  const int length = static_cast<int>(text.size());
  v8::MaybeLocal<v8::String> made;
  if (changes) {
    made = v8::String::NewFromUtf8(isolate, Utf16ToUtf8(text).c_str());
  } else if (bits < 0x100) {
    // Latin-1 text becomes a one-byte string, as JSON.parse makes it: half
    // the heap and half the copying of a two-byte one.
    uint8_t small[256];
    std::vector<uint8_t> large;
    uint8_t* narrow = small;
    if (text.size() > sizeof small) {
      large.resize(text.size());
      narrow = large.data();
    }
    std::copy(text.begin(), text.end(), narrow);
    made = v8::String::NewFromOneByte(isolate, narrow, v8::NewStringType::kNormal, length);
  } else {
    made = v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(text.data()),
                                      v8::NewStringType::kNormal, length);
  }
  return made.FromMaybe(v8::String::Empty(isolate));
}

JsObjectBuilder::JsObjectBuilder(v8::Isolate* isolate, JsShapes& shapes)
    : JsObjectBuilder(isolate, shapes, v8::Object::New(isolate)) {}

JsObjectBuilder::JsObjectBuilder(v8::Isolate* isolate, JsShapes& shapes, v8::Local<v8::Object> object)
    : isolate(isolate), shapes(shapes), context(isolate->GetCurrentContext()), object_(object) {}

JsObjectBuilder& JsObjectBuilder::Set(JsKey key, v8::Local<v8::Value> value) {
  object_->CreateDataProperty(context, shapes.Get(isolate, key), value).FromMaybe(false);
  return *this;
}

JsObjectBuilder& JsObjectBuilder::SetNumber(JsKey key, int64_t value) { return Set(key, JsNumber(isolate, value)); }

JsObjectBuilder& JsObjectBuilder::SetString(JsKey key, const std::u16string& value) {
  return Set(key, JsWideText(isolate, value));
}

JsObjectBuilder& JsObjectBuilder::SetInteger(JsKey key, int32_t value) {
  return Set(key, v8::Integer::New(isolate, value));
}

JsObjectBuilder& JsObjectBuilder::SetDate(JsKey key, std::optional<TimePoint> time) {
  return Set(key, JsDate(isolate, time));
}

v8::Local<v8::Object> TaskToJs(v8::Isolate* isolate, JsShapes& shapes, const TaskInfoPtr& record) {
  using K = JsKey;
  const bool upload = record->direction == TransferDirection::UPLOAD;
  const bool folder = record->isFolder;
  auto text = [isolate](const std::u16string& value) { return JsWideText(isolate, value); };
  auto number = [isolate](int64_t value) { return JsNumber(isolate, value); };
  auto integer = [isolate](int32_t value) { return v8::Integer::New(isolate, value); };
  const TransferTaskInfo::Shown shown = record->ShownTexts();
  v8::Local<v8::Value> values[JsShapes::kTaskValues] = {
      number(record->seq),
      text(record->id),
      integer(record->direction),
      text(shown.localPath),
      number(record->totalBytes),
      number(record->transferredBytes),
      number(record->state),
      v8::Boolean::New(isolate, folder),
      integer(Low32(record->files)),
      integer(Low32(record->completedFiles)),
      integer(Low32(record->failedFiles)),
      text(shown.disk),
      number(record->shareId),
      number(record->remoteId),
      number(record->remoteParentId),
      text(shown.ext),
      text(upload ? shown.remoteName : FileNameOf(shown.localPath)),
      number(upload ? record->remoteParentId : record->remoteId),
      text(shown.error),
      JsDate(isolate, shown.createdAt),
      JsDate(isolate, shown.completedAt),
  };
  // A file without a remote entry, the most common task, is made whole by
  // the literal; the others get their last keys after it.
  const std::u16string& dto = shown.dto;
  const bool whole = !folder && dto.empty();
  v8::Local<v8::Object> object;
  if (!shapes.NewTaskObject(isolate, values, whole).ToLocal(&object)) return v8::Object::New(isolate);
  if (whole) return object;
  JsObjectBuilder builder(isolate, shapes, object);
  if (!dto.empty()) {
    // The text came from the server: text that is not JSON leaves the key
    // out instead of throwing into the caller.
    v8::TryCatch tryCatch(isolate);
    v8::Local<v8::Value> parsed;
    if (v8::JSON::Parse(isolate->GetCurrentContext(), text(dto)).ToLocal(&parsed)) builder.Set(K::dto, parsed);
  }

  if (folder) {
    builder.Set(K::failedItems, TasksToJs(isolate, shapes, record->FailedItems()));  // copied under listLock
  } else {
    builder.Set(K::items, v8::Null(isolate)).Set(K::failedItems, v8::Null(isolate));
  }
  return object;
}

v8::Local<v8::Array> TasksToJs(v8::Isolate* isolate, JsShapes& shapes, const TaskInfoList& records) {
  return JsArray(isolate, records, [&](const TaskInfoPtr& record) { return TaskToJs(isolate, shapes, record); });
}

}  // namespace Norvi
