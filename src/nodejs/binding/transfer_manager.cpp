#include "nodejs/binding/transfer_manager.h"

#include <node.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodejs/binding/addon.h"
#include "nodejs/binding/call.h"
#include "nodejs/binding/task_object.h"
#include "nodejs/core/task_recorder.h"
#include "service/http_service.h"
#include "storage/task_store.h"
#include "transfer/task_control.h"
#include "transfer/task_scheduler.h"
#include "transfer/transfer_task_info.h"

namespace Norvi {
namespace {

using Info = v8::FunctionCallbackInfo<v8::Value>;

// Runs a method body; see RunHandler.
template <typename Body>
void Run(const Info& info, Body&& body) {
  RunHandler(info, "TransferManager", std::forward<Body>(body));
}

// ---- requests ---------------------------------------------------------

v8::Local<v8::Object> RequestObject(v8::Local<v8::Value> value) {
  if (!value->IsObject()) throw JsTypeError{""};
  return value.As<v8::Object>();
}

TransferRequest ReadUploadRequest(const Call& call, v8::Local<v8::Value> value) {
  v8::Isolate* isolate = call.isolate;
  auto object = RequestObject(value);
  auto localPath = GetWideOption(isolate, object, "localPath");
  auto folderId = GetInt64Option(isolate, object, "folderId");
  auto disk = GetWideOption(isolate, object, "disk");
  auto shareId = GetInt64Option(isolate, object, "shareId");
  auto name = GetWideOption(isolate, object, "name");
  auto option = GetInt32Option(isolate, object, "fileExistsOption");
  auto ext = GetWideOption(isolate, object, "ext");
  auto fileSize = GetInt64Option(isolate, object, "fileSize");
  call.Check();
  if (!localPath) throw JsTypeError{"localPath"};
  if (!folderId) throw JsTypeError{"folderId"};
  if (!disk) throw JsTypeError{"disk"};
  TransferRequest request;
  request.direction = TransferDirection::UPLOAD;
  request.localPath = *localPath;
  request.disk = *disk;
  request.remoteId = *folderId;
  request.shareId = shareId.value_or(0);
  request.name = name.value_or(u"");
  request.fileExistsOption = option.value_or(FileExistsOption::ABORT);
  request.ext = ext.value_or(u"");
  request.fileSize = fileSize.value_or(0);
  return request;
}

TransferRequest ReadDownloadRequest(const Call& call, v8::Local<v8::Value> value) {
  v8::Isolate* isolate = call.isolate;
  auto object = RequestObject(value);
  auto disk = GetWideOption(isolate, object, "disk");
  auto fileId = GetInt64Option(isolate, object, "fileId");
  auto localPath = GetWideOption(isolate, object, "localPath");
  auto shareId = GetInt64Option(isolate, object, "shareId");
  auto option = GetInt32Option(isolate, object, "fileExistsOption");
  auto ext = GetWideOption(isolate, object, "ext");
  call.Check();
  if (!fileId) throw JsTypeError{"fileId"};
  if (!disk) throw JsTypeError{"disk"};
  if (!localPath) throw JsTypeError{"localPath"};
  TransferRequest request;
  request.direction = TransferDirection::DOWNLOAD;
  request.localPath = *localPath;
  request.disk = *disk;
  request.remoteId = *fileId;
  request.shareId = shareId.value_or(0);
  request.fileExistsOption = option.value_or(FileExistsOption::ABORT);
  request.ext = ext.value_or(u"");
  return request;
}

using RequestReader = TransferRequest (*)(const Call&, v8::Local<v8::Value>);

// One request object or an array of them, every element read and checked
// before any is acted on. `many` tells which form the caller gave.
std::vector<TransferRequest> ReadRequests(const Call& call, RequestReader read, bool* many) {
  v8::Local<v8::Value> arg = call.info[0];
  std::vector<TransferRequest> requests;
  *many = arg->IsArray();
  if (*many) {
    auto array = arg.As<v8::Array>();
    for (uint32_t i = 0; i < array->Length(); ++i) requests.push_back(read(call, Element(call, array, i)));
  } else if (arg->IsObject()) {
    requests.push_back(read(call, arg));
  } else {
    throw JsTypeError{""};
  }
  return requests;
}

// Queues each new row and returns the task objects in request order.
v8::Local<v8::Value> QueueAndDescribe(const Call& call, const TaskInfoList& records, bool many) {
  TaskStore& store = call.State().tasks;
  for (const auto& record : records) store.AddTask(record);
  JsShapes& shapes = call.State().shapes;
  if (!many) return TaskToJs(call.isolate, shapes, records.front());
  return TasksToJs(call.isolate, shapes, records);
}

TransferManager& Self(const Call& call);

}  // namespace

// ---- class ------------------------------------------------------------

TransferManager::TransferManager(std::shared_ptr<HttpService> service,
                                 std::shared_ptr<TaskScheduler> scheduler)
    : service(std::move(service)), scheduler(std::move(scheduler)) {}

TransferManager::~TransferManager() {
  scheduler.reset();
  service.reset();
}

void TransferManager::Init(v8::Local<v8::Object> exports, Addon& addon) {
  DefineClass(exports, addon, "TransferManager", New,
              {{"upload", Upload},
               {"download", Download},
               {"start", Start},
               {"stop", Stop},
               {"cancel", Cancel},
               {"remove", Remove},
               {"getTaskStatus", GetTaskStatus},
               {"getFailedItems", GetFailedItems},
               {"overwrite", Overwrite},
               {"rename", Rename},
               {"startItem", StartItem},
               {"removeItem", RemoveItem},
               {"renameItem", RenameItem},
               {"overwriteItem", OverwriteItem}},
              addon.transferManager);
}

namespace {

TransferManager& Self(const Call& call) {
  return *node::ObjectWrap::Unwrap<TransferManager>(call.info.Holder());
}

// A token goes into a header field: line breaks would forge headers.
bool UsableToken(const std::u16string& token) {
  return token.find_first_of(u"\r\n") == std::u16string::npos;
}

}  // namespace

void TransferManager::New(const Info& info) {
  Run(info, [&](Call& call) {
    v8::Isolate* isolate = call.isolate;
    // Without init there is no database: the tasks would be kept nowhere.
    if (!call.State().pump.Started()) {
      throw JsError{"Call init first: a TransferManager keeps its tasks in the database that init opens"};
    }
    if (info.Length() == 0) throw JsError{"Wrong number of arguments"};
    if (ConstructedWithoutNew(call, call.State().transferManager)) return;
    if (!info[0]->IsObject()) throw JsTypeError{""};
    auto options = info[0].As<v8::Object>();
    auto baseUri = GetWideOption(isolate, options, "baseUri");
    auto token = GetWideOption(isolate, options, "token");
    int32_t maxUploads = GetInt32Option(isolate, options, "maxUploads").value_or(0);
    int32_t maxDownloads = GetInt32Option(isolate, options, "maxDownloads").value_or(0);
    call.Check();
    if (!baseUri) throw JsTypeError{"baseUri"};
    if (!token || !UsableToken(*token)) throw JsTypeError{"token"};

    std::shared_ptr<HttpService> service;
    try {
      service = std::make_shared<HttpService>(*baseUri, *token, call.State().language,
                                              call.State().ServiceOptions());
    } catch (const std::exception& e) {
      spdlog::error("TransferManager: base address refused: {}", e.what());
      throw JsTypeError{"baseUri"};
    }
    auto recorder = std::make_shared<TaskRecorder>(call.State().rows, call.State().notifier);
    auto scheduler = std::make_shared<TaskScheduler>(service, maxUploads, maxDownloads, recorder, call.State().claims);

    // All or nothing: a store that cannot be read fails the construction
    // before any stored task is entered.
    TaskInfoList restored;
    try {
      restored = call.State().tasks.LoadAll();
    } catch (const std::exception& e) {
      throw JsError{std::string("cannot restore the stored tasks: ") + e.what()};
    }
    scheduler->AddTasks(call.State().live.WithLiveRecords(std::move(restored)));
    call.State().live.Add(scheduler);

    auto* manager = new TransferManager(std::move(service), std::move(scheduler));
    manager->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  });
}

namespace {

// Each request in turn; the records in request order.
void Enter(Call& call, TaskScheduler& scheduler, const char* tooFew, RequestReader read) {
  if (call.info.Length() == 0) throw JsTypeError{tooFew};
  bool many = false;
  auto requests = ReadRequests(call, read, &many);
  TaskInfoList records;
  for (auto& request : requests) records.push_back(EnterRequest(scheduler, std::move(request)));
  call.info.GetReturnValue().Set(QueueAndDescribe(call, records, many));
}

}  // namespace

void TransferManager::Upload(const Info& info) {
  Run(info, [&](Call& call) { Enter(call, *Self(call).scheduler, "", ReadUploadRequest); });
}

void TransferManager::Download(const Info& info) {
  Run(info, [&](Call& call) {
    Enter(call, *Self(call).scheduler, "Wrong number of arguments", ReadDownloadRequest);
  });
}

namespace {

using Ids = std::vector<std::u16string>;

// start, stop, cancel, remove: one id, or an array of them. `each` acts on
// an array's ids as they are read, `all` once every id is read.
template <typename One, typename Each, typename All>
void ForIds(const Call& call, const char* tooFew, One one, Each each, All all) {
  if (call.info.Length() == 0) throw JsTypeError{tooFew};
  v8::Local<v8::Value> arg = call.info[0];
  if (arg->IsArray()) {
    all(ReadIds(call, arg.As<v8::Array>(), each));
  } else if (auto id = StringOf(call.isolate, arg)) {
    one(*id);
  } else {
    throw JsTypeError{""};
  }
}

void Nothing(const std::u16string&) {}
void NothingAll(const Ids&) {}

}  // namespace

void TransferManager::Start(const Info& info) {
  Run(info, [&](Call& call) {
    TaskScheduler& scheduler = *Self(call).scheduler;
    auto start = [&](const std::u16string& id) { scheduler.Start(id); };
    ForIds(call, "", start, start, NothingAll);
  });
}

void TransferManager::Stop(const Info& info) {
  Run(info, [&](Call& call) {
    TaskScheduler& scheduler = *Self(call).scheduler;
    ForIds(
        call, "Wrong number of arguments", [&](const std::u16string& id) { scheduler.Stop(id); }, Nothing,
        [&](const Ids& ids) { scheduler.StopMany(ids); });
  });
}

void TransferManager::Cancel(const Info& info) {
  Run(info, [&](Call& call) {
    TaskScheduler& scheduler = *Self(call).scheduler;
    auto cancel = [&](const std::u16string& id) { scheduler.Cancel(id); };
    ForIds(call, "Wrong number of arguments", cancel, cancel, NothingAll);
  });
}

void TransferManager::Remove(const Info& info) {
  Run(info, [&](Call& call) {
    TaskScheduler& scheduler = *Self(call).scheduler;
    ForIds(
        call, "Wrong number of arguments", [&](const std::u16string& id) { scheduler.Remove(id); }, Nothing,
        [&](const Ids& ids) { scheduler.RemoveMany(ids); });
  });
}

void TransferManager::GetTaskStatus(const Info& info) {
  Run(info, [&](Call& call) {
    TaskScheduler& scheduler = *Self(call).scheduler;
    auto mask = [&](int index) {
      int32_t value = 0;
      if (!info[index]->Int32Value(call.Context()).To(&value)) throw JsPending{};
      return static_cast<uint32_t>(value);
    };
    TaskInfoList records;
    if (info.Length() == 0) {
      records = scheduler.AllTasks();
    } else if (info.Length() == 1) {
      records = scheduler.TasksByState(mask(0));
    } else {
      uint32_t directions = mask(0);
      records = scheduler.TasksByDirectionAndState(directions, mask(1));
    }
    info.GetReturnValue().Set(TasksToJs(call.isolate, call.State().shapes, records));
  });
}

void TransferManager::GetFailedItems(const Info& info) {
  Run(info, [&](Call& call) {
    if (info.Length() == 0) throw JsTypeError{"Wrong number of arguments"};
    auto root = Self(call).scheduler->FindTask(RequireString(call, 0));
    if (root) info.GetReturnValue().Set(TasksToJs(call.isolate, call.State().shapes, root->FailedItems()));
  });
}

void TransferManager::Overwrite(const Info& info) {
  Run(info, [&](Call& call) {
    if (info.Length() == 0) throw JsTypeError{""};
    OverwriteTask(*Self(call).scheduler, RequireString(call, 0));
  });
}

void TransferManager::Rename(const Info& info) {
  Run(info, [&](Call& call) {
    if (info.Length() < 2) throw JsTypeError{"Wrong number of arguments"};
    auto id = RequireString(call, 0);
    auto name = RequireString(call, 1);
    RenameTask(*Self(call).scheduler, id, name);
  });
}

void TransferManager::StartItem(const Info& info) {
  Run(info, [&](Call& call) {
    if (info.Length() < 2) throw JsTypeError{"Wrong number of arguments"};
    v8::Local<v8::String> taskId;
    if (!info[0]->ToString(call.Context()).ToLocal(&taskId)) throw JsPending{};
    if (info[1]->IsArray())
      ReadIds(call, info[1].As<v8::Array>(), Nothing);
    else
      RequireString(call, 1);
  });
}

void TransferManager::RemoveItem(const Info& info) {
  Run(info, [&](Call& call) {
    if (info.Length() < 2) throw JsTypeError{""};
    auto taskId = RequireString(call, 0);
    auto itemId = RequireString(call, 1);
    Norvi::RemoveItem(*Self(call).scheduler, taskId, itemId);
  });
}

void TransferManager::RenameItem(const Info& info) {
  Run(info, [&](Call& call) {
    if (info.Length() < 3) throw JsTypeError{""};
    auto taskId = RequireString(call, 0);
    auto itemId = RequireString(call, 1);
    auto name = RequireString(call, 2);
    Norvi::RenameItem(*Self(call).scheduler, taskId, itemId, name);
  });
}

void TransferManager::OverwriteItem(const Info& info) {
  Run(info, [&](Call& call) {
    if (info.Length() < 2) throw JsTypeError{""};
    auto taskId = RequireString(call, 0, "taskId must be a string");
    auto itemId = RequireString(call, 1, "itemId must be a string");
    Norvi::OverwriteItem(*Self(call).scheduler, taskId, itemId);
  });
}

}  // namespace Norvi
