// The JavaScript class whose instances carry the numeric constants that
// records, the database and task objects share. The constants live on the
// prototype, not on the constructor function.
//
// JavaScript thread only.
#pragma once

#include <node_object_wrap.h>
#include <v8.h>

namespace Norvi {

struct Addon;

class Convention : public node::ObjectWrap {
 public:
  // Puts the class on `exports` under "Convention".
  static void Init(v8::Local<v8::Object> exports, Addon& addon);

 private:
  static void New(const v8::FunctionCallbackInfo<v8::Value>& args);};

}  // namespace Norvi
