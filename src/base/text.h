// Text at the system's edges. Inside the system text is UTF-16
// (std::u16string); it leaves as UTF-8.
//
// Every function is stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Norvi {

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

// The Windows long-path form: "\\?\" in front, or "\\?\UNC\" for a share.
// Kept for file-system code that runs on Windows, where paths past 260
// characters need it; paths here need no such form, so nothing calls it.
std::u16string ToLongPath(const std::u16string& path);

}  // namespace Norvi
