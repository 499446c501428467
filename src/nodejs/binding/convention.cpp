#include "nodejs/binding/convention.h"

#include "nodejs/binding/addon.h"
#include "nodejs/binding/call.h"
#include "storage/local_edit_info.h"
#include "transfer/transfer_task_info.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Norvi {

namespace {

using Members = std::vector<std::pair<const char*, int32_t>>;

// In the order JavaScript enumerates them: COMPLETED comes before STOPPED.
const std::pair<const char*, Members> kConstants[] = {
    {"TransferDirection", {{"UPLOAD", TransferDirection::UPLOAD}, {"DOWNLOAD", TransferDirection::DOWNLOAD}}},
    {"FileExistsOption",
     {{"ABORT", FileExistsOption::ABORT},
      {"CANCEL", FileExistsOption::CANCEL},
      {"OVERWRITE", FileExistsOption::OVERWRITE},
      {"AUTO_RENAME", FileExistsOption::AUTO_RENAME}}},
    {"TransferTaskState",
     {{"CREATED", TransferTaskState::CREATED},
      {"PENDING", TransferTaskState::PENDING},
      {"PREPARING", TransferTaskState::PREPARING},
      {"TRANSFERRING", TransferTaskState::TRANSFERRING},
      {"COMPLETED", TransferTaskState::COMPLETED},
      {"STOPPED", TransferTaskState::STOPPED},
      {"CANCELLED", TransferTaskState::CANCELLED},
      {"FAILED", TransferTaskState::FAILED},
      {"REMOVED", TransferTaskState::REMOVED}}},
    {"LocalEditStep",
     {{"DOWNLOADING", LocalEditStep::DOWNLOADING},
      {"EDITING", LocalEditStep::EDITING},
      {"UPLOADING", LocalEditStep::UPLOADING},
      {"COMPLETED", LocalEditStep::COMPLETED},
      {"ABORTED", LocalEditStep::ABORTED}}},
};

v8::Local<v8::String> Name(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kInternalized).ToLocalChecked();
}

}  // namespace

void Convention::Init(v8::Local<v8::Object> exports, Addon& addon) {
  v8::Isolate* isolate = exports->GetIsolate();
  DefineClass(exports, addon, "Convention", New, {}, addon.convention, [&](v8::Local<v8::ObjectTemplate> prototype) {
    for (const auto& [group, members] : kConstants) {
      v8::Local<v8::ObjectTemplate> object = v8::ObjectTemplate::New(isolate);
      for (const auto& [member, value] : members) {
        object->Set(Name(isolate, member), v8::Integer::New(isolate, value));
      }
      prototype->Set(Name(isolate, group), object);
    }
  });
}

void Convention::New(const v8::FunctionCallbackInfo<v8::Value>& info) {
  RunHandler(info, "Convention", [&](Call& call) {
    if (ConstructedWithoutNew(call, call.State().convention)) return;
    (new Convention())->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  });
}

}  // namespace Norvi
