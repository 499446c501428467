#include "nodejs/binding/remote_disk.h"

#include <spdlog/spdlog.h>

#include <boost/filesystem.hpp>
#include <string>
#include <utility>
#include <vector>

#include "localedit/edit_backend.h"
#include "localedit/edit_sessions.h"
#include "nodejs/binding/addon.h"
#include "nodejs/binding/call.h"
#include "nodejs/binding/pump.h"
#include "nodejs/binding/task_object.h"
#include "nodejs/core/notifier.h"
#include "service/http_service.h"
#include "base/text.h"
#include "transfer/local_file.h"

namespace Norvi {
namespace {

using Info = v8::FunctionCallbackInfo<v8::Value>;

template <typename Body>
void Run(const Info& info, Body&& body) {
  RunHandler(info, "RemoteDisk", std::forward<Body>(body));
}

// The status report object, keys in their fixed order.
v8::Local<v8::Object> LocalEditToJs(v8::Isolate* isolate, JsShapes& shapes, const EditReport& r) {
  using K = JsKey;
  v8::Local<v8::Value> error = r.error.empty() ? v8::Local<v8::Value>(v8::Null(isolate))
                                               : v8::Local<v8::Value>(JsWideText(isolate, r.error));
  return JsObjectBuilder(isolate, shapes)
      .SetString(K::id, r.id)
      .SetString(K::fileName, r.fileName)
      .Set(K::size, v8::Number::New(isolate, static_cast<double>(r.size)))
      .SetInteger(K::step, r.step)
      .Set(K::transferredBytes, v8::Number::New(isolate, static_cast<double>(r.transferredBytes)))
      .SetString(K::disk, r.disk)
      .SetNumber(K::folderId, r.folderId)
      .SetNumber(K::fileId, r.fileId)
      .SetNumber(K::shareId, r.shareId)
      .Set(K::modified, v8::Boolean::New(isolate, r.modified))
      .Set(K::error, error)
      .SetDate(K::createdAt, r.createdAt)
      .object();
}

v8::Local<v8::Array> ReportsToJs(v8::Isolate* isolate, JsShapes& shapes, const std::vector<EditReport>& reports) {
  return JsArray(isolate, reports, [&](const EditReport& r) { return LocalEditToJs(isolate, shapes, r); });
}

// Each tick: the reports queued since the last one, to the one callback of
// the process. The handler keeps the sessions until their instance is gone
// and their work has ended, so the last reports of that work still go out;
// then it removes itself. The sessions' address names the handler: the
// handler keeps them alive, so no other owner can have it meanwhile.
void RegisterFlush(Addon& addon, std::shared_ptr<LocalEditSessions> sessions) {
  addon.notifier.AddTickHandler({[&addon, sessions](v8::Isolate* isolate, void* owner) {
                                   const bool finished = sessions->Finished();
                                   const std::vector<EditReport> reports = sessions->TakeReports();
                                   if (finished) addon.notifier.RemoveTickHandler(owner);
                                   if (reports.empty()) return;
                                   v8::HandleScope scope(isolate);
                                   CallHost(isolate, addon.statusReportCallback,
                                            [&] { return ReportsToJs(isolate, addon.shapes, reports); });
                                 },
                                 sessions.get()});
}

std::u16string RequiredOption(const Call& call, v8::Local<v8::Object> options, const char* key) {
  auto value = GetWideOption(call.isolate, options, key);
  call.Check();
  if (!value) throw JsTypeError{std::string("The \"") + key + "\" option must be a string."};
  return *value;
}

int64_t IntegerOf(const Call& call, v8::Local<v8::Value> value) {
  return value->IntegerValue(call.Context()).FromMaybe(0);
}

}  // namespace

RemoteDisk::RemoteDisk(std::shared_ptr<LocalEditSessions> sessions) : sessions(std::move(sessions)) {}

RemoteDisk::~RemoteDisk() { sessions->Disown(); }

LocalEditSessions& RemoteDisk::Of(const Call& call) {
  return *node::ObjectWrap::Unwrap<RemoteDisk>(call.info.Holder())->sessions;
}

void RemoteDisk::Init(v8::Local<v8::Object> exports, Addon& addon) {
  DefineClass(exports, addon, "RemoteDisk", New,
              {{"open", Open},
               {"reopen", Reopen},
               {"abort", Abort},
               {"getOpenedFilesHistory", GetOpenedFilesHistory},
               {"save", Save},
               {"localSaveAs", LocalSaveAs},
               {"remoteSaveAs", RemoteSaveAs}},
              addon.remoteDisk);
}

void RemoteDisk::New(const Info& info) {
  Run(info, [&](Call& call) {
    v8::Isolate* isolate = call.isolate;
    Addon& addon = call.State();
    // Without init there is no database: the sessions would be kept nowhere.
    if (!addon.pump.Started()) {
      throw JsError{"Call init first: a RemoteDisk keeps its edit sessions in the database that init opens"};
    }
    if (info.Length() == 0) throw JsError{""};
    if (ConstructedWithoutNew(call, addon.remoteDisk)) return;
    if (!info[0]->IsObject()) throw JsTypeError{""};
    auto options = info[0].As<v8::Object>();
    const std::u16string baseUri = RequiredOption(call, options, "baseUri");
    const std::u16string token = RequiredOption(call, options, "token");
    const std::u16string tempDir = RequiredOption(call, options, "tempDir");
    v8::Local<v8::Value> callback;
    const bool replaces = HasOption(isolate, options, "statusReportCallback", &callback) && callback->IsFunction();
    call.Check();

    std::u16string absolute;
    if (!tempDir.empty()) {
      const auto path = boost::filesystem::absolute(Utf16ToUtf8(tempDir));
      absolute = Utf8ToUtf16(path.lexically_normal().string());
    }
    // Each session makes its folder in it: a tempDir that is not there
    // would fail every open later, far from the mistake.
    if (!IsDirectory(absolute)) {
      throw JsError{"The \"tempDir\" option must name an existing directory: " + Utf16ToUtf8(tempDir)};
    }
    std::shared_ptr<HttpService> service;
    try {
      service = std::make_shared<HttpService>(baseUri, token, addon.language, addon.ServiceOptions());
    } catch (const std::exception& e) {
      spdlog::error("RemoteDisk: base address or token refused: {}", e.what());
      throw JsTypeError{"The \"baseUri\" and \"token\" options must make a usable address."};
    }
    auto sessions = LocalEditSessions::Create(
        LocalEditDeps{addon.desktop, &addon.edits, MakeEditService(service), MakeTransferFactory(service),
                      addon.runningEdits},
        absolute);
    RegisterFlush(addon, sessions);
    // The slot is the process's: only a construction that can no longer
    // fail may take it from the other instances.
    if (replaces) addon.statusReportCallback.Reset(isolate, callback);
    auto* disk = new RemoteDisk(std::move(sessions));
    disk->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  });
}

void RemoteDisk::Open(const Info& info) {
  Run(info, [&](Call& call) {
    if (info.Length() < 4) throw JsError{""};
    auto disk = StringOf(call.isolate, info[0]);
    if (!disk) throw JsTypeError{"The \"disk\" argument must be a string."};
    if (!info[1]->IsNumber()) throw JsTypeError{"The \"folderId\" argument must be a integer."};
    if (!info[2]->IsNumber()) throw JsTypeError{"The \"fileId\" argument must be a integer."};
    FileKey key{*disk, IntegerOf(call, info[2]), IntegerOf(call, info[1]),
                info[3]->IsNumber() ? IntegerOf(call, info[3]) : 0};
    Of(call).Open(key);
  });
}

void RemoteDisk::Reopen(const Info& info) {
  Run(info, [&](Call& call) { Of(call).Reopen(RequireString(call, 0)); });
}

void RemoteDisk::Abort(const Info& info) {
  Run(info, [&](Call& call) { Of(call).Abort(RequireString(call, 0)); });
}

void RemoteDisk::GetOpenedFilesHistory(const Info& info) {
  Run(info, [&](Call& call) {
    info.GetReturnValue().Set(ReportsToJs(call.isolate, call.State().shapes, Of(call).History()));
  });
}

void RemoteDisk::Save(const Info& info) {
  Run(info, [&](Call& call) {
    if (info.Length() < 2 || !info[1]->IsBoolean()) throw JsTypeError{""};
    const std::u16string id = RequireString(call, 0);
    Of(call).Save(id, info[1]->IsTrue());
  });
}

void RemoteDisk::LocalSaveAs(const Info& info) {
  Run(info, [&](Call& call) { Of(call).LocalSaveAs(RequireString(call, 0)); });
}

void RemoteDisk::RemoteSaveAs(const Info& info) {
  Run(info, [&](Call& call) {
    v8::Isolate* isolate = call.isolate;
    if (info.Length() == 0 || !info[0]->IsObject()) throw JsTypeError{""};
    auto options = info[0].As<v8::Object>();
    auto id = GetWideOption(isolate, options, "id");
    auto folderId = GetInt64Option(isolate, options, "folderId");
    auto disk = GetWideOption(isolate, options, "disk");
    auto shareId = GetInt64Option(isolate, options, "shareId");
    auto option = GetInt32Option(isolate, options, "fileExistsOption");
    call.Check();
    if (!id || !folderId || !disk) throw JsTypeError{""};
    Of(call).RemoteSaveAs(
        RemoteSaveAsRequest{*id, *folderId, *disk, shareId.value_or(0), option.value_or(0)});
  });
}

}  // namespace Norvi
