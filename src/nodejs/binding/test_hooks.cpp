#include "nodejs/binding/test_hooks.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "nodejs/binding/addon.h"
#include "nodejs/binding/call.h"
#include "nodejs/binding/task_object.h"
#include "nodejs/core/task_recorder.h"
#include "storage/sqlite_db.h"

namespace Norvi {

namespace {

std::map<std::u16string, TaskInfoPtr>& Records() {
  static auto* const records = new std::map<std::u16string, TaskInfoPtr>();
  return *records;
}

std::optional<double> Number(v8::Isolate* isolate, v8::Local<v8::Object> fields, const char* key) {
  v8::Local<v8::Value> value;
  if (!HasOption(isolate, fields, key, &value) || !value->IsNumber()) return std::nullopt;
  return value.As<v8::Number>()->Value();
}

TaskInfoPtr Find(const std::u16string& id) {
  auto found = Records().find(id);
  if (found == Records().end()) throw std::invalid_argument("unknown record " + Utf16ToUtf8(id));
  return found->second;
}

TimePoint FromMilliseconds(double ms) {
  return TimePoint(std::chrono::duration_cast<Ticks>(
      std::chrono::duration<double, std::milli>(ms)));
}

TaskInfoPtr RecordOf(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (!value->IsObject()) throw std::invalid_argument("fields must be an object");
  v8::Local<v8::Object> fields = value.As<v8::Object>();
  auto id = GetWideOption(isolate, fields, "id");
  if (!id) throw std::invalid_argument("fields needs an id");
  TaskInfoPtr& record = Records()[*id];
  if (!record) {
    record = TransferTaskInfo::ForRestore(
        *id, static_cast<int32_t>(Number(isolate, fields, "direction").value_or(1)));
    record->SetCreatedAt(Now());
  }
  if (auto root = GetWideOption(isolate, fields, "root")) {
    record->SetRoot(Find(*root));
    record->SetParent(Find(*root));
  }
  const std::pair<const char*, void (TransferTaskInfo::*)(std::u16string)> texts[] = {
      {"localPath", &TransferTaskInfo::SetLocalPath}, {"remoteName", &TransferTaskInfo::SetRemoteName},
      {"disk", &TransferTaskInfo::SetDisk},           {"ext", &TransferTaskInfo::SetExt},
      {"error", &TransferTaskInfo::SetError},         {"dto", &TransferTaskInfo::SetDto},
  };
  for (const auto& [key, setter] : texts) {
    if (auto text = GetWideOption(isolate, fields, key)) ((*record).*setter)(*text);
  }
  const std::pair<const char*, std::atomic<int64_t> TransferTaskInfo::*> numbers[] = {
      {"seq", &TransferTaskInfo::seq},
      {"shareId", &TransferTaskInfo::shareId},
      {"remoteId", &TransferTaskInfo::remoteId},
      {"remoteParentId", &TransferTaskInfo::remoteParentId},
      {"totalBytes", &TransferTaskInfo::totalBytes},
      {"transferredBytes", &TransferTaskInfo::transferredBytes},
      {"files", &TransferTaskInfo::files},
      {"completedFiles", &TransferTaskInfo::completedFiles},
      {"failedFiles", &TransferTaskInfo::failedFiles},
  };
  for (const auto& [key, field] : numbers) {
    if (auto number = Number(isolate, fields, key)) ((*record).*field) = static_cast<int64_t>(*number);
  }
  if (auto state = Number(isolate, fields, "state")) record->SetState(static_cast<int32_t>(*state));
  v8::Local<v8::Value> flag;
  if (HasOption(isolate, fields, "isFolder", &flag)) record->isFolder = flag->BooleanValue(isolate);
  if (auto ms = Number(isolate, fields, "createdAt")) record->SetCreatedAt(FromMilliseconds(*ms));
  if (auto ms = Number(isolate, fields, "completedAt")) record->SetCompletedAt(FromMilliseconds(*ms));
  v8::Local<v8::Value> failed;
  if (HasOption(isolate, fields, "failedItems", &failed) && failed->IsArray()) {
    v8::Local<v8::Array> ids = failed.As<v8::Array>();
    TaskInfoList list;
    for (uint32_t i = 0; i < ids->Length(); ++i) {
      v8::Local<v8::Value> each = ids->Get(isolate->GetCurrentContext(), i).ToLocalChecked();
      list.push_back(Find(ToWide(isolate, each.As<v8::String>())));
    }
    std::lock_guard<std::mutex> lock(record->listLock);
    record->failedItems = std::move(list);
  }
  return record;
}

using Info = v8::FunctionCallbackInfo<v8::Value>;

template <typename Body>
void Run(const Info& info, Body&& body) {
  RunHandler(info, "testHooks", std::forward<Body>(body));
}

void State(const Info& info) {
  Run(info, [&](Call& call) {
    v8::Isolate* isolate = call.isolate;
    Addon& addon = call.State();
    v8::Local<v8::Context> context = call.Context();
    v8::Local<v8::Object> state = v8::Object::New(isolate);
    const auto level = spdlog::level::to_string_view(spdlog::default_logger()->level());
    const std::pair<const char*, v8::Local<v8::Value>> fields[] = {
        {"language", JsText(isolate, Utf16ToUtf8(addon.language))},
        {"logLevel", JsText(isolate, std::string(level.data(), level.size()))},
        {"logger", JsText(isolate, spdlog::default_logger()->name())},
        {"pumpStarted", v8::Boolean::New(isolate, addon.pump.Started())}};
    for (const auto& [key, value] : fields) state->Set(context, JsText(isolate, key), value).FromMaybe(false);
    info.GetReturnValue().Set(state);
  });
}

void MakeTaskObject(const Info& info) {
  Run(info, [&](Call& call) {
    info.GetReturnValue().Set(TaskToJs(call.isolate, call.State().shapes, RecordOf(call.isolate, info[0])));
  });
}

void Report(const Info& info) {
  Run(info, [&](Call& call) {
    v8::Isolate* isolate = call.isolate;
    static auto* const recorder = new TaskRecorder(call.State().rows, call.State().notifier);
    if (!info[0]->IsArray()) return recorder->OnTaskChanged(RecordOf(isolate, info[0]));
    v8::Local<v8::Array> descriptions = info[0].As<v8::Array>();
    TaskInfoList batch;
    for (uint32_t i = 0; i < descriptions->Length(); ++i)
      batch.push_back(RecordOf(isolate, Element(call, descriptions, i)));
    recorder->OnTasksChanged(batch);
  });
}

// Runs `owner`, a function handle, at a tick; a throw is dropped.
void RunTickFunction(v8::Isolate* isolate, void* owner) {
  auto* fn = static_cast<v8::Global<v8::Function>*>(owner);
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::TryCatch tryCatch(isolate);
  fn->Get(isolate)->Call(context, context->Global(), 0, nullptr).FromMaybe(v8::Local<v8::Value>());
}

void OnTickHook(const Info& info) {
  Run(info, [&](Call& call) {
    if (!info[0]->IsFunction()) throw JsError{"onTick needs a function"};
    auto* function = new v8::Global<v8::Function>(call.isolate, info[0].As<v8::Function>());
    call.State().notifier.AddTickHandler({RunTickFunction, function});
  });
}

void UnrefPumpHook(const Info& info) {
  Run(info, [&](Call& call) { call.State().pump.Unref(); });
}

void TickHook(const Info& info) {
  Run(info, [&](Call& call) {
    if (!call.State().pump.Started()) throw JsError{"tick needs init first"};
    Pump::Tick(call.State());
  });
}

// One connection of its own that keeps a database locked, as another
// program's long transaction would.
sqlite3* lockingConnection = nullptr;

void LockDatabaseHook(const Info& info) {
  Run(info, [&](Call& call) {
    if (lockingConnection) throw JsError{"a database is locked already"};
    v8::String::Utf8Value path(call.isolate, info[0]);
    if (!info[0]->IsString() || !*path) throw JsTypeError{"lockDatabase needs a path"};
    lockingConnection = OpenDatabase(*path, 0);
    std::string error;
    if (!ExecSql(lockingConnection, "BEGIN EXCLUSIVE;", &error)) {
      CloseDatabase(lockingConnection);
      throw JsError{"lockDatabase: " + error};
    }
  });
}

void UnlockDatabaseHook(const Info& info) {
  Run(info, [&](Call&) {
    RollbackIfActive(lockingConnection);
    CloseDatabase(lockingConnection);
  });
}

}  // namespace

void RegisterTestHooks(v8::Local<v8::Object> exports, Addon& addon) {
  v8::Isolate* isolate = exports->GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> hooks = v8::Object::New(isolate);
  const std::pair<const char*, v8::FunctionCallback> functions[] = {
      {"state", State}, {"taskObject", MakeTaskObject}, {"report", Report}, {"onTick", OnTickHook},
      {"unrefPump", UnrefPumpHook}, {"tick", TickHook}, {"lockDatabase", LockDatabaseHook},
      {"unlockDatabase", UnlockDatabaseHook}};
  for (const auto& [name, callback] : functions) SetFunction(hooks, addon, name, callback);
  exports->Set(context, JsText(isolate, "testHooks"), hooks).FromMaybe(false);
}

}  // namespace Norvi
