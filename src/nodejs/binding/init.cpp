#include "nodejs/binding/init.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "nodejs/binding/addon.h"
#include "nodejs/binding/call.h"
#include "nodejs/core/log_setup.h"
#include "storage/local_edit_store.h"
#include "storage/schema_manager.h"
#include "storage/task_store.h"

namespace Norvi {

namespace {

// Failures here are logged by the stores themselves; anything they throw
// is logged too, so that the pump still starts.
void OpenDatabase(Addon& addon, const std::string& path) {
  try {
    SchemaManager().Prepare(path);
    addon.tasks.Open(path);
    addon.edits.Open(path);
  } catch (const std::exception& e) {
    spdlog::error("init: database {} failed: {}", path, e.what());
  }
}

}  // namespace

void InitAddon(const v8::FunctionCallbackInfo<v8::Value>& info) {
  RunHandler(info, "init", [&](Call& call) {
    v8::Isolate* isolate = call.isolate;
    Addon& addon = call.State();
    if (info.Length() < 1 || !info[0]->IsObject()) throw JsTypeError{""};
    auto options = info[0].As<v8::Object>();
    // Each option is read once, in the documented order; a getter that
    // throws ends the call with its exception.
    auto lang = GetWideOption(isolate, options, "lang");
    call.Check();
    auto db = GetUtf8Option(isolate, options, "db");
    call.Check();
    auto logPath = GetUtf8Option(isolate, options, "logPath");
    call.Check();
    auto logLevel = GetWideOption(isolate, options, "logLevel");
    call.Check();
    v8::Local<v8::Value> callback;
    if (!options->Get(call.Context(), JsText(isolate, "notifyCallback")).ToLocal(&callback)) throw JsPending{};

    addon.language = lang.value_or(u"zh");
    addon.notifyCallback.Reset(isolate, callback);

    if (logPath && !logPath->empty()) {
      try {
        UseDailyFileLogger(*logPath);
      } catch (const std::exception& e) {
        throw JsError{e.what()};
      }
    }
    spdlog::set_level(LogLevelFromName(logLevel.value_or(u"off")));

    if (!db) throw JsTypeError{""};
    OpenDatabase(addon, *db);
    addon.pump.Start(addon);
  });
}

}  // namespace Norvi
