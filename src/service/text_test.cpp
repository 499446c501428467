#include "service/text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Norvi {
namespace {

TimePoint FromTicks(int64_t ticks) { return TimePoint(Ticks(ticks)); }

TEST(TextConversion, Utf16ToUtf8Lengths) {
  struct Case {
    std::u16string input;
    std::string expected;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u4e2d", "\xe4\xb8\xad"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},         // surrogate pair -> 4 bytes
      {std::u16string(u"a\0b", 3), "a"},           // stops at the first NUL
      {std::u16string(1, 0xD800), "\xef\xbf\xbd"},  // lone high surrogate
      {std::u16string(1, 0xDC00) + u"x", "\xef\xbf\xbd" "x"},  // lone low surrogate
      {std::u16string{0xD800, u'x'}, "\xef\xbf\xbd" "x"},      // high not followed by low
  };
  for (const auto& c : cases) {
    std::string out = Utf16ToUtf8(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.size(), c.expected.size());
  }
}

TEST(TextConversion, Utf8ToUtf16) {
  struct Case {
    std::string input;
    std::u16string expected;
  } cases[] = {
      {"", u""},
      {std::string("a\0b", 3), u"a"},
      {"\xe4\xb8\xad\xe6\x96\x87", u"\u4e2d\u6587"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xff", u"\ufffd"},                    // never a valid byte
      {"a\xe4\xb8", u"a\ufffd"},              // truncated sequence
      {"\xc0\xaf", u"\ufffd\ufffd"},          // overlong
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},  // encoded surrogate
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.input), c.expected) << c.input;
}

TEST(TextConversion, RoundTripsWellFormedText) {
  const std::u16string text = u"Datei \u00e4\u00f6\u00fc \u6587\u4ef6 \U0001F4C1 'quote' \u0001";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

TEST(TextConversion, SanitizeUtf8AndIsUtf8AgreeWithUtf8ToUtf16) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \xE4\xB8\xAD", "plain \xE4\xB8\xAD"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut \xE4\xB8", "cut \xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xEF\xBF\xBD stays", "\xEF\xBF\xBD stays"},
      {std::string("nul\0kept\xC0", 9), std::string("nul\0kept\xEF\xBF\xBD", 11)},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(Utf8ToUtf16(SanitizeUtf8(c.in)), Utf8ToUtf16(c.in)) << c.in;
    // IsUtf8 holds exactly for the text that survives the round trip.
    EXPECT_EQ(IsUtf8(c.in), Utf16ToUtf8(Utf8ToUtf16(c.in)) == c.in) << c.in;
  }
  EXPECT_TRUE(IsUtf8(""));
}

TEST(TextConversion, OtherCodePagesAreRefused) {
  EXPECT_EQ(WideToMultiByte(u"abc", 1252), "");
  EXPECT_EQ(MultiByteToWide("abc", 936), u"");
  EXPECT_EQ(WideToMultiByte(u"abc", kCodePageUtf8), "abc");
}

TEST(Time, UnixSeconds) {
  EXPECT_DOUBLE_EQ(ToUnixSeconds(FromTicks(15000000)), 1.5);
  EXPECT_DOUBLE_EQ(ToUnixSeconds(FromTicks(0)), 0.0);
}

TEST(Time, IsoText) {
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
    EXPECT_THROW(FromIsoTimeString(text), std::exception) << text;
  }
}

TEST(Time, WrittenTextParsesBackToTheSecond) {
  for (int64_t seconds : {INT64_C(0), INT64_C(1), INT64_C(86399), INT64_C(951868799),
                          INT64_C(1700000000), INT64_C(2147483647), INT64_C(4000000000)}) {
    TimePoint t = FromTicks(seconds * 10000000 + 1234567);
    std::string text = Utf16ToUtf8(ToIsoTimeString(t));
    EXPECT_EQ(FromIsoTimeString(text).time_since_epoch().count(), seconds * 10000000) << text;
  }
}

TEST(LongPath, Forms) {
  struct Case {
    std::u16string input, expected;
  } cases[] = {
      {u"", u""},
      {u"C:\\data\\a.txt", u"\\\\?\\C:\\data\\a.txt"},
      {u"\\\\server\\share\\f.txt", u"\\\\?\\UNC\\server\\share\\f.txt"},
      {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLongPath(c.input), c.expected);
}

}  // namespace
}  // namespace Norvi
