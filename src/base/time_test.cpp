/*
 * Holds the time conversions to fixed tick counts and ISO texts, including times before 1970 and
 * beyond 32-bit seconds. Writing and reading each have their own table, and the last test feeds
 * the writer's text to the reader. The tables matter beside that round trip, which would miss an
 * error made alike in both directions.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/text.h"

namespace Norvi {
namespace {

TimePoint FromTicks(int64_t ticks) { return TimePoint(Ticks(ticks)); }

TEST(Time, UnixSeconds) {
  EXPECT_DOUBLE_EQ(ToUnixSeconds(FromTicks(15000000)), 1.5);
  EXPECT_DOUBLE_EQ(ToUnixSeconds(FromTicks(0)), 0.0);
}

TEST(Time, IsoText) {
  // The negative rows tell truncation from flooring: -10000001 ticks is second -1, while flooring
  // would give second -2 and 23:59:58.
  struct Case {
    int64_t ticks;
    std::u16string text;
  } cases[] = {
      {0, u"1970-01-01T00:00:00"},
      {9999999, u"1970-01-01T00:00:00"},
      {-1, u"1970-01-01T00:00:00"},  // truncation toward zero
      {-10000001, u"1969-12-31T23:59:59"},
      {15517733500000000, u"2019-03-05T08:09:10"},
      {INT64_C(2147483647) * 10000000, u"2038-01-19T03:14:07"},
      {INT64_C(2147483648) * 10000000, u"2038-01-19T03:14:08"},  // past 32-bit seconds
      {INT64_C(-2147483648) * 10000000, u"1901-12-13T20:45:52"},
      {INT64_C(4102444800) * 10000000, u"2100-01-01T00:00:00"},
      {INT64_C(951782400) * 10000000, u"2000-02-29T00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToIsoTimeString(FromTicks(c.ticks)), c.text) << c.ticks;
}

TEST(Time, ParseIsoText) {
  // The first row and the bare date differ by 29350 seconds, which is 08:09:10.
  struct Case {
    std::string text;
    int64_t ticks;
  } cases[] = {
      {"2019-03-05T08:09:10", 15517733500000000},
      {"2019-03-05T08:09:10.750", 15517733500000000},
      {"2019-03-05T08:09:10,5", 15517733500000000},
      {"2019-03-05", 15517440000000000},  // a date alone is its midnight
      {"1970-01-01T00:00:00", 0},
      {"2038-01-19T03:14:08", INT64_C(2147483648) * 10000000},
      {"1969-12-31T23:59:59", -10000000},
  };
  for (const auto& c : cases) EXPECT_EQ(FromIsoTimeString(c.text).time_since_epoch().count(), c.ticks) << c.text;
}

TEST(Time, ParseRejectsWhatIsNotADate) {
  for (const char* text : {"", "x", "1399-01-01", "2019-13-01", "2019-02-29", "2019-04-31",
                           "2019-03-05T08:x9:10", "2019-03-05T", "2019-03-05T25:00:00"}) {
    // Accepts either exception type, since range errors throw std::out_of_range and malformed text
    // std::invalid_argument.
    EXPECT_THROW(FromIsoTimeString(text), std::exception) << text;
  }
}

TEST(Time, WrittenTextParsesBackToTheSecond) {
  for (int64_t seconds : {INT64_C(0), INT64_C(1), INT64_C(86399), INT64_C(951868799),
                          INT64_C(1700000000), INT64_C(2147483647), INT64_C(4000000000)}) {
    // The extra 1234567 ticks are under a second and must vanish in the text. 951868799 is the
    // last second of 2000-02-29, so a leap day is covered as well.
    TimePoint t = FromTicks(seconds * 10000000 + 1234567);
    std::string text = Utf16ToUtf8(ToIsoTimeString(t));
    EXPECT_EQ(FromIsoTimeString(text).time_since_epoch().count(), seconds * 10000000) << text;
  }
}

}  // namespace
}  // namespace Norvi
