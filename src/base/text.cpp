/*
 * Converts between UTF-8 and UTF-16, and checks or repairs UTF-8, one code point at a time.
 * DecodeUtf8 is the single judge of what is well-formed: MultiByteToWide, IsUtf8 and SanitizeUtf8
 * all rest on it, so they agree on where a replacement falls. The Append functions do the encoding
 * and check nothing themselves. Conversions stop at the first NUL, while the check for
 * well-formedness and the repair read past it.
 */
#include "base/text.h"

#include <cctype>
#include <stdexcept>

namespace Norvi {
namespace {

// Also what DecodeUtf8 returns on failure, so a caller must look at the bytes to tell a failure
// from a real U+FFFD.
constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to 0x10FFFF that is no surrogate. U+20AC takes the three-byte branch and
// gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// U+1F600 less 0x10000 is 0xF600: the high ten bits give D83D, the low ten DE00.
void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// Decodes one UTF-8 sequence at text[i], advancing i. An ill-formed
// sequence yields U+FFFD and consumes its maximal valid prefix (at least
// one byte), as the Unicode "substitution of maximal subparts" practice.
char32_t DecodeUtf8(const std::string& text, size_t& i, size_t end) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i++);
  if (b0 < 0x80) return b0;
  int length;
  char32_t c;
  // The range allowed for the next byte. Some lead bytes narrow it for the second byte only; the
  // loop then widens it again.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2; c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3; c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4; c = b0 & 0x07;
    // Below F0 90 the form would be overlong; above F4 8F it would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    if (i >= end) return kReplacement;
    unsigned char b = byte(i);
    // The offending byte is not consumed and starts the next sequence: E2 82 41 gives one U+FFFD,
    // then "A".
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80; hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

// The length of the well-formed start of UTF-8 text (NULs included).
size_t WellFormedPrefix(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    // U+FFFD properly encoded in the input is well-formed and must not end the prefix.
    if (DecodeUtf8(text, i, text.size()) == kReplacement && text.compare(start, 3, "\xEF\xBF\xBD") != 0) {
      return start;
    }
  }
  return i;
}

}  // namespace

std::string WideToMultiByte(const std::u16string& text, uint32_t codePage) {
  if (codePage != kCodePageUtf8) return {};
  // A leading run of ASCII (all of most paths, every id) is copied as it is.
  size_t ascii = 0;
  while (ascii < text.size() && static_cast<uint32_t>(text[ascii]) - 1 < 0x7F) ++ascii;
  std::string out;
  out.reserve(text.size());
  out.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(ascii));
  for (size_t i = ascii; i < text.size() && text[i] != 0; ++i) {
    char32_t c = text[i];
    // D83D DE00 joins to 0x1F600, and the extra step skips the low half. A surrogate without its
    // partner falls to the next branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string MultiByteToWide(const std::string& text, uint32_t codePage) {
  if (codePage != kCodePageUtf8) return {};
  // The decoder gets this end too, so a sequence cut short by the NUL is replaced, not read across
  // it.
  size_t end = text.find('\0');
  if (end == std::string::npos) end = text.size();
  std::u16string out;
  out.reserve(end);
  for (size_t i = 0; i < end;) AppendUtf16(out, DecodeUtf8(text, i, end));
  return out;
}

bool IsUtf8(const std::string& text) {
  // NUL needs its own test, since the prefix scan accepts it.
  return text.find('\0') == std::string::npos && WellFormedPrefix(text) == text.size();
}

std::string SanitizeUtf8(std::string text) {
  // Well-formed text, by far the usual case, is given back as it is.
  size_t i = WellFormedPrefix(text);
  if (i == text.size()) return text;
  std::string out = text.substr(0, i);
  while (i < text.size()) AppendUtf8(out, DecodeUtf8(text, i, text.size()));
  return out;
}

std::string Utf16ToUtf8(const std::u16string& text) { return WideToMultiByte(text, kCodePageUtf8); }

std::u16string Utf8ToUtf16(const std::string& text) { return MultiByteToWide(text, kCodePageUtf8); }

std::u16string ToLongPath(const std::u16string& path) {
  static const std::u16string kPrefix = u"\\\\?\\";
  // This test must come before the share test, because a prefixed path also begins with two
  // backslashes.
  if (path.empty() || path.compare(0, kPrefix.size(), kPrefix) == 0) return path;
  if (path.compare(0, 2, u"\\\\") == 0) return u"\\\\?\\UNC\\" + path.substr(2);
  return kPrefix + path;
}

}  // namespace Norvi
