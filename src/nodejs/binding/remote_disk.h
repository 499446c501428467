// The JavaScript class `RemoteDisk`: edit remote files locally. V8 glue over
// LocalEditSessions, which holds every session and the logic.
//
// Lifetime: the JavaScript instance owns this wrapper; the wrapper shares
// the sessions object with the work in flight, so collecting the instance
// ends no edit. The tick handler flushes the sessions' reports, also those
// of work that outlives the instance, until that work has ended. The
// destructor only tells the sessions their owner is gone: no V8 call, no
// Notifier lock.
//
// JavaScript thread only.
#pragma once

#include <node_object_wrap.h>
#include <v8.h>

#include <memory>

namespace Norvi {

struct Addon;
class Call;
class LocalEditSessions;

class RemoteDisk : public node::ObjectWrap {
 public:
  // Puts the class on the exports object under "RemoteDisk".
  static void Init(v8::Local<v8::Object> exports, Addon& addon);

  ~RemoteDisk() override;

 private:
  explicit RemoteDisk(std::shared_ptr<LocalEditSessions> sessions);

  static LocalEditSessions& Of(const Call& call);
  static void New(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Open(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Reopen(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Abort(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void GetOpenedFilesHistory(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Save(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void LocalSaveAs(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void RemoteSaveAs(const v8::FunctionCallbackInfo<v8::Value>& info);

  std::shared_ptr<LocalEditSessions> sessions;
};

}  // namespace Norvi
