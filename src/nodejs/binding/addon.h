// The addon's JavaScript-side process state, made once when the module
// loads and handed to every method as its data: the constructor handles,
// the notify callback, the language, what its objects are made of, the
// pump, and what the V8-free objects get injected (the stores, the
// notifier, the run claims, the request watchdog, the desktop).
//
// Never destroyed: handles released after the isolate is gone crash the
// host at exit, and the ticker and pool threads may use what it injects
// until the process ends. JavaScript thread only, apart from what the
// injected objects allow.
#pragma once

#include <v8.h>

#include <memory>
#include <string>

#include "localedit/running_edits.h"
#include "nodejs/binding/pump.h"
#include "nodejs/binding/task_object.h"
#include "nodejs/core/task_recorder.h"
#include "storage/process_database.h"
#include "transfer/run_claims.h"
#include "transfer/task_control.h"

namespace Norvi {

class LocalEditEnv;
class LocalEditStore;
class Notifier;
class ProgressWatchdog;
class TaskStore;
struct HttpServiceOptions;

struct Addon {
  Addon(TaskStore& tasks, LocalEditStore& edits, Notifier& notifier);
  Addon(const Addon&) = delete;
  Addon& operator=(const Addon&) = delete;

  TaskStore& tasks;
  LocalEditStore& edits;
  Notifier& notifier;
  StoreTaskRows rows;  // `tasks` as the recorders' row queue
  ProcessDatabase database;  // what `init` opened the stores on
  // Shared by the schedulers of every TransferManager.
  const std::shared_ptr<RunClaims> claims = std::make_shared<RunClaims>();
  LiveSchedulers live{claims};  // of every TransferManager
  // Checks the progress of every request of every service.
  const std::shared_ptr<ProgressWatchdog> watchdog;
  // What every RemoteDisk's editing runs on.
  const std::shared_ptr<LocalEditEnv> desktop;
  // The local-edit sessions some RemoteDisk runs work for, whichever it is.
  const std::shared_ptr<RunningEdits> runningEdits = std::make_shared<RunningEdits>();

  // The settings of every service the addon makes.
  HttpServiceOptions ServiceOptions() const;

  // Copied into every service object made after `init` set it.
  std::u16string language = u"zh";
  // The value given as `notifyCallback`; only a function is ever called.
  v8::Global<v8::Value> notifyCallback;
  // The last function given as `statusReportCallback`, for every RemoteDisk.
  v8::Global<v8::Value> statusReportCallback;
  // The classes' constructors, kept for calls without new.
  v8::Global<v8::Function> transferManager;
  v8::Global<v8::Function> convention;
  v8::Global<v8::Function> remoteDisk;
  // What every object the addon builds is made of.
  JsShapes shapes;
  Pump pump;
};

}  // namespace Norvi
