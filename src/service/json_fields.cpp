/*
 * Reads typed fields out of parsed JSON objects for callers that need fixed C++ types. The
 * required readers look the key up through one helper and then convert, so a missing key and a
 * wrong type both surface as a json_exception. The optional readers ask first whether the key is
 * there and then use the required ones. Numbers with a fraction are cut towards zero, and text
 * passes between UTF-8 and UTF-16.
 */
#include "service/json_fields.h"

#include <cmath>

#include "base/text.h"

namespace Norvi::JsonFields {

using web::json::json_exception;
using web::json::value;

namespace {

// A missing key fails like a value of the wrong type.
const value& Required(const web::json::object& object, const char* key, const char* missing) {
  // Looks up without inserting, so the object stays as it was parsed.
  auto found = object.find(key);
  if (found == object.end()) throw json_exception(missing);
  return found->second;
}

int64_t ToInt64(const value& field) {
  const web::json::number& number = field.as_number();
  if (number.is_integral()) return number.to_int64();
  // Drops the fraction towards zero: -1.5 becomes -1.
  double truncated = std::trunc(number.to_double());
  // Beyond the 64-bit range a cast has no defined result.
  if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
    throw json_exception("number out of range");
  }
  return static_cast<int64_t>(truncated);
}

uint64_t ToUint64(const value& field) {
  const web::json::number& number = field.as_number();
  if (number.is_integral()) return number.to_uint64();
  double truncated = std::trunc(number.to_double());
  if (truncated >= 0 && truncated < 18446744073709551616.0) return static_cast<uint64_t>(truncated);
  // Reached by negative fractions and values from 2^64 up: -1.5 becomes -1 and wraps to
  // 18446744073709551615, while the large ones throw.
  return static_cast<uint64_t>(ToInt64(field));
}

int32_t ToInt32(const value& field) {
  // Keeps the low 32 bits instead of failing: 4294967297 becomes 1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ToInt64(field))));
}

}  // namespace

const web::json::object& AsObject(const value& data) { return data.as_object(); }

std::u16string String(const web::json::object& object, const char* key) {
  // The text conversion ends at a NUL; a server's text keeps it, so that a
  // name holding one is refused rather than silently cut short.
  const std::string& text = Required(object, key, "not a string").as_string();
  std::u16string out;
  for (size_t start = 0;;) {
    const size_t end = text.find('\0', start);
    // In the last piece end is npos, and substr stops at the end of the text. After a trailing NUL
    // the piece is empty.
    out += Utf8ToUtf16(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    out += u'\0';
    start = end + 1;
  }
}

int64_t Int64(const web::json::object& object, const char* key) {
  return ToInt64(Required(object, key, "not a number"));
}

uint64_t Uint64(const web::json::object& object, const char* key) {
  return ToUint64(Required(object, key, "not a number"));
}

int32_t Int32(const web::json::object& object, const char* key) {
  return ToInt32(Required(object, key, "not a number"));
}

bool Bool(const web::json::object& object, const char* key) {
  return Required(object, key, "not a boolean").as_bool();
}

// The reference points into the parsed value and is valid only as long as that lives.
const web::json::array& Array(const web::json::object& object, const char* key) {
  return Required(object, key, "not an array").as_array();
}

std::optional<std::u16string> OptionalString(const web::json::object& object, const char* key) {
  // Only an absent key gives nullopt; a null or a value of another type still throws.
  if (!Has(object, key)) return std::nullopt;
  return String(object, key);
}

std::optional<uint64_t> OptionalUint64(const web::json::object& object, const char* key) {
  if (!Has(object, key)) return std::nullopt;
  return Uint64(object, key);
}

std::optional<int32_t> OptionalInt32(const web::json::object& object, const char* key) {
  if (!Has(object, key)) return std::nullopt;
  return Int32(object, key);
}

// True for a key whose value is null, too.
bool Has(const web::json::object& object, const char* key) { return object.find(key) != object.end(); }

value Text(const std::u16string& text) { return value::string(Utf16ToUtf8(text)); }

}  // namespace Norvi::JsonFields
