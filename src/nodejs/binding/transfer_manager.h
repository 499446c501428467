// The JavaScript class `TransferManager`: queues uploads and downloads and
// controls the tasks of one scheduler.
//
// Thread safety: every member runs on the JavaScript thread. The JavaScript
// instance holds the native object weakly; running tasks keep what they use
// alive on their own, so collecting an instance stops nothing.
#pragma once

#include <node_object_wrap.h>
#include <v8.h>

#include <memory>
#include <string>

namespace Norvi {

struct Addon;
class HttpService;
class TaskScheduler;

class TransferManager : public node::ObjectWrap {
 public:
  // Puts the class on the exports object under "TransferManager".
  static void Init(v8::Local<v8::Object> exports, Addon& addon);

  ~TransferManager() override;

 private:
  TransferManager(std::shared_ptr<HttpService> service, std::shared_ptr<TaskScheduler> scheduler);

  static void New(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Upload(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Download(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Start(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Stop(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Cancel(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Remove(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void GetTaskStatus(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void GetFailedItems(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Overwrite(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Rename(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void StartItem(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void RemoveItem(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void RenameItem(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void OverwriteItem(const v8::FunctionCallbackInfo<v8::Value>& info);

  std::shared_ptr<HttpService> service;
  std::shared_ptr<TaskScheduler> scheduler;
};

}  // namespace Norvi
