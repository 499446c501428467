/*
 * Pins the UTF-8 and UTF-16 conversions and the long-path prefixing with tables of inputs and
 * exact results. Malformed input is expected to become U+FFFD rather than fail, and both
 * conversions end at the first NUL, while SanitizeUtf8 keeps NULs. The sanitizer and the validity
 * check are tested against the conversions themselves, so the functions cannot drift apart
 * unnoticed.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace Norvi {
namespace {

TEST(TextConversion, Utf16ToUtf8Lengths) {
  struct Case {
    std::u16string input;
    std::string expected;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u4e2d", "\xe4\xb8\xad"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},         // surrogate pair -> 4 bytes
      {u"ab\u00e9c\u4e2d", "ab\xc3\xa9" "c\xe4\xb8\xad"},  // an ASCII run, then the rest
      {u"\u007f\u0080", "\x7f\xc2\x80"},                // the last ASCII unit, the first beyond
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
  // A byte that cannot start or continue a sequence gets its own U+FFFD, so C0 AF gives two and ED
  // A0 80 three. E4 B8 is a valid beginning that is merely cut off, and gives one for both bytes.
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
  // Lengths count bytes: 9 in, 11 out, as the one bad byte C0 grows to the three of EF BF BD.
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
    // Sanitizing must not change what the text decodes to. For "a\0b" it keeps all three bytes,
    // yet both sides decode to u"a"; the round trip then loses "\0b", so IsUtf8 is false there.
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

TEST(LongPath, Forms) {
  // The last input also begins with two backslashes, so the existing prefix has to be recognised
  // before the UNC form; otherwise it would gain a second prefix.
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
