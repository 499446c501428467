// The addon's JavaScript-side process state, made once when the module
// loads and handed to every method as its data: the constructor handles,
// the notify callback, the language, what its objects are made of, the
// pump, and the stores and notifier that the V8-free objects get injected.
//
// Never destroyed: handles released after the isolate is gone crash the
// host at exit, and the ticker and pool threads may use the stores until
// the process ends. JavaScript thread only, apart from what the stores and
// the notifier allow.
#pragma once

#include <v8.h>

#include <string>

#include "localedit/running_edits.h"
#include "nodejs/binding/pump.h"
#include "nodejs/binding/task_object.h"
#include "nodejs/core/task_recorder.h"
#include "storage/process_database.h"
#include "transfer/task_control.h"

namespace Norvi {

class LocalEditStore;
class Notifier;
class TaskStore;

struct Addon {
  Addon(TaskStore& tasks, LocalEditStore& edits, Notifier& notifier)
      : tasks(tasks), edits(edits), notifier(notifier), rows(tasks), database(tasks, edits) {}
  Addon(const Addon&) = delete;
  Addon& operator=(const Addon&) = delete;

  TaskStore& tasks;
  LocalEditStore& edits;
  Notifier& notifier;
  StoreTaskRows rows;  // `tasks` as the recorders' row queue
  ProcessDatabase database;  // what `init` opened the stores on
  LiveSchedulers live;  // of every TransferManager
  // The local-edit sessions some RemoteDisk runs work for, whichever it is.
  std::shared_ptr<RunningEdits> runningEdits = std::make_shared<RunningEdits>();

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
