#include "nodejs/binding/register.h"

namespace Norvi {

void RegisterModule(v8::Local<v8::Object> /*exports*/, v8::Local<v8::Value> /*module*/,
                    void* /*priv*/) {}

}  // namespace Norvi
