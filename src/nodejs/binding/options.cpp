#include "nodejs/binding/options.h"

#include "service/text.h"

namespace Norvi {

bool TryGetProperty(v8::Isolate* isolate, v8::Local<v8::Context> context,
                    v8::Local<v8::Object> object, const char* key, v8::Local<v8::Value>* value) {
  v8::Local<v8::String> name;
  if (!v8::String::NewFromUtf8(isolate, key).ToLocal(&name)) return false;
  bool has = false;
  if (!object->Has(context, name).To(&has) || !has) return false;
  v8::Local<v8::Value> got;
  if (!object->Get(context, name).ToLocal(&got)) return false;
  if (value) *value = got;
  return true;
}

bool HasOption(v8::Isolate* isolate, v8::Local<v8::Object> options, const char* key,
               v8::Local<v8::Value>* value) {
  return TryGetProperty(isolate, isolate->GetCurrentContext(), options, key, value);
}

std::u16string ToWide(v8::Isolate* isolate, v8::Local<v8::String> text) {
  std::u16string result(static_cast<size_t>(text->Length()), u'\0');
  text->Write(isolate, reinterpret_cast<uint16_t*>(result.data()), 0, text->Length(),
              v8::String::NO_NULL_TERMINATION);
  return result;
}

std::optional<std::u16string> GetWideOption(v8::Isolate* isolate, v8::Local<v8::Object> options,
                                            const char* key) {
  v8::Local<v8::Value> value;
  if (!HasOption(isolate, options, key, &value) || !value->IsString()) return std::nullopt;
  std::u16string text = ToWide(isolate, value.As<v8::String>());
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

std::optional<std::string> GetUtf8Option(v8::Isolate* isolate, v8::Local<v8::Object> options,
                                         const char* key) {
  auto text = GetWideOption(isolate, options, key);
  if (!text) return std::nullopt;
  return Utf16ToUtf8(*text);
}

}  // namespace Norvi
