#include "nodejs/binding/init.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>

#include "nodejs/binding/guard.h"
#include "nodejs/binding/options.h"
#include "nodejs/binding/pump.h"
#include "nodejs/core/log_setup.h"
#include "storage/local_edit_store.h"
#include "storage/schema_manager.h"
#include "storage/task_store.h"

namespace Norvi {

std::u16string& CurrentLanguage() {
  static std::u16string* const language = new std::u16string(u"zh");
  return *language;
}

v8::Global<v8::Value>& NotifyCallback() {
  static v8::Global<v8::Value>* const callback = new v8::Global<v8::Value>();
  return *callback;
}

namespace {

void ThrowTypeError(v8::Isolate* isolate) {
  isolate->ThrowException(v8::Exception::TypeError(v8::String::Empty(isolate)));
}

// Failures here are logged by the stores themselves; anything they throw
// is logged too, so that the pump still starts.
void OpenDatabase(const std::string& path) {
  try {
    SchemaManager().Prepare(path);
    TaskStore::Instance().Open(path);
    LocalEditStore::Instance().Open(path);
  } catch (const std::exception& e) {
    spdlog::error("init: database {} failed: {}", path, e.what());
  }
}

struct InitOptions {
  std::optional<std::u16string> lang;
  std::optional<std::string> db;
  std::optional<std::string> logPath;
  std::optional<std::u16string> logLevel;
  v8::Local<v8::Value> notifyCallback;
};

// Reads each option once, in the documented order. False when a getter or
// proxy trap threw: its exception is then rethrown to init's caller.
bool ReadOptions(v8::Isolate* isolate, v8::Local<v8::Object> options, InitOptions& out) {
  v8::TryCatch tryCatch(isolate);
  auto thrown = [&] {
    if (!tryCatch.HasCaught()) return false;
    tryCatch.ReThrow();
    return true;
  };
  out.lang = GetWideOption(isolate, options, "lang");
  if (thrown()) return false;
  out.db = GetUtf8Option(isolate, options, "db");
  if (thrown()) return false;
  out.logPath = GetUtf8Option(isolate, options, "logPath");
  if (thrown()) return false;
  out.logLevel = GetWideOption(isolate, options, "logLevel");
  if (thrown()) return false;
  v8::Local<v8::String> key = v8::String::NewFromUtf8Literal(isolate, "notifyCallback");
  if (!options->Get(isolate->GetCurrentContext(), key).ToLocal(&out.notifyCallback)) {
    thrown();
    return false;
  }
  return true;
}

void Init(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  if (args.Length() < 1 || !args[0]->IsObject()) return ThrowTypeError(isolate);
  InitOptions options;
  if (!ReadOptions(isolate, args[0].As<v8::Object>(), options)) return;
  const auto& [lang, db, logPath, logLevel, callback] = options;

  CurrentLanguage() = lang.value_or(u"zh");
  NotifyCallback().Reset(isolate, callback);

  if (logPath && !logPath->empty()) {
    try {
      UseDailyFileLogger(*logPath);
    } catch (const std::exception& e) {
      return ThrowError(isolate, e.what());
    }
  }
  spdlog::set_level(LogLevelFromName(logLevel.value_or(u"off")));

  if (!db) return ThrowTypeError(isolate);
  OpenDatabase(*db);
  StartPump();
}

}  // namespace

void InitAddon(const v8::FunctionCallbackInfo<v8::Value>& args) {
  Guarded(args.GetIsolate(), [&] { Init(args); });
}

}  // namespace Norvi
