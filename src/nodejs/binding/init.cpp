#include "nodejs/binding/init.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "nodejs/binding/addon.h"
#include "nodejs/binding/call.h"
#include "nodejs/core/log_setup.h"

namespace Norvi {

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
    // A database that cannot be used, or that another process holds, fails
    // init: transfers must not run unrecorded or twice.
    addon.database.Open(*db);
    addon.pump.Start(addon);
  });
}

}  // namespace Norvi
