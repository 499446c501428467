#include "service/json_fields.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace Norvi::JsonFields {
namespace {

TEST(JsonFieldsTest, StringKeepsWhatTheTextHolds) {
  const std::pair<const char*, std::u16string> cases[] = {
      {R"({"k":"plain"})", u"plain"},
      {R"({"k":""})", u""},
      {R"({"k":"\u00e9\ud83d\ude00"})", u"\u00e9\U0001F600"},
      {R"({"k":"a\u0000b"})", std::u16string(u"a\0b", 3)},
      {R"({"k":"\u0000"})", std::u16string(1, u'\0')},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    const auto value = web::json::value::parse(json);
    EXPECT_EQ(String(AsObject(value), "k"), expected);
  }
  const auto wrong = web::json::value::parse(R"({"k":5})");
  EXPECT_THROW(String(AsObject(wrong), "k"), web::json::json_exception);
  EXPECT_THROW(String(AsObject(wrong), "missing"), web::json::json_exception);
}

}  // namespace
}  // namespace Norvi::JsonFields
