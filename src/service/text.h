// Text and time at the system's edges. Inside the system text is UTF-16
// (std::u16string) and a time is a TimePoint; text leaves as UTF-8.
//
// Every function is stateless and safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace Norvi {

// 100-ns ticks since 1970-01-01T00:00:00 UTC, signed 64-bit.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

constexpr uint32_t kCodePageUtf8 = 65001;

// Converts up to the first NUL of the input; the result has exactly the
// converted length. Ill-formed input becomes U+FFFD. Never throws: a code
// page other than UTF-8 (unsupported here) gives empty text.
std::string WideToMultiByte(const std::u16string& text, uint32_t codePage);
std::u16string MultiByteToWide(const std::string& text, uint32_t codePage);
std::string Utf16ToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const std::string& text);

// True when the text is well-formed UTF-8 without NUL: exactly the text
// that Utf8ToUtf16 converts whole and Utf16ToUtf8 gives back byte for byte.
bool IsUtf8(const std::string& text);

// UTF-8 text with every ill-formed sequence replaced by U+FFFD, as
// Utf8ToUtf16 replaces them; NULs stay. Well-formed text comes back as it is.
std::string SanitizeUtf8(std::string text);

// The system clock's reading in ticks.
TimePoint Now();

// Seconds since 1970 as a double (JavaScript dates use this times 1000).
double ToUnixSeconds(TimePoint time);

// "YYYY-MM-DDTHH:MM:SS" in UTC, whole seconds truncated toward zero.
std::u16string ToIsoTimeString(TimePoint time);

// Reads the ISO 8601 extended form back, to whole seconds; a date alone is
// that day's midnight. Throws std::out_of_range or std::invalid_argument on
// text that is not a date and time (the empty text included).
TimePoint FromIsoTimeString(const std::string& text);

// The Windows long-path form: "\\?\" in front, or "\\?\UNC\" for a share.
std::u16string ToLongPath(const std::u16string& path);

}  // namespace Norvi
