/*
 * Checks ParseLeadingInt64 against a table of inputs and expected results; it needs no database.
 */
#include "storage/sqlite_db.h"

#include <gtest/gtest.h>

namespace Norvi {
namespace {

TEST(ParseLeadingInt64, ReadsALeadingDecimalNumber) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // The four 19-digit cases sit on both sides of each int64_t limit, and "- 1" shows that a digit
  // must directly follow the sign.
  const Case cases[] = {
      {"2", 2},
      {"2xyz", 2},
      {"  \t-17", -17},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"- 1", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLeadingInt64(c.text), c.value) << (c.text ? c.text : "NULL");
  }
}

}  // namespace
}  // namespace Norvi
