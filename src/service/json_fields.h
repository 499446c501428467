// Typed reads of the keys of a reply object. A required key that is absent,
// null or of another type throws web::json::json_exception naming the
// expected type ("not a string", "not a number", "not a boolean",
// "not an array"); an optional key is read only when present, and then must
// have its type. Numbers in floating-point form are truncated toward zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <cpprest/json.h>

namespace Norvi::JsonFields {

// Throws "not an object" for anything else.
const web::json::object& AsObject(const web::json::value& value);

// Converted from UTF-8; a NUL in the text is kept.
std::u16string String(const web::json::object& object, const char* key);
int64_t Int64(const web::json::object& object, const char* key);
uint64_t Uint64(const web::json::object& object, const char* key);
// Integers beyond 32 bits keep their low 32 bits.
int32_t Int32(const web::json::object& object, const char* key);
bool Bool(const web::json::object& object, const char* key);
const web::json::array& Array(const web::json::object& object, const char* key);

std::optional<std::u16string> OptionalString(const web::json::object& object, const char* key);
std::optional<uint64_t> OptionalUint64(const web::json::object& object, const char* key);
std::optional<int32_t> OptionalInt32(const web::json::object& object, const char* key);

bool Has(const web::json::object& object, const char* key);

// Text for a request body, as UTF-8.
web::json::value Text(const std::u16string& text);

}  // namespace Norvi::JsonFields
